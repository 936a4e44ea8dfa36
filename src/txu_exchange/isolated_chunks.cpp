// Parallel chunks in the calling thread's task arena, isolated.
#include "txu_exchange/isolated_chunks.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace txu_exchange {

void for_isolated_chunks(std::size_t count, std::size_t grain,
                         const std::function<void(std::size_t, std::size_t)>& chunk) {
  // In the arena the caller is in (a thread outside every pool gets the library's implicit one):
  // the caller takes part, so the work finishes even when no other thread of the pool is free,
  // and nothing waits on a thread that is itself waiting for the caller.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                      [&](const tbb::blocked_range<std::size_t>& range) { chunk(range.begin(), range.end()); });
  });
}

}  // namespace txu_exchange
