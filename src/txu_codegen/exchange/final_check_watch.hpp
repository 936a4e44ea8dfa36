// Watching a schedule materialized one append after the other, without validation, for a tile
// program that no later append can make encodable again: its final check is then certain to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_codegen::exchange {

class FinalCheckWatch {
 public:
  FinalCheckWatch(const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
                  const ReceiveConfiguration& receive, std::uint16_t tile_count);

  // Called after each append to `partial` (the last entry of its order) of a schedule whose
  // appends are not validated: whether finishing the complete schedule is certain to fail
  // whichever transfers are appended after, in whatever order, as long as their appends succeed.
  bool doomed(const MaterializedSchedule& partial);

  // The least cycle at which any append of a transfer not yet in `partial` could add or remove a
  // receive event or a sender row of `tile` (0 when there is no bound to tell), or a cycle no
  // later than `enough` once the frontier is known to be no later than it.
  std::uint64_t frontier(const MaterializedSchedule& partial, std::uint16_t tile, std::uint64_t enough = 0);

 private:
  // The cycles of a transfer's rows at offset 0 that bound where its appends put them.
  struct ReceiverLeads {
    std::uint32_t stream = 0;   // the stream start (source control, or paired format start)
    std::uint32_t pointer = 0;  // the receive pointer
    std::uint32_t first = 0;    // the earliest event that is not a teardown
  };
  struct Route {
    bool known = false;
    bool routed = false;     // false when the transfer cannot be routed (its append fails)
    std::uint32_t send = 0;  // the send start
  };
  // Routes transfer `i` once, for its leads.
  const Route& route(std::size_t i);
  // The least offset at which transfer `i` can be placed, given its receivers' open streams.
  std::uint64_t least_offset(const MaterializedSchedule& partial, std::size_t i);

  struct Suspect {
    std::uint16_t tile = 0;
    std::size_t next_check = 0;  // in appends
    std::size_t interval = 0;
  };

  const txu_exchange::Topology& topology_;
  std::span<const PendingTransfer> transfers_;
  const ReceiveConfiguration& receive_;
  // Per tile, the transfers it sends (as source) and those it receives, with the destination's
  // place in the transfer.
  std::vector<std::size_t> send_start_;
  std::vector<std::uint32_t> sends_;
  std::vector<std::size_t> receive_start_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> receives_;
  // Per transfer its route's leads, found when first needed; the receivers' ones by destination,
  // from destination_start_.
  std::vector<Route> routes_;
  std::vector<std::size_t> destination_start_;
  std::vector<ReceiverLeads> receivers_;
  std::vector<Suspect> suspects_;
  std::vector<std::uint8_t> suspected_;  // per tile
  std::size_t appends_ = 0;
};

}  // namespace txu_codegen::exchange
