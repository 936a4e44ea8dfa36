// Once-initialised cells. `OnceCell` is safe under concurrent first use: one caller computes the
// value while the others wait for it. `ResettableCell` is its single-threaded, copyable relative:
// a copy keeps a computed value, an empty cell stays empty, and `reset` empties it again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace zelvor {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, computing it with `init` if no caller has yet. `init` runs outside any lock held by
  // other cells; concurrent callers of this cell wait until it returns. If `init` throws, the cell
  // stays empty and the next caller computes.
  template <class F>
  const T& get_or_init(F&& init) {
    // Once filled, the value never changes: readers need no lock.
    if (filled_.load(std::memory_order_acquire)) return *value_;
    std::unique_lock lock(mutex_);
    while (true) {
      if (filled_.load(std::memory_order_relaxed)) return *value_;
      if (!computing_) break;
      ready_.wait(lock);
    }
    computing_ = true;
    lock.unlock();
    // Only the computing caller touches `value_` until `filled_` is set.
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

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool computing_ = false;
  std::atomic<bool> filled_{false};  // set once `value_` holds the value
  std::optional<T> value_;
};

template <class T>
class ResettableCell {
 public:
  template <class F>
  const T& get_or_init(F&& init) {
    if (!value_) value_.emplace(std::forward<F>(init)());
    return *value_;
  }
  const T* get() const { return value_ ? &*value_ : nullptr; }
  void reset() { value_.reset(); }

 private:
  std::optional<T> value_;
};

}  // namespace zelvor
