// Messages and debug forms of tile memory map errors.
#include "txu_codegen/memory/memory_layout_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::memory {

namespace {

using E = MemoryLayoutError;

// There is one `text` overload per error case, and `message` picks it with std::visit. Every
// message includes the region's name.
std::string text(const E::InvalidRequest& error) {
  return fmt::format("invalid tile-memory request for {}", error.name);
}
std::string text(const E::Overlap& error) {
  // Start and end print in lowercase hex with a 0x prefix, so 0x4F000 prints as 0x4f000.
  return fmt::format("tile-memory region {} at 0x{:x}..0x{:x} overlaps another allocation", error.name, error.start,
                     error.end);
}
std::string text(const E::NoRange& error) {
  return fmt::format("no tile-memory range can satisfy {} ({} bytes)", error.name, error.bytes);
}

// The `debug_case` overloads write each case in struct form under the case's own name, with the
// same fields the case holds.
void debug_case(std::string& out, const E::InvalidRequest& error) {
  zelvor::DebugStruct(out, "InvalidRequest").field("name", error.name).finish();
}
void debug_case(std::string& out, const E::Overlap& error) {
  zelvor::DebugStruct(out, "Overlap")
      .field("name", error.name)
      .field("start", error.start)
      .field("end", error.end)
      .finish();
}
void debug_case(std::string& out, const E::NoRange& error) {
  zelvor::DebugStruct(out, "NoRange").field("name", error.name).field("bytes", error.bytes).finish();
}

}  // namespace

std::string MemoryLayoutError::message() const {
  // Dispatches on the alternative held. A case added to Variant without `text` and `debug_case`
  // overloads fails to compile here.
  return std::visit([](const auto& error) { return text(error); }, variant);
}

void debug_format(std::string& out, const MemoryLayoutError& error) {
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

}  // namespace txu_codegen::memory
