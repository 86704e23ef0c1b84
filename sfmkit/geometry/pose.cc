/*
 * Averages rotations, triangulates ray pairs under a given pose, and carries a camera pose over to
 * a similarity-transformed world.
 */
#include "sfmkit/geometry/pose.h"

#include <Eigen/Eigenvalues>

#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

Eigen::Quaterniond AverageQuaternions(const std::vector<Eigen::Quaterniond>& quats,
                                      const std::vector<double>& weights) {
  THROW_CHECK_EQ(quats.size(), weights.size());
  THROW_CHECK_GT(quats.size(), 0);
  // A single quaternion is returned as given, without normalization or a check of its weight.
  if (quats.size() == 1) {
    return quats[0];
  }
  Eigen::Matrix4d A = Eigen::Matrix4d::Zero();
  double weight_sum = 0;
  for (size_t i = 0; i < quats.size(); ++i) {
    THROW_CHECK_GT(weights[i], 0);
    Eigen::Vector4d q = quats[i].coeffs();  // x, y, z, w
    const double norm = q.norm();
    if (norm > 0) q /= norm;
    // The outer product is the same for q and -q, so the two signs of one rotation reinforce each
    // other instead of cancelling.
    A += weights[i] * q * q.transpose();
    weight_sum += weights[i];
  }
  A /= weight_sum;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(A);
  // Eigen sorts the eigenvalues in increasing order, so column 3 belongs to the largest.
  const Eigen::Vector4d average = solver.eigenvectors().col(3);
  return Eigen::Quaterniond(average(3), average(0), average(1), average(2));
}

bool TriangulateCheiralPoints(const Rigid3d& cam2_from_cam1,
                              const std::vector<Eigen::Vector3d>& cam_rays1,
                              const std::vector<Eigen::Vector3d>& cam_rays2,
                              std::vector<Eigen::Vector3d>* points3D) {
  THROW_CHECK_EQ(cam_rays1.size(), cam_rays2.size());
  points3D->clear();
  for (size_t i = 0; i < cam_rays1.size(); ++i) {
    Eigen::Vector3d point3D_in_cam1;
    if (TriangulateRayMidpoint(cam2_from_cam1, cam_rays1[i], cam_rays2[i], &point3D_in_cam1)) {
      // Failed pairs are dropped, so an index into the output need not match the ray index.
      points3D->push_back(point3D_in_cam1);
    }
  }
  return !points3D->empty();
}

Rigid3d TransformPoseSim3d(const Sim3d& new_from_old, const Rigid3d& cam_from_old) {
  // The composition has scale 1 / s, which a rigid pose cannot hold, so the translation is
  // multiplied by s instead. With scale 2 and no other change, a translation of (0, 0, 3) becomes
  // (0, 0, 6).
  const Sim3d cam_from_new_scaled =
      Sim3d(1, cam_from_old.rotation, cam_from_old.translation) * Inverse(new_from_old);
  return Rigid3d(cam_from_new_scaled.rotation,
                 new_from_old.scale * cam_from_new_scaled.translation);
}

}  // namespace sfmkit
