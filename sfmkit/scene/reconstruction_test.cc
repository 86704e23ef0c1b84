/*
 * Checks the in-memory model, the reprojection error functions and the manager that holds several
 * models. The model tests build the same synthetic model, change it through one operation or a
 * few, and compare the outcome with values worked out by hand. ExpectConsistent is their shared
 * check: it walks the links between points, keypoints, images, cameras and frames, so an operation
 * that updates one side of a link and forgets the other is caught. Each test builds its own model,
 * so point 1 or image 3 means the same thing at the start of different tests.
 */
#include "sfmkit/scene/reconstruction.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/scene/test_model.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Color = Eigen::Matrix<uint8_t, 3, 1>;

// Every track element points at a keypoint that points back at its point,
// every triangulated keypoint is in its point's track, and every image's
// count matches its keypoints.
void ExpectConsistent(const Reconstruction& model) {
  for (const auto& [point3D_id, point3D] : model.Points3D()) {
    for (const TrackElement& el : point3D.track.Elements()) {
      EXPECT_EQ(model.Image(el.image_id).Point2D(el.point2D_idx).point3D_id, point3D_id);
    }
  }
  for (const auto& [image_id, image] : model.Images()) {
    point2D_t count = 0;
    for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
      const Point2D& point2D = image.Point2D(idx);
      if (!point2D.HasPoint3D()) continue;
      ++count;
      // The assertion leaves this helper at once when the point is missing, because the Point3D
      // lookup below would throw std::out_of_range. It does not end the calling test.
      ASSERT_TRUE(model.ExistsPoint3D(point2D.point3D_id)) << image_id << ":" << idx;
      const std::vector<TrackElement>& els = model.Point3D(point2D.point3D_id).track.Elements();
      // The search compares image id and keypoint index together, so a track that names the right
      // image but another keypoint does not pass.
      EXPECT_NE(std::find(els.begin(), els.end(), TrackElement(image_id, idx)), els.end());
    }
    EXPECT_EQ(image.NumPoints3D(), count) << image_id;
    // Addresses are compared, not ids: the image has to point at the camera record inside this
    // very model. A copied model whose images still pointed into its source would have equal ids
    // and fail here.
    EXPECT_EQ(&image.CameraPtr()->camera_id, &model.Camera(image.CameraId()).camera_id);
    EXPECT_EQ(image.FramePtr(), &model.Frame(image.FrameId()));
  }
  for (const frame_t frame_id : model.RegFrameIds()) EXPECT_TRUE(model.Frame(frame_id).HasPose());
}

TEST(Reconstruction, AddsRegisterAndIssueIds) {
  Reconstruction model = test::MakeSyntheticModel();
  ExpectConsistent(model);
  // The matcher also fixes the order, which is the order of registration. Frame 4 is not
  // registered, so the ids have a gap.
  EXPECT_THAT(model.RegFrameIds(), ElementsAre(1, 2, 3, 5));
  EXPECT_EQ(model.NumRegImages(), 6u);
  // A frame id that is already taken is refused, and the next line shows that the refused call
  // left the registration list alone.
  EXPECT_THROW(model.AddFrame(test::MakeFrame(1, 1, {})), std::invalid_argument);
  EXPECT_THAT(model.RegFrameIds(), ElementsAre(1, 2, 3, 5));
  // The model's highest point id is 5, so the next issued id is 6. An empty track is accepted.
  EXPECT_EQ(model.AddPoint3D(Eigen::Vector3d::Zero(), Track()), 6u);

  Reconstruction empty;
  EXPECT_EQ(empty.AddPoint3D(Eigen::Vector3d::Zero(), Track()), 1u);
  empty.AddPoint3DWithId(100, Point3D());
  // Ids start at 1 in an empty model, and adding a point with an explicit id moves the counter
  // past it: after 100 comes 101, so issued ids do not run into given ones.
  EXPECT_EQ(empty.AddPoint3D(Eigen::Vector3d::Zero(), Track()), 101u);
  struct Lookup {
    std::function<void()> call;
    const char* message;
  };
  const Lookup lookups[] = {
      {[&] { empty.Rig(3); }, "Rig with ID 3 does not exist"},
      {[&] { empty.Camera(4); }, "Camera with ID 4 does not exist"},
      {[&] { empty.Frame(5); }, "Frame with ID 5 does not exist"},
      {[&] { empty.Image(6); }, "Image with ID 6 does not exist"},
      {[&] { empty.Point3D(7); }, "Point3D with ID 7 does not exist"},
  };
  // The exception is caught by hand because EXPECT_THROW would check the type but not the text.
  // ADD_FAILURE reports a lookup that returns without throwing.
  for (const Lookup& lookup : lookups) {
    try {
      lookup.call();
      ADD_FAILURE() << lookup.message;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), lookup.message);
    }
  }
  // A keypoint that already has a point cannot join another one.
  EXPECT_THROW(model.AddObservation(6, TrackElement(1, 0)), std::invalid_argument);
}

TEST(Reconstruction, DeleteObservationKeepsAtLeastTwo) {
  Reconstruction model = test::MakeSyntheticModel();
  // Point 1 has three observations: only one goes.
  model.DeleteObservation(3, 1);
  EXPECT_THAT(model.Point3D(1).track.Elements(),
              ElementsAre(TrackElement(1, 0), TrackElement(2, 0)));
  EXPECT_FALSE(model.Image(3).Point2D(1).HasPoint3D());
  // Now two: the whole point goes and both keypoints are freed.
  model.DeleteObservation(2, 0);
  // With two observations left, removing one would leave a point seen once, so the point itself is
  // removed. Keypoint 0 of image 1 is freed as well, although the call named image 2.
  EXPECT_FALSE(model.ExistsPoint3D(1));
  EXPECT_FALSE(model.Image(1).Point2D(0).HasPoint3D());
  ExpectConsistent(model);
  // Keypoint 0 of image 1 lost its point together with point 1, so there is no observation left to
  // delete.
  EXPECT_THROW(model.DeleteObservation(1, 0), std::out_of_range);
}

TEST(Reconstruction, MergePointsWeightsByTrackLength) {
  Reconstruction model = test::MakeSyntheticModel();
  Track one;
  one.AddElement(3, 2);
  const point3D_t id1 = model.AddPoint3D(Eigen::Vector3d(0, 0, 0), one, Color(255, 0, 0));
  Track three;
  three.AddElement(5, 1);
  three.AddElement(7, 0);
  three.AddElement(6, 0);
  const point3D_t id2 = model.AddPoint3D(Eigen::Vector3d(4, 4, 4), three, Color(0, 0, 255));
  const point3D_t merged = model.MergePoints3D(id1, id2);
  EXPECT_FALSE(model.ExistsPoint3D(id1));
  EXPECT_FALSE(model.ExistsPoint3D(id2));
  // The merged point gets a newly issued id; neither of the two old ids is used again.
  EXPECT_GT(merged, id2);
  // Positions are weighted by track length, here 1 and 3: (1 * 0 + 3 * 4) / 4 = 3 on each axis.
  EXPECT_EQ(model.Point3D(merged).xyz, Eigen::Vector3d(3, 3, 3));
  // The same weights apply to the colour, and the fraction is cut off, not rounded: red 255 / 4 =
  // 63.75 becomes 63, blue 3 * 255 / 4 = 191.25 becomes 191.
  EXPECT_EQ(model.Point3D(merged).color, Color(63, 0, 191));
  EXPECT_EQ(model.Point3D(merged).error, -1.0);
  // The elements of the first point come before those of the second, each group in its old order.
  EXPECT_THAT(model.Point3D(merged).track.Elements(),
              ElementsAre(TrackElement(3, 2), TrackElement(5, 1), TrackElement(7, 0),
                          TrackElement(6, 0)));
  ExpectConsistent(model);
}

TEST(Reconstruction, DeRegisterFrameRemovesItsObservations) {
  Reconstruction model = test::MakeSyntheticModel();
  model.DeRegisterFrame(1);  // images 1 and 2
  EXPECT_THAT(model.RegFrameIds(), ElementsAre(2, 3, 5));
  EXPECT_FALSE(model.Frame(1).HasPose());
  EXPECT_EQ(model.Image(1).NumPoints3D(), 0u);
  EXPECT_EQ(model.Image(2).NumPoints3D(), 0u);
  // Points 2 (images 1, 3) and 4 (images 2, 5) had two observations; point
  // 1 (images 1, 2, 3) drops to two and then goes as well.
  EXPECT_FALSE(model.ExistsPoint3D(1));
  EXPECT_FALSE(model.ExistsPoint3D(2));
  EXPECT_FALSE(model.ExistsPoint3D(4));
  EXPECT_EQ(model.Image(3).NumPoints3D(), 0u);
  // Point 3 was also seen in image 1. It loses that one observation and stays, since two remain.
  EXPECT_THAT(model.Point3D(3).track.Elements(),
              ElementsAre(TrackElement(5, 0), TrackElement(7, 1)));
  ExpectConsistent(model);
  // Deregistering cleared the pose, and a frame without a pose cannot be registered; it needs
  // SetRigFromWorld first.
  EXPECT_THROW(model.RegisterFrame(1), std::invalid_argument);
  model.Frame(1).SetRigFromWorld(Rigid3d());
  model.RegisterFrame(1);
  model.RegisterFrame(1);
  // The second RegisterFrame call changed nothing: frame 1 is listed once, and at the end, because
  // registering appends.
  EXPECT_THAT(model.RegFrameIds(), ElementsAre(2, 3, 5, 1));
}

TEST(Reconstruction, TransformKeepsProjectionsAndItsInverseRestoresPoses) {
  Reconstruction model = test::MakeSyntheticModel();
  const Reconstruction original = model;
  // AngleAxisd expects a unit axis, hence normalized(); otherwise the quaternion would not be a
  // pure rotation.
  const Sim3d tform(2.5, Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -1, 2).normalized())),
                    Eigen::Vector3d(3, -4, 5));
  model.Transform(tform);
  for (const image_t image_id : {1, 2, 3, 7}) {
    const Image& before = original.Image(image_id);
    const Image& after = model.Image(image_id);
    for (const auto& [point3D_id, point3D] : original.Points3D()) {
      const auto p0 = before.ProjectPoint(point3D.xyz);
      const auto p1 = after.ProjectPoint(model.Point3D(point3D_id).xyz);
      // Both projections must exist or both be absent. The check stops the test before a missing
      // value could be dereferenced below.
      ASSERT_EQ(p0.has_value(), p1.has_value());
      if (p0) {
        EXPECT_TRUE(p0->isApprox(*p1, 1e-9)) << image_id << " " << point3D_id;
      }
    }
    EXPECT_TRUE(after.ProjectionCenter().isApprox(tform * before.ProjectionCenter(), 1e-12));
  }
  model.Transform(Inverse(tform));
  for (const auto& [image_id, image] : original.Images()) {
    if (!image.HasPose()) continue;
    const Rigid3d a = image.CamFromWorld();
    const Rigid3d b = model.Image(image_id).CamFromWorld();
    // isApprox on quaternions compares coefficients, so the sign has to come back too: -q is the
    // same rotation as q but would fail.
    EXPECT_TRUE(a.rotation.isApprox(b.rotation, 1e-12)) << image_id;
    EXPECT_TRUE(a.translation.isApprox(b.translation, 1e-12)) << image_id;
  }
  const sensor_t camera2(SensorType::CAMERA, 2);
  // A similarity with scale 2.5 also stretches the distance between the cameras of a rig, so the
  // inverse has to bring the poses stored in the rig back as well as the frame poses.
  EXPECT_TRUE(model.Rig(1).SensorFromRig(camera2)->translation.isApprox(
      original.Rig(1).SensorFromRig(camera2)->translation, 1e-12));
  for (const auto& [point3D_id, point3D] : original.Points3D()) {
    EXPECT_TRUE(model.Point3D(point3D_id).xyz.isApprox(point3D.xyz, 1e-12));
  }
}

TEST(Reconstruction, NormalizeScalesTheCameraBox) {
  Reconstruction model = test::MakeSyntheticModel();
  EXPECT_THROW(model.Normalize(false, 0), std::invalid_argument);
  const Sim3d tform = model.Normalize(false, 10, 0, 1);
  // The fractions 0 and 1 keep the outermost camera centres in the box, and the same values went
  // into Normalize. The box measured here is therefore the one that was scaled to a diagonal of 10
  // and centred on the origin.
  const auto [lower, upper, centroid] = model.ComputeBoundsAndCentroid(0, 1, true);
  EXPECT_NEAR((upper - lower).norm(), 10, 1e-9);
  EXPECT_TRUE(centroid.isZero(1e-9));
  EXPECT_GT(tform.scale, 0);
  ExpectConsistent(model);

  Reconstruction one = test::MakeSyntheticModel();
  // One registered frame is left, and Normalize then returns the identity and moves nothing. Point
  // 1 can still be read afterwards because images 1 and 2 of frame 1 both see it.
  for (const frame_t id : {2, 3, 5}) one.DeRegisterFrame(id);
  const Eigen::Vector3d before = one.Point3D(1).xyz;
  const Sim3d identity = one.Normalize();
  EXPECT_EQ(identity.scale, 1);
  EXPECT_TRUE(identity.translation.isZero());
  EXPECT_EQ(one.Point3D(1).xyz, before);

  Reconstruction empty;
  const auto [l, u, c] = empty.ComputeBoundsAndCentroid(0.1, 0.9, false);
  EXPECT_TRUE(l.isZero() && u.isZero() && c.isZero());

  // A registered frame that holds no image has no projection centre.
  Reconstruction imageless = test::MakeSyntheticModel();
  // The ids are copied first because DeRegisterFrame removes entries from the list that would
  // otherwise be walked.
  for (const frame_t id : std::vector<frame_t>(imageless.RegFrameIds().begin(),
                                               imageless.RegFrameIds().end())) {
    imageless.DeRegisterFrame(id);
  }
  Frame frame = test::MakeFrame(100, 1, {});
  frame.SetRigFromWorld(Rigid3d());
  imageless.AddFrame(frame);
  imageless.RegisterFrame(100);
  const auto [il, iu, ic] = imageless.ComputeBoundsAndCentroid(0, 1, true);
  EXPECT_TRUE(il.isZero() && iu.isZero() && ic.isZero());
}

TEST(Reconstruction, CropKeepsPointsInTheBoxInclusive) {
  const Reconstruction model = test::MakeSyntheticModel();
  // Point 1 at (0.1, 0.2, 0.3) exactly on the lower corner.
  const Reconstruction cropped =
      model.Crop({Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0.2, 0.3, 0.4)});
  ASSERT_EQ(cropped.NumPoints3D(), 1u);
  EXPECT_EQ(cropped.Point3D(1).xyz, model.Point3D(1).xyz);
  EXPECT_EQ(cropped.Point3D(1).error, -1.0);
  // Point 1 is seen in frames 1 and 2 only.
  EXPECT_THAT(cropped.RegFrameIds(), UnorderedElementsAre(1, 2));
  // Cropping removes points and registrations but keeps the images, including those that no longer
  // see a point.
  EXPECT_EQ(cropped.NumImages(), model.NumImages());
  ExpectConsistent(cropped);

  const Reconstruction none = model.Crop({Eigen::Vector3d(100, 100, 100), Eigen::Vector3d(101, 101, 101)});
  EXPECT_EQ(none.NumPoints3D(), 0u);
  // Registration follows the surviving points: with none left, no frame stays registered.
  EXPECT_EQ(none.NumRegFrames(), 0u);
}

TEST(Reconstruction, PruneUnregisteredDropsUnposedFramesAndUnusedRecords) {
  Reconstruction model = test::MakeSyntheticModel();
  model.PruneUnregistered();
  // Frame 4 has no pose, and its image 6 goes with it. Rig 9 is dropped too, while rig 3 and
  // camera 3 stay.
  EXPECT_FALSE(model.ExistsFrame(4));
  EXPECT_FALSE(model.ExistsImage(6));
  EXPECT_FALSE(model.ExistsRig(9));
  EXPECT_TRUE(model.ExistsRig(3));
  EXPECT_TRUE(model.ExistsCamera(3));
  EXPECT_EQ(model.NumCameras(), 4u);
  ExpectConsistent(model);
}

TEST(Reconstruction, CopiesBindToTheirOwnRecords) {
  const Reconstruction model = test::MakeSyntheticModel();
  Reconstruction copy = model;
  ExpectConsistent(copy);
  EXPECT_NE(copy.Image(1).CameraPtr(), model.Image(1).CameraPtr());
  EXPECT_EQ(copy.Frame(1).RigPtr(), &copy.Rig(1));
  Reconstruction assigned;
  assigned = copy;
  // Source and target are the same object here, and its images must still point at its own cameras
  // and frames afterwards.
  assigned = assigned;
  ExpectConsistent(assigned);
}

TEST(Reconstruction, SetRigsAndFramesRegroupsImages) {
  Reconstruction model = test::MakeSyntheticModel();
  std::vector<Rig> rigs;
  for (const camera_t camera_id : {1, 2, 3, 4}) {
    Rig rig;
    rig.SetRigId(camera_id);
    rig.AddRefSensor(sensor_t(SensorType::CAMERA, camera_id));
    rigs.push_back(rig);
  }
  std::vector<Frame> frames;
  for (const auto& [image_id, image] : model.Images()) {
    Frame frame = test::MakeFrame(100 + image_id, image.CameraId(), {image.DataId()});
    // Each rig has a single camera, which is its reference, so the image's pose is the frame's
    // pose. Image 6 has no pose to give; its frame 106 stays unposed, which makes 7 frames but 6
    // registered ones.
    if (image_id != 6) frame.SetRigFromWorld(image.CamFromWorld());
    frames.push_back(frame);
  }
  model.SetRigsAndFrames(rigs, frames);
  EXPECT_EQ(model.NumFrames(), 7u);
  EXPECT_EQ(model.NumRegFrames(), 6u);
  EXPECT_EQ(model.Image(2).FrameId(), 102u);
  ExpectConsistent(model);

  // Frame 200 claims image 1, which frame 101 already holds. An image can belong to one frame, so
  // the whole set is refused.
  frames.push_back(test::MakeFrame(200, 1, {test::CameraData(1, 1)}));
  EXPECT_THROW(model.SetRigsAndFrames(rigs, frames), std::invalid_argument);
}

TEST(Reconstruction, NamesStatisticsAndErrors) {
  Reconstruction model = test::MakeSyntheticModel();
  ASSERT_NE(model.FindImageWithName("three.png"), nullptr);
  EXPECT_EQ(model.FindImageWithName("three.png")->ImageId(), 3u);
  EXPECT_EQ(model.FindImageWithName("missing.png"), nullptr);

  Reconstruction other = test::MakeSyntheticModel();
  other.DeRegisterFrame(2);
  // Image 3 is missing because its frame 2 is not registered in the other model, and image 6
  // because it is registered in neither.
  EXPECT_THAT(model.FindCommonRegImageIds(other),
              ElementsAre(std::make_pair(1u, 1u), std::make_pair(2u, 2u),
                          std::make_pair(5u, 5u), std::make_pair(7u, 7u)));

  // 10 observations over 5 points and 6 registered images.
  EXPECT_DOUBLE_EQ(model.ComputeMeanTrackLength(), 2.0);
  EXPECT_DOUBLE_EQ(model.ComputeMeanObservationsPerRegImage(), 10.0 / 6.0);

  // Put keypoint 1:0 exactly on the projection of point 1.
  const Eigen::Vector2d proj = *model.Image(1).ProjectPoint(model.Point3D(1).xyz);
  model.Image(1).Point2D(0).xy = proj;
  model.UpdatePoint3DErrors();
  // Point 5 has an empty track. Its error becomes 0 instead of the result of a division by zero.
  EXPECT_EQ(model.Point3D(5).error, 0);
  EXPECT_GT(model.Point3D(1).error, 0);
  const double error1 = std::sqrt(CalculateSquaredReprojectionError(
      model.Image(2).Point2D(0).xy, model.Point3D(1).xyz, model.Image(2).CamFromWorld(),
      model.Camera(2)));
  const double error3 = std::sqrt(CalculateSquaredReprojectionError(
      model.Image(3).Point2D(1).xy, model.Point3D(1).xyz, model.Image(3).CamFromWorld(),
      model.Camera(1)));
  // The error is the mean of the unsquared distances. Keypoint 1:0 lies on the projection and adds
  // 0, but it still counts in the divisor 3.
  EXPECT_NEAR(model.Point3D(1).error, (error1 + error3) / 3, 1e-9);
}

TEST(Reconstruction, ExtractColorsSamplesKeypointsAndBlacksOutUnseenPoints) {
  const testutil::ScratchDir dir_scratch("colors");
  const std::filesystem::path dir = dir_scratch.path();
  Reconstruction model = test::MakeSyntheticModel();
  // Only image 1 exists on disk: a plain colour, so every sample is exact.
  std::filesystem::create_directories(dir / "a" / "b");
  Bitmap bitmap(640, 480, /*as_rgb=*/true);
  bitmap.Fill({10, 100, 250});
  ASSERT_TRUE(bitmap.Write((dir / "a" / "b" / "one.png").string()));
  // The image name is a path relative to the folder passed to ExtractColorsForAllImages, so
  // subfolders belong to the name.
  model.Image(1).SetName("a/b/one.png");
  model.ExtractColorsForAllImages(dir.string());
  // Points 1, 2 and 3 are seen in image 1; 4 and 5 are not.
  for (const point3D_t id : {1, 2, 3}) {
    EXPECT_EQ(model.Point3D(id).color, Color(10, 100, 250)) << id;
  }
  // Point 4 is seen in images 2 and 5, which have no files, and point 5 in no image. Without a
  // sample the colour is set to black.
  for (const point3D_t id : {4, 5}) EXPECT_EQ(model.Point3D(id).color, Color(0, 0, 0)) << id;
}

TEST(ReprojectionErrors, PinholeAndSphereCases) {
  const Camera pinhole = Camera::CreateFromModelId(1, CameraModelId::kSimplePinhole, 100, 200, 100);
  const Rigid3d identity;
  EXPECT_EQ(CalculateSquaredReprojectionError({0, 0}, {0, 0, -1}, identity, pinhole),
            std::numeric_limits<double>::max());
  // The principal point is (100, 50), where the point on the axis projects. The keypoint is off by
  // (3, 4) pixels: 9 + 16 = 25.
  EXPECT_DOUBLE_EQ(CalculateSquaredReprojectionError({103, 54}, {0, 0, 1}, identity, pinhole), 25);
  EXPECT_DOUBLE_EQ(
      CalculateSquaredReprojectionError({103, 54}, {0, 0, 1}, identity.ToMatrix(), pinhole), 25);
  // The pixel is 100 pixels right of the principal point at focal length 100, so its ray leans by
  // atan(1) = pi / 4.
  EXPECT_NEAR(CalculateAngularError({200, 50}, {0, 0, 1}, identity, pinhole), std::numbers::pi / 4,
              1e-12);
  EXPECT_NEAR(CalculateNormalizedAngularError({0, 0, 1}, {0, 2, 0}, identity), std::numbers::pi / 2,
              1e-12);

  // Sphere: 2000 x 1000, principal point (1000, 500): 2000 / (2 pi) pixels
  // per radian. The centre pixel looks along +z.
  const Camera sphere = Camera::CreateFromModelId(3, CameraModelId::kSphereCamera, 1, 2000, 1000);
  const double ppr = 2000 / (2 * std::numbers::pi);
  const Eigen::Vector3d off_axis(std::sin(0.1), 0, std::cos(0.1));
  // An angle of 0.1 at about 318.3 pixels per radian is about 31.8 pixels, or about 1013 when
  // squared.
  EXPECT_NEAR(CalculateSquaredReprojectionError({1000, 500}, off_axis, identity, sphere),
              (0.1 * ppr) * (0.1 * ppr), 1e-6);
  EXPECT_EQ(CalculateSquaredAngularError({1000, 500}, {0, 0, -1}, sphere),
            std::numeric_limits<double>::max());
  // A point at the camera centre has no direction to compare, so it gets the largest error, as
  // does a point opposite the ray.
  EXPECT_EQ(CalculateSquaredAngularError({1000, 500}, {0, 0, 0}, sphere),
            std::numeric_limits<double>::max());
  EXPECT_NEAR(CalculateAngularError({1000, 500}, off_axis, identity, sphere), 0.1, 1e-12);
  EXPECT_TRUE(HasPointPositiveDepthSphere(identity.ToMatrix(), {0, 0, 1}, {0, 0}));
  EXPECT_FALSE(HasPointPositiveDepthSphere(identity.ToMatrix(), {0, 0, -1}, {0, 0}));
}

TEST(ReconstructionManager, AddsSharedReconstructions) {
  ReconstructionManager manager;
  EXPECT_EQ(manager.Add(), 0u);
  EXPECT_EQ(manager.Add(), 1u);
  manager.Get(1)->AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 1, 1, 1));
  manager.Delete(0);
  EXPECT_EQ(manager.Size(), 1u);
  // Deleting index 0 moves the later model down: the one that received the camera at index 1 is
  // now found at 0.
  EXPECT_EQ(manager.Get(0)->NumCameras(), 1u);
}

}  // namespace
}  // namespace sfmkit
