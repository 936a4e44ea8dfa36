// ExchangeLoweringError: the one error of exchange preparation, scheduling, snapshots and
// diagnostics; the package build wraps it as "exchange lowering failed: {}". No case reports
// an underlying cause: the wrapped exchange and storage errors show only through their text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

#include "txu_codegen/storage/storage_error.hpp"
#include "txu_exchange/error.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::exchange {

struct ExchangeLoweringError {
  struct Exchange {
    txu_exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };
  struct Storage {
    storage::StorageError error;
    bool operator==(const Storage&) const = default;
  };
  struct UnplacedShard {
    bool operator==(const UnplacedShard&) const = default;
  };
  struct InvalidDestination {
    bool operator==(const InvalidDestination&) const = default;
  };
  struct UnalignedPayload {
    bool operator==(const UnalignedPayload&) const = default;
  };
  struct SizeMismatch {
    bool operator==(const SizeMismatch&) const = default;
  };
  struct Overflow {
    bool operator==(const Overflow&) const = default;
  };
  struct IncompatibleRepeatRows {
    bool operator==(const IncompatibleRepeatRows&) const = default;
  };
  struct DiagnosticTile {
    std::uint16_t tile = 0;
    bool operator==(const DiagnosticTile&) const = default;
  };
  struct InvalidSnapshot {
    std::string text;
    bool operator==(const InvalidSnapshot&) const = default;
  };
  struct Invariant {
    std::string text;
    bool operator==(const Invariant&) const = default;
  };

  using Variant = std::variant<Exchange, Storage, UnplacedShard, InvalidDestination, UnalignedPayload, SizeMismatch,
                               Overflow, IncompatibleRepeatRows, DiagnosticTile, InvalidSnapshot, Invariant>;

  template <zelvor::CaseOf<Variant> Case>
  ExchangeLoweringError(Case error) : variant(std::move(error)) {}

  std::string message() const;

  friend bool operator==(const ExchangeLoweringError&, const ExchangeLoweringError&) = default;

  Variant variant;
};

void debug_format(std::string& out, const ExchangeLoweringError& error);

// Lets test frameworks print the error readably.
void PrintTo(const ExchangeLoweringError& error, std::ostream* out);

}  // namespace txu_codegen::exchange
