// Gaussian diagnostic inputs and the byte writes of binding packing.
#include "brakkel/diagnostic/packing.hpp"

#include <fmt/format.h>
#include <atomic>
#include <bit>

#include "brakkel/element_blocks.hpp"
#include "brakkel/gaussian.hpp"
#include "brakkel/half.hpp"

namespace brakkel::diagnostic {

using txu_codegen::mid::layout::Precision;

// The seed is the value index mixed with a fixed constant. Parameters are drawn at a scale of
// 0.0625 and other inputs at 0.25.
HostTensor gaussian_input(const txu_codegen::graph::GraphInput& input, Precision precision, zelvor::WorkerPool& pool) {
  std::uint64_t const seed = std::uint64_t{input.value.index} ^ input_seed_letters;
  float const scale = input.kind == txu_codegen::graph::GraphInputKind::Parameter ? 0.0625F : 0.25F;
  HostTensor tensor;
  tensor.shape = input.shape;
  std::uint64_t const count = input.shape.elements();
  tensor.values.resize(count);
  // Every sample depends on its index alone.
  for_each_block(pool, count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      float x = gaussian(seed, i) * scale;
      // The round trip through binary16 makes the host copy hold what an F16 binding stores.
      if (precision.kind() == Precision::Kind::F16) x = half_to_f32(f32_to_half(x));
      tensor.values[i] = x;
    }
  });
  return tensor;
}

namespace internal {

zelvor::Error missing_metadata(const std::string& name) {
  return zelvor::Error(fmt::format("diagnostic metadata for {} is missing", name));
}

zelvor::Error missing_slice(const std::string& binding) {
  return zelvor::Error(fmt::format("binding slice for {} shard is missing", binding));
}

// For each element, it writes the encoded bytes at slice.offset + element.offset and marks
// `covered[element.index]`. An error returns at once; earlier elements stay written and marked.
zelvor::Result<void> write_shard(std::span<std::uint8_t> bytes, std::vector<std::uint8_t>& covered,
                                 const txu_package::RegionSlice& slice, std::span<const ShardElement> elements,
                                 const HostTensor& tensor, Precision precision, const std::string& binding) {
  std::uint64_t const size = precision.element_size();
  for (ShardElement const& element : elements) {
    // The check is done in 64 bits: for an F16 slice of size 8, offset 6 fits (6 + 2 = 8) and
    // offset 7 is refused (9 > 8).
    if (std::uint64_t{element.offset} + size > slice.size) {
      return std::unexpected(zelvor::Error(fmt::format("logical element exceeds binding {} shard", binding)));
    }
    assert(element.index < covered.size() && element.index < tensor.values.size());
    float const value = tensor.values[element.index];
    std::uint8_t* const out = bytes.data() + slice.offset + element.offset;
    switch (precision.kind()) {
      case Precision::Kind::F16: {
        std::uint16_t const half = f32_to_half(value);
        // Bytes are written low byte first, little-endian whatever the host.
        out[0] = static_cast<std::uint8_t>(half);
        out[1] = static_cast<std::uint8_t>(half >> 8);
        break;
      }
      case Precision::Kind::F32: {
        std::uint32_t const word = std::bit_cast<std::uint32_t>(value);
        for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(word >> (8 * b));
        break;
      }
      case Precision::Kind::F8F143:
        // F8 elements are refused with an error before any byte is written for them.
        return std::unexpected(zelvor::Error("F8 diagnostic encoding is not implemented"));
    }
    // std::atomic_ref lets calls running on other threads mark the same byte without a data race;
    // relaxed order is enough because the flag carries no other data.
    std::atomic_ref<std::uint8_t>(covered[element.index]).store(1, std::memory_order_relaxed);
  }
  return {};
}

// The first unmarked index is reported; an empty vector passes.
zelvor::Result<void> check_covered(std::span<const std::uint8_t> covered, const std::string& binding) {
  for (std::size_t index = 0; index < covered.size(); ++index) {
    if (covered[index] == 0) {
      return std::unexpected(
          zelvor::Error(fmt::format("binding {} does not store logical element {}", binding, index)));
    }
  }
  return {};
}

}  // namespace internal
}  // namespace brakkel::diagnostic
