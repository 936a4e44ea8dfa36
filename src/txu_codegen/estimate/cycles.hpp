// The TXU21 cost model: the implementation programs of operator plans and the cycles and exchange
// rows of layout conversions on TXU21 tiles.
#pragma once

#include <memory>
#include <span>

#include "txu_codegen/estimate/cycles/exchange_endpoint_cycles.hpp"
#include "txu_codegen/estimate/cycles/rearrangement_cost.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"
#include "txu_codegen/mid/operator/conversion_plan.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::estimate::cycles {

// Carries no data.
struct Txu21CostModel {
  // The operator implementation program of the plan for these types, with its estimate; null when
  // the plan cannot be implemented for them.
  std::shared_ptr<const txu_codegen::mid::MidProgram> implementation(
      const txu_codegen::mid::operators::OperatorPlan& plan,
      std::span<const txu_codegen::mid::layout::TensorType> inputs,
      const txu_codegen::mid::layout::TensorType& output) const;

  // Cycles, exchange cycles and exchange-row bytes of converting a tensor from layout `from` to
  // layout `to` with `strategy`, priced from the conversion's exchange traffic. A conversion that
  // cannot be priced (no shard extents, or staging in logical order between two layouts of which
  // neither is row-major) costs `RearrangementCost::unsupported()`.
  RearrangementCost rearrangement_cost(const graph::TensorShape& shape, txu_codegen::mid::layout::Precision precision,
                                       txu_codegen::mid::operators::ConversionStrategy strategy,
                                       const txu_codegen::mid::layout::Layout& from,
                                       const txu_codegen::mid::layout::Layout& to) const;
};

}  // namespace txu_codegen::estimate::cycles
