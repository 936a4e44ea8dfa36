// The state and steps of one greedy pass shared by its queue disciplines.
#include "txu_codegen/exchange/internal/greedy_pass.hpp"

#include <algorithm>
#include <cassert>
#include <ranges>

#include "txu_codegen/exchange/scheduled_pending.hpp"

namespace txu_codegen::exchange::internal {

// Copies the dependency lists' predecessor counts, so a count reaching zero in append marks a
// transfer released; each transfer's dependency-ready cycle starts at 0 and only rises as its
// predecessors end.
GreedyPass::GreedyPass(const PhaseInputs& phase, const PassMode& mode)
    : phase_(phase),
      schedule_(phase.tile_count, phase.transfers.size(), phase.pool),
      last_users_(phase.tile_count),
      remaining_work_(phase.tile_count, 0),
      unscheduled_predecessors_(phase.dependencies.predecessors),
      ready_(phase.transfers.size(), 0) {
  // A Watched pass keeps validate_ false and a default stop token, which never reports a stop
  // request; only a Complete pass sets validation, the stop token and tile grouping.
  if (const auto* watched = std::get_if<Watched>(&mode)) {
    watch_ = watched->watch;
  } else {
    const auto& complete = std::get<Complete>(mode);
    validate_ = complete.validate;
    stop_ = complete.stop;
    by_tile_groups_ = complete.by_tile_groups;
  }
  schedule_.validated = validate_;
  for (const PendingTransfer& t : phase.transfers) {
    for (std::uint16_t const tile : t.tiles()) {
      assert(tile < phase.tile_count &&
             "every endpoint of a pending transfer, pair partner included, is a tile of the phase");
      // Each tile's remaining work sums the cycles of every transfer it is an endpoint of: a
      // 10-cycle transfer from tile 2 to tiles 3 and 4 adds 10 to each of tiles 2, 3 and 4.
      remaining_work_[tile] += transfer_cycles(t);
    }
  }
  // Decides whether append spends endpoint work; without multicasts the work of a transfer's
  // endpoints stays as computed here.
  has_multicast_ =
      std::ranges::any_of(phase.transfers, [](const PendingTransfer& t) { return t.destinations.size() >= 2; });
}

ReadyTransfer GreedyPass::entry(std::size_t i, std::uint32_t ready) const {
  const PendingTransfer& t = transfer(i);
  // A missing partner is passed as no_tile, which endpoint_work skips.
  std::uint64_t const work =
      endpoint_work(t.source, t.partner.value_or(ReadyTransfer::no_tile), t.destinations | std::views::keys);
  return ready_entry(t, i, ready, work);
}

std::expected<void, ExchangeLoweringError> GreedyPass::append_in_group(std::size_t i) {
  // The schedule is appended to without a shared order, so no watch, no successor release and no
  // work update can happen here.
  assert(independent() && !has_multicast_ && watch_ == nullptr);
  ZELVOR_TRY(schedule_.append_unordered(phase_.topology, phase_.transfers, phase_.receive, i, ready_[i], validate_,
                                        last_users_));
  return {};
}

void GreedyPass::spend_work(std::size_t i) {
  const PendingTransfer& t = transfer(i);
  std::uint64_t const c = transfer_cycles(t);
  auto const spend = [&](std::uint16_t tile) {
    // Saturating subtraction: a tile with 4 cycles left and c = 10 drops to 0 instead of wrapping
    // around.
    remaining_work_[tile] = remaining_work_[tile] > c ? remaining_work_[tile] - c : 0;
  };
  spend(t.source);
  if (t.partner) spend(*t.partner);
  for (const auto& destination : t.destinations) spend(destination.first);
}

MaterializedSchedule GreedyPass::finish(std::optional<std::vector<std::size_t>> order) && {
  // Only a caller that appended in another order, such as per tile group, passes `order`.
  if (order) schedule_.order = std::move(*order);
  // The horizon is the builder's event cycle count, read once after the last append.
  schedule_.horizon = schedule_.builder.event_cycles();
  return std::move(schedule_);
}

}  // namespace txu_codegen::exchange::internal
