/*
 * Checks the percentile box and centroid on shuffled integer sequences, where the expected ranks
 * can be worked out by hand, and then the message of each argument check.
 */
#include "sfmkit/geometry/normalization.h"

#include <algorithm>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

// The values are 0 to n - 1, so each value equals its own rank, and fixed seeds keep the order
// repeatable.
std::vector<double> Shuffled(int n, unsigned seed) {
  std::vector<double> values(n);
  std::iota(values.begin(), values.end(), 0.0);
  std::shuffle(values.begin(), values.end(), std::mt19937(seed));
  return values;
}

TEST(NormalizePointsPercentile, Percentiles) {
  struct Case {
    int n;
    double p0, p1;
    double min, max, centroid;
  };
  // With 101 values the last index is 100, so percentile 0.1 gives rank 10 and 0.9 gives rank 90,
  // with a mean of 50.
  const Case cases[] = {
      {101, 0.1, 0.9, 10, 90, 50},
      {101, 0.0, 1.0, 0, 100, 50},
      {10, 0.15, 0.85, 1, 8, 4.5},   // positions floor(1.35) = 1 and ceil(7.65) = 8
      {10, 0.5, 0.5, 4, 5, 4.5},     // floor(4.5) = 4, ceil(4.5) = 5
      {1, 0.2, 0.7, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Each axis shuffled differently, and offset so that axes are ranked
    // independently.
    std::vector<double> y = Shuffled(c.n, 2), z = Shuffled(c.n, 3);
    for (double& v : y) v += 1000;
    for (double& v : z) v = -v;
    const auto [min, max, centroid] = NormalizePointsPercentile(c.p0, c.p1, Shuffled(c.n, 1), y, z);
    EXPECT_EQ(min(0), c.min);
    EXPECT_EQ(max(0), c.max);
    EXPECT_NEAR(centroid(0), c.centroid, 1e-12);
    EXPECT_EQ(min(1), c.min + 1000);
    EXPECT_EQ(max(1), c.max + 1000);
    // Negated values: the ranks mirror.
    EXPECT_EQ(min(2), -(c.n - 1 - c.min));
  }
  // A single point makes both ranks 0, so minimum, maximum and centroid coincide.
  const auto [min, max, centroid] = NormalizePointsPercentile(0, 1, {2.5}, {-1}, {7});
  EXPECT_EQ(min, Eigen::Vector3d(2.5, -1, 7));
  EXPECT_EQ(max, min);
  EXPECT_EQ(centroid, min);
}

TEST(NormalizePointsPercentile, Checks) {
  struct Case {
    double p0, p1;
    std::vector<double> x, y, z;
    std::string check;
  };
  // Some rows break two rules, such as 1.5 with 1, which is also out of order. The expected text
  // therefore fixes which check fires first.
  const Case cases[] = {
      {0, 1, {}, {}, {}, "!coords_x.empty()"},
      {0, 1, {1, 2}, {1}, {1, 2}, "coords_x.size() == coords_y.size()"},
      {0, 1, {1, 2}, {1, 2}, {1}, "coords_x.size() == coords_z.size()"},
      {-0.1, 1, {1}, {1}, {1}, "min_percentile >= 0"},
      {1.5, 1, {1}, {1}, {1}, "min_percentile <= 1"},
      {0, -1, {1}, {1}, {1}, "max_percentile >= 0"},
      {0, 1.5, {1}, {1}, {1}, "max_percentile <= 1"},
      {0.6, 0.5, {1}, {1}, {1}, "min_percentile <= max_percentile"},
  };
  for (const Case& c : cases) {
    try {
      NormalizePointsPercentile(c.p0, c.p1, c.x, c.y, c.z);
      ADD_FAILURE() << c.check;
    } catch (const std::invalid_argument& e) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test
      // that permits further text.
      EXPECT_EQ(std::string(e.what()).rfind("Check failed: " + c.check, 0), 0) << e.what();
    }
  }
}

}  // namespace
}  // namespace sfmkit
