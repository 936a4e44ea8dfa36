// Copy merging across schedules and the compaction of the copy table.
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/passes/simplify.hpp"
#include "txu_codegen/testing/layout_builders.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::low::passes {
namespace {

using graph::BlockOperation;
using graph::BlockRegion;
using graph::BlockValueId;
using graph::LocalCopy;
using graph::LocalCopyId;

// These ids match the indices of the three values that graph_of creates, in order.
constexpr BlockValueId a{0};
constexpr BlockValueId b{1};
constexpr BlockValueId shared_with_a{2};

// Builds a two-tile graph of three identical values. The third value is then given shared storage
// of `a`, so storage_roots gives it the same root as `a`.
graph::TileGraph graph_of(std::vector<LocalCopy> copies, BlockRegion body) {
  graph::TileGraph graph;
  graph.tile_count = 2;
  for (std::uint32_t i = 0; i < 3; ++i) {
    graph.values.push_back(graph::BlockValue{txu_codegen::testing::typed({64}, txu_codegen::testing::whole()),
                                             {{0, 0, 64, 64}},
                                             graph::BlockOrigin::scratch(),
                                             BlockValueId{i},
                                             0});
  }
  // This is what makes copies between `a` and `shared_with_a` stay unmerged in the "shared storage
  // root" case.
  graph.values[2].origin = graph::BlockOrigin::shared_storage(a);
  graph.local_copies = std::move(copies);
  graph.body = std::move(body);
  return graph;
}

LocalCopy contiguous(BlockValueId from, std::uint32_t source, BlockValueId to, std::uint32_t destination,
                     std::uint32_t bytes) {
  return LocalCopy{from, source, to, destination, bytes, copy::CopyPattern::Contiguous{}};
}

// Names copy `copy` in the table, running on `tile`.
BlockOperation copy_on(std::uint16_t tile, std::uint32_t copy) { return BlockOperation::LocalCopy{tile, {copy}}; }

TEST(MergeCopies, BarriersAndConditions) {
  // `first` covers source 0..16 and destination 64..80. `second` starts at 16 and 80, so it
  // continues `first`, and the two fuse into 40 bytes.
  const LocalCopy first = contiguous(a, 0, b, 64, 16);
  const LocalCopy second = contiguous(a, 16, b, 80, 24);
  struct Case {
    const char* name;
    std::vector<LocalCopy> copies;
    BlockRegion body;
    std::size_t merged;
  };
  // Kernel runs block only their own tile, while exchanges and checkpoints block every tile. In
  // "not continuing" the destination 88 misses 80. In "three" the copy at 40 and 104 continues 16
  // + 24 bytes after 0 and 80.
  const Case cases[] = {
      {"adjacent", {first, second}, {copy_on(0, 0), copy_on(0, 1)}, 1},
      {"kernel on the same tile", {first, second}, {copy_on(0, 0), BlockOperation::Kernel{0, 0}, copy_on(0, 1)}, 0},
      {"kernel on another tile", {first, second}, {copy_on(0, 0), BlockOperation::Kernel{1, 0}, copy_on(0, 1)}, 1},
      {"exchange", {first, second}, {copy_on(0, 0), BlockOperation::Exchange{{0}}, copy_on(0, 1)}, 0},
      {"checkpoint", {first, second}, {copy_on(0, 0), BlockOperation::Checkpoint{0, {1}}, copy_on(0, 1)}, 0},
      {"shared storage root",
       {contiguous(a, 0, shared_with_a, 64, 16), contiguous(a, 16, shared_with_a, 80, 24)},
       {copy_on(0, 0), copy_on(0, 1)},
       0},
      {"strided",
       {first, LocalCopy{a, 16, b, 80, 16, copy::CopyPattern::Strided{2, 8, 16, 8}}},
       {copy_on(0, 0), copy_on(0, 1)},
       0},
      {"not continuing", {first, contiguous(a, 16, b, 88, 24)}, {copy_on(0, 0), copy_on(0, 1)}, 0},
      {"three", {first, second, contiguous(a, 40, b, 104, 8)}, {copy_on(0, 0), copy_on(0, 1), copy_on(0, 2)}, 2},
      {"interleaved tiles",
       {first, contiguous(b, 0, a, 0, 8), second},
       {copy_on(0, 0), copy_on(1, 1), copy_on(0, 2)},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph::TileGraph graph = graph_of(c.copies, c.body);
    const auto roots = graph::storage_roots(graph.values);
    EXPECT_EQ(merge_copies(graph.body, graph.local_copies, roots), c.merged);
    // Each merge removes exactly one operation from the schedule.
    EXPECT_EQ(graph.body.size(), c.body.size() - c.merged);
  }
}

// After simplify, the 16- and 24-byte copies have become one 40-byte entry. The body is renumbered
// to id 0, and a single debug event reports one merge.
TEST(Simplify, MergesCompactsAndLogs) {
  zelvor::log::Capture capture("debug");
  graph::TileGraph graph =
      graph_of({contiguous(a, 0, b, 64, 16), contiguous(a, 16, b, 80, 24)}, {copy_on(0, 0), copy_on(0, 1)});
  simplify(graph);
  EXPECT_EQ(graph.local_copies, std::vector<LocalCopy>{contiguous(a, 0, b, 64, 40)});
  EXPECT_EQ(graph.body, BlockRegion{copy_on(0, 0)});
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "merged adjacent mid copies");
  EXPECT_EQ(events[0].target, "txu_codegen::low::passes");
  EXPECT_EQ(events[0].field("merged"), "1");
}

TEST(Simplify, NothingMergedKeepsTheTableAndStaysSilent) {
  zelvor::log::Capture capture("debug");
  // These copies have swapped sources and destinations, so they never continue each other.
  const std::vector<LocalCopy> copies{contiguous(a, 0, b, 0, 8), contiguous(b, 0, a, 8, 8)};
  const BlockRegion body{copy_on(0, 1), copy_on(0, 0)};
  graph::TileGraph graph = graph_of(copies, body);
  simplify(graph);
  // The table order and the body's ids 1 and 0 stay unchanged, which shows that compaction did not
  // run.
  EXPECT_EQ(graph.local_copies, copies);
  EXPECT_EQ(graph.body, body);
  EXPECT_TRUE(capture.events().empty());
}

// The schedule visits copy 3, then copy 0 inside the repeat, then copy 1. The table becomes [3, 0,
// 1] and unnamed copy 2 is dropped.
TEST(CompactCopies, NumbersCopiesInScheduleOrderWithRepeatBodiesInPlace) {
  std::vector<LocalCopy> copies;
  for (std::uint32_t i = 0; i < 4; ++i) copies.push_back(contiguous(a, i * 8, b, 0, 8));
  graph::BlockRepeat repeat;
  repeat.body = {copy_on(0, 0)};
  BlockRegion body{copy_on(1, 3), graph::repeat_operation(repeat), copy_on(0, 1)};
  std::vector<LocalCopy> compacted;
  compact_copies(body, copies, compacted);
  EXPECT_EQ(compacted, (std::vector<LocalCopy>{copies[3], copies[0], copies[1]}));
  EXPECT_EQ(body[0], copy_on(1, 0));
  EXPECT_EQ((*body[1].get_if<BlockOperation::Repeat>()->repeat).body, BlockRegion{copy_on(0, 1)});
  EXPECT_EQ(body[2], copy_on(0, 2));
}

}  // namespace
}  // namespace txu_codegen::low::passes
