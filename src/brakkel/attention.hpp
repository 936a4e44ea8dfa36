// The attention workloads: the smoke check of exact attention on random binary16 inputs against a
// 32-bit host reference, and the projected SigLIP attention benchmark with uniform inputs whose
// every output element has one known value.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "brakkel/diagnostic/shard_elements.hpp"
#include "txu_codegen/package/diagnostic_tensor.hpp"
#include "txu_package/application.hpp"
#include "txu_runtime/runtime.hpp"
#include "zelvor/error.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel {

// The host reference of query row `r` of batch `b` of the smoke workload: its 72 output columns.
std::array<float, 72> attention_smoke_reference(std::uint32_t b, std::uint32_t r);

// (first row, row count) of partition `p` of the 17 query rows split over `partitions` tiles.
std::pair<std::uint32_t, std::uint32_t> attention_query_partition(std::uint32_t partitions, std::uint32_t p);

// The run input of the smoke workload: query, key and value bytes back to back; also the number
// of query partitions.
struct AttentionSmokeInput {
  std::vector<std::uint8_t> run_input;
  std::uint32_t partitions = 0;
};
zelvor::Result<AttentionSmokeInput> attention_smoke_input(const txu_package::Application& application);

struct AttentionCheck {
  std::uint64_t checks = 0;
  float maximum_error = 0.0F;
  double rms_error = 0.0;
};
// Compares "output.0" of the smoke workload with the host reference.
zelvor::Result<AttentionCheck> check_attention_smoke(const txu_package::Application& application,
                                                     std::span<const std::uint8_t> host_output,
                                                     std::uint32_t partitions);

zelvor::Result<void> run_attention_smoke(const txu_runtime::Runtime& runtime,
                                         const txu_package::Application& application, std::uint64_t clock_hz,
                                         std::uint64_t timeout_seconds,
                                         const std::optional<std::filesystem::path>& profile);

// Compares every output element of the projected benchmark with expected_projection_value(heads
// x 72); returns the number of checks and the largest error.
zelvor::Result<std::pair<std::uint64_t, float>> check_projected_attention(const txu_package::Application& application,
                                                                          std::span<const std::uint8_t> host_output,
                                                                          std::uint32_t batch, std::uint32_t heads);

// The host images of the projected benchmark: "input" filled with 1.0 (run input), then
// "query.weight", "key.weight" and "value.weight" filled with binary16(1 / dimension) (initialize
// input). A binding that one of `descriptions` names gets its logical elements only and keeps its
// padding zero, as the compiled GEMMs expect of host data: a padded inner dimension then adds
// nothing to the projections. A binding without a description (a reused package) is filled whole.
struct ProjectionImages {
  std::vector<std::uint8_t> initialize_input;
  std::vector<std::uint8_t> run_input;
};
using DescriptionShardElements = zelvor::Result<std::vector<diagnostic::ShardElement>> (*)(
    const txu_codegen::package::DiagnosticTensor&, const txu_codegen::package::DiagnosticShard&);
zelvor::Result<ProjectionImages> projected_attention_images(
    const txu_package::Application& application, std::uint32_t dimension,
    std::span<const txu_codegen::package::DiagnosticTensor> descriptions, DescriptionShardElements shard_elements,
    zelvor::WorkerPool& pool);

// `descriptions` are the compiled package's input descriptions, empty under --reuse-package. The
// host work runs on `pool`.
zelvor::Result<void> run_projected_attention_benchmark(
    const txu_runtime::Runtime& runtime, const txu_package::Application& application,
    std::span<const txu_codegen::package::DiagnosticTensor> descriptions, std::uint32_t batch, std::uint32_t heads,
    std::uint64_t clock_hz, std::uint64_t timeout_seconds, const std::optional<std::filesystem::path>& profile,
    zelvor::WorkerPool& pool);

}  // namespace brakkel
