// Lazily paged tile SRAM.
#include "txu_sim/sram.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace txu_sim {

// The end is computed in 64 bits, so an address near 2^32 plus a length cannot wrap around and
// pass. A zero length at sram_end still counts as inside.
bool TileSram::contains(std::uint32_t address, std::uint64_t length) {
  return address >= sram_base && std::uint64_t{address} + length <= sram_end;
}

void TileSram::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  assert(contains(address, out.size()));
  std::uint32_t offset = address - sram_base;
  std::size_t done = 0;
  while (done < out.size()) {
    // The range is split at page boundaries. For example, offset 0xFFE with 8 bytes takes 2 bytes
    // from page 0 at within 0xFFE, then 6 bytes from page 1 at within 0.
    const std::uint32_t page = offset / page_bytes;
    const std::uint32_t within = offset % page_bytes;
    const std::size_t length = std::min<std::size_t>(page_bytes - within, out.size() - done);
    if (pages_[page]) {
      std::memcpy(out.data() + done, pages_[page]->data() + within, length);
    } else {
      // A page without memory reads as zeros and is not allocated, which is what lets read stay
      // const.
      std::memset(out.data() + done, 0, length);
    }
    done += length;
    offset += static_cast<std::uint32_t>(length);
  }
}

void TileSram::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  assert(contains(address, bytes.size()));
  std::uint32_t offset = address - sram_base;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint32_t page = offset / page_bytes;
    const std::uint32_t within = offset % page_bytes;
    const std::size_t length = std::min<std::size_t>(page_bytes - within, bytes.size() - done);
    if (!pages_[page]) {
      // Zeros need no page.
      const auto* first = bytes.data() + done;
      // A chunk that is all zeros, landing on a missing page, is skipped because that page already
      // reads as zeros. Any nonzero byte allocates the whole page, zero-filled first so that its
      // other bytes still read as zero.
      if (std::all_of(first, first + length, [](std::uint8_t byte) { return byte == 0; })) {
        done += length;
        offset += static_cast<std::uint32_t>(length);
        continue;
      }
      pages_[page] = std::make_unique<Page>();
      pages_[page]->fill(0);
    }
    std::memcpy(pages_[page]->data() + within, bytes.data() + done, length);
    done += length;
    offset += static_cast<std::uint32_t>(length);
  }
}

// Assembles the word little-endian: bytes 0x78 0x56 0x34 0x12 give 0x12345678.
std::uint32_t TileSram::read_u32(std::uint32_t address) const {
  std::array<std::uint8_t, 4> bytes{};
  read(address, bytes);
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// Stores the least significant byte first, mirroring read_u32. Writing 0 into a page without
// memory allocates nothing.
void TileSram::write_u32(std::uint32_t address, std::uint32_t value) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                          static_cast<std::uint8_t>(value >> 16),
                                          static_cast<std::uint8_t>(value >> 24)};
  write(address, bytes);
}

void TileSram::prepare_write(std::uint32_t address, std::uint64_t length) {
  assert(contains(address, length));
  // The early return is needed because with length 0 at sram_base, the expression length - 1 would
  // wrap to a huge page number.
  if (length == 0) return;
  const std::uint32_t first = (address - sram_base) / page_bytes;
  // Every page the range touches gets memory. For example, sram_base + 0xFFF with length 2 covers
  // pages 0 and 1.
  const auto last = static_cast<std::uint32_t>((address - sram_base + length - 1) / page_bytes);
  for (std::uint32_t page = first; page <= last; ++page) {
    if (!pages_[page]) {
      pages_[page] = std::make_unique<Page>();
      pages_[page]->fill(0);
    }
  }
}

bool TileSram::has_page(std::uint32_t address) const {
  assert(contains(address, 1));
  // Checks whether a page has memory without reading it. The address must lie inside SRAM.
  return pages_[(address - sram_base) / page_bytes] != nullptr;
}

std::uint32_t TileSram::allocated_pages() const {
  return static_cast<std::uint32_t>(
      std::count_if(pages_.begin(), pages_.end(), [](const auto& page) { return page != nullptr; }));
}

void Sram::read(std::uint32_t tile, std::uint32_t address, std::span<std::uint8_t> out) const {
  if (const TileSram* memory = find(tile)) {
    memory->read(address, out);
  } else {
    // A tile that was never created still has its range checked against the SRAM bounds, then
    // reads as zeros.
    assert(TileSram::contains(address, out.size()));
    std::fill(out.begin(), out.end(), std::uint8_t{0});
  }
}

std::uint32_t Sram::read_u32(std::uint32_t tile, std::uint32_t address) const {
  const TileSram* memory = find(tile);
  // Returns 0 for a tile that was never created, without creating it.
  return memory != nullptr ? memory->read_u32(address) : 0;
}

TileSram& Sram::tile(std::uint32_t tile) {
  assert(tile < max_tiles);
  // This is the only path that creates a TileSram. On first use it grows the vector to tile + 1
  // slots, so callers that write must go through it.
  if (tiles_.size() <= tile) tiles_.resize(tile + 1);
  if (!tiles_[tile]) tiles_[tile] = std::make_unique<TileSram>();
  return *tiles_[tile];
}

// Never allocates. Returns nullptr for tiles past the vector and for slots never filled.
const TileSram* Sram::find(std::uint32_t tile) const { return tile < tiles_.size() ? tiles_[tile].get() : nullptr; }

}  // namespace txu_sim
