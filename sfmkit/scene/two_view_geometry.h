// The two-view geometry record of an image pair: configuration, the three
// matrices, the relative pose and the verified matches.
#pragma once

#include <cstdint>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/scene/feature_match.h"

namespace sfmkit {

struct TwoViewGeometry {
  // Configuration codes of the verification.
  enum ConfigurationType : int32_t {
    UNDEFINED = 0,
    DEGENERATE = 1,
    CALIBRATED = 2,
    UNCALIBRATED = 3,
    PLANAR = 4,
    PANORAMIC = 5,
    PLANAR_OR_PANORAMIC = 6,
    WATERMARK = 7,
    MULTIPLE = 8,
  };

  int32_t config = UNDEFINED;
  Eigen::Matrix3d E = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d F = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
  Rigid3d cam2_from_cam1;
  FeatureMatches inlier_matches;
  // Not stored in the database.
  double tri_angle = -1;

  // Turns the geometry of (image 1, image 2) into that of (image 2, image 1):
  // E and F transposed, H and the pose inverted, match indices swapped.
  void SwapViews();
};

// The configuration codes by their own name; stored by number.
using TwoViewConfig = TwoViewGeometry::ConfigurationType;

}  // namespace sfmkit
