// Options of the frame-graph partition: how large a cluster may grow before
// it is bisected, how much overlap each split hands across, and the repair
// steps (stranded frames, calibration-group fragments, weak seams) that
// correct a plain minimum cut.
#pragma once

namespace sfmkit {

struct PartitionOptions {
  // A node with at most this many frames is not bisected; > 1.
  int leaf_max_num_frames = 250;
  // Overlap budget of a split, as a fraction of the smaller side; in [0, 1].
  double overlap_frac = 0.1;
  // Bounds of the overlap budget; 0 <= min <= max.
  int min_overlap_frames = 20;
  int max_overlap_frames = 100;
  // Doubles the score of an overlap candidate that shares a calibration group
  // with the receiving side.
  bool group_aware_overlap = true;
  // Fills the share geo_overlap_frac (in [0, 1]) of the overlap budget by
  // distance to the receiving side's prior centroid.
  bool geo_overlap = false;
  double geo_overlap_frac = 0.3;
  // An overlap frame joins only receiving clusters whose core it has an edge to.
  bool require_core_link = true;
  // After each bisection, moves small fragments of a calibration group (fewer
  // than min_group_frames frames) to the rest of their group, within the
  // balance allowance and the allowed relative growth of the cut weight.
  bool repair_small_groups = true;
  int min_group_frames = 30;
  double fragment_max_imbalance = 0.1;
  double fragment_max_cut_increase = 0.25;
  // Splits a leaf along a seam of conductance at most weak_seam_max_conductance
  // when each part keeps at least weak_seam_min_part_frames frames; the seam
  // search's bisection allows weak_seam_bisection_max_imbalance.
  bool split_weak_seams = true;
  double weak_seam_max_conductance = 0.02;
  int weak_seam_min_part_frames = 20;
  double weak_seam_bisection_max_imbalance = 0.8;
  // Moves frames whose neighbours all lie across a cut, and puts such frames
  // first in the overlap.
  bool rehome_stranded_frames = true;
  // A frame whose weighted degree is below this fraction of the mean degree
  // counts as light in the overlap selection.
  double light_frame_max_degree_frac = 0.1;

  // Logs the first broken rule as "Check failed: ..." and returns false.
  bool Check() const;
};

}  // namespace sfmkit
