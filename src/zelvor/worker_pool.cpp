// What both pool implementations share: creating a pool with checked worker names, the
// process-wide default pool, and what a loop does with the failures and log events of its calls.
#include "zelvor/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/core.h>

#include "zelvor/internal/loop_events.hpp"
#include "zelvor/internal/worker_names.hpp"

namespace zelvor {
namespace {

// The failures of one loop's calls: the lowest failing index seen so far, and its exception if it
// threw. Indices above it may be skipped; every index below it still runs, so once the loop has
// ended it holds the lowest failing index of all, whichever thread failed first.
class LoopFailure {
 public:
  explicit LoopFailure(std::size_t count) : lowest_(count) {}

  bool skips(std::size_t index) const { return index > lowest_.load(std::memory_order_relaxed); }

  void fail(std::size_t index, std::exception_ptr exception) {
    std::lock_guard lock(mutex_);
    if (index >= lowest_.load(std::memory_order_relaxed)) return;
    lowest_.store(index, std::memory_order_relaxed);
    exception_ = std::move(exception);
  }

  // The lowest failing index (the count for none); read once the loop has ended.
  std::size_t lowest() const { return lowest_.load(std::memory_order_relaxed); }

  void rethrow_if_thrown() const {
    if (exception_) std::rethrow_exception(exception_);
  }

 private:
  std::atomic_size_t lowest_;
  std::mutex mutex_;
  std::exception_ptr exception_;
};

}  // namespace

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::create(
    std::size_t threads, std::function<std::string(std::size_t)> name) {
  try {
    auto names = internal::worker_names(threads, name);
    if (!names) return std::unexpected(std::move(names.error()));
    return start_workers(threads, std::move(*names));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure while creating worker threads"));
  }
}

WorkerPool& WorkerPool::shared_default() {
  // Lives until the process exits; its workers may still be running when static objects are
  // destroyed, so it is never torn down.
  static WorkerPool* pool = [] {
    auto created = create(default_threads(), nullptr);
    if (!created) {
      fmt::print(stderr, "cannot create the default worker pool: {}\n", created.error());
      std::abort();
    }
    return created->release();
  }();
  return *pool;
}

std::size_t WorkerPool::attempt_each(std::size_t count, const std::function<bool(std::size_t)>& attempt,
                                     std::size_t grain, bool caller_takes_part) {
  if (count == 0) return 0;
  // Without a grain: runs of indices small enough to spread the loop over every worker several
  // times, so that uneven calls still even out, and large enough that claiming costs little
  // beside them.
  if (grain == 0) grain = std::max<std::size_t>(1, count / (8 * (threads() + 1)));
  internal::LoopEvents events;
  LoopFailure failure(count);
  for_each_index(count, grain, caller_takes_part, [&](std::size_t i) {
    if (failure.skips(i)) return;
    events.record(i, [&] {
      try {
        if (!attempt(i)) failure.fail(i, nullptr);
      } catch (...) {
        failure.fail(i, std::current_exception());
      }
    });
  });
  events.deliver_through(failure.lowest());
  failure.rethrow_if_thrown();
  return failure.lowest();
}

void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  attempt_each(count, [&](std::size_t i) {
    body(i);
    return true;
  });
}

void WorkerPool::run(const std::function<void()>& work) {
  internal::LoopEvents events;
  std::exception_ptr failure;
  run_work([&] {
    events.record(0, [&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  });
  events.deliver_through(0);
  if (failure) std::rethrow_exception(failure);
}

void WorkerPool::parallel_for_each_fed(std::span<const std::uint32_t> items,
                                       const std::function<void(std::uint32_t, Feeder&)>& body) {
  if (items.empty()) return;
  internal::LoopEvents events;
  LoopFailure failure(std::size_t{0xFFFFFFFFu} + 1);
  for_each_fed(items, [&](std::uint32_t item, Feeder& feeder) {
    events.record(item, [&] {
      try {
        body(item, feeder);
      } catch (...) {
        failure.fail(item, std::current_exception());
      }
    });
  });
  events.deliver_through(failure.lowest());
  failure.rethrow_if_thrown();
}

void WorkerPool::for_chunks(std::size_t count, std::size_t grain,
                            const std::function<void(std::size_t, std::size_t)>& chunk) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  attempt_each((count - 1) / grain + 1,
               [&](std::size_t k) {
                 std::size_t const begin = k * grain;
                 chunk(begin, count - begin > grain ? begin + grain : count);
                 return true;
               },
               1, true);
}

}  // namespace zelvor
