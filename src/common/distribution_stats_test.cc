/*
 * Checks median, quantile and distribution_stats on small lists whose results can be worked out by
 * hand. Values that pass through rounding are compared with EXPECT_DOUBLE_EQ, and exact ones with
 * EXPECT_EQ.
 */
#include "src/common/distribution_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace corvane::common {
namespace {

TEST(DistributionTest, MedianSelectsUnderTheTotalOrder) {
  struct Case {
    std::vector<double> values;
    double median;
  };
  // The even list 4, 1, 3, 2 averages 2 and 3. EXPECT_EQ treats -0.0 and 0.0 as equal, so the last
  // row does not check the sign of zero.
  for (const Case& c :
       std::vector<Case>{{{3}, 3}, {{4, 1, 3, 2}, 2.5}, {{5, 1, 9}, 5}, {{-0.0, 0.0}, 0.0}}) {
    std::vector<double> values = c.values;
    EXPECT_EQ(median(values), c.median);
  }
}

TEST(DistributionTest, QuantileInterpolatesBetweenNeighbours) {
  const double inf = INFINITY;
  struct Case {
    std::vector<double> sorted;
    double q;
    double expected;
  };
  const Case cases[] = {
      {{0, 10, 20, 30}, 0.5, 15},
      {{0, 10, 20, 30}, 0.95, 28.5},
      {{7}, 0.25, 7},
      {{1, 2, 3, 4}, 0.0, 1},
      {{1, 2, 3, 4}, 1.0, 4},
      // A position on an element takes it as it is, even next to an
      // infinite neighbour.
      {{1, inf}, 0.0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(quantile(c.sorted, c.q), c.expected) << c.q;
  }
}

TEST(DistributionTest, StatsOfOneValue) {
  const DistributionStats stats = distribution_stats({3.0});
  EXPECT_EQ(stats.count, 1u);
  for (double value :
       {stats.min, stats.q1, stats.median, stats.q3, stats.max, stats.p95, stats.p99, stats.mean}) {
    EXPECT_EQ(value, 3.0);
  }
  EXPECT_EQ(stats.std_dev, 0.0);
  std::vector<std::uint64_t> counts(50, 0);
  counts[0] = 1;
  EXPECT_EQ(stats.histogram_counts, counts);
  // With a range of 0 all 51 edges collapse onto the value itself.
  EXPECT_EQ(stats.histogram_bin_edges, std::vector<double>(51, 3.0));
}

TEST(DistributionTest, StatsOfFourValues) {
  const DistributionStats stats = distribution_stats({4, 1, 3, 2});
  EXPECT_EQ(stats.count, 4u);
  EXPECT_EQ(stats.min, 1.0);
  EXPECT_EQ(stats.max, 4.0);
  // Position 0.25 * 3 = 0.75 lies between 1 and 2, giving 1.75.
  EXPECT_DOUBLE_EQ(stats.q1, 1.75);
  EXPECT_DOUBLE_EQ(stats.median, 2.5);
  EXPECT_DOUBLE_EQ(stats.q3, 3.25);
  EXPECT_DOUBLE_EQ(stats.p95, 3.85);
  EXPECT_DOUBLE_EQ(stats.p99, 3.97);
  EXPECT_EQ(stats.mean, 2.5);
  // The squared deviations 2.25, 0.25, 0.25 and 2.25 add up to 5, divided by 4 values and not by
  // 3.
  EXPECT_DOUBLE_EQ(stats.std_dev, std::sqrt(1.25));
  std::vector<std::uint64_t> counts(50, 0);
  // 2 falls at 1/3 * 50 = 16.7, so in bin 16, and 3 at 33.3, so in bin 33. The maximum 4 goes into
  // the last bin.
  counts[0] = counts[16] = counts[33] = counts[49] = 1;
  EXPECT_EQ(stats.histogram_counts, counts);
  ASSERT_EQ(stats.histogram_bin_edges.size(), 51u);
  EXPECT_EQ(stats.histogram_bin_edges.front(), 1.0);
  EXPECT_DOUBLE_EQ(stats.histogram_bin_edges[25], 2.5);
  EXPECT_EQ(stats.histogram_bin_edges.back(), 4.0);
}

TEST(DistributionTest, EmptyListGivesTheEmptyRecord) {
  // The empty record has no bins or edges either, since the function returns before making them.
  EXPECT_EQ(distribution_stats({}), DistributionStats{});
}

}  // namespace
}  // namespace corvane::common
