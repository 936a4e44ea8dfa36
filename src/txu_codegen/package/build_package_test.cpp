// The package build end to end with the stand-in SDK: phases in order, images sorted by physical
// tile, validation and a file round trip, code that reaches completion, and byte-identical files
// whatever the worker count or the state of the kernel cache.
#include "txu_codegen/package/build_package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include <fmt/core.h>

#include <tbb/global_control.h>

#include "txu_codegen/mid/planner/planning_pool.hpp"
#include "txu_codegen/package/build_state.hpp"
#include "txu_codegen/package/phase_list.hpp"
#include "txu_codegen/package/testing/sdk.hpp"
#include "txu_codegen/package/testing/workloads.hpp"
#include "txu_codegen/place/testing/low_program_builder.hpp"
#include "txu_codegen/testing/tile_interpreter.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::package {
namespace {

using ::testing::ElementsAre;

// Fixture for whole builds. SetUp skips every test when the SDK is not available and sets up a
// temporary kernel cache before any build runs.
class BuildPackageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sdk_available()) GTEST_SKIP() << "the stand-in SDK has not been built";
    testing::TemporaryKernelCache::use();
  }
  // Uses the SDK toolchain, the runtime source static_runtime.S and the device directory, with
  // `pipeline` passed through unchanged.
  static PackageConfig config(mid::PipelineConfig pipeline) {
    return {testing::sdk_toolchain(), testing::device_directory() / "static_runtime.S", testing::device_directory(),
            std::move(pipeline)};
  }
};

// Keeps only the "package build phase finished" events, in log order, each as "phase:success",
// such as "lower_mid:true". Events of every other kind are dropped.
std::vector<std::string> phase_events(const std::vector<zelvor::log::CapturedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (event.message == "package build phase finished")
      out.push_back(event.field("phase") + ":" + event.field("success"));
  }
  return out;
}

// Checks an assembled application for the whole device: 1472 tiles, even when the pipeline asked
// for 64.
void expect_sound_package(const txu_package::Application& application) {
  ASSERT_EQ(application.tiles.size(), 1472u);
  // Index p must hold physical tile p, so the images are sorted and have no gaps.
  for (std::size_t p = 0; p < application.tiles.size(); ++p) ASSERT_EQ(application.tiles[p].physical_tile, p);
  ASSERT_TRUE(application.validate());
  EXPECT_EQ(application.outputs.back().name, "completion");
  // Every tile's code runs to completion calling only linked symbols and placed rows.
  SymbolMap symbols;
  // Maps each debug symbol name to its address, so the interpreter can resolve calls.
  for (const auto& symbol : application.debug_symbols) symbols.emplace(symbol.name, symbol.address);
  for (const auto& image : application.tiles) {
    // Each tile must have its own "generated tile program" region, and the tile's code is
    // interpreted from that region's start.
    auto const region = std::ranges::find_if(application.debug_regions, [&](const txu_package::DebugRegion& r) {
      return r.name == "generated tile program" && r.tile == image.physical_tile;
    });
    ASSERT_NE(region, application.debug_regions.end()) << image.physical_tile;
    GeneratedProgram program;
    std::map<std::uint32_t, bool> rows;
    for (const auto& segment : image.segments) {
      // The code is the segment that begins exactly at the region's start.
      if (segment.address == region->start) program.code = segment.data;
    }
    for (const auto& r : application.debug_regions) {
      // The starts of the tile's "exchange row" regions are the only addresses an exchange call
      // may target.
      if (r.name == "exchange row" && r.tile == image.physical_tile) rows.emplace(r.start, true);
    }
    auto const trace = txu_codegen::testing::interpret(program, symbols, region->start);
    ASSERT_TRUE(trace) << "tile " << image.physical_tile << ": " << trace.error();
    for (const auto& entry : trace->entries) {
      if (entry.what.starts_with("exchange 0x")) {
        // substr(9) drops "exchange " and keeps the hexadecimal text, which stoul with base 16
        // reads along with its 0x prefix; for example, "exchange 0x1a0" gives 416.
        std::uint32_t const address = static_cast<std::uint32_t>(std::stoul(entry.what.substr(9), nullptr, 16));
        EXPECT_TRUE(rows.contains(address)) << "tile " << image.physical_tile << " calls " << entry.what;
      }
    }
  }
}

// Even a graph with no operations runs and passes every phase, in the order shown, and still
// yields a valid package for the whole device.
TEST_F(BuildPackageEndToEnd, EmptyGraph) {
  graph::ComputeGraph const empty;
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  auto const package = build_package(empty, config(mid::PipelineConfig(64)));
  ASSERT_TRUE(package) << package.error().message();
  EXPECT_THAT(
      phase_events(capture.events()),
      ElementsAre("lower_mid:true", "select_finalist:true", "compile_runtime:true", "plan_kernels:true",
                  "compile_kernels:true", "link_runtime:true", "reserve_runtime_memory:true",
                  "plan_exchange_storage:true", "lower_exchanges_provisional:true", "reserve_exchange_tables:true",
                  "size_host_programs:true", "size_tile_code:true", "place_storage:true", "lower_exchanges:true",
                  "optimize_exchange_placement:true", "plan_host_transfers:true", "lay_out_exchange_rows:true",
                  "prepare_tile_code:true", "emit_tile_code:true", "build_tile_images:true",
                  "assemble_application:true", "describe_package:true"));
  expect_sound_package(package->application);
  EXPECT_EQ(package->row_table_base, 0x586E0u);
}

TEST_F(BuildPackageEndToEnd, GemmSmoke) {
  auto const workload = testing::gemm_smoke(64);
  zelvor::log::Capture const capture("txu_codegen::package=info,off");
  auto const package = build_package(workload.graph, config(workload.config));
  ASSERT_TRUE(package) << package.error().message();
  auto const phases = phase_events(capture.events());
  // There must be exactly one finished event for each phase in the phase list.
  EXPECT_EQ(phases.size(), package_phases().size());
  expect_sound_package(package->application);
  ASSERT_EQ(package->outputs.size(), 1u);
  // The graph's single output is bound with index 0.
  EXPECT_EQ(package->outputs[0].binding, "output.0");
  // Physical tile 2 runs logical tile 1.
  EXPECT_EQ(package->application.tiles[2].physical_tile, 2u);
}

std::vector<std::uint8_t> file_bytes(const txu_package::Application& application, const std::filesystem::path& path) {
  EXPECT_TRUE(application.write_file(path));
  auto const read = txu_package::Application::read_file(path);
  EXPECT_TRUE(read);
  if (read) {
    EXPECT_EQ(*read, application);
  }
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(BuildPackageEndToEnd, FileIsByteIdenticalForAnyWorkerCountAndCacheState) {
  auto const workload = testing::gemm_smoke(64);
  std::filesystem::path const directory = testing::TemporaryKernelCache::use();
  // A failed build yields an empty Application, so the byte comparisons below fail instead of the
  // test crashing.
  auto const build = [&] {
    auto package = build_package(workload.graph, config(workload.config));
    EXPECT_TRUE(package) << package.error().message();
    return package ? std::move(package->application) : txu_package::Application{};
  };
  auto const warm = file_bytes(build(), directory / "warm.pkg");
  std::vector<std::uint8_t> single;
  {
    // Caps TBB at one thread until the end of this block, so this build runs its parallel work
    // serially.
    tbb::global_control const one(tbb::global_control::max_allowed_parallelism, 1);
    single = file_bytes(build(), directory / "single.pkg");
  }
  EXPECT_TRUE(warm == single);

  // A cold cache of its own.
  std::filesystem::path const cold_cache = directory / "cold";
  // The previous cache setting is saved so it can be restored; later builds in this test then
  // return to the temporary cache.
  std::string const previous = std::getenv("TXU_KERNEL_CACHE");
  ::setenv("TXU_KERNEL_CACHE", cold_cache.c_str(), 1);
  auto const cold = file_bytes(build(), directory / "cold.pkg");
  ::setenv("TXU_KERNEL_CACHE", previous.c_str(), 1);
  // The new directory must exist afterwards, which shows that the cold build really used the empty
  // cache.
  EXPECT_TRUE(std::filesystem::exists(cold_cache));
  EXPECT_TRUE(warm == cold);
  // Two empty files would compare equal, so the contents must also be shown to be non-empty.
  EXPECT_FALSE(warm.empty());

  // The schema tool reads the file when it is installed.
  if (std::system("command -v capnp > /dev/null 2>&1") == 0) {
    std::filesystem::path const schema =
        testing::device_directory().parent_path() / "src" / "txu_package" / "application.capnp";
    std::string const command =
        "capnp decode " + schema.string() + " Application < " + (directory / "warm.pkg").string() + " > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
}

TEST_F(BuildPackageEndToEnd, MlpSmokeTakesTheImprovedExchangePlacementWhateverTheWorkerCount) {
  auto const workload = testing::mlp_smoke(64);
  std::filesystem::path const directory = testing::TemporaryKernelCache::use();
  std::vector<std::uint8_t> parallel;
  {
    zelvor::log::Capture const capture("txu_codegen::package=info,off");
    auto const package = build_package(workload.graph, config(workload.config));
    ASSERT_TRUE(package) << package.error().message();
    auto const events = capture.events();
    // Finds the first finalist evaluation. Its innermost span must be the phase span, so the
    // evaluation ran inside a phase.
    auto const evaluated = std::ranges::find(events, std::string("evaluated exchange placement finalist"),
                                             &zelvor::log::CapturedEvent::message);
    ASSERT_NE(evaluated, events.end());
    EXPECT_EQ(evaluated->field("accepted"), "true");
    EXPECT_EQ(evaluated->spans.back(), "txu_codegen.package.phase");
    expect_sound_package(package->application);
    parallel = file_bytes(package->application, directory / "parallel.pkg");
  }
  // Stays in force until the test ends, so the second build runs with a single thread.
  tbb::global_control const one(tbb::global_control::max_allowed_parallelism, 1);
  auto const single = build_package(workload.graph, config(workload.config));
  ASSERT_TRUE(single) << single.error().message();
  // The parallel build and the single-threaded build must write the same bytes.
  EXPECT_TRUE(parallel == file_bytes(single->application, directory / "single.pkg"));
}

// Runs `work` on a thread of its own and, when it has not finished within `limit`, fails by ending
// the process: a wait that cannot finish would otherwise hold the test until the runner kills it.
template <class Work>
void finishes_within(std::chrono::seconds limit, Work&& work) {
  // The packaged task carries both the result and any exception of `work` to the future.
  std::packaged_task<void()> task(std::forward<Work>(work));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "still waiting after %lld s\n", static_cast<long long>(limit.count()));
    // _Exit ends the process without unwinding. Returning instead would destroy a thread that can
    // still be joined, which calls std::terminate.
    std::_Exit(EXIT_FAILURE);
  }
  runner.join();
  // Rethrows any exception that `work` raised.
  done.get();
}

// Builds run from inside every worker of the pool they use, as a caller running on a pool does:
// every wait of the build is one its thread takes part in, so the builds finish with one worker
// as with more, and give the package a build from outside the pool gives.
TEST_F(BuildPackageEndToEnd, BuildsFromInsideEveryWorkerOfTheirPool) {
  auto const workload = testing::mlp_smoke(64);
  std::filesystem::path const directory = testing::TemporaryKernelCache::use();
  auto const outside = build_package(workload.graph, config(workload.config));
  ASSERT_TRUE(outside) << outside.error().message();
  auto const expected = file_bytes(outside->application, directory / "outside.pkg");
  // Repeats the test with a pool of one worker and then a pool of two.
  for (std::size_t const threads : {1, 2}) {
    auto pool = zelvor::WorkerPool::create(threads, nullptr);
    ASSERT_TRUE(pool) << pool.error();
    // The planning pool is created lazily and holds a single worker.
    mid::planner::PlanningPool planning([] { return mid::planner::create_planning_pool(1); });
    // One slot per build, so concurrent builds never write to the same element.
    std::vector<std::optional<txu_package::Application>> built(threads);
    finishes_within(std::chrono::seconds(240), [&] {
      (*pool)->parallel_for(threads, [&](std::size_t i) {
        auto package = build_package(workload.graph, config(workload.config), **pool, planning);
        EXPECT_TRUE(package) << package.error().message();
        if (package) built[i] = std::move(package->application);
      });
    });
    for (std::size_t i = 0; i < threads; ++i) {
      ASSERT_TRUE(built[i]) << threads << " workers, build " << i;
      // Every build from inside the pool must match the build made from outside it, byte for byte.
      EXPECT_TRUE(file_bytes(*built[i], directory / fmt::format("inside-{}-{}.pkg", threads, i)) == expected)
          << threads << " workers, build " << i;
    }
  }
}

}  // namespace
}  // namespace txu_codegen::package

namespace txu_codegen::package {
namespace {

// Assembly of hand-made programs with the compiled runtime alone.
class PackageAssemblyObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::sdk_available()) GTEST_SKIP() << "the stand-in SDK has not been built";
    testing::TemporaryKernelCache::use();
  }

  // Builds the runtime and kernel objects with their own phase run, then feeds them to
  // build_package_from_objects with a fresh, empty cache.
  static std::expected<BuiltApplication, PackageBuildError> assemble(const low::LowProgram& program, bool profiling) {
    PackageConfig config{testing::sdk_toolchain(), testing::device_directory() / "static_runtime.S",
                         testing::device_directory(), mid::PipelineConfig(program.graph->tile_count)};
    // The profiling setting is applied before the build is created, so both the compile run and
    // the assembly see it.
    config.pipeline.profiling = profiling;
    ZELVOR_TRY_ASSIGN(PackageBuild compiled,
                      PackageBuild::of_program(program, config, zelvor::WorkerPool::shared_default()));
    // Only CompileRuntime through CompileKernels run here; they fill the objects and kernels that
    // are dereferenced below.
    ZELVOR_TRY(run_package_phases(compiled, PhaseId::CompileRuntime, PhaseId::CompileKernels));
    exchange::reuse::ExchangeScheduleCache cache;
    return build_package_from_objects(program, config, *compiled.objects, *compiled.kernels, cache);
  }
};

bool has_symbol(const txu_package::Application& application, std::string_view name) {
  return std::ranges::any_of(application.debug_symbols, [&](const auto& symbol) { return symbol.name == name; });
}

TEST_F(PackageAssemblyObjects, HalfwordCopiesWithoutExchangesInputsOrOutputs) {
  // A 64-tile program with a single copy between two blocks, added to logical tile 1.
  place::testing::LowProgramBuilder b(64);
  auto const source = b.block(1, 64);
  auto const destination = b.block(1, 64);
  b.add(1, b.copy(source, destination, 6));
  auto const program = b.build();
  // The same program is assembled once without profiling and once with it.
  for (bool const profiling : {false, true}) {
    auto const built = assemble(program, profiling);
    ASSERT_TRUE(built) << "profiling " << profiling << ": " << built.error().message();
    const auto& application = built->application;
    EXPECT_EQ(built->row_table_base, 0x586E0u);
    // The program has no exchanges, so there are no exchange phases.
    EXPECT_TRUE(built->phases.empty());
    // The copy routines are linked whether or not profiling is on, while the barrier and patch
    // routines never are.
    for (const char* name :
         {"zelvor_static_copy_u16", "zelvor_static_copy_u32", "zelvor_copy_u64", "zelvor_copy_strided_u64"}) {
      EXPECT_TRUE(has_symbol(application, name)) << name;
    }
    for (const char* name : {"zelvor_static_worker_barrier", "zelvor_static_patch_row", "zelvor_static_patch_word"}) {
      EXPECT_FALSE(has_symbol(application, name)) << name;
    }
    // The cycle sampler is linked only when profiling.
    EXPECT_EQ(has_symbol(application, "zelvor_static_sample_cycle"), profiling);
    // The profile counters are read through host runs even without inputs or outputs.
    EXPECT_EQ(has_symbol(application, "zelvor_static_host_run"), profiling);
    std::vector<std::string> outputs;
    for (const auto& binding : application.outputs) outputs.push_back(binding.name);
    if (profiling) {
      // The three profile outputs come before the completion output.
      EXPECT_THAT(outputs, ElementsAre("profile.start-cycle", "profile.cycles", "profile.end-cycle", "completion"));
      // Physical tile 2 runs logical tile 1, whose copy is one profiled step.
      auto const plan = std::ranges::find(application.profile_tiles, 2u, &txu_package::TileProfilePlan::tile);
      ASSERT_NE(plan, application.profile_tiles.end());
      ASSERT_EQ(plan->steps.size(), 1u);
      EXPECT_EQ(plan->steps[0].kind_name, "zelvor_static_copy_u16");
    } else {
      EXPECT_THAT(outputs, ElementsAre("completion"));
      // Without profiling there is no tile profile plan at all.
      EXPECT_TRUE(application.profile_tiles.empty());
    }
    EXPECT_TRUE(application.inputs.empty());
    expect_sound_package(application);
  }
}

}  // namespace
}  // namespace txu_codegen::package

namespace txu_codegen::package {
namespace {

// Reuses the end-to-end setup and config.
class DiagnosticPackageEndToEnd : public BuildPackageEndToEnd {};

TEST_F(DiagnosticPackageEndToEnd, StopsAfterEveryOperatorAndIsNeverProfiled) {
  auto workload = testing::gemm_smoke(64);
  // Profiling is requested here to show that the diagnostic build turns it off.
  workload.config.profiling = true;
  zelvor::log::Capture const capture("txu_codegen::package=debug,off");
  auto const package = build_diagnostic_package(workload.graph, config(workload.config));
  ASSERT_TRUE(package) << package.error().message();
  for (const auto& binding : package->application.outputs)
    EXPECT_FALSE(binding.name.starts_with("profile.")) << binding.name;
  EXPECT_TRUE(package->application.profile_tiles.empty());
  ASSERT_FALSE(package->checkpoints.empty());
  // The breakpoint values alternate with the checkpoint index, starting at 0.
  for (std::size_t i = 0; i < package->checkpoints.size(); ++i) EXPECT_EQ(package->checkpoints[i].breakpoint, i % 2);
  ASSERT_EQ(package->inputs.size(), 2u);
  EXPECT_EQ(package->inputs[0].binding, "left");
  // No event's outermost span is the one that build_package opens.
  for (const auto& event : capture.events())
    EXPECT_TRUE(event.spans.empty() || event.spans.front() != "txu_codegen.package.build");

  graph::ComputeGraph const empty;
  // An empty graph still builds, and yields no checkpoints and no inputs.
  auto const nothing = build_diagnostic_package(empty, config(mid::PipelineConfig(64)));
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_TRUE(nothing->checkpoints.empty());
  EXPECT_TRUE(nothing->inputs.empty());
}

}  // namespace
}  // namespace txu_codegen::package
