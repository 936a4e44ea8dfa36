// Wall time of the simulated device on 1472 tiles with 1 and 8 threads: a program of copies and
// barriers, one GEMM step, a random exchange phase with many transfers, and an application loaded
// and run through the driver; simulated tile-cycles per second and resident SRAM pages as
// counters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "txu_driver/device.hpp"
#include "txu_driver/loader.hpp"
#include "txu_elf/elf_format.hpp"
#include "txu_elf/object_writer.hpp"
#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/testing/random_phase.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_exchange/words.hpp"
#include "txu_package/application.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim/exchange_fabric.hpp"
#include "txu_sim/state.hpp"
#include "txu_sim/testing/program_builder.hpp"
#include "txu_sim_io/device_io.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

using txu_sim::testing::ProgramBuilder;

constexpr std::uint32_t tiles = 1472;

// Tiles with no SRAM entry add nothing, so the count covers only memory that has actually been
// allocated.
std::uint64_t resident_pages(txu_sim::State& state) {
  std::uint64_t pages = 0;
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    if (const auto* memory = state.sram.find(tile)) pages += memory->allocated_pages();
  }
  return pages;
}

// Loads the same image on every tile (untimed) and runs it to completion; reports the simulated
// cycles.
void run_everywhere(benchmark::State& state, const ProgramBuilder& program, const txu_sim::testing::DataWords& data) {
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  std::map<std::uint32_t, std::vector<std::uint8_t>> images;
  // Every tile gets a copy of the same program bytes, built once outside the timed loop.
  for (std::uint32_t tile = 0; tile < tiles; ++tile) images[tile] = program.bytes();
  std::uint64_t cycles = 0;
  std::uint64_t pages = 0;
  for (auto _ : state) {
    // Building, opening, mapping and loading the device are all untimed; only start and the
    // completion check are measured.
    state.PauseTiming();
    auto device = std::make_unique<txu_sim::Device>(txu_sim::DeviceConfig{.tiles = tiles, .threads = threads});
    device->open("");
    device->map_window();
    device->set_access_logging(false);
    txu_sim::testing::load(*device, images, data);
    state.ResumeTiming();
    txu_sim::testing::start(*device);
    device->inspect([&](txu_sim::State& model) {
      // A tile whose first context did not complete marks the run skipped, but the loop continues
      // and its cycles are still added.
      for (const auto& run : model.execution.tiles) {
        if (model.contexts(run.tile).contexts[0].state != txu_sim::context_completed)
          state.SkipWithError("a tile did not complete");
        // Cycles add up across iterations; kIsRate divides them by the elapsed time, giving
        // tile-cycles per second.
        cycles += run.cycles;
      }
      // Pages are overwritten each iteration, so the counter shows the last device's resident
      // SRAM.
      pages = resident_pages(model);
    });
    state.PauseTiming();
    // The device is torn down with timing paused, so its destruction does not count toward the
    // measurement.
    device.reset();
    state.ResumeTiming();
  }
  state.counters["tile_cycles_per_second"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["resident_pages"] = static_cast<double>(pages);
}

// Twenty rounds of a 4 KiB copy followed by an exchange phase that every tile joins with a lone
// Return (a barrier).
void BM_CopiesAndBarriers(benchmark::State& state) {
  ProgramBuilder p;
  p.routine("zelvor_static_copy_u32", 10);
  // barrier is the address of a lone return word; calling it after the phase entry sync word gives
  // each tile an exchange phase with nothing to send.
  const std::uint32_t barrier = p.here();
  p.word(txu_exchange::return_word);
  p.begin_program();
  for (int round = 0; round < 20; ++round) {
    // round % 4 rotates the destination over 0x62000, 0x63000, 0x64000 and 0x65000, so successive
    // rounds write different 4 KiB regions.
    p.load(2, 0x62000 + 0x1000 * (round % 4));
    p.load(3, 0x61000);
    p.word(txu_sim::testing::setzi(4, 1024));
    p.call_routine("zelvor_static_copy_u32", 10);
    p.word(txu_exchange::phase_entry_sync_word);
    p.call(10, barrier);
  }
  p.complete();
  // The only preloaded data is 1024 words, or 4 KiB, at 0x61000, which matches the 1024 given to
  // setzi.
  txu_sim::testing::DataWords data = {{0x61000, std::vector<std::uint32_t>(1024, 0x3C003C00)}};
  run_everywhere(state, p, data);
}
BENCHMARK(BM_CopiesAndBarriers)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One binary16 GEMM block per tile at the first layer's tile shape of the SigLIP MLP at 1472 tiles
// (368 rows, inner 192, 144 output columns).
void BM_GemmStep(benchmark::State& state) {
  ProgramBuilder p;
  const char* kernel = "zelvor_gemm_f16_init_small_rows_k192_c144_r368_r368";
  p.routine(kernel, 10);
  p.begin_program();
  p.load(2, 0x98000);
  p.load(3, 0x60000);
  p.load(4, 0x88000);
  p.call_routine(kernel, 10);
  p.complete();
  // Each 32-bit word holds two binary16 values, so 368 × 192 / 2 is 35328 words and 192 × 144 / 2
  // is 13824 words.
  txu_sim::testing::DataWords data = {{0x60000, std::vector<std::uint32_t>(368 * 192 / 2, 0x3C003800)},
                                      {0x88000, std::vector<std::uint32_t>(192 * 144 / 2, 0x38003C00)}};
  run_everywhere(state, p, data);
}
BENCHMARK(BM_GemmStep)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A seeded random phase over all tiles: point-to-point, multicast and paired transfers, each
// sending from 0x60000 of its sender. Programs by logical tile.
txu_exchange::PhasePrograms random_phase() {
  const auto topology = txu_exchange::Topology::t1472();
  txu_exchange::PhaseProgramBuilder builder(tiles, zelvor::WorkerPool::shared_default());
  // The fixed seed 7 gives the same transfers on every call, so the benchmarks that use this phase
  // all run the same exchange.
  txu_exchange::testing::RandomPhaseGenerator generator(topology, 7);
  // Places 4000 transfers, each of at most 512 words.
  txu_exchange::testing::place_random_transfers(builder, generator.transfers({.count = 4000, .max_words = 512}));
  return builder.finish().value();
}

// Nonzero words for the random phase's sources.
std::vector<std::uint32_t> source_words(std::uint32_t tile) {
  std::vector<std::uint32_t> words(1024);
  // The tile number fills the upper 16 bits and k + 1 keeps the lower half nonzero: tile 3 with k
  // = 0 gives 0x00030001.
  for (std::uint32_t k = 0; k < words.size(); ++k) words[k] = tile << 16 | (k + 1);
  return words;
}

void BM_RandomExchangePhase(benchmark::State& state) {
  const auto topology = txu_exchange::Topology::t1472();
  const auto programs = random_phase();
  txu_sim::State model;
  model.config.threads = static_cast<std::uint32_t>(state.range(0));
  std::vector<txu_sim::ExchangeParticipant> participants;
  for (std::uint16_t logical = 0; logical < tiles; ++logical) {
    // Programs are indexed by logical tile but memory by physical tile; the topology maps the one
    // to the other.
    const std::uint32_t tile = topology.physical(logical).value();
    const std::vector<std::uint32_t> words =
        programs.programs[logical].value_or(std::vector<std::uint32_t>{txu_exchange::return_word});
    for (std::size_t i = 0; i < words.size(); ++i) {
      // The row program goes to 0x5C000, which is also the address each participant starts from.
      model.sram.tile(tile).write_u32(0x5C000 + 4 * static_cast<std::uint32_t>(i), words[i]);
    }
    const std::vector<std::uint32_t> source = source_words(tile);
    for (std::size_t k = 0; k < source.size(); ++k)
      model.sram.tile(tile).write_u32(0x60000 + 4 * static_cast<std::uint32_t>(k), source[k]);
    participants.push_back({.tile = tile, .program = 0x5C000, .active = true});
  }
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    // The same model is reused without a reset, so each iteration runs the phase on the SRAM left
    // by the previous one.
    const txu_sim::PhaseOutcome outcome = txu_sim::run_exchange_phase(model, participants);
    if (!outcome.faults.empty()) state.SkipWithError("the phase faulted");
    // Phase length times the tile count gives the tile-cycles this phase accounts for.
    cycles += outcome.length * tiles;
  }
  state.counters["tile_cycles_per_second"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  // phase_cycles comes from the builder's maximum horizon, not from the simulated outcome.
  state.counters["phase_cycles"] = static_cast<double>(programs.maximum_horizon);
  state.counters["resident_pages"] = static_cast<double>(resident_pages(model));
}
BENCHMARK(BM_RandomExchangePhase)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Emits each word least-significant byte first: 0x11223344 becomes 44 33 22 11.
std::vector<std::uint8_t> segment_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return bytes;
}

// An application loaded by the driver's loader, whose final mark runs it to completion: every
// tile copies 4 KiB, runs one GEMM block on 24 KiB of operands loaded with it, and takes part in
// the random exchange phase.
void BM_LoadAndRunApplication(benchmark::State& state) {
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  const auto topology = txu_exchange::Topology::t1472();
  const auto programs = random_phase();
  const char* kernel = "zelvor_gemm_f16_accumulate_small_rows_k64_c64_r128_r128";
  ProgramBuilder p;
  p.routine("zelvor_static_copy_u32", 10);
  p.routine(kernel, 10);
  p.begin_program();
  // The copy moves 1024 words from the source words loaded at 0x60000; its destination is 0x62000.
  p.load(2, 0x62000);
  p.load(3, 0x60000);
  p.word(txu_sim::testing::setzi(4, 1024));
  p.call_routine("zelvor_static_copy_u32", 10);
  // The kernel's operands are at 0x68000 (4096 words, 16 KiB) and 0x70000 (2048 words, 8 KiB),
  // which makes the 24 KiB loaded with the application.
  p.load(2, 0x78000);
  p.load(3, 0x68000);
  p.load(4, 0x70000);
  p.call_routine(kernel, 10);
  p.word(txu_exchange::phase_entry_sync_word);
  // After the sync word, each tile calls its exchange row program, which the application loads as
  // a segment at 0x5C000.
  p.call(10, 0x5C000);
  p.complete();
  const std::vector<std::uint8_t> code = p.bytes();
  txu_package::Application app;
  for (std::uint16_t logical = 0; logical < tiles; ++logical) {
    const std::uint32_t tile = topology.physical(logical).value();
    const std::vector<std::uint8_t> row =
        segment_bytes(programs.programs[logical].value_or(std::vector<std::uint32_t>{txu_exchange::return_word}));
    const std::vector<std::uint8_t> source = segment_bytes(source_words(tile));
    const std::vector<std::uint8_t> left = segment_bytes(std::vector<std::uint32_t>(4096, 0x3C003800));
    const std::vector<std::uint8_t> right = segment_bytes(std::vector<std::uint32_t>(2048, 0x38003C00));
    app.tiles.push_back(
        {.physical_tile = tile,
         .entry_address = txu_sim::testing::image_base,
         .runtime_state_base = txu_sim::testing::completion_word,
         .segments = {{.address = txu_sim::testing::image_base,
                       .memory_size = static_cast<std::uint32_t>(code.size()),
                       .data = code},
                      {.address = 0x5C000, .memory_size = static_cast<std::uint32_t>(row.size()), .data = row},
                      {.address = 0x60000, .memory_size = static_cast<std::uint32_t>(source.size()), .data = source},
                      {.address = 0x68000, .memory_size = static_cast<std::uint32_t>(left.size()), .data = left},
                      {.address = 0x70000, .memory_size = static_cast<std::uint32_t>(right.size()), .data = right}}});
  }
  app.host_exchange.pages = {{.id = 0, .size = 4096}};
  txu_elf::ObjectWriter writer(txu_elf::elf::em_tessel, txu_elf::elf::et_exec);
  // The bootloader is an ELF image with one program header at 0x4C000 holding 2048 filler bytes.
  writer.add_program_header({.virtual_address = 0x4C000, .data = std::vector<std::uint8_t>(2048, 0x5A)});
  const std::vector<std::uint8_t> bootloader = writer.finish().value();
  std::uint64_t cycles = 0;
  std::uint64_t pages = 0;
  for (auto _ : state) {
    // The device is created inside the timed loop, so each measurement includes opening, creating
    // the loader and loading the application.
    auto sim = std::make_shared<txu_sim::Device>(txu_sim::DeviceConfig{.tiles = tiles, .threads = threads});
    sim->set_access_logging(false);
    auto device = txu_driver::Device::open_with("sim:", txu_sim_io::make_device_io(sim));
    // Each failure is carried forward as std::unexpected, so the error of the first failing step
    // reaches the single check below.
    auto loader = device ? txu_driver::Loader::create(*device, bootloader) : std::unexpected(device.error());
    auto loaded = loader ? loader->load(app, 0) : std::unexpected(loader.error());
    if (!loaded) {
      state.SkipWithError(loaded.error().message().c_str());
      return;
    }
    // Loading runs the application to completion, so the tiles' contexts and cycle counts can be
    // read right after load returns.
    sim->inspect([&](txu_sim::State& model) {
      for (const auto& run : model.execution.tiles) {
        if (model.contexts(run.tile).contexts[0].state != txu_sim::context_completed)
          state.SkipWithError("a tile did not complete");
        cycles += run.cycles;
      }
      pages = resident_pages(model);
    });
  }
  state.counters["tile_cycles_per_second"] =
      benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
  state.counters["resident_pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_LoadAndRunApplication)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
