// The last step of compiled-package assembly: the application filled from its parts in its fixed
// order and validated.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/package/host_bindings.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/tile_code_emitter.hpp"
#include "txu_elf/linker.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::package {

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
