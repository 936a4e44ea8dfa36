// The greedy list scheduler and the scheduling entry points of a phase.
#include "txu_codegen/exchange/greedy_schedule.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <numeric>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "txu_codegen/exchange/alignment_only_failures.hpp"
#include "txu_codegen/exchange/bucket_queue.hpp"
#include "txu_codegen/exchange/final_check_watch.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/ready_transfer.hpp"
#include "txu_codegen/exchange/schedule_improvement.hpp"
#include "txu_codegen/exchange/tile_groups.hpp"
#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/rules.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange {
namespace {

constexpr std::string_view log_target = "txu_codegen::exchange";

// From this many transfers on, the validated greedy pass is started beside the unvalidated one.
constexpr std::size_t speculative_validation_transfers = 64;

// From this many transfers on, a pass over a phase whose tiles fall into groups that exchange
// nothing with each other makes the passes over the groups side by side on the pool.
constexpr std::size_t group_passes_transfers = 1024;

}  // namespace

std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint64_t> send(tile_count, 0);
  std::vector<std::uint64_t> receive(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    std::uint64_t const c = transfer_cycles(t);
    if (t.source < tile_count) send[t.source] += c;
    if (t.partner && *t.partner < tile_count) send[*t.partner] += c;
    for (const auto& destination : t.destinations) {
      if (destination.first < tile_count) receive[destination.first] += c;
    }
  }
  std::uint64_t largest = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) largest = std::max({largest, send[tile], receive[tile]});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(largest, 0xFFFFFFFFu));
}

namespace {

// What a greedy pass starts from: the endpoint work of every tile and the memory dependencies,
// with per transfer its predecessors not yet appended.
struct GreedySetup {
  std::vector<std::uint64_t> remaining_work;  // per tile
  const DependencyLists& dependencies;
  std::vector<std::uint32_t> unscheduled_predecessors;
  bool has_multicast = false;
};

GreedySetup greedy_setup(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                         const DependencyLists& dependencies) {
  GreedySetup setup{
      .remaining_work = {}, .dependencies = dependencies, .unscheduled_predecessors = dependencies.predecessors};
  setup.remaining_work.assign(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    for (std::uint16_t const tile : t.tiles()) {
      assert(tile < tile_count &&
             "every endpoint of a pending transfer, pair partner included, is a tile of the phase");
      setup.remaining_work[tile] += transfer_cycles(t);
    }
  }
  setup.has_multicast =
      std::ranges::any_of(transfers, [](const PendingTransfer& t) { return t.destinations.size() >= 2; });
  return setup;
}

std::unexpected<ExchangeLoweringError> stopped() {
  return std::unexpected<ExchangeLoweringError>(ExchangeLoweringError::Invariant{"greedy exchange schedule stopped"});
}

// The watch of an unvalidated pass, which remembers whether it ended the pass. Once it finds the
// final check certain to fail, it ends the pass only when nothing but SENDPICP alignment can fail
// in the phase (checked then, once): otherwise it is put aside and the pass runs to its end.
class PassWatch {
 public:
  PassWatch(const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
            const ReceiveConfiguration& receive, std::uint16_t tile_count, zelvor::WorkerPool& pool)
      : watch_(topology, transfers, receive, tile_count),
        topology_(topology),
        transfers_(transfers),
        receive_(receive),
        tile_count_(tile_count),
        pool_(pool) {}

  bool doomed(const MaterializedSchedule& partial) {
    if (aside_ || !watch_.doomed(partial)) return false;
    aside_ = !fails_only_on_alignment(topology_, transfers_, receive_, tile_count_, pool_);
    return ended_ = !aside_;
  }
  bool ended() const { return ended_; }

 private:
  FinalCheckWatch watch_;
  const txu_exchange::Topology& topology_;
  std::span<const PendingTransfer> transfers_;
  const ReceiveConfiguration& receive_;
  std::uint16_t tile_count_;
  zelvor::WorkerPool& pool_;
  bool aside_ = false;
  bool ended_ = false;
};

// What a watched pass ends with once the watch finds that its schedule's final check is certain
// to fail: the failure that check would report.
std::unexpected<ExchangeLoweringError> cannot_be_finished() {
  return std::unexpected<ExchangeLoweringError>(ExchangeLoweringError::Exchange{
      txu_exchange::ExchangeError::Schedule{txu_exchange::rule::sendpicp_instruction_alignment}});
}

// The greedy pass with one queue entry per transfer, each checked when popped, over a phase with
// multicasts, whose appends change the endpoint work of queued entries. The entries of transfers
// with the same endpoints that were ready at the start and listed one after the other are queued
// as one run (ReadyRun) while they share their stored cycle and work, so that the endpoints of
// a multicast are read once for all of them where the pass by entries pops them one after the
// other.
std::expected<MaterializedSchedule, ExchangeLoweringError> entry_greedy_pass(const txu_exchange::Topology& topology,
                                                                             std::span<const PendingTransfer> transfers,
                                                                             const ReceiveConfiguration& receive,
                                                                             std::uint16_t tile_count, bool validate,
                                                                             std::stop_token stop, GreedySetup setup,
                                                                             PassWatch* watch) {
  MaterializedSchedule schedule(tile_count, transfers.size());
  schedule.validated = validate;
  LastUserTable last_users(tile_count);
  assert(setup.has_multicast);
  auto& [remaining_work, dependencies, unscheduled_predecessors, has_multicast] = setup;
  std::vector<std::uint32_t> ready(transfers.size(), 0);
  // The destination tiles of every multicast, one transfer after the other, read for its entries
  // instead of the transfer.
  std::vector<std::uint16_t> multicast_tiles;
  std::vector<std::uint32_t> multicast_start(transfers.size(), 0);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (transfers[i].destinations.size() < 2) continue;
    if (multicast_tiles.size() > 0xFFFFFFFFu - transfers[i].destinations.size()) {
      return std::unexpected(ExchangeLoweringError::Overflow{});
    }
    multicast_start[i] = static_cast<std::uint32_t>(multicast_tiles.size());
    for (const auto& destination : transfers[i].destinations) multicast_tiles.push_back(destination.first);
  }

  auto const entry_for = [&](std::size_t i) {
    const PendingTransfer& t = transfers[i];
    std::uint64_t work = remaining_work[t.source];
    if (t.partner) work += remaining_work[*t.partner];
    for (const auto& destination : t.destinations) work += remaining_work[destination.first];
    return ReadyTransfer{work,
                         static_cast<std::uint32_t>(t.destinations.size()),
                         static_cast<std::uint32_t>(i),
                         ready[i],
                         transfer_cycles(t),
                         t.source,
                         t.partner.value_or(ReadyTransfer::no_tile),
                         t.destinations.size() == 1 ? t.destinations.front().first
                         : t.destinations.empty()   ? 0u
                                                    : multicast_start[i]};
  };
  // The transfers of the runs, each run a range in ReadyTransfer's order: first those ready at the
  // start, one run per stretch of transfers with the same endpoints one after the other, then
  // each transfer released later on its own.
  std::vector<std::uint32_t> members;
  members.reserve(transfers.size());
  BucketQueue<ReadyRun, ready_run_key> queue;
  auto const higher = [](const ReadyTransfer& a, const ReadyTransfer& b) { return b < a; };
  {
    auto const same_endpoints = [&](std::size_t a, std::size_t b) {
      const PendingTransfer& x = transfers[a];
      const PendingTransfer& y = transfers[b];
      return x.source == y.source && x.partner == y.partner &&
             std::ranges::equal(x.destinations, y.destinations, {}, &std::pair<std::uint16_t, std::uint32_t>::first,
                                &std::pair<std::uint16_t, std::uint32_t>::first);
    };
    std::vector<ReadyTransfer> stretch;
    auto const push_stretch = [&] {
      if (stretch.empty()) return;
      std::ranges::sort(stretch, higher);
      auto const begin = static_cast<std::uint32_t>(members.size());
      for (const ReadyTransfer& entry : stretch) members.push_back(entry.index);
      queue.push(ReadyRun{stretch.front(), begin, static_cast<std::uint32_t>(members.size())});
      stretch.clear();
    };
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      if (unscheduled_predecessors[i] != 0) continue;
      if (!stretch.empty() && !same_endpoints(stretch.front().index, i)) push_stretch();
      stretch.push_back(entry_for(i));
    }
    push_stretch();
  }
  // The entry of the run's transfer at `at` with the stored cycle and work of `head`'s.
  auto const member_entry = [&](std::uint32_t at, ReadyTransfer entry) {
    entry.index = members[at];
    entry.cycles = transfer_cycles(transfers[entry.index]);
    return entry;
  };

  while (!queue.empty()) {
    if (stop.stop_requested()) return stopped();
    ReadyRun const run = queue.pop();
    ReadyTransfer const& entry = run.head;
    std::size_t const i = entry.index;
    // The cycle at which all its ports are free, and beside it the work an entry made now would
    // carry, so that a stale entry is replaced after one pass over the endpoints. A lone
    // destination is in the entry, the tiles of a multicast in multicast_tiles.
    std::uint32_t start = std::max(ready[i], schedule.endpoint_free[entry.source].send);
    std::uint64_t work = remaining_work[entry.source];
    if (entry.partner != ReadyTransfer::no_tile) {
      start = std::max(start, schedule.endpoint_free[entry.partner].send);
      work += remaining_work[entry.partner];
    }
    if (entry.destinations == 1) {
      start = std::max(start, schedule.endpoint_free[entry.destination].receive);
      work += remaining_work[entry.destination];
    } else {
      for (std::uint32_t d = entry.destination; d < entry.destination + entry.destinations; ++d) {
        std::uint16_t const tile = multicast_tiles[d];
        start = std::max(start, schedule.endpoint_free[tile].receive);
        work += remaining_work[tile];
      }
    }
    if (entry.ready != start) {
      // Put back with the start and work found. Moved later, the entries of the run that the pass
      // by entries pops before any other entry find the same (nothing is appended between) and
      // move along; moved earlier, the first entry is popped and appended next.
      std::uint32_t cut = run.begin + 1;
      if (start > entry.ready) {
        if (queue.empty()) {
          cut = run.end;
        } else {
          const ReadyTransfer& next = queue.top().head;
          while (cut != run.end && next < member_entry(cut, entry)) ++cut;
        }
      }
      ReadyTransfer moved = entry;
      moved.ready = start;
      moved.work = work;
      queue.push(ReadyRun{moved, run.begin, cut});
      if (cut != run.end) queue.push(ReadyRun{member_entry(cut, entry), cut, run.end});
      continue;
    }
    if (run.begin + 1 != run.end) queue.push(ReadyRun{member_entry(run.begin + 1, entry), run.begin + 1, run.end});
    ZELVOR_TRY_ASSIGN(std::uint32_t const end,
                      schedule.append(topology, transfers, receive, i, ready[i], validate, last_users));
    if (watch && watch->doomed(schedule)) return cannot_be_finished();
    const PendingTransfer& t = transfers[i];
    std::uint64_t const c = transfer_cycles(t);
    for (std::uint16_t const tile : t.tiles())
      remaining_work[tile] = remaining_work[tile] > c ? remaining_work[tile] - c : 0;
    for (std::uint32_t const j : dependencies.successors_of(i)) {
      ready[j] = std::max(ready[j], end);
      if (--unscheduled_predecessors[j] != 0) continue;
      members.push_back(static_cast<std::uint32_t>(j));
      auto const at = static_cast<std::uint32_t>(members.size() - 1);
      queue.push(ReadyRun{entry_for(j), at, at + 1});
    }
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

// The greedy pass with one queue entry per transfer over a phase without multicasts, done with
// fewer pops. There the endpoint work of a transfer never changes, so each transfer is ranked
// once by ReadyTransfer's order of its entry with the ready cycle left out, and a queue entry
// (RankedRun) stands for a run of entries with the same endpoints and stored cycle. A stored
// cycle is never below the transfer's dependency-ready cycle (it is that cycle or a start found
// later). When a port is busy beyond the stored cycle, the pass by entries moves the run's first
// entry to the cycle its ports are free; it pops next the run's next entry unless the queue holds
// one of higher priority, and as nothing was appended between, moves it to the same cycle: so
// the entries of the run before that one move on together. Otherwise the first entry alone is
// appended or moved to an earlier cycle (where it is popped and appended next). The pass appends
// the transfers the pass by entries appends, in the same order.
//
// Without memory dependencies, a pass over a phase whose tiles fall into groups that exchange
// nothing with each other (positions_by_tile_group) is the passes over the groups side by side.
// An append reads and changes only its own tiles, and whether an entry is appended or moved, and
// where to, depends only on its own tiles and on the entries of its own group that the queue pops
// before it (the whole pass may split a moved run where another group's entry lies between its
// ranks; its entries then reach the same cycle in two moves). So the entries of one group are
// appended at the same cycles, in the same order, as in the pass over the whole phase. That pass
// appends in ascending order of the key of the pop (cycle and rank) that appends a transfer,
// counting an entry moved to an earlier cycle, which is popped and appended next, at the key it
// was first popped with: the queue only pops its least key, and without dependencies every key
// pushed after a pop is greater than the popped one but for that move. So the passes over the
// groups record their appends with these keys, and the append order of the whole phase is theirs
// merged by key.
std::expected<MaterializedSchedule, ExchangeLoweringError> ranked_greedy_pass(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate, std::stop_token stop,
    GreedySetup setup, PassWatch* watch, zelvor::WorkerPool* pool) {
  assert(!setup.has_multicast);
  constexpr std::uint16_t no_tile = RankedRun::no_tile;
  MaterializedSchedule schedule(tile_count, transfers.size());
  schedule.validated = validate;
  LastUserTable last_users(tile_count);
  std::vector<std::uint32_t>& unscheduled_predecessors = setup.unscheduled_predecessors;
  std::vector<std::uint32_t> ready(transfers.size(), 0);
  std::vector<EndpointFree>& free = schedule.endpoint_free;
  auto const endpoints = [no_tile](const PendingTransfer& t) {
    return std::array<std::uint16_t, 3>{t.source, t.partner.value_or(no_tile),
                                        t.destinations.empty() ? no_tile : t.destinations.front().first};
  };

  // Whether no transfer waits for another, so that an append releases none (its successors,
  // one list per transfer, are not read).
  bool const independent = setup.dependencies.successors.empty();

  // The transfers by rank: their entries at one ready cycle in ReadyTransfer's order, highest first.
  std::vector<std::uint32_t> by_rank(transfers.size());
  {
    std::vector<ReadyTransfer> entries(transfers.size());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const PendingTransfer& t = transfers[i];
      std::uint64_t work = setup.remaining_work[t.source];
      if (t.partner) work += setup.remaining_work[*t.partner];
      if (!t.destinations.empty()) work += setup.remaining_work[t.destinations.front().first];
      entries[i] = ReadyTransfer{.work = work,
                                 .destinations = static_cast<std::uint32_t>(t.destinations.size()),
                                 .index = static_cast<std::uint32_t>(i),
                                 .cycles = transfer_cycles(t),
                                 .source = t.source};
    }
    std::ranges::sort(entries, [](const ReadyTransfer& a, const ReadyTransfer& b) { return b < a; });
    for (std::size_t r = 0; r < entries.size(); ++r) by_rank[r] = entries[r].index;
  }
  std::vector<std::uint32_t> rank_of(transfers.size());
  for (std::size_t r = 0; r < by_rank.size(); ++r) rank_of[by_rank[r]] = static_cast<std::uint32_t>(r);

  // The pass over the transfers of the ranks `members` (ascending), appending each through
  // `append(i, earliest, key)` with the key of the pop that appends it.
  auto const pass = [&](std::span<const std::uint32_t> members,
                        auto&& append) -> std::expected<void, ExchangeLoweringError> {
    // The ranks of the runs, each run a range: first those ready at the start, one run per set of
    // endpoints in ascending rank, then each transfer released later on its own.
    std::vector<std::uint32_t> ranks;
    ranks.reserve(members.size());
    BucketQueue<RankedRun, ranked_run_key> queue;
    // A run of the ranks [begin, end), the first and the last of them given.
    auto const push_run = [&](std::uint32_t cycle, std::uint32_t begin, std::uint32_t end, std::uint32_t first,
                              std::uint32_t last, const std::array<std::uint16_t, 3>& tiles) {
      queue.push(RankedRun{(std::uint64_t{cycle} << 32) | first, begin, end, last, tiles[0], tiles[1], tiles[2]});
    };
    {
      auto const tiles_key = [](const std::array<std::uint16_t, 3>& tiles) {
        return (std::uint64_t{tiles[0]} << 32) | (std::uint64_t{tiles[1]} << 16) | tiles[2];
      };
      std::unordered_map<std::uint64_t, std::uint32_t> run_of;  // the run of each set of endpoints
      std::vector<std::uint32_t> run_starts;
      std::vector<std::uint32_t> run_of_member(members.size());
      for (std::size_t m = 0; m < members.size(); ++m) {
        std::uint32_t const i = by_rank[members[m]];
        if (unscheduled_predecessors[i] != 0) continue;
        auto const [at, inserted] =
            run_of.try_emplace(tiles_key(endpoints(transfers[i])), static_cast<std::uint32_t>(run_starts.size()));
        if (inserted) run_starts.push_back(0);
        ++run_starts[at->second];
        run_of_member[m] = at->second;
      }
      std::uint32_t next = 0;
      for (std::uint32_t& start : run_starts) next += std::exchange(start, next);
      ranks.resize(next);
      std::vector<std::uint32_t> fill = run_starts;
      for (std::size_t m = 0; m < members.size(); ++m) {
        if (unscheduled_predecessors[by_rank[members[m]]] == 0) ranks[fill[run_of_member[m]]++] = members[m];
      }
      for (std::size_t run = 0; run < run_starts.size(); ++run) {
        std::uint32_t const first = ranks[run_starts[run]];
        push_run(0, run_starts[run], fill[run], first, ranks[fill[run] - 1], endpoints(transfers[by_rank[first]]));
      }
    }

    // The key an entry moved to an earlier cycle was popped with, for its append at the next pop.
    std::optional<std::uint64_t> moved_earlier;
    while (!queue.empty()) {
      if (stop.stop_requested()) return stopped();
      RankedRun const run = queue.pop();
      std::uint64_t const key = moved_earlier.value_or(run.order);
      moved_earlier.reset();
      std::array<std::uint16_t, 3> const tiles{run.source, run.partner, run.destination};
      std::uint32_t const stored = run.ready();
      // The cycle at which all its ports are free.
      std::uint32_t busy = free[run.source].send;
      if (run.partner != no_tile) busy = std::max(busy, free[run.partner].send);
      if (run.destination != no_tile) busy = std::max(busy, free[run.destination].receive);
      if (busy > stored) {
        std::uint32_t cut = run.end;
        if (!queue.empty()) {
          const RankedRun& next = queue.top();
          assert(next.order > run.order);
          if (next.ready() == stored && next.rank() < run.last) {
            cut = static_cast<std::uint32_t>(
                std::lower_bound(ranks.begin() + run.begin + 1, ranks.begin() + run.end, next.rank()) - ranks.begin());
          }
        }
        if (cut == run.end) {
          push_run(busy, run.begin, cut, run.rank(), run.last, tiles);
        } else {
          push_run(busy, run.begin, cut, run.rank(), ranks[cut - 1], tiles);
          push_run(stored, cut, run.end, ranks[cut], run.last, tiles);
        }
        continue;
      }
      if (run.begin + 1 != run.end) push_run(stored, run.begin + 1, run.end, ranks[run.begin + 1], run.last, tiles);
      std::size_t const i = by_rank[run.rank()];
      std::uint32_t const start = std::max(ready[i], busy);
      if (start != stored) {
        push_run(start, run.begin, run.begin + 1, run.rank(), run.rank(), tiles);
        if (start < stored) moved_earlier = key;
        continue;
      }
      ZELVOR_TRY_ASSIGN(std::uint32_t const end, append(i, ready[i], key));
      if (independent) continue;
      for (std::uint32_t const j : setup.dependencies.successors_of(i)) {
        ready[j] = std::max(ready[j], end);
        if (--unscheduled_predecessors[j] != 0) continue;
        ranks.push_back(rank_of[j]);
        auto const at = static_cast<std::uint32_t>(ranks.size() - 1);
        push_run(ready[j], at, at + 1, rank_of[j], rank_of[j], endpoints(transfers[j]));
      }
    }
    return {};
  };

  std::vector<std::vector<std::uint32_t>> const groups =
      pool != nullptr && watch == nullptr && independent && transfers.size() >= group_passes_transfers
          ? positions_by_tile_group(transfers, tile_count, by_rank)
          : std::vector<std::vector<std::uint32_t>>{};
  if (groups.empty()) {
    std::vector<std::uint32_t> all(transfers.size());
    std::iota(all.begin(), all.end(), 0u);
    ZELVOR_TRY(pass(all,
                    [&](std::size_t i, std::uint32_t earliest,
                        std::uint64_t) -> std::expected<std::uint32_t, ExchangeLoweringError> {
                      ZELVOR_TRY_ASSIGN(std::uint32_t const end, schedule.append(topology, transfers, receive, i,
                                                                                 earliest, validate, last_users));
                      if (watch && watch->doomed(schedule)) return cannot_be_finished();
                      return end;
                    }));
    schedule.horizon = schedule.builder.event_cycles();
    return schedule;
  }

  // Per group, its appends by key and, if it failed, the key of the failing pop and the error.
  struct GroupPass {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> appended;
    std::uint64_t failed_key = 0;
    std::optional<ExchangeLoweringError> error;
  };
  std::vector<GroupPass> passes(groups.size());
  pool->parallel_for(groups.size(), [&](std::size_t g) {
    GroupPass& group = passes[g];
    std::uint64_t last_key = 0;
    auto const passed = pass(
        groups[g],
        [&](std::size_t i, std::uint32_t earliest,
            std::uint64_t key) -> std::expected<std::uint32_t, ExchangeLoweringError> {
          last_key = key;
          ZELVOR_TRY_ASSIGN(std::uint32_t const end,
                            schedule.append_unordered(topology, transfers, receive, i, earliest, validate, last_users));
          assert((group.appended.empty() || group.appended.back().first < key) && "a group appends in key order");
          group.appended.emplace_back(key, static_cast<std::uint32_t>(i));
          return end;
        });
    if (!passed) {
      // A stopped pass has no failing append; it is reported after every failing one.
      group.failed_key = passed.error() == stopped().error() ? ~std::uint64_t{0} : last_key;
      group.error.emplace(passed.error());
    }
  });
  // The pass over the whole phase fails at the failing append it meets first.
  const GroupPass* first_failure = nullptr;
  for (const GroupPass& group : passes) {
    if (group.error && (!first_failure || group.failed_key < first_failure->failed_key)) first_failure = &group;
  }
  if (first_failure) return std::unexpected(*first_failure->error);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> appended;
  appended.reserve(transfers.size());
  for (const GroupPass& group : passes) appended.insert(appended.end(), group.appended.begin(), group.appended.end());
  std::ranges::sort(appended);
  for (auto const& [key, i] : appended) schedule.order.push_back(i);
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

// The greedy pass; with a watch (unvalidated passes only), it ends with the SENDPICP alignment
// failure as soon as the watch finds that the schedule's final check is certain to fail with it.
std::expected<MaterializedSchedule, ExchangeLoweringError> greedy_pass(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate, std::stop_token stop,
    const DependencyLists& dependencies, PassWatch* watch, zelvor::WorkerPool* pool) {
  assert((!watch || !validate) && "the watch reads schedules whose appends are not validated");
  GreedySetup setup = greedy_setup(transfers, tile_count, dependencies);
  if (!setup.has_multicast) {
    return ranked_greedy_pass(topology, transfers, receive, tile_count, validate, stop, std::move(setup), watch, pool);
  }
  return entry_greedy_pass(topology, transfers, receive, tile_count, validate, stop, std::move(setup), watch);
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool validate, std::stop_token stop,
    zelvor::WorkerPool* pool) {
  std::optional<DependencyLists> const dependencies = dependency_lists(transfers, tile_count);
  if (!dependencies) return std::unexpected(ExchangeLoweringError::Overflow{});
  return greedy_pass(topology, transfers, receive, tile_count, validate, stop, *dependencies, nullptr, pool);
}

namespace {

// The greedy schedule of materialize_greedy_schedule, with the phase's dependency lists.
std::expected<MaterializedSchedule, ExchangeLoweringError> greedy_schedule(const txu_exchange::Topology& topology,
                                                                           std::span<const PendingTransfer> transfers,
                                                                           const ReceiveConfiguration& receive,
                                                                           std::uint16_t tile_count,
                                                                           const DependencyLists& dependencies,
                                                                           zelvor::WorkerPool& pool) {
  // The validated pass is needed only when the unvalidated one cannot be finished for SENDPICP
  // alignment. In large phases it runs beside the unvalidated pass and is stopped as soon as that
  // one settles without it; both passes are deterministic, so the outcome is that of running
  // them one after the other. Not where appends spread their receivers over the pool themselves:
  // a second pass then only competes with the first for the same cores.
  //
  // The unvalidated pass is watched for a tile program that no later append can make encodable
  // again: its final check is then certain to fail. Where nothing but SENDPICP alignment can fail
  // in the phase (fails_only_on_alignment: every transfer keeps the rules it can break on its own
  // wherever it is placed, and no cycle can overflow), every later append of the pass succeeds and
  // that failure is alignment, so the pass ends there and the validated pass is taken: the outcome
  // of running it to its end. Anywhere else the watch is put aside and the pass runs to its end.
  // The phase is checked only once the watch finds such a tile program, which most phases never
  // have.
  std::stop_source stop_validated;
  bool needs_validation = false;
  auto const unvalidated_pass = [&]() -> std::expected<MaterializedSchedule, ExchangeLoweringError> {
    PassWatch watch(topology, transfers, receive, tile_count, pool);
    auto greedy = greedy_pass(topology, transfers, receive, tile_count, false, {}, dependencies, &watch, &pool);
    if (!greedy && watch.ended()) {
      needs_validation = true;
      return std::unexpected(greedy.error());
    }
    if (!greedy) {
      stop_validated.request_stop();
      return std::unexpected(greedy.error());
    }
    auto const finished = greedy->builder.finish();
    needs_validation = !finished && finished.error().is_rule(txu_exchange::rule::sendpicp_instruction_alignment);
    if (!needs_validation) stop_validated.request_stop();
    if (!finished) return std::unexpected(ExchangeLoweringError::Exchange{finished.error()});
    return std::move(*greedy);
  };
  std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> unvalidated;
  std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> validated;
  bool const appends_use_pool = std::ranges::any_of(transfers, [](const PendingTransfer& t) {
    return t.destinations.size() >= txu_exchange::PhaseProgramBuilder::default_parallel_receivers;
  });
  if (transfers.size() >= speculative_validation_transfers && !appends_use_pool) {
    pool.parallel_for(2, [&](std::size_t pass) {
      if (pass == 0) {
        unvalidated.emplace(unvalidated_pass());
      } else {
        validated.emplace(greedy_pass(topology, transfers, receive, tile_count, true, stop_validated.get_token(),
                                      dependencies, nullptr, &pool));
      }
    });
  } else {
    unvalidated.emplace(unvalidated_pass());
  }
  if (!needs_validation) return std::move(*unvalidated);
  ZELVOR_EVENT(zelvor::log::Level::Debug, log_target,
               "retrying exchange schedule with incremental instruction-alignment validation",
               {"transfers", transfers.size()});
  if (!validated) return greedy_pass(topology, transfers, receive, tile_count, true, {}, dependencies, nullptr, &pool);
  return std::move(*validated);
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, zelvor::WorkerPool& pool) {
  std::optional<DependencyLists> const dependencies = dependency_lists(transfers, tile_count);
  if (!dependencies) return std::unexpected(ExchangeLoweringError::Overflow{});
  return greedy_schedule(topology, transfers, receive, tile_count, *dependencies, pool);
}

std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, zelvor::WorkerPool& pool) {
  // The phase's dependency lists, found once for the greedy passes and every improvement.
  std::optional<DependencyLists> dependencies = dependency_lists(transfers, tile_count);
  if (!dependencies) return std::unexpected(ExchangeLoweringError::Overflow{});
  ZELVOR_TRY_ASSIGN(MaterializedSchedule greedy,
                    greedy_schedule(topology, transfers, receive, tile_count, *dependencies, pool));
  return improve_pending_schedule(topology, transfers, receive, tile_count, std::move(greedy), pool,
                                  std::move(dependencies));
}

std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(const txu_exchange::Topology& topology,
                                                                              std::vector<PendingTransfer> transfers,
                                                                              std::uint16_t tile_count,
                                                                              zelvor::WorkerPool& pool) {
  ZELVOR_TRY_ASSIGN(ReceiveConfiguration receive, receive_configuration(transfers, tile_count));
  ZELVOR_TRY_ASSIGN(OptimizedSchedule optimized,
                    optimize_pending_schedule(topology, transfers, receive, tile_count, pool));
  return ScheduledPending{std::move(transfers),
                          std::move(receive.receive_counts),
                          std::move(receive.preset_addresses),
                          std::move(optimized.schedule),
                          optimized.kind,
                          optimized.improvements,
                          optimized.initial_horizon,
                          optimized.endpoint_lower_bound};
}

}  // namespace txu_codegen::exchange
