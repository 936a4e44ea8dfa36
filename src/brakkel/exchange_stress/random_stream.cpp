// The wyrand stream and its bounded draws.
#include "brakkel/exchange_stress/random_stream.hpp"

namespace brakkel::exchange_stress {

__extension__ using U128 = unsigned __int128;

std::uint64_t RandomStream::next() {
  state_ += 0x2D358DCCAA6C78A5ull;
  // Multiplies the stepped state by itself xored with a fixed constant in 128 bits; the return
  // folds both halves together.
  U128 const product = static_cast<U128>(state_) * static_cast<U128>(state_ ^ 0x8BB84B93962EACC9ull);
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint32_t RandomStream::below_u32(std::uint32_t n) {
  auto draw = [this, n] { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * n; };
  std::uint64_t product = draw();
  // Lemire's method: only a low half below n can fall in the biased zone, so the division for the
  // threshold is skipped on most draws.
  if (static_cast<std::uint32_t>(product) < n) {
    // (2^32 - n) mod n, e.g. 1 for n = 3; low halves below it are redrawn so every result has
    // equally many accepted draws.
    std::uint32_t const threshold = (0u - n) % n;
    while (static_cast<std::uint32_t>(product) < threshold) product = draw();
  }
  return static_cast<std::uint32_t>(product >> 32);
}

std::uint64_t RandomStream::below_u64(std::uint64_t n) {
  auto draw = [this, n] { return static_cast<U128>(next()) * n; };
  U128 product = draw();
  if (static_cast<std::uint64_t>(product) < n) {
    std::uint64_t const threshold = (0ull - n) % n;
    while (static_cast<std::uint64_t>(product) < threshold) product = draw();
  }
  return static_cast<std::uint64_t>(product >> 64);
}

}  // namespace brakkel::exchange_stress
