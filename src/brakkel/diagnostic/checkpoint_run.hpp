// The diagnostic checkpoint run: a diagnostic package's "run" call streamed with a poll step that,
// each time every tile has stopped at the next checkpoint, reads a sample of the recorded tensors
// from tile memory, compares it with the host references, prints one line and resumes the tiles.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "brakkel/diagnostic/host_tensor.hpp"
#include "brakkel/diagnostic/shard_elements.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/package/diagnostic_checkpoints.hpp"
#include "txu_codegen/package/diagnostic_tensor.hpp"
#include "txu_driver/device.hpp"
#include "txu_package/application.hpp"
#include "txu_runtime/runtime.hpp"
#include "zelvor/error.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel::diagnostic {

// The word that, written over a stopped tile's breakpoint, lets it go on.
inline constexpr std::uint32_t resume_word = 0x19E00000;
// Mismatches listed per tensor.
inline constexpr std::size_t listed_mismatches = 16;

using ShardElementsOf = std::function<zelvor::Result<std::vector<ShardElement>>(
    const txu_codegen::package::DiagnosticTensor&, const txu_codegen::package::DiagnosticShard&)>;

// What a checkpoint run reads of a diagnostic package.
struct CheckpointPackage {
  const txu_package::Application& application;
  std::span<const txu_codegen::package::DiagnosticTensor> inputs;
  const PrecisionMap& precisions;
  std::span<const txu_codegen::package::DiagnosticCheckpoint> checkpoints;
};

// The state the poll step works on; only `service_checkpoint` changes it.
struct CheckpointRunState {
  const txu_package::Application& application;
  std::span<const txu_codegen::package::DiagnosticCheckpoint> checkpoints;
  const ValueMap& values;
  ShardElementsOf shard_elements;
  std::size_t sample_limit = 256;
  float atol = 0.03F;
  float rtol = 0.03F;
  std::size_t completed = 0;     // checkpoints serviced; the index of the next one
  bool release_pending = false;  // resumed, not yet seen leaving the stop
};

// One poll step: services the next checkpoint once every tile has stopped at it, else does
// nothing. Prints "checkpoint={} operation={} tensors={} samples={} maximumAbsoluteError={:.6}".
zelvor::Result<void> service_checkpoint(const txu_driver::Device& device, CheckpointRunState& state);

// floor(i × (n - 1) / (k - 1)) for i = 0 .. k - 1 (just 0 when k is 1), ascending; for 1 <= k < n.
std::vector<std::size_t> sample_indices(std::size_t n, std::size_t k);

// The whole run on a device with the package loaded: host references, "initialize" with weights,
// "run" serviced checkpoint by checkpoint, the start mark, completion, and the result line
// "diagnosticCheckpoints={} sampleLimit={} numericalTest=PASS". The host references are computed
// on `pool`.
zelvor::Result<void> run(const txu_runtime::Runtime& runtime, const txu_codegen::graph::ComputeGraph& graph,
                         const CheckpointPackage& package, std::size_t sample_limit, std::chrono::seconds timeout,
                         float atol, float rtol, ShardElementsOf shard_elements, zelvor::WorkerPool& pool);

}  // namespace brakkel::diagnostic
