// Attention implementations: the query, key and value brought into the matrix-unit layouts of the
// attention kernels, then per key block a score kernel, a softmax, a probability-times-value kernel
// and a merge into the running result.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "txu_codegen/mid/implementation/builder.hpp"
#include "txu_codegen/mid/implementation/project_grid.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::mid::implementation {
namespace {

using layout::AxisTiling;
using layout::ElementOrder;
using layout::MemoryClass;
using layout::TensorAxis;
using layout::TensorType;

// The columns of a score or probability block over the key rows of the block.
constexpr std::uint32_t probability_extra_columns = 16;
// Width of the column groups in the key and value tilings. It is also the divisor that
// prepare_attention_operand uses to count column groups.
constexpr std::uint32_t column_group = 16;
// The largest value a std::uint16_t holds. Block sizes, head counts and group counts are checked
// against it before the narrowing casts below.
constexpr std::uint32_t u16_limit = 0xFFFF;

// Y's tiling with matrix-unit left order in binary16.
TensorType working_type(const TensorType& output, std::vector<std::uint32_t> shape, MemoryClass memory_class) {
  // Scratch tensors keep the output's tiling, so each tile holds the same batch and query rows as
  // the output. The element order is the matrix unit's left order and the precision is binary16;
  // only the memory class is the caller's choice.
  layout::Layout layout{output.format.layout.tiling, ElementOrder::amp(layout::AmpOrder::Left), memory_class};
  return TensorType{graph::TensorShape(std::move(shape)), layout::TensorFormat{layout::Precision::f16(), layout}};
}

AxisTiling whole_in_blocks(std::uint16_t dimension, std::uint32_t block) {
  return AxisTiling{TensorAxis::from_start(dimension), 1, 1, block, block, 1, layout::Padding::Zero, std::nullopt};
}

// A key or value target: the batch tiling of the output with every other axis replicated, rows in
// blocks of `key_block_rows` and columns in groups of 16, zero-padded.
std::optional<TensorType> operand_target(const TensorType& output, const TensorType& operand,
                                         std::vector<std::uint32_t> shape, ElementOrder order,
                                         std::uint32_t key_block_rows) {
  // The output's grid projected onto the operand's rank. When it cannot be projected, attention
  // builds nothing. The two pushed entries then tile the key-row and width axes.
  std::optional<layout::TensorTiling> tiling = project_grid(output, operand.shape.rank(), 0, 0);
  if (!tiling) return std::nullopt;
  tiling->axes.push_back(whole_in_blocks(1, key_block_rows));
  tiling->axes.push_back(whole_in_blocks(2, column_group));
  return TensorType{graph::TensorShape(std::move(shape)),
                    layout::TensorFormat{operand.format.precision,
                                         layout::Layout{*std::move(tiling), order, MemoryClass::Txu21Standard}}};
}

}  // namespace

std::optional<MidValueId> Builder::attention(const TensorType& output, const operators::TileKernelSpec& query_key,
                                             const operators::TileKernelSpec& probability_value,
                                             std::uint32_t key_block_rows, std::uint32_t padded_query_dimension,
                                             std::uint32_t padded_value_dimension, bool materialized) {
  // A zero block would make the key loop below never advance. The output must be [batch, query
  // rows, value width].
  if (key_block_rows == 0 || output.shape.rank() != 3) return std::nullopt;
  // Valid plans give three operands of three axes; a broken one builds nothing.
  const bool operands_valid = program_.values.size() >= 3 && type(MidValueId{0}).shape.rank() == 3 &&
                              type(MidValueId{1}).shape.rank() == 3 && type(MidValueId{2}).shape.rank() == 3;
  assert(operands_valid);
  if (!operands_valid) return std::nullopt;
  const MidValueId query{0};
  const MidValueId key{1};
  const MidValueId value{2};
  const TensorType query_type = type(query);
  const TensorType key_type = type(key);
  const TensorType value_type = type(value);
  const std::uint32_t batch = output.shape[0];
  const std::uint32_t query_rows = output.shape[1];
  const std::uint32_t key_rows = key_type.shape[1];

  // The query keeps its own precision and gets the output's tiling in left order, with its width
  // padded. For example, the test pads a 40-wide query to 64 columns.
  TensorType query_target = query_type;
  query_target.shape.dimensions[2] = padded_query_dimension;
  query_target.format.layout = layout::Layout{output.format.layout.tiling, ElementOrder::amp(layout::AmpOrder::Left),
                                              output.format.layout.memory_class};
  const MidValueId query_value = materialize(query, query_target, {}, true);

  // The block size feeds the uint16 BlockMajorOrder below, so 70,000 is rejected here.
  if (key_block_rows > u16_limit) return std::nullopt;
  // Keys are stored in transposed-right order for the score product. Values are stored block-major
  // as key_block_rows x 16 matrices for the probability-times-value product.
  const std::optional<TensorType> key_target =
      operand_target(output, key_type, {key_type.shape[0], key_rows, padded_query_dimension},
                     ElementOrder::amp(layout::AmpOrder::TransposedRight), key_block_rows);
  const std::optional<TensorType> value_target = operand_target(
      output, value_type, {value_type.shape[0], key_rows, padded_value_dimension},
      ElementOrder::block_major(layout::BlockMajorOrder::matrix(static_cast<std::uint16_t>(key_block_rows), 16)),
      key_block_rows);
  if (!key_target || !value_target) return std::nullopt;
  const std::optional<MidValueId> keys = prepare_attention_operand(key, *key_target, key_block_rows);
  if (!keys) return std::nullopt;
  const std::optional<MidValueId> values = prepare_attention_operand(value, *value_target, key_block_rows);
  if (!values) return std::nullopt;
  // With no key rows the loop would merge nothing; this is rejected explicitly.
  if (key_rows == 0) return std::nullopt;

  // Scores are one key block wide. The probabilities carry 16 extra columns, so a block of 64
  // gives 80 columns. The block result is as wide as the padded values.
  const TensorType scores_type =
      working_type(output, {batch, query_rows, key_block_rows}, MemoryClass::Txu21Interleaved);
  const TensorType probabilities_type =
      working_type(output, {batch, query_rows, key_block_rows + probability_extra_columns}, MemoryClass::Txu21Standard);
  const TensorType block_result_type =
      working_type(output, {batch, query_rows, padded_value_dimension}, MemoryClass::Txu21Interleaved);
  // The score product uses the last axis in all three positions. The value product takes the
  // second-to-last axis of its second operand, which is the values' key-row axis.
  const primitive::Contraction score_contraction{TensorAxis::from_end(1), TensorAxis::from_end(1),
                                                 TensorAxis::from_end(1)};
  const primitive::Contraction value_contraction{TensorAxis::from_end(1), TensorAxis::from_end(2),
                                                 TensorAxis::from_end(1)};

  std::optional<MidValueId> probabilities;
  std::optional<MidValueId> merged;
  // The offset is 64-bit, so `offset + key_block_rows` cannot wrap near the uint32 limit. With 150
  // key rows in blocks of 64, the offsets are 0, 64 and 128 and the lengths are 64, 64 and 22.
  for (std::uint64_t offset = 0; offset < key_rows; offset += key_block_rows) {
    const auto at = static_cast<std::uint32_t>(offset);
    const std::uint32_t length = std::min(key_rows - at, key_block_rows);
    // Deferred so the caller's mode decides the order. Blocked mode copies the value block before
    // the score kernel; materialized mode copies it after the softmax.
    const auto value_block = [&] {
      TensorType block = *value_target;
      block.shape.dimensions[1] = length;
      return materialize(*values, block, {0, at, 0}, true);
    };
    TensorType key_block_type = *key_target;
    key_block_type.shape.dimensions[1] = length;
    const MidValueId key_block = materialize(*keys, key_block_type, {0, at, 0}, true);
    std::optional<MidValueId> values_block;
    if (!materialized) values_block = value_block();
    const MidValueId scores =
        compute({query_value, key_block}, scores_type, query_key, score_contraction, std::nullopt, {});
    // The previous probabilities are passed as the accumulator, and the first block has none. The
    // spec receives the unpadded query width, this block's real length and the block size.
    probabilities = compute({scores}, probabilities_type,
                            operators::TileKernelSpec::AttentionSoftmax{query_type.shape[2], length, key_block_rows},
                            std::nullopt, probabilities, {});
    if (materialized) values_block = value_block();
    // The window limits the probabilities to their first key_block_rows columns, leaving out the
    // 16 extra ones.
    const MidValueId block_result =
        compute({*probabilities, *values_block}, block_result_type, probability_value, value_contraction, std::nullopt,
                {primitive::OperandWindow{{primitive::AxisWindow{2, 0, key_block_rows}}}, primitive::OperandWindow{}});
    // In materialized mode every block is final. Otherwise only the block that reaches the end is
    // final: 128 + 64 >= 150.
    const bool final_block = materialized || offset + key_block_rows >= key_rows;
    // Chains the previous merge as the accumulator. `initial` is set only for the block at offset
    // 0.
    merged = compute({block_result, *probabilities}, output,
                     operators::TileKernelSpec::AttentionMerge{output.shape[2], padded_value_dimension, key_block_rows,
                                                               offset == 0, final_block},
                     std::nullopt, merged, {});
  }
  // The last merge, which holds the whole result.
  return merged;
}

std::optional<MidValueId> Builder::prepare_attention_operand(MidValueId value, const TensorType& target,
                                                             std::uint32_t column_block) {
  // Callers never pass a zero block or zero heads; a broken call builds nothing rather than
  // dividing by zero.
  const bool valid = column_block != 0 && target.shape.rank() == 3 && target.shape[0] != 0;
  assert(valid);
  if (!valid) return std::nullopt;
  const std::uint32_t heads = target.shape[0];
  const std::uint32_t rows = target.shape[1];
  const std::uint32_t width = target.shape[2];
  // For example, 256 rows in blocks of 64 give 4 row blocks.
  const std::uint64_t row_blocks = zelvor::ceil_div(rows, column_block);
  if (heads > u16_limit || row_blocks > u16_limit) return std::nullopt;
  // Integer division of the target's tiles among the heads: 64 tiles over 4 heads give 16 per
  // head.
  const std::uint16_t tiles_per_head = static_cast<std::uint16_t>(target.format.layout.tiling.tile_count / heads);
  // Clamped to the range 1 to min(row blocks, tiles per head): min(4, 16) = 4.
  const auto row_groups =
      static_cast<std::uint16_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(row_blocks, tiles_per_head)));
  const std::uint64_t column_groups = zelvor::ceil_div(width, column_group);
  if (column_groups > u16_limit) return std::nullopt;
  // Splits the tiles left per head after the row groups among the column groups: min(ceil(64 /
  // 16), 16 / 4) = 4.
  const auto column_splits = static_cast<std::uint16_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(column_groups, tiles_per_head / row_groups)));

  const auto head_count = static_cast<std::uint16_t>(heads);
  // Total tiles are heads x column splits x row groups, checked for uint16 overflow: 4 x 4 x 4 =
  // 64.
  const std::optional<std::uint16_t> heads_by_columns = zelvor::checked_mul<std::uint16_t>(head_count, column_splits);
  const std::optional<std::uint16_t> tiles =
      heads_by_columns ? zelvor::checked_mul<std::uint16_t>(*heads_by_columns, row_groups) : std::nullopt;
  if (!tiles) return std::nullopt;
  TensorType spread = target;
  layout::TensorTiling& tiling = spread.format.layout.tiling;
  tiling.tile_count = *tiles;
  tiling.replicas = 1;
  // Tiles are numbered with heads fastest, then column splits, then row groups. That gives strides
  // of 1, heads (4) and heads x column splits (16).
  for (AxisTiling& entry : tiling.axes) {
    // Resolves the axis against rank 3. An axis outside it, such as from_end(4), makes the spread
    // fail.
    const std::optional<std::size_t> index = entry.axis.dimension(3);
    if (!index) return std::nullopt;
    switch (*index) {
      case 0:
        entry.partitions = head_count;
        entry.tile_stride = 1;
        break;
      case 1:
        entry.partitions = row_groups;
        entry.tile_stride = *heads_by_columns;
        break;
      default:
        entry.partitions = column_splits;
        entry.tile_stride = head_count;
        break;
    }
  }
  return materialize(value, spread, {}, true);
}

}  // namespace txu_codegen::mid::implementation
