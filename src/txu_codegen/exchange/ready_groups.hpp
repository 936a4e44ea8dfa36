// Ready transfers of a greedy pass over a phase without multicasts, grouped by their sending and
// receiving tiles and their dependency-ready cycle: the transfers of one group always share their
// start cycle, so the queue holds one entry per group instead of one per transfer.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "txu_codegen/exchange/ready_transfer.hpp"

namespace txu_codegen::exchange {

// The endpoints and dependency-ready cycle that a group's transfers share; `partner` and
// `destination` are `no_tile` when absent.
struct ReadyGroupKey {
  static constexpr std::uint16_t no_tile = 0xFFFF;  // above every tile of a phase

  std::uint32_t ready = 0;
  std::uint16_t source = 0;
  std::uint16_t partner = no_tile;
  std::uint16_t destination = no_tile;

  friend bool operator==(const ReadyGroupKey&, const ReadyGroupKey&) = default;
};

// The queue entry of a group: its best transfer with the group's start cycle when the entry was
// made and the fields that order it exactly as ReadyTransfer orders that transfer's entry (the
// work and destination count are the group's, the same for all its transfers). `generation`
// tells the group's live entry from ones it has replaced.
struct ReadyGroupEntry {
  std::uint64_t work = 0;
  std::uint32_t ready = 0;
  std::uint32_t cycles = 0;
  std::uint32_t index = 0;
  std::uint32_t group = 0;
  std::uint32_t generation = 0;
  std::uint16_t source = 0;
  std::uint16_t destinations = 0;

  friend bool operator<(const ReadyGroupEntry& a, const ReadyGroupEntry& b) { return lower_ready_priority(a, b); }
};

static_assert(sizeof(ReadyGroupEntry) == 32, "two entries to a cache line");

inline std::uint32_t group_ready_key(const ReadyGroupEntry& entry) { return entry.ready; }

// The groups of one pass. A group's transfers are a max-heap by (cycles, lower index), the
// order ReadyTransfer gives transfers that agree in everything else.
class ReadyGroups {
 public:
  struct Member {
    std::uint32_t cycles = 0;
    std::uint32_t index = 0;
  };
  struct Group {
    ReadyGroupKey key;
    std::uint64_t work = 0;  // the endpoint work of its transfers
    std::uint16_t destinations = 0;
    std::uint32_t generation = 0;  // of its live queue entry
    std::vector<Member> members;   // a max-heap by Lower
  };

  // Adds a transfer to the group of `key`, made with `work` and `destinations` when new;
  // returns the group, and whether the transfer is now its best.
  std::pair<std::uint32_t, bool> add(const ReadyGroupKey& key, std::uint64_t work, std::uint16_t destinations,
                                     Member member) {
    auto const [at, inserted] = index_.try_emplace(key, static_cast<std::uint32_t>(groups_.size()));
    if (inserted) groups_.push_back(Group{key, work, destinations, 0, {}});
    Group& group = groups_[at->second];
    group.members.push_back(member);
    std::ranges::push_heap(group.members, Lower{});
    return {at->second, group.members.front().index == member.index};
  }

  Group& operator[](std::uint32_t group) { return groups_[group]; }

  // Takes the group's best transfer out.
  void pop_best(std::uint32_t group) {
    std::vector<Member>& members = groups_[group].members;
    assert(!members.empty());
    std::ranges::pop_heap(members, Lower{});
    members.pop_back();
  }

 private:
  struct Lower {
    bool operator()(const Member& a, const Member& b) const {
      if (a.cycles != b.cycles) return a.cycles < b.cycles;
      return a.index > b.index;
    }
  };
  struct KeyHash {
    std::size_t operator()(const ReadyGroupKey& key) const {
      std::uint64_t const tiles =
          (std::uint64_t{key.source} << 32) | (std::uint64_t{key.partner} << 16) | key.destination;
      std::uint64_t const h = tiles * 0x9E3779B97F4A7C15ull + std::uint64_t{key.ready} * 0xC2B2AE3D27D4EB4Full;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };

  std::vector<Group> groups_;
  std::unordered_map<ReadyGroupKey, std::uint32_t, KeyHash> index_;
};

}  // namespace txu_codegen::exchange
