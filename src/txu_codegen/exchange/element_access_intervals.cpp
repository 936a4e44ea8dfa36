// Element access intervals: per element, accesses by start with the largest end so far.
#include "txu_codegen/exchange/element_access_intervals.hpp"

#include <algorithm>

namespace txu_codegen::exchange {

// For each element, finds its entry by binary search in elements_ (kept sorted by element) or
// inserts a new one there. It then records the access so that every interval's largest_end stays
// the maximum end over itself and all intervals before it in start order.
void ElementAccessIntervals::add(const std::vector<ExchangeMemoryElement>& elements, std::uint32_t start,
                                 std::uint32_t end) {
  for (const ExchangeMemoryElement& element : elements) {
    auto at = std::ranges::lower_bound(elements_, element, {}, &Element::element);
    if (at == elements_.end() || at->element != element) at = elements_.insert(at, Element{element, {}});
    std::vector<Interval>& intervals = at->intervals;
    // Appending at or after the last start is the usual case and costs one push: for example, a
    // previous largest_end of 40 and a new end of 30 give 40.
    if (intervals.empty() || intervals.back().start <= start) {
      intervals.push_back(Interval{start, end, std::max(end, intervals.empty() ? 0 : intervals.back().largest_end)});
      continue;
    }
    // upper_bound puts the new interval after any with an equal start. The new end may raise every
    // later running maximum, so all of them are recomputed from the insertion point onward.
    auto const position = std::ranges::upper_bound(intervals, start, {}, &Interval::start);
    auto const index = static_cast<std::size_t>(position - intervals.begin());
    intervals.insert(position, Interval{start, end, end});
    for (std::size_t i = index; i < intervals.size(); ++i) {
      std::uint32_t const before = i == 0 ? 0 : intervals[i - 1].largest_end;
      intervals[i].largest_end = std::max(intervals[i].end, before);
    }
  }
}

// For each recorded element, partition_point finds the intervals starting before `end`. The last
// of these holds the largest end of them all, and they overlap [start, end) exactly when that end
// lies after `start`. Elements never added are skipped.
std::optional<std::uint32_t> ElementAccessIntervals::delay(const std::vector<ExchangeMemoryElement>& elements,
                                                           std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> latest;
  for (const ExchangeMemoryElement& element : elements) {
    auto const at = std::ranges::lower_bound(elements_, element, {}, &Element::element);
    if (at == elements_.end() || at->element != element) continue;
    const std::vector<Interval>& intervals = at->intervals;
    auto const after = std::ranges::partition_point(intervals, [end](const Interval& i) { return i.start < end; });
    if (after == intervals.begin()) continue;
    std::uint32_t const largest = (after - 1)->largest_end;
    if (largest > start) latest = std::max(latest.value_or(0), largest);
  }
  if (!latest) return std::nullopt;
  // latest is only set above `start`, so this is positive; for example, start 10 and largest end
  // 25 give 15.
  return *latest - start;
}

}  // namespace txu_codegen::exchange
