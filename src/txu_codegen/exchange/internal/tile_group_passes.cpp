// Group by group: without memory dependencies, a pass over a phase whose tiles fall into groups
// that exchange nothing with each other (positions_by_tile_group) is the passes over the groups
// side by side. An append reads and changes only its own tiles, and whether an entry is appended
// or moved, and where to, depends only on its own tiles and on the entries of its own group that
// the queue pops before it (the whole pass may split a moved run where another group's entry lies
// between its ranks; its entries then reach the same cycle in two moves). So the entries of one
// group are appended at the same cycles, in the same order, as in the pass over the whole phase.
// That pass appends in ascending order of the key of the pop (cycle and rank) that appends a
// transfer, counting an entry moved to an earlier cycle, which is popped and appended next, at the
// key it was first popped with: the queue only pops its least key, and without dependencies every
// key pushed after a pop is greater than the popped one but for that move. So the passes over the
// groups record their appends with these keys, and the append order of the whole phase is theirs
// merged by key.
#include "txu_codegen/exchange/internal/tile_group_passes.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "txu_codegen/exchange/tile_groups.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::exchange::internal {
namespace {

// From this many transfers on, a pass over a phase whose tiles fall into groups makes the passes
// over the groups side by side on the pool.
constexpr std::size_t group_passes_transfers = 1024;

// One group's pass: its appends by key, and how it ended short of its end, if it did: the key of
// the failing pop and the error, or stopped.
struct GroupPass {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> appended;
  std::uint64_t failed_key = 0;
  std::optional<ExchangeLoweringError> error;
  bool stopped = false;
};

GroupPass group_pass(GreedyPass& pass, const Ranking& ranking, std::span<const std::uint32_t> members) {
  GroupPass group;
  RankedRuns queue(pass, ranking, members);
  queue.seed();
  while (!queue.empty()) {
    if (pass.stop_requested()) {
      group.stopped = true;
      return group;
    }
    std::optional<Popped> const popped = queue.pop();
    if (!popped) continue;
    if (auto appended = pass.append_in_group(popped->index); !appended) {
      group.failed_key = popped->key;
      group.error.emplace(std::move(appended).error());
      return group;
    }
    assert((group.appended.empty() || group.appended.back().first < popped->key) && "a group appends in key order");
    group.appended.emplace_back(popped->key, static_cast<std::uint32_t>(popped->index));
  }
  return group;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> pass_tile_groups(const GreedyPass& pass, const Ranking& ranking) {
  std::span<const PendingTransfer> const transfers = pass.phase().transfers;
  if (!pass.by_tile_groups() || pass.has_multicast() || transfers.size() < group_passes_transfers) return {};
  return positions_by_tile_group(transfers, pass.phase().tile_count, ranking.by_rank);
}

PassResult tile_group_passes(GreedyPass& pass, const Ranking& ranking,
                             std::span<const std::vector<std::uint32_t>> groups) {
  std::vector<GroupPass> passes(groups.size());
  pass.phase().pool.parallel_for(groups.size(),
                                 [&](std::size_t g) { passes[g] = group_pass(pass, ranking, groups[g]); });
  // The pass over the whole phase fails at the failing append it meets first; a stopped group's
  // pass has none.
  const GroupPass* first_failure = nullptr;
  for (const GroupPass& group : passes) {
    if (group.error && (!first_failure || group.failed_key < first_failure->failed_key)) first_failure = &group;
  }
  if (first_failure) return std::unexpected(*first_failure->error);
  if (std::ranges::any_of(passes, &GroupPass::stopped)) return std::unexpected(Stopped{});
  std::vector<std::pair<std::uint64_t, std::uint32_t>> appended;
  appended.reserve(pass.phase().transfers.size());
  for (const GroupPass& group : passes) appended.insert(appended.end(), group.appended.begin(), group.appended.end());
  std::ranges::sort(appended);
  std::vector<std::size_t> order;
  order.reserve(appended.size());
  for (auto const& [key, i] : appended) order.push_back(i);
  return std::move(pass).finish(std::move(order));
}

}  // namespace txu_codegen::exchange::internal
