/*
 * Gate on the mapper's thresholds: every macro line tests one bound and ends the function at the
 * first that fails, so the order of the lines decides which rule is reported. RankNextImages and
 * RegisterNextFrame run it before they read an option.
 */
#include "sfmkit/hsfm/cluster/cluster_mapper_options.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

bool ClusterMapperOptions::Check() const {
  CHECK_OPTION_GT(init_min_num_inliers, 0);
  CHECK_OPTION_GT(init_max_error, 0.0);
  CHECK_OPTION_GT(init_max_error_lo_ransac, 0.0);
  CHECK_OPTION_GE(init_max_forward_motion, 0.0);
  CHECK_OPTION_LE(init_max_forward_motion, 1.0);
  CHECK_OPTION_GE(init_min_tri_angle, 0.0);
  CHECK_OPTION_GE(init_max_reg_trials, 1);
  CHECK_OPTION_GT(abs_pose_max_error, 0.0);
  CHECK_OPTION_GT(abs_pose_min_num_inliers, 0);
  CHECK_OPTION_GE(abs_pose_min_inlier_ratio, 0.0);
  CHECK_OPTION_LE(abs_pose_min_inlier_ratio, 1.0);
  CHECK_OPTION_GE(local_ba_num_images, 2);
  CHECK_OPTION_GE(local_ba_min_tri_angle, 0.0);
  CHECK_OPTION_GE(min_focal_length_ratio, 0.0);
  // Compared with the other field, not a constant: raising only the minimum, say to 12 with the
  // default maximum of 10, fails here.
  CHECK_OPTION_GE(max_focal_length_ratio, min_focal_length_ratio);
  CHECK_OPTION_GE(max_extra_param, 0.0);
  CHECK_OPTION_GE(filter_max_reproj_error, 0.0);
  CHECK_OPTION_GE(filter_min_tri_angle, 0.0);
  CHECK_OPTION_GE(max_reg_trials, 1);
  CHECK_OPTION_GT(prior_position_loss_scale, 0.0);
  CHECK_OPTION_GE(prior_position_weight_K, 0.0);
  CHECK_OPTION_GE(prior_alignment_ransac_max_error, 0.0);
  CHECK_OPTION_GE(num_threads, 1);
  // Registration dispatches on the ranking; an unknown value must stop here.
  CHECK_OPTION_GE(next_frame_ranking, 0);
  CHECK_OPTION_LE(next_frame_ranking, 2);
  // Fields without a line above, such as sphere_weighting_mode, pass with any value.
  return true;
}

}  // namespace sfmkit
