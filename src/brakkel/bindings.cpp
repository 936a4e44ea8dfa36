// Binding access helpers.
#include "brakkel/bindings.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace brakkel {
namespace {

// Shorthand for an error carrying only a message.
zelvor::Error error(std::string message) { return zelvor::Error(std::move(message)); }

// The largest end of the input slices of host call `name` (saturating); 0 without such a call.
std::uint64_t call_input_length(const txu_package::Application& application, std::string_view name) {
  // Every call with this name contributes, and the largest end wins.
  std::uint64_t length = 0;
  for (const txu_package::HostCall& call : application.host_exchange.calls) {
    if (call.name != name) continue;
    for (const txu_package::HostSlice& slice : call.inputs) {
      std::uint64_t const end = slice.buffer_offset + slice.length;
      // An end that wrapped below its start saturates to the maximum, so an overflowing slice
      // never looks small.
      length = std::max(length, end < slice.buffer_offset ? UINT64_MAX : end);
    }
  }
  return length;
}

}  // namespace

std::uint64_t binding_size(const txu_package::Binding& binding) { return binding.host_size(); }

std::uint64_t binding_sizes_total(std::span<const txu_package::Binding> bindings) {
  std::uint64_t total = 0;
  // Saturates, so a total beyond 2^64 reads as the maximum instead of wrapping.
  for (const txu_package::Binding& binding : bindings) total = zelvor::saturating_add(total, binding_size(binding));
  return total;
}

// The host output is the bindings laid end to end in order. The offset is the sum of the sizes
// before the first binding with this name; for example, with sizes 8 and 8 the second binding
// starts at 8.
zelvor::Result<OutputBinding> output_binding(std::span<const txu_package::Binding> outputs, std::string_view name) {
  std::uint64_t offset = 0;
  for (const txu_package::Binding& binding : outputs) {
    if (binding.name == name) return OutputBinding{&binding, offset};
    // Overflow of the running offset is an error, not a wrapped position.
    auto const next = zelvor::checked_add(offset, binding_size(binding));
    if (!next) return std::unexpected(error("host output binding offset overflow"));
    offset = *next;
  }
  return std::unexpected(error(fmt::format("package has no {} output binding", name)));
}

zelvor::Result<std::uint16_t> binding_tile_count(std::span<const txu_package::Binding> outputs) {
  // Counts distinct tiles among the slices of "output.0"; the set makes two slices on one tile
  // count once.
  ZELVOR_TRY_ASSIGN(auto found, output_binding(outputs, "output.0"));
  std::set<std::uint32_t> tiles;
  for (const txu_package::RegionSlice& slice : found.binding->slices) tiles.insert(slice.tile);
  // More than 65535 distinct tiles cannot be returned as a u16.
  auto const count = zelvor::checked_u16(tiles.size());
  if (!count) return std::unexpected(error("binding tile count exceeds u16"));
  return *count;
}

zelvor::Result<std::vector<std::uint32_t>> binding_u32_values(std::span<const txu_package::Binding> outputs,
                                                              std::span<const std::uint8_t> host_output,
                                                              std::string_view name) {
  ZELVOR_TRY_ASSIGN(auto found, output_binding(outputs, name));
  std::vector<std::uint32_t> words;
  words.reserve(found.binding->slices.size());
  // Yields one word per slice, in slice order, read little-endian from the binding offset plus the
  // slice offset.
  for (const txu_package::RegionSlice& slice : found.binding->slices) {
    // Only 4-byte slices are accepted.
    if (slice.size != 4)
      return std::unexpected(error(fmt::format("profile binding {} contains a non-u32 slice", name)));
    auto const position = zelvor::checked_add(found.offset, slice.offset);
    auto const end = position ? zelvor::checked_add(*position, std::uint64_t{4}) : std::nullopt;
    if (!end) return std::unexpected(error("profile offset overflow"));
    if (*end > host_output.size()) {
      return std::unexpected(error(fmt::format("profile binding {} exceeds host output", name)));
    }
    auto const at = static_cast<std::size_t>(*position);
    words.push_back(static_cast<std::uint32_t>(host_output[at]) |
                    (static_cast<std::uint32_t>(host_output[at + 1]) << 8) |
                    (static_cast<std::uint32_t>(host_output[at + 2]) << 16) |
                    (static_cast<std::uint32_t>(host_output[at + 3]) << 24));
  }
  return words;
}

zelvor::Result<void> check_call_input(const txu_package::Application& application, const txu_package::Binding& binding,
                                      std::uint64_t total, std::string_view call) {
  // With no call of that name the length is 0, so any binding with a nonzero total fails.
  if (total > call_input_length(application, call)) {
    return std::unexpected(error(fmt::format("binding {} exceeds the input of host call {}", binding.name, call)));
  }
  return {};
}

zelvor::Result<std::vector<std::uint8_t>> filled_f16_binding(const txu_package::Binding& binding, std::uint16_t half) {
  // A binding with no slices has nothing to fill.
  if (binding.slices.empty()) return std::unexpected(error("binding has no slices"));
  std::uint64_t const size = binding_size(binding);
  if (size % 2 != 0) return std::unexpected(error(fmt::format("binding {} has an odd byte count", binding.name)));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  auto const low = static_cast<std::uint8_t>(half & 0xFF);
  auto const high = static_cast<std::uint8_t>(half >> 8);
  // Writes the word little-endian into every two-byte element.
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    bytes[i] = low;
    bytes[i + 1] = high;
  }
  return bytes;
}

}  // namespace brakkel
