#include "sfmkit/hsfm/graph/partition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/hsfm/graph/partition_testing.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Concat;
using testutil::FrameRange;
using testutil::LogCapture;
using testutil::PartitionTestGraph;

PartitionResult Partition(const PartitionTestGraph& scene, const PartitionOptions& options) {
  return PartitionFrames(scene.graph, options, scene.groups, scene.priors);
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
  return testutil::ThrownMessage([&] { Partition(scene, options); });
}

TEST(PartitionTest, InvalidOptionsThrowAndAnEmptyGraphLogsNothing) {
  PartitionOptions options;
  options.leaf_max_num_frames = 1;
  LogCapture log;
  EXPECT_EQ(InvalidMessage(options), "Check failed: options.Check() ");
  EXPECT_THAT(log.Errors(), ::testing::Contains("Check failed: leaf_max_num_frames > 1 (1 vs. 1)"));

  log.Clear();
  PartitionTestGraph empty;
  const PartitionResult result = Partition(empty, PartitionOptions());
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
  const PartitionResult result = Partition(scene, PartitionOptions());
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
  const PartitionResult bare = Partition(scene, no_overlap);
  ExpectValidPartition(bare, scene.graph);
  for (const FrameCluster& cluster : bare.clusters) EXPECT_THAT(cluster.overlap_frames, IsEmpty());
  EXPECT_TRUE(log.Contains(" 0 of 0 overlap frame-slots (100.0%) linked to core"));
}

// Two dense blobs (frames 1-60 and 101-160) joined by `num_cross` weak edges
// i <-> 100 + i.
PartitionTestGraph MakeTwoBlobs(uint32_t num_cross) {
  PartitionTestGraph scene;
  scene.AddBlobOfFrames(1, 60, 0, 100);
  scene.AddBlobOfFrames(101, 160, -1, 100);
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
      // The same seam found by a bisection instead of the leaf's seam search.
      {1, [](auto& o) { o.leaf_max_num_frames = 100; }, {101}, {1}},
      {30, [](auto&) {}, FrameRange(101, 120), FrameRange(1, 20)},
      {30, [](auto& o) { o.max_overlap_frames = o.min_overlap_frames = 5; }, FrameRange(101, 105),
       FrameRange(1, 5)},
      {30, [](auto& o) { o.overlap_frac = o.min_overlap_frames = 0; }, {}, {}},
  };
  for (size_t row = 0; row < cases.size(); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(row);
    const PartitionTestGraph scene = MakeTwoBlobs(c.num_cross);
    PartitionOptions options;
    c.edit(options);
    LogCapture log;
    const PartitionResult result = Partition(scene, options);
    ExpectValidPartition(result, scene.graph);
    ASSERT_EQ(result.clusters.size(), 2u);
    EXPECT_THAT(result.splits, ElementsAre(std::pair<size_t, size_t>(0, 1)));
    const size_t a = result.clusters[0].core_frames.front() == 1 ? 0 : 1;
    EXPECT_EQ(result.clusters[a].core_frames, FrameRange(1, 60));
    EXPECT_EQ(result.clusters[1 - a].core_frames, FrameRange(101, 160));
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
      const auto lines =
          cluster_lines(i, i == a ? " g0 60+0 ungrouped 0+1" : " g0 0+1 ungrouped 60+0");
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

// Blob A (frames 1-60, group 0) and blob B (101-170, group 1) split along
// their seam as one leaf (the seam search's exactly balanced bisection cannot
// follow it, the group candidates do). Frame i of A (1 <= i <= 10) has a
// cross edge to 100 + i of weight 0.001 x i, frame 1 of 0.0046; frame 1 also
// has an image in group 1. Frames 61 and 62 (group 0) are light: each hangs
// on A by one faint edge (to 1 of 0.001, to 2 of 0.0005) and crosses to 150
// with 0.0011, so the overlap selection counts them as stranded.
PartitionTestGraph MakeSeamWithLightFrames() {
  PartitionTestGraph scene;
  scene.AddFrames(1, 62, 0);
  scene.AddBlob(1, 60, 100);
  scene.AddBlobOfFrames(101, 170, 1, 100);
  scene.graph.frame_images[1] = {10, 11};
  scene.groups.image_index[11] = 1;
  scene.AddEdge(1, 101, 0.0046);
  for (uint32_t i = 2; i <= 10; ++i) scene.AddEdge(i, 100 + i, 0.001 * i);
  scene.AddEdge(1, 61, 0.001);
  scene.AddEdge(61, 150, 0.0011);
  scene.AddEdge(2, 62, 0.0005);
  scene.AddEdge(62, 150, 0.0011);
  return scene;
}

TEST(PartitionTest, OverlapSelectionAcrossASeam) {
  struct Case {
    std::string name;
    std::function<void(PartitionOptions&)> edit;
    // The overlap A gives B, and B gives A.
    std::vector<uint32_t> from_a, from_b;
  };
  const std::vector<Case> cases = {
      // The stranded frames come on top of the budget of 3; frame 1's score
      // doubles, since one of its images is in B's group.
      {"defaults", [](auto&) {}, {1, 9, 10, 61, 62}, {108, 109, 110}},
      {"no group bonus", [](auto& o) { o.group_aware_overlap = false; }, {8, 9, 10, 61, 62},
       {108, 109, 110}},
      {"no stranded frames", [](auto& o) { o.rehome_stranded_frames = false; }, {1, 9, 10},
       {108, 109, 110}},
      // At most budget stranded frames, the one with the lighter tie to its
      // own side first.
      {"budget 1", [](auto& o) { o.min_overlap_frames = o.max_overlap_frames = 1; }, {10, 62},
       {110}},
      // lround(3 x 0.5) = 2 frames nearest to the receiving side's centroid
      // count within the budget: 2 and 3 from A, and from B (all equally
      // far) the lowest ids.
      {"by distance",
       [](auto& o) {
         o.geo_overlap = true;
         o.geo_overlap_frac = 0.5;
       },
       {2, 3, 10, 61, 62}, {101, 102, 110}},
  };
  PartitionTestGraph scene = MakeSeamWithLightFrames();
  for (const uint32_t frame : scene.graph.frames) {
    PosePrior prior;
    prior.position = Eigen::Vector3d(frame > 100 ? 100 : frame == 2 ? 90 : frame == 3 ? 80 : 0,
                                     0, 0);
    scene.priors.priors[10 * frame] = prior;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionOptions options;
    options.min_overlap_frames = options.max_overlap_frames = 3;
    options.weak_seam_bisection_max_imbalance = 0.0;
    c.edit(options);
    // The priors only count for the selection by distance.
    scene.priors.has_priors = options.geo_overlap;
    const PartitionResult result = Partition(scene, options);
    ExpectValidPartition(result, scene.graph);
    ASSERT_EQ(result.clusters.size(), 2u);
    EXPECT_EQ(result.clusters[0].core_frames, FrameRange(1, 62));
    EXPECT_EQ(result.clusters[1].core_frames, FrameRange(101, 170));
    EXPECT_EQ(result.clusters[1].overlap_frames, c.from_a);
    EXPECT_EQ(result.clusters[0].overlap_frames, c.from_b);
  }
}

TEST(PartitionTest, BisectionReunitesASmallGroupFragment) {
  // Two blobs of 60 frames joined by one faint edge; the last 6 frames of
  // the first blob belong to the second blob's group 1. Moving them across
  // would cut 12 edges of weight 100 of the first blob.
  PartitionTestGraph scene;
  scene.AddFrames(1, 54, 0);
  scene.AddFrames(55, 60, 1);
  scene.AddBlob(1, 60, 100);
  scene.AddBlobOfFrames(101, 160, 1, 100);
  scene.AddEdge(1, 101, 0.05);
  struct Case {
    std::string name;
    std::function<void(PartitionOptions&)> edit;
    uint32_t last_core_of_first;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, 60,
       "dorvik partition: kept 6 frame(s) of group 1 on their side of a cut of 120 frames: the "
       "cut weight would grow by 2400000.0% (at most 25.0%)"},
      {"any cut allowed", [](auto& o) { o.fragment_max_cut_increase = 1e6; }, 54,
       "dorvik partition: moved 6 frame(s) of group 1 across a cut of 120 frames (sides 60/60 "
       "-> 54/66, cut weight +2400000.0% of the bisection's)"},
      {"repair off", [](auto& o) { o.repair_small_groups = false; }, 60, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionOptions options;
    options.leaf_max_num_frames = 100;
    options.split_weak_seams = false;
    c.edit(options);
    LogCapture log;
    const PartitionResult result = Partition(scene, options);
    ExpectValidPartition(result, scene.graph);
    ASSERT_EQ(result.clusters.size(), 2u);
    const size_t first = result.clusters[0].core_frames.front() == 1 ? 0 : 1;
    EXPECT_EQ(result.clusters[first].core_frames, FrameRange(1, c.last_core_of_first));
    EXPECT_EQ(result.clusters[1 - first].core_frames,
              Concat(FrameRange(c.last_core_of_first + 1, 60), FrameRange(101, 160)));
    std::vector<std::string> repair_lines;
    for (const std::string& line : log.Messages()) {
      if (line.find(" frame(s) of group ") != std::string::npos) repair_lines.push_back(line);
    }
    EXPECT_EQ(repair_lines,
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

TEST(PartitionTest, WeakSeamSplitRehomesStrandedFramesAboveThePartSize) {
  // Blob A (1-20) and frame 21, both group 0, and the ungrouped blob B
  // (101-140); 21's only edge goes to B (weight 100). The group candidate
  // puts 21 with A; rehoming then moves it to B while A keeps more than
  // weak_seam_min_part_frames frames.
  PartitionTestGraph scene;
  scene.AddFrames(1, 21, 0);
  scene.AddBlob(1, 20, 100);
  scene.AddBlobOfFrames(101, 140, -1, 100);
  scene.AddEdge(1, 101, 0.1);
  scene.AddEdge(21, 101, 100);
  struct Case {
    std::string name;
    std::function<void(PartitionOptions&)> edit;
    uint32_t last_of_a;
    // With a budget of 1: a frame left on A without an edge inside A is
    // stranded (though not light) and joins B's overlap on top of the budget.
    std::vector<uint32_t> b_overlap;
  };
  const std::vector<Case> cases = {
      {"moves", [](auto&) {}, 20, {1}},
      {"part at its least size", [](auto& o) { o.weak_seam_min_part_frames = 21; }, 21, {1, 21}},
      {"rehoming off", [](auto& o) { o.rehome_stranded_frames = false; }, 21, {21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionOptions options;
    options.weak_seam_bisection_max_imbalance = 0.0;
    options.min_overlap_frames = options.max_overlap_frames = 1;
    c.edit(options);
    LogCapture log;
    const PartitionResult result = Partition(scene, options);
    ExpectValidPartition(result, scene.graph);
    ASSERT_EQ(result.clusters.size(), 2u);
    EXPECT_THAT(result.splits, ElementsAre(std::pair<size_t, size_t>(0, 1)));
    EXPECT_EQ(result.clusters[0].core_frames, FrameRange(1, c.last_of_a));
    EXPECT_EQ(result.clusters[1].core_frames.front(), c.last_of_a == 20 ? 21u : 101u);
    EXPECT_EQ(result.clusters[1].core_frames.size(), c.last_of_a == 20 ? 41u : 40u);
    EXPECT_EQ(result.clusters[1].overlap_frames, c.b_overlap);
    EXPECT_EQ(result.clusters[0].overlap_frames, std::vector<uint32_t>{101});
    EXPECT_TRUE(log.Contains("  cluster 1 (depth 1): "));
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
  const PartitionResult result = Partition(scene, PartitionOptions());
  ASSERT_EQ(result.clusters.size(), 1u);
  EXPECT_EQ(result.clusters[0].core_frames, FrameRange(1, 3));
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
    const PartitionResult result = Partition(scene, options);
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
  const PartitionResult result = Partition(scene, options);
  ASSERT_EQ(result.clusters.size(), 1u);
  EXPECT_EQ(result.clusters[0].core_frames, FrameRange(1, 3));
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
  scene.AddBlobOfFrames(1, 40, 0, 100);
  scene.AddBlobOfFrames(101, 140, 1, 100);
  scene.AddBlobOfFrames(201, 240, 2, 100);
  for (uint32_t i = 1; i <= 3; ++i) scene.AddEdge(i, 100 + i, 0.1);
  for (uint32_t i = 11; i <= 16; ++i) scene.AddEdge(100 + i, 200 + i, 0.1);
  const std::vector<uint32_t> a_seam = {1, 2, 3};
  const std::vector<uint32_t> b_to_c = FrameRange(111, 116);
  const std::vector<uint32_t> c_to_b = FrameRange(211, 216);
  for (const bool require_core_link : {true, false}) {
    SCOPED_TRACE(require_core_link);
    PartitionOptions options;
    options.require_core_link = require_core_link;
    LogCapture log;
    const PartitionResult result = Partition(scene, options);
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
    EXPECT_EQ(by_blob.at(1)->overlap_frames, FrameRange(101, 103));
    EXPECT_EQ(by_blob.at(101)->overlap_frames, Concat(a_seam, c_to_b));
    // A's seam frames were selected for every cluster of B | C; without the
    // rule they also join C, whose core they have no edge to.
    EXPECT_EQ(by_blob.at(201)->overlap_frames, require_core_link ? b_to_c : Concat(a_seam, b_to_c));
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
