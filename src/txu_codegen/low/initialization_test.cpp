// Padding-clear removal: which padding-only clears of GEMM left operands load-time data makes
// unnecessary.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/initialization.hpp"
#include "txu_codegen/low/lower_to_tiles.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::low::initialization {
namespace {

using graph::BlockOperation;
using graph::BlockValueId;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::operators::TileKernelSpec;
using testing::extent;
namespace k = mid::operators::tile_kernel;

// Left operand L [6, 12] stored as [8, 16] on tile 0; right operand R [16, 16]; GEMM into O.
struct PaddingFixture {
  // Each test builds its graph from scratch in its own fixture.
  expand::TileGraphBuilder builder{2, 0};
  graph::BlockRegion region;
  BlockValueId left;
  BlockValueId right;
  BlockValueId output;
  std::vector<graph::ProgramInput> inputs;

  explicit PaddingFixture(ElementOrder left_order = ElementOrder::row_major(), Precision precision = Precision::f16()) {
    // A row of 16 F16 elements takes 32 bytes, of which 24 are real. This gives the clears {24, 8}
    // (inside row 0) and {192, 64} (rows 6 and 7).
    left = testing::add_block(
        builder, txu_codegen::testing::typed({6, 12}, txu_codegen::testing::whole(1, left_order), precision),
        {extent(0, 0, 6, 8), extent(1, 0, 12, 16)}, 0);
    right = testing::add_row_major(builder, {16, 16}, 0, precision);
    output = testing::add_row_major(builder, {8, 16}, 0, precision);
  }
  void clear(std::uint32_t offset, std::uint32_t bytes, bool padding_only = true) {
    // Every clear targets the left operand; `padding_only` is passed through to the FillZero.
    ASSERT_TRUE(builder.append_zero_range(region, left, offset, bytes, padding_only, {}).has_value());
  }
  void kernel(TileKernelSpec spec, std::vector<BlockValueId> operands, BlockValueId out) {
    std::vector<graph::KernelOperand> views;
    for (BlockValueId id : operands) views.push_back(graph::KernelOperand{{builder.full_view(id)}});
    auto run = builder.kernel_run({}, spec, std::move(views), builder.full_view(out));
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(builder.append_kernel(region, builder.value(out).tile, std::move(*run)).has_value());
  }
  void gemm(BlockValueId right_operand) {
    // Passes `left` as operand 0, which makes it the GEMM's candidate, and the chosen right
    // operand as operand 1.
    kernel(k::Gemm{Precision::f16(), {}, {}, {}, 16, 16}, {left, right_operand}, output);
  }
  // Kind 1 is the input kind the pass seeds load-time data from.
  void parameter(BlockValueId block) { inputs.push_back(graph::ProgramInput{"weights", {block}, {}, 1}); }
  void send(BlockValueId from, BlockValueId to) {
    // The destination gets `from` as its only writer, so it is load-time data exactly when `from`
    // is.
    ASSERT_TRUE(builder
                    .append_exchange_phase(
                        {graph::LogicalExchange{builder.full_view(from), {builder.full_view(to)}, false}}, {}, region)
                    .has_value());
  }
  // Runs the pass; returns the FillZero specs left on tile 0 and the logged count (-1: no event).
  std::pair<std::vector<k::FillZero>, int> run() {
    // Copies the builder's state into a fresh graph and projects it without checkpoints, so tile
    // 0's list holds only the appended work.
    auto graph = std::make_shared<graph::TileGraph>();
    graph->tile_count = builder.tile_count;
    graph->values = builder.values;
    graph->exchange_phases = builder.exchange_phases;
    graph->kernel_runs = builder.kernel_runs;
    graph->local_copies = builder.local_copies;
    graph->body = region;
    graph->inputs = inputs;
    LowProgram program = lower_to_tiles::project(std::shared_ptr<const graph::TileGraph>(graph), false);
    // The capture must exist before the pass runs so the INFO event is recorded.
    zelvor::log::Capture capture("info");
    reuse_finite_padding(program);
    std::vector<k::FillZero> fills;
    // Every fixture kernel is on tile 0, so only that list is inspected.
    for (const TileWorkRef& item : program.work(program.tiles[0])) {
      if (item.kernel != nullptr) {
        if (const auto* fill = item.kernel->spec().get_if<TileKernelSpec::FillZero>()) fills.push_back(*fill);
      }
    }
    // The value -1 distinguishes a skipped pass, which logs nothing, from one that removed zero
    // clears.
    int removed = -1;
    for (const auto& event : capture.events()) {
      if (event.message == "eliminated finite GEMM padding clears using load-time SRAM initialization") {
        removed = std::stoi(event.field("removed"));
      }
    }
    return {fills, removed};
  }
};

// Row r of L occupies bytes [32 r, 32 r + 32): 24 real bytes and 8 of padding. Rows 6 and 7 are
// padding rows.
const k::FillZero inside_row{24, 8, true};
// Rows 6 and 7 lie outside the padding spans, because the non-padded axis is clamped to logical
// end 6, so this clear is never removed.
const k::FillZero padding_rows{192, 64, true};

TEST(ReuseFinitePadding, ParameterRightOperandsDropClearsInsideRealRows) {
  // Covers both the direct seed and propagation through an exchange in the fixpoint.
  for (bool exchanged : {false, true}) {
    SCOPED_TRACE(exchanged ? "exchanged first" : "local parameter");
    PaddingFixture f;
    f.clear(24, 8);
    f.clear(192, 64);
    if (exchanged) {
      const BlockValueId remote = testing::add_row_major(f.builder, {16, 16}, 1);
      f.parameter(remote);
      f.send(remote, f.right);
    } else {
      f.parameter(f.right);
    }
    f.gemm(f.right);
    auto [fills, removed] = f.run();
    // Only the clear inside row 0 is dropped; the padding-row clear survives.
    EXPECT_EQ(fills, std::vector<k::FillZero>{padding_rows});
    EXPECT_EQ(removed, 1);
  }
}

TEST(ReuseFinitePadding, ClearsStayWhenTheOperandOrItsPartnerDoesNotQualify) {
  struct Case {
    const char* name;
    ElementOrder left_order;
    void (*setup)(PaddingFixture&);
    bool padding_only;
  };
  const Case cases[] = {
      {"left also exchanged", ElementOrder::row_major(),
       [](PaddingFixture& f) {
         f.parameter(f.right);
         // Being an exchange source makes the left operand a read.
         f.send(f.left, testing::add_row_major(f.builder, {8, 16}, 1));
       },
       true},
      {"left read by another kernel", ElementOrder::row_major(),
       [](PaddingFixture& f) {
         f.parameter(f.right);
         // Being a Gelu operand makes the left operand a read.
         f.kernel(k::Gelu{}, {f.left}, testing::add_row_major(f.builder, {8, 16}, 0));
       },
       true},
      {"computed right operand", ElementOrder::row_major(),
       [](PaddingFixture& f) {
         const BlockValueId weights = testing::add_row_major(f.builder, {16, 16}, 0);
         f.parameter(weights);
         // A GEMM output writes the right operand, which removes it from load-time data, so the
         // left operand never becomes a candidate.
         f.kernel(k::Gemm{Precision::f16(), {}, {}, {}, 16, 16}, {weights, weights}, f.right);
       },
       true},
      {"block-major left", ElementOrder::block_major(BlockMajorOrder::matrix(8, 16)),
       [](PaddingFixture& f) { f.parameter(f.right); }, true},
      {"not padding only", ElementOrder::row_major(), [](PaddingFixture& f) { f.parameter(f.right); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaddingFixture f(c.left_order);
    f.clear(24, 8, c.padding_only);
    c.setup(f);
    f.gemm(f.right);
    auto [fills, removed] = f.run();
    // Each case keeps its single clear unchanged, including its `padding_only` flag.
    EXPECT_EQ(fills, std::vector<k::FillZero>{(k::FillZero{24, 8, c.padding_only})});
    EXPECT_EQ(removed, 0);
  }
}

TEST(ReuseFinitePadding, NonF16ProgramsAreLeftAloneSilently) {
  // With F32 values the pass returns early, so the clear stays and no event is logged.
  PaddingFixture f(ElementOrder::row_major(), Precision::f32());
  f.clear(24, 8);
  f.parameter(f.right);
  f.gemm(f.right);
  auto [fills, removed] = f.run();
  EXPECT_EQ(fills.size(), 1u);
  EXPECT_EQ(removed, -1);
}

}  // namespace
}  // namespace txu_codegen::low::initialization
