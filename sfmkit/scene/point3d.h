// A triangulated point: world position, colour, mean reprojection error
// (-1 when not computed) and its track of observations.
#pragma once

#include <Eigen/Core>

#include "sfmkit/scene/track.h"

namespace sfmkit {

struct Point3D {
  Eigen::Vector3d xyz = Eigen::Vector3d::Zero();
  Eigen::Matrix<uint8_t, 3, 1> color = Eigen::Matrix<uint8_t, 3, 1>::Zero();
  double error = -1.0;
  class Track track;

  bool HasError() const { return error != -1.0; }

  friend bool operator==(const Point3D& a, const Point3D& b) {
    return a.xyz == b.xyz && a.color == b.color && a.error == b.error && a.track == b.track;
  }
};

}  // namespace sfmkit
