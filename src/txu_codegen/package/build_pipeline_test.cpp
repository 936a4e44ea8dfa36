// Package build stages before assembly: the tile-count check, the package pipeline, analytical
// selection, finalist choice and the compiled objects.
#include "txu_codegen/package/build_pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "txu_codegen/package/package_build.hpp"
#include "txu_codegen/package/package_phases.hpp"
#include "txu_codegen/package/testing/sdk.hpp"
#include "txu_codegen/package/testing/workloads.hpp"
#include "txu_codegen/package/tile_numbering.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAre;

// Keeps each captured message in capture order, so ElementsAre checks both which events were
// logged and their sequence.
std::vector<std::string> messages(const std::vector<zelvor::log::CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event.message);
  return out;
}

// Keeps only the phase-finished events, each rendered as "phase:success". A test can then check
// which phases ran, in what order and whether each succeeded, ignoring the other log lines.
std::vector<std::string> phases(const std::vector<zelvor::log::CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (event.message == "package build phase finished")
      out.push_back(event.field("phase") + ":" + event.field("success"));
  }
  return out;
}

// Each rejected count fails for a different reason: 0 is zero, 63 and 65 are not multiples of 64,
// and 1536 (24 × 64) is above 1472. The accepted 64 and 1472 (23 × 64) are the smallest and
// largest counts that pass.
TEST(BuildPackage, TileCountMustBeANonzeroMultipleOf64UpTo1472) {
  for (std::uint16_t const count : {0, 63, 65, 1536}) {
    auto const checked = check_package_tile_count(count);
    ASSERT_FALSE(checked) << count;
    EXPECT_EQ(checked.error().message(),
              "invalid package build: tile count must be a nonzero multiple of 64 and at most 1472");
  }
  for (std::uint16_t const count : {64, 1472}) EXPECT_TRUE(check_package_tile_count(count)) << count;
}

// Profiling is requested here. A plain package keeps it and gets no checkpoints. A diagnostic
// package gets checkpoints and loses profiling.
TEST(BuildPackage, DiagnosticPackagesHaveCheckpointsAndNoProfile) {
  mid::PipelineConfig config(64);
  config.profiling = true;
  auto const plain = package_pipeline(config, false);
  EXPECT_TRUE(plain.profiling);
  EXPECT_FALSE(plain.diagnostic_checkpoints);
  auto const diagnostic = package_pipeline(config, true);
  EXPECT_FALSE(diagnostic.profiling);
  EXPECT_TRUE(diagnostic.diagnostic_checkpoints);
}

// The build of `workload` without device code.
PackageBuild workload_build(const testing::Workload& workload) {
  // The first three config fields (toolchain, runtime source and device directory, in the order
  // BuildPackageObjects::config fills them) are left empty, so only the pipeline settings come
  // from the workload.
  auto build = PackageBuild::of_graph(workload.graph, {{}, {}, {}, workload.config}, false,
                                      zelvor::WorkerPool::shared_default());
  // On failure this reports the build's error message before the build is returned.
  EXPECT_TRUE(build) << build.error().message();
  return std::move(*build);
}

// With the workload's default settings, selection takes the analytical path. No exchange schedules
// are computed, which is why the cache is expected to stay empty, unlike in the two-finalist test
// below.
TEST(FinalistSelection, OneFinalistIsSelectedAnalytically) {
  auto const workload = testing::gemm_smoke(64);
  PackageBuild build = workload_build(workload);
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  // Runs every phase from "lower_mid" through "select_finalist". The bounds are inclusive, as the
  // single-phase runs in the next test show.
  auto const selected = run_package_phases(build, "lower_mid", "select_finalist");
  ASSERT_TRUE(selected) << selected.error().message();
  const low::LowProgram* program = &build.program;
  EXPECT_EQ(program->tiles.size(), 64u);
  EXPECT_TRUE(build.cache.recipes().empty());
  auto const events = capture.events();
  EXPECT_THAT(messages(events), ElementsAre("package build phase finished", "selected analytical operator plan",
                                            "package build phase finished", "lowered graph for package construction"));
  // Event 1 is the selection event; its estimate must be the one stored on the chosen program's
  // graph.
  EXPECT_EQ(events[1].field("estimated_cycles"), std::to_string(program->graph->estimate.total));
  // Event 3 reports one logical shard per value of the lowered graph.
  EXPECT_EQ(events[3].field("logical_shards"), std::to_string(program->graph->values.size()));
}

TEST(FinalistSelection, SeveralFinalistsAreScheduledAndTheFewestRefinedCyclesWin) {
  auto workload = testing::gemm_smoke(64);
  // Asking for two finalists makes "lower_mid" keep two and sends selection down the scheduled
  // path.
  workload.config.exchange_schedule_finalists = 2;
  PackageBuild build = workload_build(workload);
  ASSERT_TRUE(run_package_phases(build, "lower_mid", "lower_mid"));
  ASSERT_EQ(build.finalists.size(), 2u);
  // The capture starts after "lower_mid", so only the events of "select_finalist" are checked.
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  auto const selected = run_package_phases(build, "select_finalist", "select_finalist");
  ASSERT_TRUE(selected) << selected.error().message();
  auto const events = capture.events();
  EXPECT_THAT(messages(events), ElementsAre("scheduled operator-plan finalist", "scheduled operator-plan finalist",
                                            "selected physically scheduled operator-plan finalist",
                                            "package build phase finished", "lowered graph for package construction"));
  std::size_t const chosen = std::stoul(events[2].field("selected"));
  ASSERT_LT(chosen, 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(events[i].field("finalist"), std::to_string(i));
  // With two finalists, 1 - chosen is the other index, so the winner's refined cycles must be no
  // greater than the loser's.
  EXPECT_LE(std::stoull(events[chosen].field("refined_cycles")),
            std::stoull(events[1 - chosen].field("refined_cycles")));
  // On the scheduled path, the cache holds one recipe per exchange phase of the chosen program.
  EXPECT_EQ(build.program.graph->exchange_phases.size(), build.cache.recipes().size());

  auto const topology = execution_topology(64);
  ASSERT_TRUE(topology);
  // An empty finalist list has nothing to choose and must come back as an Invalid error.
  auto const none = select_scheduled_finalist({}, *topology, false, zelvor::WorkerPool::shared_default());
  ASSERT_FALSE(none);
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Invalid>(none.error().variant));
}

TEST(FinalistSelection, RefinedCyclesAndTheChoice) {
  // The pairs are (phase, cycles) in any order. The test expects phase 2 (100) to become 700 and
  // phase 0 (7) to become 607, while phases 1 and 3 have no entry and stay 0.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> const scheduled = {{2, 100}, {0, 7}};
  EXPECT_THAT(refined_phase_cycles(4, scheduled), ElementsAre(607u, 0u, 700u, 0u));

  // Builds a finalist with only the fields the choice reads: refined cycles and index.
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
  // On a tie, the earlier finalist (index 0) wins.
  EXPECT_EQ(choose_scheduled_finalist(std::move(equal)).index, 0u);
  std::vector<ScheduledFinalist> fewer;
  fewer.push_back(finalist(500, 0));
  fewer.push_back(finalist(400, 1));
  fewer.push_back(finalist(400, 2));
  // Fewest cycles wins; of the two finalists tied at 400, the earlier one (index 1) is kept.
  EXPECT_EQ(choose_scheduled_finalist(std::move(fewer)).index, 1u);
  auto const events = capture.events();
  // Each choice logs exactly one selection event, whose "selected" field is the winning index.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "selected physically scheduled operator-plan finalist");
  EXPECT_EQ(events[0].field("selected"), "0");
  EXPECT_EQ(events[1].field("selected"), "1");
}

class BuildPackageObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips every test in this fixture when the SDK is not built. Otherwise it points kernel
    // compilation at a temporary cache.
    if (!testing::sdk_available()) GTEST_SKIP() << "the stand-in SDK has not been built";
    testing::TemporaryKernelCache::use();
  }
  // A package config for `tiles` program tiles, using the SDK toolchain and the device directory's
  // static runtime source.
  PackageConfig config(std::uint16_t tiles) const {
    return {testing::sdk_toolchain(), testing::device_directory() / "static_runtime.S", testing::device_directory(),
            mid::PipelineConfig(tiles)};
  }
};

// The runtime and kernels of `program` compiled by the phases from "compile_runtime" to
// "compile_kernels".
std::expected<PackageBuild, PackageBuildError> compile_objects(const PackageConfig& config, low::LowProgram program) {
  // Starts from the given program rather than a graph, so no planning phases are needed. An error
  // from either step returns early.
  ZELVOR_TRY_ASSIGN(PackageBuild build,
                    PackageBuild::of_program(std::move(program), config, zelvor::WorkerPool::shared_default()));
  ZELVOR_TRY(run_package_phases(build, "compile_runtime", "compile_kernels"));
  return build;
}

TEST_F(BuildPackageObjects, RuntimeFirstThenOneObjectPerCompilation) {
  auto const workload = testing::gemm_smoke(64);
  auto const finalists = testing::plan_finalists(workload.graph, workload.config);
  ASSERT_TRUE(finalists);
  // The first finalist is projected into a low program without diagnostics.
  auto const program = project_finalist(finalists->front(), false);
  ASSERT_TRUE(program);
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  auto const objects = compile_objects(config(64), *program);
  ASSERT_TRUE(objects) << objects.error().message();
  EXPECT_FALSE(objects->kernels.compilations.empty());
  // One object for the runtime plus one per kernel compilation, runtime first.
  EXPECT_EQ(objects->objects.size(), 1 + objects->kernels.compilations.size());
  EXPECT_THAT(phases(capture.events()),
              ElementsAre("compile_runtime:true", "plan_kernels:true", "compile_kernels:true"));

  // Without kernel runs the plan has no compilations and the runtime object goes alone.
  auto const graph = std::make_shared<low::graph::TileGraph>();
  // A graph with 64 tiles but no work items, so kernel planning finds no kernel runs.
  graph->tile_count = 64;
  low::LowProgram const empty{{}, {}, graph};
  auto const alone = compile_objects(config(64), empty);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_TRUE(alone->kernels.compilations.empty());
  ASSERT_EQ(alone->objects.size(), 1u);
  // The test expects the runtime object to be byte-identical to the one built alongside the GEMM
  // kernels.
  EXPECT_EQ(alone->objects[0], objects->objects[0]);

  auto missing = config(64);
  // A runtime source that does not exist makes "compile_runtime" fail, and the failure surfaces as
  // an ELF error variant.
  missing.runtime_source = testing::device_directory() / "absent_runtime.S";
  auto const failed = compile_objects(missing, empty);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<txu_elf::ElfError>(failed.error().variant));
}

}  // namespace
}  // namespace txu_codegen::package
