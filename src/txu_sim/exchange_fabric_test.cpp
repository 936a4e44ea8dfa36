// Tests of the word-level exchange fabric against the exchange encoder's own rows: transfers
// placed with the phase program builder deliver their words exactly at the cycles its timing
// gives, and corrupted programs fault.
#include "txu_sim/exchange_fabric.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_exchange/transfer_rows.hpp"
#include "txu_exchange/words.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim/state.hpp"
#include "txu_sim/testing/program_builder.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_sim {
namespace {

using txu_exchange::PhaseTransferTiming;
using txu_exchange::Topology;
using txu_exchange::TransferRow;
using txu_exchange::TransferRows;

// Every participant's program is written from this address, and each fault test expects the
// fault's pc at or above it. One corruption points a receive here to hit the running program.
constexpr std::uint32_t row_address = 0x5C000;

// Writes the receive address into the first receive pointer of a receiver row (a PIC pointer
// control, or the PIC half of a SENDPICP), as the compiler and the stress builders do.
void patch_receive_pointer(TransferRow& row, std::uint32_t address) {
  // Only the first receive pointer in the row is patched; the loop returns as soon as it writes
  // one.
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::uint32_t w = row[i];
    // Words from 0xF0000000 up are taken as two-word items. When bit 27 of the first word is
    // clear, the second word is the PIC half, and its low 18 bits take the word address.
    if (w >= 0xF0000000U) {
      if ((w & 0x08000000U) == 0 && i + 1 < row.size()) {
        // The field holds a word address, so 0x90000 becomes 0x24000; the top 14 bits of the
        // second word are kept.
        row[i + 1] = (row[i + 1] & 0xFFFC0000U) | (address / 4);
        return;
      }
      // Skips the second word of a two-word item so that it is never tested as a single-word
      // pointer control.
      ++i;
    } else if ((w & 0xFC040000U) == 0x60000000U) {
      // A single-word pointer control has its low 19 bits replaced by the word address. Because
      // the match forces bits 26 to 31 to 011000, the kept mask leaves the remaining upper fields
      // as they were.
      row[i] = (w & 0x63F80000U) | (address / 4);
      return;
    }
  }
  // ADD_FAILURE marks the test failed but lets it continue, so the row goes out unpatched.
  ADD_FAILURE() << "no receive pointer in the row";
}

// One transfer as the tests see it. receivers, destinations and the pointer_cycles and
// payload_ends in timing are parallel, one entry per receiver, and try_place fills timing. A
// payload of 64 paired items with unit 8 covers 64 * 8 / 4 = 128 words.
struct Transfer {
  std::uint16_t sender = 0;
  // Tiles handed to the builder as held, besides the sender and receivers; paired() puts the
  // sender's partner here.
  std::vector<std::uint16_t> held = {};
  std::vector<std::uint16_t> receivers = {};
  TransferRows rows = {};
  std::uint32_t payload = 0;  // cycles: words, or paired items
  std::uint32_t source = 0;
  std::vector<std::uint32_t> destinations = {};
  // Bytes moved per payload cycle: 4 for word transfers, 8 for paired items.
  std::uint32_t unit = 4;
  PhaseTransferTiming timing = {};
};

// One phase on the T1472 topology: transfers placed with the builder, programs written to the
// tiles' SRAM, payloads written to the senders.
struct PhaseFixture {
  Topology topology = Topology::t1472();
  // Builds the phase programs for all 1472 logical tiles; finish() yields one optional program per
  // tile.
  txu_exchange::PhaseProgramBuilder builder{1472, zelvor::WorkerPool::shared_default()};
  State state;
  std::deque<Transfer> transfers;                  // a deque: place() hands out references that later places keep valid
  std::map<std::uint32_t, std::uint32_t> presets;  // physical tile -> A4
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> paired_settings;  // physical tile -> (A1, A3)
  std::map<std::uint16_t, std::vector<std::uint32_t>> corrupt;  // logical tile -> program replacing its own

  // Maps a logical tile to its physical id through the topology; SRAM, presets and participants
  // are all keyed by the physical id.
  std::uint16_t physical(std::uint16_t logical) const { return topology.physical(logical).value(); }

  // The receiver row is finalized against the sender's physical tile before any pointer is
  // patched. With no destination the pointer field keeps its 0 and the receive relies on slot A4,
  // and destinations records 0, which the caller must overwrite.
  Transfer point(std::uint16_t sender, std::uint16_t receiver, std::uint32_t words, std::uint32_t source,
                 std::optional<std::uint32_t> destination) {
    const auto rows = topology.point_to_point(sender, receiver, words).value();
    Transfer t{.sender = sender, .receivers = {receiver}, .payload = words, .source = source};
    t.rows.sender_row = rows.sender_row;
    t.rows.receiver_rows = {txu_exchange::finalize_point_receiver(rows.receiver, physical(sender)).value()};
    EXPECT_TRUE(txu_exchange::patch_sender_address(t.rows.sender_row, source));
    if (destination) patch_receive_pointer(t.rows.receiver_rows[0], *destination);
    t.destinations = {destination.value_or(0)};
    return t;
  }

  Transfer multicast(std::uint16_t sender, std::vector<std::uint16_t> receivers, std::uint32_t words,
                     std::uint32_t source, std::vector<std::uint32_t> destinations) {
    Transfer t{
        .sender = sender, .receivers = receivers, .payload = words, .source = source, .destinations = destinations};
    // The sender row and one receiver row per receiver, in the order of `receivers`; destinations
    // must have the same length.
    t.rows = topology.multicast(sender, receivers, words, 0).value();
    EXPECT_TRUE(txu_exchange::patch_sender_address(t.rows.sender_row, source));
    for (std::size_t i = 0; i < receivers.size(); ++i) patch_receive_pointer(t.rows.receiver_rows[i], destinations[i]);
    return t;
  }

  // `items` 8-byte items to complete receiver pairs; the sender's partner is held.
  std::optional<Transfer> paired(std::uint16_t sender, std::vector<std::uint16_t> receivers, std::uint32_t items,
                                 std::uint32_t source, std::uint32_t destination) {
    // Every receiver gets the same destination address, and the payload counts 8-byte items.
    Transfer t{.sender = sender,
               .held = {topology.paired_logical(sender).value()},
               .receivers = receivers,
               .payload = items,
               .source = source,
               .destinations = std::vector<std::uint32_t>(receivers.size(), destination),
               .unit = 8};
    auto rows = topology.paired_multicast(sender, receivers, items);
    // The topology may refuse a paired multicast, for example for an unsuited set of receivers;
    // the caller then gets nothing and the random test skips it.
    if (!rows) return std::nullopt;
    t.rows = *rows;
    EXPECT_TRUE(txu_exchange::patch_sender_address(t.rows.sender_row, source));
    for (TransferRow& row : t.rows.receiver_rows) patch_receive_pointer(row, destination);
    return t;
  }

  // Places the transfer at the builder's earliest offset (or at `at`) and writes its payload to
  // the sender.
  Transfer& place(Transfer t, std::uint32_t minimum_offset = 0, std::optional<std::uint32_t> at = std::nullopt) {
    // Tests that need the transfer throw here instead of going on with a phase that lacks it.
    Transfer* placed = try_place(std::move(t), minimum_offset, at);
    if (placed == nullptr) throw std::runtime_error("the builder refused the transfer");
    return *placed;
  }

  Transfer* try_place(Transfer t, std::uint32_t minimum_offset = 0, std::optional<std::uint32_t> at = std::nullopt) {
    // `at` skips the builder's search and forces the offset; append_transfer_at can still refuse
    // it.
    const auto offset =
        at ? std::expected<std::uint32_t, txu_exchange::ExchangeError>(*at)
           : builder.earliest_transfer_offset(t.sender, t.held, t.receivers, t.rows, t.payload, minimum_offset);
    if (!offset) return nullptr;
    const auto timing = builder.append_transfer_at(t.sender, t.held, t.receivers, t.rows, *offset, t.payload);
    if (!timing) return nullptr;
    t.timing = *timing;
    // Words, not items: 100 words with unit 4 give 100, and 64 paired items give 128.
    const std::uint32_t words = t.payload * t.unit / 4;
    TileSram& memory = state.sram.tile(physical(t.sender));
    for (std::uint32_t k = 0; k < words; ++k) {
      // Only words still 0 are filled. Bytes an earlier placement wrote keep their value, so
      // transfers reading the same source bytes of one sender see the same data.
      if (memory.read_u32(t.source + 4 * k) == 0) memory.write_u32(t.source + 4 * k, payload_word(t, k));
    }
    transfers.push_back(std::move(t));
    // The deque keeps this pointer valid across later push_backs.
    return &transfers.back();
  }

  std::uint32_t payload_word(const Transfer& t, std::uint32_t k) const {
    // The multiply binds before the XORs and is done in size_t width, then truncated on return.
    // The transfer count keeps each transfer's words distinct, and k varies them within a
    // transfer.
    return 0x9E3779B9U * (transfers.size() + 1) ^ (std::uint32_t{t.sender} << 16) ^ k;
  }

  // Writes every tile's program at the row address; `leading_sync` puts Sync 3 in front.
  std::vector<ExchangeParticipant> programs(bool leading_sync = false) {
    // Tiles without a program and without a corrupt entry are skipped, so they are not
    // participants. A corrupt entry takes the place of the builder's program.
    const auto phase = builder.finish().value();
    std::vector<ExchangeParticipant> participants;
    for (std::uint16_t logical = 0; logical < phase.programs.size(); ++logical) {
      std::vector<std::uint32_t> words;
      if (auto found = corrupt.find(logical); found != corrupt.end()) {
        words = found->second;
      } else if (phase.programs[logical]) {
        words = *phase.programs[logical];
      } else {
        continue;
      }
      // Sync 3 ahead of the rows, as a supervisor program would reach the phase.
      if (leading_sync) words.insert(words.begin(), txu_exchange::phase_entry_sync_word);
      const std::uint32_t tile = physical(logical);
      for (std::size_t i = 0; i < words.size(); ++i) {
        state.sram.tile(tile).write_u32(row_address + 4 * static_cast<std::uint32_t>(i), words[i]);
      }
      const auto preset = presets.find(tile);
      // Tiles without explicit settings get A1 = 0 and A3 = 0, and likewise preset 0 without a
      // preset.
      const auto [partner, order] = paired_settings.contains(tile) ? paired_settings.at(tile) : std::pair(0U, 0U);
      participants.push_back({.tile = tile,
                              .program = row_address,
                              .active = true,
                              .preset_receive = preset == presets.end() ? 0 : preset->second,
                              .paired_partner = partner,
                              .paired_order = order});
    }
    return participants;
  }

  std::vector<std::uint32_t> program_of(std::uint16_t logical) {
    // Rebuilds the phase and takes the tile's program; value() needs the tile to have one.
    return builder.finish().value().programs[logical].value();
  }

  // Every receiver holds its transfer's payload, written one unit per cycle from its receive
  // pointer's cycle to the cycle before its payload end.
  void expect_delivered(const FabricTrace& trace) {
    // A later write to the same (tile, address) replaces an earlier one, so the map keeps each
    // address's last write cycle.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> write_cycle;  // (tile, address)
    for (const FabricWrite& write : trace.writes) write_cycle[{write.tile, write.address}] = write.cycle;
    for (std::size_t n = 0; n < transfers.size(); ++n) {
      const Transfer& t = transfers[n];
      for (std::size_t i = 0; i < t.receivers.size(); ++i) {
        const std::uint32_t tile = physical(t.receivers[i]);
        const std::uint32_t words = t.payload * t.unit / 4;
        for (std::uint32_t k = 0; k < words; ++k) {
          // Compared after the phase, so a forwarded payload is checked against the forwarder's
          // source as it stood at the end.
          ASSERT_EQ(state.sram.read_u32(tile, t.destinations[i] + 4 * k),
                    state.sram.read_u32(physical(t.sender), t.source + 4 * k))
              << "transfer " << n << " receiver " << t.receivers[i] << " word " << k;
        }
        // Each item lands one cycle after the previous one: pointer cycle 500 with 64 items means
        // writes at cycles 500 to 563.
        for (std::uint32_t item = 0; item < t.payload; ++item) {
          const auto found = write_cycle.find({tile, t.destinations[i] + item * t.unit});
          ASSERT_NE(found, write_cycle.end()) << "transfer " << n << " item " << item;
          ASSERT_EQ(found->second, t.timing.pointer_cycles[i] + item) << "transfer " << n << " item " << item;
        }
        const std::uint32_t last = t.destinations[i] + (t.payload - 1) * t.unit;
        // Continuing that example, the last write at 563 plus one must equal payload end 564.
        EXPECT_EQ((write_cycle[{tile, last}] + 1), t.timing.payload_ends[i]) << "the last write ends the payload";
      }
    }
  }
};

// Logical (sender, receiver) pairs with the most negative, a small and the largest arrival time.
std::vector<std::pair<std::uint16_t, std::uint16_t>> arrival_extremes(const Topology& topology) {
  // The sentinels 1000 and -1000 are replaced on the first pair. Senders are sampled every 7th
  // tile to bound the 1472-wide search.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> lowest, small, highest;
  std::int32_t low = 1000, high = -1000;
  for (std::uint16_t s = 0; s < 1472; s += 7) {
    for (std::uint16_t r = 0; r < 1472; ++r) {
      if (s == r) continue;
      const std::int32_t m = txu_exchange::time_to_mux(topology.physical(s).value(), topology.physical(r).value());
      if (m < low) low = m, lowest = {s, r};
      if (m > high) high = m, highest = {s, r};
      // small is the first sampled pair whose arrival time is 0, 1 or 2.
      if (m >= 0 && m <= 2 && !small) small = {s, r};
    }
  }
  // All three optionals are dereferenced, so the sampled pairs must include each kind.
  return {*lowest, *small, *highest};
}

// Returns the first fault recorded for the physical tile, or nullptr when that tile did not fault.
const TileFault* fault_on(const PhaseOutcome& outcome, std::uint32_t tile) {
  for (const TileFault& fault : outcome.faults) {
    if (fault.tile == tile) return &fault;
  }
  return nullptr;
}

using ExchangeFabric = ::testing::Test;
using PairedReceive = ::testing::Test;
using PresetReceive = ::testing::Test;
using ExchangeFault = ::testing::Test;

TEST_F(ExchangeFabric, PointToPointRowsDeliverEveryWordCountAtTheBuildersCycles) {
  const Topology topology = Topology::t1472();
  const auto pairs = arrival_extremes(topology);
  for (const auto& [sender, receiver] : pairs) {
    for (const std::uint32_t words : {1U, 51U, 52U, 64U, 65U, 4148U}) {
      // A fresh fixture for each pair and word count, so no SRAM or builder state carries over.
      PhaseFixture phase;
      phase.place(phase.point(sender, receiver, words, 0x60000, 0x90000));
      FabricTrace trace;
      const PhaseOutcome outcome = run_exchange_phase(phase.state, phase.programs(), &trace);
      ASSERT_TRUE(outcome.faults.empty())
          << sender << " -> " << receiver << ", " << words << " words: " << outcome.faults[0].what;
      phase.expect_delivered(trace);
      // The phase the fabric ran lasts exactly as many cycles as the builder's event timeline.
      EXPECT_EQ(outcome.length, phase.builder.event_cycles());
    }
  }
}

TEST_F(ExchangeFabric, MulticastBackToBackReceivesAndAForwardWithinOnePhase) {
  PhaseFixture phase;
  // One sender to three receivers.
  phase.place(phase.multicast(10, {20, 700, 1400}, 300, 0x60000, {0x90000, 0x90000, 0x90000}));
  // Two senders into one receiver, the second continuing the first's stream.
  const Transfer& first = phase.place(phase.point(30, 40, 100, 0x60000, 0xA0000));
  // 100 words are 400 bytes, so the second stream begins at the byte after the first stream's last
  // word.
  const std::uint32_t continued = first.destinations[0] + 400;
  const Transfer& second = phase.place(phase.point(31, 40, 70, 0x60000, continued));
  // transfers[0] is the multicast, so [1] and [2] are the two streams into tile 40.
  EXPECT_EQ(phase.transfers[2].timing.pointer_cycles[0], phase.transfers[1].timing.payload_ends[0])
      << "the builder placed the receives back to back";
  (void)second;
  // A tile forwards what it received earlier in the phase.
  const Transfer& in = phase.place(phase.point(100, 200, 64, 0x60000, 0x70000));
  // The minimum offset is the cycle the forwarder's own receive ends, so the forward cannot be
  // placed before its data has arrived.
  phase.place(phase.point(200, 300, 64, 0x70000, 0x90000), in.timing.payload_ends[0]);
  FabricTrace trace;
  const PhaseOutcome outcome = run_exchange_phase(phase.state, phase.programs(true), &trace);
  ASSERT_TRUE(outcome.faults.empty()) << outcome.faults[0].what;
  phase.expect_delivered(trace);
  // The forward reads bytes written in this phase, so the Checked path has to move the data in
  // cycle order.
  EXPECT_TRUE(trace.ordered) << "a forward within the phase moves the data in cycle order";
  const std::uint32_t forwarder = phase.physical(300);
  // The last word went 100 to 200 to 300 and still matches the original sender's.
  EXPECT_EQ(phase.state.sram.read_u32(forwarder, 0x90000 + 4 * 63),
            phase.state.sram.read_u32(phase.physical(100), 0x60000 + 4 * 63));
}

TEST_F(ExchangeFabric, SeededRandomPhasesOverAllTilesDeliverEveryPayload) {
  for (const std::uint32_t seed : {1U, 2U, 3U}) {
    PhaseFixture phase;
    std::mt19937 rng(seed);
    auto uniform = [&](std::uint32_t low, std::uint32_t high) {
      return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
    };
    std::map<std::uint16_t, std::uint32_t> source_cursor, receive_cursor;
    auto source = [&](std::uint16_t tile, std::uint32_t bytes) {
      // Each tile has its own cursors: sources in [0x60000, 0x80000) and receives in [0x80000,
      // 0xE8000). The ranges never overlap, so no random transfer reads bytes the phase writes.
      std::uint32_t& cursor = source_cursor.try_emplace(tile, 0x60000).first->second;
      const std::uint32_t address = cursor;
      // Space is rounded up to 8 bytes, so 204 bytes take 208. The cursor advances even when the
      // transfer is not placed.
      cursor += (bytes + 7) / 8 * 8;
      return address < 0x80000 - bytes ? std::optional(address) : std::nullopt;
    };
    auto receive = [&](std::uint16_t tile, std::uint32_t bytes) {
      std::uint32_t& cursor = receive_cursor.try_emplace(tile, 0x80000).first->second;
      const std::uint32_t address = cursor;
      cursor += (bytes + 7) / 8 * 8;
      return address < 0xE8000 - bytes ? std::optional(address) : std::nullopt;
    };
    auto tile = [&] { return static_cast<std::uint16_t>(uniform(0, 1471)); };
    // Skipped iterations still count, so fewer than 400 transfers are tried.
    for (int n = 0; n < 400; ++n) {
      const std::uint32_t shape = uniform(0, 2);
      const std::uint16_t sender = tile();
      if (shape == 0) {
        std::uint16_t receiver = tile();
        if (receiver == sender) continue;
        const std::uint32_t words = uniform(1, 700);
        const auto from = source(sender, 4 * words);
        const auto to = receive(receiver, 4 * words);
        if (from && to) phase.try_place(phase.point(sender, receiver, words, *from, *to));
      } else if (shape == 1) {
        std::vector<std::uint16_t> receivers;
        // The bound is drawn anew on every check, so the loop stops once the size reaches a fresh
        // draw between 2 and 4.
        while (receivers.size() < uniform(2, 4)) {
          const std::uint16_t r = tile();
          if (r != sender && std::find(receivers.begin(), receivers.end(), r) == receivers.end())
            receivers.push_back(r);
        }
        const std::uint32_t words = uniform(1, 400);
        const auto from = source(sender, 4 * words);
        std::vector<std::uint32_t> to;
        for (const std::uint16_t r : receivers) {
          if (auto address = receive(r, 4 * words)) to.push_back(*address);
        }
        if (from && to.size() == receivers.size())
          phase.try_place(phase.multicast(sender, receivers, words, *from, to));
      } else {
        // first is an even tile, and the pair is first and first + 1.
        const std::uint16_t first = static_cast<std::uint16_t>(tile() & ~1U);
        // Skips a pair that holds the sender itself.
        if ((first ^ sender) < 2) continue;
        const std::uint32_t items = uniform(64, 300);
        const auto from = source(sender, 8 * items);
        const auto to = receive(first, 8 * items);
        const auto to_partner = receive(static_cast<std::uint16_t>(first + 1), 8 * items);
        // paired() gives both tiles of the pair one destination, so both cursors must yield the
        // same address.
        if (!from || !to || to != to_partner) continue;
        if (auto t = phase.paired(sender, {first, static_cast<std::uint16_t>(first + 1)}, items, *from, *to)) {
          // A refusal by the builder is ignored, and the transfer drops out of the checked set.
          phase.try_place(std::move(*t));
        }
      }
    }
    FabricTrace trace;
    const PhaseOutcome outcome = run_exchange_phase(phase.state, phase.programs(), &trace);
    ASSERT_TRUE(outcome.faults.empty()) << "seed " << seed << ": tile " << outcome.faults[0].tile << " "
                                        << outcome.faults[0].what << " in cycle " << outcome.faults[0].cycle;
    phase.expect_delivered(trace);
    EXPECT_EQ(outcome.length, phase.builder.event_cycles());
  }
}

// Through the step engine: the receiver's code writes its preset receive address to slot A4, the
// phase runs when both tiles wait at its synchronization, and its length moves the cycle counters.
TEST_F(ExchangeFabric, PhaseRunsFromTheSupervisorsAndItsLengthFeedsTheCycleCounters) {
  PhaseFixture phase;
  // No destination: the receive lands at the address the receiver's code puts in A4 before calling
  // the row.
  phase.place(phase.point(0, 1, 40, 0x61000, std::nullopt));
  const auto programs = phase.builder.finish().value();
  auto run = [&](bool traffic) {
    Device device;
    EXPECT_EQ(device.open(""), 0);
    EXPECT_EQ(device.map_window(), 0);
    std::map<std::uint32_t, std::vector<std::uint8_t>> images;
    for (std::uint16_t logical = 0; logical < 2; ++logical) {
      const std::uint32_t tile = phase.physical(logical);
      std::vector<std::uint32_t> words =
          traffic ? *programs.programs[logical] : std::vector<std::uint32_t>{txu_exchange::return_word};
      words.insert(words.begin(), txu_exchange::phase_entry_sync_word);
      device.inspect([&](State& state) {
        for (std::size_t i = 0; i < words.size(); ++i)
          state.sram.tile(tile).write_u32(row_address + 4 * static_cast<std::uint32_t>(i), words[i]);
        // Both tiles get the payload at 0x61000, so the sender's source is always filled.
        for (std::uint32_t k = 0; k < 40; ++k) state.sram.tile(tile).write_u32(0x61000 + 4 * k, 0xA000 + k);
      });
      testing::ProgramBuilder p;
      p.routine("zelvor_static_sample_cycle", 10);
      p.begin_program();
      // Register 8 holds 0x90000 on the receiver and 0 on the sender, ahead of the word the test
      // comment says writes slot A4.
      p.load(8, logical == 1 ? 0x90000 : 0);
      p.word(0x438080A4);
      p.call(10, row_address);
      p.load(2, 0x62000);
      // The cycle sample taken after the row returns is read back at 0x62000.
      p.call_routine("zelvor_static_sample_cycle", 10);
      p.complete();
      images[tile] = p.bytes();
    }
    testing::load_and_start(device, images);
    return device.inspect([&](State& state) {
      const std::uint32_t receiver = phase.physical(1);
      EXPECT_EQ(state.contexts(receiver).contexts[0].state, context_completed);
      // The receiver's last word holds the payload only when traffic ran; otherwise it stays 0.
      EXPECT_EQ(state.sram.read_u32(receiver, 0x90000 + 4 * 39), traffic ? 0xA000U + 39 : 0U);
      return std::pair(state.sram.read_u32(receiver, 0x62000), state.sram.read_u32(phase.physical(0), 0x62000));
    });
  };
  const auto [idle_receiver, idle_sender] = run(false);
  const auto [receiver, sender] = run(true);
  // The synchronization releases both tiles together, so their samples after the phase match.
  EXPECT_EQ(receiver, sender);
  EXPECT_EQ(idle_receiver, idle_sender);
  // The phase adds exactly the builder's maximum horizon to the cycle counters.
  EXPECT_EQ(receiver - idle_receiver, programs.maximum_horizon);
}

// Paired multicast to two receiver pairs, from and to standard and interleaved memory.
TEST_F(PairedReceive, TwoPairsReceiveEveryItemAtTheirOwnPointer) {
  struct Case {
    std::uint32_t words;
    std::uint32_t source;
    std::uint32_t destination;
  };
  for (const Case& c : {Case{128, 0x65000, 0x60000}, Case{128, 0x88000, 0x98000}, Case{4096, 0x65000, 0x98000},
                        Case{4096, 0x88000, 0x60000}}) {
    PhaseFixture phase;
    // Items are words / 2. The receivers form two pairs, (2, 3) and (600, 601).
    phase.place(phase.paired(0, {2, 3, 600, 601}, c.words / 2, c.source, c.destination).value());
    FabricTrace trace;
    const PhaseOutcome outcome = run_exchange_phase(phase.state, phase.programs(), &trace);
    ASSERT_TRUE(outcome.faults.empty()) << c.words << " words: " << outcome.faults[0].what;
    phase.expect_delivered(trace);
  }
}

// Receivers of one pair run the lone Return instead of their rows, with or without explicit
// paired-receive settings (slot A1 naming the sending partner, A3 the tile's order). Sender 0
// reaches tile 2 before tile 3, so only tile 2's row selects the source: its partner follows it
// with a closed paired format and takes nothing, while tile 3 alone has a pointer but no source to
// follow, unless its settings name the sending pair. A tile with settings takes every item once,
// also where its own row selects the source too. With no receiver left, the sent items are lost.
TEST_F(PairedReceive, MaskedReceiversAndExplicitSettings) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> masked;
    std::map<std::uint16_t, std::uint32_t> orders;  // logical tile -> A3; A1 names the sending partner
    std::optional<std::uint16_t> faulted;           // logical tile with a configuration fault
    bool unknown_partner = false;                   // A1 names no tile
  };
  const std::vector<Case> cases = {
      {"early tile alone", {3}, {}, std::nullopt},
      {"late tile alone", {2}, {}, 3},
      {"late tile alone with its settings", {2}, {{3, 2}}, std::nullopt},
      {"early tile alone with its settings", {3}, {{2, 1}}, std::nullopt},
      {"both tiles with settings", {}, {{2, 1}, {3, 2}}, std::nullopt},
      {"an order other than 1 or 2 leaves the settings off", {2}, {{3, 3}}, 3},
      {"settings naming no tile", {2}, {{3, 2}}, 3, true},
      {"no receiver", {2, 3}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    PhaseFixture phase;
    Transfer& t = phase.place(phase.paired(0, {2, 3}, 64, 0x65000, 0x60000).value());
    // A1 is the sender's physical id with bit 1 flipped. With unknown_partner it becomes 0x1FFF
    // instead.
    const std::uint32_t sending_partner = phase.physical(0) ^ 2;
    for (const auto& [tile, order] : c.orders) {
      phase.paired_settings[phase.physical(tile)] = {c.unknown_partner ? 0x1FFFU : sending_partner, order};
    }
    // Masked receivers run a lone Return and drop out of the expected transfer, while their timing
    // is kept in step with receivers and destinations.
    Transfer kept = t;
    kept.receivers.clear();
    kept.destinations.clear();
    kept.timing.pointer_cycles.clear();
    kept.timing.payload_ends.clear();
    for (std::size_t i = 0; i < t.receivers.size(); ++i) {
      if (std::ranges::find(c.masked, t.receivers[i]) != c.masked.end()) {
        phase.corrupt[t.receivers[i]] = {txu_exchange::return_word};
        continue;
      }
      kept.receivers.push_back(t.receivers[i]);
      kept.destinations.push_back(t.destinations[i]);
      kept.timing.pointer_cycles.push_back(t.timing.pointer_cycles[i]);
      kept.timing.payload_ends.push_back(t.timing.payload_ends[i]);
    }
    // Overwrites the placed transfer, so expect_delivered checks only the kept receivers.
    t = kept;
    FabricTrace trace;
    const PhaseOutcome outcome = run_exchange_phase(phase.state, phase.programs(), &trace);
    if (c.faulted) {
      const TileFault* fault = fault_on(outcome, phase.physical(*c.faulted));
      ASSERT_NE(fault, nullptr) << c.name;
      EXPECT_EQ(fault->exception, exception::exerr) << c.name;
      EXPECT_EQ(fault->receive_error, receive_error::configuration) << c.name << ": " << fault->what;
      continue;
    }
    ASSERT_TRUE(outcome.faults.empty()) << c.name << ": " << outcome.faults[0].what;
    phase.expect_delivered(trace);
    for (const FabricWrite& write : trace.writes) {
      EXPECT_TRUE(std::ranges::any_of(kept.receivers, [&](std::uint16_t r) { return phase.physical(r) == write.tile; }))
          << c.name << ": a write on tile " << write.tile;
    }
    // 64 items per kept receiver; with no receiver kept, the trace must be empty.
    EXPECT_EQ(trace.writes.size(), 64 * kept.receivers.size()) << c.name << ": every item written once";
  }
}

// The compiler's point-to-point receiver keeps the pointer field 0 and relies on slot A4.
TEST_F(PresetReceive, UnpatchedPointToPointReceiveLandsAtThePresetAddress) {
  for (const std::uint32_t preset : {0x90000U, 0U}) {
    PhaseFixture phase;
    Transfer& t = phase.place(phase.point(5, 900, 80, 0x60000, std::nullopt));
    // The point transfer recorded 0; expect_delivered must look at the preset address instead.
    t.destinations = {preset};
    phase.presets[phase.physical(900)] = preset;
    FabricTrace trace;
    const PhaseOutcome outcome = run_exchange_phase(phase.state, phase.programs(), &trace);
    if (preset != 0) {
      ASSERT_TRUE(outcome.faults.empty()) << outcome.faults[0].what;
      phase.expect_delivered(trace);
      continue;
    }
    const TileFault* fault_of_receiver = fault_on(outcome, phase.physical(900));
    ASSERT_NE(fault_of_receiver, nullptr);
    const TileFault& fault = *fault_of_receiver;
    EXPECT_EQ(fault.exception, exception::exerr);
    EXPECT_EQ(fault.receive_error, receive_error::address);
    // A preset of 0 leaves no receive address, and the receiver faults at the cycle its pointer
    // would have taken effect.
    EXPECT_EQ(fault.cycle, t.timing.pointer_cycles[0]);
  }
}

// Each corruption of a working phase gives its fault on its tile, never silent success.
TEST_F(ExchangeFault, CorruptedProgramsFault) {
  struct Expected {
    std::uint16_t tile;  // logical
    std::uint32_t exception;
    std::uint32_t receive_error;
  };
  struct Case {
    const char* name;
    // Changes the sender's (logical 0) and the receiver's (logical 600) programs.
    void (*corrupt)(std::vector<std::uint32_t>& sender, std::vector<std::uint32_t>& receiver);
    Expected expected;
  };
  // Each predicate picks the word its corruption edits; find_if is dereferenced, so the program
  // must contain one.
  static constexpr auto is_delay = [](std::uint32_t w) { return txu_exchange::is_delay(w); };
  static constexpr auto is_explicit = [](std::uint32_t w) { return txu_exchange::is_send_explicit(w); };
  static constexpr auto is_source = [](std::uint32_t w) {
    // A PIC control whose low 13 bits are not the disconnect value, that is, the one selecting the
    // sender.
    return txu_exchange::is_xpic_control(w) && (w & 0x1FFF) != txu_exchange::xpic_disconnect;
  };
  // The same single-word pointer match as patch_receive_pointer.
  static constexpr auto is_pointer = [](std::uint32_t w) { return (w & 0xFC040000U) == 0x60000000U; };
  const std::vector<Case> cases = {
      {"source id names another tile",
       [](auto&, auto& r) {
         auto& w = *std::find_if(r.begin(), r.end(), is_source);
         // Replaces the 13-bit source id with 7.
         w = (w & ~0x1FFFU) | 7;
       },
       {0, exception::exerr, receive_error::none}},
      {"send one cycle early",
       [](auto& s, auto&) {
         *std::find_if(s.begin(), s.end(), is_delay) -= 1;
         // After the first delay is shortened by one cycle, the last word becomes a one-cycle
         // delay and Return is appended after it.
         s.back() = txu_exchange::delay_word(1);
         s.push_back(txu_exchange::return_word);
       },
       {0, exception::exerr, receive_error::none}},
      {"send in the other direction",
       [](auto& s, auto&) {
         for (auto& w : s)
           if (txu_exchange::is_send_explicit(w) || txu_exchange::is_send_offset(w)) w ^= 3;
       },
       {0, exception::exerr, receive_error::none}},
      {"receive address outside SRAM",
       [](auto&, auto& r) {
         auto& w = *std::find_if(r.begin(), r.end(), is_pointer);
         // Keeps the upper fields and sets the word address to 0x40000 / 4.
         w = (w & 0x63F80000U) | (0x40000 / 4);
       },
       {600, exception::exerr, receive_error::address}},
      {"receive address in the running program",
       [](auto&, auto& r) {
         auto& w = *std::find_if(r.begin(), r.end(), is_pointer);
         // Points the receive at the program this tile is executing.
         w = (w & 0x63F80000U) | (row_address / 4);
       },
       {600, exception::exerr, receive_error::modification}},
      {"unknown word",
       [](auto& s, auto&) { s.insert(s.begin() + 1, 0x12345678U); },
       {0, exception::exconf, receive_error::configuration}},
      {"send read outside SRAM",
       [](auto& s, auto&) {
         auto& w = *std::find_if(s.begin(), s.end(), is_explicit);
         // Keeps the bits of 0xFFE00007 and writes 0x3FFF0 into the field between them.
         w = (w & 0xFFE00007U) | (0x3FFF0U << 3);
       },
       {0, exception::exerr, receive_error::address}},
  };
  for (const Case& c : cases) {
    PhaseFixture phase;
    phase.place(phase.point(0, 600, 100, 0x60000, 0x90000));
    std::vector<std::uint32_t> sender = phase.program_of(0);
    std::vector<std::uint32_t> receiver = phase.program_of(600);
    c.corrupt(sender, receiver);
    // Both programs are replaced, even when a case changes only one of them.
    phase.corrupt[0] = sender;
    phase.corrupt[600] = receiver;
    const PhaseOutcome outcome = run_exchange_phase(phase.state, phase.programs());
    const TileFault* found = fault_on(outcome, phase.physical(c.expected.tile));
    ASSERT_NE(found, nullptr) << c.name;
    const TileFault& fault = *found;
    EXPECT_EQ(fault.exception, c.expected.exception) << c.name;
    EXPECT_EQ(fault.receive_error, c.expected.receive_error) << c.name << ": " << fault.what;
    // The fault is raised while the phase program runs, not before it.
    EXPECT_GE(fault.pc, row_address) << c.name;
  }
}

// The sender's partner sends while the paired send holds its lane.
TEST_F(ExchangeFault, PartnerSendDuringAPairedSendClashes) {
  PhaseFixture phase;
  // A copy: placing the next transfer may move the fixture's transfers.
  const Transfer wide = phase.place(phase.paired(0, {2, 3}, 64, 0x65000, 0x60000).value(), 200);
  // The point-to-point send starts 112 - time_to_mux cycles after its offset.
  const std::int32_t arrival = txu_exchange::time_to_mux(phase.physical(1), phase.physical(700));
  phase.place(phase.point(1, 700, 10, 0x61000, 0x90000), 0,
              static_cast<std::uint32_t>(static_cast<std::int32_t>(wide.timing.send_start) + 8 - 112 + arrival));
  const PhaseOutcome outcome = run_exchange_phase(phase.state, phase.programs());
  ASSERT_FALSE(outcome.faults.empty());
  const TileFault& fault = outcome.faults[0];
  EXPECT_EQ(fault.tile, phase.physical(1));
  EXPECT_EQ(fault.exception, exception::exerr);
  EXPECT_EQ(fault.receive_error, receive_error::instruction_clash);
  // The clash is reported on the partner at the cycle its own send would have started.
  EXPECT_EQ(fault.cycle, wide.timing.send_start + 8);
}

}  // namespace
}  // namespace txu_sim
