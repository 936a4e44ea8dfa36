// The per-plan memory fit.
#include "txu_codegen/mid/planner/plan_memory_fit.hpp"

#include <algorithm>

#include "txu_codegen/estimate/memory/contiguous_capacity.hpp"
#include "txu_codegen/estimate/tensor.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::mid::planner {

// Only the largest shard in each memory class counts, not their sum; e.g. an interleaved input of
// 4096 bytes and an interleaved output of 6144 bytes count as 6144.
bool plan_fits_operator_memory(const operators::OperatorPlan& plan, std::span<const layout::TensorType> input_types,
                               const graph::TensorShape& output_shape, const PipelineConfig& config) {
  const operators::PlanTensorTypes types = plan.tensor_types(input_types, output_shape);
  std::uint64_t interleaved = 0;
  std::uint64_t standard = 0;
  const auto account = [&](const layout::TensorType& type) {
    const std::uint64_t bytes = estimate::tensor::maximum_shard_bytes(type);
    // Any memory class other than interleaved is counted as standard.
    if (type.format.layout.memory_class == layout::MemoryClass::Txu21Interleaved) {
      interleaved = std::max(interleaved, bytes);
    } else {
      standard = std::max(standard, bytes);
    }
  };
  for (const layout::TensorType& input : types.inputs) account(input);
  account(types.output);
  // The budget is capped at the default, so a larger configured budget cannot loosen the check;
  // saturating adds stop a huge shard or reservation from wrapping around below the limit.
  const std::uint64_t limit = std::min(config.tile_memory_budget, PipelineConfig::kDefaultTileMemoryBudget);
  return interleaved <= estimate::memory::interleaved_window_bytes &&
         zelvor::saturating_add(zelvor::saturating_add(interleaved, standard), config.package_support_reservation) <=
             limit;
}

}  // namespace txu_codegen::mid::planner
