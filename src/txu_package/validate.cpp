// Consistency rules of an application package, checked in a fixed order; the first broken rule
// names the failure.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "txu_package/application.hpp"
#include "zelvor/try.hpp"

namespace txu_package {

namespace {

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected<PackageError>(PackageError::Invalid{std::move(message)});
}

// `a` + `b` when it fits 32 bits.
std::optional<std::uint32_t> add_u32(std::uint32_t a, std::uint32_t b) {
  // The 64-bit sum cannot wrap: 0xFFFFFFF0 + 0x20 = 0x100000010, which yields nullopt.
  std::uint64_t const sum = std::uint64_t{a} + b;
  if (sum > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(sum);
}

// `a` + `b` <= `limit`, where a sum that overflows 64 bits exceeds every limit.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

// Each segment must lie within [tile_memory_base, tile_memory_end] and hold no more data than
// memory. Ranges are half-open, so touching segments such as [0x4C000, 0x4C010) and [0x4C010,
// 0x4C020) pass. Zero-size segments are kept out of the overlap check.
std::expected<void, PackageError> validate_segments(const TileImage& tile) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const Segment& segment : tile.segments) {
    std::optional<std::uint32_t> const end = add_u32(segment.address, segment.memory_size);
    // Overflow is tested first because the bounds check dereferences `end`.
    if (!end) return invalid("segment address overflow");
    if (segment.address < tile_memory_base || *end > tile_memory_end || segment.data.size() > segment.memory_size) {
      return invalid(fmt::format("invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
                                 tile.physical_tile, segment.address, *end, segment.memory_size, segment.data.size()));
    }
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, *end);
  }
  // After sorting by start, any overlap also shows up between some adjacent pair, so comparing
  // neighbours suffices.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [earlier_start, earlier_end] = ranges[i - 1];
    const auto& [later_start, later_end] = ranges[i];
    if (earlier_end > later_start) {
      return invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                 tile.physical_tile, earlier_start, earlier_end, later_start, later_end));
    }
  }
  return {};
}

bool valid_profile_plans(const Application& application, const std::unordered_set<std::uint32_t>& tiles) {
  std::unordered_set<std::uint32_t> planned;
  for (const TileProfilePlan& plan : application.profile_tiles) {
    // A plan must name an existing tile, and no tile may be planned twice.
    if (!tiles.contains(plan.tile) || !planned.insert(plan.tile).second) return false;
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      // Step indices must read 0, 1, 2 and so on, in list order.
      if (plan.steps[i].index != i) return false;
    }
  }
  return true;
}

bool valid_debug_map(const Application& application, const std::unordered_set<std::uint32_t>& tiles) {
  for (const DebugSymbol& symbol : application.debug_symbols) {
    if (symbol.name.empty()) return false;
  }
  for (const DebugRegion& region : application.debug_regions) {
    if (region.name.empty() || region.size == 0 || !add_u32(region.start, region.size)) return false;
    // shared_debug_tile is accepted even though it is not among the package's tiles.
    if (region.tile != shared_debug_tile && !tiles.contains(region.tile)) return false;
  }
  return true;
}

std::expected<void, PackageError> validate_bindings(const Application& application,
                                                    const std::unordered_set<std::uint32_t>& tiles) {
  // Names must be unique across inputs, outputs and weights together. The views point into the
  // application's strings, which outlive this call.
  std::unordered_set<std::string_view> names;
  for (const std::vector<Binding>* list : {&application.inputs, &application.outputs, &application.weights}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      }
      for (const RegionSlice& slice : binding.slices) {
        // The size is rejected above 32 bits before the narrowing cast, so the cast loses nothing.
        if (slice.size > 0xFFFFFFFFu) return invalid(fmt::format("binding {} slice is too large", binding.name));
        std::optional<std::uint32_t> const end = add_u32(slice.address, static_cast<std::uint32_t>(slice.size));
        if (!end) return invalid("binding address overflow");
        if (*end > tile_memory_end || slice.address < tile_memory_base || !tiles.contains(slice.tile)) {
          return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
        }
      }
    }
  }
  return {};
}

std::expected<void, PackageError> validate_host_calls(const HostExchange& exchange,
                                                      const std::unordered_map<std::uint32_t, std::uint64_t>& pages) {
  auto const command_page = pages.find(exchange.command_page);
  // A 4-byte word at command_offset must fit within the command page. For example, with page size
  // 16, offset 12 passes and offset 13 fails.
  if (command_page == pages.end() || !fits(exchange.command_offset, 4, command_page->second)) {
    return invalid("invalid host startup protocol");
  }
  for (const HostCall& call : exchange.calls) {
    if (call.invocations == 0) return invalid(fmt::format("host call {} has no invocations", call.name));
    ZELVOR_TRY(validate_host_batch_ends(call.name, "input", call.input_batch_ends, call.inputs.size()));
    ZELVOR_TRY(validate_host_batch_ends(call.name, "output", call.output_batch_ends, call.outputs.size()));
    for (const std::vector<HostSlice>* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        auto const page = pages.find(slice.page);
        if (page == pages.end()) return invalid(fmt::format("host call {} references missing page", call.name));
        if (!fits(slice.page_offset, slice.length, page->second)) {
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
        }
      }
    }
  }
  return {};
}

}  // namespace

std::expected<void, PackageError> validate_host_batch_ends(std::string_view call, std::string_view direction,
                                                           std::span<const std::uint32_t> ends, std::size_t slices) {
  std::uint64_t previous = 0;
  // Ends must rise strictly and never exceed the slice count. For example, with 5 slices, [2, 5]
  // passes, [2, 2] fails and [6] fails.
  for (std::uint32_t const end : ends) {
    if (end <= previous || end > slices) {
      return invalid(fmt::format("host call {} has invalid {} batch boundary {}", call, direction, end));
    }
    previous = end;
  }
  // The last end must equal the slice count: [3] with 5 slices reports 3 of 5. An empty list
  // passes only when there are no slices.
  if (previous != slices) {
    return invalid(fmt::format("host call {} {} batches cover {} of {} slices", call, direction, previous, slices));
  }
  return {};
}

std::expected<void, PackageError> Application::validate() const {
  // Rules are checked in this order, and the first failure is returned.
  if (tiles.empty()) return invalid("application has no tiles");

  std::unordered_set<std::uint32_t> write_addresses;
  for (const DeviceConfigWrite& write : device_config_writes) {
    // Each address must be a multiple of 4 and appear only once.
    if (write.address % 4 != 0 || !write_addresses.insert(write.address).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }

  std::unordered_set<std::uint32_t> tile_numbers;
  for (const TileImage& tile : tiles) {
    if (!tile_numbers.insert(tile.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    // Segment checks run tile by tile in list order, so a duplicate tile number is reported before
    // a bad segment on a later tile.
    ZELVOR_TRY(validate_segments(tile));
  }

  if (!valid_profile_plans(*this, tile_numbers)) return invalid("invalid tile profile plan");
  if (!valid_debug_map(*this, tile_numbers)) return invalid("invalid package debug map");
  ZELVOR_TRY(validate_bindings(*this, tile_numbers));

  std::unordered_map<std::uint32_t, std::uint64_t> pages;
  for (const HostPage& page : host_exchange.pages) {
    // Duplicate page IDs and required pages missing from the table produce the same message.
    if (!pages.emplace(page.id, page.size).second) return invalid("invalid host page table");
  }
  for (std::uint32_t const id : host_exchange.required_pages) {
    if (!pages.contains(id)) return invalid("invalid host page table");
  }

  // With no calls, the command page and offset go unchecked as well.
  if (!host_exchange.calls.empty()) return validate_host_calls(host_exchange, pages);
  return {};
}

}  // namespace txu_package
