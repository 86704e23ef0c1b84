#include "sfmkit/hsfm/graph/partition_repair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sfmkit/hsfm/graph/partition_testing.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testutil::Concat;
using testutil::FrameRange;
using testutil::LogCapture;
using testutil::PartitionTestGraph;

TEST(RehomeStrandedFramesTest, MovesFramesWhoseNeighboursAllLieAcrossWithinTheSideLimits) {
  // Frames 1, 2 and 3 on side 0 have their only neighbour, 10, on side 1;
  // 20 - 21 and 10 - 11 hold the sides together; 30 has no edge.
  const std::vector<WorkingEdge> stranded_three = {
      {1, 10, 1.0}, {2, 10, 1.0}, {3, 10, 1.0}, {20, 21, 1.0}, {10, 11, 1.0}};
  const FrameSides three_sides = {std::vector<uint32_t>{30, 3, 2, 1, 20, 21}, {11, 10}};
  struct Case {
    std::string name;
    std::vector<WorkingEdge> edges;
    FrameSides sides;
    size_t least, cap;
    FrameSides expected;
  };
  const size_t no_cap = std::numeric_limits<size_t>::max();
  const std::vector<Case> cases = {
      {"all stranded frames move", stranded_three, three_sides, 1, no_cap,
       {std::vector<uint32_t>{20, 21, 30}, {1, 2, 3, 10, 11}}},
      {"the receiving side reaches its cap", stranded_three, three_sides, 1, 4,
       {std::vector<uint32_t>{3, 20, 21, 30}, {1, 2, 10, 11}}},
      {"the giving side keeps more than the least", stranded_three, three_sides, 5, no_cap,
       {std::vector<uint32_t>{2, 3, 20, 21, 30}, {1, 10, 11}}},
      // A side is never emptied with a least of 1.
      {"a lone frame stays", {{1, 10, 1.0}, {10, 11, 1.0}},
       {std::vector<uint32_t>{1}, {10, 11}}, 1, no_cap,
       {std::vector<uint32_t>{1}, {10, 11}}},
      // 1 is stranded and moves next to 2; when 2 is visited its neighbour is
      // already on its side, so the pair does not swap.
      {"earlier moves count", {{1, 2, 1.0}, {3, 4, 1.0}, {5, 6, 1.0}},
       {std::vector<uint32_t>{1, 3, 4}, {2, 5, 6}}, 1, no_cap,
       {std::vector<uint32_t>{3, 4}, {1, 2, 5, 6}}},
      // 4's neighbours 1 and 2 both lie across, where 3 holds them.
      {"a frame joins its neighbours", {{1, 2, 1.0}, {1, 3, 1.0}, {1, 4, 1.0}, {2, 4, 1.0},
                                        {5, 6, 1.0}},
       {std::vector<uint32_t>{4, 5, 6}, {1, 2, 3}}, 1, no_cap,
       {std::vector<uint32_t>{5, 6}, {1, 2, 3, 4}}},
      {"nothing stranded leaves the order alone", {{3, 1, 1.0}, {2, 4, 1.0}},
       {std::vector<uint32_t>{3, 1}, {4, 2}}, 1, no_cap,
       {std::vector<uint32_t>{3, 1}, {4, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSides sides = c.sides;
    RehomeStrandedFrames(c.edges, c.least, c.cap, &sides);
    EXPECT_EQ(sides, c.expected);
  }
}

// A bisection of 250 against 250 frames: side 0 holds frames 1 ... 250, the
// last `fragment` of them in group 1 and the others in group 0; side 1 holds
// frames 301 ... 550, all in group 1. Paths of weight 1 run along each side;
// each fragment frame f has an edge of weight 1 to frame f + 300.
struct FragmentScene {
  PartitionTestGraph scene;
  FrameSides sides;
  std::vector<WorkingEdge> edges;

  explicit FragmentScene(uint32_t fragment) {
    scene.AddFrames(1, 250 - fragment, 0);
    scene.AddFrames(251 - fragment, 250, 1);
    scene.AddFrames(301, 550, 1);
    scene.AddPath(1, 250, 1.0);
    scene.AddPath(301, 550, 1.0);
    for (uint32_t f = 251 - fragment; f <= 250; ++f) scene.AddEdge(f, f + 300, 1.0);
    sides = {FrameRange(1, 250), FrameRange(301, 550)};
    edges = scene.WorkingEdges();
  }
};

TEST(RepairGroupFragmentsTest, SmallFragmentsOfAHalvedBisection) {
  struct Case {
    uint32_t fragment;
    FrameSides expected;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // The cap is max(250, floor(1.1 x 500 x 0.5)) = 275. Moving the
      // fragment trades its 20 edges across for the path edge 230 - 231.
      {20,
       {FrameRange(1, 230), Concat(FrameRange(231, 250), FrameRange(301, 550))},
       {"dorvik partition: moved 20 frame(s) of group 1 across a cut of 500 frames (sides "
        "250/250 -> 230/270, cut weight -95.0% of the bisection's)"}},
      {29,
       {FrameRange(1, 250), FrameRange(301, 550)},
       {"dorvik partition: kept 29 frame(s) of group 1 on their side of a cut of 500 frames: the "
        "receiving side would hold 279 of 500 frames (at most 275)"}},
      // Only fragments smaller than min_group_frames are candidates.
      {30, {FrameRange(1, 250), FrameRange(301, 550)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    FragmentScene scene(c.fragment);
    LogCapture log;
    RepairGroupFragments(scene.edges, scene.scene.graph, scene.scene.groups, PartitionOptions(),
                         &scene.sides);
    EXPECT_EQ(scene.sides, c.expected);
    EXPECT_EQ(log.Messages(), c.lines);
  }
}

TEST(RepairGroupFragmentsTest, CutGrowthIsMeasuredAgainstTheBisectionAndLoggedOnce) {
  // Side 0: group 0 (1-60), and fragments of group 2 (61-65), group 3
  // (66-75) and group 4 (76-78), whose other frames (101-130, 131-160,
  // 161-190) lie on side 1. The bisection cuts one edge of weight 1000; each
  // fragment hangs by one edge on group 0, so moving it adds that edge's
  // weight to the cut: 500 for group 4, 100 for group 2, 200 for group 3.
  PartitionTestGraph scene;
  scene.AddFrames(1, 60, 0);
  scene.AddFrames(61, 65, 2);
  scene.AddFrames(66, 75, 3);
  scene.AddFrames(76, 78, 4);
  scene.AddFrames(101, 130, 2);
  scene.AddFrames(131, 160, 3);
  scene.AddFrames(161, 190, 4);
  scene.AddEdge(1, 101, 1000);
  scene.AddEdge(1, 61, 100);
  scene.AddEdge(2, 66, 200);
  scene.AddEdge(3, 76, 500);
  FrameSides sides = {FrameRange(1, 78), FrameRange(101, 190)};
  PartitionOptions options;
  // No balance limit in this case: the cap is the whole node.
  options.fragment_max_imbalance = 1.0;
  LogCapture log;
  RepairGroupFragments(scene.WorkingEdges(), scene.graph, scene.groups, options, &sides);
  // Group 4 (smallest) is refused and logged; group 2 moves (+10 %); on the
  // next pass group 4 is refused again without a line, and group 3 would
  // bring the cut to 1300, 30 % over the bisection's 1000 (but less than
  // 25 % over the 1100 after the move).
  EXPECT_THAT(log.Messages(),
              ElementsAre("dorvik partition: kept 3 frame(s) of group 4 on their side of a cut of "
                          "168 frames: the cut weight would grow by 50.0% (at most 25.0%)",
                          "dorvik partition: moved 5 frame(s) of group 2 across a cut of 168 "
                          "frames (sides 78/90 -> 73/95, cut weight +10.0% of the bisection's)",
                          "dorvik partition: kept 10 frame(s) of group 3 on their side of a cut of "
                          "168 frames: the cut weight would grow by 30.0% (at most 25.0%)"));
  EXPECT_EQ(sides, (FrameSides{Concat(FrameRange(1, 60), FrameRange(66, 78)),
                               Concat(FrameRange(61, 65), FrameRange(101, 190))}));
}

TEST(RepairGroupFragmentsTest, NodesThatAreLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(PartitionTestGraph&)> build;
    FrameSides sides;
    std::function<void(PartitionOptions&)> edit;
    FrameSides expected;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // A fragment of 5 that is all of side 0 (min_group_frames 6 keeps the
      // 6 frames of group 1 on side 1 from being a candidate themselves).
      {"whole side",
       [](PartitionTestGraph& s) {
         s.AddFrames(1, 11, 1);
         s.AddFrames(12, 16, 0);
         s.AddPath(1, 16, 1.0);
       },
       {std::vector<uint32_t>{5, 4, 3, 2, 1}, FrameRange(6, 16)},
       [](PartitionOptions& o) {
         o.min_group_frames = 6;
         o.fragment_max_imbalance = 2.0;
       },
       {FrameRange(1, 5), FrameRange(6, 16)},
       {"dorvik partition: kept 5 frame(s) of group 1 on their side of a cut of 16 frames: it is "
        "the whole of its side"}},
      // All grouped frames in one group: the sides stay as given, unsorted.
      {"one group",
       [](PartitionTestGraph& s) {
         s.AddFrames(1, 10, 0);
         s.AddFrames(11, 12, -1);
         s.AddPath(1, 12, 1.0);
       },
       {std::vector<uint32_t>{3, 1, 2, 4, 5}, {12, 6, 7, 8, 9, 10, 11}},
       [](PartitionOptions&) {},
       {std::vector<uint32_t>{3, 1, 2, 4, 5}, {12, 6, 7, 8, 9, 10, 11}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionTestGraph scene;
    c.build(scene);
    PartitionOptions options;
    c.edit(options);
    FrameSides sides = c.sides;
    LogCapture log;
    RepairGroupFragments(scene.WorkingEdges(), scene.graph, scene.groups, options, &sides);
    EXPECT_EQ(sides, c.expected);
    EXPECT_EQ(log.Messages(), c.lines);
  }
}

TEST(EvaluateSeamCandidateTest, ConductanceAndTies) {
  // Two parts of volume 200 joined by weight 1.
  const std::vector<WorkingEdge> edges = {{1, 2, 99.5}, {3, 4, 99.5}, {2, 3, 1.0}};
  std::optional<WeakSeamCandidate> best;
  EvaluateSeamCandidate({2, 1}, {4, 3}, edges, 2, &best);
  ASSERT_TRUE(best.has_value());
  EXPECT_DOUBLE_EQ(best->conductance, 0.005);
  EXPECT_EQ(best->parts, (FrameSides{std::vector<uint32_t>{1, 2}, {3, 4}}));

  // An equal conductance keeps the earlier candidate; a lower one wins.
  EvaluateSeamCandidate({3, 4}, {1, 2}, edges, 2, &best);
  EXPECT_EQ(best->parts[0], (std::vector<uint32_t>{1, 2}));
  // {1} | {2, 3, 4}: cut 99.5 over volume 99.5.
  EvaluateSeamCandidate({1}, {2, 3, 4}, edges, 1, &best);
  EXPECT_EQ(best->parts[0], (std::vector<uint32_t>{1, 2}));
  // Parts below the least size are discarded whatever their conductance.
  const std::vector<WorkingEdge> apart = {{1, 2, 1.0}, {3, 4, 1.0}};
  EvaluateSeamCandidate({1, 2}, {3, 4}, apart, 3, &best);
  EXPECT_EQ(best->conductance, 0.005);
  EvaluateSeamCandidate({1, 2}, {3, 4}, apart, 2, &best);
  EXPECT_EQ(best->conductance, 0.0);

  // A part without volume has infinite conductance.
  std::optional<WeakSeamCandidate> lone;
  EvaluateSeamCandidate({1}, {2, 5}, {{2, 5, 1.0}}, 1, &lone);
  ASSERT_TRUE(lone.has_value());
  EXPECT_TRUE(std::isinf(lone->conductance));
}

// Blob A (frames 1 ... a_frames, group 0) and blob B (101 ... 100 + b_frames,
// no group), dense inside and joined by one edge of weight 1.
PartitionTestGraph MakeSeamLeaf(uint32_t a_frames, uint32_t b_frames) {
  PartitionTestGraph scene;
  scene.AddBlobOfFrames(1, a_frames, 0, 10);
  scene.AddBlobOfFrames(101, 100 + b_frames, -1, 10);
  scene.AddEdge(1, 101, 1.0);
  return scene;
}

TEST(FindWeakSeamTest, LeavesTooSmallOrWithoutEdgesHaveNoSeam) {
  PartitionOptions options;
  options.weak_seam_min_part_frames = 20;
  // 39 frames cannot make two parts of 20; 40 can.
  for (const uint32_t a_frames : {19u, 20u}) {
    const PartitionTestGraph scene = MakeSeamLeaf(a_frames, 20);
    const std::optional<WeakSeamCandidate> seam = FindWeakSeam(
        scene.graph.frames, scene.WorkingEdges(), scene.graph, scene.groups, options);
    EXPECT_EQ(seam.has_value(), a_frames == 20) << a_frames;
  }
  PartitionTestGraph bare;
  bare.AddFrames(1, 50, 0);
  bare.AddFrames(51, 100, 1);
  EXPECT_FALSE(FindWeakSeam(bare.graph.frames, {}, bare.graph, bare.groups, options));
}

TEST(FindWeakSeamTest, GroupCandidatesFindSeamsTheBisectionMisses) {
  // A seam at a quarter of the leaf, which an exactly balanced bisection
  // cannot follow: the group-0 candidate (A against the ungrouped rest) wins.
  // A's volume is 2 x 60 edges x 10 plus the seam's 1.
  const PartitionTestGraph scene = MakeSeamLeaf(20, 60);
  PartitionOptions options;
  options.weak_seam_bisection_max_imbalance = 0.0;
  const std::optional<WeakSeamCandidate> seam =
      FindWeakSeam(scene.graph.frames, scene.WorkingEdges(), scene.graph, scene.groups, options);
  ASSERT_TRUE(seam.has_value());
  EXPECT_EQ(seam->parts[0], FrameRange(1, 20));
  EXPECT_EQ(seam->parts[1], FrameRange(101, 160));
  EXPECT_DOUBLE_EQ(seam->conductance, 1.0 / 1201.0);

  // Two equally weak seams of groups 5 (A) and 2 (C) on either side of an
  // ungrouped middle blob B. With B as large as A and C together, the
  // balanced bisection B | A + C is as weak as each group's seam and wins the
  // tie; with a larger B no balanced bisection is weak, and the lower group
  // id wins the tie between the groups.
  for (const uint32_t b_frames : {60u, 70u}) {
    SCOPED_TRACE(b_frames);
    PartitionTestGraph three;
    three.AddBlobOfFrames(1, 30, 5, 10);
    three.AddBlobOfFrames(101, 100 + b_frames, -1, 10);
    three.AddBlobOfFrames(201, 230, 2, 10);
    three.AddEdge(1, 101, 1.0);
    three.AddEdge(201, 131, 1.0);
    const std::optional<WeakSeamCandidate> tie =
        FindWeakSeam(three.graph.frames, three.WorkingEdges(), three.graph, three.groups, options);
    ASSERT_TRUE(tie.has_value());
    EXPECT_DOUBLE_EQ(tie->conductance, b_frames == 60 ? 2.0 / 3602.0 : 1.0 / 1801.0);
    if (b_frames == 60) {
      EXPECT_THAT(tie->parts,
                  UnorderedElementsAre(FrameRange(101, 160),
                                       Concat(FrameRange(1, 30), FrameRange(201, 230))));
    } else {
      EXPECT_EQ(tie->parts[0], FrameRange(201, 230));
    }
  }
}

TEST(FindWeakSeamTest, AllFramesInOneGroupLeaveOnlyTheBisection) {
  // Two equal blobs in one group: only the bisection is a candidate, and a
  // balanced bisection of two equal blobs follows the seam.
  PartitionTestGraph scene;
  scene.AddBlobOfFrames(1, 30, 4, 10);
  scene.AddBlobOfFrames(101, 130, 4, 10);
  scene.AddEdge(1, 101, 1.0);
  const std::optional<WeakSeamCandidate> seam = FindWeakSeam(
      scene.graph.frames, scene.WorkingEdges(), scene.graph, scene.groups, PartitionOptions());
  ASSERT_TRUE(seam.has_value());
  EXPECT_DOUBLE_EQ(seam->conductance, 1.0 / 1801.0);
  EXPECT_THAT(seam->parts, UnorderedElementsAre(FrameRange(1, 30), FrameRange(101, 130)));
}

}  // namespace
}  // namespace sfmkit
