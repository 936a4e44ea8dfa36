// The last steps of compiled-package assembly: the package's host bindings (with the profile
// outputs of a profiled package) and the application filled in its fixed order and validated.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/low/placed_addresses.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/tile_code_emitter.hpp"
#include "txu_elf/linker.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::package {

struct PackageBindings {
  std::vector<txu_package::Binding> inputs;
  std::vector<txu_package::Binding> weights;
  std::vector<txu_package::Binding> outputs;
};

// Where a profiled package's samples lie.
struct ProfileStorage {
  std::uint32_t base = 0;                        // the "cycle profile samples" region
  std::span<const std::uint16_t> logical_tiles;  // the logical tile of every physical tile
};

// Inputs, weights and outputs of `program` at `addresses`; a profiled package appends
// "profile.start-cycle", "profile.cycles" and "profile.end-cycle" to the outputs.
std::expected<PackageBindings, PackageBuildError> package_bindings(const low::LowProgram& program,
                                                                   const low::PlacedAddresses& addresses,
                                                                   std::span<const std::uint16_t> physical_tiles,
                                                                   std::optional<ProfileStorage> profile);

// Everything that goes into a compiled package's application, by physical tile where per tile.
struct ApplicationParts {
  std::vector<txu_package::TileImage> images;
  const txu_elf::LinkedImage* linked = nullptr;
  std::span<const GeneratedProgram> generated;
  std::uint32_t code_address = 0;
  std::span<const std::vector<txu_package::Segment>> host_segments;
  PackageBindings bindings;
  std::vector<txu_package::TileProfilePlan> profile_plans;
  txu_package::HostExchange host_exchange;
};

// The application: images, the debug map (linked, then per tile its program, rows and host
// exchange programs), tiles sorted, bindings with "completion" last, profile plans, the "run"
// entry point and the host exchange; validated.
std::expected<txu_package::Application, PackageBuildError> assemble_application(ApplicationParts parts);

}  // namespace txu_codegen::package
