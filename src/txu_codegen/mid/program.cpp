// Construction helpers and debug form of mid-level programs.
#include "txu_codegen/mid/program.hpp"

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid {

// Inverse of cycles() and peaks(): set_estimate(p.cycles(), p.peaks()) leaves p's estimate block
// unchanged. The cycles total fills estimated_cycles, and its exchange part fills
// estimated_exchange_cycles.
void MidProgram::set_estimate(const estimate::program::ProgramCycles& cycles,
                              const estimate::memory::MemoryPeaks& peaks) {
  estimated_cycles = cycles.total;
  estimated_exchange_cycles = cycles.exchange;
  peak_standard_bytes = peaks.peak_standard_bytes;
  peak_interleaved_bytes = peaks.peak_interleaved_bytes;
  peak_total_bytes = peaks.peak_total_bytes;
  exchange_row_bytes = peaks.exchange_row_bytes;
  maximum_standard_allocation_bytes = peaks.maximum_standard_allocation_bytes;
  standard_contiguous_overflow = peaks.standard_contiguous_overflow;
}

// The id is the current size, which keeps id equal to index. For example, the third value added
// gets id 2. Each new value is its own storage root, so it starts alone in its group, with tile
// offset 0.
MidValueId MidProgram::add_value(layout::TensorType tensor_type, graph::ValueId source) {
  MidValueId const id{static_cast<std::uint32_t>(values.size())};
  values.push_back(MidValue{std::move(tensor_type), id, source, id, 0});
  return id;
}

void debug_format(std::string& out, const MidInput& input) {
  zelvor::DebugStruct(out, "MidInput")
      .field("name", input.name)
      .field("value", input.value)
      .field("parameter", input.parameter)
      .finish();
}

void debug_format(std::string& out, const MidValue& value) {
  zelvor::DebugStruct(out, "MidValue")
      .field("tensor_type", value.tensor_type)
      .field("id", value.id)
      .field("source", value.source)
      .field("storage_root", value.storage_root)
      .field("tile_offset", value.tile_offset)
      .finish();
}

void debug_format(std::string& out, const MidRegion& region) {
  zelvor::DebugStruct(out, "MidRegion")
      .field("arguments", region.arguments)
      .field("operations", region.operations)
      .field("yields", region.yields)
      .finish();
}

void debug_format(std::string& out, const MidRepeat& repeat) {
  zelvor::DebugStruct(out, "MidRepeat")
      .field("sequences", repeat.sequences)
      .field("body", repeat.body)
      .field("body_cycles", repeat.body_cycles)
      .field("body_peaks", repeat.body_peaks)
      .field("carried_count", repeat.carried_count)
      .field("invariant_count", repeat.invariant_count)
      .field("count", repeat.count)
      .finish();
}

namespace {

// An implementation program prints as its estimate only; the program itself is shared and large.
struct DebugImplementation {
  // Holds a reference, so the wrapper must not outlive the Operator it was built from. It is only
  // created inside a single debug call.
  const std::shared_ptr<const MidProgram>& program;
};

// A null implementation prints None. Otherwise it prints Some(MidProgram{…}) with just the
// operation count and estimated cycles, not the operations themselves.
void debug_format(std::string& out, const DebugImplementation& wrapped) {
  if (wrapped.program == nullptr) {
    out += "None";
    return;
  }
  out += "Some(";
  zelvor::DebugStruct(out, "MidProgram")
      .field("operations", wrapped.program->operations.size())
      .field("estimated_cycles", wrapped.program->estimated_cycles)
      .finish();
  out += ')';
}

// One overload per MidOperationKind alternative, as std::visit requires.
struct DebugVisitor {
  std::string& out;

  void operator()(const MidOperationKind::Primitive& p) const { zelvor::debug_tuple(out, "Primitive", p); }
  void operator()(const MidOperationKind::Operator& op) const {
    zelvor::DebugStruct(out, "Operator")
        .field("plan", op.plan)
        .field("deferred_inputs", op.deferred_inputs)
        .field("implementation", DebugImplementation{op.implementation})
        .finish();
  }
  void operator()(const MidOperationKind::Conversion& c) const { zelvor::debug_tuple(out, "Conversion", c); }
  void operator()(const MidOperationKind::Repeat& r) const { zelvor::debug_tuple(out, "Repeat", r); }
};

}  // namespace

void debug_format(std::string& out, const MidOperationKind& kind) { std::visit(DebugVisitor{out}, kind.value); }

void debug_format(std::string& out, const MidOperation& operation) {
  zelvor::DebugStruct(out, "MidOperation")
      .field("kind", operation.kind)
      .field("inputs", operation.inputs)
      .field("outputs", operation.outputs)
      .field("source", operation.source)
      .field("estimated_cycles", operation.estimated_cycles)
      .field("estimated_exchange_cycles", operation.estimated_exchange_cycles)
      .finish();
}

// The six memory figures print grouped as one `peaks` field built through peaks().
void debug_format(std::string& out, const MidProgram& program) {
  zelvor::DebugStruct(out, "MidProgram")
      .field("inputs", program.inputs)
      .field("values", program.values)
      .field("operations", program.operations)
      .field("outputs", program.outputs)
      .field("estimated_cycles", program.estimated_cycles)
      .field("estimated_exchange_cycles", program.estimated_exchange_cycles)
      .field("peaks", program.peaks())
      .field("tile_count", program.tile_count)
      .finish();
}

}  // namespace txu_codegen::mid
