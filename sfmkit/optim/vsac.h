// VSAC: adaptive robust estimation with an adaptation phase, sequential
// verification (SPRT), sigma-consensus scoring, local optimisation, an
// optional degeneracy test and a verdict on whether the final model could
// be random.
//
// VSAC is a template over a model estimator ("instance") that supplies
//   using X_t = ...;  using Y_t = ...;  using M_t = ...;
//   static constexpr size_t kMinNumSamples = ...;
//   void Estimate(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
//                 std::vector<M_t>* models) const;
//   void Residuals(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
//                  const M_t& model, std::vector<double>* residuals) const;
//   // Weighted re-fit for local optimisation; start_model is the current
//   // refined model (for refinements that start from one). Appends zero or
//   // more models to the emptied list.
//   void EstimateWeighted(const std::vector<X_t>& X,
//                         const std::vector<Y_t>& Y,
//                         const std::vector<double>& weights,
//                         const M_t& start_model,
//                         std::vector<M_t>* models) const;
// and optionally
//   static constexpr size_t kMinNumLocalSamples;  // smallest inlier count for
//       // local optimisation and the final refinement (default
//       // kMinNumSamples)
//   void LocalResiduals(X, Y, model, residuals) const;  // residuals of models
//       // found by local optimisation (default Residuals)
//   bool CheckSample(X, Y, const std::vector<size_t>& sample) const;
//       // false skips a minimal sample before estimation
//   bool CheckModel(X, Y, const std::vector<size_t>& sample,
//                   const M_t& model) const;  // false drops a model untested
//   size_t CountIndependentInliers(X, Y, const M_t& model,
//                                  const std::vector<size_t>& sample,
//                                  std::vector<size_t>* inliers) const;
//       // default: the closeness count with the member
//       // `double independence_distance` (0 when absent)
//   bool RecoverIfSampleDegenerate(X, Y, const std::vector<size_t>& sample,
//                                  const M_t& model, const VSACScore& score,
//                                  double max_residual, M_t* out_model,
//                                  VSACScore* out_score);
//   bool RecoverIfInliersDegenerate(X, Y, const M_t& model,
//                                   const VSACScore& score,
//                                   const std::vector<char>& inlier_mask,
//                                   double max_residual, M_t* out_model,
//                                   VSACScore* out_score);
//       // degeneracy test and repair (run when check_degeneracy is set);
//       // true means degenerate; the out score is the empty score when no
//       // replacement was found. The search works on a copy of the
//       // estimator, the final test on the estimator itself.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "sfmkit/math/random.h"
#include "sfmkit/optim/random_draw.h"
#include "sfmkit/optim/random_sampler.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/optim/sigma_consensus.h"
#include "sfmkit/optim/sprt.h"
#include "sfmkit/optim/vsac_options.h"
#include "sfmkit/optim/vsac_randomness.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/threading.h"

namespace sfmkit {

// Result of VSAC::Estimate. When the best model has fewer than kMinNumSamples inliers, support and
// model are still filled in, but success stays false and inlier_mask stays empty. The status,
// independent count, mean and probability of the non-randomness verdict keep their defaults unless
// the check is enabled, the run succeeded and a positive random inlier mean was estimated.
template <typename Model>
struct VSACReport {
  bool success = false;
  // Trials started, including those whose sample CheckSample refused.
  uint64_t num_trials = 0;
  VSACScore support;
  // One entry per input point, 1 where the residual is at most max_error squared.
  std::vector<char> inlier_mask;
  Model model{};
  // 0: not decided, 1: the model may be random, 2: it is non-random.
  int non_random_status = 0;
  size_t num_independent_inliers = 0;
  // Expected inlier count of a random model used by the verdict.
  double random_inlier_mean = 0;
  // Chance that the best of num_tested_models random models has no more independent inliers than
  // this model, with inlier counts taken as Poisson distributed.
  double non_random_probability = 0;
  // Largest upper bound on a random model's inlier count.
  size_t random_inlier_bound = 0;
  // Counts models that passed CheckModel, whether or not SPRT rejected them afterwards. The
  // verdict uses it as an exponent.
  size_t num_tested_models = 0;
  size_t num_sprt_rejections = 0;
  // Attempts made by the search, including those given up for too few inliers. The refinement
  // switched on by final_local_optimization is not counted.
  size_t num_local_optimizations = 0;
  // Sample repairs that found a replacement, plus one when the final inlier test calls the model
  // degenerate, with or without a replacement.
  size_t num_degeneracy_repairs = 0;
  bool sprt_used = false;
  double mean_sprt_model_time = 0;
};

// A model kept for the non-randomness test.
template <typename Model>
struct RetainedModel {
  Model model;
  // Point indices of the minimal sample, handed to the independent inlier count. A model from
  // local optimisation carries the sample of the model it was refined from.
  std::vector<size_t> sample;
  // Selects LocalResiduals when the model is evaluated again, so that it is measured the way it
  // was scored.
  bool found_by_lo = false;
};

// Intersection over union of the inlier positions of two masks (over their
// common length); 0 when the union is empty.
double InlierMaskIoU(const std::vector<char>& mask1,
                     const std::vector<char>& mask2);

// Estimate draws minimal samples, scores their models and refines promising ones. The first trials
// can form an adaptation phase, which measures running times and the inlier counts of tested
// models; these set up SPRT and tell when local optimisation is worthwhile. Lower scores are
// better throughout. Estimate changes the sampler and may change the estimator, so calls on one
// object must not overlap.
template <typename Estimator>
class VSAC {
 public:
  using X_t = typename Estimator::X_t;
  using Y_t = typename Estimator::Y_t;
  using M_t = typename Estimator::M_t;
  using Report = VSACReport<M_t>;
  static constexpr size_t kMinNumSamples = Estimator::kMinNumSamples;

  // Takes over the sampler, checks the options and lowers max_num_trials by
  // the construction bound of ComputeNumTrials.
  VSAC(RandomSampler sampler, const RANSACOptions& options,
       Estimator estimator, const VSACOptions& vsac_options);
  VSAC(const RANSACOptions& options, const VSACOptions& vsac_options,
       Estimator estimator = Estimator());

  // Finds the model with the best sigma-consensus score. Throws when X and Y
  // differ in length or the options are invalid. With a random_seed other
  // than -1 the calling thread's generator is reseeded first.
  Report Estimate(const std::vector<X_t>& X, const std::vector<Y_t>& Y);

  const RANSACOptions& options() const { return options_; }
  const VSACOptions& vsac_options() const { return vsac_options_; }

  // Iterated weighted refit of start_model: each iteration weights the
  // inliers of the current residuals with sigma-consensus weights, refits
  // (on at most lo_sample_size random inliers when it is positive) and keeps
  // a refit of strictly lower score. adapt_threshold lets the inlier
  // threshold widen while the score is stable and shrink after a worse
  // refit. *residuals (the start model's residuals) follows the best model.
  // True with a model of strictly lower score in the outputs; otherwise the
  // outputs hold the start model, its score and its residuals.
  bool WeightedLocalOptimization(const std::vector<X_t>& X,
                                 const std::vector<Y_t>& Y,
                                 double max_residual, size_t lo_sample_size,
                                 size_t num_iterations, bool adapt_threshold,
                                 const M_t& start_model,
                                 const VSACScore& start_score,
                                 std::vector<double>* residuals,
                                 M_t* out_model, VSACScore* out_score,
                                 std::vector<double>* out_residuals) const;

  // Supplies the limit on the number of trials in Estimate. The samples themselves are drawn by a
  // second sampler local to the call.
  RandomSampler sampler;
  Estimator estimator;

 private:
  static constexpr size_t MinNumLocalSamples() {
    if constexpr (requires { Estimator::kMinNumLocalSamples; }) {
      return Estimator::kMinNumLocalSamples;
    } else {
      return Estimator::kMinNumSamples;
    }
  }

  // Residuals of a model, with the operation of models found by local
  // optimisation when found_by_lo is set.
  void ComputeModelResiduals(const Estimator& instance,
                             const std::vector<X_t>& X,
                             const std::vector<Y_t>& Y, const M_t& model,
                             bool found_by_lo, std::vector<double>* res) const;

  // Number of inliers that count as independent evidence for the model. The list is passed by
  // pointer and may be altered, so a caller that needs the full inlier set has to store it first.
  size_t CountIndependent(const std::vector<X_t>& X,
                          const std::vector<Y_t>& Y, const M_t& model,
                          const std::vector<size_t>& sample,
                          std::vector<size_t>* inliers) const;

  // A copy whose max_num_trials can be lower than the one the caller passed, because the
  // constructor applies its bound here.
  RANSACOptions options_;
  VSACOptions vsac_options_;
};

////////////////////////////////////////////////////////////////////////////////
// Implementation
////////////////////////////////////////////////////////////////////////////////

template <typename Estimator>
VSAC<Estimator>::VSAC(RandomSampler sampler, const RANSACOptions& options,
                      Estimator estimator, const VSACOptions& vsac_options)
    : sampler(std::move(sampler)),
      estimator(std::move(estimator)),
      options_(options),
      vsac_options_(vsac_options) {
  ApplyConstructionTrialBound<kMinNumSamples>(&options_);
  vsac_options_.Check();
}

template <typename Estimator>
VSAC<Estimator>::VSAC(const RANSACOptions& options,
                      const VSACOptions& vsac_options, Estimator estimator)
    : VSAC(RandomSampler(kMinNumSamples), options, std::move(estimator),
           vsac_options) {}

template <typename Estimator>
void VSAC<Estimator>::ComputeModelResiduals(const Estimator& instance,
                                            const std::vector<X_t>& X,
                                            const std::vector<Y_t>& Y,
                                            const M_t& model,
                                            const bool found_by_lo,
                                            std::vector<double>* res) const {
  // Decided at compile time, so an estimator without LocalResiduals still compiles and uses
  // Residuals for both kinds of model.
  if constexpr (requires { instance.LocalResiduals(X, Y, model, res); }) {
    if (found_by_lo) {
      instance.LocalResiduals(X, Y, model, res);
    } else {
      instance.Residuals(X, Y, model, res);
    }
  } else {
    (void)found_by_lo;
    instance.Residuals(X, Y, model, res);
  }
  const size_t num_samples = X.size();
  // Callers index the result by point number up to X.size(), so a vector of another length has to
  // stop here.
  THROW_CHECK_EQ(res->size(), num_samples);
}

template <typename Estimator>
size_t VSAC<Estimator>::CountIndependent(const std::vector<X_t>& X,
                                         const std::vector<Y_t>& Y,
                                         const M_t& model,
                                         const std::vector<size_t>& sample,
                                         std::vector<size_t>* inliers) const {
  if constexpr (requires {
                  estimator.CountIndependentInliers(X, Y, model, sample,
                                                    inliers);
                }) {
    return estimator.CountIndependentInliers(X, Y, model, sample, inliers);
  } else {
    (void)model;
    double distance = 0;
    if constexpr (requires { estimator.independence_distance; }) {
      distance = estimator.independence_distance;
    }
    return CountIndependentInliers(X, Y, sample, inliers, distance);
  }
}

// A round turns residuals into weights, picks the inliers, refits them and scores the result.
// Scores are computed with max_residual even after theta has moved, which keeps different rounds
// comparable. start_score and *residuals must both belong to start_model, since the score is the
// bar a refit has to beat and the residuals choose the first inliers.
template <typename Estimator>
bool VSAC<Estimator>::WeightedLocalOptimization(
    const std::vector<X_t>& X, const std::vector<Y_t>& Y,
    const double max_residual, const size_t lo_sample_size,
    const size_t num_iterations, const bool adapt_threshold,
    const M_t& start_model, const VSACScore& start_score,
    std::vector<double>* residuals, M_t* out_model, VSACScore* out_score,
    std::vector<double>* out_residuals) const {
  const size_t num_samples = X.size();
  THROW_CHECK_EQ(residuals->size(), num_samples);
  constexpr size_t kMinLocal = MinNumLocalSamples();
  // Absolute difference below which two scores count as unchanged when the threshold is adapted.
  constexpr double kScoreTolerance = 1.1920928955078125e-7;

  *out_model = start_model;
  *out_score = start_score;
  *out_residuals = *residuals;

  // Residuals and max_residual are squared errors, while theta is adapted as a plain distance. A
  // max_residual of 16 gives theta0 = 4 and limits theta to the range from 2 to 8.
  const double theta0 = std::sqrt(max_residual);
  double theta = theta0;
  // Score of the last round that did not shrink the threshold, or the start score. A round close
  // to it counts as stable.
  double reference = start_score.score;
  bool improved = true;
  bool result = false;

  std::vector<double> weights;
  std::vector<size_t> subset;
  std::vector<X_t> X_subset;
  std::vector<Y_t> Y_subset;
  std::vector<double> w_subset;
  std::vector<M_t> models;
  std::vector<double> local_residuals;
  std::vector<double> iteration_residuals;

  for (size_t i = 0; i < num_iterations; ++i) {
    const double theta_sq = theta * theta;
    // The residuals are those of the best model so far. After a failed refit the next round
    // therefore works from the same model, and differs through a changed theta or another random
    // subset.
    ComputeSigmaConsensusWeights(*residuals, theta_sq, &weights);
    subset.clear();
    for (size_t j = 0; j < num_samples; ++j) {
      // A zero weight would add nothing to the refit but would still count towards kMinLocal, so
      // such points are left out even when they lie within the threshold.
      if (theta_sq >= (*residuals)[j] && weights[j] > 0) {
        subset.push_back(j);
      }
    }
    // Leaving the loop is enough, because the outputs already hold the best model found so far.
    if (subset.size() < kMinLocal) {
      break;
    }
    if (lo_sample_size > 0) {
      // With a limit of 50 and 400 inliers, 50 random ones are moved to the front and the rest are
      // cut off. A failed round may then be followed by another, since the next draw can differ.
      if (subset.size() > lo_sample_size) {
        UniformShufflePrefix(static_cast<uint32_t>(lo_sample_size), &subset);
        subset.resize(lo_sample_size);
      } else if (i > 0 && !improved) {
        // The same inliers would be refitted.
        break;
      }
    }
    X_subset.clear();
    Y_subset.clear();
    w_subset.clear();
    for (const size_t j : subset) {
      X_subset.push_back(X[j]);
      Y_subset.push_back(Y[j]);
      w_subset.push_back(weights[j]);
    }
    // *out_model is the best model so far, the starting point for an iterative refit. The list is
    // not cleared here, so EstimateWeighted has to empty it; otherwise models of an earlier round
    // would be scored again.
    estimator.EstimateWeighted(X_subset, Y_subset, w_subset, *out_model,
                               &models);
    if (models.empty()) {
      break;
    }
    bool has_iteration_best = false;
    M_t iteration_model{};
    VSACScore iteration_score;
    // A refit may yield several solutions. The one with the lowest score stands for the round, and
    // the first wins a tie.
    for (const M_t& model : models) {
      ComputeModelResiduals(estimator, X, Y, model, /*found_by_lo=*/true,
                            &local_residuals);
      THROW_CHECK_EQ(local_residuals.size(), num_samples);
      const VSACScore score =
          ComputeSigmaConsensusScore(local_residuals, max_residual);
      if (!has_iteration_best || score.score < iteration_score.score) {
        has_iteration_best = true;
        iteration_model = model;
        iteration_score = score;
        // Keeps the winner's residuals without a copy; local_residuals is filled again for the
        // next model.
        std::swap(iteration_residuals, local_residuals);
      }
    }
    const double s_it = iteration_score.score;
    if (adapt_threshold) {
      // A stable score widens the threshold by 0.1, up to twice theta0, so that more points can
      // join the next refit. This branch goes on to the comparison below, so even a tiny gain is
      // kept.
      if (std::abs(s_it - reference) < kScoreTolerance) {
        theta = std::min(2 * theta0, theta + 0.1);
        reference = s_it;
      } else if (s_it > out_score->score) {
        // A worse refit moves theta towards theta0 / 2, by a larger fraction of the gap as rounds
        // run out. With theta and theta0 at 4 and 10 rounds left, the step is (4 - 2) / 10 and
        // theta becomes 3.8. The model is not considered further.
        theta = std::max(theta0 / 2, theta - (theta - theta0 / 2) /
                                                 static_cast<double>(
                                                     num_iterations - i));
        improved = false;
        continue;
      } else {
        reference = s_it;
      }
    }
    // A tie keeps the earlier model. On a gain *residuals has to move along with the model,
    // because the next round takes its weights from it.
    if (out_score->score > s_it) {
      *out_model = iteration_model;
      *out_score = iteration_score;
      *out_residuals = iteration_residuals;
      *residuals = iteration_residuals;
      result = true;
      improved = true;
    } else {
      improved = false;
    }
  }
  return result;
}

// Runs in stages: set-up, the trial loop, merging of the worker's totals, then the degeneracy
// test, refinement and verdict for the best model. SearchState holds what workers share under the
// mutex or as atomics; Worker holds what one loop needs for itself and is merged when the loop
// ends.
template <typename Estimator>
typename VSAC<Estimator>::Report VSAC<Estimator>::Estimate(
    const std::vector<X_t>& X, const std::vector<Y_t>& Y) {
  THROW_CHECK_EQ(X.size(), Y.size());
  vsac_options_.Check();

  const size_t num_samples = X.size();
  Report report;
  // Not enough points for one sample. The default report is returned before the random generator
  // is touched.
  if (num_samples < kMinNumSamples) {
    return report;
  }
  // Residuals are squared errors, so the limit is squared once: a max_error of 4 becomes 16.
  const double max_residual = options_.max_error * options_.max_error;
  const VSACOptions& vo = vsac_options_;
  constexpr size_t kMinLocal = MinNumLocalSamples();

  // Has to come before MaxNumSamples, which is given no point count of its own.
  sampler.Initialize(num_samples);
  const uint64_t max_trials = std::min<uint64_t>(
      sampler.MaxNumSamples(),
      static_cast<uint64_t>(static_cast<int64_t>(options_.max_num_trials)));
  const uint64_t min_trials =
      static_cast<uint64_t>(static_cast<int64_t>(options_.min_num_trials));
  const int num_workers = GetEffectiveNumThreads(options_.num_threads);

  // Order in which SPRT visits the points. It may reject a model after a few of them, so the first
  // ones should be a random draw and not neighbours in the input.
  std::vector<size_t> order(num_samples);
  std::iota(order.begin(), order.end(), 0);
  if (vo.use_sprt) {
    if (options_.random_seed != -1) {
      SetRandomSeed(static_cast<unsigned>(options_.random_seed));
    }
    UniformShufflePrefix(static_cast<uint32_t>(num_samples), &order);
  }

  // A cap of 0 keeps both places that retain models from storing one when no verdict is wanted.
  const size_t retain_cap =
      vo.check_non_randomness ? vo.num_adaptation_models : 0;

  // Search state shared by the workers of this call.
  struct SearchState {
    std::optional<M_t> best_model;
    // Starts as the empty score, which has to compare worse than a real one for the first model to
    // be accepted.
    VSACScore best_score;
    std::vector<size_t> best_sample;
    std::vector<char> best_mask;
    // Scratch mask of the model being compared. It is swapped with best_mask on acceptance, so
    // both keep num_samples entries.
    std::vector<char> candidate_mask;
    size_t best_num_inliers = 0;
    bool best_found_by_lo = false;
    bool best_updated_by_lo = false;
    // Best model that came from a sample or its repair and not from local optimisation. It is the
    // fallback when the optimised model proves degenerate.
    std::optional<M_t> best_minimal_model;
    VSACScore best_minimal_score;
    bool best_minimal_found_by_lo = false;
    // Trial at which the search may stop. It starts at max_trials and is lowered as better models
    // are found.
    std::atomic<uint64_t> dyn_max_trials{0};
    std::atomic<uint64_t> trial_counter{0};
    std::vector<RetainedModel<M_t>> retained;
    std::atomic<size_t> num_tested_models{0};
    std::atomic<size_t> num_sprt_rejections{0};
    std::atomic<size_t> num_local_optimizations{0};
    std::atomic<size_t> num_degeneracy_repairs{0};
    std::vector<double> random_inlier_means;
    std::vector<size_t> random_inlier_bounds;
    std::vector<double> sprt_model_times;
    std::mutex mutex;
  } state;
  state.best_mask.assign(num_samples, 0);
  state.candidate_mask.assign(num_samples, 0);
  state.dyn_max_trials = max_trials;
  state.retained.reserve(retain_cap);

  // Locks the state's mutex only for two or more workers.
  const auto lock = [&]() {
    std::unique_lock<std::mutex> guard(state.mutex, std::defer_lock);
    if (num_workers >= 2) {
      guard.lock();
    }
    return guard;
  };

  // Worker state of the (single) worker running on this thread.
  struct Worker {
    RandomSampler sampler{kMinNumSamples};
    std::vector<size_t> sample;
    std::vector<X_t> X_sample;
    std::vector<Y_t> Y_sample;
    std::vector<M_t> models;
    std::vector<double> residuals;
    // While set, models are checked against the full data and timed, and the loop uses neither
    // SPRT nor local optimisation.
    bool adapting = false;
    size_t num_samples_drawn = 0;
    size_t num_tested_models = 0;
    size_t num_timed_estimations = 0;
    size_t num_models_timed = 0;
    size_t num_sprt_rejections = 0;
    size_t num_local_optimizations = 0;
    size_t num_degeneracy_repairs = 0;
    double estimation_time = 0;
    double verification_time = 0;
    std::vector<size_t> adaptation_inlier_counts;
    std::vector<RetainedModel<M_t>> retained;
    SPRT<X_t, Y_t> sprt;
    // Estimated mean inlier count of a random model, -1 until adaptation ends.
    double lambda = -1;
    // Inlier count that a random model may still reach. The loop does not optimise a best model at
    // or below it.
    size_t random_inlier_bound = 0;
    // Set by the first attempt, even one that stops early. It turns off the catch-up call after
    // adaptation and the call after the loop.
    bool lo_ran = false;
    std::vector<double> lo_residuals;
    std::vector<double> lo_out_residuals;
  } worker;
  worker.sampler.Initialize(num_samples);
  // Both tests need the measurements. With neither enabled, the first trial already follows the
  // normal rules with a random_inlier_bound of 0.
  worker.adapting = vo.check_non_randomness || vo.use_sprt;
  worker.retained.reserve(retain_cap);
  worker.X_sample.resize(kMinNumSamples);
  worker.Y_sample.resize(kMinNumSamples);

  // The search copy of the estimator: state of its degeneracy test
  // accumulates over the search and is discarded with it.
  Estimator search_estimator = estimator;

  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](const Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() -
                                                                start)
               .count() /
           1e9;
  };

  // Installs a candidate that beats the best score; returns whether it was
  // accepted and writes the overlap of the inlier masks.
  const auto update_best_model =
      [&](const M_t& model, const VSACScore& score,
          const std::vector<double>& residuals,
          const std::vector<size_t>& sample, const bool found_by_lo,
          const bool updated_by_lo, double* overlap) {
        // A residual equal to max_residual counts as an inlier, as it does in the reported mask.
        for (size_t i = 0; i < num_samples; ++i) {
          state.candidate_mask[i] = max_residual >= residuals[i] ? 1 : 0;
        }
        auto guard = lock();
        // Written so that a tie or a NaN score is turned down. In that case *overlap is left
        // untouched.
        if (!(state.best_score.score > score.score)) {
          return false;
        }
        *overlap = state.best_model.has_value()
                       ? InlierMaskIoU(state.best_mask, state.candidate_mask)
                       : 0.0;
        if (state.best_model.has_value() &&
            worker.retained.size() < retain_cap &&
            vo.model_similarity_iou > *overlap) {
          // The displaced model joins the pool of random models if its inliers differ enough from
          // the new ones. A near copy of the new best model would make random models look better
          // supported than they are.
          worker.retained.push_back(
              {*state.best_model, state.best_sample, state.best_found_by_lo});
        }
        state.best_score = score;
        state.best_model = model;
        state.best_found_by_lo = found_by_lo;
        state.best_updated_by_lo = updated_by_lo;
        std::swap(state.best_mask, state.candidate_mask);
        state.best_sample = sample;
        state.best_num_inliers = score.num_inliers;
        if (!updated_by_lo) {
          state.best_minimal_model = model;
          state.best_minimal_score = score;
          state.best_minimal_found_by_lo = found_by_lo;
        }
        // SPRT has to learn the new inlier count before the trial bound is computed from it in the
        // next step.
        worker.sprt.OnNewBest(score.num_inliers);
        const uint64_t t = ComputeSPRTNumTrials<kMinNumSamples>(
            worker.sprt, vo.sprt_adaptive_trials, score.num_inliers,
            num_samples, options_.confidence, options_.trial_count_multiplier,
            max_trials);
        uint64_t current = state.dyn_max_trials.load();
        // Lowers the bound without ever raising it: 1000 becomes 400, and a later 600 leaves 400.
        // A failed exchange reloads current, after which the comparison is made again.
        while (t < current &&
               !state.dyn_max_trials.compare_exchange_weak(current, t)) {
        }
        return true;
      };

  // Refines a snapshot of the best model. The lock is held just for the copying, because
  // update_best_model takes the same non-recursive mutex and would otherwise block.
  const auto run_local_optimization = [&](const bool final_call) {
    worker.lo_ran = true;
    ++worker.num_local_optimizations;
    M_t model;
    VSACScore score;
    std::vector<size_t> sample;
    bool found_by_lo = false;
    {
      auto guard = lock();
      if (!state.best_model.has_value()) {
        return;
      }
      model = *state.best_model;
      score = state.best_score;
      sample = state.best_sample;
      found_by_lo = state.best_found_by_lo;
    }
    // The optimiser would find too few points for a refit, so the residuals need not be computed.
    if (score.num_inliers < kMinLocal) {
      return;
    }
    ComputeModelResiduals(estimator, X, Y, model, found_by_lo,
                          &worker.lo_residuals);
    size_t num_iterations = vo.lo_num_iterations;
    // The call after the loop makes at least one round even when lo_num_iterations is 0.
    if (final_call && num_iterations == 0) {
      num_iterations = 1;
    }
    M_t out_model;
    VSACScore out_score;
    if (WeightedLocalOptimization(X, Y, max_residual, vo.lo_sample_size,
                                  num_iterations, /*adapt_threshold=*/false,
                                  model, score, &worker.lo_residuals,
                                  &out_model, &out_score,
                                  &worker.lo_out_residuals)) {
      double overlap = 0;
      // The best score is compared again here, since it may have changed after the snapshot. The
      // sample is passed on because a refit has none of its own.
      update_best_model(out_model, out_score, worker.lo_out_residuals, sample,
                        true, true, &overlap);
    }
  };

  // Seeding again after the shuffle gives the trials the same starting generator state with and
  // without SPRT.
  if (options_.random_seed != -1) {
    SetRandomSeed(static_cast<unsigned>(options_.random_seed));
  }

  uint64_t num_trials_run = 0;
  // fetch_add returns the old value, so trials are numbered from 0.
  uint64_t t = state.trial_counter.fetch_add(1);
  while (t < max_trials) {
    ++num_trials_run;
    ++worker.num_samples_drawn;
    worker.sampler.Sample(&worker.sample);
    const std::vector<size_t>& sample_idxs = worker.sample;
    THROW_CHECK_EQ(sample_idxs.size(), kMinNumSamples);
    for (size_t j = 0; j < kMinNumSamples; ++j) {
      worker.X_sample[j] = X[sample_idxs[j]];
      worker.Y_sample[j] = Y[sample_idxs[j]];
    }

    bool sample_ok = true;
    if constexpr (requires { estimator.CheckSample(X, Y, worker.sample); }) {
      sample_ok = estimator.CheckSample(X, Y, worker.sample);
    }
    // A refused sample uses up a trial and counts as drawn for the adaptation phase, but it skips
    // the stopping test at the end of the loop.
    if (!sample_ok) {
      t = state.trial_counter.fetch_add(1);
      continue;
    }

    // The averages of these times give SPRT the relative cost of an estimation. Later trials go
    // without the clock calls.
    if (worker.adapting) {
      const Clock::time_point start = Clock::now();
      estimator.Estimate(worker.X_sample, worker.Y_sample, &worker.models);
      worker.estimation_time += seconds_since(start);
      ++worker.num_timed_estimations;
      worker.num_models_timed += worker.models.size();
    } else {
      estimator.Estimate(worker.X_sample, worker.Y_sample, &worker.models);
    }

    for (size_t m = 0; m < worker.models.size(); ++m) {
      // A copy, because a degeneracy repair may replace the model further down.
      M_t model = worker.models[m];
      if constexpr (requires {
                      estimator.CheckModel(X, Y, worker.sample, model);
                    }) {
        if (!estimator.CheckModel(X, Y, worker.sample, model)) {
          continue;
        }
      }
      ++worker.num_tested_models;
      VSACScore score;
      std::vector<double>& residuals = worker.residuals;
      // SPRT tests points in the shuffled order, chunk by chunk, and can give up early. A model it
      // accepts must come back with the residuals of the whole input in input order, since the
      // score and the inlier mask are built from them.
      if (!worker.adapting && worker.sprt.IsInUse()) {
        size_t num_inliers = 0;
        size_t num_tested = 0;
        const auto residual_fn = [this](const std::vector<X_t>& cx,
                                        const std::vector<Y_t>& cy,
                                        const M_t& cm,
                                        std::vector<double>* cr) {
          estimator.Residuals(cx, cy, cm, cr);
        };
        if (!worker.sprt.Verify(X, Y, order, model, max_residual,
                                vo.sprt_initial_chunk_size,
                                vo.sprt_chunk_growth, residual_fn, &residuals,
                                &num_inliers, &num_tested)) {
          // A rejected model has no full set of residuals, so it is neither scored nor retained
          // for the verdict.
          ++worker.num_sprt_rejections;
          continue;
        }
        score = ComputeSigmaConsensusScore(residuals, max_residual);
      } else {
        const Clock::time_point start = Clock::now();
        estimator.Residuals(X, Y, model, &residuals);
        THROW_CHECK_EQ(residuals.size(), num_samples);
        score = ComputeSigmaConsensusScore(residuals, max_residual);
        // The time covers residuals and scoring over the full input. Divided by models and points,
        // it later gives the cost of one check.
        if (worker.adapting) {
          worker.verification_time += seconds_since(start);
          worker.adaptation_inlier_counts.push_back(score.num_inliers);
        } else {
          worker.sprt.CountTestedModel();
        }
      }

      bool better;
      {
        // A first look that spares losing models the degeneracy test and the mask.
        // update_best_model repeats the comparison because the lock is released in between.
        auto guard = lock();
        better = state.best_score.score > score.score;
      }
      if (!better) {
        // A losing model serves as an example of what random models achieve, as long as there is
        // room.
        if (worker.retained.size() < retain_cap) {
          worker.retained.push_back({model, worker.sample, false});
        }
        continue;
      }

      if constexpr (requires {
                      search_estimator.RecoverIfSampleDegenerate(
                          X, Y, worker.sample, model, score, max_residual,
                          &model, &score);
                    }) {
        if (vo.check_degeneracy) {
          M_t replacement{};
          VSACScore replacement_score;
          // For a degenerate sample the replacement competes in place of the model. If none was
          // found, its empty score cannot beat the best one and the candidate is dropped.
          if (search_estimator.RecoverIfSampleDegenerate(
                  X, Y, worker.sample, model, score, max_residual,
                  &replacement, &replacement_score)) {
            if (replacement_score.score !=
                std::numeric_limits<double>::max()) {
              ++worker.num_degeneracy_repairs;
            }
            bool replacement_better;
            {
              auto guard = lock();
              replacement_better =
                  state.best_score.score > replacement_score.score;
            }
            if (!replacement_better) {
              continue;
            }
            model = replacement;
            score = replacement_score;
            // The residuals still belong to the replaced model, and update_best_model would build
            // the wrong mask from them.
            estimator.Residuals(X, Y, model, &residuals);
            THROW_CHECK_EQ(residuals.size(), num_samples);
          }
        }
      }

      double overlap = 0;
      const bool accepted = update_best_model(model, score, residuals,
                                              worker.sample, false, false,
                                              &overlap);
      // Optimisation waits for the random inlier bound from adaptation: with a bound of 20, a
      // model with 20 inliers is passed over and one with 21 qualifies. A large overlap with the
      // previous best model also rules it out, since nearly the same inliers would lead to much
      // the same refit.
      if (accepted && !worker.adapting && vo.use_local_optimization &&
          score.num_inliers > worker.random_inlier_bound &&
          overlap < vo.model_similarity_iou && t > vo.lo_min_num_trials &&
          t < state.dyn_max_trials.load()) {
        run_local_optimization(false);
      }
    }

    bool adaptation_ended = false;
    // Both counts must be reached, because a sample can give several models or none. With a
    // setting of 100 and three models per sample, 34 samples already give 102 models, yet
    // adaptation goes on to the 100th sample.
    if (worker.adapting &&
        worker.num_samples_drawn >= vo.num_adaptation_models &&
        worker.num_tested_models >= vo.num_adaptation_models) {
      worker.adapting = false;
      adaptation_ended = true;
      worker.lambda = EstimateRandomInlierCount(
          worker.adaptation_inlier_counts, 2.32, num_samples, kMinNumSamples,
          false, &worker.random_inlier_bound);
    }
    if (adaptation_ended && vo.use_sprt && worker.num_timed_estimations > 0 &&
        worker.num_tested_models > 0) {
      // Mean time to check one point against one model: 10 models on 1000 points in 1 ms give 100
      // ns.
      const double v = worker.verification_time /
                       (static_cast<double>(worker.num_tested_models) *
                        static_cast<double>(num_samples));
      // Cost of estimating from one sample, in units of one point check: 50 microseconds against
      // 100 ns give 500. A positive sprt_model_time overrides the measurement, and 200 stands in
      // when the clock registered no verification time.
      double model_time = 200;
      if (vo.sprt_model_time > 0) {
        model_time = vo.sprt_model_time;
      } else if (v > 0) {
        model_time = (worker.estimation_time /
                      static_cast<double>(worker.num_timed_estimations)) /
                     v;
      }
      // Share of points expected to fit a random model; a mean of 12 among 1000 points gives
      // 0.012.
      const double delta = worker.lambda / static_cast<double>(num_samples);
      size_t best_num_inliers;
      {
        auto guard = lock();
        best_num_inliers = state.best_num_inliers;
      }
      // Share of inliers assumed for a good model, taken from the best model but not below the
      // random bound. A bound of 20 and a best count of 300 among 1000 points give 0.3.
      const double epsilon =
          static_cast<double>(
              std::max(worker.random_inlier_bound, best_num_inliers)) /
          static_cast<double>(num_samples);
      // The average includes samples from which no model could be estimated.
      const double models_per_sample =
          static_cast<double>(worker.num_models_timed) /
          static_cast<double>(worker.num_timed_estimations);
      worker.sprt.Initialize(model_time, models_per_sample, delta, epsilon,
                             vo.sprt_verification_overhead, num_samples);
      if (worker.sprt.IsInUse()) {
        report.sprt_used = true;
      }
    }
    // Catches up on a best model found during adaptation, when optimisation was held back. The
    // condition is tried again after later trials until one attempt has been made.
    if (!worker.adapting && vo.use_local_optimization && !worker.lo_ran) {
      size_t best_num_inliers;
      {
        auto guard = lock();
        best_num_inliers = state.best_num_inliers;
      }
      if (best_num_inliers > worker.random_inlier_bound &&
          t > vo.lo_min_num_trials && t < state.dyn_max_trials.load()) {
        run_local_optimization(false);
      }
    }

    // Tested after the trial has run, so both limits count from 0. With a bound of 50 and a
    // minimum of 100, the loop ends after trial number 100, provided max_trials allows that many.
    if (t >= state.dyn_max_trials.load() && t >= min_trials) {
      break;
    }
    t = state.trial_counter.fetch_add(1);
  }

  // Gives the best model one attempt when the search ended before its conditions for local
  // optimisation were met.
  if (!worker.lo_ran && vo.use_local_optimization) {
    run_local_optimization(true);
  }

  {
    auto guard = lock();
    state.num_tested_models += worker.num_tested_models;
    state.num_sprt_rejections += worker.num_sprt_rejections;
    state.num_local_optimizations += worker.num_local_optimizations;
    state.num_degeneracy_repairs += worker.num_degeneracy_repairs;
    // A positive lambda comes from a finished adaptation. If there is none, the counts gathered so
    // far are used, provided there are at least five.
    if (worker.lambda > 0) {
      state.random_inlier_means.push_back(worker.lambda);
      state.random_inlier_bounds.push_back(worker.random_inlier_bound);
    } else if (worker.adaptation_inlier_counts.size() >= 5) {
      size_t bound = 0;
      const double lambda = EstimateRandomInlierCount(
          worker.adaptation_inlier_counts, 2.32, num_samples, kMinNumSamples,
          false, &bound);
      state.random_inlier_means.push_back(lambda);
      state.random_inlier_bounds.push_back(bound);
    }
    if (worker.sprt.enabled) {
      state.sprt_model_times.push_back(worker.sprt.model_time);
    }
    for (auto& retained : worker.retained) {
      if (state.retained.size() >= retain_cap) {
        break;
      }
      state.retained.push_back(std::move(retained));
    }
  }

  report.num_trials = num_trials_run;
  report.num_tested_models = state.num_tested_models;
  report.num_sprt_rejections = state.num_sprt_rejections;
  report.num_local_optimizations = state.num_local_optimizations;
  report.num_degeneracy_repairs = state.num_degeneracy_repairs;
  if (!state.sprt_model_times.empty()) {
    report.mean_sprt_model_time =
        std::accumulate(state.sprt_model_times.begin(),
                        state.sprt_model_times.end(), 0.0) /
        static_cast<double>(state.sprt_model_times.size());
  }
  // The value -1 marks a missing estimate and turns off the verdict below.
  const double lambda_final =
      state.random_inlier_means.empty()
          ? -1.0
          : std::accumulate(state.random_inlier_means.begin(),
                            state.random_inlier_means.end(), 0.0) /
                static_cast<double>(state.random_inlier_means.size());
  if (!state.random_inlier_bounds.empty()) {
    report.random_inlier_bound = *std::max_element(
        state.random_inlier_bounds.begin(), state.random_inlier_bounds.end());
  }

  // Nothing was accepted. The report carries the counters, while success stays false.
  if (!state.best_model.has_value()) {
    return report;
  }
  M_t best_model = *state.best_model;
  VSACScore best_score = state.best_score;
  bool best_found_by_lo = state.best_found_by_lo;
  std::vector<double> residuals;

  if constexpr (requires {
                  estimator.RecoverIfInliersDegenerate(
                      X, Y, best_model, best_score, state.best_mask,
                      max_residual, &best_model, &best_score);
                }) {
    // Applies to a best model that local optimisation produced, whose inliers can differ from
    // those of the sampled model. One taken directly from a sample is not tested here.
    if (vo.check_degeneracy && state.best_updated_by_lo) {
      ComputeModelResiduals(estimator, X, Y, best_model, best_found_by_lo,
                            &residuals);
      std::vector<char> mask(num_samples);
      for (size_t i = 0; i < num_samples; ++i) {
        mask[i] = residuals[i] <= max_residual ? 1 : 0;
      }
      M_t replacement{};
      VSACScore replacement_score;
      if (estimator.RecoverIfInliersDegenerate(X, Y, best_model, best_score,
                                               mask, max_residual,
                                               &replacement,
                                               &replacement_score)) {
        ++report.num_degeneracy_repairs;
        // The sampled model replaces the degenerate one unless the repair scores strictly lower.
        // Scores of 75 for the sample and 80 for the repair keep the sample's model, and so does a
        // tie. A repair without inliers is not used, so without a sampled model the degenerate one
        // would stay.
        if (state.best_minimal_model.has_value() &&
            !(state.best_minimal_score.score > replacement_score.score)) {
          best_model = *state.best_minimal_model;
          best_score = state.best_minimal_score;
          best_found_by_lo = state.best_minimal_found_by_lo;
        } else if (replacement_score.num_inliers >= 1) {
          best_model = replacement;
          best_score = replacement_score;
          best_found_by_lo = false;
        }
      } else if (replacement_score.score < best_score.score) {
        // The model passed as not degenerate, but the estimator may still offer a better one
        // through the same outputs.
        best_model = replacement;
        best_score = replacement_score;
        best_found_by_lo = false;
      }
    }
  }

  // The test above may have exchanged the model, so its residuals are computed with the function
  // that matches its origin.
  ComputeModelResiduals(estimator, X, Y, best_model, best_found_by_lo,
                        &residuals);
  if (vo.final_local_optimization && best_score.num_inliers >= kMinLocal) {
    std::vector<double> start_residuals = residuals;
    M_t out_model;
    VSACScore out_score;
    std::vector<double> out_residuals;
    // A sample size of 0 refits the full inlier set, and this is the call that lets the threshold
    // adapt. It works on a copy of the residuals because the function overwrites them.
    if (WeightedLocalOptimization(X, Y, max_residual, 0,
                                  vo.final_lo_num_iterations,
                                  /*adapt_threshold=*/true, best_model,
                                  best_score, &start_residuals, &out_model,
                                  &out_score, &out_residuals)) {
      best_model = out_model;
      best_score = out_score;
      // Taken over and not recomputed, so the mask below rests on the same residuals as
      // best_score.
      residuals = std::move(out_residuals);
    }
  }

  report.support = best_score;
  report.model = best_model;
  if (best_score.num_inliers < kMinNumSamples) {
    return report;
  }

  report.success = true;
  report.inlier_mask.resize(num_samples);
  std::vector<size_t> inliers;
  for (size_t i = 0; i < num_samples; ++i) {
    const bool inlier = residuals[i] <= max_residual;
    report.inlier_mask[i] = inlier ? 1 : 0;
    if (inlier) {
      inliers.push_back(i);
    }
  }

  if (vo.check_non_randomness && lambda_final > 0) {
    // At least 1, so that the power below cannot turn a small probability into 1.
    const double power =
        static_cast<double>(std::max<size_t>(1, report.num_tested_models));
    // The list may be altered here, which is why inlier_mask was filled first.
    const size_t num_independent =
        CountIndependent(X, Y, best_model, state.best_sample, &inliers);
    report.num_independent_inliers = num_independent;
    // One random model stays at or below this count with the Poisson probability, and the power
    // extends that to the best of the tested models. A probability of 0.9999 over 1000 models
    // falls to about 0.905.
    const double p =
        std::pow(PoissonCdf(lambda_final, num_independent), power);
    if (p >= vo.non_random_confidence) {
      report.non_random_status = 2;
      report.random_inlier_mean = lambda_final;
      // Fewer than three retained models are too few for a second estimate, so the question stays
      // open.
      report.non_random_probability = p;
    } else if (state.retained.size() < 3) {
      report.non_random_status = 0;
      report.random_inlier_mean = lambda_final;
      report.non_random_probability = p;
    } else {
      std::vector<size_t> counts;
      std::vector<double> retained_residuals;
      std::vector<size_t> retained_inliers;
      // The first test set independent inliers against a mean taken from full inlier counts, which
      // can understate the evidence. Here the retained models are counted in the same way as the
      // best one, so like is compared with like.
      for (const RetainedModel<M_t>& retained : state.retained) {
        ComputeModelResiduals(estimator, X, Y, retained.model,
                              retained.found_by_lo, &retained_residuals);
        retained_inliers.clear();
        for (size_t i = 0; i < num_samples; ++i) {
          if (retained_residuals[i] <= max_residual) {
            retained_inliers.push_back(i);
          }
        }
        counts.push_back(CountIndependent(X, Y, retained.model,
                                          retained.sample, &retained_inliers));
      }
      const double lambda2 = EstimateRandomInlierCount(
          counts, 1.644, num_samples, kMinNumSamples, true);
      const double p2 = std::pow(PoissonCdf(lambda2, num_independent), power);
      report.random_inlier_mean = lambda2;
      report.non_random_probability = p2;
      // The second test settles the matter: the status becomes 2 or 1, and the mean and
      // probability reported are those of this test.
      report.non_random_status = p2 >= vo.non_random_confidence ? 2 : 1;
    }
  }
  return report;
}

}  // namespace sfmkit
