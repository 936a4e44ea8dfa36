// The random and overlap stress builder: the seeded cases, the placement of their transfers on
// one phase builder per case, the rows, the tile programs with their checks and delays, and the
// package build.
#include "brakkel/exchange_stress/build.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/row_timing.hpp"
#include "txu_exchange/rules.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel::exchange_stress {
namespace {

using txu_exchange::ExchangeError;
using txu_exchange::TransferRows;

// Must stay sorted in ascending order because random_words uses upper_bound on it. Only the
// entries up to --exchange-max-words can be chosen.
constexpr std::array<std::uint32_t, 23> edge_word_counts = {1,  2,   3,   15,  16,  31,  32,  51,   52,   53,   63,  64,
                                                            65, 127, 128, 255, 256, 511, 512, 1023, 1024, 4095, 4148};
// Each tile image covers the receive, payload and reference regions. write_words offsets into it
// from receive_region_start.
constexpr std::uint32_t image_bytes = reference_region_end - receive_region_start;  // 0x13800
// The limit for the centre tile's receive buffers in allocate_centre, used in place of
// payload_region_start.
constexpr std::uint32_t centre_end_limit = 0x64FFD;
// The kernel that each check step calls with the receive buffer as output, the reference copy as
// input and the word count as argument.
constexpr char assert_symbol[] = "zelvor_static_assert_equal_u32";
constexpr char delay_symbol[] = "zelvor_static_worker_delay";

zelvor::Error failure(std::string message) { return zelvor::Error(std::move(message)); }

// Returned when a region cursor passes its limit. This happens when cases, buffer sizes and the
// random gaps need more room than the region has.
zelvor::Error exhausted(std::uint16_t tile) {
  return failure(
      fmt::format("random stress data exhausted tile {}; reduce --exchange-cases or --exchange-max-words", tile));
}

zelvor::Error conversion_failure() { return failure("out of range integral type conversion attempted"); }

// The overlap pattern takes three distinct tiles, a, b and d, from the shuffled order, so it needs
// at least three. Every count must be nonzero, and words must not exceed the encodable transfer
// size.
zelvor::Result<void> check_arguments(const BuildArguments& a, std::size_t topology_tiles) {
  if (a.active_tiles < 2 || a.active_tiles > topology_tiles) {
    return std::unexpected(failure(fmt::format("exchange stress requires 2..={} active tiles", topology_tiles)));
  }
  if (a.overlap && a.active_tiles == 2) {
    return std::unexpected(failure("the exchange overlap sweep requires at least three active tiles"));
  }
  if (a.cases == 0) return std::unexpected(failure("--exchange-cases must be nonzero"));
  if (a.max_words == 0 || a.max_words > txu_exchange::max_transfer_words) {
    return std::unexpected(
        failure(fmt::format("--exchange-max-words must be in 1..={}", txu_exchange::max_transfer_words)));
  }
  if (a.max_transfers == 0) return std::unexpected(failure("--exchange-max-transfers must be nonzero"));
  if (a.compute_delay == 0) return std::unexpected(failure("--exchange-compute-delay must be nonzero"));
  return {};
}

struct Check {
  std::uint32_t receive = 0;
  std::uint32_t reference = 0;
  std::uint32_t words = 0;
};

// `programs` has one entry per topology tile, empty for tiles that the case does not involve.
// `checks` is keyed by destination tile, one Check per buffer received.
struct CaseRecord {
  std::uint32_t row_address = 0;
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;  // per topology tile
  std::map<std::uint16_t, std::vector<Check>> checks;
};

// The working state of one build.
class Builder {
 public:
  // Each cursor starts at its region's start, one per active tile. Tiles are indexed by their
  // number, which tile_order keeps below active_tiles.
  Builder(const BuildArguments& arguments, txu_exchange::Topology topology)
      : arguments_(arguments),
        topology_(std::move(topology)),
        stream_(arguments.seed),
        receive_cursors_(arguments.active_tiles, receive_region_start),
        payload_cursors_(arguments.active_tiles, payload_region_start),
        reference_cursors_(arguments.active_tiles, reference_region_start),
        history_(arguments.active_tiles) {}

  zelvor::Result<StressLayout> run();

 private:
  // Holds pointers into the current case only: the phase builder is a local in run, and the record
  // is the newest element of records_.
  struct Placement {
    txu_exchange::PhaseProgramBuilder* phase = nullptr;
    CaseRecord* record = nullptr;
    std::uint32_t case_index = 0;
    std::optional<std::uint16_t> centre;  // the centre of the sweep, which also draws no quarter
  };

  std::vector<std::uint16_t> tile_order();
  zelvor::Result<std::vector<TransferSpec>> overlap_case(std::uint32_t c, std::span<const std::uint16_t> order);
  zelvor::Result<std::vector<TransferSpec>> random_case(std::uint32_t c, std::span<const std::uint16_t> order,
                                                        std::optional<std::uint16_t>& centre);
  zelvor::Result<std::uint32_t> allocate_centre(std::uint16_t tile, std::uint32_t bytes);
  zelvor::Result<void> place(const Placement& at, const TransferSpec& spec);
  std::vector<std::uint8_t>& image(std::uint16_t tile);
  void write_words(std::uint16_t tile, std::uint32_t address, std::span<const std::uint32_t> words);
  zelvor::Result<void> finish_case(std::uint32_t c, txu_exchange::PhaseProgramBuilder& phase, CaseRecord& record);
  std::vector<txu_codegen::TileProgram> tile_programs();

  const BuildArguments& arguments_;
  txu_exchange::Topology topology_;
  RandomStream stream_;
  std::vector<std::uint32_t> receive_cursors_;
  std::vector<std::uint32_t> payload_cursors_;
  std::vector<std::uint32_t> reference_cursors_;
  // Per active tile, what it received in earlier cases (a payload is only forwarded once its
  // phase is over: within its own phase it may not have landed when the forwarding send starts).
  std::vector<std::vector<std::pair<std::uint32_t, Payload>>> history_;
  // Moved into history_ only after finish_case, so a transfer cannot forward a payload that
  // arrived in the same case.
  std::vector<std::tuple<std::uint16_t, std::uint32_t, Payload>> arrivals_;  // of the current case
  // The last list that random_case drew fresh. A repeated case reuses it and does not replace it.
  std::optional<std::vector<TransferSpec>> previous_fresh_;
  // Keyed by tile, so the data entries of the layout come out in ascending tile order.
  std::map<std::uint16_t, std::vector<std::uint8_t>> images_;
  std::vector<CaseRecord> records_;
  std::vector<Transfer> transfers_;
  std::vector<StressRow> rows_;
  std::uint32_t row_address_ = row_region_start;
  // Set in run before any case is built. The scratch builder in overlap_case sizes itself from it.
  std::uint16_t tile_count_ = 0;
};

// A fresh permutation of 0..active_tiles-1 for every case, drawn from the seeded stream.
std::vector<std::uint16_t> Builder::tile_order() {
  std::vector<std::uint16_t> order(arguments_.active_tiles);
  for (std::uint16_t t = 0; t < arguments_.active_tiles; ++t) order[t] = t;
  stream_.shuffle(std::span(order));
  return order;
}

// Times the transfer a→b and the transfer b→d, both of `words` words, at offset 0 on a scratch
// builder. It then offsets them so that b's incoming pointer and b's outgoing send begin at a
// common base cycle, and delays one of them by a shift.
zelvor::Result<std::vector<TransferSpec>> Builder::overlap_case(std::uint32_t c, std::span<const std::uint16_t> order) {
  std::uint32_t const words = random_words(stream_, arguments_.max_words);
  std::uint16_t const a = order[0];
  std::uint16_t const b = order[1];
  std::uint16_t const d = order[2];
  ZELVOR_TRY_ASSIGN(auto incoming, zelvor::lift(point_plan(topology_, a, b, words)));
  ZELVOR_TRY_ASSIGN(auto outgoing, zelvor::lift(point_plan(topology_, b, d, words)));
  txu_exchange::PhaseProgramBuilder const scratch(tile_count_, zelvor::WorkerPool::shared_default());
  std::array<std::uint16_t, 1> const to_b{b};
  std::array<std::uint16_t, 1> const to_d{d};
  ZELVOR_TRY_ASSIGN(auto incoming_timing, zelvor::lift(scratch.transfer_timing_at(a, to_b, incoming, 0, words)));
  ZELVOR_TRY_ASSIGN(auto outgoing_timing, zelvor::lift(scratch.transfer_timing_at(b, to_d, outgoing, 0, words)));
  std::uint32_t const receive_start = incoming_timing.pointer_cycles.at(0);
  std::uint32_t const send_start = outgoing_timing.send_start;
  std::uint32_t const base = std::max(receive_start, send_start);
  // Six shifts chosen by c % 6. For words = 9 they are {0, 1, 2, 4, 7, 8}; for words = 1 all six
  // are 0.
  std::array<std::uint32_t, 6> const shifts = {
      0, words >= 2 ? 1u : 0u, (words - 1) / 4, (words - 1) / 2, words < 2 ? 0u : words - 2, words - 1};
  std::uint32_t const shift = shifts[c % 6];
  // Even cases delay the outgoing send and list the incoming transfer first. Odd cases delay the
  // incoming transfer and list the outgoing one first.
  bool const even = c % 2 == 0;
  TransferSpec first{
      .destinations = {b}, .requested_offset = base - receive_start + (even ? 0 : shift), .words = words, .source = a};
  TransferSpec second{
      .destinations = {d}, .requested_offset = base - send_start + (even ? shift : 0), .words = words, .source = b};
  if (even) return std::vector<TransferSpec>{std::move(first), std::move(second)};
  return std::vector<TransferSpec>{std::move(second), std::move(first)};
}

zelvor::Result<std::vector<TransferSpec>> Builder::random_case(std::uint32_t c, std::span<const std::uint16_t> order,
                                                               std::optional<std::uint16_t>& centre) {
  // The group size is between 2 and 8, capped at active_tiles, and the group is the front of the
  // shuffled order.
  std::uint64_t const group_size = std::min<std::uint64_t>(2 + stream_.below_u64(7), arguments_.active_tiles);
  std::span<const std::uint16_t> const group = order.first(group_size);
  // Case 0 builds a centre pattern: group[0] alternately receives from the other tiles and sends
  // to them, with every transfer the same size.
  if (c == 0) {
    std::uint16_t const middle = group[0];
    std::span<const std::uint16_t> const others = group.subspan(1);
    // Probes a one-word transfer from others[0] to the middle tile. The span from start to pointer
    // in the scheduled timing becomes the word count when it lies in 1..max_words; otherwise the
    // count is drawn at random.
    ZELVOR_TRY_ASSIGN(auto probe, zelvor::lift(topology_.point_to_point(others[0], middle, 1)));
    ZELVOR_TRY_ASSIGN(auto finished, zelvor::lift(txu_exchange::finalize_point_receiver(
                                         probe.receiver, topology_.physical_ids()[others[0]])));
    ZELVOR_TRY_ASSIGN(auto summary, zelvor::lift(txu_exchange::scheduled_receiver_timing(finished, 0)));
    std::uint32_t words = 0;
    if (summary.pointer && *summary.pointer >= summary.start && *summary.pointer - summary.start >= 1 &&
        *summary.pointer - summary.start <= arguments_.max_words) {
      words = *summary.pointer - summary.start;
    } else {
      words = random_words(stream_, arguments_.max_words);
    }
    std::vector<TransferSpec> list;
    std::size_t const n = others.size();
    // Even i sends others[(i/2)%n] to the middle tile; odd i sends the middle tile to
    // others[(i/2+1)%n]. With n = 2 this gives o0→m, m→o1, o1→m, m→o0.
    for (std::uint32_t i = 0; i < arguments_.max_transfers; ++i) {
      if (i % 2 == 0) {
        list.push_back(
            {.destinations = {middle}, .requested_offset = {}, .words = words, .source = others[(i / 2) % n]});
      } else {
        list.push_back(
            {.destinations = {others[((i / 2) + 1) % n]}, .requested_offset = {}, .words = words, .source = middle});
      }
    }
    // Only case 0 of the random pattern sets a centre. place then skips forwarding and allocates
    // the middle tile's buffers with allocate_centre.
    centre = middle;
    return list;
  }
  // The coin is drawn even when no previous list exists. A repeat returns the earlier list
  // unchanged.
  bool const repeat = stream_.coin();
  if (repeat && previous_fresh_) return *previous_fresh_;
  // Draws 1..max_transfers transfers. Each has a random source from the group and 1 to 3 distinct
  // other group tiles as destinations, fewer when the group is smaller.
  std::uint64_t const count = 1 + stream_.below_u64(arguments_.max_transfers);
  std::vector<TransferSpec> list;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint16_t const source = group[stream_.below_u64(group.size())];
    std::vector<std::uint16_t> candidates;
    for (std::uint16_t const tile : group) {
      if (tile != source) candidates.push_back(tile);
    }
    stream_.shuffle(std::span(candidates));
    std::uint64_t const k = std::min<std::uint64_t>(1 + stream_.below_u64(3), candidates.size());
    candidates.resize(k);
    std::uint32_t const words = random_words(stream_, arguments_.max_words);
    list.push_back({.destinations = std::move(candidates), .requested_offset = {}, .words = words, .source = source});
  }
  previous_fresh_ = list;
  return list;
}

// Adds no random gap, only 4 bytes after each buffer. The cursor moves before the limit check. The
// overflow guard keeps end + 4 within 32 bits.
zelvor::Result<std::uint32_t> Builder::allocate_centre(std::uint16_t tile, std::uint32_t bytes) {
  std::uint32_t& cursor = receive_cursors_[tile];
  std::uint32_t const address = cursor;
  std::uint64_t const end = std::uint64_t{address} + bytes;
  if (end >= 0xFFFFFFFCull) return std::unexpected(failure("test allocation overflow"));
  cursor = static_cast<std::uint32_t>(end) + 4;
  if (end >= centre_end_limit) return std::unexpected(exhausted(tile));
  return address;
}

// Creates a tile's zero-filled image on first use, so only tiles that get data appear in the
// layout.
std::vector<std::uint8_t>& Builder::image(std::uint16_t tile) {
  auto [it, inserted] = images_.try_emplace(tile);
  if (inserted) it->second.assign(image_bytes, 0);
  return it->second;
}

// Writes each word low byte first. The address must lie inside the image range; nothing checks
// that here.
void Builder::write_words(std::uint16_t tile, std::uint32_t address, std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t>& bytes = image(tile);
  std::size_t const at = address - receive_region_start;
  for (std::size_t k = 0; k < words.size(); ++k) {
    for (std::size_t b = 0; b < 4; ++b) bytes[at + 4 * k + b] = static_cast<std::uint8_t>(words[k] >> (8 * b));
  }
}

zelvor::Result<void> Builder::place(const Placement& at, const TransferSpec& spec) {
  std::uint16_t const s = spec.source;
  std::uint32_t words = spec.words;
  const std::vector<std::uint16_t>& destinations = spec.destinations;
  // 1. The payload: fresh, or one the source received earlier, sent whole.
  std::uint32_t source_address = 0;
  Payload payload;
  bool forward = false;
  // Forwarding happens only outside a centre case and only when the source has received something
  // in an earlier case. A forwarded payload keeps its original destinations, case and size, so
  // payload_words reproduces its words and spec.words is ignored.
  if (!at.centre && !history_[s].empty()) forward = stream_.quarter();
  if (forward) {
    const auto& entry = history_[s][stream_.below_u64(history_[s].size())];
    source_address = entry.first;
    payload = entry.second;
    words = payload.words;
  } else {
    ZELVOR_TRY_ASSIGN(auto address, allocate(payload_cursors_, s, 4 * words, reference_region_start, stream_));
    source_address = address;
    payload = {.destinations = destinations, .case_index = at.case_index, .words = words, .source = s};
    write_words(s, source_address, payload_words(payload));
  }
  // 2. and 3. Receive buffers and reference copies.
  std::vector<std::uint32_t> receive;
  for (std::uint16_t const d : destinations) {
    // The centre tile receives through allocate_centre. Every other destination's buffer must end
    // by payload_region_start.
    ZELVOR_TRY_ASSIGN(auto address, at.centre == d
                                        ? allocate_centre(d, 4 * words)
                                        : allocate(receive_cursors_, d, 4 * words, payload_region_start, stream_));
    receive.push_back(address);
  }
  std::vector<std::uint32_t> reference;
  for (std::uint16_t const d : destinations) {
    ZELVOR_TRY_ASSIGN(auto address, allocate(reference_cursors_, d, 4 * words, reference_region_end, stream_));
    reference.push_back(address);
  }
  // 4. and 5. The rows with the source and receive addresses.
  TransferRows rows;
  // A single destination uses a point plan; several use a multicast.
  if (destinations.size() == 1) {
    ZELVOR_TRY_ASSIGN(auto point, zelvor::lift(point_plan(topology_, s, destinations[0], words)));
    rows = std::move(point);
  } else {
    ZELVOR_TRY_ASSIGN(auto multicast, zelvor::lift(topology_.multicast(s, destinations, words, 0)));
    rows = std::move(multicast);
  }
  // The planned rows carry no addresses yet. The source address is patched in, then each receiver
  // row is paired by index with its receive buffer.
  ZELVOR_TRY(zelvor::lift(txu_exchange::patch_sender_address(rows.sender_row, source_address)));
  for (std::size_t i = 0; i < rows.receiver_rows.size() && i < receive.size(); ++i) {
    ZELVOR_TRY(zelvor::lift(patch_receiver_address(rows.receiver_rows[i], receive[i])));
  }
  // 6. and 7. The earliest offset, and the placement there.
  ZELVOR_TRY_ASSIGN(auto offset, zelvor::lift(at.phase->earliest_transfer_offset(s, {}, destinations, rows, words,
                                                                                 spec.requested_offset.value_or(0))));
  auto timing = at.phase->append_transfer_at(s, {}, destinations, rows, offset, words);
  if (!timing) {
    return std::unexpected(zelvor::Error::from(timing.error())
                               .context(fmt::format("case {} cannot encode transfer {} -> {} at schedule offset {}",
                                                    at.case_index, s, zelvor::debug(destinations), offset)));
  }
  // 8. Reference copies, histories and checks.
  std::vector<std::uint32_t> const values = payload_words(payload);
  // Reference copies, arrivals and checks are recorded only for the indices that have both a
  // receive buffer and a reference buffer.
  std::size_t const placed = std::min(destinations.size(), std::min(receive.size(), reference.size()));
  for (std::size_t i = 0; i < placed; ++i) {
    std::uint16_t const d = destinations[i];
    write_words(d, reference[i], values);
    // The arrival records the receive buffer, so a later forward sends from the place where the
    // payload landed.
    arrivals_.push_back({d, receive[i], payload});
    at.record->checks[d].push_back({.receive = receive[i], .reference = reference[i], .words = words});
  }
  // 9. The transfer.
  transfers_.push_back({.destinations = destinations,
                        .destination_addresses = std::move(receive),
                        .timing = std::move(*timing),
                        .case_index = at.case_index,
                        .source_address = source_address,
                        .words = words,
                        .requested_offset = spec.requested_offset.value_or(0),
                        .encoded_offset = offset,
                        .source = s});
  return {};
}

// The row begins at row_address_ and spans 4 bytes for each word of the longest tile program, with
// at least one word. For example, a row starting at S with 5 words ends at S+20, and the next row
// begins at S+24 when S is a multiple of 8.
zelvor::Result<void> Builder::finish_case(std::uint32_t c, txu_exchange::PhaseProgramBuilder& phase,
                                          CaseRecord& record) {
  ZELVOR_TRY_ASSIGN(auto finished, zelvor::lift(phase.finish()));
  std::uint64_t longest = 1;
  StressRow row{.case_index = c, .programs = {}, .start = row_address_, .end = 0};
  for (std::size_t t = 0; t < finished.programs.size(); ++t) {
    const auto& program = finished.programs[t];
    if (!program) continue;
    longest = std::max<std::uint64_t>(longest, program->size());
    row.programs.emplace(static_cast<std::uint16_t>(t), *program);
  }
  if (longest > 0xFFFFFFFFull) return std::unexpected(conversion_failure());
  if (longest >= (1ull << 30)) return std::unexpected(failure("row size overflow"));
  std::uint64_t const end = std::uint64_t{row_address_} + 4 * longest;
  if (end > 0xFFFFFFFFull) return std::unexpected(failure("row address overflow"));
  if (end > row_region_end) {
    return std::unexpected(
        failure(fmt::format("{} stress cases exceed the exchange-row test region", arguments_.cases)));
  }
  row.end = static_cast<std::uint32_t>(end);
  record.row_address = row_address_;
  record.programs = std::move(finished.programs);
  rows_.push_back(std::move(row));
  // Rounds up to the next multiple of 8 for the next case's row.
  row_address_ = static_cast<std::uint32_t>((end + 7) & ~std::uint64_t{7});
  return {};
}

// For each case and each tile, adds an exchange step at the case's row address, using the inactive
// program for tiles the case does not involve. Then come that tile's check steps and one delay
// step. The delays are drawn after every case is placed, in case order, then tile order.
std::vector<txu_codegen::TileProgram> Builder::tile_programs() {
  std::vector<txu_codegen::TileProgram> programs(tile_count_);
  for (std::uint16_t t = 0; t < tile_count_; ++t) programs[t].tile = t;
  for (const CaseRecord& record : records_) {
    for (std::uint16_t t = 0; t < tile_count_; ++t) {
      auto& steps = programs[t].steps;
      const auto& program = record.programs[t];
      txu_codegen::ExchangeStep exchange;
      exchange.words = program ? *program : txu_codegen::exchange::inactive_exchange_program();
      exchange.address = record.row_address;
      exchange.active = program.has_value();
      exchange.leading_sync = false;
      exchange.worker_barrier = false;
      steps.emplace_back(std::move(exchange));
      if (auto checks = record.checks.find(t); checks != record.checks.end()) {
        for (const Check& check : checks->second) {
          steps.emplace_back(txu_codegen::ComputeStep{.symbol = assert_symbol,
                                                      .output = txu_codegen::TileAddress::fixed(check.receive),
                                                      .inputs = {txu_codegen::TileAddress::fixed(check.reference)},
                                                      .arguments = {check.words},
                                                      .start_sample = {},
                                                      .end_sample = {}});
        }
      }
      // Gives a delay between 1 and compute_delay.
      std::uint32_t const delay = 1 + stream_.below_u32(arguments_.compute_delay);
      steps.emplace_back(txu_codegen::ComputeStep{.symbol = delay_symbol,
                                                  .output = txu_codegen::TileAddress::fixed(receive_region_start),
                                                  .inputs = {},
                                                  .arguments = {delay},
                                                  .start_sample = {},
                                                  .end_sample = {}});
    }
  }
  return programs;
}

zelvor::Result<StressLayout> Builder::run() {
  auto tile_count = zelvor::checked_u16(topology_.tile_count());
  // Tile indices are stored as 16-bit values, so the topology's tile count must fit.
  if (!tile_count) return std::unexpected(conversion_failure());
  tile_count_ = *tile_count;
  for (std::uint32_t c = 0; c < arguments_.cases; ++c) {
    std::vector<std::uint16_t> const order = tile_order();
    std::optional<std::uint16_t> centre;
    ZELVOR_TRY_ASSIGN(auto list, arguments_.overlap ? overlap_case(c, order) : random_case(c, order, centre));
    // The run's one worker pool, as everywhere in the driver.
    txu_exchange::PhaseProgramBuilder phase(tile_count_, zelvor::WorkerPool::shared_default());
    // The reference stays valid for the whole case, because records_ grows only here.
    CaseRecord& record = records_.emplace_back();
    Placement const at{.phase = &phase, .record = &record, .case_index = c, .centre = centre};
    for (const TransferSpec& spec : list) {
      ZELVOR_TRY(place(at, spec));
    }
    ZELVOR_TRY(finish_case(c, phase, record));
    // What this case delivered becomes history that later cases may forward.
    for (auto& [tile, address, payload] : arrivals_) history_[tile].emplace_back(address, std::move(payload));
    arrivals_.clear();
  }
  StressLayout layout;
  layout.programs = tile_programs();
  for (auto& [tile, bytes] : images_) {
    layout.data.push_back({.payload = std::move(bytes), .address = receive_region_start, .tile = tile});
  }
  layout.transfers = std::move(transfers_);
  layout.rows = std::move(rows_);
  return layout;
}

}  // namespace

// Derives the words only from source, case, word index and destinations. This lets the reference
// copies written at build time equal what a transfer, forwarded or fresh, delivers. Each
// destination is folded in with a 5-bit rotation and an XOR, so the order of the destination list
// matters.
std::vector<std::uint32_t> payload_words(const Payload& payload) {
  std::uint32_t const key = (std::uint32_t{payload.source} << 16) ^ (payload.case_index * 0x85EBCA6Bu) ^ 0x9E3779B9u;
  std::vector<std::uint32_t> words(payload.words);
  for (std::uint32_t k = 0; k < payload.words; ++k) {
    std::uint32_t v = (k * 0xC2B2AE35u) ^ key;
    for (std::uint16_t const e : payload.destinations) v = std::rotl(v, 5) ^ e;
    words[k] = v;
  }
  return words;
}

// The low bit of next() chooses between a uniform size in 1..max_words and one of the edge sizes
// no larger than max_words. At least one edge size, 1, is always usable.
std::uint32_t random_words(RandomStream& stream, std::uint32_t max_words) {
  if ((stream.next() & 1u) == 1) return 1 + stream.below_u32(max_words);
  auto const usable = std::ranges::upper_bound(edge_word_counts, max_words) - edge_word_counts.begin();
  return edge_word_counts[stream.below_u64(static_cast<std::uint64_t>(usable))];
}

// Leaves a random gap of 0 to 32 bytes, in steps of 4, before the buffer. The cursor moves to the
// end even when that end passes `limit`, and the call then returns the exhausted error.
zelvor::Result<std::uint32_t> allocate(std::vector<std::uint32_t>& cursors, std::uint16_t tile, std::uint32_t bytes,
                                       std::uint32_t limit, RandomStream& stream) {
  std::uint32_t const gap = 4 * stream.below_u32(9);
  std::uint32_t& cursor = cursors.at(tile);
  std::uint64_t const address = std::uint64_t{cursor} + gap;
  if (address > 0xFFFFFFFFull) return std::unexpected(failure("test allocation overflow"));
  std::uint64_t const end = address + bytes;
  if (end > 0xFFFFFFFFull) return std::unexpected(failure("test allocation overflow"));
  cursor = static_cast<std::uint32_t>(end);
  if (end > limit) return std::unexpected(exhausted(tile));
  return static_cast<std::uint32_t>(address);
}

// Finishes the receiver row with the sender's physical id. A sender with no physical id is an
// error.
std::expected<TransferRows, ExchangeError> point_plan(const txu_exchange::Topology& topology, std::uint16_t sender,
                                                      std::uint16_t receiver, std::uint32_t words) {
  auto physical = topology.physical(sender);
  if (!physical) return std::unexpected(ExchangeError::Tile{sender});
  ZELVOR_TRY_ASSIGN(auto rows, topology.point_to_point(sender, receiver, words));
  ZELVOR_TRY_ASSIGN(auto receiver_row, txu_exchange::finalize_point_receiver(rows.receiver, *physical));
  return TransferRows{.receiver_rows = {receiver_row}, .sender_row = rows.sender_row};
}

// The address must be word-aligned and at most 0xFFFFC, so the word pointer fits in 18 bits. For
// example, 0x71000 gives 0x1C400. Only the first matching instruction is patched.
std::expected<void, ExchangeError> patch_receiver_address(txu_exchange::TransferRow& row, std::uint32_t address) {
  if (address % 4 != 0 || address > 0xFFFFC) return std::unexpected(ExchangeError::Address{address});
  std::uint32_t const pointer = address / 4;
  for (std::size_t i = 0; i < row.size();) {
    std::uint32_t const word = row[i];
    // Words at or above 0xF0000000 take two words. With bit 27 set the pair is skipped; otherwise
    // the pointer is written into the second word.
    if (word >= 0xF0000000u) {
      if (i + 1 >= row.size()) {
        return std::unexpected(ExchangeError::Schedule{txu_exchange::rule::truncated_sendpicp_payload});
      }
      if ((word & (1u << 27)) != 0) {
        i += 2;
        continue;
      }
      // Keeps the upper bits of the second word and replaces its low 18 bits with the pointer.
      row[i + 1] = (row[i + 1] & ~0x3FFFFu) | pointer;
      return {};
    }
    if ((word & 0xFC040000u) == 0x60000000u) {
      row[i] = (word & 0x63F80000u) | pointer;
      return {};
    }
    ++i;
  }
  return std::unexpected(ExchangeError::Address{address});
}

// Builds the layout on the t1472 topology after checking the arguments against its tile count.
zelvor::Result<StressLayout> layout(const BuildArguments& arguments) {
  txu_exchange::Topology topology = txu_exchange::Topology::t1472();
  ZELVOR_TRY(check_arguments(arguments, topology.tile_count()));
  Builder builder(arguments, std::move(topology));
  return builder.run();
}

// Appends one summary line to `lines` after the package builds. Its transfer count includes
// forwarded and repeated transfers. `expected_spans` is left empty.
zelvor::Result<StressPackage> build(const BuildArguments& arguments, const txu_elf::Toolchain& toolchain,
                                    const std::filesystem::path& runtime_source, std::vector<std::string>& lines) {
  ZELVOR_TRY_ASSIGN(auto planned, layout(arguments));
  ZELVOR_TRY_ASSIGN(auto application, zelvor::lift(txu_codegen::package::build_tile_program_package(
                                          planned.programs, planned.data, {}, toolchain, runtime_source)));
  lines.push_back(
      fmt::format("exchangeStress seed=0x{:x} pattern={} cases={} transfers={} activeTiles={} maxWords={} "
                  "maxTransfers={} maxComputeDelay={}",
                  arguments.seed, arguments.overlap ? "overlap" : "random", arguments.cases, planned.transfers.size(),
                  arguments.active_tiles, arguments.max_words, arguments.max_transfers, arguments.compute_delay));
  return StressPackage{.application = std::move(application),
                       .transfers = std::move(planned.transfers),
                       .rows = std::move(planned.rows),
                       .expected_spans = {},
                       .active_tiles = arguments.active_tiles};
}

}  // namespace brakkel::exchange_stress
