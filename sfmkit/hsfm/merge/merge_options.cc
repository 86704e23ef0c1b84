/*
 * Tests each merge option against its bound in a fixed order that decides which message appears
 * when several are wrong.
 */
#include "sfmkit/hsfm/merge/merge_options.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

bool HsfmMergeOptions::Check() const {
  // The count is unsigned, so zero is the only value this can turn away.
  CHECK_OPTION_GT(min_common_observations, 0);
  CHECK_OPTION_GT(sim3_max_error_px, 0.0);
  CHECK_OPTION_GT(sim3_sphere_max_error_px, 0.0);
  CHECK_OPTION_GT(sim3_fallback_max_error_frac, 0.0);
  CHECK_OPTION_GT(sim3_min_extent_frac, 0.0);
  // Both ends are allowed: a ratio of exactly 0.0 or 1.0 passes.
  CHECK_OPTION_GE(sim3_min_inlier_ratio, 0.0);
  CHECK_OPTION_LE(sim3_min_inlier_ratio, 1.0);
  CHECK_OPTION_GT(scale_alarm_deviation, 0.0);
  CHECK_OPTION_GT(accept_max_reproj_error, 0.0);
  CHECK_OPTION_GE(accept_min_inlier_frac, 0.0);
  CHECK_OPTION_LE(accept_min_inlier_frac, 1.0);
  CHECK_OPTION_GE(reconcile_max_num_iterations, 0);
  CHECK_OPTION_GT(seam_ba_loss_scale, 0.0);
  CHECK_OPTION_GT(merge_filter_max_reproj_error, 0.0);
  CHECK_OPTION_GE(merge_filter_min_tri_angle, 0.0);
  CHECK_OPTION_GT(residual_pattern_depth_slope_tol, 0.0);
  CHECK_OPTION_GT(residual_pattern_radial_slope_tol, 0.0);
  // Zero iterations pass; only negative values fail.
  CHECK_OPTION_GE(seam_ba_max_num_iterations, 0);
  return true;
}

}  // namespace sfmkit
