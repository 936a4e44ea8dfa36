// The queue of the greedy exchange pass: entries of ready transfers popped in priority order,
// kept in buckets by ready cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace txu_codegen::exchange {

// An entry of the greedy pass: a transfer with the cycle its ports were last found free and the
// work of its endpoint tiles then, the fields that break ties, and its sending partner and where
// its destination tiles are, so that it can be checked again without reading the transfer.
struct ReadyTransfer {
  static constexpr std::uint16_t no_tile = 0xFFFF;  // above every tile of a phase

  std::uint64_t work = 0;  // remaining work over the endpoint tiles when the entry was made
  std::uint32_t destinations = 0;
  std::uint32_t index = 0;
  std::uint32_t ready = 0;
  std::uint32_t cycles = 0;
  std::uint16_t source = 0;
  std::uint16_t partner = no_tile;  // the paired sender, if any
  // With one destination its tile; with more, where their tiles start in the pass's list of the
  // destination tiles of all transfers.
  std::uint32_t destination = 0;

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
// entries unsorted, as runs each in order of priority (entries put back from one bucket into
// another keep their order unless their work changed). When first popped from, it is opened: with
// few runs, pops take the first of the runs' next entries; with many, the entries are sorted
// into one run. Entries that arrive after that wait in a small heap beside the runs. Entries of
// one index being unique, ReadyTransfer's order is total, so the pops are exactly those of one
// binary heap of all entries; but where many entries are taken out and put back at a later
// cycle, a pop reads the next entry of a run and a push appends, instead of a sift through the
// whole queue.
class ReadyBuckets {
 public:
  ReadyBuckets() = default;
  ReadyBuckets(const ReadyBuckets&) = delete;  // `last_` points into `buckets_`
  ReadyBuckets& operator=(const ReadyBuckets&) = delete;

  bool empty() const { return size_ == 0; }
  void push(const ReadyTransfer& entry);
  ReadyTransfer pop();

 private:
  // A run's entries not yet popped: `head`, then [next, end) of the bucket's entries.
  struct Run {
    ReadyTransfer head;
    std::uint32_t next = 0;
    std::uint32_t end = 0;
  };
  struct Bucket {
    std::vector<ReadyTransfer> entries;
    std::vector<std::uint32_t> run_starts;  // before opening: where each run but the first starts
    std::vector<Run> runs;                  // once open: a max-heap by the heads' priority
    std::vector<ReadyTransfer> late;        // pushed once open: a max-heap
    bool open = false;
    bool many_runs = false;  // more than merged_runs runs: to be sorted, run_starts left empty
  };
  using Buckets = std::map<std::uint32_t, Bucket>;

  static void open(Bucket& bucket);

  Buckets buckets_;
  Buckets::iterator last_ = buckets_.end();  // the bucket of the last push, while it exists
  std::vector<std::vector<ReadyTransfer>> spare_;  // emptied entry arrays, kept for new buckets
  std::size_t size_ = 0;
};

}  // namespace txu_codegen::exchange
