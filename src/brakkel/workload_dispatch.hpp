// The last step of the compile road: the workload's runner on the loaded device, chosen by the
// workload and --diagnostic-run.
#pragma once

#include <optional>

#include "brakkel/option_groups.hpp"
#include "brakkel/run_settings.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/package/build_package.hpp"
#include "txu_package/application.hpp"
#include "txu_runtime/runtime.hpp"
#include "zelvor/error.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel {

// The objects of the compile road that the runners read.
struct RoadState {
  txu_codegen::graph::ComputeGraph graph;
  std::optional<txu_codegen::package::CompiledPackage> compiled;      // none under --reuse-package
  std::optional<txu_codegen::package::DiagnosticPackage> diagnostic;  // only with --diagnostic-run
};

// Runs the workload's runner; every workload but "diagnostic" without --diagnostic-run. The
// runners' host work runs on `pool`.
zelvor::Result<void> dispatch_workload(const RunnerOptions& options, const RunSettings& settings, const RoadState& road,
                                       const txu_runtime::Runtime& runtime, const txu_package::Application& application,
                                       zelvor::WorkerPool& pool);

}  // namespace brakkel
