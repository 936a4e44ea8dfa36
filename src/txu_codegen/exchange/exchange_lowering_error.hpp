// ExchangeLoweringError: the one error of exchange preparation, scheduling, snapshots and
// diagnostics; the package build wraps it as "exchange lowering failed: {}". No variant reports
// an underlying cause: the wrapped exchange and storage errors show only through their text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "txu_codegen/storage/storage_error.hpp"
#include "txu_exchange/error.hpp"

namespace txu_codegen::exchange {

struct ExchangeLoweringError {
  enum class Kind : std::uint8_t {
    Exchange,
    Storage,
    UnplacedShard,
    InvalidDestination,
    UnalignedPayload,
    SizeMismatch,
    Overflow,
    IncompatibleRepeatRows,
    DiagnosticTile,
    InvalidSnapshot,
    Invariant,
  };

  Kind kind = Kind::Overflow;
  txu_exchange::ExchangeError exchange;  // Exchange
  storage::StorageError storage;         // Storage
  std::uint16_t tile = 0;                // DiagnosticTile
  std::string text;                      // InvalidSnapshot, Invariant

  static ExchangeLoweringError from_exchange(txu_exchange::ExchangeError error);
  static ExchangeLoweringError from_storage(storage::StorageError error);
  static ExchangeLoweringError unplaced_shard();
  static ExchangeLoweringError invalid_destination();
  static ExchangeLoweringError unaligned_payload();
  static ExchangeLoweringError size_mismatch();
  static ExchangeLoweringError overflow();
  static ExchangeLoweringError incompatible_repeat_rows();
  static ExchangeLoweringError diagnostic_tile(std::uint16_t tile);
  static ExchangeLoweringError invalid_snapshot(std::string text);
  static ExchangeLoweringError invariant(std::string text);

  std::string message() const;

  friend bool operator==(const ExchangeLoweringError&, const ExchangeLoweringError&) = default;
};

void debug_format(std::string& out, const ExchangeLoweringError& error);

// Lets test frameworks print the error readably.
void PrintTo(const ExchangeLoweringError& error, std::ostream* out);

}  // namespace txu_codegen::exchange
