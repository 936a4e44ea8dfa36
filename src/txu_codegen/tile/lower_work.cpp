// Work lists to tile steps.
#include "txu_codegen/tile/lower_work.hpp"

#include <cassert>

#include "txu_codegen/tile/local_copy.hpp"
#include "txu_codegen/tile/repeat_pointers.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::tile {

namespace {

// The row's words, address, setup, activity and control word are copied unchanged. Patches are
// kept only inside a repeat and dropped everywhere else.
ExchangeStep exchange_step(const PlacedExchange& row, bool inside_repeat) {
  ExchangeStep step;
  step.words = row.words;
  step.address = row.address;
  step.setup = row.setup;
  step.active = row.active;
  step.control_a4 = row.control_a4;
  if (inside_repeat) step.patches = row.patches;
  return step;
}

// The work item's payload becomes the checkpoint id, and its parity becomes the breakpoint value.
CheckpointStep checkpoint_step(const low::TileWorkRef& item) {
  CheckpointStep step;
  step.id = item.payload;
  step.breakpoint = item.parity;
  return step;
}

}  // namespace

// Walks the list in schedule order and emits one step per item, or one RepeatStep per repeat. The
// first failing item ends the walk with its error.
std::expected<std::vector<TileStep>, TileLoweringError> lower_work(const WorkLowering& context,
                                                                   const low::TileWorkList& list, bool inside_repeat,
                                                                   const PointerSlots& slots) {
  const low::LowProgram& program = *context.program;
  std::vector<TileStep> steps;
  steps.reserve(list.work.size());
  for (const low::TileWorkRef item : program.work(list)) {
    switch (item.kind) {
      case low::TileWorkKind::Exchange: {
        // The payload is the exchange phase id; a phase with no placed row on this tile is an
        // error.
        auto const row = context.rows->find(low::graph::ExchangePhaseId{item.payload});
        if (row == context.rows->end()) return std::unexpected(TileLoweringError::UnknownExchange{});
        steps.push_back(exchange_step(row->second, inside_repeat));
        break;
      }
      case low::TileWorkKind::Kernel: {
        // The kernel goes to the caller's materializer together with the current pointer slots, so
        // kernels in a repeat body address iterated values through their slots.
        ZELVOR_TRY_ASSIGN(auto step, (*context.kernels)(*item.kernel, slots));
        steps.push_back(std::move(step));
        break;
      }
      case low::TileWorkKind::LocalCopy: {
        // Copies use only fixed placed addresses; the pointer slots are not passed to them.
        ZELVOR_TRY_ASSIGN(auto step, lower_local_copy(*program.graph, *context.addresses, *item.copy));
        steps.push_back(std::move(step));
        break;
      }
      case low::TileWorkKind::Repeat: {
        // Only one level of repeat is supported: the body is lowered with inside_repeat true, so a
        // repeat inside it is rejected here.
        if (inside_repeat) return std::unexpected(TileLoweringError::NestedRepeat{});
        const low::RepeatRun& run = *item.repeat;
        // Pointers and slots come from the iterated inputs, and the slots are handed down to the
        // body.
        ZELVOR_TRY_ASSIGN(auto pointers, repeat_pointers(run.iterated, *context.addresses));
        ZELVOR_TRY_ASSIGN(auto body, lower_work(context, run.body, true, pointers.slots));
        // Each exchange patch in the body must supply exactly one value per iteration; for
        // example, a patch with 3 values fails against a count of 4.
        for (const TileStep& step : body) {
          const auto* exchange = step.get_if<ExchangeStep>();
          if (exchange == nullptr) continue;
          for (const ExchangePatch& patch : exchange->patches) {
            if (patch.values.size() != run.count) return std::unexpected(TileLoweringError::InvalidRepeat{});
          }
        }
        RepeatStep repeat;
        repeat.pointers = std::move(pointers.pointers);
        repeat.body = std::move(body);
        repeat.count = run.count;
        steps.push_back(std::move(repeat));
        break;
      }
      case low::TileWorkKind::Checkpoint:
        steps.push_back(checkpoint_step(item));
        break;
    }
  }
  return steps;
}

// This walker cannot fail. Kernels and copies are dropped, exchanges keep their rows without
// patches, and repeats keep their count and body but get no pointers, since no kernel is left to
// use them.
std::vector<TileStep> lower_inactive_work(const WorkLowering& context, const low::TileWorkList& list) {
  std::vector<TileStep> steps;
  for (const low::TileWorkRef item : context.program->work(list)) {
    switch (item.kind) {
      case low::TileWorkKind::Exchange: {
        auto const row = context.rows->find(low::graph::ExchangePhaseId{item.payload});
        // Precondition: every referenced phase must have a row, unlike lower_work, which returns
        // an error instead.
        assert(row != context.rows->end());
        steps.push_back(exchange_step(row->second, false));
        break;
      }
      case low::TileWorkKind::Kernel:
      case low::TileWorkKind::LocalCopy:
        break;
      case low::TileWorkKind::Repeat: {
        RepeatStep repeat;
        repeat.body = lower_inactive_work(context, item.repeat->body);
        repeat.count = item.repeat->count;
        steps.push_back(std::move(repeat));
        break;
      }
      case low::TileWorkKind::Checkpoint:
        steps.push_back(checkpoint_step(item));
        break;
    }
  }
  return steps;
}

}  // namespace txu_codegen::tile
