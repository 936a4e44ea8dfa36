// Worker pools on oneTBB task arenas (provisional implementation).
#include "zelvor/worker_pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace zelvor {

struct WorkerPool::Impl {
  tbb::task_arena arena;
  std::size_t threads;
};

WorkerPool::WorkerPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WorkerPool::~WorkerPool() = default;

std::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::create(
    std::size_t threads, std::function<std::string(std::size_t)>) {
  auto impl = std::make_unique<Impl>(Impl{tbb::task_arena(static_cast<int>(threads)), threads});
  impl->arena.initialize();
  return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(impl)));
}

WorkerPool& WorkerPool::shared_default() {
  static WorkerPool* pool = [] {
    auto created = create(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()), nullptr);
    return created->release();
  }();
  return *pool;
}

std::size_t WorkerPool::threads() const { return impl_->threads; }

void WorkerPool::run(const std::function<void()>& work) { impl_->arena.execute(work); }

void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  impl_->arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
    });
  });
}

}  // namespace zelvor
