// The partition of the frame match graph into clusters for the hierarchical
// mapper. A cluster has core frames, which belong to it alone, and overlap
// frames, which are core frames of a neighbouring cluster and tie the two
// together for the later merge.
//
// The graph is bisected recursively by a balanced minimum cut of its
// weighted frame graph until a node holds at most `leaf_max_num_frames`
// frames; a leaf may then be split further along weak seams. After both
// sides of a split have produced their clusters, frames at the seam are
// copied into the clusters on the other side as overlap, within a budget.
// Repair steps (partition_repair.h) correct each cut: stranded frames are
// moved to their neighbours, small calibration-group fragments to the rest
// of their group.
//
// Frame lists are sorted ascending. The partition only reads its inputs and
// runs single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/hsfm/graph/match_graph.h"
#include "sfmkit/hsfm/graph/partition_options.h"

namespace sfmkit {

// One edge of the working graph; the weight is the match graph's frame-edge
// weight, unchanged.
struct WorkingEdge {
  uint32_t a = 0;
  uint32_t b = 0;
  double weight = 0;
};

// One node of the recursion. Both ends of every edge lie in `frames`; the
// edges keep the order of the match graph's frame-edge list.
struct WorkingNode {
  std::vector<uint32_t> frames;
  std::vector<WorkingEdge> edges;
};

// The two sides of a cut, each a list of frames.
using FrameSides = std::array<std::vector<uint32_t>, 2>;

struct FrameCluster {
  // Equal to the cluster's index in the result.
  uint32_t cluster_id = 0;
  std::vector<uint32_t> core_frames;
  // No duplicates, disjoint from core_frames.
  std::vector<uint32_t> overlap_frames;

  // The core frames followed by the overlap frames.
  std::vector<uint32_t> AllFrames() const;
};

struct PartitionResult {
  // Depth first, the first side of every split before the second.
  std::vector<FrameCluster> clusters;
  // One pair per split whose two sides both produced clusters, in post-order:
  // (last cluster of the first side, first cluster of the second side), so
  // the two indices are always consecutive.
  std::vector<std::pair<size_t, size_t>> splits;
};

// Cuts the frame graph into clusters and logs one summary per cluster and two
// for the whole partition. Only the group of an image is read from `groups`,
// only the image priors from `pose_priors`. Throws std::invalid_argument for
// invalid options; an empty frame list gives an empty result.
PartitionResult PartitionFrames(const MatchGraph& graph, const PartitionOptions& options,
                                const CalibrationGroups& groups, const PosePriors& pose_priors);

// Integer weights for the cut: scaled so that they average about 100, each at
// least 1.
std::vector<int> ComputeIntegerWeights(const std::vector<WorkingEdge>& edges);

// The overlap budget of a split: overlap_frac of the smaller side, rounded,
// within [min_overlap_frames, max_overlap_frames].
size_t OverlapBudget(const PartitionOptions& options, size_t side0_size, size_t side1_size);

// The calibration group of the first of the frame's images (ascending) that
// has one; -1 when none has.
int64_t FrameGroup(const MatchGraph& graph, const CalibrationGroups& groups, uint32_t frame_id);

// The side (0 or 1) of every frame of the two sides.
std::unordered_map<uint32_t, int> FrameSideMap(const FrameSides& sides);

// The edges whose two ends both lie on side i, for each side, in the given
// order; edges across the cut belong to neither. Throws std::out_of_range
// for an edge end on neither side.
std::array<std::vector<WorkingEdge>, 2> SplitEdgesBySide(const std::vector<WorkingEdge>& edges,
                                                         const FrameSides& sides);

}  // namespace sfmkit
