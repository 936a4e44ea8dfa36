// Operator implementation by dispatch kind: pointwise kernels, views, GEMMs and attention.
#include "txu_codegen/mid/implementation/implement.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "txu_codegen/estimate/analysis/analyze.hpp"
#include "txu_codegen/mid/implementation/builder.hpp"

namespace txu_codegen::mid::implementation {
namespace {

using layout::TensorType;
using operators::OperatorDispatch;

// Every input brought onto the output's tiles in its own order, memory class and precision (a
// full copy on every tile when its shape differs from the output's), then one kernel run, into an
// input of exactly the output type when the plan lets the output alias one.
MidValueId pointwise(Builder& builder, const operators::OperatorPlan& plan, const OperatorDispatch::Pointwise& dispatch,
                     std::size_t input_count, const TensorType& output) {
  const layout::TensorTiling& output_tiling = output.format.layout.tiling;
  std::vector<MidValueId> operands;
  for (std::size_t i = 0; i < input_count; ++i) {
    const MidValueId input{static_cast<std::uint32_t>(i)};
    TensorType target = builder.type(input);
    // An input with the output's shape takes the output's tiling. Any other shape becomes one
    // whole copy per tile with no axis entries. Example: a [64] addend against a [4, 64] output on
    // 4 tiles gets TensorTiling{4, 4, {}}.
    target.format.layout.tiling = target.shape == output.shape
                                      ? output_tiling
                                      : layout::TensorTiling{output_tiling.tile_count, output_tiling.tile_count, {}};
    // Only the tiling changes, so an input already distributed like the output is used as it is.
    operands.push_back(builder.materialize(input, target, {}, true));
  }
  std::optional<MidValueId> accumulator;
  // Candidates are tried in listed order, and any index past the operand count is skipped. The
  // first whose operand has exactly the output type becomes the accumulator. Example: {5, 1, 0}
  // with a broadcast addend at 1 picks operand 0.
  for (std::uint16_t candidate : plan.requirements.output_aliasing.alias_candidates()) {
    if (candidate >= operands.size()) continue;
    if (builder.type(operands[candidate]) == output) {
      accumulator = operands[candidate];
      break;
    }
  }
  return builder.compute(std::move(operands), output, dispatch.kernel, std::nullopt, accumulator, {});
}

}  // namespace

std::shared_ptr<const MidProgram> implement(const operators::OperatorPlan& plan, std::span<const TensorType> inputs,
                                            const TensorType& output) {
  Builder builder;
  // Inputs are added before anything else so that value i is input i; the GEMM, attention and view
  // builders read operands by those ids.
  for (const TensorType& input : inputs) builder.add_input(input);

  const std::optional<MidValueId> result = std::visit(
      [&](const auto& dispatch) -> std::optional<MidValueId> {
        using Dispatch = std::decay_t<decltype(dispatch)>;
        if constexpr (std::is_same_v<Dispatch, OperatorDispatch::Pointwise>) {
          return pointwise(builder, plan, dispatch, inputs.size(), output);
        } else if constexpr (std::is_same_v<Dispatch, OperatorDispatch::BlockedGemm>) {
          // A GEMM dispatch on an operator that is not a GEMM builds nothing.
          const auto* gemm = plan.op.get_if<operators::MidOperator::Gemm>();
          if (gemm == nullptr) return std::nullopt;
          return builder.gemm(plan.dispatch, *gemm, plan.requirements, output);
        } else if constexpr (std::is_same_v<Dispatch, OperatorDispatch::BlockedAttention>) {
          return builder.attention(output, dispatch.query_key, dispatch.probability_value, dispatch.key_block_rows,
                                   dispatch.padded_query_dimension, dispatch.padded_value_dimension, false);
        } else if constexpr (std::is_same_v<Dispatch, OperatorDispatch::MaterializedAttention>) {
          // Materialized attention passes the padded key rows as the block size, with every block
          // final.
          return builder.attention(output, dispatch.query_key, dispatch.probability_value, dispatch.padded_key_rows,
                                   dispatch.padded_query_dimension, dispatch.padded_value_dimension, true);
        } else {
          static_assert(std::is_same_v<Dispatch, OperatorDispatch::View>);
          const auto* view = plan.op.get_if<operators::MidOperator::View>();
          // A view needs a View operator and at least one input, and it reads input 0.
          if (view == nullptr || inputs.empty()) return std::nullopt;
          return builder.emit({MidValueId{0}}, output, primitive::View{view->view});
        }
      },
      plan.dispatch.value);
  if (!result) return nullptr;

  MidProgram& program = builder.program();
  program.outputs = {*result};
  // The tile count is the largest over all values, inputs and copies included. So a broadcast
  // input on 8 tiles gives 8 even when the output uses 4.
  program.tile_count = 0;
  for (const MidValue& value : program.values) {
    program.tile_count = std::max(program.tile_count, value.tensor_type.format.layout.tiling.tile_count);
  }
  // If the analysis fails, the whole implementation is null.
  const auto estimate = estimate::analysis::analyze(program, {});
  if (!estimate) return nullptr;
  program.set_estimate(estimate->first, estimate->second);
  return std::make_shared<const MidProgram>(std::move(program));
}

}  // namespace txu_codegen::mid::implementation
