/*
 * Checks how two cluster models are brought into one frame, on synthetic scenes where the right
 * similarity is known in advance. The path under test starts with FindCommonObservations, which
 * lists the keypoints that carry a 3D point in both models. CollectSim3PointPairs turns that list
 * into point pairs and distance thresholds, EstimateSim3FromCommonObservations fits the
 * similarity, and AlignClusters chooses between that fit and the pose priors.
 * CheckBidirectionalReprojection then judges a given similarity by its inliers. The tests cut or
 * disturb the shared observations to hit the limits of these steps.
 */
#include "sfmkit/hsfm/merge/sim3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numbers>

#include "sfmkit/hsfm/merge/merge_test_scene.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;

constexpr double kRadToDeg = 180.0 / std::numbers::pi;

// The similarity between the two cluster frames of the tests.
Sim3d KnownSimilarity() {
  // The axis is normalized because AngleAxisd expects a unit vector. A scale of 0.37 is far from
  // 1, so a fit that ignored scale could not pass.
  return Sim3d(0.37, Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())),
               Eigen::Vector3d(3, -2, 1));
}

// Two cluster models of a 30-frame ring: frames 0-17 (moved into another
// frame by the known similarity) and frames 12-29, sharing six frames.
class TwoClusterTest : public ::testing::Test {
 protected:
  TwoClusterTest() {
    truth_ = test::MakeMergeRing().truth;
    target_ = test::ClusterModelOf(truth_, test::FrameRange(truth_, 0, 17));
    // Only the target is moved. The source stays in the frame of truth_, so the map from source to
    // target is KnownSimilarity() itself and not its inverse.
    target_.Transform(KnownSimilarity());
    source_ = test::ClusterModelOf(truth_, test::FrameRange(truth_, 12, 29));
  }

  PosePriors TruePriors() const { return test::TruePosePriors(truth_); }

  Reconstruction truth_;
  Reconstruction target_;
  Reconstruction source_;
  HsfmMergeOptions options_;
};

TEST_F(TwoClusterTest, RecoversTheSimilarityFromCommonObservations) {
  const std::vector<CommonObservation> common = FindCommonObservations(source_, target_);
  ASSERT_GT(common.size(), 100u);
  for (const auto& [image_id, point2D_idx] : common) {
    ASSERT_TRUE(source_.Image(image_id).Point2D(point2D_idx).HasPoint3D());
    ASSERT_TRUE(target_.Image(image_id).Point2D(point2D_idx).HasPoint3D());
  }
  Sim3d tgt_from_src;
  ASSERT_TRUE(
      EstimateSim3FromCommonObservations(source_, target_, common, options_, &tgt_from_src));
  const Sim3d expected = KnownSimilarity();
  EXPECT_NEAR(tgt_from_src.scale, expected.scale, 1e-3);
  // angularDistance returns radians, hence the factor before comparing with 0.01 degrees.
  EXPECT_LT(tgt_from_src.rotation.angularDistance(expected.rotation) * kRadToDeg, 0.01);
  EXPECT_LT((tgt_from_src.translation - expected.translation).norm(), 1e-3);

  // Empty priors leave the observations as the sole evidence, which is why both prior flags must
  // be false.
  const ClusterAlignment alignment = AlignClusters(source_, target_, options_, PosePriors());
  EXPECT_TRUE(alignment.success);
  EXPECT_FALSE(alignment.priors_only);
  EXPECT_FALSE(alignment.priors_available);
  EXPECT_EQ(alignment.num_common_observations, common.size());
  // 0.63 is the distance of the scale 0.37 from 1.
  EXPECT_NEAR(alignment.scale_deviation, 0.63, 1e-3);

  MergeDiagnostics diagnostics;
  EXPECT_TRUE(CheckBidirectionalReprojection(source_, target_, alignment.tgt_from_src, options_,
                                             &diagnostics));
  EXPECT_EQ(diagnostics.num_common_observations, common.size());
  EXPECT_GT(diagnostics.inlier_fraction, 0.95);

  // With priors too, the observations still decide.
  const ClusterAlignment with_priors = AlignClusters(source_, target_, options_, TruePriors());
  EXPECT_TRUE(with_priors.success);
  EXPECT_TRUE(with_priors.priors_available);
  EXPECT_FALSE(with_priors.priors_only);
}

TEST_F(TwoClusterTest, TooFewCommonObservationsFallBackOnThePriors) {
  // Cut the shared observations to exactly 29: each deletion in the target
  // takes away one.
  std::vector<CommonObservation> common = FindCommonObservations(source_, target_);
  // The list is rebuilt after each deletion, so the loop tests what the models still share and not
  // a stale count. The assertion below would catch a step that took away more than one and jumped
  // past 29.
  while (common.size() > 29) {
    target_.DeleteObservation(common.back().first, common.back().second);
    common = FindCommonObservations(source_, target_);
  }
  ASSERT_EQ(common.size(), 29u);

  // With the default minimum, 29 observations and no priors must fail, yet the count is still
  // reported.
  const ClusterAlignment without = AlignClusters(source_, target_, options_, PosePriors());
  EXPECT_FALSE(without.success);
  EXPECT_EQ(without.num_common_observations, 29u);

  const ClusterAlignment with_priors = AlignClusters(source_, target_, options_, TruePriors());
  ASSERT_TRUE(with_priors.success);
  EXPECT_TRUE(with_priors.priors_only);
  EXPECT_NEAR(with_priors.tgt_from_src.scale, 0.37, 1e-3);

  // At 29 required, the observations decide again.
  options_.min_common_observations = 29;
  // Exactly 29 against a minimum of 29 must succeed, so the limit is inclusive.
  const ClusterAlignment enough = AlignClusters(source_, target_, options_, TruePriors());
  EXPECT_TRUE(enough.success);
  EXPECT_FALSE(enough.priors_only);
}

TEST_F(TwoClusterTest, BidirectionalTestCountsInliersOfTheCommonObservations) {
  std::vector<CommonObservation> common = FindCommonObservations(source_, target_);
  while (common.size() > 100) {
    target_.DeleteObservation(common.back().first, common.back().second);
    common = FindCommonObservations(source_, target_);
  }
  ASSERT_EQ(common.size(), 100u);
  // With 100 observations these counts are fractions of 0.31 and 0.29, one on each side of the
  // required inlier fraction.
  for (const size_t num_inliers : {31u, 29u}) {
    // Each case works on a fresh copy, otherwise the keypoints moved for 31 inliers would be moved
    // again for 29.
    Reconstruction target = target_;
    // A keypoint of the target moved far away fails only the forward test.
    for (size_t k = num_inliers; k < common.size(); ++k) {
      // Only the 2D position changes. The target's 3D point stays put and still projects correctly
      // into the source, so these failures belong to num_fail_tgt_only.
      target.Image(common[k].first).Point2D(common[k].second).xy += Eigen::Vector2d(100, 0);
    }
    MergeDiagnostics diagnostics;
    EXPECT_EQ(CheckBidirectionalReprojection(source_, target, KnownSimilarity(), options_,
                                             &diagnostics),
              num_inliers == 31u);
    EXPECT_EQ(diagnostics.num_inliers, num_inliers);
    EXPECT_EQ(diagnostics.num_fail_tgt_only, 100 - num_inliers);
    EXPECT_EQ(diagnostics.num_fail_src_only + diagnostics.num_fail_both, 0u);
    EXPECT_DOUBLE_EQ(diagnostics.inlier_fraction, num_inliers / 100.0);
  }
}

// One camera at the identity pose observing one point at `xyz` with its
// 2D point 0.
Reconstruction OneViewModel(const Camera& camera, const Eigen::Vector3d& xyz) {
  Reconstruction model;
  model.AddCamera(camera);
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, camera.camera_id));
  model.AddRig(rig);
  Frame frame;
  frame.SetFrameId(1);
  frame.SetRigId(1);
  frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, camera.camera_id), 1));
  // The camera is the rig's reference sensor, so the identity rig pose is also the camera pose and
  // `xyz` can be read as camera coordinates.
  frame.SetRigFromWorld(Rigid3d());
  model.AddFrame(frame);
  Image image;
  image.SetImageId(1);
  image.SetCameraId(camera.camera_id);
  image.SetFrameId(1);
  image.SetName("one");
  // Keypoint 1 stays without a 3D point; the track added below uses index 0 alone.
  image.SetPoints2D(std::vector<Eigen::Vector2d>(2, Eigen::Vector2d::Zero()));
  model.AddImage(image);
  model.RegisterFrame(1);
  Track track;
  track.AddElement(1, 0);
  model.AddPoint3D(xyz, track);
  return model;
}

TEST(Sim3ThresholdTest, PixelToleranceAtThePointsRange) {
  const HsfmMergeOptions options;
  struct Case {
    const char* name;
    Camera camera;
    Eigen::Vector3d xyz;
    double threshold;
  };
  // The pinhole case scales with depth: 8 px * 100 / 2000 = 0.4, while the full distance of about
  // 100.02 would miss the tolerance. The sphere case scales with distance: (30, 0, 40) lies 50
  // away, not 40, and the focal length is replaced by the pixels per radian, width / 2 pi.
  const std::vector<Case> cases = {
      {"perspective", Camera::CreateFromModelId(1, CameraModelId::kPinhole, 2000, 3000, 2000),
       Eigen::Vector3d(1, 2, 100), 0.4},
      {"sphere", Camera::CreateFromModelId(1, CameraModelId::kSphereCamera, 1, 4000, 2000),
       Eigen::Vector3d(30, 0, 40), 10.0 * 50 / (4000 / (2 * std::numbers::pi))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reconstruction target = OneViewModel(c.camera, c.xyz);
    // The source point is twice as far away, so a threshold taken from the source would come out
    // doubled, 0.8 instead of 0.4 in the first case.
    const Reconstruction source = OneViewModel(c.camera, 2 * c.xyz);
    const Sim3PointPairs pairs = CollectSim3PointPairs(source, target, {{1, 0}}, options);
    ASSERT_EQ(pairs.thresholds.size(), 1u);
    EXPECT_NEAR(pairs.thresholds[0], c.threshold, 1e-9);
    EXPECT_NEAR(Sim3RansacThreshold(pairs.thresholds, target, options), c.threshold, 1e-9);
  }
  // 4000 px around the full circle are about 636.6 px per radian, so 10 px at distance 50 span
  // about 0.785.
  EXPECT_NEAR(10.0 * 50 / (4000 / (2 * std::numbers::pi)), 0.785, 1e-3);

  // A point behind the camera gives no threshold; one image spans no
  // extent, so the floor of the fallback applies.
  const Camera camera = Camera::CreateFromModelId(1, CameraModelId::kPinhole, 2000, 3000, 2000);
  const Reconstruction behind = OneViewModel(camera, Eigen::Vector3d(0, 0, -5));
  const Sim3PointPairs pairs = CollectSim3PointPairs(behind, behind, {{1, 0}}, options);
  // The pair itself is kept; it merely adds no threshold, so the two lists can differ in length.
  EXPECT_EQ(pairs.src.size(), 1u);
  EXPECT_TRUE(pairs.thresholds.empty());
  EXPECT_NEAR(Sim3RansacThreshold(pairs.thresholds, behind, options), 0.00015, 1e-12);
}

TEST(Sim3PointPairsTest, OnePairPerPointPairAndTwoPairsAreTooFew) {
  // Two shared images each seeing two points: four common observations,
  // two distinct point pairs.
  const Reconstruction truth = [] {
    MapperSceneOptions options;
    options.num_frames = 6;
    options.num_points = 200;
    return MakeMapperScene(options).truth;
  }();
  Reconstruction model;
  const std::vector<frame_t> frames = test::FrameRange(truth, 0, 1);
  for (const frame_t frame_id : frames) {
    for (const image_t image_id : truth.Frame(frame_id).ImageIds()) {
      EnsureImageInTarget(image_id, truth, &model);
    }
  }
  int added = 0;
  for (const auto& [point3D_id, point3D] : truth.Points3D()) {
    Track track;
    for (const TrackElement& element : point3D.track.Elements()) {
      // Tracks are cut down to the images copied above, since the model must not refer to images
      // it lacks.
      if (model.ExistsImage(element.image_id)) track.AddElement(element);
    }
    // A length of 2 means one keypoint in each of the two images, so two such points give the four
    // observations asserted below.
    if (track.Length() != 2) continue;
    model.AddPoint3D(point3D.xyz, track);
    if (++added == 2) break;
  }
  ASSERT_EQ(added, 2);
  // Matching the model against itself makes every keypoint with a 3D point a common observation.
  const std::vector<CommonObservation> common = FindCommonObservations(model, model);
  ASSERT_EQ(common.size(), 4u);
  const HsfmMergeOptions options;
  EXPECT_EQ(CollectSim3PointPairs(model, model, common, options).src.size(), 2u);

  LogCapture log;
  Sim3d tgt_from_src;
  // Two point pairs leave the rotation about the line through them free, so no unique similarity
  // exists.
  EXPECT_FALSE(EstimateSim3FromCommonObservations(model, model, common, options, &tgt_from_src));
  EXPECT_TRUE(log.Has(google::GLOG_INFO,
                      "dorvik sim3: 4 common observation(s) reduced to 2 point pair(s), below the "
                      "3 Umeyama needs"));
}

}  // namespace
}  // namespace sfmkit
