// Layout of one tile's exchange rows, index, values and patch tables.
#include "txu_codegen/tile/exchange_row_layout.hpp"

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/exchange_tile_diagnostic.hpp"
#include "txu_exchange/transfer_rows.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::tile {

namespace {

// The lone word of an idle tile's row.
constexpr std::uint32_t return_word = 0x43A00000;

// Rows are shared by their words with address fields cleared, and never across phases when the
// tile rewrites the row per repeat iteration.
using RowKey = std::pair<std::vector<std::uint32_t>, std::optional<std::uint32_t>>;

// One placed row that every phase with its key reuses. indices and indices_address form the
// positions table that setup patches rewrite; the table stays empty when the key is used by a
// single phase.
struct SharedRow {
  std::vector<std::uint32_t> words;
  std::uint32_t address = 0;
  std::vector<std::uint32_t> indices;
  std::uint32_t indices_address = 0;
};

// What the counting pass learns of one key: how many phases use it and every word position that
// carries a nonzero address in any of them.
struct KeyUse {
  std::uint32_t phases = 0;
  std::set<std::uint32_t> positions;
};

struct TileRow {
  // Points into the phase's rows or at idle_row, so it must not outlive them.
  const std::vector<std::uint32_t>* words = nullptr;
  bool active = false;
  // A patched row's key includes its phase index, so a patched row is never shared.
  bool patched = false;
};

class Cursor {
 public:
  explicit Cursor(std::uint32_t start) : at_(start) {}
  std::uint32_t at() const { return at_; }

  // Reserves `count` words at an address aligned to `alignment`.
  std::expected<std::uint32_t, TileLoweringError> take(std::uint64_t count, std::uint32_t alignment = 4) {
    // A count above 0x3FFFFFFF is refused, so 4 * count stays below 2^32. The mask below needs the
    // alignment to be a power of two; for example, 0x586E1 aligned to 8 gives 0x586E8.
    if (count > 0x3FFFFFFF) return std::unexpected(TileLoweringError::Overflow{});
    std::uint64_t const start = (std::uint64_t{at_} + alignment - 1) & ~std::uint64_t{alignment - 1};
    std::uint64_t const end = start + 4 * count;
    if (end > 0xFFFFFFFFu) return std::unexpected(TileLoweringError::Overflow{});
    at_ = static_cast<std::uint32_t>(end);
    return static_cast<std::uint32_t>(start);
  }

 private:
  std::uint32_t at_;
};

std::vector<std::uint32_t> const idle_row = {return_word};

std::expected<TileRow, TileLoweringError> tile_row(const exchange::PhysicalExchangePhase& phase, std::uint16_t tile,
                                                   std::uint16_t scheduled_tiles) {
  // Idle tiles read nothing from the phase: their row is idle_row, inactive and unpatched.
  if (tile >= scheduled_tiles) return TileRow{&idle_row, false, false};
  if (tile >= phase.rows.size() || tile >= phase.active.size()) {
    return std::unexpected(TileLoweringError::MissingExchangeRow{tile});
  }
  // The assert checks only in debug builds that the patch and receive-address vectors reach this
  // tile.
  assert(tile < phase.row_patches.size() && tile < phase.receive_addresses.size());
  return TileRow{&phase.rows[tile], static_cast<bool>(phase.active[tile]), !phase.row_patches[tile].empty()};
}

RowKey row_key(const exchange::PhysicalExchangePhase& phase, const TileRow& row) {
  return {txu_exchange::normalized_exchange_address_words(*row.words),
          row.patched ? std::optional<std::uint32_t>(phase.phase.index) : std::nullopt};
}

}  // namespace

std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile, std::uint16_t scheduled_tiles,
    std::uint32_t base, bool check_row_conflicts) {
  // Rounding base up to 8 on the next lines would wrap past 2^32 for 0xFFFFFFF9 and above.
  if (base >= 0xFFFFFFF9u) return std::unexpected(TileLoweringError::Overflow{});
  ExchangeRowLayout layout;
  Cursor cursor((base + 7) & ~7u);
  // With no phases the table is empty and ends at the rounded base.
  if (phases.empty()) {
    layout.end = cursor.at();
    return layout;
  }

  // Counting pass: how often each key occurs, and where its phases carry addresses. A row shared
  // with address words is re-addressed at every position any of its phases uses, so a phase whose
  // address field happens to be zero still gets a values table of the same shape.
  std::map<RowKey, KeyUse> uses;
  // Idle tiles skip counting, so their shared idle row never gets a setup patch.
  if (tile < scheduled_tiles) {
    for (const exchange::PhysicalExchangePhase& phase : phases) {
      if (tile >= phase.rows.size()) return std::unexpected(TileLoweringError::MissingExchangeRow{tile});
      ZELVOR_TRY_ASSIGN(auto const row, tile_row(phase, tile, scheduled_tiles));
      RowKey key = row_key(phase, row);
      KeyUse& use = uses[key];
      ++use.phases;
      for (std::size_t i = 0; i < row.words->size(); ++i) {
        // A word that differs from its normalized form carries an address field, and its position
        // is recorded for the key.
        if ((*row.words)[i] != key.first[i]) {
          if (i >= 0x40000000) return std::unexpected(TileLoweringError::Overflow{});
          use.positions.insert(static_cast<std::uint32_t>(i));
        }
      }
    }
  }

  std::map<RowKey, SharedRow> shared;
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    ZELVOR_TRY_ASSIGN(auto const row, tile_row(phase, tile, scheduled_tiles));
    RowKey key = row_key(phase, row);
    std::vector<std::uint32_t> positions;
    // Only a key used by two or more phases is re-addressed; a row used by one phase keeps its own
    // addresses.
    if (auto const use = uses.find(key); use != uses.end() && use->second.phases >= 2) {
      positions.assign(use->second.positions.begin(), use->second.positions.end());
    }

    auto found = shared.find(key);
    // The first phase with a key places the row 8-aligned, followed by its positions table when
    // re-addressed. Later phases with the same key reuse both.
    if (found == shared.end()) {
      if (cursor.at() > 0xFFFFFFF8u) return std::unexpected(TileLoweringError::Overflow{});
      ZELVOR_TRY_ASSIGN(auto const address, cursor.take(row.words->size(), 8));
      SharedRow created{*row.words, address, {}, 0};
      if (!positions.empty()) {
        ZELVOR_TRY_ASSIGN(auto const indices_address, cursor.take(positions.size()));
        created.indices = positions;
        created.indices_address = indices_address;
      }
      found = shared.emplace(std::move(key), std::move(created)).first;
    }
    const SharedRow& placed_row = found->second;

    PlacedExchange placed;
    placed.words = placed_row.words;
    placed.address = placed_row.address;
    placed.active = row.active;
    if (!positions.empty()) {
      // Each phase gets its own values table, read from its own row at the shared positions, even
      // when the values equal another phase's.
      ZELVOR_TRY_ASSIGN(auto const values_address, cursor.take(positions.size()));
      std::vector<std::uint32_t> values;
      values.reserve(positions.size());
      for (std::uint32_t const position : positions) values.push_back((*row.words)[position]);
      placed.setup =
          ExchangeSetupPatch{placed_row.indices, placed_row.indices_address, std::move(values), values_address};
    }
    if (tile < scheduled_tiles) {
      // Each row patch of the tile gets a table of its own words.
      for (const exchange::ExchangeRowPatch& patch : phase.row_patches[tile]) {
        ZELVOR_TRY_ASSIGN(auto const table, cursor.take(patch.words.size()));
        placed.patches.push_back(ExchangePatch{patch.words, table, patch.word_index});
      }
      // control_a4 carries this tile's receive address for the phase; idle tiles leave it as
      // constructed.
      placed.control_a4 = phase.receive_addresses[tile];
    }
    // Only active rows are checked, against the address the row was placed at, whether shared or
    // not.
    if (check_row_conflicts && row.active) {
      auto const diagnostic = exchange::diagnose_exchange_tile(phase, tile, placed_row.address);
      if (!diagnostic) return std::unexpected(TileLoweringError::ExchangeDiagnostic{diagnostic.error()});
      for (const exchange::ExchangeActivityDiagnostic& activity : diagnostic->activities) {
        if (!activity.overlaps_row) continue;
        return std::unexpected(TileLoweringError::ExchangeRowDataConflict{.tile = tile,
                                                                          .phase = phase.phase,
                                                                          .row_address = placed_row.address,
                                                                          .transfer = activity.activity.transfer,
                                                                          .activity = activity.activity.kind,
                                                                          .data_address = activity.activity.address});
      }
    }
    // A repeated phase id replaces the earlier placement, but the space that placement took stays
    // taken.
    layout.placed.insert_or_assign(phase.phase, std::move(placed));
  }
  layout.end = cursor.at();
  return layout;
}

std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tiles, std::uint16_t scheduled_tiles,
    zelvor::WorkerPool& pool) {
  // Every tile beyond the scheduled ones has the same single-row table: one of them stands for all.
  std::size_t const distinct = std::min<std::size_t>(tiles, std::size_t{scheduled_tiles} + 1);
  // Covers tiles 0 .. scheduled_tiles - 1 plus tile scheduled_tiles, which stands for every idle
  // tile. With 1472 tiles and 2 scheduled that is three layouts; with 0 tiles there are none.
  const auto table_end = [&](std::size_t tile) -> std::expected<std::uint32_t, TileLoweringError> {
    ZELVOR_TRY_ASSIGN(auto const layout,
                      layout_exchange_rows(phases, static_cast<std::uint16_t>(tile), scheduled_tiles, 0));
    return layout.end;
  };
  ZELVOR_TRY_ASSIGN(auto const ends, (pool.ordered_map<std::uint32_t, TileLoweringError>(distinct, table_end)));
  // No tiles give 0.
  return ends.empty() ? 0 : std::ranges::max(ends);
}

}  // namespace txu_codegen::tile
