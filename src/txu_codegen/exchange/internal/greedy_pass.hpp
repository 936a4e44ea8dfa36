// One greedy pass over an exchange phase: the mode it runs in, how it ends, the state its queue
// disciplines share and its named steps. A discipline (EntryRuns, RankedRuns) keeps the queue:
// it seeds it with the transfers ready at the start, pops the entry of highest priority and
// re-queues it when its ports are busy beyond its stored cycle, else hands it over to be appended,
// and queues the transfers each append releases; run() drives it to the finished schedule.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/internal/pass_watch.hpp"
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/ready_transfer.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_exchange/topology.hpp"
#include "zelvor/try.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::exchange::internal {

// What a pass works on: one phase with its memory dependencies, and the pool its appends spread
// the destinations of large multicasts over.
struct PhaseInputs {
  const txu_exchange::Topology& topology;
  std::span<const PendingTransfer> transfers;
  const ReceiveConfiguration& receive;
  std::uint16_t tile_count = 0;
  const DependencyLists& dependencies;
  zelvor::WorkerPool& pool;
};

// The modes a pass runs in. An unvalidated pass watched for a final check certain to fail, which
// it ends with CannotBeFinished:
struct Watched {
  PassWatch* watch = nullptr;
};
// A pass, validated or not, that runs to its end unless `stop` asks it to end (then Stopped); with
// `by_tile_groups`, a large phase without memory dependencies is passed tile group by tile group
// side by side on the phase's pool.
struct Complete {
  bool validate = false;
  std::stop_token stop = {};
  bool by_tile_groups = false;
};
using PassMode = std::variant<Watched, Complete>;

// How a pass ends short of a complete schedule, besides the error of a failing append.
struct Stopped {};
struct CannotBeFinished {};
using PassEnd = std::variant<ExchangeLoweringError, Stopped, CannotBeFinished>;
using PassResult = std::expected<MaterializedSchedule, PassEnd>;

// A transfer a discipline hands over to be appended, with the key (cycle << 32 | rank) of the
// pop that appends it where the discipline has one.
struct Popped {
  std::size_t index = 0;
  std::uint64_t key = 0;
};

class GreedyPass {
 public:
  GreedyPass(const PhaseInputs& phase, const PassMode& mode);

  const PhaseInputs& phase() const { return phase_; }
  const PendingTransfer& transfer(std::size_t i) const { return phase_.transfers[i]; }
  bool has_multicast() const { return has_multicast_; }
  // Whether no transfer waits for another, so that an append releases none.
  bool independent() const { return phase_.dependencies.successors.empty(); }
  bool stop_requested() const { return stop_.stop_requested(); }
  // Whether a Complete pass of a phase without memory dependencies may pass its tile groups side by
  // side on the phase's pool.
  bool by_tile_groups() const { return watch_ == nullptr && independent() && by_tile_groups_; }

  // Whether transfer i still waits for a memory predecessor; its dependency-ready cycle.
  bool waiting(std::size_t i) const { return unscheduled_predecessors_[i] != 0; }
  std::uint32_t ready(std::size_t i) const { return ready_[i]; }

  // The cycle from which the ports of these endpoints are all free: the senders' send ports, the
  // destinations' receive ports (no_tile: none).
  template <class Destinations>
  std::uint32_t ports_free(std::uint16_t source, std::uint16_t partner, const Destinations& destinations) const {
    const std::vector<EndpointFree>& free = schedule_.endpoint_free;
    std::uint32_t cycle = free[source].send;
    if (partner != ReadyTransfer::no_tile) cycle = std::max(cycle, free[partner].send);
    for (std::uint16_t const tile : destinations) {
      if (tile != ReadyTransfer::no_tile) cycle = std::max(cycle, free[tile].receive);
    }
    return cycle;
  }
  // Both in one pass over the endpoints, whose destinations are all tiles (no no_tile): the cycle
  // from which their ports are all free, and the work they have left.
  template <class Destinations>
  std::pair<std::uint32_t, std::uint64_t> ports_free_and_work(std::uint16_t source, std::uint16_t partner,
                                                              const Destinations& destinations) const {
    const std::vector<EndpointFree>& free = schedule_.endpoint_free;
    std::uint32_t cycle = free[source].send;
    std::uint64_t work = remaining_work_[source];
    if (partner != ReadyTransfer::no_tile) {
      cycle = std::max(cycle, free[partner].send);
      work += remaining_work_[partner];
    }
    for (std::uint16_t const tile : destinations) {
      cycle = std::max(cycle, free[tile].receive);
      work += remaining_work_[tile];
    }
    return {cycle, work};
  }
  // The work the same endpoints have left.
  template <class Destinations>
  std::uint64_t endpoint_work(std::uint16_t source, std::uint16_t partner, const Destinations& destinations) const {
    std::uint64_t work = remaining_work_[source];
    if (partner != ReadyTransfer::no_tile) work += remaining_work_[partner];
    for (std::uint16_t const tile : destinations) {
      if (tile != ReadyTransfer::no_tile) work += remaining_work_[tile];
    }
    return work;
  }
  // Transfer i's entry at cycle `ready` with its endpoints' work now: the order both disciplines
  // append in (ready_entry).
  ReadyTransfer entry(std::size_t i, std::uint32_t ready) const;

  // Append: transfer i at its dependency-ready cycle. Its endpoints' work drops by its cycles
  // (where it can change: in phases with multicasts) and each successor whose last predecessor it
  // is goes to `release`. A watched pass ends once the final check is certain to fail.
  template <class Release>
  std::expected<void, PassEnd> append(std::size_t i, Release&& release) {
    ZELVOR_TRY_ASSIGN(std::uint32_t const end, schedule_.append(phase_.topology, phase_.transfers, phase_.receive, i,
                                                                ready_[i], validate_, last_users_));
    if (watch_ != nullptr && watch_->doomed(schedule_)) return std::unexpected(CannotBeFinished{});
    if (has_multicast_) spend_work(i);
    if (independent()) return {};
    for (std::uint32_t const j : phase_.dependencies.successors_of(i)) {
      ready_[j] = std::max(ready_[j], end);
      if (--unscheduled_predecessors_[j] == 0) release(std::size_t{j});
    }
    return {};
  }
  // The same for the pass over one tile group of a phase without memory dependencies, beside the
  // passes over the other groups: it changes only the transfer's own tiles, in no shared order.
  std::expected<void, ExchangeLoweringError> append_in_group(std::size_t i);

  // Finish: the complete schedule, its horizon set; `order` replaces the append order when given.
  MaterializedSchedule finish(std::optional<std::vector<std::size_t>> order = std::nullopt) &&;

 private:
  void spend_work(std::size_t i);

  PhaseInputs phase_;
  bool validate_ = false;
  PassWatch* watch_ = nullptr;
  std::stop_token stop_;
  bool by_tile_groups_ = false;
  MaterializedSchedule schedule_;
  LastUserTable last_users_;
  std::vector<std::uint64_t> remaining_work_;  // per tile
  std::vector<std::uint32_t> unscheduled_predecessors_;
  std::vector<std::uint32_t> ready_;  // per transfer, its dependency-ready cycle
  bool has_multicast_ = false;
};

// The pass driven by a queue discipline: seed, then pop until the queue is empty, appending what
// a pop hands over (the discipline re-queues the rest), and finish.
template <class Discipline>
PassResult run(GreedyPass& pass, Discipline& queue) {
  queue.seed();
  while (!queue.empty()) {
    if (pass.stop_requested()) return std::unexpected(Stopped{});
    std::optional<Popped> const popped = queue.pop();
    if (!popped) continue;
    ZELVOR_TRY(pass.append(popped->index, [&](std::size_t j) { queue.release(j); }));
  }
  return std::move(pass).finish();
}

}  // namespace txu_codegen::exchange::internal
