// Tests of the packet-level host link on 64 tiles whose host programs the package build's host
// transfer planning made: inputs through the staging window, an output back to the host pages,
// and the faults of traffic without a request and of a header that names another tile.
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/host/tile_host_program.hpp"
#include "txu_codegen/host/transfer.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim/state.hpp"
#include "txu_sim/testing/program_builder.hpp"

namespace txu_sim {
namespace {

using txu_codegen::host::Direction;
using txu_codegen::host::Phase;
using txu_codegen::host::Transfer;

constexpr std::uint32_t tiles = 64;
constexpr std::uint32_t page_bytes = 4096;
constexpr std::uint32_t host_program_base = 0x5E000;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(n);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Tile 5 takes a 10000-byte input in three pieces, tile 7 (whose requester is tile 5) 100 bytes,
// tile 34 (requested by tile 32) a full page; then tile 7 sends 512 bytes back. Staging pages are
// ranked by tile: 5, 7, 34.
struct HostRun {
  Device device;
  std::vector<Phase> phases;
  std::map<std::uint16_t, std::uint32_t> rank = {{5, 0}, {7, 1}, {34, 2}};
  std::map<std::uint16_t, std::vector<std::uint8_t>> inputs = {
      {5, random_bytes(10000, 5)}, {7, random_bytes(100, 7)}, {34, random_bytes(4096, 34)}};
  std::map<std::uint16_t, std::uint32_t> destinations = {{5, 0x70000}, {7, 0x72000}, {34, 0x73000}};
  std::vector<std::uint8_t> output = random_bytes(512, 77);
  std::vector<std::uint8_t> page0 = std::vector<std::uint8_t>(page_bytes);
  std::vector<std::uint8_t> page1 = std::vector<std::uint8_t>(3 * page_bytes);

  HostRun() {
    EXPECT_EQ(device.open(""), 0);
    EXPECT_EQ(device.map_window(), 0);
    for (std::uint32_t piece = 0; piece < 3; ++piece) {
      Phase phase;
      for (const auto& [tile, bytes] : inputs) {
        if (piece * page_bytes >= bytes.size()) continue;
        phase.transfers.push_back({.tile = tile,
                                   .direction = Direction::HostToTile,
                                   .tile_address = txu_codegen::host::staging_window,
                                   .length = std::min<std::uint32_t>(
                                       page_bytes, static_cast<std::uint32_t>(bytes.size()) - piece * page_bytes),
                                   .stream_address = page_bytes * (rank[tile] + 1),
                                   .staging_address = destinations[tile] + piece * page_bytes});
      }
      phases.push_back(phase);
    }
    phases.push_back({.transfers = {{.tile = 7,
                                     .direction = Direction::TileToHost,
                                     .tile_address = 0x71000,
                                     .length = 512,
                                     .stream_address = page_bytes * (rank[7] + 1),
                                     .staging_address = std::nullopt}}});
  }

  // Loads every tile with its host programs and a step program that runs each phase.
  void load() {
    std::map<std::uint32_t, std::vector<std::uint8_t>> images;
    device.inspect([&](State& state) {
      state.kernel.host_buffers[0] = {
          .id = 0, .length = page_bytes, .address = reinterpret_cast<std::uint64_t>(page0.data())};
      state.kernel.host_buffers[1] = {
          .id = 1, .length = 3 * page_bytes, .address = reinterpret_cast<std::uint64_t>(page1.data())};
      for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        auto plan = txu_codegen::host::plan_tile(tile, phases, host_program_base, {{0x60000, 0x68000}});
        ASSERT_TRUE(plan.has_value()) << plan.error().message();
        for (const auto& segment : plan->segments) state.sram.tile(tile).write(segment.address, segment.data);
        testing::ProgramBuilder p;
        p.set_host_staging(txu_codegen::host::staging_window);
        p.routine("zelvor_static_host_run", 9);
        p.routine("zelvor_static_repeat_call", 9);
        p.begin_program();
        for (const auto& phase : plan->phases) {
          p.word(testing::setzi(2, 1));
          if (phase.active) {
            p.load(3, *phase.run_table);
            p.load(4, phase.value);
            p.call_routine("zelvor_static_host_run", 9);
          } else {
            p.load(3, phase.value);
            p.call_routine("zelvor_static_repeat_call", 9);
          }
        }
        p.complete();
        images[tile] = p.bytes();
      }
      for (std::uint32_t k = 0; k < output.size(); k += 4) {
        std::uint32_t word = 0;
        for (std::uint32_t b = 0; b < 4; ++b) word |= std::uint32_t{output[k + b]} << (8 * b);
        state.sram.tile(7).write_u32(0x71000 + k, word);
      }
    });
    testing::load_and_start(device, images);
  }

  // Opens and performs phase p after placing its input pieces in the tiles' staging pages.
  void perform(std::uint32_t p) {
    device.write(exchange_mark_register, 1);
    for (const auto& [tile, bytes] : inputs) {
      if (p < 3 && p * page_bytes < bytes.size()) {
        const std::size_t length = std::min<std::size_t>(page_bytes, bytes.size() - p * page_bytes);
        std::copy_n(bytes.begin() + p * page_bytes, length, page1.begin() + rank[tile] * page_bytes);
      }
    }
    device.write(exchange_mark_register, 1);
  }

  std::vector<std::uint8_t> tile_bytes(std::uint32_t tile, std::uint32_t address, std::size_t n) {
    return device.inspect([&](State& state) {
      std::vector<std::uint8_t> bytes(n);
      state.sram.read(tile, address, bytes);
      return bytes;
    });
  }

  Context supervisor(std::uint32_t tile) {
    return device.inspect([&](State& state) { return state.contexts(tile).contexts[0]; });
  }
};

TEST(HostLink, InputsLandThroughStagingAndAnOutputReachesTheHostPages) {
  HostRun run;
  run.load();
  for (std::uint32_t p = 0; p < run.phases.size(); ++p) run.perform(p);
  for (const auto& [tile, bytes] : run.inputs) {
    EXPECT_EQ(run.tile_bytes(tile, run.destinations[tile], bytes.size()), bytes) << "tile " << tile;
  }
  const std::vector<std::uint8_t> sent(run.page1.begin() + run.rank[7] * page_bytes,
                                       run.page1.begin() + run.rank[7] * page_bytes + run.output.size());
  EXPECT_EQ(sent, run.output);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    ASSERT_EQ(run.supervisor(tile).state, context_completed)
        << "tile " << tile << " pc 0x" << std::hex << run.supervisor(tile).pc;
  }
}

TEST(HostLink, TrafficWithoutItsRequestOrForAnotherTileFaults) {
  struct Case {
    const char* name;
    std::uint32_t tile;  // whose memory is changed after the first phase was entered
    std::uint32_t address;
    std::uint32_t flip;  // bits flipped in the word there
    std::uint32_t faulting;
  };
  // Tile 32 requests for tile 34 with the masks at 0x50000; tile 5's first header follows its own
  // masks at 0x50008.
  for (const Case& c :
       {Case{"missing request", 32, 0x50000, 1U << 1, 34}, Case{"another tile's header", 5, 0x50008, 1U << 16, 5}}) {
    HostRun run;
    run.load();
    run.device.inspect([&](State& state) {
      TileSram& memory = state.sram.tile(c.tile);
      memory.write_u32(c.address, memory.read_u32(c.address) ^ c.flip);
    });
    run.perform(0);
    const Context faulted = run.supervisor(c.faulting);
    EXPECT_EQ(faulted.state, context_stopped) << c.name;
    EXPECT_EQ(faulted.exception(), exception::exerr) << c.name;
    EXPECT_EQ(run.device.read(0x30000 + 64 * c.faulting) >> 27 & 7, receive_error::configuration) << c.name;
    EXPECT_EQ(run.tile_bytes(7, run.destinations[7], 100), run.inputs[7])
        << c.name << ": the other tiles' traffic moves";
  }
}

}  // namespace
}  // namespace txu_sim
