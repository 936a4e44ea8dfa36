// Tile program validation by decoding.
#include "txu_exchange/diagnostic/validator.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "txu_exchange/words.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_exchange::diagnostic {
namespace {

constexpr std::string_view log_target = "txu_exchange::diagnostic";

using TimedControl = std::pair<std::uint32_t, IncomingControl>;

struct Interval {
  std::uint32_t start;
  std::uint32_t end;
};

std::unexpected<ExchangeError> fail(std::string_view rule_name) {
  return std::unexpected<ExchangeError>(ExchangeError::Schedule{rule_name});
}

// Sorts items that come mostly in order (by `less`): an insertion sort while it moves few of them,
// else a full sort.
template <typename T, typename Less = std::ranges::less>
void sort_mostly_ordered(std::vector<T>& items, Less less = {}) {
  std::ptrdiff_t budget = 4 * static_cast<std::ptrdiff_t>(items.size()) + 16;
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (!less(items[i], items[i - 1])) continue;
    T const moved = items[i];
    std::size_t j = i;
    for (; j > 0 && less(moved, items[j - 1]); --j, --budget) items[j] = items[j - 1];
    items[j] = moved;
    if (budget < 0) {
      std::ranges::sort(items, less);
      return;
    }
  }
}

std::vector<TimedControl> window(const std::vector<TimedControl>& controls, std::size_t at) {
  std::size_t const first = at >= 3 ? at - 3 : 0;
  std::size_t const last = std::min(controls.size(), at + 4);
  if (first >= last) return {};
  return {controls.begin() + static_cast<std::ptrdiff_t>(first), controls.begin() + static_cast<std::ptrdiff_t>(last)};
}

std::optional<TimedControl> element(const std::vector<TimedControl>& controls, std::size_t at) {
  if (at < controls.size()) return controls[at];
  return std::nullopt;
}

void report_control_mismatch(std::size_t tile, const std::vector<TimedControl>& actual,
                             const std::vector<TimedControl>& expected) {
  auto const differs = std::ranges::mismatch(actual, expected);
  std::size_t const j = static_cast<std::size_t>(differs.in1 - actual.begin());
  ZELVOR_EVENT(zelvor::log::Level::Debug, log_target, "encoded incoming controls differ from the phase schedule",
               {"tile", tile}, {"first_mismatch", j}, {"actual_len", actual.size()}, {"expected_len", expected.size()},
               {"actual", zelvor::debug_string(element(actual, j))},
               {"expected", zelvor::debug_string(element(expected, j))},
               {"actual_window", zelvor::debug_string(window(actual, j))},
               {"expected_window", zelvor::debug_string(window(expected, j))});
}

// Every sender row is covered by outgoing intervals that follow each other without gaps, and
// every outgoing interval lies inside a row. The intervals come in program order, so they are
// sorted and disjoint.
std::expected<void, ExchangeError> check_sender_intervals_by_scan(std::span<const ScheduledSenderRow> rows,
                                                                  std::span<const Interval> outgoing) {
  for (const ScheduledSenderRow& row : rows) {
    std::optional<std::uint32_t> reached;
    for (const Interval& interval : outgoing) {
      if (!(interval.start < row.end && row.start < interval.end)) continue;
      if (reached.value_or(row.start) != interval.start) return fail(rule::encoded_sender_interval_mismatch);
      reached = interval.end;
    }
    if (reached != row.end) return fail(rule::encoded_sender_interval_mismatch);
  }
  for (const Interval& interval : outgoing) {
    bool const inside = std::ranges::any_of(
        rows, [&](const ScheduledSenderRow& row) { return row.start <= interval.start && interval.end <= row.end; });
    if (!inside) return fail(rule::unexpected_encoded_outgoing_interval);
  }
  return {};
}

// The same check in two forward sweeps when the rows, sorted by start, do not overlap (as the
// phase program builder places them): the intervals a row overlaps are then one run of the
// sorted intervals, and an interval can lie only inside the last row that starts at or before it.
std::expected<void, ExchangeError> check_sender_intervals(std::span<const ScheduledSenderRow> rows,
                                                          std::span<const Interval> outgoing) {
  thread_local std::vector<Interval> sorted;
  sorted.clear();
  for (const ScheduledSenderRow& row : rows) sorted.push_back({row.start, row.end});
  // Rows are mostly placed in time order.
  sort_mostly_ordered(sorted, [](const Interval& a, const Interval& b) { return a.start < b.start; });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].end < sorted[i].start || (i > 0 && sorted[i].start < sorted[i - 1].end)) {
      return check_sender_intervals_by_scan(rows, outgoing);
    }
  }
  // Both sweeps only move forward.
  auto first = outgoing.begin();
  for (const Interval& row : sorted) {
    while (first != outgoing.end() && first->end <= row.start) ++first;
    std::optional<std::uint32_t> reached;
    for (auto it = first; it != outgoing.end() && it->start < row.end; ++it) {
      if (reached.value_or(row.start) != it->start) return fail(rule::encoded_sender_interval_mismatch);
      reached = it->end;
    }
    if (reached != row.end) return fail(rule::encoded_sender_interval_mismatch);
  }
  auto after = sorted.begin();
  for (const Interval& interval : outgoing) {
    while (after != sorted.end() && after->start <= interval.start) ++after;
    if (after == sorted.begin() || std::prev(after)->end < interval.end) {
      return fail(rule::unexpected_encoded_outgoing_interval);
    }
  }
  return {};
}

}  // namespace

std::expected<void, ExchangeError> check_tile_program(std::size_t tile, const TileProgramSchedule& schedule,
                                                      std::span<const std::uint32_t> words) {
  // The walk of diagnose_plan_program, keeping only the incoming controls and outgoing intervals
  // instead of a listing. Its errors come first, as the listing is made before any check.
  thread_local std::vector<TimedControl> actual;
  thread_local std::vector<Interval> outgoing;
  actual.clear();
  outgoing.clear();
  bool unknown = false;
  std::uint32_t cycle = 0;
  std::size_t index = 0;
  while (index < words.size()) {
    std::uint32_t const w = words[index];
    bool const pair = is_send_pic_pair(w);
    if (pair && index + 1 >= words.size()) return fail(rule::truncated_sendpicp_payload);
    std::uint32_t end = 0;
    if (__builtin_add_overflow(cycle, word_duration(w), &end)) return fail(rule::diagnostic_event_horizon_overflow);
    // Controls carried by a send take effect one cycle after it starts; every send but a SEND
    // with one control names its send control, which makes it outgoing when nonzero.
    switch (classify_word(w)) {
      case WordForm::XpicControl:
        actual.emplace_back(end, IncomingControl{IncomingControlStream::Xpic, xpic_value(w)});
        break;
      case WordForm::PicControl:
        actual.emplace_back(end, IncomingControl{IncomingControlStream::Pic, pic_value(w)});
        break;
      case WordForm::SendPicPair: {
        std::uint32_t const second = words[index + 1];
        std::uint32_t const pic = (second & 0x3FFFFu) | (((w >> 27) & 1u) << 18);
        actual.emplace_back(cycle + 1, IncomingControl{IncomingControlStream::Xpic, second >> 18});
        actual.emplace_back(cycle + 1, IncomingControl{IncomingControlStream::Pic, pic});
        if (send_control_bits(w) != 0) outgoing.push_back({cycle, end});
        break;
      }
      case WordForm::SendControl: {
        bool const pic_stream = ((w >> 19) & 1u) != 0;
        std::uint32_t const top = (w >> 18) & 1u;
        actual.emplace_back(cycle + 1, pic_stream
                                           ? IncomingControl{IncomingControlStream::Pic, (top << 18) | (w & 0x3FFFFu)}
                                           : IncomingControl{IncomingControlStream::Xpic, (top << 13) | (w & 0x1FFFu)});
        outgoing.push_back({cycle, end});
        break;
      }
      case WordForm::SendExplicit:
      case WordForm::SendOffset:
        if (send_control_bits(w) != 0) outgoing.push_back({cycle, end});
        break;
      case WordForm::Unknown:
        unknown = true;
        break;
      case WordForm::Return:
      case WordForm::Delay:
      case WordForm::Sync:
        break;
    }
    cycle = end;
    index += pair ? 2 : 1;
  }
  if (cycle != schedule.horizon) return fail(rule::encoded_tile_horizon_mismatch);
  if (unknown) return fail(rule::unknown_encoded_exchange_instruction);

  thread_local std::vector<TimedControl> expected;
  expected.clear();
  for (const ReceiveEvent& event : schedule.events) {
    if (event.kind <= receive_kind::paired_teardown) {
      expected.emplace_back(event.cycle, IncomingControl{IncomingControlStream::Xpic, event.word & 0x3FFFu});
    } else {
      expected.emplace_back(event.cycle, IncomingControl{IncomingControlStream::Pic, event.word & 0x7FFFFu});
    }
  }
  // Both come mostly in cycle order already: program order, and receives appended in order.
  sort_mostly_ordered(actual);
  sort_mostly_ordered(expected);
  if (actual != expected) {
    report_control_mismatch(tile, actual, expected);
    return fail(rule::encoded_incoming_control_mismatch);
  }
  return check_sender_intervals(schedule.sender_rows, outgoing);
}

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::size_t tile,
                                                                          const TileProgramSchedule& schedule,
                                                                          std::span<const std::uint32_t> words) {
  ZELVOR_TRY(check_tile_program(tile, schedule, words));
  return diagnose_plan_program(words, std::nullopt);
}

}  // namespace txu_exchange::diagnostic
