// Per-item work of one transfer (its receivers, its destinations) in parallel chunks, with the
// calling thread taking part and running nothing else while it waits.
#pragma once

#include <cstddef>
#include <functional>

namespace txu_exchange {

// Calls `chunk(begin, end)` over [0, count) in pieces of about `grain` items, in parallel on the
// pool the calling thread works in, and waits for all of them. The calling thread takes part and,
// while it waits, runs only these pieces: other work of the pool, which could use this thread's
// scratch space while the caller's use of it is under way, never runs on it. The pieces reach the
// caller's state only through what `chunk` refers to, never through thread-locals.
void for_isolated_chunks(std::size_t count, std::size_t grain,
                         const std::function<void(std::size_t, std::size_t)>& chunk);

}  // namespace txu_exchange
