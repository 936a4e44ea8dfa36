// Blocks of indices on a worker pool.
#include "brakkel/element_blocks.hpp"

#include <algorithm>

namespace brakkel {

void for_each_block(zelvor::WorkerPool& pool, std::size_t count,
                    const std::function<void(std::size_t begin, std::size_t end)>& body, std::size_t block) {
  block = std::max<std::size_t>(block, 1);
  pool.parallel_for((count + block - 1) / block,
                    [&](std::size_t b) { body(b * block, std::min(count, (b + 1) * block)); });
}

}  // namespace brakkel
