// The last step of the compile road: the workload's runner on the loaded device, chosen by the
// workload and --diagnostic-run. Also what the road keeps of a package build.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "brakkel/arguments.hpp"
#include "brakkel/run_settings.hpp"
#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/exchange/schedule_snapshot.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/package/diagnostic_checkpoints.hpp"
#include "txu_codegen/package/diagnostic_tensor.hpp"
#include "txu_codegen/package/package_config.hpp"
#include "txu_package/application.hpp"
#include "txu_runtime/runtime.hpp"
#include "zelvor/error.hpp"

namespace brakkel {

// What the test driver reads of a compiled package: the application, the tensor descriptions of
// the graph inputs and outputs, the precision of every graph value and the exchange schedule.
struct BuiltPackage {
  txu_package::Application application;
  std::vector<txu_codegen::package::DiagnosticTensor> inputs;
  std::vector<txu_codegen::package::DiagnosticTensor> outputs;
  std::map<txu_codegen::graph::ValueId, txu_codegen::mid::layout::Precision> precisions;
  txu_codegen::exchange::ExchangeScheduleSnapshot exchange_schedule;
  std::vector<txu_codegen::exchange::PhysicalExchangePhase> exchange_phases;  // in phase order
};

// What the diagnostic run reads of a diagnostic package: the application, the input
// descriptions, the precision of every graph value and the checkpoints in program order.
struct BuiltDiagnosticPackage {
  txu_package::Application application;
  std::vector<txu_codegen::package::DiagnosticTensor> inputs;
  std::map<txu_codegen::graph::ValueId, txu_codegen::mid::layout::Precision> precisions;
  std::vector<txu_codegen::package::DiagnosticCheckpoint> checkpoints;
};

// Compiles the graph into a diagnostic package (--diagnostic-run).
zelvor::Result<BuiltDiagnosticPackage> build_diagnostic_package(const txu_codegen::graph::ComputeGraph& graph,
                                                                const txu_codegen::package::PackageConfig& config);

// Compiles the graph into a package.
zelvor::Result<BuiltPackage> build_compiled_package(const txu_codegen::graph::ComputeGraph& graph,
                                                    const txu_codegen::package::PackageConfig& config);

// The objects of the compile road that the runners read.
struct RoadState {
  txu_codegen::graph::ComputeGraph graph;
  std::optional<BuiltPackage> compiled;  // none under --reuse-package
  std::optional<BuiltDiagnosticPackage> diagnostic;  // with --diagnostic-run
};

// Runs the workload's runner; every workload but "diagnostic" without --diagnostic-run.
zelvor::Result<void> dispatch_workload(const Arguments& arguments, const RunSettings& settings, const RoadState& road,
                                       const txu_runtime::Runtime& runtime,
                                       const txu_package::Application& application);

}  // namespace brakkel
