// The log events of a parallel loop, recorded per index on whichever thread runs it and delivered
// by the caller in index order inside its own spans, so that a loop logs as if run in order.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "zelvor/log.hpp"

namespace zelvor::internal {

class LoopEvents {
 public:
  // Runs `call` on the calling thread with the events it emits recorded as those of index `index`.
  template <class Call>
  void record(std::size_t index, Call&& call) {
    log::RecordedEvents events;
    {
      log::Recording const recording(events);
      std::forward<Call>(call)();
    }
    if (events.empty()) return;
    std::lock_guard lock(mutex_);
    recorded_.emplace_back(index, std::move(events));
  }

  // Hands on the events of every index up to and including `last` in index order (those of one
  // index in the order they were emitted), as if the calling thread emitted them now, and drops
  // the others. Call after every recording call has returned.
  void deliver_through(std::size_t last);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, log::RecordedEvents>> recorded_;
};

}  // namespace zelvor::internal
