// The debug map of a package: the regions and symbols that program-counter symbolization reads,
// for the shared linked runtime and kernels and for each tile's generated program and rows.
#pragma once

#include <cstdint>
#include <expected>

#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/tile_code_emitter.hpp"
#include "txu_elf/linker.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::package {

// Appends one shared "linked executable" region per linked segment and every linked symbol that
// lies inside a segment, then sorts the application's symbols by address, then name.
std::expected<void, PackageBuildError> add_linked_debug_map(txu_package::Application& application,
                                                            const txu_elf::LinkedImage& image);

// Appends tile `tile`'s "generated tile program" region (when it has code) and one "exchange row"
// region per placed row with words. Regions appended before a failure stay.
std::expected<void, PackageBuildError> add_generated_debug_map(txu_package::Application& application,
                                                               std::uint32_t tile, std::uint32_t code_address,
                                                               const GeneratedProgram& program);

}  // namespace txu_codegen::package
