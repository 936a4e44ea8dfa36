// Program counters turned into "name+0xoffset" from the package's debug map.
#include <algorithm>

#include <fmt/core.h>

#include "txu_package/application.hpp"

namespace txu_package {

std::optional<std::string> Application::symbolize_pc(std::uint32_t physical_tile, std::uint32_t pc) const {
  auto const region = std::find_if(debug_regions.begin(), debug_regions.end(), [&](const DebugRegion& candidate) {
    if (candidate.tile != physical_tile && candidate.tile != shared_debug_tile) return false;
    std::uint64_t const end = std::min<std::uint64_t>(std::uint64_t{candidate.start} + candidate.size, 0xFFFFFFFFu);
    return candidate.start <= pc && pc < end;
  });
  if (region == debug_regions.end()) return std::nullopt;

  if (region->tile == shared_debug_tile) {
    // The symbol with the greatest address not above pc; among symbols at that address the order
    // is by name, the last one naming the location, so the result does not depend on how symbols
    // at one address happen to be ordered in the list.
    const DebugSymbol* best = nullptr;
    for (const DebugSymbol& symbol : debug_symbols) {
      if (symbol.address > pc) continue;
      if (best == nullptr || symbol.address > best->address ||
          (symbol.address == best->address && symbol.name >= best->name)) {
        best = &symbol;
      }
    }
    if (best != nullptr) return fmt::format("{}+0x{:x}", best->name, pc - best->address);
  }
  return fmt::format("{}+0x{:x}", region->name, pc - region->start);
}

}  // namespace txu_package
