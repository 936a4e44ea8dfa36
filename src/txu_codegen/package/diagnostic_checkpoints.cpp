// Diagnostic checkpoints and their tensor events.
#include "txu_codegen/package/diagnostic_checkpoints.hpp"

#include <utility>

#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

namespace {

constexpr std::string_view log_target = "txu_codegen::package";

// Returns before any debug strings are built when Debug logging is off for this target.
void report_tensor(graph::OperationId operation, const DiagnosticTensor& tensor) {
  if (!zelvor::log::enabled(zelvor::log::Level::Debug, log_target)) return;
  // Only the first shard describes order, memory class and extents; a tensor without shards logs
  // "none" for all three.
  const DiagnosticShard* first = tensor.shards.empty() ? nullptr : &tensor.shards.front();
  std::string const none = "none";
  zelvor::log::event(
      zelvor::log::Level::Debug, log_target, "recorded diagnostic tensor",
      {{"operation", operation.index},
       {"value", tensor.value.index},
       {"shape", zelvor::debug_string(tensor.shape)},
       {"precision", zelvor::debug_string(tensor.precision)},
       {"shards", tensor.shards.size()},
       {"order", first != nullptr ? zelvor::debug_string(first->storage.format.layout.order) : none},
       {"memory_class", first != nullptr ? zelvor::debug_string(first->storage.format.layout.memory_class) : none},
       {"first_extents", first != nullptr ? zelvor::debug_string(first->extents) : none}});
}

}  // namespace

// Builds one checkpoint per entry of the graph's operation results, in that container's iteration
// order; the first tensor that fails ends the call, and the checkpoints built so far are
// discarded.
std::expected<std::vector<DiagnosticCheckpoint>, PackageBuildError> diagnostic_checkpoints(
    const low::LowProgram& program, const low::PlacedAddresses& addresses, const txu_exchange::Topology& topology) {
  const auto& results = program.graph->operation_results;
  std::vector<DiagnosticCheckpoint> checkpoints;
  checkpoints.reserve(results.size());
  for (const auto& [operation, values] : results) {
    DiagnosticCheckpoint checkpoint;
    checkpoint.operation = operation;
    // The device stops once per entry, breakpoints alternating over every entry.
    checkpoint.breakpoint = static_cast<std::uint8_t>(checkpoints.size() % 2);
    checkpoint.tensors.reserve(values.size());
    for (mid::MidValueId const value : values) {
      // On failure this returns the error at once, so a checkpoint is never left with only some of
      // its tensors.
      ZELVOR_TRY_ASSIGN(auto tensor, diagnostic_tensor(program, addresses, topology, value, std::nullopt));
      checkpoint.tensors.push_back(std::move(tensor));
    }
    // Logging waits until every tensor of the checkpoint is built, so nothing is logged for a
    // checkpoint that failed.
    for (const DiagnosticTensor& tensor : checkpoint.tensors) report_tensor(operation, tensor);
    checkpoints.push_back(std::move(checkpoint));
  }
  return checkpoints;
}

}  // namespace txu_codegen::package
