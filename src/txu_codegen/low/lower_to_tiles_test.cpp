// Projection of a region into per-tile work lists, repeat runs and work resolution.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/lower_to_tiles.hpp"

namespace txu_codegen::low::lower_to_tiles {
namespace {

using graph::BlockOperation;
using graph::BlockRegion;
using graph::BlockRepeat;
using graph::BlockRepeatBinding;

BlockRepeat repeat_over(std::uint16_t tiles, BlockRegion body) {
  BlockRepeat repeat;
  // Binds tiles 0 .. tiles - 1, with empty binding lists.
  for (std::uint16_t t = 0; t < tiles; ++t) repeat.bindings.push_back(BlockRepeatBinding{{}, {}, {}, t});
  repeat.body = std::move(body);
  repeat.provenance.reason = graph::WorkReason::Repeat;
  repeat.count = 3;
  return repeat;
}

TEST(Project, ExchangesEverywhereKernelsAndCopiesOnTheirTile) {
  // Kernel{3, 7} puts run 7 on tile 3; LocalCopy{5, {2}} puts copy 2 on tile 5; Checkpoint{1, {9}}
  // has parity 1 and operation 9.
  const BlockRegion region{BlockOperation::Exchange{{0}}, BlockOperation::Kernel{3, 7},
                           BlockOperation::LocalCopy{5, {2}}, BlockOperation::Checkpoint{1, {9}}};
  for (bool checkpoints : {false, true}) {
    std::vector<RepeatRun> runs;
    auto lists = project(region, 8, runs, checkpoints);
    ASSERT_EQ(lists.size(), 8u);
    for (std::uint16_t t = 0; t < 8; ++t) {
      EXPECT_EQ(lists[t].tile, t);
      std::vector<TileWork> expected{TileWork::exchange({0})};
      if (t == 3) expected.push_back(TileWork::kernel(7));
      if (t == 5) expected.push_back(TileWork::local_copy({2}));
      // When enabled, the checkpoint lands on every tile, in schedule order, after the other
      // items.
      if (checkpoints) expected.push_back(TileWork{TileWorkKind::Checkpoint, 1, 9});
      EXPECT_EQ(lists[t].work, expected) << "tile " << t;
    }
    EXPECT_TRUE(runs.empty());
  }
  std::vector<RepeatRun> runs;
  // With checkpoints off, a region of checkpoints alone yields empty lists.
  for (const auto& list :
       project(BlockRegion{BlockOperation::Checkpoint{0, {1}}, BlockOperation::Checkpoint{1, {2}}}, 4, runs, false)) {
    EXPECT_TRUE(list.work.empty());
  }
}

TEST(Project, NestedRepeatsGiveOneRunPerTileInnerFirst) {
  const BlockRegion inner_body{BlockOperation::Kernel{1, 0}, BlockOperation::Checkpoint{0, {4}}};
  // The outer body holds an exchange followed by the inner repeat over the same 4 tiles.
  const BlockRegion outer_body{BlockOperation::Exchange{{0}}, graph::repeat_operation(repeat_over(4, inner_body))};
  BlockRepeat outer = repeat_over(4, outer_body);
  outer.bindings[2].invariants.push_back(graph::RepeatInvariant{{5}, {6}});
  const BlockRegion region{graph::repeat_operation(outer)};

  std::vector<RepeatRun> runs;
  // Checkpoints are requested here, but the inner one is still dropped because it sits in a repeat
  // body.
  auto lists = project(region, 4, runs, true);
  // 4 inner runs plus 4 outer runs make 8.
  ASSERT_EQ(runs.size(), 8u);
  for (std::uint32_t t = 0; t < 4; ++t) {
    // Inner runs take indices 0 to 3 while the outer body is projected, so the outer runs for
    // tiles 0 to 3 are 4 to 7.
    EXPECT_EQ(lists[t].work, std::vector<TileWork>{TileWork::repeat(4 + t)});
    // The inner runs: only tile 1 has the kernel; checkpoints never reach repeat bodies.
    EXPECT_EQ(runs[t].body.tile, t);
    EXPECT_EQ(runs[t].body.work, t == 1 ? std::vector<TileWork>{TileWork::kernel(0)} : std::vector<TileWork>{});
    EXPECT_EQ(runs[t].count, 3u);
    // The outer runs reference the inner run of their tile.
    EXPECT_EQ(runs[4 + t].body.work, (std::vector<TileWork>{TileWork::exchange({0}), TileWork::repeat(t)}));
  }
  // Binding 2 of the outer repeat becomes run 4 + 2 = 6; the other runs keep empty invariants.
  EXPECT_EQ(runs[6].invariants, (std::vector<graph::RepeatInvariant>{{{5}, {6}}}));
  EXPECT_TRUE(runs[5].invariants.empty());
}

TEST(LowProgram, WorkResolvesItemsAgainstTheGraphAndRepeatRuns) {
  auto graph = std::make_shared<graph::TileGraph>();
  graph->tile_count = 2;
  graph->local_copies.push_back(graph::LocalCopy{{0}, 0, {1}, 0, 8, copy::CopyPattern::Contiguous{}});
  graph->kernel_runs.push_back(graph::KernelRun::create({}, mid::operators::TileKernelSpec::Gelu{}, {}, {}, {}));
  // The copy and kernel are on tile 1. The repeat over 2 tiles appends run 0 for tile 0 and run 1
  // for tile 1.
  graph->body = {BlockOperation::Exchange{{0}}, BlockOperation::LocalCopy{1, {0}}, BlockOperation::Kernel{1, 0},
                 graph::repeat_operation(repeat_over(2, {})), BlockOperation::Checkpoint{1, {3}}};
  const LowProgram program = project(std::shared_ptr<const graph::TileGraph>(graph), true);
  ASSERT_EQ(program.tiles.size(), 2u);
  std::vector<TileWorkRef> refs;
  // `work` resolves items lazily as the loop pulls them.
  for (const TileWorkRef& ref : program.work(program.tiles[1])) refs.push_back(ref);
  ASSERT_EQ(refs.size(), 5u);
  EXPECT_EQ(refs[0].kind, TileWorkKind::Exchange);
  // The program shares the graph through `shared_ptr`, so the resolved pointers are the graph's
  // own records.
  EXPECT_EQ(refs[1].copy, &graph->local_copies[0]);
  EXPECT_EQ(refs[2].kernel, &graph->kernel_runs[0]);
  // Tile 1's repeat item resolves to run 1, its own binding.
  EXPECT_EQ(refs[3].repeat, &program.repeat_runs[1]);
  EXPECT_EQ(refs[4].kind, TileWorkKind::Checkpoint);
  EXPECT_EQ(refs[4].payload, 3u);
  EXPECT_EQ(refs[4].parity, 1u);
}

}  // namespace
}  // namespace txu_codegen::low::lower_to_tiles
