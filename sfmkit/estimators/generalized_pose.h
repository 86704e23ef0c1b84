// Robust pose estimation and refinement of camera rigs (generalized
// cameras).
//
// A rig is given as two parallel lists: its cameras and, per camera, the
// camera's pose in the rig (cam_from_rig). Every correspondence names its
// observing camera by its index in both lists. The estimators turn pixel
// observations into viewing rays, choose one of the robust configurations
// below by the kind of rig, run it once and translate its report:
//
//  - absolute pose, rig whose first camera is a SPHERE_CAMERA: bearings
//    rotated into the rig, BearingAbsolutePoseLORANSAC, threshold converted
//    to radians by the first camera's size;
//  - absolute pose, any other rig: RigRays, GeneralizedAbsolutePoseRANSAC
//    on the normalised image plane, threshold converted by the observing
//    cameras' focal lengths;
//  - relative pose, first camera a SPHERE_CAMERA: bearings in their cameras'
//    frames, BearingEssentialRANSAC, the pose from the essential matrix;
//  - relative pose, every camera named on each side sharing one centre: rays
//    rotated into the rig, the single-camera relative pose (a panoramic
//    pose without metric scale);
//  - relative pose otherwise: RigRays, GeneralizedRelativePoseLORANSAC, the
//    pose with metric translation.
//
// The kind of rig is decided by cameras[0] alone. Inputs are borrowed for
// one call; outputs are written only when a call returns true. Precondition
// failures throw std::invalid_argument (the engine's checks) before anything
// is written.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/estimators/absolute_pose.h"
#include "sfmkit/estimators/essential_matrix.h"
#include "sfmkit/estimators/generalized_absolute_pose.h"
#include "sfmkit/estimators/generalized_relative_pose.h"
#include "sfmkit/estimators/pose.h"
#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/optim/loransac.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/optim/support_measurement.h"
#include "sfmkit/scene/camera.h"

namespace sfmkit {

////////////////////////////////////////////////////////////////////////////////
// Robust configurations. Each is built for one call from the options, its
// estimators, its support measurer and a RandomSampler of its minimal sample
// size k; construction checks the options and caps max_num_trials at the
// trial count for an inlier ratio of min_inlier_ratio. Its inlier test is
// residual <= max_error^2, in the unit of its residual.
////////////////////////////////////////////////////////////////////////////////

// Unit bearings in the rig's orientation and world points; 3x4 cam_from_world
// models scored by squared angles (radians); k = 3, local optimisation from
// 4 inliers on; one unique id per correspondence.
using BearingAbsolutePoseLORANSAC =
    LORANSAC<P3PBearingEstimator, P3PBearingEstimator, UniqueInlierSupportMeasurer>;

// RigRays and world points; rig_from_world models scored by the estimator's
// residual type; k = 3; one unique id per correspondence.
using GeneralizedAbsolutePoseRANSAC = RANSAC<GP3PEstimator, UniqueInlierSupportMeasurer>;

// Bearing pairs; essential matrices from eight pairs, scored by the squared
// Sampson error of the bearings; k = 8.
using BearingEssentialRANSAC =
    RANSAC<EightPointEssentialMatrixEstimator, InlierCountSupportMeasurer>;

// The local estimator of the rig relative pose: candidates from all inliers
// by GRMultiPointEstimator, scored like the six-point samples.
struct GRMultiPointLocalEstimator : GRMultiPointEstimator {
  static void Residuals(const std::vector<X_t>& points1, const std::vector<Y_t>& points2,
                        const M_t& rig2_from_rig1, std::vector<double>* residuals) {
    GR6PEstimator::Residuals(points1, points2, rig2_from_rig1, residuals);
  }
};

// RigRay pairs; rig2_from_rig1 models with metric translation, scored by the
// squared Sampson error of each pair's rays; k = 6, local optimisation from
// 8 inliers on.
using GeneralizedRelativePoseLORANSAC =
    LORANSAC<GR6PEstimator, GRMultiPointLocalEstimator, InlierCountSupportMeasurer>;

////////////////////////////////////////////////////////////////////////////////
// Estimation.
////////////////////////////////////////////////////////////////////////////////

// Pose of the rig in the world from image points (pixels) and their world
// points. options.max_error is in pixels. On success, num_inliers is the
// number of distinct world points among the inliers (observations of one
// point by several cameras count once) and inlier_mask holds one byte per
// correspondence. False, with nothing written, without correspondences or
// when the robust estimation fails.
bool EstimateGeneralizedAbsolutePose(const RANSACOptions& options,
                                     const std::vector<Eigen::Vector2d>& points2D,
                                     const std::vector<Eigen::Vector3d>& points3D,
                                     const std::vector<size_t>& camera_idxs,
                                     const std::vector<Rigid3d>& cams_from_rig,
                                     const std::vector<Camera>& cameras, Rigid3d* rig_from_world,
                                     size_t* num_inliers, std::vector<char>* inlier_mask);

// Relative pose of two positions of one rig from corresponding image points
// (pixels); camera_idxs1 names the observing cameras of points2D1,
// camera_idxs2 those of points2D2. options.max_error is in the unit of the
// residual the case uses (the square root of a Sampson error). A successful
// call sets exactly one of the optionals: rig2_from_rig1 (sphere and general
// cases; in the sphere case between the observing cameras' frames, with unit
// translation) or pano2_from_pano1 (shared centres: frames with the rig's
// axes at the common centres of the cameras of each side, unit translation);
// the other keeps its value. num_inliers counts the inlier pairs. False,
// with nothing written, without correspondences or when the estimation
// fails.
bool EstimateGeneralizedRelativePose(const RANSACOptions& options,
                                     const std::vector<Eigen::Vector2d>& points2D1,
                                     const std::vector<Eigen::Vector2d>& points2D2,
                                     const std::vector<size_t>& camera_idxs1,
                                     const std::vector<size_t>& camera_idxs2,
                                     const std::vector<Rigid3d>& cams_from_rig,
                                     const std::vector<Camera>& cameras,
                                     std::optional<Rigid3d>* rig2_from_rig1,
                                     std::optional<Rigid3d>* pano2_from_pano1,
                                     size_t* num_inliers, std::vector<char>* inlier_mask);

// Refines rig2_from_rig1 over the pairs whose inlier_mask entry is non-zero
// by least squares on each pair's Sampson error (the square root of
// GR6PEstimator's residual), with a Cauchy loss of scale loss_scale (> 0) in
// that residual's unit. The robust estimate scores whole candidates only, so
// its pose carries the noise of the sample it came from; this step fits the
// pose to all inliers. The rotation is normalised first. True, with the
// refined pose written, when the solver's result is usable and no worse than
// the start; otherwise false and the pose is left as it was.
bool RefineGeneralizedRelativePose(const std::vector<char>& inlier_mask,
                                   const std::vector<RigRay>& points1,
                                   const std::vector<RigRay>& points2, double loss_scale,
                                   Rigid3d* rig2_from_rig1);

// Metric scale of rig2_from_rig1's translation from points that the first
// rig sees through two of its cameras (points2D1a by camera_idxs1a and
// points2D1b by camera_idxs1b, element i of both one point) and the second
// rig sees again (points2D2 by camera_idxs2). Pairs across the two rigs fix
// the scale only by the angles between the motions their cameras see, which
// vanish when the rig's baseline lies along the motion; the first rig's own
// baseline triangulates each point at metric depth. The rotation and the
// translation's direction stay; the translation is scaled so that the
// points' rays in the second rig fit best, over the points whose angular
// error at the median of the points' own scales is at most max_error
// (radians, > 0). Points triangulated behind a camera or at an angle below
// one degree take no part. True, with the translation rescaled, when at
// least three points take part and the scale is positive and finite;
// otherwise false and the pose is left as it was.
bool RefineGeneralizedRelativeScale(const std::vector<Eigen::Vector2d>& points2D1a,
                                    const std::vector<Eigen::Vector2d>& points2D1b,
                                    const std::vector<Eigen::Vector2d>& points2D2,
                                    const std::vector<size_t>& camera_idxs1a,
                                    const std::vector<size_t>& camera_idxs1b,
                                    const std::vector<size_t>& camera_idxs2,
                                    const std::vector<Rigid3d>& cams_from_rig,
                                    const std::vector<Camera>& cameras, double max_error,
                                    Rigid3d* rig2_from_rig1);

// Throws unless there is at least one camera, one pose per camera and every
// index names a camera (an empty index list passes).
void CheckRigCameras(const std::vector<size_t>& camera_idxs,
                     const std::vector<Rigid3d>& cams_from_rig,
                     const std::vector<Camera>& cameras);

// Whether all cameras named in camera_idxs (non-empty) have one projection
// centre in the rig: every centre agrees with that of the smallest index to
// a relative 1e-6 (so a centre at the rig origin agrees only with another
// at the origin).
bool AllCamerasShareCenter(const std::vector<size_t>& camera_idxs,
                           const std::vector<Rigid3d>& cams_from_rig);

// The pixel threshold in normalised image-plane units, averaged over the
// correspondences (a camera counts once per correspondence that names it).
// Throws unless max_error_px > 0.
double MeanCamFromImgThreshold(const std::vector<size_t>& camera_idxs,
                               const std::vector<Camera>& cameras, double max_error_px);

// One id per point; points that agree to a relative 1e-5 with the first
// point of their run in lexicographic order share an id, the position of
// that first point in the sorted order (ids are not consecutive).
std::vector<size_t> ComputeUniquePointIds(const std::vector<Eigen::Vector3d>& points3D);

////////////////////////////////////////////////////////////////////////////////
// Refinement.
////////////////////////////////////////////////////////////////////////////////

// Refines rig_from_world (and, as the options ask, the focal lengths and
// extra parameters of the observing cameras; principal points stay) over
// the correspondences whose inlier_mask entry is non-zero, by Ceres with a
// Cauchy loss. World points and cams_from_rig stay fixed (the caller's lists
// are never written). Each observation of a SPHERE_CAMERA gets the
// spherical residual (options.sphere_weighting_mode), every other one the
// rig pixel residual. The rotation is normalised first. A camera without
// inlier observation is not touched. True when the solver's result is
// usable; the pose and cameras then hold the solver's final values.
bool RefineGeneralizedAbsolutePose(const AbsolutePoseRefinementOptions& options,
                                   const std::vector<char>& inlier_mask,
                                   const std::vector<Eigen::Vector2d>& points2D,
                                   const std::vector<Eigen::Vector3d>& points3D,
                                   const std::vector<size_t>& camera_idxs,
                                   const std::vector<Rigid3d>& cams_from_rig,
                                   Rigid3d* rig_from_world, std::vector<Camera>* cameras);

}  // namespace sfmkit
