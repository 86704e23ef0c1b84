/*
 * Rejects option values outside their ranges before a robust estimator computes its trial bound.
 */
#include "sfmkit/optim/ransac.h"

namespace sfmkit {

void RANSACOptions::Check() const {
  THROW_CHECK_GT(max_error, 0);
  THROW_CHECK_GE(min_inlier_ratio, 0);
  THROW_CHECK_LE(min_inlier_ratio, 1);
  THROW_CHECK_GE(confidence, 0);
  THROW_CHECK_LE(confidence, 1);
  THROW_CHECK_LE(min_num_trials, max_num_trials);
  THROW_CHECK_GE(random_seed, -1);
  THROW_CHECK_GE(num_threads, -1);
  // Together with the previous check, this leaves -1 or a positive count.
  THROW_CHECK_NE(num_threads, 0);
}

}  // namespace sfmkit
