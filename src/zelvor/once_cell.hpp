// Once-initialised cells. `OnceCell` is safe under concurrent first use: one caller computes the
// value while the others wait for it. `ResettableCell` is its single-threaded, copyable relative:
// a copy keeps a computed value, an empty cell stays empty, and `reset` empties it again.
#pragma once

#include <optional>
#include <utility>

#include "zelvor/copyable_once_cell.hpp"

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
    return cell_.get_or_init(std::forward<F>(init));
  }

  // The value if it has been computed.
  const T* get() const { return cell_.get(); }

 private:
  // The same once-only protocol, without the copying and emptying this cell does not offer.
  CopyableOnceCell<T> cell_;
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
