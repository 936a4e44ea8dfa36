// Value names and debug forms of the command-line enumerations.
#include "brakkel/arguments.hpp"

#include <array>
#include <cstddef>

#include "zelvor/debug_format.hpp"

namespace brakkel {
namespace {

// What the command line knows of a workload: its value name with help text and its debug name.
struct WorkloadRecord {
  ValueName value;
  std::string_view variant;
};

// The record of each workload. The switch names every enumerator (-Werror=switch refuses a
// workload left out); a value that names none gives an empty record.
constexpr WorkloadRecord workload_record(Workload workload) {
  switch (workload) {
    case Workload::Diagnostic:
      return {{"diagnostic", "Load the minimal runtime and report tile completion diagnostics"}, "Diagnostic"};
    case Workload::GemmSmoke:
      return {{"gemm-smoke", "Numerically verify one blocked F16 GEMM"}, "GemmSmoke"};
    case Workload::BatchedGemmSmoke:
      return {{"batched-gemm-smoke", "Numerically verify an F16 GEMM with batched activations"}, "BatchedGemmSmoke"};
    case Workload::MlpSmoke:
      return {{"mlp-smoke", "Numerically verify GEMM-GeLU-GEMM-GeLU with Gaussian data"}, "MlpSmoke"};
    case Workload::AttentionSmoke:
      return {{"attention-smoke", "Numerically verify exact non-causal FP16 FlashAttention"}, "AttentionSmoke"};
    case Workload::GemmBenchmark:
      return {{"gemm-benchmark", "Profile one compute-dense F16 GEMM"}, "GemmBenchmark"};
    case Workload::SiglipMlpBenchmark:
      return {{"siglip-mlp-benchmark", "Profile the canonical batched SigLIP Dense-GeLU-Dense workload"},
              "SiglipMlpBenchmark"};
    case Workload::SiglipAttentionBenchmark:
      return {{"siglip-attention-benchmark", "Profile SigLIP self-attention (16 heads, 729 tokens, width 72)"},
              "SiglipAttentionBenchmark"};
    case Workload::ExchangeStress:
      return {{"exchange-stress", "Run reproducible randomized small-group tile exchanges"}, "ExchangeStress"};
  }
  return {};
}

// The number of workloads: the enumerators are numbered from 0 without gaps.
constexpr std::size_t workload_count = [] {
  std::size_t count = 0;
  while (!workload_record(static_cast<Workload>(count)).variant.empty()) ++count;
  return count;
}();

// The value names in enumerator order, built from the records.
constexpr std::array<ValueName, workload_count> workload_names = [] {
  std::array<ValueName, workload_count> names{};
  for (std::size_t i = 0; i < workload_count; ++i) names[i] = workload_record(static_cast<Workload>(i)).value;
  return names;
}();

constexpr std::array<ValueName, 3> attention_mode_names = {{
    {"auto", ""},
    {"flash", ""},
    {"materialized", ""},
}};

constexpr std::array<ValueName, 3> pattern_names = {{
    {"random", "Random small-group transfers, including repeated and chained payloads"},
    {"overlap", "Controlled full-duplex cases with one tile sending and receiving"},
    {"wide", "Paired 64-bit sends across the standard/interleaved SRAM bank matrix"},
}};

constexpr std::array<std::string_view, 3> attention_mode_variants = {"Auto", "Flash", "Materialized"};
constexpr std::array<std::string_view, 3> pattern_variants = {"Random", "Overlap", "Wide"};

}  // namespace

std::span<const ValueName> value_names(Workload) { return workload_names; }
std::span<const ValueName> value_names(AttentionMode) { return attention_mode_names; }
std::span<const ValueName> value_names(ExchangeStressPattern) { return pattern_names; }

std::string_view value_name(Workload workload) { return workload_record(workload).value.name; }
std::string_view value_name(AttentionMode mode) { return attention_mode_names.at(static_cast<std::size_t>(mode)).name; }
std::string_view value_name(ExchangeStressPattern pattern) {
  return pattern_names.at(static_cast<std::size_t>(pattern)).name;
}

void debug_format(std::string& out, Workload workload) { out += workload_record(workload).variant; }
void debug_format(std::string& out, AttentionMode mode) {
  out += attention_mode_variants.at(static_cast<std::size_t>(mode));
}
void debug_format(std::string& out, ExchangeStressPattern pattern) {
  out += pattern_variants.at(static_cast<std::size_t>(pattern));
}

}  // namespace brakkel
