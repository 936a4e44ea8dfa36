// Tests of the tile debug interface over the simulated device's debug blocks.
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "txu_driver/device.hpp"
#include "txu_driver/testing/simulated_device.hpp"

namespace txu_driver {
namespace {

using testing::open_simulated_device;
using testing::SimulatedDevice;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The result without its value.
template <class T>
DriverResult<> drop(DriverResult<T> result) {
  // Drops the value but keeps the error, so results of different types can share one failure list.
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// This mirrors the driver's layout of debug blocks, 64 bytes per tile from 0x30000.
constexpr std::uint32_t block(std::uint32_t tile) { return 0x30000 + 64 * tile; }

// Writes the model directly, so no register access is logged. m0 and m1 get values that depend on
// the context, and m2..m15 get r * 0x11, so m7 reads 0x77.
void set_context(SimulatedDevice& s, std::uint32_t tile, std::uint32_t context, std::uint32_t state,
                 std::uint32_t pc = 0, std::uint32_t status = 0) {
  s.sim->inspect([&](txu_sim::State& model) {
    txu_sim::Context& c = model.contexts(tile).contexts[context];
    c.state = state;
    c.pc = pc;
    c.status = status;
    c.m[0] = 0x1000 + context;
    c.m[1] = 0x2000 + context;
    for (std::uint32_t r = 2; r < 16; ++r) c.m[r] = r * 0x11;
  });
}

// Writes to the stop request and exception clear registers of a tile.
Writes bracket_writes(const SimulatedDevice& s, std::uint32_t tile) {
  Writes result;
  for (const auto& write : s.writes()) {
    if (write.first == block(tile) + 0x04 || write.first == block(tile) + 0x18) result.push_back(write);
  }
  return result;
}

// Tile 5119 is the last tile whose block fits in the window, at 0x7FFC0. Tile 5120 is the first
// that does not.
TEST(TileDebug, RegisterOnlyOperationsCheckContextThenTile) {
  auto s = open_simulated_device();
  s.sim->inspect([](txu_sim::State& model) {
    model.contexts(5119).contexts[3].state = 2;
    model.contexts(5119).receive_error = 6;
    model.registers[(block(5119) + 0x28) / 4] = 0xAA;
    model.registers[(block(5119) + 0x2C) / 4] = 0xBB;
  });
  EXPECT_EQ(s.device.tile_context_state(5119, 3).value(), 2U);
  // Reading a context state costs exactly one read of the block's first word.
  EXPECT_EQ(s.reads(), std::vector<std::uint32_t>{0x7FFC0});
  EXPECT_EQ(s.device.tile_exchange_receive_error(5119).value(), TileExchangeReceiveError::Configuration);
  EXPECT_EQ(s.device.tile_exchange_state(5119).value(), (std::pair<std::uint32_t, std::uint32_t>{0xAA, 0xBB}));
  ASSERT_TRUE(s.device.clear_tile_exception(5119, 6).has_value());
  // Clearing the exception for context 6 writes bit 6, which is 0x40.
  EXPECT_EQ(s.writes(), (Writes{{block(5119) + 0x18, 0x40}}));
  s.sim->clear_access_log();

  // clear_tile_exception(5120, 7) reports the context, which shows the context is checked before
  // the tile. A tile's operations report the first register they resolve: 0x28 for exchange state
  // and the stop request for bracketed reads.
  const std::vector<std::pair<DriverResult<>, std::string>> failures = {
      {drop(s.device.tile_context_state(5120, 0)), "configuration offset 0x80000"},
      {drop(s.device.tile_exchange_receive_error(5120)), "configuration offset 0x80000"},
      {drop(s.device.tile_exchange_state(5120)), "configuration offset 0x80028"},
      {s.device.clear_tile_exception(5120, 0), "configuration offset 0x80018"},
      {s.device.clear_tile_exception(5120, 7), "tile context out of range"},
      {drop(s.device.read_tile_context_status(5120, 7)), "tile context out of range"},
      {drop(s.device.read_tile_program_counter(5120, 0)), "configuration offset 0x80004"},
      {drop(s.device.read_tile_word(5120, 0x4C000)), "configuration offset 0x80004"},
      {drop(s.device.read_tile_word(5120, 0x4BFFC)), "invalid tile memory address 0x4bffc"},
      {drop(s.device.read_tile_word(0, 0x4C002)), "invalid tile memory address 0x4c002"},
      {s.device.write_tile_word_from_stopped_context(5120, 0, 0xE8000, 1), "tile memory write address is invalid"},
      {drop(s.device.read_tile_words_from_inactive_context(5120, 0, 0, 0)),
       "inactive SRAM diagnostic requires a worker context"},
      {drop(s.device.read_tile_words_from_inactive_context(0, 1, 0x4C000, 0x40000000)),
       "tile diagnostic size overflow"},
      {drop(s.device.read_tile_words_from_inactive_context(0, 1, 0xFFFFFF00, 0x100)), "tile diagnostic range overflow"},
      {drop(s.device.read_tile_words_from_inactive_context(0, 1, 0xE7FFC, 2)),
       "invalid tile memory range 0xe7ffc..0xe8004"},
      {drop(s.device.read_tile_words_from_inactive_context(0, 1, 0x4BFFC, 1)),
       "invalid tile memory range 0x4bffc..0x4c000"},
      {drop(s.device.read_tile_words_at_addresses_from_inactive_context(0, 1,
                                                                        std::vector<std::uint32_t>{0x4C000, 0xE8000})),
       "invalid tile memory address in diagnostic read"},
  };
  for (const auto& [result, text] : failures) {
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message(), "invalid device data: " + text);
  }
  // Every case above must fail during argument or address checks, before any device access.
  EXPECT_TRUE(s.sim->access_log().empty()) << "every failure comes before any access";
}

TEST(TileDebug, StoppedContextIsReadWithoutTouchingStopOrClear) {
  auto s = open_simulated_device();
  // State 3 has the stopped bit set, so the reads run in place.
  set_context(s, 9, 0, 3, 0x4D124, 0xA0);
  EXPECT_EQ(s.device.read_tile_program_counter(9, 0).value(), 0x4D124U);
  EXPECT_EQ(s.device.read_tile_context_status(9, 0).value(), 0xA0U);
  EXPECT_EQ(tile_exception_name(tile_exception_from_status(0xA0)), "TEXCPT_INVALID_PC");
  EXPECT_EQ(s.device.read_tile_m_register(9, 0, 7).value(), 7U * 0x11);
  EXPECT_TRUE(bracket_writes(s, 9).empty());
  s.sim->inspect(
      [](txu_sim::State& model) { EXPECT_EQ(model.contexts(9).contexts[0].m[0], 0x1000U) << "m0 restored"; });
}

// State 1 is running. The bracket stops context 0 by setting bit 0, restores the mask to 0, then
// clears the exception bit.
TEST(TileDebug, RunningSupervisorIsStoppedForTheReadAndReleased) {
  auto s = open_simulated_device();
  set_context(s, 4, 0, 1, 0x4C010);
  EXPECT_EQ(s.device.read_tile_program_counter(4, 0).value(), 0x4C010U);
  EXPECT_EQ(bracket_writes(s, 4), (Writes{{block(4) + 0x04, 1}, {block(4) + 0x04, 0}, {block(4) + 0x18, 1}}));
  EXPECT_EQ(s.device.tile_context_state(4, 0).value(), 1U) << "running again";

  // A stop request already set in the old mask: restored as it was, no exception clear.
  s.sim->inspect([](txu_sim::State& model) { model.registers[(block(4) + 0x04) / 4] = 0x41; });
  s.sim->clear_access_log();
  EXPECT_EQ(s.device.read_tile_program_counter(4, 0).value(), 0x4C010U);
  // With bits 0 and 6 already set, the request writes 0x41 | 1, which is 0x41, and the restore
  // writes 0x41 again. There is no clear because bit 0 was already set.
  EXPECT_EQ(bracket_writes(s, 4), (Writes{{block(4) + 0x04, 0x41}, {block(4) + 0x04, 0x41}}));

  // The index is checked once the context is stopped, and it is released afterwards.
  set_context(s, 5, 2, 1);
  s.sim->clear_access_log();
  EXPECT_EQ(s.device.read_tile_m_register(5, 2, 16).error().message(),
            "invalid device data: M register index out of range");
  // Context 2 uses bit 4. The bracket stops and releases it even though index 16 fails inside.
  EXPECT_EQ(bracket_writes(s, 5), (Writes{{block(5) + 0x04, 4}, {block(5) + 0x04, 0}, {block(5) + 0x18, 4}}));
}

// Contexts 3 and 6 are not running, so IfRunning leaves them unstopped. An unwritten word such as
// 0x4C004 reads 0.
TEST(TileDebug, InactiveWorkerReadsNeverRequestAStop) {
  auto s = open_simulated_device();
  s.sim->inspect([](txu_sim::State& model) {
    model.sram.tile(2).write_u32(0xE7FFC, 0xCAFE);
    model.sram.tile(2).write_u32(0x4C000, 0x1234);
  });
  EXPECT_EQ(s.device.read_tile_words_from_inactive_context(2, 3, 0xE7FFC, 1).value(),
            std::vector<std::uint32_t>{0xCAFE});
  EXPECT_EQ(s.device.read_tile_words_from_inactive_context(2, 3, 0x4C000, 0).value(), std::vector<std::uint32_t>{});
  EXPECT_EQ(s.device
                .read_tile_words_at_addresses_from_inactive_context(
                    2, 6, std::vector<std::uint32_t>{0xE7FFC, 0x4C000, 0x4C004})
                .value(),
            (std::vector<std::uint32_t>{0xCAFE, 0x1234, 0}));
  EXPECT_TRUE(bracket_writes(s, 2).empty());

  // A running worker is stopped first.
  set_context(s, 2, 1, 1);
  s.sim->clear_access_log();
  EXPECT_EQ(s.device.read_tile_words_from_inactive_context(2, 1, 0x4C000, 1).value(),
            std::vector<std::uint32_t>{0x1234});
  // Running worker context 1 is stopped and released through bit 2.
  EXPECT_EQ(bracket_writes(s, 2), (Writes{{block(2) + 0x04, 2}, {block(2) + 0x04, 0}, {block(2) + 0x18, 2}}));
}

// The value must read back, and the supervisor must end up running with m0 and m1 as they were
// before.
TEST(TileDebug, WordWrittenThroughAStoppedContextReadsBack) {
  auto s = open_simulated_device();
  set_context(s, 3, 0, 1);
  ASSERT_TRUE(s.device.write_tile_word_from_stopped_context(3, 0, 0x50000, 0xDEADBEEF).has_value());
  EXPECT_EQ(s.device.read_tile_word(3, 0x50000).value(), 0xDEADBEEFU);
  s.sim->inspect([](txu_sim::State& model) {
    EXPECT_EQ(model.sram.read_u32(3, 0x50000), 0xDEADBEEFU);
    const txu_sim::Context& supervisor = model.contexts(3).contexts[0];
    EXPECT_EQ(supervisor.m[0], 0x1000U);
    EXPECT_EQ(supervisor.m[1], 0x2000U);
    EXPECT_EQ(supervisor.state, 1U);
  });
}

TEST(TileDebug, InstructionAndStopFailures) {
  auto s = open_simulated_device();
  set_context(s, 7, 0, 1);
  // A finished status of 0x105 has low bits 5, so the program-counter read fails. The context is
  // still released afterwards.
  s.sim->inspect([](txu_sim::State& model) { model.faults.instruction_status_words[7] = 0x105; });
  EXPECT_EQ(s.device.read_tile_program_counter(7, 0).error().message(),
            "invalid device data: TDI instruction failed with status 0x105");
  EXPECT_EQ(s.device.tile_context_state(7, 0).value(), 1U) << "released after the failure";

  s.sim->inspect([](txu_sim::State& model) {
    model.faults.instruction_status_words.clear();
    model.faults.busy_instruction_tiles.insert(7);
  });
  auto start = s.clock->now();
  EXPECT_EQ(s.device.read_tile_word(7, 0x4C000).error().message(), "device timeout: TDI instruction");
  // The manual clock must advance past the 100 ms limit through pauses alone, with no sleeps
  // recorded.
  EXPECT_GE(s.clock->now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(s.clock->sleeps(), 0U) << "tight loops never sleep";

  s.sim->inspect([](txu_sim::State& model) { model.faults.contexts_never_stopping.insert({7, 0}); });
  s.sim->clear_access_log();
  start = s.clock->now();
  EXPECT_EQ(s.device.read_tile_context_status(7, 0).error().message(), "device timeout: stopping tile context");
  EXPECT_GE(s.clock->now() - start, std::chrono::milliseconds(100));
  // The stop never takes effect, so the bracket returns before restoring the mask or clearing the
  // exception.
  EXPECT_EQ(bracket_writes(s, 7), (Writes{{block(7) + 0x04, 1}})) << "the stop request stays set";
  EXPECT_EQ(s.sim->peek(block(7) + 0x04), 1U);
}

// The watchdog reads tile state while the main thread works on the same tile: each operation
// keeps the device to itself, so no bracket sees another's stop or m0/m1.
TEST(TileDebug, TwoThreadsOnOneTileKeepTheirOperationsApart) {
  // Access logging is switched off so that 4000 rounds of accesses are not recorded.
  auto s = open_simulated_device();
  s.device.set_access_logging(false);
  set_context(s, 11, 0, 1, 0x4C010, 0x3);
  constexpr int rounds = 2000;
  // Each thread pushes only to its own failure vector, so no vector is shared between the threads
  // while they run.
  std::vector<std::string> failures;
  // The latch makes both loops start together, so their operations overlap.
  std::latch both_ready(2);
  std::thread watchdog([&] {
    both_ready.arrive_and_wait();
    for (int i = 0; i < rounds; ++i) {
      auto pc = s.device.read_tile_program_counter(11, 0);
      auto status = s.device.read_tile_context_status(11, 0);
      if (!pc || *pc != 0x4C010 || !status || *status != 0x3) failures.push_back("watchdog read");
    }
  });
  std::vector<std::string> main_failures;
  both_ready.arrive_and_wait();
  for (int i = 0; i < rounds; ++i) {
    // The writes cycle through 64 words at 0x50000. Each value is read back at once, which would
    // expose a read that runs inside the other thread's bracket.
    const auto address = static_cast<std::uint32_t>(0x50000 + 4 * (i % 64));
    const auto value = static_cast<std::uint32_t>(0x9000 + i);
    if (!s.device.write_tile_word_from_stopped_context(11, 0, address, value)) main_failures.push_back("write");
    auto read = s.device.read_tile_word(11, address);
    if (!read || *read != value) main_failures.push_back("read");
  }
  watchdog.join();
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(main_failures.empty());
  s.sim->inspect([](txu_sim::State& model) {
    const txu_sim::Context& supervisor = model.contexts(11).contexts[0];
    EXPECT_EQ(supervisor.state, 1U);
    EXPECT_EQ(supervisor.m[0], 0x1000U);
    EXPECT_EQ(supervisor.m[1], 0x2000U);
  });
  // After all the brackets, the supervisor is running, m0 and m1 are back, and no stop bit remains
  // set.
  EXPECT_EQ(s.sim->peek(block(11) + 0x04), 0U);
}

}  // namespace
}  // namespace txu_driver
