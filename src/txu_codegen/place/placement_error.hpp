// PlacementError: the error of tile memory placement, one case per failure; the package build wraps
// it as "placement failed: {}".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <variant>

#include "txu_codegen/mid/layout/memory_class.hpp"
#include "txu_codegen/storage/storage_error.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::place {

struct PlacementError {
  struct Storage {
    storage::StorageError error;
    bool operator==(const Storage&) const = default;
  };
  // A block value identifier out of range.
  struct InvalidAlias {
    std::uint32_t shard = 0;
    bool operator==(const InvalidAlias&) const = default;
  };
  struct IncompatibleAlias {
    bool operator==(const IncompatibleAlias&) const = default;
  };
  struct IteratedOverlap {
    bool operator==(const IteratedOverlap&) const = default;
  };
  struct IteratedStride {
    bool operator==(const IteratedStride&) const = default;
  };
  struct OutOfMemory {
    std::uint16_t tile = 0;
    mid::layout::MemoryClass memory_class = mid::layout::MemoryClass::Txu21Standard;
    std::uint32_t bytes = 0;
    bool operator==(const OutOfMemory&) const = default;
  };
  struct Overflow {
    bool operator==(const Overflow&) const = default;
  };

  using Variant =
      std::variant<Storage, InvalidAlias, IncompatibleAlias, IteratedOverlap, IteratedStride, OutOfMemory, Overflow>;

  template <zelvor::CaseOf<Variant> Case>
  PlacementError(Case error) : variant(std::move(error)) {}

  std::string message() const;

  friend bool operator==(const PlacementError&, const PlacementError&) = default;

  Variant variant;
};

void debug_format(std::string& out, const PlacementError& error);

// Lets test frameworks print the error readably.
void PrintTo(const PlacementError& error, std::ostream* out);

}  // namespace txu_codegen::place
