// Weighted linear re-fits of two-view models to an inlier set: the
// normalised eight-point fundamental matrix and the normalised direct linear
// transform homography. Each pair's equations are multiplied by the square
// root of its weight, so the fit minimises the weighted sum of squared
// algebraic errors; the point normalisation treats all pairs alike.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace sfmkit {

class WeightedEightPointEstimator {
 public:
  static constexpr size_t kMinNumSamples = 8;

  // Empties *models and appends the rank-2 fundamental matrix of the pairs
  // (x2^T F x1 = 0), or nothing when the weighted design matrix cannot be
  // decomposed (a negative weight, all points of one view coincident) or the
  // fit is not finite. Throws on lists of different length, fewer than eight
  // pairs or a null list.
  static void Estimate(const std::vector<Eigen::Vector2d>& points1,
                       const std::vector<Eigen::Vector2d>& points2,
                       const std::vector<double>& weights,
                       std::vector<Eigen::Matrix3d>* models);
};

class WeightedHomographyEstimator {
 public:
  static constexpr size_t kMinNumSamples = 4;

  // Empties *models and appends the homography of the pairs (x2 ~ H x1), or
  // nothing when the design matrix has rank below 8, H holds a NaN or
  // |det H| < 1e-8. Throws on lists of different length, fewer than four
  // pairs or a null list.
  static void Estimate(const std::vector<Eigen::Vector2d>& points1,
                       const std::vector<Eigen::Vector2d>& points2,
                       const std::vector<double>& weights,
                       std::vector<Eigen::Matrix3d>* models);
};

class WeightedEstimator {
 public:
  // Squared transfer error of every pair under the homography H, from the
  // first view into the second. A point that H maps to infinity gets an
  // infinite or NaN residual.
  static void Residuals(const std::vector<Eigen::Vector2d>& points1,
                        const std::vector<Eigen::Vector2d>& points2,
                        const Eigen::Matrix3d& H,
                        std::vector<double>* residuals);
};

}  // namespace sfmkit
