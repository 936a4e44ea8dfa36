// Messages and debug forms of tile-program lowering errors.
#include "txu_codegen/tile/tile_lowering_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::tile {

namespace {

using E = TileLoweringError;

// One text overload per error case, chosen by std::visit in message(). The Kernel and
// ExchangeDiagnostic cases hand back their carried error's message unchanged.
std::string text(const E::Kernel& error) { return error.error.message(); }
std::string text(const E::ExchangeDiagnostic& error) { return error.error.message(); }
std::string text(const E::UnknownExchange&) { return "tile schedule refers to an unknown exchange phase"; }
std::string text(const E::MissingExchangeRow& error) {
  return fmt::format("exchange phase has no row for tile {}", error.tile);
}
std::string text(const E::NestedRepeat&) { return "nested finalized repeats are not yet supported"; }
std::string text(const E::Overflow&) { return "tile-program address arithmetic overflowed"; }
std::string text(const E::InvalidRepeat&) { return "repeat iterated input has no placed first block"; }
std::string text(const E::MissingExecutionTiles& error) {
  return fmt::format("execution has {} tiles, fewer than the {} scheduled tiles", error.execution, error.scheduled);
}
std::string text(const E::ExchangeCodeMemory& error) {
  // The start and end of the row range and the SRAM limit are printed in hex. For example, rows at
  // 0x7F000..0x81000 exceed the limit 0x80000.
  return fmt::format("exchange rows occupy 0x{:x}..0x{:x}, beyond executable tile SRAM at 0x{:x}", error.start,
                     error.end, error.limit);
}
std::string text(const E::ExchangeRowDataConflict& error) {
  // The phase and the activity kind have no text of their own here. They are printed through
  // zelvor::debug.
  return fmt::format(
      "tile {} phase {} exchange row at 0x{:x} shares an SRAM element with transfer {} {} data at 0x{:x}", error.tile,
      zelvor::debug(error.phase), error.row_address, error.transfer, zelvor::debug(error.activity), error.data_address);
}
std::string text(const E::InvalidLocalCopy& error) {
  return fmt::format("tile {} local copy {}+{} -> {}+{} has invalid addresses or byte count {}", error.tile,
                     zelvor::debug(error.source_shard), error.source_offset, zelvor::debug(error.destination_shard),
                     error.destination_offset, error.bytes);
}

// Cases without fields print only their name. Cases with one field use the tuple form, and cases
// with several use DebugStruct with named fields.
void debug_case(std::string& out, const E::Kernel& error) { zelvor::debug_tuple(out, "Kernel", error.error); }
void debug_case(std::string& out, const E::ExchangeDiagnostic& error) {
  zelvor::debug_tuple(out, "ExchangeDiagnostic", error.error);
}
void debug_case(std::string& out, const E::UnknownExchange&) { out += "UnknownExchange"; }
void debug_case(std::string& out, const E::MissingExchangeRow& error) {
  zelvor::debug_tuple(out, "MissingExchangeRow", error.tile);
}
void debug_case(std::string& out, const E::NestedRepeat&) { out += "NestedRepeat"; }
void debug_case(std::string& out, const E::Overflow&) { out += "Overflow"; }
void debug_case(std::string& out, const E::InvalidRepeat&) { out += "InvalidRepeat"; }
void debug_case(std::string& out, const E::MissingExecutionTiles& error) {
  zelvor::DebugStruct(out, "MissingExecutionTiles")
      .field("scheduled", error.scheduled)
      .field("execution", error.execution)
      .finish();
}
void debug_case(std::string& out, const E::ExchangeCodeMemory& error) {
  zelvor::DebugStruct(out, "ExchangeCodeMemory")
      .field("start", error.start)
      .field("end", error.end)
      .field("limit", error.limit)
      .finish();
}
void debug_case(std::string& out, const E::ExchangeRowDataConflict& error) {
  // The activity member is printed under the label "kind".
  zelvor::DebugStruct(out, "ExchangeRowDataConflict")
      .field("tile", error.tile)
      .field("phase", error.phase)
      .field("row_address", error.row_address)
      .field("transfer", error.transfer)
      .field("kind", error.activity)
      .field("data_address", error.data_address)
      .finish();
}
void debug_case(std::string& out, const E::InvalidLocalCopy& error) {
  zelvor::DebugStruct(out, "InvalidLocalCopy")
      .field("tile", error.tile)
      .field("source_shard", error.source_shard)
      .field("source_offset", error.source_offset)
      .field("destination_shard", error.destination_shard)
      .field("destination_offset", error.destination_offset)
      .field("bytes", error.bytes)
      .finish();
}

}  // namespace

// std::visit needs a text overload for every alternative. A new case without one fails to compile.
std::string TileLoweringError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

// Appends the case's debug form to `out` without clearing it first.
void debug_format(std::string& out, const TileLoweringError& error) {
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

}  // namespace txu_codegen::tile
