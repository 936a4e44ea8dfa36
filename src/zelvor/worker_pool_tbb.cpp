// Worker pools on oneTBB task arenas. Every pool is an arena whose slots belong to its worker
// threads but one, kept for a thread outside every pool; an observer names each worker after its
// slot while it serves the pool. Callers from outside every pool hand their work to the arena and
// wait; a worker runs the loops it calls on its own pool in its arena, isolated, taking part, and
// so does an outside thread that takes part (for_chunks) while the kept slot is free. A thread
// that cannot enter the arena without waiting for a slot (a worker of another pool, or a second
// outside thread) runs its loop as a claimed loop: it claims runs of indices itself while tasks
// handed to the arena claim the rest, so it never waits for a worker of the pool.
#include "zelvor/worker_pool.hpp"

#include "zelvor/internal/worker_names.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_for_each.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

namespace zelvor {
namespace {

// The identity of the pool the calling thread currently serves as a worker; 0 for none. Pool
// identities are never reused, so a stale value can never match a later pool.
thread_local std::uint64_t current_pool = 0;

std::uint64_t next_pool_identity() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// One worker per processor the scheduler counts.
std::size_t hardware_threads() { return static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency())); }

// oneTBB shares one set of worker threads between all arenas and by default keeps one fewer than
// there are processors. The shared set is widened to the sum of the live pools' sizes (oneTBB
// clamps it to its own hard limit) so that pools used side by side by different callers each get
// all their workers. Threads are only started when arenas ask for them.
void adjust_reserved_workers(std::size_t add, std::size_t remove) {
  struct Reservation {
    std::mutex mutex;
    std::size_t reserved = 0;
    std::unique_ptr<tbb::global_control> control;
  };
  // Never destroyed: pools held in static objects may be destroyed after it at exit.
  static Reservation* const state = new Reservation();
  std::lock_guard lock(state->mutex);
  state->reserved = state->reserved + add - std::min(state->reserved + add, remove);
  std::size_t const hardware = hardware_threads();
  // The allowed parallelism counts one external thread besides the workers.
  std::size_t const wanted = std::min<std::size_t>(std::max(hardware, state->reserved + 1), INT_MAX);
  if (state->control != nullptr &&
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) == wanted) {
    return;
  }
  state->control.reset();
  if (wanted > hardware) {
    state->control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, wanted);
  }
}

// A loop that its caller runs with the help of tasks handed to a pool's arena: each claims runs of
// `grain` indices until none is left. The caller then waits only for the runs under way, never
// for a task to start; a task that starts after the loop has ended finds it closed and does
// nothing, which is why the tasks share the loop.
class ClaimedIndices {
 public:
  ClaimedIndices(std::size_t count, std::size_t grain, const std::function<void(std::size_t)>& call)
      : count_(count), grain_(grain), call_(&call) {}

  // The work of a task handed to the arena.
  void help() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      ++helping_;
    }
    claim_all();
    std::lock_guard lock(mutex_);
    if (--helping_ == 0) idle_.notify_all();
  }

  void run_as_caller() {
    claim_all();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return helping_ == 0; });
    closed_ = true;
  }

 private:
  void claim_all() {
    for (;;) {
      std::size_t const begin = next_.fetch_add(grain_, std::memory_order_relaxed);
      if (begin >= count_) return;
      std::size_t const end = count_ - begin > grain_ ? begin + grain_ : count_;
      for (std::size_t i = begin; i < end; ++i) (*call_)(i);
    }
  }

  std::size_t const count_;
  std::size_t const grain_;
  const std::function<void(std::size_t)>* const call_;  // read only while the caller runs the loop
  std::atomic_size_t next_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t helping_ = 0;  // guarded by mutex_, as is closed_
  bool closed_ = false;
};

// A fed loop run the same way: the caller and tasks handed to the arena take items from one stack
// until it is empty and no call is under way. A task leaves when it finds the stack empty; an item
// added then hands the arena a new task while fewer tasks than the pool's workers are out, and
// the caller, which stays to the end, takes it otherwise.
class ClaimedFeed final : public WorkerPool::Feeder, public std::enable_shared_from_this<ClaimedFeed> {
 public:
  ClaimedFeed(std::span<const std::uint32_t> items, const std::function<void(std::uint32_t, WorkerPool::Feeder&)>& call,
              std::size_t threads, tbb::task_arena& arena)
      : ready_(items.rbegin(), items.rend()), call_(&call), threads_(threads), arena_(arena) {}

  void add(std::uint32_t item) override {
    std::lock_guard lock(mutex_);
    ready_.push_back(item);
    changed_.notify_all();
    hand_out_task();
  }

  void run_as_caller() {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t k = 1; k < ready_.size(); ++k) hand_out_task();
    }
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!ready_.empty()) {
        run_one(lock);
        continue;
      }
      if (running_ == 0) break;
      changed_.wait(lock);
    }
    closed_ = true;
  }

 private:
  // Called with mutex_ held.
  void hand_out_task() {
    if (tasks_ >= threads_) return;
    ++tasks_;
    arena_.enqueue([feed = shared_from_this()] { feed->help(); });
  }

  void help() {
    std::unique_lock lock(mutex_);
    while (!closed_ && !ready_.empty()) run_one(lock);
    --tasks_;
  }

  // Takes the newest item and runs its call with the lock released.
  void run_one(std::unique_lock<std::mutex>& lock) {
    std::uint32_t const item = ready_.back();
    ready_.pop_back();
    ++running_;
    lock.unlock();
    (*call_)(item, *this);
    lock.lock();
    if (--running_ == 0 && ready_.empty()) changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: the items not taken yet, the newest last; the calls under way; the tasks
  // handed to the arena that have not left; whether the caller has returned.
  std::vector<std::uint32_t> ready_;
  std::size_t running_ = 0;
  std::size_t tasks_ = 0;
  bool closed_ = false;
  const std::function<void(std::uint32_t, WorkerPool::Feeder&)>* const call_;
  std::size_t const threads_;
  tbb::task_arena& arena_;
};

// Slots of every pool's arena kept for threads outside every pool that take part in their loops
// (for_chunks): one, so that workers seldom look for work in an empty slot.
constexpr std::size_t outside_slots = 1;

}  // namespace

struct WorkerPool::Impl {
  // Names a worker after its arena slot while it serves the pool and restores the thread's former
  // name when it leaves, since oneTBB moves workers between arenas.
  class Observer : public tbb::task_scheduler_observer {
   public:
    Observer(tbb::task_arena& arena, const Impl& impl) : tbb::task_scheduler_observer(arena), impl_(impl) {}

    void on_scheduler_entry(bool is_worker) override {
      if (!is_worker) return;
      saved_pool_ = current_pool;
      current_pool = impl_.identity;
      // Workers take the slots after those kept for outside threads.
      int const slot = tbb::this_task_arena::current_thread_index() - static_cast<int>(outside_slots);
      if (impl_.names.empty() || slot < 0 || static_cast<std::size_t>(slot) >= impl_.names.size()) return;
      std::array<char, internal::max_thread_name + 1> previous{};
      if (pthread_getname_np(pthread_self(), previous.data(), previous.size()) == 0) {
        saved_name_ = previous.data();
        renamed_ = true;
      }
      pthread_setname_np(pthread_self(), impl_.names[static_cast<std::size_t>(slot)].c_str());
    }

    void on_scheduler_exit(bool is_worker) override {
      if (!is_worker) return;
      current_pool = saved_pool_;
      saved_pool_ = 0;
      if (renamed_) {
        pthread_setname_np(pthread_self(), saved_name_.c_str());
        renamed_ = false;
      }
    }

   private:
    const Impl& impl_;
    // Per-thread state of the worker inside this pool; a thread enters one arena at a time as a
    // worker, so thread-local storage shared by all observers is enough.
    static thread_local std::uint64_t saved_pool_;
    static thread_local std::string saved_name_;
    static thread_local bool renamed_;
  };

  Impl(std::size_t thread_count, std::vector<std::string> thread_names)
      : threads(thread_count),
        identity(next_pool_identity()),
        names(std::move(thread_names)),
        arena(static_cast<int>(thread_count + outside_slots), outside_slots),
        observer(arena, *this) {}

  ~Impl() {
    observer.observe(false);
    arena.terminate();
    adjust_reserved_workers(0, threads);
  }

  // Takes one of the arena's slots kept for threads outside every pool, if one is free: only
  // these callers enter the arena as such threads, so a count below the kept slots means that
  // entering never waits for a slot.
  bool enter_outside_slot() {
    std::size_t inside = outside_inside.load(std::memory_order_relaxed);
    while (inside < outside_slots) {
      if (outside_inside.compare_exchange_weak(inside, inside + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }

  std::size_t threads;
  std::uint64_t identity;
  // Threads outside every pool inside the arena, in its slots kept for them.
  std::atomic_size_t outside_inside{0};
  std::vector<std::string> names;  // empty: workers keep their names
  tbb::task_arena arena;
  Observer observer;
};

thread_local std::uint64_t WorkerPool::Impl::Observer::saved_pool_ = 0;
thread_local std::string WorkerPool::Impl::Observer::saved_name_;
thread_local bool WorkerPool::Impl::Observer::renamed_ = false;

WorkerPool::WorkerPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WorkerPool::~WorkerPool() = default;

std::unique_ptr<WorkerPool> WorkerPool::start_workers(std::size_t threads, std::vector<std::string> names) {
  adjust_reserved_workers(threads, 0);
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(threads, std::move(names));
  } catch (...) {
    adjust_reserved_workers(0, threads);
    throw;
  }
  impl->arena.initialize();
  impl->observer.observe(true);
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(impl)));
}

std::size_t WorkerPool::default_threads() { return hardware_threads(); }

std::size_t WorkerPool::threads() const { return impl_->threads; }

void WorkerPool::run_work(const std::function<void()>& work) {
  if (current_pool != 0) {
    // A worker that handed the work to another pool and waited for it would hold its thread while
    // the other pool's work may need that very thread (oneTBB shares its workers between arenas),
    // so it runs the work itself; parallel loops inside run in its arena, isolated.
    work();
    return;
  }
  // Hand the work to the arena and wait outside it: the caller takes no slot, so the work runs on
  // the pool's own workers. `work` does not throw.
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool finished = false;
  impl_->arena.enqueue([&] {
    std::uint64_t const outer = current_pool;
    current_pool = impl_->identity;
    work();
    current_pool = outer;
    std::lock_guard lock(mutex);
    finished = true;
    finished_signal.notify_one();
  });
  std::unique_lock lock(mutex);
  finished_signal.wait(lock, [&] { return finished; });
}

// Loops in the caller's own arena are isolated: while the thread waits for the loop's other calls
// it takes on no other work of the arena, which could use the thread's scratch state while the
// caller's use of it is under way, or wait for the caller itself. Each has a context of its own,
// so that the cancellation of an enclosing loop's context cannot cut it short.
void WorkerPool::for_each_index(std::size_t count, std::size_t grain, bool caller_takes_part,
                                const std::function<void(std::size_t)>& call) {
  if (count == 0) return;
  auto const in_arena = [&] {
    tbb::this_task_arena::isolate([&] {
      tbb::task_group_context context(tbb::task_group_context::isolated);
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, count),
          [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) call(i);
          },
          context);
    });
  };
  if (current_pool == impl_->identity) {
    in_arena();
  } else if (current_pool == 0 && caller_takes_part && impl_->enter_outside_slot()) {
    // A slot kept for threads outside every pool is free: the caller takes it and the loop runs
    // in the arena as a worker's would, while the pool's workers steal from it.
    struct Leave {
      Impl& impl;
      ~Leave() { impl.outside_inside.fetch_sub(1, std::memory_order_release); }
    } const leave{*impl_};
    impl_->arena.execute([&] {
      current_pool = impl_->identity;
      in_arena();
      current_pool = 0;
    });
  } else if (current_pool != 0 || caller_takes_part) {
    auto const loop = std::make_shared<ClaimedIndices>(count, grain, call);
    std::size_t const helpers = std::min(impl_->threads, (count - 1) / grain);
    for (std::size_t h = 0; h < helpers; ++h) impl_->arena.enqueue([loop] { loop->help(); });
    loop->run_as_caller();
  } else {
    run_work(in_arena);
  }
}

void WorkerPool::for_each_fed(std::span<const std::uint32_t> items,
                              const std::function<void(std::uint32_t, Feeder&)>& call) {
  if (items.empty()) return;
  auto const in_arena = [&] {
    class ArenaFeeder final : public Feeder {
     public:
      explicit ArenaFeeder(tbb::feeder<std::uint32_t>& feeder) : feeder_(feeder) {}
      void add(std::uint32_t item) override { feeder_.add(item); }

     private:
      tbb::feeder<std::uint32_t>& feeder_;
    };
    tbb::this_task_arena::isolate([&] {
      tbb::task_group_context context(tbb::task_group_context::isolated);
      tbb::parallel_for_each(
          items.begin(), items.end(),
          [&](std::uint32_t item, tbb::feeder<std::uint32_t>& feeder) {
            ArenaFeeder adapter(feeder);
            call(item, adapter);
          },
          context);
    });
  };
  if (current_pool == impl_->identity) {
    in_arena();
  } else if (current_pool != 0) {
    auto const feed = std::make_shared<ClaimedFeed>(items, call, impl_->threads, impl_->arena);
    feed->run_as_caller();
  } else {
    run_work(in_arena);
  }
}

}  // namespace zelvor

// Leak checking (address-sanitizer builds). Enabling a pool's observer makes oneTBB allocate a
// small proxy record; a worker still inside the arena keeps a reference to it after the pool is
// gone and frees it when it leaves the arena. At process exit workers may not have left yet, and
// the only references then sit in oneTBB's own thread and arena records, which come from oneTBB's
// allocator and are not scanned by the leak checker, so the proxy is reported as leaked at random.
// Only allocations made inside oneTBB's observe() are exempt; work run on the pools stays checked.
#if defined(__SANITIZE_ADDRESS__)
#define ZELVOR_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ZELVOR_LEAK_CHECKED 1
#endif
#endif
#ifdef ZELVOR_LEAK_CHECKED
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:tbb::detail::r1::observe\n";
}
#endif
