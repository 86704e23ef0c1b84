// Small pose operations: averaging rotations, testing a relative pose by the
// points it triangulates in front of both cameras, and re-expressing a camera
// pose after the world moved by a similarity transform.
#pragma once

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/geometry/sim3.h"

namespace sfmkit {

// Weighted average rotation: the principal eigenvector of the weighted sum of
// outer products q q^T (q and -q count alike). The result's sign is
// arbitrary. One quaternion is returned unchanged; otherwise every weight must
// be positive.
Eigen::Quaterniond AverageQuaternions(const std::vector<Eigen::Quaterniond>& quats,
                                      const std::vector<double>& weights);

// Replaces points3D by the midpoints of the ray pairs that triangulate in
// front of both cameras (camera-1 coordinates); true when there is any.
bool TriangulateCheiralPoints(const Rigid3d& cam2_from_cam1,
                              const std::vector<Eigen::Vector3d>& cam_rays1,
                              const std::vector<Eigen::Vector3d>& cam_rays2,
                              std::vector<Eigen::Vector3d>* points3D);

// cam_from_new for a world moved by new_from_old: the camera keeps its
// orientation relative to the scene and its centre moves with the world.
Rigid3d TransformPoseSim3d(const Sim3d& new_from_old, const Rigid3d& cam_from_old);

}  // namespace sfmkit
