// Small model estimators with known answers, used by the tests of the robust
// estimators.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace testing {

// Line y = a * x + b through two samples; model (a, b).
struct LineEstimator {
  using X_t = double;
  using Y_t = double;
  using M_t = Eigen::Vector2d;
  // Two points fix both a and b, so this is the smallest sample Estimate accepts; the derived
  // estimators inherit the same bound.
  static constexpr size_t kMinNumSamples = 2;

  // Only the first two samples are used, even when more are passed. X = (1, 3), Y = (5, 9) gives
  // dx = 2, a = 4 / 2 = 2 and b = 5 - 2 * 1 = 3.
  static void Estimate(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                       std::vector<M_t>* models) {
    THROW_CHECK_EQ(X.size(), Y.size());
    THROW_CHECK_GE(X.size(), kMinNumSamples);
    models->clear();
    const double dx = X[1] - X[0];
    // A vertical line has no finite slope. Models was cleared above, so the caller sees an empty
    // list as "no model".
    if (dx == 0.0) {
      return;
    }
    const double a = (Y[1] - Y[0]) / dx;
    models->emplace_back(a, Y[0] - a * X[0]);
  }

  static void Residuals(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                        const M_t& model, std::vector<double>* residuals) {
    THROW_CHECK_EQ(X.size(), Y.size());
    residuals->resize(X.size());
    for (size_t i = 0; i < X.size(); ++i) {
      // The vertical offset is squared, so a threshold compared with a residual has to be squared
      // as well.
      const double e = Y[i] - (model(0) * X[i] + model(1));
      (*residuals)[i] = e * e;
    }
  }
};

// Least-squares line through all given samples.
struct LeastSquaresLineEstimator : LineEstimator {
  // Hides the two-point version by name only, since nothing here is virtual: a call through
  // LineEstimator still gets the two-point fit. Residuals is inherited unchanged.
  static void Estimate(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                       std::vector<M_t>* models) {
    THROW_CHECK_EQ(X.size(), Y.size());
    THROW_CHECK_GE(X.size(), kMinNumSamples);
    models->clear();
    const double n = static_cast<double>(X.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < X.size(); ++i) {
      sx += X[i];
      sy += Y[i];
      sxx += X[i] * X[i];
      sxy += X[i] * Y[i];
    }
    // Determinant of the 2x2 normal equations, zero when all X coincide. X = (0, 1, 2) gives 3 * 5
    // - 3 * 3 = 6.
    const double det = n * sxx - sx * sx;
    if (det == 0.0) {
      return;
    }
    const double a = (n * sxy - sx * sy) / det;
    // The intercept makes the line pass through the mean of the samples.
    models->emplace_back(a, (sy - a * sx) / n);
  }
};

// The line estimator as a VSAC instance: weighted least-squares re-fit.
struct WeightedLineEstimator : LineEstimator {
  double independence_distance = 0.0;

  // The problem is linear and solved in closed form, so no start model is needed. Y and weights
  // must each hold at least X.size() entries.
  static void EstimateWeighted(const std::vector<X_t>& X,
                               const std::vector<Y_t>& Y,
                               const std::vector<double>& weights,
                               const M_t& /*start_model*/,
                               std::vector<M_t>* models) {
    models->clear();
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < X.size(); ++i) {
      const double w = weights[i];
      sw += w;
      sx += w * X[i];
      sy += w * Y[i];
      sxx += w * X[i] * X[i];
      sxy += w * X[i] * Y[i];
    }
    const double det = sw * sxx - sx * sx;
    // The negated form also catches a NaN determinant, which a test for equality with zero would
    // let through. Empty input ends here too, with no model.
    if (!(std::abs(det) > 0)) {
      return;
    }
    const double a = (sw * sxy - sx * sy) / det;
    models->emplace_back(a, (sy - a * sx) / sw);
  }
};

// 2-D translation t with Y = X + t, from one sample; model t.
struct TranslationEstimator {
  using X_t = Eigen::Vector2d;
  using Y_t = Eigen::Vector2d;
  using M_t = Eigen::Vector2d;
  static constexpr size_t kMinNumSamples = 1;

  // The mean displacement of all given samples.
  static void Estimate(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                       std::vector<M_t>* models) {
    THROW_CHECK_EQ(X.size(), Y.size());
    THROW_CHECK_GE(X.size(), kMinNumSamples);
    models->clear();
    Eigen::Vector2d sum = Eigen::Vector2d::Zero();
    for (size_t i = 0; i < X.size(); ++i) {
      sum += Y[i] - X[i];
    }
    // The mean displacement minimises the sum of the squared distances that Residuals reports.
    models->push_back(sum / static_cast<double>(X.size()));
  }

  static void Residuals(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                        const M_t& model, std::vector<double>* residuals) {
    THROW_CHECK_EQ(X.size(), Y.size());
    residuals->resize(X.size());
    for (size_t i = 0; i < X.size(); ++i) {
      (*residuals)[i] = (Y[i] - X[i] - model).squaredNorm();
    }
  }
};

// The translation estimator as a VSAC instance: weighted mean re-fit.
struct WeightedTranslationEstimator : TranslationEstimator {
  double independence_distance = 0.0;

  static void EstimateWeighted(const std::vector<X_t>& X,
                               const std::vector<Y_t>& Y,
                               const std::vector<double>& weights,
                               const M_t& /*start_model*/,
                               std::vector<M_t>* models) {
    models->clear();
    Eigen::Vector2d sum = Eigen::Vector2d::Zero();
    double sw = 0;
    for (size_t i = 0; i < X.size(); ++i) {
      sum += weights[i] * (Y[i] - X[i]);
      sw += weights[i];
    }
    // Empty input or weights summing to zero give no model instead of a division by zero.
    if (sw > 0) {
      models->push_back(sum / sw);
    }
  }
};

}  // namespace testing
}  // namespace sfmkit
