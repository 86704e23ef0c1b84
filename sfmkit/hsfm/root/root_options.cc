/*
 * Tests the numeric options against their lower bounds in declaration order, stopping at the first
 * failure; the two boolean switches have no rule.
 */
#include "sfmkit/hsfm/root/root_options.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

bool HsfmRootOptions::Check() const {
  CHECK_OPTION_GT(reduced_obs_per_image, 0);
  CHECK_OPTION_GE(reduced_grid_size, 1);
  CHECK_OPTION_GE(reduced_long_track_length, 2);
  CHECK_OPTION_GT(reduced_max_num_iterations, 0);
  CHECK_OPTION_GE(num_retriangulation_rounds, 0);
  CHECK_OPTION_GE(round_guard_max_error_increase_frac, 0.0);
  CHECK_OPTION_GE(max_round_attempts, 1);
  return true;
}

}  // namespace sfmkit
