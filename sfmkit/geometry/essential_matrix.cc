/*
 * Converts between essential matrices and relative camera poses. Recovering a pose first splits
 * the matrix into two rotations and a translation direction, then lets triangulation of the ray
 * pairs choose among the four sign combinations. The other direction builds the matrix from a pose
 * or from a fundamental matrix with its calibrations. Translation length is lost on the way, so a
 * recovered translation has unit length.
 */
#include "sfmkit/geometry/essential_matrix.h"

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "sfmkit/geometry/pose.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

void DecomposeEssentialMatrix(const Eigen::Matrix3d& E, Eigen::Matrix3d* R1, Eigen::Matrix3d* R2,
                              Eigen::Vector3d* t) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(E, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) {
    // A matrix with non-finite entries has no decomposition. Its candidates
    // are NaN, so that callers testing the pose for NaN reject it, rather
    // than the arbitrary rotation that unfilled factors would give.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    R1->setConstant(nan);
    R2->setConstant(nan);
    t->setConstant(nan);
    return;
  }
  Eigen::Matrix3d U = svd.matrixU();
  Eigen::Matrix3d V_t = svd.matrixV().transpose();
  // Negating a 3x3 matrix flips the sign of its determinant, as (-1)^3 = -1. This at most changes
  // the sign of the product, which is free for an essential matrix, and makes R1 and R2 proper
  // rotations.
  if (U.determinant() < 0) U *= -1;
  if (V_t.determinant() < 0) V_t *= -1;
  Eigen::Matrix3d W;
  W << 0, 1, 0, -1, 0, 0, 0, 0, 1;
  *R1 = U * W * V_t;
  *R2 = U * W.transpose() * V_t;
  *t = U.col(2).normalized();
}

void PoseFromEssentialMatrix(const Eigen::Matrix3d& E,
                             const std::vector<Eigen::Vector3d>& cam_rays1,
                             const std::vector<Eigen::Vector3d>& cam_rays2,
                             Rigid3d* cam2_from_cam1, std::vector<Eigen::Vector3d>* points3D) {
  THROW_CHECK_EQ(cam_rays1.size(), cam_rays2.size());
  Eigen::Matrix3d R1, R2;
  Eigen::Vector3d t;
  DecomposeEssentialMatrix(E, &R1, &R2, &t);
  const Eigen::Quaterniond quat1(R1);
  const Eigen::Quaterniond quat2(R2);
  const Rigid3d candidates[4] = {Rigid3d(quat1, t), Rigid3d(quat2, t), Rigid3d(quat1, -t),
                                 Rigid3d(quat2, -t)};
  // Starting from an empty list lets the first candidate pass the >= test even with no points, so
  // the pose gets written.
  points3D->clear();
  std::vector<Eigen::Vector3d> tentative_points3D;
  for (const Rigid3d& candidate : candidates) {
    TriangulateCheiralPoints(candidate, cam_rays1, cam_rays2, &tentative_points3D);
    if (tentative_points3D.size() >= points3D->size()) {
      *cam2_from_cam1 = candidate;
      std::swap(*points3D, tentative_points3D);
    }
  }
}

Eigen::Matrix3d EssentialMatrixFromPose(const Rigid3d& cam2_from_cam1) {
  Eigen::Vector3d t = cam2_from_cam1.translation;
  const double squared_norm = t.squaredNorm();
  // The guard keeps a zero translation from becoming NaN through 0 / 0.
  if (squared_norm > 0) t /= std::sqrt(squared_norm);
  Eigen::Matrix3d t_cross;
  // The matrix form of the cross product: t_cross * v equals t x v.
  t_cross << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
  return t_cross * cam2_from_cam1.rotation.toRotationMatrix();
}

Eigen::Matrix3d EssentialFromFundamentalMatrix(const Eigen::Matrix3d& K2,
                                               const Eigen::Matrix3d& F,
                                               const Eigen::Matrix3d& K1) {
  // With pixels x = K * ray, the constraint x2^T F x1 = 0 becomes ray2^T (K2^T F K1) ray1 = 0.
  return K2.transpose() * F * K1;
}

}  // namespace sfmkit
