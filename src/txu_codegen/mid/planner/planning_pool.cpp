// Creating and keeping the planning pool.
#include "txu_codegen/mid/planner/planning_pool.hpp"
#include "zelvor/try.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <fmt/core.h>

namespace txu_codegen::mid::planner {

// Clamps to the range 1 to 8: 0 (unknown) gives 1, 3 gives 3, 32 gives 8.
std::size_t planning_pool_threads(std::size_t processors) {
  return std::min<std::size_t>(std::max<std::size_t>(processors, 1), 8);
}

// Prefers the affinity mask of the calling thread, which counts only the CPUs it may run on;
// otherwise falls back to hardware_concurrency, which may itself be 0.
std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::thread::hardware_concurrency();
}

std::expected<std::unique_ptr<zelvor::WorkerPool>, std::string> create_planning_pool(std::size_t processors) {
  return zelvor::WorkerPool::create(planning_pool_threads(processors),
                                    [](std::size_t i) { return fmt::format("txu-plan-{}", i); });
}

std::expected<zelvor::WorkerPool*, std::string> PlanningPool::get() {
  // get_or_init runs creator_ once; an error result is stored as well, and ZELVOR_TRY_ASSIGN
  // returns it to this caller and to every later one.
  ZELVOR_TRY_ASSIGN(const auto& created, cell_.get_or_init([this] { return creator_(); }));
  return created.get();
}

// The static pointer is initialised once even with concurrent first callers; the worker pool
// itself is created only on the first get, not here.
PlanningPool& PlanningPool::process() {
  // Its workers may outlive static destruction at exit, so it is never torn down.
  static PlanningPool* pool = new PlanningPool([] { return create_planning_pool(available_processors()); });
  return *pool;
}

}  // namespace txu_codegen::mid::planner
