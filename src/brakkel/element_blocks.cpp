// Blocks of indices on the shared pool.
#include "brakkel/element_blocks.hpp"

#include <algorithm>

#include "zelvor/worker_pool.hpp"

namespace brakkel {

void for_each_block(std::size_t count, const std::function<void(std::size_t begin, std::size_t end)>& body,
                    std::size_t block) {
  block = std::max<std::size_t>(block, 1);
  zelvor::WorkerPool::shared_default().parallel_for(
      (count + block - 1) / block, [&](std::size_t b) { body(b * block, std::min(count, (b + 1) * block)); });
}

}  // namespace brakkel
