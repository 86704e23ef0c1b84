// Options of the merge tree, which joins the cluster models into as few
// models as possible: the similarity estimate between two models, the
// acceptance of a merge, the intrinsics reconciliation, the seam adjustment,
// the filter of merged points, the similarity predicted from pose priors and
// the scale alarm. `Check` logs the first rule that fails
// ("Check failed: name op bound (value vs. bound)") and returns false.
#pragma once

#include <cstddef>

namespace sfmkit {

struct HsfmMergeOptions {
  // Common observations (2D points seen in both models) a pair needs.
  size_t min_common_observations = 30;
  // Inlier thresholds of the similarity estimate: reprojection error in
  // pixels (sphere cameras: their own pixel threshold), and the fallback
  // threshold as a fraction of the models' extent when no camera gives one.
  double sim3_max_error_px = 8.0;
  double sim3_sphere_max_error_px = 10.0;
  double sim3_fallback_max_error_frac = 0.0003;
  // Smallest extent of the common points, as a fraction of the model's extent.
  double sim3_min_extent_frac = 0.05;
  // Smallest inlier ratio of the similarity estimate.
  double sim3_min_inlier_ratio = 0.25;
  // A merge is accepted when at least this share of the common observations
  // reprojects within this error (pixels) in both directions.
  double accept_max_reproj_error = 8.0;
  double accept_min_inlier_frac = 0.3;
  // Reconciles the intrinsics of cameras that the two models share.
  bool reconcile_enabled = true;
  int reconcile_max_num_iterations = 5;
  // Residual pattern test and its slope tolerances (carried, not read).
  bool residual_pattern_test = true;
  double residual_pattern_depth_slope_tol = 0.02;
  double residual_pattern_radial_slope_tol = 0.02;
  // Bundle adjustment of the seam between the merged models.
  bool seam_ba_enabled = true;
  int seam_ba_max_num_iterations = 25;
  double seam_ba_loss_scale = 2.0;
  // Filter of the merged points.
  double merge_filter_max_reproj_error = 4.0;
  double merge_filter_min_tri_angle = 1.5;
  // Predicts the similarity from both models' pose priors when both can be
  // aligned to them.
  bool use_prior_sim3 = true;
  // Relative deviation of a merge's scale from the prior-predicted scale that
  // raises the scale alarm.
  double scale_alarm_deviation = 0.02;

  bool Check() const;
};

}  // namespace sfmkit
