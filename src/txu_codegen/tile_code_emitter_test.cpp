// The tile code emitter: golden words of the smallest programs, loops, patches and host phases
// checked by running the code in the test interpreter, validation and row merging.
#include "txu_codegen/tile_code_emitter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "txu_codegen/testing/tile_interpreter.hpp"

namespace txu_codegen {
namespace {

using testing::calls_of;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::interpret;
using testing::trace_names;

// The address every test emits at and the interpreter in run starts from; the completion, barrier,
// copy and kernel addresses below are the values runtime_symbols maps those names to, so golden
// words and call_word targets can refer to them.
constexpr std::uint32_t code_address = 0x60000;
constexpr std::uint32_t complete = 0x4D000;
constexpr std::uint32_t barrier = 0x4D010;
constexpr std::uint32_t copy_u16 = 0x4D050;
constexpr std::uint32_t gemm = 0x4E000;

// The default symbol table for emit_ok, emit_failure and run; tests that need a missing or moved
// symbol copy this map and edit the copy.
SymbolMap runtime_symbols() {
  return {
      {"zelvor_static_complete", complete},
      {"zelvor_static_worker_barrier", barrier},
      {"zelvor_static_patch_row", 0x4D020},
      {"zelvor_static_patch_word", 0x4D030},
      {"zelvor_static_sample_cycle", 0x4D040},
      {"zelvor_static_copy_u16", copy_u16},
      {"zelvor_static_host_run", 0x4D060},
      {"zelvor_static_repeat_call", 0x4D070},
      {"gemm", gemm},
  };
}

// Reassembles the code bytes into 32-bit words, low byte first, and drops any trailing bytes short
// of a whole word because size / 4 rounds down.
std::vector<std::uint32_t> words_of(const GeneratedProgram& program) {
  std::vector<std::uint32_t> words(program.code.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // For bytes 44 33 22 11 the loop reads offset 3 first, so after three more shifts the word is
    // 0x11223344.
    for (int b = 3; b >= 0; --b) words[i] = words[i] << 8 | program.code[4 * i + static_cast<std::size_t>(b)];
  }
  return words;
}

// Only the code address and invocation count are set; every other option keeps its EmitOptions
// default.
EmitOptions at(std::uint32_t address, std::uint32_t invocations = 1) {
  EmitOptions options;
  options.code_address = address;
  options.invocations = invocations;
  return options;
}

// Emits the steps as tile 7 and, if emission fails, records a test failure with the emitter's
// message and returns an empty program so the calling test can go on.
GeneratedProgram emit_ok(const std::vector<TileStep>& steps, EmitOptions options = at(code_address),
                         const HostProgram& host = {}, const SymbolMap& symbols = runtime_symbols()) {
  auto result = emit(TileProgram{steps, 7}, symbols, host, options);
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  return result ? *result : GeneratedProgram{};
}

// The mirror of emit_ok: it records a failure when emission succeeds and then returns an empty
// string, so an EXPECT_EQ against an expected message also fails.
std::string emit_failure(const std::vector<TileStep>& steps, EmitOptions options = at(code_address),
                         const HostProgram& host = {}, const SymbolMap& symbols = runtime_symbols()) {
  auto result = emit(TileProgram{steps, 7}, symbols, host, options);
  EXPECT_FALSE(result);
  return result ? "" : result.error().message();
}

// Always interprets from code_address with the default symbols, whatever address or map the
// program was emitted with; a failed run is recorded and an empty trace returned.
testing::Trace run(const GeneratedProgram& program) {
  auto trace = interpret(program, runtime_symbols(), code_address);
  EXPECT_TRUE(trace) << (trace ? "" : trace.error());
  return trace ? *trace : testing::Trace{};
}

// Builds a call step with no samples; the output, the inputs and then the scalar arguments are
// passed in registers from 2 upward, as the pointer test's register checks show.
ComputeStep compute(std::string symbol, TileAddress output, std::vector<TileAddress> inputs,
                    std::vector<std::uint32_t> arguments = {}) {
  ComputeStep step;
  step.symbol = std::move(symbol);
  step.output = output;
  step.inputs = std::move(inputs);
  step.arguments = std::move(arguments);
  return step;
}

ComputeStep kernel(TileAddress output, std::vector<TileAddress> inputs, std::vector<std::uint32_t> arguments = {}) {
  return compute("gemm", output, std::move(inputs), std::move(arguments));
}

RepeatStep repeat(std::vector<RepeatPointer> pointers, std::vector<TileStep> body, std::uint32_t count) {
  RepeatStep step;
  step.pointers = std::move(pointers);
  step.body = std::move(body);
  step.count = count;
  return step;
}

CheckpointStep checkpoint(std::uint8_t breakpoint) {
  CheckpointStep step;
  step.breakpoint = breakpoint;
  return step;
}

// Derives the flags from the words: {sync, X, return} gives leading_sync and, with three words
// against a limit of two, active; {return} alone gives 1 > 1, so idle. The words must not be empty
// because front is read first.
ExchangeStep exchange(std::vector<std::uint32_t> words, std::uint32_t address) {
  ExchangeStep step;
  step.leading_sync = words.front() == exchange_sync_word;
  step.active = words.size() > 1 + (step.leading_sync ? 1u : 0u);
  step.words = std::move(words);
  step.address = address;
  return step;
}

// A copy of `count` half-words between two fixed addresses, with the count as the routine's only
// scalar argument.
ComputeStep halfword_copy(std::uint32_t source, std::uint32_t destination, std::uint32_t count = 1) {
  return compute("zelvor_static_copy_u16", TileAddress::fixed(destination), {TileAddress::fixed(source)}, {count});
}

// Builds a call word with the link register at bit 20 and the aligned target divided by four:
// call_word(7, 0x4D010) is 0x18000000 | 0x700000 | 0x13404 = 0x18713404.
std::uint32_t call_word(std::uint32_t link, std::uint32_t target) { return 0x18000000u | link << 20 | target >> 2; }

TEST(Emit, NoStepsIsJustTheJumpToCompletion) {
  auto const program = emit_ok({});
  // With no steps the program is only the two-word jump to zelvor_static_complete, and no exchange
  // rows are placed.
  EXPECT_THAT(words_of(program), ElementsAre(0x1904D000u, 0x43000000u));
  EXPECT_TRUE(program.rows.empty());

  SymbolMap far = runtime_symbols();
  // Moving the completion routine to 0x107F00 makes the same jump take four words instead of two.
  far["zelvor_static_complete"] = 0x107F00;
  EXPECT_THAT(words_of(emit_ok({}, at(code_address), {}, far)),
              ElementsAre(0x19000107u, 0x4200A00Cu, 0x22000F00u, 0x43000000u));
}

TEST(Emit, InvocationsRunTheStepsThatManyTimes) {
  auto const program =
      emit_ok({kernel(TileAddress::fixed(0x70000), {TileAddress::fixed(0x71000)})}, at(code_address, 3));
  auto const words = words_of(program);
  // With three invocations the steps sit in a loop whose first three words are pinned here.
  EXPECT_THAT(std::vector(words.begin(), words.begin() + 3), ElementsAre(0x22BBFFF8u, 0x19000003u, 0x4FB0F000u));
  auto const trace = run(program);
  EXPECT_EQ(calls_of(trace, "gemm").size(), 3u);
  EXPECT_EQ(trace.memory.at(0x5C000 - 8), 0u);  // the counter ran down
}

TEST(Emit, InvalidOptionsAndMissingSymbols) {
  // A zero invocation count is rejected before any code is produced.
  EXPECT_EQ(emit_failure({}, at(code_address, 0)), "invalid tile program: invocation count must be nonzero");
  SymbolMap symbols = runtime_symbols();
  symbols.erase("zelvor_static_complete");
  EXPECT_EQ(emit_failure({}, at(code_address), {}, symbols),
            "invalid tile program: missing runtime symbol zelvor_static_complete");
  ComputeStep missing = kernel(TileAddress::fixed(0x70000), {TileAddress::fixed(0x71000)});
  missing.symbol = "gelu";
  // The message names tile 7 because both helpers always emit TileProgram{steps, 7}.
  EXPECT_EQ(emit_failure({missing}), "invalid tile program: tile 7 references missing kernel symbol gelu");
  // A program at 0x200000 cannot be called, since calls only encode aligned targets below 2 MiB,
  // and the encoder's error comes through under the exchange prefix.
  EXPECT_EQ(emit_failure({exchange({0x12345678, exchange_return_word}, 0x200000)}),
            "exchange encoding failed: exchange schedule is not encodable: call operand");
  // The loop exit of a second invocation would lie beyond the branch range.
  EXPECT_EQ(emit_failure({}, at(0x1FFFF0, 2)),
            "exchange encoding failed: exchange schedule is not encodable: brz operand");
}

TEST(Emit, ActiveExchangeWithSetupAndControls) {
  ExchangeStep step = exchange({0x12345678, 0x23456789, exchange_return_word}, 0x70000);
  // The setup rewrites words 0 and 1 of the row with 5 and 6, taking its index table from 0x71000
  // and its value table from 0x71010.
  step.setup = ExchangeSetupPatch{{0, 1}, 0x71000, {5, 6}, 0x71010};
  step.control_a4 = 0x1234;
  step.control_a0 = 3;
  step.control_a1 = 4;
  step.control_a3 = 1;
  step.start_sample = 0x72000;
  step.end_sample = 0x72004;
  auto const program = emit_ok({step});
  auto const trace = run(program);
  // 0x1234 shows as a4=4660, the controls come in the order a4, a0, a3, a1, a7 although they were
  // set in another order, and with no leading sync in the words the emitter itself issues a6=1 and
  // sync after the barrier.
  EXPECT_THAT(trace_names(trace), ElementsAre("zelvor_static_sample_cycle", "zelvor_static_patch_row", "a4=4660",
                                              "a0=3", "a3=1", "a1=4", "a7", "zelvor_static_worker_barrier", "a6=1",
                                              "sync", "exchange 0x70000", "zelvor_static_sample_cycle"));
  const auto& patch_row = trace.entries[1].registers;
  // The patch-row call receives the row address, the index table, the value table and the count of
  // rewritten words, 2, in registers 2 to 5.
  EXPECT_THAT(std::vector(patch_row.begin() + 2, patch_row.begin() + 6), ElementsAre(0x70000u, 0x71000u, 0x71010u, 2u));
  // The start sample address goes in register 2 of the first sample call; the end sample gives the
  // last call.
  EXPECT_EQ(trace.entries[0].registers[2], 0x72000u);
  EXPECT_EQ(trace.memory.at(0x70000), 5u);  // the interpreter applied the setup patch
  // Besides the exchange program, the setup's index and value tables are placed as rows of their
  // own, in that order.
  EXPECT_THAT(program.rows, ElementsAre(PlacedExchangeRow{{0x12345678, 0x23456789, exchange_return_word}, 0x70000},
                                        PlacedExchangeRow{{0, 1}, 0x71000}, PlacedExchangeRow{{5, 6}, 0x71010}));
}

TEST(Emit, ExchangeSynchronisationForms) {
  // Leading sync without an 0xA6 value: the program is called right after the barrier.
  ExchangeStep leading = exchange({exchange_sync_word, 0x12345678, exchange_return_word}, 0x70000);
  leading.omit_a4_a7 = true;
  // With omit_a4_a7 no control words are emitted, so the barrier call and the exchange call are
  // the first two words.
  auto const words = words_of(emit_ok({leading}));
  EXPECT_THAT(std::vector(words.begin(), words.begin() + 2),
              ElementsAre(call_word(7, barrier), call_word(10, 0x70000)));

  ExchangeStep explicit_a6 = leading;
  explicit_a6.control_a6 = 9;
  EXPECT_THAT(trace_names(run(emit_ok({explicit_a6}))),
              ElementsAre("zelvor_static_worker_barrier", "a6=9", "exchange 0x70000"));

  // Without the barrier flag, no barrier call and no need for the routine.
  ExchangeStep no_barrier = exchange({0x12345678, exchange_return_word}, 0x70000);
  no_barrier.worker_barrier = false;
  no_barrier.omit_a4_a7 = true;
  SymbolMap symbols = runtime_symbols();
  symbols.erase("zelvor_static_worker_barrier");
  // With the barrier flag off and its symbol removed, emission still succeeds, so the barrier
  // symbol is only needed when a barrier is emitted.
  auto const program = emit_ok({no_barrier}, at(code_address), {}, symbols);
  EXPECT_THAT(trace_names(run(program)), ElementsAre("a6=1", "sync", "exchange 0x70000"));

  ExchangeStep idle = exchange({exchange_return_word}, 0x70100);
  // An idle step gets no barrier and issues the inactive form where an active one has sync; a4 is
  // still issued, as 0, because omit_a4_a7 is false.
  EXPECT_THAT(trace_names(run(emit_ok({idle}))), ElementsAre("a4=0", "a7", "inactive", "exchange 0x70100"));
}

TEST(Emit, RepeatFrameSizes) {
  // Pins the repeat frame's opening and closing words for zero, three and four pointers.
  for (auto [pointers, open, close] :
       {std::tuple{0u, 0x22BBFFF8u, 0x22BB0008u}, std::tuple{3u, 0x22BBFFF0u, 0x22BB0010u},
        std::tuple{4u, 0x22BBFFE8u, 0x22BB0018u}}) {
    auto const words = words_of(emit_ok({repeat(std::vector<RepeatPointer>(pointers), {}, 2)}));
    EXPECT_EQ(words.front(), open) << pointers;
    // The closing word is third from the end because each program ends with the two-word
    // completion jump, as the copy tests' golden words show.
    EXPECT_EQ(words[words.size() - 3], close) << pointers;
  }
}

TEST(Emit, RepeatPointersAdvanceByTheirStrides) {
  auto const program = emit_ok(
      {repeat({{0x60000, 0x10000}, {0x70000, 8}, {0x80000, 0}},
              {kernel(TileAddress::slot(0, 4), {TileAddress::slot(1), TileAddress::slot(2, 0x9000)}, {17})}, 4)});
  auto const words = words_of(program);
  std::array<std::uint32_t, 3> const stride_words = {0x22007FFF, 0x22007FFF, 0x22000002};
  // The three stride words must appear back to back somewhere in the program, wherever the loop is
  // placed.
  EXPECT_NE(std::search(words.begin(), words.end(), stride_words.begin(), stride_words.end()), words.end());
  auto const calls = calls_of(run(program), "gemm");
  ASSERT_EQ(calls.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Slot 0 plus offset 4: iteration 2 gives 0x60000 + 2 * 0x10000 + 4 = 0x80004.
    EXPECT_EQ(calls[i].registers[2], 0x60000 + i * 0x10000 + 4);
    EXPECT_EQ(calls[i].registers[3], 0x70000 + i * 8);
    // Stride 0 keeps slot 2 fixed, so this input is 0x80000 + 0x9000 = 0x89000 in every iteration.
    EXPECT_EQ(calls[i].registers[4], 0x80000u + 0x9000);
    // The scalar argument 17 follows the output and the two inputs, so it lands in register 5.
    EXPECT_EQ(calls[i].registers[5], 17u);
  }
}

TEST(Emit, SlotWithoutOffsetAddsNothing) {
  TileCode code;
  // The last two arguments say whether the address is inside a repeat and how many pointers that
  // repeat has, as the two failures below show.
  ASSERT_TRUE(emit_address(code, 3, TileAddress::slot(1), true, 2));
  ASSERT_TRUE(emit_address(code, 4, TileAddress::slot(0, 0x8000), true, 2));
  // The offset-free slot takes one word, while offset 0x8000 adds two more, four words in all.
  EXPECT_THAT(code.words, ElementsAre(0x01B3F002u, 0x01B4F001u, 0x22447FFFu, 0x22440001u));
  // With two pointers only slots 0 and 1 exist.
  EXPECT_EQ(emit_address(code, 3, TileAddress::slot(2), true, 2).error().message(),
            "invalid tile program: repeat pointer index is out of range");
  EXPECT_EQ(emit_address(code, 3, TileAddress::slot(0), false, 0).error().message(),
            "invalid tile program: repeat pointer used outside repeat body");
}

TEST(Emit, PatchWordSeesTheCounterRunDown) {
  ExchangeStep step = exchange({0x12345678, 0x11111111, exchange_return_word}, 0x70000);
  // The patch rewrites word 1 of the program with 10, 20 and 30 over the three iterations.
  step.patches = {ExchangePatch{{10, 20, 30}, 0x71000, 1}};
  auto const program = emit_ok({repeat({}, {step}, 3)});
  auto const trace = run(program);
  auto const patches = calls_of(trace, "zelvor_static_patch_word");
  ASSERT_EQ(patches.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Word 1 of a program placed at 0x70000 lies at 0x70000 + 4 = 0x70004.
    EXPECT_EQ(patches[i].registers[2], 0x70004u);
    EXPECT_EQ(patches[i].registers[3], 0x71000u);
    // The routine receives the loop counter as it runs down, 3, 2, 1, together with the repeat
    // count 3, rather than an iteration index.
    EXPECT_EQ(patches[i].registers[4], 3 - i);
    EXPECT_EQ(patches[i].registers[5], 3u);
  }
  // After the last iteration the word holds the third value, 30.
  EXPECT_EQ(trace.memory.at(0x70004), 30u);
  EXPECT_THAT(program.rows, ElementsAre(PlacedExchangeRow{{0x12345678, 0x11111111, exchange_return_word}, 0x70000},
                                        PlacedExchangeRow{{10, 20, 30}, 0x71000}));
}

TEST(Emit, RowsAtOneAddressMustAgree) {
  auto const idle = exchange({exchange_return_word}, 0x70000);
  // Two identical idle rows at one address merge into a single placed row.
  EXPECT_EQ(emit_ok({idle, idle}).rows.size(), 1u);
  EXPECT_EQ(emit_failure({idle, exchange({0x12345678, exchange_return_word}, 0x70000)}),
            "invalid tile program: different exchange rows share an address");
}

TEST(Emit, HostPhasesSamplesAndCheckpoints) {
  HostProgram host;
  host.prologue = {
      {std::nullopt, 5, false}, {std::nullopt, 6, false}, {0x100, 9, true}, {0x200, 9, true}, {0x300, 10, true}};
  host.before = {{0x400, 11, true}};
  host.after = {{std::nullopt, 12, false}};
  CheckpointStep stop = checkpoint(1);
  stop.start_sample = 0x90000;  // checkpoint samples are not emitted
  EmitOptions options = at(code_address, 2);
  options.start_sample = 0x58004;
  options.end_sample = 0x58008;
  // Two invocations with a prologue, before and after phases, and global samples around the steps.
  auto const program = emit_ok({stop}, options, host);
  auto const trace = run(program);
  // The prologue runs once; then each invocation runs its before phase, the sample calls around
  // the checkpoint and its after phase, whose inactive entry shows as a repeat call.
  EXPECT_THAT(trace_names(trace),
              ElementsAreArray<std::string>(
                  {"zelvor_static_repeat_call", "zelvor_static_host_run", "zelvor_static_host_run",
                   "zelvor_static_host_run", "zelvor_static_sample_cycle", "checkpoint 1", "zelvor_static_sample_cycle",
                   "zelvor_static_repeat_call", "zelvor_static_host_run", "zelvor_static_sample_cycle", "checkpoint 1",
                   "zelvor_static_sample_cycle", "zelvor_static_repeat_call"}));
  auto const regs = [&](std::size_t i, std::size_t n) {
    return std::vector(trace.entries[i].registers.begin() + 2, trace.entries[i].registers.begin() + 2 + n);
  };
  // The two inactive prologue entries become one repeat call whose first argument registers hold 2
  // and 5.
  EXPECT_THAT(regs(0, 2), ElementsAre(2u, 5u));
  // The active entries at 0x100 and 0x200, both with value 9, share one host run given 2, 0x100
  // and 9, while 0x300 with value 10 gets its own.
  EXPECT_THAT(regs(1, 3), ElementsAre(2u, 0x100u, 9u));
  EXPECT_THAT(regs(2, 3), ElementsAre(1u, 0x300u, 10u));
  EXPECT_THAT(regs(3, 3), ElementsAre(1u, 0x400u, 11u));
  // The sample addresses come from the options, not from the checkpoint's 0x90000.
  EXPECT_THAT(regs(4, 1), ElementsAre(0x58004u));
  EXPECT_THAT(regs(6, 1), ElementsAre(0x58008u));

  HostProgram no_table;
  no_table.before = {{std::nullopt, 1, true}};
  // A before-phase entry marked active but with std::nullopt in place of an address is rejected.
  EXPECT_EQ(emit_failure({}, at(code_address), no_table), "invalid tile program: active host phase has no run table");
}

TEST(Emit, IsDeterministic) {
  std::vector<TileStep> const steps = {repeat({{0x60000, 64}},
                                              {kernel(TileAddress::slot(0), {TileAddress::fixed(0x71000)}),
                                               exchange({0x12345678, exchange_return_word}, 0x70000)},
                                              5),
                                       halfword_copy(0x1000, 0x2000)};
  // Emitting the same mix of repeat, kernel, exchange and copy twice must give equal programs.
  EXPECT_EQ(emit_ok(steps), emit_ok(steps));
}

TEST(Emit, ActiveExchangeLooksThroughRepeats) {
  auto const active = exchange({0x12345678, exchange_return_word}, 0x70000);
  auto const idle = exchange({exchange_return_word}, 0x70000);
  EXPECT_TRUE(active_exchange(active));
  EXPECT_FALSE(active_exchange(idle));
  // A repeat counts as active when any step of its body is; a checkpoint never does.
  EXPECT_TRUE(active_exchange(repeat({}, {idle, active}, 1)));
  EXPECT_FALSE(active_exchange(repeat({}, {idle}, 1)));
  EXPECT_FALSE(active_exchange(CheckpointStep{}));
}

TEST(HalfwordCopy, ConsecutiveSingleCopiesShareOneTableCall) {
  auto const words =
      words_of(emit_ok({halfword_copy(0x1000, 0x2000), halfword_copy(0x1010, 0x2010), halfword_copy(0x1020, 0x2020)}));
  // One copy-routine call followed by the three source and destination pairs inline, then the
  // completion jump.
  EXPECT_THAT(words, ElementsAre(0x19400003u, call_word(10, copy_u16), 0x1000u, 0x2000u, 0x1010u, 0x2010u, 0x1020u,
                                 0x2020u, 0x1904D000u, 0x43000000u));
}

TEST(HalfwordCopy, SamplesSplitTheRun) {
  ComputeStep second = halfword_copy(0x1010, 0x2010);
  second.start_sample = 0x90000;
  ComputeStep third = halfword_copy(0x1020, 0x2020);
  third.end_sample = 0x90004;
  // The second step's start sample splits the run before it and the third's end sample after it,
  // so the runs are [first], [second, third], [fourth], with counts 1, 2 and 1 in register 4 of
  // the copy calls.
  auto const trace = run(emit_ok({halfword_copy(0x1000, 0x2000), second, third, halfword_copy(0x1030, 0x2030)}));
  EXPECT_THAT(trace_names(trace),
              ElementsAre("zelvor_static_copy_u16", "zelvor_static_sample_cycle", "zelvor_static_copy_u16",
                          "zelvor_static_sample_cycle", "zelvor_static_copy_u16"));
  EXPECT_EQ(trace.entries[0].registers[4], 1u);
  EXPECT_EQ(trace.entries[2].registers[4], 2u);
  EXPECT_EQ(trace.entries[4].registers[4], 1u);
}

TEST(HalfwordCopy, CountedCopyBecomesATableOfItsHalfWords) {
  auto const words = words_of(emit_ok({halfword_copy(0x1000, 0x2000, 3), halfword_copy(0x1100, 0x2100)}));
  // A count of 3 expands to pairs stepping by two bytes, 0x1000, 0x1002, 0x1004; the single copy
  // that follows starts a new table of one instead of joining it.
  EXPECT_THAT(words,
              ElementsAre(0x19400003u, call_word(10, copy_u16), 0x1000u, 0x2000u, 0x1002u, 0x2002u, 0x1004u, 0x2004u,
                          0x19400001u, call_word(10, copy_u16), 0x1100u, 0x2100u, 0x1904D000u, 0x43000000u));
}

TEST(ValidateSteps, RejectsMalformedSteps) {
  // Starts from a valid active exchange step and applies one change, so each case breaks a single
  // rule.
  auto const exchange_with = [](auto change) {
    ExchangeStep step = exchange({0x12345678, exchange_return_word}, 0x70000);
    change(step);
    return TileStep(step);
  };
  // Wraps a step in a repeat of count 2 with one zeroed pointer, so slot 0 is available and a
  // patch needs exactly two values.
  auto const in_repeat = [](TileStep step, std::uint32_t count = 2, std::size_t pointers = 1) {
    return TileStep(repeat(std::vector<RepeatPointer>(pointers), {std::move(step)}, count));
  };
  ExchangePatch const patch{{1, 2}, 0x71000, 1};
  std::string const boundary = "exchange phase has an invalid boundary or timed program";
  std::string const participation = "exchange participation does not match timed program";
  std::string const setup = "exchange setup patch has an invalid shape";
  std::string const patch_shape = "exchange patch has invalid shape or address";
  std::string const copy = "halfword copy needs one fixed input, a fixed output and a nonzero half-word count";
  // Otherwise valid, but the source is a repeat slot, which copies do not accept.
  auto halfword_from_slot = halfword_copy(0, 0x2000);
  halfword_from_slot.inputs[0] = TileAddress::slot(0);

  struct Case {
    const char* name;
    TileStep step;
    std::string failure;  // empty when valid
  };
  // Operand counts add inputs and arguments: 4 + 4 = 8 is over the limit of 7 while 4 + 3 fits;
  // three half-words from 0xFFFFFFFC need six bytes, past the end of the 32-bit address space.
  std::vector<Case> const cases = {
      {"active", exchange_with([](ExchangeStep&) {}), ""},
      {"idle", exchange({exchange_return_word}, 0x70000), ""},
      {"idle with leading sync", exchange({exchange_sync_word, exchange_return_word}, 0x70000), ""},
      {"active with leading sync", exchange({exchange_sync_word, 1, exchange_return_word}, 0x70000), ""},
      {"no words", exchange_with([](ExchangeStep& s) { s.words.clear(); }), boundary},
      {"unaligned", exchange_with([](ExchangeStep& s) { s.address = 0x70002; }), boundary},
      {"no return", exchange_with([](ExchangeStep& s) { s.words.back() = 5; }), boundary},
      {"undeclared sync", exchange_with([](ExchangeStep& s) { s.words.front() = exchange_sync_word; }), boundary},
      {"declared sync missing", exchange_with([](ExchangeStep& s) { s.leading_sync = true; }), boundary},
      {"inner sync", exchange_with([](ExchangeStep& s) { s.words.insert(s.words.begin() + 1, exchange_sync_word); }),
       boundary},
      {"inner inactive word", exchange_with([](ExchangeStep& s) { s.words.front() = inactive_exchange_word; }),
       boundary},
      {"sync only but active", exchange_with([](ExchangeStep& s) {
         // Only sync and return, while active stays true from the helper.
         s.words = {exchange_sync_word, exchange_return_word};
         s.leading_sync = true;
       }),
       participation},
      {"return only but active", exchange_with([](ExchangeStep& s) { s.words = {exchange_return_word}; }),
       participation},
      {"program but inactive", exchange_with([](ExchangeStep& s) { s.active = false; }), participation},
      {"setup without indices", exchange_with([](ExchangeStep& s) { s.setup = ExchangeSetupPatch{}; }), setup},
      {"setup lengths differ", exchange_with([](ExchangeStep& s) {
         // One index but two values.
         s.setup = ExchangeSetupPatch{{1}, 0, {1, 2}, 0};
       }),
       setup},
      {"patch outside repeat", exchange_with([&](ExchangeStep& s) { s.patches = {patch}; }), patch_shape},
      {"patch in repeat", in_repeat(exchange_with([&](ExchangeStep& s) { s.patches = {patch}; })), ""},
      {"patch values differ from count", in_repeat(exchange_with([&](ExchangeStep& s) { s.patches = {patch}; }), 3),
       patch_shape},
      {"patch word beyond program", in_repeat(exchange_with([&](ExchangeStep& s) {
         s.patches = {patch};
         // Index 2 lies past the two-word program.
         s.patches[0].word_index = 2;
       })),
       patch_shape},
      {"patch table unaligned", in_repeat(exchange_with([&](ExchangeStep& s) {
         s.patches = {patch};
         // 0x71002 is not word-aligned.
         s.patches[0].table_address = 0x71002;
       })),
       patch_shape},
      {"empty symbol", compute("", TileAddress::fixed(0), {TileAddress::fixed(0)}), "compute symbol is empty"},
      {"no operands", kernel(TileAddress::fixed(0), {}),
       "kernel gemm needs 0 input/argument registers; 1..=7 are supported"},
      {"eight operands", kernel(TileAddress::fixed(0), std::vector<TileAddress>(4), {1, 2, 3, 4}),
       "kernel gemm needs 8 input/argument registers; 1..=7 are supported"},
      {"seven operands", kernel(TileAddress::fixed(0), std::vector<TileAddress>(4), {1, 2, 3}), ""},
      {"slot outside repeat", kernel(TileAddress::slot(0), {TileAddress::fixed(0)}),
       "compute address refers to an unavailable repeat pointer"},
      {"slot beyond pointers", in_repeat(kernel(TileAddress::fixed(0), {TileAddress::slot(1)})),
       "compute address refers to an unavailable repeat pointer"},
      {"slot in repeat", in_repeat(kernel(TileAddress::fixed(0), {TileAddress::slot(0)})), ""},
      {"nested repeat", in_repeat(repeat({}, {}, 1)), "nested finalized repeats are not yet supported"},
      {"zero count", repeat({}, {}, 0), "repeat count must be nonzero"},
      {"body checked", in_repeat(checkpoint(2)), "checkpoint breakpoint must be zero or one"},
      {"breakpoint 1", checkpoint(1), ""},
      {"copy of no half-words", halfword_copy(0x1000, 0x2000, 0), copy},
      {"copy from a slot", in_repeat(halfword_from_slot), copy},
      {"copy with two inputs",
       compute("zelvor_static_copy_u16", TileAddress::fixed(0), {TileAddress::fixed(0), TileAddress::fixed(2)}, {1}),
       copy},
      {"copy past the address space", halfword_copy(0xFFFFFFFC, 0x2000, 3), copy},
  };
  for (const Case& c : cases) {
    std::vector<TileStep> const steps = {c.step};
    // Each case is validated alone, with the same fixed remaining arguments.
    auto const result = validate_steps(steps, false, 0, false, 0);
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error().message());
    } else {
      ASSERT_FALSE(result) << c.name;
      // Every validation message carries the invalid tile program prefix.
      EXPECT_EQ(result.error().message(), "invalid tile program: " + c.failure) << c.name;
    }
  }
}

}  // namespace
}  // namespace txu_codegen
