// Repeat pointer slots from the placement of iterated inputs.
#include "txu_codegen/tile/repeat_pointers.hpp"

namespace txu_codegen::tile {

std::expected<RepeatPointers, TileLoweringError> repeat_pointers(std::span<const low::graph::RepeatIterated> iterated,
                                                                 const low::PlacedAddresses& addresses) {
  RepeatPointers result;
  // k becomes a 16-bit slot index in the cast below. The 65536 check stops it from wrapping.
  for (std::size_t k = 0; k < iterated.size(); ++k) {
    if (k >= 65536) return std::unexpected(TileLoweringError::Overflow{});
    const low::graph::RepeatIterated& input = iterated[k];
    if (input.blocks.empty()) return std::unexpected(TileLoweringError::InvalidRepeat{});
    auto const first = addresses.find(input.blocks.front());
    // The first block must be placed and the stride must be a multiple of 4. Later blocks are
    // checked against this first address.
    if (first == addresses.end() || input.stride % 4 != 0) {
      return std::unexpected(TileLoweringError::InvalidRepeat{});
    }
    for (std::size_t j = 1; j < input.blocks.size(); ++j) {
      // Computed in 64 bits so the check sees values a 32-bit sum would wrap. For example, first
      // 0x80000, stride 0x100 and j = 2 give an expected 0x80200, which the block must be placed
      // at exactly.
      std::uint64_t const expected = std::uint64_t{first->second} + std::uint64_t{j} * input.stride;
      if (expected > 0xFFFFFFFFu) return std::unexpected(TileLoweringError::Overflow{});
      auto const placed = addresses.find(input.blocks[j]);
      if (placed == addresses.end() || placed->second != expected) {
        return std::unexpected(TileLoweringError::InvalidRepeat{});
      }
    }
    // Pushing in order keeps pointers[k] matched to slot k. Two inputs with the same argument
    // leave the later slot in `slots`.
    result.pointers.push_back({first->second, input.stride});
    result.slots[input.argument] = TileAddress::slot(static_cast<std::uint16_t>(k));
  }
  return result;
}

}  // namespace txu_codegen::tile
