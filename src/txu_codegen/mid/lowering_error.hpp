// The error of the finalist lowering and everything it runs: planning, operator implementation and
// resolution. The package build wraps it as "mid-level lowering failed: {}".
#pragma once

#include <cstdint>
#include <string>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/mid/layout/layout_error.hpp"
#include "txu_codegen/storage/storage_error.hpp"

namespace txu_codegen::mid {

struct LoweringError {
  enum class Kind : std::uint8_t {
    InvalidImplementation,
    PlanningThreads,
    Layout,
    Storage,
    EmptyTileGroup,
    MissingInputType,
    MissingShape,
    NoCandidate,
    InsufficientMemory,
    UnsupportedGemmBatching,
    UnknownValue,
  };

  // The smallest rejected per-tile peak of an operation without a candidate that fits tile SRAM.
  struct MemoryShortfall {
    std::uint64_t standard = 0;
    std::uint64_t standard_reservation = 0;
    std::uint64_t interleaved = 0;
    std::uint64_t total = 0;
    std::uint64_t standard_contiguous_overflow = 0;
    friend bool operator==(const MemoryShortfall&, const MemoryShortfall&) = default;
  };

  Kind kind = Kind::InvalidImplementation;
  std::string text;                   // PlanningThreads: why the pool could not be created
  layout::LayoutError layout = layout::LayoutError::EmptyTileGroup{};  // Layout
  storage::StorageError storage;      // Storage
  graph::ValueId value;               // MissingInputType, MissingShape, UnknownValue
  graph::OperationId operation;       // NoCandidate, InsufficientMemory, UnsupportedGemmBatching
  MemoryShortfall memory;             // InsufficientMemory

  static LoweringError invalid_implementation();
  static LoweringError planning_threads(std::string text);
  static LoweringError from_layout(layout::LayoutError error);
  static LoweringError from_storage(storage::StorageError error);
  static LoweringError empty_tile_group();
  static LoweringError missing_input_type(graph::ValueId value);
  static LoweringError missing_shape(graph::ValueId value);
  static LoweringError no_candidate(graph::OperationId operation);
  static LoweringError insufficient_memory(graph::OperationId operation, MemoryShortfall memory);
  static LoweringError unsupported_gemm_batching(graph::OperationId operation);
  static LoweringError unknown_value(graph::ValueId value);

  // The wrapped layout and storage errors show only through their own message: the error reports
  // no underlying cause, so a printed chain ends here.
  std::string message() const;

  friend bool operator==(const LoweringError&, const LoweringError&) = default;
};

void debug_format(std::string& out, const LoweringError& error);

}  // namespace txu_codegen::mid
