// The blob forms in which the feature database stores keypoints and matches
// (the feature records themselves are header-only in sfmkit/feature/types.h,
// so this module includes them without linking the feature module), and the
// per-image position prior.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "sfmkit/feature/types.h"
#include "sfmkit/scene/feature_match.h"
#include "sfmkit/scene/types.h"

namespace sfmkit {

// Keypoints as stored: one row per keypoint, 2, 4 or 6 values per row.
using FeatureKeypointsBlob = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// Matches as stored: one row per match, (point2D_idx1, point2D_idx2).
using FeatureMatchesBlob = Eigen::Matrix<point2D_t, Eigen::Dynamic, 2, Eigen::RowMajor>;

// The position prior of one image.
struct PosePrior {
  enum CoordinateSystem : int32_t {
    UNDEFINED = -1,
    // Latitude and longitude in degrees, altitude in metres.
    WGS84 = 0,
    // A local metric frame.
    CARTESIAN = 1,
  };

  Eigen::Vector3d position = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
  Eigen::Matrix3d position_covariance =
      Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN());
  CoordinateSystem coordinate_system = UNDEFINED;

  PosePrior() = default;
  PosePrior(const Eigen::Vector3d& position, CoordinateSystem coordinate_system)
      : position(position), coordinate_system(coordinate_system) {}
  PosePrior(const Eigen::Vector3d& position, CoordinateSystem coordinate_system,
            const Eigen::Matrix3d& position_covariance)
      : position(position),
        position_covariance(position_covariance),
        coordinate_system(coordinate_system) {}

  bool IsValid() const { return position.allFinite(); }
  bool IsCovarianceValid() const { return position_covariance.allFinite(); }
};

}  // namespace sfmkit
