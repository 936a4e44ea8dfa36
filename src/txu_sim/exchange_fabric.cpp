// The word-level exchange fabric. The timing of a phase does not depend on the data it moves, so
// the fabric first works out, from the decoded programs alone, which unit every tile captures,
// when and where it is written, and which tiles fault; a fault stops its tile's program in its
// cycle, and the phase is worked out again until no new fault appears. Then the data moves: each
// write carries the unit its sender read in the send cycle. Each step works per tile on the
// worker pool, every tile into its own slot, and the slots are merged in participant order, so
// nothing depends on the number of threads.
#include "txu_sim/exchange_fabric.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <tuple>

#include "txu_exchange/topology.hpp"
#include "txu_exchange/words.hpp"
#include "txu_sim/internal/exchange_program.hpp"
#include "txu_sim/receive_pipeline.hpp"
#include "txu_sim/state.hpp"

namespace txu_sim {

namespace {

using internal::Control;
using internal::ExchangeFault;
using internal::ExchangeProgram;
using internal::never;
using internal::SendRun;
namespace pipeline = receive_pipeline;

constexpr std::uint32_t source_mask = 0x1FFF;
constexpr std::uint32_t pair_bit = 2;
constexpr std::uint32_t format_value_mask = 0x3FFFF;
// An open end far beyond every cycle, so that sums of cycles never overflow.
constexpr std::int64_t open_end = std::int64_t{1} << 62;
// Paired-receive orders that enable the explicit settings (1: the early tile of its pair, 2: the late one).
constexpr std::uint32_t early_order = 1;
constexpr std::uint32_t late_order = 2;
// Rounds of working a phase out again after new faults.
constexpr int max_fault_rounds = 16;

std::int64_t signed_cycle(std::uint64_t cycle) {
  return cycle >= static_cast<std::uint64_t>(open_end) ? open_end : static_cast<std::int64_t>(cycle);
}

ExchangeFault transport_fault(std::int64_t cycle, std::uint32_t code, std::string_view what) {
  return {
      .cycle = static_cast<std::uint64_t>(cycle), .exception = exception::exerr, .receive_error = code, .what = what};
}

enum class MuxKind : std::uint8_t { None, Ordinary, Paired };

// The multiplexer of one tile between two of its controls: [from, to).
struct MuxSpan {
  std::int64_t from = 0;
  std::int64_t to = open_end;
  MuxKind kind = MuxKind::None;
  std::uint32_t source = 0;
};

// Units [first, last) of one send run captured by one tile, unit `first` in cycle `cycle`.
struct Capture {
  std::uint32_t sender = 0;  // participant index
  std::uint32_t run = 0;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::int64_t cycle = 0;
  bool paired = false;
};

struct Coverage {
  std::uint32_t run = 0;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// What the multiplexer of one receiver lets it and its partner capture, and which units of which
// senders that covers.
struct Found {
  std::vector<std::pair<std::uint32_t, Capture>> captures;   // (taker, capture)
  std::vector<std::pair<std::uint32_t, Coverage>> coverage;  // (sender, coverage)
};

// Consecutive words that one receiver writes from one send run: word k is written in cycle + k at
// address + k x unit and carries the unit its sender read in read_cycle + k from
// read_address + k x unit.
struct WriteRun {
  std::int64_t cycle = 0;
  std::int64_t read_cycle = 0;
  std::uint32_t receiver = 0;  // participant index
  std::uint32_t address = 0;
  std::uint32_t sender = 0;  // participant index
  std::uint32_t read_address = 0;
  std::uint32_t unit = 0;
  std::uint32_t count = 0;
};

// Calls `body(i)` for i in [0, count), on the state's worker pool when it has one.
void for_each_index(State& state, std::size_t count, const std::function<void(std::size_t)>& body) {
  if (zelvor::WorkerPool* pool = state.pool(); pool != nullptr && count > 1) {
    pool->parallel_for(count, body);
  } else {
    for (std::size_t i = 0; i < count; ++i) body(i);
  }
}

struct Tile {
  std::uint32_t id = 0;
  std::uint32_t preset = 0;
  ExchangeProgram program;
  std::uint64_t stop = never;  // the program runs in the cycles below
  ExchangeFault fault;         // what set `stop`
  bool sourced = false;        // selects a source, or follows a paired source, somewhere in the phase
  // Slot A1 when the explicit paired-receive settings are on: the tile takes the items of that
  // tile's sending pair through them alone, for the whole phase.
  std::optional<std::uint32_t> configured_pair;
  // reach[k]: the latest end (start + count) of send runs 0 to k, so that the runs that may still
  // send after a cycle are found by bisection.
  std::vector<std::uint64_t> reach;
  bool sends_paired = false;  // some send run moves 8-byte items
};

class PhaseRun {
 public:
  PhaseRun(State& state, std::span<const ExchangeParticipant> participants);
  PhaseOutcome run(FabricTrace* trace, DataPath path);

 private:
  using Writes = std::vector<std::vector<WriteRun>>;  // per receiver, in the order they land
  struct Analysis {
    std::vector<ExchangeFault> faults;  // per participant
    Writes writes;
  };

  Analysis analyse() const;
  std::vector<MuxSpan> mux_spans(std::size_t receiver, ExchangeFault& fault) const;
  std::uint32_t sent_units(const SendRun& run, std::size_t tile) const;
  // The first send run of `tile` that may send in or after `cycle`.
  std::size_t first_run_after(std::size_t tile, std::int64_t cycle) const;
  void capture_ordinary(std::size_t receiver, const MuxSpan& span, Found& found) const;
  void capture_paired(std::size_t holder, const MuxSpan& span, bool configured, Found& found) const;
  void check_sends(std::size_t tile, std::vector<Coverage>& coverage, ExchangeFault& fault) const;
  void check_controls(std::size_t tile, ExchangeFault& fault) const;
  void place_writes(std::size_t receiver, std::vector<Capture>& captures, ExchangeFault& fault,
                    std::vector<WriteRun>& writes) const;
  bool reads_meet_writes(const Writes& writes) const;
  void move_in_parallel(const Writes& writes);
  void move_in_cycle_order(const Writes& writes);
  std::int32_t index_of(std::uint32_t id) const { return id < index_.size() ? index_[id] : -1; }

  State& state_;
  std::vector<Tile> tiles_;
  std::vector<std::int32_t> index_;  // physical identifier -> participant index, -1 for none
  bool receives_ = false;            // some tile selects or follows a source in the phase
};

PhaseRun::PhaseRun(State& state, std::span<const ExchangeParticipant> participants) : state_(state) {
  // Every tile's program decodes on its own.
  tiles_.resize(participants.size());
  auto decode = [&](std::size_t i) {
    const ExchangeParticipant& participant = participants[i];
    Tile& tile = tiles_[i];
    tile.id = participant.tile;
    tile.preset = participant.preset_receive;
    if (participant.paired_order == early_order || participant.paired_order == late_order) {
      tile.configured_pair = participant.paired_partner;
    }
    tile.program =
        internal::read_exchange_program(state.sram, participant.tile, participant.program, participant.active);
    if (tile.program.fault) {
      tile.fault = *tile.program.fault;
      tile.stop = tile.fault.cycle;
    }
    std::uint64_t reach = 0;
    tile.reach.reserve(tile.program.sends.size());
    for (const SendRun& run : tile.program.sends) {
      reach = std::max(reach, run.start + run.count);
      tile.reach.push_back(reach);
      tile.sends_paired = tile.sends_paired || run.unit == 8;
    }
  };
  for_each_index(state, participants.size(), decode);
  std::uint32_t highest = 0;
  for (const ExchangeParticipant& participant : participants) highest = std::max(highest, participant.tile);
  index_.assign(participants.empty() ? 0 : highest + 1, -1);
  for (std::size_t i = 0; i < tiles_.size(); ++i) index_[tiles_[i].id] = static_cast<std::int32_t>(i);
  // Whether a tile selects a source or holds a paired source anywhere in the phase.
  std::vector<bool> holds_paired(tiles_.size(), false);
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    for (const Control& control : tiles_[i].program.controls) {
      if (!control.xpic || (control.value & source_mask) == txu_exchange::xpic_disconnect) continue;
      tiles_[i].sourced = true;
      if ((control.value & txu_exchange::xpic_paired_bit) != 0) holds_paired[i] = true;
    }
  }
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const std::int32_t partner = index_of(tiles_[i].id ^ pair_bit);
    if (partner >= 0 && holds_paired[static_cast<std::size_t>(partner)]) tiles_[i].sourced = true;
    if (tiles_[i].configured_pair) tiles_[i].sourced = true;
    receives_ = receives_ || tiles_[i].sourced;
  }
}

std::uint32_t PhaseRun::sent_units(const SendRun& run, std::size_t tile) const {
  const std::uint64_t stop = tiles_[tile].stop;
  if (stop <= run.start) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(run.count, stop - run.start));
}

std::size_t PhaseRun::first_run_after(std::size_t tile, std::int64_t cycle) const {
  const std::vector<std::uint64_t>& reach = tiles_[tile].reach;
  if (cycle <= 0) return 0;
  return static_cast<std::size_t>(std::upper_bound(reach.begin(), reach.end(), static_cast<std::uint64_t>(cycle)) -
                                  reach.begin());
}

std::vector<MuxSpan> PhaseRun::mux_spans(std::size_t receiver, ExchangeFault& fault) const {
  const Tile& tile = tiles_[receiver];
  const std::int64_t stop = signed_cycle(tile.stop);
  std::vector<MuxSpan> spans;
  MuxSpan current{.from = 0};
  auto close = [&](std::int64_t cycle) {
    if (current.kind != MuxKind::None && current.from < cycle) {
      current.to = cycle;
      spans.push_back(current);
    }
  };
  for (const Control& control : tile.program.controls) {
    const std::int64_t cycle = signed_cycle(control.cycle);
    if (cycle >= stop) break;
    if (!control.xpic) continue;
    close(cycle);
    const std::uint32_t source = control.value & source_mask;
    current = MuxSpan{.from = cycle};
    if (source == txu_exchange::xpic_disconnect) continue;
    if (source >= state_.config.tiles) {
      internal::keep_earliest(fault, transport_fault(cycle, receive_error::configuration, "XPIC source names no tile"));
      continue;
    }
    current.kind = (control.value & txu_exchange::xpic_paired_bit) != 0 ? MuxKind::Paired : MuxKind::Ordinary;
    current.source = source;
  }
  close(stop);
  return spans;
}

void PhaseRun::capture_ordinary(std::size_t receiver, const MuxSpan& span, Found& found) const {
  const std::int32_t source = index_of(span.source);
  if (source < 0) return;
  const auto sender = static_cast<std::size_t>(source);
  const auto s = static_cast<std::uint16_t>(span.source);
  const auto r = static_cast<std::uint16_t>(tiles_[receiver].id);
  const std::int64_t arrival = txu_exchange::time_to_mux(s, r);
  const std::uint8_t direction = txu_exchange::direction(s, r);
  const std::vector<SendRun>& runs = tiles_[sender].program.sends;
  // Unit j of a run is captured in start + j + arrival + capture delay: the runs that end before
  // the span are skipped, and those that start after it end the walk.
  for (std::size_t k = first_run_after(sender, span.from - arrival - pipeline::capture_delay); k < runs.size(); ++k) {
    const SendRun& run = runs[k];
    const std::int64_t base = static_cast<std::int64_t>(run.start) + arrival + pipeline::capture_delay;
    if (base >= span.to) break;
    if (run.unit != 4 || (run.directions & direction) == 0) continue;
    const std::uint32_t units = sent_units(run, sender);
    const std::int64_t first = std::max<std::int64_t>(0, span.from - base);
    const std::int64_t last = std::min<std::int64_t>(units, span.to - base);
    if (first >= last) continue;
    found.captures.emplace_back(static_cast<std::uint32_t>(receiver),
                                Capture{.sender = static_cast<std::uint32_t>(sender),
                                        .run = static_cast<std::uint32_t>(k),
                                        .first = static_cast<std::uint32_t>(first),
                                        .last = static_cast<std::uint32_t>(last),
                                        .cycle = base + first});
    found.coverage.emplace_back(
        static_cast<std::uint32_t>(sender),
        Coverage{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
  }
}

// A paired source on `holder` selects a sending pair for the holder and its partner: each 8-byte
// item must reach the holder while the selection is in effect; it is complete one cycle after the
// later of its arrivals at the two tiles, and both capture it then. A tile with explicit
// paired-receive settings takes items through those alone: its `configured` span captures for it
// and nobody else, and it follows no selection of its own row or its partner's.
void PhaseRun::capture_paired(std::size_t holder, const MuxSpan& span, bool configured, Found& found) const {
  const auto h = static_cast<std::uint16_t>(tiles_[holder].id);
  const auto p = static_cast<std::uint16_t>(h ^ pair_bit);
  const std::int32_t partner = index_of(p);
  const std::uint32_t pair = span.source & ~pair_bit;
  for (const std::uint32_t source : {pair, pair | pair_bit}) {
    const std::int32_t index = index_of(source);
    if (index < 0) continue;
    const auto sender = static_cast<std::size_t>(index);
    const auto s = static_cast<std::uint16_t>(source);
    const std::int64_t at_holder = txu_exchange::time_to_mux(s, h);
    const std::int64_t later = std::max<std::int64_t>(at_holder, txu_exchange::time_to_mux(s, p));
    const std::uint8_t direction = txu_exchange::direction(s, h);
    const std::vector<SendRun>& runs = tiles_[sender].program.sends;
    if (!tiles_[sender].sends_paired) continue;
    for (std::size_t k = first_run_after(sender, span.from - at_holder - pipeline::capture_delay); k < runs.size();
         ++k) {
      const SendRun& run = runs[k];
      const std::int64_t check = static_cast<std::int64_t>(run.start) + at_holder + pipeline::capture_delay;
      if (check >= span.to) break;
      if (run.unit != 8 || (run.directions & direction) == 0) continue;
      const std::uint32_t units = sent_units(run, sender);
      const std::int64_t first = std::max<std::int64_t>(0, span.from - check);
      const std::int64_t last = std::min<std::int64_t>(units, span.to - check);
      if (first >= last) continue;
      const std::int64_t complete = static_cast<std::int64_t>(run.start) + later + pipeline::paired_completion_delay;
      for (const std::int32_t taker : {static_cast<std::int32_t>(holder), configured ? -1 : partner}) {
        if (taker < 0) continue;
        const auto t = static_cast<std::size_t>(taker);
        if (!configured && tiles_[t].configured_pair) continue;
        const std::int64_t end = std::min<std::int64_t>(last, signed_cycle(tiles_[t].stop) - complete);
        if (first >= end) continue;
        found.captures.emplace_back(static_cast<std::uint32_t>(t), Capture{.sender = static_cast<std::uint32_t>(sender),
                                                                           .run = static_cast<std::uint32_t>(k),
                                                                           .first = static_cast<std::uint32_t>(first),
                                                                           .last = static_cast<std::uint32_t>(end),
                                                                           .cycle = complete + first,
                                                                           .paired = true});
        found.coverage.emplace_back(static_cast<std::uint32_t>(sender),
                                    Coverage{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(first),
                                             static_cast<std::uint32_t>(end)});
      }
    }
  }
}

// The sender's side: units that no tile captures (in a phase where some tile receives), reads
// outside SRAM, and sends on the lane the partner's paired send holds.
void PhaseRun::check_sends(std::size_t tile, std::vector<Coverage>& coverage, ExchangeFault& fault) const {
  const std::vector<SendRun>& runs = tiles_[tile].program.sends;
  std::sort(coverage.begin(), coverage.end(),
            [](const Coverage& a, const Coverage& b) { return std::tie(a.run, a.first) < std::tie(b.run, b.first); });
  auto entry = coverage.begin();
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const SendRun& run = runs[k];
    const std::uint32_t units = sent_units(run, tile);
    if (units == 0) continue;
    std::uint32_t covered = 0;
    std::optional<std::uint32_t> gap;
    for (; entry != coverage.end() && entry->run == k; ++entry) {
      if (!gap && entry->first > covered) gap = covered;
      covered = std::max(covered, entry->last);
    }
    if (!gap && covered < units) gap = covered;
    // Words sent in a phase in which no tile receives are lost without a fault.
    if (gap && receives_) {
      internal::keep_earliest(fault, transport_fault(static_cast<std::int64_t>(run.start + *gap), receive_error::none,
                                                     "sent word that no tile captures"));
    }
    // The first unit whose read leaves SRAM.
    std::uint32_t readable = 0;
    if (run.address >= sram_base && std::uint64_t{run.address} + run.unit <= sram_end) {
      readable = static_cast<std::uint32_t>((sram_end - run.unit - run.address) / run.unit + 1);
    }
    if (readable < units) {
      internal::keep_earliest(fault, transport_fault(static_cast<std::int64_t>(run.start + readable),
                                                     receive_error::address, "send reads outside SRAM"));
    }
  }
  const std::int32_t partner = index_of(tiles_[tile].id ^ pair_bit);
  if (partner < 0 || !tiles_[static_cast<std::size_t>(partner)].sends_paired) return;
  const auto q = static_cast<std::size_t>(partner);
  const std::vector<SendRun>& held_runs = tiles_[q].program.sends;
  for (const SendRun& mine : runs) {
    const std::uint32_t units = sent_units(mine, tile);
    if (units == 0) continue;
    for (std::size_t k = first_run_after(q, static_cast<std::int64_t>(mine.start)); k < held_runs.size(); ++k) {
      const SendRun& held = held_runs[k];
      if (held.start >= mine.start + units) break;
      if (held.unit != 8) continue;
      const std::uint32_t held_units = sent_units(held, q);
      const std::uint64_t from = std::max(mine.start, held.start);
      const std::uint64_t to = std::min(mine.start + units, held.start + held_units);
      if (from < to) {
        internal::keep_earliest(fault,
                                transport_fault(static_cast<std::int64_t>(from), receive_error::instruction_clash,
                                                "send on the lane of the partner's paired send"));
      }
    }
  }
}

void PhaseRun::check_controls(std::size_t tile, ExchangeFault& fault) const {
  const Tile& t = tiles_[tile];
  for (const Control& control : t.program.controls) {
    if (control.cycle >= t.stop) break;
    if (control.xpic) continue;
    const std::int64_t cycle = signed_cycle(control.cycle);
    if ((control.value & txu_exchange::pic_format_bit) != 0) {
      if ((control.value & format_value_mask) > 2) {
        internal::keep_earliest(fault,
                                transport_fault(cycle, receive_error::configuration, "invalid paired-format value"));
      }
    } else if (!t.sourced) {
      internal::keep_earliest(fault, transport_fault(cycle, receive_error::configuration,
                                                     "receive pointer on a tile that selects no source"));
    }
  }
}

// Walks the receiver's captures in cycle order with its pointer and paired-format controls. Words
// between two controls are placed together: the pointer advances evenly over them, so a refused
// word among them is found by arithmetic.
void PhaseRun::place_writes(std::size_t receiver, std::vector<Capture>& captures, ExchangeFault& fault,
                            std::vector<WriteRun>& writes) const {
  const Tile& tile = tiles_[receiver];
  std::stable_sort(captures.begin(), captures.end(),
                   [](const Capture& a, const Capture& b) { return a.cycle < b.cycle; });
  // Two captures in one cycle.
  std::int64_t reached = 0;
  for (const Capture& capture : captures) {
    if (capture.cycle < reached) {
      internal::keep_earliest(
          fault, transport_fault(capture.cycle, receive_error::instruction_clash, "two words captured in one cycle"));
      break;
    }
    reached = capture.cycle + (capture.last - capture.first);
  }
  const std::int64_t latency = pipeline::write_latency(tile.id);
  const std::int64_t stop = signed_cycle(tile.stop);
  const std::int64_t horizon = signed_cycle(tile.program.horizon);
  const std::vector<Control>& controls = tile.program.controls;
  std::size_t next_pointer = 0;
  std::size_t next_format = 0;
  std::optional<std::uint32_t> pointer;
  bool format_open = false;
  for (const Capture& capture : captures) {
    const SendRun& run = tiles_[capture.sender].program.sends[capture.run];
    const std::int64_t unit = run.unit;
    for (std::uint32_t j = capture.first; j < capture.last;) {
      const std::int64_t cycle = capture.cycle + (j - capture.first) + latency;
      if (cycle >= stop) return;
      for (; next_pointer < controls.size() && signed_cycle(controls[next_pointer].cycle) <= cycle; ++next_pointer) {
        const Control& control = controls[next_pointer];
        if (control.xpic || (control.value & txu_exchange::pic_format_bit) != 0) continue;
        const std::uint32_t value = control.value & format_value_mask;
        pointer = value != 0 ? std::optional(value * 4) : tile.preset != 0 ? std::optional(tile.preset) : std::nullopt;
      }
      for (; next_format < controls.size() &&
             signed_cycle(controls[next_format].cycle) <= cycle - pipeline::paired_format_lead;
           ++next_format) {
        const Control& control = controls[next_format];
        if (control.xpic || (control.value & txu_exchange::pic_format_bit) == 0) continue;
        const std::uint32_t value = control.value & format_value_mask;
        format_open = value == 1 || value == 2;
      }
      // The words before the next control that can change the pointer or the format.
      std::int64_t count = std::min<std::int64_t>(capture.last - j, stop - cycle);
      if (next_pointer < controls.size()) count = std::min(count, signed_cycle(controls[next_pointer].cycle) - cycle);
      if (next_format < controls.size()) {
        count = std::min(count, signed_cycle(controls[next_format].cycle) + pipeline::paired_format_lead - cycle);
      }
      // A tile writes a paired item only while its paired format is open; a partner that follows
      // the selection with its format closed (a masked receiver) takes nothing and needs no pointer.
      if (capture.paired && !format_open) {
        j += static_cast<std::uint32_t>(count);
        continue;
      }
      // The first refused word among them, by the checks in their order for one word.
      std::int64_t accepted = count;
      const char* refused = nullptr;
      std::uint32_t code = receive_error::address;
      auto refuse = [&](std::int64_t word, const char* what, std::uint32_t error) {
        if (word < accepted) {
          accepted = word;
          refused = what;
          code = error;
        }
      };
      if (!pointer) {
        refuse(0, "receive write without a pointer", receive_error::address);
      } else {
        const std::int64_t p = *pointer;
        const std::int64_t inside = p >= sram_base && p + unit <= sram_end ? (sram_end - unit - p) / unit + 1 : 0;
        refuse(inside, "receive write outside SRAM", receive_error::address);
        // Words overlapping the program, [low, high), while it still runs.
        const std::int64_t first = tile.program.first;
        const std::int64_t end = tile.program.end;
        const std::int64_t low = p + unit > first ? 0 : (first - p - unit) / unit + 1;
        const std::int64_t high = p >= end ? 0 : (end - p + unit - 1) / unit;
        if (low < high && cycle + low <= horizon) {
          refuse(low, "receive write into the running exchange program", receive_error::modification);
        }
      }
      if (accepted > 0) {
        const WriteRun next{.cycle = cycle,
                            .read_cycle = static_cast<std::int64_t>(run.start + j),
                            .receiver = static_cast<std::uint32_t>(receiver),
                            .address = *pointer,
                            .sender = capture.sender,
                            .read_address = run.address + j * run.unit,
                            .unit = run.unit,
                            .count = static_cast<std::uint32_t>(accepted)};
        WriteRun* last = writes.empty() ? nullptr : &writes.back();
        const std::int64_t last_bytes = last != nullptr ? std::int64_t{last->count} * last->unit : 0;
        if (last != nullptr && last->sender == next.sender && last->unit == next.unit &&
            last->cycle + last->count == next.cycle && last->read_cycle + last->count == next.read_cycle &&
            last->address + last_bytes == next.address && last->read_address + last_bytes == next.read_address) {
          last->count += next.count;
        } else {
          writes.push_back(next);
        }
        *pointer += static_cast<std::uint32_t>(accepted * unit);
        j += static_cast<std::uint32_t>(accepted);
      }
      if (refused != nullptr) {
        internal::keep_earliest(fault, transport_fault(cycle + accepted, code, refused));
        return;
      }
    }
  }
}

PhaseRun::Analysis PhaseRun::analyse() const {
  const std::size_t n = tiles_.size();
  Analysis analysis;
  analysis.faults.resize(n);
  analysis.writes.resize(n);
  // Each receiver's multiplexer finds what it and its partner capture.
  std::vector<Found> found(n);
  for_each_index(state_, n, [&](std::size_t r) {
    for (const MuxSpan& span : mux_spans(r, analysis.faults[r])) {
      if (span.kind == MuxKind::Ordinary) capture_ordinary(r, span, found[r]);
      if (span.kind == MuxKind::Paired) capture_paired(r, span, false, found[r]);
    }
    if (const std::optional<std::uint32_t> pair = tiles_[r].configured_pair) {
      if (*pair >= state_.config.tiles) {
        internal::keep_earliest(analysis.faults[r], transport_fault(0, receive_error::configuration,
                                                                    "paired-receive partner names no tile"));
      } else {
        const MuxSpan whole{
            .from = -open_end, .to = signed_cycle(tiles_[r].stop), .kind = MuxKind::Paired, .source = *pair};
        capture_paired(r, whole, true, found[r]);
      }
    }
  });
  std::vector<std::vector<Capture>> captures(n);
  std::vector<std::vector<Coverage>> coverage(n);
  for (Found& f : found) {
    for (const auto& [taker, capture] : f.captures) captures[taker].push_back(capture);
    for (const auto& [sender, covered] : f.coverage) coverage[sender].push_back(covered);
    f = Found{};
  }
  for_each_index(state_, n, [&](std::size_t t) {
    check_sends(t, coverage[t], analysis.faults[t]);
    check_controls(t, analysis.faults[t]);
    place_writes(t, captures[t], analysis.faults[t], analysis.writes[t]);
  });
  return analysis;
}

// Whether a byte the phase reads on a tile is also written on that tile in the phase.
bool PhaseRun::reads_meet_writes(const Writes& writes) const {
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  std::vector<std::vector<Range>> reads(tiles_.size());
  auto add = [](std::vector<Range>& ranges, std::uint32_t address, std::uint32_t bytes) {
    if (!ranges.empty() && ranges.back().second == address) {
      ranges.back().second += bytes;
    } else {
      ranges.emplace_back(address, address + bytes);
    }
  };
  for (const std::vector<WriteRun>& runs : writes) {
    for (const WriteRun& run : runs) add(reads[run.sender], run.read_address, run.count * run.unit);
  }
  std::vector<std::uint8_t> meets(tiles_.size(), 0);
  for_each_index(state_, tiles_.size(), [&](std::size_t t) {
    if (reads[t].empty() || writes[t].empty()) return;
    std::vector<Range> written;
    for (const WriteRun& run : writes[t]) add(written, run.address, run.count * run.unit);
    std::sort(reads[t].begin(), reads[t].end());
    std::sort(written.begin(), written.end());
    auto w = written.begin();
    for (const Range& read : reads[t]) {
      while (w != written.end() && w->second <= read.first) ++w;
      for (auto it = w; it != written.end() && it->first < read.second; ++it) {
        if (it->second > read.first) {
          meets[t] = 1;
          return;
        }
      }
    }
  });
  return std::find(meets.begin(), meets.end(), 1) != meets.end();
}

// Every read sees the memory as it was before the phase, so the receivers take their words on
// their own, each in its own order. Pages are made first, where a run writes something other than
// zeros into untouched memory (as writes in cycle order would), so that no page is made while
// another receiver reads the tile.
void PhaseRun::move_in_parallel(const Writes& writes) {
  constexpr std::uint32_t chunk = TileSram::page_bytes;
  std::vector<TileSram*> memories(tiles_.size(), nullptr);
  for (std::size_t r = 0; r < tiles_.size(); ++r) {
    if (!writes[r].empty()) memories[r] = &state_.sram.tile(tiles_[r].id);
  }
  std::vector<std::vector<std::uint32_t>> new_pages(tiles_.size());
  for_each_index(state_, tiles_.size(), [&](std::size_t r) {
    if (writes[r].empty()) return;
    const TileSram& memory = *memories[r];
    std::vector<std::uint8_t> buffer(chunk);
    for (const WriteRun& run : writes[r]) {
      const std::uint32_t bytes = run.count * run.unit;
      for (std::uint32_t done = 0; done < bytes;) {
        const std::uint32_t address = run.address + done;
        const std::uint32_t length = std::min(bytes - done, chunk - (address - sram_base) % chunk);
        if (!memory.has_page(address)) {
          const std::span<std::uint8_t> part(buffer.data(), length);
          state_.sram.read(tiles_[run.sender].id, run.read_address + done, part);
          if (std::any_of(part.begin(), part.end(), [](std::uint8_t byte) { return byte != 0; })) {
            new_pages[r].push_back(address);
          }
        }
        done += length;
      }
    }
  });
  for_each_index(state_, tiles_.size(), [&](std::size_t r) {
    for (const std::uint32_t address : new_pages[r]) memories[r]->prepare_write(address, 1);
  });
  for_each_index(state_, tiles_.size(), [&](std::size_t r) {
    if (writes[r].empty()) return;
    TileSram& memory = *memories[r];
    std::vector<std::uint8_t> buffer(chunk);
    for (const WriteRun& run : writes[r]) {
      const std::uint32_t bytes = run.count * run.unit;
      for (std::uint32_t done = 0; done < bytes;) {
        const std::uint32_t length = std::min(bytes - done, chunk);
        const std::span<std::uint8_t> part(buffer.data(), length);
        state_.sram.read(tiles_[run.sender].id, run.read_address + done, part);
        memory.write(run.address + done, part);
        done += length;
      }
    }
  });
}

// In cycle order: within a cycle, the writes whose words were read earlier land first, then the
// reads of the cycle; a write whose word is read only in or after its own cycle (an arrival time
// below the pipeline's latency) lands right after that read.
void PhaseRun::move_in_cycle_order(const Writes& writes) {
  struct Word {
    const WriteRun* run;
    std::uint32_t k;
  };
  std::vector<Word> words;
  for (const std::vector<WriteRun>& runs : writes) {
    for (const WriteRun& run : runs) {
      for (std::uint32_t k = 0; k < run.count; ++k) words.push_back({&run, k});
    }
  }
  struct Event {
    std::int64_t cycle;
    std::uint8_t stage;  // 0 write, 1 read, 2 late write
    std::uint32_t index;
  };
  std::vector<Event> events;
  events.reserve(words.size() * 2);
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    const std::int64_t read_cycle = words[i].run->read_cycle + words[i].k;
    const std::int64_t cycle = words[i].run->cycle + words[i].k;
    events.push_back({read_cycle, 1, i});
    if (read_cycle < cycle) {
      events.push_back({cycle, 0, i});
    } else {
      events.push_back({read_cycle, 2, i});
    }
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return std::tie(a.cycle, a.stage, a.index) < std::tie(b.cycle, b.stage, b.index);
  });
  std::vector<std::array<std::uint8_t, 8>> values(words.size());
  for (const Event& event : events) {
    const WriteRun& run = *words[event.index].run;
    const std::uint32_t offset = words[event.index].k * run.unit;
    const std::span<std::uint8_t> value(values[event.index].data(), run.unit);
    if (event.stage == 1) {
      state_.sram.read(tiles_[run.sender].id, run.read_address + offset, value);
    } else {
      state_.sram.tile(tiles_[run.receiver].id).write(run.address + offset, value);
    }
  }
}

PhaseOutcome PhaseRun::run(FabricTrace* trace, DataPath path) {
  Analysis analysis = analyse();
  for (int round = 0;; ++round) {
    bool changed = false;
    for (std::size_t t = 0; t < tiles_.size(); ++t) {
      if (analysis.faults[t].cycle < tiles_[t].stop) {
        tiles_[t].stop = analysis.faults[t].cycle;
        tiles_[t].fault = analysis.faults[t];
        changed = true;
      }
    }
    if (!changed) break;
    analysis = analyse();
    if (round == max_fault_rounds) break;
  }
  const bool ordered = path == DataPath::Ordered || reads_meet_writes(analysis.writes);
  if (ordered) {
    move_in_cycle_order(analysis.writes);
  } else {
    move_in_parallel(analysis.writes);
  }

  PhaseOutcome outcome;
  for (const Tile& tile : tiles_) {
    outcome.length = std::max(outcome.length, std::min(tile.program.horizon, tile.stop));
  }
  if (trace != nullptr) trace->ordered = ordered;
  for (const std::vector<WriteRun>& runs : analysis.writes) {
    for (const WriteRun& run : runs) {
      outcome.length = std::max(outcome.length, static_cast<std::uint64_t>(run.cycle) + run.count);
      if (trace == nullptr) continue;
      for (std::uint32_t k = 0; k < run.count; ++k) {
        trace->writes.push_back({.tile = tiles_[run.receiver].id,
                                 .cycle = static_cast<std::uint64_t>(run.cycle) + k,
                                 .address = run.address + k * run.unit,
                                 .bytes = run.unit});
      }
    }
  }
  for (const Tile& tile : tiles_) {
    if (tile.stop == never) continue;
    outcome.faults.push_back({.tile = tile.id,
                              .exception = tile.fault.exception,
                              .receive_error = tile.fault.receive_error,
                              .pc = tile.fault.pc.value_or(tile.program.address_at(tile.fault.cycle)),
                              .what = tile.fault.what,
                              .cycle = tile.fault.cycle});
  }
  return outcome;
}

class WordExchangeFabric final : public ExchangeFabric {
 public:
  PhaseOutcome run_phase(State& state, std::span<const ExchangeParticipant> participants) override {
    return run_exchange_phase(state, participants);
  }
};

}  // namespace

PhaseOutcome run_exchange_phase(State& state, std::span<const ExchangeParticipant> participants, FabricTrace* trace,
                                DataPath path) {
  return PhaseRun(state, participants).run(trace, path);
}

std::unique_ptr<ExchangeFabric> word_exchange_fabric() { return std::make_unique<WordExchangeFabric>(); }

}  // namespace txu_sim
