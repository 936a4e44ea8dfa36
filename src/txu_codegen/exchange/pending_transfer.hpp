// Pending transfers: address-resolved tile-to-tile copies of whole 32-bit words awaiting
// scheduling in an exchange phase, their item width, and the tile memory elements (16 KiB below
// 0x80000, 32 KiB from there) that the memory-safety rules of scheduling compare.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "txu_codegen/low/graph/ids.hpp"

namespace txu_codegen::exchange {

enum class ExchangeItemWidth : std::uint8_t { Word32 = 0, Paired64 = 1 };

void debug_format(std::string& out, ExchangeItemWidth width);

// One memory element of a tile; standard elements order before interleaved ones.
struct ExchangeMemoryElement {
  bool interleaved = false;
  std::uint32_t index = 0;

  friend auto operator<=>(const ExchangeMemoryElement&, const ExchangeMemoryElement&) = default;
};

void debug_format(std::string& out, const ExchangeMemoryElement& element);

// The element holding `address`.
ExchangeMemoryElement memory_element(std::uint32_t address);

// The elements of the byte range [start, end), ascending.
std::vector<ExchangeMemoryElement> memory_elements(std::uint32_t start, std::uint32_t end);

// The end of `words` words from `address`, saturating at 0xFFFFFFFF.
std::uint32_t word_range_end(std::uint32_t address, std::uint32_t words);

// Whether two ascending element lists share an element.
bool share_element(const std::vector<ExchangeMemoryElement>& a, const std::vector<ExchangeMemoryElement>& b);

struct PendingTransfer {
  std::uint16_t source = 0;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;  // (tile, address of the first word)
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  std::optional<std::uint16_t> partner;                // Paired64: the source's pair partner
  std::vector<std::uint32_t> source_addresses;         // entry i: the first word in repeat iteration i
  std::vector<ExchangeMemoryElement> source_elements;  // read in any iteration, ascending, unique
  low::graph::BlockValueId source_shard;
  std::uint32_t source_offset = 0;  // bytes of the first word inside the source shard

  // Recomputes source_elements from source_addresses and words.
  void refresh_source_elements();

  // The endpoint tiles: the source, the partner if any, then every destination tile in order.
  std::vector<std::uint16_t> tiles() const;

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

void debug_format(std::string& out, const PendingTransfer& transfer);

}  // namespace txu_codegen::exchange
