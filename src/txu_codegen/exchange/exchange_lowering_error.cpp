// Messages and debug forms of exchange lowering errors.
#include "txu_codegen/exchange/exchange_lowering_error.hpp"

#include <fmt/core.h>

#include <ostream>
#include <utility>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::exchange {
namespace {

using E = ExchangeLoweringError;

// There is one text overload per alternative of Variant. message() picks the overload matching the
// held case inside std::visit, so an alternative without an overload here fails to compile.
// Exchange and Storage pass on the wrapped error's own message.
std::string text(const E::Exchange& error) { return error.error.message(); }
std::string text(const E::Storage& error) { return error.error.message(); }
std::string text(const E::UnplacedShard&) { return "exchange refers to an unplaced shard"; }
std::string text(const E::InvalidDestination&) { return "exchange destination is not writable"; }
std::string text(const E::UnalignedPayload&) { return "exchange payload is not a nonempty whole number of words"; }
std::string text(const E::SizeMismatch&) { return "exchange source and destination byte counts differ"; }
std::string text(const E::Overflow&) { return "exchange address arithmetic overflowed"; }
std::string text(const E::IncompatibleRepeatRows&) {
  return "structured-repeat exchange rows have incompatible shapes";
}
std::string text(const E::DiagnosticTile& error) {
  // For example, DiagnosticTile{2} reads "exchange diagnostic refers to missing tile 2".
  return fmt::format("exchange diagnostic refers to missing tile {}", error.tile);
}
std::string text(const E::InvalidSnapshot& error) {
  return fmt::format("invalid exchange-schedule snapshot: {}", error.text);
}
std::string text(const E::Invariant& error) {
  return fmt::format("exchange-schedule invariant failed: {}", error.text);
}

// debug_case mirrors text. Cases with a payload print as a tuple named after the case, with that
// payload inside, while empty cases print only their name. Like text, each alternative needs an
// overload for the visit in debug_format to compile.
void debug_case(std::string& out, const E::Exchange& error) { zelvor::debug_tuple(out, "Exchange", error.error); }
void debug_case(std::string& out, const E::Storage& error) { zelvor::debug_tuple(out, "Storage", error.error); }
void debug_case(std::string& out, const E::UnplacedShard&) { out += "UnplacedShard"; }
void debug_case(std::string& out, const E::InvalidDestination&) { out += "InvalidDestination"; }
void debug_case(std::string& out, const E::UnalignedPayload&) { out += "UnalignedPayload"; }
void debug_case(std::string& out, const E::SizeMismatch&) { out += "SizeMismatch"; }
void debug_case(std::string& out, const E::Overflow&) { out += "Overflow"; }
void debug_case(std::string& out, const E::IncompatibleRepeatRows&) { out += "IncompatibleRepeatRows"; }
void debug_case(std::string& out, const E::DiagnosticTile& error) {
  zelvor::debug_tuple(out, "DiagnosticTile", error.tile);
}
void debug_case(std::string& out, const E::InvalidSnapshot& error) {
  zelvor::debug_tuple(out, "InvalidSnapshot", error.text);
}
void debug_case(std::string& out, const E::Invariant& error) { zelvor::debug_tuple(out, "Invariant", error.text); }

}  // namespace

// Dispatches on whichever alternative the variant holds.
std::string ExchangeLoweringError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

void debug_format(std::string& out, const ExchangeLoweringError& error) {
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

// GoogleTest looks up PrintTo by argument-dependent lookup. It shows the debug form, case name and
// payload, rather than the message.
void PrintTo(const ExchangeLoweringError& error, std::ostream* out) { *out << zelvor::debug_string(error); }

}  // namespace txu_codegen::exchange
