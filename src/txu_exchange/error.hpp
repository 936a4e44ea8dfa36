// ExchangeError: the single error of exchange program encoding, a plain copyable value whose
// Schedule variant carries one of the fixed rule names of rules.hpp.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "txu_exchange/rules.hpp"

namespace txu_exchange {

// The largest word count of one transfer (a SEND Explicit of 64 words plus SEND Offset words).
inline constexpr std::uint32_t max_transfer_words = 4148;

struct ExchangeError {
  enum class Kind : std::uint8_t {
    Tile,
    DuplicateTile,
    Count,
    ReceiverSet,
    Schedule,
    PlanOffsetRange,
    Address,
    HostPacket,
  };

  Kind kind = Kind::Schedule;
  std::uint16_t tile = 0;      // Tile: the logical tile out of range
  std::uint32_t count = 0;     // Count: the rejected word count
  std::string_view rule = {};  // Schedule: a rule name of rules.hpp (static storage)
  std::uint32_t cycles = 0;    // PlanOffsetRange
  std::uint32_t maximum = 0;   // PlanOffsetRange
  std::uint32_t address = 0;   // Address: the tile byte address

  static ExchangeError tile_out_of_range(std::uint16_t logical_tile) {
    ExchangeError e;
    e.kind = Kind::Tile;
    e.tile = logical_tile;
    return e;
  }
  static ExchangeError duplicate_tile() {
    ExchangeError e;
    e.kind = Kind::DuplicateTile;
    return e;
  }
  static ExchangeError count_out_of_range(std::uint32_t words) {
    ExchangeError e;
    e.kind = Kind::Count;
    e.count = words;
    return e;
  }
  static ExchangeError receiver_set() {
    ExchangeError e;
    e.kind = Kind::ReceiverSet;
    return e;
  }
  static ExchangeError schedule(std::string_view rule_name) {
    ExchangeError e;
    e.kind = Kind::Schedule;
    e.rule = rule_name;
    return e;
  }
  static ExchangeError plan_offset_range(std::uint32_t offset_cycles, std::uint32_t maximum_cycles) {
    ExchangeError e;
    e.kind = Kind::PlanOffsetRange;
    e.cycles = offset_cycles;
    e.maximum = maximum_cycles;
    return e;
  }
  static ExchangeError unencodable_address(std::uint32_t tile_address) {
    ExchangeError e;
    e.kind = Kind::Address;
    e.address = tile_address;
    return e;
  }
  static ExchangeError host_packet() {
    ExchangeError e;
    e.kind = Kind::HostPacket;
    return e;
  }

  // True for the Schedule variant with exactly this rule name.
  bool is_rule(std::string_view rule_name) const { return kind == Kind::Schedule && rule == rule_name; }

  std::string message() const;

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

// Debug form, e.g. `Schedule("sender delay")` or `Count(0)`.
void debug_format(std::string& out, const ExchangeError& error);

// Lets test frameworks print the error readably.
void PrintTo(const ExchangeError& error, std::ostream* out);

}  // namespace txu_exchange
