/*
 * Pins down which option values are accepted and the exact text logged for a rejected one. The
 * first test moves fields onto their inclusive bounds; the second runs a table of edits, each
 * applied to fresh defaults, and compares the captured error log with the expected line.
 */
#include "sfmkit/hsfm/cluster/cluster_mapper_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;

TEST(ClusterMapperOptionsTest, DefaultsPassAndBoundsAreInclusiveWhereStated) {
  EXPECT_TRUE(ClusterMapperOptions().Check());
  ClusterMapperOptions options;
  options.init_max_forward_motion = 1.0;
  options.abs_pose_min_inlier_ratio = 0.0;
  options.init_max_reg_trials = 1;
  options.local_ba_num_images = 2;
  options.max_focal_length_ratio = options.min_focal_length_ratio;
  options.prior_alignment_ransac_max_error = 0.0;
  options.next_frame_ranking = 0;
  EXPECT_TRUE(options.Check());
  options.sphere_weighting_mode = -7;  // not checked
  EXPECT_TRUE(options.Check());
}

// Because the expected lines include bound and value, a changed default can break a case too: the
// focal ratio case relies on a default minimum of 0.1.
TEST(ClusterMapperOptionsTest, FirstBrokenRuleIsLogged) {
  struct Case {
    std::function<void(ClusterMapperOptions&)> edit;
    // The message after the "Check failed: " prefix, which the loop adds.
    std::string line;
  };
  const std::vector<Case> cases = {
      {[](auto& o) { o.init_min_num_inliers = 0; }, "init_min_num_inliers > 0 (0 vs. 0)"},
      {[](auto& o) { o.init_max_error = 0; }, "init_max_error > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.init_max_forward_motion = 1.5; },
       "init_max_forward_motion <= 1.0 (1.500000 vs. 1.000000)"},
      {[](auto& o) { o.init_max_reg_trials = 0; }, "init_max_reg_trials >= 1 (0 vs. 1)"},
      {[](auto& o) { o.abs_pose_min_inlier_ratio = -0.1; },
       "abs_pose_min_inlier_ratio >= 0.0 (-0.100000 vs. 0.000000)"},
      {[](auto& o) { o.local_ba_num_images = 1; }, "local_ba_num_images >= 2 (1 vs. 2)"},
      {[](auto& o) { o.max_focal_length_ratio = 0.05; },
       "max_focal_length_ratio >= min_focal_length_ratio (0.050000 vs. 0.100000)"},
      {[](auto& o) { o.max_reg_trials = -2; }, "max_reg_trials >= 1 (-2 vs. 1)"},
      {[](auto& o) {
         // Both values are broken, and the weight is reported because Check tests it before the
         // alignment threshold.
         o.prior_position_weight_K = -1;
         o.prior_alignment_ransac_max_error = -1;
       },
       "prior_position_weight_K >= 0.0 (-1.000000 vs. 0.000000)"},
      {[](auto& o) { o.prior_position_loss_scale = 0; },
       "prior_position_loss_scale > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.num_threads = 0; }, "num_threads >= 1 (0 vs. 1)"},
      {[](auto& o) { o.next_frame_ranking = 3; }, "next_frame_ranking <= 2 (3 vs. 2)"},
      {[](auto& o) { o.next_frame_ranking = -1; }, "next_frame_ranking >= 0 (-1 vs. 0)"},
      // Two broken rules: the earlier field is reported.
      {[](auto& o) {
         // Assigned in the reverse of the checking order, so the result shows that Check's order
         // counts, not the order of the edits.
         o.filter_min_tri_angle = -1;
         o.init_min_tri_angle = -1;
       },
       "init_min_tri_angle >= 0.0 (-1.000000 vs. 0.000000)"},
  };
  for (const Case& c : cases) {
    ClusterMapperOptions options;
    c.edit(options);
    // Created per case and before Check runs, so it holds the errors of this case alone.
    testutil::LogCapture log;
    EXPECT_FALSE(options.Check()) << c.line;
    // ElementsAre with one element also fails on a second error line, which proves that checking
    // stops at the first broken rule.
    EXPECT_THAT(log.Errors(), ElementsAre("Check failed: " + c.line));
  }
}

}  // namespace
}  // namespace sfmkit
