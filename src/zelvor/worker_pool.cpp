// What both pool implementations share: creating a pool with checked worker names, and the
// process-wide default pool.
#include "zelvor/worker_pool.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/core.h>

#include "zelvor/internal/worker_names.hpp"

namespace zelvor {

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

}  // namespace zelvor
