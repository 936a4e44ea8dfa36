// The host reference evaluator: computes, in 32-bit floats, the value every operation of a compute
// graph should produce, rounding each result to binary16 where the package stores it as F16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "brakkel/diagnostic/host_tensor.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/graph/operation.hpp"
#include "zelvor/error.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel::diagnostic {

// Evaluates `operations` in order and stores every result in `values`, replacing earlier entries.
// Every input must already be in `values`. The first error ends the evaluation; results stored
// before it stay. Repeat bodies are evaluated recursively on per-iteration copies of the map.
// Element-wise work runs on `pool`.
zelvor::Result<void> evaluate_operations(std::span<const txu_codegen::graph::Operation> operations,
                                         const txu_codegen::graph::ComputeGraph& graph, ValueMap& values,
                                         const PrecisionMap& precisions, zelvor::WorkerPool& pool);

// The numpy broadcast of two dimension lists aligned to the right (a missing axis counts as 1);
// an axis pair takes the larger dimension. "diagnostic broadcast shapes are incompatible" when two
// dimensions differ and neither is 1.
zelvor::Result<std::vector<std::uint32_t>> broadcast_shape(std::span<const std::uint32_t> left,
                                                           std::span<const std::uint32_t> right);

// The row-major coordinates of a linear index (the inverse of row-major linearisation).
std::vector<std::uint32_t> decode_index(std::size_t index, std::span<const std::uint32_t> dimensions);

// Element-wise sum with numpy broadcasting. An operand with a zero dimension that would broadcast
// against 1 is refused as incompatible: it has no element to read.
zelvor::Result<HostTensor> add(const HostTensor& left, const HostTensor& right);

// The final carried values of one repeat operation, evaluated against `values` (not changed).
zelvor::Result<std::vector<HostTensor>> repeat_values(const txu_codegen::graph::Operation& operation,
                                                      const txu_codegen::graph::Repeat& repeat,
                                                      const txu_codegen::graph::ComputeGraph& graph,
                                                      const ValueMap& values, const PrecisionMap& precisions,
                                                      zelvor::WorkerPool& pool);

}  // namespace brakkel::diagnostic
