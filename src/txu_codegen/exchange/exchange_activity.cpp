// Debug forms of exchange activities.
#include "txu_codegen/exchange/exchange_activity.hpp"

#include "zelvor/debug_format.hpp"

namespace txu_codegen::exchange {

// Appends the enumerator's name; a value outside the three listed appends nothing.
void debug_format(std::string& out, ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send:
      out += "Send";
      return;
    case ExchangeActivityKind::Receive:
      out += "Receive";
      return;
    case ExchangeActivityKind::PartnerBusy:
      out += "PartnerBusy";
      return;
  }
}

// Writes each field as a named struct entry in declaration order. The kind goes through the
// overload above, and width is printed as its raw code.
void debug_format(std::string& out, const ExchangeActivity& activity) {
  zelvor::DebugStruct(out, "ExchangeActivity")
      .field("transfer", activity.transfer)
      .field("start", activity.start)
      .field("end", activity.end)
      .field("window_end", activity.window_end)
      .field("address", activity.address)
      .field("words", activity.words)
      .field("destinations", activity.destinations)
      .field("kind", activity.kind)
      .field("width", activity.width)
      .finish();
}

}  // namespace txu_codegen::exchange
