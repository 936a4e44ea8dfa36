// A once-initialised cell that is safe under concurrent first use (one caller computes, the others
// wait) and can also be copied and emptied: a copy keeps a computed value, an empty or pending cell
// copies as empty, and `reset` empties it again. Emptying a cell while it is being computed is a
// programming error.
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace zelvor {

template <class T>
class CopyableOnceCell {
 public:
  CopyableOnceCell() = default;
  CopyableOnceCell(const CopyableOnceCell& other) { copy_from(other); }
  CopyableOnceCell& operator=(const CopyableOnceCell& other) {
    if (this != &other) {
      std::unique_lock lock(mutex_);
      assert(!computing_ && "a cell being computed cannot be overwritten");
      lock.unlock();
      filled_.store(false, std::memory_order_relaxed);
      value_.reset();
      copy_from(other);
    }
    return *this;
  }

  // The value, computing it with `init` if no caller has yet; concurrent callers wait for the one
  // that computes. If `init` throws, the cell stays empty and the next caller computes.
  template <class F>
  const T& get_or_init(F&& init) {
    if (filled_.load(std::memory_order_acquire)) return *value_;
    std::unique_lock lock(mutex_);
    while (true) {
      if (filled_.load(std::memory_order_relaxed)) return *value_;
      if (!computing_) break;
      ready_.wait(lock);
    }
    computing_ = true;
    lock.unlock();
    try {
      value_.emplace(std::forward<F>(init)());
    } catch (...) {
      lock.lock();
      computing_ = false;
      ready_.notify_all();
      throw;
    }
    lock.lock();
    filled_.store(true, std::memory_order_release);
    computing_ = false;
    ready_.notify_all();
    return *value_;
  }

  // The value if it has been computed.
  const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // Empties the cell. The caller owns the cell exclusively: no other thread may be reading it.
  void reset() {
    std::lock_guard lock(mutex_);
    assert(!computing_ && "a cell cannot be emptied while it is being computed");
    filled_.store(false, std::memory_order_relaxed);
    value_.reset();
  }

 private:
  void copy_from(const CopyableOnceCell& other) {
    if (other.filled_.load(std::memory_order_acquire)) {
      value_.emplace(*other.value_);
      filled_.store(true, std::memory_order_release);
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool computing_ = false;
  std::atomic<bool> filled_{false};  // set once `value_` holds the value
  std::optional<T> value_;
};

}  // namespace zelvor
