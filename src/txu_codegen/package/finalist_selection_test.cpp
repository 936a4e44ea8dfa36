// Finalist selection: analytical selection of a lone finalist, scheduling of several and the choice
// by refined cycles.
#include "txu_codegen/package/finalist_selection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/mid/planner/planning_pool.hpp"
#include "txu_codegen/package/build_state.hpp"
#include "txu_codegen/package/phase_list.hpp"
#include "txu_codegen/package/testing/workloads.hpp"
#include "txu_codegen/package/tile_numbering.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAre;

// Event messages in capture order, for comparing whole event sequences.
std::vector<std::string> messages(const std::vector<zelvor::log::CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event.message);
  return out;
}

// The build of `workload` without device code.
PackageBuild workload_build(const testing::Workload& workload) {
  // Plans the workload's graph on the shared default worker pool and the process planning pool.
  auto build = PackageBuild::of_graph(workload.graph, {{}, {}, {}, workload.config}, false,
                                      zelvor::WorkerPool::shared_default(), mid::planner::PlanningPool::process());
  EXPECT_TRUE(build) << build.error().message();
  return std::move(*build);
}

// With the default config, gemm_smoke(64) yields a single finalist, so selection is analytical and
// the schedule cache stays without recipes.
TEST(FinalistSelection, OneFinalistIsSelectedAnalytically) {
  auto const workload = testing::gemm_smoke(64);
  PackageBuild build = workload_build(workload);
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  auto const selected = run_package_phases(build, PhaseId::LowerMid, PhaseId::SelectFinalist);
  ASSERT_TRUE(selected) << selected.error().message();
  const low::LowProgram* program = &*build.program;
  EXPECT_EQ(program->tiles.size(), 64u);
  EXPECT_TRUE(build.cache->recipes().empty());
  auto const events = capture.events();
  EXPECT_THAT(messages(events), ElementsAre("package build phase finished", "selected analytical operator plan",
                                            "package build phase finished", "lowered graph for package construction"));
  EXPECT_EQ(events[1].field("estimated_cycles"), std::to_string(program->graph->estimate.total));
  EXPECT_EQ(events[3].field("logical_shards"), std::to_string(program->graph->values.size()));
}

// Setting exchange_schedule_finalists to 2 makes LowerMid keep two finalists, as checked below, so
// both are placed and scheduled.
TEST(FinalistSelection, SeveralFinalistsAreScheduledAndTheFewestRefinedCyclesWin) {
  auto workload = testing::gemm_smoke(64);
  workload.config.exchange_schedule_finalists = 2;
  PackageBuild build = workload_build(workload);
  ASSERT_TRUE(run_package_phases(build, PhaseId::LowerMid, PhaseId::LowerMid));
  ASSERT_EQ(build.finalists->size(), 2u);
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  auto const selected = run_package_phases(build, PhaseId::SelectFinalist, PhaseId::SelectFinalist);
  ASSERT_TRUE(selected) << selected.error().message();
  auto const events = capture.events();
  EXPECT_THAT(messages(events), ElementsAre("scheduled operator-plan finalist", "scheduled operator-plan finalist",
                                            "selected physically scheduled operator-plan finalist",
                                            "package build phase finished", "lowered graph for package construction"));
  // events[0] and events[1] are the per-finalist events in index order, and events[2] is the
  // choice.
  std::size_t const chosen = std::stoul(events[2].field("selected"));
  ASSERT_LT(chosen, 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(events[i].field("finalist"), std::to_string(i));
  // The chosen finalist's refined cycles must not exceed the other's; a tie is allowed.
  EXPECT_LE(std::stoull(events[chosen].field("refined_cycles")),
            std::stoull(events[1 - chosen].field("refined_cycles")));
  // The cache moved out with the chosen finalist holds one recipe per exchange phase of its
  // program.
  EXPECT_EQ(build.program->graph->exchange_phases.size(), build.cache->recipes().size());

  auto const topology = execution_topology(64);
  ASSERT_TRUE(topology);
  // An empty finalist list is rejected as Invalid before any scheduling.
  auto const none = select_scheduled_finalist({}, *topology, false, zelvor::WorkerPool::shared_default());
  ASSERT_FALSE(none);
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Invalid>(none.error().variant));
}

TEST(FinalistSelection, RefinedCyclesAndTheChoice) {
  // Phase 2 gets 100 + 600 = 700 and phase 0 gets 7 + 600 = 607; the unscheduled phases 1 and 3
  // stay 0.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> const scheduled = {{2, 100}, {0, 7}};
  EXPECT_THAT(refined_phase_cycles(4, scheduled), ElementsAre(607u, 0u, 700u, 0u));

  auto finalist = [](std::uint64_t cycles, std::size_t index) {
    ScheduledFinalist f;
    f.refined_cycles = cycles;
    f.index = index;
    return f;
  };
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  std::vector<ScheduledFinalist> equal;
  equal.push_back(finalist(500, 0));
  equal.push_back(finalist(500, 1));
  // Tie at 500 cycles, so the lower index 0 wins.
  EXPECT_EQ(choose_scheduled_finalist(std::move(equal)).index, 0u);
  std::vector<ScheduledFinalist> fewer;
  fewer.push_back(finalist(500, 0));
  fewer.push_back(finalist(400, 1));
  fewer.push_back(finalist(400, 2));
  // 400 beats 500, and of the two at 400 the lower index 1 wins.
  EXPECT_EQ(choose_scheduled_finalist(std::move(fewer)).index, 1u);
  auto const events = capture.events();
  // Only the two choices log here; refined_phase_cycles logs nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "selected physically scheduled operator-plan finalist");
  EXPECT_EQ(events[0].field("selected"), "0");
  EXPECT_EQ(events[1].field("selected"), "1");
}

}  // namespace
}  // namespace txu_codegen::package
