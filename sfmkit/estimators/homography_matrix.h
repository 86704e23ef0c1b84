// Direct linear transform estimator of the homography H that maps image
// points of the first view to those of the second (x2 ~ H * x1).
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace sfmkit {

class HomographyMatrixEstimator {
 public:
  using X_t = Eigen::Vector2d;
  using Y_t = Eigen::Vector2d;
  using M_t = Eigen::Matrix3d;

  static constexpr size_t kMinNumSamples = 4;

  // Empties *models and appends the homography of the pairs, or nothing when
  // the system is degenerate (rank below 8, NaN solution or |det H| < 1e-8).
  // From exactly four pairs H(2, 2) = 1; from more, H has unit Frobenius norm
  // and arbitrary sign. The points are used without normalisation.
  static void Estimate(const std::vector<X_t>& points1,
                       const std::vector<Y_t>& points2,
                       std::vector<M_t>* models);

  // Squared transfer error of every pair from the first view into the second.
  static void Residuals(const std::vector<X_t>& points1,
                        const std::vector<Y_t>& points2, const M_t& H,
                        std::vector<double>* residuals);
};

}  // namespace sfmkit
