/*
 * Checks the percentile and deviation functions against hand-computed values, and the exact text
 * of each failed precondition.
 */
#include "sfmkit/math/percentile.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

TEST(Percentile, InterpolatesBetweenRanks) {
  // The last p gives idx = 1 up to rounding, so the results are compared with a tolerance.
  const std::vector<std::pair<double, double>> cases = {
      {0, 1}, {100, 4}, {50, 2.5}, {90, 3.7}, {99, 3.97}, {100.0 / 3, 2}};
  for (const auto& [p, expected] : cases) {
    EXPECT_NEAR(Percentile({4, 1, 3, 2}, p), expected, 1e-12) << p;
  }
  EXPECT_DOUBLE_EQ(Percentile({7}, 50), 7);
  // Duplicates occupy ranks of their own: sorted 1, 5, 5, 5, 9, and idx = 2 picks a 5.
  EXPECT_DOUBLE_EQ(Percentile({5, 5, 1, 9, 5}, 50), 5);
}

TEST(Percentile, BrokenPreconditionsThrow) {
  EXPECT_EQ(testutil::ThrownMessage([] { Percentile({}, 50); }), "Check failed: !elems.empty() ");
  EXPECT_EQ(testutil::ThrownMessage([] { Percentile({1}, -1); }),
            "Check failed: p >= 0 (-1 vs. 0) ");
  EXPECT_EQ(testutil::ThrownMessage([] { Percentile({1}, 101); }),
            "Check failed: p <= 100 (101 vs. 100) ");
}

TEST(SampleStdDev, DivisorIsNMinusOne) {
  EXPECT_EQ(SampleStdDev({}), 0);
  EXPECT_EQ(SampleStdDev({3}), 0);
  // The mean is 1200 and each squared deviation 40000; their sum is divided by 1.
  EXPECT_DOUBLE_EQ(SampleStdDev({1000, 1400}), std::sqrt(80000.0));
}

}  // namespace
}  // namespace sfmkit
