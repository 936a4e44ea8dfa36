// Tile images: per-tile relink and the segments around it.
#include "txu_codegen/package/tile_image.hpp"

#include <map>
#include <utility>

#include "txu_codegen/package/runtime_link.hpp"
#include "txu_exchange/rules.hpp"
#include "txu_package/segment_flags.hpp"
#include "zelvor/little_endian.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

using txu_package::SegmentFlags;

namespace {

// Appends each 32-bit word as four little-endian bytes, keeping the words' order. A two-word span
// gives eight bytes and an empty span gives an empty vector.
std::vector<std::uint8_t> word_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (std::uint32_t const word : words) zelvor::little_endian::append(bytes, word);
  return bytes;
}

}  // namespace

std::expected<txu_package::TileImage, PackageBuildError> build_tile(std::uint32_t physical_tile,
                                                                    std::uint16_t logical_tile,
                                                                    const GeneratedProgram& program,
                                                                    std::span<const txu_package::Segment> host_data,
                                                                    const TileBuildContext& context) {
  // Each tile links the runtime again with its own symbol values, taken from its logical tile, the
  // shared code address and the host staging address. A failure in either step is returned at once
  // as this tile's error.
  ZELVOR_TRY_ASSIGN(auto symbols, runtime_symbols(logical_tile, context.code_address, context.host_staging));
  ZELVOR_TRY_ASSIGN(auto linked,
                    link_runtime(context.objects, std::move(symbols), context.compilations, context.runtime_roots));

  // The stub loads the entry into $m0 with one setzi and jumps there.
  if (linked.entry >= 0x100000) {
    return std::unexpected(PackageBuildError(
        txu_exchange::ExchangeError(txu_exchange::ExchangeError::Schedule{txu_exchange::rule::setzi_operand})));
  }
  // Keying rows by address does two jobs. It rejects a second row at the same address, and it
  // sorts the row segments by ascending address whatever their order in program.rows. The stored
  // pointers point into program.rows, which outlives this call.
  std::map<std::uint32_t, const PlacedExchangeRow*> rows;
  for (const auto& row : program.rows) {
    if (!rows.emplace(row.address, &row).second) {
      return std::unexpected(invalid("duplicate exchange-row address in one tile program"));
    }
  }

  // Segments go in a fixed order: stub, linked segments in link order, rows by address, host data
  // as given, generated code, runtime state. The tests find segments by position in this order.
  txu_package::TileImage image;
  image.physical_tile = physical_tile;
  image.entry_address = tile_entry_address;
  image.reserved = 0;
  image.runtime_state_base = runtime_state_address;
  // One slot each for the stub, the linked segments, the rows and the host data, plus two for the
  // code and the runtime state.
  image.segments.reserve(1 + linked.segments.size() + rows.size() + host_data.size() + 2);

  // The first word carries the linked entry in its low bits; the second word is the same for every
  // tile.
  std::uint32_t const stub[] = {0x19000000u | linked.entry, 0x43000000u};
  image.segments.push_back({tile_entry_address, 8, SegmentFlags::code, word_bytes(stub)});
  for (const auto& segment : linked.segments) {
    // Each linked segment is a slice of the single linked.bytes buffer, starting at its
    // image_offset and running for `length` bytes.
    auto const first = linked.bytes.begin() + static_cast<std::ptrdiff_t>(segment.image_offset);
    image.segments.push_back({segment.address, static_cast<std::uint32_t>(segment.length), SegmentFlags::code,
                              std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(segment.length))});
  }
  for (const auto& [address, row] : rows) {
    // A row takes 4 bytes per word. The words {0xAABBCCDD, 2} become DD CC BB AA 02 00 00 00, with
    // size 8.
    auto bytes = word_bytes(row->words);
    auto const size = static_cast<std::uint32_t>(bytes.size());
    image.segments.push_back({address, size, SegmentFlags::code, std::move(bytes)});
  }
  image.segments.insert(image.segments.end(), host_data.begin(), host_data.end());
  // The code segment is added even when the program has no code, and then its memory size is 0.
  image.segments.push_back(
      {context.code_address, static_cast<std::uint32_t>(program.code.size()), SegmentFlags::code, program.code});
  // The memory size covers the whole runtime state (0x6E0, 1760 bytes), but the data holds only
  // four zero bytes.
  image.segments.push_back({runtime_state_address, runtime_state_size, SegmentFlags::writable_data, {0, 0, 0, 0}});
  return image;
}

}  // namespace txu_codegen::package
