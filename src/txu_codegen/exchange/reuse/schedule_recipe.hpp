// The decisions of one freshly scheduled exchange phase (the width of every transfer and the
// append order) with the phase's per-tile rows, address fields cleared, that a replay after a
// relocation must reproduce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"

namespace txu_codegen::exchange::reuse {

struct ScheduleRecipe {
  std::vector<ExchangeItemWidth> widths;         // per transfer, in index order
  std::vector<std::size_t> order;                // the append order
  std::vector<std::vector<std::uint32_t>> rows;  // per tile, normalised
  bool validated = false;                        // appended with validated offset searches

  // The transfers with the recorded widths: Word32 keeps the transfer, Paired64 takes its paired
  // alternative; nothing when a recorded paired transfer has none now.
  std::optional<std::vector<PendingTransfer>> replay(
      std::span<const PendingTransfer> pending, std::span<const std::optional<PendingTransfer>> alternatives) const;

  friend bool operator==(const ScheduleRecipe&, const ScheduleRecipe&) = default;
};

// Every tile's finished program (a tile without one: the Return word alone) with its address
// fields cleared; the schedule's builder is finished on a copy.
std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    const MaterializedSchedule& schedule);
// The same from the finished programs of a schedule.
std::vector<std::vector<std::uint32_t>> normalized_rows(const txu_exchange::PhasePrograms& finished);

}  // namespace txu_codegen::exchange::reuse
