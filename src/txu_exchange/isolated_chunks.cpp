// Parallel chunks on the pool the calling thread works for, the caller taking part.
#include "txu_exchange/isolated_chunks.hpp"

#include "zelvor/worker_pool.hpp"

namespace txu_exchange {

void for_isolated_chunks(std::size_t count, std::size_t grain,
                         const std::function<void(std::size_t, std::size_t)>& chunk) {
  // A calling worker takes part, so the work finishes even when no other thread of the pool is
  // free, and nothing waits on a thread that is itself waiting for the caller.
  zelvor::WorkerPool::for_chunks_in_current_pool(count, grain, chunk);
}

}  // namespace txu_exchange
