// The compiled objects of a package, made by the phases from "compile_runtime" to
// "compile_kernels": the runtime's first, then one per kernel compilation.
#include "txu_codegen/package/kernel_objects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "txu_codegen/package/build_state.hpp"
#include "txu_codegen/package/finalist_selection.hpp"
#include "txu_codegen/package/phase_list.hpp"
#include "txu_codegen/package/testing/sdk.hpp"
#include "txu_codegen/package/testing/workloads.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAre;

// Reduces the captured log to "phase:success" strings, one per "package build phase finished"
// event, in log order.
std::vector<std::string> phases(const std::vector<zelvor::log::CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (event.message == "package build phase finished")
      out.push_back(event.field("phase") + ":" + event.field("success"));
  }
  return out;
}

class BuildPackageObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests need a real toolchain build, so they are skipped rather than failed when it is
    // absent.
    if (!testing::sdk_available()) GTEST_SKIP() << "the stand-in SDK has not been built";
    testing::TemporaryKernelCache::use();
  }
  PackageConfig config(std::uint16_t tiles) const {
    return {testing::sdk_toolchain(), testing::device_directory() / "static_runtime.S", testing::device_directory(),
            mid::PipelineConfig(tiles)};
  }
};

// The runtime and kernels of `program` compiled by the phases from "compile_runtime" to
// "compile_kernels".
std::expected<PackageBuild, PackageBuildError> compile_objects(const PackageConfig& config, low::LowProgram program) {
  ZELVOR_TRY_ASSIGN(PackageBuild build,
                    PackageBuild::of_program(std::move(program), config, zelvor::WorkerPool::shared_default()));
  // Only the phases from "compile_runtime" through "compile_kernels" run, so the build stops once
  // objects exist.
  ZELVOR_TRY(run_package_phases(build, PhaseId::CompileRuntime, PhaseId::CompileKernels));
  return build;
}

TEST_F(BuildPackageObjects, RuntimeFirstThenOneObjectPerCompilation) {
  auto const workload = testing::gemm_smoke(64);
  auto const finalists = testing::plan_finalists(workload.graph, workload.config);
  ASSERT_TRUE(finalists);
  auto const program = project_finalist(finalists->front(), false);
  ASSERT_TRUE(program);
  // The filter records info events from the package target only and turns all other targets off.
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  auto const objects = compile_objects(config(64), *program);
  ASSERT_TRUE(objects) << objects.error().message();
  EXPECT_FALSE(objects->kernels->compilations.empty());
  // One runtime object plus one per compilation, e.g. 1 + 3 = 4 objects for three compilations.
  EXPECT_EQ(objects->objects->size(), 1 + objects->kernels->compilations.size());
  EXPECT_THAT(phases(capture.events()),
              ElementsAre("compile_runtime:true", "plan_kernels:true", "compile_kernels:true"));

  // Without kernel runs the plan has no compilations and the runtime object goes alone.
  auto const graph = std::make_shared<low::graph::TileGraph>();
  graph->tile_count = 64;
  // A program on 64 tiles with an empty tile graph has no kernel runs to plan.
  low::LowProgram const empty{{}, {}, graph};
  auto const alone = compile_objects(config(64), empty);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_TRUE(alone->kernels->compilations.empty());
  ASSERT_EQ(alone->objects->size(), 1u);
  // The runtime object does not depend on the program, so both builds yield identical bytes.
  EXPECT_EQ((*alone->objects)[0], (*objects->objects)[0]);

  auto missing = config(64);
  missing.runtime_source = testing::device_directory() / "absent_runtime.S";
  auto const failed = compile_objects(missing, empty);
  ASSERT_FALSE(failed);
  // A missing runtime source surfaces as an ELF error in the build error's variant.
  EXPECT_TRUE(std::holds_alternative<txu_elf::ElfError>(failed.error().variant));
}

}  // namespace
}  // namespace txu_codegen::package
