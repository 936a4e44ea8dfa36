// Value names and debug forms of the command-line enumerations.
#include "brakkel/arguments.hpp"

#include <array>
#include <cstddef>

#include "zelvor/debug_format.hpp"

namespace brakkel {
namespace {

constexpr std::array<ValueName, 9> workload_names = {{
    {"diagnostic", "Load the minimal runtime and report tile completion diagnostics"},
    {"gemm-smoke", "Numerically verify one blocked F16 GEMM"},
    {"batched-gemm-smoke", "Numerically verify an F16 GEMM with batched activations"},
    {"mlp-smoke", "Numerically verify GEMM-GeLU-GEMM-GeLU with Gaussian data"},
    {"attention-smoke", "Numerically verify exact non-causal FP16 FlashAttention"},
    {"gemm-benchmark", "Profile one compute-dense F16 GEMM"},
    {"siglip-mlp-benchmark", "Profile the canonical batched SigLIP Dense-GeLU-Dense workload"},
    {"siglip-attention-benchmark", "Profile SigLIP self-attention (16 heads, 729 tokens, width 72)"},
    {"exchange-stress", "Run reproducible randomized small-group tile exchanges"},
}};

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

constexpr std::array<std::string_view, 9> workload_variants = {
    "Diagnostic",    "GemmSmoke",          "BatchedGemmSmoke",         "MlpSmoke",       "AttentionSmoke",
    "GemmBenchmark", "SiglipMlpBenchmark", "SiglipAttentionBenchmark", "ExchangeStress",
};
constexpr std::array<std::string_view, 3> attention_mode_variants = {"Auto", "Flash", "Materialized"};
constexpr std::array<std::string_view, 3> pattern_variants = {"Random", "Overlap", "Wide"};

}  // namespace

std::span<const ValueName> value_names(Workload) { return workload_names; }
std::span<const ValueName> value_names(AttentionMode) { return attention_mode_names; }
std::span<const ValueName> value_names(ExchangeStressPattern) { return pattern_names; }

std::string_view value_name(Workload workload) { return workload_names.at(static_cast<std::size_t>(workload)).name; }
std::string_view value_name(AttentionMode mode) { return attention_mode_names.at(static_cast<std::size_t>(mode)).name; }
std::string_view value_name(ExchangeStressPattern pattern) {
  return pattern_names.at(static_cast<std::size_t>(pattern)).name;
}

void debug_format(std::string& out, Workload workload) {
  out += workload_variants.at(static_cast<std::size_t>(workload));
}
void debug_format(std::string& out, AttentionMode mode) {
  out += attention_mode_variants.at(static_cast<std::size_t>(mode));
}
void debug_format(std::string& out, ExchangeStressPattern pattern) {
  out += pattern_variants.at(static_cast<std::size_t>(pattern));
}

}  // namespace brakkel
