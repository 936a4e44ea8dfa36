// Construction, messages and debug form of exchange lowering errors.
#include "txu_codegen/exchange/exchange_lowering_error.hpp"

#include <fmt/core.h>

#include <ostream>
#include <utility>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::exchange {
namespace {

ExchangeLoweringError of_kind(ExchangeLoweringError::Kind kind) {
  ExchangeLoweringError error;
  error.kind = kind;
  return error;
}

}  // namespace

ExchangeLoweringError ExchangeLoweringError::from_exchange(txu_exchange::ExchangeError exchange_error) {
  ExchangeLoweringError error = of_kind(Kind::Exchange);
  error.exchange = exchange_error;
  return error;
}

ExchangeLoweringError ExchangeLoweringError::from_storage(storage::StorageError storage_error) {
  ExchangeLoweringError error = of_kind(Kind::Storage);
  error.storage = storage_error;
  return error;
}

ExchangeLoweringError ExchangeLoweringError::unplaced_shard() { return of_kind(Kind::UnplacedShard); }
ExchangeLoweringError ExchangeLoweringError::invalid_destination() { return of_kind(Kind::InvalidDestination); }
ExchangeLoweringError ExchangeLoweringError::unaligned_payload() { return of_kind(Kind::UnalignedPayload); }
ExchangeLoweringError ExchangeLoweringError::size_mismatch() { return of_kind(Kind::SizeMismatch); }
ExchangeLoweringError ExchangeLoweringError::overflow() { return of_kind(Kind::Overflow); }
ExchangeLoweringError ExchangeLoweringError::incompatible_repeat_rows() {
  return of_kind(Kind::IncompatibleRepeatRows);
}

ExchangeLoweringError ExchangeLoweringError::diagnostic_tile(std::uint16_t tile) {
  ExchangeLoweringError error = of_kind(Kind::DiagnosticTile);
  error.tile = tile;
  return error;
}

ExchangeLoweringError ExchangeLoweringError::invalid_snapshot(std::string text) {
  ExchangeLoweringError error = of_kind(Kind::InvalidSnapshot);
  error.text = std::move(text);
  return error;
}

ExchangeLoweringError ExchangeLoweringError::invariant(std::string text) {
  ExchangeLoweringError error = of_kind(Kind::Invariant);
  error.text = std::move(text);
  return error;
}

std::string ExchangeLoweringError::message() const {
  switch (kind) {
    case Kind::Exchange:
      return exchange.message();
    case Kind::Storage:
      return storage.message();
    case Kind::UnplacedShard:
      return "exchange refers to an unplaced shard";
    case Kind::InvalidDestination:
      return "exchange destination is not writable";
    case Kind::UnalignedPayload:
      return "exchange payload is not a nonempty whole number of words";
    case Kind::SizeMismatch:
      return "exchange source and destination byte counts differ";
    case Kind::Overflow:
      return "exchange address arithmetic overflowed";
    case Kind::IncompatibleRepeatRows:
      return "structured-repeat exchange rows have incompatible shapes";
    case Kind::DiagnosticTile:
      return fmt::format("exchange diagnostic refers to missing tile {}", tile);
    case Kind::InvalidSnapshot:
      return fmt::format("invalid exchange-schedule snapshot: {}", text);
    case Kind::Invariant:
      return fmt::format("exchange-schedule invariant failed: {}", text);
  }
  return {};
}

void debug_format(std::string& out, const ExchangeLoweringError& error) {
  using Kind = ExchangeLoweringError::Kind;
  switch (error.kind) {
    case Kind::Exchange:
      zelvor::debug_tuple(out, "Exchange", error.exchange);
      return;
    case Kind::Storage:
      zelvor::debug_tuple(out, "Storage", error.storage);
      return;
    case Kind::UnplacedShard:
      out += "UnplacedShard";
      return;
    case Kind::InvalidDestination:
      out += "InvalidDestination";
      return;
    case Kind::UnalignedPayload:
      out += "UnalignedPayload";
      return;
    case Kind::SizeMismatch:
      out += "SizeMismatch";
      return;
    case Kind::Overflow:
      out += "Overflow";
      return;
    case Kind::IncompatibleRepeatRows:
      out += "IncompatibleRepeatRows";
      return;
    case Kind::DiagnosticTile:
      zelvor::debug_tuple(out, "DiagnosticTile", error.tile);
      return;
    case Kind::InvalidSnapshot:
      zelvor::debug_tuple(out, "InvalidSnapshot", error.text);
      return;
    case Kind::Invariant:
      zelvor::debug_tuple(out, "Invariant", error.text);
      return;
  }
}

void PrintTo(const ExchangeLoweringError& error, std::ostream* out) { *out << zelvor::debug_string(error); }

}  // namespace txu_codegen::exchange
