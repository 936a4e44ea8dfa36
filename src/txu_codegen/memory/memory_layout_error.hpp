// The error of the tile memory map: a malformed request, a reservation over memory that is not
// free, or no free range that can hold an allocation.
#pragma once

#include <cstdint>
#include <string>

namespace txu_codegen::memory {

struct MemoryLayoutError {
  enum class Kind : std::uint8_t { InvalidRequest, Overlap, NoRange };

  Kind kind = Kind::InvalidRequest;
  std::string name;          // every kind: the region asked for
  std::uint32_t start = 0;   // Overlap
  std::uint32_t end = 0;     // Overlap
  std::uint32_t bytes = 0;   // NoRange

  static MemoryLayoutError invalid_request(std::string name);
  static MemoryLayoutError overlap(std::string name, std::uint32_t start, std::uint32_t end);
  static MemoryLayoutError no_range(std::string name, std::uint32_t bytes);

  std::string message() const;

  friend bool operator==(const MemoryLayoutError&, const MemoryLayoutError&) = default;
};

void debug_format(std::string& out, const MemoryLayoutError& error);

}  // namespace txu_codegen::memory
