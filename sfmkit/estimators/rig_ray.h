// One observation of a camera rig: the pose of the observing camera in its
// rig and the viewing direction in that camera's frame.
//
// `cam_from_rig` maps rig coordinates to camera coordinates, so the camera
// centre in rig coordinates is the translation of Inverse(cam_from_rig).
// `ray_in_cam` is the observed direction in the camera frame; callers pass a
// unit vector, or the zero vector when the camera model yields no ray. A
// default RigRay holds the identity pose and a zero ray.
#pragma once

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"

namespace sfmkit {

struct RigRay {
  Rigid3d cam_from_rig;
  Eigen::Vector3d ray_in_cam = Eigen::Vector3d::Zero();
};

}  // namespace sfmkit
