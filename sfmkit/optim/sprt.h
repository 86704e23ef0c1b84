// Sequential probability ratio test (Wald's SPRT) for the verification of
// VSAC models: points are visited in growing chunks, a likelihood ratio is
// updated point by point and a model is rejected as soon as the ratio shows
// that it is a random ("bad") model.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "sfmkit/optim/random_draw.h"
#include "sfmkit/optim/ransac.h"

namespace sfmkit {

// One test design.
struct SPRTHistoryEntry {
  double epsilon = 0;
  double delta = 0;
  double decision_threshold = 0;
  bool in_use = false;
  // Models verified while this design was the current one.
  uint64_t num_tested_models = 0;
};

// Probability that an earlier design rejects a good model whose inlier
// ratio is `epsilon`: A^-h with h the exponent of the design for epsilon,
// clamped to [0, 1]; 0 for a design that is not in use.
double SPRTGoodModelRejectionProbability(const SPRTHistoryEntry& design,
                                         double epsilon);

// Design state of the test, independent of the point type.
class SPRTState {
 public:
  // Stores the cost model and designs the first test: model_time is the
  // time to estimate the models of one sample in units of one point
  // verification (at least 1), models_per_sample the mean number of models
  // per sample (at least 0.001), delta and epsilon the inlier ratios of a
  // bad and of a good model.
  void Initialize(double model_time, double models_per_sample, double delta,
                  double epsilon, double verification_overhead,
                  uint64_t num_points);

  // Designs a new test for the given ratios and appends it to the history.
  void Update(double epsilon, double delta);

  // Redesigns the test when a new best model raises the good inlier ratio.
  void OnNewBest(uint64_t num_inliers);

  bool IsInUse() const { return enabled && in_use; }

  // Trials after which, with the designs used so far, a good sample has
  // been drawn and accepted with the given confidence; +infinity when the
  // test was never set up.
  double ExpectedNumTrials(double p_good, double confidence) const;

  // Counts one verified model in the current design.
  void CountTestedModel() {
    if (!history.empty()) {
      ++history.back().num_tested_models;
    }
  }

  bool enabled = false;
  bool in_use = false;
  double model_time = 200.0;
  double models_per_sample = 1.0;
  double verification_overhead = 1.25;
  uint64_t num_points = 0;
  double epsilon = 0.0;
  double delta = 0.0;
  double decision_threshold = std::numeric_limits<double>::infinity();
  double divergence = 1.0;
  double inlier_factor = 1.0;
  double outlier_factor = 1.0;
  std::vector<SPRTHistoryEntry> history;
};

// The test with its working copies of the points of one chunk.
template <typename X_t, typename Y_t>
class SPRT : public SPRTState {
 public:
  // Verifies one model over the points in `order` (a permutation of
  // 0 ... N - 1), starting at a random position, in chunks that begin at
  // initial_chunk_size and grow by chunk_growth. residual_fn(X, Y, model,
  // residuals) writes one squared error per point. Returns true when the
  // model is accepted; then *residuals holds the residuals of all points.
  // Otherwise only the visited points' residuals were written.
  template <typename Model, typename ResidualFn>
  bool Verify(const std::vector<X_t>& points1, const std::vector<Y_t>& points2,
              const std::vector<size_t>& order, const Model& model,
              double max_residual, size_t initial_chunk_size,
              double chunk_growth, const ResidualFn& residual_fn,
              std::vector<double>* residuals, size_t* num_inliers,
              size_t* num_tested);

  std::vector<X_t> chunk_points1;
  std::vector<Y_t> chunk_points2;
  std::vector<double> chunk_residuals;
};

// Trial count after a new best model with num_inliers inliers among
// num_points: the plain count of ComputeNumTrials, raised to the count that
// accounts for the SPRT's rejections of good models when the test is
// enabled and `adaptive` is set (bounded by max_trials).
template <size_t kSampleSize>
uint64_t ComputeSPRTNumTrials(const SPRTState& sprt, bool adaptive,
                              uint64_t num_inliers, uint64_t num_points,
                              double confidence, double trial_count_multiplier,
                              uint64_t max_trials);

////////////////////////////////////////////////////////////////////////////////
// Implementation
////////////////////////////////////////////////////////////////////////////////

template <typename X_t, typename Y_t>
template <typename Model, typename ResidualFn>
bool SPRT<X_t, Y_t>::Verify(const std::vector<X_t>& points1,
                            const std::vector<Y_t>& points2,
                            const std::vector<size_t>& order,
                            const Model& model, const double max_residual,
                            const size_t initial_chunk_size,
                            const double chunk_growth,
                            const ResidualFn& residual_fn,
                            std::vector<double>* residuals,
                            size_t* num_inliers, size_t* num_tested) {
  const size_t n = points1.size();
  residuals->resize(n);
  *num_inliers = 0;
  *num_tested = 0;
  CountTestedModel();
  if (n == 0) {
    return true;
  }
  const size_t start = RandomUniformInteger(n - 1);
  size_t chunk = initial_chunk_size < 1 ? 1 : initial_chunk_size;
  double lambda = 1.0;
  size_t pos = 0;
  while (pos < n) {
    const size_t m = std::min(n - pos, chunk);
    chunk_points1.resize(m);
    chunk_points2.resize(m);
    for (size_t k = 0; k < m; ++k) {
      const size_t p = order[(pos + start + k) % n];
      chunk_points1[k] = points1[p];
      chunk_points2[k] = points2[p];
    }
    residual_fn(chunk_points1, chunk_points2, model, &chunk_residuals);
    for (size_t k = 0; k < m; ++k) {
      const double r = chunk_residuals[k];
      (*residuals)[order[(pos + start + k) % n]] = r;
      if (r <= max_residual) {
        ++*num_inliers;
        lambda *= inlier_factor;
      } else {
        lambda *= outlier_factor;
        if (lambda > decision_threshold) {
          *num_tested = pos + k + 1;
          return false;
        }
      }
    }
    pos += m;
    chunk = static_cast<size_t>(std::ceil(chunk * chunk_growth));
  }
  *num_tested = n;
  return true;
}

template <size_t kSampleSize>
uint64_t ComputeSPRTNumTrials(const SPRTState& sprt, const bool adaptive,
                              const uint64_t num_inliers,
                              const uint64_t num_points,
                              const double confidence,
                              const double trial_count_multiplier,
                              const uint64_t max_trials) {
  const uint64_t standard = ComputeNumTrials<kSampleSize>(
      num_inliers, num_points, confidence, trial_count_multiplier);
  if (!adaptive || !sprt.enabled) {
    return standard;
  }
  double p_good = 1.0;
  for (uint64_t i = 0; i < kSampleSize; ++i) {
    p_good *= static_cast<double>(num_inliers - std::min(i, num_inliers)) /
              static_cast<double>(num_points - i);
  }
  const double e =
      sprt.ExpectedNumTrials(p_good, confidence) * trial_count_multiplier;
  if (!std::isfinite(e)) {
    return standard;
  }
  const double ceil_e = std::ceil(e);
  const uint64_t bound =
      ceil_e >= static_cast<double>(max_trials)
          ? max_trials
          : static_cast<uint64_t>(std::max(ceil_e, 0.0));
  return std::max(standard, bound);
}

}  // namespace sfmkit
