/*
 * Reverses the direction of a two-view record in place, leaving config and tri_angle unchanged.
 */
#include "sfmkit/scene/two_view_geometry.h"

#include <utility>

#include <Eigen/LU>

namespace sfmkit {

void TwoViewGeometry::SwapViews() {
  F.transposeInPlace();
  E.transposeInPlace();
  // eval() completes the inverse before H is overwritten.
  H = H.inverse().eval();
  cam2_from_cam1 = Inverse(cam2_from_cam1);
  for (FeatureMatch& match : inlier_matches) {
    std::swap(match.point2D_idx1, match.point2D_idx2);
  }
}

}  // namespace sfmkit
