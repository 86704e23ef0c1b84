/*
 * Drives TriangulatorOptions::Check through a table of single changes to the defaults and compares
 * the return value and the logged error text with each row. The rows cover broken bounds, values
 * lying exactly on a bound, a field without a rule, and two broken rules at once.
 */
#include "sfmkit/hsfm/cluster/triangulator_options.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;

TEST(TriangulatorOptions, EachRuleLogsItsLine) {
  struct Case {
    std::function<void(TriangulatorOptions&)> change;
    std::string error;  // empty: passes
  };
  // The first row leaves the defaults untouched, which proves that they pass by themselves; a
  // failure in a later row then comes from its own change.
  const std::vector<Case> cases = {
      {[](TriangulatorOptions&) {}, ""},
      {[](TriangulatorOptions& o) { o.max_transitivity = -1; },
       "Check failed: max_transitivity >= 0 (-1 vs. 0)"},
      {[](TriangulatorOptions& o) { o.max_transitivity = 0; }, ""},
      {[](TriangulatorOptions& o) { o.create_max_angle_error = -1; },
       "Check failed: create_max_angle_error > 0 (-1.000000 vs. 0)"},
      {[](TriangulatorOptions& o) { o.continue_max_angle_error = 0; },
       "Check failed: continue_max_angle_error > 0 (0.000000 vs. 0)"},
      {[](TriangulatorOptions& o) { o.merge_max_reproj_error = 0; },
       "Check failed: merge_max_reproj_error > 0 (0.000000 vs. 0)"},
      {[](TriangulatorOptions& o) { o.complete_max_reproj_error = 0; },
       "Check failed: complete_max_reproj_error > 0 (0.000000 vs. 0)"},
      {[](TriangulatorOptions& o) { o.complete_max_transitivity = -2; },
       "Check failed: complete_max_transitivity >= 0 (-2 vs. 0)"},
      {[](TriangulatorOptions& o) { o.re_max_angle_error = 0; },
       "Check failed: re_max_angle_error > 0 (0.000000 vs. 0)"},
      {[](TriangulatorOptions& o) { o.re_min_ratio = -0.5; },
       "Check failed: re_min_ratio >= 0 (-0.500000 vs. 0)"},
      {[](TriangulatorOptions& o) { o.re_min_ratio = 1.5; },
       "Check failed: re_min_ratio <= 1 (1.500000 vs. 1)"},
      {[](TriangulatorOptions& o) { o.re_min_ratio = 1; }, ""},
      {[](TriangulatorOptions& o) { o.re_max_trials = -1; },
       "Check failed: re_max_trials >= 0 (-1 vs. 0)"},
      {[](TriangulatorOptions& o) { o.min_angle = 0; },
       "Check failed: min_angle > 0 (0.000000 vs. 0)"},
      // Not validated here: the copied camera bounds.
      {[](TriangulatorOptions& o) { o.max_focal_length_ratio = -3; }, ""},
      // Only the first broken rule is reported.
      {[](TriangulatorOptions& o) {
         // min_angle is assigned first but checked last, so the expected message shows that the
         // order inside Check decides, not the order of assignment.
         o.min_angle = 0;
         o.create_max_angle_error = 0;
       },
       "Check failed: create_max_angle_error > 0 (0.000000 vs. 0)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Names the row index in a failure, since all rows share the same assertions.
    SCOPED_TRACE(i);
    // Fresh options for each row keep one row's bad value out of the next.
    TriangulatorOptions options;
    cases[i].change(options);
    LogCapture log;
    EXPECT_EQ(options.Check(), cases[i].error.empty());
    const std::vector<std::string> errors = log.Errors();
    if (cases[i].error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      // Comparing the whole vector also fails when a second error line is logged after the right
      // one.
      EXPECT_EQ(errors, std::vector<std::string>{cases[i].error});
    }
  }
}

}  // namespace
}  // namespace sfmkit
