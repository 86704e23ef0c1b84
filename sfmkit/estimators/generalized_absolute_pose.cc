/*
 * Solves for the rig pose from a minimal sample and scores a pose on any number of
 * correspondences. Estimate moves the rays into the rig frame, picks a solver by whether their
 * origins coincide, and converts the solver's poses. Residuals goes the other way: it carries each
 * world point through the rig into its observing camera and compares it there with the stored ray.
 */
#include "sfmkit/estimators/generalized_absolute_pose.h"

#include <limits>
#include <stdexcept>

#include <glog/logging.h>

#include "sfmkit/estimators/pose_solvers.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
void GP3PEstimator::Estimate(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                             std::vector<M_t>* rigs_from_world) {
  THROW_CHECK_EQ(points2D.size(), 3);
  THROW_CHECK_EQ(points3D.size(), 3);
  THROW_CHECK_NOTNULL(rigs_from_world);
  rigs_from_world->clear();

  std::vector<Eigen::Vector3d> origins(3);
  std::vector<Eigen::Vector3d> directions(3);
  for (size_t i = 0; i < 3; ++i) {
    const Rigid3d rig_from_cam = Inverse(points2D[i].cam_from_rig);
    origins[i] = rig_from_cam.translation;
    directions[i] = RotateByQuaternion(rig_from_cam.rotation, points2D[i].ray_in_cam);
    // A zero ray has no direction to normalise and stays zero.
    if (directions[i].squaredNorm() > 0.0) directions[i].normalize();
  }

  std::vector<SolverPose> poses;
  // Origins closer than a relative 1e-6 count as one centre; identical ones,
  // also at the rig origin, always do.
  const bool central =
      origins[0].isApprox(origins[1], 1e-6) && origins[0].isApprox(origins[2], 1e-6);
  if (central) {
    // Poses of a frame with the rig's orientation at the common centre.
    SolveP3P(directions, points3D, &poses);
    // The solver's frame has its origin at the common centre c, so a point x there is x + c in the
    // rig; the rotation is unaffected.
    for (SolverPose& pose : poses) pose.translation += origins[0];
  } else {
    SolveGeneralizedP3P(origins, directions, points3D, &poses);
  }

  rigs_from_world->reserve(poses.size());
  for (const SolverPose& pose : poses) {
    rigs_from_world->push_back(SolverPoseToRigid3d(pose));
  }
}

void GP3PEstimator::Residuals(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                              const M_t& rig_from_world, std::vector<double>* residuals) const {
  THROW_CHECK_EQ(points2D.size(), points3D.size());
  // Surviving entries keep their old values here; the loop overwrites them.
  residuals->resize(points2D.size(), 0.0);
  for (size_t i = 0; i < points2D.size(); ++i) {
    const Eigen::Vector3d p = points2D[i].cam_from_rig * (rig_from_world * points3D[i]);
    const Eigen::Vector3d& r = points2D[i].ray_in_cam;
    // Written as a negation so that a NaN depth is also treated as not in front.
    if (!(p.z() > std::numeric_limits<double>::epsilon())) {
      (*residuals)[i] = std::numeric_limits<double>::max();
      continue;
    }
    switch (residual_type) {
      case ResidualType::kCosineError: {
        const Eigen::Vector3d u = p.squaredNorm() > 0.0 ? Eigen::Vector3d(p.normalized()) : p;
        const double e = 1.0 - u.dot(r);
        (*residuals)[i] = e * e;
        break;
      }
      // Dividing by z cancels the length of r; a zero ray gives 0 / 0 and thus a NaN residual.
      case ResidualType::kNormalizedReprojError:
        (*residuals)[i] = (p.hnormalized() - r.hnormalized()).squaredNorm();
        break;
      default:
        LOG(ERROR) << "Invalid residual type";
        throw std::invalid_argument("Invalid residual type");
    }
  }
}

}  // namespace sfmkit
