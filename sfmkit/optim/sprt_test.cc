/*
 * Checks the sequential test from its design to the trial counts derived from it. Most cases share
 * one design, built from model time 200, one model per sample and ratios 0.05 and 0.5, so its
 * threshold and factors 0.1 and 1.9 recur in the hand-worked expectations. Verification runs on
 * plain numbers that act as their own residuals, which makes the path of the likelihood ratio easy
 * to follow.
 */
#include "sfmkit/optim/sprt.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/math/random.h"

namespace sfmkit {
namespace {

// Threshold A of the shared design, the fixed point of A = 99.926 + ln(A), where 99.926 is
// 0.4946319 * 200 + 1.
constexpr double kA = 104.576304;

TEST(SPRT, WorkedDesign) {
  // The two sizes straddle the break-even length of 11.86 points, so only the larger one switches
  // the test on.
  for (const uint64_t n : {11u, 12u}) {
    SPRTState sprt;
    sprt.Initialize(200, 1, 0.05, 0.5, 1.25, n);
    EXPECT_NEAR(sprt.divergence, 0.4946319, 1e-7);
    EXPECT_NEAR(sprt.decision_threshold, kA, 1e-6);
    EXPECT_NEAR(sprt.inlier_factor, 0.1, 1e-15);
    EXPECT_NEAR(sprt.outlier_factor, 1.9, 1e-15);
    // ln(A) / C * 1.25 / (1 - 1/A) = 11.8644...
    EXPECT_EQ(sprt.IsInUse(), n == 12) << n;
    ASSERT_EQ(sprt.history.size(), 1u);
    EXPECT_EQ(sprt.history[0].decision_threshold, sprt.decision_threshold);
    EXPECT_EQ(sprt.history[0].in_use, n == 12);
  }
}

TEST(SPRT, DesignClampsRatios) {
  struct Case {
    double epsilon, delta, stored_epsilon, stored_delta;
  };
  // In order: delta is capped at 0.3 and pushes epsilon just above it; an epsilon beyond 0.999999
  // drops to 0.999; 0.9995 is under that limit and stays; a zero delta is raised to keep its
  // logarithm finite.
  const Case cases[] = {
      {0.2, 0.5, 0.301, 0.3},
      {0.9999995, 0.1, 0.999, 0.1},
      {0.9995, 0.1, 0.9995, 0.1},
      {0.5, 0.0, 0.5, 1e-6},
  };
  for (const Case& c : cases) {
    SPRTState sprt;
    sprt.Update(c.epsilon, c.delta);
    EXPECT_DOUBLE_EQ(sprt.epsilon, c.stored_epsilon);
    EXPECT_DOUBLE_EQ(sprt.delta, c.stored_delta);
    EXPECT_LT(sprt.delta, sprt.epsilon);
    EXPECT_GE(sprt.decision_threshold, 1.000000001);
  }
  // A cheap model gives A below 2: the design is not used.
  SPRTState cheap;
  // The iteration starts at 0.4946 * 1 / 10 + 1 = 1.05 and stays below 2, so 1 / A exceeds 0.5.
  // The state remains enabled because a later redesign may still be usable.
  cheap.Initialize(1, 10, 0.05, 0.5, 1.25, 1000);
  EXPECT_LT(cheap.decision_threshold, 2);
  EXPECT_FALSE(cheap.IsInUse());
  EXPECT_TRUE(cheap.enabled);
}

TEST(SPRT, OnNewBestRedesignsOnlyForHigherRatio) {
  SPRTState sprt;
  sprt.OnNewBest(50);  // not enabled: nothing
  EXPECT_TRUE(sprt.history.empty());
  sprt.Initialize(200, 1, 0.05, 0.5, 1.25, 100);
  // 40 of 100 is below the designed ratio 0.5, so the design stays; 70 of 100 raises it.
  sprt.OnNewBest(40);
  EXPECT_EQ(sprt.history.size(), 1u);
  sprt.OnNewBest(70);
  ASSERT_EQ(sprt.history.size(), 2u);
  EXPECT_DOUBLE_EQ(sprt.epsilon, 0.7);
  EXPECT_DOUBLE_EQ(sprt.history.back().epsilon, 0.7);
}

// Residual of a point is its X value.
void ValueResiduals(const std::vector<double>& X, const std::vector<double>&,
                    const int&, std::vector<double>* residuals) {
  *residuals = X;
}

TEST(SPRT, VerifyRejectsAtTheEighthOutlier) {
  SPRT<double, double> sprt;
  sprt.Initialize(200, 1, 0.05, 0.5, 1.25, 100);
  const std::vector<double> points(100, 10.0);
  std::vector<size_t> order(100);
  std::iota(order.begin(), order.end(), 0);
  // The -1 prefill reveals which entries were written: the whole first chunk of 32 is evaluated,
  // but only the eight residuals visited before rejection are copied out.
  std::vector<double> residuals(100, -1.0);
  size_t num_inliers = 0, num_tested = 0;
  // The starting position is random, but all points are equal outliers, so the counts hold for any
  // start.
  SetRandomSeed(3);
  const bool accepted =
      sprt.Verify(points, points, order, 0, 1.0, 32, 2.0, ValueResiduals,
                  &residuals, &num_inliers, &num_tested);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(num_tested, 8u);  // 1.9^7 < A < 1.9^8
  EXPECT_EQ(num_inliers, 0u);
  size_t num_written = 0;
  for (const double r : residuals) num_written += r == 10.0 ? 1 : 0;
  EXPECT_EQ(num_written, 8u);
  EXPECT_EQ(sprt.history.back().num_tested_models, 1u);
}

TEST(SPRT, VerifyAcceptsInliersInGrowingChunks) {
  SPRT<double, double> sprt;
  sprt.Initialize(200, 1, 0.05, 0.5, 1.25, 50);
  std::vector<double> points(50, 0.5);
  // Alternating outliers never push the ratio up: 1.9 * 0.1 < 1.
  for (size_t i = 0; i < points.size(); i += 2) points[i] = 3.0;
  std::vector<size_t> order(50);
  // Reversed order together with a random start shows that residuals return to their input
  // positions.
  std::iota(order.rbegin(), order.rend(), 0);
  std::vector<size_t> chunk_sizes;
  const auto residual_fn = [&](const std::vector<double>& X,
                               const std::vector<double>&, const int&,
                               std::vector<double>* residuals) {
    chunk_sizes.push_back(X.size());
    *residuals = X;
  };
  std::vector<double> residuals;
  size_t num_inliers = 0, num_tested = 0;
  EXPECT_TRUE(sprt.Verify(points, points, order, 0, 1.0, 3, 2.0, residual_fn,
                          &residuals, &num_inliers, &num_tested));
  EXPECT_EQ(num_tested, 50u);
  EXPECT_EQ(num_inliers, 25u);
  EXPECT_EQ(residuals, points);
  // The sizes double until 45 points are done; the next chunk of 48 is cut to the 5 left.
  EXPECT_EQ(chunk_sizes, (std::vector<size_t>{3, 6, 12, 24, 5}));

  chunk_sizes.clear();
  EXPECT_TRUE(sprt.Verify(points, points, order, 0, 1.0, 100, 1.0,
                          residual_fn, &residuals, &num_inliers, &num_tested));
  EXPECT_EQ(chunk_sizes, (std::vector<size_t>{50}));
}

TEST(SPRT, RejectionProbabilityOfEarlierDesign) {
  const SPRTHistoryEntry design{0.5, 0.05, kA, true, 0};
  EXPECT_NEAR(SPRTGoodModelRejectionProbability(design, 0.6), 0.0015717,
              1e-7);
  // At the design's own ratio the exact exponent is 1; the single secant step gives 0.997117, and
  // this value pins that approximation.
  EXPECT_NEAR(SPRTGoodModelRejectionProbability(design, 0.5),
              std::pow(kA, -0.997117), 1e-7);
  const SPRTHistoryEntry unused{0.5, 0.05, kA, false, 0};
  EXPECT_EQ(SPRTGoodModelRejectionProbability(unused, 0.6), 0.0);
}

TEST(SPRT, ExpectedNumTrials) {
  SPRTState never;
  EXPECT_TRUE(std::isinf(never.ExpectedNumTrials(0.5, 0.99)));

  SPRTState sprt;
  sprt.Initialize(200, 1, 0.05, 0.5, 1.25, 100);
  // ln(0.01) / ln(1 - 0.01 * (1 - 1 / A)): the chance of rejecting a good model adds about four
  // trials to the 458.2 needed without the test.
  EXPECT_NEAR(sprt.ExpectedNumTrials(0.01, 0.99), 462.6568, 1e-4);

  SPRTState unused;
  unused.Initialize(200, 1, 0.05, 0.5, 1.25, 5);  // not in use
  EXPECT_NEAR(unused.ExpectedNumTrials(0.01, 0.99),
              std::log(0.01) / std::log(0.99), 1e-9);
  EXPECT_NEAR(unused.ExpectedNumTrials(0.01, 0.99), 458.2106, 1e-4);

  // Models already tested under earlier designs that suffice give their
  // count.
  SPRTState tested;
  tested.Initialize(200, 1, 0.05, 0.5, 1.25, 5);
  tested.history[0].num_tested_models = 10;
  // A second design is needed, since the count of the last one is ignored. Ten models at ln(0.1)
  // each give -23.0, already below ln(0.01) = -4.6.
  tested.Update(0.6, 0.05);
  EXPECT_EQ(tested.ExpectedNumTrials(0.9, 0.99), 10.0);
}

TEST(SPRT, ComputeSPRTNumTrials) {
  SPRTState sprt;
  // Not enabled: the plain count.
  EXPECT_EQ((ComputeSPRTNumTrials<4>(sprt, true, 50, 100, 0.99, 3.0, 1000)),
            (ComputeNumTrials<4>(50, 100, 0.99, 3.0)));
  sprt.Initialize(200, 1, 0.05, 0.5, 1.25, 100);
  // Fewer inliers than the sample: p_good 0, infinite bound, plain count.
  EXPECT_EQ((ComputeSPRTNumTrials<4>(sprt, true, 3, 100, 0.99, 3.0, 1000)),
            std::numeric_limits<uint64_t>::max());
  const uint64_t plain = ComputeNumTrials<4>(50, 100, 0.99, 3.0);
  // p_good is 0.0587, giving 76.84 expected trials; times 3 and rounded up, the bound is 231, well
  // under the cap.
  const uint64_t adaptive =
      ComputeSPRTNumTrials<4>(sprt, true, 50, 100, 0.99, 3.0, 100000);
  EXPECT_GE(adaptive, plain);
  EXPECT_EQ((ComputeSPRTNumTrials<4>(sprt, false, 50, 100, 0.99, 3.0, 10)),
            plain);
  // The plain count wins over a smaller trial cap.
  EXPECT_EQ((ComputeSPRTNumTrials<4>(sprt, true, 50, 100, 0.99, 3.0, 10)),
            plain);
}

}  // namespace
}  // namespace sfmkit
