/*
 * Checks the option rules through their two visible results, the return value of `Check` and the
 * error lines it logs. A table drives most of the work: each row edits a fresh set of default
 * options, and the captured log must then match the row exactly. Rows that break two rules at once
 * pin down the order in which the rules are tested.
 */
#include "sfmkit/hsfm/merge/merge_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

// The table below relies on this: since untouched defaults pass silently, an error there can only
// come from the row's own edit.
TEST(HsfmMergeOptionsTest, DefaultsPass) {
  testutil::LogCapture log;
  EXPECT_TRUE(HsfmMergeOptions().Check());
  EXPECT_TRUE(log.Errors().empty());
}

TEST(HsfmMergeOptionsTest, RulesFailWithTheirMessage) {
  struct Case {
    // The generic lambdas in the table are all called with a mutable options object, so an edit
    // changes the very object that is checked.
    std::function<void(HsfmMergeOptions&)> edit;
    bool ok;
    // The whole log line, empty for a row that passes. Floating-point options print with six
    // decimals (-0.1 as -0.100000), integer ones without.
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& o) { o.min_common_observations = 0; }, false,
       "Check failed: min_common_observations > 0 (0 vs. 0)"},
      {[](auto& o) { o.sim3_max_error_px = 0; }, false,
       "Check failed: sim3_max_error_px > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.sim3_sphere_max_error_px = -1; }, false,
       "Check failed: sim3_sphere_max_error_px > 0.0 (-1.000000 vs. 0.000000)"},
      {[](auto& o) { o.sim3_fallback_max_error_frac = 0; }, false,
       "Check failed: sim3_fallback_max_error_frac > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.sim3_min_extent_frac = 0; }, false,
       "Check failed: sim3_min_extent_frac > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.sim3_min_inlier_ratio = -0.1; }, false,
       "Check failed: sim3_min_inlier_ratio >= 0.0 (-0.100000 vs. 0.000000)"},
      {[](auto& o) { o.sim3_min_inlier_ratio = 1.5; }, false,
       "Check failed: sim3_min_inlier_ratio <= 1.0 (1.500000 vs. 1.000000)"},
      {[](auto& o) { o.sim3_min_inlier_ratio = 1.0; }, true, ""},
      {[](auto& o) { o.accept_min_inlier_frac = 0.0; }, true, ""},
      {[](auto& o) { o.accept_max_reproj_error = 0; }, false,
       "Check failed: accept_max_reproj_error > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.accept_min_inlier_frac = 1.01; }, false,
       "Check failed: accept_min_inlier_frac <= 1.0 (1.010000 vs. 1.000000)"},
      {[](auto& o) { o.reconcile_max_num_iterations = -1; }, false,
       "Check failed: reconcile_max_num_iterations >= 0 (-1 vs. 0)"},
      {[](auto& o) { o.seam_ba_loss_scale = 0; }, false,
       "Check failed: seam_ba_loss_scale > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.merge_filter_max_reproj_error = 0; }, false,
       "Check failed: merge_filter_max_reproj_error > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.merge_filter_min_tri_angle = -1; }, false,
       "Check failed: merge_filter_min_tri_angle >= 0.0 (-1.000000 vs. 0.000000)"},
      {[](auto& o) { o.residual_pattern_depth_slope_tol = 0; }, false,
       "Check failed: residual_pattern_depth_slope_tol > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.residual_pattern_radial_slope_tol = 0; }, false,
       "Check failed: residual_pattern_radial_slope_tol > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.seam_ba_max_num_iterations = -1; }, false,
       "Check failed: seam_ba_max_num_iterations >= 0 (-1 vs. 0)"},
      // The check order: the scale alarm comes before the acceptance rules,
      // the seam iterations last.
      {[](auto& o) {
         // Both values break a rule, yet one message is expected, because the first failure ends
         // the check.
         o.scale_alarm_deviation = 0;
         o.accept_max_reproj_error = 0;
       },
       false, "Check failed: scale_alarm_deviation > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) {
         // The assignments run in the opposite order to the checks, which shows that the order
         // inside `Check` decides, not the order of the edits.
         o.seam_ba_max_num_iterations = -1;
         o.residual_pattern_radial_slope_tol = 0;
       },
       false, "Check failed: residual_pattern_radial_slope_tol > 0.0 (0.000000 vs. 0.000000)"},
  };
  for (const Case& c : cases) {
    HsfmMergeOptions options;
    c.edit(options);
    // Made anew for each row, so errors from earlier rows cannot reach this comparison.
    testutil::LogCapture log;
    EXPECT_EQ(options.Check(), c.ok) << c.error;
    // Comparing whole lists also catches a second error logged after the expected one, or any
    // error in a passing row.
    const std::vector<std::string> expected =
        c.ok ? std::vector<std::string>{} : std::vector<std::string>{c.error};
    EXPECT_EQ(log.Errors(), expected);
  }
}

}  // namespace
}  // namespace sfmkit
