// TileLoweringError: the error of exchange row layout and tile-program lowering.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "txu_codegen/exchange/exchange_activity.hpp"
#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/low/graph/ids.hpp"
#include "txu_codegen/tile/kernel_materialization_error.hpp"

namespace txu_codegen::tile {

struct TileLoweringError {
  enum class Kind : std::uint8_t {
    Kernel,
    ExchangeDiagnostic,
    UnknownExchange,
    MissingExchangeRow,
    NestedRepeat,
    Overflow,
    InvalidRepeat,
    MissingExecutionTiles,
    ExchangeCodeMemory,
    ExchangeRowDataConflict,
    InvalidLocalCopy,
  };

  Kind kind = Kind::Overflow;
  KernelMaterializationError kernel;        // Kernel
  exchange::ExchangeLoweringError exchange = exchange::ExchangeLoweringError::Overflow{};  // ExchangeDiagnostic
  std::uint16_t tile = 0;          // MissingExchangeRow, ExchangeRowDataConflict, InvalidLocalCopy
  low::graph::ExchangePhaseId phase;                // ExchangeRowDataConflict
  std::uint32_t row_address = 0;                    // ExchangeRowDataConflict
  std::uint32_t transfer = 0;                       // ExchangeRowDataConflict
  exchange::ExchangeActivityKind activity = exchange::ExchangeActivityKind::Send;  // ExchangeRowDataConflict
  std::uint32_t data_address = 0;                   // ExchangeRowDataConflict
  std::uint16_t scheduled = 0;     // MissingExecutionTiles
  std::uint16_t execution = 0;     // MissingExecutionTiles
  std::uint32_t start = 0;         // ExchangeCodeMemory
  std::uint32_t end = 0;           // ExchangeCodeMemory
  std::uint32_t limit = 0;         // ExchangeCodeMemory
  low::graph::BlockValueId source_shard;       // InvalidLocalCopy
  std::uint32_t source_offset = 0;             // InvalidLocalCopy
  low::graph::BlockValueId destination_shard;  // InvalidLocalCopy
  std::uint32_t destination_offset = 0;        // InvalidLocalCopy
  std::uint32_t bytes = 0;                     // InvalidLocalCopy

  static TileLoweringError from_kernel(KernelMaterializationError error) {
    TileLoweringError result = of(Kind::Kernel);
    result.kernel = std::move(error);
    return result;
  }
  static TileLoweringError exchange_diagnostic(exchange::ExchangeLoweringError error) {
    TileLoweringError result = of(Kind::ExchangeDiagnostic);
    result.exchange = std::move(error);
    return result;
  }
  static TileLoweringError exchange_row_data_conflict(std::uint16_t tile_number, low::graph::ExchangePhaseId phase_id,
                                                      std::uint32_t row, std::uint32_t transfer_index,
                                                      exchange::ExchangeActivityKind kind_of_data,
                                                      std::uint32_t data) {
    TileLoweringError result = of(Kind::ExchangeRowDataConflict);
    result.tile = tile_number;
    result.phase = phase_id;
    result.row_address = row;
    result.transfer = transfer_index;
    result.activity = kind_of_data;
    result.data_address = data;
    return result;
  }
  static TileLoweringError unknown_exchange() { return of(Kind::UnknownExchange); }
  static TileLoweringError missing_exchange_row(std::uint16_t tile_number) {
    TileLoweringError error = of(Kind::MissingExchangeRow);
    error.tile = tile_number;
    return error;
  }
  static TileLoweringError nested_repeat() { return of(Kind::NestedRepeat); }
  static TileLoweringError overflow() { return of(Kind::Overflow); }
  static TileLoweringError invalid_repeat() { return of(Kind::InvalidRepeat); }
  static TileLoweringError missing_execution_tiles(std::uint16_t scheduled_tiles, std::uint16_t execution_tiles) {
    TileLoweringError error = of(Kind::MissingExecutionTiles);
    error.scheduled = scheduled_tiles;
    error.execution = execution_tiles;
    return error;
  }
  static TileLoweringError exchange_code_memory(std::uint32_t row_start, std::uint32_t row_end,
                                                std::uint32_t memory_limit) {
    TileLoweringError error = of(Kind::ExchangeCodeMemory);
    error.start = row_start;
    error.end = row_end;
    error.limit = memory_limit;
    return error;
  }
  static TileLoweringError invalid_local_copy(std::uint16_t tile_number, low::graph::BlockValueId source,
                                              std::uint32_t source_byte, low::graph::BlockValueId destination,
                                              std::uint32_t destination_byte, std::uint32_t byte_count) {
    TileLoweringError error = of(Kind::InvalidLocalCopy);
    error.tile = tile_number;
    error.source_shard = source;
    error.source_offset = source_byte;
    error.destination_shard = destination;
    error.destination_offset = destination_byte;
    error.bytes = byte_count;
    return error;
  }

  // The kernel and exchange-diagnostic variants show their carried error's message as their own,
  // so the error reports no further cause.
  std::string message() const;

  friend bool operator==(const TileLoweringError&, const TileLoweringError&) = default;

 private:
  static TileLoweringError of(Kind kind) {
    TileLoweringError error;
    error.kind = kind;
    return error;
  }
};

void debug_format(std::string& out, const TileLoweringError& error);

}  // namespace txu_codegen::tile
