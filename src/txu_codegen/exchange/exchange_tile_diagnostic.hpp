// The exchange data of one tile in one physical phase set against the memory of the tile's placed
// row: which memory elements each of its activities touches and whether the row shares one.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "txu_codegen/exchange/exchange_activity.hpp"
#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_exchange/diagnostic/decoder.hpp"

namespace txu_codegen::exchange {

struct ExchangeActivityDiagnostic {
  ExchangeActivity activity;
  std::vector<ExchangeMemoryElement> elements;  // of [address, address + 4 × words)
  bool overlaps_row = false;                    // some element is also a row element
};

struct ExchangeTileDiagnostic {
  std::vector<ExchangeMemoryElement> row_elements;       // of the row placed at row_address
  txu_exchange::diagnostic::PlanProgramDiagnostic plan;  // the decoded row
  std::vector<ExchangeActivityDiagnostic> activities;    // in activity order
  std::uint32_t phase = 0;
  std::uint32_t row_address = 0;
  std::uint16_t tile = 0;
};

// Decodes `tile`'s row of `phase` as placed at `row_address` and lists its activities' memory
// elements. DiagnosticTile for a tile without a row or activity list; the decoder's error as
// Exchange; Overflow for a row longer than 2^32 - 1 words.
std::expected<ExchangeTileDiagnostic, ExchangeLoweringError> diagnose_exchange_tile(const PhysicalExchangePhase& phase,
                                                                                    std::uint16_t tile,
                                                                                    std::uint32_t row_address);

}  // namespace txu_codegen::exchange
