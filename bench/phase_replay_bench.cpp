// Phase replay on the host: the model, spans and samples of a synthetic 1472-tile phase that
// touches about a million words; and one diagnostic checkpoint serviced on a simulated device of
// 1472 stopped tiles.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "brakkel/diagnostic/checkpoint_run.hpp"
#include "brakkel/exchange_stress/phase_replay.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim/state.hpp"
#include "txu_sim_io/device_io.hpp"

namespace {

using txu_codegen::exchange::ExchangeActivity;
using txu_codegen::exchange::ExchangeActivityKind;

constexpr std::uint32_t tiles = 1472;
constexpr std::uint32_t words = 340;  // per transfer: 1472 × 340 × 2 ≈ 10^6 touched words

// Tile t sends `words` words to tile t + 1 at cycle 4t; they land 400 cycles later.
txu_codegen::exchange::PhysicalExchangePhase synthetic_phase() {
  txu_codegen::exchange::PhysicalExchangePhase phase;
  // Every per-tile vector is sized to the tile count, so indexing by sender or receiver tile in
  // the loop below stays in range.
  phase.active.assign(tiles, true);
  phase.rows.resize(tiles);
  phase.receive_addresses.assign(tiles, 0);
  phase.tile_horizons.assign(tiles, 0);
  phase.row_patches.resize(tiles);
  phase.activities.resize(tiles);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    ExchangeActivity send;
    send.transfer = t;
    send.kind = ExchangeActivityKind::Send;
    send.start = 4 * t;
    send.end = send.start + words;
    send.window_end = send.end;
    send.address = 0x70000;
    send.words = words;
    // The receive copies the send's transfer id, start and word count, then takes its own kind,
    // end and address; for tile 3 the send spans cycles 12 to 352 and its receive on tile 4 ends
    // at 412.
    ExchangeActivity receive = send;
    receive.kind = ExchangeActivityKind::Receive;
    receive.end = send.start + 400;
    receive.window_end = receive.end;
    receive.address = 0x80000;
    phase.activities[t].push_back(send);
    // The modulo wraps the last tile's receive round to tile 0, so the transfers form a ring in
    // which every tile holds exactly one send and one receive.
    phase.activities[(t + 1) % tiles].push_back(receive);
  }
  return phase;
}

void BM_ReplayModelSpansAndSamples(benchmark::State& state) {
  auto const phase = synthetic_phase();
  std::size_t touched = 0;
  for (auto _ : state) {
    // The model is rebuilt inside the loop, so its construction is timed together with sampling; a
    // failure skips the whole benchmark.
    auto model = brakkel::exchange_stress::replay_model(phase, 0);
    if (!model) {
      state.SkipWithError(model.error().message().c_str());
      return;
    }
    auto samples = brakkel::exchange_stress::replay_samples(model->expected, {}, 8192);
    benchmark::DoNotOptimize(samples);
    // Reset each iteration so the counter reports the words of one model's expected spans rather
    // than a sum over iterations.
    touched = 0;
    for (auto const& span : model->expected) touched += span.words.size();
  }
  state.counters["touchedWords"] = static_cast<double>(touched);
}
BENCHMARK(BM_ReplayModelSpansAndSamples)->Unit(benchmark::kMillisecond);

// One checkpoint with one F16 tensor of 1472 × 64 elements, one shard per tile, 256 samples.
void BM_CheckpointServiceAt1472Tiles(benchmark::State& state) {
  auto sim = std::make_shared<txu_sim::Device>();
  auto device = *txu_driver::Device::open_with("sim:", txu_sim_io::make_device_io(sim));
  txu_package::Application application;
  txu_codegen::package::DiagnosticTensor tensor;
  // The same value id keys the host-side value map below, which links the checkpoint's tensor to
  // its expected contents.
  tensor.value = {1};
  tensor.shape = txu_codegen::graph::TensorShape({tiles, 64});
  tensor.precision = txu_codegen::mid::layout::Precision::f16();
  for (std::uint32_t t = 0; t < tiles; ++t) {
    txu_package::TileImage image;
    image.physical_tile = t;
    application.tiles.push_back(image);
    txu_codegen::package::DiagnosticShard shard;
    shard.tile = static_cast<std::uint16_t>(t);
    shard.logical_tile = static_cast<std::uint16_t>(t);
    shard.address = 0x70000;
    tensor.shards.push_back(shard);
  }
  std::vector<txu_codegen::package::DiagnosticCheckpoint> checkpoints = {{{tensor}, {0}, 0}};
  brakkel::diagnostic::ValueMap values;
  // Host values are tiles × 64 zeros, matching the tensor's {tiles, 64} shape and the 64 elements
  // each shard supplies.
  values[tensor.value] = {tensor.shape, std::vector<float>(tiles * 64, 0.0F)};
  auto elements = [](const txu_codegen::package::DiagnosticTensor&, const txu_codegen::package::DiagnosticShard& shard)
      -> zelvor::Result<std::vector<brakkel::diagnostic::ShardElement>> {
    std::vector<brakkel::diagnostic::ShardElement> out(64);
    // Shard elements map to flat indices logical_tile × 64 + i, so the shard of logical tile 5
    // covers indices 320 to 383; the second field is 2 × i.
    for (std::uint32_t i = 0; i < 64; ++i) out[i] = {std::size_t{shard.logical_tile} * 64 + i, 2 * i};
    return out;
  };
  // The checkpoint line goes to /dev/null while the service runs.
  int const quiet = ::open("/dev/null", O_WRONLY);
  // A duplicate of the real stdout, kept so it can be restored after each service call.
  int const saved = ::dup(1);
  for (auto _ : state) {
    // Untimed reset before each service: every tile's first context gets the same state, pc and
    // status, so each iteration starts from identical stopped tiles.
    state.PauseTiming();
    sim->inspect([&](txu_sim::State& s) {
      for (std::uint32_t t = 0; t < tiles; ++t) {
        auto& c = s.contexts(t).contexts[0];
        c.state = 2;
        c.pc = 0x4C100;
        c.status = 0x20;
      }
    });
    brakkel::diagnostic::CheckpointRunState run{
        .application = application, .checkpoints = checkpoints, .values = values, .shard_elements = elements};
    // Flushing before the redirect sends earlier buffered output to the real stdout; flushing
    // again afterwards pushes the checkpoint's output to /dev/null before stdout is restored.
    std::fflush(stdout);
    ::dup2(quiet, 1);
    // Only service_checkpoint is timed; the state reset, flushes and redirects all run with timing
    // paused.
    state.ResumeTiming();
    auto serviced = brakkel::diagnostic::service_checkpoint(device, run);
    state.PauseTiming();
    std::fflush(stdout);
    ::dup2(saved, 1);
    // The error is reported only after stdout is restored, so the skip message is not lost to
    // /dev/null.
    if (!serviced) state.SkipWithError(serviced.error().message().c_str());
    state.ResumeTiming();
  }
  ::close(quiet);
  ::close(saved);
}
BENCHMARK(BM_CheckpointServiceAt1472Tiles)->Unit(benchmark::kMillisecond);

}  // namespace
