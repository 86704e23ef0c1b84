// The feature-level records that the feature database stores as matrix blobs
// (keypoints, descriptors, matches) and the per-image position prior.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/scene/feature_match.h"
#include "sfmkit/scene/types.h"

namespace sfmkit {

// A keypoint: its position and its 2x2 affine shape, row by row.
struct FeatureKeypoint {
  float x = 0;
  float y = 0;
  float a11 = 1;
  float a12 = 0;
  float a21 = 0;
  float a22 = 1;

  FeatureKeypoint() = default;
  FeatureKeypoint(float x, float y) : x(x), y(y) {}
  // An isotropic shape of the given scale (>= 0) rotated by the orientation
  // in radians.
  FeatureKeypoint(float x, float y, float scale, float orientation);
  FeatureKeypoint(float x, float y, float a11, float a12, float a21, float a22)
      : x(x), y(y), a11(a11), a12(a12), a21(a21), a22(a22) {}

  friend bool operator==(const FeatureKeypoint&, const FeatureKeypoint&) = default;
};

using FeatureKeypoints = std::vector<FeatureKeypoint>;

// Keypoints as stored: one row per keypoint, 2, 4 or 6 values per row.
using FeatureKeypointsBlob =
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// Descriptors: one row of bytes per keypoint.
using FeatureDescriptors =
    Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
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

  Eigen::Vector3d position =
      Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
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
