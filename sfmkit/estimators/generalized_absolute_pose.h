// Minimal estimator of the absolute pose of a camera rig (a generalized
// camera) from three observations of known world points, for the robust
// estimators of sfmkit/optim (see ransac.h for the estimator contract).
//
// A sample is a RigRay (the observing camera's cam_from_rig and its viewing
// direction in that camera), the data its world point, the model the rig's
// rig_from_world pose. Each observation is turned into a ray of the rig
// frame: its origin is the observing camera's centre in the rig, its
// direction the camera ray rotated into the rig. When the three origins
// coincide the sample is that of one central camera and is solved by the
// three-bearing solver at the common centre; otherwise by the generalized
// three-ray solver.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/estimators/rig_ray.h"
#include "sfmkit/geometry/rigid3.h"

namespace sfmkit {

class GP3PEstimator {
 public:
  using X_t = RigRay;
  using Y_t = Eigen::Vector3d;
  using M_t = Rigid3d;

  static constexpr size_t kMinNumSamples = 3;

  // The error measure of Residuals, per correspondence, with p the world
  // point in the observing camera's frame and r the observed ray.
  enum class ResidualType {
    // (1 - cos theta)^2, theta the angle between r (used as stored, a unit
    // vector) and p.
    kCosineError = 0,
    // Squared distance on the camera's normalised image plane z = 1 between
    // the projections of p and of r.
    kNormalizedReprojError = 1,
  };

  explicit GP3PEstimator(ResidualType residual_type = ResidualType::kCosineError)
      : residual_type(residual_type) {}

  // Up to four (central sample) or eight (generalized sample) candidate
  // poses from exactly three observations, in the solver's order. Throws on
  // other counts or a null list; a sample without solution leaves the list
  // empty.
  static void Estimate(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                       std::vector<M_t>* rigs_from_world);

  // One squared error per correspondence. A point at depth not above machine
  // epsilon in its camera gets the largest finite double, whatever the
  // residual type; a residual type outside the enumeration throws "Invalid
  // residual type" at the first point in front of its camera. Throws when
  // the lists differ in length.
  void Residuals(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                 const M_t& rig_from_world, std::vector<double>* residuals) const;

  ResidualType residual_type;
};

}  // namespace sfmkit
