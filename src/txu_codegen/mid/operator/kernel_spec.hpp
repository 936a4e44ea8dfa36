// The device kernel of one primitive step: fills, GEMM blocks, pointwise kernels, reductions, the
// attention stages, casts and element-order rearrangements, each with its parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "txu_codegen/graph/operation.hpp"
#include "txu_codegen/internal/variant_record.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"

namespace txu_codegen::mid::operators {

enum class AccumulationPrecision : std::uint8_t { F16, F32 };

// Initialize: the kernel writes its output. Accumulate: it adds into the existing output.
enum class GemmKernelMode : std::uint8_t { Initialize, Accumulate };

// The memory class a GEMM kernel loads its weights from.
enum class GemmWeightLoad : std::uint8_t { Standard, Interleaved };

void debug_format(std::string& out, AccumulationPrecision precision);
void debug_format(std::string& out, GemmKernelMode mode);
void debug_format(std::string& out, GemmWeightLoad load);

namespace tile_kernel {

// Clears `bytes` bytes from `offset`; `padding_only` marks a clear that only zeroes padding.
struct FillZero {
  std::uint32_t offset = 0;
  std::uint32_t bytes = 0;
  bool padding_only = false;
  friend bool operator==(const FillZero&, const FillZero&) = default;
};

struct Gemm {
  layout::Precision multiply;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  GemmKernelMode mode = GemmKernelMode::Initialize;
  GemmWeightLoad weights = GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  friend bool operator==(const Gemm&, const Gemm&) = default;
};

struct Gelu {
  friend bool operator==(const Gelu&, const Gelu&) = default;
};

// Sums `partials` stacked partial results.
struct ReductionSum {
  std::uint16_t partials = 0;
  friend bool operator==(const ReductionSum&, const ReductionSum&) = default;
};

struct Add {
  friend bool operator==(const Add&, const Add&) = default;
};

// The whole attention as one tile kernel.
struct FlashAttention {
  graph::AttentionOptions options;
  AccumulationPrecision accumulate = AccumulationPrecision::F32;
  friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
};

struct AttentionSoftmax {
  std::uint32_t head_dimension = 0;
  std::uint32_t key_columns = 0;
  std::uint32_t padded_key_columns = 0;
  friend bool operator==(const AttentionSoftmax&, const AttentionSoftmax&) = default;
};

// `initial`: first key block; `final_block`: last key block.
struct AttentionMerge {
  std::uint32_t value_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  std::uint32_t key_block_columns = 0;
  bool initial = false;
  bool final_block = false;
  friend bool operator==(const AttentionMerge&, const AttentionMerge&) = default;
};

struct Cast {
  layout::Precision from;
  layout::Precision to;
  friend bool operator==(const Cast&, const Cast&) = default;
};

// Reorders a shard's elements between two element orders.
struct Rearrange {
  layout::Layout from;
  layout::Layout to;
  friend bool operator==(const Rearrange&, const Rearrange&) = default;
};

}  // namespace tile_kernel

struct TileKernelSpec
    : internal::VariantRecord<tile_kernel::FillZero, tile_kernel::Gemm, tile_kernel::Gelu, tile_kernel::ReductionSum,
                              tile_kernel::Add, tile_kernel::FlashAttention, tile_kernel::AttentionSoftmax,
                              tile_kernel::AttentionMerge, tile_kernel::Cast, tile_kernel::Rearrange> {
  using FillZero = tile_kernel::FillZero;
  using Gemm = tile_kernel::Gemm;
  using Gelu = tile_kernel::Gelu;
  using ReductionSum = tile_kernel::ReductionSum;
  using Add = tile_kernel::Add;
  using FlashAttention = tile_kernel::FlashAttention;
  using AttentionSoftmax = tile_kernel::AttentionSoftmax;
  using AttentionMerge = tile_kernel::AttentionMerge;
  using Cast = tile_kernel::Cast;
  using Rearrange = tile_kernel::Rearrange;

  using VariantRecord::VariantRecord;

  friend bool operator==(const TileKernelSpec&, const TileKernelSpec&) = default;
};

// The variant name followed by its fields: `Gemm { multiply: F16, accumulate: F16, ... }`, `Gelu`.
void debug_format(std::string& out, const TileKernelSpec& spec);

std::size_t hash_value(const TileKernelSpec& spec);

}  // namespace txu_codegen::mid::operators

template <>
struct std::hash<txu_codegen::mid::operators::TileKernelSpec> {
  std::size_t operator()(const txu_codegen::mid::operators::TileKernelSpec& spec) const noexcept {
    return txu_codegen::mid::operators::hash_value(spec);
  }
};
