// Tessel relocation semantics.
#include "txu_elf/relocation.hpp"

#include <cassert>

#include <fmt/core.h>

#include "zelvor/little_endian.hpp"
#include "zelvor/try.hpp"

namespace txu_elf {
namespace {

// Raised by store and read_u32 when a field does not lie wholly inside the bytes.
ElfError outside() { return ElfError::Link{"relocation outside section"}; }

// Shows the value that failed, in hex: for scaled types it is the scaled value, e.g. type 6 with V
// - B = 0x40000 shows 0x10000.
ElfError unrepresentable(std::uint32_t type, std::uint64_t shown) {
  return ElfError::Link{fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown)};
}

// Compares without computing position + width, which could wrap: with 10 bytes, position 8 and
// width 4, the check is 4 <= 2 and fails.
bool fits(std::span<const std::uint8_t> bytes, std::uint64_t position, std::uint64_t width) {
  return position <= bytes.size() && width <= bytes.size() - position;
}

// Writes the low `width` bytes of `value` little-endian.
std::expected<void, ElfError> store(std::span<std::uint8_t> bytes, std::uint64_t position, std::uint64_t value,
                                    std::uint64_t width) {
  if (!fits(bytes, position, width)) return std::unexpected(outside());
  // Cuts the value to its low `width` bytes; each caller checks the range first.
  switch (width) {
    case 1:
      zelvor::little_endian::store(bytes, position, static_cast<std::uint8_t>(value));
      break;
    case 2:
      zelvor::little_endian::store(bytes, position, static_cast<std::uint16_t>(value));
      break;
    case 4:
      zelvor::little_endian::store(bytes, position, static_cast<std::uint32_t>(value));
      break;
    default:
      assert(width == 8);
      zelvor::little_endian::store(bytes, position, value);
      break;
  }
  return {};
}

// Replaces the bits of `mask` in the word at `position` with those of `field`.
std::expected<void, ElfError> patch(std::span<std::uint8_t> bytes, std::uint64_t position, std::uint32_t mask,
                                    std::uint32_t field) {
  // A word outside the bytes fails in read_u32 before any write; field bits outside the mask are
  // dropped.
  ZELVOR_TRY_ASSIGN(auto const word, read_u32(bytes, position));
  return write(bytes, position, (word & ~mask) | (field & mask));
}

}  // namespace

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> bytes, std::uint64_t position) {
  if (!fits(bytes, position, 4)) return std::unexpected(outside());
  return zelvor::little_endian::load_u32(bytes, position);
}

std::expected<void, ElfError> write(std::span<std::uint8_t> bytes, std::uint64_t position, std::uint32_t word) {
  return store(bytes, position, word, 4);
}

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> bytes, std::uint64_t position,
                                               std::uint32_t type, std::uint64_t value, std::uint32_t base) {
  std::uint64_t const v = value;
  std::uint64_t const b = base;
  // Range and alignment checks come before any write, so a rejected relocation leaves the bytes
  // unchanged.
  switch (type) {
    case 0:
      return {};
    case 1:
      if (v > 0xFF || position >= bytes.size()) return std::unexpected(unrepresentable(type, v));
      return store(bytes, position, v, 1);
    case 2:
      if (v > 0xFFFF) return std::unexpected(unrepresentable(type, v));
      return store(bytes, position, v, 2);
    case 3:
      // Types 3 and 17 keep the top bits of the word and replace its low 20 or 21 bits; V =
      // 0x100000 already fails type 3.
      if (v >= (1u << 20)) return std::unexpected(unrepresentable(type, v));
      return patch(bytes, position, 0x000FFFFF, static_cast<std::uint32_t>(v));
    case 4:
      if (v > 0xFFFFFFFFu) return std::unexpected(unrepresentable(type, v));
      return store(bytes, position, v, 4);
    case 5:
      return store(bytes, position, v, 8);
    case 6: {
      // V below B is refused before subtracting, since V - B would wrap around as an unsigned
      // value.
      if (v < b) return std::unexpected(unrepresentable(type, v));
      if ((v - b) % 4 != 0) return std::unexpected(unrepresentable(type, v - b));
      // Example: V = 0x1010, B = 0x1000 gives a distance of 0x10 and stores 4 in two bytes.
      std::uint64_t const scaled = (v - b) / 4;
      if (scaled > 0xFFFF) return std::unexpected(unrepresentable(type, scaled));
      return store(bytes, position, scaled, 2);
    }
    case 7:
    case 8: {
      // V must be a multiple of 4 and V / 4 must fit in 18 or 19 bits; type 7 with V = 0x100
      // patches 0x40 under mask 0x3FFFF.
      std::uint32_t const bits = type == 7 ? 18 : 19;
      if (v % 4 != 0) return std::unexpected(unrepresentable(type, v));
      if (v / 4 >= (std::uint64_t{1} << bits)) return std::unexpected(unrepresentable(type, v / 4));
      return patch(bytes, position, (1u << bits) - 1, static_cast<std::uint32_t>(v / 4));
    }
    case 9: {
      if (v % 4 != 0) return std::unexpected(unrepresentable(type, v));
      if (v < b) return std::unexpected(unrepresentable(type, v));
      if (v - b >= 0x40000) return std::unexpected(unrepresentable(type, (v - b) / 4));
      auto const w = static_cast<std::uint32_t>((v - b) / 4);
      // The 16-bit word offset is split: low 12 bits to bits 0-11, high 4 bits to bits 16-19; w =
      // 0x1234 gives 0x10234.
      return patch(bytes, position, 0x000F0FFF, (w & 0xFFF) | (((w >> 12) & 0xF) << 16));
    }
    case 14:
    case 15:
    case 16: {
      // V is divided by 8, 16 or 32 and must divide exactly; type 15 with V = 0x200 stores 0x20.
      std::uint64_t const scale = type == 14 ? 8 : type == 15 ? 16 : 32;
      if (v % scale != 0) return std::unexpected(unrepresentable(type, v));
      if (v / scale > 0xFFFF) return std::unexpected(unrepresentable(type, v / scale));
      return store(bytes, position, v / scale, 2);
    }
    case 17:
      if (v >= (1u << 21)) return std::unexpected(unrepresentable(type, v));
      return patch(bytes, position, 0x001FFFFF, static_cast<std::uint32_t>(v));
    default:
      return std::unexpected(ElfError::Link{fmt::format("unknown Tessel relocation {}", type)});
  }
}

// Matches the bytes apply_relocation touches: patched types count 4 because patch rewrites a whole
// word, and type 5 writes 8.
std::uint64_t relocation_field_width(std::uint32_t type) {
  switch (type) {
    case 1:
      return 1;
    case 2:
    case 6:
    case 14:
    case 15:
    case 16:
      return 2;
    case 3:
    case 4:
    case 7:
    case 8:
    case 9:
    case 17:
      return 4;
    case 5:
      return 8;
    default:
      return 0;
  }
}

}  // namespace txu_elf
