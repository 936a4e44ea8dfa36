// The queue discipline of the greedy pass over a phase with multicasts.
#include "txu_codegen/exchange/internal/entry_runs.hpp"

#include <algorithm>
#include <ranges>
#include <utility>

#include "txu_codegen/exchange/scheduled_pending.hpp"

namespace txu_codegen::exchange::internal {
namespace {

// `a` is popped before `b`.
bool higher(const ReadyTransfer& a, const ReadyTransfer& b) { return b < a; }

// Calls `f` with the destination tiles of an entry: its one destination, or its multicast's tiles
// from `multicast_tiles`.
template <class F>
auto with_destinations(const ReadyTransfer& entry, std::span<const std::uint16_t> multicast_tiles, F&& f) {
  if (entry.destinations == 1) return f(std::views::single(static_cast<std::uint16_t>(entry.destination)));
  return f(multicast_tiles.subspan(entry.destination, entry.destinations));
}

}  // namespace

bool EntryRuns::fits(std::span<const PendingTransfer> transfers) {
  std::uint64_t tiles = 0;
  for (const PendingTransfer& t : transfers) {
    if (t.destinations.size() >= 2) tiles += t.destinations.size();
  }
  return tiles <= 0xFFFFFFFFu;
}

EntryRuns::EntryRuns(const GreedyPass& pass) : pass_(pass), multicast_start_(pass.phase().transfers.size(), 0) {
  std::span<const PendingTransfer> const transfers = pass.phase().transfers;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (transfers[i].destinations.size() < 2) continue;
    multicast_start_[i] = static_cast<std::uint32_t>(multicast_tiles_.size());
    for (const auto& destination : transfers[i].destinations) multicast_tiles_.push_back(destination.first);
  }
  members_.reserve(transfers.size());
}

ReadyTransfer EntryRuns::entry_for(std::size_t i) const {
  ReadyTransfer entry = pass_.entry(i, pass_.ready(i));
  if (entry.destinations >= 2) entry.destination = multicast_start_[i];
  return entry;
}

ReadyTransfer EntryRuns::member_entry(std::uint32_t at, ReadyTransfer head) const {
  head.index = members_[at];
  head.cycles = transfer_cycles(pass_.transfer(head.index));
  return head;
}

void EntryRuns::seed() {
  std::span<const PendingTransfer> const transfers = pass_.phase().transfers;
  auto const same_endpoints = [&](std::size_t a, std::size_t b) {
    const PendingTransfer& x = transfers[a];
    const PendingTransfer& y = transfers[b];
    return x.source == y.source && x.partner == y.partner &&
           std::ranges::equal(x.destinations | std::views::keys, y.destinations | std::views::keys);
  };
  std::vector<ReadyTransfer> stretch;
  auto const push_stretch = [&] {
    if (stretch.empty()) return;
    std::ranges::sort(stretch, higher);
    auto const begin = static_cast<std::uint32_t>(members_.size());
    for (const ReadyTransfer& entry : stretch) members_.push_back(entry.index);
    queue_.push(ReadyRun{stretch.front(), begin, static_cast<std::uint32_t>(members_.size())});
    stretch.clear();
  };
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (pass_.waiting(i)) continue;
    if (!stretch.empty() && !same_endpoints(stretch.front().index, i)) push_stretch();
    stretch.push_back(entry_for(i));
  }
  push_stretch();
}

// Moved later, the entries of the run that a pass by entries pops before any other entry find the
// same start (nothing is appended between) and move along; moved earlier, the first entry is
// popped and appended next.
inline void EntryRuns::requeue(const ReadyRun& run, std::uint32_t start, std::uint64_t work) {
  const ReadyTransfer& entry = run.head;
  std::uint32_t cut = run.begin + 1;
  if (start > entry.ready) {
    if (queue_.empty()) {
      cut = run.end;
    } else {
      const ReadyTransfer& next = queue_.top().head;
      while (cut != run.end && next < member_entry(cut, entry)) ++cut;
    }
  }
  ReadyTransfer moved = entry;
  moved.ready = start;
  moved.work = work;
  queue_.push(ReadyRun{moved, run.begin, cut});
  if (cut != run.end) queue_.push(ReadyRun{member_entry(cut, entry), cut, run.end});
}

std::optional<Popped> EntryRuns::pop() {
  ReadyRun const run = queue_.pop();
  const ReadyTransfer& entry = run.head;
  // The work beside the start, in the same pass over the endpoints, for a stale entry replaced
  // after one pass over them.
  auto const [free, work] = with_destinations(entry, multicast_tiles_, [&](const auto& destinations) {
    return pass_.ports_free_and_work(entry.source, entry.partner, destinations);
  });
  std::uint32_t const start = std::max(pass_.ready(entry.index), free);
  if (entry.ready != start) {
    requeue(run, start, work);
    return std::nullopt;
  }
  if (run.begin + 1 != run.end) queue_.push(ReadyRun{member_entry(run.begin + 1, entry), run.begin + 1, run.end});
  return Popped{entry.index, 0};
}

void EntryRuns::release(std::size_t j) {
  members_.push_back(static_cast<std::uint32_t>(j));
  auto const at = static_cast<std::uint32_t>(members_.size() - 1);
  queue_.push(ReadyRun{entry_for(j), at, at + 1});
}

}  // namespace txu_codegen::exchange::internal
