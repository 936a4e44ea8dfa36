// The greedy pass's queue of buckets by ready cycle.
#include "txu_codegen/exchange/ready_queue.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace txu_codegen::exchange {
namespace {

// Emptied entry arrays kept for reuse; more would only hold memory.
constexpr std::size_t spare_arrays = 16;

// Up to this many runs a bucket's pops merge them; with more, they are shorter than merging
// pays for and the bucket is sorted.
constexpr std::size_t merged_runs = 64;

// A descending comparator for sorting, so that entries.front() is the highest-priority entry.
bool higher(const ReadyTransfer& a, const ReadyTransfer& b) { return b < a; }

static_assert(sizeof(ReadyTransfer) == 32, "two entries to a cache line");

// Restores the max-heap of runs by head priority after its first run's head changed.
template <class Run>
void sift_first_down(std::vector<Run>& runs) {
  // A hole-based sift: the moved run is held aside, higher children are shifted up and it is
  // written once at the end.
  std::size_t const size = runs.size();
  Run const moved = runs.front();
  std::size_t at = 0;
  while (true) {
    std::size_t child = 2 * at + 1;
    if (child >= size) break;
    if (child + 1 < size && runs[child].head < runs[child + 1].head) ++child;
    if (!(moved.head < runs[child].head)) break;
    runs[at] = runs[child];
    at = child;
  }
  runs[at] = moved;
}

}  // namespace

void ReadyBuckets::push(const ReadyTransfer& entry) {
  ++size_;
  // Consecutive pushes to one ready cycle reuse `last_` and skip the map lookup.
  if (last_ == buckets_.end() || last_->first != entry.ready) {
    auto const [at, inserted] = buckets_.try_emplace(entry.ready);
    // A new bucket takes a recycled entry array, when one is spare, to save reallocating.
    if (inserted && !spare_.empty()) {
      at->second.entries = std::move(spare_.back());
      spare_.pop_back();
    }
    last_ = at;
  }
  Bucket& bucket = last_->second;
  // An opened bucket already has its runs built, so later arrivals go to the side heap instead.
  if (bucket.open) {
    bucket.late.push_back(entry);
    std::push_heap(bucket.late.begin(), bucket.late.end());
    return;
  }
  // An entry not lower than the previous one breaks descending order and starts a new run.
  if (!bucket.many_runs && !bucket.entries.empty() && !(entry < bucket.entries.back())) {
    // At 63 recorded starts there are already 64 runs; a 65th switches the bucket to sorting and
    // drops the starts.
    if (bucket.run_starts.size() + 1 == merged_runs) {
      bucket.many_runs = true;
      bucket.run_starts.clear();
    } else {
      bucket.run_starts.push_back(static_cast<std::uint32_t>(bucket.entries.size()));
    }
  }
  bucket.entries.push_back(entry);
}

void ReadyBuckets::open(Bucket& bucket) {
  auto const size = static_cast<std::uint32_t>(bucket.entries.size());
  bucket.open = true;
  if (bucket.many_runs) {
    std::ranges::sort(bucket.entries, higher);
    // After the sort the whole bucket is one run whose head is entry 0.
    bucket.runs.assign(1, Run{bucket.entries.front(), 1, size});
    return;
  }
  std::uint32_t start = 0;
  // The entry count closes the last run, so each recorded start also serves as the previous run's
  // end.
  bucket.run_starts.push_back(size);
  for (std::uint32_t const end : bucket.run_starts) {
    bucket.runs.push_back(Run{bucket.entries[start], start + 1, end});
    start = end;
  }
  bucket.run_starts.clear();
  std::ranges::make_heap(bucket.runs, [](const Run& a, const Run& b) { return a.head < b.head; });
}

ReadyTransfer ReadyBuckets::pop() {
  assert(size_ > 0);
  // The map's first bucket holds the earliest ready cycle, so entries always leave from there.
  auto const first = buckets_.begin();
  Bucket& bucket = first->second;
  if (!bucket.open) open(bucket);
  ReadyTransfer entry;
  // Takes from the late heap only when its top outranks the top run's head, which keeps the pop
  // order that of one heap.
  if (!bucket.late.empty() && (bucket.runs.empty() || bucket.runs.front().head < bucket.late.front())) {
    std::pop_heap(bucket.late.begin(), bucket.late.end());
    entry = bucket.late.back();
    bucket.late.pop_back();
  } else {
    Run& run = bucket.runs.front();
    entry = run.head;
    if (run.next != run.end) {
      run.head = bucket.entries[run.next++];
    } else {
      // An exhausted run is replaced by the last run; when it is the only one, the pop_back
      // empties the heap.
      run = bucket.runs.back();
      bucket.runs.pop_back();
    }
    if (bucket.runs.size() > 1) sift_first_down(bucket.runs);
  }
  --size_;
  if (bucket.runs.empty() && bucket.late.empty()) {
    if (spare_.size() < spare_arrays) {
      bucket.entries.clear();
      spare_.push_back(std::move(bucket.entries));
    }
    // Erasing the bucket would leave `last_` dangling, so it is reset first.
    if (last_ == first) last_ = buckets_.end();
    buckets_.erase(first);
  }
  return entry;
}

}  // namespace txu_codegen::exchange
