// Cost of physical_byte_spans on a 256 KiB f16 shard (256 x 512) in every element order: the
// whole shard, one 64-row block, and a view of the middle half of the columns.
#include <benchmark/benchmark.h>

#include <vector>

#include "txu_codegen/storage.hpp"

namespace {

using txu_codegen::mid::layout::AmpOrder;
using txu_codegen::mid::layout::BlockMajorOrder;
using txu_codegen::mid::layout::ElementOrder;
using txu_codegen::mid::layout::Layout;
using txu_codegen::mid::layout::MemoryClass;
using txu_codegen::mid::layout::Precision;
using txu_codegen::mid::layout::ShardExtent;
using txu_codegen::mid::layout::TensorFormat;
using txu_codegen::mid::layout::TensorTiling;

// The eight element orders, indexed by the first benchmark argument (0 to 7). The list is a
// static, so it is built once.
const std::vector<ElementOrder>& orders() {
  static const std::vector<ElementOrder> all = {
      ElementOrder::row_major(),
      ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)),
      ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16)),
      ElementOrder::amp(AmpOrder::Left),
      ElementOrder::amp(AmpOrder::TransposedLeft),
      ElementOrder::amp(AmpOrder::TransposedRight),
      ElementOrder::amp(AmpOrder::Output),
      ElementOrder::amp(AmpOrder::TransposedOutput),
  };
  return all;
}

// The second benchmark argument: the whole shard, one 64-position row block, or the middle half of
// the columns.
enum ViewKind { kWhole, kRowBlock, kHalfColumns };

void BM_PhysicalByteSpans(benchmark::State& state) {
  const ElementOrder& order = orders()[static_cast<std::size_t>(state.range(0))];
  const TensorFormat format{Precision::f16(), Layout{TensorTiling{}, order, MemoryClass::Txu21Standard}};
  // The shard is 256 by 512. The view starts as a copy of it, so kWhole requests the whole shard.
  const std::vector<ShardExtent> shard = {{0, 0, 256, 256}, {1, 0, 512, 512}};
  std::vector<ShardExtent> view = shard;
  // In a transposed block-major order the order's rows run along dimension 1, so its row block has
  // to be cut from that dimension.
  const bool transposed_blocks =
      order.as_block_major() && order.as_block_major()->kind == BlockMajorOrder::Kind::TransposedMatrix;
  switch (state.range(1)) {
    case kWhole:
      break;
    case kRowBlock:
      // One 64-position row block along the order's row dimension.
      if (transposed_blocks) {
        // Positions 128 to 192 of dimension 1, which is 64 wide.
        view[1] = {1, 128, 192, 192};
      } else {
        // Positions 64 to 128 of dimension 0.
        view[0] = {0, 64, 128, 128};
      }
      break;
    case kHalfColumns:
      // Columns 128 to 384 out of 512, which is the middle half.
      view[1] = {1, 128, 384, 384};
      break;
  }
  // Holds the span count of the last iteration, reported as a counter because it differs by order
  // and view.
  std::size_t spans = 0;
  for (auto _ : state) {
    auto result = txu_codegen::storage::physical_byte_spans(format, shard, view);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      // Stops timing once a call fails, since every call gets the same input.
      break;
    }
    spans = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["spans"] = static_cast<double>(spans);
  // The label names the element order, because the numeric argument alone does not.
  state.SetLabel(zelvor::debug_string(order));
}

// 8 orders times 3 views gives 24 runs.
BENCHMARK(BM_PhysicalByteSpans)->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {kWhole, kRowBlock, kHalfColumns}});

}  // namespace
