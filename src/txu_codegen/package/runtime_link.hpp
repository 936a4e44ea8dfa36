// Linking the device runtime and kernels into one tile's image: the per-tile runtime symbol values,
// the link options, where the linked image ends, and its reservation in the tile memory map.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "txu_codegen/kernel/build/kernel_build_plan.hpp"
#include "txu_codegen/memory/tile_memory_map.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_elf/linker.hpp"

namespace txu_codegen::package {

// The symbols whose values the package build fixes per tile, by name.
using RuntimeSymbols = std::map<std::string, std::uint32_t>;

inline constexpr std::uint32_t runtime_relocation_base = 0x4C000;
inline constexpr std::uint32_t runtime_state_address = 0x58000;  // the completion word
inline constexpr std::uint32_t worker_stack_base = 0x580E0;
inline constexpr std::string_view runtime_entry_symbol = "zelvor_static_start";

// The six fixed runtime symbols of tile `tile`: its worker sync context (tile × 8), the worker
// stack base, its PRNG seed (tile × 8 + 8), the program address, the completion word and the host
// staging address. Fails when tile × 8 + 8 does not fit 32 bits.
std::expected<RuntimeSymbols, PackageBuildError> runtime_symbols(std::uint32_t tile, std::uint32_t program_address,
                                                                 std::uint32_t host_staging);

// The link options of a runtime link: the two executable regions, entry "zelvor_static_start",
// roots = `runtime_roots` then every symbol of every compilation in plan order, relocation base
// 0x4C000.
txu_elf::LinkOptions runtime_link_options(RuntimeSymbols symbols,
                                          std::span<const kernel::build::KernelCompilation> compilations,
                                          std::span<const std::string> runtime_roots);

// Links `objects` (the runtime's object first, then one per compilation) with `symbols` fixed.
std::expected<txu_elf::LinkedImage, PackageBuildError> link_runtime(
    std::span<const std::vector<std::uint8_t>> objects, RuntimeSymbols symbols,
    std::span<const kernel::build::KernelCompilation> compilations, std::span<const std::string> runtime_roots);

// The first address after every linked segment.
std::expected<std::uint32_t, PackageBuildError> linked_end(std::span<const txu_elf::LinkedSegment> segments);

// Reserves every linked segment in `map` under `name`; stops at the first failure.
std::expected<void, PackageBuildError> reserve_linked_image(memory::TileMemoryMap& map,
                                                            std::span<const txu_elf::LinkedSegment> segments,
                                                            std::string_view name);

}  // namespace txu_codegen::package
