// The device runtime routines a package must link beside its kernels, from what its tile work
// uses: exchanges, repeats, profiling, host transfers, local copies and padding clears.
#pragma once

#include <string>
#include <vector>

#include "txu_codegen/low/low_program.hpp"

namespace txu_codegen::package {

// Whether `list` (or a repeat body in it, at any depth) holds a tile-local copy.
bool tile_has_local_copy(const low::LowProgram& program, const low::TileWorkList& list);
// ... a local copy whose byte length (a strided copy: its row length) is not a multiple of 4.
bool tile_has_halfword_copy(const low::LowProgram& program, const low::TileWorkList& list);
// ... a fill-zero kernel run.
bool tile_has_fill_zero(const low::LowProgram& program, const low::TileWorkList& list);

// The runtime symbols the linker must keep as roots, in link-root order. The host-run routines
// come with inputs, outputs or profiling (whose counters are outputs).
std::vector<std::string> required_runtime_symbols(const low::LowProgram& program, bool profiling);

}  // namespace txu_codegen::package
