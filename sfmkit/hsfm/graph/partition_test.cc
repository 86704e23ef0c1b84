#include "sfmkit/hsfm/graph/partition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sfmkit/hsfm/graph/partition_testing.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::LogCapture;
using testutil::PartitionTestGraph;

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> frames;
  for (uint32_t f = first; f <= last; ++f) frames.push_back(f);
  return frames;
}

// The invariants every partition keeps.
void ExpectValidPartition(const PartitionResult& result, const MatchGraph& graph) {
  std::map<uint32_t, size_t> core_of;
  for (size_t c = 0; c < result.clusters.size(); ++c) {
    const FrameCluster& cluster = result.clusters[c];
    EXPECT_EQ(cluster.cluster_id, c);
    EXPECT_TRUE(std::is_sorted(cluster.core_frames.begin(), cluster.core_frames.end()));
    EXPECT_TRUE(std::adjacent_find(cluster.overlap_frames.begin(), cluster.overlap_frames.end(),
                                   std::greater_equal<uint32_t>()) ==
                cluster.overlap_frames.end())
        << "overlap of cluster " << c << " is not strictly ascending";
    for (const uint32_t frame : cluster.core_frames) {
      EXPECT_TRUE(core_of.emplace(frame, c).second) << "frame " << frame << " core twice";
    }
  }
  EXPECT_EQ(core_of.size(), graph.frames.size());
  for (const uint32_t frame : graph.frames) EXPECT_EQ(core_of.count(frame), 1u) << frame;

  std::map<uint32_t, std::set<uint32_t>> neighbors;
  for (const FrameEdge& edge : graph.frame_edges) {
    neighbors[edge.frame_id1].insert(edge.frame_id2);
    neighbors[edge.frame_id2].insert(edge.frame_id1);
  }
  for (size_t c = 0; c < result.clusters.size(); ++c) {
    for (const uint32_t frame : result.clusters[c].overlap_frames) {
      EXPECT_NE(core_of.at(frame), c) << "overlap frame " << frame << " is core of " << c;
      // The core-link rule: an overlap frame has an edge to the cluster's core.
      const auto& adjacent = neighbors[frame];
      EXPECT_TRUE(std::any_of(adjacent.begin(), adjacent.end(),
                              [&](uint32_t n) { return core_of.at(n) == c; }))
          << "overlap frame " << frame << " of cluster " << c << " has no edge to its core";
    }
  }
  for (const auto& [first, second] : result.splits) {
    EXPECT_EQ(second, first + 1);
    EXPECT_LT(second, result.clusters.size());
  }
}

std::string InvalidMessage(const PartitionOptions& options) {
  PartitionTestGraph scene;
  scene.AddFrames(1, 2);
  return testutil::ThrownMessage(
      [&] { PartitionFrames(scene.graph, options, scene.groups, scene.priors); });
}

TEST(PartitionTest, InvalidOptionsThrowAndAnEmptyGraphLogsNothing) {
  PartitionOptions options;
  options.leaf_max_num_frames = 1;
  LogCapture log;
  EXPECT_EQ(InvalidMessage(options), "Check failed: options.Check() ");
  EXPECT_THAT(log.Errors(), ::testing::Contains("Check failed: leaf_max_num_frames > 1 (1 vs. 1)"));

  log.Clear();
  PartitionTestGraph empty;
  const PartitionResult result =
      PartitionFrames(empty.graph, PartitionOptions(), empty.groups, empty.priors);
  EXPECT_THAT(result.clusters, IsEmpty());
  EXPECT_THAT(result.splits, IsEmpty());
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST(PartitionTest, OverlapBudgets) {
  struct Case {
    double overlap_frac;
    int min_frames, max_frames;
    size_t side0, side1, budget;
  };
  const std::vector<Case> cases = {
      {0.1, 20, 100, 1000, 1200, 100},  // a tenth of the smaller side
      {0.1, 20, 100, 500, 30, 20},      // raised to the minimum
      {0.1, 20, 100, 3000, 2000, 100},  // capped at the maximum
      {0.1, 20, 100, 455, 600, 46},     // rounded
      {0.0, 0, 100, 400, 400, 0},       // no overlap at all
      {1.0, 5, 5, 2, 900, 5},
  };
  for (const Case& c : cases) {
    PartitionOptions options;
    options.overlap_frac = c.overlap_frac;
    options.min_overlap_frames = c.min_frames;
    options.max_overlap_frames = c.max_frames;
    EXPECT_EQ(OverlapBudget(options, c.side0, c.side1), c.budget) << c.side0 << " " << c.side1;
  }
}

TEST(PartitionTest, IntegerWeightsAverageAHundredAndAreNeverZero) {
  EXPECT_EQ(ComputeIntegerWeights({{1, 2, 0.5}, {2, 3, 1.5}, {3, 4, 0.001}}),
            (std::vector<int>{75, 225, 1}));
  EXPECT_EQ(ComputeIntegerWeights({{1, 2, 0.0}, {2, 3, 0.0}}), (std::vector<int>{1, 1}));
}

// A 40 x 25 grid of frames with 4-neighbour edges of varying weight, plus
// three frames without any edge.
PartitionTestGraph MakeGrid() {
  PartitionTestGraph scene;
  const uint32_t cols = 40, rows = 25;
  scene.AddFrames(1, rows * cols + 3, -1);
  for (uint32_t f = 1; f <= rows * cols; ++f) {
    // Two calibration groups in halves of the grid.
    if ((f - 1) % cols < cols / 2) scene.groups.image_index[10 * f] = 0;
    else scene.groups.image_index[10 * f] = 1;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const uint32_t f = 1 + r * cols + c;
      if (c + 1 < cols) scene.AddEdge(f, f + 1, 1.0 + (f * 7 % 5));
      if (r + 1 < rows) scene.AddEdge(f, f + cols, 1.0 + (f * 3 % 4));
    }
  }
  return scene;
}

TEST(PartitionTest, ThousandFrameGridKeepsTheInvariants) {
  const PartitionTestGraph scene = MakeGrid();
  LogCapture log;
  const PartitionResult result =
      PartitionFrames(scene.graph, PartitionOptions(), scene.groups, scene.priors);
  ExpectValidPartition(result, scene.graph);
  ASSERT_GE(result.clusters.size(), 4u);
  // Every split has clusters on both sides.
  EXPECT_EQ(result.splits.size(), result.clusters.size() - 1);
  size_t slots = 0;
  for (const FrameCluster& cluster : result.clusters) {
    EXPECT_LE(cluster.core_frames.size(), 250u);
    EXPECT_FALSE(cluster.overlap_frames.empty()) << cluster.cluster_id;
    slots += cluster.AllFrames().size();
  }
  // The frames without edges are core frames and never overlap.
  for (const FrameCluster& cluster : result.clusters) {
    for (const uint32_t frame : cluster.overlap_frames) EXPECT_LE(frame, 1000u);
  }
  EXPECT_TRUE(log.Has(google::GLOG_INFO,
                      FormatString("dorvik partition: %zu cluster(s) over 1003 frames, %zu "
                                   "frame-slots including overlap",
                                   result.clusters.size(), slots)));
  EXPECT_EQ(log.Take("  cluster ").size(), 2 * result.clusters.size());

  // Without any overlap budget no cluster gets overlap.
  PartitionOptions no_overlap;
  no_overlap.overlap_frac = 0;
  no_overlap.min_overlap_frames = 0;
  const PartitionResult bare =
      PartitionFrames(scene.graph, no_overlap, scene.groups, scene.priors);
  ExpectValidPartition(bare, scene.graph);
  for (const FrameCluster& cluster : bare.clusters) EXPECT_THAT(cluster.overlap_frames, IsEmpty());
  EXPECT_TRUE(log.Contains(" 0 of 0 overlap frame-slots (100.0%) linked to core"));
}

// Two dense blobs (frames 1-60 and 101-160) joined by `num_cross` weak edges
// i <-> 100 + i.
PartitionTestGraph MakeTwoBlobs(uint32_t num_cross) {
  PartitionTestGraph scene;
  scene.AddFrames(1, 60, 0);
  scene.AddFrames(101, 160, -1);
  scene.AddBlob(1, 60, 100);
  scene.AddBlob(101, 160, 100);
  for (uint32_t i = 1; i <= num_cross; ++i) scene.AddEdge(i, 100 + i, 0.05);
  return scene;
}

TEST(PartitionTest, TwoBlobsSplitAlongTheirWeakSeam) {
  struct Case {
    uint32_t num_cross;
    std::function<void(PartitionOptions&)> edit;
    // The overlap the blobs take from each other (the budget is 20).
    std::vector<uint32_t> first_blob_overlap, second_blob_overlap;
  };
  const std::vector<Case> cases = {
      {1, [](auto&) {}, {101}, {1}},
      {30, [](auto&) {}, Range(101, 120), Range(1, 20)},
      {30, [](auto& o) { o.max_overlap_frames = o.min_overlap_frames = 5; }, Range(101, 105),
       Range(1, 5)},
      {30, [](auto& o) { o.overlap_frac = o.min_overlap_frames = 0; }, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num_cross);
    const PartitionTestGraph scene = MakeTwoBlobs(c.num_cross);
    PartitionOptions options;
    c.edit(options);
    LogCapture log;
    const PartitionResult result = PartitionFrames(scene.graph, options, scene.groups, scene.priors);
    ExpectValidPartition(result, scene.graph);
    ASSERT_EQ(result.clusters.size(), 2u);
    EXPECT_THAT(result.splits, ElementsAre(std::pair<size_t, size_t>(0, 1)));
    const size_t a = result.clusters[0].core_frames.front() == 1 ? 0 : 1;
    EXPECT_EQ(result.clusters[a].core_frames, Range(1, 60));
    EXPECT_EQ(result.clusters[1 - a].core_frames, Range(101, 160));
    EXPECT_EQ(result.clusters[a].overlap_frames, c.first_blob_overlap);
    EXPECT_EQ(result.clusters[1 - a].overlap_frames, c.second_blob_overlap);

    if (c.num_cross != 1) continue;
    // Both summary lines of each cluster, then the two of the partition.
    const auto cluster_lines = [&](size_t index, const char* groups) {
      return std::vector<std::string>{
          FormatString("  cluster %zu (depth 1): 61 frames (60 core + 1 overlap, 1 linked to core)",
                       index),
          FormatString("  cluster %zu groups (core+overlap):%s", index, groups)};
    };
    std::vector<std::string> expected;
    for (size_t i = 0; i < 2; ++i) {
      const auto lines = cluster_lines(i, i == a ? " g0 60+0 ungrouped 0+1" : " g0 0+1 ungrouped 60+0");
      expected.insert(expected.end(), lines.begin(), lines.end());
    }
    expected.push_back(
        "dorvik partition: 2 cluster(s) over 120 frames, 122 frame-slots including overlap");
    expected.push_back(
        "dorvik partition: overlap per cluster min/median/max 1/1/1 frames; 2 of 2 overlap "
        "frame-slots (100.0%) linked to core");
    EXPECT_EQ(log.Messages(), expected);
  }
}

TEST(PartitionTest, SummaryLinesOfOneLeaf) {
  // Frame 1's first grouped image is in group 3; frame 3 has no group.
  PartitionTestGraph scene;
  scene.AddFrames(1, 3);
  scene.graph.frame_images[1] = {10, 11, 12};
  scene.groups.image_index[11] = 3;
  scene.groups.image_index[12] = 1;
  scene.groups.image_index[20] = 1;
  scene.AddEdge(1, 2, 1.0);
  scene.AddEdge(2, 3, 1.0);
  LogCapture log;
  const PartitionResult result =
      PartitionFrames(scene.graph, PartitionOptions(), scene.groups, scene.priors);
  ASSERT_EQ(result.clusters.size(), 1u);
  EXPECT_EQ(result.clusters[0].core_frames, Range(1, 3));
  EXPECT_THAT(result.splits, IsEmpty());
  EXPECT_THAT(log.Messages(),
              ElementsAre("  cluster 0 (depth 0): 3 frames (3 core + 0 overlap, 0 linked to core)",
                          "  cluster 0 groups (core+overlap): g1 1+0 g3 1+0 ungrouped 1+0",
                          "dorvik partition: 1 cluster(s) over 3 frames, 3 frame-slots including "
                          "overlap",
                          "dorvik partition: overlap per cluster min/median/max 0/0/0 frames; 0 of "
                          "0 overlap frame-slots (100.0%) linked to core"));
}

TEST(PartitionTest, LeafSizeAndOneSidedCut) {
  // A node of exactly leaf_max_num_frames frames stays whole; one more is bisected.
  for (const uint32_t n : {60u, 61u}) {
    PartitionTestGraph scene;
    scene.AddFrames(1, n);
    scene.AddBlob(1, n, 1.0);
    PartitionOptions options;
    options.leaf_max_num_frames = 60;
    options.split_weak_seams = false;
    const PartitionResult result = PartitionFrames(scene.graph, options, scene.groups, scene.priors);
    ExpectValidPartition(result, scene.graph);
    EXPECT_EQ(result.clusters.size(), n == 60 ? 1u : 2u);
    EXPECT_EQ(result.splits.size(), n == 60 ? 0u : 1u);
  }

  // Only a self-loop: the cut labels a single frame and leaves the other side empty.
  PartitionTestGraph scene;
  scene.AddFrames(1, 3);
  scene.AddEdge(2, 2, 1.0);
  PartitionOptions options;
  options.leaf_max_num_frames = 2;
  LogCapture log;
  const PartitionResult result = PartitionFrames(scene.graph, options, scene.groups, scene.priors);
  ASSERT_EQ(result.clusters.size(), 1u);
  EXPECT_EQ(result.clusters[0].core_frames, Range(1, 3));
  EXPECT_THAT(result.splits, IsEmpty());
  EXPECT_THAT(log.Warnings(),
              ElementsAre("dorvik partition: the normalized cut could not split a node of 3 "
                          "frames; keeping it as one cluster"));
  EXPECT_TRUE(log.Contains("  cluster 0 (depth 0): 3 frames (3 core + 0 overlap"));
}

TEST(PartitionTest, CoreLinkRuleKeepsOverlapToClustersItTouches) {
  // Blob A (1-40) hangs by a thin seam on blob B (101-140), which hangs by a
  // slightly thicker one on blob C (201-240); no edge joins A and C. Each blob
  // is one calibration group, so the seam search tries each blob against the
  // rest: the leaf splits A | BC (the thinnest seam), then B | C. The seam
  // search's loose bisection alone need not find a seam at a third of the
  // leaf; the group candidates do.
  PartitionTestGraph scene;
  scene.AddFrames(1, 40, 0);
  scene.AddFrames(101, 140, 1);
  scene.AddFrames(201, 240, 2);
  scene.AddBlob(1, 40, 100);
  scene.AddBlob(101, 140, 100);
  scene.AddBlob(201, 240, 100);
  for (uint32_t i = 1; i <= 3; ++i) scene.AddEdge(i, 100 + i, 0.1);
  for (uint32_t i = 11; i <= 16; ++i) scene.AddEdge(100 + i, 200 + i, 0.1);
  const std::vector<uint32_t> a_seam = {1, 2, 3};
  const std::vector<uint32_t> b_to_c = Range(111, 116);
  const std::vector<uint32_t> c_to_b = Range(211, 216);
  for (const bool require_core_link : {true, false}) {
    SCOPED_TRACE(require_core_link);
    PartitionOptions options;
    options.require_core_link = require_core_link;
    LogCapture log;
    const PartitionResult result = PartitionFrames(scene.graph, options, scene.groups, scene.priors);
    ASSERT_EQ(result.clusters.size(), 3u);
    std::map<uint32_t, const FrameCluster*> by_blob;
    for (const FrameCluster& cluster : result.clusters) {
      by_blob[cluster.core_frames.front()] = &cluster;
      EXPECT_EQ(cluster.core_frames.size(), 40u);
    }
    ASSERT_EQ(by_blob.size(), 3u);
    // A splits off first and is cluster 0; the inner split of B | C completes
    // first, so the pairs run in post-order.
    EXPECT_EQ(by_blob.at(1)->cluster_id, 0u);
    EXPECT_THAT(result.splits,
                ElementsAre(std::pair<size_t, size_t>(1, 2), std::pair<size_t, size_t>(0, 1)));
    EXPECT_EQ(by_blob.at(1)->overlap_frames, Range(101, 103));
    std::vector<uint32_t> b_overlap = a_seam;
    b_overlap.insert(b_overlap.end(), c_to_b.begin(), c_to_b.end());
    EXPECT_EQ(by_blob.at(101)->overlap_frames, b_overlap);
    // A's seam frames were selected for every cluster of B | C; without the
    // rule they also join C, whose core they have no edge to.
    std::vector<uint32_t> c_overlap = b_to_c;
    if (!require_core_link) c_overlap.insert(c_overlap.begin(), a_seam.begin(), a_seam.end());
    EXPECT_EQ(by_blob.at(201)->overlap_frames, c_overlap);
    if (require_core_link) ExpectValidPartition(result, scene.graph);
    EXPECT_TRUE(log.Contains(require_core_link
                                 ? "; 18 of 18 overlap frame-slots (100.0%) linked to core"
                                 : "; 18 of 21 overlap frame-slots (85.7%) linked to core"));
    EXPECT_TRUE(log.Has(google::GLOG_INFO,
                        FormatString("  cluster %u (depth 2): %s", by_blob.at(201)->cluster_id,
                                     require_core_link
                                         ? "46 frames (40 core + 6 overlap, 6 linked to core)"
                                         : "49 frames (40 core + 9 overlap, 6 linked to core)")));
  }
}

}  // namespace
}  // namespace sfmkit
