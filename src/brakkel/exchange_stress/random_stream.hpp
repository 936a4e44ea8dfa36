// The stress builders' random stream: a wyrand generator with bounded draws by Lemire's
// multiply-and-reject method, coins and the ascending Fisher-Yates shuffle, reproduced draw for
// draw so that one seed always builds the same package.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace brakkel::exchange_stress {

class RandomStream {
 public:
  explicit RandomStream(std::uint64_t seed) : state_(seed) {}

  // One wyrand draw.
  std::uint64_t next();
  // Uniform below n (n at least 1) from the low 32 bits of draws.
  std::uint32_t below_u32(std::uint32_t n);
  // Uniform below n (n at least 1) from whole draws.
  std::uint64_t below_u64(std::uint64_t n);
  // Yes when the lowest bit of one draw is 0.
  bool coin() { return (next() & 1u) == 0; }
  // Yes when the two highest bits of one draw are 0.
  bool quarter() { return below_u64(4) == 0; }

  // Fisher-Yates from the second element upwards; one element takes no draw.
  template <class T>
  void shuffle(std::span<T> items) {
    for (std::size_t i = 1; i < items.size(); ++i) {
      auto const j = static_cast<std::size_t>(below_u64(i + 1));
      std::swap(items[i], items[j]);
    }
  }

  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

}  // namespace brakkel::exchange_stress
