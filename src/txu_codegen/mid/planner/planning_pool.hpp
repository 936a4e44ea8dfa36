// The planner's worker pool: created once per process with min(P, 8) workers named "txu-plan-{i}"
// (P the processors available, 1 when unknown), or the text of the error that prevented it, which
// every later planning call reports again. Pools can also be made for a given processor count.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "zelvor/once_cell.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_codegen::mid::planner {

// Worker threads of a planning pool for `processors` processors (0 when unknown): min(max(P, 1), 8).
std::size_t planning_pool_threads(std::size_t processors);

// The processors available to this process, 0 when that cannot be determined.
std::size_t available_processors();

// A new planning pool sized for `processors` processors.
std::expected<std::unique_ptr<zelvor::WorkerPool>, std::string> create_planning_pool(std::size_t processors);

class PlanningPool {
 public:
  using Creator = std::function<std::expected<std::unique_ptr<zelvor::WorkerPool>, std::string>()>;

  explicit PlanningPool(Creator creator) : creator_(std::move(creator)) {}

  // The pool, created by the first caller (concurrent first callers wait); a failed creation is
  // kept and returned to every caller.
  std::expected<zelvor::WorkerPool*, std::string> get();

  // The process-wide planning pool, sized for the available processors; never destroyed.
  static PlanningPool& process();

 private:
  Creator creator_;
  zelvor::OnceCell<std::expected<std::unique_ptr<zelvor::WorkerPool>, std::string>> cell_;
};

}  // namespace txu_codegen::mid::planner
