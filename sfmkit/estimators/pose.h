// The pose of one image: robust absolute pose from 2D-3D correspondences,
// its refinement by non-linear least squares, and the robust relative pose
// of two cameras from corresponding rays.
//
// Functions borrow their inputs for one call and write caller-owned outputs.
// Unequal list lengths and invalid options throw (the engine's checks)
// before anything is written; a numerical failure is a false result.
#pragma once

#include <ceres/ceres.h>

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/scene/camera.h"

namespace sfmkit {

struct AbsolutePoseEstimationOptions {
  // Also estimate the focal length (four-point solver, for any camera
  // model); otherwise the camera's intrinsics are taken as known.
  bool estimate_focal_length = false;
  // max_error is the inlier threshold in pixels, or in radians for a
  // SPHERE_CAMERA when the focal length is not estimated.
  RANSACOptions ransac_options;
};

// Robust pose of a camera from image points (pixels) and world points:
//  - estimate_focal_length: RANSAC over the four-point solver on the image
//    points minus the principal point; every focal-length parameter of the
//    camera receives the estimate;
//  - a SPHERE_CAMERA: LO-RANSAC over three-bearing poses, squared angular
//    residuals;
//  - any other camera: LO-RANSAC over three-point poses refined by EPnP on
//    the inliers, squared pixel residuals through the camera's projection.
// True when a pose with at least a minimal sample of inliers was found: then
// cam_from_world, num_inliers and inlier_mask (one byte per correspondence,
// 1 for an inlier) hold it. False otherwise, with num_inliers 0, the mask
// empty, and the pose and camera unchanged.
bool EstimateAbsolutePose(const AbsolutePoseEstimationOptions& options,
                          const std::vector<Eigen::Vector2d>& points2D,
                          const std::vector<Eigen::Vector3d>& points3D, Rigid3d* cam_from_world,
                          Camera* camera, size_t* num_inliers, std::vector<char>* inlier_mask);

struct AbsolutePoseRefinementOptions {
  // The solver's gradient tolerance (>= 0).
  double gradient_tolerance = 1.0;
  // The solver's iteration limit (>= 0).
  int max_num_iterations = 100;
  // Scale a of the Cauchy loss a^2 ln(1 + s / a^2) on each residual's
  // squared norm s (> 0).
  double loss_function_scale = 1.0;
  // Let the focal length(s) vary (never for a SPHERE_CAMERA).
  bool refine_focal_length = false;
  // Let the extra (distortion) parameters vary.
  bool refine_extra_params = false;
  // Log the solver summary as "Pose refinement report".
  bool print_summary = false;
  // Weighting of sphere-camera observations, handed to
  // SphereBearingFromImagePoint (0 pixel, 1 angular).
  int sphere_weighting_mode = 0;

  // Throws std::invalid_argument on the first broken bound.
  void Check() const;
};

// Refines cam_from_world (and, as asked, the camera's focal length and extra
// parameters; the principal point stays) over the correspondences whose
// inlier_mask entry is non-zero, with a robust reprojection residual (an
// angular one for a SPHERE_CAMERA) against the fixed world points. The
// rotation is normalised first. True when the solver reports a usable
// solution; the pose and camera then hold the refined values.
bool RefineAbsolutePose(const AbsolutePoseRefinementOptions& options,
                        const std::vector<char>& inlier_mask,
                        const std::vector<Eigen::Vector2d>& points2D,
                        const std::vector<Eigen::Vector3d>& points3D, Rigid3d* cam_from_world,
                        Camera* camera);

// Solves a pose refinement problem with the options' tolerance and iteration
// limit (dense QR on one thread, silent), logs the summary under `title`
// when `print_summary` is set, and tells whether the solution is usable.
// Single-image and rig refinements share it.
bool SolvePoseRefinementProblem(const AbsolutePoseRefinementOptions& options,
                                const std::string& title, ceres::Problem* problem);

// Robust relative pose cam2_from_cam1 from corresponding camera rays (any
// length; pair i is element i of both lists) through a five-point essential
// matrix in LO-RANSAC, max_error applying to the Sampson error of the rays.
// True when an essential matrix was found and its decomposition puts at
// least one inlier pair in front of both cameras; then cam2_from_cam1 (unit
// translation), num_inliers and inlier_mask hold the result. On false
// nothing is written.
bool EstimateRelativePose(const RANSACOptions& ransac_options,
                          const std::vector<Eigen::Vector3d>& cam_rays1,
                          const std::vector<Eigen::Vector3d>& cam_rays2, Rigid3d* cam2_from_cam1,
                          size_t* num_inliers, std::vector<char>* inlier_mask);

}  // namespace sfmkit
