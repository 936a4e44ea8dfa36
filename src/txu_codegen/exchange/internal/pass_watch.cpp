// The watch of an unvalidated greedy pass.
#include "txu_codegen/exchange/internal/pass_watch.hpp"

#include "txu_codegen/exchange/alignment_only_failures.hpp"

namespace txu_codegen::exchange::internal {

// The references are kept for the single alignment check that doomed may run.
PassWatch::PassWatch(const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
                     const ReceiveConfiguration& receive, std::uint16_t tile_count, zelvor::WorkerPool& pool)
    : watch_(topology, transfers, receive, tile_count),
      topology_(topology),
      transfers_(transfers),
      receive_(receive),
      tile_count_(tile_count),
      pool_(pool) {}

bool PassWatch::doomed(const MaterializedSchedule& partial) {
  // Once put aside, the watch answers false for the rest of the pass without consulting the
  // FinalCheckWatch again.
  if (aside_ || !watch_.doomed(partial)) return false;
  aside_ = !fails_only_on_alignment(topology_, transfers_, receive_, tile_count_, pool_);
  // A failure not only on alignment puts the watch aside and lets the pass run on; otherwise the
  // pass is ended and that is recorded.
  return ended_ = !aside_;
}

}  // namespace txu_codegen::exchange::internal
