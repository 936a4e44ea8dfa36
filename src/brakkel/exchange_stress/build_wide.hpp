// The paired-width exchange-stress package: one source pair sends a known payload to a run of
// physical receiver pairs in 64-bit units, over a fixed matrix of sixteen cases that combine the
// standard and interleaved memory classes and the two elements inside each, with readback spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brakkel/exchange_stress/stress_package.hpp"
#include "txu_codegen/package/tile_program_package.hpp"
#include "txu_codegen/tile_program.hpp"
#include "txu_elf/toolchain.hpp"
#include "txu_exchange/error.hpp"
#include "txu_exchange/row_timing.hpp"
#include "txu_package/application.hpp"
#include "zelvor/error.hpp"

namespace brakkel::exchange_stress {

// The first exchange step of every tile: sync, a one-cycle delay, return.
inline constexpr std::uint32_t wide_idle_row_address = 0x5C000;
inline constexpr std::uint32_t wide_first_case_row = 0x5C010;
inline constexpr std::uint32_t wide_case_count = 16;
std::vector<std::uint32_t> wide_idle_row();

// The payload shared by every case: word i is (i × 0x9E3779B9) XOR 0x64000000.
std::vector<std::uint32_t> wide_payload(std::uint32_t words);

// Where one case of the matrix reads and writes.
struct WideCase {
  std::string_view region;  // the bank's name
  std::uint32_t source_address = 0;
  std::uint32_t destination_address = 0;
  std::uint32_t source_element = 0;       // 1 when the source moved one memory element up
  std::uint32_t destination_element = 0;  // likewise for the destination
};

// Case `c` (below 16) for a payload of `words` 32-bit words; fails when the payload does not fit
// the selected memory elements.
zelvor::Result<WideCase> wide_case(std::uint32_t c, std::uint32_t words);

// The exclusive end of a row of `words` words at `start`; fails past the diagnostic row region.
zelvor::Result<std::uint32_t> wide_row_end(std::uint32_t start, std::size_t words);

// Writes `address` into every receiver row of a paired transfer: into its first incoming
// PIC-control word, or into the payload of its first SENDPICP without bit 27. Nothing is done
// without rows.
std::expected<void, txu_exchange::ExchangeError> patch_wide_receiver_rows(std::span<txu_exchange::TransferRow> rows,
                                                                          std::uint32_t address);

struct WideArguments {
  std::uint32_t first_case = 0;
  std::uint32_t cases = 0;
  std::uint32_t payload_words = 0;
  std::uint16_t active_tiles = 0;
  std::uint16_t pairs = 0;
  std::uint16_t source = 0;
  std::uint16_t first_destination = 0;
  std::uint8_t receiver_mask = 0;
  bool validate = false;
  bool explicit_configuration = false;
  bool all_active = false;
};

// Everything of a paired-width build before the package build.
struct WideLayout {
  std::vector<txu_codegen::TileProgram> programs;  // one per topology tile
  std::vector<txu_codegen::package::TileProgramData> data;
  std::vector<txu_package::Binding> bindings;  // "paired-result-{i}" for expected span i
  std::vector<Transfer> transfers;
  std::vector<StressRow> rows;  // the idle row first
  std::vector<ExpectedSpan> expected_spans;
};

// Checks the options and lays out the cases, appending one "exchangeWide case=…" result line per
// case to `lines` as it is laid out, so that a failure keeps the lines of the cases before it.
zelvor::Result<WideLayout> wide_layout(const WideArguments& arguments, std::vector<std::string>& lines);

// The package of the paired-width pattern; its result lines are appended to `lines`, as by
// `wide_layout`.
zelvor::Result<StressPackage> build_wide(const WideArguments& arguments, const txu_elf::Toolchain& toolchain,
                                         const std::filesystem::path& runtime_source, std::vector<std::string>& lines);

}  // namespace brakkel::exchange_stress
