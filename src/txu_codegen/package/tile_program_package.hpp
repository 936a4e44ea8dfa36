// Packages of hand-built tile programs: one finalized program per T1472 logical tile, data blocks
// at fixed addresses and extra output bindings, linked with the device runtime alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "txu_codegen/package/package_build_error.hpp"
#include "txu_codegen/tile_program.hpp"
#include "txu_elf/toolchain.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::package {

// Bytes placed at a fixed address of one logical tile before the run.
struct TileProgramData {
  std::vector<std::uint8_t> payload;  // nonempty
  std::uint32_t address = 0;
  std::uint16_t tile = 0;  // logical, below 1472

  friend bool operator==(const TileProgramData&, const TileProgramData&) = default;
};

// Adds the row [address, address + 4 × words) of every exchange step (repeat bodies included) to
// `rows`, keyed by start; rows sharing a start keep the longer end.
std::expected<void, PackageBuildError> collect_exchange_rows(std::map<std::uint32_t, std::uint32_t>& rows,
                                                             std::span<const TileStep> steps);

// Appends the symbol of every compute step (repeat bodies included, at their place).
void collect_compute_symbols(std::vector<std::string>& symbols, std::span<const TileStep> steps);

// The validated package of `programs` (exactly one per T1472 logical tile, in order), `data` and
// the extra output `bindings`, with the runtime compiled from `runtime_source`.
std::expected<txu_package::Application, PackageBuildError> build_tile_program_package(
    std::span<const TileProgram> programs, std::span<const TileProgramData> data,
    std::span<const txu_package::Binding> bindings, const txu_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source);

}  // namespace txu_codegen::package
