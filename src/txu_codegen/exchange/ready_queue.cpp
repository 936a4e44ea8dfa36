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

bool higher(const ReadyTransfer& a, const ReadyTransfer& b) { return b < a; }

static_assert(sizeof(ReadyTransfer) == 32, "two entries to a cache line");

}  // namespace

void ReadyBuckets::push(const ReadyTransfer& entry) {
  ++size_;
  if (last_ == buckets_.end() || last_->first != entry.ready) {
    auto const [at, inserted] = buckets_.try_emplace(entry.ready);
    if (inserted && !spare_.empty()) {
      at->second.entries = std::move(spare_.back());
      spare_.pop_back();
    }
    last_ = at;
  }
  Bucket& bucket = last_->second;
  if (bucket.open) {
    bucket.late.push_back(entry);
    std::push_heap(bucket.late.begin(), bucket.late.end());
    return;
  }
  if (!bucket.many_runs && !bucket.entries.empty() && !(entry < bucket.entries.back())) {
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
    bucket.runs.assign(1, Run{0, size});
    return;
  }
  std::uint32_t start = 0;
  for (std::uint32_t const next : bucket.run_starts) {
    bucket.runs.push_back(Run{start, next});
    start = next;
  }
  bucket.runs.push_back(Run{start, size});
  bucket.run_starts.clear();
  const ReadyTransfer* const entries = bucket.entries.data();
  std::ranges::make_heap(bucket.runs, [entries](const Run& a, const Run& b) { return entries[a.next] < entries[b.next]; });
}

ReadyTransfer ReadyBuckets::pop() {
  assert(size_ > 0);
  auto const first = buckets_.begin();
  Bucket& bucket = first->second;
  if (!bucket.open) open(bucket);
  const ReadyTransfer* const entries = bucket.entries.data();
  ReadyTransfer entry;
  if (!bucket.late.empty() && (bucket.runs.empty() || entries[bucket.runs.front().next] < bucket.late.front())) {
    std::pop_heap(bucket.late.begin(), bucket.late.end());
    entry = bucket.late.back();
    bucket.late.pop_back();
  } else if (bucket.runs.size() == 1) {
    Run& run = bucket.runs.front();
    entry = entries[run.next++];
    if (run.next == run.end) bucket.runs.clear();
  } else {
    auto const lower = [entries](const Run& a, const Run& b) { return entries[a.next] < entries[b.next]; };
    std::ranges::pop_heap(bucket.runs, lower);
    Run& run = bucket.runs.back();
    entry = entries[run.next++];
    if (run.next == run.end) {
      bucket.runs.pop_back();
    } else {
      std::ranges::push_heap(bucket.runs, lower);
    }
  }
  --size_;
  if (bucket.runs.empty() && bucket.late.empty()) {
    if (spare_.size() < spare_arrays) {
      bucket.entries.clear();
      spare_.push_back(std::move(bucket.entries));
    }
    if (last_ == first) last_ = buckets_.end();
    buckets_.erase(first);
  }
  return entry;
}

}  // namespace txu_codegen::exchange
