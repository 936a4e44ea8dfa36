// Tests of the simulated device's execution core on hand-assembled tile images: the supervisor
// words, the runtime routines, the step engine with exchange and host phases, checkpoints,
// completion and faults.
#include "txu_sim/execution.hpp"

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "txu_sim/device.hpp"
#include "txu_sim/state.hpp"
#include "txu_sim/testing/program_builder.hpp"
#include "zelvor/log.hpp"

namespace txu_sim {
namespace {

using testing::load_and_start;
using testing::ProgramBuilder;

// Fixture that opens and maps a fresh Device for each test; the helpers read the simulator's State
// through device.inspect, so every check sees the state as it is at that moment.
struct Sim : ::testing::Test {
  Sim() {
    EXPECT_EQ(device.open(""), 0);
    EXPECT_EQ(device.map_window(), 0);
  }
  // Returns a copy of context 0, the supervisor context, of the tile, so later steps of the device
  // do not change the returned value.
  Context supervisor(std::uint32_t tile) {
    return device.inspect([&](State& state) { return state.contexts(tile).contexts[0]; });
  }
  std::uint32_t word(std::uint32_t tile, std::uint32_t address) {
    return device.inspect([&](State& state) { return state.sram.read_u32(tile, address); });
  }
  // The result of execution.find(tile) is dereferenced directly, so call this only for tiles that
  // load_and_start gave a program.
  std::uint64_t cycles(std::uint32_t tile) {
    return device.inspect([&](State& state) { return state.execution.find(tile)->cycles; });
  }
  // A finished tile is reported as a stop with exception invalid_pc at the builder's completed
  // address, and its completion word reads 1; all four must hold.
  void expect_completed(std::uint32_t tile, const ProgramBuilder& program) {
    const Context c = supervisor(tile);
    EXPECT_EQ(c.state, context_completed) << "tile " << tile;
    EXPECT_EQ(c.exception(), exception::invalid_pc);
    EXPECT_EQ(c.pc, program.completed_address());
    EXPECT_EQ(word(tile, testing::completion_word), 1U);
  }
  Device device;
};

using Supervisor = Sim;
using RuntimeRoutine = Sim;
using StepEngine = Sim;
using HostPhase = Sim;
using Checkpoint = Sim;
using Completion = Sim;
using ExecutionFault = Sim;

TEST_F(Supervisor, RunsTheEmitterVocabularyIntoCompletion) {
  ProgramBuilder p;
  // The subroutine is placed before begin_program: it sets m13 to 42 and jumps back through m12,
  // the register the later p.call(12, ...) uses for the return.
  const std::uint32_t subroutine = p.here();
  p.word(testing::setzi(13, 42));
  p.word(testing::jump_through(12));
  p.begin_program();
  p.load(1, 0x12345678);
  p.word(testing::setzi(2, 5));
  // m3 = m2 + (-7) = 5 - 7 = -2, which reads back as 0xFFFFFFFE.
  p.word(testing::add_immediate(3, 2, -7));
  p.word(0x22BBFFF8);  // open an invocation frame of two words
  p.word(testing::setzi(0, 77));
  p.word(testing::st32(1));
  // m0 is cleared between the store and the load, so m4 can only get 77 from the frame word at
  // 0x5C000 - 8 + 4 that the store wrote.
  p.word(testing::setzi(0, 0));
  p.word(testing::ld32(4, 1));
  p.word(0x22BB0008);  // close it
  const std::uint32_t taken = p.here();
  // m0 is 0, so the branch is taken to taken + 12, three words on: both writes of m5 are skipped,
  // m5 stays 0 and m6 becomes 3.
  p.word(testing::brz(taken + 12));
  p.word(testing::setzi(5, 1));
  p.word(testing::setzi(5, 2));
  p.word(testing::setzi(6, 3));
  p.word(testing::setzi(0, 1));
  const std::uint32_t not_taken = p.here();
  // m0 is now 1, so this branch falls through and m7 gets 9; a taken branch to not_taken + 8 would
  // have skipped that write.
  p.word(testing::brz(not_taken + 8));
  p.word(testing::setzi(7, 9));
  p.call(12, subroutine);
  // The word after this setzi puts m8's value into control slot 4, which the control_slots[4]
  // check below expects to read 0x4D000.
  p.word(testing::setzi(8, 0x4D000));
  p.word(0x438080A4);
  p.complete();
  load_and_start(device, {{0, p.bytes()}});

  expect_completed(0, p);
  const Context c = supervisor(0);
  EXPECT_EQ(c.m[1], 0x12345678U);
  EXPECT_EQ(c.m[3], 0xFFFFFFFEU);
  EXPECT_EQ(c.m[4], 77U);
  EXPECT_EQ(c.m[5], 0U);
  EXPECT_EQ(c.m[6], 3U);
  EXPECT_EQ(c.m[7], 9U);
  EXPECT_EQ(c.m[11], 0x5C000U) << "the frame was closed again";
  EXPECT_EQ(c.m[13], 42U);
  EXPECT_EQ(word(0, 0x5C000 - 8 + 4), 77U);
  EXPECT_EQ(device.inspect([](State& state) { return state.execution.find(0)->control_slots[4]; }), 0x4D000U);
  // Only the supervisor ran: worker context 1 never left the inactive state.
  EXPECT_EQ(device.inspect([](State& state) { return state.contexts(0).contexts[1].state; }), context_inactive);
}

TEST_F(RuntimeRoutine, PatchesCopiesFillsAndSamples) {
  ProgramBuilder p;
  // Each named routine is registered with the same register number that its call_routine below
  // passes.
  for (const char* name : {"zelvor_static_copy_u32", "zelvor_static_copy_u16", "zelvor_copy_u64",
                           "zelvor_copy_strided_u64", "zelvor_fill_zero_u64", "zelvor_static_sample_cycle"}) {
    p.routine(name, 10);
  }
  p.routine("zelvor_static_patch_row", 9);
  p.routine("zelvor_static_patch_word", 9);
  p.begin_program();
  // patch_row: words 1 and 5 of the row at 0x60000.
  p.load(2, 0x60000);
  p.load(3, 0x61000);
  p.load(4, 0x61010);
  p.word(testing::setzi(5, 2));
  // Arguments are m2 = row at 0x60000, m3 = index table {1, 5}, m4 = value table {0xAA, 0xBB} and
  // m5 = 2 entries. So 0xAA lands in word 1 (0x60004) and 0xBB in word 5 (0x60014), while word 2
  // stays 0.
  p.call_routine("zelvor_static_patch_row", 9);
  // patch_word in a counted repeat: remaining 3, 2, 1 picks table entries 0, 1, 2.
  for (std::uint32_t remaining = 3; remaining >= 1; --remaining) {
    p.load(2, 0x60100);
    p.load(3, 0x61020);
    p.word(testing::setzi(4, remaining));
    p.word(testing::setzi(5, 3));
    p.call_routine("zelvor_static_patch_word", 9);
    p.load(2, 0x60200 + 4 * (3 - remaining));
    p.load(3, 0x60100);
    p.word(testing::setzi(4, 1));
    p.call_routine("zelvor_static_copy_u32", 10);
  }
  // An overlapping copy one word up, in ascending order, and a copy of nothing.
  p.load(2, 0x60304);
  p.load(3, 0x60300);
  p.word(testing::setzi(4, 3));
  // Destination 0x60304 is one word above source 0x60300. An ascending copy of 3 words rewrites
  // each source word before it is read, so {1, 2, 3, 4} becomes {1, 1, 1, 1}.
  p.call_routine("zelvor_static_copy_u32", 10);
  p.word(testing::setzi(4, 0));
  // A count of zero must leave the four words just produced unchanged.
  p.call_routine("zelvor_static_copy_u32", 10);
  // Half-words through the inline table, then through a counted call.
  p.word(testing::setzi(4, 2));
  // With m4 = 2, the call takes its two half-word pairs from the inline table of four words that
  // follows it, instead of from registers.
  p.call_routine("zelvor_static_copy_u16", 10);
  for (const std::uint32_t value : {0x60400u, 0x60412u, 0x60402u, 0x60410u}) p.word(value);
  p.load(2, 0x60420);
  p.load(3, 0x60400);
  p.word(testing::setzi(4, 2));
  // The counted form takes m2 as destination and m3 as source: the two half-words of 0x60400 are
  // copied unchanged to 0x60420.
  p.call_routine("zelvor_static_copy_u16", 10);
  // 48-byte chunks and tail words.
  p.load(2, 0x60500);
  p.word(testing::setzi(3, 1));
  p.word(testing::setzi(4, 1));
  // m3 = 1 chunk of 48 bytes (12 words) plus m4 = 1 tail word of 8 bytes (2 words) zeroes exactly
  // the 14 words that `ones` fills.
  p.call_routine("zelvor_fill_zero_u64", 10);
  p.load(2, 0x60600);
  p.load(3, 0x60700);
  p.word(testing::setzi(4, 1));
  p.word(testing::setzi(5, 1));
  // The same one chunk plus one tail word, copied from `pattern` at 0x60700 to 0x60600, must
  // reproduce all 14 words.
  p.call_routine("zelvor_copy_u64", 10);
  // Two rows of one 8-byte word, source stride 16, destination stride 8.
  p.load(2, 0x60800);
  p.load(3, 0x60700);
  p.word(testing::setzi(4, 1));
  p.word(testing::setzi(5, 2));
  p.word(testing::setzi(6, 16));
  p.word(testing::setzi(7, 8));
  // Row 0 copies 0x60700..0x60707 (0x100, 0x101) to 0x60800. Row 1 reads 16 bytes further on, at
  // 0x60710 (0x104, 0x105), and writes 8 bytes further on, at 0x60808.
  p.call_routine("zelvor_copy_strided_u64", 10);
  p.load(2, 0x60900);
  p.call_routine("zelvor_static_sample_cycle", 10);
  p.load(2, 0x60904);
  // Two samples of the cycle counter; the second must be strictly larger, so the counter advances
  // between calls.
  p.call_routine("zelvor_static_sample_cycle", 10);
  p.complete();

  // Filling 0x60500 with all ones makes the zero fill visible. `pattern` is the source for both
  // the u64 copy and the strided copy.
  std::vector<std::uint32_t> ones(14, 0xFFFFFFFF);
  std::vector<std::uint32_t> pattern(14);
  for (std::uint32_t i = 0; i < 14; ++i) pattern[i] = 0x100 + i;
  load_and_start(device, {{0, p.bytes()}},
                 {{0x61000, {1, 5}},
                  {0x61010, {0xAA, 0xBB}},
                  {0x61020, {10, 20, 30}},
                  {0x60300, {1, 2, 3, 4}},
                  {0x60400, {0xCAFEBEEF}},
                  {0x60500, ones},
                  {0x60700, pattern}});
  expect_completed(0, p);
  EXPECT_EQ(word(0, 0x60004), 0xAAU);
  EXPECT_EQ(word(0, 0x60014), 0xBBU);
  EXPECT_EQ(word(0, 0x60008), 0U);
  EXPECT_EQ(std::vector({word(0, 0x60200), word(0, 0x60204), word(0, 0x60208)}),
            std::vector<std::uint32_t>({10, 20, 30}));
  EXPECT_EQ(std::vector({word(0, 0x60300), word(0, 0x60304), word(0, 0x60308), word(0, 0x6030C)}),
            std::vector<std::uint32_t>({1, 1, 1, 1}));
  EXPECT_EQ(word(0, 0x60410), 0xBEEFCAFEU) << "the table swapped the two half-words";
  EXPECT_EQ(word(0, 0x60420), 0xCAFEBEEFU);
  for (std::uint32_t i = 0; i < 14; ++i) EXPECT_EQ(word(0, 0x60500 + 4 * i), i < 14 ? 0U : 0xFFFFFFFFU) << i;
  for (std::uint32_t i = 0; i < 14; ++i) EXPECT_EQ(word(0, 0x60600 + 4 * i), 0x100 + i);
  EXPECT_EQ(std::vector({word(0, 0x60800), word(0, 0x60804), word(0, 0x60808), word(0, 0x6080C)}),
            std::vector<std::uint32_t>({0x100, 0x101, 0x104, 0x105}));
  EXPECT_GT(word(0, 0x60904), word(0, 0x60900));
}

// Copies longer than a page, apart, overlapping downwards and upwards, give what copying one word
// at a time in ascending order gives.
TEST_F(RuntimeRoutine, LongCopiesMatchWordByWordAscendingCopies) {
  struct Case {
    std::uint32_t destination;
    std::uint32_t source;
    std::uint32_t words;
  };
  // 6000 words of pattern span 0x70000 up to 0x75DC0.
  constexpr std::uint32_t base = 0x70000;
  constexpr std::uint32_t span = 6000;  // words of pattern from base
  for (const Case c :
       {Case{0x78010, base + 8, 2500}, Case{base + 4, base + 0x10C, 3000}, Case{base + 12, base, 1500}}) {
    // Each case uses its own Device, so copies from earlier cases cannot leak into the memory
    // checked here.
    Device sim;
    ASSERT_EQ(sim.open(""), 0);
    ASSERT_EQ(sim.map_window(), 0);
    ProgramBuilder p;
    p.routine("zelvor_static_copy_u32", 10);
    p.begin_program();
    p.load(2, c.destination);
    p.load(3, c.source);
    p.load(4, c.words);
    p.call_routine("zelvor_static_copy_u32", 10);
    p.complete();
    std::vector<std::uint32_t> pattern(span);
    for (std::uint32_t i = 0; i < span; ++i) pattern[i] = 0x5000 + i;
    load_and_start(sim, {{0, p.bytes()}}, {{base, pattern}});
    std::map<std::uint32_t, std::uint32_t> expected;  // address -> word
    for (std::uint32_t i = 0; i < span; ++i) expected[base + 4 * i] = pattern[i];
    // The model also copies word by word in ascending order, reading from the map it is updating,
    // so overlapping ranges see earlier writes just as the routine does.
    for (std::uint32_t i = 0; i < c.words; ++i) expected[c.destination + 4 * i] = expected[c.source + 4 * i];
    sim.inspect([&](State& state) {
      EXPECT_EQ(state.contexts(0).contexts[0].state, context_completed);
      for (const auto& [address, value] : expected) {
        // An ASSERT inside the lambda returns from the lambda, so each case reports at most its
        // first mismatching address.
        ASSERT_EQ(state.sram.read_u32(0, address), value) << std::hex << c.destination << " " << address;
      }
    });
  }
}

// A worker wrapper's data word names its tasklet body, which must carry the wrapper's vertex;
// the softmax wrapper's name ends in "_f16", which its vertex does not.
TEST_F(RuntimeRoutine, WorkerWrapperRunsOnlyWithItsOwnTasklet) {
  struct Case {
    std::string wrapper;
    std::string own_tasklet;
    std::string other_tasklet;
  };
  // The first case's other tasklet differs only in its shape suffix. The second case's other
  // tasklet carries the "_f16" suffix that the vertex lacks.
  const std::vector<Case> cases = {
      {"zelvor_unpack_amp_to_row_major_f16_o1_r16_p16_c16_p16",
       "__runTasklet_UnpackAmpToRowMajorF16_o1_r16_p16_c16_p16", "__runTasklet_UnpackAmpToRowMajorF16_o1_r8_p8_c8_p8"},
      {"zelvor_attention_softmax_q1_k16_d16_f16", "__runTasklet_AttentionSoftmax_q1_k16_d16",
       "__runTasklet_AttentionSoftmax_q1_k16_d16_f16"},
  };
  for (const Case& test : cases) {
    for (const bool matching : {true, false}) {
      SCOPED_TRACE(test.wrapper + (matching ? " with its own tasklet" : " with another tasklet"));
      Device sim;
      ASSERT_EQ(sim.open(""), 0);
      ASSERT_EQ(sim.map_window(), 0);
      ProgramBuilder p;
      // The tasklet is registered before the wrapper. The word written right after the wrapper
      // body holds the tasklet's address: this is the wrapper's data word.
      const std::uint32_t tasklet = p.routine(matching ? test.own_tasklet : test.other_tasklet, 10);
      const std::uint32_t body = p.routine(test.wrapper, 10);
      p.word(tasklet);
      p.begin_program();
      p.load(2, 0x60000);
      p.load(3, 0x61000);
      p.word(testing::setzi(4, 1));
      // m5 to m8 are all set to 16.
      for (std::uint32_t reg = 5; reg <= 8; ++reg) p.word(testing::setzi(reg, 16));
      p.call_routine(test.wrapper, 10);
      p.complete();
      load_and_start(sim, {{0, p.bytes()}});
      sim.inspect([&](State& state) {
        const Context& c = state.contexts(0).contexts[0];
        if (matching) {
          EXPECT_EQ(c.state, context_completed);
        } else {
          EXPECT_EQ(c.state, context_stopped);
          EXPECT_EQ(c.exception(), exception::invalid_op);
          // A mismatched tasklet stops the tile with invalid_op at the wrapper body's address.
          EXPECT_EQ(c.pc, body);
        }
      });
    }
  }
}

// Tile 0 works longer before the exchange; after it both sample the same cycle.
TEST_F(StepEngine, ExchangePhasesWaitForEveryTileAndAlignTheirCycles) {
  // busy makes the tile spend 5000 delay units before its first phase. An inactive tile runs two
  // other words in place of the sync word. leading_sync moves the sync word 0x41800003 from before
  // the call into the start of the called exchange routine.
  auto program = [](bool busy, bool active, bool leading_sync) {
    ProgramBuilder p;
    p.routine("zelvor_static_worker_delay", 10);
    p.routine("zelvor_static_sample_cycle", 10);
    const std::uint32_t exchange = p.here();
    if (leading_sync) p.word(0x41800003);
    // The exchange routine ends with 0x43A00000, the same word that ends every called snippet in
    // these tests.
    p.word(0x43A00000);
    p.begin_program();
    if (busy) {
      p.word(testing::setzi(3, 5000));
      p.call_routine("zelvor_static_worker_delay", 10);
    }
    for (int phase = 0; phase < 2; ++phase) {
      if (!active) {
        p.word(0x40C00000);
        p.word(0x41800001);
      } else if (!leading_sync) {
        p.word(0x41800003);
      }
      p.call(10, exchange);
      // Each of the two phases stores its cycle sample at 0x60000 + 4 * phase.
      p.load(2, 0x60000 + 4 * phase);
      p.call_routine("zelvor_static_sample_cycle", 10);
    }
    p.complete();
    return p;
  };
  const ProgramBuilder p0 = program(true, true, false);
  const ProgramBuilder p1 = program(false, false, false);
  const ProgramBuilder p2 = program(false, true, true);
  // Tile 0 is busy and active, tile 1 is inactive, and tile 2 is active with its sync word inside
  // the routine.
  load_and_start(device, {{0, p0.bytes()}, {1, p1.bytes()}, {2, p2.bytes()}});
  expect_completed(0, p0);
  expect_completed(1, p1);
  expect_completed(2, p2);
  // Tile 0's first sample must exceed its delay of 5000. The other tiles must then match it, which
  // shows they waited at the exchange.
  EXPECT_GT(word(0, 0x60000), 5000U);
  for (std::uint32_t tile = 1; tile < 3; ++tile) {
    EXPECT_EQ(word(tile, 0x60000), word(0, 0x60000));
    EXPECT_EQ(word(tile, 0x60004), word(0, 0x60004));
  }
  // This register lies in tile 2's block at 0x30000 + 64 * tile and must read 2, one count per
  // loop phase.
  EXPECT_EQ(device.read(0x30000 + 64 * 2 + 0x28), 2U) << "exchange phases run";
}

TEST_F(StepEngine, TilesAtDifferentSynchronizationsStayBlockedWithOneWarning) {
  auto program = [](bool exchange) {
    ProgramBuilder p;
    // Tile 9 reaches what the engine logs as a host phase through repeat_call with count 1. Tile 4
    // instead waits at an exchange sync, so the two tiles can never meet.
    p.routine("zelvor_static_repeat_call", 9);
    const std::uint32_t ret = p.here();
    p.word(0x43A00000);
    p.begin_program();
    if (exchange) {
      p.word(0x41800003);
      p.call(10, ret);
    } else {
      p.word(testing::setzi(2, 1));
      p.word(testing::setzi(3, ret));
      p.call_routine("zelvor_static_repeat_call", 9);
    }
    p.complete();
    return p;
  };
  // The capture collects warn-level log events emitted for the rest of the test.
  zelvor::log::Capture capture("warn");
  load_and_start(device, {{4, program(true).bytes()}, {9, program(false).bytes()}});
  // With the tiles at different synchronizations, a mark is not acknowledged, both supervisors
  // keep running, and exactly one warning names both tiles.
  device.write(exchange_mark_register, 1);
  EXPECT_EQ(device.peek(exchange_mark_register), 1U) << "the mark stays set";
  EXPECT_EQ(supervisor(4).state, context_running);
  EXPECT_EQ(supervisor(9).state, context_running);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].field("exchange_tile"), "4");
  EXPECT_EQ(events[0].field("host_phase_tile"), "9");
}

// Three host phases of the idle program: the first mark opens a phase, the next performs it and
// the tiles run on to the next one; the last performance lets them complete.
TEST_F(HostPhase, MarksOpenAndPerformPhasesUntilCompletion) {
  ProgramBuilder p;
  p.routine("zelvor_static_repeat_call", 9);
  const std::uint32_t idle = p.here();
  // The same three words as the idle program that the packet host link accepts for a phase without
  // traffic.
  for (const std::uint32_t w : {0x40C00001u, 0x41800001u, 0x43A00000u}) p.word(w);
  p.begin_program();
  p.word(testing::setzi(2, 2));
  p.word(testing::setzi(3, idle));
  // repeat_call with m2 = 2 and then with m2 = 1 gives three host phases in all. Each phase needs
  // two marks, one to open it and one to perform it, so marks 0 to 5 are needed and only mark 5
  // completes the tiles.
  p.call_routine("zelvor_static_repeat_call", 9);
  p.word(testing::setzi(2, 1));
  p.call_routine("zelvor_static_repeat_call", 9);
  p.complete();
  load_and_start(device, {{0, p.bytes()}, {1, p.bytes()}});
  const std::uint64_t before = cycles(0);
  for (int mark = 0; mark < 6; ++mark) {
    device.write(exchange_mark_register, 1);
    EXPECT_EQ(device.peek(exchange_mark_register), 0U) << "mark " << mark;
    EXPECT_EQ(supervisor(0).state, mark < 5 ? context_running : context_completed) << "mark " << mark;
  }
  expect_completed(1, p);
  // Each of the three performed phases adds at least host_phase_cycles, and both tiles end on the
  // same cycle count.
  EXPECT_GE(cycles(0) - before, 3 * host_phase_cycles);
  EXPECT_EQ(cycles(0), cycles(1));
  device.write(exchange_mark_register, 1);
  EXPECT_EQ(device.peek(exchange_mark_register), 0U) << "after completion a mark is acknowledged at once";
}

// A host link that takes every phase and moves nothing, so the staging copies of
// zelvor_static_host_run show on their own.
class AcceptingHostLink final : public HostLink {
 public:
  // Records the phase of each participant in call order. The returned outcome is empty, so no tile
  // faults.
  PhaseOutcome perform(State&, std::span<const HostParticipant> participants) override {
    for (const HostParticipant& participant : participants) phases.push_back(participant.part.phase);
    return {};
  }
  std::vector<std::uint32_t> phases;
};

// Each phase copies its descriptor's data block into the request window on entry and the staging
// window to its destination afterwards; a descriptor without a destination copies nothing back.
TEST_F(HostPhase, HostRunStagesEachPhasesDescriptor) {
  ProgramBuilder p;
  p.routine("zelvor_static_host_run", 9);
  p.begin_program();
  p.word(testing::setzi(2, 2));
  p.load(3, 0x60000);
  p.word(testing::setzi(4, 5));
  p.call_routine("zelvor_static_host_run", 9);
  p.complete();
  // The link is installed before load_and_start. State then owns it, and the raw pointer
  // `accepting` is used only to read the recorded phases afterwards.
  auto link = std::make_unique<AcceptingHostLink>();
  AcceptingHostLink* accepting = link.get();
  device.inspect([&](State& state) { state.execution.host_link = std::move(link); });
  // Phase 0: two words from 0x61000 to the request window, then three staged words to 0x62000.
  // Phase 1: one word from 0x61010 to the window at 0x50008 (bit 23), nothing back.
  load_and_start(device, {{0, p.bytes()}},
                 {{0x60000, {0x62000, 0x02000003, 0x61000, 0, 0x01800001, 0x61010}},
                  {0x61000, {0xA1, 0xA2, 0, 0, 0xB1}},
                  {0x50000, {0, 0, 0, 0}}});
  // Phase 0's entry copy has already happened before any mark is written.
  EXPECT_EQ(word(0, 0x50000), 0xA1U);
  EXPECT_EQ(word(0, 0x50004), 0xA2U);
  device.write(exchange_mark_register, 1);  // opens phase 0
  // The host link fills the staging window (0x50000, the start routine's staging word here).
  device.inspect([](State& state) {
    // Stands in for the host by filling three words of the staging window before the phase is
    // performed.
    for (std::uint32_t i = 0; i < 3; ++i) state.sram.tile(0).write_u32(0x50000 + 4 * i, 0xD0 + i);
  });
  device.write(exchange_mark_register, 1);  // performs it
  // Only three staged words come back, so the fourth destination word stays 0.
  EXPECT_EQ(std::vector({word(0, 0x62000), word(0, 0x62004), word(0, 0x62008), word(0, 0x6200C)}),
            std::vector<std::uint32_t>({0xD0, 0xD1, 0xD2, 0}));
  // Performing phase 0 enters phase 1 at once, and phase 1's entry copy puts 0xB1 at 0x50008.
  EXPECT_EQ(word(0, 0x50008), 0xB1U) << "phase 1 entered with its own descriptor";
  device.write(exchange_mark_register, 1);
  // These two marks open and perform phase 1. Its descriptor has no destination, so the tile then
  // runs to completion.
  device.write(exchange_mark_register, 1);
  expect_completed(0, p);
  EXPECT_EQ(accepting->phases, std::vector<std::uint32_t>({0, 1}));
}

TEST_F(Checkpoint, StopsAtTheWordAndResumesOnceItIsRewritten) {
  ProgramBuilder p;
  p.begin_program();
  const std::uint32_t first = p.here();
  // This checkpoint word stops the tile with pbrk0 at its own address; the word at `second` stops
  // it with pbrk1.
  p.word(0x41801000);
  p.word(testing::setzi(5, 1));
  const std::uint32_t second = p.here();
  p.word(0x41801001);
  p.complete();
  load_and_start(device, {{0, p.bytes()}});
  // Writing 1 to this register resumes a stopped tile.
  const std::uint32_t clear = 0x30000 + 0x18;
  EXPECT_EQ(supervisor(0).state, context_stopped);
  EXPECT_EQ(supervisor(0).exception(), exception::pbrk0);
  EXPECT_EQ(supervisor(0).pc, first);
  device.write(clear, 1);
  // Resuming without rewriting the checkpoint word executes it again, so the tile stops with the
  // same exception at the same pc.
  EXPECT_EQ(supervisor(0).exception(), exception::pbrk0) << "stops again without the rewrite";
  EXPECT_EQ(supervisor(0).pc, first);
  // Replacing the checkpoint word with 0x19E00000 lets the tile run on to the second checkpoint.
  device.inspect([&](State& state) { state.sram.tile(0).write_u32(first, 0x19E00000); });
  device.write(clear, 1);
  EXPECT_EQ(supervisor(0).exception(), exception::pbrk1);
  EXPECT_EQ(supervisor(0).pc, second);
  // m5 = 1 shows that the word between the two checkpoints ran.
  EXPECT_EQ(supervisor(0).m[5], 1U);
  device.inspect([&](State& state) { state.sram.tile(0).write_u32(second, 0x19E00000); });
  device.write(clear, 1);
  expect_completed(0, p);
}

TEST_F(Completion, TwoRunsOfOneApplicationAreIdentical) {
  ProgramBuilder p;
  p.routine("zelvor_static_sample_cycle", 10);
  p.routine("zelvor_static_worker_delay", 10);
  const std::uint32_t ret = p.here();
  p.word(0x43A00000);
  p.begin_program();
  p.word(testing::setzi(3, 77));
  p.call_routine("zelvor_static_worker_delay", 10);
  p.word(0x41800003);
  p.call(10, ret);
  p.load(2, 0x60000);
  p.call_routine("zelvor_static_sample_cycle", 10);
  p.complete();
  // Each run builds its own Device from the same program on tiles 0, 1 and 7. The summary holds
  // each tile's cycles, all m registers, pc, status and sampled cycle, in the order of
  // execution.tiles.
  auto run = [&] {
    Device other;
    EXPECT_EQ(other.open(""), 0);
    EXPECT_EQ(other.map_window(), 0);
    load_and_start(other, {{0, p.bytes()}, {1, p.bytes()}, {7, p.bytes()}});
    return other.inspect([](State& state) {
      std::vector<std::uint64_t> summary;
      for (const TileRun& tile : state.execution.tiles) {
        summary.push_back(tile.cycles);
        const Context& c = state.contexts(tile.tile).contexts[0];
        summary.insert(summary.end(), c.m.begin(), c.m.end());
        summary.push_back(c.pc);
        summary.push_back(c.status);
        summary.push_back(state.sram.read_u32(tile.tile, 0x60000));
      }
      return summary;
    });
  };
  EXPECT_EQ(run(), run());
}

TEST_F(ExecutionFault, EachFaultStopsOnlyItsTile) {
  struct Case {
    std::string name;
    void (*build)(ProgramBuilder&, std::uint32_t* expected_pc);
    std::uint32_t exception;
    // Zero means that no receive error is expected; the device-register check runs only for a
    // nonzero value.
    std::uint32_t receive_error = 0;
  };
  const std::vector<Case> cases = {
      {"word outside the vocabulary",
       [](ProgramBuilder& p, std::uint32_t* pc) {
         p.begin_program();
         *pc = p.here();
         // An all-ones word is not an instruction the supervisor accepts, so the tile stops at
         // that word with invalid_instr.
         p.word(0xFFFFFFFF);
       },
       exception::invalid_instr},
      {"fetch outside code",
       [](ProgramBuilder& p, std::uint32_t* pc) {
         p.begin_program();
         p.jump(0x80000);
         *pc = 0x80000;
       },
       exception::invalid_pc},
      {"misaligned fetch",
       [](ProgramBuilder& p, std::uint32_t* pc) {
         p.begin_program();
         // 0x4C012 is not a multiple of 4, so this fetch fails as invalid_pc even though it lies
         // near code.
         p.jump(0x4C012);
         *pc = 0x4C012;
       },
       exception::invalid_pc},
      {"unknown routine",
       [](ProgramBuilder& p, std::uint32_t* pc) {
         *pc = p.routine("no_such_routine_or_kernel", 10);
         p.begin_program();
         p.call_routine("no_such_routine_or_kernel", 10);
       },
       exception::invalid_op},
      {"copy outside SRAM",
       [](ProgramBuilder& p, std::uint32_t* pc) {
         *pc = p.routine("zelvor_static_copy_u32", 10);
         p.begin_program();
         // Destination 0x40000 lies outside tile SRAM, so the copy routine faults with
         // invalid_addr at its own address.
         p.load(2, 0x40000);
         p.load(3, 0x60000);
         p.word(testing::setzi(4, 1));
         p.call_routine("zelvor_static_copy_u32", 10);
       },
       exception::invalid_addr},
      {"stack access above its window",
       [](ProgramBuilder& p, std::uint32_t* pc) {
         p.begin_program();
         *pc = p.here();
         p.word(testing::st32(0));
       },
       exception::invalid_addr},
      {"assertion",
       [](ProgramBuilder& p, std::uint32_t* pc) {
         *pc = p.routine("zelvor_static_assert_equal_u32", 10);
         p.begin_program();
         p.load(2, 0x60000);
         p.load(3, 0x60100);
         p.word(testing::setzi(4, 4));
         // The four words at 0x60000 {1, 2, 3, 4} and at 0x60100 {1, 2, 7, 4} first differ at
         // index 2. The stopped context then holds m0 = 2, m1 = 7 (from the second block) and m2 =
         // 3 (from the first).
         p.call_routine("zelvor_static_assert_equal_u32", 10);
       },
       exception::rbrk},
      {"host operation with a stray word",
       [](ProgramBuilder& p, std::uint32_t* pc) {
         p.routine("zelvor_static_host_run", 9);
         p.begin_program();
         p.word(testing::setzi(2, 1));
         p.load(3, 0x60200);
         p.load(4, 0x60200);
         // m3 and m4 both point at 0x60200, and the tile faults with exconf there. It also records
         // a configuration receive error.
         p.call_routine("zelvor_static_host_run", 9);
         *pc = 0x60200;
       },
       exception::exconf, receive_error::configuration},
  };
  for (const Case& c : cases) {
    Device sim;
    ASSERT_EQ(sim.open(""), 0);
    ASSERT_EQ(sim.map_window(), 0);
    ProgramBuilder faulting;
    std::uint32_t pc = 0;
    c.build(faulting, &pc);
    // The healthy tile 4 registers host_run but completes at once, so the two marks below must not
    // disturb it.
    ProgramBuilder healthy;
    healthy.routine("zelvor_static_host_run", 9);
    healthy.begin_program();
    healthy.complete();
    // Both tiles get the same SRAM blocks, which hold the data for the assertion and host cases.
    load_and_start(sim, {{3, faulting.bytes()}, {4, healthy.bytes()}},
                   {{0x60000, {1, 2, 3, 4}}, {0x60100, {1, 2, 7, 4}}, {0x60200, {0, 0, 0x60000}}});
    sim.write(exchange_mark_register, 1);  // opens the host phase where there is one
    sim.write(exchange_mark_register, 1);  // performs it
    sim.inspect([&](State& state) {
      const Context& bad = state.contexts(3).contexts[0];
      EXPECT_EQ(bad.state, context_stopped) << c.name;
      EXPECT_EQ(bad.exception(), c.exception) << c.name;
      EXPECT_EQ(bad.pc, pc) << c.name;
      EXPECT_EQ(state.contexts(3).receive_error, c.receive_error) << c.name;
      EXPECT_EQ(state.contexts(4).contexts[0].state, context_completed) << c.name << ": the other tile runs on";
      if (c.exception == exception::rbrk) {
        EXPECT_EQ(bad.m[0], 2U);
        EXPECT_EQ(bad.m[1], 7U);
        EXPECT_EQ(bad.m[2], 3U);
      }
    });
    if (c.receive_error != 0) {
      // Bits 27 to 29 of tile 3's register block at 0x30000 + 64 * tile hold its receive error.
      EXPECT_EQ(sim.read(0x30000 + 64 * 3) >> 27 & 7, c.receive_error);
    }
  }
}

TEST_F(ExecutionFault, ExchangeProgramWithAStrayWordFaults) {
  ProgramBuilder p;
  const std::uint32_t exchange = p.here();
  // A stray word in front of the routine's closing 0x43A00000 makes the exchange program invalid.
  p.word(0x12345678);
  p.word(0x43A00000);
  p.begin_program();
  p.word(0x41800003);
  p.call(10, exchange);
  p.complete();
  load_and_start(device, {{0, p.bytes()}});
  EXPECT_EQ(supervisor(0).exception(), exception::exconf);
  // The fault is reported at the routine's first word, and tile 0's register block at 0x30000
  // shows the configuration receive error.
  EXPECT_EQ(supervisor(0).pc, exchange);
  EXPECT_EQ(device.read(0x30000) >> 27 & 7, receive_error::configuration);
}

}  // namespace
}  // namespace txu_sim
