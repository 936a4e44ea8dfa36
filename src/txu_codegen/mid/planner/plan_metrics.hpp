// The seven measures by which plans and beam branches are compared (lower is better in each), with
// Pareto dominance; and the element-order class of a format, its block sizes forgotten.
#pragma once

#include <cstdint>
#include <string>

#include "txu_codegen/estimate/memory/memory_peaks.hpp"
#include "txu_codegen/mid/layout/element_order.hpp"

namespace txu_codegen::mid {
struct MidProgram;
}

namespace txu_codegen::mid::planner {

struct PlanMetrics {
  std::uint64_t estimated_cycles = 0;
  std::uint64_t peak_standard_bytes = 0;
  std::uint64_t peak_interleaved_bytes = 0;
  std::uint64_t peak_total_bytes = 0;
  std::uint64_t maximum_standard_allocation_bytes = 0;
  std::uint64_t standard_contiguous_overflow = 0;
  std::uint64_t exchange_row_bytes = 0;

  // Cycles and memory figures (matched by name, not position).
  static PlanMetrics from(std::uint64_t cycles, const estimate::memory::MemoryPeaks& peaks);
  // The estimate block of an implementation program.
  static PlanMetrics of_program(const MidProgram& program);
  // A plan without an implementation: cycles at u64::MAX, every other field 0.
  static PlanMetrics unimplementable();

  // Every field at most the other's, and not all equal.
  bool dominates(const PlanMetrics& other) const;

  friend bool operator==(const PlanMetrics&, const PlanMetrics&) = default;
};

void debug_format(std::string& out, const PlanMetrics& metrics);

// An element order with its block sizes forgotten.
struct ElementOrderCompatibility {
  enum class Kind : std::uint8_t { RowMajor, BlockMajor, TransposedBlockMajor, Amp };
  Kind kind = Kind::RowMajor;
  layout::AmpOrder amp = layout::AmpOrder::Left;  // Amp only; Left otherwise

  static ElementOrderCompatibility of(const layout::ElementOrder& order);

  friend auto operator<=>(const ElementOrderCompatibility&, const ElementOrderCompatibility&) = default;
};

void debug_format(std::string& out, const ElementOrderCompatibility& compatibility);

}  // namespace txu_codegen::mid::planner
