// Loading a 1472-tile application into the simulated device: framing, batches and handshakes on
// the host side, frame checks and SRAM rebuilding on the device side. Reports MB/s of tile image
// bytes.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "txu_driver/device.hpp"
#include "txu_driver/loader.hpp"
#include "txu_elf/elf_format.hpp"
#include "txu_elf/object_writer.hpp"
#include "txu_package/application.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim_io/device_io.hpp"

namespace {

std::vector<std::uint8_t> bootloader() {
  txu_elf::ObjectWriter writer(txu_elf::elf::em_tessel, txu_elf::elf::et_exec);
  writer.add_program_header({.virtual_address = 0x4C000, .data = std::vector<std::uint8_t>(2048, 0x5A)});
  return writer.finish().value();
}

// Every tile holds `bytes` of nonzero code and data from 0x4C010.
txu_package::Application application(std::uint32_t tiles, std::uint32_t bytes) {
  txu_package::Application result;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    std::vector<std::uint8_t> data(bytes);
    for (std::uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>((i * 13 + t) % 255 + 1);
    result.tiles.push_back({.physical_tile = t,
                            .entry_address = 0x4C010,
                            .runtime_state_base = 0x58000,
                            .segments = {{.address = 0x4C010, .memory_size = bytes, .data = std::move(data)}}});
  }
  result.host_exchange.pages = {{.id = 0, .size = 4096}};
  return result;
}

void BM_Load1472Tiles(benchmark::State& state) {
  const auto image_bytes = static_cast<std::uint32_t>(state.range(0));
  const txu_package::Application app = application(1472, image_bytes);
  const std::vector<std::uint8_t> elf = bootloader();
  // A whole load on the simulated device, its access log off.
  auto sim = std::make_shared<txu_sim::Device>();
  sim->set_access_logging(false);
  auto device = txu_driver::Device::open_with("sim:", txu_sim_io::make_device_io(std::move(sim)));
  if (!device) {
    state.SkipWithError(device.error().message().c_str());
    return;
  }
  auto loader = txu_driver::Loader::create(*device, elf);
  for (auto _ : state) {
    auto loaded = loader->load(app, 0);
    if (!loaded) {
      state.SkipWithError(loaded.error().message().c_str());
      return;
    }
  }
  const double bytes = double{1472} * image_bytes;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MB/s"] =
      benchmark::Counter(bytes / 1e6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Load1472Tiles)
    ->Arg(16 * 1024)
    ->Arg(128 * 1024)
    ->Arg(600 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
