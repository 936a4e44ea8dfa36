// Tile SRAM of the simulated device: [0x4C000, 0xE8000) per tile, allocated lazily in 4 KiB pages
// so that 1472 dense tiles cost memory only where something was written. Reads of untouched
// memory see zeros and allocate nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace txu_sim {

inline constexpr std::uint32_t sram_base = 0x4C000;
inline constexpr std::uint32_t sram_end = 0xE8000;
// The debug block serves tiles below this number.
inline constexpr std::uint32_t max_tiles = 5120;

class TileSram {
 public:
  static constexpr std::uint32_t page_bytes = 4096;
  static constexpr std::uint32_t page_count = (sram_end - sram_base) / page_bytes;

  // Whether [address, address + length) lies inside SRAM.
  static bool contains(std::uint32_t address, std::uint64_t length);

  // The range must lie inside SRAM.
  void read(std::uint32_t address, std::span<std::uint8_t> out) const;
  void write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::uint32_t read_u32(std::uint32_t address) const;
  void write_u32(std::uint32_t address, std::uint32_t value);

  // Gives every page of the range memory, so that writes into it from several threads never
  // allocate a page another thread reads at the same time.
  void prepare_write(std::uint32_t address, std::uint64_t length);

  // Whether the page holding `address` has memory.
  bool has_page(std::uint32_t address) const;

  // Number of pages that hold memory.
  std::uint32_t allocated_pages() const;

 private:
  using Page = std::array<std::uint8_t, page_bytes>;
  std::array<std::unique_ptr<Page>, page_count> pages_{};
};

// The SRAM of every tile, created on first write.
class Sram {
 public:
  // Reading a tile that was never written sees zeros. tile < max_tiles.
  void read(std::uint32_t tile, std::uint32_t address, std::span<std::uint8_t> out) const;
  std::uint32_t read_u32(std::uint32_t tile, std::uint32_t address) const;
  TileSram& tile(std::uint32_t tile);
  const TileSram* find(std::uint32_t tile) const;

 private:
  std::vector<std::unique_ptr<TileSram>> tiles_;
};

}  // namespace txu_sim
