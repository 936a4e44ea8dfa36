// Memory elements and pending-transfer helpers.
#include "txu_codegen/exchange/pending_transfer.hpp"

#include <algorithm>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::exchange {
namespace {

// Addresses below this base fall in standard elements of 16 KiB (address >> 14); from it on they
// fall in interleaved elements of 32 KiB counted from the base, so 0x90000 gives interleaved
// element (0x10000 >> 15) = 2.
constexpr std::uint32_t interleaved_base = 0x80000;

// Clamps at 0xFFFFFFFF instead of wrapping, so a range end computed near the top of the address
// space never lands below its start.
std::uint32_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(a + b, 0xFFFFFFFFu));
}

}  // namespace

void debug_format(std::string& out, ExchangeItemWidth width) {
  out += width == ExchangeItemWidth::Word32 ? "Word32" : "Paired64";
}

void debug_format(std::string& out, const ExchangeMemoryElement& element) {
  zelvor::DebugStruct(out, "ExchangeMemoryElement")
      .field("interleaved", element.interleaved)
      .field("index", element.index)
      .finish();
}

ExchangeMemoryElement memory_element(std::uint32_t address) {
  if (address < interleaved_base) return {false, address >> 14};
  return {true, (address - interleaved_base) >> 15};
}

// Steps from element to element: start 0x3000 and end 0x9000 give standard elements 0, 1 and 2,
// because the next starts 0x4000 and 0x8000 are below the end and 0xC000 is not. Since the cursor
// only grows and standard elements order first, the list comes out ascending.
std::vector<ExchangeMemoryElement> memory_elements(std::uint32_t start, std::uint32_t end) {
  std::vector<ExchangeMemoryElement> elements;
  std::uint32_t cursor = start;
  while (cursor < end) {
    ExchangeMemoryElement const element = memory_element(cursor);
    elements.push_back(element);
    std::uint32_t const next = element.interleaved
                                   ? saturating_add(interleaved_base, (std::uint64_t{element.index} + 1) * 0x8000)
                                   : saturating_add(0, (std::uint64_t{element.index} + 1) * 0x4000);
    // A next start saturated at 0xFFFFFFFF cannot pass the cursor, so this check also ends the
    // walk at the top of the address space.
    if (next >= end || next <= cursor) break;
    cursor = next;
  }
  return elements;
}

std::uint32_t word_range_end(std::uint32_t address, std::uint32_t words) {
  // Any count of 0x40000000 words or more already reaches 2^32 bytes, so such counts saturate to
  // the highest address.
  std::uint64_t const bytes = words >= 0x40000000u ? 0xFFFFFFFFu : std::uint64_t{words} * 4;
  return saturating_add(address, bytes);
}

// Both lists must be ascending. A single-element side is looked up by binary search, and otherwise
// one merge-style walk advances whichever side holds the smaller element.
bool share_element(const std::vector<ExchangeMemoryElement>& a, const std::vector<ExchangeMemoryElement>& b) {
  if (a.empty() || b.empty()) return false;
  if (b.size() == 1) return std::ranges::binary_search(a, b.front());
  if (a.size() == 1) return std::ranges::binary_search(b, a.front());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

void PendingTransfer::refresh_source_elements() {
  // Collects the elements of every repeat iteration, then sorts and dedups them, which keeps
  // share_element's ascending precondition.
  source_elements.clear();
  for (std::uint32_t const address : source_addresses) {
    std::vector<ExchangeMemoryElement> const elements = memory_elements(address, word_range_end(address, words));
    source_elements.insert(source_elements.end(), elements.begin(), elements.end());
  }
  std::ranges::sort(source_elements);
  source_elements.erase(std::ranges::unique(source_elements).begin(), source_elements.end());
}

std::vector<std::uint16_t> PendingTransfer::tiles() const {
  // Tiles are not deduplicated, so a tile that is both source and destination appears twice.
  std::vector<std::uint16_t> out;
  out.reserve(2 + destinations.size());
  out.push_back(source);
  if (partner) out.push_back(*partner);
  for (const auto& destination : destinations) out.push_back(destination.first);
  return out;
}

void debug_format(std::string& out, const PendingTransfer& transfer) {
  zelvor::DebugStruct(out, "PendingTransfer")
      .field("source", transfer.source)
      .field("destinations", transfer.destinations)
      .field("words", transfer.words)
      .field("width", transfer.width)
      .field("partner", transfer.partner)
      .field("source_addresses", transfer.source_addresses)
      .field("source_elements", transfer.source_elements)
      .field("source_shard", transfer.source_shard)
      .field("source_offset", transfer.source_offset)
      .finish();
}

}  // namespace txu_codegen::exchange
