// The program's entry and its compile road.
#include "brakkel/entry.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brakkel/device_run.hpp"
#include "brakkel/error_report.hpp"
#include "brakkel/exchange_inspection.hpp"
#include "brakkel/exchange_replay.hpp"
#include "brakkel/exchange_stress/phase_replay.hpp"
#include "brakkel/exchange_stress_road.hpp"
#include "brakkel/option_checks.hpp"
#include "brakkel/option_groups.hpp"
#include "brakkel/run_settings.hpp"
#include "brakkel/start.hpp"
#include "brakkel/workload_dispatch.hpp"
#include "brakkel/workload_graph.hpp"
#include "txu_codegen/mid/planner/planning_pool.hpp"
#include "txu_driver/error.hpp"
#include "txu_elf/toolchain.hpp"
#include "txu_package/application.hpp"
#include "zelvor/try.hpp"
#include "zelvor/unique_fd.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel {
namespace {

// Flushes after each line so the line is out before any later output or an error report that
// follows.
void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Opens the file read-only with close-on-exec; on failure the OS error text gets the context "open
// <path>". On success the descriptor is moved into `Application::read`, and any error from it is
// lifted into a `zelvor::Error`.
zelvor::Result<txu_package::Application> read_package(const std::filesystem::path& path) {
  zelvor::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return std::unexpected(
        zelvor::Error(txu_driver::os_error_text(errno)).context(fmt::format("open {}", path.string())));
  }
  ZELVOR_TRY_ASSIGN(auto application, zelvor::lift(txu_package::Application::read(std::move(file))));
  return application;
}

// The device part of the compile road: configuration and bootloader, lock, load, the workload's
// runner, whose host work runs on `pool`. The runtime and then the lock are released before the
// result is returned.
zelvor::Result<void> run_on_device(const DeviceOptions& device, const RunnerOptions& runner,
                                   const RunSettings& settings, const RoadState& road,
                                   const txu_package::Application& application, zelvor::WorkerPool& pool) {
  ZELVOR_TRY_ASSIGN(auto configuration, read_configuration(device.configuration));
  ZELVOR_TRY_ASSIGN(auto bootloader, read_bootloader(settings.bootloader));
  ZELVOR_TRY_ASSIGN(auto lock, lock_device(device.device_lock));
  // Diagnostic workloads load with mark 0; every other workload loads with the package's
  // `host_exchange.startup_mark`.
  std::uint32_t const load_mark = runner.workload == Workload::Diagnostic ? 0 : application.host_exchange.startup_mark;
  zelvor::Result<void> result;
  {
    ZELVOR_TRY_ASSIGN(auto runtime,
                      open_and_load_once(device.device, configuration, application, bootloader, load_mark));
    // A Diagnostic workload whose diagnostic runner is disabled only waits for completion, bounded
    // by `timeout_seconds`; every other case goes through the workload's runner.
    if (runner.workload == Workload::Diagnostic && !runner.diagnostic.enabled) {
      result = diagnose_completion(runtime.device(), application, device.timeout_seconds);
    } else {
      result = dispatch_workload(runner, settings, road, runtime, application, pool);
    }
  }
  // Any error from closing the lock is ignored, so the run's own result is what gets returned.
  if (lock) (void)lock->close();
  return result;
}

// Order: build the workload, then the package (unless it is reused), then the optional schedule
// export or phase replay, then read the package file back for inspection or a device run.
zelvor::Result<void> compile_road(const Arguments& arguments, const RunSettings& settings, zelvor::WorkerPool& pool,
                                  txu_codegen::mid::planner::PlanningPool& planning) {
  ZELVOR_TRY_ASSIGN(auto workload, build_workload(arguments.workload, shape_options(arguments),
                                                  compiler_options(arguments), settings));
  ZELVOR_TRY_ASSIGN(auto kernel_directory, kernel_source_directory(settings.runtime_source));
  txu_codegen::package::PackageConfig config{.toolchain = txu_elf::Toolchain::from_sdk(arguments.sdk),
                                             .runtime_source = settings.runtime_source,
                                             .kernel_directory = kernel_directory,
                                             .pipeline = workload.pipeline};
  // Only the graph is filled at first; `compiled` or `diagnostic` is set only after its package is
  // built and written to `arguments.package`.
  RoadState road{.graph = std::move(workload.graph), .compiled = std::nullopt, .diagnostic = std::nullopt};
  if (arguments.diagnostic_run) {
    ZELVOR_TRY_ASSIGN(auto diagnostic,
                      zelvor::lift(txu_codegen::package::build_diagnostic_package(road.graph, config, pool, planning)));
    ZELVOR_TRY(write_package(diagnostic.application, arguments.package));
    road.diagnostic = std::move(diagnostic);
  } else if (!arguments.reuse_package) {
    ZELVOR_TRY_ASSIGN(auto compiled,
                      zelvor::lift(txu_codegen::package::build_package(road.graph, config, pool, planning)));
    ZELVOR_TRY(write_package(compiled.application, arguments.package));
    road.compiled = std::move(compiled);
  }
  if (arguments.export_exchange_schedule) {
    ZELVOR_TRY_ASSIGN(auto line,
                      export_exchange_schedule(road.compiled->snapshot, *arguments.export_exchange_schedule));
    print_line(line);
    // Exporting alone ends the road here; with a replay phase also requested, the replay below
    // still runs after the printed line.
    if (!arguments.exchange_replay_phase) return {};
  }
  // A phase replay returns its own result and never reaches the package read or the device run.
  if (arguments.exchange_replay_phase) {
    ZELVOR_TRY_ASSIGN(auto replay,
                      exchange_stress::build_phase_replay(road.compiled->phases,
                                                          static_cast<std::size_t>(*arguments.exchange_replay_phase),
                                                          config.toolchain, settings.runtime_source));
    return execute_exchange_replay(arguments, replay, settings.bootloader);
  }
  // The package is always re-read from its file, so inspection and the device run see the same
  // bytes whether they were just written or reused.
  ZELVOR_TRY_ASSIGN(auto application, read_package(arguments.package));
  // Inspection prints the exchange rows and stops before the device is touched.
  if (arguments.inspect_exchanges) {
    ZELVOR_TRY_ASSIGN(auto text, inspect_exchange_rows(application, arguments.inspect_exchange_tile));
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return {};
  }
  ZELVOR_TRY(run_on_device(device_options(arguments), runner_options(arguments), settings, road, application, pool));
  // This success line is printed only after the device run returns without error; the tile count
  // comes from the package that was read back.
  print_line(
      fmt::format("package={} tiles={} hardwareTest=PASS", arguments.package.string(), application.tiles.size()));
  return {};
}

}  // namespace

// Arguments are checked and settings derived before any road is chosen. Exchange stress is
// dispatched first and does not use the shared worker pool fetched below.
zelvor::Result<void> run(const Arguments& arguments) {
  ZELVOR_TRY(check_arguments(arguments));
  ZELVOR_TRY_ASSIGN(auto settings, derive_run_settings(arguments));
  if (arguments.workload == Workload::ExchangeStress) {
    return run_exchange_stress(arguments, settings);
  }
  // The one worker pool of the run: the compile's parallel steps (planning runs on the planner's
  // own pool), the replay's scheduling and the host references and checks of the runners use it.
  zelvor::WorkerPool& pool = zelvor::WorkerPool::shared_default();
  // Replaying a schedule skips the compile road entirely.
  if (arguments.replay_exchange_schedule) return replay_exchange_schedule(arguments, settings, pool);
  return compile_road(arguments, settings, pool, txu_codegen::mid::planner::PlanningPool::process());
}

// Returns 0 on success; otherwise the error is rendered by `report_error`, and the status it
// returns becomes the exit status.
int main(std::span<const std::string> arguments) {
  Arguments const parsed = start(arguments);
  auto result = run(parsed);
  if (result) return 0;
  return report_error(result.error());
}

}  // namespace brakkel
