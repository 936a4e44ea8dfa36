// Building the replay of one exchange phase: tile programs, token image, event replay through the
// memory model, expected spans and origins, and the package.
#include "brakkel/exchange_stress/phase_replay.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "txu_codegen/exchange/schedule_exchange_problem.hpp"
#include "txu_codegen/package/tile_program_package.hpp"
#include "txu_codegen/tile_program.hpp"
#include "txu_exchange/topology.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel::exchange_stress {
namespace {

using txu_codegen::exchange::ExchangeActivity;
using txu_codegen::exchange::ExchangeActivityKind;
using txu_codegen::exchange::PhysicalExchangePhase;

// Fixed output address given to the worker delay step in every replay program.
constexpr std::uint32_t delay_address = 0x60000;
// Cap on an activity's word count: word i sits at byte offset 4 × i, and with more than 2^30 words
// that offset no longer fits in 32 bits.
constexpr std::uint64_t offset_limit = std::uint64_t{1} << 30;

// Returned when the topology's tile count or the phase's tile count does not fit in 16 bits, or
// the phase index does not fit in 32 bits.
zelvor::Error conversion_error() { return zelvor::Error("out of range integral type conversion attempted"); }

// Everything known about one transfer id, gathered across all tiles. It holds the single sender,
// since a second one is refused, and every receiver, each paired with its logical tile.
struct ReplayTransfer {
  std::optional<std::pair<std::uint16_t, ExchangeActivity>> sender;
  std::vector<std::pair<std::uint16_t, ExchangeActivity>> receivers;
};

// One point on the replay timeline. A send copies its source words out of the model at its start
// cycle, and a receive writes that copy into its own tile at its end cycle.
struct ReplayEvent {
  std::uint32_t cycle = 0;
  // The numeric order matters: events sort by (cycle, kind), so a receive landing at cycle 20 is
  // applied before a send starting at cycle 20, and a tile can forward words in the same cycle
  // they arrive.
  std::uint8_t kind = 0;  // 0 receive, 1 send: receives first at equal cycles
  std::uint16_t tile = 0;
  std::uint32_t transfer = 0;
  std::uint32_t address = 0;
  // Receives leave this 0 and write as many words as the send's snapshot holds; replay_model has
  // already refused transfers whose word counts differ.
  std::uint32_t words = 0;  // sends only
};

using TileWords = ReplayTileWords;

// Builds one program per topology tile, not per phase tile. Tiles past the phase's rows get the
// inactive exchange program, receive address 0 and no active flag, so every tile runs the same
// three steps: the exchange row at replay_row_address, the worker delay, then a checkpoint whose
// id is the phase index.
std::vector<txu_codegen::TileProgram> replay_programs(const PhysicalExchangePhase& phase, std::uint32_t index,
                                                      std::size_t topology_tiles) {
  std::vector<txu_codegen::TileProgram> programs(topology_tiles);
  std::size_t const phase_tiles = phase.rows.size();
  for (std::size_t tile = 0; tile < topology_tiles; ++tile) {
    txu_codegen::ExchangeStep exchange;
    exchange.words = tile < phase_tiles ? phase.rows[tile] : txu_codegen::exchange::inactive_exchange_program();
    exchange.address = replay_row_address;
    exchange.control_a4 = tile < phase_tiles ? phase.receive_addresses[tile] : 0;
    exchange.active = tile < phase_tiles && phase.active[tile];
    // An empty row gives false without reading front(); otherwise the flag follows whether the row
    // opens with the sync word.
    exchange.leading_sync = !exchange.words.empty() && exchange.words.front() == txu_codegen::exchange_sync_word;
    exchange.worker_barrier = false;
    txu_codegen::ComputeStep delay{.symbol = "zelvor_static_worker_delay",
                                   .output = txu_codegen::TileAddress::fixed(delay_address),
                                   .inputs = {},
                                   .arguments = {1},
                                   .start_sample = std::nullopt,
                                   .end_sample = std::nullopt};
    txu_codegen::CheckpointStep stop;
    stop.id = index;
    stop.breakpoint = 0;
    // The cast cannot truncate: build_physical_phase_replay has already checked that the
    // topology's tile count fits in 16 bits.
    programs[tile].tile = static_cast<std::uint16_t>(tile);
    programs[tile].steps = {std::move(exchange), std::move(delay), stop};
  }
  return programs;
}

// The words of one activity enter its tile's image with their own tokens.
zelvor::Result<void> add_activity_words(TileWords& image, std::uint16_t tile, const ExchangeActivity& activity) {
  // Words that fit before address 2^32. For address 0xFFFFFFF8 this is 8 / 4 = 2, so 3 words give
  // "address overflow". For address 0 it is 2^30, equal to offset_limit, so 2^30 + 1 words are
  // reported as "offset overflow".
  std::uint64_t const address_limit = ((std::uint64_t{1} << 32) - activity.address) / 4;
  std::uint64_t const first_failure = std::min(address_limit, offset_limit);
  if (activity.words > first_failure) {
    return std::unexpected(
        zelvor::Error(first_failure == offset_limit ? "activity offset overflow" : "activity address overflow"));
  }
  // The token depends only on tile and address, so two activities covering the same word add
  // identical pairs.
  for (std::uint32_t i = 0; i < activity.words; ++i) {
    std::uint32_t const address = activity.address + 4 * i;
    image.emplace_back(address, replay_token(tile, address));
  }
  return {};
}

// Sorts a tile's collected words by address and keeps each address once (its token is the same
// whichever activity added it).
void settle(TileWords& image) {
  // Sorting the pairs orders them by address first; duplicates are equal pairs, so they end up
  // adjacent and unique on the address keeps one. Later binary searches rely on this order.
  std::ranges::sort(image);
  auto const repeated = std::ranges::unique(image, {}, &TileWords::value_type::first);
  image.erase(repeated.begin(), repeated.end());
}

// Each word is written low byte first, so 0x11223344 becomes the bytes 44 33 22 11.
std::vector<std::uint8_t> little_endian_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  return bytes;
}

// Counts the tiles on which some send's [start, window_end) overlaps some receive's [start,
// window_end), with both intervals half-open. The count only feeds the summary line on stderr.
std::size_t overlapping_tiles(const PhysicalExchangePhase& phase) {
  std::size_t count = 0;
  for (auto const& activities : phase.activities) {
    bool overlap = false;
    for (auto const& send : activities) {
      if (send.kind != ExchangeActivityKind::Send) continue;
      for (auto const& receive : activities) {
        if (receive.kind == ExchangeActivityKind::Receive && receive.start < send.window_end &&
            send.start < receive.window_end) {
          overlap = true;
          break;
        }
      }
      if (overlap) break;
    }
    count += overlap ? 1 : 0;
  }
  return count;
}

}  // namespace

// Shifting out the low two bits makes the address a word index. Tile 0, address 0 gives the
// constant alone; tile 1, address 4 gives the multiplier XOR (1 << 13) XOR the constant.
std::uint32_t replay_token(std::uint16_t tile, std::uint32_t address) {
  return (std::uint32_t{tile} * 0x9E3779B9u) ^ std::rotl(address >> 2, 13) ^ 0xA5A55A5Au;
}

// `origins` must be sorted by token, as replay_model leaves it. The places come back in that sort
// order, which is tile order and then address order.
std::optional<std::vector<Place>> origins_of(const ReplayOrigins& origins, std::uint32_t token) {
  auto const [first, last] = std::ranges::equal_range(origins, token, {}, &ReplayOrigins::value_type::first);
  if (first == last) return std::nullopt;
  std::vector<Place> places;
  for (auto it = first; it != last; ++it) places.push_back(it->second);
  return places;
}

// `open` is re-pointed right after every push_back, so it never dangles, and it is reset for each
// tile so that no span crosses tiles. The end address is computed in 64 bits, so a span ending at
// 0xFFFFFFFC cannot wrap and join a word at address 0. For example, 0x100, 0x104 and 0x10C give
// [0x100: 2 words] and [0x10C: 1 word].
std::vector<ExpectedSpan> memory_spans(std::span<const TileWords> tiles) {
  std::vector<ExpectedSpan> spans;
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    ExpectedSpan* open = nullptr;
    for (auto const& [address, word] : tiles[tile]) {
      if (open == nullptr || std::uint64_t{open->address} + 4 * std::uint64_t{open->words.size()} != address) {
        spans.push_back(ExpectedSpan{{}, address, static_cast<std::uint16_t>(tile)});
        open = &spans.back();
      }
      open->words.push_back(word);
    }
  }
  return spans;
}

// Works in three passes: gather transfers and build each tile's token image, check the transfers
// and turn them into events, then play the events on a copy of the image.
zelvor::Result<ReplayModel> replay_model(const PhysicalExchangePhase& phase, std::size_t phase_index) {
  std::size_t const tiles = phase.rows.size();
  std::map<std::uint32_t, ReplayTransfer> transfers;
  std::vector<TileWords> initial(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    auto const tile = static_cast<std::uint16_t>(t);
    for (ExchangeActivity const& activity : phase.activities[t]) {
      // Misaligned addresses are refused before any of the activity's words enter the image.
      if (activity.address % 4 != 0) {
        return std::unexpected(zelvor::Error(fmt::format("phase {} transfer {} has unaligned address {:#x}",
                                                         phase_index, activity.transfer, activity.address)));
      }
      if (activity.kind == ExchangeActivityKind::Send) {
        // operator[] creates the entry if one of this transfer's receives was seen first.
        ReplayTransfer& transfer = transfers[activity.transfer];
        if (transfer.sender) {
          return std::unexpected(
              zelvor::Error(fmt::format("phase {} transfer {} has multiple senders", phase_index, activity.transfer)));
        }
        transfer.sender.emplace(tile, activity);
      } else if (activity.kind == ExchangeActivityKind::Receive) {
        transfers[activity.transfer].receivers.emplace_back(tile, activity);
      }
      // Sends and receives both add their words, so the image covers every source and destination
      // word. Activities of any other kind still add words but join no transfer.
      ZELVOR_TRY(add_activity_words(initial[t], tile, activity));
    }
    // Settled after all of the tile's activities are in, because the binary searches during replay
    // need sorted, unique addresses.
    settle(initial[t]);
  }

  std::vector<ReplayEvent> events;
  for (auto const& [id, transfer] : transfers) {
    if (!transfer.sender) {
      return std::unexpected(zelvor::Error(fmt::format("phase {} transfer {} has no sender", phase_index, id)));
    }
    if (transfer.receivers.empty()) {
      return std::unexpected(zelvor::Error(fmt::format("phase {} transfer {} has no receivers", phase_index, id)));
    }
    auto const& [sender_tile, sender] = *transfer.sender;
    for (auto const& receiver : transfer.receivers) {
      if (receiver.second.words != sender.words) {
        return std::unexpected(
            zelvor::Error(fmt::format("phase {} transfer {} has inconsistent word counts", phase_index, id)));
      }
    }
    // A send is keyed by its start cycle and each receive by its end cycle, with the receive
    // taking the sender's word count.
    events.push_back(ReplayEvent{sender.start, 1, sender_tile, id, sender.address, sender.words});
    for (auto const& [tile, receive] : transfer.receivers) {
      events.push_back(ReplayEvent{receive.end, 0, tile, id, receive.address, 0});
    }
  }
  std::ranges::sort(events, [](const ReplayEvent& a, const ReplayEvent& b) {
    return std::pair(a.cycle, a.kind) < std::pair(b.cycle, b.kind);
  });

  // The model is a copy, so `initial` stays untouched for the loaded data and the origins.
  std::vector<TileWords> model = initial;
  std::map<std::uint32_t, std::vector<std::uint32_t>> snapshots;
  for (ReplayEvent const& event : events) {
    // The send reads the current model, so it picks up words that earlier receives wrote into its
    // tile.
    if (event.kind == 1) {
      std::vector<std::uint32_t> words(event.words);
      TileWords const& memory = model[event.tile];
      // After one binary search, consecutive words are consecutive entries, because addresses are
      // unique and sorted. Any gap or end is reported as an untracked address.
      auto found = std::ranges::lower_bound(memory, event.address, {}, &TileWords::value_type::first);
      for (std::uint32_t i = 0; i < event.words; ++i, ++found) {
        std::uint32_t const address = event.address + 4 * i;
        if (found == memory.end() || found->first != address) {
          return std::unexpected(zelvor::Error(fmt::format("phase {} transfer {} reads untracked tile {} address {:#x}",
                                                           phase_index, event.transfer, event.tile, address)));
        }
        words[i] = found->second;
      }
      snapshots.insert_or_assign(event.transfer, std::move(words));
    } else {
      auto const snapshot = snapshots.find(event.transfer);
      // Also hit when a receive ends in the same cycle its send starts: receives sort first at
      // equal cycles, so no snapshot exists yet.
      if (snapshot == snapshots.end()) {
        return std::unexpected(zelvor::Error(fmt::format(
            "phase {} transfer {} completes a receive before its send snapshot", phase_index, event.transfer)));
      }
      // A receive's words are in its tile's image: its own activity put them there.
      TileWords& memory = model[event.tile];
      auto found = std::ranges::lower_bound(memory, event.address, {}, &TileWords::value_type::first);
      // Overwrites consecutive entries starting at the receive's address. Its own activity added
      // all of those words, so each word lands on the next address.
      for (std::uint32_t const word : snapshot->second) {
        assert(found != memory.end());
        (found++)->second = word;
      }
    }
  }

  ReplayModel result;
  // The initial spans become the loaded data, and the model spans become what the tiles must hold
  // afterwards.
  result.initial = memory_spans(initial);
  result.expected = memory_spans(model);
  // Origins come from the pre-phase image: each token's place before anything moved. They are
  // sorted so that origins_of can binary-search them.
  for (std::size_t t = 0; t < tiles; ++t) {
    for (auto const& [address, token] : initial[t]) {
      result.origins.emplace_back(token, Place{static_cast<std::uint16_t>(t), address});
    }
  }
  std::ranges::sort(result.origins);
  // The number of distinct transfer ids.
  result.transfers = transfers.size();
  return result;
}

zelvor::Result<PhaseReplayPackage> build_physical_phase_replay(const PhysicalExchangePhase& phase,
                                                               std::size_t phase_index,
                                                               const txu_elf::Toolchain& toolchain,
                                                               const std::filesystem::path& runtime_source) {
  // The package always covers the whole t1472 topology, however many tiles the phase lists.
  txu_exchange::Topology const topology = txu_exchange::Topology::t1472();
  if (!zelvor::checked_u16(topology.tile_count()) || !zelvor::checked_u16(phase.rows.size())) {
    return std::unexpected(conversion_error());
  }
  std::size_t const tiles = phase.rows.size();
  if (phase.active.size() != tiles || phase.receive_addresses.size() != tiles || phase.activities.size() != tiles) {
    return std::unexpected(
        zelvor::Error(fmt::format("exchange phase {} has inconsistent per-tile metadata", phase_index)));
  }
  // Phases with any non-empty patch list are refused; only phases without repeat patches are
  // replayed.
  if (std::ranges::any_of(phase.row_patches, [](auto const& patches) { return !patches.empty(); })) {
    return std::unexpected(zelvor::Error(
        fmt::format("exchange phase {} uses repeat patches; replay a concrete iteration instead", phase_index)));
  }
  auto const index = zelvor::checked_cast<std::uint32_t>(phase_index);
  if (!index) return std::unexpected(conversion_error());
  std::vector<txu_codegen::TileProgram> programs = replay_programs(phase, *index, topology.tile_count());

  // Every phase error from the model is returned here, before the package build touches the
  // toolchain.
  ZELVOR_TRY_ASSIGN(auto model, replay_model(phase, phase_index));
  std::vector<txu_codegen::package::TileProgramData> data;
  for (ExpectedSpan const& span : model.initial) {
    // Each initial span becomes one data block: its words as little-endian bytes, loaded at its
    // address on its tile.
    data.push_back({little_endian_bytes(span.words), span.address, span.tile});
  }
  PhaseReplayPackage package;
  package.expected = std::move(model.expected);
  package.origins = std::move(model.origins);
  ZELVOR_TRY_ASSIGN(auto application, zelvor::lift(txu_codegen::package::build_tile_program_package(
                                          programs, data, {}, toolchain, runtime_source)));
  package.application = std::move(application);

  std::size_t const active = static_cast<std::size_t>(std::ranges::count(phase.active, true));
  // Summary line on stderr; eventCycles reports the phase's horizon.
  std::fputs(fmt::format("exchangeReplay phase={} transfers={} activeTiles={} overlappingTiles={} eventCycles={} "
                         "touchedSpans={}\n",
                         phase_index, model.transfers, active, overlapping_tiles(phase), phase.horizon,
                         package.expected.size())
                 .c_str(),
             stderr);
  package.activities = phase.activities;
  package.phase = phase_index;
  return package;
}

zelvor::Result<PhaseReplayPackage> build_phase_replay(std::span<const PhysicalExchangePhase> phases,
                                                      std::size_t phase_index, const txu_elf::Toolchain& toolchain,
                                                      const std::filesystem::path& runtime_source) {
  // Refuses an index equal to or past the number of phases.
  if (phase_index >= phases.size()) {
    return std::unexpected(zelvor::Error(fmt::format("exchange phase {} is out of range", phase_index)));
  }
  return build_physical_phase_replay(phases[phase_index], phase_index, toolchain, runtime_source);
}

zelvor::Result<PhaseReplayPackage> build_schedule_phase_replay(
    const txu_codegen::exchange::ExchangeScheduleSnapshot& snapshot, std::size_t phase_index,
    std::size_t first_transfer, std::optional<std::size_t> transfer_limit, const txu_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source, zelvor::WorkerPool& pool) {
  // Refuses a phase index equal to or past the snapshot's phase count.
  if (phase_index >= snapshot.phases.size()) {
    return std::unexpected(zelvor::Error(fmt::format("exchange phase {} is out of range", phase_index)));
  }
  txu_codegen::exchange::ExchangeScheduleProblem problem = snapshot.phases[phase_index];
  // A first transfer equal to the count is accepted and leaves no transfers.
  if (first_transfer > problem.transfers.size()) {
    return std::unexpected(zelvor::Error("--exchange-replay-first-transfer is beyond the selected phase"));
  }
  problem.transfers.erase(problem.transfers.begin(),
                          problem.transfers.begin() + static_cast<std::ptrdiff_t>(first_transfer));
  if (transfer_limit) {
    // Zero is refused even when trimming has already left nothing; a limit above the remaining
    // count keeps them all.
    if (*transfer_limit == 0) return std::unexpected(zelvor::Error("--exchange-replay-transfer-limit must be nonzero"));
    if (problem.transfers.size() > *transfer_limit) problem.transfers.resize(*transfer_limit);
  }
  // The trimmed phase is scheduled afresh on the snapshot's tile count, then replayed like a
  // compiled phase.
  ZELVOR_TRY_ASSIGN(auto scheduled,
                    zelvor::lift(txu_codegen::exchange::schedule_exchange_problem(snapshot.tile_count, problem, pool)));
  return build_physical_phase_replay(scheduled, phase_index, toolchain, runtime_source);
}

}  // namespace brakkel::exchange_stress
