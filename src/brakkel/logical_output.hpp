// The numerical check of a logical F16 output: every logical element of the output "output.0" is
// read from the run's host output through the package's storage metadata and compared with its
// expected value. Also the closed-form inputs and product of the GEMM smoke workloads.
//
// Tensor descriptions are read through their members `shape`, `precision` and `shards` (each with
// `tile` and `address`); `shard_elements_of(description, shard)` lists a shard's
// (logical index, byte offset) pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "brakkel/bindings.hpp"
#include "brakkel/diagnostic/host_tensor.hpp"
#include "brakkel/diagnostic/shard_elements.hpp"
#include "brakkel/diagnostic/shard_slices.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_package/application.hpp"
#include "zelvor/error.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel {

// The values of one input of the GEMM smoke workloads: "left" ([B, T, 64]) holds one 1.0 per row
// (b, t), at column (t + 7b) mod 64; any other input ([1, 64, N]) holds table entry (j + 3k) mod 5
// at (0, k, j) of the binary16 values -1, -0.5, 0, 0.5, 1.
diagnostic::HostTensor gemm_smoke_input(std::string_view name, const txu_codegen::graph::TensorShape& shape);

// The exact product of the GEMM smoke inputs for an output of shape [B, T, N]: `shape.elements()`
// values, filled side by side on `pool` (its pages are first touched by the workers that fill them).
std::unique_ptr<float[]> gemm_smoke_expected(const txu_codegen::graph::TensorShape& shape, zelvor::WorkerPool& pool);

namespace internal {

// Comparison state of one output check: coverage, counts, the largest error and the first 16
// failures. Shards are compared side by side, each into its own tally; the tallies are then added
// in shard order, so the outcome is the one of comparing every element in shard order.
class OutputComparison {
 public:
  struct Failure {
    std::size_t index;
    float expected, device, error;
  };
  // The counts, largest error and first 16 failures of a run of comparisons.
  struct Tally {
    std::vector<Failure> failures;
    std::size_t failure_count = 0;
    std::size_t compared = 0;
    float maximum_error = 0.0F;
  };

  // The coverage marks are cleared on `pool`.
  OutputComparison(std::span<const float> expected, float absolute_tolerance, float relative_tolerance,
                   zelvor::WorkerPool& pool);

  // Compares the element at `index` with the binary16 word at `position` of `host_output` into
  // `tally` and marks the element covered. Safe to call from several threads with distinct tallies.
  zelvor::Result<void> compare(Tally& tally, std::span<const std::uint8_t> host_output, std::uint64_t position,
                               std::size_t index);

  // Adds a tally that follows every tally added so far.
  void add(const Tally& tally);

  // The largest absolute error, or the first uncovered element, or the failure summary.
  zelvor::Result<float> finish() const;

 private:
  std::span<const float> expected_;
  float absolute_tolerance_;
  float relative_tolerance_;
  const float* half_values_;                 // indexed by binary16 pattern
  std::unique_ptr<std::uint8_t[]> covered_;  // one flag per expected element
  Tally total_;
};

zelvor::Error inconsistent_output();
zelvor::Error missing_output_slice();
bool is_f16(txu_codegen::mid::layout::Precision precision);

}  // namespace internal

// Compares the logical F16 output "output.0", described by `description`, in `host_output` (all
// output bindings back to back) with `expected` (logical row-major order); returns the largest
// absolute error. An element fails when the device value is not finite or its error exceeds
// |expected| * relative + absolute.
template <class Description, class ShardElementsOf>
zelvor::Result<float> verify_logical_f16_output(std::span<const txu_package::Binding> outputs,
                                                const Description& description,
                                                std::span<const std::uint8_t> host_output, float absolute_tolerance,
                                                float relative_tolerance, std::span<const float> expected,
                                                ShardElementsOf&& shard_elements_of, zelvor::WorkerPool& pool) {
  ZELVOR_TRY_ASSIGN(auto binding, output_binding(outputs, "output.0"));
  if (!internal::is_f16(description.precision) || expected.size() != description.shape.elements()) {
    return std::unexpected(internal::inconsistent_output());
  }
  internal::OutputComparison comparison(expected, absolute_tolerance, relative_tolerance, pool);
  auto const& shards = description.shards;
  diagnostic::SliceIndex const index(binding.binding->slices);
  std::vector<internal::OutputComparison::Tally> tallies(shards.size());
  ZELVOR_TRY(diagnostic::for_each_shard(pool, shards.size(), true, [&](std::size_t s) -> zelvor::Result<void> {
    txu_package::RegionSlice const* slice = index.find(shards[s].tile, shards[s].address);
    if (slice == nullptr) return std::unexpected(internal::missing_output_slice());
    ZELVOR_TRY_ASSIGN(std::vector<diagnostic::ShardElement> elements, shard_elements_of(description, shards[s]));
    for (diagnostic::ShardElement const& element : elements) {
      // Offsets are at most 2^64 - 1 each; the sum saturates and then fails the bounds check.
      std::uint64_t position = slice->offset + binding.offset;
      if (position < slice->offset) position = UINT64_MAX;
      std::uint64_t const with_element = position + element.offset;
      position = with_element < position ? UINT64_MAX : with_element;
      ZELVOR_TRY(comparison.compare(tallies[s], host_output, position, element.index));
    }
    return {};
  }));
  for (internal::OutputComparison::Tally const& tally : tallies) comparison.add(tally);
  return comparison.finish();
}

}  // namespace brakkel
