// The operator candidate catalogue: GEMM, pointwise and attention templates per tile count, the
// default catalogue over a tile count and the powers of two below it, shape-derived tile counts.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/catalogue/operator_candidate.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"

namespace txu_codegen::mid::catalogue {

// A tile grid of `row_partitions` x `column_partitions` over `tile_count` tiles.
struct GemmGrid {
  std::uint16_t tile_count = 0;
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  bool column_major = false;
};

// The catalogue of the tile count, the powers of two below it and, when it is one, without
// repeating it; equal candidates appear once, at their first position.
std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count);

// The catalogue of one tile count: grid GEMMs for every divisor, row-split GEMMs, then the six
// pointwise and attention templates; equal candidates appear once.
std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count);

// The tile counts the default catalogue draws on: the count, then the powers of two from the
// largest one not above it down to 1 (the count once when it is a power of two; [0] for 0).
std::vector<std::uint16_t> default_catalogue_tile_counts(std::uint16_t tile_count);

// Extra tile counts from the graph's dimensions: for every dimension d with 2 <= d <= tile count,
// the largest multiple of d not above the tile count, kept when it lies in [ceil(T / 2), T);
// descending, without repeats.
std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t tile_count,
                                                          const std::map<graph::ValueId, graph::TensorShape>& shapes);

// A normal, output-stationary GEMM template over a P x Q tile grid: the left operand split by rows
// and replicated per column, the weights split by columns (and into `weight_partitions` row groups),
// the output in the matrix-unit grid layout.
OperatorCandidate amp_grid_gemm_operator_candidate(layout::Precision precision, std::uint32_t inner_block,
                                                   std::uint32_t left_access_tail_bytes,
                                                   std::uint32_t output_column_block, GemmGrid grid,
                                                   std::uint16_t weight_partitions, bool weights_interleaved);

// Plain requirements for the given formats, fresh output storage, the operator's own dispatch.
OperatorCandidate pointwise_operator_candidate(operators::MidOperator op, std::vector<layout::TensorFormat> inputs,
                                               layout::TensorFormat output);

// One input and the output in `format`; the output may reuse the input; the formats follow
// operand 0.
OperatorCandidate format_preserving_unary_candidate(operators::MidOperator op, layout::TensorFormat format);

}  // namespace txu_codegen::mid::catalogue
