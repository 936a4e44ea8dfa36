// Lowering of tile-local copies to copy routine calls.
#include "txu_codegen/tile/local_copy.hpp"

#include <cassert>
#include <optional>

namespace txu_codegen::tile {

namespace {

// Looks up the block's placed address and adds the offset in 64 bits, so a sum above 0xFFFFFFFF
// gives nullopt instead of wrapping; an unplaced block also gives nullopt. For example, 0x60000 +
// 8 gives 0x60008.
std::optional<std::uint32_t> placed(const low::PlacedAddresses& addresses, low::graph::BlockValueId block,
                                    std::uint32_t offset) {
  auto const found = addresses.find(block);
  if (found == addresses.end()) return std::nullopt;
  std::uint64_t const address = std::uint64_t{found->second} + offset;
  if (address > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(address);
}

}  // namespace

std::expected<ComputeStep, TileLoweringError> lower_local_copy(const low::graph::TileGraph& graph,
                                                               const low::PlacedAddresses& addresses,
                                                               const low::graph::LocalCopy& copy) {
  // Precondition: failure reads the tile from graph.values at the source index.
  assert(copy.source.index < graph.values.size());
  // Every rejection below returns this same InvalidLocalCopy built from the copy's fields, so the
  // error does not say whether an address or the byte count was at fault.
  auto const failure = [&] {
    return std::unexpected(TileLoweringError::InvalidLocalCopy{.tile = graph.values[copy.source.index].tile,
                                                               .source_shard = copy.source,
                                                               .source_offset = copy.source_offset,
                                                               .destination_shard = copy.destination,
                                                               .destination_offset = copy.destination_offset,
                                                               .bytes = copy.bytes});
  };
  auto const source = placed(addresses, copy.source, copy.source_offset);
  auto const destination = placed(addresses, copy.destination, copy.destination_offset);
  if (!source || !destination) return failure();

  ComputeStep step;
  step.output = TileAddress::fixed(*destination);
  step.inputs = {TileAddress::fixed(*source)};
  std::uint32_t const bytes = copy.bytes;
  // A strided copy needs at least two rows, a nonzero row length that is a multiple of 8, and rows
  // * row_bytes equal to bytes. The product is taken in 64 bits so it cannot wrap. For 4 rows of
  // 16 bytes, the arguments are {2 words per row, 4, source stride, destination stride}.
  if (const auto* strided = copy.pattern.get_if<low::copy::CopyPattern::Strided>()) {
    std::uint64_t const total = std::uint64_t{strided->rows} * strided->row_bytes;
    if (strided->rows < 2 || strided->row_bytes == 0 || strided->row_bytes % 8 != 0 || total != bytes) {
      return failure();
    }
    step.symbol = "zelvor_copy_strided_u64";
    step.arguments = {strided->row_bytes / 8, strided->rows, strided->source_stride, strided->destination_stride};
  } else if (bytes >= 48 && bytes % 8 == 0) {
    step.symbol = "zelvor_copy_u64";
    step.arguments = {bytes / 48, (bytes / 8) % 6};
  } else if (bytes == 0) {
    return failure();
  } else if (bytes % 4 == 0) {
    step.symbol = "zelvor_static_copy_u32";
    step.arguments = {bytes / 4};
  } else if (bytes % 2 == 0) {
    step.symbol = "zelvor_static_copy_u16";
    step.arguments = {bytes / 2};
  } else {
    return failure();
  }
  return step;
}

}  // namespace txu_codegen::tile
