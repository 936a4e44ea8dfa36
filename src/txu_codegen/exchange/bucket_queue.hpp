// A priority queue of entries whose order has a 32-bit cycle as its primary key, kept in buckets
// by that cycle: pops are exactly those of one binary heap when the entries' order is total.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace txu_codegen::exchange {

// `Entry` has a total strict order `<` ("lower priority") whose primary key is `key(entry)`, a
// later key being lower. A bucket collects its entries unsorted, as runs each in order of priority
// (entries put back from one bucket into another keep their order unless their priority changed).
// When first popped from, it is opened: with few runs, pops take the first of the runs' next
// entries; with many, the entries are sorted into one run. Entries that arrive after that wait in
// a small heap beside the runs. Any key may be pushed at any time, also one before the earliest
// bucket. Where many entries are taken out and put back at a later key, a pop reads the next entry
// of a run and a push appends, instead of a sift through the whole queue. Buckets are found by key
// in a small direct-mapped table of the recently used ones, else in a hash map, since consecutive
// pushes often go to different buckets, and ordered by a small heap of keys. Where the order has
// a second key too, `sub_key` (a small 32-bit rank, the lower one first among entries of one
// key), a bucket to be sorted is first grouped by it, so that only the short groups of one rank
// are sorted, each when the pops reach it; the caller may then take entries out of a group before
// it is sorted (pop_unless). Where the entries arrived as a few sequences each in order of rank,
// a rank's group is gathered from the heads of those sequences; otherwise the entries are
// distributed by rank.
template <class Entry, auto key, auto sub_key = nullptr>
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
      Recent& recent = recent_[k % recent_slots];
      if (recent.bucket == nullptr || recent.cycle != k) {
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
        recent = Recent{&at->second, k};
      }
      last_ = recent.bucket;
      last_key_ = k;
    }
    Bucket& bucket = *last_;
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
    if constexpr (ranked) {
      if (!bucket.many_rank_runs && !bucket.entries.empty() && sub_key(entry) < sub_key(bucket.entries.back())) {
        if (bucket.rank_run_starts.size() + 1 == merged_rank_runs) {
          bucket.many_rank_runs = true;
          bucket.rank_run_starts.clear();
        } else {
          bucket.rank_run_starts.push_back(static_cast<std::uint32_t>(bucket.entries.size()));
        }
      }
    }
    bucket.entries.push_back(entry);
    if constexpr (ranked) {
      bucket.low_rank = std::min(bucket.low_rank, sub_key(entry));
      bucket.high_rank = std::max(bucket.high_rank, sub_key(entry));
    }
  }

  // The entry of highest priority.
  Entry pop() {
    std::vector<Entry> none;
    std::optional<Entry> const entry = pop_unless([](const Entry&) { return false; }, none);
    assert(entry);
    return *entry;
  }

  // The same, except that entries of a bucket distributed by rank for which `take` holds leave
  // the queue into `taken` when the pops reach their rank, before their turn; nothing when that
  // empties the earliest bucket (the next pop goes on with the next one).
  template <class Take>
  std::optional<Entry> pop_unless(Take&& take, std::vector<Entry>& taken) {
    assert(size_ > 0);
    locate_first();
    Bucket& bucket = *first_;
    if (!bucket.open) open(bucket);
    if (bucket.runs.empty()) open_next_rank(bucket, take, taken);
    if (bucket.runs.empty() && bucket.late.empty()) {
      drop_first();
      return std::nullopt;
    }
    Entry entry;
    if (!bucket.late.empty() && (bucket.runs.empty() || bucket.runs.front().head < bucket.late.front())) {
      std::pop_heap(bucket.late.begin(), bucket.late.end());
      entry = bucket.late.back();
      bucket.late.pop_back();
    } else {
      Run& run = bucket.runs.front();
      entry = run.head;
      if (run.next != run.end) {
        // The runs of a bucket are read side by side, more of them than the processor follows
        // on its own: the next lines of this one are asked for ahead of their turn.
        if (run.end - run.next > prefetched_entries) __builtin_prefetch(&bucket.entries[run.next + prefetched_entries]);
        run.head = bucket.entries[run.next++];
      } else {
        run = bucket.runs.back();
        bucket.runs.pop_back();
      }
      if (bucket.runs.size() > 1) sift_first_down(bucket.runs);
    }
    --size_;
    if (bucket.runs.empty() && bucket.late.empty() && !ranks_left(bucket)) drop_first();
    return entry;
  }

  // The entry of highest priority, left in the queue; for orders without ranks.
  const Entry& top() {
    static_assert(!ranked);
    assert(size_ > 0);
    locate_first();
    Bucket& bucket = *first_;
    if (!bucket.open) open(bucket);
    if (!bucket.late.empty() && (bucket.runs.empty() || bucket.runs.front().head < bucket.late.front())) {
      return bucket.late.front();
    }
    return bucket.runs.front().head;
  }

  // The key of the earliest bucket; the queue is not empty.
  std::uint32_t first_key() {
    locate_first();
    return first_key_;
  }

 private:
  void locate_first() {
    if (first_ == nullptr) {
      first_key_ = keys_.front();
      first_ = &buckets_.find(first_key_)->second;
    }
  }

  // Removes the earliest bucket, which holds no entries any more.
  void drop_first() {
    Bucket& bucket = *first_;
    if (spare_.size() < spare_arrays) {
      bucket.entries.clear();
      spare_.push_back(std::move(bucket.entries));
    }
    if (last_ == first_) last_ = nullptr;
    Recent& recent = recent_[first_key_ % recent_slots];
    if (recent.bucket == first_) recent.bucket = nullptr;
    first_ = nullptr;
    std::ranges::pop_heap(keys_, std::greater{});
    keys_.pop_back();
    buckets_.erase(first_key_);
  }

  static constexpr bool ranked = !std::is_null_pointer_v<decltype(sub_key)>;
  // Emptied entry arrays kept for reuse; more would only hold memory.
  static constexpr std::size_t spare_arrays = 16;
  // Buckets found by key without the hash map: one slot per key modulo this.
  static constexpr std::size_t recent_slots = 1024;
  // Up to this many runs a bucket's pops merge them; with more, they are shorter than merging
  // pays for and the bucket is sorted.
  static constexpr std::size_t merged_runs = 64;
  // Up to this many sequences in order of rank, a bucket to be sorted gathers each rank's group
  // from them; with more, it is distributed by rank.
  static constexpr std::size_t merged_rank_runs = 256;
  // How far ahead of a run's next entry its entries are prefetched: a few cache lines.
  static constexpr std::uint32_t prefetched_entries = 256 / sizeof(Entry);

  // A run's entries not yet popped: `head`, then [next, end) of the bucket's entries.
  struct Run {
    Entry head;
    std::uint32_t next = 0;
    std::uint32_t end = 0;
  };
  // A sequence in order of rank whose entries [next, end) of the bucket's entries are not yet
  // gathered; `rank` is the next one's.
  struct RankRun {
    std::uint32_t rank = 0;
    std::uint32_t next = 0;
    std::uint32_t end = 0;
  };
  struct LaterRank {
    bool operator()(const RankRun& a, const RankRun& b) const { return a.rank > b.rank; }
  };
  struct Bucket {
    std::vector<Entry> entries;
    std::vector<std::uint32_t> run_starts;  // before opening: where each run but the first starts
    std::vector<Run> runs;                  // once open: a max-heap by the heads' priority
    std::vector<Entry> late;                // pushed once open: a max-heap
    bool open = false;
    bool many_runs = false;  // more than merged_runs runs: to be sorted, run_starts left empty
    // The lowest and highest rank among the entries, where the order has ranks.
    std::uint32_t low_rank = 0xFFFFFFFFu;
    std::uint32_t high_rank = 0;
    // A bucket to be sorted whose ranks are few beside its entries: the entries distributed by
    // rank, where each rank's group ends, and the next group to sort into the run.
    std::vector<std::uint32_t> rank_ends;
    std::size_t next_rank = 0;
    // Before opening: where each sequence in order of rank but the first starts, unless there are
    // more than merged_rank_runs of them.
    std::vector<std::uint32_t> rank_run_starts;
    bool many_rank_runs = false;
    // A bucket to be sorted that gathers its ranks' groups: each sequence's entries not yet
    // gathered, a min-heap by the rank of the next one; the groups are sorted after the entries
    // pushed before opening (`gathered_from`), one at a time.
    std::vector<RankRun> rank_runs;
    std::uint32_t gathered_from = 0;
  };

  // Higher priority first; a function object, so that the sort inlines the comparison.
  struct Higher {
    bool operator()(const Entry& a, const Entry& b) const { return b < a; }
  };
  struct LowerHead {
    bool operator()(const Run& a, const Run& b) const { return a.head < b.head; }
  };

  // Turns the bucket's runs into a max-heap of runs by their heads, sorts them into one run, or
  // distributes them by rank for open_next_rank to sort one rank after the other.
  void open(Bucket& bucket) {
    auto const size = static_cast<std::uint32_t>(bucket.entries.size());
    bucket.open = true;
    if (bucket.many_runs) {
      if (!gather_by_rank(bucket) && !distribute_by_rank(bucket)) {
        std::ranges::sort(bucket.entries, Higher{});
        bucket.runs.assign(1, Run{bucket.entries.front(), 1, size});
      }
      return;
    }
    std::uint32_t start = 0;
    bucket.run_starts.push_back(size);
    for (std::uint32_t const end : bucket.run_starts) {
      bucket.runs.push_back(Run{bucket.entries[start], start + 1, end});
      start = end;
    }
    bucket.run_starts.clear();
    std::ranges::make_heap(bucket.runs, LowerHead{});
  }

  // Prepares gathering each rank's group from the sequences in order of rank where the order has
  // ranks and those sequences are few; whether it did.
  bool gather_by_rank(Bucket& bucket) {
    if constexpr (ranked) {
      if (bucket.many_rank_runs) return false;
      auto const size = static_cast<std::uint32_t>(bucket.entries.size());
      std::uint32_t start = 0;
      bucket.rank_run_starts.push_back(size);
      for (std::uint32_t const end : bucket.rank_run_starts) {
        bucket.rank_runs.push_back(RankRun{sub_key(bucket.entries[start]), start, end});
        start = end;
      }
      bucket.rank_run_starts.clear();
      std::ranges::make_heap(bucket.rank_runs, LaterRank{});
      bucket.gathered_from = size;
      return true;
    }
    return false;
  }

  // Whether groups of a rank are still to be made the bucket's run.
  static bool ranks_left(const Bucket& bucket) {
    return bucket.next_rank < bucket.rank_ends.size() || !bucket.rank_runs.empty();
  }

  // Distributes the entries by rank where the order has ranks and they are few beside the
  // entries; whether it did.
  bool distribute_by_rank(Bucket& bucket) {
    if constexpr (ranked) {
      std::vector<Entry>& entries = bucket.entries;
      std::uint32_t const low = bucket.low_rank;
      std::uint32_t const high = bucket.high_rank;
      if (std::size_t{high - low} < entries.size()) {
        std::vector<std::uint32_t>& starts = rank_starts_;
        starts.assign(std::size_t{high - low} + 2, 0);
        for (const Entry& entry : entries) ++starts[sub_key(entry) - low + 1];
        for (std::size_t r = 1; r < starts.size(); ++r) starts[r] += starts[r - 1];
        sorted_.resize(entries.size());
        std::vector<std::uint32_t>& fill = rank_fill_;
        fill.assign(starts.begin(), starts.end() - 1);
        for (const Entry& entry : entries) sorted_[fill[sub_key(entry) - low]++] = entry;
        entries.swap(sorted_);
        bucket.rank_ends.assign(starts.begin() + 1, starts.end());
        bucket.next_rank = 0;
        return true;
      }
    }
    return false;
  }

  // Makes the next group of one rank that keeps entries, those `take` leaves sorted, the
  // bucket's run; those it takes leave the queue into `taken`.
  template <class Take>
  void open_next_rank(Bucket& bucket, Take& take, std::vector<Entry>& taken) {
    std::vector<Entry>& entries = bucket.entries;
    if constexpr (ranked) {
      // Gathering: the entries of the lowest rank left, from every sequence whose next entries
      // have it, are kept after the entries pushed before opening, the previous group's place.
      std::vector<RankRun>& rank_runs = bucket.rank_runs;
      std::uint32_t const begin = bucket.gathered_from;
      while (bucket.runs.empty() && !rank_runs.empty()) {
        entries.resize(begin);
        std::uint32_t const rank = rank_runs.front().rank;
        while (!rank_runs.empty() && rank_runs.front().rank == rank) {
          std::ranges::pop_heap(rank_runs, LaterRank{});
          RankRun& run = rank_runs.back();
          for (; run.next != run.end && sub_key(entries[run.next]) == rank; ++run.next) {
            Entry const entry = entries[run.next];
            if (take(entry)) {
              taken.push_back(entry);
              --size_;
            } else {
              entries.push_back(entry);
            }
          }
          if (run.next == run.end) {
            rank_runs.pop_back();
          } else {
            run.rank = sub_key(entries[run.next]);
            std::ranges::push_heap(rank_runs, LaterRank{});
          }
        }
        auto const end = static_cast<std::uint32_t>(entries.size());
        if (end == begin) continue;
        std::sort(entries.begin() + begin, entries.end(), Higher{});
        bucket.runs.assign(1, Run{entries[begin], begin + 1, end});
      }
    }
    while (bucket.runs.empty() && bucket.next_rank < bucket.rank_ends.size()) {
      std::uint32_t const begin = bucket.next_rank == 0 ? 0 : bucket.rank_ends[bucket.next_rank - 1];
      std::uint32_t const end = bucket.rank_ends[bucket.next_rank++];
      std::uint32_t kept = begin;
      for (std::uint32_t e = begin; e < end; ++e) {
        if (take(entries[e])) {
          taken.push_back(entries[e]);
          --size_;
        } else {
          entries[kept++] = entries[e];
        }
      }
      if (kept == begin) continue;
      std::sort(entries.begin() + begin, entries.begin() + kept, Higher{});
      bucket.runs.assign(1, Run{entries[begin], begin + 1, kept});
    }
  }

  // Restores the max-heap of runs after its first run's head changed.
  static void sift_first_down(std::vector<Run>& runs) {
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

  struct Recent {
    Bucket* bucket = nullptr;
    std::uint32_t cycle = 0;  // the bucket's key
  };

  std::unordered_map<std::uint32_t, Bucket> buckets_;               // by key; its elements stay where they are
  std::vector<Recent> recent_ = std::vector<Recent>(recent_slots);  // buckets recently pushed to, by key
  std::vector<std::uint32_t> keys_;                                 // the keys of the buckets: a min-heap
  Bucket* last_ = nullptr;                                          // the bucket of the last push, while it exists
  std::uint32_t last_key_ = 0;
  Bucket* first_ = nullptr;  // the bucket of the earliest key, when known
  std::uint32_t first_key_ = 0;
  std::vector<std::vector<Entry>> spare_;  // emptied entry arrays, kept for new buckets
  // Scratch of distribute_by_rank, kept for the next bucket: the entries by rank, where each rank's
  // group starts and how far it is filled.
  std::vector<Entry> sorted_;
  std::vector<std::uint32_t> rank_starts_;
  std::vector<std::uint32_t> rank_fill_;
  std::size_t size_ = 0;
};

}  // namespace txu_codegen::exchange
