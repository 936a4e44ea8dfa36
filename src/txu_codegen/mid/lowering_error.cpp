// Construction and messages of mid-level lowering errors.
#include "txu_codegen/mid/lowering_error.hpp"

#include <utility>

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid {

namespace {

LoweringError of_kind(LoweringError::Kind kind) {
  LoweringError error;
  error.kind = kind;
  return error;
}

}  // namespace

LoweringError LoweringError::invalid_implementation() { return of_kind(Kind::InvalidImplementation); }

LoweringError LoweringError::planning_threads(std::string text) {
  LoweringError error = of_kind(Kind::PlanningThreads);
  error.text = std::move(text);
  return error;
}

LoweringError LoweringError::from_layout(layout::LayoutError layout_error) {
  LoweringError error = of_kind(Kind::Layout);
  error.layout = std::move(layout_error);
  return error;
}

LoweringError LoweringError::from_storage(storage::StorageError storage_error) {
  LoweringError error = of_kind(Kind::Storage);
  error.storage = std::move(storage_error);
  return error;
}

LoweringError LoweringError::empty_tile_group() { return of_kind(Kind::EmptyTileGroup); }

LoweringError LoweringError::missing_input_type(graph::ValueId value) {
  LoweringError error = of_kind(Kind::MissingInputType);
  error.value = value;
  return error;
}

LoweringError LoweringError::missing_shape(graph::ValueId value) {
  LoweringError error = of_kind(Kind::MissingShape);
  error.value = value;
  return error;
}

LoweringError LoweringError::no_candidate(graph::OperationId operation) {
  LoweringError error = of_kind(Kind::NoCandidate);
  error.operation = operation;
  return error;
}

LoweringError LoweringError::insufficient_memory(graph::OperationId operation, MemoryShortfall memory) {
  LoweringError error = of_kind(Kind::InsufficientMemory);
  error.operation = operation;
  error.memory = memory;
  return error;
}

LoweringError LoweringError::unsupported_gemm_batching(graph::OperationId operation) {
  LoweringError error = of_kind(Kind::UnsupportedGemmBatching);
  error.operation = operation;
  return error;
}

LoweringError LoweringError::unknown_value(graph::ValueId value) {
  LoweringError error = of_kind(Kind::UnknownValue);
  error.value = value;
  return error;
}

std::string LoweringError::message() const {
  switch (kind) {
    case Kind::InvalidImplementation:
      return "selected operator implementation is invalid";
    case Kind::PlanningThreads:
      return fmt::format("cannot create planning worker pool: {}", text);
    case Kind::Layout:
      return layout.message();
    case Kind::Storage:
      return storage.message();
    case Kind::EmptyTileGroup:
      return "mid-level lowering requires a nonzero tile count";
    case Kind::MissingInputType:
      return fmt::format("no tensor type was supplied for graph input {}", zelvor::debug(value));
    case Kind::MissingShape:
      return fmt::format("graph has no stored shape for value {}", zelvor::debug(value));
    case Kind::NoCandidate:
      return fmt::format("operation {} has no legal format candidate", zelvor::debug(operation));
    case Kind::InsufficientMemory:
      return fmt::format(
          "operation {} has no candidate within tile SRAM (smallest rejected peak: standard {} bytes plus {} bytes "
          "package support, interleaved {} bytes, simultaneous tensor total {} bytes, contiguous-standard overflow "
          "{} bytes)",
          zelvor::debug(operation), memory.standard, memory.standard_reservation, memory.interleaved, memory.total,
          memory.standard_contiguous_overflow);
    case Kind::UnsupportedGemmBatching:
      return fmt::format(
          "GEMM operation {} has per-batch right operands; only weights broadcast across every batch dimension are "
          "currently supported",
          zelvor::debug(operation));
    case Kind::UnknownValue:
      return fmt::format("internal lowering error: value {} is unavailable", zelvor::debug(value));
  }
  return {};
}

void debug_format(std::string& out, const LoweringError& error) {
  switch (error.kind) {
    case LoweringError::Kind::InvalidImplementation:
      out += "InvalidImplementation";
      return;
    case LoweringError::Kind::PlanningThreads:
      zelvor::debug_tuple(out, "PlanningThreads", error.text);
      return;
    case LoweringError::Kind::Layout:
      zelvor::debug_tuple(out, "Layout", error.layout);
      return;
    case LoweringError::Kind::Storage:
      zelvor::debug_tuple(out, "Storage", error.storage);
      return;
    case LoweringError::Kind::EmptyTileGroup:
      out += "EmptyTileGroup";
      return;
    case LoweringError::Kind::MissingInputType:
      zelvor::debug_tuple(out, "MissingInputType", error.value);
      return;
    case LoweringError::Kind::MissingShape:
      zelvor::debug_tuple(out, "MissingShape", error.value);
      return;
    case LoweringError::Kind::NoCandidate:
      zelvor::debug_tuple(out, "NoCandidate", error.operation);
      return;
    case LoweringError::Kind::InsufficientMemory:
      zelvor::DebugStruct(out, "InsufficientMemory")
          .field("operation", error.operation)
          .field("standard", error.memory.standard)
          .field("standard_reservation", error.memory.standard_reservation)
          .field("interleaved", error.memory.interleaved)
          .field("total", error.memory.total)
          .field("standard_contiguous_overflow", error.memory.standard_contiguous_overflow)
          .finish();
      return;
    case LoweringError::Kind::UnsupportedGemmBatching:
      zelvor::debug_tuple(out, "UnsupportedGemmBatching", error.operation);
      return;
    case LoweringError::Kind::UnknownValue:
      zelvor::debug_tuple(out, "UnknownValue", error.value);
      return;
  }
}

}  // namespace txu_codegen::mid
