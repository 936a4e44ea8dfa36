// Restoring unclaimed deferred costs and building finalist programs.
#include "txu_codegen/mid/planner/finalists.hpp"

#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "txu_codegen/estimate/memory/region_estimate.hpp"
#include "txu_codegen/mid/planner/apply_plan.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::mid::planner {

namespace {

// Log target for both finalist events; the beam-search steps log under the same name.
constexpr char kTarget[] = "txu_codegen::mid::planner";

// The Info summary and the Debug details are gated separately, so their sets and record vectors
// are only built when that level is enabled.
void log_finalist(std::size_t index, const MidProgram& program) {
  if (zelvor::log::enabled(zelvor::log::Level::Info, kTarget)) {
    std::set<std::uint16_t> active_tiles;
    std::set<std::uint16_t> padding_groups;
    std::vector<std::optional<graph::OperationId>> conversion_sources;
    for (const MidOperation& operation : program.operations) {
      // Tile counts come from each operation's first output only; operations without outputs add
      // none.
      if (!operation.outputs.empty()) {
        active_tiles.insert(program.value(operation.outputs.front()).tensor_type.format.layout.tiling.tile_count);
      }
      for (const MidValueId output : operation.outputs) {
        for (const layout::AxisTiling& axis : program.value(output).tensor_type.format.layout.tiling.axes) {
          // Only axes with more than one padding group are recorded, so an empty set means no axis
          // is padded in groups.
          if (axis.padding_groups > 1) padding_groups.insert(axis.padding_groups);
        }
      }
      // A conversion's source is pushed even when empty, so the vector's length counts the
      // conversions.
      if (operation.kind.is<operators::ConversionPlan>()) conversion_sources.push_back(operation.source);
    }
    zelvor::log::event(zelvor::log::Level::Info, kTarget, "retained operator-plan finalist",
                       {{"finalist", static_cast<std::uint64_t>(index)},
                        {"values", static_cast<std::uint64_t>(program.values.size())},
                        {"operations", static_cast<std::uint64_t>(program.operations.size())},
                        {"estimated_cycles", program.estimated_cycles},
                        {"estimated_exchange_cycles", program.estimated_exchange_cycles},
                        {"exchange_row_bytes", program.exchange_row_bytes},
                        {"peak_standard_bytes", program.peak_standard_bytes},
                        {"peak_interleaved_bytes", program.peak_interleaved_bytes},
                        {"peak_total_bytes", program.peak_total_bytes},
                        {"maximum_standard_allocation_bytes", program.maximum_standard_allocation_bytes},
                        {"active_tile_counts", zelvor::debug_string(active_tiles)},
                        {"padding_group_counts", zelvor::debug_string(padding_groups)},
                        {"conversion_sources", zelvor::debug_string(conversion_sources)}});
  }
  if (zelvor::log::enabled(zelvor::log::Level::Debug, kTarget)) {
    using PlanRecord = std::tuple<std::optional<graph::OperationId>, operators::OperatorDispatch,
                                  std::vector<layout::Layout>, layout::Layout, std::uint64_t, std::uint64_t>;
    using ConversionRecord =
        std::tuple<std::optional<graph::OperationId>, layout::Layout, layout::Layout, std::uint64_t, std::uint64_t>;
    // One record per operator holds its source, dispatch, input layouts in requirement order,
    // output layout and both cycle estimates; conversions record source, input and output layouts
    // and cycles.
    std::vector<PlanRecord> plans;
    std::vector<ConversionRecord> conversions;
    for (const MidOperation& operation : program.operations) {
      if (const auto* op = operation.kind.get_if<MidOperationKind::Operator>()) {
        std::vector<layout::Layout> inputs;
        for (const auto& input : op->plan.requirements.inputs) inputs.push_back(input.format.layout);
        plans.emplace_back(operation.source, op->plan.dispatch, std::move(inputs),
                           op->plan.requirements.output.format.layout, operation.estimated_cycles,
                           operation.estimated_exchange_cycles);
      } else if (const auto* conversion = operation.kind.get_if<operators::ConversionPlan>()) {
        conversions.emplace_back(operation.source, conversion->input.format.layout, conversion->output.format.layout,
                                 operation.estimated_cycles, operation.estimated_exchange_cycles);
      }
    }
    zelvor::log::event(zelvor::log::Level::Debug, kTarget, "retained operator-plan details",
                       {{"finalist", static_cast<std::uint64_t>(index)},
                        {"plans", zelvor::debug_string(plans)},
                        {"conversions", zelvor::debug_string(conversions)}});
  }
}

}  // namespace

bool restore_unclaimed_deferred_costs(std::vector<MidOperation>& operations) {
  // Gathered once before the loop, which rewrites deferred outputs, so every operation is checked
  // against the same set.
  const std::set<MidValueId> claims = deferred_claims(operations);
  bool restored = false;
  for (MidOperation& operation : operations) {
    auto* op = operation.kind.get_if<MidOperationKind::Operator>();
    // Skips anything that is not an operator, has no deferred output or produces nothing; only the
    // first output is compared with the claims.
    if (op == nullptr || !op->plan.deferred_output || operation.outputs.empty()) continue;
    if (claims.contains(operation.outputs.front())) continue;
    // Example: a deferred output carrying 300 and 30 sets the estimates to 300 cycles and 30
    // exchange cycles, replacing the fused ones.
    operation.estimated_cycles = op->plan.deferred_output->unfused_cycles;
    operation.estimated_exchange_cycles = op->plan.deferred_output->unfused_exchange_cycles;
    // Dropping the deferred output means a later call leaves this operation alone, so a repeat
    // call on the same list returns false.
    op->plan.deferred_output.reset();
    restored = true;
  }
  return restored;
}

std::expected<MidProgram, LoweringError> build_finalist(std::size_t index, BeamBranch branch,
                                                        const FinalistContext& context) {
  std::vector<MidValueId> outputs;
  // Maps each graph output to its mid value in graph output order; the first unmapped output ends
  // the build with UnknownValue.
  for (const graph::ValueId value : context.graph.outputs()) {
    const auto found = branch.value_map.find(value);
    if (found == branch.value_map.end()) return std::unexpected(LoweringError::UnknownValue{value});
    outputs.push_back(found->second);
  }
  estimate::program::ProgramCycles cycles;
  estimate::memory::MemoryPeaks peaks;
  // A present branch estimate is used as is; otherwise cycles are saturating sums over the
  // operations and peaks come from a region estimate, or MemoryPeaks::missing() when that estimate
  // fails.
  if (const BranchEstimate* estimate = branch.present_estimate()) {
    cycles = estimate->cycles;
    peaks = estimate->peaks;
  } else {
    for (const MidOperation& operation : branch.operations) {
      // Saturating: an operation without implementation costs u64::MAX.
      cycles.total = zelvor::saturating_add(cycles.total, operation.estimated_cycles);
      cycles.exchange = zelvor::saturating_add(cycles.exchange, operation.estimated_exchange_cycles);
    }
    // Reads branch.state.values and outputs, so it must run before both are moved into the program
    // below.
    const auto region =
        estimate::memory::region_estimate(context.input_values, branch.operations, outputs, branch.state.values, {});
    peaks = region ? region->peaks : estimate::memory::MemoryPeaks::missing();
  }

  MidProgram program;
  program.inputs = context.inputs;
  program.values = std::move(branch.state.values);
  program.operations = std::move(branch.operations);
  program.outputs = std::move(outputs);
  program.set_estimate(cycles, peaks);
  program.tile_count = context.config.tile_count;
  // Logged before parameter tiles are assigned, so a finalist that then fails is still reported.
  log_finalist(index, program);
  // The error is copied out, not moved as ZELVOR_TRY would: g++ 12 takes the inlined move of the
  // error's variant here for a read of an inactive case and warns (maybe-uninitialized).
  std::expected<void, LoweringError> assigned = program.assign_parameter_tiles();
  // On failure the built program is discarded and only the error is returned.
  if (!assigned) return std::unexpected(assigned.error());
  return program;
}

}  // namespace txu_codegen::mid::planner
