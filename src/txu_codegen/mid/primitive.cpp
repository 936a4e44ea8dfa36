// Debug form of primitive steps.
#include "txu_codegen/mid/primitive.hpp"

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::primitive {

void debug_format(std::string& out, const AxisWindow& window) {
  zelvor::DebugStruct(out, "AxisWindow")
      .field("axis", window.axis)
      .field("start", window.start)
      .field("end", window.end)
      .finish();
}

// Prints only the restriction list, with no struct wrapper.
void debug_format(std::string& out, const OperandWindow& window) { zelvor::write_debug(out, window.restrictions); }

namespace {

// One overload per Primitive alternative. std::visit needs a matching call for each one, so a new
// alternative needs an overload here.
struct DebugVisitor {
  std::string& out;

  void operator()(const Materialize& p) const {
    zelvor::DebugStruct(out, "Materialize").field("offsets", p.offsets).field("direct", p.direct).finish();
  }
  void operator()(const View& p) const { zelvor::debug_tuple(out, "View", p.view); }
  void operator()(const MaterializeView& p) const {
    zelvor::DebugStruct(out, "MaterializeView").field("offsets", p.offsets).field("view", p.view).finish();
  }
  void operator()(const Kernel& p) const {
    zelvor::DebugStruct(out, "Kernel")
        .field("aliases_input", p.aliases_input)
        .field("windows", p.windows)
        .field("kernel", p.kernel)
        .field("contraction", p.contraction)
        .finish();
  }
  void operator()(const ReducePartials& p) const {
    zelvor::DebugStruct(out, "ReducePartials").field("axis", p.axis).field("staging", p.staging).finish();
  }
};

}  // namespace

// Prints whichever alternative is active.
void debug_format(std::string& out, const Primitive& primitive) { std::visit(DebugVisitor{out}, primitive.value); }

}  // namespace txu_codegen::mid::primitive
