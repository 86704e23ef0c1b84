// The options of the cluster mapper: the thresholds of its initial pair, its
// frame registrations, its local and global bundle adjustments and its point
// and intrinsics filters. Angles are in degrees and errors in pixels unless a
// field says otherwise. Check() tests the bounds in declaration order (the
// position-prior weight before the alignment threshold), logs the first
// broken rule as "Check failed: <field> <op> <bound> (<value> vs. <bound>)"
// and returns false.
#pragma once

#include <cstdint>

namespace sfmkit {

// How ClusterMapper ranks the candidate frames of the next registration.
enum class NextFrameRanking : int32_t {
  kVisiblePoints = 0,       // 3D points the frame's images see
  kVisiblePointsRatio = 1,  // those points over the images' correspondence counts
  kVisibilityScore = 2,     // the images' visibility-pyramid scores
};

struct ClusterMapperOptions {
  // Inlier matches an initial pair needs; also the shared correspondences of a
  // second initial image, the spherical parallax count and the rig relative
  // pose inliers of an initial pair.
  int32_t init_min_num_inliers = 100;
  // RANSAC error of the initial pair's two-view geometry.
  double init_max_error = 6.0;
  // Error of the rig relative pose of an initial pair, turned into normalised
  // units per camera.
  double init_max_error_lo_ransac = 4.0;
  // Largest absolute z of the unit relative translation of an initial pair.
  double init_max_forward_motion = 0.95;
  // Least triangulation (or spherical parallax) angle of an initial pair.
  double init_min_tri_angle = 16.0;
  // Initial registrations an image may take part in before it is no longer a
  // first-image candidate.
  int32_t init_max_reg_trials = 2;
  // RANSAC error of absolute pose estimation.
  double abs_pose_max_error = 12.0;
  // Least visible points, 2D-3D correspondences and pose inliers of a
  // registration; least 3D points after the initial pair.
  int32_t abs_pose_min_num_inliers = 30;
  // RANSAC least inlier ratio of the single-camera and rig absolute pose.
  double abs_pose_min_inlier_ratio = 0.25;
  // Images of a local bundle, its centre image included.
  int32_t local_ba_num_images = 6;
  // Starting triangulation-angle threshold of the local-bundle selection.
  double local_ba_min_tri_angle = 6.0;
  // Bogus-intrinsics test: focal length over image size, and the largest
  // magnitude of a distortion parameter.
  double min_focal_length_ratio = 0.1;
  double max_focal_length_ratio = 10.0;
  double max_extra_param = 1.0;
  // Point filter: largest reprojection error and least triangulation angle.
  double filter_max_reproj_error = 4.0;
  double filter_min_tri_angle = 1.5;
  // Registration attempts an image gets.
  int32_t max_reg_trials = 3;
  // Hold the frames registered when the reconstruction began constant in
  // bundle adjustment and out of the frame filter.
  bool freeze_existing_frames = false;
  // Global bundle adjustment uses the pose-prior adjuster when priors exist.
  bool use_position_priors = true;
  // Pose-prior adjuster: robust loss on the position priors and its scale,
  // its similarity pre-alignment to the priors (RANSAC error in metres) and
  // the weight factor of the position priors.
  bool use_robust_loss_on_prior_position = false;
  double prior_position_loss_scale = 2.7955;
  bool skip_prior_alignment = false;
  double prior_alignment_ransac_max_error = 0.0;
  double prior_position_weight_K = 3.0;
  // Solver threads of every bundle adjustment the mapper runs.
  int32_t num_threads = 1;
  // The data set holds sphere cameras (read by the pipeline, which copies it
  // into the triangulation options; the mapper does not read it).
  bool use_spherical_geometry = false;
  // Weighting of spherical residuals in single-camera pose refinement and in
  // the bundle adjustments (0 pixel, 1 angular).
  int32_t sphere_weighting_mode = 0;
  // A NextFrameRanking value.
  int32_t next_frame_ranking = 2;

  bool Check() const;
};

}  // namespace sfmkit
