// Small frame graphs for the partition's tests, built directly: one image per
// frame (id 10 x frame id, or the images given), calibration groups by image,
// and weighted frame edges.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/hsfm/graph/match_graph.h"
#include "sfmkit/hsfm/graph/partition.h"

namespace sfmkit::testutil {

struct PartitionTestGraph {
  MatchGraph graph;
  CalibrationGroups groups;
  PosePriors priors;

  // Adds frames first ... last (ascending, after all frames so far), each with
  // image 10 x id in `group` (-1: none).
  void AddFrames(uint32_t first, uint32_t last, int64_t group = -1) {
    for (uint32_t frame = first; frame <= last; ++frame) {
      const uint32_t image = 10 * frame;
      graph.frames.push_back(frame);
      graph.frame_images[frame] = {image};
      graph.image_to_frame[image] = frame;
      if (group >= 0) groups.image_index[image] = static_cast<uint32_t>(group);
    }
  }
  void AddEdge(uint32_t a, uint32_t b, double weight) {
    graph.frame_edges.push_back({a, b, weight, 100});
  }
  // Edges i - i+1 for first <= i < last.
  void AddPath(uint32_t first, uint32_t last, double weight) {
    for (uint32_t frame = first; frame < last; ++frame) AddEdge(frame, frame + 1, weight);
  }
  // Frames first ... last in `group`, joined as one dense blob (AddBlob).
  void AddBlobOfFrames(uint32_t first, uint32_t last, int64_t group, double weight) {
    AddFrames(first, last, group);
    AddBlob(first, last, weight);
  }
  // The frame edges as the working graph's edges, in order.
  std::vector<WorkingEdge> WorkingEdges() const {
    std::vector<WorkingEdge> edges;
    for (const FrameEdge& edge : graph.frame_edges) {
      edges.push_back({edge.frame_id1, edge.frame_id2, edge.weight});
    }
    return edges;
  }
  // A dense blob over first ... last: every frame joined to the next three
  // around a ring.
  void AddBlob(uint32_t first, uint32_t last, double weight) {
    const uint32_t n = last - first + 1;
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t k = 1; k <= 3; ++k) {
        const uint32_t j = (i + k) % n;
        AddEdge(first + std::min(i, j), first + std::max(i, j), weight);
      }
    }
  }
};

// The frames first ... last.
inline std::vector<uint32_t> FrameRange(uint32_t first, uint32_t last) {
  std::vector<uint32_t> frames;
  for (uint32_t frame = first; frame <= last; ++frame) frames.push_back(frame);
  return frames;
}

// The frames of `a` followed by those of `b`.
inline std::vector<uint32_t> Concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace sfmkit::testutil
