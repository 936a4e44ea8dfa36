// The operator candidate catalogue: grid GEMMs per divisor of the tile count, row-split GEMMs and
// the fixed pointwise and attention templates.
#include "txu_codegen/mid/catalogue/catalogue.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <optional>
#include <utility>

#include "txu_codegen/mid/layout/tensor_layout.hpp"

namespace txu_codegen::mid::catalogue {

namespace {

using layout::AmpOrder;
using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorFormat;
using layout::TensorTiling;
using operators::AccumulationPrecision;
using operators::GemmOrientation;
using operators::LocalOperandStaging;
using operators::MemoryOperand;
using operators::MidOperator;
using operators::OperandMaterialization;
using operators::OperandRequirement;
using operators::OperatorDispatch;
using operators::OutputAliasing;

// An axis entry with one padding group, shard padding multiple 1 and padding multiple = block.
AxisTiling entry(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                 std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling{axis, partitions, 1, block, block, 1, padding, stride};
}

// The leading axis `axis` split over the tiles, every shard row-major and whole otherwise.
Layout row_major_split(std::uint16_t tile_count, std::uint16_t axis_from_end) {
  // One copy of the tensor (replicas 1) whose chosen axis is split over all tiles with block 1 and
  // Padding::Reject; called with 2 for the row axis of the pointwise formats and 3 for the leading
  // axis of the attention formats.
  return Layout{
      TensorTiling{tile_count, 1, {entry(TensorAxis::from_end(axis_from_end), tile_count, 1, Padding::Reject)}},
      ElementOrder::row_major(), MemoryClass::Txu21Standard};
}

OperandRequirement plain(TensorFormat format) { return OperandRequirement{std::move(format)}; }

OperandRequirement gemm_operand(TensorFormat format, std::uint32_t access_tail_bytes,
                                OperandMaterialization materialization) {
  // Every GEMM operand gets the same 32 and Direct staging; only the access tail and
  // materialization vary, and append_grid_gemms later switches the weights of its twin candidates
  // to MatchRemote.
  return OperandRequirement{std::move(format), 32, access_tail_bytes, LocalOperandStaging::Direct, materialization};
}

AccumulationPrecision gemm_accumulation(Precision multiply) {
  // Only F32 multiplication accumulates in F32; every other precision, here F16, accumulates in
  // F16.
  return multiply.kind() == Precision::Kind::F32 ? AccumulationPrecision::F32 : AccumulationPrecision::F16;
}

// Operator, distinct elements, aliasing and dispatch shared by every GEMM template.
operators::OperatorPlan gemm_plan(Precision precision, std::uint32_t inner_block, std::uint32_t output_column_block,
                                  OperandRequirement left, OperandRequirement weights, OperandRequirement output) {
  operators::OperatorPlan plan;
  plan.op = MidOperator::Gemm{graph::GemmOptions{}, precision, gemm_accumulation(precision)};
  plan.dispatch = OperatorDispatch::BlockedGemm{inner_block, output_column_block, GemmOrientation::Normal,
                                                operators::GemmDistribution::OutputStationary{}};
  // Input 0 is the left operand and input 1 the weights; append_grid_gemms relies on this order
  // when it edits inputs[1].
  plan.requirements.inputs = {std::move(left), std::move(weights)};
  plan.requirements.output = std::move(output);
  plan.requirements.output_aliasing = OutputAliasing::fresh();
  // The output must not share elements with input 0, the left operand; no such pair is listed for
  // the weights.
  plan.requirements.distinct_elements = {{MemoryOperand::output(), MemoryOperand::input(0)}};
  return plan;
}

// The dispatch an operator runs with in the pointwise templates.
OperatorDispatch dispatch_for(const MidOperator& op) {
  // One lambda per operator kind: Gemm gets a fixed 64 x 64 blocked dispatch whatever its formats,
  // Add maps its inputs by broadcasting to the output while Gelu and FlashAttention read
  // tile-locally, and View dispatches as a view; FlashAttention carries its options and
  // accumulation precision into the kernel spec.
  return op.visit(
      [](const MidOperator::Gemm&) -> OperatorDispatch {
        return OperatorDispatch::BlockedGemm{64, 64, GemmOrientation::Normal,
                                             operators::GemmDistribution::OutputStationary{}};
      },
      [](const MidOperator::Gelu&) -> OperatorDispatch {
        return OperatorDispatch::Pointwise{operators::TileKernelSpec::Gelu{},
                                           operators::PointwiseInputMapping::TileLocal};
      },
      [](const MidOperator::Add&) -> OperatorDispatch {
        return OperatorDispatch::Pointwise{operators::TileKernelSpec::Add{},
                                           operators::PointwiseInputMapping::BroadcastToOutput};
      },
      [](const MidOperator::View&) -> OperatorDispatch { return OperatorDispatch::View{}; },
      [](const MidOperator::FlashAttention& attention) -> OperatorDispatch {
        return OperatorDispatch::Pointwise{
            operators::TileKernelSpec::FlashAttention{attention.options, attention.accumulate},
            operators::PointwiseInputMapping::TileLocal};
      });
}

// One weight arrangement tried with every block size: f16 variants use a left access tail of 16
// and f32 ones 32; weight_partitions 1 keeps the weight rows whole, larger values split them into
// that many row groups.
struct GridVariant {
  Precision precision;
  std::uint32_t left_access_tail_bytes = 0;
  std::uint16_t weight_partitions = 1;
  bool weights_interleaved = false;
};

// Group 1: the grid GEMMs of every divisor Q of the tile count, from the tile count down to 1.
void append_grid_gemms(std::uint16_t tile_count, OperatorCandidateList& list) {
  // The 32-bit counter counts down and stops after q = 1; with tile_count 0 it never runs, so only
  // the row-split and fixed candidates remain.
  for (std::uint32_t q = tile_count; q >= 1; --q) {
    if (tile_count % q != 0) continue;
    auto const columns = static_cast<std::uint16_t>(q);
    // Q is the number of grid columns and P = tile_count / Q the number of grid rows; for 6 tiles,
    // Q = 6, 3, 2, 1 give P = 1, 2, 3, 6.
    auto const rows = static_cast<std::uint16_t>(tile_count / q);
    std::vector<GridVariant> variants = {
        {Precision::f16(), 16, 1, false}, {Precision::f16(), 16, 1, true}, {Precision::f32(), 32, 1, false}};
    // With two or more rows the weights are also split into P row groups, one per grid row,
    // leaving a single replica.
    if (rows >= 2) {
      variants.push_back({Precision::f16(), 16, rows, false});
      variants.push_back({Precision::f16(), 16, rows, true});
      variants.push_back({Precision::f32(), 32, rows, false});
    }
    // P = 2 is excluded because the branch above already adds the interleaved f16 two-group
    // variant for it.
    if (rows % 2 == 0 && rows != 2) variants.push_back({Precision::f16(), 16, 2, true});
    // column_major is false for every grid built here, so any left row stride set is Q and the
    // weight column stride is 1.
    GemmGrid const grid{tile_count, rows, columns, false};
    for (const GridVariant& variant : variants) {
      bool const f16 = variant.precision.kind() == Precision::Kind::F16;
      std::vector<std::uint32_t> blocks =
          f16 ? std::vector<std::uint32_t>{64, 128, 32} : std::vector<std::uint32_t>{64};
      for (std::uint32_t block : blocks) {
        // Block 32 is kept only for whole interleaved weights. Per divisor this gives 8 candidates
        // for P = 1 (f16 standard 64 and 128 each with a twin, interleaved 64, 128 and 32, f32
        // 64), 15 with the P-group variants and 17 with the extra two-group one.
        if (block == 32 && !(variant.weight_partitions == 1 && variant.weights_interleaved)) continue;
        OperatorCandidate candidate =
            amp_grid_gemm_operator_candidate(variant.precision, 64, variant.left_access_tail_bytes, block, grid,
                                             variant.weight_partitions, variant.weights_interleaved);
        // Each f16 candidate with standard weights is followed directly by a copy whose weights
        // use MatchRemote staging; interleaved and f32 candidates get no twin, and the original is
        // pushed first so it takes the earlier position.
        if (f16 && !variant.weights_interleaved) {
          OperatorCandidate remote = candidate;
          remote.plan.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
          list.push(std::move(candidate));
          list.push(std::move(remote));
        } else {
          list.push(std::move(candidate));
        }
      }
    }
  }
}

// Group 2: GEMMs with the rows of the left operand and the output split over all tiles.
void append_row_split_gemms(std::uint16_t tile_count, OperatorCandidateList& list) {
  struct Variant {
    Precision precision;
    std::uint32_t left_access_tail_bytes;
    std::uint32_t output_column_block;
  };
  // f16 with output column blocks 64 and 128 and f32 with 64; each splits the left operand's rows
  // over every tile with inner block 64.
  for (const Variant& variant :
       {Variant{Precision::f16(), 16, 64}, Variant{Precision::f16(), 16, 128}, Variant{Precision::f32(), 32, 64}}) {
    Layout const left = Layout::amp_left(64, tile_count);
    // The output starts as a copy of the left layout, keeping its tiling; f16 results take the
    // Left element order and f32 results the Output order, both in interleaved memory.
    Layout output = left;
    output.order =
        ElementOrder::amp(variant.precision.kind() == Precision::Kind::F16 ? AmpOrder::Left : AmpOrder::Output);
    output.memory_class = MemoryClass::Txu21Interleaved;
    operators::OperatorPlan plan = gemm_plan(
        variant.precision, 64, variant.output_column_block,
        gemm_operand(TensorFormat{variant.precision, left}, variant.left_access_tail_bytes,
                     OperandMaterialization::DispatchSlices),
        gemm_operand(TensorFormat{variant.precision, Layout::block_major_matrix(64, tile_count)}, 0,
                     OperandMaterialization::Complete),
        gemm_operand(TensorFormat{variant.precision, std::move(output)}, 0, OperandMaterialization::Complete));
    // A push equal to an entry already in the list adds nothing, so each candidate appears once.
    list.push(OperatorCandidate{std::move(plan), CandidateLayoutSource::fixed()});
  }
}

// Group 3: GeLU following its input, adds, and whole-attention kernels.
void append_fixed_candidates(std::uint16_t tile_count, OperatorCandidateList& list) {
  // The first GeLU takes f16 input in the amp left layout over interleaved memory; the next two
  // take the plain row split in f16 and f32.
  Layout interleaved_left = Layout::amp_left(64, tile_count);
  interleaved_left.memory_class = MemoryClass::Txu21Interleaved;
  // rows splits the second-from-last axis over all tiles, leading the third-from-last.
  Layout const rows = row_major_split(tile_count, 2);
  Layout const leading = row_major_split(tile_count, 3);
  TensorFormat const rows_f16{Precision::f16(), rows};
  TensorFormat const rows_f32{Precision::f32(), rows};

  list.push(format_preserving_unary_candidate(MidOperator::Gelu{}, TensorFormat{Precision::f16(), interleaved_left}));
  list.push(format_preserving_unary_candidate(MidOperator::Gelu{}, rows_f16));
  list.push(format_preserving_unary_candidate(MidOperator::Gelu{}, rows_f32));
  for (const TensorFormat& format : {rows_f16, rows_f32}) {
    OperatorCandidate add = pointwise_operator_candidate(MidOperator::Add{}, {format, format}, format);
    // Add's output may overwrite either input, replacing the fresh storage that
    // pointwise_operator_candidate set; both inputs and the output share one format.
    add.plan.requirements.output_aliasing = OutputAliasing::may_alias_inputs({0, 1});
    list.push(std::move(add));
  }
  TensorFormat const query{Precision::f16(), leading};
  // Three f16 inputs in one format split along the leading axis, and an f32 output in that same
  // layout, accumulating in F32 with fresh output storage.
  list.push(
      pointwise_operator_candidate(MidOperator::FlashAttention{graph::AttentionOptions{}, AccumulationPrecision::F32},
                                   {query, query, query}, TensorFormat{Precision::f32(), leading}));
}

}  // namespace

std::vector<std::uint16_t> default_catalogue_tile_counts(std::uint16_t tile_count) {
  // 0 yields [0], so the default catalogue for 0 still gets the row-split and fixed candidates of
  // operator_candidates_for_tile_count(0).
  if (tile_count == 0) return {0};
  std::vector<std::uint16_t> counts = {tile_count};
  // bit_floor gives the largest power of two not above the count, and halving 1 gives 0, which
  // ends the loop; for 1472 this adds 1024 down to 1, and for 64 it skips 64, already first, and
  // adds 32 down to 1.
  for (auto power = static_cast<std::uint16_t>(std::bit_floor(tile_count)); power >= 1; power /= 2) {
    if (power != tile_count) counts.push_back(power);
  }
  return counts;
}

std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count) {
  OperatorCandidateList list;
  for (std::uint16_t count : default_catalogue_tile_counts(tile_count)) {
    // Counts are visited largest first, so the full tile count's candidates form the start of the
    // result.
    list.append(operator_candidates_for_tile_count(count));
  }
  return std::move(list).into_vector();
}

std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count) {
  OperatorCandidateList list;
  // The groups go in a fixed order, grid GEMMs, three row-split GEMMs, then six fixed templates;
  // callers and tests locate the fixed templates by their distance from the end.
  append_grid_gemms(tile_count, list);
  append_row_split_gemms(tile_count, list);
  append_fixed_candidates(tile_count, list);
  return std::move(list).into_vector();
}

std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t tile_count,
                                                          const std::map<graph::ValueId, graph::TensorShape>& shapes) {
  std::uint32_t const total = tile_count;
  // low is ceil(total / 2): 736 for 1472, 2 for 3.
  std::uint32_t const low = total - total / 2;
  std::vector<std::uint16_t> counts;
  for (const auto& [value, shape] : shapes) {
    for (std::uint32_t dimension : shape.dimensions) {
      // Dimensions below 2 or above the tile count are skipped; with tile count 0 every dimension
      // is.
      if (dimension < 2 || dimension > 0xFFFF || dimension > total) continue;
      // multiple is the largest multiple of the dimension not above total: 100 gives 1400 for
      // 1472, 768 gives 768; a dividing dimension yields total itself and is dropped, as is
      // anything below low.
      std::uint32_t const multiple = total - total % dimension;
      if (multiple >= low && multiple < total) counts.push_back(static_cast<std::uint16_t>(multiple));
    }
  }
  // Sort descending, then erase adjacent repeats, leaving each count once.
  std::ranges::sort(counts, std::greater<>());
  auto const repeated = std::ranges::unique(counts);
  counts.erase(repeated.begin(), repeated.end());
  return counts;
}

OperatorCandidate amp_grid_gemm_operator_candidate(Precision precision, std::uint32_t inner_block,
                                                   std::uint32_t left_access_tail_bytes,
                                                   std::uint32_t output_column_block, GemmGrid grid,
                                                   std::uint16_t weight_partitions, bool weights_interleaved) {
  std::uint16_t const tiles = grid.tile_count;
  std::uint16_t const rows = grid.row_partitions;
  std::uint16_t const columns = grid.column_partitions;

  // Left operand: rows split over the grid rows, replicated once per grid column.
  std::optional<std::uint16_t> const row_stride =
      columns == 1 && rows == tiles ? std::nullopt
                                    : std::optional<std::uint16_t>(grid.column_major ? std::uint16_t{1} : columns);
  // Q replicas; the rows split into P shards with block 1 and rejected padding, the inner axis
  // whole and zero-padded to inner_block.
  Layout const left{TensorTiling{tiles,
                                 columns,
                                 {entry(TensorAxis::from_end(2), rows, 1, Padding::Reject, row_stride),
                                  entry(TensorAxis::from_end(1), 1, inner_block, Padding::Zero)}},
                    ElementOrder::amp(AmpOrder::Left), MemoryClass::Txu21Standard};

  // Weights: columns split over the grid columns; whole, or in `weight_partitions` row groups.
  ElementOrder const weight_order = ElementOrder::block_major(layout::BlockMajorOrder::matrix(64, 16));
  Layout weights;
  // Whole standard weights: P replicas, each holding all weight rows in blocks of 64 with the
  // columns split into Q shards of output_column_block.
  if (weight_partitions == 1 && !weights_interleaved) {
    weights = Layout{TensorTiling{tiles,
                                  rows,
                                  {entry(TensorAxis::from_end(2), 1, 64, Padding::Zero),
                                   entry(TensorAxis::from_end(1), columns, output_column_block, Padding::Zero,
                                         grid.column_major ? rows : std::uint16_t{1})}},
                     weight_order, MemoryClass::Txu21Standard};
  } else {
    // replicas = P / weight_partitions, or 0 for no partitions; the catalogue passes only 1, P, or
    // 2 with P even, so its division is exact. For 8 tiles as 4 x 2 with 2 groups: replicas 2,
    // split 4, weight tiles 8.
    std::uint16_t const replicas =
        weight_partitions == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(rows / weight_partitions);
    std::uint32_t const split = static_cast<std::uint32_t>(columns) * weight_partitions;
    std::uint64_t const weight_tiles = static_cast<std::uint64_t>(split) * replicas;
    // A split or tile product past uint16_t gives tile count 0 instead of a wrapped value.
    std::uint16_t const tile_count =
        split > 0xFFFF || weight_tiles > 0xFFFF ? std::uint16_t{0} : static_cast<std::uint16_t>(weight_tiles);
    weights = Layout{
        TensorTiling{tile_count,
                     replicas,
                     {entry(TensorAxis::from_end(1), columns, output_column_block, Padding::Zero, std::uint16_t{1}),
                      entry(TensorAxis::from_end(2), weight_partitions, 64, Padding::Zero)}},
        weight_order, weights_interleaved ? MemoryClass::Txu21Interleaved : MemoryClass::Txu21Standard};
  }

  // f16 results use the left-result grid layout and f32 results the output grid layout, both with
  // the given column block.
  Layout const output = precision.kind() == Precision::Kind::F16
                            ? Layout::amp_left_result_grid(output_column_block, tiles, rows, columns, false)
                            : Layout::amp_output_grid(output_column_block, tiles, rows, columns, false);

  operators::OperatorPlan plan = gemm_plan(
      precision, inner_block, output_column_block,
      gemm_operand(TensorFormat{precision, left}, left_access_tail_bytes, OperandMaterialization::DispatchSlices),
      gemm_operand(TensorFormat{precision, std::move(weights)}, 0, OperandMaterialization::Complete),
      gemm_operand(TensorFormat{precision, output}, 0, OperandMaterialization::Complete));
  OperatorCandidate candidate{std::move(plan), CandidateLayoutSource::fixed()};
  return std::move(candidate).with_dispatch(OperatorDispatch::BlockedGemm{
      inner_block, output_column_block, GemmOrientation::Normal, operators::GemmDistribution::OutputStationary{}});
}

OperatorCandidate pointwise_operator_candidate(MidOperator op, std::vector<TensorFormat> inputs, TensorFormat output) {
  operators::OperatorPlan plan;
  // dispatch_for reads op, so it has to run before op is moved into the plan.
  plan.dispatch = dispatch_for(op);
  plan.op = std::move(op);
  // Inputs keep their order with plain requirements; the fresh output storage set below may be
  // overridden by callers, as the Add candidates do.
  for (TensorFormat& format : inputs) plan.requirements.inputs.push_back(plain(std::move(format)));
  plan.requirements.output = plain(std::move(output));
  plan.requirements.output_aliasing = OutputAliasing::fresh();
  return OperatorCandidate{std::move(plan), CandidateLayoutSource::fixed()};
}

OperatorCandidate format_preserving_unary_candidate(MidOperator op, TensorFormat format) {
  operators::OperatorPlan plan;
  plan.dispatch = dispatch_for(op);
  plan.op = std::move(op);
  // format is copied into the input before being moved into the output, so both hold the same
  // format.
  plan.requirements.inputs = {plain(format)};
  plan.requirements.output = plain(std::move(format));
  plan.requirements.output_aliasing = OutputAliasing::may_alias_inputs({0});
  // The layout source follows input 0 and the output may reuse input 0's storage, so the candidate
  // adopts whatever format its input has.
  return OperatorCandidate{std::move(plan), CandidateLayoutSource::input_format(0)};
}

}  // namespace txu_codegen::mid::catalogue
