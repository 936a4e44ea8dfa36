// Thread pools: a pool of N named workers that callers run work on and wait for, and an ordered
// parallel map whose results come back in input order. Results never depend on the number of
// workers. A worker of any pool that calls into a pool joins the work instead of waiting for it.
#pragma once

#include <cassert>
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

  // Who runs a call. A caller outside every pool hands `run`, `parallel_for`, `ordered_map` and
  // `parallel_for_each_fed` to this pool's workers and waits; `for_chunks` it runs itself, with
  // idle workers of this pool helping. A caller that is a worker of any pool runs the work of
  // `run` itself, and takes part in every loop, with idle workers of this pool helping; while it
  // waits for a loop it runs nothing but that loop's calls. So a worker never waits for a free
  // thread, and a pool's workers may wait for one another's loops. What no pool can finish is a
  // worker waiting for a thread outside every pool that itself waits for a pool's workers (in
  // `run`, `parallel_for`, `ordered_map` or `parallel_for_each_fed`): work that a worker waits for
  // is given to a pool, or runs on a thread of its own that only calls `for_chunks`.
  //
  // Every loop runs every call unless one fails. A call fails by throwing (or, in `ordered_map`,
  // by returning an error); the loop then reports the failure of the lowest failing index, and
  // every index below it has run. Calls above a failure already seen may be skipped. The log
  // events of the calls are recorded wherever they run and handed on by the caller, inside its
  // spans, in index order up to and including the lowest failing index, before the loop returns
  // or throws; those of later indices, which run or not depending on timing, are dropped.

  // Runs `work` on this pool while the caller waits; rethrows what it throws.
  void run(const std::function<void()>& work);

  // Calls `body(i)` for i in [0, count) in parallel and waits for all of them; rethrows the
  // exception of the lowest index that threw.
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

  // Hands more items to a running `parallel_for_each_fed`.
  class Feeder {
   public:
    virtual void add(std::uint32_t item) = 0;

   protected:
    ~Feeder() = default;
  };

  // Calls `body(item, feeder)` for every item of `items` and every item a call adds through its
  // feeder, in parallel, waiting for all of them. The order of the calls is not defined; every
  // item given runs, also after a call failed (a failed call adds nothing more), so which calls
  // run does not depend on timing. Items are distinct; their events are handed on in item order
  // up to and including the lowest item whose call threw, whose exception is rethrown.
  void parallel_for_each_fed(std::span<const std::uint32_t> items,
                             const std::function<void(std::uint32_t, Feeder&)>& body);

  // Calls `chunk(begin, end)` for the pieces [k * grain, min((k + 1) * grain, count)) of
  // [0, count) in parallel and waits for all of them; a piece is an index of the loop. The caller
  // always takes part, so the call finishes even when every worker is held by work that waits
  // for it: a thread of its own that workers wait for splits its work with this.
  void for_chunks(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& chunk);

  // Maps `f` over [0, count) in parallel. The results come back in index order; if any call
  // fails, the error of the lowest failing index is returned. When E can be made from a text, a
  // call that throws fails with the exception's text as its error, so the map itself never
  // throws; otherwise the exception of the lowest failing index is rethrown.
  template <class T, class E, class F>
  std::expected<std::vector<T>, E> ordered_map(std::size_t count, F&& f) {
    std::vector<std::optional<T>> slots(count);
    std::mutex error_mutex;
    std::size_t error_index = count;
    std::optional<E> error;
    std::size_t const failed = attempt_each(count, [&](std::size_t i) {
      std::expected<T, E> result = call_catching<T, E>(f, i);
      if (result) {
        slots[i].emplace(std::move(*result));
        return true;
      }
      std::lock_guard lock(error_mutex);
      if (i < error_index) {
        error_index = i;
        error.emplace(std::move(result.error()));
      }
      return false;
    });
    if (failed < count) {
      assert(error_index == failed && "the lowest failing index returned an error");
      return std::unexpected(std::move(*error));
    }
    std::vector<T> results;
    results.reserve(count);
    for (auto& slot : slots) {
      assert(slot.has_value() && "a loop without failure ran every index");
      results.push_back(std::move(*slot));
    }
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

  // Calls `attempt(i)` for i in [0, count) in parallel, where false or an exception is a failure,
  // skipping indices above a failure already seen; hands on the calls' events as the loops do.
  // Returns the lowest failing index (`count` for none), or rethrows its exception. `grain` as for
  // `for_each_index`, 0 for runs that spread the loop over every worker several times;
  // `caller_takes_part` as for `for_each_index`.
  std::size_t attempt_each(std::size_t count, const std::function<bool(std::size_t)>& attempt, std::size_t grain = 0,
                           bool caller_takes_part = false);

  // What each pool implementation provides. `call` never throws; each calls it for every index
  // (item) exactly once and returns when all calls have returned, with the caller running them
  // or waiting as the comment above `run` says.
  // Runs `work` on a worker of this pool, or on the caller when it is a worker of any pool.
  void run_work(const std::function<void()>& work);
  // Over [0, count); the caller takes part when it is a worker of any pool or when
  // `caller_takes_part`; threads that claim indices claim runs of `grain` (at least 1) of them.
  void for_each_index(std::size_t count, std::size_t grain, bool caller_takes_part,
                      const std::function<void(std::size_t)>& call);
  void for_each_fed(std::span<const std::uint32_t> items, const std::function<void(std::uint32_t, Feeder&)>& call);

  struct Impl;
  explicit WorkerPool(std::unique_ptr<Impl> impl);
  // A new pool with its workers running under checked names (may throw), and the worker count of
  // the default pool.
  static std::unique_ptr<WorkerPool> start_workers(std::size_t threads, std::vector<std::string> names);
  static std::size_t default_threads();
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvor
