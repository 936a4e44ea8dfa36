// The error of layout validation, resolution and shard bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "txu_codegen/mid/layout/tensor_axis.hpp"

namespace txu_codegen::mid::layout {

struct LayoutError {
  enum class Kind : std::uint8_t {
    TileCapacity,
    EmptyTileGroup,
    EmptyAxisTiling,
    TileCountOverflow,
    AxisOutOfRange,
    DuplicateAxis,
    IndivisibleAxis,
    IndivisibleShard,
    InvalidPaddingGroups,
    ExtentOverflow,
    TileCountMismatch,
    InvalidTileMapping,
  };

  Kind kind = Kind::EmptyTileGroup;
  std::uint16_t declared = 0;   // TileCapacity, TileCountMismatch
  std::uint16_t available = 0;  // TileCapacity
  std::uint32_t implied = 0;    // TileCountMismatch
  TensorAxis axis;              // AxisOutOfRange
  std::size_t rank = 0;         // AxisOutOfRange
  std::size_t dimension = 0;    // DuplicateAxis, IndivisibleAxis, ExtentOverflow
  std::uint32_t extent = 0;     // IndivisibleAxis, IndivisibleShard, InvalidPaddingGroups
  std::uint32_t block_size = 0; // IndivisibleAxis, IndivisibleShard
  std::uint16_t groups = 0;     // InvalidPaddingGroups
  std::uint16_t partitions = 0; // InvalidPaddingGroups

  static LayoutError tile_capacity(std::uint16_t declared, std::uint16_t available);
  static LayoutError empty_tile_group();
  static LayoutError empty_axis_tiling();
  static LayoutError tile_count_overflow();
  static LayoutError axis_out_of_range(TensorAxis axis, std::size_t rank);
  static LayoutError duplicate_axis(std::size_t dimension);
  static LayoutError indivisible_axis(std::size_t dimension, std::uint32_t extent, std::uint32_t block_size);
  static LayoutError indivisible_shard(std::uint32_t extent, std::uint32_t block_size);
  static LayoutError invalid_padding_groups(std::uint16_t groups, std::uint16_t partitions, std::uint32_t extent);
  static LayoutError extent_overflow(std::size_t dimension);
  static LayoutError tile_count_mismatch(std::uint16_t declared, std::uint32_t implied);
  static LayoutError invalid_tile_mapping();

  std::string message() const;

  friend bool operator==(const LayoutError&, const LayoutError&) = default;
};

void debug_format(std::string& out, const LayoutError& error);

}  // namespace txu_codegen::mid::layout
