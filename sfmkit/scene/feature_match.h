// One match between the keypoints of two images.
#pragma once

#include <vector>

#include "sfmkit/scene/types.h"

namespace sfmkit {

struct FeatureMatch {
  point2D_t point2D_idx1 = kInvalidPoint2DIdx;
  point2D_t point2D_idx2 = kInvalidPoint2DIdx;

  FeatureMatch() = default;
  FeatureMatch(point2D_t point2D_idx1, point2D_t point2D_idx2)
      : point2D_idx1(point2D_idx1), point2D_idx2(point2D_idx2) {}

  friend bool operator==(const FeatureMatch&, const FeatureMatch&) = default;
};

using FeatureMatches = std::vector<FeatureMatch>;

}  // namespace sfmkit
