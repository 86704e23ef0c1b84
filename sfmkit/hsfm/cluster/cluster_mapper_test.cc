#include "sfmkit/hsfm/cluster/cluster_mapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "sfmkit/testing/adjustment_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testutil::ThrownMessage;

// 16 single frames alternating rig 1 / camera 1 and rig 2 / camera 2, then
// two frames (17, 18) of rig 3 with cameras 3 and 4; all registered.
std::shared_ptr<Reconstruction> MakeModel() {
  AdjustmentSceneOptions options;
  options.num_points = 30;
  return std::make_shared<Reconstruction>(MakeAdjustmentScene(options));
}

TEST(ClusterMapperTest, NullCacheIsRejected) {
  EXPECT_EQ(ThrownMessage([] { ClusterMapper mapper(nullptr); }),
            "'database_cache_' Must be non NULL");
}

TEST(ClusterMapperTest, BeginCountsTheRegisteredFramesAndEndReleases) {
  ClusterMapper mapper(std::make_shared<DatabaseCache>());
  auto model = MakeModel();
  mapper.reg_trials_per_image[1] = 2;
  mapper.init_trials_per_image[1] = 1;
  mapper.init_pairs_tried = 4;
  mapper.BeginReconstruction(model);
  EXPECT_EQ(mapper.reg_frames_per_rig,
            (std::unordered_map<rig_t, uint64_t>{{1, 8}, {2, 8}, {3, 2}}));
  EXPECT_EQ(mapper.reg_images_per_camera,
            (std::unordered_map<camera_t, uint64_t>{{1, 8}, {2, 8}, {3, 2}, {4, 2}}));
  EXPECT_EQ(mapper.preexisting_frame_ids.size(), 18u);
  EXPECT_THAT(mapper.reg_trials_per_image, IsEmpty());
  EXPECT_TRUE(mapper.filtered_frame_ids.empty());
  EXPECT_NE(mapper.obs_manager(), nullptr);
  EXPECT_NE(mapper.triangulator(), nullptr);
  // The initial-pair search state is the worker's to reset.
  EXPECT_EQ(mapper.init_trials_per_image.at(1), 1u);
  EXPECT_EQ(mapper.init_pairs_tried, 4u);

  EXPECT_EQ(ThrownMessage([&] { mapper.BeginReconstruction(model); }),
            "Check failed: reconstruction_ == nullptr ");

  // Frame 17 (rig 3, cameras 3 and 4) leaves the counts.
  mapper.UncountRegisteredFrame(17);
  EXPECT_EQ(mapper.reg_frames_per_rig.at(3), 1u);
  EXPECT_EQ(mapper.reg_images_per_camera.at(4), 1u);
  mapper.UncountRegisteredFrame(18);
  EXPECT_EQ(ThrownMessage([&] { mapper.UncountRegisteredFrame(18); }),
            "Check failed: num_reg_frames_for_rig > 0 ");
  mapper.reg_frames_per_rig.erase(1);
  EXPECT_THROW(mapper.UncountRegisteredFrame(1), std::out_of_range);

  // Without pruning an unregistered frame stays in the model.
  model->DeRegisterFrame(17);
  model->Frame(17).ResetPose();
  mapper.EndReconstruction(/*prune=*/false);
  EXPECT_EQ(mapper.reconstruction(), nullptr);
  EXPECT_EQ(mapper.obs_manager(), nullptr);
  EXPECT_EQ(mapper.triangulator(), nullptr);
  EXPECT_TRUE(model->ExistsFrame(17));
  EXPECT_EQ(ThrownMessage([&] { mapper.EndReconstruction(true); }),
            "'reconstruction_' Must be non NULL");

  // A fresh begin starts the attempts again; pruning removes frame 17.
  mapper.BeginReconstruction(model);
  EXPECT_EQ(mapper.preexisting_frame_ids.size(), 17u);
  EXPECT_EQ(mapper.reg_frames_per_rig.at(3), 1u);
  mapper.EndReconstruction(/*prune=*/true);
  EXPECT_FALSE(model->ExistsFrame(17));
  EXPECT_TRUE(model->ExistsCamera(4));  // frame 18 still uses it
}

TEST(ClusterMapperTest, ObservationInvariantCheckOnlyWhenEnabled) {
  ClusterMapper mapper(std::make_shared<DatabaseCache>());
  auto model = MakeModel();
  mapper.BeginReconstruction(model);
  // Frame 1 loses its pose but keeps its observations: they become orphans.
  // (Deregistering would remove them with the pose.)
  model->Frame(1).ResetPose();
  {
    testutil::LogCapture log;
    mapper.CheckObservationInvariant("after FilterFrames");
    EXPECT_THAT(log.Errors(), IsEmpty());
  }
  mapper.check_observation_invariant = true;
  const std::string message =
      ThrownMessage([&] { mapper.CheckObservationInvariant("after FilterFrames"); });
  EXPECT_THAT(message, HasSubstr("Check failed: num_orphans == size_t{0} ("));
  EXPECT_THAT(message, HasSubstr("dorvik: the observation invariant broke at [after FilterFrames]; "
                                 "see the orphan-observation lines above for the offending "
                                 "point / image / frame"));
}

}  // namespace
}  // namespace sfmkit
