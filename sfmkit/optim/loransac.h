// Locally optimised random-sample consensus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "sfmkit/optim/random_sampler.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/optim/support_measurement.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

// RANSAC in which every new best model that has more inliers than a minimal
// sample, and at least the local estimator's kMinNumSamples, is re-fitted to
// its inliers with the local estimator, up to kMaxNumLocalIterations times
// while the inlier count keeps growing. The local estimator has the same
// sample and model types as the estimator.
template <typename Estimator, typename LocalEstimator,
          typename SupportMeasurer = InlierSupportMeasurer,
          typename Sampler = RandomSampler>
class LORANSAC : public RANSAC<Estimator, SupportMeasurer, Sampler> {
 public:
  using Base = RANSAC<Estimator, SupportMeasurer, Sampler>;
  using typename Base::Report;
  using typename Base::Support;

  static constexpr int kMaxNumLocalIterations = 10;

  explicit LORANSAC(const RANSACOptions& options);
  LORANSAC(const RANSACOptions& options, Sampler sampler);
  LORANSAC(const RANSACOptions& options, SupportMeasurer support_measurer,
           Sampler sampler);
  LORANSAC(const RANSACOptions& options, Estimator estimator,
           LocalEstimator local_estimator, SupportMeasurer support_measurer,
           Sampler sampler);

  // Robustly fits a model to the samples (X[i], Y[i]); throws when X and Y
  // differ in length. Never seeds the random generator. The inlier mask of a
  // successful report comes from the residuals of the estimator (minimal or
  // local) whose model is the best.
  Report Estimate(const std::vector<typename Estimator::X_t>& X,
                  const std::vector<typename Estimator::Y_t>& Y);

  using Base::estimator;
  using Base::sampler;
  using Base::support_measurer;

  LocalEstimator local_estimator;

 private:
  using Base::options_;
};

////////////////////////////////////////////////////////////////////////////////
// Implementation
////////////////////////////////////////////////////////////////////////////////

template <typename Estimator, typename LocalEstimator,
          typename SupportMeasurer, typename Sampler>
LORANSAC<Estimator, LocalEstimator, SupportMeasurer, Sampler>::LORANSAC(
    const RANSACOptions& options)
    : LORANSAC(options, Estimator(), LocalEstimator(), SupportMeasurer(),
               Sampler(Estimator::kMinNumSamples)) {}

template <typename Estimator, typename LocalEstimator,
          typename SupportMeasurer, typename Sampler>
LORANSAC<Estimator, LocalEstimator, SupportMeasurer, Sampler>::LORANSAC(
    const RANSACOptions& options, Sampler sampler)
    : LORANSAC(options, Estimator(), LocalEstimator(), SupportMeasurer(),
               std::move(sampler)) {}

template <typename Estimator, typename LocalEstimator,
          typename SupportMeasurer, typename Sampler>
LORANSAC<Estimator, LocalEstimator, SupportMeasurer, Sampler>::LORANSAC(
    const RANSACOptions& options, SupportMeasurer support_measurer,
    Sampler sampler)
    : LORANSAC(options, Estimator(), LocalEstimator(),
               std::move(support_measurer), std::move(sampler)) {}

template <typename Estimator, typename LocalEstimator,
          typename SupportMeasurer, typename Sampler>
LORANSAC<Estimator, LocalEstimator, SupportMeasurer, Sampler>::LORANSAC(
    const RANSACOptions& options, Estimator estimator,
    LocalEstimator local_estimator, SupportMeasurer support_measurer,
    Sampler sampler)
    : Base(options, std::move(estimator), std::move(support_measurer),
           std::move(sampler)),
      local_estimator(std::move(local_estimator)) {}

template <typename Estimator, typename LocalEstimator,
          typename SupportMeasurer, typename Sampler>
typename LORANSAC<Estimator, LocalEstimator, SupportMeasurer,
                  Sampler>::Report
LORANSAC<Estimator, LocalEstimator, SupportMeasurer, Sampler>::Estimate(
    const std::vector<typename Estimator::X_t>& X,
    const std::vector<typename Estimator::Y_t>& Y) {
  THROW_CHECK_EQ(X.size(), Y.size());
  constexpr size_t kMinNumSamples = Estimator::kMinNumSamples;
  constexpr size_t kLocalMinNumSamples = LocalEstimator::kMinNumSamples;

  const size_t num_samples = X.size();
  Report report;
  if (num_samples < kMinNumSamples) {
    return report;
  }

  Support best_support;
  bool has_best_model = false;
  // Whether the best model came from the local estimator, whose residuals
  // then give the final mask.
  bool best_model_is_local = false;
  typename Estimator::M_t best_model{};
  bool abort = false;

  const double max_residual = options_.max_error * options_.max_error;

  std::vector<double> residuals;
  std::vector<double> best_local_residuals;

  std::vector<typename Estimator::X_t> X_rand(kMinNumSamples);
  std::vector<typename Estimator::Y_t> Y_rand(kMinNumSamples);
  std::vector<typename Estimator::X_t> X_inlier;
  std::vector<typename Estimator::Y_t> Y_inlier;

  std::vector<typename Estimator::M_t> sample_models;
  std::vector<typename LocalEstimator::M_t> local_models;

  sampler.Initialize(num_samples);
  const uint64_t max_trials = std::min<uint64_t>(
      sampler.MaxNumSamples(),
      static_cast<uint64_t>(static_cast<int64_t>(options_.max_num_trials)));
  uint64_t dyn_max_trials = max_trials;
  // A negative minimum becomes a huge unsigned count: no adaptive stop.
  const uint64_t min_trials =
      static_cast<uint64_t>(static_cast<int64_t>(options_.min_num_trials));

  // Re-fits the best model to the inliers of `residuals` (which hold the
  // residuals of the current best model on entry).
  const auto local_optimization = [&]() {
    for (int iter = 0; iter < kMaxNumLocalIterations; ++iter) {
      X_inlier.clear();
      Y_inlier.clear();
      X_inlier.reserve(num_samples);
      Y_inlier.reserve(num_samples);
      for (size_t j = 0; j < num_samples; ++j) {
        if (residuals[j] <= max_residual) {
          X_inlier.push_back(X[j]);
          Y_inlier.push_back(Y[j]);
        }
      }
      local_estimator.Estimate(X_inlier, Y_inlier, &local_models);
      if (local_models.empty()) {
        return;
      }
      const size_t prev_best_num_inliers = best_support.num_inliers;
      for (const auto& local_model : local_models) {
        local_estimator.Residuals(X, Y, local_model, &residuals);
        THROW_CHECK_EQ(residuals.size(), num_samples);
        const Support local_support =
            support_measurer.MeasureSupport(residuals, max_residual);
        if (support_measurer.IsBetter(local_support, best_support)) {
          best_support = local_support;
          best_model = local_model;
          best_model_is_local = true;
          // Set the best model's residuals aside without copying.
          std::swap(residuals, best_local_residuals);
        }
      }
      // A round that only lowers the residual sum ends the refinement; its
      // better model stays the best.
      if (best_support.num_inliers <= prev_best_num_inliers) {
        return;
      }
      std::swap(residuals, best_local_residuals);
    }
  };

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
        best_model_is_local = false;
        has_best_model = true;
        if (support.num_inliers > kMinNumSamples &&
            support.num_inliers >= kLocalMinNumSamples) {
          local_optimization();
        }
        dyn_max_trials = Base::ComputeNumTrials(
            best_support.num_inliers, num_samples, options_.confidence,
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
  if (best_model_is_local) {
    local_estimator.Residuals(X, Y, report.model, &residuals);
  } else {
    estimator.Residuals(X, Y, report.model, &residuals);
  }
  THROW_CHECK_EQ(residuals.size(), num_samples);
  report.inlier_mask.resize(num_samples);
  for (size_t i = 0; i < num_samples; ++i) {
    report.inlier_mask[i] = residuals[i] <= max_residual ? 1 : 0;
  }
  return report;
}

}  // namespace sfmkit
