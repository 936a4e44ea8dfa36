// The watch of an unvalidated greedy pass: after each append, whether the pass is to end because
// its final check is certain to fail on SENDPICP alignment, where that is the outcome of running
// it to its end.
#pragma once

#include <cstdint>
#include <span>

#include "txu_codegen/exchange/final_check_watch.hpp"
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_exchange/topology.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::exchange::internal {

// Once the FinalCheckWatch finds the final check certain to fail, the pass ends only when
// nothing but SENDPICP alignment can fail in the phase (fails_only_on_alignment, checked then,
// once): every later append then succeeds and the final check fails on alignment. Otherwise the
// watch is put aside and the pass runs to its end. It remembers whether it ended the pass.
class PassWatch {
 public:
  PassWatch(const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
            const ReceiveConfiguration& receive, std::uint16_t tile_count, zelvor::WorkerPool& pool);

  bool doomed(const MaterializedSchedule& partial);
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

}  // namespace txu_codegen::exchange::internal
