// Runtime symbols, runtime links and the reservation of the linked image.
#include "txu_codegen/package/runtime_link.hpp"

#include <algorithm>
#include <utility>

#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

// Both checks keep `tile * 8 + 8` within 32 bits. From 0x20000000, `tile * 8` reaches 2^32. At
// exactly 0x1FFFFFFF, `tile * 8` is 0xFFFFFFF8 and the seed at +8 would wrap.
std::expected<RuntimeSymbols, PackageBuildError> runtime_symbols(std::uint32_t tile, std::uint32_t program_address,
                                                                 std::uint32_t host_staging) {
  if (tile > 0x1FFFFFFFu) return std::unexpected(invalid("tile index overflow"));
  if (tile == 0x1FFFFFFFu) return std::unexpected(invalid("PRNG seed overflow"));
  // Each tile gets two 8-byte slots from `tile * 8`: the sync context and then the PRNG seed. For
  // tile 3, these are 24 and 32. The other symbols do not depend on the tile.
  return RuntimeSymbols{
      {"zelvor_static_worker_sync_context", tile * 8},     {"zelvor_static_worker_stack_base", worker_stack_base},
      {"zelvor_static_prng_seed", tile * 8 + 8},           {"zelvor_static_program", program_address},
      {"zelvor_static_completion", runtime_state_address}, {"zelvor_static_host_staging", host_staging},
  };
}

txu_elf::LinkOptions runtime_link_options(RuntimeSymbols symbols,
                                          std::span<const kernel::build::KernelCompilation> compilations,
                                          std::span<const std::string> runtime_roots) {
  txu_elf::LinkOptions options;
  options.executable_regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
  options.entry_symbol = runtime_entry_symbol;
  // Reserves once for the runtime roots plus every compilation's symbols. Roots come first, then
  // kernel symbols in compilation order.
  std::size_t count = runtime_roots.size();
  for (const auto& compilation : compilations) count += compilation.symbols.size();
  options.root_symbols.reserve(count);
  options.root_symbols.assign(runtime_roots.begin(), runtime_roots.end());
  for (const auto& compilation : compilations) {
    options.root_symbols.insert(options.root_symbols.end(), compilation.symbols.begin(), compilation.symbols.end());
  }
  options.fixed_symbols = std::move(symbols);
  options.relocation_base = runtime_relocation_base;
  return options;
}

std::expected<txu_elf::LinkedImage, PackageBuildError> link_runtime(
    std::span<const std::vector<std::uint8_t>> objects, RuntimeSymbols symbols,
    std::span<const kernel::build::KernelCompilation> compilations, std::span<const std::string> runtime_roots) {
  // A link failure returns early as this function's error. Otherwise the linked image is returned
  // as it came.
  ZELVOR_TRY_ASSIGN(auto linked,
                    txu_elf::link(objects, runtime_link_options(std::move(symbols), compilations, runtime_roots)));
  return linked;
}

// The end is the highest `address + length` over all segments, summed in 64 bits so it cannot
// wrap. For example, segments at 0x5C000 (0x100 long) and 0x4C018 (0x20 long) give 0x5C100. Ends
// or lengths past 32 bits, and an empty span, are errors.
std::expected<std::uint32_t, PackageBuildError> linked_end(std::span<const txu_elf::LinkedSegment> segments) {
  std::uint64_t end = 0;
  for (const auto& segment : segments) {
    std::uint64_t const segment_end = std::uint64_t{segment.address} + segment.length;
    if (segment.length > 0xFFFFFFFFull || segment_end > 0xFFFFFFFFull) {
      return std::unexpected(invalid("linked runtime has no valid segments"));
    }
    end = std::max(end, segment_end);
  }
  if (segments.empty()) return std::unexpected(invalid("linked runtime has no valid segments"));
  return static_cast<std::uint32_t>(end);
}

std::expected<void, PackageBuildError> reserve_linked_image(memory::TileMemoryMap& map,
                                                            std::span<const txu_elf::LinkedSegment> segments,
                                                            std::string_view name) {
  // Every segment is reserved under the same name, in order. Before reserving, each length is
  // narrowed to 32 bits and `address + length` is checked for overflow. The first failure returns
  // at once.
  for (const auto& segment : segments) {
    auto const length = zelvor::checked_u32(segment.length);
    if (!length) return std::unexpected(IntegerConversionError{});
    auto const end = zelvor::checked_add(segment.address, *length);
    if (!end) return std::unexpected(invalid("linked runtime segment range overflow"));
    ZELVOR_TRY(map.reserve(std::string(name), segment.address, *end));
  }
  return {};
}

}  // namespace txu_codegen::package
