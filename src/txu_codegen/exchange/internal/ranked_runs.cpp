// The queue discipline of the greedy pass over a phase without multicasts.
#include "txu_codegen/exchange/internal/ranked_runs.hpp"

#include <algorithm>
#include <cassert>
#include <unordered_map>
#include <utility>

namespace txu_codegen::exchange::internal {
namespace {

constexpr std::uint16_t no_tile = RankedRun::no_tile;

}  // namespace

// Entries at ready cycle 0 leave the ready cycle out of the order; sorting with b < a puts the
// highest priority first. Entries ordering t2, then t0, then t1 give by_rank {2, 0, 1} and rank_of
// {1, 2, 0}.
Ranking::Ranking(const GreedyPass& pass) {
  std::size_t const n = pass.phase().transfers.size();
  std::vector<ReadyTransfer> entries(n);
  for (std::size_t i = 0; i < n; ++i) entries[i] = pass.entry(i, 0);
  std::ranges::sort(entries, [](const ReadyTransfer& a, const ReadyTransfer& b) { return b < a; });
  by_rank.resize(n);
  rank_of.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    by_rank[r] = entries[r].index;
    rank_of[entries[r].index] = static_cast<std::uint32_t>(r);
  }
}

RankedRuns::RankedRuns(const GreedyPass& pass, const Ranking& ranking, std::span<const std::uint32_t> members)
    : pass_(pass), ranking_(ranking), members_(members) {
  // endpoints keeps only a transfer's first destination, so a multicast's other tiles would go
  // unchecked.
  assert(!pass.has_multicast());
  ranks_.reserve(members.size());
}

RankedRuns::Tiles RankedRuns::endpoints(std::size_t i) const {
  const PendingTransfer& t = pass_.transfer(i);
  return Tiles{t.source, t.partner.value_or(no_tile), t.destinations.empty() ? no_tile : t.destinations.front().first};
}

void RankedRuns::push_run(std::uint32_t cycle, std::uint32_t begin, std::uint32_t end, std::uint32_t first,
                          std::uint32_t last, const Tiles& tiles) {
  // The order key puts the cycle above the first rank: cycle 5 with rank 3 orders before cycle 5
  // with rank 4 and before any key at cycle 6.
  queue_.push(RankedRun{(std::uint64_t{cycle} << 32) | first, begin, end, last, tiles[0], tiles[1], tiles[2]});
}

void RankedRuns::seed() {
  auto const tiles_key = [](const Tiles& tiles) {
    // Each tile takes 16 bits, so distinct endpoint triples get distinct keys.
    return (std::uint64_t{tiles[0]} << 32) | (std::uint64_t{tiles[1]} << 16) | tiles[2];
  };
  const std::vector<std::uint32_t>& by_rank = ranking_.by_rank;
  std::unordered_map<std::uint64_t, std::uint32_t> run_of;  // the run of each set of endpoints
  std::vector<std::uint32_t> run_starts;
  std::vector<std::uint32_t> run_of_member(members_.size());
  // Members are visited in ascending rank; each ready member is counted in the run of its endpoint
  // set, run ids numbered by first appearance.
  for (std::size_t m = 0; m < members_.size(); ++m) {
    std::uint32_t const i = by_rank[members_[m]];
    if (pass_.waiting(i)) continue;
    auto const [at, inserted] =
        run_of.try_emplace(tiles_key(endpoints(i)), static_cast<std::uint32_t>(run_starts.size()));
    if (inserted) run_starts.push_back(0);
    ++run_starts[at->second];
    run_of_member[m] = at->second;
  }
  std::uint32_t next = 0;
  // Exclusive prefix sum: counts {2, 3, 1} become starts {0, 2, 5}, with next = 6 the total.
  for (std::uint32_t& start : run_starts) next += std::exchange(start, next);
  ranks_.resize(next);
  std::vector<std::uint32_t> fill = run_starts;
  for (std::size_t m = 0; m < members_.size(); ++m) {
    // Filling in member order keeps each run's range ascending by rank; afterwards fill[run] is
    // the run's end.
    if (!pass_.waiting(by_rank[members_[m]])) ranks_[fill[run_of_member[m]]++] = members_[m];
  }
  for (std::size_t run = 0; run < run_starts.size(); ++run) {
    std::uint32_t const first = ranks_[run_starts[run]];
    // Every seeded run starts at cycle 0 with its lowest rank as first and highest as last.
    push_run(0, run_starts[run], fill[run], first, ranks_[fill[run] - 1], endpoints(by_rank[first]));
  }
}

// Forced inline into pop: a call per stale run cost a few percent of a dense pass.
[[gnu::always_inline]] inline void RankedRuns::requeue_run(const RankedRun& run, std::uint32_t busy) {
  Tiles const tiles{run.source, run.partner, run.destination};
  std::uint32_t const stored = run.ready();
  std::uint32_t cut = run.end;
  if (!queue_.empty()) {
    const RankedRun& next = queue_.top();
    assert(next.order > run.order);
    // Only when the next run shares the stored cycle and outranks part of this one are those parts
    // split: ranks {3, 7, 9} at cycle 5 against a next rank of 8 at cycle 5 cut before 9.
    if (next.ready() == stored && next.rank() < run.last) {
      cut = static_cast<std::uint32_t>(
          std::lower_bound(ranks_.begin() + run.begin + 1, ranks_.begin() + run.end, next.rank()) - ranks_.begin());
    }
  }
  if (cut == run.end) {
    push_run(busy, run.begin, cut, run.rank(), run.last, tiles);
  } else {
    // The entries before the cut move to `busy`; those from the cut on stay at the stored cycle as
    // their own run.
    push_run(busy, run.begin, cut, run.rank(), ranks_[cut - 1], tiles);
    push_run(stored, cut, run.end, ranks_[cut], run.last, tiles);
  }
}

std::optional<Popped> RankedRuns::pop() {
  RankedRun const run = queue_.pop();
  // An entry moved earlier at the previous pop is handed over with the key of that pop; the reset
  // keeps that key from reaching any later pop.
  std::uint64_t const key = moved_earlier_.value_or(run.order);
  moved_earlier_.reset();
  Tiles const tiles{run.source, run.partner, run.destination};
  std::uint32_t const stored = run.ready();
  // The single destination is the third tile; ports_free skips it when it is no_tile.
  std::uint32_t const busy = pass_.ports_free(run.source, run.partner, std::span(tiles).subspan(2));
  if (busy > stored) {
    requeue_run(run, busy);
    return std::nullopt;
  }
  // The rest of the run stays at the stored cycle whether the head is appended or moved.
  if (run.begin + 1 != run.end) push_run(stored, run.begin + 1, run.end, ranks_[run.begin + 1], run.last, tiles);
  std::size_t const i = ranking_.by_rank[run.rank()];
  std::uint32_t const start = std::max(pass_.ready(i), busy);
  if (start != stored) {
    // Re-queue the first entry alone.
    push_run(start, run.begin, run.begin + 1, run.rank(), run.rank(), tiles);
    // Only an entry moved earlier keeps its key, for the pop that appends it next.
    if (start < stored) moved_earlier_ = key;
    return std::nullopt;
  }
  return Popped{i, key};
}

void RankedRuns::release(std::size_t j) {
  std::uint32_t const rank = ranking_.rank_of[j];
  ranks_.push_back(rank);
  auto const at = static_cast<std::uint32_t>(ranks_.size() - 1);
  // A released transfer's rank is appended to ranks_ and queued alone at its dependency-ready
  // cycle, which its predecessors' ends have already raised.
  push_run(pass_.ready(j), at, at + 1, rank, rank, endpoints(j));
}

}  // namespace txu_codegen::exchange::internal
