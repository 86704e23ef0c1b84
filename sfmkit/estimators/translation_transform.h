// Estimator of a 2-D image translation between two point sets
// (point2 = point1 + t), for the robust estimators.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace sfmkit {

class TranslationTransformEstimator {
 public:
  using X_t = Eigen::Vector2d;
  using Y_t = Eigen::Vector2d;
  using M_t = Eigen::Vector2d;

  static constexpr size_t kMinNumSamples = 1;

  // Empties *models and appends the one translation mean(points2) -
  // mean(points1). Throws on lists of different length or a null list.
  static void Estimate(const std::vector<X_t>& points1,
                       const std::vector<Y_t>& points2,
                       std::vector<M_t>* models);

  // Squared distance |point2 - point1 - t|^2 of every pair. Throws on lists
  // of different length.
  static void Residuals(const std::vector<X_t>& points1,
                        const std::vector<Y_t>& points2, const M_t& t,
                        std::vector<double>* residuals);
};

}  // namespace sfmkit
