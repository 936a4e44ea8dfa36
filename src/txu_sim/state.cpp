// Helpers of the simulated device's model records.
#include "txu_sim/state.hpp"

#include <fmt/core.h>

namespace txu_sim {

std::string debug_string(const Access& access) {
  switch (access.kind) {
    case Access::Kind::Open: return fmt::format("Open(error {})", access.error);
    case Access::Kind::Map: return fmt::format("Map(error {})", access.error);
    case Access::Kind::Read: return fmt::format("Read(0x{:x} -> 0x{:x})", access.address, access.value);
    case Access::Kind::Write: return fmt::format("Write(0x{:x} <- 0x{:x})", access.address, access.value);
    case Access::Kind::Request:
      return fmt::format("Request(0x{:x}, 0x{:x}, error {})", access.address, access.value, access.error);
    case Access::Kind::Unmap: return "Unmap";
    case Access::Kind::Close: return "Close";
  }
  return "?";
}

MarkRegister* State::mark(std::uint32_t offset) {
  for (MarkRegister& mark : marks) {
    if (mark.offset == offset) return &mark;
  }
  return nullptr;
}

}  // namespace txu_sim
