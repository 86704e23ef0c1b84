/*
 * Pins sigma-consensus scoring to known numbers, from the special function up to the weights. The
 * incomplete gamma function is compared with closed forms, the shared table is checked at its ends
 * and between samples, and losses and weights are compared with worked values. A scaling law then
 * ties two thresholds together without relying on stored constants.
 */
#include "sfmkit/optim/sigma_consensus.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

// Cases fall on both sides of x = a + 1, where the evaluation changes method: (2, 1.5) takes the
// series, (2, 8) the continued fraction. Zero and negative x must give 0.
TEST(LowerIncompleteGamma, KnownValues) {
  struct Case {
    double a, x, expected;
  };
  // P(1, x) = 1 - e^-x; P(2, x) = 1 - (1 + x) e^-x; P(0.5, x) = erf(sqrt x).
  const Case cases[] = {
      {1.0, 0.5, 1 - std::exp(-0.5)},
      {1.0, 7.0, 1 - std::exp(-7.0)},
      {2.0, 8.0, 1 - 9 * std::exp(-8.0)},
      {2.0, 1.5, 1 - 2.5 * std::exp(-1.5)},
      {0.5, 2.0, std::erf(std::sqrt(2.0))},
      {0.5, 0.1, std::erf(std::sqrt(0.1))},
      {2.5, 0.0, 0.0},
      {1.5, -1.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(LowerIncompleteGamma(c.a, c.x), c.expected, 1e-13)
        << c.a << " " << c.x;
  }
  EXPECT_NEAR(LowerIncompleteGamma(2, 8), 0.996981, 1e-6);
}

TEST(SigmaConsensusTable, ValuesAtTheQuantile) {
  const SigmaConsensusTable& table = GetSigmaConsensusTable();
  EXPECT_NEAR(table.sigma_quantile, 3.6437211935, 1e-9);
  EXPECT_NEAR(table.sigma_quantile_squared, 13.27670413599, 1e-9);
  // The chi-square CDF for 4 degrees of freedom is P(2, x / 2), so putting the squared quantile
  // back must return 0.99.
  EXPECT_NEAR(LowerIncompleteGamma(2, table.sigma_quantile_squared / 2), 0.99,
              1e-14);
  // 8191 intervals over half the squared quantile: 8191 / 6.638352 = 1233.89.
  EXPECT_NEAR(table.lookup_scale, 1233.890567, 1e-6);
  EXPECT_NEAR(table.normalizer, 0.7071067811865475, 1e-15);
  EXPECT_NEAR(table.upper_gamma_at_quantile, 0.0036112606, 1e-9);
  EXPECT_NEAR(table.lower_gamma_at_quantile, 1.3015316073, 1e-9);
  ASSERT_EQ(table.upper_gamma_values.size(), 8192u);
  ASSERT_EQ(table.lower_gamma_values.size(), 8192u);
  EXPECT_NEAR(table.upper_gamma_values[0], std::tgamma(1.5), 1e-15);
  EXPECT_EQ(table.lower_gamma_values[0], 0.0);

  EXPECT_EQ(table.Interpolate(table.upper_gamma_values, -1),
            table.upper_gamma_values[0]);
  EXPECT_EQ(table.Interpolate(table.upper_gamma_values, std::nan("")),
            table.upper_gamma_values[0]);
  // Argument 100 maps far past index 8191, so the last entry is returned; exact equality also ties
  // that entry to the stored value at the quantile.
  EXPECT_EQ(table.Interpolate(table.lower_gamma_values, 100),
            table.lower_gamma_at_quantile);
  // Halfway between two samples.
  const double x = 10.5 / table.lookup_scale;
  EXPECT_NEAR(table.Interpolate(table.lower_gamma_values, x),
              0.5 * (table.lower_gamma_values[10] +
                     table.lower_gamma_values[11]),
              1e-15);
}

TEST(SigmaConsensusScore, WorkedValues) {
  const std::vector<double> residuals = {0, 0.25, 0.5, 1, 2};
  // Residuals 1 and 2 each cost the full 0.2525775 and residual 0 costs nothing, so 0.25 and 0.5
  // account for the remaining 0.426941.
  const VSACScore score1 = ComputeSigmaConsensusScore(residuals, 1.0);
  EXPECT_EQ(score1.num_inliers, 4u);
  EXPECT_NEAR(score1.score, 0.932096, 1e-6);
  const VSACScore score4 = ComputeSigmaConsensusScore(residuals, 4.0);
  EXPECT_EQ(score4.num_inliers, 5u);
  EXPECT_NEAR(score4.score, 1.224281, 1e-6);

  // Outlier loss: a residual beyond the threshold and a NaN.
  EXPECT_NEAR(ComputeSigmaConsensusScore({5.0}, 1.0).score, 0.2525775, 1e-7);
  EXPECT_NEAR(ComputeSigmaConsensusScore({std::nan("")}, 4.0).score,
              0.5051549, 1e-7);
  EXPECT_EQ(ComputeSigmaConsensusScore({std::nan("")}, 4.0).num_inliers, 0u);
  // A residual equal to the threshold is an inlier costing the outlier loss.
  const VSACScore at = ComputeSigmaConsensusScore({1.0}, 1.0);
  EXPECT_EQ(at.num_inliers, 1u);
  EXPECT_NEAR(at.score, 0.2525775, 1e-7);
  EXPECT_EQ(ComputeSigmaConsensusScore({0.0}, 1.0).score, 0.0);

  const VSACScore empty = ComputeSigmaConsensusScore({}, 1.0);
  EXPECT_EQ(empty.num_inliers, 0u);
  EXPECT_EQ(empty.score, 0.0);
  EXPECT_EQ(VSACScore().score, std::numeric_limits<double>::max());
}

TEST(SigmaConsensusWeights, WorkedValuesAndScaling) {
  std::vector<double> weights;
  // The residual equal to the threshold counts as an inlier in the score, yet its weight has
  // already fallen to 0.
  ComputeSigmaConsensusWeights({0, 0.25, 0.5, 1, 2}, 1.0, &weights);
  const std::vector<double> expected = {2.274059, 0.778416, 0.183327, 0, 0};
  ASSERT_EQ(weights.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(weights[i], expected[i], 1e-6) << i;
  }
  // The vector still holds five weights from the call above, so empty input has to clear it.
  ComputeSigmaConsensusWeights({}, 1.0, &weights);
  EXPECT_TRUE(weights.empty());

  // Scaling residuals and threshold by s scales losses by sqrt(s) and
  // weights by 1 / sqrt(s).
  const std::vector<double> residuals = {0.1, 0.3, 0.7, 1.5};
  // Here s = 4, so losses double and weights halve; 1.5 and 6.0 exceed their thresholds, which
  // puts the outlier loss under the same law.
  const std::vector<double> scaled = {0.4, 1.2, 2.8, 6.0};
  EXPECT_NEAR(ComputeSigmaConsensusScore(scaled, 4.0).score,
              2 * ComputeSigmaConsensusScore(residuals, 1.0).score, 1e-12);
  std::vector<double> w1, w4;
  ComputeSigmaConsensusWeights(residuals, 1.0, &w1);
  ComputeSigmaConsensusWeights(scaled, 4.0, &w4);
  for (size_t i = 0; i < w1.size(); ++i) {
    EXPECT_NEAR(w4[i], 0.5 * w1[i], 1e-12);
  }
}

}  // namespace
}  // namespace sfmkit
