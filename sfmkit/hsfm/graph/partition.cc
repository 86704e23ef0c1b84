/*
 * Cuts the frame graph in two again and again, turns what remains into clusters, and copies frames
 * near each cut into the clusters across it. BisectNode descends depth first and hands small or
 * edgeless nodes to SplitLeaf; both end in EmitCluster, which appends to the shared result and
 * records the core cluster of each frame. Overlap is added on the way back up, once both sides of
 * a split have emitted, because AddOverlapFrames reads those records and writes into the index
 * ranges the two sides cover.
 */
#include "sfmkit/hsfm/graph/partition.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include <Eigen/Core>

#include "sfmkit/hsfm/graph/partition_repair.h"
#include "sfmkit/math/graph_cut.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// A half-open range of cluster indices.
struct ClusterRange {
  // Begins at the cluster count before a subtree is emitted and ends at the count after it.
  // Clusters are only appended, depth first, so the range covers exactly that subtree.
  size_t begin = 0;
  size_t end = 0;
  bool empty() const { return begin == end; }
};

// One frame's edges at one split.
struct SeamStats {
  // Summed weight of the edges to the other side, the base score of an overlap candidate.
  double cross_weight = 0;
  double internal_weight = 0;
  size_t num_internal_edges = 0;
  std::vector<uint32_t> cross_neighbors;
};

// The mean of the finite prior positions of all images of `frames`.
std::optional<Eigen::Vector3d> MeanPriorPosition(const std::vector<uint32_t>& frames,
                                                 const MatchGraph& graph,
                                                 const PosePriors& pose_priors) {
  // Each positioned image counts once, so a frame with more of them pulls harder: x = 0 and 0 in
  // one frame and x = 3 in another give 1, not 1.5.
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  size_t count = 0;
  for (const uint32_t frame : frames) {
    for (const uint32_t image : graph.FrameImages(frame)) {
      const auto it = pose_priors.priors.find(image);
      // One NaN or infinite position would spoil the whole sum, so it is left out of both sum and
      // count.
      if (it == pose_priors.priors.end() || !it->second.position.allFinite()) continue;
      sum += it->second.position;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return Eigen::Vector3d(sum / static_cast<double>(count));
}

class Partitioner {
 public:
  Partitioner(const MatchGraph& graph, const PartitionOptions& options,
              const CalibrationGroups& groups, const PosePriors& pose_priors)
      : graph_(graph), options_(options), groups_(groups), pose_priors_(pose_priors) {}

  // Numbers the clusters only after the recursion, which refers to them by index throughout.
  // LogSummary prints the ids and therefore follows the numbering.
  PartitionResult Run() {
    WorkingNode root;
    root.frames = graph_.frames;
    root.edges.reserve(graph_.frame_edges.size());
    for (const FrameEdge& edge : graph_.frame_edges) {
      root.edges.push_back({edge.frame_id1, edge.frame_id2, edge.weight});
    }
    BisectNode(root, 0);
    for (size_t i = 0; i < result_.clusters.size(); ++i) {
      result_.clusters[i].cluster_id = static_cast<uint32_t>(i);
    }
    LogSummary();
    // Without std::move a member would be copied on return. The depths and core records stay
    // filled, so one object serves a single Run.
    return std::move(result_);
  }

 private:
  // Returns the range of clusters emitted below the node. Children come first, then their overlap,
  // then the split pair, which gives the splits their post-order.
  ClusterRange BisectNode(const WorkingNode& node, int depth) {
    ClusterRange range{result_.clusters.size(), 0};
    // An edgeless node has nothing to cut and goes to SplitLeaf at any size, so its cluster may
    // exceed leaf_max_num_frames.
    if (node.frames.size() <= static_cast<size_t>(options_.leaf_max_num_frames) ||
        node.edges.empty()) {
      SplitLeaf(node.frames, node.edges, depth);
      range.end = result_.clusters.size();
      return range;
    }

    std::vector<std::pair<int, int>> pairs;
    pairs.reserve(node.edges.size());
    for (const WorkingEdge& edge : node.edges) {
      pairs.emplace_back(static_cast<int>(edge.a), static_cast<int>(edge.b));
    }
    // The weights are matched to the pairs by position; both lists follow the order of node.edges.
    const std::unordered_map<int, int> labels =
        ComputeMinGraphCut(pairs, ComputeIntegerWeights(node.edges));
    FrameSides sides;
    for (const uint32_t frame : node.frames) {
      // A frame without an edge in the node has no label.
      const auto it = labels.find(static_cast<int>(frame));
      // Unlabelled frames go to side 0, and the clamp keeps any label within the two-element
      // array.
      sides[it == labels.end() ? 0 : std::clamp(it->second, 0, 1)].push_back(frame);
    }
    // A child equal to its parent would recurse without end, so the node becomes one cluster here,
    // whatever its size and without a weak-seam search.
    if (sides[0].empty() || sides[1].empty()) {
      LOG(WARNING) << FormatString(
          "dorvik partition: the normalized cut could not split a node of %zu frames; "
          "keeping it as one cluster",
          node.frames.size());
      EmitCluster(node.frames, depth);
      range.end = result_.clusters.size();
      return range;
    }

    // The minimum of 1 keeps a side from being emptied. With a leaf size of 250, a side holding
    // exactly 250 frames takes no more, as a 251st would force another bisection; a larger side is
    // bisected anyway and may still grow.
    if (options_.rehome_stranded_frames) {
      RehomeStrandedFrames(node.edges, 1, static_cast<size_t>(options_.leaf_max_num_frames),
                           &sides);
    }
    // Starts from the rehomed sides, so its allowed growth is measured against the cut as it
    // stands after rehoming.
    if (options_.repair_small_groups) {
      RepairGroupFragments(node.edges, graph_, groups_, options_, &sides);
    }

    // Has to follow both repairs, so that each edge passed to a child has both ends among that
    // child's frames. Edges across the cut leave the recursion here and are used again only for
    // the overlap.
    std::array<std::vector<WorkingEdge>, 2> child_edges = SplitEdgesBySide(node.edges, sides);
    std::array<ClusterRange, 2> child_ranges;
    for (int i = 0; i < 2; ++i) {
      WorkingNode child;
      // Copied, not moved, because AddOverlapFrames still needs the sides after the children are
      // done.
      child.frames = sides[i];
      child.edges = std::move(child_edges[i]);
      child_ranges[i] = BisectNode(child, depth + 1);
    }
    AddOverlapFrames(node.edges, sides, child_ranges);
    // The two ranges meet: if side 0 covers clusters 0 to 2 and side 1 starts at 3, the pair is
    // (2, 3).
    if (!child_ranges[0].empty() && !child_ranges[1].empty()) {
      result_.splits.emplace_back(child_ranges[0].end - 1, child_ranges[1].begin);
    }
    range.end = result_.clusters.size();
    return range;
  }

  // Splits a leaf along weak seams while they remain, else emits it whole.
  void SplitLeaf(const std::vector<uint32_t>& frames, const std::vector<WorkingEdge>& edges,
                 int depth) {
    // The recursion ends because both parts of a seam hold at least weak_seam_min_part_frames
    // frames, so each is smaller than the leaf it came from.
    if (options_.split_weak_seams) {
      std::optional<WeakSeamCandidate> seam =
          FindWeakSeam(frames, edges, graph_, groups_, options_);
      // FindWeakSeam returns its best cut however strong it is; the limit is applied here. At
      // 0.02, a cut of 3 against a smaller volume of 200 gives 0.015 and splits the leaf, while a
      // cut of 5 gives 0.025 and does not.
      if (seam && seam->conductance <= options_.weak_seam_max_conductance) {
        // Rehoming keeps the minimum part size the search asked for. No upper limit is needed,
        // since the parts of a leaf are not bisected again.
        if (options_.rehome_stranded_frames) {
          RehomeStrandedFrames(edges, static_cast<size_t>(options_.weak_seam_min_part_frames),
                               SIZE_MAX, &seam->parts);
        }
        const std::array<std::vector<WorkingEdge>, 2> part_edges =
            SplitEdgesBySide(edges, seam->parts);
        // The counts before, between and after the two calls delimit the clusters of each part.
        // Every SplitLeaf call emits at least one cluster, so c1 - 1 is the last one of the first
        // part.
        const size_t c0 = result_.clusters.size();
        SplitLeaf(seam->parts[0], part_edges[0], depth + 1);
        const size_t c1 = result_.clusters.size();
        SplitLeaf(seam->parts[1], part_edges[1], depth + 1);
        const size_t c2 = result_.clusters.size();
        result_.splits.emplace_back(c1 - 1, c1);
        AddOverlapFrames(edges, seam->parts, {ClusterRange{c0, c1}, ClusterRange{c1, c2}});
        return;
      }
    }
    std::vector<uint32_t> core = frames;
    std::sort(core.begin(), core.end());
    EmitCluster(core, depth);
  }

  // The index is taken before the append, so it equals the cluster's final position. Appending to
  // depths_ in the same call keeps it parallel to the clusters.
  void EmitCluster(const std::vector<uint32_t>& core_frames, int depth) {
    const size_t index = result_.clusters.size();
    FrameCluster cluster;
    cluster.core_frames = core_frames;
    for (const uint32_t frame : core_frames) core_cluster_[frame] = index;
    result_.clusters.push_back(std::move(cluster));
    depths_.push_back(depth);
  }

  bool IsCoreOf(uint32_t frame, size_t cluster) const {
    const auto it = core_cluster_.find(frame);
    return it != core_cluster_.end() && it->second == cluster;
  }

  // All groups other than -1 of all images of `frames`.
  std::unordered_set<int64_t> SideGroups(const std::vector<uint32_t>& frames) const {
    // Looks at every image, unlike FrameGroup, which stops at the first group it finds: a frame
    // with images in groups 1 and 2 adds both.
    std::unordered_set<int64_t> side_groups;
    for (const uint32_t frame : frames) {
      for (const uint32_t image : graph_.FrameImages(frame)) {
        const int64_t group = groups_.GroupOfImage(image);
        if (group >= 0) side_groups.insert(group);
      }
    }
    return side_groups;
  }

  // Copies frames at the seam of one split into the clusters on the other
  // side: stranded frames on top of the budget, then (optionally) frames
  // nearest to the receiving side's prior centroid, then the frames most
  // strongly tied across the seam.
  void AddOverlapFrames(const std::vector<WorkingEdge>& edges, const FrameSides& sides,
                        const std::array<ClusterRange, 2>& ranges) {
    // A zero budget stops the stranded frames too, although they are otherwise counted on top of
    // it.
    const size_t budget = OverlapBudget(options_, sides[0].size(), sides[1].size());
    if (budget == 0) return;

    const std::unordered_map<uint32_t, int> side_of = FrameSideMap(sides);
    std::unordered_map<uint32_t, SeamStats> stats;
    double total = 0;
    bool any_cross = false;
    for (const WorkingEdge& edge : edges) {
      // References to unordered_map elements survive a rehash, so the second lookup may insert
      // without invalidating the first reference.
      SeamStats& a = stats[edge.a];
      SeamStats& b = stats[edge.b];
      if (side_of.at(edge.a) != side_of.at(edge.b)) {
        a.cross_weight += edge.weight;
        b.cross_weight += edge.weight;
        a.cross_neighbors.push_back(edge.b);
        b.cross_neighbors.push_back(edge.a);
        any_cross = true;
      } else {
        a.internal_weight += edge.weight;
        b.internal_weight += edge.weight;
        ++a.num_internal_edges;
        ++b.num_internal_edges;
      }
      total += 2 * edge.weight;
    }
    if (!any_cross) return;

    // `total` holds each edge twice, once per end, so dividing by the number of frames with edges
    // gives the mean weighted degree. Edges of weight 10 and 20 over three frames give 60 / 3 =
    // 20, and a fraction of 0.1 makes a frame below 2 light.
    const double light_threshold =
        total * options_.light_frame_max_degree_frac / static_cast<double>(stats.size());
    const std::array<std::unordered_set<int64_t>, 2> side_groups = {SideGroups(sides[0]),
                                                                    SideGroups(sides[1])};
    std::array<std::optional<Eigen::Vector3d>, 2> centroids;
    if (pose_priors_.has_priors) {
      // A side without any finite position keeps an empty centroid, which turns off the selection
      // by distance towards that side.
      for (int i = 0; i < 2; ++i) centroids[i] = MeanPriorPosition(sides[i], graph_, pose_priors_);
    }

    // `stats` points into the local map, which gets no further entries once the edges are summed.
    struct Candidate {
      uint32_t frame = 0;
      double score = 0;
      const SeamStats* stats = nullptr;
    };
    // Side s gives and side r receives. Each direction has its own full budget.
    for (int s = 0; s < 2; ++s) {
      const int r = 1 - s;
      std::vector<Candidate> candidates;
      std::vector<Candidate> stranded;
      for (const uint32_t frame : sides[s]) {
        const auto it = stats.find(frame);
        if (it == stats.end() || it->second.cross_neighbors.empty()) continue;
        const SeamStats& st = it->second;
        Candidate candidate{frame, st.cross_weight, &st};
        // A frame of cross weight 30 that shares a group scores 60 and outranks an unrelated one
        // of 50. Ungrouped images cannot match, as SideGroups leaves negative ids out.
        if (options_.group_aware_overlap) {
          const std::vector<uint32_t>& images = graph_.FrameImages(frame);
          if (std::any_of(images.begin(), images.end(), [&](uint32_t image) {
                return side_groups[r].count(groups_.GroupOfImage(image)) > 0;
              })) {
            candidate.score *= 2;
          }
        }
        candidates.push_back(candidate);
        // Stranded means no edge on its own side, or light and tied more strongly across. With a
        // threshold of 2, cross 1.2 and internal 0.5 qualify; 1.2 and 1.2 do not.
        if (options_.rehome_stranded_frames &&
            (st.num_internal_edges == 0 ||
             (st.cross_weight + st.internal_weight < light_threshold &&
              st.cross_weight > st.internal_weight))) {
          stranded.push_back(candidate);
        }
      }
      // The frame id breaks ties, so the order does not depend on how std::sort treats equal
      // scores.
      std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
        if (x.score != y.score) return x.score > y.score;
        return x.frame < y.frame;
      });
      // Puts the frames least tied to their own side first; this decides who stays when the list
      // is cut to the budget.
      std::sort(stranded.begin(), stranded.end(), [](const Candidate& x, const Candidate& y) {
        if (x.stats->internal_weight != y.stats->internal_weight) {
          return x.stats->internal_weight < y.stats->internal_weight;
        }
        if (x.stats->cross_weight != y.stats->cross_weight) {
          return x.stats->cross_weight > y.stats->cross_weight;
        }
        return x.frame < y.frame;
      });
      // Stranded frames have an allowance as large as the budget itself: a budget of 20 permits 20
      // of them and then 20 others.
      if (stranded.size() > budget) stranded.resize(budget);

      std::set<uint32_t> selected;
      for (const Candidate& candidate : stranded) selected.insert(candidate.frame);
      const size_t num_stranded = selected.size();

      if (options_.geo_overlap && pose_priors_.has_priors && centroids[r]) {
        // With a budget of 20 and a share of 0.3, six frames are picked by distance and the score
        // fills the remaining 14.
        const size_t geo_budget =
            std::min(static_cast<size_t>(std::lround(static_cast<double>(budget) *
                                                     options_.geo_overlap_frac)),
                     budget);
        std::vector<std::pair<double, uint32_t>> by_distance;
        for (const Candidate& candidate : candidates) {
          const std::optional<Eigen::Vector3d> position =
              MeanPriorPosition({candidate.frame}, graph_, pose_priors_);
          // A frame without a usable position is passed over here but can still be chosen by
          // score.
          if (position) {
            by_distance.emplace_back((*position - *centroids[r]).norm(), candidate.frame);
          }
        }
        std::sort(by_distance.begin(), by_distance.end());
        for (const auto& [distance, frame] : by_distance) {
          // Compares the size of the set, so a frame that is already selected uses up nothing and
          // the next nearest takes its turn.
          if (selected.size() >= num_stranded + geo_budget) break;
          selected.insert(frame);
        }
      }
      for (const Candidate& candidate : candidates) {
        if (selected.size() >= num_stranded + budget) break;
        selected.insert(candidate.frame);
      }

      // The selection is made once for the whole receiving side and then filtered for each of its
      // clusters, which may end up with different subsets.
      for (size_t c = ranges[r].begin; c < ranges[r].end; ++c) {
        std::vector<uint32_t>& overlap = result_.clusters[c].overlap_frames;
        for (const uint32_t frame : selected) {
          if (IsCoreOf(frame, c)) continue;
          if (options_.require_core_link) {
            // Cross neighbours are enough for this test: the core frames of these clusters lie on
            // the receiving side, so an edge to one of them crosses this cut.
            const std::vector<uint32_t>& neighbors = stats.at(frame).cross_neighbors;
            if (std::none_of(neighbors.begin(), neighbors.end(),
                             [&](uint32_t n) { return IsCoreOf(n, c); })) {
              continue;
            }
          }
          overlap.push_back(frame);
        }
        // A cluster gathers frames from several splits above it, and each batch is ascending only
        // in itself. std::unique needs equal ids side by side, so the sort comes first.
        std::sort(overlap.begin(), overlap.end());
        overlap.erase(std::unique(overlap.begin(), overlap.end()), overlap.end());
      }
    }
  }

  // Needs at least one cluster, as the overlap counts are read at both ends; PartitionFrames
  // returns early for an empty graph.
  void LogSummary() const {
    // For every core frame, the other clusters whose core it has an edge to.
    std::unordered_map<uint32_t, std::unordered_set<size_t>> touches;
    // Reads the edges of the full graph, because the working edge lists lose an edge at the split
    // that cuts it.
    for (const FrameEdge& edge : graph_.frame_edges) {
      const auto a = core_cluster_.find(edge.frame_id1);
      const auto b = core_cluster_.find(edge.frame_id2);
      if (a == core_cluster_.end() || b == core_cluster_.end() || a->second == b->second) {
        continue;
      }
      touches[edge.frame_id1].insert(b->second);
      touches[edge.frame_id2].insert(a->second);
    }

    size_t num_slots = 0;
    size_t total_linked = 0;
    size_t total_overlap = 0;
    std::vector<size_t> overlap_counts;
    for (size_t c = 0; c < result_.clusters.size(); ++c) {
      const FrameCluster& cluster = result_.clusters[c];
      size_t linked = 0;
      for (const uint32_t frame : cluster.overlap_frames) {
        const auto it = touches.find(frame);
        if (it != touches.end() && it->second.count(c) > 0) ++linked;
      }
      LOG(INFO) << FormatString(
          "  cluster %u (depth %d): %zu frames (%zu core + %zu overlap, %zu linked to core)",
          cluster.cluster_id, depths_[c],
          cluster.core_frames.size() + cluster.overlap_frames.size(), cluster.core_frames.size(),
          cluster.overlap_frames.size(), linked);

      // Keyed by the group id taken as unsigned, so that -1 (no group) comes last.
      std::map<uint64_t, std::pair<size_t, size_t>> group_counts;
      // In each pair, `first` counts core frames and `second` overlap frames.
      for (const uint32_t frame : cluster.core_frames) {
        ++group_counts[static_cast<uint64_t>(FrameGroup(graph_, groups_, frame))].first;
      }
      for (const uint32_t frame : cluster.overlap_frames) {
        ++group_counts[static_cast<uint64_t>(FrameGroup(graph_, groups_, frame))].second;
      }
      std::string text;
      for (const auto& [group, counts] : group_counts) {
        text += static_cast<int64_t>(group) < 0
                    ? std::string(" ungrouped")
                    : FormatString(" g%u", static_cast<unsigned>(group));
        text += FormatString(" %zu+%zu", counts.first, counts.second);
      }
      LOG(INFO) << FormatString("  cluster %u groups (core+overlap):%s", cluster.cluster_id,
                                text.c_str());

      num_slots += cluster.core_frames.size() + cluster.overlap_frames.size();
      total_linked += linked;
      total_overlap += cluster.overlap_frames.size();
      overlap_counts.push_back(cluster.overlap_frames.size());
    }

    LOG(INFO) << FormatString(
        "dorvik partition: %zu cluster(s) over %zu frames, %zu frame-slots including overlap",
        result_.clusters.size(), graph_.frames.size(), num_slots);
    std::sort(overlap_counts.begin(), overlap_counts.end());
    // Without overlap the share is reported as 100 percent, which avoids 0 / 0.
    const double linked_percent =
        total_overlap == 0
            ? 100.0
            : 100.0 * static_cast<double>(total_linked) / static_cast<double>(total_overlap);
    LOG(INFO) << FormatString(
        "dorvik partition: overlap per cluster min/median/max %zu/%zu/%zu frames; %zu of %zu "
        "overlap frame-slots (%.1f%%) linked to core",
        overlap_counts.front(), overlap_counts[overlap_counts.size() / 2], overlap_counts.back(),
        total_linked, total_overlap, linked_percent);
  }

  // The inputs are held by reference and must outlive the object.
  const MatchGraph& graph_;
  const PartitionOptions& options_;
  const CalibrationGroups& groups_;
  const PosePriors& pose_priors_;
  PartitionResult result_;
  // The number of splits above each emitted cluster.
  std::vector<int> depths_;
  // The cluster whose core holds each emitted frame.
  std::unordered_map<uint32_t, size_t> core_cluster_;
};

}  // namespace

// The joined list is not sorted as a whole: core 2, 7 and overlap 4 give 2, 7, 4.
std::vector<uint32_t> FrameCluster::AllFrames() const {
  std::vector<uint32_t> frames = core_frames;
  frames.insert(frames.end(), overlap_frames.begin(), overlap_frames.end());
  return frames;
}

// Weights 1, 2 and 9 have mean 4, so the scale is 25 and the result 25, 50 and 225.
std::vector<int> ComputeIntegerWeights(const std::vector<WorkingEdge>& edges) {
  double sum = 0;
  for (const WorkingEdge& edge : edges) sum += edge.weight;
  const double mean = edges.empty() ? 0.0 : sum / static_cast<double>(edges.size());
  // If all weights are zero the scale stays 1, and the lower bound below turns each weight into 1.
  const double scale = mean > 0 ? 100.0 / mean : 1.0;
  std::vector<int> weights;
  weights.reserve(edges.size());
  for (const WorkingEdge& edge : edges) {
    weights.push_back(std::max(1, static_cast<int>(std::lround(scale * edge.weight))));
  }
  return weights;
}

int64_t FrameGroup(const MatchGraph& graph, const CalibrationGroups& groups, uint32_t frame_id) {
  for (const uint32_t image : graph.FrameImages(frame_id)) {
    const int64_t group = groups.GroupOfImage(image);
    if (group >= 0) return group;
  }
  return -1;
}

// With a fraction of 0.1 and bounds 20 and 100, sides of 120 and 400 give 12, raised to 20; 600
// and 700 give 60; 1500 and 1500 give 150, lowered to 100. The minimum can exceed the smaller
// side, in which case the selection runs out of candidates first.
size_t OverlapBudget(const PartitionOptions& options, size_t side0_size, size_t side1_size) {
  const long raw = std::lround(options.overlap_frac *
                               static_cast<double>(std::min(side0_size, side1_size)));
  if (raw > options.max_overlap_frames) return static_cast<size_t>(options.max_overlap_frames);
  if (raw < options.min_overlap_frames) return static_cast<size_t>(options.min_overlap_frames);
  return static_cast<size_t>(raw);
}

std::unordered_map<uint32_t, int> FrameSideMap(const FrameSides& sides) {
  std::unordered_map<uint32_t, int> side_of;
  side_of.reserve(sides[0].size() + sides[1].size());
  for (int i = 0; i < 2; ++i) {
    for (const uint32_t frame : sides[i]) side_of[frame] = i;
  }
  return side_of;
}

std::array<std::vector<WorkingEdge>, 2> SplitEdgesBySide(const std::vector<WorkingEdge>& edges,
                                                         const FrameSides& sides) {
  const std::unordered_map<uint32_t, int> side_of = FrameSideMap(sides);
  std::array<std::vector<WorkingEdge>, 2> split;
  for (const WorkingEdge& edge : edges) {
    const int side = side_of.at(edge.a);
    if (side == side_of.at(edge.b)) split[side].push_back(edge);
  }
  return split;
}

PartitionResult PartitionFrames(const MatchGraph& graph, const PartitionOptions& options,
                                const CalibrationGroups& groups, const PosePriors& pose_priors) {
  // Comes before the empty-graph return, so invalid options throw even when there is nothing to
  // partition.
  THROW_CHECK(options.Check());
  if (graph.frames.empty()) return {};
  return Partitioner(graph, options, groups, pose_priors).Run();
}

}  // namespace sfmkit
