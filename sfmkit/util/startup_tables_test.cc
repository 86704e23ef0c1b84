/*
 * Checks the start-up tables against literal values, at the cutoff after distance 24, and against
 * each other.
 */
#include "sfmkit/util/startup_tables.h"

#include <cmath>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

TEST(StartupTables, RadialBins) { EXPECT_EQ(kNumRadialBins, 1500u); }

TEST(StartupTables, HammingDistanceWeights) {
  // The last entry is distance 24: exp(-576 / 256) = exp(-2.25), about 0.105399, so the cutoff
  // drops from there straight to zero.
  const float expected[25] = {1.0f,      0.996101f, 0.984496f, 0.965455f, 0.939413f,
                              0.906961f, 0.868815f, 0.825797f, 0.778801f, 0.728763f,
                              0.676634f, 0.623344f, 0.569783f, 0.516771f, 0.465043f,
                              0.415237f, 0.367879f, 0.323387f, 0.282063f, 0.244105f,
                              0.209611f, 0.178591f, 0.150977f, 0.126640f, 0.105399f};
  for (int d = 0; d <= 24; ++d) {
    EXPECT_NEAR(kHammingDistanceWeights64[d], expected[d], 1e-6) << d;
    EXPECT_GT(kHammingDistanceWeights64[d], 0.0f) << d;
  }
  EXPECT_EQ(kHammingDistanceWeights64[0], 1.0f);
  // 16 * 16 * 0.00390625 is exactly 1, which leaves exp(-1).
  EXPECT_FLOAT_EQ(kHammingDistanceWeights64[16], std::exp(-1.0f));
  for (int d = 25; d <= 64; ++d) EXPECT_EQ(kHammingDistanceWeights64[d], 0.0f) << d;

  ASSERT_EQ(kHammingDistanceWeights8.size(), 9u);
  for (int d = 0; d <= 8; ++d) {
    // Exact equality holds because both tables run the same arithmetic for the same d.
    EXPECT_EQ(kHammingDistanceWeights8[d], kHammingDistanceWeights64[d]) << d;
  }
  EXPECT_NEAR(kHammingDistanceWeights8[8], 0.778801f, 1e-6);
}

}  // namespace
}  // namespace sfmkit
