// Deferred outputs: an operator that leaves its output to be read by its consumers through a view
// of one of its inputs (the producer side), and the consumer's record of reading it that way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "txu_codegen/graph/view/axis_factor_view.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"

namespace txu_codegen::mid::operators {

struct DeferredOutputPlan {
  std::size_t source_input = 0;               // the operator input whose data the output presents
  graph::view::AxisFactorView transform;      // how consumers read that input as the output
  std::uint64_t unfused_cycles = 0;           // the operator's cost when the output is materialized
  std::uint64_t unfused_exchange_cycles = 0;  // the exchange part of that cost

  friend bool operator==(const DeferredOutputPlan&, const DeferredOutputPlan&) = default;
};

// One operand of a consumer that reads a deferred output.
struct DeferredInputPlan {
  graph::view::AxisFactorView transform;  // a copy of the producer's
  MidValueId deferred_value;              // the deferred output the operand reads
  MidValueId source_value;                // the producer's input named by its `source_input`

  friend bool operator==(const DeferredInputPlan&, const DeferredInputPlan&) = default;
};

void debug_format(std::string& out, const DeferredOutputPlan& plan);
void debug_format(std::string& out, const DeferredInputPlan& plan);

}  // namespace txu_codegen::mid::operators

template <>
struct std::hash<txu_codegen::mid::operators::DeferredOutputPlan> {
  std::size_t operator()(const txu_codegen::mid::operators::DeferredOutputPlan& plan) const noexcept;
};

template <>
struct std::hash<txu_codegen::mid::operators::DeferredInputPlan> {
  std::size_t operator()(const txu_codegen::mid::operators::DeferredInputPlan& plan) const noexcept;
};
