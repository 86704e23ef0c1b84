// Reconstruction-level coordinate frames: the gravity axis from the image
// orientations, turning a model upright on its principal plane or into the
// local east-north-up frame, and a robust principal-plane frame of a point set.
//
// Every function runs on the calling thread and keeps no state.
#pragma once

#include <Eigen/Core>
#include <optional>
#include <vector>

#include "sfmkit/geometry/sim3.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// The mean of the downward image axes (row 1 of each registered image's
// cam_from_world rotation, in RegImageIds order) that agree with the
// consensus axis; see FindConsensusAxis. Not normalised; zero without images.
Eigen::Vector3d EstimateGravityFromImageAxes(const Reconstruction& reconstruction,
                                             double max_axis_distance);

// Two axes a, b agree when 1 - a.b <= max_axis_distance. The candidate axis
// that agrees with the most others wins (ties: the smaller sum of distances,
// then the lower index); returns the componentwise mean of the winner's set,
// the winner included. The zero vector for an empty list.
Eigen::Vector3d FindConsensusAxis(const std::vector<Eigen::Vector3d>& axes,
                                  double max_axis_distance);

// Rotates and translates the model so that the centroid of its 3D points is
// the origin and their principal plane (largest two singular directions) the
// x-y plane; the frame is turned half about x when that puts the first image
// of the first registered frame below the plane. Writes the applied
// transform to tform. Requires registered frames and an image in the first
// one (throws otherwise). Returns false and changes nothing when the model has
// fewer than two 3D points, which span no plane.
bool AlignReconstructionToPrincipalPlane(Reconstruction* reconstruction, Sim3d* tform);

// Takes the model to be in ECEF metres and moves it into the east-north-up
// frame at the centroid of its 3D points (GRS80 ellipsoid), the centroid
// becoming the origin. With `unscaled`, the transform also divides by the
// scale that tform holds on entry. Writes the applied transform to tform.
// Returns false and changes nothing for a model without 3D points, whose
// centroid (the Earth's centre) has no latitude or longitude.
bool AlignReconstructionToEnuPlane(Reconstruction* reconstruction, Sim3d* tform, bool unscaled);

struct PrincipalPlaneFrame {
  // Centre of the inliers, in input coordinates.
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  // Columns u, v, up: unit axes with u x v = up, up of non-negative z.
  Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();
  // Standard deviations of the inliers along u, v and up (decreasing).
  Eigen::Vector3d spread = Eigen::Vector3d::Zero();
};

// Principal-plane frame of the points nearest to their componentwise median:
// the ceil(n * inlier_quantile) nearest (ties included). u is the direction of
// largest spread, its largest-magnitude component made positive. No frame for
// fewer than 3 points or inliers, or points on a line. Requires
// 0 < inlier_quantile <= 1.
std::optional<PrincipalPlaneFrame> EstimatePrincipalPlaneFrame(
    const std::vector<Eigen::Vector3d>& points, double inlier_quantile);

// The positions of the model's 3D points whose id is a multiple of the stride
// ceil(N / 1e6) (1 up to a million points), in the model's iteration order.
std::vector<Eigen::Vector3d> SubsamplePointPositions(const Reconstruction& reconstruction);

}  // namespace sfmkit
