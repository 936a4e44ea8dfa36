// How an operator runs on the tiles: a pointwise kernel, a blocked GEMM with its orientation and
// distribution, blocked or materialized attention, or a pure view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "txu_codegen/internal/variant_record.hpp"
#include "txu_codegen/mid/gemm_choices.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"

namespace txu_codegen::mid::operators {

// The orientation and staging choices are shared with the GEMM plan constraints.
using mid::GemmOrientation;
using mid::ReductionStaging;

// BroadcastToOutput: inputs are broadcast to the output (Add). TileLocal: every input shard lies on
// the tile of the output shard it serves.
enum class PointwiseInputMapping : std::uint8_t { BroadcastToOutput, TileLocal };

void debug_format(std::string& out, PointwiseInputMapping mapping);

namespace gemm_distribution {

// Every tile computes whole output shards while the inner dimension is walked.
struct OutputStationary {
  friend bool operator==(const OutputStationary&, const OutputStationary&) = default;
};

// The inner dimension is split over `inner_partitions` tile groups, each computing partial sums
// on a row x column grid; the partials are reduced into an output tiled
// (row x result_row) by (column x result_column).
struct ParallelReduction {
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  std::uint16_t inner_partitions = 0;
  std::uint16_t result_row_partitions = 0;
  std::uint16_t result_column_partitions = 0;
  ReductionStaging reduction_staging = ReductionStaging::Complete;
  friend bool operator==(const ParallelReduction&, const ParallelReduction&) = default;
};

}  // namespace gemm_distribution

struct GemmDistribution
    : internal::VariantRecord<gemm_distribution::OutputStationary, gemm_distribution::ParallelReduction> {
  using OutputStationary = gemm_distribution::OutputStationary;
  using ParallelReduction = gemm_distribution::ParallelReduction;

  using VariantRecord::VariantRecord;

  friend bool operator==(const GemmDistribution&, const GemmDistribution&) = default;
};

namespace dispatch_kind {

// One kernel call per tile on that tile's shards.
struct Pointwise {
  TileKernelSpec kernel;
  PointwiseInputMapping input_mapping = PointwiseInputMapping::TileLocal;
  friend bool operator==(const Pointwise&, const Pointwise&) = default;
};

// Matrix-unit GEMM: the inner dimension in blocks of `inner_block`, output columns in blocks of
// `output_column_block`.
struct BlockedGemm {
  std::uint32_t inner_block = 0;
  std::uint32_t output_column_block = 0;
  GemmOrientation orientation = GemmOrientation::Normal;
  GemmDistribution distribution;
  friend bool operator==(const BlockedGemm&, const BlockedGemm&) = default;
};

// Attention block by block over the keys (flash form).
struct BlockedAttention {
  TileKernelSpec query_key;
  TileKernelSpec probability_value;
  std::uint32_t query_block_rows = 0;
  std::uint32_t key_block_rows = 0;
  std::uint32_t padded_query_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  friend bool operator==(const BlockedAttention&, const BlockedAttention&) = default;
};

// Attention with the whole score matrix materialized; `padded_key_rows` is the key count padded
// to a multiple of 64.
struct MaterializedAttention {
  TileKernelSpec query_key;
  TileKernelSpec probability_value;
  std::uint32_t query_block_rows = 0;
  std::uint32_t padded_key_rows = 0;
  std::uint32_t padded_query_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  friend bool operator==(const MaterializedAttention&, const MaterializedAttention&) = default;
};

// No kernel: the output is the input seen through the operator's view.
struct View {
  friend bool operator==(const View&, const View&) = default;
};

}  // namespace dispatch_kind

struct OperatorDispatch
    : internal::VariantRecord<dispatch_kind::Pointwise, dispatch_kind::BlockedGemm, dispatch_kind::BlockedAttention,
                              dispatch_kind::MaterializedAttention, dispatch_kind::View> {
  using Pointwise = dispatch_kind::Pointwise;
  using BlockedGemm = dispatch_kind::BlockedGemm;
  using BlockedAttention = dispatch_kind::BlockedAttention;
  using MaterializedAttention = dispatch_kind::MaterializedAttention;
  using View = dispatch_kind::View;

  using VariantRecord::VariantRecord;

  // The type of the partial sums of one reduction group of a parallel-reduction GEMM; a copy of
  // `output` for every other dispatch.
  layout::TensorType gemm_partial_tensor(const layout::TensorType& output) const;

  friend bool operator==(const OperatorDispatch&, const OperatorDispatch&) = default;
};

void debug_format(std::string& out, const GemmDistribution& distribution);
void debug_format(std::string& out, const OperatorDispatch& dispatch);

std::size_t hash_value(const GemmDistribution& distribution);
std::size_t hash_value(const OperatorDispatch& dispatch);

}  // namespace txu_codegen::mid::operators

template <>
struct std::hash<txu_codegen::mid::operators::GemmDistribution> {
  std::size_t operator()(const txu_codegen::mid::operators::GemmDistribution& d) const noexcept {
    return txu_codegen::mid::operators::hash_value(d);
  }
};

template <>
struct std::hash<txu_codegen::mid::operators::OperatorDispatch> {
  std::size_t operator()(const txu_codegen::mid::operators::OperatorDispatch& d) const noexcept {
    return txu_codegen::mid::operators::hash_value(d);
  }
};
