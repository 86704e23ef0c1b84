// A small two-view scene for the relative-pose tests: a known relative pose
// and points in front of both cameras with their viewing rays.
#pragma once

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "sfmkit/geometry/rigid3.h"

namespace sfmkit {
namespace testing_utils {

struct TwoViewScene {
  Rigid3d cam2_from_cam1;
  std::vector<Eigen::Vector3d> points;  // camera-1 coordinates
  std::vector<Eigen::Vector3d> rays1;
  std::vector<Eigen::Vector3d> rays2;
};

// Points on a grid in front of both cameras, or on the plane n . X = d when
// a plane normal is given.
inline TwoViewScene MakeTwoViewScene(const Rigid3d& cam2_from_cam1,
                                     const Eigen::Vector3d& plane_normal = Eigen::Vector3d::Zero(),
                                     const double plane_distance = 0) {
  TwoViewScene scene;
  scene.cam2_from_cam1 = cam2_from_cam1;
  for (int i = -2; i <= 2; ++i) {
    for (int j = -2; j <= 2; ++j) {
      // Off the optical axis, which is the baseline of a forward motion.
      Eigen::Vector3d x(0.7 * i + 0.1, 0.6 * j + 0.05, 6 + 0.5 * ((i * 7 + j * 3 + 10) % 5));
      if (plane_normal.squaredNorm() > 0) {
        // Move along the viewing ray onto the plane.
        x *= plane_distance / plane_normal.dot(x);
      }
      scene.points.push_back(x);
      scene.rays1.push_back(x.normalized());
      scene.rays2.push_back((cam2_from_cam1 * x).normalized());
    }
  }
  return scene;
}

// Equal up to the sign of the quaternion.
inline double RotationDistance(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return std::min((a.coeffs() - b.coeffs()).norm(), (a.coeffs() + b.coeffs()).norm());
}

}  // namespace testing_utils
}  // namespace sfmkit
