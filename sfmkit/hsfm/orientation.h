// Orientation of a merged model built without position priors: the model
// leaves the merge in whichever frame anchored it, and is turned upright
// before it ships. The estimated world up becomes +Z, the centre of the
// point cloud the origin and the cloud's main horizontal direction +X; the
// scale never changes.
//
// Up comes from three kinds of evidence: the cameras (image x axes are close
// to horizontal in ordinary photography; camera centres spread along a line
// or over a surface), planes of the point cloud (the whole cloud when it is
// flat, otherwise its lowest tenth, taken as the ground), and votes that fix
// the sign (cameras above the ground, observed ground points below their
// cameras, images mostly taken upright). A model with fewer than 11
// registered images, or one that gives no estimate, is rotated onto its
// principal plane instead; a model without any plane stays as it is.
//
// Everything runs on the calling thread; the plane search has its own
// generator with a fixed seed, so results are reproducible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/estimators/coordinate_frame.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit::hsfm {

struct OrientationCamera {
  Eigen::Vector3d center = Eigen::Vector3d::Zero();
  // Camera-from-world rotation: rows are the camera's x axis, y axis and
  // viewing direction in world coordinates. Image up is minus the y axis.
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
};

struct OrientationInput {
  std::vector<Eigen::Vector3d> points;
  std::vector<OrientationCamera> cameras;
  // The observers of point i are observer_cameras[observer_offsets[i] ..
  // observer_offsets[i + 1]), indices into `cameras`; empty for no observers.
  std::vector<uint64_t> observer_offsets;
  std::vector<int32_t> observer_cameras;
};

// Registered images in ascending id; points whose id is a multiple of the
// stride that keeps at most about a million of them, in ascending id, with
// their observers among the registered images in track order.
OrientationInput BuildOrientationInput(const Reconstruction& reconstruction);

// The angle in degrees between the lines spanned by a and b.
double AxisAngleDeg(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// Eigenvalues of a point set's covariance, ascending and at least 0, with
// their unit eigenvectors as columns. For no points, or a failed
// decomposition: zeros and the coordinate axes.
struct PrincipalAxes {
  Eigen::Vector3d eigenvalues = Eigen::Vector3d::Zero();
  Eigen::Matrix3d eigenvectors = Eigen::Matrix3d::Identity();
};
PrincipalAxes ComputePrincipalAxes(const std::vector<Eigen::Vector3d>& points);

struct WeightedAxis {
  Eigen::Vector3d direction = Eigen::Vector3d::UnitZ();
  // In [0, 1]; 0 when the points define no normal.
  double weight = 0;
};
// The direction of least spread, weighted by 1 - l0 / l1.
WeightedAxis DominantNormal(const std::vector<Eigen::Vector3d>& points);

struct CameraUpEstimate {
  Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
  // (l1 - l0) / l2 of the final system: how well up is determined.
  double gap = 0;
};
// The direction most perpendicular to the cameras' x axes (robustly
// reweighted), pulled towards the normals of the camera centres and of the
// viewing directions, or pushed off the line the centres lie on.
CameraUpEstimate EstimateCameraUp(const std::vector<OrientationCamera>& cameras);

// Linear interpolation between order statistics; throws for no values.
double Quantile(std::vector<double> values, double q);

// Length of the vector of the per-axis spans between the 1 % and 99 %
// quantiles.
double RobustExtent(const std::vector<Eigen::Vector3d>& points);

// Indices (a subset of `candidates`, in their order) within distance d of the
// best of 300 three-point planes; empty for fewer than 3 candidates.
std::vector<size_t> FitPlaneRansac(const std::vector<Eigen::Vector3d>& points,
                                   const std::vector<size_t>& candidates, double d);

// (spread along the normal / middle spread) squared.
double PlaneFlatness(const PrincipalPlaneFrame& frame);

enum class UpSource : uint32_t { kCloudPlane = 0, kGroundBand = 1, kCamerasOnly = 2 };
// "cloud plane", "ground band", "cameras only" or "unknown".
const char* UpSourceName(UpSource source);

struct OrientationResult {
  Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  UpSource source = UpSource::kCamerasOnly;
  Eigen::Vector3d camera_up = Eigen::Vector3d::UnitZ();
  Eigen::Vector3d cloud_normal = Eigen::Vector3d::UnitZ();
  double camera_gap = 0;
  double cloud_flatness = 0;
  // -1 when no ground-band plane was fitted.
  double band_flatness = -1;
  // Sign votes, each in [-1, 1].
  double vote_cameras = 0;
  double vote_ground = 0;
  double vote_image_up = 0;
};

// Nothing for fewer than 3 cameras or a cloud that spans no plane. Throws
// for offsets or observer indices that do not fit the points and cameras.
std::optional<OrientationResult> OrientModel(const OrientationInput& input);

// The rotation taking `up` to +Z and the main horizontal direction of the
// points to +X (its largest component positive).
Eigen::Matrix3d BuildUprightRotation(const OrientationInput& input, const Eigen::Vector3d& up);

// Orients one merged model in place (see the top of this file) and logs how;
// `model_index` names it in the log. Models without a registered frame are
// left alone.
void OrientReconstruction(size_t model_index, Reconstruction* reconstruction);

}  // namespace sfmkit::hsfm
