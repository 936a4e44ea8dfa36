// One physical tile's image of a package: an entry stub, this tile's own link of the runtime and
// kernels, its exchange rows, host data, generated code and the zeroed runtime state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "txu_codegen/kernel/build/kernel_build_plan.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/tile_code_emitter.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::package {

inline constexpr std::uint32_t tile_entry_address = 0x4C010;
inline constexpr std::uint32_t runtime_state_size = 0x6E0;

// What every tile image of one package shares.
struct TileBuildContext {
  std::span<const std::vector<std::uint8_t>> objects;  // the runtime's object first
  std::span<const kernel::build::KernelCompilation> compilations;
  std::span<const std::string> runtime_roots;  // the required runtime symbols
  std::uint32_t code_address = 0;              // where every tile's generated code starts
  std::uint32_t host_staging = 0;              // the host plan's staging address
};

// The image of physical tile `physical_tile`, which runs logical tile `logical_tile`.
std::expected<txu_package::TileImage, PackageBuildError> build_tile(std::uint32_t physical_tile,
                                                                    std::uint16_t logical_tile,
                                                                    const GeneratedProgram& program,
                                                                    std::span<const txu_package::Segment> host_data,
                                                                    const TileBuildContext& context);

}  // namespace txu_codegen::package
