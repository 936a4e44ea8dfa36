// The readback of a phase replay at its breakpoint: the deterministic sample of touched words,
// the comparison with the model's tokens, mismatch records that explain each wrong word, and the
// resume of the tiles.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "brakkel/exchange_stress/phase_replay.hpp"
#include "txu_driver/tile_exception.hpp"
#include "txu_exchange/topology.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace brakkel::exchange_stress {
namespace {

using txu_codegen::exchange::ExchangeActivity;
using txu_codegen::exchange::ExchangeActivityKind;

// Written over the word at each tile's stopped supervisor PC during the resume at the end of
// service_readback, just before the tile's exception is cleared.
constexpr std::uint32_t resume_word = 0x19E00000;
// Supervisor context state every tile must report before the readback goes on; any other state
// makes service_readback return success without setting done.
constexpr std::uint32_t stopped_state = 2;
constexpr std::uint32_t supervisor = 0;
constexpr std::uint32_t reading_worker = 1;

// Narrows a physical tile id to 16 bits, returning an error instead of truncating; 70000, for
// example, is refused.
zelvor::Result<std::uint16_t> tile_number(std::uint32_t tile) {
  auto narrowed = zelvor::checked_u16(tile);
  if (!narrowed) return std::unexpected(zelvor::Error("out of range integral type conversion attempted"));
  return *narrowed;
}

// One past the last byte of the activity's words, computed in 64 bits and clamped to the 32-bit
// maximum: address 0x100 with 3 words gives 0x10C, so 0x108 is covered and 0x10C is not.
std::uint64_t activity_end_address(const ExchangeActivity& activity) {
  std::uint64_t const end = std::uint64_t{activity.address} + 4 * std::uint64_t{activity.words};
  return std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max());
}

// Half-open windows [start, window_end): ranges that only touch, such as 10..20 and 20..30, do not
// overlap.
bool windows_overlap(const ExchangeActivity& a, const ExchangeActivity& b) {
  return a.start < b.window_end && b.start < a.window_end;
}

// The nine fields explaining one wrong word on `tile`: address, expected, observed, where each
// token came from, the activities covering the word, their window neighbours, the activities of
// their transfers on every tile, and what else those peers were doing at the time.
std::string mismatch_record(const PhaseReplayPackage& package, std::uint16_t tile, std::uint32_t address,
                            std::uint32_t expected, std::uint32_t observed) {
  static std::vector<ExchangeActivity> const none;
  auto const& own = tile < package.activities.size() ? package.activities[tile] : none;

  std::vector<std::tuple<std::uint32_t, ExchangeActivityKind, std::uint32_t, std::uint32_t, std::uint32_t>> covering;
  std::set<std::uint32_t> covering_transfers;
  std::uint32_t first = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t last = 0;
  for (ExchangeActivity const& a : own) {
    if (address < a.address || address >= activity_end_address(a)) continue;
    covering.emplace_back(a.transfer, a.kind, a.start, a.window_end, a.end);
    covering_transfers.insert(a.transfer);
    first = std::min(first, a.start);
    last = std::max(last, a.window_end);
  }
  std::vector<
      std::tuple<std::uint32_t, ExchangeActivityKind, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>>
      neighbours;
  // Neighbours are the tile's activities whose window meets the span from the earliest covering
  // start to the latest covering window end; the covering activities themselves qualify too.
  if (!covering.empty()) {
    for (ExchangeActivity const& a : own) {
      if (a.start < last && first < a.window_end) {
        neighbours.emplace_back(a.transfer, a.kind, a.start, a.window_end, a.address, a.words);
      }
    }
  }
  // Every activity on any tile, this one included, that belongs to a transfer covering the word,
  // kept with its tile index.
  std::vector<std::pair<std::uint16_t, const ExchangeActivity*>> peers;
  for (std::size_t t = 0; t < package.activities.size(); ++t) {
    for (ExchangeActivity const& p : package.activities[t]) {
      if (covering_transfers.contains(p.transfer)) peers.emplace_back(static_cast<std::uint16_t>(t), &p);
    }
  }
  std::vector<std::tuple<std::uint16_t, std::uint32_t, ExchangeActivityKind, std::uint32_t, std::uint32_t,
                         std::uint32_t, std::uint32_t>>
      peer_fields;
  std::vector<std::tuple<std::uint16_t, ExchangeActivityKind, std::uint32_t, std::uint32_t, ExchangeActivityKind,
                         std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>>
      conflicts;
  // For each peer, each activity of another transfer on the peer's tile whose window overlaps the
  // peer's window.
  for (auto const& [peer_tile, p] : peers) {
    peer_fields.emplace_back(peer_tile, p->transfer, p->kind, p->start, p->window_end, p->address, p->words);
    for (ExchangeActivity const& a : package.activities[peer_tile]) {
      if (a.transfer == p->transfer || !windows_overlap(a, *p)) continue;
      conflicts.emplace_back(peer_tile, p->kind, p->transfer, a.transfer, a.kind, a.start, a.window_end, a.address,
                             a.words);
    }
  }
  // origins_of is asked separately for the expected and the observed token, so the record shows
  // the source of each.
  return zelvor::debug_string(std::tuple(address, expected, observed, origins_of(package.origins, expected),
                                         origins_of(package.origins, observed), covering, neighbours, peer_fields,
                                         conflicts));
}

// Holds a finished mismatch record so that the overload below appends its text as it stands when
// the records vector is formatted.
struct RawRecord {
  std::string text;
};

void debug_format(std::string& out, const RawRecord& record) { out += record.text; }

}  // namespace

// Picks up to limit (span index, word offset) pairs from the spans of the filtered tiles without
// randomness, so the same spans and limit always give the same samples, ordered by span and then
// by offset.
std::vector<std::pair<std::size_t, std::uint32_t>> replay_samples(std::span<const ExpectedSpan> expected,
                                                                  std::span<const std::uint16_t> filter,
                                                                  std::size_t limit) {
  std::vector<std::size_t> candidates;
  std::vector<std::uint64_t> prefix;  // P(i): words of candidates 0 .. i
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!filter.empty() && std::ranges::find(filter, expected[i].tile) == filter.end()) continue;
    candidates.push_back(i);
    total += expected[i].words.size();
    prefix.push_back(total);
  }
  std::size_t const n = candidates.size();
  // Never more samples than words; zero words or a zero limit leave the result empty.
  std::uint64_t const budget = std::min<std::uint64_t>(limit, total);
  std::set<std::pair<std::size_t, std::uint32_t>> chosen;
  if (budget > 0) {
    std::uint64_t const m = std::min<std::uint64_t>(budget, n);
    // First word of m candidates spread evenly: with n = 5 and m = 2, k*n/m picks candidates 0 and
    // 2.
    for (std::uint64_t k = 0; k < m; ++k) chosen.emplace(static_cast<std::size_t>(k * n / m), 0);
    // When every candidate fits in the budget, each one's last word is added too, so both ends of
    // every span are checked.
    if (n <= budget) {
      for (std::size_t i = 0; i < n && chosen.size() < budget; ++i) {
        chosen.emplace(i, static_cast<std::uint32_t>(expected[candidates[i]].words.size() - 1));
      }
    }
    // Four probes per budgeted sample, saturating instead of overflowing; the loop stops once
    // budget entries exist, and the set absorbs duplicates.
    std::uint64_t const spread =
        budget > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : 4 * budget;
    for (std::uint64_t l = 0; chosen.size() < budget && l < spread; ++l) {
      __extension__ using Wide = unsigned __int128;
      // The l-th of spread evenly spaced positions across all candidate words; the 128-bit product
      // keeps l*total from overflowing.
      auto const w = static_cast<std::uint64_t>(static_cast<Wide>(l) * total / spread);
      // The first prefix sum above w names the span holding word w: with prefix [3, 8] and w = 5,
      // i is 1 and the offset is 5 - 3 = 2.
      auto const i = static_cast<std::size_t>(std::ranges::upper_bound(prefix, w) - prefix.begin());
      std::uint64_t const before = i == 0 ? 0 : prefix[i - 1];
      chosen.emplace(i, static_cast<std::uint32_t>(w - before));
    }
  }
  std::vector<std::pair<std::size_t, std::uint32_t>> samples;
  samples.reserve(chosen.size());
  for (auto const& [i, offset] : chosen) samples.emplace_back(candidates[i], offset);
  return samples;
}

// Returns success without acting while any tile still runs; otherwise fails on a wrong stop, an
// unknown filtered tile, a failed read or any mismatch, and only after a clean comparison resumes
// every tile and sets done.
zelvor::Result<void> PhaseReplayPackage::service_readback(const txu_driver::Device& device, std::size_t sample_limit,
                                                          std::span<const std::uint16_t> filter, bool& done) const {
  if (done) return {};
  for (auto const& image : application.tiles) {
    ZELVOR_TRY_ASSIGN(auto tile, tile_number(image.physical_tile));
    ZELVOR_TRY_ASSIGN(auto state, zelvor::lift(device.tile_context_state(tile, supervisor)));
    // A tile that has not stopped yet is not an error; done stays false, so a later call repeats
    // the whole check.
    if (state != stopped_state) return {};
  }
  for (auto const& image : application.tiles) {
    // The first loop already checked that every physical tile fits 16 bits, so this cast does not
    // truncate.
    auto const tile = static_cast<std::uint16_t>(image.physical_tile);
    ZELVOR_TRY_ASSIGN(auto status, zelvor::lift(device.read_tile_context_status(tile, supervisor)));
    auto const exception = txu_driver::tile_exception_from_status(status);
    // Every tile must have stopped on Pbrk0; any other exception aborts with the raw status in
    // hex.
    if (exception != txu_driver::TileException::Pbrk0) {
      return std::unexpected(
          zelvor::Error(fmt::format("exchange replay phase {} tile {} stopped with {} (status {:#x})", phase, tile,
                                    txu_driver::tile_exception_name(exception), status)));
    }
  }
  for (std::uint16_t const tile : filter) {
    // A filtered tile with no touched words would sample nothing, so it is refused up front.
    if (std::ranges::none_of(expected, [tile](const ExpectedSpan& span) { return span.tile == tile; })) {
      return std::unexpected(
          zelvor::Error(fmt::format("exchange replay phase {} has no touched words on logical tile {}", phase, tile)));
    }
  }

  // (address, expected token) per logical tile, by address.
  std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> groups;
  for (auto const& [span, offset] : replay_samples(expected, filter, sample_limit)) {
    ExpectedSpan const& s = expected[span];
    // Byte address of the sampled word: span address 0x200 at offset 3 gives 0x20C, paired with
    // the token expected there.
    groups[s.tile].emplace_back(s.address + 4 * offset, s.words[offset]);
  }
  txu_exchange::Topology const topology = txu_exchange::Topology::t1472();
  std::size_t sampled = 0;
  for (auto& [logical, samples] : groups) {
    // Ascending addresses; the comparison below pairs read word i with samples[i] by position.
    std::ranges::sort(samples);
    ZELVOR_TRY_ASSIGN(auto const physical, zelvor::lift(topology.physical(logical)));
    std::vector<std::uint32_t> addresses;
    addresses.reserve(samples.size());
    for (auto const& sample : samples) addresses.push_back(sample.first);
    auto read = device.read_tile_words_at_addresses_from_inactive_context(physical, reading_worker, addresses);
    if (!read) {
      return std::unexpected(zelvor::Error::from(read.error())
                                 .context(fmt::format("read replay phase {} logical tile {} physical tile {} at {} "
                                                      "sampled addresses",
                                                      phase, logical, physical, addresses.size())));
    }
    std::vector<RawRecord> records;
    for (std::size_t i = 0; i < samples.size() && i < read->size(); ++i) {
      auto const [address, token] = samples[i];
      if ((*read)[i] == token) continue;
      records.push_back({mismatch_record(*this, logical, address, token, (*read)[i])});
      // At most listed_replay_mismatches records per tile; the first tile with any mismatch fails
      // the call, so later tiles are not read.
      if (records.size() == listed_replay_mismatches) break;
    }
    if (!records.empty()) {
      return std::unexpected(zelvor::Error(fmt::format("exchange replay phase {} corrupted logical tile {}: {}", phase,
                                                       logical, zelvor::debug_string(records))));
    }
    sampled += samples.size();
  }
  // Reached only when every sampled word matched, so sampled totals all tiles.
  std::fputs(fmt::format("exchangeReplay phase={} sampledWords={}\n", phase, sampled).c_str(), stderr);

  // Resume runs only after the comparison: each tile's word at its stopped PC is overwritten with
  // resume_word, then its exception is cleared.
  for (auto const& image : application.tiles) {
    auto const tile = static_cast<std::uint16_t>(image.physical_tile);
    ZELVOR_TRY_ASSIGN(auto pc, zelvor::lift(device.read_tile_program_counter(tile, supervisor)));
    ZELVOR_TRY(zelvor::lift(device.write_tile_word_from_stopped_context(tile, supervisor, pc, resume_word)));
    ZELVOR_TRY(zelvor::lift(device.clear_tile_exception(tile, supervisor)));
  }
  done = true;
  return {};
}

}  // namespace brakkel::exchange_stress
