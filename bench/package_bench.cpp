// Benchmarks of package validation and of writing and reading a package file of T1472 size.
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "txu_package/application.hpp"
#include "txu_package/segment_flags.hpp"

namespace {

// 1472 tiles with 16 KiB of code each, one input and one output sliced over every tile, and a
// host call streaming both.
txu_package::Application t1472_application() {
  txu_package::Application application;
  // Both bindings come to 2048 bytes per tile row: 1024 F16 input values or 512 F32 output values,
  // which matches the 2048-byte slices below.
  txu_package::Binding input{.name = "input", .element_type = "f16", .shape = {1472, 1024}, .slices = {}};
  txu_package::Binding output{.name = "output", .element_type = "f32", .shape = {1472, 512}, .slices = {}};
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    // Each tile has 16 KiB of code filled with the low byte of its index (tile 300 gives 44). It
    // also has a 0x6E0-byte writable segment whose data is empty, so only its memory size is set.
    application.tiles.push_back(txu_package::TileImage{
        .physical_tile = tile,
        .entry_address = 0x4C010,
        .reserved = 0,
        .runtime_state_base = 0x58000,
        .segments = {txu_package::Segment{.address = 0x4C010,
                                          .memory_size = 0x4000,
                                          .flags = txu_package::SegmentFlags::code,
                                          .data = std::vector<std::uint8_t>(0x4000, static_cast<std::uint8_t>(tile))},
                     txu_package::Segment{.address = 0x58000,
                                          .memory_size = 0x6E0,
                                          .flags = txu_package::SegmentFlags::writable_data,
                                          .data = {}}}});
    // Slice offsets advance 2048 bytes per tile. Input at 0x60000 and output at 0x61000 are 4 KiB
    // apart, so the 2048-byte slices do not overlap.
    input.slices.push_back({.tile = tile, .address = 0x60000, .offset = tile * 2048ull, .size = 2048});
    output.slices.push_back({.tile = tile, .address = 0x61000, .offset = tile * 2048ull, .size = 2048});
  }
  application.inputs.push_back(std::move(input));
  application.outputs.push_back(std::move(output));
  // One 4 MiB page holds all 1472 × 2048 = 3,014,656 input bytes.
  application.host_exchange.pages = {{.id = 0, .size = 1 << 22}};
  application.host_exchange.required_pages = {0};
  txu_package::HostCall run{.name = "run",
                            .command = 1,
                            .phases = 2,
                            .invocations = 1,
                            .inputs = {},
                            .outputs = {},
                            .input_batch_ends = {},
                            .output_batch_ends = {}};
  for (std::uint32_t i = 0; i < 1472; ++i) {
    // Page offset and buffer offset are the same, i × 2048, so copy i moves tile i's input slice.
    run.inputs.push_back({.page = 0, .page_offset = i * 2048ull, .buffer_offset = i * 2048ull, .length = 2048});
  }
  // The batch ends split the 1472 copies into two batches of 736.
  run.input_batch_ends = {736, 1472};
  application.host_exchange.calls.push_back(std::move(run));
  return application;
}

void BM_Validate(benchmark::State& state) {
  txu_package::Application const application = t1472_application();
  for (auto _ : state) benchmark::DoNotOptimize(application.validate());
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMicrosecond);

void BM_WriteAndRead(benchmark::State& state) {
  txu_package::Application const application = t1472_application();
  for (auto _ : state) {
    // The in-memory file avoids disk I/O. The duplicate lets the file be read back after the first
    // descriptor is handed to write, and because both descriptors share one file offset, it must
    // be rewound before reading.
    int const fd = ::memfd_create("package_bench", MFD_CLOEXEC);
    int const kept = ::dup(fd);
    if (!application.write(zelvor::UniqueFd(fd))) state.SkipWithError("write failed");
    ::lseek(kept, 0, SEEK_SET);
    auto read = txu_package::Application::read(zelvor::UniqueFd(kept));
    // A failed write or read marks the run as skipped but does not leave the loop.
    if (!read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_WriteAndRead)->Unit(benchmark::kMillisecond);

}  // namespace
