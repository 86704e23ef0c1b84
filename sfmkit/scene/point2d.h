// One keypoint of an image: its pixel position (origin at the outer corner of
// the first pixel) and the 3D point it observes, if any.
#pragma once

#include <Eigen/Core>

#include "sfmkit/scene/types.h"

namespace sfmkit {

struct Point2D {
  Eigen::Vector2d xy = Eigen::Vector2d::Zero();
  point3D_t point3D_id = kInvalidPoint3DId;

  bool HasPoint3D() const { return point3D_id != kInvalidPoint3DId; }

  friend bool operator==(const Point2D& a, const Point2D& b) {
    return a.xy == b.xy && a.point3D_id == b.point3D_id;
  }
};

}  // namespace sfmkit
