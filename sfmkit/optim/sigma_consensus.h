// Sigma-consensus scoring: a model's loss marginalised over noise levels up
// to the one implied by the inlier threshold, with weights for re-fitting.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

namespace sfmkit {

// Score of a VSAC model: inlier count and total loss, lower loss is better.
// The default is the empty score that stands for "no model".
struct VSACScore {
  size_t num_inliers = 0;
  double score = std::numeric_limits<double>::max();
};

// Regularised lower incomplete gamma function P(a, x) for a > 0 (power
// series below a + 1, continued fraction above, 512 steps at most).
double LowerIncompleteGamma(double a, double x);

// Incomplete-gamma values for four degrees of freedom, sampled at 8192
// equally spaced points from 0 to k^2 / 2 where k^2 is the 0.99 quantile of
// the chi-square distribution with 4 degrees of freedom.
struct SigmaConsensusTable {
  static constexpr int kNumValues = 8192;

  double sigma_quantile = 0;
  double sigma_quantile_squared = 0;
  double half_sigma_quantile_squared = 0;
  double lookup_scale = 0;
  double normalizer = 0;
  double upper_gamma_at_quantile = 0;
  double lower_gamma_at_quantile = 0;
  // Gamma(1.5, x_i), not regularised.
  std::vector<double> upper_gamma_values;
  // gamma(2.5, x_i), not regularised.
  std::vector<double> lower_gamma_values;

  // Linear interpolation of one of the two sequences at gamma argument x;
  // the first entry for x <= 0 or NaN, the last for x beyond the range.
  double Interpolate(const std::vector<double>& values, const double x) const {
    const double y = x * lookup_scale;
    if (!(y > 0)) {
      return values[0];
    }
    const int last = kNumValues - 1;
    if (y >= last) {
      return values[last];
    }
    const int i = static_cast<int>(y);
    return (y - i) * (values[i + 1] - values[i]) + values[i];
  }
};

// Builds a new table (the shared one is obtained with GetSigmaConsensusTable).
SigmaConsensusTable BuildSigmaConsensusTable();

// The process-wide table, built once on first use.
const SigmaConsensusTable& GetSigmaConsensusTable();

// Scores squared residuals against the squared threshold (> 0): residuals
// at most the threshold are inliers; every other residual, NaN included,
// costs the constant outlier loss. An empty list scores {0, 0}.
VSACScore ComputeSigmaConsensusScore(const std::vector<double>& residuals,
                                     double squared_threshold);

// One re-fitting weight per residual, 0 beyond the squared threshold.
void ComputeSigmaConsensusWeights(const std::vector<double>& residuals,
                                  double squared_threshold,
                                  std::vector<double>* weights);

}  // namespace sfmkit
