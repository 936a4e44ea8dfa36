// Results of the simulated device never depend on the number of threads its work spreads over:
// a 1472-tile application with copies, a kernel, an exchange phase, host phases and faults on some
// tiles, and an exchange phase that forwards words received in the same phase. Reads from another
// thread wait for the access that runs the tiles.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_exchange/transfer_rows.hpp"
#include "txu_exchange/words.hpp"
#include "txu_sim/debug_block.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim/exchange_fabric.hpp"
#include "txu_sim/state.hpp"
#include "txu_sim/testing/program_builder.hpp"
#include "zelvor/log.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_sim {
namespace {

constexpr std::uint16_t tile_count = 1472;
// Each tile's exchange program words are written here, and each tile program calls this address.
constexpr std::uint32_t row_address = 0x5C000;

// Only the first word whose masked bits match the pattern is rewritten: its low bits become the
// word index address / 4, so 0x90000 becomes 0x24000. A row with no matching word is left
// unchanged.
void patch_pointer(txu_exchange::TransferRow& row, std::uint32_t address) {
  for (std::uint32_t& w : row) {
    if ((w & 0xFC040000U) == 0x60000000U) {
      w = (w & 0x63F80000U) | (address / 4);
      return;
    }
  }
}

// Every logical tile sends `words` from 0x61000 to the next tile's 0x90000; with `forward`, tile 2
// also sends back what it receives from tile 1 to tile 1's 0x91000 in the same phase.
std::vector<std::optional<std::vector<std::uint32_t>>> ring_phase(std::uint32_t words, bool forward) {
  const auto topology = txu_exchange::Topology::t1472();
  txu_exchange::PhaseProgramBuilder builder(tile_count, zelvor::WorkerPool::shared_default());
  std::vector<std::uint32_t> first_payload_end(1, 0);
  // Builds the point-to-point rows for one transfer and points the sender at `source` and the
  // receiver at `destination`. It then appends the transfer at the earliest offset the builder
  // allows that is no earlier than `minimum`.
  auto place = [&](std::uint16_t from, std::uint16_t to, std::uint32_t source, std::uint32_t destination,
                   std::uint32_t minimum) {
    const auto rows = topology.point_to_point(from, to, words).value();
    txu_exchange::TransferRows t;
    t.sender_row = rows.sender_row;
    EXPECT_TRUE(txu_exchange::patch_sender_address(t.sender_row, source));
    t.receiver_rows = {txu_exchange::finalize_point_receiver(rows.receiver, topology.physical(from).value()).value()};
    patch_pointer(t.receiver_rows[0], destination);
    const std::vector<std::uint16_t> receivers = {to};
    const std::uint32_t offset = builder.earliest_transfer_offset(from, {}, receivers, t, words, minimum).value();
    return builder.append_transfer_at(from, {}, receivers, t, offset, words).value();
  };
  std::uint32_t received = 0;
  for (std::uint16_t l = 0; l < tile_count; ++l) {
    // A ring: each logical tile sends to the next one, and the last tile, 1471, wraps to tile 0.
    const auto timing = place(l, static_cast<std::uint16_t>((l + 1) % tile_count), 0x61000, 0x90000, 0);
    // Records the cycle at which tile 1's payload has reached tile 2, so that the forward can
    // start only after that.
    if (l == 1) received = timing.payload_ends[0];
  }
  // The forward is placed after every ring transfer and waits for `received`, so tile 2 sends
  // words it took in during this same phase.
  if (forward) place(2, 1, 0x90000, 0x91000, received);
  // Programs are indexed by logical tile, and each is dereferenced without a check by its callers.
  return builder.finish().value().programs;
}

// Everything one run leaves behind that must not change with the thread count: the per-tile digest
// and the captured log lines.
struct Outcome {
  std::vector<std::uint64_t> digest;
  std::vector<std::string> events;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome run_application(std::uint32_t threads) {
  const auto topology = txu_exchange::Topology::t1472();
  const auto rows = ring_phase(64, false);
  // Captures debug logs so that the fault messages of the failing tiles become part of the
  // compared outcome.
  zelvor::log::Capture capture("debug");
  Device device(DeviceConfig{.tiles = tile_count, .threads = threads});
  EXPECT_EQ(device.open(""), 0);
  EXPECT_EQ(device.map_window(), 0);
  device.set_access_logging(false);
  std::map<std::uint32_t, std::vector<std::uint8_t>> images;
  // Runs with direct access to the model state, so SRAM is filled before the images are loaded and
  // started.
  device.inspect([&](State& state) {
    for (std::uint16_t l = 0; l < tile_count; ++l) {
      const std::uint32_t tile = topology.physical(l).value();
      testing::ProgramBuilder p;
      p.routine("zelvor_static_copy_u32", 10);
      p.routine("zelvor_static_worker_delay", 10);
      p.routine("zelvor_gelu_tanh_approx_f16", 10);
      p.routine("zelvor_static_repeat_call", 9);
      p.routine("zelvor_static_assert_equal_u32", 10);
      p.routine("zelvor_static_sample_cycle", 10);
      // The three words that follow are the table that r3 points at when zelvor_static_repeat_call
      // is called.
      const std::uint32_t idle = p.here();
      for (const std::uint32_t w : {0x40C00001U, 0x41800001U, 0x43A00000U}) p.word(w);
      p.begin_program();
      p.load(2, 0x62000);
      p.load(3, 0x61000);
      // r4 = 64, so zelvor_static_copy_u32 copies 64 words from 0x61000 (r3) to 0x62000 (r2).
      p.word(testing::setzi(4, 64));
      p.call_routine("zelvor_static_copy_u32", 10);
      // r3 is the delay that zelvor_static_worker_delay adds, and it differs per tile: logical
      // tile 3 waits 3 × 37 % 500 + 1 = 112 cycles. Tiles therefore reach the exchange at
      // different cycles.
      p.word(testing::setzi(3, (l * 37U) % 500 + 1));
      p.call_routine("zelvor_static_worker_delay", 10);
      p.load(2, 0x63000);
      p.load(3, 0x61000);
      p.word(testing::setzi(4, 128));
      p.call_routine("zelvor_gelu_tanh_approx_f16", 10);
      p.word(txu_exchange::phase_entry_sync_word);
      p.call(10, row_address);
      // Two host phases (r2 = 2), with no data moved, so the host has to supply marks before the
      // tiles finish.
      p.word(testing::setzi(2, 2));
      p.load(3, idle);
      p.call_routine("zelvor_static_repeat_call", 9);
      // Matches logical tiles 5, 102, …, 1460: 16 tiles in all. Each compares what it received at
      // 0x90000 with its own input copied to 0x62000. These differ because inputs depend on the
      // tile, so these 16 fault.
      if (l % 97 == 5) {
        p.load(2, 0x90000);
        p.load(3, 0x62000);
        p.word(testing::setzi(4, 64));
        p.call_routine("zelvor_static_assert_equal_u32", 10);
      }
      p.load(2, 0x65000);
      p.call_routine("zelvor_static_sample_cycle", 10);
      p.complete();
      images[tile] = p.bytes();
      const auto& words = *rows[l];
      for (std::size_t i = 0; i < words.size(); ++i)
        state.sram.tile(tile).write_u32(row_address + 4 * static_cast<std::uint32_t>(i), words[i]);
      // Inputs depend on the physical tile (tile × 131 + k), so every tile's data is different
      // from its neighbour's.
      for (std::uint32_t k = 0; k < 64; ++k) state.sram.tile(tile).write_u32(0x61000 + 4 * k, 0x3C00U + tile * 131 + k);
    }
  });
  testing::load_and_start(device, images);
  // Each of the two host phases takes two marks: one opens the phase and the next performs it.
  for (int mark = 0; mark < 4; ++mark) device.write(exchange_mark_register, 1);
  Outcome outcome;
  device.inspect([&](State& state) {
    std::uint32_t completed = 0;
    for (const TileRun& run : state.execution.tiles)
      completed += state.contexts(run.tile).contexts[0].state == context_completed;
    EXPECT_EQ(completed, tile_count - 16U) << "every tile but the 16 whose check fails completes";
    for (const TileRun& run : state.execution.tiles) {
      const TileContexts& contexts = state.contexts(run.tile);
      const Context& c = contexts.contexts[0];
      outcome.digest.push_back(run.cycles);
      outcome.digest.insert(outcome.digest.end(), c.m.begin(), c.m.end());
      outcome.digest.insert(outcome.digest.end(), {c.pc, c.status, c.state, contexts.receive_error});
      // FNV-1a 64-bit over 256 words from each region the program writes: the copy, the kernel
      // output, the cycle sample and the received data.
      std::uint64_t hash = 1469598103934665603ULL;
      for (const std::uint32_t base : {0x62000U, 0x63000U, 0x65000U, 0x90000U}) {
        for (std::uint32_t k = 0; k < 256; ++k)
          hash = (hash ^ state.sram.read_u32(run.tile, base + 4 * k)) * 1099511628211ULL;
      }
      outcome.digest.push_back(hash);
      // Page allocation is compared too, so the threads may not leave behind pages that differ.
      outcome.digest.push_back(state.sram.find(run.tile)->allocated_pages());
    }
  });
  // Each event is reduced to its message and tile, so any difference in which tiles faulted shows
  // up as an inequality.
  for (const auto& event : capture.events()) outcome.events.push_back(event.message + " " + event.field("tile"));
  return outcome;
}

TEST(ParallelExecution, ApplicationResultsDoNotDependOnTheThreadCount) {
  const Outcome one = run_application(1);
  // Guards against a comparison that passes only because nothing faulted.
  ASSERT_FALSE(one.events.empty()) << "the faulting tiles log their faults";
  EXPECT_EQ(run_application(2), one);
  EXPECT_EQ(run_application(8), one);
}

struct PathResult {
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> pages;
  std::vector<FabricWrite> writes;
  std::uint64_t length = 0;
  friend bool operator==(const PathResult&, const PathResult&) = default;
};

// The receivers' parallel path against the cycle-ordered one, on a ring phase with and without
// tile 2 sending back in the same phase what tile 1 sent it: the same memory, pages and writes; the
// forward is seen and moved in cycle order, and its words arrive.
TEST(ParallelExecution, ForwardWithinAPhaseGivesTheSameResultOnTheParallelAndTheOrderedPath) {
  const auto topology = txu_exchange::Topology::t1472();
  for (const bool forward : {false, true}) {
    const auto programs = ring_phase(100, forward);
    // Each run uses a fresh State, so only the thread count and the data path differ between runs.
    auto run = [&](std::uint32_t threads, DataPath path) {
      State state;
      state.config.threads = threads;
      std::vector<ExchangeParticipant> participants;
      for (std::uint16_t l = 0; l < tile_count; ++l) {
        const std::uint32_t tile = topology.physical(l).value();
        const auto& words = *programs[l];
        for (std::size_t i = 0; i < words.size(); ++i)
          state.sram.tile(tile).write_u32(row_address + 4 * static_cast<std::uint32_t>(i), words[i]);
        // Tile 5 sends zeros: they allocate no page on either path.
        for (std::uint32_t k = 0; k < 100; ++k)
          state.sram.tile(tile).write_u32(0x61000 + 4 * k, l == 5 ? 0 : tile * 1000 + k);
        // Every participant starts its program at row_address and is active, so all 1472 tiles
        // take part.
        participants.push_back({.tile = tile, .program = row_address, .active = true});
      }
      FabricTrace trace;
      const PhaseOutcome outcome = run_exchange_phase(state, participants, &trace, path);
      EXPECT_TRUE(outcome.faults.empty());
      // The checked path reports a cycle-ordered run exactly when the phase has a forward. Without
      // a forward, only the Ordered path is ordered.
      EXPECT_EQ(trace.ordered, path == DataPath::Ordered || forward) << "forward " << forward;
      PathResult result;
      result.writes = std::move(trace.writes);
      result.length = outcome.length;
      for (std::uint16_t l = 0; l < tile_count; ++l) {
        const std::uint32_t tile = topology.physical(l).value();
        // Both destinations are read on every tile, so stray writes to 0x91000 from the ring
        // transfers would also show.
        for (const std::uint32_t base : {0x90000U, 0x91000U}) {
          for (std::uint32_t k = 0; k < 100; ++k) result.words.push_back(state.sram.read_u32(tile, base + 4 * k));
        }
        result.pages.push_back(state.sram.find(tile)->allocated_pages());
      }
      // Tile 1 sent its 0x61000 words (tile × 1000 + k) to tile 2, and tile 2 sent them back. So
      // tile 1's 0x91000 must hold its own input.
      if (forward) {
        const std::uint32_t tile = topology.physical(1).value();
        for (std::uint32_t k = 0; k < 100; ++k) EXPECT_EQ(state.sram.read_u32(tile, 0x91000 + 4 * k), tile * 1000 + k);
      }
      return result;
    };
    // The single-threaded Ordered run is the baseline; the Checked path must match it on both 8
    // threads and 1 thread.
    const PathResult ordered = run(1, DataPath::Ordered);
    EXPECT_EQ(run(8, DataPath::Checked), ordered) << "forward " << forward;
    EXPECT_EQ(run(1, DataPath::Checked), ordered) << "forward " << forward;
  }
}

// The access that runs the tiles holds the model until they block, so a read from another thread
// waits and never sees a half-run step: once it sees one tile completed, every tile is.
TEST(ParallelExecution, ReadsFromAnotherThreadNeverSeeAHalfRunStep) {
  constexpr std::uint32_t tiles = 64;
  Device device(DeviceConfig{.tiles = tiles, .threads = 8});
  ASSERT_EQ(device.open(""), 0);
  ASSERT_EQ(device.map_window(), 0);
  device.set_access_logging(false);
  testing::ProgramBuilder p;
  p.routine("zelvor_static_repeat_call", 9);
  p.routine("zelvor_static_copy_u32", 10);
  const std::uint32_t idle = p.here();
  for (const std::uint32_t w : {0x40C00001U, 0x41800001U, 0x43A00000U}) p.word(w);
  p.begin_program();
  p.word(testing::setzi(2, 1));
  p.load(3, idle);
  p.call_routine("zelvor_static_repeat_call", 9);
  // 48 copies of 0x4000 words each, at 16 + 65536 / 8 = 8208 cycles per copy. This keeps the tiles
  // running long enough for the reader thread to overlap them.
  for (int round = 0; round < 48; ++round) {
    p.load(2, 0x90000);
    p.load(3, 0x60000);
    p.load(4, 0x4000);
    p.call_routine("zelvor_static_copy_u32", 10);
  }
  p.complete();
  std::map<std::uint32_t, std::vector<std::uint8_t>> images;
  for (std::uint32_t tile = 0; tile < tiles; ++tile) images[tile] = p.bytes();
  testing::load_and_start(device, images, {{0x60000, std::vector<std::uint32_t>(0x4000, 7)}});
  device.write(exchange_mark_register, 1);  // opens the host phase; the next mark performs it
  // Reads the tile's debug block through the device, keeping the low two bits as the context
  // state.
  auto state_of = [&](std::uint32_t tile) { return device.read(debug_base + debug_block_bytes * tile) & 3; };
  std::atomic<bool> done = false;
  std::uint32_t half_run = 0;
  std::thread reader([&] {
    while (!done.load()) {
      // Checks both orders, so a half-run step is caught whichever of the two tiles finishes
      // first.
      for (const auto& [first, second] : {std::pair{0U, tiles - 1}, std::pair{tiles - 1, 0U}}) {
        if (state_of(first) == context_completed && state_of(second) != context_completed) ++half_run;
      }
    }
  });
  // This mark performs the host phase and runs the tiles to completion. done is set only after the
  // write returns.
  device.write(exchange_mark_register, 1);
  done = true;
  reader.join();
  EXPECT_EQ(half_run, 0U);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) EXPECT_EQ(state_of(tile), context_completed) << tile;
}

TEST(SramPage, ReadingUntouchedTileMemoryAllocatesNoPage) {
  State state;
  TileSram& memory = state.sram.tile(3);
  // Reads all 0x9C000 bytes from sram_base on a tile that was never written.
  std::vector<std::uint8_t> bytes(0x9C000);
  memory.read(sram_base, bytes);
  EXPECT_EQ(state.sram.read_u32(3, 0x70000), 0U);
  // Reading an untouched tile returns 0 and creates no entry for it, so find still returns null.
  EXPECT_EQ(state.sram.read_u32(900, 0x70000), 0U);
  EXPECT_EQ(memory.allocated_pages(), 0U);
  EXPECT_EQ(state.sram.find(900), nullptr);
  memory.write_u32(0x70004, 0);
  EXPECT_EQ(memory.allocated_pages(), 0U) << "zeros need no page";
  memory.write_u32(0x70004, 1);
  EXPECT_EQ(memory.allocated_pages(), 1U);
}

}  // namespace
}  // namespace txu_sim
