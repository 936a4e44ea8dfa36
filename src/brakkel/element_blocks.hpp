// Element-wise host work over large arrays, in blocks of consecutive indices on a worker pool. Each index is handled by
// exactly one call, so a body that writes only its own indices gives the same result on any number of threads.
#pragma once

#include <cstddef>
#include <functional>

#include "zelvor/worker_pool.hpp"

namespace brakkel {

// Calls `body(begin, end)` on `pool` for consecutive blocks of at most `block` indices covering
// [0, count).
void for_each_block(zelvor::WorkerPool& pool, std::size_t count,
                    const std::function<void(std::size_t begin, std::size_t end)>& body,
                    std::size_t block = std::size_t{1} << 16);

}  // namespace brakkel
