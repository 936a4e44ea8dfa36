// Output comparison and the GEMM smoke values.
#include "brakkel/logical_output.hpp"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "brakkel/half.hpp"
#include "zelvor/debug_format.hpp"

namespace brakkel {
namespace {

constexpr std::uint16_t smoke_table[5] = {0xBC00, 0xB800, 0x0000, 0x3800, 0x3C00};

}  // namespace

diagnostic::HostTensor gemm_smoke_input(std::string_view name, const txu_codegen::graph::TensorShape& shape) {
  diagnostic::HostTensor tensor;
  tensor.shape = shape;
  auto const n = static_cast<std::uint32_t>(shape.elements());
  tensor.values.resize(n);
  if (name == "left") {
    std::uint32_t const rows = shape.rank() > 1 ? shape[1] : 1;
    for (std::uint32_t c = 0; c < n; ++c) {
      std::uint32_t const r = c / 64;
      tensor.values[c] = (c % 64) == ((r % rows) + 7 * (r / rows)) % 64 ? 1.0F : 0.0F;
    }
  } else {
    std::uint32_t const columns = shape.rank() > 2 ? shape[2] : 1;
    for (std::uint32_t c = 0; c < n; ++c) {
      tensor.values[c] = half_to_f32(smoke_table[((c % columns) + 3 * (c / columns)) % 5]);
    }
  }
  return tensor;
}

std::vector<float> gemm_smoke_expected(const txu_codegen::graph::TensorShape& shape) {
  auto const n = static_cast<std::uint32_t>(shape.elements());
  std::uint32_t const rows = shape.rank() > 1 ? shape[1] : 1;
  std::uint32_t const columns = shape.rank() > 2 ? shape[2] : 1;
  std::vector<float> expected(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t const g = i / columns;
    expected[i] = half_to_f32(smoke_table[((i % columns) + 3 * (((g % rows) + 7 * (g / rows)) & 0x3F)) % 5]);
  }
  return expected;
}

namespace internal {

OutputComparison::OutputComparison(std::span<const float> expected, float absolute_tolerance, float relative_tolerance)
    : expected_(expected),
      absolute_tolerance_(absolute_tolerance),
      relative_tolerance_(relative_tolerance),
      covered_(expected.size(), 0) {}

zelvor::Result<void> OutputComparison::compare(std::span<const std::uint8_t> host_output, std::uint64_t position,
                                               std::size_t index) {
  if (position > UINT64_MAX - 2 || position + 2 > host_output.size()) {
    return std::unexpected(zelvor::Error("logical output exceeds host output"));
  }
  // The element lists of a valid package stay inside the logical shape.
  assert(index < expected_.size());
  auto const word = static_cast<std::uint16_t>(host_output[position] | (host_output[position + 1] << 8));
  float const device = half_to_f32(word);
  float const expected = expected_[index];
  float const error = std::fabs(device - expected);
  if (error > maximum_error_) maximum_error_ = error;
  covered_[index] = 1;
  ++compared_;
  if (!std::isfinite(device) || error > std::fabs(expected) * relative_tolerance_ + absolute_tolerance_) {
    ++failure_count_;
    if (failures_.size() < 16) failures_.push_back(Failure{index, expected, device, error});
  }
  return {};
}

zelvor::Result<float> OutputComparison::finish() const {
  for (std::size_t index = 0; index < covered_.size(); ++index) {
    if (covered_[index] == 0) {
      return std::unexpected(zelvor::Error(fmt::format("output does not contain logical element {}", index)));
    }
  }
  if (failure_count_ == 0) return maximum_error_;
  std::vector<std::tuple<std::size_t, float, float, float>> records;
  for (Failure const& f : failures_) records.emplace_back(f.index, f.expected, f.device, f.error);
  std::string listed;
  zelvor::write_debug(listed, records);
  return std::unexpected(zelvor::Error(
      fmt::format("numerical comparison failed for {}/{} logical shard values (maximum absolute error {}): {}",
                  failure_count_, compared_, maximum_error_, listed)));
}

zelvor::Error inconsistent_output() {
  return zelvor::Error("logical output metadata is inconsistent with its reference");
}

zelvor::Error missing_output_slice() { return zelvor::Error("output binding slice is missing"); }

bool is_f16(txu_codegen::mid::layout::Precision precision) {
  return precision.kind() == txu_codegen::mid::layout::Precision::Kind::F16;
}

}  // namespace internal
}  // namespace brakkel
