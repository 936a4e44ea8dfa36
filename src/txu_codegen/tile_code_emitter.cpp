// The tile code emitter: validation of step lists and their encoding into supervisor words.
#include "txu_codegen/tile_code_emitter.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include <cassert>
#include "txu_exchange/rules.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen {

namespace {

namespace rule = txu_exchange::rule;

// The runtime entry points the emitted code reaches by name through `symbol`. The completion
// symbol is looked up on every emit; the others are looked up only when a step or host phase that
// uses them is emitted. A missing one fails with the missing-runtime-symbol error.
constexpr std::string_view complete_symbol = "zelvor_static_complete";
constexpr std::string_view worker_barrier_symbol = "zelvor_static_worker_barrier";
constexpr std::string_view patch_row_symbol = "zelvor_static_patch_row";
constexpr std::string_view patch_word_symbol = "zelvor_static_patch_word";
constexpr std::string_view sample_cycle_symbol = "zelvor_static_sample_cycle";
constexpr std::string_view copy_u16_symbol = "zelvor_static_copy_u16";
constexpr std::string_view host_run_symbol = "zelvor_static_host_run";
constexpr std::string_view repeat_call_symbol = "zelvor_static_repeat_call";

// Frame words are addressed from the stack pointer: word 0 is the counter, word k + 1 pointer k.
constexpr std::uint32_t open_invocation_frame = 0x22BBFFF8;
// Pushed after the invocation loop exits and before the jump to completion. It pairs with
// `open_invocation_frame`, which emit pushes before storing the invocation counter in frame word
// 0.
constexpr std::uint32_t close_invocation_frame = 0x22BB0008;
// The low 16 bits take the stack adjustment. emit_repeat ORs in `-frame` masked to 16 bits on
// entry and `+frame` on exit; a frame of 16 gives 0xFFF0 and then 0x0010.
constexpr std::uint32_t adjust_stack = 0x22BB0000;
// The word index k goes in the low 12 bits. emit_address also ORs a destination register into bit
// 16 onward, so the same base loads into registers other than 0.
constexpr std::uint32_t load_frame_word = 0x01B0F000;   // register 0 = frame word k
constexpr std::uint32_t store_frame_word = 0x4FB0F000;  // frame word k = register 0
constexpr std::uint32_t load_counter_into_r4 = 0x01B4F000;
// Applied to register 0 after the counter is loaded from frame word 0, before it is stored back.
constexpr std::uint32_t decrement_r0 = 0x2200FFFF;
// emit_add ORs the register number and a chunk of at most `max_add_chunk` into this base.
constexpr std::uint32_t add_immediate = 0x22000000;
// emit_loop_end first pushes this with an empty target as a placeholder, then ORs in the exit
// address shifted right by 2 once that address is known.
constexpr std::uint32_t branch_if_zero = 0x13000000;
// Follows `inactive_exchange_word` for an exchange step this tile does not take part in. The pair
// takes the place of the barrier call and the sync word.
constexpr std::uint32_t inactive_exchange_tail = 0x41800001;
// The checkpoint's breakpoint (0 or 1, as validate_steps checks) is ORed into the low bit.
constexpr std::uint32_t checkpoint_word = 0x41801000;
// Each control word is emitted right after a setzi that loads its value into
// `control_value_register`.
constexpr std::uint32_t control_a0 = 0x438080A0;
constexpr std::uint32_t control_a1 = 0x438080A1;
constexpr std::uint32_t control_a3 = 0x438080A3;
constexpr std::uint32_t control_a4 = 0x438080A4;
constexpr std::uint32_t control_a6 = 0x438080A6;
constexpr std::uint32_t control_a7 = 0x43F080A7;

// The largest word offset of ld32 and st32, and the largest chunk of one pointer advance.
constexpr std::uint32_t max_frame_word = 0xFFF;
// emit_add splits larger amounts into chunks of this size: 0x10000 becomes 0x7FFF, 0x7FFF and 0x2.
constexpr std::uint32_t max_add_chunk = 0x7FFF;

// Shape and content errors are reported as CodegenError::Invalid with a message.
std::unexpected<CodegenError> invalid(std::string text) {
  return std::unexpected<CodegenError>(CodegenError::Invalid{std::move(text)});
}

// An operand out of its encodable range, named by its rule.
std::unexpected<CodegenError> unencodable(std::string_view operand_rule) {
  // Encoding-range failures are wrapped as an exchange schedule error that carries the rule's
  // name, so they are reported with the same rule identifiers txu_exchange uses.
  return std::unexpected<CodegenError>(CodegenError::Exchange{txu_exchange::ExchangeError::Schedule{operand_rule}});
}

// A Slot address is a repeat pointer that the code must load from the repeat frame; any other
// address is Fixed.
bool is_slot(const TileAddress& address) { return address.is<tile_address::Slot>(); }

// Precondition: the address is Fixed. Callers check this first, through is_slot or
// valid_halfword_copy; only the assert checks it here.
std::uint32_t fixed_address(const TileAddress& address) {
  const auto* fixed = address.get_if<tile_address::Fixed>();
  assert(fixed != nullptr);
  return fixed->address;
}

// A copy of half-words from a fixed source to a fixed destination, `arguments` = [count]. The
// runtime routine takes it as a table of (source, destination) pairs, one per half-word.
bool is_halfword_copy(const ComputeStep& step) { return step.symbol == copy_u16_symbol; }

// Only copies of exactly one half-word between fixed addresses qualify. Only these are merged with
// neighbouring copies into one shared table.
bool is_single_halfword_copy(const ComputeStep& step) {
  return is_halfword_copy(step) && step.inputs.size() == 1 && !is_slot(step.inputs[0]) && !is_slot(step.output) &&
         step.arguments.size() == 1 && step.arguments[0] == 1;
}

// `last` is the byte offset of the final half-word. With count 3, last is 4, so source 0x1000
// covers 0x1000, 0x1002 and 0x1004. The bound keeps `source + 2 * i` in emit_halfword_table from
// wrapping past 32 bits. A zero count is rejected, since it would give an empty table.
bool valid_halfword_copy(const ComputeStep& step) {
  if (step.inputs.size() != 1 || is_slot(step.inputs[0]) || is_slot(step.output) || step.arguments.size() != 1) {
    return false;
  }
  std::uint64_t const count = step.arguments[0];
  if (count == 0) return false;
  std::uint64_t const last = 2 * (count - 1);
  return fixed_address(step.inputs[0]) + last <= 0xFFFFFFFFu && fixed_address(step.output) + last <= 0xFFFFFFFFu;
}

// Used by the merging loop in emit_steps. It returns null for any step that is not a single
// half-word copy, which ends the run.
const ComputeStep* single_halfword_copy(const TileStep& step) {
  const auto* compute = step.get_if<ComputeStep>();
  return compute != nullptr && is_single_halfword_copy(*compute) ? compute : nullptr;
}

// Only active exchanges call the barrier, which matches emit_exchange's active branch. It recurses
// into repeat bodies, so emit looks the barrier symbol up even when the barrier is needed only
// inside a repeat.
bool needs_worker_barrier(const TileStep& step) {
  if (const auto* exchange = step.get_if<ExchangeStep>()) return exchange->active && exchange->worker_barrier;
  if (const auto* repeat = step.get_if<RepeatStep>()) {
    return std::ranges::any_of(repeat->body, needs_worker_barrier);
  }
  return false;
}

// A program must end with the return word and begin with the sync word exactly when `leading_sync`
// is set. Neither the inactive word nor the sync word may appear anywhere else.
std::expected<void, CodegenError> validate_exchange(const ExchangeStep& step, bool inside_repeat, bool patches_allowed,
                                                    std::uint32_t repeat_count) {
  const auto& words = step.words;
  bool const boundary_ok = !words.empty() && step.address % 4 == 0 && words.back() == exchange_return_word &&
                           (words.front() == exchange_sync_word) == step.leading_sync &&
                           std::none_of(words.begin() + (step.leading_sync ? 1 : 0), words.end(), [](std::uint32_t w) {
                             return w == inactive_exchange_word || w == exchange_sync_word;
                           });
  if (!boundary_ok) return invalid("exchange phase has an invalid boundary or timed program");
  // A step is active exactly when its program has words beyond its boundary. [sync, return] with
  // leading_sync has 2 words, which is not more than 2, so the step must be inactive. [sync, x,
  // return] must be active.
  if (step.active != (words.size() > 1 + (step.leading_sync ? 1u : 0u))) {
    return invalid("exchange participation does not match timed program");
  }
  // A setup patch needs at least one index and exactly one value per index.
  if (step.setup && (step.setup->indices.empty() || step.setup->indices.size() != step.setup->values.size())) {
    return invalid("exchange setup patch has an invalid shape");
  }
  // Per-iteration patches are allowed only in a repeat body, with one value per iteration
  // (values.size() == repeat_count). The patched word must lie inside the program, and the table
  // must be word-aligned.
  for (const ExchangePatch& patch : step.patches) {
    if (!inside_repeat || !patches_allowed || patch.values.size() != repeat_count || patch.word_index >= words.size() ||
        patch.table_address % 4 != 0) {
      return invalid("exchange patch has invalid shape or address");
    }
  }
  return {};
}

// Caps inputs plus arguments at 7. emit_compute puts the output in r2 and these in r3 onward, so
// they use at most r3..r9.
std::expected<void, CodegenError> validate_compute(const ComputeStep& step, bool inside_repeat,
                                                   std::uint32_t pointer_count) {
  if (step.symbol.empty()) return invalid("compute symbol is empty");
  std::size_t const registers = step.inputs.size() + step.arguments.size();
  if (registers < 1 || registers > 7) {
    return invalid(
        fmt::format("kernel {} needs {} input/argument registers; 1..={} are supported", step.symbol, registers, 7));
  }
  // A Slot is usable only inside a repeat whose pointer list has that index. With 2 pointers,
  // slots 0 and 1 are valid and slot 2 is not.
  auto const unavailable = [&](const TileAddress& address) {
    const auto* slot = address.get_if<tile_address::Slot>();
    return slot != nullptr && (!inside_repeat || slot->slot >= pointer_count);
  };
  if (unavailable(step.output) || std::ranges::any_of(step.inputs, unavailable)) {
    return invalid("compute address refers to an unavailable repeat pointer");
  }
  if (is_halfword_copy(step) && !valid_halfword_copy(step)) {
    return invalid("halfword copy needs one fixed input, a fixed output and a nonzero half-word count");
  }
  return {};
}

// Adds `amount` to `reg` in add-immediate words of at most 0x7FFF each.
void emit_add(TileCode& code, std::uint8_t reg, std::uint32_t amount) {
  // Places the register number twice, shifted by 16 and by 20 (reg * 0x110000 = reg << 20 | reg <<
  // 16).
  std::uint32_t const fields = std::uint32_t{reg} * 0x110000u;
  // An amount of zero emits no words.
  while (amount > 0) {
    std::uint32_t const chunk = std::min(amount, max_add_chunk);
    code.push(add_immediate | fields | chunk);
    amount -= chunk;
  }
}

// The symbol is looked up first, so a missing routine fails before any word is pushed.
std::expected<void, CodegenError> call_symbol(TileCode& code, const SymbolMap& symbols, std::string_view name,
                                              std::uint8_t link) {
  ZELVOR_TRY_ASSIGN(auto const target, symbol(symbols, name));
  return code.call(link, target);
}

// When no sample address is configured, nothing is emitted.
std::expected<void, CodegenError> emit_sample(TileCode& code, const SymbolMap& symbols,
                                              const std::optional<std::uint32_t>& sample) {
  if (!sample) return {};
  return emit_cycle_sample(code, symbols, *sample);
}

// A counted-loop exit: decrement the counter in frame word 0, leave when it reaches zero, else
// jump back to `label`.
std::expected<void, CodegenError> emit_loop_end(EmitContext& context, std::uint32_t label) {
  // Sequence: load frame word 0 into r0, decrement it, store it back, branch to the exit on zero,
  // else jump to `label`. A counter of 3 runs the body three times, with the third decrement
  // reaching zero. validate_steps and emit reject a zero count, so the first decrement always
  // starts from at least 1.
  TileCode& code = context.code;
  code.push(load_frame_word);
  code.push(decrement_r0);
  code.push(store_frame_word);
  std::size_t const placeholder = code.size();
  code.push(branch_if_zero);
  code.jump(label);
  // The exit is the word after the back jump. Its address depends on `code_address` and must fit
  // the 19-bit branch field.
  ZELVOR_TRY_ASSIGN(auto const exit, TileCode::address(code.size(), context.code_address));
  if (!encodable_code_target(exit)) return unencodable(rule::brz_operand);
  code.words[placeholder] = branch_if_zero | exit >> 2;
  return {};
}

// Order: start sample, then the setup patch call, the per-iteration patch calls, the control
// words, participation, the call into the exchange program and the end sample. Last, the program
// and its tables are recorded as rows.
std::expected<void, CodegenError> emit_exchange(EmitContext& context, const ExchangeStep& step,
                                                const StepScope& scope) {
  TileCode& code = context.code;
  const SymbolMap& symbols = *context.symbols;
  ZELVOR_TRY(emit_sample(code, symbols, step.start_sample));

  // Calls the row-patch routine with r2 = program address, r3 = index table, r4 = value table and
  // r5 = entry count.
  if (step.setup) {
    const ExchangeSetupPatch& setup = *step.setup;
    if (setup.values.size() > 0xFFFFFFFFu) return invalid("exchange setup patch is too large");
    ZELVOR_TRY(code.setzi(2, step.address));
    ZELVOR_TRY(code.setzi(3, setup.indices_address));
    ZELVOR_TRY(code.setzi(4, setup.values_address));
    ZELVOR_TRY(code.setzi(5, static_cast<std::uint32_t>(setup.values.size())));
    ZELVOR_TRY(call_symbol(code, symbols, patch_row_symbol, routine_link_register));
  }

  // Each patch calls the word-patch routine with r2 = address of the patched word, r3 = its table,
  // r4 = the current loop counter from frame word 0 and r5 = the repeat count. For example,
  // program 0x4000 with word_index 3 gives r2 = 0x400C.
  if (!step.patches.empty()) {
    if (!scope.inside_repeat) return invalid("exchange patches outside repeat");
    ZELVOR_TRY_ASSIGN(auto const patch_word, symbol(symbols, patch_word_symbol));
    // The routine's address is checked once before the loop rather than per patch.
    if (!encodable_code_target(patch_word)) return unencodable(rule::call_operand);
    for (const ExchangePatch& patch : step.patches) {
      if (patch.word_index > 0x3FFFFFFFu) return invalid("exchange patch offset overflow");
      std::uint64_t const word_address = std::uint64_t{step.address} + 4ull * patch.word_index;
      if (word_address > 0xFFFFFFFFu) return invalid("exchange patch address overflow");
      ZELVOR_TRY(code.setzi(2, static_cast<std::uint32_t>(word_address)));
      ZELVOR_TRY(code.setzi(3, patch.table_address));
      code.push(load_counter_into_r4);
      ZELVOR_TRY(code.setzi(5, scope.repeat_count));
      ZELVOR_TRY(code.call(routine_link_register, patch_word));
    }
  }

  // Every control word except a7 needs its value in `control_value_register` just before it.
  auto const control = [&](std::uint32_t value, std::uint32_t word) -> std::expected<void, CodegenError> {
    ZELVOR_TRY(code.setzi(control_value_register, value));
    code.push(word);
    return {};
  };
  // a4 and a7 bracket the other control words unless both are omitted. a3 is emitted only when
  // nonzero; a0 and a1 only when present.
  if (!step.omit_a4_a7) ZELVOR_TRY(control(step.control_a4, control_a4));
  if (step.control_a0) ZELVOR_TRY(control(*step.control_a0, control_a0));
  if (step.control_a3 != 0) ZELVOR_TRY(control(step.control_a3, control_a3));
  if (step.control_a1) ZELVOR_TRY(control(*step.control_a1, control_a1));
  if (!step.omit_a4_a7) code.push(control_a7);

  // An inactive step still runs its (boundary-only) program below, so its control words and call
  // happen like an active step's.
  if (!step.active) {
    code.push(inactive_exchange_word);
    code.push(inactive_exchange_tail);
  } else {
    if (step.worker_barrier) {
      assert(context.worker_barrier.has_value());
      ZELVOR_TRY(code.call(barrier_link_register, *context.worker_barrier));
    }
    // When there is no explicit a6, it defaults to 1 only for programs without a leading sync. The
    // sync word is pushed here only when the program does not begin with one itself.
    if (step.control_a6) {
      ZELVOR_TRY(control(*step.control_a6, control_a6));
    } else if (!step.leading_sync) {
      ZELVOR_TRY(control(1, control_a6));
    }
    if (!step.leading_sync) code.push(exchange_sync_word);
  }

  // The exchange program is entered with the kernel link register; validation guaranteed that it
  // ends with the return word.
  ZELVOR_TRY(code.call(kernel_link_register, step.address));
  ZELVOR_TRY(emit_sample(code, symbols, step.end_sample));

  // These words must be placed at their addresses for the code to work. Duplicates from repeated
  // references are collapsed by merge_rows in emit.
  context.rows.push_back({step.words, step.address});
  if (step.setup) {
    context.rows.push_back({step.setup->indices, step.setup->indices_address});
    context.rows.push_back({step.setup->values, step.setup->values_address});
  }
  for (const ExchangePatch& patch : step.patches) context.rows.push_back({patch.values, patch.table_address});
  return {};
}

// One call of the half-word copy routine for `steps` (single copies, or one counted copy), with the
// (source, destination) table inline after the call word.
std::expected<void, CodegenError> emit_halfword_table(EmitContext& context, std::span<const TileStep> steps) {
  // `steps` is either a run of single copies or one counted copy. Example: one copy with count 3,
  // source 0x1000 and destination 0x2000 gives r4 = 3, the call, then 0x1000, 0x2000, 0x1002,
  // 0x2002, 0x1004, 0x2004. Only the first step's start sample and the last step's end sample are
  // emitted; emit_steps ends a run at any sample in between.
  TileCode& code = context.code;
  const auto& first = *steps.front().get_if<ComputeStep>();
  const auto& last = *steps.back().get_if<ComputeStep>();
  ZELVOR_TRY(emit_sample(code, *context.symbols, first.start_sample));
  std::uint64_t const entries = steps.size() == 1 ? first.arguments[0] : steps.size();
  if (entries > 0xFFFFFFFFu) return invalid("halfword copy table is too large");
  ZELVOR_TRY(code.setzi(4, static_cast<std::uint32_t>(entries)));
  ZELVOR_TRY(call_symbol(code, *context.symbols, copy_u16_symbol, kernel_link_register));
  if (steps.size() == 1) {
    std::uint32_t const source = fixed_address(first.inputs[0]);
    std::uint32_t const destination = fixed_address(first.output);
    // The table is emitted inline after the call word, so the routine must return past it; its
    // length is fixed by r4.
    for (std::uint32_t i = 0; i < entries; ++i) {
      code.push(source + 2 * i);
      code.push(destination + 2 * i);
    }
  } else {
    for (const TileStep& step : steps) {
      const auto& copy = *step.get_if<ComputeStep>();
      code.push(fixed_address(copy.inputs[0]));
      code.push(fixed_address(copy.output));
    }
  }
  return emit_sample(code, *context.symbols, last.end_sample);
}

// Register layout: r2 = output, r3 onward = inputs, then the arguments. A missing kernel symbol is
// reported with the tile number instead of the runtime-symbol error.
std::expected<void, CodegenError> emit_compute(EmitContext& context, const ComputeStep& step, const StepScope& scope) {
  TileCode& code = context.code;
  ZELVOR_TRY(emit_sample(code, *context.symbols, step.start_sample));
  if (step.inputs.size() > 255) return invalid("kernel input count exceeds u8");
  if (step.inputs.size() > 252) return invalid("kernel input register overflow");
  if (step.arguments.size() > 256) return invalid("kernel argument count exceeds u8");
  ZELVOR_TRY(emit_address(code, 2, step.output, scope.inside_repeat, scope.pointer_count));
  // Example: 2 inputs and 1 argument give inputs in r3 and r4 and the argument in r5.
  std::uint32_t reg = 3;
  for (const TileAddress& input : step.inputs) {
    ZELVOR_TRY(emit_address(code, static_cast<std::uint8_t>(reg++), input, scope.inside_repeat, scope.pointer_count));
  }
  for (std::uint32_t const argument : step.arguments) {
    if (reg > 255) return unencodable(rule::setzi_operand);
    ZELVOR_TRY(code.setzi(static_cast<std::uint8_t>(reg++), argument));
  }
  auto const target = context.symbols->find(step.symbol);
  if (target == context.symbols->end()) {
    return invalid(fmt::format("tile {} references missing kernel symbol {}", context.tile, step.symbol));
  }
  ZELVOR_TRY(code.call(kernel_link_register, target->second));
  return emit_sample(code, *context.symbols, step.end_sample);
}

// The frame holds the counter plus one word per pointer, rounded up to 8 bytes. 0 pointers give 8;
// 2 or 3 pointers give 16; 4 pointers give 24.
std::expected<void, CodegenError> emit_repeat(EmitContext& context, const RepeatStep& step) {
  TileCode& code = context.code;
  ZELVOR_TRY(emit_sample(code, *context.symbols, step.start_sample));
  std::uint64_t const pointers = step.pointers.size();
  std::uint64_t const frame = (4 + 4 * pointers + 7) / 8 * 8;
  if (frame > 0x7FFFFFFFu) return invalid("repeat frame is too large");
  // On entry, −frame fits down to −0x8000. On exit, +frame must be at most 0x7FFF, so a frame of
  // exactly 0x8000 passes here and fails after the body.
  if (frame > 0x8000u) return unencodable(rule::add_immediate_operand);
  code.push(adjust_stack | (static_cast<std::uint32_t>(-frame) & 0xFFFFu));
  // The counter goes into frame word 0 and pointer k's initial value into word k + 1, which is the
  // layout that emit_address and emit_loop_end read.
  ZELVOR_TRY(code.setzi(scratch_register, step.count));
  code.push(store_frame_word);
  for (std::uint32_t k = 0; k < pointers; ++k) {
    ZELVOR_TRY(code.setzi(scratch_register, step.pointers[k].initial));
    if (k >= max_frame_word) return unencodable(rule::st32_operand);
    code.push(store_frame_word | (k + 1));
  }
  // The label is the first body word, so the frame setup above runs once and each iteration
  // restarts here.
  ZELVOR_TRY_ASSIGN(auto const label, TileCode::address(code.size(), context.code_address));

  // The body sees this repeat's pointers and count; patches are allowed only here.
  StepScope const body_scope{.inside_repeat = true,
                             .pointer_count = static_cast<std::uint32_t>(pointers),
                             .patches_allowed = true,
                             .repeat_count = step.count};
  ZELVOR_TRY(emit_steps(context, step.body, body_scope));

  // After each pass, every pointer is advanced by its stride before the counter test. On iteration
  // n (0-based) the body sees initial + n × stride.
  for (std::uint32_t k = 0; k < pointers; ++k) {
    if (k >= max_frame_word) return unencodable(rule::ld32_operand);
    code.push(load_frame_word | (k + 1));
    emit_add(code, scratch_register, step.pointers[k].stride);
    code.push(store_frame_word | (k + 1));
  }
  ZELVOR_TRY(emit_loop_end(context, label));
  if (frame == 0x8000u) return unencodable(rule::add_immediate_operand);
  code.push(adjust_stack | static_cast<std::uint32_t>(frame));
  return emit_sample(code, *context.symbols, step.end_sample);
}

}  // namespace

// Looks at any depth of repeat bodies; an inactive exchange does not count.
bool active_exchange(const TileStep& step) {
  if (const auto* exchange = step.get_if<ExchangeStep>()) return exchange->active;
  if (const auto* repeat = step.get_if<RepeatStep>()) return std::ranges::any_of(repeat->body, active_exchange);
  return false;
}

// Called once on the whole program before any code is emitted, so a failure leaves no partial
// code. The top level starts with no repeat, no pointers and no patches.
std::expected<void, CodegenError> validate_steps(std::span<const TileStep> steps, bool inside_repeat,
                                                 std::uint32_t pointer_count, bool patches_allowed,
                                                 std::uint32_t repeat_count) {
  using Checked = std::expected<void, CodegenError>;
  for (const TileStep& step : steps) {
    ZELVOR_TRY(step.visit(
        [&](const ExchangeStep& exchange) -> Checked {
          return validate_exchange(exchange, inside_repeat, patches_allowed, repeat_count);
        },
        [&](const ComputeStep& compute) -> Checked { return validate_compute(compute, inside_repeat, pointer_count); },
        [&](const RepeatStep& repeat) -> Checked {
          // Only one repeat level is accepted, so a body's frame word 0 is always its own repeat's
          // counter.
          if (inside_repeat) return invalid("nested finalized repeats are not yet supported");
          if (repeat.count == 0) return invalid("repeat count must be nonzero");
          return validate_steps(repeat.body, true, static_cast<std::uint32_t>(repeat.pointers.size()), true,
                                repeat.count);
        },
        [](const CheckpointStep& checkpoint) -> Checked {
          // The breakpoint is ORed into `checkpoint_word`, so values above 1 would spill into
          // other bits.
          if (checkpoint.breakpoint > 1) return invalid("checkpoint breakpoint must be zero or one");
          return {};
        }));
  }
  return {};
}

std::expected<void, CodegenError> emit_steps(EmitContext& context, std::span<const TileStep> steps,
                                             const StepScope& scope) {
  // Each case emits the step at `i` and says how many steps it took: a run of single halfword copies
  // becomes one table.
  using Emitted = std::expected<std::size_t, CodegenError>;
  // `i` advances by the count each case returns; a merged copy run consumes several steps at once.
  std::size_t i = 0;
  while (i < steps.size()) {
    Emitted const emitted = steps[i].visit(
        [&](const ExchangeStep& exchange) -> Emitted {
          ZELVOR_TRY(emit_exchange(context, exchange, scope));
          return 1;
        },
        [&](const ComputeStep& compute) -> Emitted {
          // The run grows while the previous copy has no end sample and the next one is a single
          // copy without a start sample. Three sample-free single copies become one table with 3
          // entries.
          if (is_single_halfword_copy(compute)) {
            std::size_t end = i + 1;
            while (end < steps.size()) {
              const ComputeStep* next = single_halfword_copy(steps[end]);
              if (steps[end - 1].get_if<ComputeStep>()->end_sample || next == nullptr || next->start_sample) break;
              ++end;
            }
            ZELVOR_TRY(emit_halfword_table(context, steps.subspan(i, end - i)));
            return end - i;
          }
          // A counted copy gets its own table. Every other compute step becomes a register-loading
          // kernel call.
          if (is_halfword_copy(compute) && valid_halfword_copy(compute)) {
            ZELVOR_TRY(emit_halfword_table(context, steps.subspan(i, 1)));
          } else {
            ZELVOR_TRY(emit_compute(context, compute, scope));
          }
          return 1;
        },
        [&](const RepeatStep& repeat) -> Emitted {
          ZELVOR_TRY(emit_repeat(context, repeat));
          return 1;
        },
        [&](const CheckpointStep& checkpoint) -> Emitted {
          context.code.push(checkpoint_word | checkpoint.breakpoint);
          return 1;
        });
    // The first failing step stops the list, and its error is returned as is.
    if (!emitted) return std::unexpected(emitted.error());
    i += *emitted;
  }
  return {};
}

// A Fixed address is loaded with setzi. A Slot loads frame word slot + 1, then adds the slot's
// offset. Slot 0 with offset 8 loads frame word 1 into `reg`, then adds 8.
std::expected<void, CodegenError> emit_address(TileCode& code, std::uint8_t reg, const TileAddress& address,
                                               bool inside_repeat, std::uint32_t pointer_count) {
  if (const auto* fixed = address.get_if<tile_address::Fixed>()) return code.setzi(reg, fixed->address);
  const auto& slot = *address.get_if<tile_address::Slot>();
  if (!inside_repeat) return invalid("repeat pointer used outside repeat body");
  if (slot.slot >= pointer_count) return invalid("repeat pointer index is out of range");
  std::uint32_t const word = std::uint32_t{slot.slot} + 1;
  // The frame-load encoding takes only word indices up to 0xFFF and registers up to 15.
  if (word > max_frame_word || reg > 15) return unencodable(rule::ld32_operand);
  code.push(load_frame_word | std::uint32_t{reg} << 16 | word);
  emit_add(code, reg, slot.offset);
  return {};
}

// Each routine's symbol is looked up only when some phase needs it. Inactive phases merge
// regardless of value, using the first phase's value; active phases merge only with an equal
// value. [inactive 5, inactive 7, active 1, active 1, active 2] gives three calls: repeat with r2
// = 2 and r3 = 5; host run with r2 = 2 and r4 = 1; host run with r2 = 1 and r4 = 2.
std::expected<void, CodegenError> emit_host_phases(TileCode& code, const SymbolMap& symbols,
                                                   std::span<const HostPhase> phases) {
  if (phases.empty()) return {};
  std::optional<std::uint32_t> repeat_call;
  std::optional<std::uint32_t> host_run;
  if (std::ranges::any_of(phases, [](const HostPhase& p) { return !p.active; })) {
    ZELVOR_TRY_ASSIGN(auto const found, symbol(symbols, repeat_call_symbol));
    repeat_call = found;
  }
  if (std::ranges::any_of(phases, [](const HostPhase& p) { return p.active; })) {
    ZELVOR_TRY_ASSIGN(auto const found, symbol(symbols, host_run_symbol));
    host_run = found;
  }
  std::size_t i = 0;
  while (i < phases.size()) {
    const HostPhase& first = phases[i];
    std::size_t end = i + 1;
    while (end < phases.size() && phases[end].active == first.active &&
           (!first.active || phases[end].value == first.value)) {
      ++end;
    }
    std::size_t const length = end - i;
    if (length > 0xFFFFFFFFu) return invalid("host run overflow");
    ZELVOR_TRY(code.setzi(2, static_cast<std::uint32_t>(length)));
    if (!first.active) {
      ZELVOR_TRY(code.setzi(3, first.value));
      ZELVOR_TRY(code.call(routine_link_register, *repeat_call));
    } else {
      // An active run uses the first phase's run table in r3.
      if (!first.run_table) return invalid("active host phase has no run table");
      ZELVOR_TRY(code.setzi(3, *first.run_table));
      ZELVOR_TRY(code.setzi(4, first.value));
      ZELVOR_TRY(code.call(routine_link_register, *host_run));
    }
    i = end;
  }
  return {};
}

// r2 carries the sample address, and the routine is called with the kernel link register.
std::expected<void, CodegenError> emit_cycle_sample(TileCode& code, const SymbolMap& symbols,
                                                    std::uint32_t sample_address) {
  ZELVOR_TRY(code.setzi(2, sample_address));
  return call_symbol(code, symbols, sample_cycle_symbol, kernel_link_register);
}

namespace {

// Merges rows placed at one address (equal words collapse, different words fail) and sorts them.
std::expected<std::vector<PlacedExchangeRow>, CodegenError> merge_rows(std::vector<PlacedExchangeRow> rows) {
  // The stable sort keeps first-recorded order among equal addresses, and a later identical row at
  // the same address is dropped. The result is ascending with each address once, as
  // GeneratedProgram promises.
  std::ranges::stable_sort(rows, {}, &PlacedExchangeRow::address);
  std::vector<PlacedExchangeRow> merged;
  merged.reserve(rows.size());
  for (PlacedExchangeRow& row : rows) {
    if (!merged.empty() && merged.back().address == row.address) {
      if (merged.back().words != row.words) return invalid("different exchange rows share an address");
      continue;
    }
    merged.push_back(std::move(row));
  }
  return merged;
}

}  // namespace

// Everything is validated and the completion symbol found before any word is emitted. Layout:
// prologue once; the invocation frame when invocations > 1; the loop label; then before-phases,
// start sample, steps, end sample and after-phases; the loop end and frame close; last, the jump
// to completion.
std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolMap& symbols,
                                                   const HostProgram& host, const EmitOptions& options) {
  if (options.invocations == 0) return invalid("invocation count must be nonzero");
  ZELVOR_TRY(validate_steps(program.steps, false, 0, false, 0));
  ZELVOR_TRY_ASSIGN(auto const complete, symbol(symbols, complete_symbol));

  EmitContext context;
  context.symbols = &symbols;
  context.code_address = options.code_address;
  context.tile = program.tile;
  TileCode& code = context.code;

  ZELVOR_TRY(emit_host_phases(code, symbols, host.prologue));
  // The invocation counter uses frame word 0, like a repeat's counter. With one invocation, no
  // frame or loop is emitted.
  if (options.invocations != 1) {
    code.push(open_invocation_frame);
    ZELVOR_TRY(code.setzi(scratch_register, options.invocations));
    code.push(store_frame_word);
  }
  // The label sits after the prologue and frame setup, so each invocation repeats only the part
  // from the before-phases to the after-phases.
  ZELVOR_TRY_ASSIGN(auto const label, TileCode::address(code.size(), options.code_address));
  ZELVOR_TRY(emit_host_phases(code, symbols, host.before));
  ZELVOR_TRY(emit_sample(code, symbols, options.start_sample));
  // The barrier address is looked up once and shared by every exchange that calls it.
  if (std::ranges::any_of(program.steps, needs_worker_barrier)) {
    ZELVOR_TRY_ASSIGN(auto const barrier, symbol(symbols, worker_barrier_symbol));
    context.worker_barrier = barrier;
  }
  // The default scope is the top level: no repeat, no pointers, no patches.
  ZELVOR_TRY(emit_steps(context, program.steps, StepScope{}));
  ZELVOR_TRY(emit_sample(code, symbols, options.end_sample));
  ZELVOR_TRY(emit_host_phases(code, symbols, host.after));

  if (options.invocations == 1) {
    code.jump(complete);
  } else {
    ZELVOR_TRY(emit_loop_end(context, label));
    code.push(close_invocation_frame);
    code.jump(complete);
  }

  // Rows are merged once, after all steps are emitted, so duplicates from different steps are
  // caught together.
  ZELVOR_TRY_ASSIGN(auto rows, merge_rows(std::move(context.rows)));
  return GeneratedProgram{code.bytes(), std::move(rows)};
}

}  // namespace txu_codegen
