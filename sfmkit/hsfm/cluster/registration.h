// What an attempt to register a frame with the cluster mapper reports.
//
// A registration either succeeds (the frame is posed, registered, counted and
// its inlier observations are bound to their 3D points) or returns with the
// reason of the first test it failed and the counts it reached; a count the
// attempt did not reach stays 0. The rig path does not count visible points.
#pragma once

#include <cstdint>
#include <string>

namespace sfmkit {

enum class RegistrationFailureReason : int32_t {
  NONE = 0,
  // The image sees fewer 3D points than a registration needs.
  INSUFFICIENT_VISIBLE_POINTS = 1,
  // Too few 2D-3D correspondences into registered images.
  INSUFFICIENT_2D3D_CORRS = 2,
  // The robust pose estimation found no pose.
  RANSAC_FAILED = 3,
  INSUFFICIENT_INLIERS_AFTER_RANSAC = 4,
  // The non-linear pose refinement gave no usable solution.
  REFINEMENT_FAILED = 5,
  // A camera of the frame's rig has no known pose in the rig, so the frame's
  // pose cannot follow from its images' poses.
  UNKNOWN_SENSOR_FROM_RIG = 6,
};

// The reason by its enumerator name ("NONE", "RANSAC_FAILED", ...); any other
// value prints as "UNKNOWN".
std::string RegistrationFailureReasonToString(RegistrationFailureReason reason);

struct FrameRegistrationResult {
  bool success = false;
  RegistrationFailureReason reason = RegistrationFailureReason::NONE;
  uint64_t num_visible_points3D = 0;
  uint64_t num_2d3d_corrs = 0;
  uint64_t num_inliers = 0;
};

}  // namespace sfmkit
