// Essential matrices: decomposition into the candidate relative poses, the
// pose that puts the observed points in front of both cameras, and the
// matrix of a pose or of a fundamental matrix.
#pragma once

#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"

namespace sfmkit {

// E = U diag V^T with U, V^T made proper rotations: R1 = U W V^T,
// R2 = U W^T V^T and t = the third column of U, unit length. A matrix with
// non-finite entries gives NaN rotations and translation.
void DecomposeEssentialMatrix(const Eigen::Matrix3d& E, Eigen::Matrix3d* R1, Eigen::Matrix3d* R2,
                              Eigen::Vector3d* t);

// Tries (R1, t), (R2, t), (R1, -t), (R2, -t) in this order and keeps the
// candidate with the most ray pairs triangulating in front of both cameras
// (later candidates win ties, so the pose is always written). points3D gets
// those points in camera-1 coordinates. The rays must pair up.
void PoseFromEssentialMatrix(const Eigen::Matrix3d& E,
                             const std::vector<Eigen::Vector3d>& cam_rays1,
                             const std::vector<Eigen::Vector3d>& cam_rays2,
                             Rigid3d* cam2_from_cam1, std::vector<Eigen::Vector3d>* points3D);

// [t]x R with t scaled to unit length (a zero translation gives zero).
Eigen::Matrix3d EssentialMatrixFromPose(const Rigid3d& cam2_from_cam1);

// K2^T F K1.
Eigen::Matrix3d EssentialFromFundamentalMatrix(const Eigen::Matrix3d& K2,
                                               const Eigen::Matrix3d& F,
                                               const Eigen::Matrix3d& K1);

}  // namespace sfmkit
