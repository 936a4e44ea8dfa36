// An append order handed from the thread that finds it to a thread that materializes it while it
// grows: one thread appends and publishes in batches, the other reads each entry once it is
// published; the order ends complete or short, and the reader may give it up.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace txu_codegen::exchange {

class GrowingOrder {
 public:
  explicit GrowingOrder(std::size_t size) : entries_(size) {}

  // The appending thread's side: the next entry, published with the next whole batch.
  void append(std::size_t index) {
    assert(written_ < entries_.size());
    entries_[written_++] = index;
    if (written_ % batch == 0) publish(written_);
  }
  // Publishes every entry appended and ends the order; later calls change nothing.
  void finish() {
    if (state_.load(std::memory_order_relaxed) & finished) return;
    publish(written_ | finished);
  }

  // Whether the reading thread gave the order up: the rest of it is not needed.
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

  // The reading thread's side: the entry at `position`, waiting until it is published; nothing
  // when the order ended before it.
  std::optional<std::size_t> at(std::size_t position) const {
    while (true) {
      std::uint64_t const state = state_.load(std::memory_order_acquire);
      if (position < (state & ~finished)) return entries_[position];
      if (state & finished) return std::nullopt;
      state_.wait(state, std::memory_order_acquire);
    }
  }
  // Gives the order up: the appending thread may stop finding it.
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

 private:
  static constexpr std::size_t batch = 1024;
  static constexpr std::uint64_t finished = std::uint64_t{1} << 63;  // beside the published count

  void publish(std::uint64_t state) {
    state_.store(state, std::memory_order_release);
    state_.notify_all();
  }

  std::vector<std::size_t> entries_;
  std::size_t written_ = 0;              // the appending thread's own count
  std::atomic<std::uint64_t> state_{0};  // the published count, and whether the order ended
  std::atomic<bool> abandoned_{false};
};

}  // namespace txu_codegen::exchange
