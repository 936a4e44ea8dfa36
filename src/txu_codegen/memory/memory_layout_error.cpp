// Messages and debug forms of tile memory map errors.
#include "txu_codegen/memory/memory_layout_error.hpp"

#include <utility>

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::memory {

MemoryLayoutError MemoryLayoutError::invalid_request(std::string name) {
  MemoryLayoutError error;
  error.kind = Kind::InvalidRequest;
  error.name = std::move(name);
  return error;
}

MemoryLayoutError MemoryLayoutError::overlap(std::string name, std::uint32_t start, std::uint32_t end) {
  MemoryLayoutError error;
  error.kind = Kind::Overlap;
  error.name = std::move(name);
  error.start = start;
  error.end = end;
  return error;
}

MemoryLayoutError MemoryLayoutError::no_range(std::string name, std::uint32_t bytes) {
  MemoryLayoutError error;
  error.kind = Kind::NoRange;
  error.name = std::move(name);
  error.bytes = bytes;
  return error;
}

std::string MemoryLayoutError::message() const {
  switch (kind) {
    case Kind::InvalidRequest:
      return fmt::format("invalid tile-memory request for {}", name);
    case Kind::Overlap:
      return fmt::format("tile-memory region {} at 0x{:x}..0x{:x} overlaps another allocation", name, start, end);
    case Kind::NoRange:
      return fmt::format("no tile-memory range can satisfy {} ({} bytes)", name, bytes);
  }
  return {};
}

void debug_format(std::string& out, const MemoryLayoutError& error) {
  switch (error.kind) {
    case MemoryLayoutError::Kind::InvalidRequest:
      zelvor::DebugStruct(out, "InvalidRequest").field("name", error.name).finish();
      return;
    case MemoryLayoutError::Kind::Overlap:
      zelvor::DebugStruct(out, "Overlap")
          .field("name", error.name)
          .field("start", error.start)
          .field("end", error.end)
          .finish();
      return;
    case MemoryLayoutError::Kind::NoRange:
      zelvor::DebugStruct(out, "NoRange").field("name", error.name).field("bytes", error.bytes).finish();
      return;
  }
}

}  // namespace txu_codegen::memory
