// The mid-level program: typed values, operations in execution order (primitives, operators with
// plans and shared implementations, conversions, repeats), outputs, estimate block and tile count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "txu_codegen/estimate/memory/memory_peaks.hpp"
#include "txu_codegen/estimate/program/program_cycles.hpp"
#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/internal/variant_record.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/lowering_error.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/mid/operator/conversion_plan.hpp"
#include "txu_codegen/mid/operator/deferred.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/primitive.hpp"

namespace txu_codegen::mid {

struct MidProgram;
struct MidOperation;

struct MidInput {
  std::string name;        // the graph input's name; empty in implementation and region programs
  MidValueId value;        // the value that holds the input
  bool parameter = false;  // a graph input of the Parameter kind

  friend bool operator==(const MidInput&, const MidInput&) = default;
};

struct MidValue {
  layout::TensorType tensor_type;
  MidValueId id;                  // equal to the value's index in the program's `values`
  graph::ValueId source;          // the graph value held; 0 inside implementation programs
  MidValueId storage_root;        // the storage group: values with one root count as one stored tensor
  std::uint16_t tile_offset = 0;  // the shard of layout tile t lives on tile (tile_offset + t) mod tile count

  friend bool operator==(const MidValue&, const MidValue&) = default;
};

// The body of a repeat.
struct MidRegion {
  std::vector<MidValueId> arguments;     // carried, then invariant, then one per iterated sequence
  std::vector<MidOperation> operations;  // the body in execution order
  std::vector<MidValueId> yields;        // one per carried value: its value for the next iteration

  friend bool operator==(const MidRegion& a, const MidRegion& b);
};

// Runs `body` `count` times. The operation's inputs are the initial carried values followed by the
// invariant values; iterated argument k is bound to entry i of sequence k in iteration i; the
// outputs are the yields of the last iteration.
struct MidRepeat {
  std::vector<std::vector<MidValueId>> sequences;
  MidRegion body;
  std::uint64_t body_cycles = 0;  // the body operations' estimated cycles, one iteration
  estimate::memory::MemoryPeaks body_peaks = estimate::memory::MemoryPeaks::missing();
  std::size_t carried_count = 0;
  std::size_t invariant_count = 0;
  std::uint32_t count = 0;

  friend bool operator==(const MidRepeat&, const MidRepeat&) = default;
};

namespace mid_operation_kind {

// One graph operator run with its selected plan. `deferred_inputs` has one entry per input;
// `implementation` is the shared, never changed program that implements `plan` for the current
// types (absent while planning until the planner or resolution fills it).
struct Operator {
  operators::OperatorPlan plan;
  std::vector<std::optional<operators::DeferredInputPlan>> deferred_inputs;
  std::shared_ptr<const MidProgram> implementation;

  // Plans and deferred inputs equal, and implementations the same program or equal programs.
  friend bool operator==(const Operator& a, const Operator& b);
};

}  // namespace mid_operation_kind

struct MidOperationKind : internal::VariantRecord<primitive::Primitive, mid_operation_kind::Operator,
                                                  operators::ConversionPlan, MidRepeat> {
  using Primitive = primitive::Primitive;
  using Operator = mid_operation_kind::Operator;
  using Conversion = operators::ConversionPlan;
  using Repeat = MidRepeat;

  using VariantRecord::VariantRecord;

  friend bool operator==(const MidOperationKind&, const MidOperationKind&) = default;
};

struct MidOperation {
  MidOperationKind kind;
  std::vector<MidValueId> inputs;
  std::vector<MidValueId> outputs;  // exactly one except for a repeat (one per carried value)
  std::optional<graph::OperationId> source;
  std::uint64_t estimated_cycles = 0;           // as priced by the planner (0 in implementations)
  std::uint64_t estimated_exchange_cycles = 0;  // the exchange part of that cost

  friend bool operator==(const MidOperation&, const MidOperation&) = default;
};

inline bool operator==(const MidRegion& a, const MidRegion& b) {
  return a.arguments == b.arguments && a.operations == b.operations && a.yields == b.yields;
}

struct MidProgram {
  std::vector<MidInput> inputs;
  std::vector<MidValue> values;  // entry i has id i
  std::vector<MidOperation> operations;
  std::vector<MidValueId> outputs;
  // The estimate block: zero while the program is built, filled by whoever estimates it.
  std::uint64_t estimated_cycles = 0;
  std::uint64_t estimated_exchange_cycles = 0;
  std::uint64_t peak_standard_bytes = 0;
  std::uint64_t peak_interleaved_bytes = 0;
  std::uint64_t peak_total_bytes = 0;
  std::uint64_t exchange_row_bytes = 0;
  std::uint64_t maximum_standard_allocation_bytes = 0;
  std::uint64_t standard_contiguous_overflow = 0;
  std::uint16_t tile_count = 0;

  // The first two figures of the estimate block.
  estimate::program::ProgramCycles cycles() const { return {estimated_cycles, estimated_exchange_cycles}; }
  // The last six figures of the estimate block.
  estimate::memory::MemoryPeaks peaks() const {
    return {peak_standard_bytes,
            peak_interleaved_bytes,
            peak_total_bytes,
            exchange_row_bytes,
            maximum_standard_allocation_bytes,
            standard_contiguous_overflow};
  }
  // Fills the estimate block.
  void set_estimate(const estimate::program::ProgramCycles& cycles, const estimate::memory::MemoryPeaks& peaks);

  // The value with this id (which must exist).
  const MidValue& value(MidValueId id) const { return values.at(id.index); }
  // Appends a value whose id is its position and returns the id.
  MidValueId add_value(layout::TensorType tensor_type, graph::ValueId source);

  // Checks every value's layout against the tile count and rotates each parameter storage onto the
  // tiles (its `tile_offset`) so that the per-tile parameter bytes stay balanced; values sharing a
  // storage root share one offset. On an error the offsets written so far stay.
  std::expected<void, LoweringError> assign_parameter_tiles();

  friend bool operator==(const MidProgram&, const MidProgram&) = default;
};

namespace mid_operation_kind {

inline bool operator==(const Operator& a, const Operator& b) {
  if (!(a.plan == b.plan) || a.deferred_inputs != b.deferred_inputs) return false;
  if (a.implementation == b.implementation) return true;
  return a.implementation != nullptr && b.implementation != nullptr && *a.implementation == *b.implementation;
}

}  // namespace mid_operation_kind

void debug_format(std::string& out, const MidInput& input);
void debug_format(std::string& out, const MidValue& value);
void debug_format(std::string& out, const MidRegion& region);
void debug_format(std::string& out, const MidRepeat& repeat);
void debug_format(std::string& out, const MidOperationKind& kind);
void debug_format(std::string& out, const MidOperation& operation);
void debug_format(std::string& out, const MidProgram& program);

}  // namespace txu_codegen::mid
