// The option table and its default strings.
#include "brakkel/internal/option_table.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>

#include <fmt/core.h>

#include "brakkel/arguments.hpp"
#include "brakkel/option_defaults.hpp"
#include "txu_exchange/topology.hpp"

namespace brakkel::internal {
namespace {

// Rendered as a decimal string for the --exchange-seed default. The same value is one of the seeds
// pinned in the Gaussian sample test.
constexpr std::uint64_t default_exchange_seed = 0x5458553231000001ULL;
// One tolerance serves both the absolute and the relative diagnostic defaults.
constexpr float default_diagnostic_tolerance = 0.03F;

// Formats with fmt's default "{}" style: integers in decimal and floats in their shortest
// round-trip form, so 0.03F renders as "0.03".
template <class T>
std::string render(T value) {
  return fmt::format("{}", value);
}

// Builds each option's entry: its name, value kind, presence rule, default text and help text,
// with empty strings where there is none. Defaults are held as text rather than typed values, so
// numeric constants pass through render.
std::vector<OptionSpec> build_table() {
  using enum ValueKind;
  using P = Presence;
  // Rendered once and shared by --diagnostic-atol and --diagnostic-rtol.
  std::string const tolerance = render(default_diagnostic_tolerance);
  // The default tile count is the number of logical tiles of the T1472 topology.
  std::string const tiles = render(txu_exchange::Topology::t1472().tile_count());
  // In this table each Flag option has an empty default, each Defaulted option has default text,
  // and Optional, Required and List options leave the default empty. Typed literals such as
  // std::uint64_t{256} pick the type that render formats, which yields the same decimal text.
  // Names here must match those used in the relations and passed to option_spec, and each name
  // appears once.
  return {
      {"configuration", Path, P::Required, "", "Captured TXUCFG1 device configuration"},
      {"sdk", Path, P::RequiredOrEnvironment, "", ""},
      {"bootloader", Path, P::Optional, "", ""},
      {"device", Text, P::Defaulted, "/dev/txu0", ""},
      {"device-lock", Path, P::Optional, "", "Serialize hardware access after compilation using this advisory lock"},
      {"package", Path, P::Defaulted, "/tmp/brakkel.txuexe", ""},
      {"reuse-package", Flag, P::Flag, "", "Load an existing --package without rebuilding it"},
      {"diagnostic-run", Flag, P::Flag, "",
       "Stop after each semantic operator, sample its optimized device tensor, and compare it with a host "
       "reference before resuming"},
      {"diagnostic-samples", Size, P::Defaulted, render(std::uint64_t{256}),
       "Maximum number of logical elements checked per operator result"},
      {"diagnostic-atol", F32, P::Defaulted, tolerance, ""},
      {"diagnostic-rtol", F32, P::Defaulted, tolerance, ""},
      {"profile-output", Path, P::Optional, "", "Write per-tile kernel and exchange cycle samples for benchmark runs"},
      {"no-profile", Flag, P::Flag, "", "Build benchmark programs without cycle-counter or per-step profiling"},
      {"exchange-diagnostics", Flag, P::Flag, "",
       "Log exchange scheduling lower bounds and critical dependency chains"},
      {"exchange-diagnostic-case", U32, P::Optional, "",
       "Decode every active supervisor row for this exchange-stress case"},
      {"exchange-replay-phase", Size, P::Optional, "",
       "Replace the compiled workload with a tokenized replay of one exact physical exchange phase and verify "
       "sampled words after execution"},
      {"replay-exchange-schedule", Path, P::Optional, "",
       "Replay a phase from an exported address-resolved schedule without recompiling the model"},
      {"exchange-replay-samples", Size, P::Defaulted, render(std::uint64_t{8192}),
       "Maximum number of systematically distributed words read back by an exact exchange-phase replay"},
      {"exchange-replay-tiles", TileList, P::List, "",
       "Restrict replay readback to these logical tiles (comma-separated)"},
      {"exchange-replay-transfer-limit", Size, P::Optional, "",
       "Replay only this prefix of the selected phase's transfer list"},
      {"exchange-replay-first-transfer", Size, P::Defaulted, render(std::uint64_t{0}),
       "Skip this many transfers before applying the replay transfer limit"},
      {"inspect-exchanges", Flag, P::Flag, "", "Summarize packaged exchange rows and exit before loading hardware"},
      {"export-exchange-schedule", Path, P::Optional, "",
       "Write the address-resolved exchange input, then exit unless a phase replay is requested"},
      {"inspect-exchange-tile", U32, P::Optional, "",
       "Include complete decoded rows for one physical tile in the inspection"},
      {"stream-conversions", Flag, P::Flag, "",
       "Force eligible one-use layout conversions to stream into consumer slices"},
      {"materialize-conversions", Flag, P::Flag, "", "Materialize eligible layout conversions before their consumers"},
      {"tile-memory-budget-kib", U64, P::Optional, "",
       "Constrain planning as though only this much SRAM per tile were free"},
      {"exchange-schedule-finalists", Size, P::Defaulted, render(std::uint64_t{1}),
       "Rank this many complete planner finalists with physical exchange scheduling"},
      {"gemm-plan-constraint", GemmPlanConstraint, P::List, "",
       "Retain an exact GEMM family: OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL"},
      {"tiles", U32, P::Defaulted, tiles, ""},
      {"runtime-source", Path, P::Optional, "", ""},
      {"timeout-seconds", U64, P::Defaulted, render(std::uint64_t{10}), ""},
      {"workload", ValueKind::Workload, P::Defaulted, std::string(value_name(brakkel::Workload::Diagnostic)),
       "Program and validation workload to build and run"},
      {"mlp-batch", U32, P::Defaulted, render(default_mlp_batch), ""},
      {"mlp-tokens", U32, P::Defaulted, render(default_mlp_tokens), ""},
      {"mlp-dim", U32, P::Defaulted, render(canonical_mlp_dim), ""},
      {"attention-batch", U32, P::Defaulted, render(default_attention_batch),
       "Independent attention batches, flattened into the head axis"},
      {"attention-strategy", ValueKind::AttentionMode, P::Defaulted,
       std::string(value_name(brakkel::AttentionMode::Auto)),
       "Restrict attention planning for controlled strategy comparisons"},
      {"attention-heads", U32, P::Defaulted, render(default_attention_heads), ""},
      {"mlp-hidden-dim", U32, P::Optional, "",
       "Defaults to SigLIP's 4304-wide intermediate for the canonical 1152D benchmark, and otherwise to four "
       "times --mlp-dim"},
      {"mlp-blocks", U32, P::Defaulted, render(default_mlp_blocks),
       "Number of sequential MLP blocks, represented by one structured repeat"},
      {"benchmark-rows", U32, P::Defaulted, render(default_benchmark_rows),
       "Global GEMM row count, independent of the configured tile count"},
      {"benchmark-inner", U32, P::Defaulted, render(default_benchmark_inner), ""},
      {"benchmark-columns", U32, P::Defaulted, render(default_benchmark_columns), ""},
      {"clock-hz", U64, P::Defaulted, render(std::uint64_t{1500000000}), ""},
      {"exchange-seed", U64, P::Defaulted, render(default_exchange_seed),
       "Reproducible random seed for --workload exchange-stress"},
      {"exchange-pattern", ValueKind::ExchangeStressPattern, P::Defaulted,
       std::string(value_name(brakkel::ExchangeStressPattern::Random)),
       "Schedule family exercised by --workload exchange-stress"},
      {"exchange-cases", U32, P::Defaulted, render(std::uint32_t{128}),
       "Number of randomized exchange epochs in one stress package"},
      {"exchange-wide-first-case", U32, P::Defaulted, render(std::uint32_t{0}),
       "First bank/class combination selected by the paired-width diagnostic"},
      {"exchange-max-words", U32, P::Defaulted, render(std::uint32_t{256}), "Maximum words in one randomized transfer"},
      {"exchange-max-transfers", U32, P::Defaulted, render(std::uint32_t{8}),
       "Maximum independently scheduled transfers in one randomized epoch"},
      {"exchange-compute-delay", U32, P::Defaulted, render(std::uint32_t{2048}),
       "Maximum worker-loop iterations between randomized exchange epochs"},
      {"exchange-skip-validation", Flag, P::Flag, "",
       "Omit paired-width result readback while retaining the selected rows"},
      {"exchange-wide-receiver-mask", U8, P::Defaulted, render(unsigned{3}),
       "Bit mask selecting the primary (bit 0) and secondary (bit 1) rows in the paired-width diagnostic"},
      {"exchange-wide-explicit-config", Flag, P::Flag, "",
       "Explicitly program the otherwise self-describing paired receive CSRs"},
      {"exchange-wide-all-active", Flag, P::Flag, "",
       "Make every tile join the paired-width sync with a minimal idle row"},
      {"exchange-wide-pairs", U16, P::Defaulted, render(std::uint16_t{1}),
       "Number of complete physical receiver pairs in the paired-width diagnostic"},
      {"exchange-wide-source", U16, P::Defaulted, render(std::uint16_t{0}),
       "Logical source tile used by the paired-width diagnostic"},
      {"exchange-wide-first-destination", U16, P::Defaulted, render(std::uint16_t{2}),
       "First logical receiver tile; it must begin a complete physical pair"},
  };
}

// Each entry ties one option to another by Requires or Excludes, and the names on both sides must
// exist in the option table. The array size is spelled out, so a new entry needs the count raised.
// With fewer initialisers than the size, the remaining entries would be value-initialised.
constexpr std::array<Relation, 18> relations = {{
    {"diagnostic-run", RelationKind::Excludes, "reuse-package"},
    {"profile-output", RelationKind::Excludes, "no-profile"},
    {"exchange-diagnostic-case", RelationKind::Requires, "exchange-diagnostics"},
    {"exchange-replay-phase", RelationKind::Excludes, "reuse-package"},
    {"exchange-replay-phase", RelationKind::Excludes, "diagnostic-run"},
    {"replay-exchange-schedule", RelationKind::Requires, "exchange-replay-phase"},
    {"replay-exchange-schedule", RelationKind::Excludes, "export-exchange-schedule"},
    {"exchange-replay-tiles", RelationKind::Requires, "exchange-replay-phase"},
    {"exchange-replay-transfer-limit", RelationKind::Requires, "exchange-replay-phase"},
    {"exchange-replay-first-transfer", RelationKind::Requires, "exchange-replay-phase"},
    {"export-exchange-schedule", RelationKind::Excludes, "reuse-package"},
    {"export-exchange-schedule", RelationKind::Excludes, "diagnostic-run"},
    {"inspect-exchange-tile", RelationKind::Requires, "inspect-exchanges"},
    {"stream-conversions", RelationKind::Excludes, "materialize-conversions"},
    {"tile-memory-budget-kib", RelationKind::Excludes, "reuse-package"},
    {"exchange-schedule-finalists", RelationKind::Excludes, "reuse-package"},
    {"gemm-plan-constraint", RelationKind::Excludes, "reuse-package"},
    // `--materialize-conversions` excludes `--stream-conversions`: the same symmetric exclusion.
    {"materialize-conversions", RelationKind::Excludes, "stream-conversions"},
}};

}  // namespace

// Replaces every dash with an underscore, so "device-lock" becomes "device_lock".
std::string OptionSpec::identifier() const {
  std::string id(name);
  std::ranges::replace(id, '-', '_');
  return id;
}

// Upper-cases the identifier, so "device-lock" becomes "DEVICE_LOCK". Each char goes through
// unsigned char because std::toupper needs a value representable as unsigned char or EOF.
std::string OptionSpec::value_name() const {
  std::string value = identifier();
  std::ranges::transform(value, value.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return value;
}

// The function-local static is built on the first call, with thread-safe initialisation since
// C++11, and lives until program exit. The returned reference therefore stays valid, and
// build_table, including its topology lookup, runs once.
const std::vector<OptionSpec>& option_table() {
  static const std::vector<OptionSpec> table = build_table();
  return table;
}

// Finds the entry by linear scan, using OptionSpec::name as the projection, and returns the first
// match.
const OptionSpec& option_spec(std::string_view name) {
  const auto& table = option_table();
  auto const found = std::ranges::find(table, name, &OptionSpec::name);
  // The name must be in the table. This check is an assert, so it is compiled out under NDEBUG and
  // release builds do not check.
  assert(found != table.end());
  return *found;
}

// The span views the namespace-scope constexpr array, which has static storage, so the span stays
// valid for the life of the program.
std::span<const Relation> option_relations() { return relations; }

}  // namespace brakkel::internal
