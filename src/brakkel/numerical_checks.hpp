// The GEMM and MLP smoke checks of a compiled package: host inputs packed through the package's
// tensor descriptions, one run on the device, and the logical F16 output compared with the exact
// GEMM product or the host reference.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "brakkel/diagnostic/host_tensor.hpp"
#include "brakkel/diagnostic/shard_elements.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/package/diagnostic_tensor.hpp"
#include "txu_package/application.hpp"
#include "txu_runtime/runtime.hpp"
#include "zelvor/error.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel {

using txu_codegen::package::DiagnosticTensor;

// The (logical index, byte offset) pairs of one stored shard of a package's tensor description.
zelvor::Result<std::vector<diagnostic::ShardElement>> description_shard_elements(
    const DiagnosticTensor& description, const txu_codegen::package::DiagnosticShard& shard);

// Compares the output "output.0" of `host_output` with `expected` through its description.
zelvor::Result<float> verify_logical_f16_output(std::span<const txu_package::Binding> outputs,
                                                const DiagnosticTensor& description,
                                                std::span<const std::uint8_t> host_output, float absolute_tolerance,
                                                float relative_tolerance, std::span<const float> expected,
                                                zelvor::WorkerPool& pool);

// The GEMM smoke workloads: closed-form inputs, exact comparison; prints
// "gemmNumericalChecks={} numericalTest=PASS". The host work runs on `pool`.
zelvor::Result<void> run_gemm(const txu_runtime::Runtime& runtime, const txu_package::Application& application,
                              std::span<const DiagnosticTensor> inputs, std::span<const DiagnosticTensor> outputs,
                              std::uint64_t timeout_seconds, zelvor::WorkerPool& pool);

// Gaussian inputs, the host reference of the whole graph, one device run and the comparison;
// returns the host output bytes and the largest absolute error. The host work runs on `pool`.
zelvor::Result<std::pair<std::vector<std::uint8_t>, float>> run_reference(
    const txu_runtime::Runtime& runtime, const txu_package::Application& application,
    const txu_codegen::graph::ComputeGraph& graph, std::span<const DiagnosticTensor> inputs,
    std::span<const DiagnosticTensor> outputs, const diagnostic::PrecisionMap& precisions,
    std::uint64_t timeout_seconds, float absolute_tolerance, float relative_tolerance, zelvor::WorkerPool& pool);

}  // namespace brakkel
