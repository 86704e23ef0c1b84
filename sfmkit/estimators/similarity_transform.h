// Estimation of the 3D similarity transform (scale, rotation, translation)
// that maps one point list onto a second list paired with it by index: in
// closed form from all pairs (Umeyama), and robustly inside LO-RANSAC.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/geometry/sim3.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/optim/support_measurement.h"

namespace sfmkit {

// Model: the 3x4 matrix [c R | t] mapping x to c R x + t.
class SimilarityTransformEstimator {
 public:
  using X_t = Eigen::Vector3d;
  using Y_t = Eigen::Vector3d;
  using M_t = Matrix3x4d;

  static constexpr size_t kMinNumSamples = 3;

  // Clears models and appends the least-squares similarity tgt_from_src, or
  // nothing when either point list, taken as a 3xN matrix, has rank below 3
  // (this also rejects points in a plane through the origin) or the result
  // holds a NaN. Needs at least kMinNumSamples pairs.
  static void Estimate(const std::vector<X_t>& src, const std::vector<Y_t>& tgt,
                       std::vector<M_t>* models);

  // Squared distance |tgt_i - (A src_i + b)|² per pair for the model [A | b].
  static void Residuals(const std::vector<X_t>& src, const std::vector<Y_t>& tgt,
                        const M_t& tgt_from_src, std::vector<double>* residuals);
};

using Sim3dRansacReport = RANSACReport<Matrix3x4d, InlierSupport>;

// Closed-form similarity from all pairs; false (matrix untouched) for a
// degenerate configuration.
bool EstimateSim3d(const std::vector<Eigen::Vector3d>& src, const std::vector<Eigen::Vector3d>& tgt,
                   Matrix3x4d* tgt_from_src);

// LO-RANSAC over samples of 3 random pairs, inliers within options.max_error
// of their target. On success tgt_from_src holds the estimate; otherwise it
// is left unchanged.
Sim3dRansacReport EstimateSim3dRobust(const std::vector<Eigen::Vector3d>& src,
                                      const std::vector<Eigen::Vector3d>& tgt,
                                      const RANSACOptions& options, Sim3d* tgt_from_src);

}  // namespace sfmkit
