// The checkpoints of a diagnostic package: one per entry of the tile graph's per-operation result
// list, in program order, with the breakpoint every tile stops with there and where the
// operation's results lie.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/low/placed_addresses.hpp"
#include "txu_codegen/package/diagnostic_tensor.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_codegen::package {

struct DiagnosticCheckpoint {
  std::vector<DiagnosticTensor> tensors;  // one per result value, in result order, without binding
  graph::OperationId operation;
  std::uint8_t breakpoint = 0;  // 0 or 1, alternating from 0

  friend bool operator==(const DiagnosticCheckpoint&, const DiagnosticCheckpoint&) = default;
};

// One checkpoint per per-operation result entry, in order, breakpoint = its position mod 2, so
// that the k-th checkpoint describes the k-th stop of the tile programs; a result without shards
// is described with an empty shard list. DEBUG "recorded diagnostic tensor" per tensor.
std::expected<std::vector<DiagnosticCheckpoint>, PackageBuildError> diagnostic_checkpoints(
    const low::LowProgram& program, const low::PlacedAddresses& addresses, const txu_exchange::Topology& topology);

}  // namespace txu_codegen::package
