// The error of the finalist lowering and everything it runs: planning, operator implementation and
// resolution. The package build wraps it as "mid-level lowering failed: {}".
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/mid/layout/layout_error.hpp"
#include "txu_codegen/storage/storage_error.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::mid {

struct LoweringError {
  // The smallest rejected per-tile peak of an operation without a candidate that fits tile SRAM.
  struct MemoryShortfall {
    std::uint64_t standard = 0;
    std::uint64_t standard_reservation = 0;
    std::uint64_t interleaved = 0;
    std::uint64_t total = 0;
    std::uint64_t standard_contiguous_overflow = 0;
    friend bool operator==(const MemoryShortfall&, const MemoryShortfall&) = default;
  };

  struct InvalidImplementation {
    bool operator==(const InvalidImplementation&) const = default;
  };
  // Why the planning worker pool could not be created.
  struct PlanningThreads {
    std::string text;
    bool operator==(const PlanningThreads&) const = default;
  };
  struct Layout {
    layout::LayoutError error;
    bool operator==(const Layout&) const = default;
  };
  struct Storage {
    storage::StorageError error;
    bool operator==(const Storage&) const = default;
  };
  struct EmptyTileGroup {
    bool operator==(const EmptyTileGroup&) const = default;
  };
  struct MissingInputType {
    graph::ValueId value;
    bool operator==(const MissingInputType&) const = default;
  };
  struct MissingShape {
    graph::ValueId value;
    bool operator==(const MissingShape&) const = default;
  };
  struct NoCandidate {
    graph::OperationId operation;
    bool operator==(const NoCandidate&) const = default;
  };
  struct InsufficientMemory {
    graph::OperationId operation;
    MemoryShortfall memory;
    bool operator==(const InsufficientMemory&) const = default;
  };
  struct UnsupportedGemmBatching {
    graph::OperationId operation;
    bool operator==(const UnsupportedGemmBatching&) const = default;
  };
  struct UnknownValue {
    graph::ValueId value;
    bool operator==(const UnknownValue&) const = default;
  };

  using Variant =
      std::variant<InvalidImplementation, PlanningThreads, Layout, Storage, EmptyTileGroup, MissingInputType,
                   MissingShape, NoCandidate, InsufficientMemory, UnsupportedGemmBatching, UnknownValue>;

  template <zelvor::CaseOf<Variant> Case>
  LoweringError(Case error) : variant(std::move(error)) {}

  // The wrapped layout and storage errors show only through their own message: the error reports
  // no underlying cause, so a printed chain ends here.
  std::string message() const;

  friend bool operator==(const LoweringError&, const LoweringError&) = default;

  Variant variant;
};

void debug_format(std::string& out, const LoweringError& error);

}  // namespace txu_codegen::mid
