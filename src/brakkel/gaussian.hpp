// Reproducible standard-normal test data: one sample per (seed, index) pair, drawn with a SplitMix64
// generator and the 256-layer Ziggurat method, identical on every host.
#pragma once

#include <cstdint>

namespace brakkel {

// SplitMix64: each draw adds the golden-ratio increment to the state and mixes the new state.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t state) : state_(state) {}

  std::uint64_t next();

 private:
  std::uint64_t state_;
};

// A standard normal sample in double precision, drawn from `generator`.
double standard_normal(SplitMix64& generator);

// The sample of a generator whose state starts at seed XOR index, rounded to the nearest float.
float gaussian(std::uint64_t seed, std::uint64_t index);

}  // namespace brakkel
