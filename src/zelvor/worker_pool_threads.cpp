// Worker pools on threads of their own, handing work over only through the standard library's
// mutexes, condition variables and atomics, so that ThreadSanitizer follows every hand-over; the
// ThreadSanitizer build uses them in place of the oneTBB pools. Work is published as a job whose
// pieces idle workers claim; a caller that takes part (a worker of any pool, or the caller of
// `for_chunks`) claims pieces of its own job too and otherwise waits only for pieces other threads
// are running, never for a free thread.
#include "zelvor/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace zelvor {
namespace {

std::size_t processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (int const count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

struct WorkerPool::Impl {
  // Work published on the pool: pieces that its publisher (when it takes part) and idle workers
  // claim and run. The publisher waits until no piece is left to claim and no helper runs one.
  class Job {
   public:
    explicit Job(Impl& pool) : pool_(pool) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Claims and runs pieces until none is left to claim. The calls never throw.
    virtual void work() = 0;
    // Whether a piece is left to claim; called with the pool's mutex held.
    virtual bool claimable() const = 0;

    // Workers of the pool inside `work` (the publisher not counted); guarded by the pool's mutex.
    std::size_t helpers = 0;
    // Whether the publisher waits on `changed`; guarded by the pool's mutex.
    bool publisher_waiting = false;
    // Signalled when the last helper leaves or a piece becomes claimable while the publisher waits.
    std::condition_variable changed;

   protected:
    ~Job() = default;

    Impl& pool_;
  };

  // Calls of `call(i)` for i in [0, count), claimed in runs of `grain` indices.
  class IndexJob final : public Job {
   public:
    IndexJob(Impl& pool, std::size_t count, std::size_t grain, const std::function<void(std::size_t)>& call)
        : Job(pool), count_(count), grain_(grain), call_(call) {}

    void work() override {
      for (;;) {
        std::size_t const begin = next_.fetch_add(grain_, std::memory_order_relaxed);
        if (begin >= count_) return;
        std::size_t const end = count_ - begin > grain_ ? begin + grain_ : count_;
        for (std::size_t i = begin; i < end; ++i) call_(i);
      }
    }

    bool claimable() const override { return next_.load(std::memory_order_relaxed) < count_; }

   private:
    std::size_t const count_;
    std::size_t const grain_;
    const std::function<void(std::size_t)>& call_;
    std::atomic_size_t next_{0};
  };

  // Calls of `call(item, feeder)` for items given at the start and added by the calls.
  class FedJob final : public Job, public Feeder {
   public:
    FedJob(Impl& pool, std::span<const std::uint32_t> items, const std::function<void(std::uint32_t, Feeder&)>& call)
        : Job(pool), ready_(items.rbegin(), items.rend()), call_(call) {}

    void add(std::uint32_t item) override {
      std::lock_guard lock(pool_.mutex);
      ready_.push_back(item);
      if (publisher_waiting) changed.notify_one();
      if (pool_.idle > 0) pool_.work_available.notify_one();
    }

    void work() override {
      for (;;) {
        std::uint32_t item = 0;
        {
          std::lock_guard lock(pool_.mutex);
          if (ready_.empty()) return;
          item = ready_.back();
          ready_.pop_back();
        }
        call_(item, *this);
      }
    }

    bool claimable() const override { return !ready_.empty(); }

   private:
    // Items not claimed yet, the next one last; guarded by the pool's mutex. Items are added only
    // by calls under way, so once it is empty and no call runs, the job is finished.
    std::vector<std::uint32_t> ready_;
    const std::function<void(std::uint32_t, Feeder&)>& call_;
  };

  Impl(std::size_t thread_count, std::vector<std::string> thread_names)
      : threads(thread_count), names(std::move(thread_names)) {}

  ~Impl() { stop(); }

  // Starts the workers; throws what starting a thread throws, with those started stopped again.
  void start() {
    workers.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([this, i] { serve(i); });
    } catch (...) {
      stop();
      throw;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work_available.notify_all();
    for (std::thread& worker : workers) worker.join();
    workers.clear();
  }

  // Publishes `job`, runs pieces of it when `take_part`, and waits until it is finished.
  void execute(Job& job, bool take_part) {
    std::unique_lock lock(mutex);
    jobs.push_back(&job);
    if (idle > 0) work_available.notify_all();
    for (;;) {
      if (take_part && job.claimable()) {
        lock.unlock();
        job.work();
        lock.lock();
        continue;
      }
      if (!job.claimable() && job.helpers == 0) break;
      job.publisher_waiting = true;
      job.changed.wait(lock);
      job.publisher_waiting = false;
    }
    jobs.erase(std::find(jobs.begin(), jobs.end(), &job));
  }

  // The pool the calling thread is a worker of; null for none.
  static thread_local Impl* current;

  // The loop of worker `index`: runs pieces of the newest job that has one left, else sleeps.
  void serve(std::size_t index);

  std::size_t const threads;
  std::vector<std::string> const names;  // empty: workers keep their names
  std::vector<std::thread> workers;

  std::mutex mutex;
  // Signalled when a job is published or gains a piece to claim, and when the pool stops.
  std::condition_variable work_available;
  // Guarded by `mutex`: published jobs not yet finished, the newest last; the number of workers
  // asleep on `work_available`; whether the pool is being torn down.
  std::vector<Job*> jobs;
  std::size_t idle = 0;
  bool stopping = false;
};

thread_local WorkerPool::Impl* WorkerPool::Impl::current = nullptr;

void WorkerPool::Impl::serve(std::size_t index) {
  Impl::current = this;
  if (!names.empty()) pthread_setname_np(pthread_self(), names[index].c_str());
  std::unique_lock lock(mutex);
  for (;;) {
    auto const found = std::find_if(jobs.rbegin(), jobs.rend(), [](const Job* job) { return job->claimable(); });
    if (found == jobs.rend()) {
      if (stopping) return;
      ++idle;
      work_available.wait(lock);
      --idle;
      continue;
    }
    Job& job = **found;
    ++job.helpers;
    lock.unlock();
    job.work();
    lock.lock();
    if (--job.helpers == 0 && job.publisher_waiting) job.changed.notify_one();
  }
}

WorkerPool::WorkerPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WorkerPool::~WorkerPool() = default;

std::unique_ptr<WorkerPool> WorkerPool::start_workers(std::size_t threads, std::vector<std::string> names) {
  auto impl = std::make_unique<Impl>(threads, std::move(names));
  impl->start();
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(impl)));
}

std::size_t WorkerPool::default_threads() { return processors_available(); }

std::size_t WorkerPool::threads() const { return impl_->threads; }

void WorkerPool::run_work(const std::function<void()>& work) {
  if (Impl::current != nullptr) {
    work();
    return;
  }
  std::function<void(std::size_t)> const once = [&](std::size_t) { work(); };
  Impl::IndexJob job(*impl_, 1, 1, once);
  impl_->execute(job, false);
}

void WorkerPool::for_each_index(std::size_t count, std::size_t grain, bool caller_takes_part,
                                const std::function<void(std::size_t)>& call) {
  if (count == 0) return;
  Impl::IndexJob job(*impl_, count, grain, call);
  impl_->execute(job, caller_takes_part || Impl::current != nullptr);
}

void WorkerPool::for_each_fed(std::span<const std::uint32_t> items,
                              const std::function<void(std::uint32_t, Feeder&)>& call) {
  if (items.empty()) return;
  Impl::FedJob job(*impl_, items, call);
  impl_->execute(job, Impl::current != nullptr);
}

}  // namespace zelvor
