/*
 * Tests how images bind cameras and frames, count triangulated keypoints, take their pose from
 * frame and rig, and project world points, and also how a frame sets its pose from a camera. Many
 * failure cases compare the text of the exception, so rewording a check or renaming a checked
 * variable breaks them. The rig tests share one fixture whose three cameras stand for the
 * reference sensor, a sensor with a known offset and a sensor without a pose.
 */
#include "sfmkit/scene/image.h"

#include <optional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/scene/test_model.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs f and returns the text of the std::exception it throws, so a test can tell which check
// failed; exceptions of other types pass through.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Image, BindsOnlyMatchingRecordsUntilOneIsBound) {
  Image image;
  image.SetCameraId(7);
  Camera camera7 = Camera::CreateFromModelId(7, CameraModelId::kPinhole, 1, 2, 2);
  Camera camera8 = Camera::CreateFromModelId(8, CameraModelId::kPinhole, 1, 2, 2);
  // Nothing is bound yet, so camera 8 is compared with the id 7 set above and refused.
  EXPECT_THAT(ErrorOf([&] { image.SetCameraPtr(&camera8); }),
              HasSubstr("camera->camera_id == camera_id_"));
  image.SetCameraPtr(&camera7);
  EXPECT_THAT(ErrorOf([&] { image.SetCameraId(8); }), HasSubstr("Check failed: !HasCameraPtr() "));
  // Camera 7 is bound now, so the same call succeeds and moves the id to 8.
  image.SetCameraPtr(&camera8);
  EXPECT_EQ(image.CameraId(), 8u);
  EXPECT_THAT(ErrorOf([&] { image.SetCameraPtr(nullptr); }), HasSubstr("'camera' Must be non NULL"));

  Image unbound;
  EXPECT_EQ(ErrorOf([&] { unbound.CameraPtr(); }), "'camera_ptr_' Must be non NULL");
  EXPECT_EQ(ErrorOf([&] { unbound.FramePtr(); }), "'frame_ptr_' Must be non NULL");
  EXPECT_THAT(ErrorOf([&] { unbound.SetFrameId(kInvalidFrameId); }),
              HasSubstr("frame_id != kInvalidFrameId"));
  EXPECT_FALSE(unbound.HasPose());
}

TEST(Image, CountsTriangulatedKeypointsOnce) {
  Image image;
  image.SetPoints2D(std::vector<Eigen::Vector2d>{{1, 2}, {3, 4}, {5, 6}});
  image.SetPoint3DForPoint2D(1, 10);
  // Keypoint 1 already has point 10; swapping in 11 must not count it again.
  image.SetPoint3DForPoint2D(1, 11);
  EXPECT_EQ(image.NumPoints3D(), 1u);
  // Keypoint 0 has no point, so this reset must leave the count at 1.
  image.ResetPoint3DForPoint2D(0);
  EXPECT_EQ(image.NumPoints3D(), 1u);
  image.ResetPoint3DForPoint2D(1);
  EXPECT_EQ(image.NumPoints3D(), 0u);
  EXPECT_THROW(image.SetPoint3DForPoint2D(3, 1), std::out_of_range);
  EXPECT_THROW(image.ResetPoint3DForPoint2D(3), std::out_of_range);
  EXPECT_THROW(image.SetPoint3DForPoint2D(0, kInvalidPoint3DId), std::invalid_argument);

  std::vector<Point2D> points(3);
  points[2].point3D_id = 4;
  Image other;
  other.SetPoints2D(points);
  EXPECT_EQ(other.NumPoints3D(), 1u);
  EXPECT_THAT(ErrorOf([&] { other.SetPoints2D(points); }),
              HasSubstr("Check failed: points2D_.empty() "));
}

// A rig with camera 1 as reference, camera 2 shifted by (1, 0, 0) and camera 3 without a pose,
// plus one frame of that rig. The frame and the images are given pointers into the fixture, so it
// must outlive them and stay where it is in memory.
struct RigFixture {
  Rig rig;
  Frame frame;
  Camera camera1 = Camera::CreateFromModelId(1, CameraModelId::kSimplePinhole, 100, 200, 100);
  Camera camera2 = Camera::CreateFromModelId(2, CameraModelId::kSimplePinhole, 100, 200, 100);
  Camera camera3 = Camera::CreateFromModelId(3, CameraModelId::kSimplePinhole, 100, 200, 100);

  RigFixture() {
    rig.SetRigId(1);
    rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
    rig.AddSensor(sensor_t(SensorType::CAMERA, 2),
                  Rigid3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(1, 0, 0)));
    rig.AddSensor(sensor_t(SensorType::CAMERA, 3));
    frame.SetFrameId(1);
    frame.SetRigId(1);
    frame.SetRigPtr(&rig);
  }

  Image MakeImage(Camera& camera) {
    Image image;
    image.SetImageId(camera.camera_id);
    image.SetCameraId(camera.camera_id);
    image.SetFrameId(1);
    image.SetCameraPtr(&camera);
    image.SetFramePtr(&frame);
    return image;
  }
};

TEST(Image, PoseComesFromFrameAndRig) {
  RigFixture f;
  const Rigid3d rig_from_world = test::MakePose(0.3, Eigen::Vector3d(1, 2, 3), {1, 2, 3});
  f.frame.SetRigFromWorld(rig_from_world);
  const Image ref = f.MakeImage(f.camera1);
  // Exact equality: the reference sensor must hand on the frame's pose without arithmetic that
  // could round it.
  EXPECT_EQ(ref.CamFromWorld().rotation.coeffs(), rig_from_world.rotation.coeffs());
  EXPECT_EQ(ref.CamFromWorld().translation, rig_from_world.translation);
  const Image second = f.MakeImage(f.camera2);
  // Camera 2 has an identity rotation in the rig, so composing adds (1, 0, 0) to the translation.
  EXPECT_TRUE(second.CamFromWorld().translation.isApprox(
      rig_from_world.translation + Eigen::Vector3d(1, 0, 0)));
  EXPECT_TRUE(second.ProjectionCenter().isApprox(
      Inverse(second.CamFromWorld()).translation));
  const Image unknown = f.MakeImage(f.camera3);
  EXPECT_THAT(ErrorOf([&] { unknown.CamFromWorld(); }),
              HasSubstr("Rig 1 has no sensor_from_rig pose for its sensor (CAMERA, 3)"));

  // A point 10 in front of camera 1, on its axis, lands on the principal point.
  const Eigen::Vector3d world = Inverse(rig_from_world) * Eigen::Vector3d(0, 0, 10);
  EXPECT_TRUE(ref.ProjectPoint(world)->isApprox(Eigen::Vector2d(100, 50)));
  EXPECT_FALSE(ref.ProjectPoint(Inverse(rig_from_world) * Eigen::Vector3d(0, 0, -10)));
}

// A sphere image maps a camera-frame direction to its panorama pixel (one
// turn spans the 200-pixel width around the principal point (100, 50)), also
// behind the camera; its centre has no pixel.
TEST(Image, SphereCameraProjectsDirections) {
  RigFixture f;
  f.frame.SetRigFromWorld(Rigid3d());
  f.camera1 = Camera::CreateFromModelId(1, CameraModelId::kSphereCamera, 1, 200, 100);
  const Image sphere = f.MakeImage(f.camera1);
  struct Case {
    Eigen::Vector3d point;
    Eigen::Vector2d pixel;
  };
  // A width of 200 pixels for 360 degrees gives 1.8 degrees per pixel. (2, 0, 0) is 90 degrees to
  // the right, so x = 100 + 50 = 150; (-1, 0, -1) is 135 degrees to the left, so x = 100 - 75 =
  // 25; (0, -1, 1) is 45 degrees up, so y = 50 - 25 = 25.
  for (const Case& c : std::vector<Case>{{{0, 0, 5}, {100, 50}},
                                         {{2, 0, 0}, {150, 50}},
                                         {{-1, 0, -1}, {25, 50}},
                                         {{0, -1, 1}, {100, 25}}}) {
    const std::optional<Eigen::Vector2d> pixel = sphere.ProjectPoint(c.point);
    ASSERT_TRUE(pixel) << c.point.transpose();
    EXPECT_TRUE(pixel->isApprox(c.pixel, 1e-12)) << pixel->transpose();
  }
  EXPECT_FALSE(sphere.ProjectPoint(Eigen::Vector3d::Zero()));
}

TEST(Image, TrivialFrameOnlyForTheRigsReferenceCamera) {
  RigFixture f;
  EXPECT_TRUE(f.MakeImage(f.camera1).HasTrivialFrame());
  EXPECT_FALSE(f.MakeImage(f.camera2).HasTrivialFrame());
  EXPECT_FALSE(f.MakeImage(f.camera3).HasTrivialFrame());

  Image unbound;
  unbound.SetCameraId(1);
  EXPECT_EQ(ErrorOf([&] { unbound.HasTrivialFrame(); }), "'frame_ptr_' Must be non NULL");
  Frame rigless;
  rigless.SetFrameId(1);
  // The image is bound to the fixture's frame first; the switch to rigless is then a rebind and
  // takes over its id.
  Image without_rig = f.MakeImage(f.camera1);
  without_rig.SetFramePtr(&rigless);
  EXPECT_EQ(ErrorOf([&] { without_rig.HasTrivialFrame(); }), "'rig_ptr_' Must be non NULL");
}

TEST(Frame, PoseChecksAndPoseFromCamera) {
  RigFixture f;
  EXPECT_THAT(ErrorOf([&] { f.frame.RigFromWorld(); }),
              HasSubstr("Check failed: rig_from_world_ Frame does not have a valid pose."));
  const Rigid3d cam_from_world = test::MakePose(0.2, Eigen::Vector3d(0, 1, 0), {3, 2, 1});
  f.frame.SetPoseFromCamera(1, cam_from_world);
  EXPECT_EQ(f.frame.RigFromWorld().translation, cam_from_world.translation);

  // An identity pose for camera 2 means that its offset times rig_from_world is the identity, so
  // the rig's translation is (-1, 0, 0).
  f.frame.SetPoseFromCamera(2, Rigid3d());
  EXPECT_TRUE(f.frame.RigFromWorld().translation.isApprox(Eigen::Vector3d(-1, 0, 0)));
  const Image image2 = f.MakeImage(f.camera2);
  EXPECT_TRUE(image2.CamFromWorld().translation.isZero(1e-15));
  EXPECT_THAT(ErrorOf([&] { f.frame.SetPoseFromCamera(3, Rigid3d()); }),
              HasSubstr("Rig 1 has no sensor_from_rig pose for its sensor (CAMERA, 3)"));

  Frame unbound;
  EXPECT_EQ(ErrorOf([&] { unbound.SetPoseFromCamera(1, Rigid3d()); }),
            "'rig_ptr_' Must be non NULL");
  EXPECT_FALSE(unbound.HasPose());

  Frame frame;
  // The IMU entry has no image and the repeated (1, 4) is stored once: three data ids remain, two
  // of them images, listed with 4 before 9 although 9 went in first.
  frame.AddDataId(data_t(sensor_t(SensorType::IMU, 1), 5));
  frame.AddDataId(test::CameraData(2, 9));
  frame.AddDataId(test::CameraData(1, 4));
  frame.AddDataId(test::CameraData(1, 4));
  std::vector<image_t> ids;
  for (const image_t id : frame.ImageIds()) ids.push_back(id);
  EXPECT_THAT(ids, ElementsAre(4, 9));
  EXPECT_EQ(frame.DataIds().size(), 3u);
}

}  // namespace
}  // namespace sfmkit
