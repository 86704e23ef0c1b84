/*
 * Checks the option rules with a table of single changes to the defaults, each paired with the
 * exact error text expected. Every case runs on its own options object and log capture, so neither
 * values nor messages carry over from one case to the next.
 */
#include "sfmkit/hsfm/root/root_options.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

TEST(HsfmRootOptions, CheckNamesTheFirstFailingRule) {
  struct Case {
    // Applied to a default option set, so a case states only what it breaks.
    std::function<void(HsfmRootOptions*)> change;
    std::string error;  // empty: the check passes
  };
  const std::vector<Case> cases = {
      {[](HsfmRootOptions*) {}, ""},
      {[](HsfmRootOptions* o) { o->reduced_obs_per_image = 0; },
       "Check failed: reduced_obs_per_image > 0 (0 vs. 0)"},
      {[](HsfmRootOptions* o) { o->reduced_grid_size = 0; },
       "Check failed: reduced_grid_size >= 1 (0 vs. 1)"},
      {[](HsfmRootOptions* o) { o->reduced_long_track_length = 1; },
       "Check failed: reduced_long_track_length >= 2 (1 vs. 2)"},
      {[](HsfmRootOptions* o) { o->reduced_max_num_iterations = 0; },
       "Check failed: reduced_max_num_iterations > 0 (0 vs. 0)"},
      {[](HsfmRootOptions* o) { o->num_retriangulation_rounds = -1; },
       "Check failed: num_retriangulation_rounds >= 0 (-1 vs. 0)"},
      {[](HsfmRootOptions* o) { o->num_retriangulation_rounds = 0; }, ""},
      {[](HsfmRootOptions* o) { o->round_guard_max_error_increase_frac = -0.5; },
       "Check failed: round_guard_max_error_increase_frac >= 0.0 (-0.500000 vs. 0.000000)"},
      {[](HsfmRootOptions* o) { o->max_round_attempts = 0; },
       "Check failed: max_round_attempts >= 1 (0 vs. 1)"},
      // Rules are tested in declaration order: the first one reports.
      {[](HsfmRootOptions* o) {
         // Two rules are broken at once, yet only the grid size may be reported, since Check
         // returns at the first failure.
         o->reduced_grid_size = 0;
         o->max_round_attempts = 0;
       },
       "Check failed: reduced_grid_size >= 1 (0 vs. 1)"},
  };
  for (const Case& c : cases) {
    HsfmRootOptions options;
    c.change(&options);
    testutil::LogCapture log;
    // An empty error text stands for success, so one field gives both the expected result and the
    // expected log.
    EXPECT_EQ(options.Check(), c.error.empty()) << c.error;
    if (c.error.empty()) {
      EXPECT_THAT(log.Errors(), testing::IsEmpty());
    } else {
      // Matches the whole list, so a second message would fail the case too.
      EXPECT_THAT(log.Errors(), testing::ElementsAre(c.error));
    }
  }
}

}  // namespace
}  // namespace sfmkit
