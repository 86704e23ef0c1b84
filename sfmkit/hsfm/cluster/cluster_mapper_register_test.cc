#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "sfmkit/hsfm/cluster/cluster_mapper.h"
#include "sfmkit/hsfm/cluster/cluster_mapper_internal.h"
#include "sfmkit/hsfm/cluster/cluster_mapper_test_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testutil::LogCapture;
using testutil::ThrownMessage;

MapperSceneOptions StripOptions(int num_frames) {
  MapperSceneOptions options;
  options.layout = MapperSceneLayout::kStrips;
  options.num_frames = num_frames;
  options.num_strips = 3;
  options.num_points = 2000;
  return options;
}

// Mean reprojection error of the observations of the frame's images.
double MeanFrameReprojectionError(const Reconstruction& model, frame_t frame_id) {
  double sum = 0;
  size_t count = 0;
  for (const image_t image_id : model.Frame(frame_id).ImageIds()) {
    const Image& image = model.Image(image_id);
    const Camera& camera = *image.CameraPtr();
    const Rigid3d cam_from_world = image.CamFromWorld();
    for (const Point2D& point2D : image.Points2D()) {
      if (!point2D.HasPoint3D()) continue;
      const auto pixel = camera.ImgFromCam(cam_from_world * model.Point3D(point2D.point3D_id).xyz);
      if (!pixel) return std::numeric_limits<double>::infinity();
      sum += (*pixel - point2D.xy).norm();
      ++count;
    }
  }
  return count == 0 ? std::numeric_limits<double>::infinity() : sum / count;
}

// Tries the ranked images in order until one registers; the registered
// frame's images are triangulated. Returns the registered image or
// kInvalidImageId.
image_t RegisterNext(ClusterMapperTestScene& ground, const ClusterMapper::Options& options,
                     FrameRegistrationResult* result) {
  for (const image_t image_id : ground.mapper.RankNextImages(options)) {
    *result = ground.mapper.RegisterNextFrame(options, image_id);
    if (result->success) {
      ground.TriangulateFrameOf(image_id);
      return image_id;
    }
  }
  return kInvalidImageId;
}

// From the initial pair on, one registration after another takes in every
// frame of a 30-frame strip cluster, each with a small reprojection error.
// The observations a registration binds continue existing points, which the
// triangulator then lists as modified; the observation invariant holds.
TEST(ClusterMapperRegisterTest, RegistersEveryFrameOfAStripCluster) {
  ClusterMapperTestScene ground(StripOptions(30));
  ground.mapper.check_observation_invariant = true;
  ASSERT_TRUE(ground.StartModel());
  const ClusterMapper::Options options;
  Reconstruction& model = *ground.model;
  while (model.NumRegFrames() < model.NumFrames()) {
    ground.mapper.triangulator()->ClearModifiedPoints3D();
    const size_t num_points3D = model.NumPoints3D();
    FrameRegistrationResult result;
    image_t image_id = kInvalidImageId;
    for (const image_t candidate : ground.mapper.RankNextImages(options)) {
      result = ground.mapper.RegisterNextFrame(options, candidate);
      if (result.success) {
        image_id = candidate;
        break;
      }
    }
    ASSERT_NE(image_id, kInvalidImageId) << model.NumRegFrames() << " frames registered";
    EXPECT_EQ(model.NumPoints3D(), num_points3D);
    const Image& image = model.Image(image_id);
    EXPECT_GE(image.NumPoints3D(), 30u);
    EXPECT_LE(image.NumPoints3D(), result.num_inliers);
    const std::unordered_set<point3D_t> modified =
        ground.mapper.triangulator()->GetModifiedPoints3D();
    for (const Point2D& point2D : image.Points2D()) {
      if (point2D.HasPoint3D()) {
        EXPECT_EQ(modified.count(point2D.point3D_id), 1u);
      }
    }
    ground.TriangulateFrameOf(image_id);
    EXPECT_EQ(result.reason, RegistrationFailureReason::NONE);
    EXPECT_GE(result.num_visible_points3D, 30u);
    EXPECT_GE(result.num_2d3d_corrs, result.num_inliers);
    EXPECT_GE(result.num_inliers, 30u);
    // No bundle adjustment runs here, so the error grows along the strips.
    EXPECT_LT(MeanFrameReprojectionError(model, model.Image(image_id).FrameId()), 4.0);
  }
  EXPECT_EQ(model.NumRegFrames(), 30u);
  EXPECT_EQ(ground.mapper.reg_frames_per_rig.at(1), 30u);
  EXPECT_EQ(ground.mapper.reg_images_per_camera.at(1), 30u);
  EXPECT_TRUE(ground.mapper.RankNextImages(options).empty());
}

// A two-camera rig frame registers as a whole by the rig path (which counts
// no visible points); with an implausible camera in the frame the given image
// alone registers it. Exact keypoints keep the initial pair's metric scale
// exact, so that the rig's own baseline fits the model.
TEST(ClusterMapperRegisterTest, RigFrameTakesTheRigPathUnlessACameraIsBogus) {
  MapperSceneOptions scene_options = StripOptions(8);
  scene_options.num_strips = 2;
  scene_options.two_camera_rig = true;
  scene_options.pixel_noise = 0;
  ClusterMapperTestScene ground(scene_options);
  ASSERT_TRUE(ground.StartModel());
  Reconstruction& model = *ground.model;
  ClusterMapper& mapper = ground.mapper;
  const ClusterMapper::Options options;

  FrameRegistrationResult result;
  const image_t image_id = RegisterNext(ground, options, &result);
  ASSERT_NE(image_id, kInvalidImageId);
  EXPECT_EQ(result.num_visible_points3D, 0u);
  EXPECT_GE(result.num_inliers, 30u);
  const Frame& frame = *model.Image(image_id).FramePtr();
  EXPECT_TRUE(model.IsFrameRegistered(frame.FrameId()));
  for (const image_t frame_image_id : frame.ImageIds()) {
    EXPECT_EQ(mapper.reg_trials_per_image.at(frame_image_id), 1u);
    EXPECT_GT(model.Image(frame_image_id).NumPoints3D(), 30u);
  }
  EXPECT_LT(MeanFrameReprojectionError(model, frame.FrameId()), 0.1);
  EXPECT_EQ(mapper.reg_frames_per_rig.at(1), 3u);
  EXPECT_EQ(mapper.reg_images_per_camera.at(2), 3u);

  // Camera 2 (the second sensor) turns implausible: the reference image of
  // the next frame registers alone and the frame's pose is its camera's.
  model.Camera(2).params[0] = 1e6;
  image_t ref_image_id = kInvalidImageId;
  for (const image_t candidate : mapper.RankNextImages(options)) {
    if (model.Image(candidate).CameraId() == 1) {
      ref_image_id = candidate;
      break;
    }
  }
  ASSERT_NE(ref_image_id, kInvalidImageId);
  result = mapper.RegisterNextFrame(options, ref_image_id);
  ASSERT_TRUE(result.success);
  EXPECT_GT(result.num_visible_points3D, 0u);
  const Frame& single = *model.Image(ref_image_id).FramePtr();
  const Rigid3d cam_from_world = model.Image(ref_image_id).CamFromWorld();
  EXPECT_LT(single.RigFromWorld().rotation.angularDistance(cam_from_world.rotation), 1e-12);
  for (const image_t frame_image_id : single.ImageIds()) {
    const auto trials = mapper.reg_trials_per_image.find(frame_image_id);
    EXPECT_EQ(trials == mapper.reg_trials_per_image.end() ? 0u : trials->second,
              frame_image_id == ref_image_id ? 1u : 0u);
  }
  EXPECT_LT(MeanFrameReprojectionError(model, single.FrameId()), 0.1);
}

// On keypoints with 0.5 px noise the rig frames that follow the initial pair
// register by the rig path with the initial pair's metric scale: the strip
// scene's rig baseline lies along the flight line, where the pairs across
// two frames hardly fix the scale (it came out 12 % short and the next frames
// reprojected at 5 to 6 px). Without a bundle adjustment the frames still
// carry the initial points' triangulation noise: they reproject at about
// 1.2 px, their rotations within a tenth of a degree and their distances to
// the first image within one percent. The keypoint noise alone would give a
// mean of 0.63 px (0.5 px per axis); the observations' median is 0.75 px,
// and the mean is pulled up by a tail of points the initial pair
// triangulated poorly (a tenth of them beyond 2.5 px), which no pose fitted
// to those points can remove: 1 px needs the adjustment.
TEST(ClusterMapperRegisterTest, NoisyRigFramesKeepTheInitialPairsMetricScale) {
  MapperSceneOptions scene_options = StripOptions(8);
  scene_options.num_strips = 2;
  scene_options.two_camera_rig = true;
  scene_options.pixel_noise = 0.5;
  ClusterMapperTestScene ground(scene_options);
  ASSERT_TRUE(ground.StartModel());
  const ClusterMapper::Options options;
  const image_t first_image_id = *ground.model->Frame(*ground.model->RegFrameIds().begin())
                                      .ImageIds()
                                      .begin();
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    FrameRegistrationResult result;
    const image_t image_id = RegisterNext(ground, options, &result);
    ASSERT_NE(image_id, kInvalidImageId);
    const frame_t frame_id = ground.model->Image(image_id).FrameId();
    EXPECT_EQ(ground.model->Frame(frame_id).DataIds().size(), 2u);
    EXPECT_LT(MeanFrameReprojectionError(*ground.model, frame_id), 1.5);
    const Rigid3d estimate = ground.model->Image(image_id).CamFromWorld() *
                             Inverse(ground.model->Image(first_image_id).CamFromWorld());
    const Rigid3d truth = ground.TrueCam2FromCam1(first_image_id, image_id);
    EXPECT_LT(estimate.rotation.angularDistance(truth.rotation), 0.1 * M_PI / 180);
    EXPECT_NEAR(estimate.translation.norm() / truth.translation.norm(), 1.0, 0.01);
  }
}

// A rig whose second camera has no known pose fails the registration with
// its reason instead of throwing; every image of the frame used an attempt.
TEST(ClusterMapperRegisterTest, UnknownSensorPoseIsAFailedRegistration) {
  MapperSceneOptions scene_options = StripOptions(6);
  scene_options.num_strips = 2;
  scene_options.two_camera_rig = true;
  ClusterMapperTestScene ground(scene_options);
  ASSERT_TRUE(ground.StartModel());
  Reconstruction& model = *ground.model;
  const ClusterMapper::Options options;
  const std::vector<image_t> ranked = ground.mapper.RankNextImages(options);
  ASSERT_FALSE(ranked.empty());
  model.Rig(1).SensorFromRig(sensor_t(SensorType::CAMERA, 2)).reset();

  LogCapture log;
  const FrameRegistrationResult result = ground.mapper.RegisterNextFrame(options, ranked.front());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.reason, RegistrationFailureReason::UNKNOWN_SENSOR_FROM_RIG);
  EXPECT_EQ(RegistrationFailureReasonToString(result.reason), "UNKNOWN_SENSOR_FROM_RIG");
  EXPECT_THAT(log.Warnings(), Contains(HasSubstr("rig 1 has no sensor_from_rig pose")));
  EXPECT_EQ(model.NumRegFrames(), 2u);
  const Frame& frame = *model.Image(ranked.front()).FramePtr();
  EXPECT_FALSE(frame.HasPose());
  for (const image_t image_id : frame.ImageIds()) {
    EXPECT_EQ(ground.mapper.reg_trials_per_image.at(image_id), 1u);
  }
}

// Each failed test of a registration gives its reason, the counts reached so
// far, one more attempt for the image and no other change.
TEST(ClusterMapperRegisterTest, FailureReasons) {
  struct Case {
    const char* name;
    // Breaks the model or the options after the initial pair.
    std::function<void(ClusterMapperTestScene&, image_t, ClusterMapper::Options&)> spoil;
    RegistrationFailureReason reason;
    bool reaches_corrs;
    bool reaches_inliers;
  };
  const Case cases[] = {
      {"too few visible points",
       [](ClusterMapperTestScene& ground, image_t image_id, ClusterMapper::Options& options) {
         options.abs_pose_min_num_inliers =
             static_cast<int>(ground.mapper.obs_manager()->NumVisiblePoints3D(image_id)) + 1;
       },
       RegistrationFailureReason::INSUFFICIENT_VISIBLE_POINTS, false, false},
      // The registered images' camera turns implausible, so its points do
      // not count as correspondences.
      {"too few correspondences",
       [](ClusterMapperTestScene& ground, image_t, ClusterMapper::Options&) {
         ground.model->Camera(1).params[0] = 1e6;
       },
       RegistrationFailureReason::INSUFFICIENT_2D3D_CORRS, false, false},
      {"no pose",
       [](ClusterMapperTestScene& ground, image_t, ClusterMapper::Options&) {
         for (auto& [point3D_id, point3D] : ground.model->Points3D()) {
           point3D.xyz = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
         }
       },
       RegistrationFailureReason::RANSAC_FAILED, true, false},
      // Most points move far away: the pose explains too few of them.
      {"too few inliers",
       [](ClusterMapperTestScene& ground, image_t image_id, ClusterMapper::Options& options) {
         size_t i = 0;
         for (auto& [point3D_id, point3D] : ground.model->Points3D()) {
           if (i++ % 4 != 0) point3D.xyz += Eigen::Vector3d(3.0 * (i % 7), 2.0, -1.0);
         }
         options.abs_pose_min_num_inliers =
             static_cast<int>(ground.mapper.obs_manager()->NumVisiblePoints3D(image_id) / 2);
       },
       RegistrationFailureReason::INSUFFICIENT_INLIERS_AFTER_RANSAC, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterMapperTestScene ground(StripOptions(9));
    ASSERT_TRUE(ground.StartModel());
    ClusterMapper::Options options;
    const std::vector<image_t> ranked = ground.mapper.RankNextImages(options);
    ASSERT_FALSE(ranked.empty());
    const image_t image_id = ranked.front();
    c.spoil(ground, image_id, options);
    const size_t num_points3D = ground.model->NumPoints3D();

    const FrameRegistrationResult result = ground.mapper.RegisterNextFrame(options, image_id);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(RegistrationFailureReasonToString(result.reason),
              RegistrationFailureReasonToString(c.reason));
    EXPECT_GT(result.num_visible_points3D, 0u);
    EXPECT_EQ(result.num_2d3d_corrs > 0, c.reaches_corrs);
    EXPECT_EQ(result.num_inliers > 0, c.reaches_inliers);
    EXPECT_EQ(ground.mapper.reg_trials_per_image.at(image_id), 1u);
    EXPECT_EQ(ground.model->NumRegFrames(), 2u);
    EXPECT_FALSE(ground.model->Image(image_id).FramePtr()->HasPose());
    EXPECT_EQ(ground.model->Image(image_id).NumPoints3D(), 0u);
    EXPECT_EQ(ground.model->NumPoints3D(), num_points3D);
  }
}

TEST(ClusterMapperRegisterTest, RankingBucketsAndTrials) {
  ClusterMapperTestScene ground(StripOptions(9));
  ASSERT_TRUE(ground.StartModel());
  ClusterMapper& mapper = ground.mapper;
  const ObservationManager& obs = *mapper.obs_manager();
  ClusterMapper::Options options;

  // Each kind orders by its rank, ties by the smaller id.
  struct KindCase {
    NextFrameRanking kind;
    std::function<float(image_t)> rank;
  };
  const KindCase kinds[] = {
      {NextFrameRanking::kVisiblePoints,
       [&](image_t id) { return static_cast<float>(obs.NumVisiblePoints3D(id)); }},
      {NextFrameRanking::kVisiblePointsRatio,
       [&](image_t id) {
         return static_cast<float>(obs.NumVisiblePoints3D(id)) /
                static_cast<float>(obs.NumObservations(id));
       }},
      {NextFrameRanking::kVisibilityScore,
       [&](image_t id) { return static_cast<float>(obs.VisibilityScore(id)); }},
  };
  for (const KindCase& k : kinds) {
    options.next_frame_ranking = static_cast<int32_t>(k.kind);
    const std::vector<image_t> ranked = mapper.RankNextImages(options);
    ASSERT_GE(ranked.size(), 3u);
    for (size_t i = 1; i < ranked.size(); ++i) {
      const float previous = k.rank(ranked[i - 1]);
      const float current = k.rank(ranked[i]);
      EXPECT_TRUE(previous > current || (previous == current && ranked[i - 1] < ranked[i]))
          << "kind " << options.next_frame_ranking << " at " << i;
    }
  }
  options.next_frame_ranking = 2;

  // A tried image and a filtered frame's image go behind the others.
  const std::vector<image_t> ranked = mapper.RankNextImages(options);
  const image_t tried = ranked[0];
  const image_t filtered = ranked[1];
  mapper.reg_trials_per_image[tried] = 1;
  mapper.filtered_frame_ids.insert(ground.model->Image(filtered).FrameId());
  std::vector<image_t> expected(ranked.begin() + 2, ranked.end());
  expected.push_back(tried);
  expected.push_back(filtered);
  EXPECT_EQ(mapper.RankNextImages(options), expected);

  // max_reg_trials attempts end an image's ranking in this reconstruction.
  mapper.reg_trials_per_image[tried] = 3;
  expected.erase(expected.end() - 2);
  EXPECT_EQ(mapper.RankNextImages(options), expected);

  // Too few visible points everywhere: nothing to rank.
  options.abs_pose_min_num_inliers = 100000;
  EXPECT_TRUE(mapper.RankNextImages(options).empty());

  // A fresh reconstruction starts the attempts again.
  mapper.EndReconstruction(/*prune=*/false);
  ground.Begin();
  EXPECT_TRUE(mapper.reg_trials_per_image.empty());
}

TEST(ClusterMapperRegisterTest, Preconditions) {
  ClusterMapperTestScene ground(StripOptions(6));
  ClusterMapper& mapper = ground.mapper;
  ClusterMapper::Options options;
  EXPECT_EQ(ThrownMessage([&] { mapper.RegisterNextFrame(options, 1); }),
            "Check failed: reconstruction_->NumRegFrames() > 0 ");
  ASSERT_TRUE(ground.StartModel());
  // An unknown ranking kind is an option failure, not a failure during
  // ranking.
  options.next_frame_ranking = 3;
  EXPECT_EQ(ThrownMessage([&] { mapper.RankNextImages(options); }),
            "Check failed: options.Check() ");
  EXPECT_EQ(ThrownMessage([&] { mapper.RegisterNextFrame(options, 3); }),
            "Check failed: options.Check() ");
  options.next_frame_ranking = 0;
  // A single-sensor frame has no rig path.
  EXPECT_EQ(ThrownMessage([&] { mapper.RegisterNextRigFrame(options, 3); }),
            "Check failed: frame.RigPtr()->NumSensors() > 1 ");
  mapper.EndReconstruction(/*prune=*/false);
  EXPECT_EQ(ThrownMessage([&] { mapper.RankNextImages(options); }),
            "'obs_manager_' Must be non NULL");
  EXPECT_EQ(ThrownMessage([&] { mapper.RegisterNextFrame(options, 3); }),
            "'reconstruction_' Must be non NULL");
}

// A sphere camera's pixel threshold becomes an angle: its longer side spans
// a full turn.
TEST(ClusterMapperRegisterTest, SphereThresholdIsAnAngle) {
  const Camera sphere = Camera::CreateFromModelId(1, CameraModelId::kSphereCamera, 1, 4000, 2000);
  EXPECT_NEAR(cluster_mapper_internal::SphereAngleFromPixels(sphere, 12), 0.018850, 1e-6);
}

TEST(ClusterMapperRegisterTest, ReasonNames) {
  struct Case {
    RegistrationFailureReason reason;
    const char* name;
  };
  const Case cases[] = {
      {RegistrationFailureReason::NONE, "NONE"},
      {RegistrationFailureReason::INSUFFICIENT_VISIBLE_POINTS, "INSUFFICIENT_VISIBLE_POINTS"},
      {RegistrationFailureReason::INSUFFICIENT_2D3D_CORRS, "INSUFFICIENT_2D3D_CORRS"},
      {RegistrationFailureReason::RANSAC_FAILED, "RANSAC_FAILED"},
      {RegistrationFailureReason::INSUFFICIENT_INLIERS_AFTER_RANSAC,
       "INSUFFICIENT_INLIERS_AFTER_RANSAC"},
      {RegistrationFailureReason::REFINEMENT_FAILED, "REFINEMENT_FAILED"},
      {RegistrationFailureReason::UNKNOWN_SENSOR_FROM_RIG, "UNKNOWN_SENSOR_FROM_RIG"},
      {static_cast<RegistrationFailureReason>(42), "UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_EQ(RegistrationFailureReasonToString(c.reason), c.name);
}

}  // namespace
}  // namespace sfmkit
