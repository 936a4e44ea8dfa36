// Replaying recorded widths and normalising a schedule's rows.
#include "txu_codegen/exchange/reuse/schedule_recipe.hpp"

#include "txu_exchange/transfer_rows.hpp"
#include "txu_exchange/words.hpp"

namespace txu_codegen::exchange::reuse {

// Walks `pending` in index order, so output slot i always comes from transfer i. A Paired64 width
// at i takes alternatives[i]; any other width, and any index past the end of `widths`, keeps
// pending[i]. For example, widths {Word32, Paired64} over three transfers give pending[0],
// *alternatives[1], pending[2].
std::optional<std::vector<PendingTransfer>> ScheduleRecipe::replay(
    std::span<const PendingTransfer> pending, std::span<const std::optional<PendingTransfer>> alternatives) const {
  std::vector<PendingTransfer> out;
  out.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (i < widths.size() && widths[i] == ExchangeItemWidth::Paired64) {
      // One missing alternative discards the whole list rather than returning a mix of replayed
      // and unreplayed widths.
      if (i >= alternatives.size() || !alternatives[i]) return std::nullopt;
      out.push_back(*alternatives[i]);
    } else {
      out.push_back(pending[i]);
    }
  }
  return out;
}

std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    const MaterializedSchedule& schedule) {
  auto const finished = schedule.builder.finish();
  // A failed finish is passed on wrapped as an Exchange error, so rows are only ever made from a
  // complete finish.
  if (!finished) return std::unexpected(ExchangeLoweringError::Exchange{finished.error()});
  return normalized_rows(*finished);
}

std::vector<std::vector<std::uint32_t>> normalized_rows(const txu_exchange::PhasePrograms& finished) {
  std::vector<std::vector<std::uint32_t>> rows;
  rows.reserve(finished.programs.size());
  for (const auto& program : finished.programs) {
    if (!program) {
      // The row of a tile without a program is the single return word, which keeps one row per
      // tile.
      rows.push_back({txu_exchange::return_word});
    } else {
      rows.push_back(txu_exchange::normalized_exchange_address_words(*program));
    }
  }
  return rows;
}

}  // namespace txu_codegen::exchange::reuse
