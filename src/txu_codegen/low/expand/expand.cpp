// The expansion driver: shards of the used values, the region walk with checkpoints and events,
// conversion lowering, assembly, copy merging and the final cycle-estimate check.
#include "txu_codegen/low/expand/expand.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <utility>

#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "txu_codegen/low/passes/simplify.hpp"
#include "txu_codegen/low/superstep/tile_graph_cycles.hpp"
#include "txu_codegen/mid/resolved.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::expand {

using graph::BlockValueId;
using mid::MidOperation;
using mid::MidValueId;
using mid::operators::ConversionStrategy;
using mid::operators::TileKernelSpec;

namespace {

// Turns a resolved mid-level program into a tile graph. expand_tiles first has note_uses count
// each value's pending reads and mark which values must keep their own storage. It then cuts every
// used value into shards placed on tiles and lowers the operation list through build_region, which
// dispatches each operation to primitive, conversion or repeat lowering and lowers the read counts
// after each one. Finally it moves the builder's shards, kernel runs, copies and exchange phases
// into the graph. note_uses and the filling of value_shards must both happen before build_region,
// because lowering looks up read counts and shards in those tables. The finished graph is
// simplified and its cycle estimate computed once before it is returned; target names the log
// target of every event here.
constexpr std::string_view target = "txu_codegen::low::expand";

// Every value the operations name, recursively through repeat bodies.
void collect_uses(std::span<const MidOperation> operations, std::set<MidValueId>& used) {
  for (const MidOperation& operation : operations) {
    used.insert(operation.inputs.begin(), operation.inputs.end());
    used.insert(operation.outputs.begin(), operation.outputs.end());
    // Repeat bodies are walked too, so a value used only inside a loop still gets shards: its
    // sequences, body arguments, yields and nested operations.
    if (const auto* repeat = operation.kind.get_if<mid::MidRepeat>()) {
      for (const auto& sequence : repeat->sequences) used.insert(sequence.begin(), sequence.end());
      used.insert(repeat->body.arguments.begin(), repeat->body.arguments.end());
      used.insert(repeat->body.yields.begin(), repeat->body.yields.end());
      collect_uses(repeat->body.operations, used);
    }
  }
}

bool same_precision(const mid::layout::Precision& a, const mid::layout::Precision& b) { return a == b; }

// Only precision decides the reason. Equal precisions mean a pure rearrangement, so a conversion
// that changes both layout and precision is still recorded as a cast.
graph::WorkReason conversion_reason(const mid::operators::ConversionPlan& plan) {
  return same_precision(plan.input.format.precision, plan.output.format.precision)
             ? graph::WorkReason::LayoutRearrangement
             : graph::WorkReason::PrecisionCast;
}

}  // namespace

graph::WorkProvenance operation_provenance(const MidOperation& operation) {
  graph::WorkProvenance provenance;
  provenance.operation = operation.source;
  if (!operation.outputs.empty()) provenance.value = operation.outputs.front();
  // Kernel and partial-reduction primitives count as the operator's own kernel work, and any other
  // primitive as work preparing its inputs. An operation without outputs leaves the provenance
  // value unset.
  provenance.reason = operation.kind.visit(
      [](const mid::MidOperationKind::Primitive& primitive) {
        return primitive.is<mid::primitive::Kernel>() || primitive.is<mid::primitive::ReducePartials>()
                   ? graph::WorkReason::OperatorKernel
                   : graph::WorkReason::OperatorInputs;
      },
      [](const mid::MidOperationKind::Operator&) { return graph::WorkReason::OperatorKernel; },
      [](const mid::MidOperationKind::Conversion& conversion) { return conversion_reason(conversion); },
      [](const mid::MidOperationKind::Repeat&) { return graph::WorkReason::Repeat; });
  return provenance;
}

// Sizes the three per-value tables to the program's value count and fills pending_reads and
// keeps_storage; alias_targets is only reset here. Ids at or past the count are silently ignored.
void TileGraphBuilder::note_uses(const mid::MidProgram& program) {
  const std::size_t count = program.values.size();
  pending_reads.assign(count, 0);
  keeps_storage.assign(count, false);
  alias_targets.assign(count, false);
  const auto read = [&](MidValueId v) {
    if (v.index < count) ++pending_reads[v.index];
  };
  const auto keep = [&](MidValueId v) {
    if (v.index < count) keeps_storage[v.index] = true;
  };
  const std::function<void(std::span<const MidOperation>)> walk = [&](std::span<const MidOperation> operations) {
    for (const MidOperation& operation : operations) {
      for (MidValueId input : operation.inputs) read(input);
      if (const auto* primitive = operation.kind.get_if<mid::primitive::Primitive>()) {
        const auto* kernel = primitive->get_if<mid::primitive::Kernel>();
        // A kernel that writes over one of its inputs pins that input's storage. An alias index
        // outside the input list pins nothing.
        if (kernel != nullptr && kernel->aliases_input && *kernel->aliases_input < operation.inputs.size()) {
          keep(operation.inputs[*kernel->aliases_input]);
        }
      } else if (const auto* repeat = operation.kind.get_if<mid::MidRepeat>()) {
        // A repeat pins everything it touches across iterations: its inputs, outputs, sequence
        // elements, body arguments and yields.
        for (MidValueId v : operation.inputs) keep(v);
        for (MidValueId v : operation.outputs) keep(v);
        for (const auto& sequence : repeat->sequences) {
          for (MidValueId element : sequence) {
            read(element);
            keep(element);
          }
        }
        const auto& arguments = repeat->body.arguments;
        // Arguments before carried_count are the carried ones and get no extra read; only the
        // later arguments are counted as read.
        for (std::size_t i = 0; i < arguments.size(); ++i) {
          keep(arguments[i]);
          if (i >= repeat->carried_count) read(arguments[i]);  // invariants and elements stay intact
        }
        for (MidValueId v : repeat->body.yields) {
          keep(v);
          read(v);
        }
        walk(repeat->body.operations);
      }
    }
  };
  walk(program.operations);
  // Program outputs get one read that no operation's input consumes, so the per-operation
  // decrements in build_region alone never bring their count to zero.
  for (MidValueId output : program.outputs) {
    read(output);
    keep(output);
  }
}

// Needs exactly one input and one result. It emits either one kernel per result shard
// (LocalKernel) or mapped views between overlapping source and result shards. A value without
// shards is reported as UnknownValue.
std::expected<void, ExpansionError> TileGraphBuilder::build_conversion(const MidOperation& operation,
                                                                       const mid::operators::ConversionPlan& plan,
                                                                       graph::BlockRegion& region) {
  if (operation.inputs.size() != 1) return std::unexpected(ExpansionError::InvalidConversionPlan{});
  if (operation.outputs.size() != 1) return std::unexpected(ExpansionError::ResultArity{});
  const MidValueId source = operation.inputs[0];
  const MidValueId result = operation.outputs[0];
  const graph::WorkProvenance provenance{operation.source, result, conversion_reason(plan)};
  // Returns the value's shard list, or null when the id is out of range or the value got no
  // shards.
  const auto shards = [&](MidValueId v) -> const std::vector<BlockValueId>* {
    return v.index < value_shards.size() && !value_shards[v.index].empty() ? &value_shards[v.index] : nullptr;
  };

  if (plan.strategy == ConversionStrategy::LocalKernel) {
    const std::vector<BlockValueId>* results = shards(result);
    if (results == nullptr) return std::unexpected(ExpansionError::UnknownValue{result});
    // The result list is copied and the source list looked up again on every pass, so no pointer
    // into value_shards is held across kernel_run and append_kernel.
    for (BlockValueId shard : std::vector<BlockValueId>(*results)) {
      const std::vector<BlockValueId>* sources = shards(source);
      if (sources == nullptr) return std::unexpected(ExpansionError::UnknownValue{source});
      const std::uint16_t tile = value(shard).tile;
      std::optional<BlockValueId> chosen;
      // The source shard at index tile is tried first, which matches when source shards are stored
      // one per tile in tile order; otherwise the scan takes the first shard on that tile. With
      // sources on tiles 0 and 1 and a result on tile 1, index 1 is checked and taken directly.
      if (tile < sources->size() && value((*sources)[tile]).tile == tile) chosen = (*sources)[tile];
      for (std::size_t i = 0; !chosen && i < sources->size(); ++i) {
        if (value((*sources)[i]).tile == tile) chosen = (*sources)[i];
      }
      // A local kernel only reads its own tile, so a result tile with no source shard is an error.
      if (!chosen) return std::unexpected(ExpansionError::UnknownValue{source});
      TileKernelSpec spec =
          same_precision(plan.input.format.precision, plan.output.format.precision)
              ? TileKernelSpec(TileKernelSpec::Rearrange{plan.input.format.layout, plan.output.format.layout})
              : TileKernelSpec(TileKernelSpec::Cast{plan.input.format.precision, plan.output.format.precision});
      ZELVOR_TRY_ASSIGN(auto run,
                        kernel_run(provenance, spec, {graph::KernelOperand{{full_view(*chosen)}}}, full_view(shard)));
      ZELVOR_TRY(append_kernel(region, tile, std::move(run)));
    }
    return {};
  }

  // Other strategies move data through views: each result shard is paired with every source shard
  // overlapping its extents, and the same intersection serves as both source and destination
  // window.
  const std::vector<BlockValueId>* sources = shards(source);
  if (sources == nullptr) return std::unexpected(ExpansionError::UnknownValue{source});
  const std::vector<BlockValueId>* results = shards(result);
  if (results == nullptr) return std::unexpected(ExpansionError::UnknownValue{result});
  std::vector<ViewPair> pairs;
  for (BlockValueId shard : *results) {
    for (auto& [intersection, chosen] : intersecting_shard_set(*sources, value(shard).extents, value(shard).tile)) {
      pairs.emplace_back(graph::ShardView{chosen, intersection}, graph::ShardView{shard, intersection});
    }
  }
  // The DirectRetile test result is passed for both boolean parameters of build_mapped_views.
  const bool direct = plan.strategy == ConversionStrategy::DirectRetile;
  return build_mapped_views(std::move(pairs), direct, direct, provenance, region);
}

// Lowers the operations in order into one region; checkpoints are inserted only when asked for, as
// the top-level walk in expand_tiles does.
std::expected<graph::BlockRegion, ExpansionError> TileGraphBuilder::build_region(
    std::span<const MidOperation> operations, bool checkpoints) {
  graph::BlockRegion region;
  // Checkpoint parity alternates 0, 1, 0, … across this region.
  std::uint8_t parity = 0;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const MidOperation& operation = operations[i];
    const auto started = std::chrono::steady_clock::now();
    using Lowered = std::expected<void, ExpansionError>;
    const Lowered lowered = operation.kind.visit(
        [&](const mid::MidOperationKind::Primitive& primitive) -> Lowered {
          return build_primitive(operation, primitive, region);
        },
        // Operators are implemented by primitives before expansion.
        [](const mid::MidOperationKind::Operator&) -> Lowered {
          return std::unexpected(ExpansionError::InvalidOperatorPlan{});
        },
        [&](const mid::MidOperationKind::Conversion& conversion) -> Lowered {
          return build_conversion(operation, conversion, region);
        },
        [&](const mid::MidOperationKind::Repeat& repeat) -> Lowered {
          return build_repeat(operation, repeat, region);
        });
    // The failure event gives the operation's index within this span of operations, and the error
    // is returned unchanged.
    if (!lowered) {
      if (zelvor::log::enabled(zelvor::log::Level::Debug, target)) {
        const auto* operator_kind = operation.kind.get_if<mid::MidOperationKind::Operator>();
        const auto* conversion = operation.kind.get_if<mid::operators::ConversionPlan>();
        zelvor::log::event(zelvor::log::Level::Debug, target, "failed to lower mid operation to tile work",
                           {{"operation", static_cast<std::uint64_t>(i)},
                            {"source", zelvor::debug_string(operation.source)},
                            {"plan", operator_kind ? zelvor::debug_string(operator_kind->plan) : std::string()},
                            {"conversion", conversion ? zelvor::debug_string(*conversion) : std::string()},
                            {"inputs", zelvor::debug_string(operation.inputs)},
                            {"results", zelvor::debug_string(operation.outputs)},
                            {"error", lowered.error().message()}});
      }
      return std::unexpected(lowered.error());
    }
    // Counts drop only after the operation is lowered, so during its lowering an input's count
    // still includes this operation's own read. Counts saturate at zero.
    for (MidValueId input : operation.inputs) {
      if (input.index < pending_reads.size() && pending_reads[input.index] > 0) --pending_reads[input.index];
    }
    // Sequence elements were counted as reads in note_uses, so they are consumed here as well.
    if (const auto* repeat = operation.kind.get_if<mid::MidRepeat>()) {
      for (const auto& sequence : repeat->sequences) {
        for (MidValueId element : sequence) {
          if (element.index < pending_reads.size() && pending_reads[element.index] > 0) --pending_reads[element.index];
        }
      }
    }
    // A checkpoint follows the last operation of each run of consecutive operations sharing a
    // source, and operations without a source never get one. Sources 5, 5, 6 give checkpoints (0,
    // 5) and (1, 6).
    if (checkpoints && operation.source &&
        (i + 1 == operations.size() || operations[i + 1].source != operation.source)) {
      region.push_back(graph::BlockOperation::Checkpoint{parity, *operation.source});
      parity ^= 1;
    }
    if (zelvor::log::enabled(zelvor::log::Level::Debug, target)) {
      // The elapsed time is split into whole seconds and leftover nanoseconds before conversion to
      // milliseconds; 2.345678 s gives 2000 + 345 = 2345.
      const auto elapsed = std::chrono::steady_clock::now() - started;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
      zelvor::log::event(
          zelvor::log::Level::Debug, target, "lowered mid operation to tile work",
          {{"operation", static_cast<std::uint64_t>(i)},
           {"source", zelvor::debug_string(operation.source)},
           {"elapsed_ms", static_cast<std::uint64_t>(seconds.count() * 1000 + nanoseconds.count() / 1'000'000)},
           {"shards", static_cast<std::uint64_t>(values.size())},
           {"exchange_phases", static_cast<std::uint64_t>(exchange_phases.size())}});
    }
  }
  return region;
}

std::expected<std::shared_ptr<const graph::TileGraph>, ExpansionError> expand_tiles(const mid::MidProgram& program) {
  const std::uint16_t tiles = program.tile_count;
  // A zero tile count is rejected before any value layout is checked.
  if (tiles == 0) return std::unexpected(ExpansionError::EmptyTileGroup{});
  TileGraphBuilder builder(tiles, program.values.size());
  builder.note_uses(program);

  // Only values named by inputs, outputs or any operation, recursively, get shards; every other
  // value is left with an empty shard list.
  std::set<MidValueId> used;
  for (const auto& input : program.inputs) used.insert(input.value);
  used.insert(program.outputs.begin(), program.outputs.end());
  collect_uses(program.operations, used);
  for (const mid::MidValue& mid_value : program.values) {
    if (!used.contains(mid_value.id)) continue;
    const mid::layout::Layout& layout = mid_value.tensor_type.format.layout;
    // Each used layout must ask for at least one tile and no more tiles than the program has.
    if (layout.tiling.tile_count == 0) {
      return std::unexpected(ExpansionError::Layout{mid::layout::LayoutError::EmptyTileGroup{}});
    }
    if (layout.tiling.tile_count > tiles) {
      return std::unexpected(ExpansionError::Layout{
          mid::layout::LayoutError::TileCapacity{.declared = layout.tiling.tile_count, .available = tiles}});
    }
    auto shards = layout.shard_extents(mid_value.tensor_type.shape);
    if (!shards) return std::unexpected(ExpansionError::Layout{shards.error()});
    std::vector<BlockValueId> ids;
    ids.reserve(shards->size());
    for (auto& shard : *shards) {
      // Shard tiles are rotated by the value's tile offset and wrapped at the tile count, with the
      // sum formed in 32 bits. Offset 1000, shard tile 500 and 1472 tiles give tile 28.
      const auto tile = static_cast<std::uint16_t>((std::uint32_t{mid_value.tile_offset} + shard.tile) % tiles);
      ZELVOR_TRY_ASSIGN(auto id, builder.push_shard(graph::BlockValue{mid_value.tensor_type, std::move(shard.extents),
                                                                      graph::BlockOrigin::value(mid_value.id.index),
                                                                      BlockValueId{}, tile}));
      ids.push_back(id);
    }
    // Shards must be in value_shards before build_region runs, since lowering looks every value up
    // there.
    builder.value_shards[mid_value.id.index] = std::move(ids);
  }

  ZELVOR_TRY_ASSIGN(auto body, builder.build_region(program.operations, true));

  auto graph = std::make_shared<graph::TileGraph>();
  for (const mid::MidInput& input : program.inputs) {
    if (input.value.index >= builder.value_shards.size() || builder.value_shards[input.value.index].empty()) {
      return std::unexpected(ExpansionError::UnknownValue{input.value});
    }
    // Every input must have shards; the last field is 1 for parameters and 0 otherwise.
    graph->inputs.push_back(graph::ProgramInput{input.name, builder.value_shards[input.value.index], input.value,
                                                static_cast<std::uint8_t>(input.parameter ? 1 : 0)});
  }
  for (MidValueId output : program.outputs) {
    if (output.index >= builder.value_shards.size() || builder.value_shards[output.index].empty()) {
      return std::unexpected(ExpansionError::UnknownValue{output});
    }
    graph->outputs.push_back(graph::ValueBlocks{builder.value_shards[output.index], output});
  }
  // Logged while the builder still owns its vectors, before they are moved into the graph below.
  ZELVOR_EVENT(zelvor::log::Level::Debug, target, "built logical tile schedule",
               {"shards", static_cast<std::uint64_t>(builder.values.size())},
               {"exchange_phases", static_cast<std::uint64_t>(builder.exchange_phases.size())});

  // value_blocks lists every value that has shards, in increasing id order.
  for (std::size_t v = 0; v < builder.value_shards.size(); ++v) {
    if (!builder.value_shards[v].empty()) {
      graph->value_blocks.push_back(
          graph::ValueBlocks{builder.value_shards[v], MidValueId{static_cast<std::uint32_t>(v)}});
    }
  }
  graph->mid_values = program.values;
  // For the last operation of each run of equal sources, records that operation's outputs. Sources
  // 5, 5, 6 over results b, c, d give (5, {c}) and (6, {d}), and a source that reappears after a
  // gap gets a second entry.
  for (std::size_t i = 0; i < program.operations.size(); ++i) {
    const MidOperation& operation = program.operations[i];
    if (!operation.source) continue;
    if (i + 1 < program.operations.size() && program.operations[i + 1].source == operation.source) continue;
    graph->operation_results.emplace_back(*operation.source, operation.outputs);
  }
  graph->estimate = program.cycles();
  graph->tile_count = tiles;
  graph->values = std::move(builder.values);
  graph->exchange_phases = std::move(builder.exchange_phases);
  graph->kernel_runs = std::move(builder.kernel_runs);
  graph->local_copies = std::move(builder.local_copies);
  graph->body = std::move(body);

  // Simplification rewrites the graph in place, and the cycle count is then taken on the
  // simplified graph; only its failure is used.
  passes::simplify(*graph);
  ZELVOR_TRY(superstep::program_cycles(*graph));
  return std::shared_ptr<const graph::TileGraph>(std::move(graph));
}

}  // namespace txu_codegen::low::expand
