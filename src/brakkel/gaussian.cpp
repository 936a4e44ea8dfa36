// SplitMix64 and the Ziggurat sampler of the standard normal distribution.
#include "brakkel/gaussian.hpp"

#include <bit>
#include <cmath>

#include "brakkel/internal/ziggurat_tables.hpp"

namespace brakkel {
namespace {

double density(double x) { return std::exp(-x * x / 2.0); }

// Uniform in (0, 1): a double in [1, 2) from the top 52 bits, minus (1 - 2^-53).
double open_unit(std::uint64_t bits) {
  return std::bit_cast<double>((bits >> 12) | 0x3FF0000000000000ULL) - 0.99999999999999988898;
}

}  // namespace

std::uint64_t SplitMix64::next() {
  state_ += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double standard_normal(SplitMix64& generator) {
  using internal::ziggurat_f;
  using internal::ziggurat_tail_start;
  using internal::ziggurat_x;
  for (;;) {
    std::uint64_t const bits = generator.next();
    std::size_t const layer = bits & 0xFF;
    // Signed uniform in [-1, 1): a double in [2, 4) minus 3.
    double const u = std::bit_cast<double>((bits >> 12) | 0x4000000000000000ULL) - 3.0;
    double const x = u * ziggurat_x[layer];
    if (std::abs(x) < ziggurat_x[layer + 1]) return x;
    if (layer == 0) {
      // The tail beyond the start of the base layer, by Marsaglia's exponential method.
      double t = 0.0;
      double y = 0.0;
      do {
        t = std::log(open_unit(generator.next())) / ziggurat_tail_start;
        y = std::log(open_unit(generator.next()));
      } while (t * t > -2.0 * y);
      return u < 0.0 ? t - ziggurat_tail_start : ziggurat_tail_start - t;
    }
    double const uniform = static_cast<double>(generator.next() >> 11) * 0x1p-53;
    if (ziggurat_f[layer + 1] + (ziggurat_f[layer] - ziggurat_f[layer + 1]) * uniform < density(x)) return x;
  }
}

float gaussian(std::uint64_t seed, std::uint64_t index) {
  SplitMix64 generator(seed ^ index);
  return static_cast<float>(standard_normal(generator));
}

}  // namespace brakkel
