/*
 * Builds match graphs from a small scratch database and compares edges, weights and log lines with
 * values worked out by hand. The fixture writes images whose keypoints each occupy one coverage
 * cell, so the number of matches directly gives the coverage. Tests add images, then pairs, then
 * load a cache and call Build; sampling of calibration pairs runs on the graph that results. The
 * last test needs no database and covers cell indexing and option limits alone.
 */
#include "sfmkit/hsfm/graph/match_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "sfmkit/scene/database.h"
#include "sfmkit/scene/database_cache.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::Contains;
using testutil::LogCapture;

class MatchGraphTest : public testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The path comes from the base class, so its SetUp has to run first; the optional delays
    // opening until then.
    database_.emplace(Path("database.db"));
    camera_id_ = database_->WriteCamera(
        Camera::CreateFromModelId(kInvalidCameraId, CameraModelId::kSimpleRadial, 100, 80, 80));
  }
  void TearDown() override {
    // Closes the database before the base class tears down the directory it lies in.
    database_.reset();
    ScratchDirTest::TearDown();
  }

  // An image with 64 keypoints, one in the centre of each cell of the 8 x 8
  // grid (10 px cells), in row order.
  image_t AddImage(const std::string& name) {
    Image image;
    image.SetName(name);
    image.SetCameraId(camera_id_);
    const image_t image_id = database_->WriteImage(image);
    FeatureKeypoints keypoints;
    for (int i = 0; i < 64; ++i) {
      // Keypoint 9, for example, is at (15, 15), in the second column of the second row.
      keypoints.emplace_back(static_cast<float>(10 * (i % 8) + 5), static_cast<float>(10 * (i / 8) + 5));
    }
    database_->WriteKeypoints(image_id, keypoints);
    return image_id;
  }

  // Matches of keypoint `first + i` to the same index, for i < count.
  void AddPair(image_t a, image_t b, int count, int first = 0) {
    TwoViewGeometry geometry;
    geometry.config = TwoViewGeometry::CALIBRATED;
    // Equal indices on both sides cover the same cells in both images, so n matches give a
    // coverage of n / 64.
    for (int i = 0; i < count; ++i) geometry.inlier_matches.emplace_back(first + i, first + i);
    database_->WriteTwoViewGeometry(a, b, geometry);
  }

  std::shared_ptr<DatabaseCache> Load() { return DatabaseCache::Create(*database_, 1, false, {}); }

  std::optional<Database> database_;
  camera_t camera_id_ = kInvalidCameraId;
};

TEST_F(MatchGraphTest, EdgesNeedEnoughMatchesAndWeighTheirCoverage) {
  const image_t a = AddImage("a");
  const image_t b = AddImage("b");
  const image_t c = AddImage("c");
  const image_t d = AddImage("d");
  // One match below the default minimum of 15; the next pair meets it exactly.
  AddPair(a, b, 14);
  AddPair(a, c, 15);
  AddPair(c, d, 64);
  LogCapture log;
  MatchGraph graph;
  graph.Build(*Load(), MatchGraphOptions(), PosePriors());
  ASSERT_EQ(graph.image_edges.size(), 2u);
  // With a-b dropped, the first edge in id order is a-c.
  EXPECT_EQ(graph.image_edges[0].image_id2, c);
  EXPECT_EQ(graph.image_edges[0].num_matches, 15u);
  EXPECT_DOUBLE_EQ(graph.image_edges[0].coverage, 15.0 / 64);
  EXPECT_DOUBLE_EQ(graph.image_edges[0].weight, 15 * 15.0 / 64);
  EXPECT_DOUBLE_EQ(graph.image_edges[1].coverage, 1.0);
  EXPECT_DOUBLE_EQ(graph.image_edges[1].weight, 64);
  // Every image is its own frame here.
  EXPECT_EQ(graph.frames.size(), 4u);
  EXPECT_EQ(graph.frame_edges.size(), 2u);
  // Both edges of c add up: 64 + 3.515625 = 67.515625.
  EXPECT_DOUBLE_EQ(graph.frame_degrees.at(graph.image_to_frame.at(c)), 64 + 15 * 15.0 / 64);
  // The only pair of b was too weak, so b has no degree entry at all, although it is still listed
  // as a frame.
  EXPECT_EQ(graph.frame_degrees.count(graph.image_to_frame.at(b)), 0u);
  EXPECT_TRUE(graph.FrameImages(9999).empty());
  EXPECT_EQ(graph.FrameImages(graph.image_to_frame.at(d)), (std::vector<uint32_t>{d}));
  EXPECT_THAT(log.Messages(),
              Contains("dorvik match graph: 4 images, 4 frames, 2 image edges, 2 frame edges"));

  MatchGraphOptions flat;
  flat.coverage_exponent = 0;
  // Building again into the same object also shows that old edges are replaced and not appended
  // to.
  graph.Build(*Load(), flat, PosePriors());
  EXPECT_DOUBLE_EQ(graph.image_edges[0].weight, 15);
}

TEST_F(MatchGraphTest, PriorVetoAndCalibrationPairs) {
  const image_t a = AddImage("a");
  const image_t b = AddImage("b");
  const image_t c = AddImage("c");
  AddPair(a, b, 20);
  AddPair(a, c, 20);
  AddPair(b, c, 30);
  PosePriors priors;
  priors.has_priors = true;
  // Set by hand because Build takes the median as given and does not derive it from the priors.
  priors.median_sigma_m = 5;
  priors.priors[a] = PosePrior(Eigen::Vector3d(0, 0, 0), PosePrior::CARTESIAN);
  priors.priors[b] = PosePrior(Eigen::Vector3d(300, 0, 0), PosePrior::CARTESIAN);
  priors.priors[c] = PosePrior(Eigen::Vector3d(100, 0, 0), PosePrior::CARTESIAN);
  MatchGraphOptions options;
  options.prior_veto_enabled = true;
  LogCapture log;
  MatchGraph graph;
  graph.Build(*Load(), options, priors);
  ASSERT_EQ(graph.image_edges.size(), 3u);
  // a-b lies 300 m apart, beyond max(50 x 5, 200) = 250 m.
  EXPECT_DOUBLE_EQ(graph.image_edges[0].weight, 0.25 * 20 * 20.0 / 64);
  // At 100 m the pair a-c stays under the limit and keeps its full 6.25, while the equally matched
  // a-b drops to 1.5625.
  EXPECT_DOUBLE_EQ(graph.image_edges[1].weight, 20 * 20.0 / 64);
  EXPECT_THAT(log.Messages(), Contains("dorvik match graph: 3 images, 3 frames, 3 image edges, 3 "
                                       "frame edges (1 edges down-weighted by the prior veto)"));
  // The veto is still enabled but has no priors to act on. The restored weights also create the
  // tie between a-b and a-c that the sampling below depends on.
  graph.Build(*Load(), options, PosePriors());
  EXPECT_DOUBLE_EQ(graph.image_edges[0].weight, 20 * 20.0 / 64);

  CalibrationGroups groups;
  for (image_t image_id : {a, b, c}) groups.image_index[image_id] = 0;
  groups.groups[0] = CalibrationGroup();
  // Best two: b-c (30 matches), then a-b and a-c tie; a-b has the smaller ids.
  EXPECT_EQ(graph.SampleCalibrationPairs(groups, 2),
            (std::vector<image_pair_t>{ImagePairToPairId(a, b), ImagePairToPairId(b, c)}));
  // A limit above the number of candidates returns all three pairs.
  EXPECT_EQ(graph.SampleCalibrationPairs(groups, 200).size(), 3u);
  // Sphere groups are left out entirely, whatever the weights of their pairs.
  groups.groups[0].lens_kind = LensKind::kSphere;
  EXPECT_TRUE(graph.SampleCalibrationPairs(groups, 200).empty());
}

TEST(MatchGraphOptionsTest, CoverageCellsAndChecks) {
  // x = 80 is the far border: 8 x 80 / 80 = 8 is clamped to column 7.
  EXPECT_EQ(CoverageCell(80, 0, 80, 80, 8), 7u);
  // The negative x clamps to column 0 and y = 79.9 truncates to row 7, giving 7 x 8 + 0 = 56.
  EXPECT_EQ(CoverageCell(-3, 79.9, 80, 80, 8), 56u);
  EXPECT_EQ(CoverageCell(50, 50, 0, 80, 8), 0u);
  LogCapture log;
  MatchGraphOptions options;
  // The smallest side whose square exceeds the 256 available cells.
  options.coverage_grid_size = 17;
  EXPECT_FALSE(options.Check());
  EXPECT_THAT(log.Errors(),
              Contains("Check failed: coverage_grid_size * coverage_grid_size <= "
                       "static_cast<int>(kMaxCoverageCells) (289 vs. 256)"));
  EXPECT_TRUE(MatchGraphOptions().Check());
}

}  // namespace
}  // namespace sfmkit
