/*
 * Range checks for the pairing option records. The rules of a record run from top to bottom and
 * stop at the first that fails, so a rule may rely on those above it and its place decides which
 * message is logged.
 */
#include "sfmkit/feature/pairing.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

bool ExhaustiveMatchingOptions::Check() const {
  CHECK_OPTION_GT(block_size, 1);
  return true;
}

bool ImagePairsMatchingOptions::Check() const {
  CHECK_OPTION_GT(block_size, 0);
  return true;
}

bool VocabTreeMatchingOptions::Check() const {
  CHECK_OPTION_GT(num_images, 0);
  CHECK_OPTION_GT(num_nearest_neighbors, 0);
  CHECK_OPTION_GT(num_checks, 0);
  return true;
}

bool SequentialMatchingOptions::Check() const {
  CHECK_OPTION_GT(overlap, 0);
  CHECK_OPTION_GT(loop_detection_period, 0);
  CHECK_OPTION_GT(loop_detection_num_images, 0);
  CHECK_OPTION_GT(loop_detection_num_nearest_neighbors, 0);
  CHECK_OPTION_GT(loop_detection_num_checks, 0);
  return true;
}

bool SpatialMatchingOptions::Check() const {
  CHECK_OPTION_GT(max_num_neighbors, 0);
  // max_num_neighbors is known to be positive here, so num_candidates is positive too; the
  // defaults compare 100 with 25.
  CHECK_OPTION_GE(num_candidates, max_num_neighbors);
  CHECK_OPTION_GE(min_num_neighbors_per_sector, 0);
  CHECK_OPTION_GT(reach_factor, 0.0);
  CHECK_OPTION_GT(max_distance, 0.0);
  return true;
}

bool TransitiveMatchingOptions::Check() const {
  CHECK_OPTION_GT(batch_size, 0);
  CHECK_OPTION_GT(num_iterations, 0);
  return true;
}

}  // namespace sfmkit
