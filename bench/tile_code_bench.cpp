// Emitting the supervisor code of a representative GEMM tile program for every tile of T1472:
// exchanges with setup patches, hundreds of kernel calls, a patched four-pointer repeat and host
// phases. Reports time per tile and emitted words per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "txu_codegen/tile_code_emitter.hpp"

namespace {

using namespace txu_codegen;

// Gives each symbol the emitted code calls an address: the static runtime routines plus the single
// kernel symbol used by the compute steps.
SymbolMap symbols() {
  return {{"zelvor_static_complete", 0x4D000},     {"zelvor_static_worker_barrier", 0x4D010},
          {"zelvor_static_patch_row", 0x4D020},    {"zelvor_static_patch_word", 0x4D030},
          {"zelvor_static_sample_cycle", 0x4D040}, {"zelvor_static_copy_u16", 0x4D050},
          {"zelvor_static_host_run", 0x4D060},     {"zelvor_static_repeat_call", 0x4D070},
          {"zelvor_static_copy_u32", 0x4D080},     {"gemm_f16_64x32", 0x4E000}};
}

// Builds an exchange step of 40 words that depend on tile and phase, followed by one fixed closing
// word. The address and control value move by 0x100 per phase, so no two phases share them. The
// setup patch carries four values derived from the tile.
ExchangeStep exchange_step(std::uint32_t tile, std::uint32_t phase) {
  ExchangeStep step;
  step.words.assign(40, 0x12000000u + tile + phase);
  step.words.push_back(0x43A00000u);
  step.address = 0x5A000 + 0x100 * phase;
  step.active = true;
  step.control_a4 = 0x60000 + 0x100 * phase;
  step.setup = ExchangeSetupPatch{{1, 5, 9, 13}, 0x5B000, {tile, tile + 1, tile + 2, tile + 3}, 0x5B100 + 0x10 * phase};
  return step;
}

// Per tile: 8 phases, each of one exchange step and 40 compute steps, giving 328 steps. Then one
// repeat step is appended, for 329 top-level steps.
TileProgram gemm_tile(std::uint16_t tile) {
  TileProgram program;
  program.tile = tile;
  for (std::uint32_t phase = 0; phase < 8; ++phase) {
    program.steps.push_back(exchange_step(tile, phase));
    for (std::uint32_t k = 0; k < 40; ++k) {
      ComputeStep step;
      step.symbol = "gemm_f16_64x32";
      // Outputs rotate over 8 buffers 0x800 apart, while the two inputs move 0x1000 for each k.
      step.output = TileAddress::fixed(0x70000 + 0x800 * (k % 8));
      step.inputs = {TileAddress::fixed(0x80000 + 0x1000 * k), TileAddress::fixed(0x90000 + 0x1000 * k)};
      step.arguments = {64, 32, 1};
      program.steps.push_back(step);
    }
  }
  // A repeat run 16 times with four pointers. Its body addresses them through slots 0 to 3 instead
  // of fixed addresses.
  RepeatStep repeat;
  repeat.count = 16;
  repeat.pointers = {{0x80000, 0x1000}, {0x90000, 0x1000}, {0x70000, 0x10000}, {0xA0000, 0x40}};
  ComputeStep inner;
  inner.symbol = "gemm_f16_64x32";
  inner.output = TileAddress::slot(2);
  inner.inputs = {TileAddress::slot(0), TileAddress::slot(1, 0x800), TileAddress::slot(3)};
  inner.arguments = {64, 32};
  ExchangeStep patched = exchange_step(tile, 9);
  // The exchange inside the repeat carries no setup patch. It carries one ExchangePatch of 16
  // copies of the tile number instead.
  patched.setup.reset();
  patched.patches = {ExchangePatch{std::vector<std::uint32_t>(16, tile), 0x5C800, 3}};
  repeat.body = {inner, patched};
  program.steps.push_back(repeat);
  return program;
}

HostProgram host_program() {
  HostProgram host;
  // Host phases before and after the tile code. Entries with std::nullopt and false sit alongside
  // the addressed ones, so the emitter meets both kinds.
  host.prologue = {{0x50200, 1, true}, {0x50200, 1, true}, {std::nullopt, 0x50300, false}};
  host.before = {{0x50210, 2, true}, {std::nullopt, 0x50300, false}};
  host.after = {{0x50220, 3, true}};
  return host;
}

void BM_EmitGemmTiles(benchmark::State& state) {
  SymbolMap const map = symbols();
  HostProgram const host = host_program();
  std::vector<TileProgram> programs;
  // All 1472 programs are built before timing, so only emit is measured.
  for (std::uint16_t tile = 0; tile < 1472; ++tile) programs.push_back(gemm_tile(tile));
  EmitOptions options;
  options.code_address = 0x60000;
  options.start_sample = 0x58004;
  options.end_sample = 0x58008;
  // Summed over all iterations, so kIsRate divides it by the total elapsed time to give words per
  // second.
  std::int64_t words = 0;
  for (auto _ : state) {
    for (const TileProgram& program : programs) {
      auto result = emit(program, map, host, options);
      if (!result) {
        state.SkipWithError(result.error().message().c_str());
        return;
      }
      // The code is counted in bytes, and four bytes make one word.
      words += static_cast<std::int64_t>(result->code.size() / 4);
      benchmark::DoNotOptimize(result);
    }
  }
  // One item per tile, 1472 per iteration.
  state.SetItemsProcessed(state.iterations() * 1472);
  state.counters["words_per_second"] = benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsRate);
  // Seconds per million tiles, that is microseconds per tile.
  state.counters["us_per_tile"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1472 / 1e6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmitGemmTiles)->Unit(benchmark::kMillisecond);

}  // namespace
