// Corrections of a plain minimum cut of the frame graph, which knows nothing
// about cameras or about the frames it leaves behind:
// - RehomeStrandedFrames moves a frame all of whose neighbours lie across
//   the cut to their side;
// - RepairGroupFragments moves a small fragment of a calibration group to
//   the side that holds the rest of the group, unless that unbalances the
//   sides or makes the cut much heavier, and logs each decision;
// - FindWeakSeam looks for a thin seam through a leaf: the lowest-conductance
//   split among a loosely balanced bisection and each calibration group
//   against the rest of the leaf.
// The group of a frame is FrameGroup's. The steps keep no state between
// calls; a frame that is an end of an edge but on neither side makes them
// throw std::out_of_range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sfmkit/hsfm/graph/partition.h"

namespace sfmkit {

// Visits the frames at edge ends once in ascending id order and moves each
// frame none of whose neighbours is on its own side (moves made earlier in
// the pass count) across, as long as its side keeps more than `least` frames
// and the other side does not hold exactly `cap` (SIZE_MAX: no cap). Both
// sides are sorted afterwards when anything moved.
void RehomeStrandedFrames(const std::vector<WorkingEdge>& edges, size_t least, size_t cap,
                          FrameSides* sides);

// Moves fragments of fewer than `min_group_frames` frames of a group whose
// other frames lie on the far side, smallest first, within the balance cap
// of `fragment_max_imbalance` and a cut weight at most
// 1 + `fragment_max_cut_increase` times the bisection's. Sorts both sides
// unless fewer than two groups occur.
void RepairGroupFragments(const std::vector<WorkingEdge>& edges, const MatchGraph& graph,
                          const CalibrationGroups& groups, const PartitionOptions& options,
                          FrameSides* sides);

struct WeakSeamCandidate {
  FrameSides parts;
  // Cut weight over the smaller part volume; infinity for a zero volume.
  double conductance = 0;
};

// Makes (part0, part1) the best candidate when each part holds at least
// `min_part_frames` frames and its conductance over `edges` is strictly
// below the best one's (or there is no best yet).
void EvaluateSeamCandidate(const std::vector<uint32_t>& part0, const std::vector<uint32_t>& part1,
                           const std::vector<WorkingEdge>& edges, size_t min_part_frames,
                           std::optional<WeakSeamCandidate>* best);

// The best weak-seam split of a leaf; none for a leaf without edges or of
// fewer than 2 x `weak_seam_min_part_frames` frames, or when no candidate
// keeps that many frames on both sides. On a tie the bisection wins over the
// group candidates, a lower group id over a higher one.
std::optional<WeakSeamCandidate> FindWeakSeam(const std::vector<uint32_t>& frames,
                                              const std::vector<WorkingEdge>& edges,
                                              const MatchGraph& graph,
                                              const CalibrationGroups& groups,
                                              const PartitionOptions& options);

}  // namespace sfmkit
