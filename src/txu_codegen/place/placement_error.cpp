// Construction and messages of placement errors.
#include "txu_codegen/place/placement_error.hpp"

#include <fmt/core.h>

#include <ostream>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::place {
namespace {

PlacementError of_kind(PlacementError::Kind kind) {
  PlacementError error;
  error.kind = kind;
  return error;
}

}  // namespace

PlacementError PlacementError::from_storage(storage::StorageError storage_error) {
  PlacementError error = of_kind(Kind::Storage);
  error.storage = storage_error;
  return error;
}

PlacementError PlacementError::invalid_alias(std::uint32_t shard) {
  PlacementError error = of_kind(Kind::InvalidAlias);
  error.shard = shard;
  return error;
}

PlacementError PlacementError::incompatible_alias() { return of_kind(Kind::IncompatibleAlias); }
PlacementError PlacementError::iterated_overlap() { return of_kind(Kind::IteratedOverlap); }
PlacementError PlacementError::iterated_stride() { return of_kind(Kind::IteratedStride); }

PlacementError PlacementError::out_of_memory(std::uint16_t tile, mid::layout::MemoryClass memory_class,
                                             std::uint32_t bytes) {
  PlacementError error = of_kind(Kind::OutOfMemory);
  error.tile = tile;
  error.memory_class = memory_class;
  error.bytes = bytes;
  return error;
}

PlacementError PlacementError::overflow() { return of_kind(Kind::Overflow); }

std::string PlacementError::message() const {
  switch (kind) {
    case Kind::Storage:
      return storage.message();
    case Kind::InvalidAlias:
      return fmt::format("shard {} refers to an invalid alias", shard);
    case Kind::IncompatibleAlias:
      return "alias group crosses tile or memory-class boundaries";
    case Kind::IteratedOverlap:
      return "repeat iterated placement constraints overlap incompatibly";
    case Kind::IteratedStride:
      return "repeat iterated block is smaller than its required allocation";
    case Kind::OutOfMemory:
      return fmt::format("tile {} has insufficient {} SRAM for {} bytes", tile, zelvor::debug_string(memory_class),
                         bytes);
    case Kind::Overflow:
      return "placement arithmetic overflowed";
  }
  return {};
}

void debug_format(std::string& out, const PlacementError& error) {
  switch (error.kind) {
    case PlacementError::Kind::Storage:
      zelvor::debug_tuple(out, "Storage", error.storage);
      return;
    case PlacementError::Kind::InvalidAlias:
      zelvor::debug_tuple(out, "InvalidAlias", error.shard);
      return;
    case PlacementError::Kind::IncompatibleAlias:
      out += "IncompatibleAlias";
      return;
    case PlacementError::Kind::IteratedOverlap:
      out += "IteratedOverlap";
      return;
    case PlacementError::Kind::IteratedStride:
      out += "IteratedStride";
      return;
    case PlacementError::Kind::OutOfMemory:
      zelvor::DebugStruct(out, "OutOfMemory")
          .field("tile", error.tile)
          .field("class", error.memory_class)
          .field("bytes", error.bytes)
          .finish();
      return;
    case PlacementError::Kind::Overflow:
      out += "Overflow";
      return;
  }
}

void PrintTo(const PlacementError& error, std::ostream* out) { *out << zelvor::debug_string(error); }

}  // namespace txu_codegen::place
