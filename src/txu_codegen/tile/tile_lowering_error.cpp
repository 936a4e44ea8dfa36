// Messages of tile-program lowering errors.
#include "txu_codegen/tile/tile_lowering_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::tile {

std::string TileLoweringError::message() const {
  switch (kind) {
    case Kind::Kernel:
      return kernel.message();
    case Kind::ExchangeDiagnostic:
      return exchange.message();
    case Kind::UnknownExchange:
      return "tile schedule refers to an unknown exchange phase";
    case Kind::MissingExchangeRow:
      return fmt::format("exchange phase has no row for tile {}", tile);
    case Kind::NestedRepeat:
      return "nested finalized repeats are not yet supported";
    case Kind::Overflow:
      return "tile-program address arithmetic overflowed";
    case Kind::InvalidRepeat:
      return "repeat iterated input has no placed first block";
    case Kind::MissingExecutionTiles:
      return fmt::format("execution has {} tiles, fewer than the {} scheduled tiles", execution, scheduled);
    case Kind::ExchangeCodeMemory:
      return fmt::format("exchange rows occupy 0x{:x}..0x{:x}, beyond executable tile SRAM at 0x{:x}", start, end,
                         limit);
    case Kind::ExchangeRowDataConflict:
      return fmt::format("tile {} phase {} exchange row at 0x{:x} shares an SRAM element with transfer {} {} data at 0x{:x}",
                         tile, zelvor::debug(phase), row_address, transfer, zelvor::debug(activity), data_address);
    case Kind::InvalidLocalCopy:
      return fmt::format("tile {} local copy {}+{} -> {}+{} has invalid addresses or byte count {}", tile,
                         zelvor::debug(source_shard), source_offset, zelvor::debug(destination_shard),
                         destination_offset, bytes);
  }
  return {};
}

void debug_format(std::string& out, const TileLoweringError& error) {
  using Kind = TileLoweringError::Kind;
  switch (error.kind) {
    case Kind::Kernel:
      zelvor::debug_tuple(out, "Kernel", error.kernel);
      return;
    case Kind::ExchangeDiagnostic:
      zelvor::debug_tuple(out, "ExchangeDiagnostic", error.exchange);
      return;
    case Kind::UnknownExchange:
      out += "UnknownExchange";
      return;
    case Kind::MissingExchangeRow:
      zelvor::debug_tuple(out, "MissingExchangeRow", error.tile);
      return;
    case Kind::NestedRepeat:
      out += "NestedRepeat";
      return;
    case Kind::Overflow:
      out += "Overflow";
      return;
    case Kind::InvalidRepeat:
      out += "InvalidRepeat";
      return;
    case Kind::MissingExecutionTiles:
      zelvor::DebugStruct(out, "MissingExecutionTiles")
          .field("scheduled", error.scheduled)
          .field("execution", error.execution)
          .finish();
      return;
    case Kind::ExchangeCodeMemory:
      zelvor::DebugStruct(out, "ExchangeCodeMemory")
          .field("start", error.start)
          .field("end", error.end)
          .field("limit", error.limit)
          .finish();
      return;
    case Kind::ExchangeRowDataConflict:
      zelvor::DebugStruct(out, "ExchangeRowDataConflict")
          .field("tile", error.tile)
          .field("phase", error.phase)
          .field("row_address", error.row_address)
          .field("transfer", error.transfer)
          .field("kind", error.activity)
          .field("data_address", error.data_address)
          .finish();
      return;
    case Kind::InvalidLocalCopy:
      zelvor::DebugStruct(out, "InvalidLocalCopy")
          .field("tile", error.tile)
          .field("source_shard", error.source_shard)
          .field("source_offset", error.source_offset)
          .field("destination_shard", error.destination_shard)
          .field("destination_offset", error.destination_offset)
          .field("bytes", error.bytes)
          .finish();
      return;
  }
}

}  // namespace txu_codegen::tile
