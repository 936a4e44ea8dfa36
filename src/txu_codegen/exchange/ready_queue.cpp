// The greedy pass's queue of buckets by ready cycle.
#include "txu_codegen/exchange/ready_queue.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace txu_codegen::exchange {
namespace {

// Emptied entry arrays kept for reuse; more would only hold memory.
constexpr std::size_t spare_arrays = 16;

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
  if (!bucket.entries.empty() && !(entry < bucket.entries.back())) bucket.descending = false;
  bucket.entries.push_back(entry);
}

ReadyTransfer ReadyBuckets::pop() {
  assert(size_ > 0);
  auto const first = buckets_.begin();
  Bucket& bucket = first->second;
  if (!bucket.sorted) {
    if (!bucket.descending) {
      std::ranges::sort(bucket.entries, [](const ReadyTransfer& a, const ReadyTransfer& b) { return b < a; });
    }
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
