// Package assembly, one for compiled and tile-program packages: the image of each tile, then the
// application filled from its parts in its fixed order and validated. Where the two kinds differ,
// the parts say so: the order the tiles are walked in, each tile's data segments, whether the debug
// map names host exchange programs and where the "completion" output stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "txu_codegen/package/host_bindings.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/package/tile_image.hpp"
#include "txu_codegen/tile_code_emitter.hpp"
#include "txu_elf/linker.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::package {

// Where one generated program runs: the physical tile whose image it goes into, and the logical
// tile whose runtime symbols that image is linked with.
struct TileAssignment {
  std::uint16_t physical = 0;
  std::uint16_t logical = 0;
};

// The tiles of a package in the order assembly walks them: their images are built and their debug
// maps appended in this order. A compiled package walks its physical tiles, a tile-program package
// its logical tiles.
struct AssemblyTiles {
  std::vector<TileAssignment> order;
  std::span<const GeneratedProgram> generated;  // the program of order[k] at k
  // By physical tile: the segments loaded between a tile's exchange rows and its code (the host
  // plan's, after a tile-program package's data blocks).
  std::span<const std::vector<txu_package::Segment>> data_segments;
  TileBuildContext context;
};

// The image of the tile walked `k`-th.
std::expected<txu_package::TileImage, PackageBuildError> build_tile_image(const AssemblyTiles& tiles, std::size_t k);

// Where the "completion" output stands among the package's outputs.
enum class CompletionOutput { First, Last };

// Everything that goes into a package's application.
struct ApplicationParts {
  AssemblyTiles tiles;
  std::vector<txu_package::TileImage> images;  // one per tile, in any order
  const txu_elf::LinkedImage* linked = nullptr;
  // Whether the debug map names each tile's host exchange programs (its executable data segments).
  bool names_host_programs = true;
  PackageBindings bindings;
  CompletionOutput completion = CompletionOutput::Last;
  std::vector<txu_package::TileProfilePlan> profile_plans;
  txu_package::HostExchange host_exchange;
};

// The application: images, the debug map (linked, then per tile in assembly order its program,
// rows and, when named, host exchange programs), tiles sorted by physical tile, bindings with
// "completion" added, profile plans, the "run" entry point and the host exchange; validated.
std::expected<txu_package::Application, PackageBuildError> assemble_application(ApplicationParts parts);

}  // namespace txu_codegen::package
