// Diagnostic checkpoints: one per per-operation result entry, alternating breakpoints that stay in
// step with the device's stops, and their tensor events.
#include "txu_codegen/package/diagnostic_checkpoints.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/low/testing/placed_graph.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::package {
namespace {

using low::testing::PlacedGraph;
using ::testing::ElementsAre;

// Shared by both tests; diagnostic_checkpoints uses it to give each shard a physical tile number.
txu_exchange::Topology const topology = txu_exchange::Topology::t1472();

// The second operation's results b0 and b1 get no blocks, yet it must still get a checkpoint, or
// the breakpoints after it would fall out of step with the device's stops.
TEST(DiagnosticPackage, OneCheckpointPerOperationEvenWithoutShards) {
  PlacedGraph placed;
  auto const a = placed.add_value(10, {4});
  auto const b0 = placed.add_value(11, {4});
  auto const b1 = placed.add_value(12, {4});
  auto const c0 = placed.add_value(13, {16, 8});
  auto const c1 = placed.add_value(14, {4});
  auto const d = placed.add_value(15, {4});
  placed.add_block(a, 0, {{0, 0, 4, 4}}, 0x60000);
  // Splits c0 into 16 shards, one on each logical tile i at the same address; the test later
  // expects exactly 16 shards for value 13.
  for (std::uint16_t i = 0; i < 16; ++i) {
    placed.add_block(c0, i, {{0, i, i + 1u, i + 1u}, {1, 0, 8, 8}}, 0x61000);
  }
  placed.add_block(c1, 3, {{0, 0, 4, 4}}, 0x62000);
  placed.add_block(d, 1, {{0, 0, 4, 4}}, 0x63000);
  // The second operator's results have no shard of their own.
  placed.graph.operation_results = {{graph::OperationId{1}, {a}},
                                    {graph::OperationId{2}, {b0, b1}},
                                    {graph::OperationId{3}, {c0, c1}},
                                    {graph::OperationId{4}, {d}}};
  // Only debug events of the package target are kept, so the captured events are the per-tensor
  // records alone: one per result value, a, b0, b1, c0, c1, d.
  zelvor::log::Capture const capture("txu_codegen::package=debug,off");
  auto const checkpoints = diagnostic_checkpoints(placed.program(), placed.addresses, topology);
  ASSERT_TRUE(checkpoints) << checkpoints.error().message();
  ASSERT_EQ(checkpoints->size(), 4u);
  std::vector<int> breakpoints;
  for (const auto& checkpoint : *checkpoints) breakpoints.push_back(checkpoint.breakpoint);
  EXPECT_THAT(breakpoints, ElementsAre(0, 1, 0, 1));
  EXPECT_EQ((*checkpoints)[1].operation, graph::OperationId{2});
  ASSERT_EQ((*checkpoints)[1].tensors.size(), 2u);
  EXPECT_TRUE((*checkpoints)[1].tensors[0].shards.empty());
  const auto& two = (*checkpoints)[2];
  ASSERT_EQ(two.tensors.size(), 2u);
  EXPECT_EQ(two.tensors[0].value, graph::ValueId{13});
  EXPECT_EQ(two.tensors[1].value, graph::ValueId{14});
  EXPECT_EQ(two.tensors[0].shards.size(), 16u);
  EXPECT_FALSE(two.tensors[0].binding);

  auto const events = capture.events();
  // Six events = 1 + 2 + 2 + 1 result values over the four operations.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].message, "recorded diagnostic tensor");
  EXPECT_EQ(events[0].level, zelvor::log::Level::Debug);
  std::vector<std::string> fields;
  for (const auto& [name, value] : events[0].fields) fields.push_back(name);
  EXPECT_THAT(fields, ElementsAre("operation", "value", "shape", "precision", "shards", "order", "memory_class",
                                  "first_extents"));
  // events[1] is b0, the first tensor without shards: its shard count is 0, and order and
  // first_extents fall back to "none".
  EXPECT_EQ(events[1].field("operation"), "2");
  EXPECT_EQ(events[1].field("shards"), "0");
  EXPECT_EQ(events[1].field("order"), "none");
  EXPECT_EQ(events[1].field("first_extents"), "none");
  // events[3] is c0, after a, b0 and b1; first_extents is the debug string of its first shard's
  // extents.
  EXPECT_EQ(events[3].field("value"), "13");
  EXPECT_EQ(events[3].field("shards"), "16");
  EXPECT_EQ(events[3].field("first_extents"), zelvor::debug_string(two.tensors[0].shards[0].extents));
}

// With no per-operation result entries, the call still succeeds and simply yields no checkpoints.
TEST(DiagnosticPackage, NoOperationsNoCheckpoints) {
  PlacedGraph const placed;
  auto const checkpoints = diagnostic_checkpoints(placed.program(), placed.addresses, topology);
  ASSERT_TRUE(checkpoints);
  EXPECT_TRUE(checkpoints->empty());
}

}  // namespace
}  // namespace txu_codegen::package
