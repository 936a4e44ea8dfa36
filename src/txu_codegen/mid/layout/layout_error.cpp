// Messages and debug forms of layout errors, and the debug form of tensor axes.
#include "txu_codegen/mid/layout/layout_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::layout {

// FromStart and FromEnd print their index as a tuple field; Linear prints only its name.
void debug_format(std::string& out, const TensorAxis& axis) {
  switch (axis.kind) {
    case TensorAxis::Kind::FromStart:
      zelvor::debug_tuple(out, "FromStart", axis.index);
      return;
    case TensorAxis::Kind::FromEnd:
      zelvor::debug_tuple(out, "FromEnd", axis.index);
      return;
    case TensorAxis::Kind::Linear:
      out += "Linear";
      return;
  }
}

namespace {

using E = LayoutError;

// There is one `text` overload per case of `LayoutError::Variant`, and `message()` visits into
// them. A case added to the variant without a matching overload here makes that visit fail to
// compile. The same holds for `debug_case` below.
std::string text(const E::TileCapacity& error) {
  return fmt::format("layout requires {} tiles but the graph has {}", error.declared, error.available);
}
std::string text(const E::EmptyTileGroup&) { return "layout has an empty tile group"; }
std::string text(const E::EmptyAxisTiling&) { return "axis tiling must have nonzero partitions and block size"; }
std::string text(const E::TileCountOverflow&) { return "tile count calculation overflowed"; }
std::string text(const E::AxisOutOfRange& error) {
  // The axis appears in its debug form, so a failure reads "axis FromEnd(3) is outside rank 2".
  return fmt::format("axis {} is outside rank {}", zelvor::debug(error.axis), error.rank);
}
std::string text(const E::DuplicateAxis& error) {
  return fmt::format("axis {} is tiled more than once", error.dimension);
}
// For example, dimension 1 with extent 100 and block size 64 reads "axis 1 extent 100 is not
// divisible by block size 64".
std::string text(const E::IndivisibleAxis& error) {
  return fmt::format("axis {} extent {} is not divisible by block size {}", error.dimension, error.extent,
                     error.block_size);
}
std::string text(const E::IndivisibleShard& error) {
  return fmt::format("shard extent {} is not divisible by block size {}", error.extent, error.block_size);
}
// The message gives extent, groups, partitions in that order. The debug form below lists groups,
// partitions, extent.
std::string text(const E::InvalidPaddingGroups& error) {
  return fmt::format("axis extent {} cannot be divided into {} padding groups and {} partitions", error.extent,
                     error.groups, error.partitions);
}
std::string text(const E::ExtentOverflow& error) {
  return fmt::format("padded extent for axis {} overflowed", error.dimension);
}
std::string text(const E::TileCountMismatch& error) {
  return fmt::format("layout declares {} tiles but its tiling implies {}", error.declared, error.implied);
}
std::string text(const E::InvalidTileMapping&) {
  return "tile strides do not form the declared partition and replica mapping";
}

// Cases with no fields print only their name. Cases with one field print a tuple. Cases with
// several fields print a struct.
void debug_case(std::string& out, const E::TileCapacity& error) {
  zelvor::DebugStruct(out, "TileCapacity")
      .field("declared", error.declared)
      .field("available", error.available)
      .finish();
}
void debug_case(std::string& out, const E::EmptyTileGroup&) { out += "EmptyTileGroup"; }
void debug_case(std::string& out, const E::EmptyAxisTiling&) { out += "EmptyAxisTiling"; }
void debug_case(std::string& out, const E::TileCountOverflow&) { out += "TileCountOverflow"; }
void debug_case(std::string& out, const E::AxisOutOfRange& error) {
  zelvor::DebugStruct(out, "AxisOutOfRange").field("axis", error.axis).field("rank", error.rank).finish();
}
void debug_case(std::string& out, const E::DuplicateAxis& error) {
  zelvor::debug_tuple(out, "DuplicateAxis", error.dimension);
}
// The debug field is labelled "axis", but it carries the dimension index held in `dimension`.
void debug_case(std::string& out, const E::IndivisibleAxis& error) {
  zelvor::DebugStruct(out, "IndivisibleAxis")
      .field("axis", error.dimension)
      .field("extent", error.extent)
      .field("block_size", error.block_size)
      .finish();
}
void debug_case(std::string& out, const E::IndivisibleShard& error) {
  zelvor::DebugStruct(out, "IndivisibleShard")
      .field("extent", error.extent)
      .field("block_size", error.block_size)
      .finish();
}
void debug_case(std::string& out, const E::InvalidPaddingGroups& error) {
  zelvor::DebugStruct(out, "InvalidPaddingGroups")
      .field("groups", error.groups)
      .field("partitions", error.partitions)
      .field("extent", error.extent)
      .finish();
}
void debug_case(std::string& out, const E::ExtentOverflow& error) {
  zelvor::debug_tuple(out, "ExtentOverflow", error.dimension);
}
void debug_case(std::string& out, const E::TileCountMismatch& error) {
  zelvor::DebugStruct(out, "TileCountMismatch")
      .field("declared", error.declared)
      .field("implied", error.implied)
      .finish();
}
void debug_case(std::string& out, const E::InvalidTileMapping&) { out += "InvalidTileMapping"; }

}  // namespace

// The text of whichever case is active. Both this and `debug_format` rely on the overloads in the
// anonymous namespace above.
std::string LayoutError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

// Prints only the active case, with no `LayoutError` wrapper around it.
void debug_format(std::string& out, const LayoutError& error) {
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

}  // namespace txu_codegen::mid::layout
