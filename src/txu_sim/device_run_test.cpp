// Applications of hand-assembled tile programs loaded and run through the driver on a simulated
// device: completion, host phases streamed by a host session, and checkpoints serviced from a
// host call's poll callback.
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "txu_driver/device.hpp"
#include "txu_driver/host_session.hpp"
#include "txu_driver/loader.hpp"
#include "txu_elf/elf_format.hpp"
#include "txu_elf/object_writer.hpp"
#include "txu_package/application.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim/testing/program_builder.hpp"
#include "txu_sim_io/device_io.hpp"

namespace txu_sim {
namespace {

using namespace std::chrono_literals;
using testing::ProgramBuilder;
using txu_driver::DriverResult;

// The number of tiles loaded by every application here and checked after each run.
constexpr std::uint32_t tiles = 64;

// An executable image with one 1024-byte program header at 0x4C000. The loader is created with it
// for every run.
std::vector<std::uint8_t> bootloader() {
  txu_elf::ObjectWriter writer(txu_elf::elf::em_tessel, txu_elf::elf::et_exec);
  writer.add_program_header({.virtual_address = 0x4C000, .data = std::vector<std::uint8_t>(1024, 0x5A)});
  return writer.finish().value();
}

// Every tile from 0 to 63 gets the same image at its entry address 0x4C010, with memory_size equal
// to the image's length. Both 4096-byte pages are required, and no host calls are defined here;
// the tests add their own.
txu_package::Application application(const std::vector<std::uint8_t>& image) {
  txu_package::Application result;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    result.tiles.push_back(
        {.physical_tile = t,
         .entry_address = 0x4C010,
         .runtime_state_base = 0x58000,
         .segments = {{.address = 0x4C010, .memory_size = static_cast<std::uint32_t>(image.size()), .data = image}}});
  }
  result.host_exchange.pages = {{.id = 0, .size = 4096}, {.id = 1, .size = 4096}};
  result.host_exchange.required_pages = {0, 1};
  return result;
}

// sim is declared before device, so it is constructed first and is ready when device opens through
// it. Logging is switched off because the log would grow with every access of a run.
struct SimulatedRun {
  std::shared_ptr<Device> sim = std::make_shared<Device>();
  txu_driver::Device device;

  SimulatedRun() : device(txu_driver::Device::open_with("sim:", txu_sim_io::make_device_io(sim)).value()) {
    sim->set_access_logging(false);
  }

  // A failed ASSERT here returns only from load, not from the calling test.
  void load(const txu_package::Application& app) {
    auto loader = txu_driver::Loader::create(device, bootloader());
    ASSERT_TRUE(loader.has_value());
    auto loaded = loader->load(app, 0);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  }

  // Context 0 of every tile must be in state 3, which is completed, with its PC at the builder's
  // completed address and an InvalidPc exception. Each tile's completion word must be 1, and
  // worker contexts 1 to 6 must stay in state 0, which is inactive. The ASSERT stops at the first
  // tile that has not completed.
  void expect_all_completed(const ProgramBuilder& program) {
    for (std::uint16_t t = 0; t < tiles; ++t) {
      ASSERT_EQ(device.tile_context_state(t, 0).value(), 3U) << "tile " << t;
      EXPECT_EQ(device.read_tile_program_counter(t, 0).value(), program.completed_address());
      EXPECT_EQ(txu_driver::tile_exception_from_status(device.read_tile_context_status(t, 0).value()),
                txu_driver::TileException::InvalidPc);
      EXPECT_EQ(device.read_tile_word(t, testing::completion_word).value(), 1U);
      for (std::uint32_t worker = 1; worker < 7; ++worker) EXPECT_EQ(device.tile_context_state(t, worker).value(), 0U);
    }
  }
};

TEST(StepEngineDeviceRun, SixtyFourTilesLoadThroughTheLoaderAndComplete) {
  ProgramBuilder p;
  p.routine("zelvor_static_worker_barrier", 7);
  // here() is the address of the next word, so exchange is the address of the single word that
  // follows and the target of the later call.
  const std::uint32_t exchange = p.here();
  p.word(0x43A00000);
  p.begin_program();
  p.call_routine("zelvor_static_worker_barrier", 7);
  p.word(0x41800003);
  p.call(10, exchange);
  p.complete();
  SimulatedRun run;
  run.load(application(p.bytes()));
  run.expect_all_completed(p);
}

// A program of W + I + O idle host phases, streamed as the package build cuts them into the calls
// "initialize" (2W steps) and "run" (2(I + O) - 1 steps), with and without the run's start mark.
TEST(HostPhaseDeviceRun, StreamedCallsCompleteEveryCombination) {
  // Each tuple is (weights, inputs, outputs). {0, 0, 0} has no phases, so the program only
  // completes and the run call has 0 phases.
  for (const auto& [weights, inputs, outputs] : std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>{
           {0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {2, 0, 3}, {3, 2, 2}}) {
    for (const bool start_mark : {false, true}) {
      ProgramBuilder p;
      p.routine("zelvor_static_repeat_call", 9);
      const std::uint32_t idle = p.here();
      for (const std::uint32_t w : {0x40C00001u, 0x41800001u, 0x43A00000u}) p.word(w);
      p.begin_program();
      const std::uint32_t phases = weights + inputs + outputs;
      // With zero phases the repeat routine is never called.
      if (phases > 0) {
        p.word(testing::setzi(2, phases));
        p.word(testing::setzi(3, idle));
        p.call_routine("zelvor_static_repeat_call", 9);
      }
      p.complete();

      txu_package::Application app = application(p.bytes());
      // Consecutive 8-byte slices of page 1, starting at base. Inputs start at 512 and outputs at
      // 1024, so they never overlap. For example, 3 outputs sit at 1024, 1032 and 1040, at buffer
      // offsets 0, 8 and 16.
      auto slices = [](std::uint32_t count, std::uint64_t base) {
        std::vector<txu_package::HostSlice> result;
        for (std::uint32_t i = 0; i < count; ++i) {
          result.push_back({.page = 1, .page_offset = base + 8 * i, .buffer_offset = 8 * i, .length = 8});
        }
        return result;
      };
      // Batch ends 1 to count, so each slice forms its own batch.
      auto ends = [](std::uint32_t count) {
        std::vector<std::uint32_t> result;
        for (std::uint32_t i = 1; i <= count; ++i) result.push_back(i);
        return result;
      };
      if (weights > 0) {
        app.host_exchange.calls.push_back({.name = "initialize",
                                           .phases = 2 * weights,
                                           .inputs = slices(weights, 0),
                                           .outputs = {},
                                           .input_batch_ends = ends(weights),
                                           .output_batch_ends = {}});
      }
      const std::uint32_t run_phases = inputs + outputs;
      // For example, I = 2 and O = 2 give 2 × 4 − 1 = 7 phases. Together with initialize's 2W,
      // this covers the steps of the program's W + I + O phases.
      app.host_exchange.calls.push_back({.name = "run",
                                         .phases = run_phases == 0 ? 0 : 2 * run_phases - 1,
                                         .inputs = slices(inputs, 512),
                                         .outputs = slices(outputs, 1024),
                                         .input_batch_ends = ends(inputs),
                                         .output_batch_ends = ends(outputs)});
      // Every combination gets a fresh simulated device and a fresh load.
      SimulatedRun run;
      run.load(app);
      auto session = txu_driver::HostSession::create(run.device, app.host_exchange);
      ASSERT_TRUE(session.has_value());
      ASSERT_TRUE(session->start().has_value());
      if (weights > 0) {
        // One 8-byte input slice per weight, filled with 1s.
        auto initialize = session->invoke_streaming_deferred("initialize", std::vector<std::uint8_t>(8 * weights, 1));
        ASSERT_TRUE(initialize.has_value()) << initialize.error().message();
        ASSERT_TRUE(session->collect(*initialize).has_value());
      }
      auto call = session->invoke_streaming_deferred("run", std::vector<std::uint8_t>(8 * inputs, 2));
      ASSERT_TRUE(call.has_value()) << weights << inputs << outputs << ": " << call.error().message();
      // The mark is written only after the run call has been started as deferred. The test then
      // waits on it with a 10-second limit.
      if (start_mark) {
        ASSERT_TRUE(run.device.write_sync_mark(0x3030, 1).has_value());
        ASSERT_TRUE(run.device.wait_mark(0x3030, 0, 10s).has_value()) << weights << inputs << outputs;
      }
      // The collected output holds one 8-byte slice per output.
      ASSERT_EQ(session->collect(*call).value().size(), 8U * outputs);
      run.expect_all_completed(p);
    }
  }
}

// Each tile stops at two checkpoints after the second host phase; the run's step waits while the
// poll callback services them: read the PC, write the resume word over the checkpoint, clear.
TEST(CheckpointDeviceRun, ServicedFromThePollCallbackOfAStep) {
  ProgramBuilder p;
  p.routine("zelvor_static_repeat_call", 9);
  const std::uint32_t idle = p.here();
  for (const std::uint32_t w : {0x40C00001u, 0x41800001u, 0x43A00000u}) p.word(w);
  p.begin_program();
  p.word(testing::setzi(2, 2));
  p.word(testing::setzi(3, idle));
  p.call_routine("zelvor_static_repeat_call", 9);
  // first and second are the addresses of the two checkpoint words. The service callback matches
  // the stopped PCs against them.
  const std::uint32_t first = p.here();
  p.word(0x41801000);
  const std::uint32_t second = p.here();
  p.word(0x41801001);
  p.word(testing::setzi(2, 1));
  p.call_routine("zelvor_static_repeat_call", 9);
  p.complete();
  txu_package::Application app = application(p.bytes());
  txu_package::HostCall checkpointed;
  checkpointed.name = "run";
  // Five phases with three 8-byte input slices, each its own batch, fed by the 24-byte buffer
  // below.
  checkpointed.phases = 5;
  for (std::uint32_t i = 0; i < 3; ++i) {
    checkpointed.inputs.push_back({.page = 1, .page_offset = 8 * i, .buffer_offset = 8 * i, .length = 8});
    checkpointed.input_batch_ends.push_back(i + 1);
  }
  app.host_exchange.calls.push_back(checkpointed);

  SimulatedRun run;
  run.load(app);
  auto session = txu_driver::HostSession::create(run.device, app.host_exchange);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->start().has_value());
  std::map<std::uint32_t, std::uint32_t> serviced;  // checkpoint PC -> tiles
  bool retried = false;
  // Only tiles in state 2 (stopped) are serviced. Each stopped tile is counted once, after its
  // checkpoint word is overwritten and its exception cleared.
  auto service = [&](const txu_driver::Device& device) -> DriverResult<> {
    for (std::uint16_t t = 0; t < tiles; ++t) {
      auto state = device.tile_context_state(t, 0);
      if (!state) return std::unexpected(state.error());
      if (*state != 2) continue;
      auto pc = device.read_tile_program_counter(t, 0);
      if (!pc) return std::unexpected(pc.error());
      // This runs for only one tile. Clearing without the rewrite must leave that tile stopped at
      // the same PC. That tile is then serviced normally below and counted once.
      if (!retried) {
        // Resuming without the rewrite stops at the same checkpoint again.
        retried = true;
        if (auto cleared = device.clear_tile_exception(t, 0); !cleared) return cleared;
        EXPECT_EQ(device.tile_context_state(t, 0).value(), 2U);
        EXPECT_EQ(device.read_tile_program_counter(t, 0).value(), *pc);
      }
      // Overwriting the word at the PC with the resume word lets the tile continue past the
      // checkpoint once the clear follows.
      if (auto written = device.write_tile_word_from_stopped_context(t, 0, *pc, 0x19E00000); !written) return written;
      if (auto cleared = device.clear_tile_exception(t, 0); !cleared) return cleared;
      serviced[*pc] += 1;
    }
    return {};
  };
  auto call = session->invoke_streaming_deferred_with_poll("run", std::vector<std::uint8_t>(24, 3), service);
  ASSERT_TRUE(call.has_value()) << call.error().message();
  // Every tile stops once at each checkpoint, so each PC is counted exactly 64 times.
  EXPECT_EQ(serviced, (std::map<std::uint32_t, std::uint32_t>{{first, tiles}, {second, tiles}}));
  run.expect_all_completed(p);
}

}  // namespace
}  // namespace txu_sim
