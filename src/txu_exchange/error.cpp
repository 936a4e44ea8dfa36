// Display texts and debug form of ExchangeError.
#include "txu_exchange/error.hpp"

#include <fmt/core.h>

#include <ostream>

#include "zelvor/debug_format.hpp"

namespace txu_exchange {

std::string ExchangeError::message() const {
  switch (kind) {
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", tile);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", count, max_transfer_words);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", rule);
    case Kind::PlanOffsetRange:
      return fmt::format(
          "exchange event offset {} cycles from the phase-entry sync exceeds the encodable maximum of {} cycles",
          cycles, maximum);
    case Kind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", address);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  return "unknown exchange error";
}

void debug_format(std::string& out, const ExchangeError& error) {
  using Kind = ExchangeError::Kind;
  switch (error.kind) {
    case Kind::Tile:
      zelvor::debug_tuple(out, "Tile", error.tile);
      return;
    case Kind::DuplicateTile:
      out += "DuplicateTile";
      return;
    case Kind::Count:
      zelvor::debug_tuple(out, "Count", error.count);
      return;
    case Kind::ReceiverSet:
      out += "ReceiverSet";
      return;
    case Kind::Schedule:
      zelvor::debug_tuple(out, "Schedule", error.rule);
      return;
    case Kind::PlanOffsetRange:
      zelvor::DebugStruct(out, "PlanOffsetRange")
          .field("cycles", error.cycles)
          .field("maximum", error.maximum)
          .finish();
      return;
    case Kind::Address:
      zelvor::debug_tuple(out, "Address", error.address);
      return;
    case Kind::HostPacket:
      out += "HostPacket";
      return;
  }
}

void PrintTo(const ExchangeError& error, std::ostream* out) { *out << zelvor::debug_string(error); }

}  // namespace txu_exchange
