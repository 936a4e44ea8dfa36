// The default values of the workload shape options, stated once: the option table renders them
// as the options' defaults and the option checks tell an explicitly changed shape by them.
#pragma once

#include <cstdint>

namespace brakkel {

inline constexpr std::uint32_t default_mlp_batch = 4;
// The token count of the canonical SigLIP MLP benchmark.
inline constexpr std::uint32_t default_mlp_tokens = 729;
// The model dimension of the canonical SigLIP MLP benchmark and its hidden dimension, which the
// hidden dimension defaults to for this model dimension only.
inline constexpr std::uint32_t canonical_mlp_dim = 1152;
inline constexpr std::uint32_t canonical_mlp_hidden_dim = 4304;
inline constexpr std::uint32_t default_mlp_blocks = 1;
inline constexpr std::uint32_t default_benchmark_rows = 131072;
inline constexpr std::uint32_t default_benchmark_inner = 64;
inline constexpr std::uint32_t default_benchmark_columns = 64;
inline constexpr std::uint32_t default_attention_batch = 1;
inline constexpr std::uint32_t default_attention_heads = 16;

}  // namespace brakkel
