// Building packages of hand-built tile programs: runtime-only link, collision checks, merged
// reservations, fixed bindings, host programs and code sized by the package layout's steps; the
// tiles and the application assembled as a compiled package's are (application_parts.hpp).
#include "txu_codegen/package/tile_program_package.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "txu_codegen/host/plan.hpp"
#include "txu_codegen/package/application_parts.hpp"
#include "txu_codegen/package/host_bindings.hpp"
#include "txu_codegen/package/internal/file_bytes.hpp"
#include "txu_codegen/package/package_layout.hpp"
#include "txu_codegen/package/runtime_link.hpp"
#include "txu_codegen/package/support_memory.hpp"
#include "txu_codegen/tile_code_emitter.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_package/segment_flags.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::package {

namespace {

// Describes one u32 element held in a single 4-byte range at `address` on physical tile `tile`.
txu_package::Binding fixed_word(std::string name, std::uint32_t tile, std::uint32_t address) {
  return {std::move(name), "u32", {1}, {{tile, address, 0, 4}}};
}

// One program per T1472 logical tile, in order, and data blocks for those tiles with payloads.
std::expected<void, PackageBuildError> check_programs_and_data(std::span<const TileProgram> programs,
                                                               std::span<const TileProgramData> data,
                                                               std::size_t tiles) {
  // Passes only when the counts match and programs[i].tile == i for every i. A missing program, an
  // extra one or a swapped pair all fail.
  bool in_order = programs.size() == tiles;
  for (std::size_t i = 0; in_order && i < tiles; ++i) in_order = programs[i].tile == i;
  if (!in_order)
    return std::unexpected(invalid("finalized tile programs must cover every T1472 logical tile in order"));
  for (const TileProgramData& block : data) {
    // Only the tile and an empty payload are checked here; address overflow is checked in
    // reserve_data_and_rows.
    if (block.tile >= tiles || block.payload.empty()) {
      return std::unexpected(invalid("tile-program data has an invalid tile or empty payload"));
    }
  }
  return {};
}

// The device runtime compiled and linked alone, for tile 0, with every routine the programs call
// as a root.
struct StaticRuntime {
  std::vector<std::vector<std::uint8_t>> objects;  // the runtime's alone
  std::vector<std::string> roots;
  txu_elf::LinkedImage linked;
};

std::expected<StaticRuntime, PackageBuildError> link_static_runtime(std::span<const TileProgram> programs,
                                                                    const txu_elf::Toolchain& toolchain,
                                                                    const std::filesystem::path& runtime_source) {
  // The runtime source is compiled with no extra options, and its object file is read back as the
  // only object to link.
  ZELVOR_TRY_ASSIGN(txu_elf::KernelArtifact const artifact, toolchain.compile(runtime_source, "static_runtime", {}));
  StaticRuntime runtime;
  ZELVOR_TRY_ASSIGN(std::vector<std::uint8_t> object, internal::read_file_bytes(artifact.object_path));
  runtime.objects.push_back(std::move(object));
  // Four fixed roots plus every routine a compute step calls. Sorting and removing duplicates
  // leaves one root per name and the same root list for equal programs.
  runtime.roots = {"zelvor_static_complete", "zelvor_static_host_run", "zelvor_static_repeat_call",
                   "zelvor_static_worker_barrier"};
  for (const TileProgram& program : programs) collect_compute_symbols(runtime.roots, program.steps);
  std::ranges::sort(runtime.roots);
  runtime.roots.erase(std::ranges::unique(runtime.roots).begin(), runtime.roots.end());
  // Linked once with tile 0's symbols, with code and staging addresses of 0 since neither is
  // placed yet. This link supplies the segments reserved in the layout and the symbol map the
  // programs are encoded against.
  ZELVOR_TRY_ASSIGN(RuntimeSymbols placeholder, runtime_symbols(0, 0, 0));
  ZELVOR_TRY_ASSIGN(runtime.linked, link_runtime(runtime.objects, std::move(placeholder), {}, runtime.roots));
  return runtime;
}

// Encodes every program at `code_address`; the tile's host program is that of its physical tile.
std::expected<std::vector<GeneratedProgram>, PackageBuildError> emit_all(std::span<const TileProgram> programs,
                                                                         std::span<const std::uint16_t> physical,
                                                                         const SymbolMap& symbols,
                                                                         const host::HostPackagePlan& plan,
                                                                         std::uint32_t code_address) {
  std::vector<GeneratedProgram> generated;
  generated.reserve(programs.size());
  // code_address is the only option that changes from call to call.
  EmitOptions const options{std::nullopt, std::nullopt, code_address, 1};
  for (std::size_t i = 0; i < programs.size(); ++i) {
    // Each logical tile takes the host program of the physical tile it runs on.
    ZELVOR_TRY_ASSIGN(GeneratedProgram program,
                      emit(programs[i], symbols, plan.host_programs.at(physical[i]), options));
    // Checking each size against u32 here means largest_code's narrowing cast cannot truncate.
    if (!zelvor::checked_u32(program.code.size())) return std::unexpected(IntegerConversionError{});
    generated.push_back(std::move(program));
  }
  return generated;
}

// Every tile's code starts at the same address, so the reservation must fit the largest program.
// An empty list gives 0.
std::uint32_t largest_code(std::span<const GeneratedProgram> generated) {
  std::size_t largest = 0;
  for (const auto& program : generated) largest = std::max(largest, program.code.size());
  return static_cast<std::uint32_t>(largest);
}

// The caller's data blocks and exchange rows, checked against each other per logical tile, then
// their union reserved as "tile-local data or exchange rows".
std::expected<void, PackageBuildError> reserve_data_and_rows(memory::TileMemoryMap& map,
                                                             std::span<const TileProgram> programs,
                                                             std::span<const TileProgramData> data) {
  // check_programs_and_data has already made programs[i].tile == i and every block.tile below this
  // count, so the vectors below are indexed in range.
  std::size_t const tiles = programs.size();
  std::vector<std::vector<AddressRange>> data_ranges(tiles);
  for (const TileProgramData& block : data) {
    auto const length = zelvor::checked_u32(block.payload.size());
    if (!length) return std::unexpected(IntegerConversionError{});
    // A block at 0xFFFFFFFF with two bytes has no end that fits, so it fails here.
    auto const end = zelvor::checked_add(block.address, *length);
    if (!end) return std::unexpected(invalid("tile data range overflow"));
    data_ranges[block.tile].emplace_back(block.address, *end);
  }
  std::vector<std::vector<AddressRange>> row_ranges(tiles);
  for (const TileProgram& program : programs) {
    std::map<std::uint32_t, std::uint32_t> rows;
    // Rows that share a start within one tile are already merged to the longest end.
    ZELVOR_TRY(collect_exchange_rows(rows, program.steps));
    row_ranges[program.tile].assign(rows.begin(), rows.end());
  }
  std::vector<AddressRange> taken;
  for (std::size_t t = 0; t < tiles; ++t) {
    for (const auto& [data_start, data_end] : data_ranges[t]) {
      for (const auto& [row_start, row_end] : row_ranges[t]) {
        // Both ranges are half-open. Data [0x6000C,0x60014) meets row [0x60010,0x60020) because
        // 0x6000C < 0x60020 and 0x60010 < 0x60014, while data ending at 0x60010 does not meet that
        // row. Only one tile's data is compared with that same tile's rows.
        if (data_start < row_end && row_start < data_end) {
          return std::unexpected(
              invalid(fmt::format("tile {} data at 0x{:x}..0x{:x} overlaps exchange row 0x{:x}..0x{:x}", t, data_start,
                                  data_end, row_start, row_end)));
        }
      }
    }
    taken.insert(taken.end(), data_ranges[t].begin(), data_ranges[t].end());
  }
  // Every tile's data and rows go into one list and are reserved under one label. A collision with
  // the runtime, or an empty range from a zero-word row, is reported by reserve_merged.
  for (const auto& rows : row_ranges) taken.insert(taken.end(), rows.begin(), rows.end());
  return reserve_merged(map, std::move(taken), "tile-local data or exchange rows");
}

// The host plan of `bindings`, made again around the reserved host programs, which take free data
// ranges the sizing plan saw; its data reserved as "host program data".
std::expected<host::HostPackagePlan, PackageBuildError> plan_host_transfers(PackageLayout& layout,
                                                                            const PackageBindings& bindings,
                                                                            std::size_t tiles) {
  // Every tile is offered the same free ranges, read from the map at each call, between
  // data_window_start and the window end. The ranges therefore exclude the data and rows reserved
  // before this call.
  auto const plan_host = [&](std::uint32_t base) {
    std::vector<std::vector<AddressRange>> const ranges(
        tiles, free_ranges(layout.map, data_window_start, memory::TileMemoryMap::kWindowEnd));
    return host::plan({}, bindings.inputs, bindings.outputs, static_cast<std::uint16_t>(tiles), base, ranges);
  };
  ZELVOR_TRY_ASSIGN(host::HostPackagePlan plan, plan_reserved_host_programs(layout, plan_host, HostReplan::Always));
  // The final host programs must end inside the reserved span [host_base, host_base +
  // host_program_bytes]. The first test keeps the unsigned subtraction from wrapping.
  if (plan.host_program_end < layout.host_base ||
      plan.host_program_end - layout.host_base > layout.host_program_bytes) {
    return std::unexpected(invalid("host program grew after placement"));
  }
  std::vector<AddressRange> host_data;
  for (const auto& segments : plan.segments) {
    for (const txu_package::Segment& segment : segments) {
      // Only non-executable segments are reserved here as host program data.
      if ((segment.flags & txu_package::SegmentFlags::executable) != 0) continue;
      auto const end = zelvor::checked_add(segment.address, segment.memory_size);
      if (!end) return std::unexpected(invalid("tile data range overflow"));
      host_data.emplace_back(segment.address, *end);
    }
  }
  ZELVOR_TRY(reserve_merged(layout.map, std::move(host_data), "host program data"));
  return plan;
}

// By physical tile: its data blocks in list order as writable data, then its host segments.
std::vector<std::vector<txu_package::Segment>> data_segments(
    std::span<const TileProgramData> data, std::span<const std::uint16_t> physical,
    std::span<const std::vector<txu_package::Segment>> host_segments) {
  // One list per physical tile. A block of logical tile t goes to physical[t], ahead of that
  // physical tile's host segments. host_segments is indexed by physical tile, the same as the
  // result.
  std::vector<std::vector<txu_package::Segment>> segments(physical.size());
  for (const TileProgramData& block : data) {
    segments[physical[block.tile]].push_back({block.address, static_cast<std::uint32_t>(block.payload.size()),
                                              txu_package::SegmentFlags::writable_data, block.payload});
  }
  for (std::size_t p = 0; p < segments.size(); ++p) {
    segments[p].insert(segments[p].end(), host_segments[p].begin(), host_segments[p].end());
  }
  return segments;
}

}  // namespace

// Walks repeat bodies recursively and keys each row by its start. Rows of 4 and 10 words at
// 0x60000 end at 0x60010 and 0x60028, and 0x60028 is kept. A zero-word row has end equal to start.
// Word count, byte size and end are each checked for overflow.
std::expected<void, PackageBuildError> collect_exchange_rows(std::map<std::uint32_t, std::uint32_t>& rows,
                                                             std::span<const TileStep> steps) {
  for (const TileStep& step : steps) {
    if (const auto* exchange = step.get_if<ExchangeStep>()) {
      auto const words = zelvor::checked_u32(exchange->words.size());
      if (!words) return std::unexpected(IntegerConversionError{});
      auto const bytes = zelvor::checked_mul(*words, std::uint32_t{4});
      if (!bytes) return std::unexpected(invalid("exchange row size overflow"));
      auto const end = zelvor::checked_add(exchange->address, *bytes);
      if (!end) return std::unexpected(invalid("exchange row range overflow"));
      auto [entry, inserted] = rows.try_emplace(exchange->address, *end);
      if (!inserted) entry->second = std::max(entry->second, *end);
    } else if (const auto* repeat = step.get_if<RepeatStep>()) {
      ZELVOR_TRY(collect_exchange_rows(rows, repeat->body));
    }
  }
  return {};
}

// Keeps step order and duplicates, with a repeat body's symbols at the repeat's place. Callers
// that need a set sort and remove duplicates themselves.
void collect_compute_symbols(std::vector<std::string>& symbols, std::span<const TileStep> steps) {
  for (const TileStep& step : steps) {
    if (const auto* compute = step.get_if<ComputeStep>()) {
      symbols.push_back(compute->symbol);
    } else if (const auto* repeat = step.get_if<RepeatStep>()) {
      collect_compute_symbols(symbols, repeat->body);
    }
  }
}

std::expected<txu_package::Application, PackageBuildError> build_tile_program_package(
    std::span<const TileProgram> programs, std::span<const TileProgramData> data,
    std::span<const txu_package::Binding> bindings, const txu_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source) {
  // physical_ids is indexed by logical tile, and its size is the tile count every check below
  // uses.
  txu_exchange::Topology const t1472 = txu_exchange::Topology::t1472();
  std::span<const std::uint16_t> const physical = t1472.physical_ids();
  // Argument checks run before compiling, so bad input fails without using the toolchain.
  ZELVOR_TRY(check_programs_and_data(programs, data, physical.size()));
  ZELVOR_TRY_ASSIGN(StaticRuntime const runtime, link_static_runtime(programs, toolchain, runtime_source));
  ZELVOR_TRY_ASSIGN(PackageLayout layout,
                    reserve_linked_layout(runtime.linked.segments, "linked runtime", tile_program_support_placement));
  // Data and rows are reserved after the runtime's segments, so a block over runtime memory is
  // reported as an overlap.
  ZELVOR_TRY(reserve_data_and_rows(layout.map, programs, data));

  // Host transfers of the run gate, the caller's outputs and the run finish.
  PackageBindings host_bindings;
  // The run gate and run finish are single words on the physical tile of logical tile 0. The
  // caller's outputs sit between the run gate and the run finish, and a name that clashes with a
  // fixed binding fails when the package is constructed.
  host_bindings.inputs = {fixed_word("run-gate", physical[0], run_start_word_address)};
  host_bindings.outputs.assign(bindings.begin(), bindings.end());
  host_bindings.outputs.push_back(fixed_word("run-finish", physical[0], run_finish_word_address));
  // This must run after the data and row reservation, because the host plan is built from the
  // map's remaining free ranges.
  ZELVOR_TRY_ASSIGN(host::HostPackagePlan plan, plan_host_transfers(layout, host_bindings, physical.size()));

  // Code: sized at a candidate address, then encoded again where it was reserved.
  SymbolMap const& symbols = runtime.linked.symbols;
  // Code is encoded twice. The sizer encodes every program at a candidate address and reports the
  // largest size for reservation. The final pass encodes again at the chosen code_address, and
  // check_final_code compares that result with the reservation.
  ZELVOR_TRY(
      reserve_generated_code(layout, [&](std::uint32_t candidate) -> std::expected<std::uint32_t, PackageBuildError> {
        ZELVOR_TRY_ASSIGN(auto const sized, emit_all(programs, physical, symbols, plan, candidate));
        return largest_code(sized);
      }));
  ZELVOR_TRY_ASSIGN(std::vector<GeneratedProgram> const generated,
                    emit_all(programs, physical, symbols, plan, layout.code_address));
  ZELVOR_TRY(check_final_code(layout, generated));

  // Assembled in logical order, the outputs after "completion" and no host program in the debug map.
  std::vector<std::vector<txu_package::Segment>> const segments = data_segments(data, physical, plan.segments);
  ApplicationParts parts;
  // The order pairs each logical tile with its physical tile, in logical order.
  for (std::size_t i = 0; i < programs.size(); ++i) parts.tiles.order.push_back({physical[i], programs[i].tile});
  parts.tiles.generated = generated;
  parts.tiles.data_segments = segments;
  // Images link only the runtime object, with no kernel compilations, the same roots, the final
  // code address and the host plan's staging address.
  parts.tiles.context = {runtime.objects, {}, runtime.roots, layout.code_address, plan.host_staging_address};
  for (std::size_t k = 0; k < programs.size(); ++k) {
    ZELVOR_TRY_ASSIGN(txu_package::TileImage image, build_tile_image(parts.tiles, k));
    parts.images.push_back(std::move(image));
  }
  // runtime stays alive until this function returns, which is after assemble_application has used
  // the pointer.
  parts.linked = &runtime.linked;
  parts.names_host_programs = false;
  parts.bindings = std::move(host_bindings);
  parts.completion = CompletionOutput::First;
  parts.host_exchange = std::move(plan.host_exchange);
  return assemble_application(std::move(parts));
}

}  // namespace txu_codegen::package
