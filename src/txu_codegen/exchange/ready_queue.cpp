// The greedy pass's queue of buckets by ready cycle.
#include "txu_codegen/exchange/ready_queue.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace txu_codegen::exchange {
namespace {

// Emptied entry arrays kept for reuse; more would only hold memory.
constexpr std::size_t spare_arrays = 16;

// Up to this many runs a bucket is sorted by merging them, in at most six passes; with more,
// they are shorter than merging pays for.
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
  if (bucket.sorted) {
    bucket.late.push_back(entry);
    std::push_heap(bucket.late.begin(), bucket.late.end());
    return;
  }
  if (!bucket.many_runs && !bucket.entries.empty() && !(entry < bucket.entries.back())) {
    if (bucket.runs.size() == merged_runs) {
      bucket.many_runs = true;
      bucket.runs.clear();
    } else {
      bucket.runs.push_back(static_cast<std::uint32_t>(bucket.entries.size()));
    }
  }
  bucket.entries.push_back(entry);
}

void ReadyBuckets::sort(Bucket& bucket) {
  if (bucket.many_runs) {
    std::ranges::sort(bucket.entries, higher);
    return;
  }
  if (bucket.runs.empty()) return;
  // Passes that merge neighbouring runs pairwise until one is left.
  auto const size = static_cast<std::uint32_t>(bucket.entries.size());
  bounds_.assign(1, 0);
  bounds_.insert(bounds_.end(), bucket.runs.begin(), bucket.runs.end());
  bounds_.push_back(size);
  scratch_.resize(size);
  while (bounds_.size() > 2) {
    const ReadyTransfer* const from = bucket.entries.data();
    std::size_t kept = 1;
    for (std::size_t r = 0; r + 1 < bounds_.size(); r += 2) {
      std::uint32_t const middle = bounds_[r + 1];
      std::uint32_t const end = r + 2 < bounds_.size() ? bounds_[r + 2] : middle;
      std::merge(from + bounds_[r], from + middle, from + middle, from + end, scratch_.data() + bounds_[r], higher);
      bounds_[kept++] = end;
    }
    bounds_.resize(kept);
    std::swap(bucket.entries, scratch_);
  }
  bucket.runs.clear();
}

ReadyTransfer ReadyBuckets::pop() {
  assert(size_ > 0);
  auto const first = buckets_.begin();
  Bucket& bucket = first->second;
  if (!bucket.sorted) {
    sort(bucket);
    bucket.sorted = true;
  }
  ReadyTransfer entry;
  if (!bucket.late.empty() && (bucket.next == bucket.entries.size() || bucket.entries[bucket.next] < bucket.late.front())) {
    std::pop_heap(bucket.late.begin(), bucket.late.end());
    entry = bucket.late.back();
    bucket.late.pop_back();
  } else {
    entry = bucket.entries[bucket.next++];
  }
  --size_;
  if (bucket.next == bucket.entries.size() && bucket.late.empty()) {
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
