// One tile's part in one scheduled transfer, with its cycle window.
#pragma once

#include <cstdint>
#include <string>

namespace txu_codegen::exchange {

enum class ExchangeActivityKind : std::uint8_t { Send = 0, Receive = 1, PartnerBusy = 2 };

void debug_format(std::string& out, ExchangeActivityKind kind);

struct ExchangeActivity {
  std::uint32_t transfer = 0;  // index in the phase's scheduled transfer list
  std::uint32_t start = 0;
  std::uint32_t end = 0;         // the port is free again
  std::uint32_t window_end = 0;  // the tile's row ends
  std::uint32_t address = 0;     // of the data on this tile
  std::uint32_t words = 0;
  std::uint16_t destinations = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  std::uint8_t width = 0;  // ExchangeItemWidth code

  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

void debug_format(std::string& out, const ExchangeActivity& activity);

}  // namespace txu_codegen::exchange
