// Delivery of a parallel loop's recorded events in index order.
#include "zelvor/internal/loop_events.hpp"

#include <algorithm>

namespace zelvor::internal {

void LoopEvents::deliver_through(std::size_t last) {
  std::vector<std::pair<std::size_t, log::RecordedEvents>> recorded;
  {
    std::lock_guard lock(mutex_);
    recorded = std::exchange(recorded_, {});
  }
  // Every index records at most once (the items of a fed loop are distinct).
  std::ranges::sort(recorded, {}, &std::pair<std::size_t, log::RecordedEvents>::first);
  for (auto& [index, events] : recorded) {
    if (index > last) break;
    events.deliver();
  }
}

}  // namespace zelvor::internal
