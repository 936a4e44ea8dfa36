/*
 * Exercises the command-line parser end to end on literal argument lists. It covers typed
 * defaults, every option reaching its field, and the required options with the SDK environment
 * fallback. It also covers help and version text, list options, option relations, strict value
 * reading, reuse of one parser and the exit path. The fixture clears QUARN_SDK_ENABLED around each
 * test, so a value in the test process cannot supply --sdk. Most cases check the status (0 for
 * help and version, 2 for usage errors) and a substring of the text.
 */
#include "brakkel/command_line.hpp"

#include <stdlib.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brakkel/internal/option_table.hpp"

namespace brakkel {
namespace {

using ::testing::HasSubstr;

// Keeps QUARN_SDK_ENABLED unset during a test unless the test sets it, and restores it afterwards.
class CommandLineTest : public ::testing::Test {
 protected:
  // Saves the variable before clearing it, so TearDown can put back the caller's environment.
  void SetUp() override {
    if (const char* value = std::getenv("QUARN_SDK_ENABLED")) saved_ = value;
    ::unsetenv("QUARN_SDK_ENABLED");
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("QUARN_SDK_ENABLED", saved_->c_str(), 1);
    } else {
      ::unsetenv("QUARN_SDK_ENABLED");
    }
  }

  // The first word stands for the program path and is never read as an option.
  static std::expected<Arguments, CommandLineExit> parse(std::initializer_list<std::string> options) {
    std::vector<std::string> arguments{"/usr/bin/brakkel"};
    arguments.insert(arguments.end(), options);
    return parse_command_line(arguments);
  }

  // Parses with the two required options already given.
  static std::expected<Arguments, CommandLineExit> parse_with_required(std::initializer_list<std::string> options) {
    // Gives both required options explicitly, so these tests do not depend on the environment.
    std::vector<std::string> arguments{"brakkel", "--configuration", "device.cfg", "--sdk", "/opt/sdk"};
    arguments.insert(arguments.end(), options);
    return parse_command_line(arguments);
  }

  // Returns "<accepted>" on success, so a HasSubstr expectation on an error message fails with a
  // readable value; it also checks for status 2.
  static std::string usage_error_of(std::initializer_list<std::string> options) {
    auto parsed = parse_with_required(options);
    if (parsed) return "<accepted>";
    EXPECT_EQ(parsed.error().status, 2);
    return parsed.error().text;
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(CommandLineTest, DefaultsReadAsTyped) {
  // Only the two required options are given, so every other field comes from a table default read
  // by the same readers as a typed value.
  auto parsed = parse_with_required({});
  ASSERT_TRUE(parsed) << parsed.error().text;
  const Arguments& a = *parsed;
  EXPECT_EQ(a.configuration, "device.cfg");
  EXPECT_EQ(a.sdk, "/opt/sdk");
  // Optional options without a default stay nullopt.
  EXPECT_EQ(a.bootloader, std::nullopt);
  EXPECT_EQ(a.device, "/dev/txu0");
  EXPECT_EQ(a.package, "/tmp/brakkel.txuexe");
  EXPECT_FALSE(a.reuse_package);
  EXPECT_EQ(a.diagnostic_samples, 256U);
  EXPECT_EQ(a.diagnostic_atol, 0.03F);
  EXPECT_EQ(a.diagnostic_rtol, 0.03F);
  EXPECT_EQ(a.exchange_replay_samples, 8192U);
  EXPECT_TRUE(a.exchange_replay_tiles.empty());
  EXPECT_EQ(a.exchange_replay_first_transfer, 0U);
  EXPECT_EQ(a.exchange_schedule_finalists, 1U);
  EXPECT_TRUE(a.gemm_plan_constraint.empty());
  EXPECT_EQ(a.tiles, 1472U);
  EXPECT_EQ(a.timeout_seconds, 10U);
  EXPECT_EQ(a.workload, Workload::Diagnostic);
  EXPECT_EQ(a.mlp_batch, 4U);
  EXPECT_EQ(a.mlp_tokens, 729U);
  EXPECT_EQ(a.mlp_dim, 1152U);
  EXPECT_EQ(a.attention_batch, 1U);
  EXPECT_EQ(a.attention_strategy, AttentionMode::Auto);
  EXPECT_EQ(a.attention_heads, 16U);
  EXPECT_EQ(a.mlp_hidden_dim, std::nullopt);
  EXPECT_EQ(a.mlp_blocks, 1U);
  EXPECT_EQ(a.benchmark_rows, 131072U);
  EXPECT_EQ(a.benchmark_inner, 64U);
  EXPECT_EQ(a.benchmark_columns, 64U);
  EXPECT_EQ(a.clock_hz, 1500000000U);
  EXPECT_EQ(a.exchange_seed, 0x5458553231000001ULL);
  EXPECT_EQ(a.exchange_pattern, ExchangeStressPattern::Random);
  EXPECT_EQ(a.exchange_cases, 128U);
  EXPECT_EQ(a.exchange_wide_first_case, 0U);
  EXPECT_EQ(a.exchange_max_words, 256U);
  EXPECT_EQ(a.exchange_max_transfers, 8U);
  EXPECT_EQ(a.exchange_compute_delay, 2048U);
  EXPECT_EQ(a.exchange_wide_receiver_mask, 3U);
  EXPECT_EQ(a.exchange_wide_pairs, 1U);
  EXPECT_EQ(a.exchange_wide_source, 0U);
  EXPECT_EQ(a.exchange_wide_first_destination, 2U);
}

TEST_F(CommandLineTest, EveryOptionReachesItsField) {
  // Every value differs, so a field wired to the wrong option shows up. Among the options left
  // out, --materialize-conversions excludes the given --stream-conversions and --reuse-package
  // excludes --exchange-schedule-finalists.
  auto parsed = parse({"--configuration=c",
                       "--sdk=s",
                       "--bootloader=b",
                       "--device=sim:0",
                       "--device-lock=l",
                       "--package=p",
                       "--no-profile",
                       "--exchange-diagnostics",
                       "--exchange-diagnostic-case=4",
                       "--exchange-replay-phase=5",
                       "--replay-exchange-schedule=r",
                       "--exchange-replay-samples=6",
                       "--exchange-replay-tiles=7",
                       "--exchange-replay-transfer-limit=8",
                       "--exchange-replay-first-transfer=9",
                       "--inspect-exchanges",
                       "--inspect-exchange-tile=10",
                       "--stream-conversions",
                       "--tile-memory-budget-kib=11",
                       "--exchange-schedule-finalists=12",
                       "--tiles=13",
                       "--runtime-source=rs",
                       "--timeout-seconds=14",
                       "--workload=siglip-mlp-benchmark",
                       "--mlp-batch=15",
                       "--mlp-tokens=16",
                       "--mlp-dim=17",
                       "--attention-batch=18",
                       "--attention-strategy=materialized",
                       "--attention-heads=19",
                       "--mlp-hidden-dim=20",
                       "--mlp-blocks=21",
                       "--benchmark-rows=22",
                       "--benchmark-inner=23",
                       "--benchmark-columns=24",
                       "--clock-hz=25",
                       "--exchange-seed=18446744073709551615",
                       "--exchange-pattern=wide",
                       "--exchange-cases=27",
                       "--exchange-wide-first-case=28",
                       "--exchange-max-words=29",
                       "--exchange-max-transfers=30",
                       "--exchange-compute-delay=31",
                       "--exchange-skip-validation",
                       "--exchange-wide-receiver-mask=255",
                       "--exchange-wide-explicit-config",
                       "--exchange-wide-all-active",
                       "--exchange-wide-pairs=65535",
                       "--exchange-wide-source=33",
                       "--exchange-wide-first-destination=34",
                       "--diagnostic-samples=35",
                       "--diagnostic-atol=0.5",
                       "--diagnostic-rtol=1e-3"});
  ASSERT_TRUE(parsed) << parsed.error().text;
  const Arguments& a = *parsed;
  EXPECT_EQ(a.bootloader, "b");
  EXPECT_EQ(a.device, "sim:0");
  EXPECT_EQ(a.device_lock, "l");
  EXPECT_EQ(a.package, "p");
  EXPECT_TRUE(a.no_profile);
  EXPECT_TRUE(a.exchange_diagnostics);
  EXPECT_EQ(a.exchange_diagnostic_case, 4U);
  EXPECT_EQ(a.exchange_replay_phase, 5U);
  EXPECT_EQ(a.replay_exchange_schedule, "r");
  EXPECT_EQ(a.exchange_replay_samples, 6U);
  // A single list occurrence "7" yields a single tile.
  EXPECT_EQ(a.exchange_replay_tiles, std::vector<std::uint16_t>{7});
  EXPECT_EQ(a.exchange_replay_transfer_limit, 8U);
  EXPECT_EQ(a.exchange_replay_first_transfer, 9U);
  EXPECT_TRUE(a.inspect_exchanges);
  EXPECT_EQ(a.inspect_exchange_tile, 10U);
  EXPECT_TRUE(a.stream_conversions);
  EXPECT_FALSE(a.materialize_conversions);
  EXPECT_EQ(a.tile_memory_budget_kib, 11U);
  EXPECT_EQ(a.exchange_schedule_finalists, 12U);
  EXPECT_EQ(a.tiles, 13U);
  EXPECT_EQ(a.runtime_source, "rs");
  EXPECT_EQ(a.timeout_seconds, 14U);
  EXPECT_EQ(a.workload, Workload::SiglipMlpBenchmark);
  EXPECT_EQ(a.mlp_batch, 15U);
  EXPECT_EQ(a.mlp_tokens, 16U);
  EXPECT_EQ(a.mlp_dim, 17U);
  EXPECT_EQ(a.attention_batch, 18U);
  EXPECT_EQ(a.attention_strategy, AttentionMode::Materialized);
  EXPECT_EQ(a.attention_heads, 19U);
  EXPECT_EQ(a.mlp_hidden_dim, 20U);
  EXPECT_EQ(a.mlp_blocks, 21U);
  EXPECT_EQ(a.benchmark_rows, 22U);
  EXPECT_EQ(a.benchmark_inner, 23U);
  EXPECT_EQ(a.benchmark_columns, 24U);
  EXPECT_EQ(a.clock_hz, 25U);
  // The largest u64 value is accepted.
  EXPECT_EQ(a.exchange_seed, 18446744073709551615ULL);
  EXPECT_EQ(a.exchange_pattern, ExchangeStressPattern::Wide);
  EXPECT_EQ(a.exchange_cases, 27U);
  EXPECT_EQ(a.exchange_wide_first_case, 28U);
  EXPECT_EQ(a.exchange_max_words, 29U);
  EXPECT_EQ(a.exchange_max_transfers, 30U);
  EXPECT_EQ(a.exchange_compute_delay, 31U);
  EXPECT_TRUE(a.exchange_skip_validation);
  EXPECT_EQ(a.exchange_wide_receiver_mask, 255U);
  EXPECT_TRUE(a.exchange_wide_explicit_config);
  EXPECT_TRUE(a.exchange_wide_all_active);
  EXPECT_EQ(a.exchange_wide_pairs, 65535U);
  EXPECT_EQ(a.exchange_wide_source, 33U);
  EXPECT_EQ(a.exchange_wide_first_destination, 34U);
  EXPECT_EQ(a.diagnostic_samples, 35U);
  EXPECT_EQ(a.diagnostic_atol, 0.5F);
  EXPECT_EQ(a.diagnostic_rtol, 1e-3F);
}

TEST_F(CommandLineTest, RequiredOptionsAndTheSdkEnvironmentDefault) {
  // With neither required option given and the variable unset, both options are listed, the SDK
  // line naming the variable.
  auto none = parse({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 2);
  EXPECT_TRUE(none.error().to_standard_error());
  EXPECT_THAT(none.error().text, HasSubstr("--configuration CONFIGURATION"));
  EXPECT_THAT(none.error().text, HasSubstr("  --sdk SDK (or the environment variable QUARN_SDK_ENABLED)"));
  EXPECT_THAT(none.error().text, HasSubstr("Usage: brakkel"));

  ::setenv("QUARN_SDK_ENABLED", "/from/environment", 1);
  // With the variable set, --sdk may be left out.
  auto from_environment = parse({"--configuration", "c"});
  ASSERT_TRUE(from_environment) << from_environment.error().text;
  EXPECT_EQ(from_environment->sdk, "/from/environment");

  // An explicit --sdk wins over the environment.
  auto explicit_sdk = parse({"--configuration", "c", "--sdk", "/explicit"});
  ASSERT_TRUE(explicit_sdk);
  EXPECT_EQ(explicit_sdk->sdk, "/explicit");

  // Configuration is still missing, but the SDK line is absent because the environment supplies
  // it.
  auto no_configuration = parse({});
  ASSERT_FALSE(no_configuration);
  EXPECT_THAT(no_configuration.error().text, HasSubstr("--configuration"));
  EXPECT_THAT(no_configuration.error().text, ::testing::Not(HasSubstr("  --sdk SDK (or")));

  // An empty variable does not supply the SDK.
  ::setenv("QUARN_SDK_ENABLED", "", 1);
  auto empty = parse({"--configuration", "c"});
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().text, HasSubstr("  --sdk SDK (or"));
}

TEST_F(CommandLineTest, HelpListsEveryOptionInTableOrderWithDefaults) {
  // Help ends the parse instead of giving arguments: status 0, sent to standard output.
  auto help = parse({"--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().status, 0);
  EXPECT_FALSE(help.error().to_standard_error());
  const std::string& text = help.error().text;
  // The parser serves the same string that help_text builds.
  EXPECT_EQ(text, help_text());

  std::vector<std::string> listed;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The "-h, --help" and "-V, --version" lines begin with "  -h" and "  -V", so only table
    // options are collected.
    if (line.starts_with("  --")) listed.push_back(line.substr(2));
  }
  std::vector<std::string> expected;
  for (const internal::OptionSpec& spec : internal::option_table()) {
    expected.push_back("--" + std::string(spec.name) +
                       (spec.presence == internal::Presence::Flag ? "" : " " + spec.value_name()));
  }
  // The table holds 59 options, all listed in table order.
  ASSERT_EQ(expected.size(), 59U);
  EXPECT_EQ(listed, expected);

  EXPECT_THAT(text, HasSubstr("Build, load, and diagnose the brakkel TXU21 package"));
  EXPECT_THAT(text, HasSubstr("  --tiles TILES\n      [default: 1472]\n"));
  // The seed default is printed in decimal.
  EXPECT_THAT(text, HasSubstr("  --exchange-seed EXCHANGE_SEED\n      Reproducible random seed for --workload "
                              "exchange-stress\n      [default: 6077701371195293697]\n"));
  EXPECT_THAT(text, HasSubstr("  --diagnostic-atol DIAGNOSTIC_ATOL\n      [default: 0.03]\n"));
  EXPECT_THAT(text, HasSubstr("  --device-lock DEVICE_LOCK\n      Serialize hardware access after compilation using "
                              "this advisory lock\n"));
  EXPECT_THAT(text, HasSubstr("  --reuse-package\n      Load an existing --package without rebuilding it\n"));
  EXPECT_THAT(text, HasSubstr("[default: diagnostic]"));
  // An enumeration with help texts is laid out as an aligned list; one without, such as the
  // attention strategy, as a single line.
  EXPECT_THAT(text, HasSubstr("siglip-attention-benchmark  Profile SigLIP self-attention (16 heads, 729 tokens, "
                              "width 72)"));
  EXPECT_THAT(text, HasSubstr("[possible values: auto, flash, materialized]"));
  EXPECT_THAT(text, HasSubstr("[environment: QUARN_SDK_ENABLED]"));

  // Help is served even when the required options are missing, and by its short form.
  auto short_help = parse({"-h"});
  ASSERT_FALSE(short_help);
  EXPECT_EQ(short_help.error().status, 0);
}

TEST_F(CommandLineTest, Version) {
  // Both spellings of the flag give the same text and status.
  for (const char* flag : {"--version", "-V"}) {
    auto version = parse({flag});
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().status, 0);
    EXPECT_EQ(version.error().text, "brakkel 0.1.0\n");
  }
}

TEST_F(CommandLineTest, ListOptionsKeepEveryValueInOrder) {
  // Values accumulate across occurrences in order, a repeated tile 5 included; other options in
  // between do not split the list.
  auto parsed =
      parse_with_required({"--exchange-replay-tiles", "5,9", "--exchange-replay-phase", "2", "--exchange-replay-tiles",
                           "5", "--gemm-plan-constraint", "4:1x1x1:1x1:8:standard:normal:complete:direct",
                           "--gemm-plan-constraint", "4:2x1x1:1x1:8:interleaved:swapped:streamed:match-remote"});
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->exchange_replay_tiles, (std::vector<std::uint16_t>{5, 9, 5}));
  ASSERT_EQ(parsed->gemm_plan_constraint.size(), 2U);
  EXPECT_EQ(parsed->gemm_plan_constraint[0].row_partitions, 1);
  EXPECT_EQ(parsed->gemm_plan_constraint[1].row_partitions, 2);
  EXPECT_EQ(parsed->gemm_plan_constraint[1].orientation, txu_codegen::mid::GemmOrientation::Swapped);

  // An empty piece between commas is refused, and 65536 does not fit a u16 tile.
  EXPECT_THAT(usage_error_of({"--exchange-replay-tiles", "5,,9", "--exchange-replay-phase", "2"}),
              HasSubstr("cannot parse integer from empty string"));
  EXPECT_THAT(usage_error_of({"--exchange-replay-tiles", "65536", "--exchange-replay-phase", "2"}),
              HasSubstr("number too large"));
  // A grid with two parts instead of three is refused by the constraint parser, and the message
  // names both the option and the value.
  EXPECT_THAT(usage_error_of({"--gemm-plan-constraint", "4:4x8:1x1:8:standard:normal:complete:direct"}),
              HasSubstr("--gemm-plan-constraint: invalid value '4:4x8:1x1:8:standard:normal:complete:direct': GEMM "
                        "grid must be ROWSxCOLUMNSxINNER"));
}

TEST_F(CommandLineTest, RelationsLookOnlyAtExplicitOptions) {
  // Given explicitly with its default value, an option still triggers its relation.
  EXPECT_THAT(usage_error_of({"--exchange-replay-first-transfer", "0"}),
              HasSubstr("--exchange-replay-first-transfer requires --exchange-replay-phase"));
  // --exchange-schedule-finalists, given explicitly with its default value 1, still conflicts.
  EXPECT_THAT(usage_error_of({"--reuse-package", "--exchange-schedule-finalists", "1"}),
              HasSubstr("--reuse-package excludes --exchange-schedule-finalists"));
  // Alone, --reuse-package passes: the default finalists value does not count as given.
  EXPECT_TRUE(parse_with_required({"--reuse-package"}));
  // Phase 0 meets the requirement; the value does not matter, only the presence.
  EXPECT_TRUE(parse_with_required({"--exchange-replay-phase", "0", "--exchange-replay-first-transfer", "0"}));

  // A requirement is met whatever the order of the two options on the command line.
  auto inspected = parse_with_required({"--inspect-exchange-tile", "3", "--inspect-exchanges"});
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->inspect_exchange_tile, 3U);
  EXPECT_TRUE(inspected->inspect_exchanges);
  EXPECT_THAT(usage_error_of({"--inspect-exchange-tile", "3"}), HasSubstr("requires --inspect-exchanges"));
}

TEST_F(CommandLineTest, EveryRelationIsEnforcedInBothOrders) {
  // A value for each option that takes one.
  auto occurrence = [](std::string_view name) -> std::vector<std::string> {
    const internal::OptionSpec& spec = internal::option_spec(name);
    std::string option = "--" + std::string(name);
    switch (spec.kind) {
      case internal::ValueKind::Flag:
        return {option};
      case internal::ValueKind::Path:
        return {option, "some/path"};
      case internal::ValueKind::GemmPlanConstraint:
        return {option, "1:1x1x1:1x1:1:standard:normal:complete:direct"};
      default:
        return {option, "1"};
    }
  };
  // The options plus what they require, each once.
  auto command = [&](std::vector<std::string_view> names, bool companions) {
    // The required options come first, so the only possible failure is the relation under test.
    std::vector<std::string> words{"brakkel", "--configuration", "c", "--sdk", "s"};
    std::vector<std::string_view> added;
    auto add = [&](std::string_view name) {
      // Each option is added once; a second occurrence of a non-list option would fail for its own
      // reason.
      if (std::ranges::find(added, name) != added.end()) return;
      added.push_back(name);
      for (const std::string& word : occurrence(name)) words.push_back(word);
    };
    for (std::string_view name : names) {
      add(name);
      if (!companions) continue;
      for (const internal::Relation& r : internal::option_relations()) {
        // Only the options named directly by a Requires relation are added as companions.
        if (r.option == name && r.kind == internal::RelationKind::Requires) add(r.other);
      }
    }
    return words;
  };
  int relations = 0;
  // For Requires, the option alone must fail naming the other, and must pass with its
  // requirements. For Excludes, each side alone passes with its requirements, while both together
  // fail in either order.
  for (const internal::Relation& relation : internal::option_relations()) {
    ++relations;
    if (relation.kind == internal::RelationKind::Requires) {
      // companions is false, so the required option is absent.
      auto const alone = parse_command_line(command({relation.option}, false));
      ASSERT_FALSE(alone) << relation.option;
      EXPECT_EQ(alone.error().status, 2);
      EXPECT_THAT(alone.error().text, HasSubstr("requires --" + std::string(relation.other)));
      auto const with_other = parse_command_line(command({relation.option, relation.other}, true));
      EXPECT_TRUE(with_other) << relation.option << ": " << with_other.error().text;
      continue;
    }
    EXPECT_TRUE(parse_command_line(command({relation.option}, true))) << relation.option;
    EXPECT_TRUE(parse_command_line(command({relation.other}, true))) << relation.other;
    for (bool const reversed : {false, true}) {
      auto const both = parse_command_line(reversed ? command({relation.other, relation.option}, true)
                                                    : command({relation.option, relation.other}, true));
      ASSERT_FALSE(both) << relation.option << " " << relation.other;
      EXPECT_EQ(both.error().status, 2);
      EXPECT_THAT(both.error().text, HasSubstr("excludes")) << relation.option << " " << relation.other;
    }
  }
  // The relation table holds 18 relations; a change to it must update this count.
  EXPECT_EQ(relations, 18);
  // The two conversion flags exclude each other.
  EXPECT_THAT(usage_error_of({"--materialize-conversions", "--stream-conversions"}), HasSubstr("excludes"));
}

TEST_F(CommandLineTest, ValuesAreReadStrictly) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  // Integers are plain decimal: no hex prefix, minus sign, exponent or leading space. The limit
  // follows the field's type, so --tiles refuses 2^32, the u8 mask 256 and the u16 pair count
  // 65536.
  std::vector<Case> const cases = {
      {{"--tiles", "0x10"}, "--tiles: invalid value '0x10': invalid digit found in string"},
      {{"--tiles", "-1"}, "--tiles: invalid value '-1': invalid digit found in string"},
      {{"--tiles=-1"}, "invalid digit found in string"},
      {{"--tiles", "1e3"}, "invalid digit found in string"},
      {{"--tiles", " 5"}, "invalid digit found in string"},
      {{"--tiles", ""}, "cannot parse integer from empty string"},
      {{"--tiles", "4294967296"}, "number too large to fit in target type (expected 0 to 4294967295)"},
      {{"--exchange-wide-receiver-mask", "256"}, "--exchange-wide-receiver-mask: invalid value '256'"},
      {{"--exchange-wide-pairs", "65536"}, "--exchange-wide-pairs: invalid value '65536'"},
      {{"--exchange-seed", "18446744073709551616"}, "number too large"},
      {{"--workload", "GEMM-SMOKE"},
       "--workload: invalid value 'GEMM-SMOKE': possible values are diagnostic, gemm-smoke, batched-gemm-smoke, "
       "mlp-smoke, attention-smoke, gemm-benchmark, siglip-mlp-benchmark, siglip-attention-benchmark, "
       "exchange-stress"},
      {{"--attention-strategy", "Flash"}, "possible values are auto, flash, materialized"},
      {{"--exchange-pattern", "wide "}, "possible values are random, overlap, wide"},
      {{"--package", ""}, "--package: invalid value '': a path must not be empty"},
      {{"--device-lock", ""}, "a path must not be empty"},
      {{"--diagnostic-atol", "abc"}, "--diagnostic-atol: invalid value 'abc': invalid float literal"},
      {{"--diagnostic-atol", "1e99"}, "out of range"},
      {{"--diagnostic-atol", "+"}, "invalid float literal"},
      {{"--diagnostic-atol", "+-1"}, "invalid float literal"},
      {{"--diagnostic-atol", "++1"}, "invalid float literal"},
      {{"--device", "\xff\xfe"}, "invalid UTF-8"},
      {{"--reuse-package=false"}, "flag override"},
      {{"--tiles", "5", "--tiles", "6"}, "--tiles"},
      {{"--no-such-option"}, "error: unexpected argument: --no-such-option\n"},
      {{"--tile", "5"}, "error: unexpected arguments: --tile 5\n"},
      {{"positional"}, "unexpected argument: positional"},
      {{"--", "--tiles"}, "unexpected argument"},
      {{"--tiles"}, "--tiles"},
  };
  // Besides its own message, every case must give status 2 and show the usage line.
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"brakkel", "--configuration", "c", "--sdk", "s"};
    arguments.insert(arguments.end(), c.words.begin(), c.words.end());
    auto parsed = parse_command_line(arguments);
    ASSERT_FALSE(parsed) << c.words.front();
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_THAT(parsed.error().text, HasSubstr(c.message)) << c.words.front();
    EXPECT_THAT(parsed.error().text, HasSubstr("Usage: brakkel")) << c.words.front();
  }

  // Accepted here: a leading plus and zeros ("+007" reads as 7), 65536 for the u32 --tiles, 255
  // for the u8 mask, an empty device (only paths refuse an empty value) and a plus sign on a
  // float.
  auto accepted =
      parse_with_required({"--tiles", "65536", "--workload", "gemm-smoke", "--timeout-seconds", "+007",
                           "--exchange-wide-receiver-mask", "255", "--device", "", "--diagnostic-rtol", "+0.25"});
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->tiles, 65536U);
  EXPECT_EQ(accepted->workload, Workload::GemmSmoke);
  EXPECT_EQ(accepted->timeout_seconds, 7U);
  EXPECT_EQ(accepted->device, "");
  EXPECT_EQ(accepted->diagnostic_rtol, 0.25F);

  // Paths are taken exactly as written, whatever their bytes.
  auto raw_path = parse_with_required({"--package", "dir/\xff~$HOME"});
  // Unlike --device, which refused invalid UTF-8, a path keeps non-UTF-8 bytes, "~" and "$HOME"
  // untouched.
  ASSERT_TRUE(raw_path);
  EXPECT_EQ(raw_path->package.native(), "dir/\xff~$HOME");
}

TEST_F(CommandLineTest, AReusedParserReadsEachCommandLineAsAFreshOne) {
  // Each line follows one that leaves state behind in a parser: values, list occurrences, flags,
  // help, a failed relation, unexpected arguments, a bad value.
  std::vector<std::vector<std::string>> const lines = {
      {"brakkel", "--configuration", "a", "--sdk", "s", "--tiles", "4", "--no-profile", "--exchange-replay-phase", "2",
       "--exchange-replay-tiles", "1,2", "--exchange-replay-tiles", "3"},
      {"brakkel", "--configuration", "b", "--sdk", "s", "--reuse-package"},
      {"brakkel", "--help"},
      {"brakkel", "--configuration", "c", "--sdk", "s", "--exchange-replay-phase", "1", "--exchange-replay-tiles", "5"},
      {"brakkel", "--configuration", "c", "--sdk", "s", "--no-profile", "--profile-output", "p"},
      {"brakkel", "--configuration", "c", "--sdk", "s", "extra", "words"},
      {"brakkel", "--sdk", "s"},
      {"brakkel", "--configuration", "c", "--sdk", "s", "--tiles", "many"},
      {"brakkel", "--version"},
      {"brakkel", "--configuration", "d", "--sdk", "s"},
  };
  // One parser serves the whole sequence while parse_command_line builds a new one per line.
  // Results and error texts must match exactly, so state left over from the previous line would
  // show as a difference.
  CommandLineParser parser;
  for (const std::vector<std::string>& line : lines) {
    auto const reused = parser.parse(line);
    auto const fresh = parse_command_line(line);
    ASSERT_EQ(reused.has_value(), fresh.has_value()) << line[1];
    if (fresh) {
      // Compares every field through Arguments' equality.
      EXPECT_EQ(*reused, *fresh) << line[1];
    } else {
      EXPECT_EQ(reused.error().status, fresh.error().status);
      EXPECT_EQ(reused.error().text, fresh.error().text);
    }
  }
}

TEST_F(CommandLineTest, UsageErrorsExitWithStatusTwoOnStandardError) {
  std::vector<std::string> const arguments{"brakkel", "--configuration", "c", "--sdk", "s", "--workload", "GEMM-SMOKE"};
  // EXPECT_EXIT runs the call in a child process and matches the pattern against that process's
  // standard error.
  EXPECT_EXIT(parse_command_line_or_exit(arguments), ::testing::ExitedWithCode(2), "invalid value 'GEMM-SMOKE'");
  std::vector<std::string> const missing{"brakkel"};
  EXPECT_EXIT(parse_command_line_or_exit(missing), ::testing::ExitedWithCode(2), "--configuration CONFIGURATION");
  std::vector<std::string> const help{"brakkel", "--help"};
  // Help and version go to standard output, so only the exit code is checked, with an empty
  // pattern.
  EXPECT_EXIT(parse_command_line_or_exit(help), ::testing::ExitedWithCode(0), "");
  std::vector<std::string> const version{"brakkel", "--version"};
  EXPECT_EXIT(parse_command_line_or_exit(version), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brakkel
