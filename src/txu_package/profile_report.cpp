// Decoding of the "profile.cycles" output binding into per-tile, per-step cycle samples.
#include <cstring>
#include <unordered_map>

#include <fmt/core.h>

#include "txu_package/application.hpp"
#include "zelvor/little_endian.hpp"

namespace txu_package {

namespace {

// Outputs are matched by this exact name, and the first match in list order is used.
constexpr std::string_view profile_binding_name = "profile.cycles";

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected<PackageError>(PackageError::Invalid{std::move(message)});
}

using zelvor::little_endian::load_u32;

}  // namespace

// Each tile's slice holds steps+1 little-endian u32 readings, and sample i takes readings i and
// i+1, so neighbouring samples share a reading. For example, two steps give 12 bytes, and readings
// c0, c1, c2 become the samples (c0,c1) and (c1,c2).
std::expected<ProfileReport, PackageError> Application::profile_report(std::span<const std::uint8_t> output,
                                                                       std::uint64_t clock_hz) const {
  // The profile binding's bytes start after the host bytes of every output before it.
  const Binding* binding = nullptr;
  std::uint64_t base = 0;
  for (const Binding& candidate : outputs) {
    if (candidate.name == profile_binding_name) {
      binding = &candidate;
      break;
    }
    std::uint64_t const size = candidate.host_size();
    // The sum is checked before each addition so that base cannot wrap.
    if (size > UINT64_MAX - base) return invalid("output binding size overflow");
    base += size;
  }
  if (binding == nullptr) return invalid("application has no cycle profile binding");

  std::unordered_map<std::uint32_t, const RegionSlice*> slices;
  // When a tile has several slices, each later slice overwrites the earlier one, so the last slice
  // listed for a tile is the one used.
  for (const RegionSlice& slice : binding->slices) slices[slice.tile] = &slice;

  ProfileReport report;
  report.clock_hz = clock_hz;
  // Report tiles follow the order of profile_tiles, not the order of the slices, and a slice with
  // no plan is ignored.
  for (const TileProfilePlan& plan : profile_tiles) {
    auto const found = slices.find(plan.tile);
    if (found == slices.end()) return invalid(fmt::format("cycle profile has no slice for tile {}", plan.tile));
    const RegionSlice& slice = *found->second;
    // For example, three steps need 4*(3+1) = 16 bytes.
    std::uint64_t const expected = 4 * (std::uint64_t{plan.steps.size()} + 1);
    if (slice.size != expected) {
      return invalid(
          fmt::format("cycle profile slice for tile {} has size {}, expected {}", plan.tile, slice.size, expected));
    }
    // The first test shows that base+offset does not wrap, which makes the parenthesised sum in
    // the second test valid; together they show that start+expected fits in 64 bits.
    if (slice.offset > UINT64_MAX - base || expected > UINT64_MAX - (base + slice.offset)) {
      return invalid("profile output range overflow");
    }
    std::uint64_t const start = base + slice.offset;
    // Once this passes, start fits in size_t and every read below lies inside output.
    if (start + expected > output.size()) return invalid("profile binding exceeds runtime output");

    TileProfile tile{.tile = plan.tile, .samples = {}};
    tile.samples.reserve(plan.steps.size());
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      std::size_t const at = static_cast<std::size_t>(start) + 4 * i;
      tile.samples.push_back(
          CycleSample{.step = plan.steps[i], .start = load_u32(output, at), .end = load_u32(output, at + 4)});
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

}  // namespace txu_package
