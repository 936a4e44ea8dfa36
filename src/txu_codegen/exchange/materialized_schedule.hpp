// One exchange phase under construction: the phase program builder with, beside it, when every
// tile's ports become free, which tile memory each appended transfer reads and writes and when,
// the per-tile activities, the append order and a timing record per transfer. Transfers are
// appended at their earliest offset that is encodable and memory-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "txu_codegen/exchange/element_access_intervals.hpp"
#include "txu_codegen/exchange/exchange_activity.hpp"
#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/growing_order.hpp"
#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/topology.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::exchange {

// One read or write of tile memory during the cycles [start, end).
struct MemoryAccess {
  std::vector<ExchangeMemoryElement> elements;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const MemoryAccess&, const MemoryAccess&) = default;
};

struct TileMemorySchedule {
  std::vector<MemoryAccess> reads;   // sends from this tile
  std::vector<MemoryAccess> writes;  // receives into this tile
  // The same by memory element and time, for the memory delays of later appends.
  ElementAccessIntervals read_intervals;
  ElementAccessIntervals write_intervals;

  friend bool operator==(const TileMemorySchedule&, const TileMemorySchedule&) = default;
};

struct ScheduledTransferTiming {
  std::optional<std::size_t> predecessor;  // the last user of the critical endpoint's port before
  std::uint32_t start = 0;                 // send start
  std::uint32_t end = 0;                   // the later of the send end and every payload end
  std::uint16_t critical_tile = 0;

  friend bool operator==(const ScheduledTransferTiming&, const ScheduledTransferTiming&) = default;
};

// Per tile, the last appended transfer that sent from it (as source or partner) and the last
// that received on it.
struct LastUsers {
  std::optional<std::size_t> sender;
  std::optional<std::size_t> receiver;

  friend bool operator==(const LastUsers&, const LastUsers&) = default;
};
using LastUserTable = std::vector<LastUsers>;

struct EndpointFree {
  std::uint32_t send = 0;
  std::uint32_t receive = 0;

  friend bool operator==(const EndpointFree&, const EndpointFree&) = default;
};

// The encoded rows of one transfer with every address patched in, the tiles held busy while it
// sends, its receiving tiles in destination order, and its stream length in cycles.
struct TransferRoute {
  txu_exchange::TransferRows rows;
  std::vector<std::uint16_t> held;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count = 0;
};

// The route of a transfer: paired, point-to-point into a preset receive address, or multicast.
std::expected<TransferRoute, ExchangeLoweringError> route_transfer(const txu_exchange::Topology& topology,
                                                                   const PendingTransfer& t,
                                                                   const ReceiveConfiguration& receive);

class MaterializedSchedule {
 public:
  // An empty schedule whose appends spread the per-destination work of large multicasts over `pool`.
  MaterializedSchedule(std::uint16_t tile_count, std::size_t transfer_count, zelvor::WorkerPool& pool);

  // Appends transfers[index] with its send starting no earlier than `earliest`, validating the
  // trial encoding when `validate` is set; returns its completion cycle.
  std::expected<std::uint32_t, ExchangeLoweringError> append(const txu_exchange::Topology& topology,
                                                             std::span<const PendingTransfer> transfers,
                                                             const ReceiveConfiguration& receive, std::size_t index,
                                                             std::uint32_t earliest, bool validate,
                                                             LastUserTable& last_users);
  // The same without recording the append in `order`: it reads and changes only the state of the
  // transfer's own tiles (source, partner, destinations) and its timing record, so transfers
  // without a common tile may be appended this way at the same time.
  std::expected<std::uint32_t, ExchangeLoweringError> append_unordered(const txu_exchange::Topology& topology,
                                                                       std::span<const PendingTransfer> transfers,
                                                                       const ReceiveConfiguration& receive,
                                                                       std::size_t index, std::uint32_t earliest,
                                                                       bool validate, LastUserTable& last_users);

  txu_exchange::PhaseProgramBuilder builder;
  std::vector<EndpointFree> endpoint_free;
  std::vector<TileMemorySchedule> memory;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<std::pair<low::graph::BlockValueId, std::uint32_t>>> sent_chunks;
  std::vector<std::size_t> order;
  std::vector<std::optional<ScheduledTransferTiming>> timings;
  std::uint32_t horizon = 0;
  // Whether every append validated its offset with a trial encoding (the greedy pass repeated
  // for SENDPICP alignment); replaying the append order reproduces the schedule only the same way.
  bool validated = false;
};

// A complete schedule of the transfers appended in `order` (each after its memory predecessors,
// validating every offset search when `validate` is set), finished once as a check. Long phases
// are appended as a dataflow on `pool`.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, std::span<const std::size_t> order, bool validate,
    zelvor::WorkerPool& pool);

// The same for an order that another thread is still finding, with the phase's `dependencies`
// found once by the caller, appending each entry once it is published, without validation and
// without the final check, which is left to the caller (it runs on the pool, whose workers may be
// waiting for this thread); fails with "exchange order ended early" when the order ends short or
// `stop` is requested. A schedule's horizon only grows as transfers are appended, so once it
// reaches `horizon_limit` (checked every few appends and at the end) the order is abandoned and the
// same failure returned. So it is when `doomed`, if given, called after every append, tells that
// the final check is certain to fail.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_growing_order(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, const DependencyLists& dependencies,
    GrowingOrder& order, std::stop_token stop, std::uint32_t horizon_limit, zelvor::WorkerPool& pool,
    const std::function<bool(const MaterializedSchedule&)>& doomed = {});

}  // namespace txu_codegen::exchange
