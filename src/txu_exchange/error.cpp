// Display texts and debug form of ExchangeError.
#include "txu_exchange/error.hpp"

#include <fmt/core.h>

#include <ostream>

#include "zelvor/debug_format.hpp"

namespace txu_exchange {
namespace {

using E = ExchangeError;

// There is one text overload per Variant case. message() dispatches through std::visit, so a case
// added to Variant without an overload here fails to compile.
std::string text(const E::Tile& error) { return fmt::format("logical tile {} is out of range", error.tile); }
std::string text(const E::DuplicateTile&) { return "exchange endpoints must be distinct"; }
// Prints an inclusive range with max_transfer_words as its upper end, e.g. "exchange count 0 is
// outside 1..=4148".
std::string text(const E::Count& error) {
  return fmt::format("exchange count {} is outside 1..={}", error.count, max_transfer_words);
}
std::string text(const E::ReceiverSet&) { return "invalid multicast receiver set"; }
std::string text(const E::Schedule& error) { return fmt::format("exchange schedule is not encodable: {}", error.rule); }
std::string text(const E::PlanOffsetRange& error) {
  return fmt::format(
      "exchange event offset {} cycles from the phase-entry sync exceeds the encodable maximum of {} cycles",
      error.cycles, error.maximum);
}
// The address prints in lowercase hex, e.g. 31 prints as 0x1f.
std::string text(const E::Address& error) { return fmt::format("tile address 0x{:x} is not encodable", error.address); }
std::string text(const E::HostPacket&) { return "host exchange address or length is not encodable"; }

// Debug forms carry the case name. Cases with fields print as a tuple or struct of them, and empty
// cases print as the bare name. Every case needs an overload for the visit in debug_format.
void debug_case(std::string& out, const E::Tile& error) { zelvor::debug_tuple(out, "Tile", error.tile); }
void debug_case(std::string& out, const E::DuplicateTile&) { out += "DuplicateTile"; }
void debug_case(std::string& out, const E::Count& error) { zelvor::debug_tuple(out, "Count", error.count); }
void debug_case(std::string& out, const E::ReceiverSet&) { out += "ReceiverSet"; }
void debug_case(std::string& out, const E::Schedule& error) { zelvor::debug_tuple(out, "Schedule", error.rule); }
void debug_case(std::string& out, const E::PlanOffsetRange& error) {
  zelvor::DebugStruct(out, "PlanOffsetRange").field("cycles", error.cycles).field("maximum", error.maximum).finish();
}
void debug_case(std::string& out, const E::Address& error) { zelvor::debug_tuple(out, "Address", error.address); }
void debug_case(std::string& out, const E::HostPacket&) { out += "HostPacket"; }

}  // namespace

std::string ExchangeError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

void debug_format(std::string& out, const ExchangeError& error) {
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

// GoogleTest finds PrintTo through argument-dependent lookup. A failed comparison of errors then
// shows this debug form instead of raw bytes.
void PrintTo(const ExchangeError& error, std::ostream* out) { *out << zelvor::debug_string(error); }

}  // namespace txu_exchange
