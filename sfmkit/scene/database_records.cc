/*
 * Turns a keypoint's scale and orientation into its affine shape, a rotation matrix times the
 * scale.
 */
#include "sfmkit/scene/database_records.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

FeatureKeypoint::FeatureKeypoint(float x, float y, float scale, float orientation)
    : x(x), y(y) {
  THROW_CHECK_GE(scale, 0.0);
  // Scale 2 at 90 degrees gives a12 = -2, a21 = 2.
  const float scale_cos_orientation = scale * std::cos(orientation);
  const float scale_sin_orientation = scale * std::sin(orientation);
  a11 = scale_cos_orientation;
  a12 = -scale_sin_orientation;
  a21 = scale_sin_orientation;
  a22 = scale_cos_orientation;
}

}  // namespace sfmkit
