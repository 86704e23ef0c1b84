/*
 * Corrects a two-way cut of the frame graph and searches a leaf for a weak seam. The two repairs
 * edit the caller's sides in place: one moves single frames that have no neighbour on their own
 * side, the other moves whole small fragments of a calibration group. The seam search builds
 * candidates from a loose bisection and from each group against the rest, and
 * EvaluateSeamCandidate keeps the one with the lowest conductance. No state is kept between calls.
 */
#include "sfmkit/hsfm/graph/partition_repair.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <glog/logging.h>

#include "sfmkit/math/graph_partition.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Sorts both sides ascending.
void SortSides(FrameSides* sides) {
  for (std::vector<uint32_t>& side : *sides) std::sort(side.begin(), side.end());
}

// A cut that grows from 40 to 50 gives 25. A zero base gives 0 instead of a division by zero.
double CutIncreasePercent(double cut, double bisection_cut) {
  return bisection_cut > 0 ? (cut - bisection_cut) * 100.0 / bisection_cut : 0.0;
}

}  // namespace

// Makes one pass in ascending frame order, and each move is visible to the frames after it. If 1
// and 2 are joined only to each other across the cut, 1 moves over, and 2 then has a neighbour
// beside it and stays. Frames without edges are not visited.
void RehomeStrandedFrames(const std::vector<WorkingEdge>& edges, size_t least, size_t cap,
                          FrameSides* sides) {
  std::unordered_map<uint32_t, int> side_of = FrameSideMap(*sides);
  std::array<size_t, 2> counts = {(*sides)[0].size(), (*sides)[1].size()};
  // Ordered by frame id, both directions of every edge.
  std::map<uint32_t, std::vector<uint32_t>> neighbors;
  for (const WorkingEdge& edge : edges) {
    neighbors[edge.a].push_back(edge.b);
    neighbors[edge.b].push_back(edge.a);
  }

  std::vector<uint32_t> moved;
  for (const auto& [frame, adjacent] : neighbors) {
    // A reference into the map, so flipping it below also updates what later frames see.
    int& side = side_of.at(frame);
    const bool stranded = std::none_of(adjacent.begin(), adjacent.end(),
                                       [&](uint32_t n) { return side_of.at(n) == side; });
    // The cap is tested for equality: a side exactly at it refuses frames, one already above it
    // still accepts them.
    if (!stranded || counts[side] <= least || counts[1 - side] == cap) continue;
    --counts[side];
    side = 1 - side;
    ++counts[side];
    moved.push_back(frame);
  }
  if (moved.empty()) return;

  const std::unordered_set<uint32_t> moved_set(moved.begin(), moved.end());
  for (std::vector<uint32_t>& side : *sides) {
    side.erase(std::remove_if(side.begin(), side.end(),
                              [&](uint32_t frame) { return moved_set.count(frame) > 0; }),
               side.end());
  }
  for (const uint32_t frame : moved) (*sides)[side_of.at(frame)].push_back(frame);
  SortSides(sides);
}

// Works greedily: each round moves the smallest fragment that passes the limits, then builds the
// candidates anew. A moved fragment joins the rest of its group, which then lies on one side and
// is no longer a candidate, so a group moves at most once and the loop ends.
void RepairGroupFragments(const std::vector<WorkingEdge>& edges, const MatchGraph& graph,
                          const CalibrationGroups& groups, const PartitionOptions& options,
                          FrameSides* sides) {
  std::unordered_map<uint32_t, int> side_of = FrameSideMap(*sides);
  // The frames of every group on each side, groups ascending.
  std::map<int64_t, FrameSides> fragments;
  for (int i = 0; i < 2; ++i) {
    for (const uint32_t frame : (*sides)[i]) {
      const int64_t group = FrameGroup(graph, groups, frame);
      if (group >= 0) fragments[group][i].push_back(frame);
    }
  }
  if (fragments.size() < 2) return;

  std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, double>>> adjacency;
  double bisection_cut = 0;
  for (const WorkingEdge& edge : edges) {
    adjacency[edge.a].emplace_back(edge.b, edge.weight);
    adjacency[edge.b].emplace_back(edge.a, edge.weight);
    if (side_of.at(edge.a) != side_of.at(edge.b)) bisection_cut += edge.weight;
  }
  // `cut` follows the moves while bisection_cut stays fixed as the reference for the limit and the
  // logged percentages.
  double cut = bisection_cut;

  const size_t total = (*sides)[0].size() + (*sides)[1].size();
  // For 101 frames and an imbalance of 0.1 the cap is floor(55.55) = 55. With no imbalance the
  // second term is 50, and the first raises it to 51 so that an odd total still fits.
  const size_t cap = std::max(
      (total + 1) / 2,
      static_cast<size_t>(std::floor((1 + options.fragment_max_imbalance) * total * 0.5)));
  // All moves share this one allowance: a starting cut of 40 with 0.25 may reach 50 in total, not
  // 50 after each move.
  const double max_cut = (1 + options.fragment_max_cut_increase) * bisection_cut;

  // A refused fragment can come up again in every round; its reason is logged once per group and
  // side.
  std::set<std::pair<int64_t, int>> logged;
  for (bool moved = true; moved;) {
    moved = false;
    // (fragment size, group, side), smallest first.
    std::vector<std::tuple<size_t, int64_t, int>> candidates;
    for (const auto& [group, parts] : fragments) {
      for (int j = 0; j < 2; ++j) {
        const size_t n = parts[j].size();
        // The group must also have frames on the other side, or there would be nothing to reunite
        // the fragment with. If both parts are small, both are candidates.
        if (n >= 1 && n < static_cast<size_t>(options.min_group_frames) &&
            !parts[1 - j].empty()) {
          candidates.emplace_back(n, group, j);
        }
      }
    }
    std::sort(candidates.begin(), candidates.end());

    for (const auto& [n, group, g] : candidates) {
      const int r = 1 - g;
      std::vector<uint32_t>& fragment = fragments[group][g];
      const std::unordered_set<uint32_t> in_fragment(fragment.begin(), fragment.end());
      // Edges to the receiving side leave the cut and edges to frames that stay behind enter it,
      // while edges inside the fragment change nothing. Weights 5 and 3 across and 2 at home give
      // -8 + 2 = -6.
      double delta = 0;
      for (const uint32_t frame : fragment) {
        const auto it = adjacency.find(frame);
        if (it == adjacency.end()) continue;
        for (const auto& [other, weight] : it->second) {
          if (in_fragment.count(other) > 0) continue;
          delta += side_of.at(other) == r ? -weight : weight;
        }
      }

      std::string reason;
      if (n + (*sides)[r].size() > cap) {
        reason = FormatString("the receiving side would hold %zu of %zu frames (at most %zu)",
                              n + (*sides)[r].size(), total, cap);
      } else if (n == (*sides)[g].size()) {
        // Moving it would leave this side empty and undo the split.
        reason = "it is the whole of its side";
      } else if (cut + delta > max_cut) {
        reason = FormatString("the cut weight would grow by %.1f%% (at most %.1f%%)",
                              CutIncreasePercent(cut + delta, bisection_cut),
                              100.0 * options.fragment_max_cut_increase);
      }
      if (!reason.empty()) {
        if (logged.emplace(group, g).second) {
          LOG(INFO) << FormatString(
              "dorvik partition: kept %zu frame(s) of group %u on their side of a cut of %zu "
              "frames: %s",
              n, static_cast<unsigned>(group), total, reason.c_str());
        }
        // A refusal does not end the round; the next larger candidate is tried.
        continue;
      }

      const size_t g_before = (*sides)[g].size();
      const size_t r_before = (*sides)[r].size();
      std::vector<uint32_t>& from = (*sides)[g];
      from.erase(std::remove_if(from.begin(), from.end(),
                                [&](uint32_t frame) { return in_fragment.count(frame) > 0; }),
                 from.end());
      for (const uint32_t frame : fragment) {
        (*sides)[r].push_back(frame);
        side_of.at(frame) = r;
      }
      std::vector<uint32_t>& to = fragments[group][r];
      to.insert(to.end(), fragment.begin(), fragment.end());
      fragment.clear();
      cut += delta;
      LOG(INFO) << FormatString(
          "dorvik partition: moved %zu frame(s) of group %u across a cut of %zu frames (sides "
          "%zu/%zu -> %zu/%zu, cut weight %+.1f%% of the bisection's)",
          n, static_cast<unsigned>(group), total, g_before, r_before, (*sides)[g].size(),
          (*sides)[r].size(), CutIncreasePercent(cut, bisection_cut));
      // The remaining candidates carry sizes from before the move, so the round stops here and the
      // list is rebuilt.
      moved = true;
      break;
    }
  }
  SortSides(sides);
}

// An inner edge adds its weight twice to the volume of its part, a cut edge once to each part.
// Inner weights of 50 and 80 with a cut of 2 give volumes 102 and 162 and a conductance of 2 /
// 102, about 0.0196.
void EvaluateSeamCandidate(const std::vector<uint32_t>& part0, const std::vector<uint32_t>& part1,
                           const std::vector<WorkingEdge>& edges, size_t min_part_frames,
                           std::optional<WeakSeamCandidate>* best) {
  if (part0.size() < min_part_frames || part1.size() < min_part_frames) return;
  WeakSeamCandidate candidate;
  candidate.parts = {part0, part1};
  const std::unordered_map<uint32_t, int> part_of = FrameSideMap(candidate.parts);
  std::array<double, 2> volumes = {0, 0};
  double cut = 0;
  for (const WorkingEdge& edge : edges) {
    const int pa = part_of.at(edge.a);
    const int pb = part_of.at(edge.b);
    volumes[pa] += edge.weight;
    volumes[pb] += edge.weight;
    if (pa != pb) cut += edge.weight;
  }
  const double min_volume = std::min(volumes[0], volumes[1]);
  // A part without any edge weight gets infinity, so it loses to every finite candidate.
  candidate.conductance =
      min_volume > 0 ? cut / min_volume : std::numeric_limits<double>::infinity();
  // Only a strictly lower value replaces the best, so on a tie the earlier candidate stays: the
  // bisection before the groups, lower group ids before higher.
  if (*best && !(candidate.conductance < (*best)->conductance)) return;
  SortSides(&candidate.parts);
  *best = std::move(candidate);
}

std::optional<WeakSeamCandidate> FindWeakSeam(const std::vector<uint32_t>& frames,
                                              const std::vector<WorkingEdge>& edges,
                                              const MatchGraph& graph,
                                              const CalibrationGroups& groups,
                                              const PartitionOptions& options) {
  const size_t min_part = static_cast<size_t>(options.weak_seam_min_part_frames);
  // Fewer frames cannot form two parts of the minimum size.
  if (frames.size() < 2 * min_part || edges.empty()) return std::nullopt;

  std::vector<uint32_t> ordered = frames;
  std::sort(ordered.begin(), ordered.end());
  // The partitioner works on vertices 0 to n - 1, so frames are numbered by their sorted position
  // and labels[i] belongs to ordered[i].
  std::unordered_map<uint32_t, int> index_of;
  for (size_t i = 0; i < ordered.size(); ++i) index_of[ordered[i]] = static_cast<int>(i);
  std::vector<std::pair<int, int>> numbered;
  numbered.reserve(edges.size());
  for (const WorkingEdge& edge : edges) {
    numbered.emplace_back(index_of.at(edge.a), index_of.at(edge.b));
  }

  GraphPartitionOptions partition_options;
  // Has its own imbalance allowance, since a weak seam may lie far from the middle.
  partition_options.max_imbalance = options.weak_seam_bisection_max_imbalance;
  partition_options.num_initial_trials = 8;
  partition_options.num_refinement_passes = 10;
  partition_options.coarsest_num_vertices = 200;
  partition_options.random_seed = 0;
  const std::vector<int32_t> labels =
      ComputeGraphPartition(static_cast<int32_t>(ordered.size()), numbered,
                            ComputeIntegerWeights(edges), partition_options);
  FrameSides bisection;
  for (size_t i = 0; i < ordered.size(); ++i) {
    bisection[std::clamp(labels[i], 0, 1)].push_back(ordered[i]);
  }
  std::optional<WeakSeamCandidate> best;
  EvaluateSeamCandidate(bisection[0], bisection[1], edges, min_part, &best);

  std::vector<int64_t> frame_groups;
  std::map<int64_t, std::vector<uint32_t>> by_group;
  for (const uint32_t frame : ordered) {
    frame_groups.push_back(FrameGroup(graph, groups, frame));
    by_group[frame_groups.back()].push_back(frame);
  }
  // With a single key the rest would be empty, so there is no group cut to try.
  if (by_group.size() > 1) {
    for (const auto& [group, members] : by_group) {
      // Ungrouped frames are not tried as a part of their own but do count in the rest of each
      // group.
      if (group < 0) continue;
      std::vector<uint32_t> rest;
      rest.reserve(ordered.size() - members.size());
      for (size_t i = 0; i < ordered.size(); ++i) {
        if (frame_groups[i] != group) rest.push_back(ordered[i]);
      }
      EvaluateSeamCandidate(members, rest, edges, min_part, &best);
    }
  }
  // Empty if no candidate had two large enough parts. The conductance limit is left to the caller.
  return best;
}

}  // namespace sfmkit
