// Repeat lowering: structure checks, the in-place proof of carried values, the body lowered once
// without checkpoints, and one binding per tile with the storage sharing of the carried roles,
// the invariant inputs and the iterated elements as equal-stride blocks. A carried initial value
// that is also read elsewhere (after the repeat, as another carried input or as an invariant) is
// copied first, so the loop updates the copy.
#include "txu_codegen/low/expand/repeat.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "txu_codegen/internal/overloaded.hpp"
#include "txu_codegen/low/expand/copies.hpp"
#include "txu_codegen/low/expand/expand.hpp"
#include "txu_codegen/low/expand/tile_graph_builder.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::expand {

using graph::BlockValueId;
using mid::MidOperation;
using mid::MidValueId;
using mid::operators::TileKernelSpec;

namespace repeat {

namespace {

// Returns the first body operation that lists the value among its outputs, or nullptr when none
// does.
const MidOperation* producer(MidValueId value, std::span<const MidOperation> body) {
  for (const MidOperation& operation : body) {
    if (std::find(operation.outputs.begin(), operation.outputs.end(), value) != operation.outputs.end()) {
      return &operation;
    }
  }
  return nullptr;
}

}  // namespace

// Walks back from the yielded value through kernel primitives that alias one of their inputs until
// it reaches the argument. A producer that is missing, is not a kernel, does not alias, or has an
// out-of-range alias index ends the walk with false.
bool value_can_alias(MidValueId yielded, MidValueId argument, std::span<const MidOperation> body) {
  // Each step moves to an input of an earlier producer, so at most one step per operation.
  for (std::size_t steps = 0; steps <= body.size(); ++steps) {
    if (yielded == argument) return true;
    const MidOperation* operation = producer(yielded, body);
    if (operation == nullptr) return false;
    const auto* primitive = operation->kind.get_if<mid::primitive::Primitive>();
    const auto* kernel = primitive != nullptr ? primitive->get_if<mid::primitive::Kernel>() : nullptr;
    if (kernel == nullptr || !kernel->aliases_input || *kernel->aliases_input >= operation->inputs.size()) {
      return false;
    }
    yielded = operation->inputs[*kernel->aliases_input];
  }
  return false;
}

// Combines every use of the argument in the body. Starting from alignment 8 and tail 0, a Gemm
// kernel raises the alignment to 32; as operand 0 it also sets a tail by multiply precision (8 for
// F8F143, 16 for F16, 32 otherwise). A conversion contributes its own input alignment and access
// tail. The maximum over all uses wins: operand 0 of an F16 Gemm plus a conversion needing
// alignment 64 and tail 4 gives {64, 16}.
std::pair<std::uint32_t, std::uint32_t> body_storage_requirement(MidValueId argument,
                                                                 std::span<const MidOperation> body) {
  std::uint32_t alignment = 8;
  std::uint32_t tail = 0;
  for (const MidOperation& operation : body) {
    for (std::size_t x = 0; x < operation.inputs.size(); ++x) {
      if (operation.inputs[x] != argument) continue;
      operation.kind.visit(
          [&](const mid::MidOperationKind::Primitive& primitive) {
            const auto* kernel = primitive.get_if<mid::primitive::Kernel>();
            const auto* gemm = kernel != nullptr ? kernel->kernel.get_if<TileKernelSpec::Gemm>() : nullptr;
            if (gemm == nullptr) return;
            alignment = std::max<std::uint32_t>(alignment, 32);
            if (x == 0) {
              const std::uint32_t read_tail = gemm->multiply.kind() == mid::layout::Precision::Kind::F8F143 ? 8
                                              : gemm->multiply.kind() == mid::layout::Precision::Kind::F16  ? 16
                                                                                                            : 32;
              tail = std::max(tail, read_tail);
            }
          },
          [&](const mid::MidOperationKind::Conversion& conversion) {
            alignment = std::max(alignment, conversion.input.alignment);
            tail = std::max(tail, conversion.input.access_tail_bytes);
          },
          // Only kernel primitives and conversions constrain the argument's storage.
          [](const txu_codegen::internal::OneOf<mid::MidOperationKind::Operator, mid::MidOperationKind::Repeat> auto&) {
          });
    }
  }
  return {alignment, tail};
}

}  // namespace repeat

// Checks the structure and proves that each carried value can be updated in place. Carried initial
// values that must be kept get a copy. The body is lowered once and shared by every tile's
// binding. Then bindings are built per tile, the seeding copies are appended, and the repeat
// operation follows them.
std::expected<void, ExpansionError> TileGraphBuilder::build_repeat(const MidOperation& operation,
                                                                   const mid::MidRepeat& loop,
                                                                   graph::BlockRegion& region) {
  const std::size_t carried = loop.carried_count;
  const std::size_t invariant = loop.invariant_count;
  const std::size_t sequences = loop.sequences.size();
  const auto& arguments = loop.body.arguments;
  const auto& yields = loop.body.yields;
  const auto& body = loop.body.operations;
  // Inputs are the carried values then the invariants; arguments are the carried values,
  // invariants and sequences in that order. Every sequence must hold exactly loop.count elements.
  if (operation.inputs.size() != carried + invariant || operation.outputs.size() != carried ||
      arguments.size() != carried + invariant + sequences || yields.size() != carried ||
      std::any_of(loop.sequences.begin(), loop.sequences.end(),
                  [&](const auto& sequence) { return sequence.size() != loop.count; })) {
    return std::unexpected(ExpansionError::InvalidRepeat{});
  }

  // The yield later takes an in-place origin over the argument's storage, so once the yield's
  // producer writes, the argument's old contents are gone.
  for (std::size_t j = 0; j < carried; ++j) {
    const MidValueId yielded = yields[j];
    const MidValueId argument = arguments[j];
    const auto producer = std::find_if(body.begin(), body.end(), [&](const MidOperation& op) {
      return std::find(op.outputs.begin(), op.outputs.end(), yielded) != op.outputs.end();
    });
    const auto reads_argument = [&](auto from) {
      return std::any_of(from, body.end(), [&](const MidOperation& op) {
        return std::find(op.inputs.begin(), op.inputs.end(), argument) != op.inputs.end();
      });
    };
    if (repeat::value_can_alias(yielded, argument, body)) {
      // Written over the argument: nothing after the writer may still read the argument.
      if (yielded != argument && producer != body.end() && reads_argument(producer + 1)) {
        return std::unexpected(ExpansionError::RepeatRequiresInPlace{j});
      }
      continue;
    }
    // A yield that is not computed in the body fails here. So does a producer that itself reads
    // the argument, or any read of the argument after that producer.
    if (producer == body.end() || reads_argument(producer)) {
      return std::unexpected(ExpansionError::RepeatRequiresInPlace{j});
    }
  }

  // Carried initial values that something else still reads get a copy for the loop to update.
  std::vector<bool> copy_initial(carried, false);
  for (std::size_t j = 0; j < carried; ++j) {
    const MidValueId initial = operation.inputs[j];
    // reads_here counts the repeat's own reads of the value: every input slot holding it plus
    // every sequence containing it. Pending reads beyond that count mean a reader outside the
    // repeat.
    const auto reads_here = static_cast<std::uint32_t>(
        std::count(operation.inputs.begin(), operation.inputs.end(), initial) +
        std::count_if(loop.sequences.begin(), loop.sequences.end(), [&](const auto& sequence) {
          return std::find(sequence.begin(), sequence.end(), initial) != sequence.end();
        }));
    const bool read_elsewhere = initial.index < pending_reads.size() &&
                                (pending_reads[initial.index] > reads_here || alias_targets[initial.index]);
    const bool carried_twice =
        std::find(operation.inputs.begin(), operation.inputs.begin() + static_cast<std::ptrdiff_t>(j), initial) !=
        operation.inputs.begin() + static_cast<std::ptrdiff_t>(j);
    const bool also_invariant = std::find(operation.inputs.begin() + static_cast<std::ptrdiff_t>(carried),
                                          operation.inputs.end(), initial) != operation.inputs.end();
    const bool in_sequence = std::any_of(loop.sequences.begin(), loop.sequences.end(), [&](const auto& sequence) {
      return std::find(sequence.begin(), sequence.end(), initial) != sequence.end();
    });
    // A copy is also needed when an earlier carried slot, an invariant or an iterated sequence
    // uses the same value, because the loop writes into the initial value's storage.
    copy_initial[j] = read_elsewhere || carried_twice || also_invariant || in_sequence;
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> requirements;
  requirements.reserve(sequences);
  // Storage requirements are taken per sequence argument and later decide the stride of its
  // iterated blocks.
  for (std::size_t k = 0; k < sequences; ++k) {
    requirements.push_back(repeat::body_storage_requirement(arguments[carried + invariant + k], body));
  }

  ZELVOR_TRY_ASSIGN(auto body_region, build_region(body, false));

  const auto shards = [&](MidValueId v) -> std::expected<std::vector<BlockValueId>, ExpansionError> {
    if (v.index >= value_shards.size() || value_shards[v.index].empty()) {
      return std::unexpected(ExpansionError::UnknownValue{v});
    }
    return value_shards[v.index];
  };
  // A role whose argument has no shard on a tile is left out of that tile's binding.
  const auto first_on = [&](const std::vector<BlockValueId>& list, std::uint16_t tile) -> std::optional<BlockValueId> {
    for (BlockValueId shard : list) {
      if (value(shard).tile == tile) return shard;
    }
    return std::nullopt;
  };

  std::vector<copies::PendingCopy> initial_copies;
  std::map<std::pair<std::size_t, BlockValueId>, BlockValueId> copied_initials;
  std::vector<graph::BlockRepeatBinding> bindings;
  bindings.reserve(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    graph::BlockRepeatBinding binding;
    binding.tile = tile;
    for (std::size_t j = 0; j < carried; ++j) {
      ZELVOR_TRY_ASSIGN(auto argument_shards, shards(arguments[j]));
      const auto argument = first_on(argument_shards, tile);
      if (!argument) continue;
      ZELVOR_TRY_ASSIGN(auto initial, corresponding_shard(operation.inputs[j], *argument));
      ZELVOR_TRY_ASSIGN(auto yielded, corresponding_shard(yields[j], *argument));
      ZELVOR_TRY_ASSIGN(auto result, corresponding_shard(operation.outputs[j], *argument));
      if (copy_initial[j]) {
        // Keyed by carried index and initial shard, so a copy made for one tile is reused by any
        // other tile mapping to the same shard. Two carried slots with the same initial value
        // still get separate copies.
        auto [entry, fresh] = copied_initials.try_emplace({j, initial}, BlockValueId{});
        if (fresh) {
          graph::BlockValue copy = value(initial);
          copy.origin = graph::BlockOrigin::scratch();
          ZELVOR_TRY_ASSIGN(auto pushed, push_shard(std::move(copy)));
          entry->second = pushed;
          ZELVOR_TRY(copies::append_span_copies(values, full_view(initial), full_view(pushed), value(pushed).tile,
                                                initial_copies, true));
        }
        initial = entry->second;
      }
      // The argument and the loop result share storage with the initial value, or with its copy,
      // and the yield is written in place over the argument unless it is the argument itself.
      values[argument->index].origin = graph::BlockOrigin::shared_storage(initial);
      if (yielded != *argument) values[yielded.index].origin = graph::BlockOrigin::in_place(*argument);
      values[result.index].origin = graph::BlockOrigin::shared_storage(initial);
      binding.carried.push_back(graph::RepeatCarried{initial, *argument, yielded, result});
    }
    for (std::size_t i = 0; i < invariant; ++i) {
      ZELVOR_TRY_ASSIGN(auto argument_shards, shards(arguments[carried + i]));
      const auto argument = first_on(argument_shards, tile);
      if (!argument) continue;
      ZELVOR_TRY_ASSIGN(auto source, corresponding_shard(operation.inputs[carried + i], *argument));
      binding.invariants.push_back(graph::RepeatInvariant{source, *argument});
    }
    for (std::size_t k = 0; k < sequences; ++k) {
      ZELVOR_TRY_ASSIGN(auto argument_shards, shards(arguments[carried + invariant + k]));
      const auto argument = first_on(argument_shards, tile);
      if (!argument) continue;
      const auto [alignment, tail] = requirements[k];
      graph::RepeatIterated iterated{{}, *argument, 0, alignment};
      if (loop.sequences[k].empty()) return std::unexpected(ExpansionError::InvalidIteratedBlocks{k});
      // Every element shard of the sequence must have the same stride under the sequence's
      // alignment and tail; the first element sets it.
      for (MidValueId element : loop.sequences[k]) {
        ZELVOR_TRY_ASSIGN(auto block, corresponding_shard(element, *argument));
        ZELVOR_TRY_ASSIGN(auto stride, shard_stride(block, alignment, tail));
        if (!iterated.blocks.empty() && stride != iterated.stride) {
          return std::unexpected(ExpansionError::InvalidIteratedBlocks{k});
        }
        iterated.stride = stride;
        iterated.blocks.push_back(block);
      }
      binding.iterated.push_back(std::move(iterated));
    }
    bindings.push_back(std::move(binding));
  }

  // Seeding copies are placed before the repeat, so the loop starts from the copied values.
  ZELVOR_TRY(append_local_copies(initial_copies, region));
  graph::BlockRepeat block{
      std::move(bindings), std::move(body_region),
      graph::WorkProvenance{operation.source, carried > 0 ? std::optional(operation.outputs.front()) : std::nullopt,
                            graph::WorkReason::Repeat},
      loop.count};
  region.push_back(graph::repeat_operation(std::move(block)));
  return {};
}

}  // namespace txu_codegen::low::expand
