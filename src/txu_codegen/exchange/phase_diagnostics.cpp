// Recording scheduled transfers and summarising them in the scheduler diagnostics event.
#include "txu_codegen/exchange/phase_diagnostics.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::exchange {
namespace {

// Log target of the diagnostics event; emit returns at once unless Info is enabled for it.
constexpr std::string_view target = "txu_codegen::exchange";
constexpr std::size_t busiest_kept = 8;
constexpr std::size_t chain_tail_kept = 12;

// Aborts the process after printing the broken rule and the offending value to stderr.
[[noreturn]] void invariant_failed(const char* what, std::size_t value) {
  std::fprintf(stderr, "internal exchange diagnostics error: %s %zu\n", what, value);
  std::abort();
}

// Saturating difference: zero whenever b is at least a.
std::uint64_t difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// (tile, sends, receives, send words, receive words, send-free, receive-free, tile horizon,
// final padding)
using BusyTile = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t,
                            std::uint32_t, std::uint32_t, std::uint32_t>;

// (record index, source tile, source address, destinations, words, start, end, critical tile)
using ChainEntry =
    std::tuple<std::size_t, std::uint16_t, std::uint32_t, std::vector<std::pair<std::uint16_t, std::uint32_t>>,
               std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t>;

// Tiles past the builder's schedules count as having horizon 0.
std::uint32_t tile_horizon(const txu_exchange::PhaseProgramBuilder& builder, std::size_t tile) {
  auto const schedules = builder.schedules();
  return tile < schedules.size() ? schedules[tile].horizon : 0;
}

}  // namespace

void PhaseDiagnostics::record(std::uint16_t source, std::uint32_t source_address,
                              std::span<const std::pair<std::uint16_t, std::uint32_t>> destinations,
                              std::uint32_t words, std::uint32_t start, std::uint32_t end,
                              std::uint16_t critical_tile) {
  if (critical_tile >= tiles.size()) invariant_failed("critical tile outside the phase:", critical_tile);
  if (source >= tiles.size()) invariant_failed("source tile outside the phase:", source);
  // The predecessor is read before any last_transfer is updated below: the critical tile may be
  // the source or a destination, and updating first would make the record its own predecessor and
  // stop the chain walk in emit from ending.
  std::optional<std::size_t> const predecessor = tiles[critical_tile].last_transfer;
  // The index the new record takes once it is pushed at the end.
  std::size_t const index = transfers.size();

  TilePressure& sender = tiles[source];
  sender.sends += 1;
  sender.send_words += words;
  sender.last_transfer = index;
  for (const auto& [tile, address] : destinations) {
    if (tile >= tiles.size()) invariant_failed("destination tile outside the phase:", tile);
    TilePressure& receiver = tiles[tile];
    receiver.receives += 1;
    receiver.receive_words += words;
    receiver.last_transfer = index;
  }

  source_words += words;
  // Each destination copy counts, so 10 words sent to 3 tiles add 30.
  destination_words += std::uint64_t{words} * destinations.size();
  // A chunk counts as multicast only with two or more destinations.
  if (destinations.size() >= 2) multicast_chunks += 1;
  maximum_fanout = std::max<std::uint64_t>(maximum_fanout, destinations.size());

  transfers.push_back({predecessor,
                       {destinations.begin(), destinations.end()},
                       source_address,
                       words,
                       start,
                       end,
                       source,
                       critical_tile});
}

void PhaseDiagnostics::emit(std::uint32_t phase, const low::graph::WorkProvenance& provenance, std::uint32_t horizon,
                            std::span<const EndpointFree> port_free,
                            const txu_exchange::PhaseProgramBuilder& builder) const {
  if (!zelvor::log::enabled(zelvor::log::Level::Info, target)) return;
  // port_free is indexed by tile and must cover every recorded tile.
  if (port_free.size() < tiles.size()) invariant_failed("port-free cycles missing for tiles:", tiles.size());

  std::uint64_t role_word_lower_bound = 0;
  std::uint64_t maximum_scheduled_wait = 0;
  std::vector<BusyTile> busiest;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TilePressure& tile = tiles[i];
    const EndpointFree& free = port_free[i];
    // The largest word count any single tile sends or receives serves as the horizon's lower
    // bound.
    role_word_lower_bound = std::max({role_word_lower_bound, tile.send_words, tile.receive_words});
    // Wait is how far a port's free cycle exceeds the words it moved: a send port free at cycle
    // 120 after 100 words waited 20.
    maximum_scheduled_wait = std::max(
        {maximum_scheduled_wait, difference(free.send, tile.send_words), difference(free.receive, tile.receive_words)});
    // Idle tiles still feed the bounds above but are kept out of the busiest list.
    if (tile.sends == 0 && tile.receives == 0) continue;
    std::uint32_t const tile_end = tile_horizon(builder, i);
    busiest.emplace_back(static_cast<std::uint16_t>(i), tile.sends, tile.receives, tile.send_words, tile.receive_words,
                         free.send, free.receive, tile_end, static_cast<std::uint32_t>(difference(horizon, tile_end)));
  }
  // Busier means more words sent plus received, then a later port-free cycle on either port, then
  // a lower tile index, so the order is total and the list is the same on every run.
  auto const busier = [](const BusyTile& a, const BusyTile& b) {
    std::uint64_t const words_a = std::get<3>(a) + std::get<4>(a);
    std::uint64_t const words_b = std::get<3>(b) + std::get<4>(b);
    if (words_a != words_b) return words_a > words_b;
    std::uint32_t const free_a = std::max(std::get<5>(a), std::get<6>(a));
    std::uint32_t const free_b = std::max(std::get<5>(b), std::get<6>(b));
    if (free_a != free_b) return free_a > free_b;
    return std::get<0>(a) < std::get<0>(b);
  };
  std::size_t const kept = std::min(busiest.size(), busiest_kept);
  // Only the first `kept` entries are sorted; the rest are dropped by the resize.
  std::ranges::partial_sort(busiest, busiest.begin() + static_cast<std::ptrdiff_t>(kept), busier);
  busiest.resize(kept);

  std::uint64_t total_padding = 0;
  std::uint32_t maximum_final_padding = 0;
  // Padding is taken only over tiles with a nonzero horizon, but the mean divides by the builder's
  // active tile count.
  for (std::size_t i = 0; i < builder.tile_count(); ++i) {
    std::uint32_t const tile_end = tile_horizon(builder, i);
    if (tile_end == 0) continue;
    auto const padding = static_cast<std::uint32_t>(difference(horizon, tile_end));
    total_padding += padding;
    maximum_final_padding = std::max(maximum_final_padding, padding);
  }
  std::size_t const active = builder.active_tile_count();
  std::uint64_t const mean_final_padding = active == 0 ? 0 : total_padding / active;

  std::vector<std::size_t> chain;
  if (!transfers.empty()) {
    std::size_t tail = 0;
    // The tail is the record ending last; on equal ends the later record wins because of >=.
    for (std::size_t i = 1; i < transfers.size(); ++i) {
      if (transfers[i].end >= transfers[tail].end) tail = i;
    }
    // Predecessors always precede their record, so the walk ends.
    for (std::optional<std::size_t> at = tail; at; at = transfers[*at].predecessor) chain.push_back(*at);
    // The walk collects records from the tail back to the start, so reversing puts the chain in
    // time order.
    std::ranges::reverse(chain);
  }
  std::vector<ChainEntry> chain_tail;
  // Keeps the last twelve chain records, or all of them when the chain is shorter; an empty chain
  // leaves the list empty.
  for (std::size_t i = chain.size() - std::min(chain.size(), chain_tail_kept); i < chain.size(); ++i) {
    const ScheduledTransferDiagnostic& record = transfers[chain[i]];
    chain_tail.emplace_back(chain[i], record.source, record.source_address, record.destinations, record.words,
                            record.start, record.end, record.critical_tile);
  }

  // Scheduler excess is the horizon beyond the word lower bound, reported as zero when the horizon
  // does not exceed it.
  zelvor::log::event(zelvor::log::Level::Info, target, "exchange scheduler diagnostics",
                     {{"phase", phase},
                      {"provenance", zelvor::debug_string(provenance)},
                      {"scheduled_chunks", transfers.size()},
                      {"multicast_chunks", multicast_chunks},
                      {"maximum_fanout", maximum_fanout},
                      {"maximum_endpoint_roles", maximum_endpoint_roles},
                      {"source_words", source_words},
                      {"destination_words", destination_words},
                      {"role_word_lower_bound_cycles", role_word_lower_bound},
                      {"scheduled_horizon_cycles", horizon},
                      {"scheduler_excess_cycles", difference(horizon, role_word_lower_bound)},
                      {"maximum_scheduled_wait_cycles", maximum_scheduled_wait},
                      {"mean_final_padding_cycles", mean_final_padding},
                      {"maximum_final_padding_cycles", maximum_final_padding},
                      {"critical_chain_length", chain.size()},
                      {"critical_chain_tail", zelvor::debug_string(chain_tail)},
                      {"busiest_tiles", zelvor::debug_string(busiest)}});
}

}  // namespace txu_codegen::exchange
