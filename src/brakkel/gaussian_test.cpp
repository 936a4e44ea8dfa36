/*
 * Pins the SplitMix64 stream and the Gaussian sampler to exact outputs, checks that a sample
 * depends only on seed XOR index, checks the mean and second moment over many samples, and checks
 * that the ziggurat tables obey their layer recursion exactly.
 */
#include "brakkel/gaussian.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "brakkel/internal/ziggurat_tables.hpp"

namespace brakkel {
namespace {

TEST(SplitMix64, KnownStream) {
  // The first outputs of SplitMix64 from state 0.
  SplitMix64 generator(0);
  // Any change to the generator's constants or update order changes these exact values.
  EXPECT_EQ(generator.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(generator.next(), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(generator.next(), 0x06C45D188009454FULL);
}

TEST(Gaussian, PinnedSamples) {
  struct Case {
    std::uint64_t seed;
    std::uint64_t index;
    std::uint32_t bits;
  };
  // One sample for every path of the sampler: inside a layer's box, in a wedge, after
  // rejections, and from the tail.
  Case const cases[] = {
      {0x5458553231000001ULL, 0, 0x3FD875EB},
      {0x5458553231000001ULL, 1, 0xBF81813A},
      {0x5458553231000001ULL, 2, 0x3E183797},
      {0x5458553231000001ULL, 3, 0x3EDA753A},
      {0, 0, 0x3F6F0FEB},
      {42, 2, 0xBFC2EB21},
      {7, 0, 0xBE4D51C3} /* box */,
      {7, 10, 0x3DECE74E} /* wedge */,
      {7, 553, 0x3FE846CE} /* reject, box */,
      {7, 8997, 0xBE956830} /* reject, wedge */,
      {7, 4382, 0xC09118F0} /* tail */,
  };
  for (const Case& c : cases) {
    // Comparing bit patterns rather than floats catches a one-bit change and tells signed zeros
    // apart; the streamed text names the failing seed and index.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(gaussian(c.seed, c.index)), c.bits) << c.seed << " " << c.index;
  }
}

TEST(Gaussian, DependsOnlyOnSeedXorIndex) {
  EXPECT_EQ(gaussian(0x1234, 99), gaussian(0x1234, 99));
  // Here 0x1234 ^ 99 is 0x1257, so sample 99 of seed 0x1234 must equal sample 0 of seed 0x1257 bit
  // for bit.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(gaussian(0x1234, 99)), std::bit_cast<std::uint32_t>(gaussian(0x1234 ^ 99, 0)));
}

// The sampler is deterministic, so with seed 3 this either always passes or always fails; for
// 200000 standard normal samples the bounds are about 4.5 standard errors for the mean and 6.3 for
// the second moment.
TEST(Gaussian, MomentsOfManySamples) {
  double sum = 0.0;
  double squares = 0.0;
  constexpr int count = 200000;
  for (int i = 0; i < count; ++i) {
    double const x = gaussian(3, static_cast<std::uint64_t>(i));
    sum += x;
    squares += x * x;
  }
  EXPECT_NEAR(sum / count, 0.0, 0.01);
  EXPECT_NEAR(squares / count, 1.0, 0.02);
}

TEST(ZigguratTables, FollowTheLayerRecursion) {
  using internal::ziggurat_f;
  using internal::ziggurat_x;
  auto const density = [](double x) { return std::exp(-x * x / 2.0); };
  EXPECT_EQ(ziggurat_x[0], 3.91075795953709);
  EXPECT_EQ(ziggurat_x[1], internal::ziggurat_tail_start);
  EXPECT_EQ(ziggurat_x[2], 3.4492782985609645);
  EXPECT_EQ(ziggurat_x[255], 0.2152418959132738);
  EXPECT_EQ(ziggurat_x[256], 0.0);
  EXPECT_EQ(ziggurat_f[3], 0.004037972593371872);
  EXPECT_EQ(ziggurat_f[94], 0.2064054063986793);
  EXPECT_EQ(ziggurat_f[256], 1.0);
  for (std::size_t i = 1; i < 255; ++i) {
    // With the unnormalised density exp(-x*x/2), each layer's width x[i] times its rise from
    // f(x[i]) to f(x[i+1]) equals ziggurat_layer_area; solving for x[i+1] gives this expression.
    // Exact equality holds only if the tables were built with these same operations.
    double const next =
        std::sqrt(-2.0 * std::log(internal::ziggurat_layer_area / ziggurat_x[i] + density(ziggurat_x[i])));
    EXPECT_EQ(ziggurat_x[i + 1], next) << i;
  }
  for (std::size_t i = 1; i < 256; ++i) {
    // These two entries are checked only against their literals, not against the recomputed
    // density.
    if (i == 3 || i == 94) continue;
    EXPECT_EQ(ziggurat_f[i], density(ziggurat_x[i])) << i;
  }
}

}  // namespace
}  // namespace brakkel
