// Calibration pilots: before the clusters are cut, a group that arrives with
// no usable calibration (no prior focal length, no distortion) is
// reconstructed once on a compact, well-connected set of its own frames, so
// that the intrinsics its calibration schedule proposes can be fused into
// the group's calibration for every later stage.
//
// The frames are chosen greedily from the frame graph: the strongest frame
// of the group first, then the frontier frame with the largest accumulated
// match weight to the selection. With position priors, a frontier frame's
// weight grows with its distance from the selection's prior centroids, so
// the pilot spreads out instead of piling up on one spot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/hsfm/calib/arbiter.h"
#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/cluster/cluster_worker.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/hsfm/graph/match_graph.h"

namespace sfmkit {

class DatabaseCache;
struct HsfmOptions;

struct PilotResult {
  // The pilot produced a model with at least 3 registered frames.
  bool ok = false;
  uint32_t group_id = 0;
  // One per calibration group the pilot touched; to be used only when ok.
  std::vector<IntrinsicsProposal> proposals;
  ClusterStats stats;
};

// Frame id -> (neighbour frame id, edge weight) among the eligible frames.
using FrameAdjacency = std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, double>>>;

// Selects the group's frames (options.pilot_num_frames of them at most) and
// reconstructs them as cluster `cluster_id` with a worker over a fresh copy
// of `groups`. Fewer than 3 selectable frames: no pilot, ok false, nothing
// logged. Errors of the cluster worker propagate.
PilotResult RunCalibrationPilot(std::shared_ptr<const DatabaseCache> database_cache,
                                const HsfmOptions& options, const CalibrationGroups& groups,
                                std::shared_ptr<const PosePriorMap> pose_prior_map,
                                const MatchGraph& match_graph, const PosePriors& pose_priors,
                                uint32_t group_id, uint32_t cluster_id);

// The frames of the pilot, ascending: every frame whose images all belong to
// the group when they fit the budget, else a greedy selection of `budget`
// of them (see the header comment).
std::vector<uint32_t> SelectPilotFrames(const MatchGraph& match_graph,
                                        const CalibrationGroups& groups,
                                        const PosePriors& pose_priors, uint32_t group_id,
                                        size_t budget);

// The mean of the finite prior positions of the frame's images; none when
// no image has one.
std::optional<Eigen::Vector3d> FramePriorCentroid(uint32_t frame_id, const MatchGraph& match_graph,
                                                  const PosePriors& pose_priors);

// Adds the weights of the new frame's edges to its unselected neighbours'
// frontier entries.
void AddFrontierWeights(uint32_t frame_id, const FrameAdjacency& adjacency,
                        const std::unordered_set<uint32_t>& selected,
                        std::unordered_map<uint32_t, double>& frontier);

}  // namespace sfmkit
