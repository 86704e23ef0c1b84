/*
 * Chooses a small, well-connected set of one group's frames and reconstructs it as a single
 * cluster to obtain intrinsics proposals. RunCalibrationPilot gets its frames from
 * SelectPilotFrames and hands them to a ClusterWorker. The selection filters frames by group, then
 * grows greedily from a seed: each chosen frame adds its edge weights to a frontier map through
 * AddFrontierWeights, and BestFrame picks the next one from that map. FramePriorCentroid supplies
 * the positions that favour distant frames.
 */
#include "sfmkit/hsfm/cluster/pilot.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sfmkit/hsfm/options.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

namespace {

// The frame of the largest score; on equal scores the smaller frame id.
template <typename Score>
uint32_t BestFrame(const std::unordered_map<uint32_t, double>& candidates, const Score& score) {
  // An empty map would return 0, which can't be told from frame 0, so callers pass at least one
  // candidate.
  uint32_t best_id = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  bool found = false;
  for (const auto& [frame_id, weight] : candidates) {
    const double s = score(frame_id, weight);
    // The first candidate is taken whatever its score, and the tie rule keeps the result
    // independent of the hash map's iteration order.
    if (!found || s > best_score || (s == best_score && frame_id < best_id)) {
      best_id = frame_id;
      best_score = s;
      found = true;
    }
  }
  return best_id;
}

}  // namespace

std::optional<Eigen::Vector3d> FramePriorCentroid(uint32_t frame_id, const MatchGraph& match_graph,
                                                  const PosePriors& pose_priors) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  size_t count = 0;
  for (const uint32_t image_id : match_graph.FrameImages(frame_id)) {
    const auto prior = pose_priors.priors.find(image_id);
    // One NaN or infinite coordinate drops the whole position, since it would otherwise spoil the
    // sum.
    if (prior == pose_priors.priors.end() || !prior->second.position.allFinite()) continue;
    sum += prior->second.position;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

void AddFrontierWeights(uint32_t frame_id, const FrameAdjacency& adjacency,
                        const std::unordered_set<uint32_t>& selected,
                        std::unordered_map<uint32_t, double>& frontier) {
  const auto neighbours = adjacency.find(frame_id);
  if (neighbours == adjacency.end()) return;
  for (const auto& [neighbour, weight] : neighbours->second) {
    // A new entry starts at 0. Skipping selected frames keeps them from returning to the frontier
    // and being picked twice.
    if (selected.count(neighbour) == 0) frontier[neighbour] += weight;
  }
}

std::vector<uint32_t> SelectPilotFrames(const MatchGraph& match_graph,
                                        const CalibrationGroups& groups,
                                        const PosePriors& pose_priors, uint32_t group_id,
                                        size_t budget) {
  std::unordered_map<uint32_t, double> eligible;  // frame id -> strength
  for (const uint32_t frame_id : match_graph.frames) {
    const std::vector<uint32_t>& image_ids = match_graph.FrameImages(frame_id);
    // all_of is true on an empty range, so without this check a frame with no images would pass
    // for any group.
    if (image_ids.empty()) continue;
    const bool in_group = std::all_of(image_ids.begin(), image_ids.end(), [&](uint32_t image_id) {
      return groups.GroupOfImage(image_id) == static_cast<int64_t>(group_id);
    });
    if (!in_group) continue;
    const auto degree = match_graph.frame_degrees.find(frame_id);
    // A frame without a degree entry stays eligible with strength 0.
    eligible[frame_id] = degree == match_graph.frame_degrees.end() ? 0.0 : degree->second;
  }

  std::vector<uint32_t> selection;
  if (eligible.size() <= budget) {
    for (const auto& [frame_id, strength] : eligible) selection.push_back(frame_id);
    std::sort(selection.begin(), selection.end());
    return selection;
  }

  FrameAdjacency adjacency;
  for (const FrameEdge& edge : match_graph.frame_edges) {
    // Both ends must be eligible, or the growth could pull in frames from outside the group.
    if (eligible.count(edge.frame_id1) == 0 || eligible.count(edge.frame_id2) == 0) continue;
    adjacency[edge.frame_id1].emplace_back(edge.frame_id2, edge.weight);
    adjacency[edge.frame_id2].emplace_back(edge.frame_id1, edge.weight);
  }

  const bool use_priors = pose_priors.has_priors;
  // The floor of 1.0 avoids division by zero and limits the boost: with a median of 0.5, a
  // distance of 10 gives a factor of 11, not 21.
  const double distance_scale = std::max(pose_priors.median_sigma_m, 1.0);
  std::vector<Eigen::Vector3d> centroids;
  std::unordered_set<uint32_t> selected;
  std::unordered_map<uint32_t, double> frontier;
  const auto select = [&](uint32_t frame_id) {
    selection.push_back(frame_id);
    selected.insert(frame_id);
    if (const auto centroid = FramePriorCentroid(frame_id, match_graph, pose_priors)) {
      centroids.push_back(*centroid);
    }
    AddFrontierWeights(frame_id, adjacency, selected, frontier);
  };

  select(BestFrame(eligible, [](uint32_t, double strength) { return strength; }));
  while (selection.size() < budget && !frontier.empty()) {
    // Scores are recomputed each round because a new selection can raise a weight and shorten the
    // nearest distance.
    const uint32_t next = BestFrame(frontier, [&](uint32_t frame_id, double weight) {
      if (!use_priors || centroids.empty()) return weight;
      const auto centroid = FramePriorCentroid(frame_id, match_graph, pose_priors);
      if (!centroid) return weight;
      double nearest = std::numeric_limits<double>::infinity();
      for (const Eigen::Vector3d& c : centroids) {
        nearest = std::min(nearest, (*centroid - c).norm());
      }
      // With scale 2, weight 30 at distance 6 scores 30 * (1 + 3) = 120 and beats weight 100 at
      // distance 0.
      return weight * (1.0 + nearest / distance_scale);
    });
    // select never removes entries, so the chosen frame has to leave the frontier here.
    frontier.erase(next);
    select(next);
  }
  std::sort(selection.begin(), selection.end());
  return selection;
}

PilotResult RunCalibrationPilot(std::shared_ptr<const DatabaseCache> database_cache,
                                const HsfmOptions& options, const CalibrationGroups& groups,
                                std::shared_ptr<const PosePriorMap> pose_prior_map,
                                const MatchGraph& match_graph, const PosePriors& pose_priors,
                                uint32_t group_id, uint32_t cluster_id) {
  PilotResult result;
  result.group_id = group_id;
  // A negative option is clamped to 0 before the cast, which would otherwise turn it into a huge
  // budget.
  std::vector<uint32_t> frame_ids =
      SelectPilotFrames(match_graph, groups, pose_priors, group_id,
                        static_cast<size_t>(std::max(options.pilot_num_frames, 0)));
  if (frame_ids.size() < 3) return result;

  LOG(INFO) << FormatString("dorvik pilot: group %u on %zu frame(s)", group_id, frame_ids.size());
  ClusterWorker worker(std::move(database_cache), options, CalibrationGroups(groups),
                       std::move(pose_prior_map));
  ClusterResult cluster = worker.ReconstructCluster(cluster_id, std::move(frame_ids));
  result.ok = cluster.reconstruction != nullptr && cluster.stats.num_registered_frames > 2;
  // Proposals and stats are passed on even when ok is false.
  result.proposals = std::move(cluster.proposals);
  result.stats = cluster.stats;
  return result;
}

}  // namespace sfmkit
