// Kernel run materialization: view addresses from placements and repeat slots, fragmented and
// unplaced views, FillZero ranges and build-plan failures.
#include "txu_codegen/tile/materialize_kernel_run.hpp"

#include <gtest/gtest.h>

#include "txu_codegen/kernel/testing/kernel_runs.hpp"

namespace txu_codegen::tile {
namespace {

using namespace kernel::testing;  // NOLINT(google-build-using-namespace)
using low::graph::BlockOrigin;
using low::graph::BlockValue;
using low::graph::BlockValueId;
using low::testing::extent;

// The expected view addresses are derived from these two placements: block value 0 is the output
// shard and block value 1 is the operand shard.
constexpr std::uint32_t output_address = 0x60000;
constexpr std::uint32_t operand_address = 0x80000;

// box(dims) reads `dims` before the shape takes it by move, so these two steps cannot swap. The
// extents cover the whole shape.
BlockValue block(std::uint32_t id, std::vector<std::uint32_t> dims) {
  auto extents = box(dims);
  return BlockValue{
      {graph::TensorShape(std::move(dims)), format()}, std::move(extents), BlockOrigin::scratch(), BlockValueId{id}, 0};
}

// A GeLU run over F16 row-major block values: output shard 0 of `output_dims` viewed through
// `output_view`, operand shard 1 of shape [4, 8] viewed whole.
struct GeluFixture {
  std::vector<BlockValue> values;
  low::graph::KernelRun run;
  // By default both shards are placed. Tests erase or overwrite entries here to force the unplaced
  // and overflow failures.
  low::PlacedAddresses placement{{BlockValueId{0}, output_address}, {BlockValueId{1}, operand_address}};
  kernel::build::KernelBuildPlan plan;
  RepeatAddresses repeat;

  // Only the output shard's shape and view vary between cases. The operand view is always the
  // whole [4, 8] shard.
  GeluFixture(std::vector<std::uint32_t> output_dims, std::vector<mid::layout::ShardExtent> output_view)
      : values{block(0, output_dims), block(1, {4, 8})},
        run(run_of(k::Gelu{}, {{format(), box({4, 8})}}, format(), std::move(output_view))) {}

  // Reads the fixture's members as they are at call time. Tests can change values, placement, run
  // or repeat first.
  std::expected<ComputeStep, KernelMaterializationError> materialize() const {
    return materialize_kernel_run(run, values, placement, plan, repeat);
  }
};

TEST(MaterializeKernelRun, ViewAddresses) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> output_dims;
    std::vector<mid::layout::ShardExtent> output_view;
    std::uint32_t expected_output;
  };
  // The expected output address is the placement plus the byte offset of the view's first element.
  // Row-major F16 puts row 4 of an 8-column shard at 4 * 8 * 2 = 64.
  const Case cases[] = {
      {"full view", {4, 8}, box({4, 8}), output_address},
      // The last 4 of 8 rows of 8 F16 elements start after 4 * 8 * 2 bytes.
      {"last rows", {8, 8}, {extent(0, 4, 8), extent(1, 0, 8)}, output_address + 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeluFixture const fixture(c.output_dims, c.output_view);
    auto const step = fixture.materialize();
    ASSERT_TRUE(step) << step.error().message();
    EXPECT_EQ(step->symbol, "zelvor_gelu_tanh_approx_f16");
    EXPECT_EQ(step->output, TileAddress::fixed(c.expected_output));
    EXPECT_EQ(step->inputs, std::vector{TileAddress::fixed(operand_address)});
    // Both cases expect the argument 32, which is 4 * 8. In each case both views cover 32
    // elements.
    EXPECT_EQ(step->arguments, std::vector<std::uint32_t>{32});
    EXPECT_FALSE(step->start_sample);
    EXPECT_FALSE(step->end_sample);
  }
}

// A repeat entry replaces the placement, and the view offset is still added to it. Block 0 becomes
// slot 3 with offset 8 + 64. Block 1's fixed 0x90000 wholly replaces operand_address.
TEST(MaterializeKernelRun, RepeatAddressWinsOverPlacement) {
  GeluFixture fixture({8, 8}, {extent(0, 4, 8), extent(1, 0, 8)});
  fixture.repeat[BlockValueId{0}] = TileAddress::slot(3, 8);
  fixture.repeat[BlockValueId{1}] = TileAddress::fixed(0x90000);
  auto const step = fixture.materialize();
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_EQ(step->output, TileAddress::slot(3, 8 + 64));
  EXPECT_EQ(step->inputs, std::vector{TileAddress::fixed(0x90000)});
}

TEST(MaterializeKernelRun, ViewFailures) {
  // One column of a [4, 2] shard: one span per row.
  GeluFixture const column({4, 2}, {extent(0, 0, 4), extent(1, 1, 2)});
  // Each of the 4 rows contributes one 2-byte element at a different place, giving 4 separate
  // spans. A kernel view must be one contiguous range.
  auto error = column.materialize();
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), (KernelMaterializationError::FragmentedView{.shard = BlockValueId{0}, .spans = 4}));
  EXPECT_EQ(error.error().message(), "kernel operand view of shard 0 has 4 physical byte spans");

  GeluFixture unplaced({4, 8}, box({4, 8}));
  unplaced.placement.erase(BlockValueId{1});
  error = unplaced.materialize();
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), KernelMaterializationError::UnplacedShard{BlockValueId{1}});
  EXPECT_EQ(error.error().message(), "shard 1 has no assigned address");

  // After pop_back, id 1 lies beyond the value table. This gives the same UnplacedShard error as a
  // missing placement.
  GeluFixture beyond({4, 8}, box({4, 8}));
  beyond.values.pop_back();
  EXPECT_EQ(beyond.materialize().error(), KernelMaterializationError::UnplacedShard{BlockValueId{1}});

  // The table entry at index 1 now carries id 0. It no longer matches the operand view's shard 1,
  // and storage reports WrongShard.
  GeluFixture renumbered({4, 8}, box({4, 8}));
  renumbered.values[1].id = BlockValueId{0};
  error = renumbered.materialize();
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), KernelMaterializationError::Storage{storage::StorageError::WrongShard{}});
  EXPECT_EQ(error.error().message(), "view does not refer to the supplied shard");

  // Extents [4, 9] reach one column past the [4, 8] shard.
  GeluFixture outside({4, 8}, box({4, 8}));
  outside.run.operands[0].views[0].extents = box({4, 9});
  EXPECT_EQ(outside.materialize().error(), KernelMaterializationError::Storage{storage::StorageError::InvalidView{}});

  // 0xFFFFFFC0 + 1 plus the view's 64-byte offset is 0x100000001. That does not fit in 32 bits.
  GeluFixture high({8, 8}, {extent(0, 4, 8), extent(1, 0, 8)});
  high.placement[BlockValueId{0}] = 0xFFFFFFC0 + 1;
  error = high.materialize();
  ASSERT_FALSE(error);
  EXPECT_TRUE(std::holds_alternative<KernelMaterializationError::AddressOverflow>(error.error().variant));
  EXPECT_EQ(error.error().message(), "placed kernel address overflowed");
}

TEST(MaterializeKernelRun, FillZeroRanges) {
  struct Case {
    std::uint32_t offset;
    std::uint32_t bytes;
    bool valid;
  };
  // A 64-byte shard (32 F16 elements), fully viewed.
  const Case cases[] = {{16, 32, true}, {0, 64, true}, {12, 32, false}, {48, 32, false}, {32, 40, false}};
  std::vector<BlockValue> const values{block(0, {32})};
  low::PlacedAddresses const placement{{BlockValueId{0}, output_address}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto const run = run_of(k::FillZero{c.offset, c.bytes, false}, {}, format(), box({32}));
    // FillZero is materialized with an empty build plan and no repeat entries.
    auto const step = materialize_kernel_run(run, values, placement, {}, {});
    if (!c.valid) {
      ASSERT_FALSE(step);
      EXPECT_EQ(step.error(), KernelMaterializationError::Storage{storage::StorageError::InvalidView{}});
      continue;
    }
    ASSERT_TRUE(step) << step.error().message();
    EXPECT_EQ(step->symbol, "zelvor_fill_zero_u64");
    EXPECT_EQ(step->output, TileAddress::fixed(output_address + c.offset));
    EXPECT_TRUE(step->inputs.empty());
    // The arguments split the byte count into 48-byte groups and leftover 8-byte words. 32 bytes
    // gives {0, 4}: 32 / 48 = 0 and (32 / 8) % 6 = 4. 64 bytes gives {1, 2}.
    EXPECT_EQ(step->arguments, (std::vector<std::uint32_t>{c.bytes / 48, (c.bytes / 8) % 6}));
  }
}

TEST(MaterializeKernelRun, BuildPlanFailuresComeFirst) {
  // An unavailable kernel fails before any view is looked at, even with nothing placed.
  auto const run = add_run();
  // There are no values, placements or plan entries. The Unavailable result shows the kernel's
  // availability is checked before any view is resolved.
  auto const step = materialize_kernel_run(run, {}, {}, {}, {});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), KernelMaterializationError::Abi{low::call::KernelAbiError::Unavailable{k::Add{}}});
  EXPECT_EQ(step.error().message(), "kernel Add has no device implementation");

  // A generated kernel without an entry in the plan.
  auto const softmax = softmax_run(64, 100, 128, 4);
  // A softmax run that the empty plan has no entry for reports RequirementMismatch rather than
  // Unavailable.
  EXPECT_EQ(materialize_kernel_run(softmax, {}, {}, {}, {}).error(),
            KernelMaterializationError::Abi{low::call::KernelAbiError::RequirementMismatch{}});
}

}  // namespace
}  // namespace txu_codegen::tile
