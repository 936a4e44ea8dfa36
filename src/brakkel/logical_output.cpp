// Output comparison and the GEMM smoke values.
#include "brakkel/logical_output.hpp"

#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "brakkel/element_blocks.hpp"
#include "brakkel/half.hpp"
#include "zelvor/debug_format.hpp"

namespace brakkel {
namespace {

// The five binary16 words that both smoke functions index by (column + 3 * row) mod 5. The tests
// read them, in order, as -1, -0.5, 0, 0.5 and 1.
constexpr std::uint16_t smoke_table[5] = {0xBC00, 0xB800, 0x0000, 0x3800, 0x3C00};

// Every binary16 pattern's value, for comparisons that read hundreds of millions of words.
const std::vector<float>& half_values() {
  // Built once on the first call and kept for the process, which lets OutputComparison hold a raw
  // pointer into it.
  static const std::vector<float> values = [] {
    std::vector<float> all(65536);
    for (std::size_t word = 0; word < all.size(); ++word) all[word] = half_to_f32(static_cast<std::uint16_t>(word));
    return all;
  }();
  return values;
}

}  // namespace

// For "left", c / 64 is the flattened (b, t) row r, and rows is T. The row's single 1.0 sits at
// column (r mod T + 7 * (r / T)) mod 64, so with T = 64, r = 65 has it at column 8. Any other name
// fills element c with entry ((c mod columns) + 3 * (c / columns)) mod 5, so element 48 of [1, 64,
// 48] is entry 3. A missing dimension counts as 1.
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

// Each left row holds one 1.0 at column k, so output row g equals right row k and no
// multiplication is needed. The row starts at entry (3k) mod 5 and steps cyclically by one per
// column.
std::unique_ptr<float[]> gemm_smoke_expected(const txu_codegen::graph::TensorShape& shape, zelvor::WorkerPool& pool) {
  auto const n = static_cast<std::uint32_t>(shape.elements());
  std::uint32_t const rows = shape.rank() > 1 ? shape[1] : 1;
  std::uint32_t const columns = shape.rank() > 2 ? shape[2] : 1;
  auto expected = std::make_unique_for_overwrite<float[]>(n);
  // An empty shape returns its unfilled buffer before n / columns is formed.
  if (n == 0) return expected;
  float table[5];
  for (std::size_t k = 0; k < 5; ++k) table[k] = half_to_f32(smoke_table[k]);
  // Element (g, c) of the [n / columns, columns] view is entry (c + 3 * ((g mod rows + 7 * (g / rows))
  // mod 64)) mod 5; the rows are filled side by side in blocks of 64.
  for_each_block(
      pool, n / columns,
      [&](std::size_t first, std::size_t last) {
        for (auto g = static_cast<std::uint32_t>(first); g < last; ++g) {
          // & 0x3F is the mod 64 of the left column. For g = 65 and rows = 64, k = 8, so the row
          // starts at entry 24 mod 5 = 4 and then wraps to 0.
          std::uint32_t entry = (3 * (((g % rows) + 7 * (g / rows)) & 0x3F)) % 5;
          float* row = expected.get() + std::size_t{g} * columns;
          for (std::uint32_t c = 0; c < columns; ++c) {
            row[c] = table[entry];
            entry = entry == 4 ? 0 : entry + 1;
          }
        }
      },
      64);
  return expected;
}

namespace internal {

// covered_ is allocated uninitialised and zeroed in blocks on the pool, so every flag is clear
// before the first compare.
OutputComparison::OutputComparison(std::span<const float> expected, float absolute_tolerance, float relative_tolerance,
                                   zelvor::WorkerPool& pool)
    : expected_(expected),
      absolute_tolerance_(absolute_tolerance),
      relative_tolerance_(relative_tolerance),
      half_values_(half_values().data()),
      covered_(std::make_unique_for_overwrite<std::uint8_t[]>(expected.size())) {
  for_each_block(pool, expected.size(),
                 [&](std::size_t begin, std::size_t end) { std::memset(covered_.get() + begin, 0, end - begin); });
}

zelvor::Result<void> OutputComparison::compare(Tally& tally, std::span<const std::uint8_t> host_output,
                                               std::uint64_t position, std::size_t index) {
  // Two bytes are read. Testing against UINT64_MAX - 2 first keeps position + 2 from wrapping, and
  // a position the caller saturated fails here.
  if (position > UINT64_MAX - 2 || position + 2 > host_output.size()) {
    return std::unexpected(zelvor::Error("logical output exceeds host output"));
  }
  // The element lists of a valid package stay inside the logical shape.
  assert(index < expected_.size());
  // Little-endian: the byte at `position` is the low half of the word.
  auto const word = static_cast<std::uint16_t>(host_output[position] | (host_output[position + 1] << 8));
  float const device = half_values_[word];
  float const expected = expected_[index];
  float const error = std::fabs(device - expected);
  // A NaN error never compares greater, so a NaN device or reference value leaves the maximum
  // unchanged.
  if (error > tally.maximum_error) tally.maximum_error = error;
  // Shards of one output may overlap; every thread only ever stores 1.
  std::atomic_ref<std::uint8_t>(covered_[index]).store(1, std::memory_order_relaxed);
  ++tally.compared;
  // A non-finite device value fails at any tolerance. A NaN reference with a finite device value
  // gives a NaN error, which exceeds nothing, so it passes. Failures after the sixteenth are
  // counted but not kept.
  if (!std::isfinite(device) || error > std::fabs(expected) * relative_tolerance_ + absolute_tolerance_) {
    ++tally.failure_count;
    if (tally.failures.size() < 16) tally.failures.push_back(Failure{index, expected, device, error});
  }
  return {};
}

// Tallies arrive in shard order, so stopping at 16 keeps the first 16 failures overall. Counts add
// up and the larger maximum wins.
void OutputComparison::add(const Tally& tally) {
  for (Failure const& failure : tally.failures) {
    if (total_.failures.size() == 16) break;
    total_.failures.push_back(failure);
  }
  total_.failure_count += tally.failure_count;
  total_.compared += tally.compared;
  if (tally.maximum_error > total_.maximum_error) total_.maximum_error = tally.maximum_error;
}

zelvor::Result<float> OutputComparison::finish() const {
  // memchr returns the lowest uncovered index, and coverage is reported before any numerical
  // failure.
  if (auto const* uncovered = static_cast<const std::uint8_t*>(std::memchr(covered_.get(), 0, expected_.size()))) {
    return std::unexpected(
        zelvor::Error(fmt::format("output does not contain logical element {}", uncovered - covered_.get())));
  }
  if (total_.failure_count == 0) return total_.maximum_error;
  std::vector<std::tuple<std::size_t, float, float, float>> records;
  for (Failure const& f : total_.failures) records.emplace_back(f.index, f.expected, f.device, f.error);
  std::string listed;
  zelvor::write_debug(listed, records);
  return std::unexpected(zelvor::Error(
      fmt::format("numerical comparison failed for {}/{} logical shard values (maximum absolute error {}): {}",
                  total_.failure_count, total_.compared, total_.maximum_error, listed)));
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
