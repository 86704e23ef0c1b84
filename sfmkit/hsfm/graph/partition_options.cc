/*
 * Validates the partition options one rule at a time and stops at the first broken one, so the
 * order decides which is logged. The partition casts several counts to size_t and relies on these
 * lower bounds, since a negative count would become huge.
 */
#include "sfmkit/hsfm/graph/partition_options.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

bool PartitionOptions::Check() const {
  CHECK_OPTION_GT(leaf_max_num_frames, 1);
  CHECK_OPTION_GE(overlap_frac, 0.0);
  CHECK_OPTION_LE(overlap_frac, 1.0);
  CHECK_OPTION_GE(min_overlap_frames, 0);
  CHECK_OPTION_GE(max_overlap_frames, min_overlap_frames);
  CHECK_OPTION_GE(geo_overlap_frac, 0.0);
  CHECK_OPTION_LE(geo_overlap_frac, 1.0);
  CHECK_OPTION_GE(min_group_frames, 0);
  CHECK_OPTION_GE(fragment_max_imbalance, 0.0);
  CHECK_OPTION_GE(fragment_max_cut_increase, 0.0);
  CHECK_OPTION_GE(weak_seam_max_conductance, 0.0);
  CHECK_OPTION_GE(weak_seam_min_part_frames, 1);
  CHECK_OPTION_GE(weak_seam_bisection_max_imbalance, 0.0);
  CHECK_OPTION_GE(light_frame_max_degree_frac, 0.0);
  return true;
}

}  // namespace sfmkit
