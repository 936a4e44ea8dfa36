// The work-list walkers: every work kind as its step, repeats with pointer slots and patches, and
// inactive tiles that only follow the synchronisation; lowered programs validate and emit.
#include "txu_codegen/tile/lower_work.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/low/testing/placed_graph.hpp"
#include "txu_codegen/tile_code_emitter.hpp"

namespace txu_codegen::tile {
namespace {

using low::TileWork;
using low::graph::BlockValueId;
using low::graph::ExchangePhaseId;

// Tile 0 runs: exchange 0, a 40-byte copy, kernel 0, a repeat (exchange 1 and kernel 0 over an
// iterated input, 3 times), checkpoint of operation 5 with parity 1.
struct WorkFixture {
  low::testing::PlacedGraph placed;
  BlockValueId argument;
  std::map<ExchangePhaseId, PlacedExchange> rows;
  KernelMaterializer kernels = [](const low::graph::KernelRun& run, const PointerSlots& slots) {
    ComputeStep step;
    step.symbol = "gemm";
    auto const slot = slots.find(run.output.shard);
    step.output = slot == slots.end() ? TileAddress::fixed(0x70000) : slot->second;
    step.inputs = {TileAddress::fixed(0x71000)};
    return std::expected<ComputeStep, TileLoweringError>(step);
  };
  low::LowProgram program;

  WorkFixture() {
    auto const value = placed.add_value(1, {64});
    auto const source = placed.add_block(value, 0, {{0, 0, 64, 64}}, 0x60000);
    auto const destination = placed.add_block(value, 0, {{0, 0, 64, 64}}, 0x61000);
    // The argument block is not placed itself; inside the repeat it is reached only through the
    // pointer built from the three elements at 0x62000, 0x62080 and 0x62100.
    argument = placed.add_block(value, 0, {{0, 0, 64, 64}}, 0);
    std::vector<BlockValueId> elements;
    for (std::uint32_t i = 0; i < 3; ++i)
      elements.push_back(placed.add_block(value, 0, {{0, 0, 64, 64}}, 0x62000 + 0x80 * i));
    // 40 bytes is below 48 and a multiple of 4, so the copy lowers to zelvor_static_copy_u32.
    placed.graph.local_copies.push_back({source, 0, destination, 0, 40, low::copy::CopyPattern::Contiguous{}});
    low::graph::KernelRun run;
    run.output.shard = argument;
    placed.graph.kernel_runs.push_back(run);
    placed.graph.tile_count = 1;
    program = placed.program();

    low::RepeatRun repeat;
    repeat.iterated = {{elements, argument, 0x80, 8}};
    repeat.body.work = {TileWork::exchange({1}), TileWork::kernel(0)};
    repeat.count = 3;
    program.repeat_runs.push_back(repeat);
    program.tiles.push_back({{TileWork::exchange({0}), TileWork::local_copy({0}), TileWork::kernel(0),
                              TileWork::repeat(0), TileWork::checkpoint(graph::OperationId{5}, 1)},
                             0});

    // Phase 0 has no patches. Phase 1 has one patch with three values, matching the repeat count
    // of 3.
    rows[{0}] = PlacedExchange{{0x12345678, 0x43A00000}, 0x5A000, {}, std::nullopt, 0x60100, true};
    rows[{1}] = PlacedExchange{
        {0x12345678, 0x22222222, 0x43A00000}, 0x5A010, {ExchangePatch{{1, 2, 3}, 0x5A100, 1}}, std::nullopt, 7, true};
  }

  // The context points into the fixture, so the fixture must outlive every lowering that uses it.
  WorkLowering context() const { return {&program, &placed.addresses, &rows, &kernels}; }
};

TEST(TileLowering, WorkListBecomesSteps) {
  WorkFixture const fixture;
  auto const steps = lower_work(fixture.context(), fixture.program.tiles[0], false, {});
  ASSERT_TRUE(steps) << steps.error().message();
  ASSERT_EQ(steps->size(), 5u);
  const auto& exchange = *(*steps)[0].get_if<ExchangeStep>();
  EXPECT_EQ(exchange.address, 0x5A000u);
  EXPECT_EQ(exchange.control_a4, 0x60100u);
  EXPECT_TRUE(exchange.active);
  EXPECT_EQ((*steps)[1].get_if<ComputeStep>()->symbol, "zelvor_static_copy_u32");
  EXPECT_EQ((*steps)[2].get_if<ComputeStep>()->output, TileAddress::fixed(0x70000));

  const auto& repeat = *(*steps)[3].get_if<RepeatStep>();
  EXPECT_EQ(repeat.count, 3u);
  // A single iterated input gives one pointer, starting at the first element with stride 0x80.
  EXPECT_THAT(repeat.pointers, ::testing::ElementsAre(RepeatPointer{0x62000, 0x80}));
  ASSERT_EQ(repeat.body.size(), 2u);
  EXPECT_EQ(repeat.body[0].get_if<ExchangeStep>()->patches.size(), 1u);
  // Inside the repeat, the kernel's output shard is the argument, which is mapped to slot 0.
  EXPECT_EQ(repeat.body[1].get_if<ComputeStep>()->output, TileAddress::slot(0));

  const auto& checkpoint = *(*steps)[4].get_if<CheckpointStep>();
  EXPECT_EQ(checkpoint.id, 5u);
  EXPECT_EQ(checkpoint.breakpoint, 1u);

  // The lowered steps must also pass step validation and emit with the listed symbols.
  EXPECT_TRUE(validate_steps(*steps, false, 0, false, 0));
  SymbolMap const symbols = {{"zelvor_static_complete", 0x4D000},
                             {"zelvor_static_worker_barrier", 0x4D010},
                             {"zelvor_static_patch_word", 0x4D030},
                             {"zelvor_static_copy_u32", 0x4D080},
                             {"gemm", 0x4E000}};
  EXPECT_TRUE(emit(TileProgram{*steps, 0}, symbols, {}, EmitOptions{std::nullopt, std::nullopt, 0x60000, 1}));
}

TEST(TileLowering, WorkListFailures) {
  WorkFixture fixture;
  auto const failure = [&fixture](const low::TileWorkList& list) {
    auto const steps = lower_work(fixture.context(), list, false, {});
    return steps ? std::string("ok") : steps.error().message();
  };
  // Phase 9 has no row in the fixture.
  EXPECT_EQ(failure({{TileWork::exchange({9})}, 0}), "tile schedule refers to an unknown exchange phase");

  // Repeat 1 holds repeat 0 in its body, so lowering it reaches the nested-repeat check.
  fixture.program.repeat_runs.push_back(fixture.program.repeat_runs[0]);
  fixture.program.repeat_runs[1].body.work = {TileWork::repeat(0)};
  EXPECT_EQ(failure({{TileWork::repeat(1)}, 0}), "nested finalized repeats are not yet supported");

  fixture.program.repeat_runs[0].count = 4;  // the patch has three values
  EXPECT_EQ(failure({{TileWork::repeat(0)}, 0}), "repeat iterated input has no placed first block");
}

// The rows are replaced with inactive ones; the copy and both kernels disappear. This leaves the
// exchange, a repeat whose body is only exchange 1, and the checkpoint.
TEST(TileLowering, InactiveTilesOnlyFollowTheSynchronisation) {
  WorkFixture fixture;
  fixture.rows = {{{0}, PlacedExchange{{0x43A00000}, 0x5A000, {}, std::nullopt, 0, false}},
                  {{1}, PlacedExchange{{0x43A00000}, 0x5A000, {}, std::nullopt, 0, false}}};
  auto const steps = lower_inactive_work(fixture.context(), fixture.program.tiles[0]);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_FALSE(steps[0].get_if<ExchangeStep>()->active);
  const auto& repeat = *steps[1].get_if<RepeatStep>();
  EXPECT_TRUE(repeat.pointers.empty());
  EXPECT_EQ(repeat.count, 3u);
  ASSERT_EQ(repeat.body.size(), 1u);
  EXPECT_TRUE(repeat.body[0].is<ExchangeStep>());
  EXPECT_TRUE(steps[2].is<CheckpointStep>());
  EXPECT_TRUE(validate_steps(steps, false, 0, false, 0));
}

}  // namespace
}  // namespace txu_codegen::tile
