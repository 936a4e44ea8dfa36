// The parsed command line: one field per option, in option-table order, and the value
// enumerations of the options that take one of a fixed set of names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "txu_codegen/mid/gemm_plan_constraint.hpp"

namespace brakkel {

// The program and validation workload of one run (`--workload`).
enum class Workload : std::uint8_t {
  // Enumerators must stay numbered from 0 without gaps, and each needs a record in arguments.cpp.
  // The workload count there is found by counting records up to the first one with no debug name,
  // so a gap or explicit value would cut the list short.
  Diagnostic,
  GemmSmoke,
  BatchedGemmSmoke,
  MlpSmoke,
  AttentionSmoke,
  GemmBenchmark,
  SiglipMlpBenchmark,
  SiglipAttentionBenchmark,
  ExchangeStress,
};

// Which attention plans the planner may use (`--attention-strategy`).
enum class AttentionMode : std::uint8_t { Auto, Flash, Materialized };

// The schedule family of the exchange-stress workload (`--exchange-pattern`).
enum class ExchangeStressPattern : std::uint8_t { Random, Overlap, Wide };

// A value name of an enumeration with its help text (empty when it has none).
struct ValueName {
  // The text the command line accepts for this value.
  std::string_view name;
  std::string_view help;
};

// The value names in enumerator order.
std::span<const ValueName> value_names(Workload);
// value_names for AttentionMode and ExchangeStressPattern return fixed tables indexed by
// enumerator number, so those tables must follow enumerator order.
std::span<const ValueName> value_names(AttentionMode);
std::span<const ValueName> value_names(ExchangeStressPattern);

std::string_view value_name(Workload workload);
// These two look up the name with a bounds-checked `at`, so a value outside the enumeration throws
// std::out_of_range. An unknown Workload instead yields an empty name.
std::string_view value_name(AttentionMode mode);
std::string_view value_name(ExchangeStressPattern pattern);

// Appends the enumerator's debug name to `out`, without clearing it first.
void debug_format(std::string& out, Workload workload);
void debug_format(std::string& out, AttentionMode mode);
void debug_format(std::string& out, ExchangeStressPattern pattern);

// The defaulted equality compares every field, so a field added here takes part in comparisons
// without further code. The defaults below apply only to a default-constructed value.
struct Arguments {
  std::filesystem::path configuration;
  std::filesystem::path sdk;
  std::optional<std::filesystem::path> bootloader;
  std::string device;
  std::optional<std::filesystem::path> device_lock;
  std::filesystem::path package;
  bool reuse_package = false;
  bool diagnostic_run = false;
  std::uint64_t diagnostic_samples = 0;
  float diagnostic_atol = 0.0F;
  float diagnostic_rtol = 0.0F;
  std::optional<std::filesystem::path> profile_output;
  bool no_profile = false;
  bool exchange_diagnostics = false;
  std::optional<std::uint32_t> exchange_diagnostic_case;
  std::optional<std::uint64_t> exchange_replay_phase;
  std::optional<std::filesystem::path> replay_exchange_schedule;
  std::uint64_t exchange_replay_samples = 0;
  // Tile numbers are held as 16-bit values.
  std::vector<std::uint16_t> exchange_replay_tiles;
  std::optional<std::uint64_t> exchange_replay_transfer_limit;
  std::uint64_t exchange_replay_first_transfer = 0;
  bool inspect_exchanges = false;
  std::optional<std::filesystem::path> export_exchange_schedule;
  std::optional<std::uint32_t> inspect_exchange_tile;
  bool stream_conversions = false;
  bool materialize_conversions = false;
  std::optional<std::uint64_t> tile_memory_budget_kib;
  std::uint64_t exchange_schedule_finalists = 0;
  // Holds a list of plan constraints, not just one.
  std::vector<txu_codegen::mid::GemmPlanConstraint> gemm_plan_constraint;
  std::uint32_t tiles = 0;
  std::optional<std::filesystem::path> runtime_source;
  std::uint64_t timeout_seconds = 0;
  // A default-constructed Arguments runs the Diagnostic workload with automatic attention and the
  // random exchange pattern.
  Workload workload = Workload::Diagnostic;
  std::uint32_t mlp_batch = 0;
  std::uint32_t mlp_tokens = 0;
  std::uint32_t mlp_dim = 0;
  std::uint32_t attention_batch = 0;
  AttentionMode attention_strategy = AttentionMode::Auto;
  std::uint32_t attention_heads = 0;
  std::optional<std::uint32_t> mlp_hidden_dim;
  std::uint32_t mlp_blocks = 0;
  std::uint32_t benchmark_rows = 0;
  std::uint32_t benchmark_inner = 0;
  std::uint32_t benchmark_columns = 0;
  std::uint64_t clock_hz = 0;
  std::uint64_t exchange_seed = 0;
  ExchangeStressPattern exchange_pattern = ExchangeStressPattern::Random;
  std::uint32_t exchange_cases = 0;
  std::uint32_t exchange_wide_first_case = 0;
  std::uint32_t exchange_max_words = 0;
  std::uint32_t exchange_max_transfers = 0;
  std::uint32_t exchange_compute_delay = 0;
  bool exchange_skip_validation = false;
  std::uint8_t exchange_wide_receiver_mask = 0;
  bool exchange_wide_explicit_config = false;
  bool exchange_wide_all_active = false;
  std::uint16_t exchange_wide_pairs = 0;
  std::uint16_t exchange_wide_source = 0;
  std::uint16_t exchange_wide_first_destination = 0;

  bool operator==(const Arguments&) const = default;
};

}  // namespace brakkel
