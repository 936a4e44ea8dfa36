// Messages and debug forms of mid-level lowering errors.
#include "txu_codegen/mid/lowering_error.hpp"

#include <utility>

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid {

namespace {

using E = LoweringError;

// Turns each alternative of LoweringError into a readable message and into a debug form. Every
// alternative has one `text` overload and one `debug_case` overload in this anonymous namespace.
// `message()` and `debug_format` visit the variant and let overload resolution pick the matching
// case, so a new alternative needs both overloads or the visit will not compile. Layout and
// Storage add no text of their own and show only the wrapped error's message. Identifiers go
// through zelvor::debug, so ValueId 7 appears as ValueId(7).
std::string text(const E::InvalidImplementation&) { return "selected operator implementation is invalid"; }
std::string text(const E::PlanningThreads& error) {
  return fmt::format("cannot create planning worker pool: {}", error.text);
}
std::string text(const E::Layout& error) { return error.error.message(); }
std::string text(const E::Storage& error) { return error.error.message(); }
std::string text(const E::EmptyTileGroup&) { return "mid-level lowering requires a nonzero tile count"; }
std::string text(const E::MissingInputType& error) {
  return fmt::format("no tensor type was supplied for graph input {}", zelvor::debug(error.value));
}
std::string text(const E::MissingShape& error) {
  return fmt::format("graph has no stored shape for value {}", zelvor::debug(error.value));
}
std::string text(const E::NoCandidate& error) {
  return fmt::format("operation {} has no legal format candidate", zelvor::debug(error.operation));
}
// Reports the five MemoryShortfall counts in declaration order. For example, memory {1, 2, 3, 4,
// 5} reads standard 1 bytes plus 2 bytes package support, interleaved 3 bytes, total 4 bytes and
// overflow 5 bytes. The reservation is worded as an addition to the standard figure.
std::string text(const E::InsufficientMemory& error) {
  const E::MemoryShortfall& memory = error.memory;
  return fmt::format(
      "operation {} has no candidate within tile SRAM (smallest rejected peak: standard {} bytes plus {} bytes "
      "package support, interleaved {} bytes, simultaneous tensor total {} bytes, contiguous-standard overflow "
      "{} bytes)",
      zelvor::debug(error.operation), memory.standard, memory.standard_reservation, memory.interleaved, memory.total,
      memory.standard_contiguous_overflow);
}
std::string text(const E::UnsupportedGemmBatching& error) {
  return fmt::format(
      "GEMM operation {} has per-batch right operands; only weights broadcast across every batch dimension are "
      "currently supported",
      zelvor::debug(error.operation));
}
std::string text(const E::UnknownValue& error) {
  return fmt::format("internal lowering error: value {} is unavailable", zelvor::debug(error.value));
}

// Cases without a payload print their bare name, and cases with one field print as a tuple around
// that field.
void debug_case(std::string& out, const E::InvalidImplementation&) { out += "InvalidImplementation"; }
void debug_case(std::string& out, const E::PlanningThreads& error) {
  zelvor::debug_tuple(out, "PlanningThreads", error.text);
}
void debug_case(std::string& out, const E::Layout& error) { zelvor::debug_tuple(out, "Layout", error.error); }
void debug_case(std::string& out, const E::Storage& error) { zelvor::debug_tuple(out, "Storage", error.error); }
void debug_case(std::string& out, const E::EmptyTileGroup&) { out += "EmptyTileGroup"; }
void debug_case(std::string& out, const E::MissingInputType& error) {
  zelvor::debug_tuple(out, "MissingInputType", error.value);
}
void debug_case(std::string& out, const E::MissingShape& error) {
  zelvor::debug_tuple(out, "MissingShape", error.value);
}
void debug_case(std::string& out, const E::NoCandidate& error) {
  zelvor::debug_tuple(out, "NoCandidate", error.operation);
}
// This is the only case printed as a named struct. It flattens the nested MemoryShortfall into
// five fields beside the operation.
void debug_case(std::string& out, const E::InsufficientMemory& error) {
  zelvor::DebugStruct(out, "InsufficientMemory")
      .field("operation", error.operation)
      .field("standard", error.memory.standard)
      .field("standard_reservation", error.memory.standard_reservation)
      .field("interleaved", error.memory.interleaved)
      .field("total", error.memory.total)
      .field("standard_contiguous_overflow", error.memory.standard_contiguous_overflow)
      .finish();
}
void debug_case(std::string& out, const E::UnsupportedGemmBatching& error) {
  zelvor::debug_tuple(out, "UnsupportedGemmBatching", error.operation);
}
void debug_case(std::string& out, const E::UnknownValue& error) {
  zelvor::debug_tuple(out, "UnknownValue", error.value);
}

}  // namespace

// The generic lambda is instantiated for every variant alternative and forwards to the matching
// `text` overload.
std::string LoweringError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

// Appends to `out` without clearing it, through the `debug_case` overload for the active
// alternative.
void debug_format(std::string& out, const LoweringError& error) {
  std::visit([&out](const auto& value) { debug_case(out, value); }, error.variant);
}

}  // namespace txu_codegen::mid
