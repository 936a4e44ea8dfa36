// The steps of per-operation candidate plans that do not price anything: direct plans, template
// specialisation, structural checks, memory fit and the constraint filter.
#include "txu_codegen/mid/candidates/plans.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <variant>

#include "txu_codegen/internal/overloaded.hpp"
#include "txu_codegen/mid/candidates/operation_match.hpp"
#include "txu_codegen/mid/candidates/parallel_reduction.hpp"
#include "txu_codegen/mid/planner/plan_memory_fit.hpp"
#include "txu_codegen/mid/resolved.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::mid::candidates {

namespace {

using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::Padding;
using layout::Precision;
using layout::TensorAxis;
using layout::TensorFormat;
using layout::TensorType;
using operators::OperandMaterialization;
using operators::OperandRequirement;
using operators::OperatorDispatch;
using operators::OperatorPlan;
using operators::OutputAliasing;
using operators::TileKernelSpec;

// Target name attached to the log events this file emits.
constexpr char kTarget[] = "txu_codegen::mid::candidates";

// Requirement with alignment 8 and direct local staging; materialization defaults to Complete
// unless a caller asks for dispatch slices.
OperandRequirement plain(TensorFormat format,
                         OperandMaterialization materialization = OperandMaterialization::Complete) {
  return OperandRequirement{std::move(format), 8, 0, LocalOperandStaging::Direct, materialization};
}

// Rounds up to a multiple of 16: 40 gives 48, 48 stays 48 and 0 stays 0.
std::uint64_t round_up_16(std::uint64_t value) { return zelvor::ceil_div(value, 16) * 16; }

// Takes the layout by value, so the caller's layout is left unchanged.
Layout with_order(Layout layout, ElementOrder order) {
  layout.order = order;
  return layout;
}

// 64 x 16 matrix blocks shared by the attention value operand and the head-split view's key
// layouts, so a view output can equal an attention input format exactly.
const ElementOrder kMatrixBlocks = ElementOrder::block_major(layout::BlockMajorOrder::matrix(64, 16));

// Direct attention plans (blocked and materialized). Nothing when the operation does not qualify.
DirectPlans attention_plans(const graph::FlashAttention& attention, std::span<const TensorType> input_types,
                            const PipelineConfig& config, PlanList& result) {
  // Causal attention or a wrong operand count gets no direct plan, but the catalogue still runs.
  if (input_types.size() != 3 || attention.options.causal) return DirectPlans::ContinueWithCatalogue;
  const graph::TensorShape& query = input_types[0].shape;
  const graph::TensorShape& key = input_types[1].shape;
  const graph::TensorShape& value = input_types[2].shape;
  if (query.rank() != 3 || key.rank() != 3 || value.rank() != 3) return DirectPlans::ContinueWithCatalogue;
  const std::uint32_t heads = query[0];
  // Heads must be nonzero and fit in 16 bits, since they become a uint16 layout extent below.
  if (key[0] != heads || value[0] != heads || heads == 0 || heads >= 65536) return DirectPlans::ContinueWithCatalogue;

  const std::uint64_t tiles = config.tile_count;
  // Query rows are capped at 65535 so that the group count also fits in 16 bits.
  const std::uint64_t rows = std::min<std::uint64_t>(query[1], 65535);
  // groups is the number of query row groups per head: with 64 tiles, 8 heads and 100 query rows
  // it is 8. Fewer tiles than heads give 0, which skips the direct plans but still applies the
  // strategy filter below.
  const std::uint64_t groups = std::min(tiles / heads, rows);
  const std::uint64_t key_rows = key[1];
  const std::uint64_t key_blocks = std::min<std::uint64_t>(zelvor::ceil_div(key_rows, 64), 65535);
  if (groups != 0) {
    // Empty keys, or more head x key-block tiles than exist, end planning with only what the list
    // already holds. For example, 8 heads and 1000 keys give 16 blocks and 128 tiles, which is
    // over 64, so the catalogue is never consulted.
    if (key_rows == 0 || std::min<std::uint64_t>(std::uint64_t{heads} * key_blocks, 65535) > tiles) {
      return DirectPlans::Finished;
    }
    const auto h = static_cast<std::uint16_t>(heads);
    const auto g = static_cast<std::uint16_t>(groups);
    const auto kb = static_cast<std::uint16_t>(key_blocks);
    // Head widths are padded to multiples of 16 for the GEMM kernels.
    const auto query_width = static_cast<std::uint32_t>(round_up_16(query[2]));
    const auto value_width = static_cast<std::uint32_t>(round_up_16(value[2]));
    // Uses the uncapped row count, so each group covers ceil(rows / groups) query rows.
    const auto query_block_rows = static_cast<std::uint32_t>(zelvor::ceil_div(query[1], groups));
    // Both attention GEMMs use f16 inputs with F32 accumulation; only the inner and column extents
    // differ.
    const auto kernel = [](std::uint32_t inner, std::uint32_t columns) {
      return TileKernelSpec(TileKernelSpec::Gemm{Precision::f16(), operators::AccumulationPrecision::F32,
                                                 operators::GemmKernelMode::Initialize,
                                                 operators::GemmWeightLoad::Standard, inner, columns});
    };
    OperatorPlan plan;
    plan.op = operators::MidOperator::FlashAttention{attention.options, operators::AccumulationPrecision::F32};
    // Query in AMP-left order on the head x group grid; key and value both on the head x key-block
    // grid, the value additionally in 64 x 16 matrix blocks; every input and the output are
    // materialized as dispatch slices.
    plan.requirements.inputs = {
        plain({Precision::f16(), with_order(Layout::attention_output(h, g), ElementOrder::amp(layout::AmpOrder::Left))},
              OperandMaterialization::DispatchSlices),
        plain({Precision::f16(), Layout::attention_key(h, kb)}, OperandMaterialization::DispatchSlices),
        plain({Precision::f16(), with_order(Layout::attention_key(h, kb), kMatrixBlocks)},
              OperandMaterialization::DispatchSlices),
    };
    plan.requirements.output =
        plain({Precision::f32(), Layout::attention_output(h, g)}, OperandMaterialization::DispatchSlices);
    plan.requirements.output_aliasing = OutputAliasing::fresh();
    // The key count rounded up to whole 64-row blocks, e.g. 1000 keys give 16 blocks and 1024
    // padded keys.
    const std::uint32_t padded_keys = 64 * static_cast<std::uint32_t>(key_blocks);
    // The blocked plan walks the keys 64 at a time, while the materialized plan below spans every
    // padded key at once. Both share the requirements, because the plan is pushed once as a copy
    // and then reused with only its dispatch swapped.
    plan.dispatch = OperatorDispatch::BlockedAttention{
        kernel(query_width, 64), kernel(64, value_width), query_block_rows, 64, query_width, value_width};
    result.push(plan);
    plan.dispatch = OperatorDispatch::MaterializedAttention{kernel(query_width, padded_keys),
                                                            kernel(padded_keys, value_width),
                                                            query_block_rows,
                                                            padded_keys,
                                                            query_width,
                                                            value_width};
    result.push(std::move(plan));
  }
  // The strategy keeps one kind of attention plan.
  auto& plans = result.mutable_plans();
  if (config.attention_strategy == AttentionStrategy::Flash) {
    std::erase_if(plans,
                  [](const OperatorPlan& p) { return p.dispatch.is<OperatorDispatch::MaterializedAttention>(); });
  } else if (config.attention_strategy == AttentionStrategy::Materialized) {
    std::erase_if(plans, [](const OperatorPlan& p) { return p.dispatch.is<OperatorDispatch::BlockedAttention>(); });
  }
  return DirectPlans::ContinueWithCatalogue;
}

// R(d): the first axis split into p = max(1, min(d, 65535, T)) row partitions.
Layout row_layout(std::uint32_t rows, std::uint16_t tiles) {
  // Example: 5 rows on 16 tiles gives 5 partitions, and 0 rows still gives 1, so the tiling never
  // has zero partitions.
  const auto partitions =
      static_cast<std::uint16_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>({rows, 65535, tiles})));
  return Layout{layout::TensorTiling{
                    partitions,
                    1,
                    {AxisTiling{TensorAxis::from_start(0), partitions, 1, 1, 1, 1, Padding::Reject, std::nullopt}}},
                ElementOrder::row_major(), layout::MemoryClass::Txu21Standard};
}

// Only single-input views are handled; every plan copies the input precision to its output.
void view_plans(const graph::View& view, std::span<const TensorType> input_types,
                const graph::TensorShape& output_shape, const PipelineConfig& config,
                std::span<const Layout> consumer_layouts, PlanList& result) {
  if (input_types.size() != 1) return;
  const TensorType& input = input_types[0];
  const auto view_plan = [&](OperandRequirement in, Layout out) {
    OperatorPlan plan;
    plan.op = operators::MidOperator::View{view.view};
    plan.dispatch = OperatorDispatch::View{};
    plan.requirements.inputs = {std::move(in)};
    plan.requirements.output = plain({input.format.precision, std::move(out)});
    plan.requirements.output_aliasing = OutputAliasing::fresh();
    return plan;
  };
  const std::uint64_t tiles = config.tile_count;
  // Head split: axis 2 is split and merged into a new leading head axis of rank-3 output; heads
  // and sequence must fit in 16 bits.
  if (view.view.split_axis == 2 && view.view.merge_axis == 0 && output_shape.rank() == 3 && output_shape[0] >= 1 &&
      output_shape[0] <= 65535 && output_shape[1] < 65536) {
    const std::uint32_t heads = output_shape[0];
    const std::uint64_t sequence = output_shape[1];
    // Layouts asked for by consumers are used as given; otherwise the attention input layouts are
    // rebuilt here.
    std::vector<Layout> layouts(consumer_layouts.begin(), consumer_layouts.end());
    if (layouts.empty()) {
      const auto h = static_cast<std::uint16_t>(heads);
      // Computed like attention_plans' group count, so with sequence below 65536 this output can
      // match an attention query requirement.
      if (const std::uint64_t rows = std::min(tiles / heads, sequence); rows != 0) {
        layouts.push_back(with_order(Layout::attention_output(h, static_cast<std::uint16_t>(rows)),
                                     ElementOrder::amp(layout::AmpOrder::Left)));
      }
      // Equals attention's key block count whenever that attention goes ahead, since heads x
      // ceil(sequence / 64) is then within the tiles; the plain key layout and its matrix-block
      // form cover the key and value operands.
      if (const std::uint64_t blocks = std::min(tiles / heads, zelvor::ceil_div(sequence, 64)); blocks != 0) {
        const Layout key = Layout::attention_key(h, static_cast<std::uint16_t>(blocks));
        layouts.push_back(key);
        layouts.push_back(with_order(key, kMatrixBlocks));
      }
    }
    // Each layout becomes one plan that takes the input in its current format.
    for (Layout& out : layouts) result.push(view_plan(plain(input.format), std::move(out)));
  }
  // When the list arrives empty, the row fallback is used only if the head split produced nothing;
  // scalar inputs or outputs get no plan.
  if (!result.plans().empty() || output_shape.rank() == 0 || input.shape.rank() == 0) return;
  // Fallback: rows in, rows out.
  const auto tile_count = static_cast<std::uint16_t>(tiles);
  OperandRequirement in = plain(input.format);
  // A linear input tiling is replaced by row partitions; any other input tiling is required as it
  // stands.
  if (input.format.layout.tiling.is_linear()) in.format.layout = row_layout(input.shape[0], tile_count);
  result.push(view_plan(std::move(in), row_layout(output_shape[0], tile_count)));
}

// Linear layouts that follow a unary elementwise operation's input format.
void linear_plans(const graph::Operation& operation, std::span<const TensorType> input_types,
                  const graph::TensorShape& output_shape, const PipelineConfig& config, PlanList& result) {
  // Only shape-preserving single-input operations qualify, and none in Stream conversion mode.
  if (input_types.size() != 1 || !(input_types[0].shape == output_shape) ||
      config.conversion_mode == ConversionMode::Stream) {
    return;
  }
  const TensorType& input = input_types[0];
  const std::uint64_t elements = output_shape.elements();
  // Extent of the last axis, used to test whether a tile boundary falls at a row start; 0 for
  // scalars.
  const std::uint64_t last = output_shape.rank() == 0 ? 0 : output_shape[output_shape.rank() - 1];
  struct Recorded {
    const catalogue::OperatorCandidate* candidate;
    std::uint64_t unaligned;  // m
    std::uint64_t block;      // b
  };
  // Keyed by tile count; try_emplace keeps the first matching candidate in catalogue order for
  // each count.
  std::map<std::uint64_t, Recorded> by_tiles;
  for (const catalogue::OperatorCandidate& candidate : config.candidates) {
    const OperatorPlan& plan = candidate.plan;
    if (!operator_matches_operation(plan.op, operation.kind) || plan.requirements.inputs.size() != 1 ||
        candidate.layout_source != catalogue::CandidateLayoutSource::input_format(0)) {
      continue;
    }
    const auto* pointwise = plan.dispatch.get_if<OperatorDispatch::Pointwise>();
    if (pointwise == nullptr || pointwise->input_mapping != operators::PointwiseInputMapping::TileLocal) continue;
    const OperandRequirement& requirement = plan.requirements.inputs[0];
    if (requirement.format.precision != input.format.precision) continue;
    // Alignment in elements, rounded up: 32 bytes with 2-byte elements give 16.
    const std::uint64_t block = zelvor::ceil_div(requirement.alignment, requirement.format.precision.element_size());
    // The element count must split into whole blocks.
    if (block == 0 || output_shape.rank() == 0 || elements % block != 0) continue;
    const std::uint64_t tiles = plan.requirements.output.format.layout.tiling.tile_count;
    // A template without tiles cannot deal out anything.
    if (tiles == 0) continue;
    std::uint64_t unaligned = 0;
    // Counts tile boundaries that fall inside a row. The first r tiles take q + 1 blocks, so
    // boundary i lies at i x q + min(i, r) blocks. With 60 elements, rows of 10, block 4 and 4
    // tiles: 15 blocks, q = 3, r = 3, boundaries at 16, 32 and 48 elements, none a multiple of 10,
    // so 3 are unaligned.
    if (tiles >= 2 && last != 0) {
      const std::uint64_t blocks = elements / block;
      const std::uint64_t q = blocks / tiles;
      const std::uint64_t r = blocks % tiles;
      for (std::uint64_t i = 1; i < tiles; ++i) {
        if (((i * q + std::min(i, r)) * block) % last != 0) ++unaligned;
      }
    }
    by_tiles.try_emplace(tiles, Recorded{&candidate, unaligned, block});
  }
  for (const auto& [tiles, recorded] : by_tiles) {
    // A count is dropped when some larger tile count has no more unaligned boundaries. With {2: 1,
    // 4: 1}, 2 is dropped and 4 kept.
    const bool beaten = std::any_of(by_tiles.upper_bound(tiles), by_tiles.end(),
                                    [&](const auto& other) { return other.second.unaligned <= recorded.unaligned; });
    if (beaten) continue;
    const auto linear_plan = [&](std::uint64_t block) {
      // One linear axis over the flattened tensor, dealt out to the tiles in whole blocks, keeping
      // the input's memory class.
      const Layout linear{
          layout::TensorTiling{
              static_cast<std::uint16_t>(tiles),
              1,
              {AxisTiling{TensorAxis::linear(), static_cast<std::uint16_t>(tiles), 1, static_cast<std::uint32_t>(block),
                          static_cast<std::uint32_t>(block), 1, Padding::Reject, std::nullopt}}},
          ElementOrder::row_major(), input.format.layout.memory_class};
      OperatorPlan plan;
      plan.op = recorded.candidate->plan.op;
      plan.dispatch = recorded.candidate->plan.dispatch;
      plan.requirements.inputs = {plain({input.format.precision, linear})};
      plan.requirements.output = plain({input.format.precision, linear});
      // Input and output share the same format, so the result may overwrite input 0 in place.
      plan.requirements.output_aliasing = OutputAliasing::may_alias_inputs({0});
      return plan;
    };
    result.push(linear_plan(recorded.block));
    // A coarser granularity follows the input order: 1 for row major, the precision's group for
    // AMP left, 16 for AMP output.
    std::optional<std::uint64_t> second;
    const ElementOrder& order = input.format.layout.order;
    if (order.is_row_major()) {
      second = 1;
    } else if (order.as_amp() == layout::AmpOrder::Left) {
      second = input.format.precision.group_elements();
    } else if (order.as_amp() == layout::AmpOrder::Output) {
      second = 16;
    }
    // Pushed only if it is a multiple of the aligned block and divides both the element count and
    // the last axis; when it equals the block, push drops the repeat.
    if (second && *second % recorded.block == 0 && elements % *second == 0 && last % *second == 0) {
      result.push(linear_plan(*second));
    }
  }
}

// Zero has no set bit, so an alignment of 0 counts as not a power of two.
bool is_power_of_two(std::uint32_t value) { return std::has_single_bit(value); }

// Whether input i can hold the output: same shape as the result and the output's required format.
bool can_alias(const OperatorPlan& plan, std::span<const TensorType> input_types,
               const graph::TensorShape& output_shape, std::uint16_t input) {
  // The index must be valid in both the input types and the plan's requirements before the shape
  // and format checks are made.
  return input < input_types.size() && input < plan.requirements.inputs.size() &&
         input_types[input].shape == output_shape &&
         plan.requirements.inputs[input].format == plan.requirements.output.format;
}

}  // namespace

bool PlanList::contains(const OperatorPlan& plan) const {
  // Hash collisions are resolved by comparing the stored plans for equality.
  const auto [begin, end] = positions_by_hash_.equal_range(std::hash<OperatorPlan>{}(plan));
  return std::any_of(begin, end, [&](const auto& entry) { return plans_[entry.second] == plan; });
}

void PlanList::push(OperatorPlan plan) {
  const std::size_t hash = std::hash<OperatorPlan>{}(plan);
  const auto [begin, end] = positions_by_hash_.equal_range(hash);
  if (std::any_of(begin, end, [&](const auto& entry) { return plans_[entry.second] == plan; })) return;
  // The stored position indexes plans_, which is appended to right after.
  positions_by_hash_.emplace(hash, plans_.size());
  plans_.push_back(std::move(plan));
}

const GemmPlanConstraint* matching_gemm_plan_constraint(const PipelineConfig& config, graph::OperationId operation) {
  // Constraints are scanned in configuration order and matched by operation index, so the first
  // one wins.
  for (const GemmPlanConstraint& constraint : config.gemm_plan_constraints) {
    if (constraint.source_operation == operation.index) return &constraint;
  }
  return nullptr;
}

DirectPlans direct_operation_plans(const graph::Operation& operation, std::span<const TensorType> input_types,
                                   const graph::TensorShape& output_shape, const PipelineConfig& config,
                                   std::span<const Layout> consumer_layouts, PlanList& result) {
  // View operations get both view and linear plans; GEMM, GELU, Add and Repeat get only linear
  // plans; all of them continue to the catalogue unless attention finishes.
  return std::visit(
      txu_codegen::internal::Overloaded{
          [&](const graph::FlashAttention& attention) {
            return attention_plans(attention, input_types, config, result);
          },
          [&](const graph::View& view) {
            view_plans(view, input_types, output_shape, config, consumer_layouts, result);
            linear_plans(operation, input_types, output_shape, config, result);
            return DirectPlans::ContinueWithCatalogue;
          },
          [&](const txu_codegen::internal::OneOf<graph::Gemm, graph::Gelu, graph::Add, graph::Repeat> auto&) {
            linear_plans(operation, input_types, output_shape, config, result);
            return DirectPlans::ContinueWithCatalogue;
          },
      },
      operation.kind);
}

std::optional<OperatorPlan> specialise_candidate(const catalogue::OperatorCandidate& candidate,
                                                 const graph::OperationKind& kind,
                                                 std::span<const TensorType> input_types) {
  // A template for another kind of operator gives nothing.
  if (!operator_matches_operation(candidate.plan.op, kind)) return std::nullopt;
  const catalogue::CandidateLayoutSource& source = candidate.layout_source;
  // Fixed templates keep their own layouts unchanged.
  if (source.kind == catalogue::CandidateLayoutSource::Kind::Fixed) return candidate.plan;
  const std::size_t i = source.index;
  OperatorPlan plan = candidate.plan;
  if (i >= input_types.size() || i >= plan.requirements.inputs.size()) return std::nullopt;
  const TensorFormat& current = input_types[i].format;
  OperandRequirement& input = plan.requirements.inputs[i];
  // Because the operand's layout is copied to the output too, its precision must equal both the
  // template's input and output precision.
  if (current.precision != input.format.precision || current.precision != plan.requirements.output.format.precision) {
    return std::nullopt;
  }
  // CompatibleInputFormat also requires the same element order; other source kinds adopt whatever
  // layout the operand has.
  if (source.kind == catalogue::CandidateLayoutSource::Kind::CompatibleInputFormat &&
      current.layout.order != input.format.layout.order) {
    return std::nullopt;
  }
  // Input and output both take the operand's current layout, so the operation keeps the operand's
  // format.
  input.format.layout = current.layout;
  plan.requirements.output.format.layout = current.layout;
  return plan;
}

void add_parameter_storage_variants(std::vector<OperatorPlan>& working, std::span<const TensorType> input_types,
                                    std::span<const std::uint8_t> parameter_inputs, const PipelineConfig& config) {
  for (std::size_t operand = 0; operand < parameter_inputs.size(); ++operand) {
    if (parameter_inputs[operand] == 0) continue;
    // The size is taken once per operand, so variants made for this operand are not expanded again
    // for it; later flagged operands do see them.
    const std::size_t count = working.size();
    for (std::size_t p = 0; p < count; ++p) {
      for (OperatorPlan& variant : independent_parameter_storage(working[p], input_types, operand, config)) {
        // Linear search drops variants that equal a plan already in the list.
        if (std::ranges::find(working, variant) == working.end()) working.push_back(std::move(variant));
      }
    }
  }
}

std::optional<OperatorPlan> checked_plan(OperatorPlan plan, std::span<const TensorType> input_types,
                                         const graph::TensorShape& output_shape) {
  const operators::StorageRequirements& requirements = plan.requirements;
  // The plan must describe exactly as many inputs as the operation has.
  if (requirements.inputs.size() != input_types.size()) return std::nullopt;
  // The output alignment must be a power of two, and the output layout must resolve on the output
  // shape.
  if (!is_power_of_two(requirements.output.alignment) || !requirements.output.format.layout.resolve(output_shape)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < input_types.size(); ++i) {
    const OperandRequirement& input = requirements.inputs[i];
    if (!is_power_of_two(input.alignment) || !input.format.layout.resolve(input_types[i].shape)) return std::nullopt;
  }
  // A may-alias list with no usable input rejects the plan rather than being emptied.
  if (const auto* alias = requirements.output_aliasing.get_if<OutputAliasing::MayAliasInputs>()) {
    const bool any = std::ranges::any_of(
        alias->inputs, [&](std::uint16_t input) { return can_alias(plan, input_types, output_shape, input); });
    if (!any) return std::nullopt;
  }
  for (const auto& group : requirements.distinct_elements) {
    // Each group of distinct elements needs at least two members, input indices in range and no
    // member named twice.
    if (group.size() < 2) return std::nullopt;
    std::set<operators::MemoryOperand> seen;
    for (const operators::MemoryOperand& member : group) {
      if (member.kind == operators::MemoryOperand::Kind::Input && member.index >= input_types.size())
        return std::nullopt;
      if (!seen.insert(member).second) return std::nullopt;
    }
  }
  const operators::PlanTensorTypes types = plan.tensor_types(input_types, output_shape);
  // Validation runs on the types resolved from the plan's layouts and shapes.
  if (!plan.validate(types.inputs, types.output)) return std::nullopt;
  // After validation, the alias list keeps only the inputs that can really hold the output.
  if (auto* alias = plan.requirements.output_aliasing.get_if<OutputAliasing::MayAliasInputs>()) {
    std::vector<std::uint16_t> kept;
    for (const std::uint16_t input : alias->inputs) {
      if (can_alias(plan, input_types, output_shape, input)) kept.push_back(input);
    }
    alias->inputs = std::move(kept);
  }
  return plan;
}

namespace {

// Keeps the plans that the operation's GEMM plan constraint asks for.
void keep_constrained(std::vector<OperatorPlan>& plans, const GemmPlanConstraint& constraint) {
  // Removes in place every plan that fails the constraint, keeping the order of the rest.
  std::erase_if(plans, [&](const OperatorPlan& plan) { return !matches_gemm_plan_constraint(plan, constraint); });
}

}  // namespace

OperationPlans filter_operation_plans(PlanList result, std::span<const TensorType> input_types,
                                      const graph::TensorShape& output_shape, const PipelineConfig& config,
                                      const GemmPlanConstraint* constraint, zelvor::WorkerPool& pool) {
  std::vector<OperatorPlan> plans = std::move(result).into_vector();
  struct NoError {};
  // Memory fit is worked out in parallel; ordered_map keeps results in plan order, and the lambda
  // never returns an error, so the result always holds a value.
  const auto fits = pool.ordered_map<bool, NoError>(plans.size(), [&](std::size_t i) -> std::expected<bool, NoError> {
    return planner::plan_fits_operator_memory(plans[i], input_types, output_shape, config);
  });
  OperationPlans split;
  split.fitting.reserve(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    ((*fits)[i] ? split.fitting : split.beyond_memory).push_back(std::move(plans[i]));
  }
  // Without a constraint there is no filtering and no event.
  if (constraint == nullptr) return split;
  keep_constrained(split.fitting, *constraint);
  keep_constrained(split.beyond_memory, *constraint);
  // The event reports how many fitting plans remain after the filter.
  ZELVOR_EVENT(zelvor::log::Level::Info, kTarget, "applied GEMM plan constraint",
               {"source_operation", constraint->source_operation},
               {"matching_plans", static_cast<std::uint64_t>(split.fitting.size())},
               {"constraint", zelvor::debug_string(*constraint)});
  return split;
}

}  // namespace txu_codegen::mid::candidates
