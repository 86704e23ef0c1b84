// Options, result record and trial-count rule shared by the robust
// estimators, and the plain random-sample consensus estimator.
//
// A model estimator driven by these templates is a type that supplies
//   using X_t = ...;  using Y_t = ...;  using M_t = ...;
//   static constexpr size_t kMinNumSamples = ...;  // minimal sample size
//   void Estimate(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
//                 std::vector<M_t>* models);
//   void Residuals(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
//                  const M_t& model, std::vector<double>* residuals);
// Both may be static or const. Sample i is (X[i], Y[i]). Estimate gets at
// least kMinNumSamples samples, empties *models and appends zero or more
// candidates (none for a degenerate sample). Residuals resizes *residuals to
// X.size() and writes one non-negative squared error per sample (the largest
// finite double where the error is undefined). A sample is an inlier when its
// residual is at most max_error * max_error. Failures of the estimators pass
// through the robust estimators unchanged.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "sfmkit/optim/random_sampler.h"
#include "sfmkit/optim/support_measurement.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

struct RANSACOptions {
  // Inlier threshold before squaring; the default fails Check, so every user
  // sets it.
  double max_error = 0.0;
  // Smallest inlier ratio the caller wants to find; caps max_num_trials when
  // a robust estimator is constructed.
  double min_inlier_ratio = 0.1;
  // Probability that at least one minimal sample contained inliers only.
  double confidence = 0.99;
  // Factor applied to every computed trial count.
  double trial_count_multiplier = 3.0;
  // Trials that always run before the adaptive stop may end the loop.
  int min_num_trials = 0;
  // Hard bound on the number of trials.
  int max_num_trials = std::numeric_limits<int>::max();
  // -1 leaves the calling thread's generator alone; VSAC reseeds it with any
  // other value. LO-RANSAC never reseeds.
  int random_seed = -1;
  // Thread count VSAC makes its shared state safe for (-1: hardware).
  int num_threads = 1;

  // Throws std::invalid_argument on the first broken condition.
  void Check() const;
};

template <typename Model, typename Support>
struct RANSACReport {
  // A model with at least kMinNumSamples inliers was found.
  bool success = false;
  uint64_t num_trials = 0;
  Support support;
  // One byte per sample, 1 for an inlier of the model; filled on success.
  std::vector<char> inlier_mask;
  // The best model; written whenever one exists, read only on success.
  Model model{};
};

// Number of trials needed so that, with `confidence`, at least one sample of
// kMinNumSamples drawn without replacement from num_samples samples, of which
// num_inliers are inliers, contained inliers only; times the multiplier.
// Returns the largest uint64_t for confidence >= 1 or a vanishing all-inlier
// probability, and 1 when every sample is an inlier.
template <size_t kMinNumSamples>
uint64_t ComputeNumTrials(uint64_t num_inliers, uint64_t num_samples,
                          double confidence, double trial_count_multiplier);

// Runs Check on the options and lowers max_num_trials to the trial count for
// an inlier ratio of min_inlier_ratio, as every robust estimator does with
// its own copy of the options when it is constructed.
template <size_t kMinNumSamples>
void ApplyConstructionTrialBound(RANSACOptions* options);

// Random-sample consensus without local optimisation.
template <typename Estimator, typename SupportMeasurer = InlierSupportMeasurer,
          typename Sampler = RandomSampler>
class RANSAC {
 public:
  using Support = typename SupportMeasurer::Support;
  using Report = RANSACReport<typename Estimator::M_t, Support>;

  explicit RANSAC(const RANSACOptions& options);
  RANSAC(const RANSACOptions& options, Sampler sampler);
  RANSAC(const RANSACOptions& options, SupportMeasurer support_measurer,
         Sampler sampler);
  RANSAC(const RANSACOptions& options, Estimator estimator,
         SupportMeasurer support_measurer, Sampler sampler);

  // Robustly fits a model to the samples (X[i], Y[i]); throws when X and Y
  // differ in length. Fewer than kMinNumSamples samples give an unsuccessful
  // report after no trial.
  Report Estimate(const std::vector<typename Estimator::X_t>& X,
                  const std::vector<typename Estimator::Y_t>& Y);

  static uint64_t ComputeNumTrials(uint64_t num_inliers, uint64_t num_samples,
                                   double confidence,
                                   double trial_count_multiplier) {
    return sfmkit::ComputeNumTrials<Estimator::kMinNumSamples>(
        num_inliers, num_samples, confidence, trial_count_multiplier);
  }

  // The options after the construction bound.
  const RANSACOptions& options() const { return options_; }

  Estimator estimator;
  SupportMeasurer support_measurer;
  Sampler sampler;

 protected:
  RANSACOptions options_;
};

////////////////////////////////////////////////////////////////////////////////
// Implementation
////////////////////////////////////////////////////////////////////////////////

template <size_t kMinNumSamples>
uint64_t ComputeNumTrials(const uint64_t num_inliers,
                          const uint64_t num_samples, const double confidence,
                          const double trial_count_multiplier) {
  constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();
  const double nom = 1.0 - confidence;
  if (nom <= 0.0) {
    return kUnbounded;
  }
  // Probability of an all-inlier sample without replacement. The factors are
  // multiplied in the order 1, 0, 2, 3, ..., which fixes the rounding.
  const auto factor = [&](const uint64_t i) {
    return static_cast<double>(num_inliers - i) /
           static_cast<double>(num_samples - i);
  };
  double p = 0.0;
  if (num_inliers >= kMinNumSamples) {
    if constexpr (kMinNumSamples == 1) {
      p = factor(0);
    } else if constexpr (kMinNumSamples >= 2) {
      p = factor(1) * factor(0);
      for (uint64_t i = 2; i < kMinNumSamples; ++i) {
        p *= factor(i);
      }
    }
  }
  // With fewer inliers than the sample size one factor is exactly zero (the
  // unsigned difference would wrap, so p stays 0 above).
  const double denom = 1.0 - p;
  if (denom <= 0.0) {
    return 1;
  }
  if (denom == 1.0) {
    return kUnbounded;
  }
  return static_cast<uint64_t>(
      std::ceil(std::log(nom) / std::log(denom) * trial_count_multiplier));
}

template <size_t kMinNumSamples>
void ApplyConstructionTrialBound(RANSACOptions* options) {
  options->Check();
  const uint64_t min_num_inliers =
      static_cast<uint64_t>(options->min_inlier_ratio * 100000.0);
  const uint64_t bound = ComputeNumTrials<kMinNumSamples>(
      min_num_inliers, 100000, options->confidence,
      options->trial_count_multiplier);
  const uint64_t current =
      static_cast<uint64_t>(static_cast<int64_t>(options->max_num_trials));
  if (bound < current) {
    // A negative max_num_trials counts as unbounded; a bound beyond the int
    // range then stays at the largest int instead of wrapping.
    options->max_num_trials = static_cast<int>(std::min<uint64_t>(
        bound, static_cast<uint64_t>(std::numeric_limits<int>::max())));
  }
}

template <typename Estimator, typename SupportMeasurer, typename Sampler>
RANSAC<Estimator, SupportMeasurer, Sampler>::RANSAC(
    const RANSACOptions& options)
    : RANSAC(options, Estimator(), SupportMeasurer(),
             Sampler(Estimator::kMinNumSamples)) {}

template <typename Estimator, typename SupportMeasurer, typename Sampler>
RANSAC<Estimator, SupportMeasurer, Sampler>::RANSAC(
    const RANSACOptions& options, Sampler sampler)
    : RANSAC(options, Estimator(), SupportMeasurer(), std::move(sampler)) {}

template <typename Estimator, typename SupportMeasurer, typename Sampler>
RANSAC<Estimator, SupportMeasurer, Sampler>::RANSAC(
    const RANSACOptions& options, SupportMeasurer support_measurer,
    Sampler sampler)
    : RANSAC(options, Estimator(), std::move(support_measurer),
             std::move(sampler)) {}

template <typename Estimator, typename SupportMeasurer, typename Sampler>
RANSAC<Estimator, SupportMeasurer, Sampler>::RANSAC(
    const RANSACOptions& options, Estimator estimator,
    SupportMeasurer support_measurer, Sampler sampler)
    : estimator(std::move(estimator)),
      support_measurer(std::move(support_measurer)),
      sampler(std::move(sampler)),
      options_(options) {
  ApplyConstructionTrialBound<Estimator::kMinNumSamples>(&options_);
}

template <typename Estimator, typename SupportMeasurer, typename Sampler>
typename RANSAC<Estimator, SupportMeasurer, Sampler>::Report
RANSAC<Estimator, SupportMeasurer, Sampler>::Estimate(
    const std::vector<typename Estimator::X_t>& X,
    const std::vector<typename Estimator::Y_t>& Y) {
  THROW_CHECK_EQ(X.size(), Y.size());
  constexpr size_t kMinNumSamples = Estimator::kMinNumSamples;

  const size_t num_samples = X.size();
  Report report;
  if (num_samples < kMinNumSamples) {
    return report;
  }

  Support best_support;
  bool has_best_model = false;
  typename Estimator::M_t best_model{};
  bool abort = false;

  const double max_residual = options_.max_error * options_.max_error;

  std::vector<double> residuals;
  std::vector<typename Estimator::X_t> X_rand(kMinNumSamples);
  std::vector<typename Estimator::Y_t> Y_rand(kMinNumSamples);
  std::vector<typename Estimator::M_t> sample_models;

  sampler.Initialize(num_samples);
  const uint64_t max_trials = std::min<uint64_t>(
      sampler.MaxNumSamples(),
      static_cast<uint64_t>(static_cast<int64_t>(options_.max_num_trials)));
  uint64_t dyn_max_trials = max_trials;
  // A negative minimum becomes a huge unsigned count: no adaptive stop.
  const uint64_t min_trials =
      static_cast<uint64_t>(static_cast<int64_t>(options_.min_num_trials));

  report.num_trials = 0;
  while (report.num_trials < max_trials) {
    sampler.SampleXY(X, Y, &X_rand, &Y_rand);
    estimator.Estimate(X_rand, Y_rand, &sample_models);
    for (const auto& sample_model : sample_models) {
      estimator.Residuals(X, Y, sample_model, &residuals);
      THROW_CHECK_EQ(residuals.size(), num_samples);
      const Support support =
          support_measurer.MeasureSupport(residuals, max_residual);
      if (support_measurer.IsBetter(support, best_support)) {
        best_support = support;
        best_model = sample_model;
        has_best_model = true;
        dyn_max_trials = ComputeNumTrials(best_support.num_inliers,
                                          num_samples, options_.confidence,
                                          options_.trial_count_multiplier);
      }
      if (report.num_trials >= dyn_max_trials &&
          report.num_trials >= min_trials) {
        abort = true;
        break;
      }
    }
    // The stopping trial is counted here and once more below.
    ++report.num_trials;
    if (report.num_trials >= max_trials) {
      break;
    }
    if (abort) {
      ++report.num_trials;
      break;
    }
  }

  if (has_best_model) {
    report.support = best_support;
    report.model = best_model;
  }
  if (!has_best_model || best_support.num_inliers < kMinNumSamples) {
    return report;
  }

  report.success = true;
  estimator.Residuals(X, Y, report.model, &residuals);
  THROW_CHECK_EQ(residuals.size(), num_samples);
  report.inlier_mask.resize(num_samples);
  for (size_t i = 0; i < num_samples; ++i) {
    report.inlier_mask[i] = residuals[i] <= max_residual ? 1 : 0;
  }
  return report;
}

}  // namespace sfmkit
