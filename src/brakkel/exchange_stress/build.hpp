// The random and overlap exchange-stress packages: seeded cases of hand-placed transfers, each
// one exchange phase on every tile, followed by device-side checks of the received words and a
// random worker delay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brakkel/exchange_stress/random_stream.hpp"
#include "brakkel/exchange_stress/stress_package.hpp"
#include "txu_codegen/package/tile_program_package.hpp"
#include "txu_codegen/tile_program.hpp"
#include "txu_elf/toolchain.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_exchange/transfer_rows.hpp"
#include "zelvor/error.hpp"

namespace brakkel::exchange_stress {

// Tile memory of the random and overlap patterns.
inline constexpr std::uint32_t receive_region_start = 0x60000;
inline constexpr std::uint32_t payload_region_start = 0x65000;
inline constexpr std::uint32_t reference_region_start = 0x6C000;
inline constexpr std::uint32_t reference_region_end = 0x73800;

// One planned transfer of a case.
struct TransferSpec {
  std::vector<std::uint16_t> destinations;  // at least one
  std::optional<std::uint32_t> requested_offset;
  std::uint32_t words = 0;
  std::uint16_t source = 0;

  friend bool operator==(const TransferSpec&, const TransferSpec&) = default;
};

// What determines a payload's words.
struct Payload {
  std::vector<std::uint16_t> destinations;  // of the transfer that generated it
  std::uint32_t case_index = 0;
  std::uint32_t words = 0;
  std::uint16_t source = 0;

  friend bool operator==(const Payload&, const Payload&) = default;
};

// The words of a payload.
std::vector<std::uint32_t> payload_words(const Payload& payload);

// A payload length in 1..=max_words: uniform or, one time in two, one of the edge word counts.
std::uint32_t random_words(RandomStream& stream, std::uint32_t max_words);

// Takes `bytes` from a tile's region after a random gap of 0 to 32 bytes.
zelvor::Result<std::uint32_t> allocate(std::vector<std::uint32_t>& cursors, std::uint16_t tile, std::uint32_t bytes,
                                       std::uint32_t limit, RandomStream& stream);

// The sender row and the single finished receiver row of a point-to-point transfer.
std::expected<txu_exchange::TransferRows, txu_exchange::ExchangeError> point_plan(
    const txu_exchange::Topology& topology, std::uint16_t sender, std::uint16_t receiver, std::uint32_t words);

// Writes a receive address into a receiver row: into the payload of its first SENDPICP without
// bit 27, or into its first incoming PIC-control word.
std::expected<void, txu_exchange::ExchangeError> patch_receiver_address(txu_exchange::TransferRow& row,
                                                                        std::uint32_t address);

struct BuildArguments {
  std::uint64_t seed = 0;
  std::uint32_t cases = 0;
  std::uint32_t max_words = 0;
  std::uint32_t max_transfers = 0;
  std::uint32_t compute_delay = 0;
  std::uint16_t active_tiles = 0;
  bool overlap = false;
};

// Everything of a build before the package build: the tile programs and data, and the package's
// transfers and rows.
struct StressLayout {
  std::vector<txu_codegen::TileProgram> programs;  // one per topology tile
  std::vector<txu_codegen::package::TileProgramData> data;
  std::vector<Transfer> transfers;
  std::vector<StressRow> rows;
};

zelvor::Result<StressLayout> layout(const BuildArguments& arguments);

// The package of the random (or, with `overlap`, the overlap) pattern; appends its summary result
// line to `lines` once the package is built.
zelvor::Result<StressPackage> build(const BuildArguments& arguments, const txu_elf::Toolchain& toolchain,
                                    const std::filesystem::path& runtime_source, std::vector<std::string>& lines);

}  // namespace brakkel::exchange_stress
