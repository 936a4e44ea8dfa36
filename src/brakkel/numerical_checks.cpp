// GEMM and MLP smoke checks.
#include "brakkel/numerical_checks.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "brakkel/device_run.hpp"
#include "brakkel/diagnostic/evaluator.hpp"
#include "brakkel/diagnostic/packing.hpp"
#include "brakkel/diagnostic/stored_shard.hpp"
#include "brakkel/logical_output.hpp"
#include "zelvor/try.hpp"

namespace brakkel {
namespace {

// Returns the first description bound to "output.0", or null when there is none. A description
// whose binding is empty never matches, and callers turn null into an error.
const DiagnosticTensor* output_named(std::span<const DiagnosticTensor> outputs) {
  auto const found = std::ranges::find_if(outputs, [](const DiagnosticTensor& d) { return d.binding == "output.0"; });
  return found == outputs.end() ? nullptr : &*found;
}

// The device run of the packed images while `beside` (what the check needs of the host) runs on a
// thread of its own; both have ended on return.
template <class Beside>
zelvor::Result<std::vector<std::uint8_t>> run_beside(const txu_runtime::Runtime& runtime,
                                                     const txu_package::Application& application,
                                                     std::span<const std::uint8_t> weight_image,
                                                     std::span<const std::uint8_t> input_image,
                                                     std::uint64_t timeout_seconds, Beside&& beside) {
  // The host work starts at once on its own thread, while this thread carries out the device run.
  std::jthread host(std::forward<Beside>(beside));
  auto ran = run_initialized_program(runtime, application, weight_image, input_image, timeout_seconds);
  // The join comes before `ran` is returned, even when the device run failed. So whatever `beside`
  // wrote through its captures is complete before the caller reads it.
  host.join();
  return ran;
}

}  // namespace

// Builds a block value from the shard's storage, extents, origin, block id and logical tile. The
// stored-shard mapping then reads it with the description's shape and precision. The shard's
// extents serve both as the block's extents and as the extents argument.
zelvor::Result<std::vector<diagnostic::ShardElement>> description_shard_elements(
    const DiagnosticTensor& description, const txu_codegen::package::DiagnosticShard& shard) {
  txu_codegen::low::graph::BlockValue const storage{.tensor = shard.storage,
                                                    .extents = shard.extents,
                                                    .origin = shard.origin,
                                                    .id = shard.block,
                                                    .tile = shard.logical_tile};
  return diagnostic::stored_shard_elements(storage, shard.extents, description.shape, description.precision);
}

// Forwards to the overload that takes a shard-element function, with description_shard_elements as
// that function.
zelvor::Result<float> verify_logical_f16_output(std::span<const txu_package::Binding> outputs,
                                                const DiagnosticTensor& description,
                                                std::span<const std::uint8_t> host_output, float absolute_tolerance,
                                                float relative_tolerance, std::span<const float> expected,
                                                zelvor::WorkerPool& pool) {
  return verify_logical_f16_output(outputs, description, host_output, absolute_tolerance, relative_tolerance, expected,
                                   description_shard_elements, pool);
}

zelvor::Result<void> run_gemm(const txu_runtime::Runtime& runtime, const txu_package::Application& application,
                              std::span<const DiagnosticTensor> inputs, std::span<const DiagnosticTensor> outputs,
                              std::uint64_t timeout_seconds, zelvor::WorkerPool& pool) {
  // Values are keyed by each input's value. insert_or_assign keeps the last input when two inputs
  // share a value. An input without a binding gets its closed-form data under the name "".
  diagnostic::ValueMap values;
  for (const DiagnosticTensor& input : inputs) {
    values.insert_or_assign(input.value, gemm_smoke_input(input.binding.value_or(""), input.shape));
  }
  // Packing yields separate weight and input images, which the run receives in that order.
  ZELVOR_TRY_ASSIGN(auto images,
                    diagnostic::pack_inputs(application, inputs, values, description_shard_elements, pool));
  // The description is looked up before the run, so the host thread can skip the expected product
  // when it is missing.
  const DiagnosticTensor* description = output_named(outputs);
  std::unique_ptr<float[]> expected;
  ZELVOR_TRY_ASSIGN(auto output,
                    run_beside(runtime, application, images.weight_image, images.input_image, timeout_seconds, [&] {
                      if (description != nullptr) {
                        // The exact product is computed on the host while the device runs. It is
                        // written through the capture and read only after run_beside has joined.
                        expected = gemm_smoke_expected(description->shape, pool);
                      }
                    }));
  // This check follows the run, so a failed device run reports its own error first.
  if (description == nullptr) return std::unexpected(zelvor::Error("GEMM package has no logical output storage map"));
  std::size_t const elements = description->shape.elements();
  // Both tolerances are zero, so every element must match the exact product. The span covers the
  // shape's element count of `expected`.
  ZELVOR_TRY(verify_logical_f16_output(application.outputs, *description, output, 0.0F, 0.0F,
                                       std::span<const float>(expected.get(), elements), pool));
  std::printf("gemmNumericalChecks=%zu numericalTest=PASS\n", elements);
  // The flush puts the PASS line out before anything printed later.
  std::fflush(stdout);
  return {};
}

zelvor::Result<std::pair<std::vector<std::uint8_t>, float>> run_reference(
    const txu_runtime::Runtime& runtime, const txu_package::Application& application,
    const txu_codegen::graph::ComputeGraph& graph, std::span<const DiagnosticTensor> inputs,
    std::span<const DiagnosticTensor> outputs, const diagnostic::PrecisionMap& precisions,
    std::uint64_t timeout_seconds, float absolute_tolerance, float relative_tolerance, zelvor::WorkerPool& pool) {
  // prepare_inputs supplies both the host values and their packed images. The host thread reads
  // only the values and the device run only the images.
  ZELVOR_TRY_ASSIGN(auto prepared,
                    diagnostic::prepare_inputs(graph, application, inputs, description_shard_elements, pool));
  // The host reference reads the input values and the device run their packed images; an error of
  // the reference is reported before one of the run.
  zelvor::Result<void> evaluated;
  auto ran = run_beside(runtime, application, prepared.weight_image, prepared.input_image, timeout_seconds, [&] {
    // Evaluating the graph adds its results to prepared.values, which is where the output
    // reference is found below.
    evaluated = diagnostic::evaluate_operations(graph.operations(), graph, prepared.values, precisions, pool);
  });
  ZELVOR_TRY(evaluated);
  ZELVOR_TRY_ASSIGN(auto output, std::move(ran));
  const DiagnosticTensor* description = output_named(outputs);
  if (description == nullptr) return std::unexpected(zelvor::Error("package has no logical output storage map"));
  // The reference is the evaluated value under the output description's value id. The evaluation
  // must have produced it, or this fails.
  auto const reference = prepared.values.find(description->value);
  if (reference == prepared.values.end()) return std::unexpected(zelvor::Error("host reference has no graph output"));
  ZELVOR_TRY_ASSIGN(auto error, verify_logical_f16_output(application.outputs, *description, output, absolute_tolerance,
                                                          relative_tolerance, reference->second.values, pool));
  // The device bytes are returned together with the error that the comparison reported.
  return std::pair(std::move(output), error);
}

}  // namespace brakkel
