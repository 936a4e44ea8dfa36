// The command line on top of the CLI11 parser: CLI11 recognises the options, counts explicit
// occurrences and enforces the relations; values are checked and converted by the option readers,
// and help, required options and the environment default are handled here.
#include "brakkel/command_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "brakkel/gemm_plan_constraint_parser.hpp"
#include "brakkel/internal/option_table.hpp"
#include "brakkel/internal/option_values.hpp"

namespace brakkel {
namespace {

using internal::OptionSpec;
using internal::Presence;
using internal::RelationKind;
using internal::ValueKind;

// Used in the usage line and the version text, and as argv[0] when the argument list is empty.
constexpr std::string_view command_name = "brakkel";
constexpr std::string_view command_version = "0.1.0";
// Opens the help text and is CLI11's app description.
constexpr std::string_view about_text = "Build, load, and diagnose the brakkel TXU21 package";

// Also forms the second paragraph of the help text and of every usage error.
std::string usage_line() {
  return fmt::format("Usage: {} [OPTIONS] --configuration CONFIGURATION --sdk SDK", command_name);
}

// Every usage error carries status usage_error_status (2) and ends with a pointer to --help;
// CommandLineExit sends any nonzero status to standard error.
CommandLineExit usage_error(std::string_view message) {
  return CommandLineExit{usage_error_status, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                                                         message, usage_line())};
}

// The variable is read afresh on every call, so a change between two parses is seen by the next
// one.
std::optional<std::string> sdk_from_environment() {
  const char* value = std::getenv(std::string(internal::sdk_environment_variable).c_str());
  // An empty value counts as unset: an empty SDK path would be refused anyway.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

// The CLI11 command for the option table; options are kept by name.
class CommandLineParser::Command {
 public:
  // CLI11's App takes the description first and the name second.
  Command() : app_(std::string(about_text), std::string(command_name)) {
    app_.set_help_flag("-h,--help", "Print help");
    // Unexpected arguments are collected and reported here, in command-line order.
    app_.allow_extras();
    // CLI11 throws CallForVersion when this flag is seen, and parse turns that into the version
    // text with status 0.
    app_.set_version_flag("-V,--version", fmt::format("{} {}", command_name, command_version), "Print version");
    // All options must be added before the relations, which look them up by name; options_.at
    // throws std::out_of_range if a relation names an option that is not in the table.
    for (const OptionSpec& spec : internal::option_table()) add(spec);
    for (const internal::Relation& relation : internal::option_relations()) {
      CLI::Option* option = options_.at(relation.option);
      CLI::Option* other = options_.at(relation.other);
      if (relation.kind == RelationKind::Requires) {
        // CLI11 judges needs and excludes by explicit occurrences, so a value that comes from a
        // table default or the environment never triggers a relation.
        option->needs(other);
      } else {
        option->excludes(other);
      }
    }
  }

  CLI::App& app() { return app_; }
  // Throws std::out_of_range for a name that is not in the option table.
  const CLI::Option& option(std::string_view name) const { return *options_.at(name); }

 private:
  // Only the long name is registered and no table default is given to CLI11; Converter::text
  // supplies the defaults after the parse.
  void add(const OptionSpec& spec) {
    std::string const long_name = fmt::format("--{}", spec.name);
    CLI::Option* option = nullptr;
    if (spec.presence == Presence::Flag) {
      // A flag takes no value: "--flag=false" is refused.
      option = app_.add_flag(long_name + "{true}")->disable_flag_override();
    } else {
      // expected(1) makes each occurrence take exactly one value, so a trailing "--tiles" with
      // nothing after it fails inside CLI11.
      option = app_.add_option(long_name)->type_name(spec.value_name())->expected(1);
      // Only list options keep every occurrence. The others keep CLI11's default policy, under
      // which a repeat such as "--tiles 5 --tiles 6" is a parse error.
      if (spec.presence == Presence::List) option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      ValueKind const kind = spec.kind;
      // CLI11 reads an empty string from a check as success, so value_error's nullopt becomes ""
      // and any message fails the parse with that text.
      option->check([kind](const std::string& value) { return internal::value_error(kind, value).value_or(""); });
    }
    // The key is a view of the table's name, so the table's strings must outlive this command.
    options_.emplace(spec.name, option);
  }

  CLI::App app_;
  // Keyed by option name without the leading "--".
  std::map<std::string_view, CLI::Option*> options_;
};

namespace {

using Command = CommandLineParser::Command;

// Reads typed values out of a finished parse: an explicit value, else the option's default string,
// which goes through the same reader. The first failure is kept and turns into a usage error.
class Converter {
 public:
  // Holds a reference, so the command must outlive the converter.
  explicit Converter(const Command& command) : command_(command) {}

  const std::optional<std::string>& failure() const { return failure_; }

  // True only when the flag appears on the command line.
  bool flag(std::string_view name) const { return command_.option(name).count() > 0; }

  // An explicit value wins, and back() is the single result CLI11 keeps for a non-list option.
  // Without one, Defaulted options fall back on the table's default string and the SDK option on
  // the environment; anything else yields nullopt.
  std::optional<std::string> text(std::string_view name) {
    const CLI::Option& option = command_.option(name);
    if (option.count() > 0 && !option.results().empty()) return option.results().back();
    const OptionSpec& spec = internal::option_spec(name);
    if (spec.presence == Presence::Defaulted) return spec.default_value;
    if (spec.presence == Presence::RequiredOrEnvironment) return sdk_from_environment();
    return std::nullopt;
  }

  // When the value is absent, this records "required argument was not provided" and returns an
  // empty string. That string is only a placeholder, because parse rejects the whole line once any
  // failure is recorded.
  std::string required_text(std::string_view name) {
    std::optional<std::string> value = text(name);
    if (!value) {
      fail(fmt::format("the following required argument was not provided: {}",
                       internal::option_spec(name).identifier()));
      return {};
    }
    return *value;
  }

  std::filesystem::path path(std::string_view name) { return std::filesystem::path(required_text(name)); }

  std::optional<std::filesystem::path> optional_path(std::string_view name) {
    std::optional<std::string> value = text(name);
    if (!value) return std::nullopt;
    return std::filesystem::path(*value);
  }

  template <class T>
  T number(std::string_view name) {
    // The text goes through the reader capped at T's maximum: "4294967296" for a u32 option fails
    // with "number too large". On failure, 0 is returned and the message is kept.
    std::optional<std::uint64_t> value =
        read(internal::read_unsigned(required_text(name), std::numeric_limits<T>::max()));
    return static_cast<T>(value.value_or(0));
  }

  // An absent option stays nullopt; a present but unreadable value also gives nullopt, with its
  // failure recorded.
  template <class T>
  std::optional<T> optional_number(std::string_view name) {
    std::optional<std::string> value = text(name);
    if (!value) return std::nullopt;
    std::optional<std::uint64_t> number = read(internal::read_unsigned(*value, std::numeric_limits<T>::max()));
    if (!number) return std::nullopt;
    return static_cast<T>(*number);
  }

  // Gives 0.0F on failure, with the failure recorded.
  float f32(std::string_view name) { return read(internal::read_f32(required_text(name))).value_or(0.0F); }

  // Reader turns the text into expected<T, string>; T{} stands in when it fails.
  template <class T, class Reader>
  T enumeration(std::string_view name, Reader reader) {
    return read(reader(required_text(name))).value_or(T{});
  }

  // Each occurrence is a comma-separated list, and the pieces are appended in command-line order:
  // "5,9" then "5" give {5, 9, 5}. An unreadable occurrence adds nothing but records its message.
  std::vector<std::uint16_t> tile_list(std::string_view name) {
    std::vector<std::uint16_t> tiles;
    for (const std::string& occurrence : command_.option(name).results()) {
      if (auto piece = read(internal::read_tile_list(occurrence)))
        tiles.insert(tiles.end(), piece->begin(), piece->end());
    }
    return tiles;
  }

  // Every occurrence is parsed, and each failure message carries the option name and the value, as
  // in "--gemm-plan-constraint: invalid value '...': ...".
  std::vector<txu_codegen::mid::GemmPlanConstraint> constraints(std::string_view name) {
    std::vector<txu_codegen::mid::GemmPlanConstraint> constraints;
    for (const std::string& occurrence : command_.option(name).results()) {
      auto constraint = parse_gemm_plan_constraint(occurrence);
      if (constraint) {
        constraints.push_back(*constraint);
      } else {
        fail(fmt::format("--{}: invalid value '{}': {}", name, occurrence, constraint.error().message()));
      }
    }
    return constraints;
  }

 private:
  template <class T>
  std::optional<T> read(std::expected<T, std::string> value) {
    if (value) return std::move(*value);
    fail(value.error());
    return std::nullopt;
  }

  // Keeps only the first message, so the error reported belongs to the earliest failing field in
  // convert's order.
  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }

  const Command& command_;
  std::optional<std::string> failure_;
};

// Every reader runs even after a failure; the order of these calls decides which bad value is
// reported.
Arguments convert(Converter& c) {
  Arguments a;
  a.configuration = c.path("configuration");
  a.sdk = c.path("sdk");
  a.bootloader = c.optional_path("bootloader");
  a.device = c.required_text("device");
  a.device_lock = c.optional_path("device-lock");
  a.package = c.path("package");
  a.reuse_package = c.flag("reuse-package");
  a.diagnostic_run = c.flag("diagnostic-run");
  a.diagnostic_samples = c.number<std::uint64_t>("diagnostic-samples");
  a.diagnostic_atol = c.f32("diagnostic-atol");
  a.diagnostic_rtol = c.f32("diagnostic-rtol");
  a.profile_output = c.optional_path("profile-output");
  a.no_profile = c.flag("no-profile");
  a.exchange_diagnostics = c.flag("exchange-diagnostics");
  a.exchange_diagnostic_case = c.optional_number<std::uint32_t>("exchange-diagnostic-case");
  a.exchange_replay_phase = c.optional_number<std::uint64_t>("exchange-replay-phase");
  a.replay_exchange_schedule = c.optional_path("replay-exchange-schedule");
  a.exchange_replay_samples = c.number<std::uint64_t>("exchange-replay-samples");
  a.exchange_replay_tiles = c.tile_list("exchange-replay-tiles");
  a.exchange_replay_transfer_limit = c.optional_number<std::uint64_t>("exchange-replay-transfer-limit");
  a.exchange_replay_first_transfer = c.number<std::uint64_t>("exchange-replay-first-transfer");
  a.inspect_exchanges = c.flag("inspect-exchanges");
  a.export_exchange_schedule = c.optional_path("export-exchange-schedule");
  a.inspect_exchange_tile = c.optional_number<std::uint32_t>("inspect-exchange-tile");
  a.stream_conversions = c.flag("stream-conversions");
  a.materialize_conversions = c.flag("materialize-conversions");
  a.tile_memory_budget_kib = c.optional_number<std::uint64_t>("tile-memory-budget-kib");
  a.exchange_schedule_finalists = c.number<std::uint64_t>("exchange-schedule-finalists");
  a.gemm_plan_constraint = c.constraints("gemm-plan-constraint");
  a.tiles = c.number<std::uint32_t>("tiles");
  a.runtime_source = c.optional_path("runtime-source");
  a.timeout_seconds = c.number<std::uint64_t>("timeout-seconds");
  a.workload = c.enumeration<Workload>("workload", internal::read_workload);
  a.mlp_batch = c.number<std::uint32_t>("mlp-batch");
  a.mlp_tokens = c.number<std::uint32_t>("mlp-tokens");
  a.mlp_dim = c.number<std::uint32_t>("mlp-dim");
  a.attention_batch = c.number<std::uint32_t>("attention-batch");
  a.attention_strategy = c.enumeration<AttentionMode>("attention-strategy", internal::read_attention_mode);
  a.attention_heads = c.number<std::uint32_t>("attention-heads");
  a.mlp_hidden_dim = c.optional_number<std::uint32_t>("mlp-hidden-dim");
  a.mlp_blocks = c.number<std::uint32_t>("mlp-blocks");
  a.benchmark_rows = c.number<std::uint32_t>("benchmark-rows");
  a.benchmark_inner = c.number<std::uint32_t>("benchmark-inner");
  a.benchmark_columns = c.number<std::uint32_t>("benchmark-columns");
  a.clock_hz = c.number<std::uint64_t>("clock-hz");
  a.exchange_seed = c.number<std::uint64_t>("exchange-seed");
  a.exchange_pattern = c.enumeration<ExchangeStressPattern>("exchange-pattern", internal::read_exchange_stress_pattern);
  a.exchange_cases = c.number<std::uint32_t>("exchange-cases");
  a.exchange_wide_first_case = c.number<std::uint32_t>("exchange-wide-first-case");
  a.exchange_max_words = c.number<std::uint32_t>("exchange-max-words");
  a.exchange_max_transfers = c.number<std::uint32_t>("exchange-max-transfers");
  a.exchange_compute_delay = c.number<std::uint32_t>("exchange-compute-delay");
  a.exchange_skip_validation = c.flag("exchange-skip-validation");
  a.exchange_wide_receiver_mask = c.number<std::uint8_t>("exchange-wide-receiver-mask");
  a.exchange_wide_explicit_config = c.flag("exchange-wide-explicit-config");
  a.exchange_wide_all_active = c.flag("exchange-wide-all-active");
  a.exchange_wide_pairs = c.number<std::uint16_t>("exchange-wide-pairs");
  a.exchange_wide_source = c.number<std::uint16_t>("exchange-wide-source");
  a.exchange_wide_first_destination = c.number<std::uint16_t>("exchange-wide-first-destination");
  return a;
}

// The required options that were neither given nor supplied by the environment.
std::vector<std::string> missing_required(const Command& command) {
  std::vector<std::string> missing;
  for (const OptionSpec& spec : internal::option_table()) {
    // Only explicit occurrences count here; a table default never satisfies a required option.
    if (command.option(spec.name).count() > 0) continue;
    if (spec.presence == Presence::Required) {
      missing.push_back(fmt::format("--{} {}", spec.name, spec.value_name()));
    } else if (spec.presence == Presence::RequiredOrEnvironment && !sdk_from_environment()) {
      missing.push_back(fmt::format("--{} {} (or the environment variable {})", spec.name, spec.value_name(),
                                    internal::sdk_environment_variable));
    }
  }
  // Every missing option is listed at once, in table order.
  return missing;
}

void append_value_names(std::string& out, std::span<const ValueName> names) {
  // Only the first entry's help decides the layout. Without help, the values go on one line, as in
  // "[possible values: auto, flash, materialized]".
  bool const described = !names.empty() && !names.front().help.empty();
  if (!described) {
    out += "      [possible values: ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += names[i].name;
    }
    out += "]\n";
    return;
  }
  out += "      Possible values:\n";
  // Names are padded to the longest one: with "auto", "flash" and "materialized", each help text
  // starts 12 + 2 characters after the name column.
  std::size_t width = 0;
  for (const ValueName& name : names) width = std::max(width, name.name.size());
  for (const ValueName& name : names) {
    out += fmt::format("        {:<{}}  {}\n", name.name, width, name.help);
  }
}

}  // namespace

std::string version_text() { return fmt::format("{} {}\n", command_name, command_version); }

// Built from the option table rather than from CLI11's formatter, so options appear in table order
// with their value names and defaults, and the help and version flags come last.
std::string help_text() {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", about_text, usage_line());
  for (const OptionSpec& spec : internal::option_table()) {
    out += fmt::format("  --{}", spec.name);
    // Flags take no value, so no value name is shown for them.
    if (spec.presence != Presence::Flag) out += fmt::format(" {}", spec.value_name());
    out += '\n';
    if (!spec.help.empty()) out += fmt::format("      {}\n", spec.help);
    switch (spec.presence) {
      case Presence::Required:
        out += "      [required]\n";
        break;
      case Presence::RequiredOrEnvironment:
        out +=
            fmt::format("      [required unless {0} is set] [environment: {0}]\n", internal::sdk_environment_variable);
        break;
      case Presence::Defaulted:
        out += fmt::format("      [default: {}]\n", spec.default_value);
        break;
      case Presence::List:
        out += "      [repeatable]\n";
        break;
      case Presence::Optional:
      case Presence::Flag:
        break;
    }
    // Only enumeration options list their values, taken from value_names of a default-constructed
    // value of that type.
    if (spec.kind == ValueKind::Workload) append_value_names(out, value_names(Workload{}));
    if (spec.kind == ValueKind::AttentionMode) append_value_names(out, value_names(AttentionMode{}));
    if (spec.kind == ValueKind::ExchangeStressPattern) append_value_names(out, value_names(ExchangeStressPattern{}));
  }
  out += "  -h, --help\n      Print help\n  -V, --version\n      Print version\n";
  return out;
}

// The CLI11 command is built once here and reused by every call to parse.
CommandLineParser::CommandLineParser() : command_(std::make_unique<Command>()) {}

CommandLineParser::~CommandLineParser() = default;

// Builds a new parser, and so a new CLI11 command, on every call.
std::expected<Arguments, CommandLineExit> parse_command_line(std::span<const std::string> arguments) {
  return CommandLineParser().parse(arguments);
}

std::expected<Arguments, CommandLineExit> CommandLineParser::parse(std::span<const std::string> arguments) {
  // CLI11 clears the results of the previous parse when it parses again.
  Command& command = *command_;
  std::vector<const char*> argv;
  // CLI11 takes argv[0] as the program name, so an empty argument list is padded with the command
  // name.
  argv.push_back(arguments.empty() ? command_name.data() : arguments.front().c_str());
  for (std::size_t i = 1; i < arguments.size(); ++i) argv.push_back(arguments[i].c_str());
  try {
    // The pointers borrow from arguments, which outlive this call.
    command.app().parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CommandLineExit{0, help_text()});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(CommandLineExit{0, help_text()});
  } catch (const CLI::CallForVersion&) {
    return std::unexpected(CommandLineExit{0, version_text()});
  } catch (const CLI::ParseError& error) {
    // error.what() holds CLI11's message, for instance from a failed value check, a repeated
    // option or a broken relation.
    return std::unexpected(usage_error(error.what()));
  }

  // allow_extras leaves unknown options and positional words here in command-line order. They are
  // rejected before required options are checked, so "--tile 5" reports both words.
  std::vector<std::string> const unexpected = command.app().remaining();
  if (!unexpected.empty()) {
    std::string list;
    for (const std::string& word : unexpected) list += (list.empty() ? "" : " ") + word;
    return std::unexpected(
        usage_error(fmt::format("unexpected argument{}: {}", unexpected.size() == 1 ? "" : "s", list)));
  }

  std::vector<std::string> const missing = missing_required(command);
  if (!missing.empty()) {
    std::string list;
    for (const std::string& option : missing) list += fmt::format("\n  {}", option);
    return std::unexpected(usage_error(fmt::format("the following required options were not provided:{}", list)));
  }

  // Conversion runs only on a line that passed CLI11 and has every required option.
  Converter converter(command);
  Arguments arguments_record = convert(converter);
  if (converter.failure()) return std::unexpected(usage_error(*converter.failure()));
  return arguments_record;
}

Arguments parse_command_line_or_exit(std::span<const std::string> arguments) {
  auto parsed = parse_command_line(arguments);
  if (parsed) return std::move(*parsed);
  const CommandLineExit& exit = parsed.error();
  // Help and version (status 0) go to standard output, and usage errors to standard error.
  std::FILE* stream = exit.to_standard_error() ? stderr : stdout;
  std::fputs(exit.text.c_str(), stream);
  std::fflush(stream);
  // Ends the process with the exit's status; the function does not return on this path.
  std::exit(exit.status);
}

}  // namespace brakkel
