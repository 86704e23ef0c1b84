/*
 * Scores and weights squared residuals by a loss averaged over noise levels up to a maximum
 * derived from the inlier threshold. The incomplete gamma functions this needs are too slow to
 * evaluate per residual, so they are tabulated once on first use and interpolated afterwards. The
 * score and the weights read the same table and scale it alike, which keeps them consistent: up to
 * interpolation, a weight is twice the derivative of the loss with respect to the squared
 * residual.
 */
#include "sfmkit/optim/sigma_consensus.h"

#include <cmath>

namespace sfmkit {
namespace {

constexpr double kTolerance = 1e-14;
constexpr double kFloor = 1e-290;
// Caps both expansions; if it is reached, the value so far is returned without an error.
constexpr int kMaxSteps = 512;

}  // namespace

// Returns the regularised function P(a, x), between 0 and 1, for a > 0. The series converges
// quickly for small x and the continued fraction for large x, hence the switch at a + 1. For a = 2
// and x = 1 the series sums to 0.71828, and the prefactor exp(-1) turns it into 0.26424.
double LowerIncompleteGamma(const double a, const double x) {
  if (x <= 0) {
    return 0;
  }
  // Kept as a logarithm so that large powers and gamma values do not overflow before they cancel.
  const double log_prefactor = a * std::log(x) - x - std::lgamma(a);
  if (x < a + 1) {
    double term = 1.0 / a;
    double sum = term;
    for (int m = 1; m <= kMaxSteps; ++m) {
      term = term * x / (a + m);
      sum += term;
      if (std::abs(sum) * kTolerance > std::abs(term)) {
        break;
      }
    }
    return sum * std::exp(log_prefactor);
  }
  // Modified Lentz evaluation of the continued fraction of the upper part.
  double b = x + 1 - a;
  // Stands in for the infinite starting value of the method. The kFloor checks below likewise
  // replace a vanishing c or d, which would otherwise cause a division by zero.
  double c = 1.0 / kFloor;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i <= kMaxSteps; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::abs(d) < kFloor) {
      d = kFloor;
    }
    c = b + an / c;
    if (std::abs(c) < kFloor) {
      c = kFloor;
    }
    d = 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::abs(delta - 1) < kTolerance) {
      break;
    }
  }
  return 1 - std::exp(log_prefactor) * h;
}

SigmaConsensusTable BuildSigmaConsensusTable() {
  SigmaConsensusTable table;
  // 0.99 quantile of chi-square with 4 degrees of freedom, whose
  // distribution function is P(2, q / 2).
  double upper = 1;
  // Doubling finds an upper end for the bisection: 8 gives 0.908 and 16 gives 0.997, so it stops
  // at 16. The quantile is then about 13.28.
  while (LowerIncompleteGamma(2, upper * 0.5) < 0.99) {
    upper *= 2;
  }
  double lower = 0;
  // Far more halvings than a double can resolve; the surplus steps leave the bracket unchanged.
  for (int i = 0; i < 128; ++i) {
    const double mid = (lower + upper) * 0.5;
    if (LowerIncompleteGamma(2, mid * 0.5) < 0.99) {
      lower = mid;
    } else {
      upper = mid;
    }
  }
  const double quantile = (lower + upper) * 0.5;
  table.sigma_quantile = std::sqrt(quantile);
  table.sigma_quantile_squared = table.sigma_quantile * table.sigma_quantile;
  table.half_sigma_quantile_squared = table.sigma_quantile_squared * 0.5;
  const int last = SigmaConsensusTable::kNumValues - 1;
  // Turns an argument in 0 ... half_sigma_quantile_squared into a position in 0 ... last.
  table.lookup_scale = last / table.half_sigma_quantile_squared;
  table.normalizer = 1.0 / (std::tgamma(2.0) * std::sqrt(2.0));
  table.upper_gamma_values.resize(SigmaConsensusTable::kNumValues);
  table.lower_gamma_values.resize(SigmaConsensusTable::kNumValues);
  const double gamma_15 = std::tgamma(1.5);
  const double gamma_25 = std::tgamma(2.5);
  for (int i = 0; i <= last; ++i) {
    const double x = i * table.half_sigma_quantile_squared / last;
    // The table holds unnormalised values, so P and 1 - P are multiplied by the complete gamma
    // function.
    table.upper_gamma_values[i] =
        gamma_15 * (1 - LowerIncompleteGamma(1.5, x));
    table.lower_gamma_values[i] = LowerIncompleteGamma(2.5, x) * gamma_25;
  }
  // Taken from the table instead of recomputed, so the difference to the last entry is exactly 0
  // at the threshold.
  table.upper_gamma_at_quantile = table.upper_gamma_values[last];
  table.lower_gamma_at_quantile = table.lower_gamma_values[last];
  return table;
}

const SigmaConsensusTable& GetSigmaConsensusTable() {
  // Thread-safe one-time construction; a failed construction is retried by
  // the next caller.
  static const SigmaConsensusTable table = BuildSigmaConsensusTable();
  return table;
}

// Adds up losses, so a smaller score is a better fit. The residuals are already squared, and
// squared_threshold must be positive because norm divides by its root.
VSACScore ComputeSigmaConsensusScore(const std::vector<double>& residuals,
                                     const double squared_threshold) {
  const SigmaConsensusTable& table = GetSigmaConsensusTable();
  // The largest noise level is the one whose 0.99 quantile falls on the threshold.
  const double max_sigma_sq = squared_threshold / table.sigma_quantile_squared;
  const double max_sigma = std::sqrt(max_sigma_sq);
  const double norm = table.normalizer / max_sigma;
  // Equals the inlier formula at the threshold, where the upper term vanishes, so the loss has no
  // jump there. A residual of 0 costs 0.
  const double outlier_loss =
      norm * max_sigma_sq * table.lower_gamma_at_quantile;
  const double inv_two_sigma_sq = 0.5 / max_sigma_sq;
  VSACScore score;
  score.num_inliers = 0;
  double sum = 0;
  const double* const upper = table.upper_gamma_values.data();
  const double* const lower = table.lower_gamma_values.data();
  constexpr int kLast = SigmaConsensusTable::kNumValues - 1;
  for (const double r2 : residuals) {
    // A NaN residual fails this comparison and is charged as an outlier.
    if (r2 <= squared_threshold) {
      ++score.num_inliers;
      // Both sequences interpolated at one position, as Interpolate does.
      const double y = r2 * inv_two_sigma_sq * table.lookup_scale;
      double upper_value, lower_value;
      if (!(y > 0)) {
        upper_value = upper[0];
        lower_value = lower[0];
      } else if (y >= kLast) {
        upper_value = upper[kLast];
        lower_value = lower[kLast];
      } else {
        // A position of 2.25 gives i = 2 and t = 0.25, a quarter of the way from entry 2 to entry
        // 3.
        const int i = static_cast<int>(y);
        const double t = y - i;
        upper_value = t * (upper[i + 1] - upper[i]) + upper[i];
        lower_value = t * (lower[i + 1] - lower[i]) + lower[i];
      }
      sum += ((upper_value - table.upper_gamma_at_quantile) * (r2 * 0.5) +
              lower_value * max_sigma_sq) *
             norm;
    } else {
      sum += outlier_loss;
    }
  }
  score.score = sum;
  return score;
}

// Overwrites weights with one entry per residual. They fall from their largest value at residual 0
// to 0 at the threshold and stay 0 beyond it, so outliers drop out of a weighted fit.
void ComputeSigmaConsensusWeights(const std::vector<double>& residuals,
                                  const double squared_threshold,
                                  std::vector<double>* weights) {
  const SigmaConsensusTable& table = GetSigmaConsensusTable();
  const double max_sigma_sq = squared_threshold / table.sigma_quantile_squared;
  const double norm = table.normalizer / std::sqrt(max_sigma_sq);
  const double inv_two_sigma_sq = 0.5 / max_sigma_sq;
  weights->resize(residuals.size());
  for (size_t i = 0; i < residuals.size(); ++i) {
    const double r2 = residuals[i];
    (*weights)[i] = r2 <= squared_threshold
                        ? (table.Interpolate(table.upper_gamma_values,
                                             r2 * inv_two_sigma_sq) -
                           table.upper_gamma_at_quantile) *
                              norm
                        : 0.0;
  }
}

}  // namespace sfmkit
