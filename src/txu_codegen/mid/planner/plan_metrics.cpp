// Plan metrics from estimates, their dominance, and element-order classes.
#include "txu_codegen/mid/planner/plan_metrics.hpp"

#include "txu_codegen/mid/program.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::mid::planner {

// Copies the six memory figures from the peaks field by field, alongside the given cycles.
PlanMetrics PlanMetrics::from(std::uint64_t cycles, const estimate::memory::MemoryPeaks& peaks) {
  PlanMetrics metrics;
  metrics.estimated_cycles = cycles;
  metrics.peak_standard_bytes = peaks.peak_standard_bytes;
  metrics.peak_interleaved_bytes = peaks.peak_interleaved_bytes;
  metrics.peak_total_bytes = peaks.peak_total_bytes;
  metrics.maximum_standard_allocation_bytes = peaks.maximum_standard_allocation_bytes;
  metrics.standard_contiguous_overflow = peaks.standard_contiguous_overflow;
  metrics.exchange_row_bytes = peaks.exchange_row_bytes;
  return metrics;
}

PlanMetrics PlanMetrics::of_program(const MidProgram& program) {
  return from(program.estimated_cycles, program.peaks());
}

// The maximal cycles rank it behind any implemented plan on cycles, yet its zero memory fields
// mean a plan with any nonzero memory figure does not dominate it.
PlanMetrics PlanMetrics::unimplementable() {
  PlanMetrics metrics;
  metrics.estimated_cycles = zelvor::u64_max;
  return metrics;
}

// Weak Pareto order: all seven fields at most the other's, plus inequality, so equal metrics
// dominate neither way. E.g. cycles 10 and standard 5 against 10 and 6, the rest equal, dominates;
// 10 and 5 against 9 and 6 dominates neither way.
bool PlanMetrics::dominates(const PlanMetrics& other) const {
  return estimated_cycles <= other.estimated_cycles && peak_standard_bytes <= other.peak_standard_bytes &&
         peak_interleaved_bytes <= other.peak_interleaved_bytes && peak_total_bytes <= other.peak_total_bytes &&
         maximum_standard_allocation_bytes <= other.maximum_standard_allocation_bytes &&
         standard_contiguous_overflow <= other.standard_contiguous_overflow &&
         exchange_row_bytes <= other.exchange_row_bytes && *this != other;
}

// Prints all seven fields in declaration order under the name PlanMetrics.
void debug_format(std::string& out, const PlanMetrics& metrics) {
  zelvor::DebugStruct(out, "PlanMetrics")
      .field("estimated_cycles", metrics.estimated_cycles)
      .field("peak_standard_bytes", metrics.peak_standard_bytes)
      .field("peak_interleaved_bytes", metrics.peak_interleaved_bytes)
      .field("peak_total_bytes", metrics.peak_total_bytes)
      .field("maximum_standard_allocation_bytes", metrics.maximum_standard_allocation_bytes)
      .field("standard_contiguous_overflow", metrics.standard_contiguous_overflow)
      .field("exchange_row_bytes", metrics.exchange_row_bytes)
      .finish();
}

// Keeps only the order's kind and, for AMP, its side; the other kinds record AmpOrder::Left so
// that equal classes compare equal under the defaulted comparison. Block-major becomes BlockMajor
// for matrix blocks and TransposedBlockMajor for any other block kind.
ElementOrderCompatibility ElementOrderCompatibility::of(const layout::ElementOrder& order) {
  switch (order.kind()) {
    case layout::ElementOrder::Kind::RowMajor:
      return {Kind::RowMajor, layout::AmpOrder::Left};
    case layout::ElementOrder::Kind::BlockMajor:
      return {order.as_block_major()->kind == layout::BlockMajorOrder::Kind::Matrix ? Kind::BlockMajor
                                                                                    : Kind::TransposedBlockMajor,
              layout::AmpOrder::Left};
    case layout::ElementOrder::Kind::Amp:
      return {Kind::Amp, *order.as_amp()};
  }
  // A kind matched by no case falls back to the default class, RowMajor with Left.
  return {};
}

// AMP prints as a tuple with its side; the other kinds print their bare names.
void debug_format(std::string& out, const ElementOrderCompatibility& compatibility) {
  switch (compatibility.kind) {
    case ElementOrderCompatibility::Kind::RowMajor:
      out += "RowMajor";
      return;
    case ElementOrderCompatibility::Kind::BlockMajor:
      out += "BlockMajor";
      return;
    case ElementOrderCompatibility::Kind::TransposedBlockMajor:
      out += "TransposedBlockMajor";
      return;
    case ElementOrderCompatibility::Kind::Amp:
      zelvor::debug_tuple(out, "Amp", compatibility.amp);
      return;
  }
}

}  // namespace txu_codegen::mid::planner
