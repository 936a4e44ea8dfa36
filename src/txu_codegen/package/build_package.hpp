// The entries of the compiler: a compute graph and package settings in, a compiled (or
// diagnostic) package out, built as a fixed sequence of timed phases.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/exchange/schedule_snapshot.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/package/diagnostic_checkpoints.hpp"
#include "txu_codegen/package/diagnostic_tensor.hpp"
#include "txu_codegen/package/package_assembly.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/package/package_config.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::package {

struct CompiledPackage {
  txu_package::Application application;   // validated
  std::vector<DiagnosticTensor> inputs;   // one per program input, named after it
  std::vector<DiagnosticTensor> outputs;  // one per graph output, bound as "output.{}"
  std::vector<exchange::PhysicalExchangePhase> phases;
  exchange::ExchangeScheduleSnapshot snapshot;
  std::map<graph::ValueId, mid::layout::Precision> precisions;
  std::uint32_t row_table_base = 0;
};

struct DiagnosticPackage {
  txu_package::Application application;
  std::vector<DiagnosticTensor> inputs;
  std::vector<DiagnosticCheckpoint> checkpoints;  // one per stop, in program order
  std::vector<exchange::PhysicalExchangePhase> phases;
  exchange::ExchangeScheduleSnapshot snapshot;
  std::map<graph::ValueId, mid::layout::Precision> precisions;
  std::uint32_t row_table_base = 0;
};

// The assembled application with the selected finalist's work program.
struct PackageArtifacts {
  BuiltApplication built;
  low::LowProgram program;
};

// The common pipeline: the tile-count check, then the phases from "lower_mid" to
// "assemble_application". `diagnostic` projects checkpoints and turns profiling off.
std::expected<PackageArtifacts, PackageBuildError> build_package_artifacts(const graph::ComputeGraph& graph,
                                                                           const PackageConfig& config,
                                                                           bool diagnostic);

// Builds the compiled package inside the span "txu_codegen.package.build": every phase, up to
// "describe_package".
std::expected<CompiledPackage, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                const PackageConfig& config);

// Builds the package whose tiles stop after every semantic operator, with the checkpoints that
// describe each stop.
std::expected<DiagnosticPackage, PackageBuildError> build_diagnostic_package(const graph::ComputeGraph& graph,
                                                                             const PackageConfig& config);

}  // namespace txu_codegen::package
