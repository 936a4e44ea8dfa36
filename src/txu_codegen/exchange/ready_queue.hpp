// The queue of the greedy exchange pass: entries of ready transfers popped in priority order,
// kept in buckets by ready cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace txu_codegen::exchange {

// An entry of the greedy pass: a transfer with the cycle its ports were last found free and the
// work of its endpoint tiles then, the fields that break ties, and its sending partner and lone
// destination so that it can be checked again without reading the transfer.
struct ReadyTransfer {
  static constexpr std::uint16_t no_tile = 0xFFFF;  // above every tile of a phase

  std::uint64_t work = 0;  // remaining work over the endpoint tiles when the entry was made
  std::uint32_t destinations = 0;
  std::uint32_t index = 0;
  std::uint32_t ready = 0;
  std::uint32_t cycles = 0;
  std::uint16_t source = 0;
  std::uint16_t partner = no_tile;      // the paired sender, if any
  std::uint16_t destination = no_tile;  // the destination tile when there is exactly one

  // Lower priority: a later ready cycle, then less work, fewer destinations, fewer cycles, a
  // higher source tile, a higher index.
  friend bool operator<(const ReadyTransfer& a, const ReadyTransfer& b) {
    if (a.ready != b.ready) return a.ready > b.ready;
    if (a.work != b.work) return a.work < b.work;
    if (a.destinations != b.destinations) return a.destinations < b.destinations;
    if (a.cycles != b.cycles) return a.cycles < b.cycles;
    if (a.source != b.source) return a.source > b.source;
    return a.index > b.index;
  }
};

// The queued entries in buckets by ready cycle, the earliest popped first. A bucket collects its
// entries unsorted and is sorted once, when it is first popped from; entries that arrive after
// that wait in a small heap beside it. Entries of one index being unique, ReadyTransfer's order
// is total, so the pops are exactly those of one binary heap of all entries; but where many
// entries are taken out and put back at a later cycle, a pop reads the next entry of a sorted
// array and a push appends, instead of a sift through the whole queue.
class ReadyBuckets {
 public:
  ReadyBuckets() = default;
  ReadyBuckets(const ReadyBuckets&) = delete;  // `last_` points into `buckets_`
  ReadyBuckets& operator=(const ReadyBuckets&) = delete;

  bool empty() const { return size_ == 0; }
  void push(const ReadyTransfer& entry);
  ReadyTransfer pop();

 private:
  struct Bucket {
    std::vector<ReadyTransfer> entries;  // by descending priority from `next` on once sorted
    std::vector<ReadyTransfer> late;     // pushed after sorting: a max-heap
    std::size_t next = 0;
    bool sorted = false;
    bool descending = true;  // the entries as pushed already descend in priority
  };
  using Buckets = std::map<std::uint32_t, Bucket>;

  Buckets buckets_;
  Buckets::iterator last_ = buckets_.end();  // the bucket of the last push, while it exists
  std::vector<std::vector<ReadyTransfer>> spare_;  // emptied entry arrays, kept for new buckets
  std::size_t size_ = 0;
};

}  // namespace txu_codegen::exchange
