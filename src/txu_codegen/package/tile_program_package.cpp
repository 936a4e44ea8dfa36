// Building packages of hand-built tile programs: runtime-only link, collision checks, merged
// reservations, fixed bindings, two host plans, sized then final code, one image per tile.
#include "txu_codegen/package/tile_program_package.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "txu_codegen/host/plan.hpp"
#include "txu_codegen/package/debug_map.hpp"
#include "txu_codegen/package/internal/file_bytes.hpp"
#include "txu_codegen/package/runtime_link.hpp"
#include "txu_codegen/package/support_memory.hpp"
#include "txu_codegen/package/tile_image.hpp"
#include "txu_codegen/tile_code_emitter.hpp"
#include "txu_exchange/topology.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::package {

namespace {

constexpr std::uint32_t run_gate_address = 0x58004;
constexpr std::uint32_t run_finish_address = 0x58008;
constexpr std::uint32_t data_segment_flags = 3;
constexpr std::uint32_t host_program_segment_flag = 4;

txu_package::Binding fixed_word(std::string name, std::uint32_t tile, std::uint32_t address) {
  return {std::move(name), "u32", {1}, {{tile, address, 0, 4}}};
}

// Encodes every program at `code_address`; the tile's host program is that of its physical tile.
std::expected<std::vector<GeneratedProgram>, PackageBuildError> emit_all(
    std::span<const TileProgram> programs, std::span<const std::uint16_t> physical, const SymbolMap& symbols,
    const host::HostPackagePlan& plan, std::uint32_t code_address) {
  std::vector<GeneratedProgram> generated;
  generated.reserve(programs.size());
  EmitOptions const options{std::nullopt, std::nullopt, code_address, 1};
  for (std::size_t i = 0; i < programs.size(); ++i) {
    auto program = emit(programs[i], symbols, plan.host_programs.at(physical[i]), options);
    if (!program) return std::unexpected(PackageBuildError(std::move(program.error())));
    if (!zelvor::checked_u32(program->code.size())) return std::unexpected(PackageBuildError::integer());
    generated.push_back(std::move(*program));
  }
  return generated;
}

std::uint32_t largest_code(std::span<const GeneratedProgram> generated) {
  std::size_t largest = 0;
  for (const auto& program : generated) largest = std::max(largest, program.code.size());
  return static_cast<std::uint32_t>(largest);
}

}  // namespace

std::expected<void, PackageBuildError> collect_exchange_rows(std::map<std::uint32_t, std::uint32_t>& rows,
                                                             std::span<const TileStep> steps) {
  for (const TileStep& step : steps) {
    if (const auto* exchange = step.get_if<ExchangeStep>()) {
      auto const words = zelvor::checked_u32(exchange->words.size());
      if (!words) return std::unexpected(PackageBuildError::integer());
      auto const bytes = zelvor::checked_mul(*words, std::uint32_t{4});
      if (!bytes) return std::unexpected(invalid("exchange row size overflow"));
      auto const end = zelvor::checked_add(exchange->address, *bytes);
      if (!end) return std::unexpected(invalid("exchange row range overflow"));
      auto [entry, inserted] = rows.try_emplace(exchange->address, *end);
      if (!inserted) entry->second = std::max(entry->second, *end);
    } else if (const auto* repeat = step.get_if<RepeatStep>()) {
      if (auto collected = collect_exchange_rows(rows, repeat->body); !collected) return collected;
    }
  }
  return {};
}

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
  txu_exchange::Topology const t1472 = txu_exchange::Topology::t1472();
  std::span<const std::uint16_t> const physical = t1472.physical_ids();
  std::size_t const tiles = physical.size();

  bool in_order = programs.size() == tiles;
  for (std::size_t i = 0; in_order && i < tiles; ++i) in_order = programs[i].tile == i;
  if (!in_order) return std::unexpected(invalid("finalized tile programs must cover every T1472 logical tile in order"));
  for (const TileProgramData& block : data) {
    if (block.tile >= tiles || block.payload.empty()) {
      return std::unexpected(invalid("tile-program data has an invalid tile or empty payload"));
    }
  }

  // The runtime alone, with every routine the programs call as a root.
  auto const artifact = toolchain.compile(runtime_source, "static_runtime", {});
  if (!artifact) return std::unexpected(PackageBuildError(artifact.error()));
  auto runtime = internal::read_file_bytes(artifact->object_path);
  if (!runtime) return std::unexpected(PackageBuildError(runtime.error()));
  std::vector<std::vector<std::uint8_t>> const objects = {std::move(*runtime)};
  std::vector<std::string> roots = {"zelvor_static_complete", "zelvor_static_host_run", "zelvor_static_repeat_call",
                                    "zelvor_static_worker_barrier"};
  for (const TileProgram& program : programs) collect_compute_symbols(roots, program.steps);
  std::ranges::sort(roots);
  roots.erase(std::ranges::unique(roots).begin(), roots.end());

  auto placeholder = runtime_symbols(0, 0, 0);
  if (!placeholder) return std::unexpected(std::move(placeholder.error()));
  auto const linked = link_runtime(objects, std::move(*placeholder), {}, roots);
  if (!linked) return std::unexpected(linked.error());
  SymbolMap const& symbols = linked->symbols;
  auto const linked_until = linked_end(linked->segments);
  if (!linked_until) return std::unexpected(linked_until.error());

  memory::TileMemoryMap map;
  if (auto r = reserve_linked_image(map, linked->segments, "linked runtime"); !r) return std::unexpected(r.error());
  if (auto r = reserve_runtime_regions(map); !r) return std::unexpected(r.error());

  // The caller's data blocks and exchange rows, checked against each other per tile.
  std::vector<std::vector<AddressRange>> data_ranges(tiles);
  for (const TileProgramData& block : data) {
    auto const length = zelvor::checked_u32(block.payload.size());
    if (!length) return std::unexpected(PackageBuildError::integer());
    auto const end = zelvor::checked_add(block.address, *length);
    if (!end) return std::unexpected(invalid("tile data range overflow"));
    data_ranges[block.tile].emplace_back(block.address, *end);
  }
  std::vector<std::vector<AddressRange>> row_ranges(tiles);
  for (const TileProgram& program : programs) {
    std::map<std::uint32_t, std::uint32_t> rows;
    if (auto r = collect_exchange_rows(rows, program.steps); !r) return std::unexpected(r.error());
    row_ranges[program.tile].assign(rows.begin(), rows.end());
  }
  std::vector<AddressRange> taken;
  for (std::size_t t = 0; t < tiles; ++t) {
    for (const auto& [data_start, data_end] : data_ranges[t]) {
      for (const auto& [row_start, row_end] : row_ranges[t]) {
        if (data_start < row_end && row_start < data_end) {
          return std::unexpected(invalid(fmt::format("tile {} data at 0x{:x}..0x{:x} overlaps exchange row 0x{:x}..0x{:x}",
                                                     t, data_start, data_end, row_start, row_end)));
        }
      }
    }
    taken.insert(taken.end(), data_ranges[t].begin(), data_ranges[t].end());
  }
  for (const auto& rows : row_ranges) taken.insert(taken.end(), rows.begin(), rows.end());
  if (auto r = reserve_merged(map, std::move(taken), "tile-local data or exchange rows"); !r) {
    return std::unexpected(r.error());
  }

  // Host transfers of the run gate, the caller's outputs and the run finish.
  std::vector<txu_package::Binding> const inputs = {fixed_word("run-gate", physical[0], run_gate_address)};
  std::vector<txu_package::Binding> outputs(bindings.begin(), bindings.end());
  outputs.push_back(fixed_word("run-finish", physical[0], run_finish_address));
  auto const tile_count = static_cast<std::uint16_t>(tiles);
  auto const provisional_base = next_free_executable(map, *linked_until, 8, "host programs");
  if (!provisional_base) return std::unexpected(provisional_base.error());
  std::vector<std::vector<AddressRange>> ranges(tiles, free_ranges(map, data_window_start, memory::TileMemoryMap::kWindowEnd));
  auto sizing = host::plan({}, inputs, outputs, tile_count, *provisional_base, ranges);
  if (!sizing) return std::unexpected(std::move(sizing.error()));
  if (sizing->host_program_end < *provisional_base) return std::unexpected(invalid("host program size underflow"));
  std::uint32_t const host_bytes = sizing->host_program_end - *provisional_base;
  auto const host_programs = allocate(map, {"host programs", *linked_until, executable_end, host_bytes, 8, 8, 0});
  if (!host_programs) return std::unexpected(host_programs.error());

  ranges.assign(tiles, free_ranges(map, data_window_start, memory::TileMemoryMap::kWindowEnd));
  auto plan = host::plan({}, inputs, outputs, tile_count, host_programs->start, ranges);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->host_program_end < host_programs->start || plan->host_program_end - host_programs->start > host_bytes) {
    return std::unexpected(invalid("host program grew after placement"));
  }
  std::vector<AddressRange> host_data;
  for (const auto& segments : plan->segments) {
    for (const txu_package::Segment& segment : segments) {
      if ((segment.flags & host_program_segment_flag) != 0) continue;
      auto const end = zelvor::checked_add(segment.address, segment.memory_size);
      if (!end) return std::unexpected(invalid("tile data range overflow"));
      host_data.emplace_back(segment.address, *end);
    }
  }
  if (auto r = reserve_merged(map, std::move(host_data), "host program data"); !r) return std::unexpected(r.error());

  // Code: sized at a candidate address, then encoded again where it was allocated.
  auto const candidate = next_free_executable(map, host_programs->end, 8, "generated tile programs");
  if (!candidate) return std::unexpected(candidate.error());
  auto sized = emit_all(programs, physical, symbols, *plan, *candidate);
  if (!sized) return std::unexpected(std::move(sized.error()));
  auto const code = allocate(map, {"generated tile programs", *linked_until, executable_end, largest_code(*sized), 4,
                                   0x4000, 0});
  if (!code) return std::unexpected(code.error());
  sized->clear();
  auto generated = emit_all(programs, physical, symbols, *plan, code->start);
  if (!generated) return std::unexpected(std::move(generated.error()));
  if (largest_code(*generated) > code->end - code->start) {
    return std::unexpected(invalid("generated tile code exceeded its planned allocation"));
  }

  // Data blocks, then the planned host segments, per physical tile.
  std::vector<std::vector<txu_package::Segment>> extra(tiles);
  for (const TileProgramData& block : data) {
    extra[physical[block.tile]].push_back({block.address, static_cast<std::uint32_t>(block.payload.size()),
                                           data_segment_flags, block.payload});
  }
  for (std::size_t p = 0; p < tiles; ++p) {
    extra[p].insert(extra[p].end(), plan->segments[p].begin(), plan->segments[p].end());
  }

  txu_package::Application application;
  application.tiles.reserve(tiles);
  TileBuildContext const context{objects, {}, roots, code->start, plan->host_staging_address};
  for (std::size_t i = 0; i < tiles; ++i) {
    auto image = build_tile(physical[i], static_cast<std::uint16_t>(i), (*generated)[i], extra[physical[i]], context);
    if (!image) return std::unexpected(std::move(image.error()));
    application.tiles.push_back(std::move(*image));
  }
  std::ranges::sort(application.tiles, {}, &txu_package::TileImage::physical_tile);
  if (auto r = add_linked_debug_map(application, *linked); !r) return std::unexpected(r.error());
  for (std::size_t i = 0; i < tiles; ++i) {
    if (auto r = add_generated_debug_map(application, physical[i], code->start, (*generated)[i]); !r) {
      return std::unexpected(r.error());
    }
  }
  application.outputs.push_back(fixed_word("completion", physical[0], runtime_state_address));
  application.outputs.insert(application.outputs.end(), bindings.begin(), bindings.end());
  application.outputs.push_back(outputs.back());
  application.inputs = inputs;
  application.entry_points = {{"run", 0, 0}};
  application.host_exchange = std::move(plan->host_exchange);
  if (auto valid = application.validate(); !valid) return std::unexpected(PackageBuildError(valid.error()));
  return application;
}

}  // namespace txu_codegen::package
