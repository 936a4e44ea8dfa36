// ExchangeError: the single error of exchange program encoding, a plain copyable value whose
// Schedule variant carries one of the fixed rule names of rules.hpp.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "txu_exchange/rules.hpp"
#include "zelvor/error.hpp"

namespace txu_exchange {

// The largest word count of one transfer (a SEND Explicit of 64 words plus SEND Offset words).
inline constexpr std::uint32_t max_transfer_words = 4148;

struct ExchangeError {
  // A logical tile out of range.
  struct Tile {
    std::uint16_t tile = 0;
    bool operator==(const Tile&) const = default;
  };
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  // A rejected word count.
  struct Count {
    std::uint32_t count = 0;
    bool operator==(const Count&) const = default;
  };
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  // A broken scheduling rule: one of the rule names of rules.hpp (static storage).
  struct Schedule {
    std::string_view rule = {};
    bool operator==(const Schedule&) const = default;
  };
  struct PlanOffsetRange {
    std::uint32_t cycles = 0;
    std::uint32_t maximum = 0;
    bool operator==(const PlanOffsetRange&) const = default;
  };
  // A tile byte address that cannot be encoded.
  struct Address {
    std::uint32_t address = 0;
    bool operator==(const Address&) const = default;
  };
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };

  using Variant = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, PlanOffsetRange, Address, HostPacket>;

  template <zelvor::CaseOf<Variant> Case>
  ExchangeError(Case error) : variant(std::move(error)) {}

  // True for the Schedule case with exactly this rule name.
  bool is_rule(std::string_view rule_name) const {
    const auto* schedule = std::get_if<Schedule>(&variant);
    return schedule != nullptr && schedule->rule == rule_name;
  }

  std::string message() const;

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;

  Variant variant;
};

// Debug form, e.g. `Schedule("sender delay")` or `Count(0)`.
void debug_format(std::string& out, const ExchangeError& error);

// Lets test frameworks print the error readably.
void PrintTo(const ExchangeError& error, std::ostream* out);

}  // namespace txu_exchange
