// The expansion driver and primitive lowering over hand-built planned programs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/expand/expand.hpp"
#include "txu_codegen/low/testing/mid_program_builder.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::low::expand {
namespace {

using graph::BlockOperation;
using graph::BlockOrigin;
using graph::TileGraph;
using mid::MidValueId;
using mid::layout::AmpOrder;
using mid::layout::ElementOrder;
using mid::layout::Padding;
using mid::layout::Precision;
using mid::layout::TensorAxis;
using mid::layout::TensorType;
using mid::operators::TileKernelSpec;
using testing::MidProgramBuilder;
using txu_codegen::testing::split;
using txu_codegen::testing::tiled;
using txu_codegen::testing::typed;
namespace k = mid::operators::tile_kernel;
namespace primitive = mid::primitive;

// Rows (the second-to-last axis) split over `tiles` tiles.
TensorType rows(std::vector<std::uint32_t> dims, std::uint16_t tiles, Precision precision = Precision::f16(),
                std::uint32_t block = 1, Padding padding = Padding::Reject) {
  // Drives expand_tiles over small programs assembled with MidProgramBuilder and checks the
  // resulting tile graphs. The cases cover shard placement and tile limits, error reporting,
  // checkpoints, conversions, copy aliasing, zero fill and padding, operand selection, in-place
  // kernels, blocked matrix products and a split reduction. rows and whole build tensor types,
  // expand requires success, and blocks_of and count_kind read the graph back. Several checks
  // index graph->values and graph->kernel_runs directly, so they depend on the order in which
  // expansion creates shards and runs.
  return typed(txu_codegen::graph::TensorShape(std::move(dims)),
               tiled(tiles, 1, {split(TensorAxis::from_end(2), tiles, block, padding)}), precision);
}

TensorType whole(std::vector<std::uint32_t> dims, Precision precision = Precision::f16(),
                 ElementOrder order = ElementOrder::row_major(), std::uint16_t replicas = 1) {
  // A layout that keeps the whole tensor in one shard, optionally replicated over `replicas` tiles
  // and stored in the given element order.
  return typed(txu_codegen::graph::TensorShape(std::move(dims)), txu_codegen::testing::whole(replicas, order),
               precision);
}

std::shared_ptr<const TileGraph> expand(const MidProgramBuilder& builder) {
  auto graph = expand_tiles(builder.program);
  // A failed expansion is recorded as a test failure with its message and yields null, so callers
  // follow with ASSERT_TRUE.
  EXPECT_TRUE(graph.has_value()) << graph.error().message();
  return graph.value_or(nullptr);
}

std::size_t count_kind(const graph::BlockRegion& region, std::size_t tag) {
  std::size_t count = 0;
  // Counts body operations whose variant index equals tag.
  for (const auto& operation : region) count += operation.value.index() == tag ? 1 : 0;
  return count;
}

const std::vector<graph::BlockValueId>& blocks_of(const TileGraph& graph, MidValueId value) {
  for (const auto& entry : graph.value_blocks) {
    if (entry.value == value) return entry.blocks;
  }
  // Values without shards have no entry, so the shared empty list is returned for them.
  static const std::vector<graph::BlockValueId> none;
  return none;
}

TEST(ExpandTiles, TileCountAndLayoutCapacity) {
  // Zero tiles fail with EmptyTileGroup before any layout is looked at.
  MidProgramBuilder zero(0);
  zero.input(rows({64, 8}, 64));
  EXPECT_EQ(expand_tiles(zero.program).error(), ExpansionError::EmptyTileGroup{});

  // A layout split over 64 tiles in a 16-tile program fails the capacity check with both counts in
  // the message.
  MidProgramBuilder narrow(16);
  narrow.input(rows({64, 8}, 64));
  auto error = expand_tiles(narrow.program).error();
  EXPECT_EQ(error.message(), "invalid tensor layout: layout requires 64 tiles but the graph has 16");
}

TEST(ExpandTiles, ShardsOfUsedValuesOnlyAtTheirBaseTile) {
  MidProgramBuilder builder(1472);
  // 512 row shards start at offset 1000 of 1472 tiles, so shard 500 lands on (1000 + 500) % 1472 =
  // 28. The input is a parameter, which gives it kind 1.
  const MidValueId input = builder.input(rows({512, 8}, 512), true, 1000);
  // Never named by an input, output or operation, so it gets no shards.
  const MidValueId unused = builder.value(whole({8}));
  builder.program.outputs = {input};
  auto graph = expand(builder);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->values.size(), 512u);
  EXPECT_EQ(graph->values[500].tile, 28);
  EXPECT_EQ(graph->values[500].origin, BlockOrigin::value(input.index));
  EXPECT_TRUE(blocks_of(*graph, unused).empty());
  ASSERT_EQ(graph->inputs.size(), 1u);
  EXPECT_EQ(graph->inputs[0].kind, 1);
  EXPECT_EQ(graph->inputs[0].blocks.size(), 512u);
  // The output is the input value itself, so both lists hold the same shards.
  EXPECT_EQ(graph->outputs[0].blocks, graph->inputs[0].blocks);
  EXPECT_EQ(graph->mid_values, builder.program.values);
  EXPECT_EQ(graph->tile_count, 1472);
}

TEST(ExpandTiles, UnresolvedOperatorFailsWithItsPosition) {
  zelvor::log::Capture capture("debug");
  MidProgramBuilder builder(2);
  const MidValueId a = builder.input(rows({4, 8}, 2));
  const MidValueId b = builder.value(rows({4, 8}, 2));
  const MidValueId c = builder.value(rows({4, 8}, 2));
  builder.primitive(primitive::Materialize{{}, false}, {a}, {b});
  // The operator sits at index 1 of the program, and the failure event reports that index.
  builder.operation(mid::MidOperationKind::Operator{}, {b}, {c}, 3);
  EXPECT_EQ(expand_tiles(builder.program).error(), ExpansionError::InvalidOperatorPlan{});
  bool logged = false;
  for (const auto& event : capture.events()) {
    if (event.message == "failed to lower mid operation to tile work") {
      logged = true;
      EXPECT_EQ(event.field("operation"), "1");
      EXPECT_EQ(event.target, "txu_codegen::low::expand");
    }
  }
  EXPECT_TRUE(logged);
}

TEST(ExpandTiles, CheckpointsCloseRunsOfOneSourceOperation) {
  MidProgramBuilder builder(2);
  const MidValueId a = builder.input(rows({4, 8}, 2));
  const MidValueId b = builder.value(rows({4, 8}, 2));
  const MidValueId c = builder.value(rows({4, 8}, 2));
  const MidValueId d = builder.value(rows({4, 8}, 2));
  // Each Materialize copies two shards, so three of them give six local copies, and simplification
  // has nothing to merge.
  builder.primitive(primitive::Materialize{{}, false}, {a}, {b}, 5);
  builder.primitive(primitive::Materialize{{}, false}, {b}, {c}, 5);
  builder.primitive(primitive::Materialize{{}, false}, {c}, {d}, 6);
  builder.program.outputs = {d};
  auto graph = expand(builder);
  ASSERT_TRUE(graph);
  std::vector<BlockOperation::Checkpoint> checkpoints;
  for (const auto& operation : graph->body) {
    if (const auto* checkpoint = operation.get_if<BlockOperation::Checkpoint>()) checkpoints.push_back(*checkpoint);
  }
  // The first two operations share source 5 and get a single checkpoint after the second. The
  // third closes its own run with the flipped parity.
  EXPECT_EQ(checkpoints, (std::vector<BlockOperation::Checkpoint>{{0, {5}}, {1, {6}}}));
  ASSERT_EQ(graph->operation_results.size(), 2u);
  EXPECT_EQ(graph->operation_results[0],
            std::make_pair(txu_codegen::graph::OperationId{5}, std::vector<MidValueId>{c}));
  EXPECT_EQ(graph->operation_results[1],
            std::make_pair(txu_codegen::graph::OperationId{6}, std::vector<MidValueId>{d}));
  // Copies of the same block pairs merged where they continue each other: nothing here.
  EXPECT_EQ(graph->local_copies.size(), 6u);
}

TEST(ExpandTiles, LocalKernelConversionsRearrangeOrCast) {
  // Both cases use LocalKernel. The target differs from the source only in precision (cast) or
  // only in element order (rearrange), and each of the two result shards gets one kernel run.
  for (bool cast : {false, true}) {
    MidProgramBuilder builder(2);
    const TensorType source = rows({4, 16}, 2);
    const TensorType target =
        cast ? rows({4, 16}, 2, Precision::f32())
             : typed({4, 16}, tiled(2, 1, {split(TensorAxis::from_end(2), 2)}, ElementOrder::amp(AmpOrder::Left)));
    const MidValueId a = builder.input(source);
    const MidValueId b = builder.value(target);
    mid::operators::ConversionPlan plan;
    plan.input.format = source.format;
    plan.output.format = target.format;
    plan.strategy = mid::operators::ConversionStrategy::LocalKernel;
    builder.operation(plan, {a}, {b}, 2);
    builder.program.outputs = {b};
    auto graph = expand(builder);
    ASSERT_TRUE(graph);
    ASSERT_EQ(graph->kernel_runs.size(), 2u);
    for (const auto& run : graph->kernel_runs) {
      EXPECT_EQ(run.spec().is<TileKernelSpec::Cast>(), cast);
      EXPECT_EQ(run.spec().is<TileKernelSpec::Rearrange>(), !cast);
      EXPECT_EQ(run.provenance().reason,
                cast ? graph::WorkReason::PrecisionCast : graph::WorkReason::LayoutRearrangement);
    }
  }
}

TEST(CopyPrimitive, AliasesWithoutWorkUnlessTheValueMustOwnStorage) {
  struct Case {
    const char* name;
    bool output;    // the copy's result is a program output
    bool in_place;  // a later kernel writes over the copy's result
  };
  // A Materialize with its second field true aliases its source unless the result is a program
  // output or a later kernel overwrites it in place. In those cases the result keeps its own
  // shards and gets one copy per shard.
  const Case cases[] = {{"alias", false, false}, {"program output", true, false}, {"in-place origin", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MidProgramBuilder builder(2);
    const MidValueId a = builder.input(rows({4, 16}, 2));
    const MidValueId b = builder.value(rows({4, 16}, 2));
    const MidValueId g = builder.value(rows({4, 16}, 2));
    builder.primitive(primitive::Materialize{{}, true}, {a}, {b});
    // With in_place, the kernel's alias index 0 pins b's storage, so b cannot stay a view of a.
    builder.kernel(k::Gelu{}, {b}, g, 1, c.in_place ? std::optional<std::size_t>(0) : std::nullopt);
    builder.program.outputs = {g};
    if (c.output) builder.program.outputs.push_back(b);
    auto graph = expand(builder);
    ASSERT_TRUE(graph);
    const auto& b_blocks = blocks_of(*graph, b);
    const auto& a_blocks = blocks_of(*graph, a);
    const bool aliased = !c.output && !c.in_place;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(graph->values[b_blocks[i].index].origin,
                aliased ? BlockOrigin::view_alias() : BlockOrigin::value(b.index));
      // The kernel reads a's shard through the alias, or b's own copy.
      EXPECT_EQ(graph->kernel_runs[i].operands[0].views[0].shard, aliased ? a_blocks[i] : b_blocks[i]);
    }
    EXPECT_EQ(graph->local_copies.size(), aliased ? 0u : 2u);
    if (c.in_place) {
      // The in-place result takes over b's first shard as its origin.
      EXPECT_EQ(graph->values[blocks_of(*graph, g)[0].index].origin, BlockOrigin::in_place(b_blocks[0]));
    }
  }
}

TEST(CopyPrimitive, AliasedBytesAreNotOverwrittenInPlace) {
  // c aliases b, which aliases a; a later in-place kernel over a must not clobber what c reads.
  MidProgramBuilder builder(1);
  const MidValueId a = builder.input(whole({4, 16}));
  const MidValueId b = builder.value(whole({4, 16}));
  const MidValueId c = builder.value(whole({4, 16}));
  const MidValueId d = builder.value(whole({4, 16}));
  const MidValueId y = builder.value(whole({4, 16}));
  builder.primitive(primitive::Materialize{{}, true}, {a}, {b});
  builder.primitive(primitive::Materialize{{}, true}, {b}, {c});
  // This Gelu overwrites a in place while c still views a's bytes and is read by the next kernel.
  // So y gets its own storage and a is copied into it once.
  builder.kernel(k::Gelu{}, {a}, y, 1, 0);
  builder.kernel(k::Gelu{}, {c}, d, 1);
  builder.program.outputs = {y, d};
  auto graph = expand(builder);
  ASSERT_TRUE(graph);
  const auto c_block = blocks_of(*graph, c)[0];
  EXPECT_EQ(graph->values[c_block.index].origin, BlockOrigin::view_alias());
  EXPECT_EQ(graph->values[blocks_of(*graph, y)[0].index].origin, BlockOrigin::value(y.index));
  ASSERT_EQ(graph->local_copies.size(), 1u);
  EXPECT_EQ(graph->local_copies[0].source, blocks_of(*graph, a)[0]);
}

TEST(CopyPrimitive, OutsideTheInputIsZeroFilledAndOrdersSetTheFlags) {
  MidProgramBuilder outside(1);
  const MidValueId a = outside.input(whole({8}));
  const MidValueId b = outside.value(whole({8}));
  // The Materialize's first field is {16} over an 8-element input, and the part past the input
  // comes from a single FillZero kernel run.
  outside.primitive(primitive::Materialize{{16}, false}, {a}, {b});
  outside.program.outputs = {b};
  auto graph = expand(outside);
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->kernel_runs.size(), 1u);
  EXPECT_EQ(graph->kernel_runs[0].spec(), TileKernelSpec(TileKernelSpec::FillZero{0, 16, false}));

  // The copy lowers to one exchange phase, and its transfer is marked ordered only when both sides
  // use row-major order.
  for (bool same_order : {true, false}) {
    MidProgramBuilder builder(2);
    const MidValueId from = builder.input(whole({16, 16}, Precision::f32()));
    const MidValueId to = builder.value(
        whole({16, 16}, Precision::f32(), same_order ? ElementOrder::row_major() : ElementOrder::amp(AmpOrder::Output)),
        1);
    builder.primitive(primitive::Materialize{{}, false}, {from}, {to});
    builder.program.outputs = {to};
    auto copied = expand(builder);
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->exchange_phases.size(), 1u);
    EXPECT_EQ(copied->exchange_phases[0].transfers[0].ordered, same_order);
  }
}

TEST(ComputePrimitive, EmptyAndPaddingShardsAndZeroSizedValues) {
  MidProgramBuilder padded(4);
  const MidValueId x = padded.input(rows({18, 8}, 4, Precision::f16(), 8, Padding::Zero));
  // 18 rows in blocks of 8 with zero padding over 4 tiles pad to 24 rows, so only three of the
  // four shards hold rows and get a run.
  const MidValueId y = padded.value(rows({18, 8}, 4, Precision::f16(), 8, Padding::Zero));
  padded.kernel(k::Gelu{}, {x}, y, 1);
  padded.program.outputs = {y};
  auto graph = expand(padded);
  ASSERT_TRUE(graph);
  // Rows pad to 24 in blocks of 8: the third shard holds rows [16, 18) and padding to 24, the
  // fourth starts at the logical end and stores nothing, so it gets no run.
  EXPECT_EQ(graph->values[2].extents[0], (mid::layout::ShardExtent{0, 16, 18, 24}));
  EXPECT_EQ(graph->values[3].extents[0], (mid::layout::ShardExtent{0, 24, 24, 24}));
  EXPECT_EQ(graph->kernel_runs.size(), 3u);

  // A zero-length last dimension leaves every shard without elements, so neither the kernel nor
  // the copy yields a kernel run.
  MidProgramBuilder empty(2);
  const MidValueId e = empty.input(rows({2, 0}, 2));
  const MidValueId f = empty.value(rows({2, 0}, 2));
  empty.kernel(k::Gelu{}, {e}, f, 1);
  empty.primitive(primitive::Materialize{{}, false}, {f}, {empty.value(rows({2, 0}, 2))});
  empty.program.outputs = {f};
  auto nothing = expand(empty);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->kernel_runs.empty());
}

TEST(ComputePrimitive, BiasOperandsAreChosenByBroadcastCoverage) {
  // A bias of shape {16} or {1, 16} broadcasts over the rows and is replicated on both tiles. Each
  // tile's run reads the replica on its own tile.
  for (std::vector<std::uint32_t> bias_shape : {std::vector<std::uint32_t>{16}, std::vector<std::uint32_t>{1, 16}}) {
    MidProgramBuilder builder(2);
    const MidValueId x = builder.input(rows({4, 16}, 2));
    const MidValueId bias = builder.input(whole(bias_shape, Precision::f16(), ElementOrder::row_major(), 2));
    const MidValueId y = builder.value(rows({4, 16}, 2));
    builder.kernel(k::Add{}, {x, bias}, y, 2);
    builder.program.outputs = {y};
    auto graph = expand(builder);
    ASSERT_TRUE(graph);
    ASSERT_EQ(graph->kernel_runs.size(), 2u);
    const auto& bias_blocks = blocks_of(*graph, bias);
    for (std::size_t t = 0; t < 2; ++t) {
      EXPECT_EQ(graph->kernel_runs[t].operands[1].views[0].shard, bias_blocks[t]);
    }
  }
}

TEST(ComputePrimitive, InPlaceKernelsCopyAnInputThatIsStillRead) {
  // The in-place Gelu over x stays in place only when nothing reads x afterwards. With a later
  // read, x is first copied into y's own shard, and that copy is the body's first operation.
  for (bool read_later : {false, true}) {
    MidProgramBuilder builder(1);
    const MidValueId x = builder.input(whole({4, 16}));
    const MidValueId y = builder.value(whole({4, 16}));
    builder.kernel(k::Gelu{}, {x}, y, 1, 0);
    builder.program.outputs = {y};
    if (read_later) {
      const MidValueId z = builder.value(whole({4, 16}));
      builder.kernel(k::Gelu{}, {x}, z, 1);
      builder.program.outputs.push_back(z);
    }
    auto graph = expand(builder);
    ASSERT_TRUE(graph);
    const auto y_block = blocks_of(*graph, y)[0];
    const auto x_block = blocks_of(*graph, x)[0];
    if (read_later) {
      EXPECT_EQ(graph->values[y_block.index].origin, BlockOrigin::value(y.index));
      ASSERT_EQ(graph->local_copies.size(), 1u);
      EXPECT_EQ(graph->local_copies[0].source, x_block);
      EXPECT_EQ(graph->local_copies[0].destination, y_block);
      EXPECT_TRUE(graph->body[0].is<BlockOperation::LocalCopy>());
    } else {
      EXPECT_EQ(graph->values[y_block.index].origin, BlockOrigin::in_place(x_block));
      EXPECT_TRUE(graph->local_copies.empty());
    }
  }
}

TEST(ComputePrimitive, BlockedProductRunsColumnBlocksThenInnerBlocks) {
  MidProgramBuilder builder(1);
  const MidValueId left = builder.input(whole({16, 100}));
  const MidValueId right = builder.input(whole({100, 96}), true);
  const MidValueId out = builder.value(whole({16, 96}));
  // A 16×100 by 100×96 product with 64×64 blocks splits the columns into 64 and 32 and the inner
  // dimension into 64 and 36. Runs go column block by column block; within each, the first inner
  // block initializes and the second accumulates, giving the four rows below.
  const k::Gemm gemm{Precision::f16(),
                     mid::operators::AccumulationPrecision::F32,
                     mid::operators::GemmKernelMode::Initialize,
                     mid::operators::GemmWeightLoad::Interleaved,
                     64,
                     64};
  const primitive::Contraction axes{TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1)};
  builder.kernel(gemm, {left, right}, out, 2, std::nullopt, axes);
  builder.program.outputs = {out};
  auto graph = expand(builder);
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->kernel_runs.size(), 4u);
  struct Expected {
    std::uint32_t inner, columns;
    mid::operators::GemmKernelMode mode;
    std::uint32_t k0, c0;
  };
  const Expected expected[] = {{64, 64, mid::operators::GemmKernelMode::Initialize, 0, 0},
                               {36, 64, mid::operators::GemmKernelMode::Accumulate, 64, 0},
                               {64, 32, mid::operators::GemmKernelMode::Initialize, 0, 64},
                               {36, 32, mid::operators::GemmKernelMode::Accumulate, 64, 64}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& run = graph->kernel_runs[i];
    const auto& spec = *run.spec().get_if<TileKernelSpec::Gemm>();
    EXPECT_EQ(spec.inner_block, expected[i].inner);
    EXPECT_EQ(spec.output_columns, expected[i].columns);
    EXPECT_EQ(spec.mode, expected[i].mode);
    EXPECT_EQ(spec.weights, mid::operators::GemmWeightLoad::Standard);  // the right shard's memory class
    EXPECT_EQ(run.operands[0].views[0].extents[1].start, expected[i].k0);
    EXPECT_EQ(run.operands[1].views[0].extents[0].start, expected[i].k0);
    EXPECT_EQ(run.operands[1].views[0].extents[1].start, expected[i].c0);
    EXPECT_EQ(run.output.extents[1].start, expected[i].c0);
  }

  MidProgramBuilder bad(1);
  const MidValueId l = bad.input(whole({16, 100}));
  const MidValueId r = bad.input(whole({100, 96}));
  const MidValueId o = bad.value(whole({16, 96}));
  // Contracting the left operand over FromEnd(0) is rejected as outside its rank.
  bad.kernel(gemm, {l, r}, o, 2, std::nullopt,
             primitive::Contraction{TensorAxis::from_end(0), TensorAxis::from_end(2), TensorAxis::from_end(1)});
  EXPECT_EQ(expand_tiles(bad.program).error().message(), "invalid tensor layout: axis FromEnd(0) is outside rank 2");
}

TEST(ComputePrimitive, BlockedProductNarrowsFromTheOperandWindow) {
  MidProgramBuilder builder(1);
  const MidValueId left = builder.input(whole({32, 64}));
  const MidValueId right = builder.input(whole({64, 64}), true);
  const MidValueId out = builder.value(whole({16, 64}));
  // The left operand's window limits its rows to [0, 16) of 32, matching the 16-row output. The
  // 64-deep, 64-wide product fits one block, so there is one run.
  mid::primitive::Kernel kernel{
      std::nullopt,
      {primitive::OperandWindow{{{0, 0, 16}}}, primitive::OperandWindow{}},
      k::Gemm{Precision::f16(), {}, {}, {}, 64, 64},
      primitive::Contraction{TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1)}};
  builder.primitive(kernel, {left, right}, {out});
  builder.program.outputs = {out};
  auto graph = expand(builder);
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->kernel_runs.size(), 1u);
  // The left rows come from the window, not from the whole shard.
  EXPECT_EQ(graph->kernel_runs[0].operands[0].views[0].extents[0], (mid::layout::ShardExtent{0, 0, 16, 16}));
}

TEST(ExpandTiles, KSplitParallelReductionEndToEnd) {
  MidProgramBuilder builder(2);
  // The inner dimension 128 is split over two tiles. Each tile's product writes one 16×64 slab of
  // the 2×16×64 partials, and ReducePartials sums the two slabs into the whole output.
  const TensorType left_type = typed({16, 128}, tiled(2, 1, {split(TensorAxis::from_end(1), 2)}));
  const TensorType right_type = typed({128, 64}, tiled(2, 1, {split(TensorAxis::from_end(2), 2)}), Precision::f16());
  const TensorType partial_type = typed({2, 16, 64}, tiled(2, 1, {split(TensorAxis::from_start(0), 2)}));
  const MidValueId left = builder.input(left_type);
  const MidValueId right = builder.input(right_type, true);
  const MidValueId partials = builder.value(partial_type);
  const MidValueId out = builder.value(whole({16, 64}));
  const k::Gemm gemm{Precision::f16(),
                     mid::operators::AccumulationPrecision::F32,
                     mid::operators::GemmKernelMode::Initialize,
                     mid::operators::GemmWeightLoad::Standard,
                     64,
                     64};
  builder.kernel(gemm, {left, right}, partials, 2, std::nullopt,
                 primitive::Contraction{TensorAxis::from_end(1), TensorAxis::from_end(2), TensorAxis::from_end(1)}, 7);
  builder.primitive(primitive::ReducePartials{0, mid::ReductionStaging::Complete}, {partials}, {out}, 7);
  builder.program.outputs = {out};
  auto graph = expand(builder);
  ASSERT_TRUE(graph);
  // Shards 2 + 2 + 2 + 1, two squeezed partials, and the accumulators and receive buffer.
  EXPECT_EQ(graph->values.size(), 12u);
  // Two block products plus the reduction summing 2 partials; both operations share source 7, so
  // one checkpoint follows the second.
  EXPECT_EQ(graph->kernel_runs.size(), 3u);
  EXPECT_EQ(graph->local_copies.size(), 2u);
  EXPECT_EQ(graph->exchange_phases.size(), 1u);
  EXPECT_EQ(count_kind(graph->body, 4), 1u);  // one checkpoint after the second operation
  EXPECT_EQ(graph->kernel_runs[2].spec(), TileKernelSpec(TileKernelSpec::ReductionSum{2}));
}

}  // namespace
}  // namespace txu_codegen::low::expand
