// The value types every feature pipeline passes around: keypoints with their
// affine shape, per-image keypoint lists and descriptor matrices, and matches
// between the keypoints of two images.
//
// Everything here is header-only so that the feature database (which lives
// below this module) can store and load these records without linking it.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/scene/feature_match.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

// One detected feature: its centre in pixels and its 2x2 affine shape
// [[a11, a12], [a21, a22]], which maps the feature's canonical unit frame into
// the image. The shape's columns are the region's two axes; their lengths are
// the scales along each axis and the first column's angle the orientation.
// Plain data: a keypoint list is one contiguous array of six floats per entry.
struct FeatureKeypoint {
  float x = 0;
  float y = 0;
  float a11 = 1;
  float a12 = 0;
  float a21 = 0;
  float a22 = 1;

  FeatureKeypoint() = default;
  // The given position with the identity shape.
  FeatureKeypoint(float x, float y) : x(x), y(y) {}
  // A rotation-and-scale shape scale * R(orientation); orientation in
  // radians. Throws std::invalid_argument unless scale >= 0 (NaN fails).
  FeatureKeypoint(float x, float y, float scale, float orientation) : x(x), y(y) {
    THROW_CHECK_GE(scale, 0.0);
    const float scale_cos = scale * std::cos(orientation);
    const float scale_sin = scale * std::sin(orientation);
    a11 = scale_cos;
    a12 = -scale_sin;
    a21 = scale_sin;
    a22 = scale_cos;
  }
  // All six values taken over unchanged.
  FeatureKeypoint(float x, float y, float a11, float a12, float a21, float a22)
      : x(x), y(y), a11(a11), a12(a12), a21(a21), a22(a22) {}

  // Brings a keypoint found in a resized copy of an image back to the image's
  // own pixel grid: x, a11 and a21 are multiplied by scale_x and y, a12 and
  // a22 by scale_y. Both factors must be > 0 (NaN fails);
  // they are checked before anything changes.
  void Rescale(float scale_x, float scale_y) {
    THROW_CHECK_GT(scale_x, 0);
    THROW_CHECK_GT(scale_y, 0);
    x *= scale_x;
    y *= scale_y;
    a11 *= scale_x;
    a12 *= scale_y;
    a21 *= scale_x;
    a22 *= scale_y;
  }

  // The mean length of the shape's two columns (single precision).
  float ComputeScale() const {
    return (std::sqrt(a11 * a11 + a21 * a21) + std::sqrt(a12 * a12 + a22 * a22)) * 0.5f;
  }

  // The angle of the shape's first column, radians in (-pi, pi].
  float ComputeOrientation() const { return std::atan2(a21, a11); }

  friend bool operator==(const FeatureKeypoint&, const FeatureKeypoint&) = default;
};

static_assert(sizeof(FeatureKeypoint) == 6 * sizeof(float));

// The keypoints of one image; a keypoint's position here is its point index.
using FeatureKeypoints = std::vector<FeatureKeypoint>;

// One row of bytes per keypoint, in keypoint order (128 columns for SIFT).
using FeatureDescriptors =
    Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// FeatureMatch and FeatureMatches (pairs of point indices, both all-ones by
// default) come from sfmkit/scene/feature_match.h, shared with the two-view
// geometry record.

}  // namespace sfmkit
