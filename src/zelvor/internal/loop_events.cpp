// Delivery of a parallel loop's recorded events in index order.
#include "zelvor/internal/loop_events.hpp"

#include <algorithm>

namespace zelvor::internal {

void LoopEvents::deliver() {
  std::vector<std::pair<std::size_t, log::RecordedEvents>> runs;
  {
    std::lock_guard lock(mutex_);
    runs = std::exchange(runs_, {});
  }
  // Runs never overlap, so their first indices are distinct and put the events in index order.
  std::ranges::sort(runs, {}, &std::pair<std::size_t, log::RecordedEvents>::first);
  for (auto& run : runs) run.second.deliver();
}

}  // namespace zelvor::internal
