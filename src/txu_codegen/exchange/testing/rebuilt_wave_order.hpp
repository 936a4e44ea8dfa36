// The matching-wave order as it was before its buckets were kept from one wave to the next: each
// wave gathers and sorts every ready transfer again. The reference the wave order is compared with
// in tests, kept as it was written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "txu_codegen/exchange/memory_dependencies.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/schedule_improvement.hpp"

namespace txu_codegen::exchange::testing {

// Places the transfers wave by wave and returns their indices in placement order. Each wave is a
// matching, found over the ready transfers, with at most one transfer per sender tile. Gives
// nothing when the phase does not fit the method.
inline std::optional<std::vector<std::size_t>> rebuilt_wave_order(std::span<const PendingTransfer> transfers,
                                                                  std::uint16_t tile_count,
                                                                  std::span<const std::size_t> order) {
  constexpr std::uint64_t unreached = std::numeric_limits<std::uint64_t>::max();
  std::size_t const n = transfers.size();
  // The method needs at least two transfers, each with exactly one destination.
  if (n < 2) return std::nullopt;
  if (!std::ranges::all_of(transfers, [](const PendingTransfer& t) { return t.destinations.size() == 1; })) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    ++sends[t.source];
    ++receives[t.destinations.front().first];
  }
  std::uint64_t const senders_count =
      static_cast<std::uint64_t>(std::ranges::count_if(sends, [](auto c) { return c > 0; }));
  std::uint64_t const receivers_count =
      static_cast<std::uint64_t>(std::ranges::count_if(receives, [](auto c) { return c > 0; }));
  // Load check: no tile may send or receive more than twice ceil(n / m) transfers, where m is the
  // smaller of the sender and receiver counts, at least 1. For example, n = 12 with 3 senders and
  // 4 receivers gives m = 3 and a limit of 8, so a sender with 9 transfers is rejected.
  std::uint64_t const busiest = std::max(*std::ranges::max_element(sends), *std::ranges::max_element(receives));
  std::uint64_t const m = std::max<std::uint64_t>(std::min(senders_count, receivers_count), 1);
  if (busiest > 2 * ((n + m - 1) / m)) return std::nullopt;

  for (const PendingTransfer& t : transfers) {
    // A zero-word transfer, or a paired transfer with an odd word count, ends the ordering with
    // nothing.
    if (t.words == 0 || (t.width == ExchangeItemWidth::Paired64 && t.words % 2 != 0)) return std::nullopt;
  }
  std::vector<std::size_t> position(n, 0);
  // Indices outside the transfers are skipped. A transfer missing from `order` keeps position 0,
  // and a repeated index takes its last position.
  for (std::size_t p = 0; p < order.size(); ++p) {
    if (order[p] < n) position[order[p]] = p;
  }
  std::vector<std::vector<std::size_t>> successors(n);
  std::vector<std::uint64_t> predecessors(n, 0);
  // Each dependency pair (a, b) adds one to b's count. A transfer is ready once that count falls
  // to zero through placing its predecessors.
  for (auto const& [a, b] : memory_dependencies(transfers, tile_count)) {
    successors[a].push_back(b);
    ++predecessors[b];
  }
  std::vector<std::uint64_t> send_work(tile_count, 0);
  std::vector<std::uint64_t> receive_work(tile_count, 0);
  // Remaining cycles per tile, used as tie-breakers in the sorts below. They shrink as transfers
  // are placed.
  for (const PendingTransfer& t : transfers) {
    send_work[t.source] += transfer_cycles(t);
    receive_work[t.destinations.front().first] += transfer_cycles(t);
  }
  std::vector<bool> placed(n, false);
  std::vector<std::size_t> waves;
  waves.reserve(n);

  WaveMatching matching;
  matching.buckets.resize(tile_count);
  while (waves.size() < n) {
    // The buckets are rebuilt from nothing in every wave: each unplaced transfer with no pending
    // predecessor goes to its source's bucket.
    for (auto& bucket : matching.buckets) bucket.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (!placed[i] && predecessors[i] == 0) matching.buckets[transfers[i].source].push_back(i);
    }
    std::vector<std::uint16_t> senders;
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      std::vector<std::size_t>& bucket = matching.buckets[tile];
      if (bucket.empty()) continue;
      // Within a bucket the order is: position ascending, then the receiver's remaining work
      // descending, then the transfer's cycles descending (x and y are swapped across the tuples),
      // then index.
      std::ranges::sort(bucket, [&](std::size_t a, std::size_t b) {
        const PendingTransfer& x = transfers[a];
        const PendingTransfer& y = transfers[b];
        return std::tuple{position[a], receive_work[y.destinations.front().first], transfer_cycles(y), a} <
               std::tuple{position[b], receive_work[x.destinations.front().first], transfer_cycles(x), b};
      });
      senders.push_back(tile);
    }
    // Senders are ranked by the position of their first bucket entry, then by remaining send work
    // descending, then by tile ascending. The stable sort keeps tile order among exact ties.
    std::ranges::stable_sort(senders, [&](std::uint16_t a, std::uint16_t b) {
      return std::tuple{position[matching.buckets[a].front()], send_work[b], a} <
             std::tuple{position[matching.buckets[b].front()], send_work[a], b};
    });

    // The matching starts empty in every wave. Tiles that never enter `senders` keep distance
    // unreached.
    matching.sender_transfer.assign(tile_count, std::nullopt);
    matching.receiver_sender.assign(tile_count, std::nullopt);
    matching.distance.assign(tile_count, unreached);
    // Matching phases: a breadth-first layering from the free senders through matched receivers'
    // senders, then augmentation from each free sender. The phases stop when no free receiver is
    // reachable or when no augmentation succeeds.
    while (true) {
      std::deque<std::uint16_t> queue;
      for (std::uint16_t const u : senders) {
        if (!matching.sender_transfer[u]) {
          matching.distance[u] = 0;
          queue.push_back(u);
        } else {
          matching.distance[u] = unreached;
        }
      }
      // Set when some edge reaches an unmatched receiver. Without one there is no path to augment,
      // so the matching is final.
      bool free_receiver = false;
      while (!queue.empty()) {
        std::uint16_t const u = queue.front();
        queue.pop_front();
        for (std::size_t const i : matching.buckets[u]) {
          std::uint16_t const v = transfers[i].destinations.front().first;
          if (auto const w = matching.receiver_sender[v]) {
            if (matching.distance[*w] == unreached) {
              matching.distance[*w] = matching.distance[u] + 1;
              queue.push_back(*w);
            }
          } else {
            free_receiver = true;
          }
        }
      }
      if (!free_receiver) break;
      bool augmented = false;
      // Augmentation is tried in the ranked sender order, skipping senders already matched.
      for (std::uint16_t const u : senders) {
        if (!matching.sender_transfer[u] && augment_ready_matching(u, matching, transfers)) augmented = true;
      }
      if (!augmented) break;
    }

    std::vector<std::size_t> wave;
    // The wave is gathered by tile, then ordered by position, cycles descending, source,
    // destination and index.
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      if (matching.sender_transfer[tile]) wave.push_back(*matching.sender_transfer[tile]);
    }
    std::ranges::sort(wave, [&](std::size_t a, std::size_t b) {
      const PendingTransfer& x = transfers[a];
      const PendingTransfer& y = transfers[b];
      return std::tuple{position[a], transfer_cycles(y), x.source, x.destinations.front().first, a} <
             std::tuple{position[b], transfer_cycles(x), y.source, y.destinations.front().first, b};
    });
    // No matched transfer while some remain unplaced, for example when dependencies leave none
    // ready, ends with nothing instead of looping forever.
    if (wave.empty()) return std::nullopt;
    for (std::size_t const i : wave) {
      const PendingTransfer& t = transfers[i];
      std::uint64_t const c = transfer_cycles(t);
      placed[i] = true;
      waves.push_back(i);
      // Saturating subtraction keeps the work at zero or above.
      send_work[t.source] = send_work[t.source] > c ? send_work[t.source] - c : 0;
      std::uint16_t const d = t.destinations.front().first;
      receive_work[d] = receive_work[d] > c ? receive_work[d] - c : 0;
      // Successors released here join the buckets only in the next wave's rebuild.
      for (std::size_t const j : successors[i]) --predecessors[j];
    }
  }
  return waves;
}

}  // namespace txu_codegen::exchange::testing
