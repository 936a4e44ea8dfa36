// A priority queue of entries whose order has a 32-bit cycle as its primary key, kept in buckets
// by that cycle: pops are exactly those of one binary heap when the entries' order is total.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace txu_codegen::exchange {

// `Entry` has a total strict order `<` ("lower priority") whose primary key is `key(entry)`, a
// later key being lower. A bucket collects its entries unsorted and is sorted once, when it is
// first popped from: by merging the runs in which they arrived in order when there are few, else
// by sorting. Entries that arrive after that wait in a small heap beside the sorted ones. Any key
// may be pushed at any time, also one before the earliest bucket. Where many entries are taken
// out and put back at a later key, a pop reads the next entry of a sorted array and a push
// appends, instead of a sift through the whole queue. Buckets are found by key in a hash map,
// since consecutive pushes often go to different buckets, and ordered by a small heap of keys.
template <class Entry, auto key>
class BucketQueue {
 public:
  BucketQueue() = default;
  BucketQueue(const BucketQueue&) = delete;  // `last_` and `first_` point into `buckets_`
  BucketQueue& operator=(const BucketQueue&) = delete;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void push(const Entry& entry) {
    ++size_;
    std::uint32_t const k = key(entry);
    if (last_ == nullptr || last_key_ != k) {
      auto const [at, inserted] = buckets_.try_emplace(k);
      if (inserted) {
        keys_.push_back(k);
        std::ranges::push_heap(keys_, std::greater{});
        if (first_ != nullptr && k < first_key_) first_ = nullptr;
        if (!spare_.empty()) {
          at->second.entries = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      last_ = &at->second;
      last_key_ = k;
    }
    Bucket& bucket = *last_;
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

  // The entry of highest priority.
  Entry pop() {
    assert(size_ > 0);
    if (first_ == nullptr) {
      first_key_ = keys_.front();
      first_ = &buckets_.find(first_key_)->second;
    }
    Bucket& bucket = *first_;
    if (!bucket.sorted) {
      sort(bucket);
      bucket.sorted = true;
    }
    Entry entry;
    if (!bucket.late.empty() &&
        (bucket.next == bucket.entries.size() || bucket.entries[bucket.next] < bucket.late.front())) {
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
      if (last_ == first_) last_ = nullptr;
      first_ = nullptr;
      std::ranges::pop_heap(keys_, std::greater{});
      keys_.pop_back();
      buckets_.erase(first_key_);
    }
    return entry;
  }

 private:
  // Emptied entry arrays kept for reuse; more would only hold memory.
  static constexpr std::size_t spare_arrays = 16;
  // Up to this many runs a bucket is sorted by merging them, in at most six passes; with more,
  // they are shorter than merging pays for.
  static constexpr std::size_t merged_runs = 64;

  struct Bucket {
    std::vector<Entry> entries;        // by descending priority from `next` on once sorted
    std::vector<Entry> late;           // pushed after sorting: a max-heap
    std::vector<std::uint32_t> runs;  // before sorting: where each run but the first starts
    std::size_t next = 0;
    bool sorted = false;
    bool many_runs = false;  // more than merged_runs runs: sorted instead, `runs` left empty
  };

  // Higher priority first; a function object, so that sorts and merges inline the comparison.
  struct Higher {
    bool operator()(const Entry& a, const Entry& b) const { return b < a; }
  };

  // Orders the bucket's entries by descending priority.
  void sort(Bucket& bucket) {
    if (bucket.many_runs) {
      std::ranges::sort(bucket.entries, Higher{});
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
      const Entry* const from = bucket.entries.data();
      std::size_t kept = 1;
      for (std::size_t r = 0; r + 1 < bounds_.size(); r += 2) {
        std::uint32_t const middle = bounds_[r + 1];
        std::uint32_t const end = r + 2 < bounds_.size() ? bounds_[r + 2] : middle;
        std::merge(from + bounds_[r], from + middle, from + middle, from + end, scratch_.data() + bounds_[r], Higher{});
        bounds_[kept++] = end;
      }
      bounds_.resize(kept);
      std::swap(bucket.entries, scratch_);
    }
    bucket.runs.clear();
  }

  std::unordered_map<std::uint32_t, Bucket> buckets_;  // by key
  std::vector<std::uint32_t> keys_;                     // the keys of the buckets: a min-heap
  Bucket* last_ = nullptr;                              // the bucket of the last push, while it exists
  std::uint32_t last_key_ = 0;
  Bucket* first_ = nullptr;  // the bucket of the earliest key, when known
  std::uint32_t first_key_ = 0;
  std::vector<std::vector<Entry>> spare_;             // emptied entry arrays, kept for new buckets
  std::vector<Entry> scratch_;                        // the other half of a merge pass
  std::vector<std::uint32_t> bounds_;                 // run bounds during a merge pass
  std::size_t size_ = 0;
};

}  // namespace txu_codegen::exchange
