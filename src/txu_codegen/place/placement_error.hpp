// PlacementError: the error of tile memory placement, one variant per failure in kind order; the
// package build wraps it as "placement failed: {}".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "txu_codegen/mid/layout/memory_class.hpp"
#include "txu_codegen/storage/storage_error.hpp"

namespace txu_codegen::place {

struct PlacementError {
  enum class Kind : std::uint8_t {
    Storage,
    InvalidAlias,
    IncompatibleAlias,
    IteratedOverlap,
    IteratedStride,
    OutOfMemory,
    Overflow,
  };

  Kind kind = Kind::Overflow;
  storage::StorageError storage;  // Storage
  std::uint32_t shard = 0;        // InvalidAlias: the block value identifier out of range
  std::uint16_t tile = 0;         // OutOfMemory
  mid::layout::MemoryClass memory_class = mid::layout::MemoryClass::Txu21Standard;  // OutOfMemory
  std::uint32_t bytes = 0;                                                          // OutOfMemory

  static PlacementError from_storage(storage::StorageError error);
  static PlacementError invalid_alias(std::uint32_t shard);
  static PlacementError incompatible_alias();
  static PlacementError iterated_overlap();
  static PlacementError iterated_stride();
  static PlacementError out_of_memory(std::uint16_t tile, mid::layout::MemoryClass memory_class, std::uint32_t bytes);
  static PlacementError overflow();

  std::string message() const;

  friend bool operator==(const PlacementError&, const PlacementError&) = default;
};

void debug_format(std::string& out, const PlacementError& error);

// Lets test frameworks print the error readably.
void PrintTo(const PlacementError& error, std::ostream* out);

}  // namespace txu_codegen::place
