// Worker counts and thread names of the pools.
#include "zelvor/internal/worker_names.hpp"

#include <climits>

#include <fmt/core.h>

namespace zelvor::internal {
namespace {

std::string truncate_name(std::string name) {
  if (name.size() > max_thread_name) name.resize(max_thread_name);
  // A zero byte would end the name early anyway; keep the visible part only.
  if (auto zero = name.find('\0'); zero != std::string::npos) name.resize(zero);
  return name;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> worker_names(std::size_t threads,
                                                                  const std::function<std::string(std::size_t)>& name) {
  if (threads == 0) return std::unexpected(std::string("a worker pool needs at least one thread"));
  if (threads > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(fmt::format("{} worker threads are more than the system supports", threads));
  }
  std::vector<std::string> names;
  if (name) {
    names.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) names.push_back(truncate_name(name(i)));
  }
  return names;
}

}  // namespace zelvor::internal
