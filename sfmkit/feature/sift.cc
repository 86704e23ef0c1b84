/*
 * Range checks for the SIFT extraction and matching options, run in order until one fails.
 */
#include "sfmkit/feature/sift.h"

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

bool SiftExtractionOptions::Check() const {
  // Rejects a list that parses to no index; the default "-1" parses to one element.
  CHECK_OPTION_GT(CSVToVector<int>(gpu_index).size(), 0);
  CHECK_OPTION_GT(max_image_size, 0);
  CHECK_OPTION_GT(max_num_features, 0);
  CHECK_OPTION_GT(octave_resolution, 0);
  CHECK_OPTION_GT(peak_threshold, 0.0);
  CHECK_OPTION_GT(edge_threshold, 0.0);
  // With the next rule this limits the latitude to (0, 90], so 90 itself passes.
  CHECK_OPTION_GT(sphere_max_latitude_deg, 0.0);
  CHECK_OPTION_LE(sphere_max_latitude_deg, 90.0);
  CHECK_OPTION_GT(max_num_orientations, 0);
  return true;
}

bool SiftMatchingOptions::Check() const {
  CHECK_OPTION_GT(CSVToVector<int>(gpu_index).size(), 0);
  CHECK_OPTION_GT(max_ratio, 0.0);
  CHECK_OPTION_GT(max_distance, 0.0);
  CHECK_OPTION_GT(max_num_matches, 0);
  return true;
}

}  // namespace sfmkit
