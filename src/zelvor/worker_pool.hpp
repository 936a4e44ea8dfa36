// Thread pools: a pool of N named workers that callers run work on and wait for, and an ordered
// parallel map whose results come back in input order. Results never depend on the number of
// workers. A worker of any pool that calls into a pool joins the work instead of waiting for it.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelvor {

class WorkerPool {
 public:
  // A pool of `threads` workers; worker i names its thread `name(i)` (truncated to the 15
  // characters the system allows). Failure is reported as a text.
  static std::expected<std::unique_ptr<WorkerPool>, std::string> create(std::size_t threads,
                                                                        std::function<std::string(std::size_t)> name);

  // The process-wide default pool, created on first use: one worker per processor the process
  // may run on.
  static WorkerPool& shared_default();

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t threads() const;

  // Runs `work` on this pool while the caller waits. A caller that is a worker of any pool runs it
  // directly, so no worker ever waits for work that still needs a thread.
  void run(const std::function<void()>& work);

  // Calls `body(i)` for i in [0, count) on this pool, waiting for all of them. A caller that is a
  // worker of any pool takes part in the loop, with idle workers of this pool helping, and runs
  // nothing but this loop's calls until it returns.
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

  // Hands more items to a running `parallel_for_each_fed`.
  class Feeder {
   public:
    virtual void add(std::uint32_t item) = 0;

   protected:
    ~Feeder() = default;
  };

  // Calls `body(item, feeder)` for every item of `items` and every item a call adds through its
  // feeder, in parallel on this pool, waiting for all of them; a worker of any pool takes part as
  // in `parallel_for`. The order of the calls is not defined.
  void parallel_for_each_fed(std::span<const std::uint32_t> items,
                             const std::function<void(std::uint32_t, Feeder&)>& body);

  // Calls `chunk(begin, end)` over [0, count) in pieces of about `grain` items, in parallel on the
  // pool the calling thread works for (the pool library's default workers for a thread outside
  // every pool), and waits for all of them. The caller takes part and, while it waits, runs only
  // these pieces, so the call finishes even when every worker is held by work that waits for it.
  static void for_chunks_in_current_pool(std::size_t count, std::size_t grain,
                                         const std::function<void(std::size_t, std::size_t)>& chunk);

  // Maps `f` over [0, count) in parallel. The results come back in index order; if any call
  // fails, the error of the lowest failing index is returned and calls at higher indices that
  // have not started are skipped. When E can be made from a text, a call that throws fails with
  // the exception's text as its error, so the map itself never throws.
  template <class T, class E, class F>
  std::expected<std::vector<T>, E> ordered_map(std::size_t count, F&& f) {
    std::vector<std::optional<T>> slots(count);
    // The lowest failing index seen so far (`count` for none) and its error.
    std::atomic_size_t first_error{count};
    std::mutex error_mutex;
    std::optional<E> error;
    parallel_for(count, [&](std::size_t i) {
      if (i > first_error.load(std::memory_order_relaxed)) return;
      std::expected<T, E> result = call_catching<T, E>(f, i);
      if (result) {
        slots[i].emplace(std::move(*result));
        return;
      }
      std::lock_guard lock(error_mutex);
      if (i < first_error.load(std::memory_order_relaxed)) {
        error.emplace(std::move(result.error()));
        first_error.store(i, std::memory_order_relaxed);
      }
    });
    // Every index below the first failing one ran and succeeded, since indices are only skipped
    // above a failure already seen.
    if (error) return std::unexpected(std::move(*error));
    std::vector<T> results;
    results.reserve(count);
    for (auto& slot : slots) results.push_back(std::move(*slot));
    return results;
  }

 private:
  template <class T, class E, class F>
  static std::expected<T, E> call_catching(F& f, std::size_t i) {
    if constexpr (std::constructible_from<E, std::string>) {
      try {
        return f(i);
      } catch (const std::exception& exception) {
        return std::unexpected(E(std::string(exception.what())));
      } catch (...) {
        return std::unexpected(E(std::string("unknown exception")));
      }
    } else {
      return f(i);
    }
  }

  struct Impl;
  explicit WorkerPool(std::unique_ptr<Impl> impl);
  // What each pool implementation provides: a new pool with its workers running under checked
  // names (may throw), and the worker count of the default pool.
  static std::unique_ptr<WorkerPool> start_workers(std::size_t threads, std::vector<std::string> names);
  static std::size_t default_threads();
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvor
