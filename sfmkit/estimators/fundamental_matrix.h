// Minimal seven-point estimator of the fundamental matrix F of an
// uncalibrated image pair (x2^T F x1 = 0 for homogeneous pixel points).
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace sfmkit {

class SevenPointFundamentalMatrixEstimator {
 public:
  using X_t = Eigen::Vector2d;
  using Y_t = Eigen::Vector2d;
  using M_t = Eigen::Matrix3d;

  static constexpr size_t kMinNumSamples = 7;

  // Empties *models and appends the one or three matrices of unit Frobenius
  // norm with zero determinant that satisfy the epipolar constraint of all
  // seven pairs, in the order of the roots of their cubic; none when the
  // cubic's leading coefficient vanishes. The points are used as given,
  // without normalisation. Throws unless both lists hold seven points and
  // models is not null.
  static void Estimate(const std::vector<X_t>& points1,
                       const std::vector<Y_t>& points2,
                       std::vector<M_t>* models);

  // Squared Sampson error of every pair under F.
  static void Residuals(const std::vector<X_t>& points1,
                        const std::vector<Y_t>& points2, const M_t& F,
                        std::vector<double>* residuals);
};

}  // namespace sfmkit
