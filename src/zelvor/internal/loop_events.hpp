// The log events of a parallel loop, recorded per run of indices on whichever thread runs it and
// delivered by the caller in index order inside its own spans, so a loop logs as if run in order.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zelvor/log.hpp"

namespace zelvor::internal {

class LoopEvents {
 public:
  // Records the events of the calls of one run of consecutive indices, starting at `first`, made
  // one after the other on the calling thread while it lives.
  class Run {
   public:
    Run(LoopEvents& loop, std::size_t first) : loop_(loop), first_(first) { recording_.emplace(events_); }
    ~Run() {
      recording_.reset();
      if (events_.empty()) return;
      std::lock_guard lock(loop_.mutex_);
      loop_.runs_.emplace_back(first_, std::move(events_));
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    LoopEvents& loop_;
    std::size_t first_;
    log::RecordedEvents events_;
    std::optional<log::Recording> recording_;
  };

  // Hands on every run's events in the order of their first index, as if the calling thread
  // emitted them now. Call after every run has ended.
  void deliver();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, log::RecordedEvents>> runs_;
};

}  // namespace zelvor::internal
