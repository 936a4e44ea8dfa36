// Linking one tile image per tile of a 1472-tile device: a device runtime plus a few dozen kernel
// objects, relinked with each tile's fixed runtime symbol values, plainly and as whole tile images.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "txu_codegen/package/tile_image.hpp"
#include "txu_elf/linker.hpp"
#include "txu_elf/object_writer.hpp"
#include "txu_package/segment_flags.hpp"

namespace {

using txu_elf::ObjectWriter;
namespace elf = txu_elf::elf;

// Section flags for allocated, executable routine code, shared by the runtime and kernel objects.
constexpr std::uint32_t code_flags = elf::shf_alloc | elf::shf_execinstr;
// These counts give 40 kernels × 6 routines = 240 kernel routines, plus 24 runtime routines.
constexpr int kernel_objects = 40;
constexpr int routines_per_kernel = 6;
constexpr int runtime_routines = 24;
constexpr std::uint32_t tiles = 1472;

// The runtime references these six names but never defines them. Each tile's link supplies their
// values through fixed_symbols, which BM_LinkEveryTile fills by index 0 to 5, so the order
// matters.
const char* const fixed_names[] = {"zelvor_static_worker_sync_context", "zelvor_static_worker_stack_base",
                                   "zelvor_static_prng_seed",           "zelvor_static_program",
                                   "zelvor_static_completion",          "zelvor_static_host_staging"};

// Deterministic filler: byte i is i × 13 truncated to eight bits, so byte 20 is 260 mod 256 = 4.
std::vector<std::uint8_t> routine_body(std::size_t size) {
  std::vector<std::uint8_t> body(size);
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 13);
  return body;
}

// The runtime: an entry that calls every routine, routines that address the fixed symbols.
std::vector<std::uint8_t> runtime_object() {
  ObjectWriter w;
  // The start section is 4 × (24 + 8) = 128 bytes. Its relocations sit at 4r for r below 24, so
  // the last is at offset 92.
  std::uint32_t const start = w.add_section({.name = ".text.zelvor_static_start",
                                             .flags = code_flags,
                                             .alignment = 8,
                                             .data = routine_body(4 * (runtime_routines + 8))});
  std::vector<std::uint32_t> sections;
  for (int r = 0; r < runtime_routines; ++r) {
    // Routine r is 96 + 8r bytes, from 96 to 280, which leaves room for the relocations at offsets
    // 0, 4 and 8.
    sections.push_back(w.add_section({.name = fmt::format(".text.zelvor_static_r{}", r),
                                      .flags = code_flags,
                                      .alignment = 8,
                                      .data = routine_body(96 + 8 * static_cast<std::size_t>(r))}));
  }
  std::uint32_t const data = w.add_section({.name = ".data.zelvor_static_state",
                                            .flags = elf::shf_alloc | elf::shf_write,
                                            .alignment = 16,
                                            .data = std::vector<std::uint8_t>(64, 0)});
  for (int r = 0; r < runtime_routines; ++r) {
    // The local $r symbols mark each routine section, beside the global function symbols added
    // below.
    w.add_symbol({.name = fmt::format("$r{}", r),
                  .binding = elf::stb_local,
                  .section = static_cast<std::uint16_t>(sections[r])});
  }
  // This symbol matches the link options' entry_symbol.
  w.add_symbol({.name = "zelvor_static_start", .type = elf::stt_func, .section = static_cast<std::uint16_t>(start)});
  std::vector<std::uint32_t> routines;
  for (int r = 0; r < runtime_routines; ++r) {
    routines.push_back(w.add_symbol({.name = fmt::format("zelvor_static_r{}", r),
                                     .type = elf::stt_func,
                                     .section = static_cast<std::uint16_t>(sections[r])}));
  }
  // The state object is 64 bytes. The addends of 4 × (r % 16) reach at most 60, so they stay
  // inside it.
  std::uint32_t const state = w.add_symbol({.name = "zelvor_static_state",
                                            .size = 64,
                                            .type = elf::stt_object,
                                            .section = static_cast<std::uint16_t>(data)});
  std::vector<std::uint32_t> fixed;
  // These symbols are given only a name, with no section, and are resolved through each link's
  // fixed_symbols.
  for (const char* name : fixed_names) fixed.push_back(w.add_symbol({.name = name}));
  for (int r = 0; r < runtime_routines; ++r) {
    w.add_relocation(start,
                     {.offset = 4 * static_cast<std::uint32_t>(r), .type = 8, .symbol = routines[r], .addend = 0});
    // Routine r uses fixed[r % 6], so the 24 routines cycle through all six fixed names four
    // times.
    w.add_relocation(sections[r], {.offset = 0, .type = 4, .symbol = fixed[r % 6], .addend = 0});
    w.add_relocation(sections[r], {.offset = 4, .type = 4, .symbol = state, .addend = 4 * (r % 16)});
    // Each routine refers to the next one, and routine 23 wraps to routine 0, which makes a ring.
    w.add_relocation(sections[r],
                     {.offset = 8, .type = 9, .symbol = routines[(r + 1) % runtime_routines], .addend = 0});
  }
  return w.finish().value();
}

// One kernel compilation: routines calling each other and a runtime routine, and a tasklet entry.
std::vector<std::uint8_t> kernel_object(int k) {
  ObjectWriter w;
  std::vector<std::uint32_t> sections;
  for (int r = 0; r < routines_per_kernel; ++r) {
    sections.push_back(w.add_section({.name = fmt::format(".text.zelvor_k{}_{}", k, r),
                                      .flags = code_flags,
                                      .alignment = 8,
                                      .data = routine_body(200 + 16 * static_cast<std::size_t>(r))}));
  }
  // The 128-byte rodata is addressed below with addends of 8r, at most 40.
  std::uint32_t const rodata =
      w.add_section({.name = ".rodata", .flags = elf::shf_alloc, .alignment = 8, .data = routine_body(128)});
  std::uint32_t const constants = w.add_symbol({.name = "constants",
                                                .binding = elf::stb_local,
                                                .type = elf::stt_object,
                                                .section = static_cast<std::uint16_t>(rodata)});
  std::vector<std::uint32_t> symbols;
  for (int r = 0; r < routines_per_kernel; ++r) {
    // Routine 0 is the kernel's root entry, and the rest carry tasklet names.
    std::string const name = r == 0 ? fmt::format("zelvor_kernel_{}", k) : fmt::format("__runTasklet_k{}_{}", k, r);
    symbols.push_back(
        w.add_symbol({.name = name, .type = elf::stt_func, .section = static_cast<std::uint16_t>(sections[r])}));
  }
  // This is an undefined reference to runtime routine k % 24. Kernels 24 to 39 wrap to routines 0
  // to 15.
  std::uint32_t const runtime = w.add_symbol({.name = fmt::format("zelvor_static_r{}", k % runtime_routines)});
  for (int r = 0; r < routines_per_kernel; ++r) {
    // The kernel routines form a ring as well, and each one also relocates against its own symbol
    // at offset 12. Sections of 200 + 16r bytes leave room for all four relocations.
    w.add_relocation(sections[r],
                     {.offset = 0, .type = 8, .symbol = symbols[(r + 1) % routines_per_kernel], .addend = 0});
    w.add_relocation(sections[r], {.offset = 4, .type = 8, .symbol = runtime, .addend = 0});
    w.add_relocation(sections[r], {.offset = 8, .type = 4, .symbol = constants, .addend = 8 * r});
    w.add_relocation(sections[r], {.offset = 12, .type = 6, .symbol = symbols[r], .addend = 0});
  }
  return w.finish().value();
}

void BM_LinkEveryTile(benchmark::State& state) {
  // The runtime is the first object, ahead of the 40 kernels.
  std::vector<std::vector<std::uint8_t>> objects = {runtime_object()};
  txu_elf::LinkOptions options{.executable_regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}},
                               .entry_symbol = "zelvor_static_start",
                               .root_symbols = {},
                               .fixed_symbols = {},
                               .relocation_base = 0x4C000};
  for (int k = 0; k < kernel_objects; ++k) {
    objects.push_back(kernel_object(k));
    // Every kernel entry is a root, so every kernel object is reached from a root.
    options.root_symbols.push_back(fmt::format("zelvor_kernel_{}", k));
  }
  std::size_t image_bytes = 0;
  for (auto _ : state) {
    for (std::uint32_t tile = 0; tile < tiles; ++tile) {
      // Only the first and third values change with the tile. Tile 2, for example, gets 16 and 24,
      // so each link resolves a different set.
      options.fixed_symbols = {{fixed_names[0], tile * 8}, {fixed_names[1], 0x580E0}, {fixed_names[2], tile * 8 + 8},
                               {fixed_names[3], 0x60000},  {fixed_names[4], 0x58000}, {fixed_names[5], 0x50180}};
      auto image = txu_elf::link(objects, options);
      if (!image) {
        state.SkipWithError(image.error().message().c_str());
        return;
      }
      // Only the last tile's image size is kept and reported.
      image_bytes = image->bytes.size();
      benchmark::DoNotOptimize(image);
    }
  }
  state.counters["image_bytes"] = static_cast<double>(image_bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tiles));
}
BENCHMARK(BM_LinkEveryTile)->Unit(benchmark::kMillisecond);

// The same links made through the package build's tile images: each tile's relink plus its entry
// stub, a few exchange rows, host data, generated code and runtime state, so the image work on
// top of the plain links shows.
void BM_BuildEveryTileImage(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> objects = {runtime_object()};
  // Each compilation names its kernel's entry symbol, in the same order as the objects.
  std::vector<txu_codegen::kernel::build::KernelCompilation> compilations;
  for (int k = 0; k < kernel_objects; ++k) {
    objects.push_back(kernel_object(k));
    compilations.push_back(
        {fmt::format("kernel_{}.S", k), fmt::format("kernel_{}", k), {}, {fmt::format("zelvor_kernel_{}", k)}});
  }
  std::vector<std::string> const roots;
  // The second address, 0x50180, is the value that BM_LinkEveryTile gives the host staging symbol.
  txu_codegen::package::TileBuildContext const context{objects, compilations, roots, 0x70000, 0x50180};
  txu_codegen::GeneratedProgram program;
  program.code.assign(2048, 0x11);
  // There are eight rows of 64 words each, 256 bytes, placed 1 KiB apart from 0x60000, so no two
  // rows overlap.
  for (std::uint32_t r = 0; r < 8; ++r)
    program.rows.push_back({std::vector<std::uint32_t>(64, r), 0x60000 + 0x400 * r});
  // A single 64-byte read-only host data segment at 0x50008 is shared by every tile.
  std::vector<txu_package::Segment> const host_data = {
      {0x50008, 64, txu_package::SegmentFlags::read_only_data, std::vector<std::uint8_t>(64, 1)}};
  std::size_t segments = 0;
  for (auto _ : state) {
    for (std::uint32_t tile = 0; tile < tiles; ++tile) {
      // The same number is passed for both tile arguments.
      auto image =
          txu_codegen::package::build_tile(tile, static_cast<std::uint16_t>(tile), program, host_data, context);
      if (!image) {
        state.SkipWithError(image.error().message().c_str());
        return;
      }
      // Only the last tile's segment count is kept and reported.
      segments = image->segments.size();
      benchmark::DoNotOptimize(image);
    }
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tiles));
}
BENCHMARK(BM_BuildEveryTileImage)->Unit(benchmark::kMillisecond);

}  // namespace
