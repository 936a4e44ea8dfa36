// Exchange phase replay: one physical exchange phase run by itself as a package of hand-built
// tile programs (the phase's exchange, one worker delay, a breakpoint), every touched word loaded
// with a token naming its tile and address, the tokens the words must hold afterwards from a
// host memory model, and the readback service that compares a sample of them at the breakpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "brakkel/exchange_stress/stress_package.hpp"
#include "txu_codegen/exchange/exchange_activity.hpp"
#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_codegen/exchange/schedule_snapshot.hpp"
#include "txu_driver/device.hpp"
#include "txu_elf/toolchain.hpp"
#include "txu_package/application.hpp"
#include "zelvor/error.hpp"

namespace zelvor {
class WorkerPool;
}

namespace brakkel::exchange_stress {

// Where every tile's replayed exchange program is placed: the diagnostic row region.
inline constexpr std::uint32_t replay_row_address = 0x5C000;
// Mismatch records listed per failing tile.
inline constexpr std::size_t listed_replay_mismatches = 16;

using Place = std::pair<std::uint16_t, std::uint32_t>;  // (logical tile, address)
// Where every token lay before the phase: (token, place), sorted by token, then tile and address.
using ReplayOrigins = std::vector<std::pair<std::uint32_t, Place>>;
// One tile's words: (address, word), ascending addresses, each address once.
using ReplayTileWords = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct PhaseReplayPackage {
  txu_package::Application application;
  std::vector<ExpectedSpan> expected;  // the model after the phase, by tile then address
  std::vector<std::vector<txu_codegen::exchange::ExchangeActivity>> activities;  // per phase tile
  std::size_t phase = 0;
  ReplayOrigins origins;

  // One poll step: once every tile has stopped on its breakpoint, reads a sample of at most
  // `sample_limit` touched words (of the `filter` tiles, or of all when empty), compares them,
  // prints "exchangeReplay phase={} sampledWords={}", resumes the tiles and sets `done`. Does
  // nothing while a tile still runs or once `done` is set.
  zelvor::Result<void> service_readback(const txu_driver::Device& device, std::size_t sample_limit,
                                        std::span<const std::uint16_t> filter, bool& done) const;
};

// (tile × 0x9E3779B9) XOR rotl(address >> 2, 13) XOR 0xA5A55A5A, in 32-bit arithmetic.
std::uint32_t replay_token(std::uint16_t tile, std::uint32_t address);

// Maximal runs of consecutive words, tile by tile in index order, each tile's words by address.
std::vector<ExpectedSpan> memory_spans(std::span<const ReplayTileWords> tiles);

// The places of `token` in `origins`, in tile and address order; none when it held no word.
std::optional<std::vector<Place>> origins_of(const ReplayOrigins& origins, std::uint32_t token);

// The sampled words as (index into `expected`, word offset), in (span, offset) order: first words
// of evenly spread spans, then last words while the budget lasts, then an even spread over all
// words. Only spans of `filter` tiles take part unless it is empty.
std::vector<std::pair<std::size_t, std::uint32_t>> replay_samples(std::span<const ExpectedSpan> expected,
                                                                  std::span<const std::uint16_t> filter,
                                                                  std::size_t limit);

// The host side of a replay: the token image before the phase (as spans), the model after it,
// where every token lay before, and the number of transfers.
struct ReplayModel {
  std::vector<ExpectedSpan> initial;
  std::vector<ExpectedSpan> expected;
  ReplayOrigins origins;
  std::size_t transfers = 0;
};

// Plays the phase's transfers through the memory model in cycle order, receives before sends.
zelvor::Result<ReplayModel> replay_model(const txu_codegen::exchange::PhysicalExchangePhase& phase,
                                         std::size_t phase_index);

// The replay of `phase`, which carries index `phase_index` in every message.
zelvor::Result<PhaseReplayPackage> build_physical_phase_replay(
    const txu_codegen::exchange::PhysicalExchangePhase& phase, std::size_t phase_index,
    const txu_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source);

// The replay of phase `phase_index` of a compiled package's physical phases.
zelvor::Result<PhaseReplayPackage> build_phase_replay(
    std::span<const txu_codegen::exchange::PhysicalExchangePhase> phases, std::size_t phase_index,
    const txu_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source);

// The replay of phase `phase_index` of a snapshot, its transfers from `first_transfer` on, at
// most `transfer_limit` of them, scheduled afresh on the snapshot's tile count on `pool`.
zelvor::Result<PhaseReplayPackage> build_schedule_phase_replay(
    const txu_codegen::exchange::ExchangeScheduleSnapshot& snapshot, std::size_t phase_index,
    std::size_t first_transfer, std::optional<std::size_t> transfer_limit, const txu_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source, zelvor::WorkerPool& pool);

}  // namespace brakkel::exchange_stress
