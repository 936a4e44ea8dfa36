// Seeded random transfers of one exchange phase for tests and benchmarks of the phase program
// builder: point-to-point, multicast and paired transfers between random tiles, or dense
// all-to-all traffic inside groups of tiles.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_exchange/transfer_rows.hpp"

namespace txu_exchange::testing {

// Carries one generated transfer in the form the builder's placement calls take. finish pairs
// receiver_rows[i] with receivers[i] by position, so the rows returned by the topology are
// expected to follow the order of receivers. payload is the length in words.
struct RandomTransfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> held;
  std::vector<std::uint16_t> receivers;
  TransferRows rows;
  std::uint32_t payload = 0;
};

// transfers picks each attempt's shape with equal chance among the shapes whose flag is set here.
struct RandomPhaseOptions {
  std::size_t count = 100;
  std::uint32_t max_words = 512;
  bool point_to_point = true;
  bool multicast = true;
  bool paired = true;
  // The most receivers of a multicast.
  std::uint32_t max_receivers = 4;
  // Chance in percent that a transfer also holds a random tile besides a paired sender's partner.
  std::uint32_t extra_held_percent = 0;
  // Chance in percent that a receive writes right after the tile's previous receive, so that
  // back-to-back receives continue one stream.
  std::uint32_t contiguous_percent = 0;
};

// Writes a receive pointer into the first PIC pointer control of a receiver row.
inline void patch_random_receive_pointer(TransferRow& row, std::uint32_t address) {
  // Only the first matching word is rewritten, and the byte address is stored divided by four; a
  // row with no matching word is left unchanged.
  for (std::uint32_t& w : row) {
    if ((w & 0xFC040000u) == 0x60000000u) {
      w = (w & 0x63F80000u) | (address / 4);
      return;
    }
  }
}

// The same topology, seed and sequence of calls always yields the same transfers. next_address_
// outlives each call, so a later call to transfers or all_to_all can continue the streams an
// earlier call left.
class RandomPhaseGenerator {
 public:
  RandomPhaseGenerator(const Topology& topology, std::uint32_t seed) : topology_(topology), rng_(seed) {}

  std::vector<RandomTransfer> transfers(const RandomPhaseOptions& options) {
    auto const tiles = static_cast<std::uint16_t>(topology_.tile_count());
    // Shape codes: 0 is point-to-point, 1 multicast, 2 paired.
    std::vector<std::uint32_t> shapes;
    if (options.point_to_point) shapes.push_back(0);
    if (options.multicast) shapes.push_back(1);
    if (options.paired) shapes.push_back(2);
    std::vector<RandomTransfer> out;
    // Rejected attempts are skipped, and the attempt cap (2100 for a count of 100) ends the loop,
    // so fewer than count transfers may come back.
    for (std::size_t attempts = 0; out.size() < options.count && attempts < 20 * options.count + 100; ++attempts) {
      RandomTransfer t;
      t.sender = tile(tiles);
      std::uint32_t const shape = shapes[uniform(0, static_cast<std::uint32_t>(shapes.size() - 1))];
      if (shape == 0) {
        std::uint16_t receiver = t.sender;
        while (receiver == t.sender) receiver = tile(tiles);
        if (!point(t, receiver, uniform(1, options.max_words))) continue;
      } else if (shape == 1) {
        std::set<std::uint16_t> chosen;
        // The count is at most the number of tiles other than the sender, so the loop below can
        // always fill the set; with 3 tiles and max_receivers 4 it is 1 or 2.
        std::uint32_t const receivers = uniform(1, std::min<std::uint32_t>(options.max_receivers, tiles - 1));
        while (chosen.size() < receivers) {
          std::uint16_t const r = tile(tiles);
          if (r != t.sender) chosen.insert(r);
        }
        t.receivers.assign(chosen.begin(), chosen.end());
        t.payload = uniform(1, options.max_words);
        auto rows = topology_.multicast(t.sender, t.receivers, t.payload, 0);
        if (!rows) continue;
        t.rows = *rows;
      } else {
        auto const partner = topology_.paired_logical(t.sender);
        if (!partner) continue;
        std::uint32_t const pairs = uniform(1, 2);
        bool ok = true;
        while (ok && t.receivers.size() < 2 * pairs) {
          std::uint16_t const r = tile(tiles);
          auto const other = topology_.paired_logical(r);
          // A rejected draw abandons the whole attempt with a 1 in 21 chance, so the loop ends
          // even when no eligible pair remains.
          if (!other || r == t.sender || *other == t.sender || r == *partner || *other == *partner ||
              std::ranges::find(t.receivers, r) != t.receivers.end()) {
            ok = uniform(0, 20) != 0;
            continue;
          }
          t.receivers.push_back(r);
          t.receivers.push_back(*other);
        }
        if (!ok) continue;
        // With max_words 512 the payload is 64 to 256 words; with max_words 100 it is always 64.
        t.payload = uniform(64, std::max<std::uint32_t>(64, options.max_words / 2));
        auto rows = topology_.paired_multicast(t.sender, t.receivers, t.payload);
        if (!rows) continue;
        t.rows = *rows;
        t.held = {*partner};
      }
      // A percent of zero never passes, since uniform returns at least 1; a drawn tile that is the
      // sender, a receiver or already held is dropped without a second draw.
      if (uniform(1, 100) <= options.extra_held_percent) {
        std::uint16_t const h = tile(tiles);
        if (h != t.sender && std::ranges::find(t.receivers, h) == t.receivers.end() &&
            std::ranges::find(t.held, h) == t.held.end()) {
          t.held.push_back(h);
        }
      }
      finish(t, options, shape == 2);
      out.push_back(std::move(t));
    }
    return out;
  }

  // Every tile of each group of `group` consecutive tiles among the first `span` sends to every
  // other tile of its group, in random order.
  std::vector<RandomTransfer> all_to_all(std::uint16_t span, std::uint16_t group, std::uint32_t max_words) {
    std::vector<RandomTransfer> out;
    RandomPhaseOptions const options;
    // Groups start at tile 0 and a trailing partial group is skipped: span 10 and group 4 give
    // tiles 0–3 and 4–7, and tiles 8 and 9 take no part.
    for (std::uint32_t base = 0; base + group <= span; base += group) {
      for (std::uint32_t s = base; s < base + group; ++s) {
        for (std::uint32_t r = base; r < base + group; ++r) {
          if (r == s) continue;
          RandomTransfer t;
          t.sender = static_cast<std::uint16_t>(s);
          if (!point(t, static_cast<std::uint16_t>(r), uniform(1, max_words))) continue;
          // Default options have contiguous_percent zero, so every receive here points at 0x90000.
          finish(t, options);
          out.push_back(std::move(t));
        }
      }
    }
    // The shuffle uses the seeded generator, so the order is still fixed by the seed.
    std::ranges::shuffle(out, rng_);
    return out;
  }

 private:
  std::uint32_t uniform(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng_);
  }
  // tiles must be at least one; the bounds are inclusive.
  std::uint16_t tile(std::uint16_t tiles) { return static_cast<std::uint16_t>(uniform(0, tiles - 1u)); }

  // t is written only after every step has succeeded, so a false return leaves it unchanged.
  bool point(RandomTransfer& t, std::uint16_t receiver, std::uint32_t words) {
    auto rows = topology_.point_to_point(t.sender, receiver, words);
    if (!rows) return false;
    auto const source = topology_.physical(t.sender);
    if (!source) return false;
    auto receive = finalize_point_receiver(rows->receiver, *source);
    if (!receive) return false;
    t.payload = words;
    t.receivers = {receiver};
    t.rows.sender_row = rows->sender_row;
    t.rows.receiver_rows = {*receive};
    return true;
  }

  // Each receiver's pointer is its previous stream end when the contiguous draw passes, else
  // 0x90000; the bound check counts 8 bytes per word whatever the kind. For 100 unpaired words at
  // 0x90000 the next end is 0x90190.
  void finish(RandomTransfer& t, const RandomPhaseOptions& options, bool paired = false) {
    (void)patch_sender_address(t.rows.sender_row, 0x60000);
    for (std::size_t i = 0; i < t.receivers.size(); ++i) {
      // A new tile gets a zero entry, and zero means no earlier receive, so the contiguous draw is
      // not even made.
      std::uint32_t& next = next_address_[t.receivers[i]];
      std::uint32_t address = 0x90000;
      if (next != 0 && uniform(1, 100) <= options.contiguous_percent) address = next;
      if (address + t.payload * 8 > 0x100000) address = 0x90000;
      patch_random_receive_pointer(t.rows.receiver_rows[i], address);
      next = address + t.payload * (paired ? 8 : 4);
    }
  }

  const Topology& topology_;
  std::mt19937 rng_;
  std::map<std::uint16_t, std::uint32_t> next_address_;
};

// Places every transfer at the earliest offset the builder finds, skipping those it rejects.
inline void place_random_transfers(PhaseProgramBuilder& builder, const std::vector<RandomTransfer>& transfers,
                                   bool validate = true) {
  for (const RandomTransfer& t : transfers) {
    // Order matters: each placement occupies cycles on its tiles and constrains the offsets found
    // for later transfers.
    auto const offset =
        validate ? builder.earliest_transfer_offset(t.sender, t.held, t.receivers, t.rows, t.payload, 0)
                 : builder.earliest_transfer_offset_deferred(t.sender, t.held, t.receivers, t.rows, t.payload, 0);
    if (!offset) continue;
    (void)builder.append_transfer_at(t.sender, t.held, t.receivers, t.rows, *offset, t.payload);
  }
}

}  // namespace txu_exchange::testing
