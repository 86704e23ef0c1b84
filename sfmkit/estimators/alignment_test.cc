/*
 * Tests the similarity alignment of two reconstructions, or of one reconstruction and a list of
 * positions, on synthetic scenes with exact observations. The helpers build a ring of cameras
 * around a fixed point cloud, carry a copy through a known similarity and, where needed, displace
 * single images, so the expected transform, inliers and pose differences are known in advance.
 * Tests that expect a robust estimate seed the random generator first, which keeps the sampling
 * repeatable. Preconditions are tested through the text of the thrown check message, refusals
 * through a false return.
 */
#include "sfmkit/estimators/alignment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "sfmkit/math/random.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;
using Points = std::vector<Eigen::Vector3d>;

// Divisible by 2 and 4, so the residual test can spoil exactly 30 or 15 observations and expect
// exact fractions.
constexpr int kNumPoints = 60;

// Eight camera centres around the origin at alternating heights (not coplanar).
Points RingCenters(int num = 8) {
  Points centers;
  for (int i = 0; i < num; ++i) {
    // With num = 8 the step is 45 degrees: i = 0 gives (6, 0, 1.5) and i = 1 gives about (4.24,
    // 4.24, -1).
    const double angle = 2 * std::numbers::pi * i / num;
    centers.emplace_back(6 * std::cos(angle), 6 * std::sin(angle), i % 2 == 0 ? 1.5 : -1.0);
  }
  return centers;
}

// A camera at `center` looking at the origin.
Rigid3d LookAtOrigin(const Eigen::Vector3d& center) {
  // The camera axes are the rows of the rotation: z runs from the centre to the origin, x is
  // horizontal and y = z cross x completes a right-handed frame with image y pointing roughly
  // down. A centre on the world z axis would make the first cross product zero, so callers must
  // keep off that axis.
  const Eigen::Vector3d z = -center.normalized();
  const Eigen::Vector3d x = z.cross(Eigen::Vector3d(0, 0, 1)).normalized();
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Matrix3d cam_from_world;
  cam_from_world << x.transpose(), y.transpose(), z.transpose();
  // The translation -R * center makes the centre map to the camera origin.
  return Rigid3d(Eigen::Quaterniond(cam_from_world), -cam_from_world * center);
}

// A pinhole camera per image on one-camera rigs, each image named after its
// index ("image<i>.jpg") with ids from first_image_id. Every image sees every
// 3D point exactly: keypoint j observes point j.
Reconstruction MakeScene(const Points& centers, image_t first_image_id = 1) {
  Reconstruction model;
  const Camera camera = Camera::CreateFromModelId(1, CameraModelId::kPinhole, 500, 640, 480);
  model.AddCamera(camera);
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);
  Points points;
  for (int j = 0; j < kNumPoints; ++j) {
    // A closed formula instead of random draws gives each scene the same cloud, whatever its
    // centres or seed. The coordinates are bounded by 1.5, 1.5 and 1, so a point lies at most
    // about 2.35 from the origin.
    points.emplace_back(1.5 * std::sin(1.3 * j), 1.5 * std::cos(0.7 * j), std::sin(2.1 * j + 0.5));
  }
  for (size_t i = 0; i < centers.size(); ++i) {
    const image_t id = first_image_id + static_cast<image_t>(i);
    const Rigid3d cam_from_world = LookAtOrigin(centers[i]);
    Frame frame;
    // Frame and image share one id. MoveImage, and the test that deregisters frames 3 to 8 to drop
    // images 3 to 8, build on this one-to-one pairing.
    frame.SetFrameId(id);
    frame.SetRigId(1);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), id));
    // The camera is the rig's reference sensor, so the rig pose equals the camera pose and no
    // sensor offset enters.
    frame.SetRigFromWorld(cam_from_world);
    model.AddFrame(frame);
    Image image;
    image.SetImageId(id);
    image.SetCameraId(1);
    image.SetFrameId(id);
    image.SetName("image" + std::to_string(i) + ".jpg");
    std::vector<Eigen::Vector2d> keypoints;
    for (const Eigen::Vector3d& point : points) {
      // ImgFromCam returns an optional that is dereferenced unchecked. This holds because the
      // cameras used here stand at least 6 from the origin and the points at most about 2.35, so
      // depths stay positive. A new scene with closer cameras has to keep that margin.
      keypoints.push_back(*camera.ImgFromCam(cam_from_world * point));
    }
    image.SetPoints2D(keypoints);
    model.AddImage(image);
  }
  // The track of point j names keypoint j in each image, matching the order in which the keypoints
  // were projected above. Residuals pairs observations by keypoint index, so this order must not
  // differ between scenes.
  for (int j = 0; j < kNumPoints; ++j) {
    std::vector<TrackElement> observations;
    for (size_t i = 0; i < centers.size(); ++i) {
      observations.emplace_back(first_image_id + static_cast<image_t>(i),
                                static_cast<point2D_t>(j));
    }
    Track point_track;
    point_track.SetElements(std::move(observations));
    model.AddPoint3D(points[j], point_track);
  }
  return model;
}

// Takes the model by value, so the caller's scene stays as it was. Poses and points move together
// while keypoints stay, so the copy still reprojects exactly and new_from_old is the true
// alignment from the original to it.
Reconstruction Transformed(Reconstruction model, const Sim3d& new_from_old) {
  model.Transform(new_from_old);
  return model;
}

// Scale, rotation and translation all differ clearly from the identity, so an estimate that
// dropped or inverted one of them would fail the comparison.
const Sim3d kSim(2,
                 Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized())),
                 Eigen::Vector3d(10, -4, 3));

// The tolerance applies separately to scale, to rotation in radians and to translation in target
// units. The angular distance treats q and -q as the same rotation, so the sign of the estimated
// quaternion does not matter.
void ExpectSimNear(const Sim3d& actual, const Sim3d& expected, double tolerance) {
  EXPECT_NEAR(actual.scale, expected.scale, tolerance);
  EXPECT_NEAR(actual.rotation.angularDistance(expected.rotation), 0, tolerance);
  EXPECT_LT((actual.translation - expected.translation).norm(), tolerance)
      << actual.translation.transpose();
}

using testutil::ThrownMessage;

// Moves a target image: turns it by `angle_deg` about its own centre and
// shifts that centre by `shift` (world units).
void MoveImage(Reconstruction* model, image_t image_id, double angle_deg,
               const Eigen::Vector3d& shift) {
  // The inverse pose has the camera centre as its translation, which lets the turn and the shift
  // be applied independently.
  const Rigid3d world_from_cam = Inverse(model->Image(image_id).CamFromWorld());
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(angle_deg * std::numbers::pi / 180,
                                                  Eigen::Vector3d(0.3, 1, 0).normalized()));
  // Multiplying the turn on the right applies it in the camera's own axes and leaves the centre in
  // place. Points and keypoints are not updated, so the image no longer agrees with its
  // observations.
  const Rigid3d moved(world_from_cam.rotation * turn, world_from_cam.translation + shift);
  model->Frame(model->Image(image_id).FrameId()).SetRigFromWorld(Inverse(moved));
}

TEST(AlignReconstructions, TransformedCopyAlignsBack) {
  SetRandomSeed(7);
  const Reconstruction src = MakeScene(RingCenters());
  for (const Sim3d& tgt_from_src : {Sim3d(), kSim}) {
    const Reconstruction tgt = Transformed(src, tgt_from_src);
    Sim3d by_reprojection;
    ASSERT_TRUE(AlignReconstructionsViaReprojections(src, tgt, 0.9, 1.0, &by_reprojection));
    ExpectSimNear(by_reprojection, tgt_from_src, 1e-9);
    Sim3d by_centers;
    ASSERT_TRUE(AlignReconstructionsViaProjCenters(src, tgt, 0.01, &by_centers));
    ExpectSimNear(by_centers, tgt_from_src, 1e-9);

    const std::vector<ImagePoseError> errors = ComputeImagePoseErrors(src, tgt, by_reprojection);
    ASSERT_EQ(errors.size(), 8u);
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].image_name, src.Image(static_cast<image_t>(i + 1)).Name());
      EXPECT_LT(errors[i].rotation_error_deg, 1e-6);
      EXPECT_LT(errors[i].proj_center_error, 1e-8);
    }
  }
}

TEST(AlignReconstructions, MovedImagesAreOutliersAndMeasured) {
  SetRandomSeed(11);
  const Reconstruction src = MakeScene(RingCenters());
  Reconstruction tgt = Transformed(src, kSim);
  // Image 2 keeps its centre, so it is an outlier only for reprojection: 5 degrees at focal length
  // 500 moves the image centre by about 44 px against a limit of 1 px. Images 5 and 7 also fail
  // the centre test, which leaves five good pairs for reprojection and six for centres.
  MoveImage(&tgt, 2, 5, Eigen::Vector3d::Zero());
  MoveImage(&tgt, 5, 0, Eigen::Vector3d(0.6, 0, -0.8));
  MoveImage(&tgt, 7, 30, Eigen::Vector3d(2, 2, 0));
  Sim3d by_reprojection;
  ASSERT_TRUE(AlignReconstructionsViaReprojections(src, tgt, 0.9, 1.0, &by_reprojection));
  ExpectSimNear(by_reprojection, kSim, 1e-9);
  Sim3d by_centers;
  ASSERT_TRUE(AlignReconstructionsViaProjCenters(src, tgt, 0.01, &by_centers));
  ExpectSimNear(by_centers, kSim, 1e-9);

  const std::vector<ImagePoseError> errors = ComputeImagePoseErrors(src, tgt, kSim);
  ASSERT_EQ(errors.size(), 8u);
  for (size_t i = 0; i < errors.size(); ++i) {
    const image_t id = static_cast<image_t>(i + 1);
    const double expected_deg = id == 2 ? 5 : id == 7 ? 30 : 0;
    // The shifts were applied in the target frame, so no scale enters: (0.6, 0, -0.8) has length 1
    // and (2, 2, 0) has length sqrt(8).
    const double expected_dist = id == 5 ? 1 : id == 7 ? std::sqrt(8.0) : 0;
    EXPECT_NEAR(errors[i].rotation_error_deg, expected_deg, 1e-6) << id;
    EXPECT_NEAR(errors[i].proj_center_error, expected_dist, 1e-9) << id;
  }
}

TEST(ReconstructionAlignmentEstimator, ResidualsCountBothReprojections) {
  const Reconstruction original = MakeScene(RingCenters());
  Reconstruction src = original;
  Reconstruction tgt = Transformed(original, kSim);
  // Image 1: half of the target keypoints off by 50 px (forward test fails).
  for (point2D_t k = 0; k < kNumPoints / 2; ++k) tgt.Image(1).Point2D(k).xy.x() += 50;
  // Image 2: no target keypoint carries a 3D point.
  for (point2D_t k = 0; k < kNumPoints; ++k) tgt.Image(2).ResetPoint3DForPoint2D(k);
  // Image 3: a quarter of the source keypoints off (backward test fails).
  for (point2D_t k = 0; k < kNumPoints / 4; ++k) src.Image(3).Point2D(k).xy.y() -= 50;

  const ReconstructionAlignmentEstimator estimator(1.0, &src, &tgt);
  std::vector<const Image*> src_images;
  std::vector<const Image*> tgt_images;
  for (image_t id = 1; id <= 8; ++id) {
    src_images.push_back(&src.Image(id));
    tgt_images.push_back(&tgt.Image(id));
  }
  std::vector<double> residuals;
  estimator.Residuals(src_images, tgt_images, kSim, &residuals);
  // Image 1 keeps 30 of 60 observations, so (1 - 0.5)^2 = 0.25. Image 2 has no common observation
  // and gets 1. Image 3 keeps 45 of 60, so (1 - 0.75)^2 = 0.0625.
  const std::vector<double> expected = {0.25, 1.0, 0.0625, 0, 0, 0, 0, 0};
  ASSERT_EQ(residuals.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(residuals[i], expected[i], 1e-15) << i;

  std::vector<Sim3d> models;
  // The estimate uses projection centres only, so the spoiled keypoints do not affect it.
  estimator.Estimate(src_images, tgt_images, &models);
  ASSERT_EQ(models.size(), 1u);
  ExpectSimNear(models[0], kSim, 1e-9);
}

TEST(ReconstructionAlignmentEstimator, Preconditions) {
  const Reconstruction model = MakeScene(RingCenters());
  const ReconstructionAlignmentEstimator estimator(1.0, &model, &model);
  const std::vector<const Image*> two = {&model.Image(1), &model.Image(2)};
  const std::vector<const Image*> three = {&model.Image(1), &model.Image(2), &model.Image(3)};
  // Same length as `three` but ids 2, 3, 4 against 1, 2, 3, so only the id check can refuse the
  // pair.
  const std::vector<const Image*> shifted = {&model.Image(2), &model.Image(3), &model.Image(4)};
  std::vector<Sim3d> models;
  std::vector<double> residuals;
  const struct {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { ReconstructionAlignmentEstimator(-1.0, &model, &model); },
       "Check failed: max_reproj_error >= 0"},
      {[&] { ReconstructionAlignmentEstimator(1.0, nullptr, &model); },
       "'src_reconstruction_' Must be non NULL"},
      {[&] { ReconstructionAlignmentEstimator(1.0, &model, nullptr); },
       "'tgt_reconstruction_' Must be non NULL"},
      {[&] { estimator.Estimate(two, two, &models); }, "Check failed: src_images.size() >= 3"},
      {[&] { estimator.Estimate(three, three, nullptr); }, "Check failed: models != nullptr "},
      {[&] { estimator.Estimate(three, shifted, &models); },
       "Check failed: src_images[i]->ImageId() == tgt_images[i]->ImageId()"},
      {[&] { estimator.Residuals(three, two, Sim3d(), &residuals); },
       "Check failed: src_images.size() == tgt_images.size()"},
      {[&] { estimator.Residuals(three, shifted, Sim3d(), &residuals); },
       "Check failed: src_image.ImageId() == tgt_image.ImageId()"},
  };
  for (const auto& c : cases) EXPECT_THAT(ThrownMessage(c.call), HasSubstr(c.message));
}

TEST(AlignReconstructionsViaReprojections, RefusedAndDegenerateCases) {
  SetRandomSeed(3);
  const Reconstruction src = MakeScene(RingCenters());
  const Reconstruction tgt = Transformed(src, kSim);
  // A recognisable value that differs from kSim, used below to show that refused calls leave the
  // output alone.
  const Sim3d untouched(5, Eigen::Quaterniond::Identity(), Eigen::Vector3d(1, 1, 1));
  Sim3d tform = untouched;

  // Same names, other ids.
  const Reconstruction renumbered = Transformed(MakeScene(RingCenters(), 101), kSim);
  EXPECT_THAT(ThrownMessage(
                  [&] { AlignReconstructionsViaReprojections(src, renumbered, 0.9, 1.0, &tform); }),
              HasSubstr("Check failed: src_images[i]->ImageId() == tgt_images[i]->ImageId()"));

  const Points ring = RingCenters();
  const Reconstruction two_common = MakeScene({ring[0], ring[1]});
  EXPECT_FALSE(AlignReconstructionsViaReprojections(src, two_common, 0.9, 1.0, &tform));
  // A required fraction of 1.0 leaves an allowed residual of 0, which the robust options reject.
  // The check fires although two common images are too few anyway, so it comes before that
  // refusal.
  EXPECT_THAT(ThrownMessage(
                  [&] { AlignReconstructionsViaReprojections(src, two_common, 1.0, 1.0, &tform); }),
              HasSubstr("Check failed: max_error > 0"));
  EXPECT_THAT(
      ThrownMessage([&] { AlignReconstructionsViaReprojections(src, tgt, -0.1, 1.0, &tform); }),
      HasSubstr("Check failed: min_inlier_observations >= 0.0"));

  Points line;
  // Centres on one line leave the rotation about that line undetermined, so both the reprojection
  // and the centre variant must give up.
  for (int i = 0; i < 6; ++i) line.emplace_back(-3 + i, -6, 0.5);
  const Reconstruction collinear = MakeScene(line);
  EXPECT_FALSE(AlignReconstructionsViaReprojections(collinear, Transformed(collinear, kSim), 0.9,
                                                    1.0, &tform));
  EXPECT_FALSE(
      AlignReconstructionsViaProjCenters(collinear, Transformed(collinear, kSim), 0.01, &tform));

  // Every target keypoint off: no pair passes 90 %, yet every pair is an
  // inlier when no observation needs to pass.
  Reconstruction off = tgt;
  for (image_t id = 1; id <= 8; ++id) {
    for (point2D_t k = 0; k < kNumPoints; ++k) off.Image(id).Point2D(k).xy.x() += 50;
  }
  // With all observations off, f = 0 and the residual is 1, above the (1 - 0.9)^2 = 0.01 allowed
  // here. A minimum of 0.0 allows 1, so the same pairs pass below and their centres still give the
  // exact transform.
  EXPECT_FALSE(AlignReconstructionsViaReprojections(src, off, 0.9, 1.0, &tform));
  EXPECT_EQ(tform.ToMatrix(), untouched.ToMatrix());
  EXPECT_TRUE(AlignReconstructionsViaReprojections(src, off, 0.0, 1.0, &tform));
  ExpectSimNear(tform, kSim, 1e-9);

  EXPECT_THAT(ThrownMessage([&] { AlignReconstructionsViaProjCenters(src, tgt, 0.0, &tform); }),
              HasSubstr("Check failed: max_proj_center_error > 0"));
}

// The limit is a distance in target units. A value of 0 selects the closed form for pose priors
// but is invalid for alignment to locations.
RANSACOptions CenterOptions(double max_error) {
  RANSACOptions options;
  options.max_error = max_error;
  return options;
}

TEST(AlignReconstructionToLocations, MatchesNamesOnce) {
  SetRandomSeed(5);
  Reconstruction src = MakeScene(RingCenters());
  std::vector<std::string> names;
  Points locations;
  for (image_t id = 1; id <= 8; ++id) {
    names.push_back(src.Image(id).Name());
    locations.push_back(kSim * src.Image(id).ProjectionCenter());
  }
  // A second listing far off; with a threshold this loose it would be an
  // inlier that bends the estimate if it were used.
  names.push_back(names[0]);
  locations.push_back(locations[0] + Eigen::Vector3d(50, 0, 0));
  names.push_back("unknown.jpg");
  locations.emplace_back(0, 0, 0);

  Sim3d tform;
  ASSERT_TRUE(AlignReconstructionToLocations(src, names, locations, 3, CenterOptions(1e3), &tform));
  ExpectSimNear(tform, kSim, 1e-9);
  // Exactly eight images match, so a minimum of 8 is still met and 9 is not: the repeated and the
  // unknown name add nothing. The null output shows that the transform is optional.
  EXPECT_TRUE(
      AlignReconstructionToLocations(src, names, locations, 8, CenterOptions(0.01), nullptr));
  EXPECT_FALSE(
      AlignReconstructionToLocations(src, names, locations, 9, CenterOptions(0.01), &tform));

  const std::vector<std::string> strangers = {"x.jpg", "y.jpg", "z.jpg"};
  const Points three_locations(locations.begin(), locations.begin() + 3);
  // Too few matches refuse before the options (here invalid) are checked.
  EXPECT_FALSE(
      AlignReconstructionToLocations(src, strangers, three_locations, 3, CenterOptions(0), &tform));
  EXPECT_THAT(ThrownMessage([&] {
                AlignReconstructionToLocations(src, names, locations, 2, CenterOptions(0.01),
                                               &tform);
              }),
              HasSubstr("Check failed: min_common_images >= 3"));
  EXPECT_THAT(ThrownMessage([&] {
                AlignReconstructionToLocations(src, names, {}, 3, CenterOptions(0.01), &tform);
              }),
              HasSubstr("Check failed: tgt_image_names.size() == tgt_image_locations.size()"));

  // Unregistered images do not take part.
  for (frame_t frame_id = 3; frame_id <= 8; ++frame_id) src.DeRegisterFrame(frame_id);
  EXPECT_FALSE(
      AlignReconstructionToLocations(src, names, locations, 3, CenterOptions(0.01), &tform));
}

TEST(AlignReconstructionToPosePriors, FiniteAndRobustCases) {
  SetRandomSeed(9);
  const Reconstruction model = MakeScene(RingCenters());
  std::unordered_map<image_t, PosePrior> priors;
  for (image_t id = 1; id <= 8; ++id) {
    priors[id] = PosePrior(kSim * model.Image(id).ProjectionCenter(), PosePrior::CARTESIAN);
  }
  // One non-finite coordinate is enough to exclude a prior. Prior 99 belongs to no image of the
  // model and must be ignored as well.
  priors[4].position.y() = std::numeric_limits<double>::quiet_NaN();
  priors[99] = PosePrior(Eigen::Vector3d(1, 2, 3), PosePrior::CARTESIAN);
  Sim3d tform;
  // The NaN prior is skipped, so the closed form stays exact.
  ASSERT_TRUE(AlignReconstructionToPosePriors(model, priors, CenterOptions(0), &tform));
  ExpectSimNear(tform, kSim, 1e-9);

  // Seven priors are usable and one is now 5 units off, which shifts their mean by 5/7, about
  // 0.71. The closed form averages that error in, while the robust run drops image 6 and recovers
  // kSim from the other six.
  priors[6].position += Eigen::Vector3d(5, 0, 0);
  ASSERT_TRUE(AlignReconstructionToPosePriors(model, priors, CenterOptions(0), &tform));
  EXPECT_GT((tform.translation - kSim.translation).norm(), 0.1);
  ASSERT_TRUE(AlignReconstructionToPosePriors(model, priors, CenterOptions(0.01), &tform));
  ExpectSimNear(tform, kSim, 1e-9);

  // Three entries, but prior 4 still holds the NaN, so only two are usable.
  const std::unordered_map<image_t, PosePrior> two = {
      {1, priors[1]}, {2, priors[2]}, {4, priors[4]}};
  EXPECT_FALSE(AlignReconstructionToPosePriors(model, two, CenterOptions(0), &tform));
}

}  // namespace
}  // namespace sfmkit
