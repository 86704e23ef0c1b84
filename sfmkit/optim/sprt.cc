/*
 * Designs the sequential test and predicts how many trials it needs. Each design turns a good and
 * a bad inlier ratio into two likelihood factors and a threshold A, and is appended to the
 * history. The trial estimate later walks that history, because models tested under earlier
 * designs had different chances of being wrongly rejected.
 */
#include "sfmkit/optim/sprt.h"

#include <algorithm>
#include <cmath>

namespace sfmkit {

// The exponent h solves eps * (delta / epsilon)^h + (1 - eps) * ((1 - delta) / (1 - epsilon))^h =
// 1, approximated by one secant step from x0 and x1. For design 0.5 / 0.05 and eps 0.6, h is about
// 1.388.
double SPRTGoodModelRejectionProbability(const SPRTHistoryEntry& design,
                                         const double eps) {
  if (!design.in_use || !std::isfinite(design.decision_threshold)) {
    return 0;
  }
  const double a = std::log(design.delta / design.epsilon);
  const double b = std::log((1 - design.delta) / (1 - design.epsilon));
  const double x0 = std::log(1 / (1 - eps)) / b;
  const double w0 = eps * std::exp(x0 * a);
  const double x1 = std::log((1 - 2 * w0) / (1 - eps)) / b;
  const double w1 = eps * std::exp(x1 * a) + (1 - eps) * std::exp(x1 * b);
  double h = x0 - (x0 - x1) / (1 + w0 - w1) * w0;
  // With h = 0 the result is A^0 = 1, so a failed solve counts as certain rejection.
  if (!std::isfinite(h)) {
    h = 0;
  }
  return std::clamp(std::pow(design.decision_threshold, -h), 0.0, 1.0);
}

void SPRTState::Initialize(const double model_time_,
                           const double models_per_sample_,
                           const double delta_, const double epsilon_,
                           const double verification_overhead_,
                           const uint64_t num_points_) {
  // std::max would pass a NaN first argument through, hence the separate test.
  model_time = std::isnan(model_time_) ? 1.0 : std::max(model_time_, 1.0);
  models_per_sample = std::max(models_per_sample_, 0.001);
  verification_overhead = verification_overhead_;
  num_points = num_points_;
  enabled = true;
  // Must come last: the design reads the cost fields set above.
  Update(epsilon_, delta_);
}

void SPRTState::Update(double eps, double del) {
  del = std::min(del, 0.3);
  del = std::max(del, 1e-6);
  if (eps > 0.999999) {
    eps = 0.999;
  }
  // Keeps delta below epsilon, so the divergence stays positive: (0.2, 0.5) becomes (0.301, 0.3).
  if (del >= eps) {
    eps = del + 0.001;
  }
  epsilon = eps;
  delta = del;
  inlier_factor = del / eps;
  outlier_factor = (1 - del) / (1 - eps);
  divergence =
      (1 - del) * std::log((1 - del) / (1 - eps)) + del * std::log(del / eps);

  // A = a0 + ln(A) by fixed-point iteration, ten evaluations at most.
  const double a0 = divergence * model_time / models_per_sample + 1;
  double x = a0;
  double x_next = x;
  for (int i = 0; i < 10; ++i) {
    x_next = std::log(x) + a0;
    if (std::abs(x_next - x) < 1e-6) {
      break;
    }
    x = x_next;
  }
  decision_threshold = std::max(x_next, 1.000000001);

  const double A = decision_threshold;
  if (1.0 / A > 0.5) {
    in_use = false;
  } else {
    // Worth using only with more points than a bad model's expected test length, plus overhead:
    // 4.65 / 0.4946 * 1.25 * 1.0097 = 11.86, so 12 points suffice.
    in_use = static_cast<double>(num_points) >
             std::log(A) / divergence * verification_overhead *
                 (1.0 / (1.0 - 1.0 / A));
  }
  history.push_back({eps, del, A, in_use, 0});
}

void SPRTState::OnNewBest(const uint64_t num_inliers) {
  if (!enabled) {
    return;
  }
  const double new_epsilon =
      static_cast<double>(num_inliers) / static_cast<double>(num_points);
  if (new_epsilon > epsilon) {
    Update(new_epsilon, delta);
  }
}

double SPRTState::ExpectedNumTrials(const double p_good,
                                    const double confidence) const {
  if (!enabled || history.empty()) {
    return std::numeric_limits<double>::infinity();
  }
  const double L = std::log(1 - confidence);
  double T = 0;
  double K = 0;
  const double eps = epsilon;
  for (size_t i = 0; i + 1 < history.size(); ++i) {
    const SPRTHistoryEntry& entry = history[i];
    const double d = SPRTGoodModelRejectionProbability(entry, eps);
    // The floor keeps the logarithm finite when p_good is 1 and d is 0.
    const double f = std::max(1 - p_good * (1 - d), 1e-300);
    T += static_cast<double>(entry.num_tested_models) * std::log(f);
    K += static_cast<double>(entry.num_tested_models);
  }
  // Models already tested reach the confidence by themselves.
  if (L >= T) {
    return K;
  }
  const SPRTHistoryEntry& current = history.back();
  // The current design uses the simple bound 1 / A for rejecting a good model.
  const double d = current.in_use && std::isfinite(current.decision_threshold)
                       ? 1 / current.decision_threshold
                       : 0.0;
  const double g = std::log(std::max(1 - p_good * (1 - d), 1e-300));
  if (g < 0) {
    return (L - T) / g + K;
  }
  return std::numeric_limits<double>::infinity();
}

}  // namespace sfmkit
