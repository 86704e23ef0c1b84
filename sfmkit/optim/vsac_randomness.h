// Statistics behind VSAC's verdict on whether a model could be random: the
// inlier count of a random model, the Poisson bound, the counting of
// independent inliers and the four-point sample test of homographies.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace sfmkit {

// Robust estimate of the inlier count of a random model (at least 1) from
// the inlier counts of models: the mean of the counts below median + z *
// sigma. With `bound` given, also writes an upper bound on a random model's
// count. `independent` selects the point count N - k of independent-inlier
// counts instead of N.
double EstimateRandomInlierCount(std::vector<size_t> inlier_counts, double z,
                                 size_t num_points, size_t sample_size,
                                 bool independent, size_t* bound = nullptr);

// P(Poisson(lambda) <= n); 1 for lambda <= 0 or NaN, 0 when e^-lambda
// underflows.
double PoissonCdf(double lambda, size_t n);

// Sum of absolute coordinate differences.
inline double L1Distance(const double a, const double b) {
  return std::abs(a - b);
}
template <typename Derived1, typename Derived2>
double L1Distance(const Eigen::MatrixBase<Derived1>& a,
                  const Eigen::MatrixBase<Derived2>& b) {
  return (a - b).cwiseAbs().sum();
}

// Inliers not explained by the sample or by a near neighbour: an inlier is
// dependent when a later entry of the list lies closer than `distance` to
// it in either image. Reorders `inliers` (the sample's members move to the
// end). 0 when the sample has at least as many entries as the list.
template <typename X_t, typename Y_t>
size_t CountIndependentInliers(const std::vector<X_t>& X,
                               const std::vector<Y_t>& Y,
                               const std::vector<size_t>& sample,
                               std::vector<size_t>* inliers, double distance);

// Settings of the independent-inlier count of fundamental matrices.
struct EpipolarIndependenceSettings {
  // Points closer than this (summed absolute difference) are dependent.
  double independence_distance = 4.0;
  // A later point on both epipolar lines within this distance is dependent.
  double line_distance = 0.01;
  // Epipolar lines with a squared norm below this mark a point at an epipole.
  double epipole_norm_bound = 1e-6;
};

// Independent inliers of a fundamental matrix: beyond the closeness test,
// inliers near an epipole, inliers that violate the orientation of the
// majority and inliers lying on the epipolar lines of a later inlier are
// dependent. Reorders `inliers`.
size_t CountIndependentInliersEpipolar(
    const EpipolarIndependenceSettings& settings,
    const std::vector<Eigen::Vector2d>& X, const std::vector<Eigen::Vector2d>& Y,
    const Eigen::Matrix3d& F, const std::vector<size_t>& sample,
    std::vector<size_t>* inliers);

// Epipole of the first image (F e = 0): the cross product of rows 0 and 2,
// or of rows 1 and 2 when the first vanishes.
Eigen::Vector3d FirstEpipole(const Eigen::Matrix3d& F);
// Epipole of the second image (F^T e = 0), from the columns likewise.
Eigen::Vector3d SecondEpipole(const Eigen::Matrix3d& F);

// Oriented sign of the correspondence (x, y) under F with first epipole e1.
inline double OrientedEpipolarSign(const Eigen::Matrix3d& F,
                                   const Eigen::Vector3d& e1,
                                   const Eigen::Vector2d& x,
                                   const Eigen::Vector2d& y) {
  return (F(0, 0) * y.x() + F(1, 0) * y.y() + F(2, 0)) *
         (e1.y() - e1.z() * x.y());
}

// Oriented epipolar test of a model estimated from `sample`: false when the
// oriented signs of two sample correspondences have a negative product with
// the first one's, i.e. some points would lie behind a camera.
bool CheckOrientedEpipolarConstraint(const Eigen::Matrix3d& F,
                                     const std::vector<Eigen::Vector2d>& X,
                                     const std::vector<Eigen::Vector2d>& Y,
                                     const std::vector<size_t>& sample);

// False when a four-point sample would give a meaningless homography: a
// triangle of the sample flips its orientation between the images or is
// nearly degenerate in one. Samples of another size always pass, as do all
// samples when `enabled` is false.
bool CheckFourPointSample(bool enabled, const std::vector<Eigen::Vector2d>& X,
                          const std::vector<Eigen::Vector2d>& Y,
                          const std::vector<size_t>& sample);

////////////////////////////////////////////////////////////////////////////////
// Implementation
////////////////////////////////////////////////////////////////////////////////

namespace internal {
// Moves the sample's members to the end of the list; returns the number of
// the others, which stay at the front.
size_t MoveSampleToEnd(const std::vector<size_t>& sample,
                       std::vector<size_t>* inliers);
}  // namespace internal

template <typename X_t, typename Y_t>
size_t CountIndependentInliers(const std::vector<X_t>& X,
                               const std::vector<Y_t>& Y,
                               const std::vector<size_t>& sample,
                               std::vector<size_t>* inliers,
                               const double distance) {
  if (sample.size() >= inliers->size()) {
    return 0;
  }
  const size_t num_candidates = internal::MoveSampleToEnd(sample, inliers);
  size_t count = num_candidates;
  const size_t num_entries = inliers->size();
  for (size_t p = 0; p < num_candidates; ++p) {
    const size_t i = (*inliers)[p];
    for (size_t q = p + 1; q < num_entries; ++q) {
      const size_t j = (*inliers)[q];
      if (L1Distance(X[i], X[j]) < distance ||
          L1Distance(Y[i], Y[j]) < distance) {
        --count;
        break;
      }
    }
  }
  return count;
}

}  // namespace sfmkit
