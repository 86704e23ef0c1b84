/*
 * Runs the option bounds in a fixed order, so several bad values yield a report of the first one
 * only.
 */
#include "sfmkit/hsfm/cluster/triangulator_options.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

bool TriangulatorOptions::Check() const {
  CHECK_OPTION_GE(max_transitivity, 0);
  CHECK_OPTION_GT(create_max_angle_error, 0);
  CHECK_OPTION_GT(continue_max_angle_error, 0);
  CHECK_OPTION_GT(merge_max_reproj_error, 0);
  CHECK_OPTION_GT(complete_max_reproj_error, 0);
  CHECK_OPTION_GE(complete_max_transitivity, 0);
  CHECK_OPTION_GT(re_max_angle_error, 0);
  // The share may take both ends of its range, so 0 and 1 pass.
  CHECK_OPTION_GE(re_min_ratio, 0);
  CHECK_OPTION_LE(re_min_ratio, 1);
  CHECK_OPTION_GE(re_max_trials, 0);
  CHECK_OPTION_GT(min_angle, 0);
  return true;
}

}  // namespace sfmkit
