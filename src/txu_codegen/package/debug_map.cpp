// Debug regions and symbols of linked images and generated tile programs.
#include "txu_codegen/package/debug_map.hpp"

#include <algorithm>
#include <tuple>

#include "zelvor/integer.hpp"

namespace txu_codegen::package {

// Segment regions are appended before any symbol is checked, so a length failure leaves earlier
// segments' regions in the application.
std::expected<void, PackageBuildError> add_linked_debug_map(txu_package::Application& application,
                                                            const txu_elf::LinkedImage& image) {
  for (const auto& segment : image.segments) {
    // A segment length above 0xFFFFFFFF ends the call with IntegerConversionError.
    auto const length = zelvor::checked_u32(segment.length);
    if (!length) return std::unexpected(IntegerConversionError{});
    application.debug_regions.push_back(
        {"linked executable", txu_package::shared_debug_tile, segment.address, *length});
  }
  for (const auto& [name, address] : image.symbols) {
    bool const inside = std::ranges::any_of(image.segments, [address](const txu_elf::LinkedSegment& segment) {
      // The end is clamped to 0xFFFFFFFF. A segment at 0xFFFFFFF0 of length 0x10 would end at
      // 2^32, so its end becomes 0xFFFFFFFF and a symbol at exactly 0xFFFFFFFF falls outside.
      std::uint64_t const end = std::min<std::uint64_t>(std::uint64_t{segment.address} + segment.length, 0xFFFFFFFFull);
      // The range is half-open: the segment start counts and the end does not.
      return segment.address <= address && address < end;
    });
    // Symbols outside every segment, such as a word at an unmapped address, are dropped.
    if (inside) application.debug_symbols.push_back({name, address});
  }
  // Symbols at one address are ordered by name so that the package bytes never vary.
  std::ranges::sort(application.debug_symbols, {},
                    [](const txu_package::DebugSymbol& symbol) { return std::tie(symbol.address, symbol.name); });
  return {};
}

std::expected<void, PackageBuildError> add_generated_debug_map(txu_package::Application& application,
                                                               std::uint32_t tile, std::uint32_t code_address,
                                                               const GeneratedProgram& program) {
  // An empty program adds no code region, but its rows are still visited.
  if (!program.code.empty()) {
    auto const size = zelvor::checked_u32(program.code.size());
    if (!size) return std::unexpected(IntegerConversionError{});
    application.debug_regions.push_back({"generated tile program", tile, code_address, *size});
  }
  for (const auto& row : program.rows) {
    // Rows without words add no region.
    if (row.words.empty()) continue;
    auto const words = zelvor::checked_u32(row.words.size());
    if (!words) return std::unexpected(IntegerConversionError{});
    // The byte length is words * 4; 0x3FFFFFFF * 4 = 0xFFFFFFFC fits in 32 bits, while 0x40000000
    // * 4 = 2^32 does not.
    if (*words > 0x3FFFFFFFu) return std::unexpected(invalid("exchange debug range overflow"));
    application.debug_regions.push_back({"exchange row", tile, row.address, *words * 4});
  }
  return {};
}

}  // namespace txu_codegen::package
