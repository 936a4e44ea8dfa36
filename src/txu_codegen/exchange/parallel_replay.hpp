// Replaying a fixed append order on all cores: each transfer is appended as soon as the transfers
// before it on its tiles are, so transfers that share no tile are appended side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_exchange/topology.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::exchange {

// The schedule of the transfers appended in `order`, the same as appending them one after the
// other (each after its memory predecessors), not finished as a check; nothing when the order is
// not a topological permutation of the transfers or an append fails, which the one-by-one replay
// then reports as it meets it. A transfer's append reads and changes only the state of its own
// tiles, so it waits only for the transfers before it in the order that share one of its tiles
// (its memory predecessors are among them): every tile sees its appends in the order's sequence,
// whatever the number of threads and however they interleave.
std::optional<MaterializedSchedule> materialize_order_in_parallel(const txu_exchange::Topology& topology,
                                                                  std::span<const PendingTransfer> transfers,
                                                                  const ReceiveConfiguration& receive,
                                                                  std::uint16_t tile_count,
                                                                  std::span<const std::size_t> order, bool validate,
                                                                  zelvor::WorkerPool& pool);

}  // namespace txu_codegen::exchange
