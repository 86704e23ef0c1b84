/*
 * Checks which poses become training views, which source they are read from, and when the 90 %
 * rule empties the list, for a whole chunk and for one block. Camera and OdometryChunk build small
 * inputs whose numbers can be read back from the views: pose i is named after i and has its centre
 * at x = i. Most tests run a table of cases and compare the captured log text word for word, so a
 * change to a message in the code under test has to be made here as well.
 */
#include "src/velmora/velmora_cameras.h"

#include <gtest/gtest.h>

#include <limits>

#include "src/common/log.h"

namespace corvane::velmora {
namespace {

// The parameters start with fx, fy, cx and cy. Only fx and the width can be varied, so passing 0
// for either makes the camera unusable for that one reason.
common::CameraIntrinsics Camera(std::uint32_t id, double fx = 100, std::uint32_t width = 100) {
  common::CameraIntrinsics camera;
  camera.camera_id = id;
  camera.model = common::CameraModel::kFullOpencv;
  camera.width = width;
  camera.height = 80;
  camera.params = {fx, 110, 50, 40, 0, 0, 0, 0, 0, 0, 0, 0};
  return camera;
}

// A chunk with `poses` odometry poses, of which the first `without_camera`
// name camera 2 (which has no usable intrinsics) and the others camera 1.
common::ProjectChunk OdometryChunk(std::size_t poses, std::size_t without_camera) {
  common::ProjectChunk chunk;
  // Camera 2 has an fx of 0, so usable_camera_map leaves it out and the poses that name it get no
  // view.
  chunk.reconstruction_info.reconstruction_optimized_camera_intrinsic_list = {Camera(1),
                                                                              Camera(2, 0)};
  for (std::size_t i = 0; i < poses; ++i) {
    common::VisualOdometryImagePose pose;
    pose.image_name = "img" + std::to_string(i) + ".jpg";
    pose.camera_id = i < without_camera ? 2 : 1;
    // Length 2 on purpose: the view shows the identity rotation only if the quaternion is
    // normalised.
    pose.quaternion = {2, 0, 0, 0};
    // The index serves as x, which lets later checks tell from a centre which pose a view came
    // from and in what order.
    pose.camera_center = {double(i), 0, 0};
    chunk.reconstruction_info.visual_odometry_image_pose_list.push_back(pose);
  }
  return chunk;
}

// Covers both sides of the limit: 90 usable poses of 100 are exactly enough and all 90 views come
// back, while 89 give none. The line about dropped poses is expected in both cases, the warning
// only in the second.
TEST(PrepareCameras, UsableShareOfThePoses) {
  struct Case {
    std::size_t poses;
    std::size_t without_camera;
    std::size_t views;
    std::vector<std::string> info;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {100, 10, 90,
       {"Visibility filtering: 10 of 100 odometry poses have no usable orientation or camera and "
        "were dropped",
        "Visibility filtering will use 90 odometry camera(s)"},
       {}},
      {100, 11, 0,
       {"Visibility filtering: 11 of 100 odometry poses have no usable orientation or camera and "
        "were dropped"},
       {"Visibility filtering skipped: only 89 of 100 odometry poses are usable (89.0%, under the "
        "90% the stage needs). Splats the missing views observed would look unsupervised."}},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the full message lists can be compared without lines from
    // the case before.
    log::Capture capture;
    const std::vector<TrainingView> views =
        prepare_cameras(OdometryChunk(c.poses, c.without_camera), false);
    EXPECT_EQ(views.size(), c.views);
    EXPECT_EQ(capture.Messages(log::Level::kInfo, kCamerasTarget), c.info);
    EXPECT_EQ(capture.Messages(log::Level::kWarn, kCamerasTarget), c.warnings);
  }
  // The view of a pose: normalised rotation, position, parameters by name.
  const std::vector<TrainingView> views = prepare_cameras(OdometryChunk(3, 0), false);
  // An assertion rather than an expectation, because the lines below index views[2].
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[2].image_name, "img2.jpg");
  EXPECT_EQ(views[2].rotation, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(views[2].centre, (std::array<double, 3>{2, 0, 0}));
  EXPECT_EQ((std::array<double, 6>{views[2].fx, views[2].fy, views[2].cx, views[2].cy,
                                   views[2].width, views[2].height}),
            (std::array<double, 6>{100, 110, 50, 40, 100, 80}));
  // A kFullOpencv camera leaves project unset; only the Scaramuzza model sets it.
  EXPECT_FALSE(views[2].project);
}

// Calls build_training_view directly, with one pose for each reason to drop it, then reads back
// the parameters and rotation of poses that pass.
TEST(BuildTrainingView, DropsPosesAndReadsModels) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  common::CameraIntrinsics single;
  single.camera_id = 3;
  single.model = common::CameraModel::kSimplePinhole;
  single.width = 64;
  single.height = 48;
  // One focal length followed by the centre. The view is expected to report 70 as both fx and fy.
  single.params = {70, 32, 24};
  common::CameraIntrinsics sphere = Camera(4);
  sphere.model = common::CameraModel::kSphereCamera;
  common::CameraIntrinsics scaramuzza = Camera(5);
  scaramuzza.model = common::CameraModel::kScaramuzza;
  scaramuzza.params = {300, 50, 40, 0, 0, 0, 1, 0, 0};
  const auto cameras = usable_camera_map(std::vector<common::CameraIntrinsics>{
      Camera(1), Camera(2, 0), Camera(6, 100, 0), single, sphere, scaramuzza});
  // Ids 1, 3, 4 and 5 remain. The sphere camera is among them because the map checks size and
  // focal lengths only; its poses are dropped later, when the view is built.
  EXPECT_EQ(cameras.size(), 4u);  // fx 0 and width 0 are not usable

  struct Case {
    std::string name;
    PoseRecord pose;
    bool has_view;
  };
  // The order matters: the checks after the loop take the single focal case as cases[7] and the
  // Scaramuzza case as cases[8], so new cases belong at the end.
  const std::vector<Case> cases = {
      {"plain", {{1, 0, 0, 0}, {0, 0, 0}, 1, "a"}, true},
      {"zero quaternion", {{0, 0, 0, 0}, {0, 0, 0}, 1, "a"}, false},
      {"NaN quaternion", {{nan, 0, 0, 0}, {0, 0, 0}, 1, "a"}, false},
      {"infinite position", {{1, 0, 0, 0}, {inf, 0, 0}, 1, "a"}, false},
      {"unusable camera", {{1, 0, 0, 0}, {0, 0, 0}, 2, "a"}, false},
      {"unknown camera", {{1, 0, 0, 0}, {0, 0, 0}, 9, "a"}, false},
      {"sphere camera", {{1, 0, 0, 0}, {0, 0, 0}, 4, "a"}, false},
      {"single focal", {{1, 0, 0, 0}, {0, 0, 0}, 3, "a"}, true},
      {"scaramuzza", {{1, 0, 0, 0}, {0, 0, 0}, 5, "a"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_training_view(c.pose, cameras).has_value(), c.has_view) << c.name;
  }
  const std::optional<TrainingView> f = build_training_view(cases[7].pose, cameras);
  EXPECT_EQ((std::array<double, 4>{f->fx, f->fy, f->cx, f->cy}),
            (std::array<double, 4>{70, 70, 32, 24}));
  const std::optional<TrainingView> omni = build_training_view(cases[8].pose, cameras);
  // Calling an unset project would throw, so the test stops here if it is missing.
  ASSERT_TRUE(omni->project);
  EXPECT_TRUE(omni->project({0, 0, 1}).has_value());
  // A quarter turn about z, scaled: rows of the normalised rotation.
  const std::optional<TrainingView> turned = build_training_view(
      {{std::sqrt(2.0), 0, 0, std::sqrt(2.0)}, {0, 0, 0}, 1, "t"}, cameras);
  const std::array<double, 9> expected = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(turned->rotation[i], expected[i], 1e-15) << i;
}

TEST(PrepareCameras, SourcesAndSkips) {
  // A georeferenced request on a chunk that is not georeferenced: the
  // optimised intrinsics with the (empty) georeferenced pose list.
  {
    log::Capture capture;
    // The five odometry poses must not stand in for the missing georeferenced ones. The fallback
    // intrinsics are usable, so the call gets past the camera check and fails on 0 of 0 poses,
    // which also covers the share of an empty list.
    EXPECT_TRUE(prepare_cameras(OdometryChunk(5, 0), true).empty());
    EXPECT_EQ(capture.Messages(log::Level::kWarn, kCamerasTarget),
              (std::vector<std::string>{
                  "Visibility filtering skipped: only 0 of 0 geo poses are usable (0.0%, under "
                  "the 90% the stage needs). Splats the missing views observed would look "
                  "unsupervised."}));
  }
  // Georeferenced: the georeferenced intrinsics and poses.
  {
    // There are no odometry poses, and camera 7 exists only in the georeferenced list, so a view
    // can come out only if both poses and intrinsics are taken from there.
    common::ProjectChunk chunk = OdometryChunk(0, 0);
    chunk.georeference_info.is_georeferenced = true;
    chunk.georeference_info.georeferenced_camera_intrinsic_list = {Camera(7)};
    common::GeoreferenceImagePose pose;
    pose.filename = "g.jpg";
    pose.camera_id = 7;
    pose.final_quaternion = {1, 0, 0, 0};
    pose.final_geo_position_enu = {1, 2, 3};
    chunk.georeference_info.georeferenced_image_pose_list = {pose};
    const std::vector<TrainingView> views = prepare_cameras(chunk, true);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].image_name, "g.jpg");
    EXPECT_EQ(views[0].centre, (std::array<double, 3>{1, 2, 3}));
  }
  struct Case {
    std::string name;
    common::ProjectChunk chunk;
    log::Level level;
    std::string line;
  };
  common::ProjectChunk sphere = OdometryChunk(5, 0);
  sphere.image_origin_device_type = common::DeviceType::kRgbSphere;
  common::ProjectChunk unusable = OdometryChunk(5, 0);
  // One camera fails on its fx of 0, the other on its width of 0, which leaves the map empty.
  unusable.reconstruction_info.reconstruction_optimized_camera_intrinsic_list = {Camera(1, 0),
                                                                                 Camera(2, 9, 0)};
  const std::vector<Case> cases = {
      {"sphere chunk", sphere, log::Level::kInfo,
       "Visibility filtering skipped: spherical chunks train on cubic re-projections, whose "
       "frusta the stored sphere intrinsics do not describe"},
      {"no usable camera", unusable, log::Level::kWarn,
       "Visibility filtering skipped: the chunk has no usable optimised camera intrinsics"},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    EXPECT_TRUE(prepare_cameras(c.chunk, false).empty()) << c.name;
    // Compares all messages of the case's level, so a second line at that level would fail the
    // test too.
    EXPECT_EQ(capture.Messages(c.level, kCamerasTarget), std::vector<std::string>{c.line})
        << c.name;
  }
}

TEST(VisibilityFilterOfABlock, NinetyPercentOfItsNamesMustMatch) {
  // Sixty views against fifty names: the views of images outside the block must be left out and
  // must not count towards the share.
  const std::vector<TrainingView> views = prepare_cameras(OdometryChunk(60, 0), false);
  struct Case {
    std::size_t matching;  // of 50 names
    std::size_t kept;
    std::string warning;
    std::string info;
  };
  // 44 of 50 is 0.88 and is refused; 45 of 50 is exactly 0.9 and is accepted, so the limit itself
  // passes.
  const std::vector<Case> cases = {
      {44, 0,
       "Visibility filtering skipped for block 7: only 44 of its 50 views match a usable pose "
       "(88.0%, under the 90% the stage needs)",
       ""},
      {45, 45, "", "Visibility filtering for block 7 will use 45 of its 50 views"},
  };
  for (const Case& c : cases) {
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < 50; ++i) {
      // The "other" names have no view, so they lower the share without adding anything to the
      // result.
      names.insert(i < c.matching ? "img" + std::to_string(i) + ".jpg" : "other" + std::to_string(i));
    }
    log::Capture capture;
    const std::vector<TrainingView> kept = visibility_filter(views, names, 7);
    EXPECT_EQ(kept.size(), c.kept);
    EXPECT_EQ(capture.Count(log::Level::kWarn, c.warning), c.warning.empty() ? 0 : 1);
    EXPECT_EQ(capture.Count(log::Level::kInfo, c.info), c.info.empty() ? 0 : 1);
    for (std::size_t i = 1; i < kept.size(); ++i) {
      // The names sit in an unordered set, so rising x values show that the order comes from the
      // views.
      EXPECT_LT(kept[i - 1].centre[0], kept[i].centre[0]);  // chunk order
    }
  }
  // No views or no names must give an empty result without any log line.
  log::Capture capture;
  EXPECT_TRUE(visibility_filter({}, {"a"}, 0).empty());
  EXPECT_TRUE(visibility_filter(views, {}, 0).empty());
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace corvane::velmora
