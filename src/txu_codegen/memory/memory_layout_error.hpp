// The error of the tile memory map: a malformed request, a reservation over memory that is not
// free, or no free range that can hold an allocation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "zelvor/error.hpp"

namespace txu_codegen::memory {

// Every case names the region asked for.
struct MemoryLayoutError {
  struct InvalidRequest {
    std::string name;
    bool operator==(const InvalidRequest&) const = default;
  };
  struct Overlap {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool operator==(const Overlap&) const = default;
  };
  struct NoRange {
    std::string name;
    std::uint32_t bytes = 0;
    bool operator==(const NoRange&) const = default;
  };

  using Variant = std::variant<InvalidRequest, Overlap, NoRange>;

  template <zelvor::CaseOf<Variant> Case>
  MemoryLayoutError(Case error) : variant(std::move(error)) {}

  std::string message() const;

  friend bool operator==(const MemoryLayoutError&, const MemoryLayoutError&) = default;

  Variant variant;
};

void debug_format(std::string& out, const MemoryLayoutError& error);

}  // namespace txu_codegen::memory
