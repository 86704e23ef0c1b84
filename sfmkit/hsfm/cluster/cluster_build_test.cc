/*
 * Tests the build on hand-written record maps, without a loaded database. A test fills a
 * CacheRecords with cameras, rigs, frames and, where needed, a group, calls Build with a list of
 * frame ids and compares the ids and camera parameters of the resulting model. Groups must come
 * after the frames, because AddGroup picks its members from the images already present.
 */
#include "sfmkit/hsfm/cluster/cluster_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr sensor_t Cam(camera_t id) { return sensor_t(SensorType::CAMERA, id); }

// The records a database cache holds, written by hand.
struct CacheRecords {
  std::unordered_map<rig_t, Rig> rigs;
  std::unordered_map<camera_t, Camera> cameras;
  std::unordered_map<frame_t, Frame> frames;
  std::unordered_map<image_t, Image> images;
  // Empty until AddGroup runs, and then each image keeps its own database camera.
  CalibrationGroups groups;

  // The focal tells the cameras apart in the checks: database cameras use 80 to 95, a group's
  // camera 70.
  void AddCamera(camera_t camera_id, double focal) {
    cameras.emplace(camera_id, Camera::CreateFromModelId(camera_id, CameraModelId::kSimpleRadial,
                                                         focal, 100, 80));
  }
  // A rig of these cameras, the first the reference sensor.
  void AddRig(rig_t rig_id, const std::vector<camera_t>& camera_ids) {
    Rig rig;
    rig.SetRigId(rig_id);
    // The list must not be empty, as its first element is read unconditionally.
    rig.AddRefSensor(Cam(camera_ids[0]));
    for (size_t i = 1; i < camera_ids.size(); ++i) {
      // The identity pose is enough, since the tests look only at sensor ids.
      rig.AddSensor(Cam(camera_ids[i]), Rigid3d());
    }
    rigs.emplace(rig_id, rig);
  }
  // A frame with one image per (camera, image id); images with cached false
  // stay out of the cache.
  void AddFrame(frame_t frame_id, rig_t rig_id,
                const std::vector<std::pair<camera_t, image_t>>& camera_images,
                bool cached = true) {
    Frame frame;
    frame.SetFrameId(frame_id);
    frame.SetRigId(rig_id);
    for (const auto& [camera_id, image_id] : camera_images) {
      // The data id is recorded even for an uncached image, so the frame then lists an image that
      // has no record. The frame itself is stored either way.
      frame.AddDataId(data_t(Cam(camera_id), image_id));
      if (!cached) continue;
      Image image;
      image.SetImageId(image_id);
      image.SetName("image" + std::to_string(image_id));
      image.SetCameraId(camera_id);
      image.SetFrameId(frame_id);
      image.SetPoints2D(std::vector<Eigen::Vector2d>{{1, 2}, {3, 4}});
      images.emplace(image_id, image);
    }
    frames.emplace(frame_id, frame);
  }
  // One group over these database cameras' images, sharing the camera
  // `group_camera_id` with focal 70.
  void AddGroup(uint32_t group_id, camera_t group_camera_id,
                const std::vector<camera_t>& camera_ids) {
    CalibrationGroup group;
    group.group_id = group_id;
    group.camera_id = group_camera_id;
    group.width = 100;
    group.height = 80;
    group.model_id = CameraModelId::kSimpleRadial;
    // Focal 70, principal point in the middle of the 100 x 80 image, no radial distortion.
    group.params = {70, 50, 40, 0};
    // Only images added so far can join; one added after this call would stay outside the group.
    for (const auto& [image_id, image] : images) {
      if (std::find(camera_ids.begin(), camera_ids.end(), image.CameraId()) == camera_ids.end()) {
        continue;
      }
      group.image_ids.push_back(image_id);
      // The group lists its images and the index leads back from image to group; both are filled
      // together so that they agree.
      groups.image_index[image_id] = group_id;
    }
    for (const camera_t camera_id : camera_ids) groups.camera_index[camera_id] = group_id;
    groups.groups.emplace(group_id, group);
  }

  // Uses the overload that takes the maps, so no DatabaseCache has to be made.
  std::shared_ptr<Reconstruction> Build(const std::vector<frame_t>& frame_ids) const {
    return BuildClusterReconstruction(rigs, cameras, frames, images, groups, frame_ids);
  }
};

// The keys come in the map's own order, so checks that expect more than one key compare them
// without order.
template <typename Map>
std::vector<typename Map::key_type> Keys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

TEST(ClusterBuildTest, TakesListedCachedFramesAndImagesOnlyUnposed) {
  CacheRecords cache;
  cache.AddCamera(1, 80);
  cache.AddRig(1, {1});
  cache.AddFrame(10, 1, {{1, 100}});
  cache.AddFrame(11, 1, {{1, 101}});
  cache.AddFrame(12, 1, {{1, 102}});

  // Frame 11 listed twice, frame 99 not cached, frame 12 not listed.
  const auto model = cache.Build({11, 10, 11, 99});
  EXPECT_THAT(Keys(model->Frames()), UnorderedElementsAre(10, 11));
  EXPECT_THAT(Keys(model->Images()), UnorderedElementsAre(100, 101));
  EXPECT_EQ(model->NumPoints3D(), 0u);
  EXPECT_EQ(model->NumRegFrames(), 0u);
  for (const auto& [frame_id, frame] : model->Frames()) EXPECT_FALSE(frame.HasPose());
  const Image& image = model->Image(101);
  EXPECT_EQ(image.Name(), "image101");
  EXPECT_EQ(image.FrameId(), 11u);
  EXPECT_EQ(image.NumPoints2D(), 2u);
  // Without a group the model camera equals the database camera, focal 80 included.
  EXPECT_EQ(model->Camera(1).params, cache.cameras.at(1).params);
}

TEST(ClusterBuildTest, GroupCamerasAreSharedAndRigSensorsFollowThem) {
  CacheRecords cache;
  cache.AddCamera(1, 80);
  cache.AddCamera(2, 90);
  cache.AddCamera(3, 95);
  cache.AddRig(1, {1});
  cache.AddRig(2, {2});
  cache.AddRig(3, {3});
  cache.AddFrame(10, 1, {{1, 100}});
  cache.AddFrame(11, 2, {{2, 101}});
  cache.AddFrame(12, 3, {{3, 102}});
  // Cameras 1 and 2 form group 7 with the shared camera 1; camera 3 is in
  // no group.
  cache.AddGroup(7, 1, {1, 2});

  const auto model = cache.Build({10, 11, 12});
  // Camera 2 disappears because its only image now uses the group's camera.
  EXPECT_THAT(Keys(model->Cameras()), UnorderedElementsAre(1, 3));
  // The group's camera has the id of database camera 1, so focal 70 instead of 80 shows that the
  // group's parameters were taken.
  EXPECT_EQ(model->Camera(1).params, (std::vector<double>{70, 50, 40, 0}));
  EXPECT_EQ(model->Camera(3).params, cache.cameras.at(3).params);
  EXPECT_EQ(model->Image(101).CameraId(), 1u);
  // Image, rig sensor and frame data id must all change from camera 2 to 1 together. Rigs 1 and 2
  // may both use camera 1, as the collision check works within one rig.
  EXPECT_EQ(model->Rig(2).RefSensorId(), Cam(1));
  EXPECT_EQ(model->Rig(3).RefSensorId(), Cam(3));
  EXPECT_THAT(model->Frame(11).DataIds(), ElementsAre(data_t(Cam(1), 101)));
}

TEST(ClusterBuildTest, RigSensorWithoutImageKeepsItsDatabaseCamera) {
  CacheRecords cache;
  cache.AddCamera(1, 80);
  cache.AddCamera(2, 90);
  cache.AddCamera(5, 90);
  cache.AddRig(1, {1, 2});
  // The frame's second camera has no image in the cache.
  cache.AddFrame(10, 1, {{1, 100}});
  // The group's camera id 5 differs from the member's id 1, which makes the translation visible in
  // the rig.
  cache.AddGroup(4, 5, {1});

  const auto model = cache.Build({10});
  const Rig& rig = model->Rig(1);
  EXPECT_EQ(rig.RefSensorId(), Cam(5));
  // Sensor 2 has no cached image, hence no table entry, and keeps its id.
  EXPECT_THAT(Keys(rig.NonRefSensors()), ElementsAre(Cam(2)));
  // Model cameras come from images alone, so camera 2 is absent although the rig names it.
  EXPECT_THAT(Keys(model->Cameras()), ElementsAre(5));
}

TEST(ClusterBuildTest, UncachedImagesAndFramesWithoutCachedImagesAreLeftOut) {
  CacheRecords cache;
  cache.AddCamera(1, 80);
  cache.AddCamera(2, 90);
  cache.AddCamera(3, 90);
  cache.AddRig(1, {1, 2});
  cache.AddRig(3, {3});
  cache.AddFrame(10, 1, {{1, 100}, {2, 101}});
  // Erasing the record afterwards leaves frame 10 still listing image 101, a partly cached frame.
  cache.images.erase(101);
  // Frame 11 of its own rig, and frame 12 of rig 1, hold no cached image.
  cache.AddFrame(11, 3, {{3, 110}}, /*cached=*/false);
  cache.AddFrame(12, 1, {{1, 120}, {2, 121}}, /*cached=*/false);

  std::shared_ptr<Reconstruction> model;
  // If the build threw, the assertion would end the test here, before the null model is
  // dereferenced below.
  ASSERT_EQ(testutil::AnyThrownMessage([&] { model = cache.Build({10, 11, 12}); }),
            "(nothing thrown)");
  EXPECT_THAT(Keys(model->Frames()), ElementsAre(10));
  EXPECT_THAT(model->Frame(10).DataIds(), ElementsAre(data_t(Cam(1), 100)));
  // Rig 3 goes with its only frame, while rig 1 stays because frame 10 still needs it.
  EXPECT_THAT(Keys(model->Rigs()), ElementsAre(1));
  EXPECT_THAT(Keys(model->Images()), ElementsAre(100));
}

TEST(ClusterBuildTest, TwoRigCamerasInOneGroupStopTheBuild) {
  CacheRecords cache;
  cache.AddCamera(1, 80);
  cache.AddCamera(2, 80);
  cache.AddRig(1, {1, 2});
  cache.AddFrame(10, 1, {{1, 100}, {2, 101}});
  // Sensor 1 maps to camera 1 as the reference sensor, then sensor 2 maps to camera 1 as well and
  // trips the check.
  cache.AddGroup(3, 1, {1, 2});

  // The capture has to exist before the build runs in order to see the logged error.
  testutil::LogCapture log;
  // The message quotes the checked expression, so renaming the local variable in the build also
  // changes this text.
  EXPECT_EQ(testutil::ThrownMessage([&] { cache.Build({10}); }),
            "Check failed: !rig.HasSensor(remapped) Two sensors of rig 1 map to the same "
            "calibration group, which would collapse two physically distinct cameras into one "
            "parameter block");
  EXPECT_THAT(log.Errors(), ElementsAre(HasSubstr("Two sensors of rig 1")));
}

}  // namespace
}  // namespace sfmkit
