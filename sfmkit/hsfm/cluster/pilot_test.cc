#include "sfmkit/hsfm/cluster/pilot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "sfmkit/hsfm/options.h"
#include "sfmkit/scene/database_cache.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A frame graph written by hand: frame f holds image 100 + f (and image
// 200 + f for a two-image frame); every image is in group 0 unless moved.
struct PilotGraph {
  MatchGraph graph;
  CalibrationGroups groups;
  PosePriors priors;

  void AddFrame(uint32_t frame_id, bool two_images = false) {
    graph.frames.push_back(frame_id);
    std::vector<uint32_t>& images = graph.frame_images[frame_id];
    images.push_back(100 + frame_id);
    if (two_images) images.push_back(200 + frame_id);
    for (const uint32_t image_id : images) {
      graph.image_to_frame[image_id] = frame_id;
      groups.image_index[image_id] = 0;
    }
  }
  void AddFrames(uint32_t first, uint32_t last) {
    for (uint32_t frame_id = first; frame_id <= last; ++frame_id) AddFrame(frame_id);
  }
  void AddEdge(uint32_t frame_id1, uint32_t frame_id2, double weight) {
    FrameEdge edge;
    edge.frame_id1 = frame_id1;
    edge.frame_id2 = frame_id2;
    edge.weight = weight;
    graph.frame_edges.push_back(edge);
    graph.frame_degrees[frame_id1] += weight;
    graph.frame_degrees[frame_id2] += weight;
  }
  // A prior at `position` for every image of the frame.
  void SetPrior(uint32_t frame_id, const Eigen::Vector3d& position) {
    priors.has_priors = true;
    for (const uint32_t image_id : graph.FrameImages(frame_id)) {
      priors.priors[image_id] = PosePrior(position, PosePrior::CARTESIAN);
    }
  }

  std::vector<uint32_t> Select(size_t budget, uint32_t group_id = 0) const {
    return SelectPilotFrames(graph, groups, priors, group_id, budget);
  }
};

TEST(PilotTest, AGroupWithinTheBudgetTakesAllItsFramesAscending) {
  PilotGraph pilot;
  for (uint32_t frame_id = 40; frame_id >= 1; --frame_id) pilot.AddFrame(frame_id);
  pilot.AddEdge(3, 4, 10);
  std::vector<uint32_t> expected(40);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(pilot.Select(60), expected);
}

TEST(PilotTest, OnlyFramesWhollyInTheGroupAreEligible) {
  PilotGraph pilot;
  pilot.AddFrames(1, 3);
  pilot.AddFrame(4, /*two_images=*/true);
  pilot.groups.image_index[204] = 1;  // one image of frame 4 in another group
  pilot.AddFrame(5);
  pilot.groups.image_index.erase(105);  // in no group
  pilot.graph.frames.push_back(6);      // no images
  EXPECT_THAT(pilot.Select(60), ElementsAre(1, 2, 3));
  EXPECT_THAT(pilot.Select(60, /*group_id=*/1), IsEmpty());
}

TEST(PilotTest, WithoutPriorsTheSelectionGrowsByAccumulatedWeight) {
  PilotGraph pilot;
  pilot.AddFrames(1, 7);
  pilot.AddEdge(2, 5, 20);
  pilot.AddEdge(2, 3, 20);
  pilot.AddEdge(2, 1, 10);
  pilot.AddEdge(1, 3, 1);
  pilot.AddEdge(3, 4, 6);
  pilot.AddEdge(5, 4, 6);
  // Frames 6 and 7 are as strong as frame 2 (50) but only linked to each
  // other: the seed is frame 2, the smaller id.
  pilot.AddEdge(6, 7, 50);

  // Frames 3 and 5 tie on their edge to the seed: 3 first. Frame 4 then
  // gathers 6 + 6 from 3 and 5, more than frame 1's 10 + 1.
  EXPECT_THAT(pilot.Select(2), ElementsAre(2, 3));
  EXPECT_THAT(pilot.Select(3), ElementsAre(2, 3, 5));
  EXPECT_THAT(pilot.Select(4), ElementsAre(2, 3, 4, 5));
  // The frontier runs dry before the budget: frames 6 and 7 are unreachable.
  EXPECT_THAT(pilot.Select(6), ElementsAre(1, 2, 3, 4, 5));
}

TEST(PilotTest, PriorsFavourFramesFarFromTheSelection) {
  PilotGraph pilot;
  pilot.AddFrames(1, 5);
  pilot.priors.median_sigma_m = 0.5;  // below 1: distances count in metres
  pilot.AddEdge(1, 2, 100);
  pilot.AddEdge(1, 3, 500);
  pilot.AddEdge(1, 4, 400);
  pilot.AddEdge(1, 5, 25);
  pilot.SetPrior(1, {0, 0, 0});
  pilot.SetPrior(2, {10, 0, 0});   // 100 * (1 + 10 / 1.0) = 1100
  pilot.SetPrior(3, {0, 0.5, 0});  // 500 * (1 + 0.5 / 1.0) = 750
  pilot.SetPrior(4, {std::nan(""), 0, 0});
  pilot.SetPrior(5, {0, 0, 13.9});  // 25 * (1 + 13.9...) < 400
  // The seed is frame 1, the strongest.
  EXPECT_THAT(pilot.Select(2), ElementsAre(1, 2));
  EXPECT_THAT(pilot.Select(3), ElementsAre(1, 2, 3));
  // Frame 4 has no valid prior: it keeps its plain weight, 400, and beats
  // frame 5.
  EXPECT_THAT(pilot.Select(4), ElementsAre(1, 2, 3, 4));
  EXPECT_FALSE(FramePriorCentroid(4, pilot.graph, pilot.priors).has_value());

  // With a median sigma of 2 m the distances count half: frame 2 scores
  // 100 * (1 + 10 / 2) = 600 and loses to frame 3's 500 * 1.25 = 625.
  pilot.priors.median_sigma_m = 2.0;
  EXPECT_THAT(pilot.Select(2), ElementsAre(1, 3));
}

TEST(PilotTest, PriorsAreIgnoredWhenNoneAreLoaded) {
  PilotGraph pilot;
  pilot.AddFrames(1, 3);
  pilot.AddEdge(1, 2, 100);
  pilot.AddEdge(1, 3, 500);
  pilot.SetPrior(1, {0, 0, 0});
  pilot.SetPrior(2, {10, 0, 0});
  pilot.SetPrior(3, {0, 0.5, 0});
  pilot.priors.has_priors = false;
  EXPECT_THAT(pilot.Select(2), ElementsAre(1, 3));
}

TEST(PilotTest, CentroidIsTheMeanOfTheFramesValidPriors) {
  PilotGraph pilot;
  pilot.AddFrame(1, /*two_images=*/true);
  pilot.priors.priors[101] = PosePrior(Eigen::Vector3d(2, 4, 6), PosePrior::CARTESIAN);
  pilot.priors.priors[201] = PosePrior(Eigen::Vector3d(4, 8, 10), PosePrior::CARTESIAN);
  EXPECT_EQ(*FramePriorCentroid(1, pilot.graph, pilot.priors), Eigen::Vector3d(3, 6, 8));
  pilot.priors.priors[201].position.z() = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*FramePriorCentroid(1, pilot.graph, pilot.priors), Eigen::Vector3d(2, 4, 6));
  EXPECT_FALSE(FramePriorCentroid(9, pilot.graph, pilot.priors).has_value());
}

TEST(PilotTest, FrontierWeightsAccumulateOverUnselectedNeighbours) {
  const FrameAdjacency adjacency = {{1, {{2, 5.0}, {3, 1.5}}}, {4, {{2, 2.0}, {1, 7.0}}}};
  std::unordered_set<uint32_t> selected = {1};
  std::unordered_map<uint32_t, double> frontier;
  AddFrontierWeights(1, adjacency, selected, frontier);
  selected.insert(4);
  AddFrontierWeights(4, adjacency, selected, frontier);
  AddFrontierWeights(9, adjacency, selected, frontier);
  EXPECT_EQ(frontier, (std::unordered_map<uint32_t, double>{{2, 7.0}, {3, 1.5}}));
}

TEST(PilotTest, FewerThanThreeFramesRunNoPilot) {
  PilotGraph pilot;
  pilot.AddFrames(1, 2);
  pilot.AddEdge(1, 2, 10);
  HsfmOptions options;
  testutil::LogCapture log;
  const PilotResult result =
      RunCalibrationPilot(std::make_shared<DatabaseCache>(), options, pilot.groups, nullptr,
                          pilot.graph, pilot.priors, /*group_id=*/0, /*cluster_id=*/-2u);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.group_id, 0u);
  EXPECT_THAT(result.proposals, IsEmpty());
  EXPECT_EQ(result.stats.num_frames, 0u);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST(PilotTest, PilotOfAnUncalibratedGroupProposesTheTrueFocal) {
  MapperSceneOptions scene_options;
  scene_options.num_frames = 40;
  scene_options.num_points = 1000;
  scene_options.pixel_noise = 0.3;
  const MapperScene scene = MakeMapperScene(scene_options);
  MapperSceneDatabaseOptions db_options;
  db_options.focal_scale = 1.1;
  db_options.prior_focal_length = false;
  const std::shared_ptr<DatabaseCache> cache = MakeMapperSceneCache(scene, db_options);

  HsfmOptions options;
  options.run_calibration_layer = true;
  // The group starts 10 % above the true focal of 1000 px.
  options.calibration.default_focal_factor = 1.1;
  const CalibrationGroups groups = BuildCalibrationGroups(*cache, options.calibration);
  ASSERT_EQ(groups.groups.size(), 1u);
  const CalibrationGroup& group = groups.groups.begin()->second;
  ASSERT_EQ(group.regime, CalibRegime::kC0);
  ASSERT_NEAR(group.Focal(), 1100, 1e-9);
  const PosePriors no_priors;
  MatchGraph graph;
  graph.Build(*cache, options.graph, no_priors);

  testutil::LogCapture log;
  const PilotResult result = RunCalibrationPilot(cache, options, groups, nullptr, graph, no_priors,
                                                 group.group_id, /*cluster_id=*/-2u);
  EXPECT_TRUE(log.Has(google::GLOG_INFO, "dorvik pilot: group 0 on 40 frame(s)"));
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.group_id, group.group_id);
  EXPECT_EQ(result.stats.num_registered_frames, 40u);
  ASSERT_EQ(result.proposals.size(), 1u);
  const IntrinsicsProposal& proposal = result.proposals[0];
  EXPECT_EQ(proposal.group_id, group.group_id);
  EXPECT_EQ(proposal.cluster_id, -2);
  EXPECT_TRUE(proposal.free_mask.f);
  const int32_t focal = CameraParamLayout(proposal.model_id).focal;
  ASSERT_GE(focal, 0);
  // Within 2 % of the true 1000 px.
  EXPECT_NEAR(proposal.params[static_cast<size_t>(focal)], 1000, 20);
}

}  // namespace
}  // namespace sfmkit
