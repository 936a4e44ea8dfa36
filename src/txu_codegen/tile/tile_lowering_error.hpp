// TileLoweringError: the error of exchange row layout and tile-program lowering.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "txu_codegen/exchange/exchange_activity.hpp"
#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/low/graph/ids.hpp"
#include "txu_codegen/tile/kernel_materialization_error.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::tile {

// Each case is its own struct with defaulted equality. The whole error then compares by value,
// case and fields, as the tests do.
struct TileLoweringError {
  struct Kernel {
    KernelMaterializationError error;
    bool operator==(const Kernel&) const = default;
  };
  struct ExchangeDiagnostic {
    exchange::ExchangeLoweringError error;
    bool operator==(const ExchangeDiagnostic&) const = default;
  };
  struct UnknownExchange {
    bool operator==(const UnknownExchange&) const = default;
  };
  struct MissingExchangeRow {
    // The tile that an exchange phase has no row for.
    std::uint16_t tile = 0;
    bool operator==(const MissingExchangeRow&) const = default;
  };
  struct NestedRepeat {
    bool operator==(const NestedRepeat&) const = default;
  };
  struct Overflow {
    bool operator==(const Overflow&) const = default;
  };
  struct InvalidRepeat {
    bool operator==(const InvalidRepeat&) const = default;
  };
  struct MissingExecutionTiles {
    // create fills these with the scheduled and execution tile counts. lower_tile sets `scheduled`
    // to the requested tile plus 1, capped at 65535.
    std::uint16_t scheduled = 0;
    std::uint16_t execution = 0;
    bool operator==(const MissingExecutionTiles&) const = default;
  };
  struct ExchangeCodeMemory {
    // create fills these with row_base, row_base plus the largest table size, and the code memory
    // limit.
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t limit = 0;
    bool operator==(const ExchangeCodeMemory&) const = default;
  };
  struct ExchangeRowDataConflict {
    std::uint16_t tile = 0;
    // The row at row_address and transfer data at data_address share an SRAM element. `transfer`
    // and `activity` name which transfer.
    low::graph::ExchangePhaseId phase;
    std::uint32_t row_address = 0;
    std::uint32_t transfer = 0;
    exchange::ExchangeActivityKind activity = exchange::ExchangeActivityKind::Send;
    std::uint32_t data_address = 0;
    bool operator==(const ExchangeRowDataConflict&) const = default;
  };
  struct InvalidLocalCopy {
    // Both shards and offsets of the rejected copy, with its byte count.
    std::uint16_t tile = 0;
    low::graph::BlockValueId source_shard;
    std::uint32_t source_offset = 0;
    low::graph::BlockValueId destination_shard;
    std::uint32_t destination_offset = 0;
    std::uint32_t bytes = 0;
    bool operator==(const InvalidLocalCopy&) const = default;
  };

  using Variant =
      std::variant<Kernel, ExchangeDiagnostic, UnknownExchange, MissingExchangeRow, NestedRepeat, Overflow,
                   InvalidRepeat, MissingExecutionTiles, ExchangeCodeMemory, ExchangeRowDataConflict, InvalidLocalCopy>;

  // The constructor is implicit and takes any case of Variant.
  // `std::unexpected(TileLoweringError::Overflow{})` therefore converts directly.
  template <zelvor::CaseOf<Variant> Case>
  TileLoweringError(Case error) : variant(std::move(error)) {}

  // The kernel and exchange-diagnostic cases show their carried error's message as their own,
  // so the error reports no further cause.
  std::string message() const;

  friend bool operator==(const TileLoweringError&, const TileLoweringError&) = default;

  // Holds exactly one case. message() and debug_format dispatch on it.
  Variant variant;
};

void debug_format(std::string& out, const TileLoweringError& error);

}  // namespace txu_codegen::tile
