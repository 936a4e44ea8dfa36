// Tile timeline: ordered rows and events, segment outcomes and the trial fold.
#include "txu_exchange/internal/tile_timeline.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <mutex>
#include <variant>

#include "txu_exchange/rules.hpp"
#include "txu_exchange/words.hpp"
#include "zelvor/try.hpp"

namespace txu_exchange::internal {
namespace {

// The partition point of items[low, low + n] (the answer lies there): the first element for
// which `before` is false, with `before` true for a prefix. A branch-free binary search.
template <typename T, typename Before>
inline std::size_t partition_between(std::span<const T> items, std::size_t low, std::size_t n, Before before) {
  const T* base = items.data() + low;
  while (n > 1) {
    std::size_t const half = n / 2;
    // The next probe is in one of two places: fetch both while this one is compared, so that a
    // search through a range out of cache waits for one miss at a time less often.
    if (n >= 16) {
      __builtin_prefetch(base + (n - half) / 2 - 1);
      __builtin_prefetch(base + half + (n - half) / 2 - 1);
    }
    base = before(base[half - 1]) ? base + half : base;
    n -= half;
  }
  std::size_t at = static_cast<std::size_t>(base - items.data());
  if (n == 1 && before(*base)) ++at;
  return at;
}

// The same over the whole range. Rows and events join a schedule mostly near its end, so most
// look-ups from a receive land there: this search gallops back from the end first. Look-ups at
// a send, which may lie anywhere, search the whole range (partition_point).
template <typename T, typename Before>
inline std::size_t partition_from_end(std::span<const T> items, Before before) {
  std::size_t top = items.size();
  if (top == 0 || before(items[top - 1])) return top;
  // items[top - 1] and every later one are not before.
  --top;
  std::size_t low = 0;
  for (std::size_t step = 1; top >= step; step *= 2) {
    if (before(items[top - step])) {
      low = top - step + 1;
      break;
    }
    top -= step;
  }
  return partition_between(items, low, top - low, before);
}

template <typename T, typename Before>
inline std::size_t partition_point(std::span<const T> items, Before before) {
  return partition_between(items, 0, items.size(), before);
}

// The first event at or after `cycle` (`inclusive` false), or the first after it (`inclusive`
// true).
inline std::size_t first_where(std::span<const ReceiveEvent> events, std::uint64_t cycle, bool inclusive) {
  if (inclusive) return partition_from_end(events, [cycle](const ReceiveEvent& e) { return e.cycle <= cycle; });
  return partition_from_end(events, [cycle](const ReceiveEvent& e) { return e.cycle < cycle; });
}

template <typename Before>
inline std::size_t row_partition(std::span<const TileTimeline::Row> rows, Before before) {
  return partition_from_end(rows, before);
}

inline std::size_t lower(std::span<const ReceiveEvent> events, std::uint64_t cycle) {
  return first_where(events, cycle, false);
}

inline std::size_t upper(std::span<const ReceiveEvent> events, std::uint64_t cycle) {
  return first_where(events, cycle, true);
}

std::atomic<std::uint64_t> next_version{1};

// A version number no other timeline state has: each thread takes numbers from a block of its own,
// so that an append does not wait for a locked increment.
std::uint64_t new_version() {
  constexpr std::uint64_t block = std::uint64_t{1} << 16;
  thread_local std::uint64_t next = 0;
  thread_local std::uint64_t end = 0;
  if (next == end) {
    next = next_version.fetch_add(block, std::memory_order_relaxed);
    end = next + block;
  }
  return next++;
}

// The rule names met so far, numbered from 1 in the order met. Few rules exist, so the table never
// fills; readers see an entry once its count is published.
constexpr std::size_t rule_table_size = 255;
std::array<std::string_view, rule_table_size + 1> rule_table;
std::atomic<std::size_t> rule_count{0};
std::mutex rule_mutex;

}  // namespace

std::uint8_t TileTimeline::rule_number(std::string_view rule_name) {
  auto const find = [rule_name](std::size_t count) -> std::uint8_t {
    for (std::size_t i = 1; i <= count; ++i) {
      if (rule_table[i] == rule_name) return static_cast<std::uint8_t>(i);
    }
    return 0;
  };
  if (std::uint8_t const known = find(rule_count.load(std::memory_order_acquire))) return known;
  std::scoped_lock const lock(rule_mutex);
  std::size_t const count = rule_count.load(std::memory_order_relaxed);
  if (std::uint8_t const known = find(count)) return known;
  assert(count < rule_table_size && "more rule names than the outcome table numbers");
  rule_table[count + 1] = rule_name;
  rule_count.store(count + 1, std::memory_order_release);
  return static_cast<std::uint8_t>(count + 1);
}

std::string_view TileTimeline::rule_name(std::uint8_t number) {
  assert(number != 0 && number <= rule_count.load(std::memory_order_acquire));
  return rule_table[number];
}

thread_local std::vector<TileTimeline::TrialMemo> TileTimeline::trial_memos_;
thread_local std::size_t TileTimeline::next_memo_ = 0;

TileTimeline::TileTimeline() : outcomes_(1), entry_parity_(2, 0), checkpoints_(1), version_(new_version()) {
  // The empty program: one gap from cycle 0 to horizon 0, which encodes to nothing.
  outcomes_[0][0] = Outcome{0, 0};
  outcomes_[0][1] = Outcome{0, 1};
}

const TileTimeline::Row* TileTimeline::first_row_ending_after(std::uint64_t cycle) const {
  std::size_t const at = partition_point(std::span<const Row>(rows_), [cycle](const Row& r) { return r.end <= cycle; });
  return at == rows_.size() ? nullptr : &rows_[at];
}

bool TileTimeline::row_starts_at_or_just_before(std::uint32_t cycle) const {
  std::uint32_t const low = cycle == 0 ? 0 : cycle - 1;
  std::size_t const at = first_row_starting_from(low);
  return at != rows_.size() && rows_[at].start <= cycle;
}

std::size_t TileTimeline::first_row_starting_from(std::uint32_t cycle) const {
  return row_partition(rows_, [cycle](const Row& r) { return r.start < cycle; });
}

std::span<const ReceiveEvent> TileTimeline::events_at(std::uint32_t cycle) const {
  // A cycle holds at most a few events: step over them.
  std::size_t const lo = lower(events_, cycle);
  std::size_t hi = lo;
  while (hi < events_.size() && events_[hi].cycle == cycle) ++hi;
  return std::span(events_).subspan(lo, hi - lo);
}

std::size_t TileTimeline::count_removed(const ReceiverAppendPlan& plan) const {
  std::size_t count = 0;
  auto const count_at = [&](std::uint32_t cycle) {
    for (const ReceiveEvent& e : events_at(cycle)) count += plan.removes(e) ? 1 : 0;
  };
  if (plan.dropped_format_end) count_at(*plan.dropped_format_end);
  if (plan.dropped_teardown_kind && plan.dropped_teardown_cycle != plan.dropped_format_end) {
    count_at(plan.dropped_teardown_cycle);
  }
  return count;
}

const ReceiveEvent* TileTimeline::first_event_from(std::uint64_t cycle) const {
  std::size_t const at = partition_point(std::span<const ReceiveEvent>(events_),
                                         [cycle](const ReceiveEvent& e) { return e.cycle < cycle; });
  return at == events_.size() ? nullptr : &events_[at];
}

TileTimeline::Segment TileTimeline::segment(const TileProgramSchedule& schedule, std::size_t j) const {
  std::size_t const i = j / 2;
  if (j % 2 == 1) return Segment{rows_[i].start, rows_[i].end, &schedule.sender_rows[rows_[i].index]};
  return Segment{i == 0 ? 0 : rows_[i - 1].end, i == rows_.size() ? horizon_ : rows_[i].start, nullptr};
}

// Segment j holds the events the encoder hands to it: a gap those after the previous row's end
// and before the next row's start, a row those from its start to its end (an event at the end of
// one row and the start of the next belongs to the first).
std::span<const ReceiveEvent> TileTimeline::segment_events(std::size_t j) const {
  std::size_t const i = j / 2;
  std::size_t const gap_lo = i == 0 ? 0 : upper(events_, rows_[i - 1].end);
  std::size_t const gap_hi = i == rows_.size() ? events_.size() : std::max(gap_lo, lower(events_, rows_[i].start));
  if (j % 2 == 0) return std::span(events_).subspan(gap_lo, gap_hi - gap_lo);
  std::size_t const row_hi = std::max(gap_hi, upper(events_, rows_[i].end));
  return std::span(events_).subspan(gap_hi, row_hi - gap_hi);
}

std::size_t TileTimeline::segment_of(std::uint32_t cycle) const {
  std::size_t const i = row_partition(rows_, [cycle](const Row& r) { return r.end < cycle; });
  return i != rows_.size() && rows_[i].start <= cycle ? 2 * i + 1 : 2 * i;
}

namespace {

// Scratch words of this thread's encodings: only their count's parity is kept.
thread_local std::vector<std::uint32_t> scratch_words;

}  // namespace

TileTimeline::Outcome TileTimeline::outcome_of(const std::expected<void, ExchangeError>& done,
                                               std::span<const std::uint32_t> words) {
  if (!done) {
    const auto* broken = std::get_if<ExchangeError::Schedule>(&done.error().variant);
    assert(broken != nullptr && !broken->rule.empty());
    return Outcome{rule_number(broken->rule), 0};
  }
  return Outcome{0, static_cast<std::uint8_t>(words.size() % 2)};
}

TileTimeline::Outcome TileTimeline::encode_segment(const Segment& segment, std::span<const ReceiveEvent> events,
                                                   std::uint8_t parity, const Checkpoint* checkpoint) {
  std::uint32_t cursor = segment.from;
  if (checkpoint) {
    const Outcome& reached = checkpoint->state[parity];
    if (reached.failed()) return reached;
    parity = reached.parity;
    cursor = checkpoint->cursor;
  }
  // Only the parity of the words before a segment changes how it encodes.
  std::vector<std::uint32_t>& words = scratch_words;
  words.assign(parity, 0);
  auto const done = segment.row ? append_sender_row(words, cursor, *segment.row, events)
                                : append_receive_events(words, cursor, events, segment.to, true);
  return outcome_of(done, words);
}

std::uint64_t TileTimeline::first_change_in_gap(std::size_t j, std::span<const std::uint32_t> cycles) const {
  // The gap holds the events after the previous row's end.
  std::uint64_t const gap_start = j == 0 ? 0 : std::uint64_t{rows_[j / 2 - 1].end} + 1;
  for (std::uint32_t const c : cycles) {
    if (c >= gap_start) return c;
  }
  return std::numeric_limits<std::uint64_t>::max();
}

const TileTimeline::Checkpoint* TileTimeline::holding_checkpoint(std::size_t j, std::span<const std::uint32_t> cycles,
                                                                 std::span<const ReceiveEvent> events,
                                                                 std::span<const ReceiveEvent>& tail) const {
  assert(j % 2 == 0 && "only gaps keep checkpoints");
  const std::vector<Checkpoint>& marks = checkpoints_[j];
  if (marks.empty() || events.empty()) return nullptr;
  // A checkpoint holds before the first change, and while its run is still in the gap (a row
  // placed in the gap cuts it short).
  std::uint64_t const limit = std::min(first_change_in_gap(j, cycles), std::uint64_t{events.back().cycle} + 1);
  std::size_t const after =
      partition_from_end(std::span<const Checkpoint>(marks), [limit](const Checkpoint& m) { return m.cycle < limit; });
  if (after == 0) return nullptr;
  const Checkpoint& mark = marks[after - 1];
  std::size_t const at = lower(events, mark.cycle);
  assert(at < events.size() && events[at].cycle == mark.cycle && "a checkpoint stands before a run of its gap");
  tail = events.subspan(at);
  return &mark;
}

std::span<const ReceiveEvent> TileTimeline::gap_events(std::size_t j, std::span<const std::uint32_t> cycles,
                                                       const Checkpoint*& checkpoint) const {
  checkpoint = nullptr;
  if (!checkpoints_[j].empty()) {
    // The events up to the gap's end: the checkpoint's run is found from there, and the gap's
    // first event (far back in a long gap) is sought only when no checkpoint holds.
    std::span<const ReceiveEvent> tail = std::span(events_).first(segment_events_end(j, 0));
    checkpoint = holding_checkpoint(j, cycles, tail, tail);
    if (checkpoint) return tail;
  }
  return segment_events(j);
}

void TileTimeline::refresh_gap(const Segment& s, std::size_t j, std::span<const ReceiveEvent> tail,
                               const Checkpoint* start) {
  std::vector<Checkpoint>& marks = checkpoints_[j];
  Checkpoint at;
  if (start) {
    // The checkpoints up to the one the encoding starts from hold; the rest are set anew.
    std::uint32_t const cycle = start->cycle;
    while (marks.back().cycle > cycle) marks.pop_back();
    at = marks.back();
  } else {
    marks.clear();
    at.cursor = s.from;
    at.state = {Outcome{0, 0}, Outcome{0, 1}};
  }
  std::vector<std::uint32_t>& words = scratch_words;
  // Encodes `part` from the state `at` at both parities; `last_next` as for append_receive_runs,
  // or none for the gap's last part, which closes with Delay words up to its end.
  auto const advance = [&](std::span<const ReceiveEvent> part, std::optional<std::uint32_t> last_next) {
    std::uint32_t const from = at.cursor;
    for (std::uint8_t parity = 0; parity < 2; ++parity) {
      Outcome& state = at.state[parity];
      if (state.failed()) continue;
      words.assign(state.parity, 0);
      std::uint32_t cursor = from;
      auto const done = last_next ? append_receive_runs(words, cursor, part, *last_next, true)
                                  : append_receive_events(words, cursor, part, s.to, true);
      state = outcome_of(done, words);
      if (done) at.cursor = cursor;
    }
  };
  // From the checkpoint on, a checkpoint before every checkpoint_spacing-th run.
  std::size_t const n = tail.size();
  std::size_t chunk = 0;
  std::size_t runs = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t const run = i;
    while (i < n && tail[i].cycle == tail[run].cycle) ++i;
    if (runs == checkpoint_spacing) {
      std::uint32_t const cycle = tail[run].cycle;
      advance(tail.subspan(chunk, run - chunk), cycle == 0 ? 0 : cycle - 1);
      at.cycle = cycle;
      marks.push_back(at);
      chunk = run;
      runs = 0;
    }
    ++runs;
  }
  advance(tail.subspan(chunk), std::nullopt);
  outcomes_[j] = at.state;
}

std::size_t TileTimeline::segment_events_end(std::size_t j, std::size_t first) const {
  std::size_t const i = j / 2;
  if (j % 2 == 1) return std::max(first, upper(events_, rows_[i].end));
  return i == rows_.size() ? events_.size() : std::max(first, lower(events_, rows_[i].start));
}

void TileTimeline::refresh(const TileProgramSchedule& schedule, std::size_t j, const TrialMemo* memo,
                           std::span<const ReceiveEvent> events, const Checkpoint* checkpoint) {
  Segment const s = segment(schedule, j);
  if (!s.row && (checkpoint || events.size() >= checkpoint_min_events)) {
    refresh_gap(s, j, events, checkpoint);
    return;
  }
  checkpoints_[j].clear();
  // The outcome the trial of this append met, if it encoded this segment.
  std::uint8_t known = 0;
  bool found = false;
  if (memo) {
    for (const TrialMemo::Entry& entry : memo->entries) {
      if (entry.segment == j) {
        known = entry.parity;
        outcomes_[j][known] = entry.outcome;
        found = true;
        break;
      }
    }
  }
  if (!found) outcomes_[j][known] = encode_segment(s, events, known);
  std::uint8_t const other = known ^ 1;
  // The parity before a segment matters only to SENDPICP alignment, i.e. to two events at one cycle.
  bool const pairs = std::ranges::adjacent_find(events, {}, &ReceiveEvent::cycle) != events.end();
  if (pairs) {
    outcomes_[j][other] = encode_segment(s, events, other);
  } else {
    outcomes_[j][other] = outcomes_[j][known];
    if (!outcomes_[j][other].failed()) outcomes_[j][other].parity ^= 1;
  }
}

TileTimeline::TrialMemo& TileTimeline::start_memo() const {
  if (trial_memos_.size() < memo_count) trial_memos_.resize(memo_count);
  TrialMemo& memo = trial_memos_[next_memo_];
  next_memo_ = (next_memo_ + 1) % memo_count;
  memo.version = version_;
  memo.entries.clear();
  memo.added.clear();
  return memo;
}

const TileTimeline::TrialMemo* TileTimeline::find_memo(const TileProgramSchedule& schedule,
                                                       std::optional<std::size_t> new_row,
                                                       std::span<const ReceiveEvent> removed,
                                                       std::span<const ReceiveEvent> added) const {
  for (const TrialMemo& memo : trial_memos_) {
    if (memo.version != version_ || memo.horizon != schedule.horizon) continue;
    if (new_row) {
      const ScheduledSenderRow& row = schedule.sender_rows[*new_row];
      if (memo.sender && removed.empty() && added.empty() && memo.row.start == row.start && memo.row.end == row.end &&
          memo.row.words == row.words) {
        return &memo;
      }
      continue;
    }
    if (memo.sender || !std::ranges::equal(memo.added, added)) continue;
    // The same removals: as many events, each one the plan removes.
    if (count_removed(memo.removals) != removed.size()) continue;
    if (std::ranges::all_of(removed, [&memo](const ReceiveEvent& e) { return memo.removals.removes(e); })) {
      return &memo;
    }
  }
  return nullptr;
}

void TileTimeline::refold(std::size_t from) {
  if (failure_index_ && *failure_index_ < from) return;
  std::size_t const count = segment_count();
  std::uint8_t parity = entry_parity_[from];
  assert(parity != unknown_parity);
  failure_index_.reset();
  for (std::size_t j = from; j < count; ++j) {
    const Outcome& outcome = outcomes_[j][parity];
    if (outcome.failed()) {
      failure_index_ = j;
      std::fill(entry_parity_.begin() + static_cast<std::ptrdiff_t>(j) + 1, entry_parity_.end(), unknown_parity);
      return;
    }
    parity = outcome.parity;
    entry_parity_[j + 1] = parity;
  }
}

bool TileTimeline::breaks_simultaneity(std::span<const ReceiveEvent> at_cycle) {
  return at_cycle.size() > 2 || (at_cycle.size() == 2 && !compatible_receive_pair(at_cycle[0].kind, at_cycle[1].kind));
}

void TileTimeline::record_append(const TileProgramSchedule& schedule, std::optional<std::size_t> new_row,
                                 std::span<const ReceiveEvent> removed, std::span<const ReceiveEvent> added) {
  thread_local std::vector<std::size_t> changed;
  thread_local std::vector<std::uint32_t> cycles;
  changed.clear();
  cycles.clear();
  const TrialMemo* const memo = find_memo(schedule, new_row, removed, added);
  version_ = new_version();
  if (rows_.capacity() == 0 && events_.capacity() == 0) {
    // A tile's first append: room for a few more, so that a lightly loaded tile grows its
    // vectors once.
    rows_.reserve(4);
    events_.reserve(16);
    outcomes_.reserve(9);
    entry_parity_.reserve(10);
    checkpoints_.reserve(9);
  }
  if (new_row) {
    const ScheduledSenderRow& row = schedule.sender_rows[*new_row];
    auto const at = std::ranges::partition_point(rows_, [&row](const Row& r) { return r.start < row.start; });
    std::size_t const k = static_cast<std::size_t>(at - rows_.begin());
    rows_.insert(at, Row{row.start, row.end, *new_row});
    max_row_end_ = std::max(max_row_end_, row.end);
    outcomes_.insert(outcomes_.begin() + static_cast<std::ptrdiff_t>(2 * k + 1), 2, {});
    entry_parity_.insert(entry_parity_.begin() + static_cast<std::ptrdiff_t>(2 * k + 1), 2, unknown_parity);
    // The gap before the row keeps the checkpoints whose runs stay in it.
    checkpoints_.insert(checkpoints_.begin() + static_cast<std::ptrdiff_t>(2 * k + 1), 2, {});
    std::erase_if(checkpoints_[2 * k], [&row](const Checkpoint& m) { return m.cycle >= row.start; });
    if (failure_index_ && *failure_index_ > 2 * k) *failure_index_ += 2;
    // The gap before the row, the row and the gap after it change. The next row keeps its events
    // unless it starts where the new row ends and events at that cycle now go to the new row.
    for (std::size_t j = 2 * k; j <= 2 * k + 2; ++j) changed.push_back(j);
    if (k + 1 < rows_.size() && rows_[k + 1].start == row.end && !events_at(row.end).empty()) {
      changed.push_back(2 * k + 3);
    }
  }

  if (!removed.empty() || !added.empty()) {
    cycles.clear();
    for (const ReceiveEvent& e : removed) cycles.push_back(e.cycle);
    for (const ReceiveEvent& e : added) cycles.push_back(e.cycle);
    std::ranges::sort(cycles);
    cycles.erase(std::ranges::unique(cycles).begin(), cycles.end());
    // The trial of this append counted the cycles that break the rule after it.
    if (!memo) {
      for (std::uint32_t const c : cycles) broken_cycles_ -= breaks_simultaneity(events_at(c)) ? 1 : 0;
    }
    for (const ReceiveEvent& e : removed) {
      std::size_t const lo = lower(events_, e.cycle);
      auto const it = std::find(events_.begin() + static_cast<std::ptrdiff_t>(lo), events_.end(), e);
      assert(it != events_.end() && "a removed event is in the timeline");
      events_.erase(it);
    }
    for (const ReceiveEvent& e : added) {
      // Mostly after every event the tile has.
      if (events_.empty() || events_.back().cycle <= e.cycle) {
        events_.push_back(e);
      } else {
        events_.insert(events_.begin() + static_cast<std::ptrdiff_t>(upper(events_, e.cycle)), e);
      }
    }
    if (memo) broken_cycles_ = memo->broken_after;
    for (std::uint32_t const c : cycles) {
      if (!memo) broken_cycles_ += breaks_simultaneity(events_at(c)) ? 1 : 0;
      changed.push_back(segment_of(c));
    }
  }

  if (schedule.horizon != horizon_) {
    horizon_ = schedule.horizon;
    changed.push_back(segment_count() - 1);
  }
  if (changed.empty()) return;
  std::ranges::sort(changed);
  changed.erase(std::ranges::unique(changed).begin(), changed.end());
  // Segment events follow each other: a changed segment right after another starts where it ends.
  std::optional<std::size_t> previous;
  std::size_t previous_end = 0;
  for (std::size_t const j : changed) {
    std::span<const ReceiveEvent> events;
    const Checkpoint* checkpoint = nullptr;
    if (previous && j == *previous + 1) {
      events = std::span(events_).subspan(previous_end, segment_events_end(j, previous_end) - previous_end);
      if (j % 2 == 0) checkpoint = holding_checkpoint(j, cycles, events, events);
    } else if (j % 2 == 0) {
      events = gap_events(j, cycles, checkpoint);
    } else {
      events = segment_events(j);
    }
    refresh(schedule, j, memo, events, checkpoint);
    previous = j;
    previous_end = static_cast<std::size_t>(events.data() - events_.data()) + events.size();
  }
  refold(changed.front());
}

std::optional<ExchangeError> TileTimeline::fold_trial(std::span<const Piece> pieces, std::size_t resume,
                                                      TrialMemo* memo) const {
  std::size_t const a = pieces.empty() ? resume : pieces.front().first;  // segments before it are shared
  if (failure_index_ && *failure_index_ < a) return outcomes_[*failure_index_][entry_parity_[*failure_index_]].error();
  std::uint8_t parity = entry_parity_[a];
  // Current segments [first, last) entered with `parity`.
  auto const walk = [&](std::size_t first, std::size_t last) -> std::optional<ExchangeError> {
    for (std::size_t j = first; j < last; ++j) {
      if (entry_parity_[j] == parity) {
        // From here on the trial program encodes like the current one.
        if (failure_index_ && *failure_index_ < last) {
          return outcomes_[*failure_index_][entry_parity_[*failure_index_]].error();
        }
        parity = entry_parity_[last];
        return std::nullopt;
      }
      const Outcome& outcome = outcomes_[j][parity];
      if (outcome.failed()) return outcome.error();
      parity = outcome.parity;
    }
    return std::nullopt;
  };
  for (const Piece& piece : pieces) {
    if (piece.fresh) {
      Outcome const outcome = encode_segment(piece.segment, piece.events, parity, piece.checkpoint);
      if (memo) memo->entries.push_back(TrialMemo::Entry{piece.after, parity, outcome});
      if (outcome.failed()) return outcome.error();
      parity = outcome.parity;
    } else if (auto failed = walk(piece.first, piece.last)) {
      return failed;
    }
  }
  return walk(resume, segment_count());
}

std::optional<ExchangeError> TileTimeline::trial_sender(const TileProgramSchedule& schedule,
                                                        const ScheduledSenderRow& row,
                                                        std::uint32_t new_horizon) const {
  if (broken_cycles_ > 0) return ExchangeError::Schedule{rule::incompatible_simultaneous_receive_controls};
  std::size_t const n = rows_.size();
  auto const at = std::ranges::partition_point(rows_, [&row](const Row& r) { return r.start < row.start; });
  std::size_t const k = static_cast<std::size_t>(at - rows_.begin());
  std::span<const ReceiveEvent> const all = events_;

  TrialMemo& memo = start_memo();
  memo.sender = true;
  memo.row = row;
  memo.horizon = new_horizon;
  memo.broken_after = broken_cycles_;

  // The new segments, each with its index once the row is in (two more segments from 2k + 1 on).
  thread_local std::vector<Piece> pieces;
  pieces.clear();
  std::size_t const gap_lo = k == 0 ? 0 : upper(all, rows_[k - 1].end);
  std::size_t const mid = std::max(gap_lo, lower(all, row.start));
  std::size_t const row_hi = std::max(mid, upper(all, row.end));
  // The gap before the row is the current gap k cut short at the row: its checkpoints before the
  // row hold.
  std::span<const ReceiveEvent> before_events = all.subspan(gap_lo, mid - gap_lo);
  const Checkpoint* const checkpoint = holding_checkpoint(2 * k, {}, before_events, before_events);
  Piece before{2 * k,         2 * k, true,      Segment{k == 0 ? 0 : rows_[k - 1].end, row.start, nullptr},
               before_events, 2 * k, checkpoint};
  pieces.push_back(before);
  pieces.push_back(
      Piece{2 * k, 2 * k, true, Segment{row.start, row.end, &row}, all.subspan(mid, row_hi - mid), 2 * k + 1});
  std::size_t resume = segment_count();
  if (k == n) {
    pieces.push_back(Piece{2 * k, 2 * k, true, Segment{row.end, new_horizon, nullptr}, all.subspan(row_hi), 2 * k + 2});
  } else {
    std::size_t const after_hi = std::max(row_hi, lower(all, rows_[k].start));
    pieces.push_back(Piece{2 * k, 2 * k, true, Segment{row.end, rows_[k].start, nullptr},
                           all.subspan(row_hi, after_hi - row_hi), 2 * k + 2});
    std::span<const ReceiveEvent> const next_events = segment_events(2 * k + 1);
    std::size_t const next_lo = static_cast<std::size_t>(next_events.data() - all.data());
    std::size_t next = 2 * k + 1;
    if (after_hi != next_lo) {
      // The new row takes over events at its end that the next row starts with.
      std::size_t const next_hi = next_lo + next_events.size();
      pieces.push_back(
          Piece{next, next, true, segment(schedule, next), all.subspan(after_hi, next_hi - after_hi), next + 2});
      ++next;
    }
    resume = next;
    if (new_horizon != horizon_) {
      std::size_t const last = segment_count() - 1;
      pieces.push_back(Piece{next, last, false, {}, {}, 0});
      Segment tail = segment(schedule, last);
      tail.to = new_horizon;
      pieces.push_back(Piece{last, last, true, tail, segment_events(last), last + 2});
      resume = segment_count();
    }
  }
  return fold_trial(pieces, resume, &memo);
}

std::optional<ExchangeError> TileTimeline::trial_receiver(const TileProgramSchedule& schedule,
                                                          const ReceiverAppendPlan& plan) const {
  // Scratch space reused from call to call (the search calls this for every candidate).
  thread_local std::vector<std::uint32_t> cycles;
  thread_local std::vector<ReceiveEvent> at_cycle;
  thread_local std::vector<std::size_t> touched;
  thread_local std::vector<ReceiveEvent> lists;
  thread_local std::vector<std::size_t> list_starts;
  thread_local std::vector<const Checkpoint*> list_checkpoints;
  thread_local std::vector<Piece> pieces;

  std::span<const ReceiveEvent> const added = plan.window.events;
  cycles.clear();
  for (const ReceiveEvent& e : added) cycles.push_back(e.cycle);
  if (plan.dropped_format_end) cycles.push_back(*plan.dropped_format_end);
  if (plan.dropped_teardown_kind) cycles.push_back(plan.dropped_teardown_cycle);
  std::ranges::sort(cycles);
  cycles.erase(std::ranges::unique(cycles).begin(), cycles.end());

  // The simultaneity rule at each touched cycle, after the append.
  std::ptrdiff_t broken = static_cast<std::ptrdiff_t>(broken_cycles_);
  for (std::uint32_t const c : cycles) {
    std::span<const ReceiveEvent> const now = events_at(c);
    at_cycle.clear();
    for (const ReceiveEvent& e : now) {
      if (!plan.removes(e)) at_cycle.push_back(e);
    }
    for (const ReceiveEvent& e : added) {
      if (e.cycle == c) at_cycle.push_back(e);
    }
    broken += (breaks_simultaneity(at_cycle) ? 1 : 0) - (breaks_simultaneity(now) ? 1 : 0);
  }
  if (broken > 0) return ExchangeError::Schedule{rule::incompatible_simultaneous_receive_controls};

  std::uint32_t const new_horizon = std::max(horizon_, plan.window.end);
  std::size_t const last = segment_count() - 1;
  thread_local std::vector<std::size_t> added_segments;
  added_segments.clear();
  for (const ReceiveEvent& e : added) added_segments.push_back(segment_of(e.cycle));
  touched.clear();
  for (std::uint32_t const c : cycles) touched.push_back(segment_of(c));
  if (new_horizon != horizon_) touched.push_back(last);
  if (touched.empty()) return fold_trial({}, 0);
  std::ranges::sort(touched);
  touched.erase(std::ranges::unique(touched).begin(), touched.end());

  // Each touched segment's events after the append, in cycle order.
  lists.clear();
  list_starts.clear();
  list_checkpoints.clear();
  for (std::size_t const j : touched) {
    std::size_t const start = lists.size();
    list_starts.push_back(start);
    // A long gap changed after one of its checkpoints: its events from there on (the window's
    // events come after the checkpoint too).
    const Checkpoint* checkpoint = nullptr;
    std::span<const ReceiveEvent> const kept = j % 2 == 0 ? gap_events(j, cycles, checkpoint) : segment_events(j);
    list_checkpoints.push_back(checkpoint);
    for (const ReceiveEvent& e : kept) {
      if (!plan.removes(e)) lists.push_back(e);
    }
    // The window's few events (sorted) go in after the kept events of their cycle, in order.
    for (std::size_t i = 0; i < added.size(); ++i) {
      if (added_segments[i] != j) continue;
      auto const at = std::upper_bound(lists.begin() + static_cast<std::ptrdiff_t>(start), lists.end(), added[i],
                                       [](const ReceiveEvent& x, const ReceiveEvent& y) { return x.cycle < y.cycle; });
      lists.insert(at, added[i]);
    }
  }
  list_starts.push_back(lists.size());

  TrialMemo& memo = start_memo();
  memo.sender = false;
  memo.added.assign(added.begin(), added.end());
  memo.removals.dropped_format_end = plan.dropped_format_end;
  memo.removals.dropped_teardown_kind = plan.dropped_teardown_kind;
  memo.removals.dropped_teardown_cycle = plan.dropped_teardown_cycle;
  memo.horizon = new_horizon;
  memo.broken_after = static_cast<std::size_t>(broken);

  pieces.clear();
  std::size_t next = touched.front();
  for (std::size_t t = 0; t < touched.size(); ++t) {
    std::size_t const j = touched[t];
    if (next < j) pieces.push_back(Piece{next, j, false, {}, {}, 0});
    Segment s = segment(schedule, j);
    if (j == last) s.to = new_horizon;
    pieces.push_back(Piece{j, j, true, s, std::span(lists).subspan(list_starts[t], list_starts[t + 1] - list_starts[t]),
                           j, list_checkpoints[t]});
    next = j + 1;
  }
  return fold_trial(pieces, next, &memo);
}

std::optional<std::uint32_t> TileTimeline::unaligned_sendpicp_cycle(const TileProgramSchedule& schedule) const {
  if (!failure_index_ || broken_cycles_ > 0) return std::nullopt;
  std::size_t const j = *failure_index_;
  std::uint8_t const parity = entry_parity_[j];
  if (rule_name(outcomes_[j][parity].failed_rule) != rule::sendpicp_instruction_alignment) return std::nullopt;
  // The encoders meet the runs of a segment in cycle order and check a pair's alignment before
  // reading anything after it: the runs before the failing one encode as they do in the whole
  // segment but for the length of the last one, which no alignment check reads. So the segment's
  // events up to a run fail for alignment exactly when that run is the failing one or after it.
  Segment const s = segment(schedule, j);
  std::span<const ReceiveEvent> const events = segment_events(j);
  std::vector<std::uint32_t>& words = scratch_words;
  auto const unaligned = [&](std::size_t count) {
    words.assign(parity, 0);
    std::uint32_t cursor = s.from;
    std::span<const ReceiveEvent> const prefix = events.first(count);
    std::uint32_t const beyond = std::numeric_limits<std::uint32_t>::max();
    auto const done = s.row ? append_sender_row(words, cursor, *s.row, prefix)
                            : append_receive_runs(words, cursor, prefix, beyond, true);
    return !done && done.error().is_rule(rule::sendpicp_instruction_alignment);
  };
  // The shortest prefix that fails ends with the failing run.
  std::size_t low = 0;  // fails with no fewer events
  std::size_t high = events.size();
  assert(unaligned(high));
  while (low < high) {
    std::size_t const mid = low + (high - low) / 2;
    if (unaligned(mid)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  assert(high > 0);
  return events[high - 1].cycle;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> TileTimeline::encode(
    const TileProgramSchedule& schedule) const {
  if (broken_cycles_ > 0)
    return std::unexpected(ExchangeError::Schedule{rule::incompatible_simultaneous_receive_controls});
  std::vector<std::uint32_t> words;
  // Most programs fit: a word or two per event and a few per row.
  words.reserve(events_.size() + 4 * rows_.size() + 8);
  std::uint32_t cursor = 0;
  // The segments' events follow each other: walk them with one index instead of searching.
  std::size_t const n = events_.size();
  std::size_t at = 0;
  for (std::size_t j = 0; j < segment_count(); ++j) {
    Segment const s = segment(schedule, j);
    std::size_t end = at;
    if (j % 2 == 1) {
      while (end < n && events_[end].cycle <= s.to) ++end;  // up to the row's end, inclusive
    } else if (j / 2 < rows_.size()) {
      while (end < n && events_[end].cycle < s.to) ++end;  // up to the next row's start
    } else {
      end = n;
    }
    std::span<const ReceiveEvent> const events = std::span(events_).subspan(at, end - at);
    at = end;
    ZELVOR_TRY(s.row ? append_sender_row(words, cursor, *s.row, events)
                     : append_receive_events(words, cursor, events, s.to, true));
  }
  words.push_back(return_word);
  return words;
}

}  // namespace txu_exchange::internal
