// The checks on a requested worker count and the workers' thread names, shared by both pool
// implementations.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace zelvor::internal {

// Thread names hold at most 15 bytes plus the terminating zero.
inline constexpr std::size_t max_thread_name = 15;

// The names of `threads` workers, `name(i)` cut to what a thread name holds (none when `name` is
// empty), or the reason the count is refused. Exceptions of `name` pass through.
std::expected<std::vector<std::string>, std::string> worker_names(std::size_t threads,
                                                                  const std::function<std::string(std::size_t)>& name);

}  // namespace zelvor::internal
