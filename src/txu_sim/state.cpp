// Helpers of the simulated device's model records.
#include "txu_sim/state.hpp"

#include <string>

#include <fmt/core.h>

namespace txu_sim {

// Formats one log entry. Open and Map show only the errno, Request shows the code, argument and
// errno, and Unmap and Close carry no fields.
std::string debug_string(const Access& access) {
  switch (access.kind) {
    case Access::Kind::Open:
      return fmt::format("Open(error {})", access.error);
    case Access::Kind::Map:
      return fmt::format("Map(error {})", access.error);
    case Access::Kind::Read:
      return fmt::format("Read(0x{:x} -> 0x{:x})", access.address, access.value);
    case Access::Kind::Write:
      return fmt::format("Write(0x{:x} <- 0x{:x})", access.address, access.value);
    case Access::Kind::Request:
      return fmt::format("Request(0x{:x}, 0x{:x}, error {})", access.address, access.value, access.error);
    case Access::Kind::Unmap:
      return "Unmap";
    case Access::Kind::Close:
      return "Close";
  }
  // Reached only for a kind value outside the enumerators.
  return "?";
}

MarkRegister* State::mark(std::uint32_t offset) {
  // A linear search over the two mark registers; any other offset gives nullptr.
  for (MarkRegister& mark : marks) {
    if (mark.offset == offset) return &mark;
  }
  return nullptr;
}

zelvor::WorkerPool* State::pool() {
  // With 1 thread the work runs on the caller, and with 0 it uses the shared process-wide pool.
  // Any other count builds a private pool once, with threads named txu-sim-0, txu-sim-1 and so on,
  // and reuses it. If creation fails, own_pool stays empty, so the next call tries again.
  if (config.threads == 1) return nullptr;
  if (config.threads == 0) return &zelvor::WorkerPool::shared_default();
  if (!own_pool) {
    auto created =
        zelvor::WorkerPool::create(config.threads, [](std::size_t i) { return "txu-sim-" + std::to_string(i); });
    if (!created) return nullptr;  // the work runs on the calling thread instead
    own_pool = std::move(*created);
  }
  return own_pool.get();
}

}  // namespace txu_sim
