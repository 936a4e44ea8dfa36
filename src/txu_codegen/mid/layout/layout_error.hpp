// The error of layout validation, resolution and shard bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "txu_codegen/mid/layout/tensor_axis.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::mid::layout {

// Holds exactly one of twelve failure cases. The defaulted equality compares the active
// alternative and then its fields through each case's defaulted `==`. Two errors are therefore
// equal only when they have the same case and the same values.
struct LayoutError {
  struct TileCapacity {
    std::uint16_t declared = 0;
    std::uint16_t available = 0;
    bool operator==(const TileCapacity&) const = default;
  };
  struct EmptyTileGroup {
    bool operator==(const EmptyTileGroup&) const = default;
  };
  struct EmptyAxisTiling {
    bool operator==(const EmptyAxisTiling&) const = default;
  };
  struct TileCountOverflow {
    bool operator==(const TileCountOverflow&) const = default;
  };
  // Keeps the axis as given together with the rank it was checked against, for which
  // `TensorAxis::dimension` found no dimension.
  struct AxisOutOfRange {
    TensorAxis axis;
    std::size_t rank = 0;
    bool operator==(const AxisOutOfRange&) const = default;
  };
  struct DuplicateAxis {
    std::size_t dimension = 0;
    bool operator==(const DuplicateAxis&) const = default;
  };
  struct IndivisibleAxis {
    std::size_t dimension = 0;
    std::uint32_t extent = 0;
    std::uint32_t block_size = 0;
    bool operator==(const IndivisibleAxis&) const = default;
  };
  struct IndivisibleShard {
    std::uint32_t extent = 0;
    std::uint32_t block_size = 0;
    bool operator==(const IndivisibleShard&) const = default;
  };
  struct InvalidPaddingGroups {
    std::uint16_t groups = 0;
    std::uint16_t partitions = 0;
    std::uint32_t extent = 0;
    bool operator==(const InvalidPaddingGroups&) const = default;
  };
  struct ExtentOverflow {
    std::size_t dimension = 0;
    bool operator==(const ExtentOverflow&) const = default;
  };
  // `implied` is 32-bit while `declared` is 16-bit, so an implied count above 65535 can still be
  // reported exactly.
  struct TileCountMismatch {
    std::uint16_t declared = 0;
    std::uint32_t implied = 0;
    bool operator==(const TileCountMismatch&) const = default;
  };
  struct InvalidTileMapping {
    bool operator==(const InvalidTileMapping&) const = default;
  };

  using Variant = std::variant<TileCapacity, EmptyTileGroup, EmptyAxisTiling, TileCountOverflow, AxisOutOfRange,
                               DuplicateAxis, IndivisibleAxis, IndivisibleShard, InvalidPaddingGroups, ExtentOverflow,
                               TileCountMismatch, InvalidTileMapping>;

  // The constructor is not explicit, so a case value converts to a `LayoutError` wherever one is
  // expected. The case is taken by value and moved into the variant.
  template <zelvor::CaseOf<Variant> Case>
  LayoutError(Case error) : variant(std::move(error)) {}

  std::string message() const;

  friend bool operator==(const LayoutError&, const LayoutError&) = default;

  // The alternative order fixes each case's variant index.
  Variant variant;
};

void debug_format(std::string& out, const LayoutError& error);

}  // namespace txu_codegen::mid::layout
