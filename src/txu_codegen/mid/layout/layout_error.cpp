// Construction, messages and debug forms of layout errors, and the debug form of tensor axes.
#include "txu_codegen/mid/layout/layout_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::layout {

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
LayoutError of_kind(LayoutError::Kind kind) {
  LayoutError error;
  error.kind = kind;
  return error;
}
}  // namespace

LayoutError LayoutError::tile_capacity(std::uint16_t declared, std::uint16_t available) {
  LayoutError error = of_kind(Kind::TileCapacity);
  error.declared = declared;
  error.available = available;
  return error;
}

LayoutError LayoutError::empty_tile_group() { return of_kind(Kind::EmptyTileGroup); }
LayoutError LayoutError::empty_axis_tiling() { return of_kind(Kind::EmptyAxisTiling); }
LayoutError LayoutError::tile_count_overflow() { return of_kind(Kind::TileCountOverflow); }

LayoutError LayoutError::axis_out_of_range(TensorAxis axis, std::size_t rank) {
  LayoutError error = of_kind(Kind::AxisOutOfRange);
  error.axis = axis;
  error.rank = rank;
  return error;
}

LayoutError LayoutError::duplicate_axis(std::size_t dimension) {
  LayoutError error = of_kind(Kind::DuplicateAxis);
  error.dimension = dimension;
  return error;
}

LayoutError LayoutError::indivisible_axis(std::size_t dimension, std::uint32_t extent, std::uint32_t block_size) {
  LayoutError error = of_kind(Kind::IndivisibleAxis);
  error.dimension = dimension;
  error.extent = extent;
  error.block_size = block_size;
  return error;
}

LayoutError LayoutError::indivisible_shard(std::uint32_t extent, std::uint32_t block_size) {
  LayoutError error = of_kind(Kind::IndivisibleShard);
  error.extent = extent;
  error.block_size = block_size;
  return error;
}

LayoutError LayoutError::invalid_padding_groups(std::uint16_t groups, std::uint16_t partitions,
                                                std::uint32_t extent) {
  LayoutError error = of_kind(Kind::InvalidPaddingGroups);
  error.groups = groups;
  error.partitions = partitions;
  error.extent = extent;
  return error;
}

LayoutError LayoutError::extent_overflow(std::size_t dimension) {
  LayoutError error = of_kind(Kind::ExtentOverflow);
  error.dimension = dimension;
  return error;
}

LayoutError LayoutError::tile_count_mismatch(std::uint16_t declared, std::uint32_t implied) {
  LayoutError error = of_kind(Kind::TileCountMismatch);
  error.declared = declared;
  error.implied = implied;
  return error;
}

LayoutError LayoutError::invalid_tile_mapping() { return of_kind(Kind::InvalidTileMapping); }

std::string LayoutError::message() const {
  switch (kind) {
    case Kind::TileCapacity:
      return fmt::format("layout requires {} tiles but the graph has {}", declared, available);
    case Kind::EmptyTileGroup:
      return "layout has an empty tile group";
    case Kind::EmptyAxisTiling:
      return "axis tiling must have nonzero partitions and block size";
    case Kind::TileCountOverflow:
      return "tile count calculation overflowed";
    case Kind::AxisOutOfRange:
      return fmt::format("axis {} is outside rank {}", zelvor::debug(axis), rank);
    case Kind::DuplicateAxis:
      return fmt::format("axis {} is tiled more than once", dimension);
    case Kind::IndivisibleAxis:
      return fmt::format("axis {} extent {} is not divisible by block size {}", dimension, extent, block_size);
    case Kind::IndivisibleShard:
      return fmt::format("shard extent {} is not divisible by block size {}", extent, block_size);
    case Kind::InvalidPaddingGroups:
      return fmt::format("axis extent {} cannot be divided into {} padding groups and {} partitions", extent, groups,
                         partitions);
    case Kind::ExtentOverflow:
      return fmt::format("padded extent for axis {} overflowed", dimension);
    case Kind::TileCountMismatch:
      return fmt::format("layout declares {} tiles but its tiling implies {}", declared, implied);
    case Kind::InvalidTileMapping:
      return "tile strides do not form the declared partition and replica mapping";
  }
  return {};
}

void debug_format(std::string& out, const LayoutError& error) {
  using K = LayoutError::Kind;
  switch (error.kind) {
    case K::TileCapacity:
      zelvor::DebugStruct(out, "TileCapacity")
          .field("declared", error.declared)
          .field("available", error.available)
          .finish();
      return;
    case K::EmptyTileGroup:
      out += "EmptyTileGroup";
      return;
    case K::EmptyAxisTiling:
      out += "EmptyAxisTiling";
      return;
    case K::TileCountOverflow:
      out += "TileCountOverflow";
      return;
    case K::AxisOutOfRange:
      zelvor::DebugStruct(out, "AxisOutOfRange").field("axis", error.axis).field("rank", error.rank).finish();
      return;
    case K::DuplicateAxis:
      zelvor::debug_tuple(out, "DuplicateAxis", error.dimension);
      return;
    case K::IndivisibleAxis:
      zelvor::DebugStruct(out, "IndivisibleAxis")
          .field("axis", error.dimension)
          .field("extent", error.extent)
          .field("block_size", error.block_size)
          .finish();
      return;
    case K::IndivisibleShard:
      zelvor::DebugStruct(out, "IndivisibleShard")
          .field("extent", error.extent)
          .field("block_size", error.block_size)
          .finish();
      return;
    case K::InvalidPaddingGroups:
      zelvor::DebugStruct(out, "InvalidPaddingGroups")
          .field("groups", error.groups)
          .field("partitions", error.partitions)
          .field("extent", error.extent)
          .finish();
      return;
    case K::ExtentOverflow:
      zelvor::debug_tuple(out, "ExtentOverflow", error.dimension);
      return;
    case K::TileCountMismatch:
      zelvor::DebugStruct(out, "TileCountMismatch")
          .field("declared", error.declared)
          .field("implied", error.implied)
          .finish();
      return;
    case K::InvalidTileMapping:
      out += "InvalidTileMapping";
      return;
  }
}

}  // namespace txu_codegen::mid::layout
