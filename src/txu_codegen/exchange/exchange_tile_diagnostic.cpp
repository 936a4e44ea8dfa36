// Memory elements of a tile's exchange row and activities.
#include "txu_codegen/exchange/exchange_tile_diagnostic.hpp"

#include <algorithm>
#include <utility>

namespace txu_codegen::exchange {
namespace {

// Largest 32-bit address; byte counts and ends are clamped to it.
constexpr std::uint64_t address_limit = 0xFFFFFFFF;

// The elements of [start, start + 4 × words), the byte count and the end saturating.
std::vector<ExchangeMemoryElement> word_elements(std::uint32_t start, std::uint64_t words) {
  // Computed in 64 bits, so a large word count or an end past the top of memory clamps instead of
  // wrapping. For example, start 0x65FFC with 1 word gives the end 0x66000.
  std::uint64_t const bytes = std::min(words * 4, address_limit);
  return memory_elements(start, static_cast<std::uint32_t>(std::min(start + bytes, address_limit)));
}

}  // namespace

std::expected<ExchangeTileDiagnostic, ExchangeLoweringError> diagnose_exchange_tile(const PhysicalExchangePhase& phase,
                                                                                    std::uint16_t tile,
                                                                                    std::uint32_t row_address) {
  // Both rows and activities must cover the tile. The activities are checked only after the row
  // elements are built, and either shortfall gives DiagnosticTile.
  if (tile >= phase.rows.size()) return std::unexpected(ExchangeLoweringError::DiagnosticTile{tile});
  const std::vector<std::uint32_t>& row = phase.rows[tile];
  if (row.size() > address_limit) return std::unexpected(ExchangeLoweringError::Overflow{});
  ExchangeTileDiagnostic diagnostic;
  diagnostic.row_elements = word_elements(row_address, row.size());
  if (tile >= phase.activities.size()) return std::unexpected(ExchangeLoweringError::DiagnosticTile{tile});
  for (const ExchangeActivity& activity : phase.activities[tile]) {
    // overlaps_row starts false and is set on the next line, once the elements exist.
    ExchangeActivityDiagnostic entry{activity, word_elements(activity.address, activity.words), false};
    entry.overlaps_row = share_element(entry.elements, diagnostic.row_elements);
    diagnostic.activities.push_back(std::move(entry));
  }
  // The decoder's failure is wrapped as Exchange, and the elements built so far are dropped with
  // it.
  auto plan = txu_exchange::diagnostic::diagnose_plan_program(row, row_address);
  if (!plan) return std::unexpected(ExchangeLoweringError::Exchange{plan.error()});
  diagnostic.plan = std::move(*plan);
  // Identity fields are filled only on success.
  diagnostic.phase = phase.phase.index;
  diagnostic.row_address = row_address;
  diagnostic.tile = tile;
  return diagnostic;
}

}  // namespace txu_codegen::exchange
