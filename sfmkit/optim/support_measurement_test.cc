/*
 * Checks how both support measures count inliers and rank models. Measured supports confirm the
 * threshold rule, and hand-made ones isolate each level of the ranking, including ties, which must
 * not count as better.
 */
#include "sfmkit/optim/support_measurement.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

TEST(InlierSupportMeasurer, CountsAndSumsInliersOnly) {
  InlierSupportMeasurer measurer;
  // Only 0.5, 1.0 and 0.0 pass; NaN and infinity would ruin the sum if they were added.
  const auto support = measurer.MeasureSupport(
      {0.5, 1.0, 1.5, std::nan(""), 0.0,
       std::numeric_limits<double>::infinity()},
      1.0);
  EXPECT_EQ(support.num_inliers, 3u);  // equal to the threshold counts
  EXPECT_EQ(support.inlier_residual_sum, 1.5);
}

TEST(InlierSupportMeasurer, Comparisons) {
  InlierSupportMeasurer m;
  using S = InlierSupport;
  // The starting value loses to any measured support, even without inliers.
  EXPECT_TRUE(m.IsBetter(m.MeasureSupport({5.0}, 1.0), S()));
  // A higher count wins even with the worse residual sum.
  EXPECT_TRUE(m.IsBetter(S{3, 9.0}, S{2, 0.0}));
  EXPECT_TRUE(m.IsBetter(S{3, 1.0}, S{3, 2.0}));
  EXPECT_FALSE(m.IsBetter(S{3, 2.0}, S{3, 2.0}));
  EXPECT_FALSE(m.IsBetter(S{3, 2.0}, S{3, 1.0}));
  EXPECT_FALSE(m.IsBetter(S{2, 0.0}, S{3, 9.0}));
}

TEST(UniqueInlierSupportMeasurer, CountsDistinctIdentities) {
  // The only sample of identity 8 is the outlier 5.0, leaving identities 7 and 9 with two inliers
  // each.
  UniqueInlierSupportMeasurer measurer({7, 7, 8, 9, 9});
  const auto support =
      measurer.MeasureSupport({0.1, 0.2, 5.0, 0.3, 0.4}, 1.0);
  EXPECT_EQ(support.num_unique_inliers, 2u);
  EXPECT_EQ(support.num_inliers, 4u);
  EXPECT_DOUBLE_EQ(support.inlier_residual_sum, 1.0);
  EXPECT_THROW(measurer.MeasureSupport({0.1}, 1.0), std::invalid_argument);
}

TEST(UniqueInlierSupportMeasurer, Comparisons) {
  UniqueInlierSupportMeasurer m;
  using S = UniqueInlierSupport;
  // Both counts tie at zero, so the sum decides against the default's maximum.
  EXPECT_TRUE(m.IsBetter(S{0, 0, 0.0}, S()));
  EXPECT_TRUE(m.IsBetter(S{3, 3, 9.0}, S{2, 10, 0.0}));
  EXPECT_TRUE(m.IsBetter(S{3, 4, 9.0}, S{3, 3, 0.0}));
  EXPECT_TRUE(m.IsBetter(S{3, 4, 1.0}, S{3, 4, 2.0}));
  EXPECT_FALSE(m.IsBetter(S{3, 4, 2.0}, S{3, 4, 2.0}));
  EXPECT_FALSE(m.IsBetter(S{2, 10, 0.0}, S{3, 3, 9.0}));
}

}  // namespace
}  // namespace sfmkit
