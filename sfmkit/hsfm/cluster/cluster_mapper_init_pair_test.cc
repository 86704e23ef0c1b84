#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sfmkit/hsfm/cluster/cluster_mapper.h"
#include "sfmkit/hsfm/cluster/cluster_mapper_internal.h"
#include "sfmkit/hsfm/cluster/cluster_mapper_test_scene.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testutil::LogCapture;
using testutil::ThrownMessage;

constexpr double kRadToDeg = 57.29577951308232;

double RotationErrorDeg(const Rigid3d& a, const Rigid3d& b) {
  return a.rotation.angularDistance(b.rotation) * kRadToDeg;
}

double DirectionErrorDeg(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::acos(std::clamp(a.normalized().dot(b.normalized()), -1.0, 1.0)) * kRadToDeg;
}

MapperSceneOptions StripOptions() {
  MapperSceneOptions options;
  options.layout = MapperSceneLayout::kStrips;
  options.num_frames = 12;
  options.num_strips = 2;
  options.num_points = 1500;
  return options;
}

std::string FoundLine(image_t id1, image_t id2, uint64_t tried, uint64_t skipped) {
  return "dorvik: found initial pair (#" + std::to_string(id1) + ", #" + std::to_string(id2) +
         ") after " + std::to_string(tried) + " pairs (" + std::to_string(skipped) + " skipped)";
}

// The strip scene gives an initial pair whose relative pose is the truth's
// up to the scale of the translation, and registering it poses both frames.
TEST(ClusterMapperInitPairTest, FindsAndRegistersThePairOfAStripScene) {
  ClusterMapperTestScene ground(StripOptions());
  ClusterMapper& mapper = ground.mapper;
  const ClusterMapper::Options options;

  LogCapture log;
  image_t image_id1 = kInvalidImageId;
  image_t image_id2 = kInvalidImageId;
  Rigid3d cam2_from_cam1;
  ASSERT_TRUE(mapper.FindInitialPair(options, &image_id1, &image_id2, &cam2_from_cam1));
  EXPECT_NE(image_id1, image_id2);
  EXPECT_THAT(log.Messages(), Contains(FoundLine(image_id1, image_id2, mapper.init_pairs_tried,
                                                 mapper.init_pairs_skipped)));
  EXPECT_EQ(mapper.init_pairs_skipped, 0u);
  EXPECT_EQ(mapper.tried_init_pairs.size(), mapper.init_pairs_tried);

  const Rigid3d truth = ground.TrueCam2FromCam1(image_id1, image_id2);
  EXPECT_LT(RotationErrorDeg(cam2_from_cam1, truth), 0.5);
  EXPECT_NEAR(cam2_from_cam1.translation.norm(), 1.0, 1e-9);
  EXPECT_LT(DirectionErrorDeg(cam2_from_cam1.translation, truth.translation), 2.0);

  mapper.RegisterInitialPair(options, image_id1, image_id2, cam2_from_cam1);
  const Reconstruction& model = *ground.model;
  EXPECT_EQ(model.NumRegFrames(), 2u);
  EXPECT_EQ(model.NumPoints3D(), 0u);
  EXPECT_EQ(mapper.reg_frames_per_rig.at(1), 2u);
  EXPECT_EQ(mapper.reg_images_per_camera.at(1), 2u);
  EXPECT_EQ(mapper.init_trials_per_image.at(image_id1), 1u);
  EXPECT_EQ(mapper.reg_trials_per_image.at(image_id2), 1u);
  const Rigid3d cam1_from_world = model.Image(image_id1).CamFromWorld();
  EXPECT_LT(cam1_from_world.rotation.angularDistance(Eigen::Quaterniond::Identity()), 1e-12);
  EXPECT_LT(cam1_from_world.translation.norm(), 1e-12);
  const Rigid3d cam2_from_world = model.Image(image_id2).CamFromWorld();
  EXPECT_LT(RotationErrorDeg(cam2_from_world, cam2_from_cam1), 1e-9);

  // Registered frames are no candidates; a second registration is refused.
  for (const image_t image_id : mapper.RankFirstInitialImages(options)) {
    EXPECT_NE(image_id, image_id1);
    EXPECT_NE(image_id, image_id2);
  }
  EXPECT_EQ(
      ThrownMessage([&] { mapper.RegisterInitialPair(options, image_id1, image_id2, Rigid3d()); }),
      "Check failed: reconstruction_->NumRegFrames() == 0 ");
}

// Within one relaxation step every pair is estimated once, also across a
// rebuilt model; after the worker's reset the same pair is found again.
TEST(ClusterMapperInitPairTest, TriedPairsAreSkippedUntilTheStateIsReset) {
  ClusterMapperTestScene ground(StripOptions());
  ClusterMapper& mapper = ground.mapper;
  const ClusterMapper::Options options;
  image_t first_id1 = kInvalidImageId;
  image_t first_id2 = kInvalidImageId;
  Rigid3d pose;
  ASSERT_TRUE(mapper.FindInitialPair(options, &first_id1, &first_id2, &pose));
  const uint64_t tried = mapper.init_pairs_tried;

  mapper.EndReconstruction(/*prune=*/false);
  ground.Begin();
  image_t image_id1 = kInvalidImageId;
  image_t image_id2 = kInvalidImageId;
  ASSERT_TRUE(mapper.FindInitialPair(options, &image_id1, &image_id2, &pose));
  // The first search's pairs, its accepted one included, are only skipped.
  EXPECT_EQ(mapper.init_pairs_skipped, tried);
  EXPECT_NE(ImagePairToPairId(image_id1, image_id2), ImagePairToPairId(first_id1, first_id2));

  mapper.tried_init_pairs.clear();
  mapper.init_trials_per_image.clear();
  mapper.init_pairs_tried = 0;
  mapper.init_pairs_skipped = 0;
  image_id1 = kInvalidImageId;
  ASSERT_TRUE(mapper.FindInitialPair(options, &image_id1, &image_id2, &pose));
  EXPECT_EQ(image_id1, first_id1);
  EXPECT_EQ(image_id2, first_id2);
  EXPECT_EQ(mapper.init_pairs_tried, tried);
}

TEST(ClusterMapperInitPairTest, GivenFirstImageAndFailedSearch) {
  ClusterMapperTestScene ground(StripOptions());
  ClusterMapper& mapper = ground.mapper;
  ClusterMapper::Options options;
  Rigid3d pose;

  // A first image the model lacks: false at once, nothing touched.
  image_t image_id1 = 999;
  image_t image_id2 = 5;
  EXPECT_FALSE(mapper.FindInitialPair(options, &image_id1, &image_id2, &pose));
  EXPECT_EQ(image_id1, 999u);
  EXPECT_EQ(image_id2, 5u);
  EXPECT_EQ(mapper.init_pairs_tried, 0u);

  // A given first image is the only one tried.
  image_id1 = 3;
  ASSERT_TRUE(mapper.FindInitialPair(options, &image_id1, &image_id2, &pose));
  EXPECT_EQ(image_id1, 3u);

  // Nothing passes a 60 degree angle: both ids invalid and the summary line.
  options.init_min_tri_angle = 60;
  mapper.tried_init_pairs.clear();
  mapper.init_pairs_tried = 0;
  mapper.init_pairs_skipped = 0;
  LogCapture log;
  image_id1 = kInvalidImageId;
  EXPECT_FALSE(mapper.FindInitialPair(options, &image_id1, &image_id2, &pose));
  EXPECT_EQ(image_id1, kInvalidImageId);
  EXPECT_EQ(image_id2, kInvalidImageId);
  EXPECT_GT(mapper.init_pairs_tried, 0u);
  EXPECT_THAT(log.Messages(),
              Contains("dorvik: no suitable initial pair after " +
                       std::to_string(mapper.init_pairs_tried) + " pairs (" +
                       std::to_string(mapper.init_pairs_skipped) + " skipped)"));

  options.init_min_num_inliers = 0;
  EXPECT_EQ(ThrownMessage([&] { mapper.FindInitialPair(options, &image_id1, &image_id2, &pose); }),
            "Check failed: options.Check() ");
}

// Prior-focal cameras first, then more correspondences into the cluster,
// then smaller ids; second images are cluster images sharing enough
// correspondences with the first and never its frame.
TEST(ClusterMapperInitPairTest, CandidateOrder) {
  MapperSceneOptions scene_options = StripOptions();
  scene_options.num_cameras = 2;
  ClusterMapperTestScene ground(scene_options);
  // A cluster of 8 of the 12 frames: matches into the other 4 do not count.
  ground.mapper.EndReconstruction(/*prune=*/false);
  ground.Begin({1, 2, 3, 4, 5, 6, 7, 8});
  ground.model->Camera(1).has_prior_focal_length = false;
  const ClusterMapper& mapper = ground.mapper;
  ClusterMapper::Options options;
  const std::vector<image_t> first = mapper.RankFirstInitialImages(options);
  ASSERT_EQ(first.size(), ground.model->NumImages());
  const CorrespondenceGraph& graph = *ground.cache->CorrespondenceGraph();
  for (const image_t image_id : first) {
    uint32_t in_cluster = 0;
    for (point2D_t idx = 0; idx < ground.model->Image(image_id).NumPoints2D(); ++idx) {
      for (const auto& corr : graph.FindCorrespondences(image_id, idx)) {
        in_cluster += ground.model->ExistsImage(corr.image_id) ? 1 : 0;
      }
    }
    EXPECT_EQ(mapper.obs_manager()->NumCorrespondences(image_id), in_cluster);
  }
  auto key = [&](image_t image_id) {
    const Image& image = ground.model->Image(image_id);
    const auto count = static_cast<int64_t>(mapper.obs_manager()->NumCorrespondences(image_id));
    return std::make_tuple(!image.CameraPtr()->has_prior_focal_length, -count, image_id);
  };
  for (size_t i = 1; i < first.size(); ++i) EXPECT_LT(key(first[i - 1]), key(first[i]));
  EXPECT_EQ(ground.model->Image(first.front()).CameraId(), 2u);

  options.init_min_num_inliers = 1;
  const std::vector<image_t> second = mapper.RankSecondInitialImages(options, first.front());
  ASSERT_FALSE(second.empty());
  auto second_key = [&](image_t image_id) {
    const Image& image = ground.model->Image(image_id);
    return std::make_tuple(
        !image.CameraPtr()->has_prior_focal_length,
        -static_cast<int64_t>(graph.NumCorrespondencesBetweenImages(first.front(), image_id)),
        image_id);
  };
  for (size_t i = 1; i < second.size(); ++i) {
    EXPECT_LT(second_key(second[i - 1]), second_key(second[i]));
  }
  for (const image_t image_id : second) {
    EXPECT_TRUE(ground.model->ExistsImage(image_id));
    EXPECT_NE(ground.model->Image(image_id).FrameId(),
              ground.model->Image(first.front()).FrameId());
  }

  // An image that served init_max_reg_trials initial registrations is no
  // first candidate any more.
  ground.mapper.init_trials_per_image[first.front()] = 2;
  const std::vector<image_t> after = mapper.RankFirstInitialImages(options);
  EXPECT_EQ(after.size(), first.size() - 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), first.front()), 0);
}

// The bounds of the angle tests are exclusive.
TEST(ClusterMapperInitPairTest, AngleTestBounds) {
  const Camera camera =
      Camera::CreateFromModelId(1, CameraModelId::kSimplePinhole, 1000, 1000, 750);
  const Image image;
  const ClusterMapper::Options options;
  const double threshold = options.init_min_tri_angle * cluster_mapper_internal::kDegToRad;
  auto geometry = [](double z, double tri_angle) {
    TwoViewGeometry g;
    g.cam2_from_cam1.translation = Eigen::Vector3d(std::sqrt(1 - z * z), 0, z);
    g.tri_angle = tri_angle;
    return g;
  };
  struct Case {
    const char* name;
    double z;
    double tri_angle;
    bool accepted;
  };
  const double above = std::nextafter(threshold, 1.0);
  const Case cases[] = {
      {"plain", 0.5, 0.5, true},
      {"forward motion at the bound", 0.95, 0.5, false},
      {"backward motion at the bound", -0.95, 0.5, false},
      {"forward motion just below", std::nextafter(0.95, 0.0), 0.5, true},
      {"angle at the threshold", 0.5, threshold, false},
      {"angle just above", 0.5, above, true},
  };
  for (const Case& c : cases) {
    const TwoViewGeometry g = geometry(c.z, c.tri_angle);
    using cluster_mapper_internal::PassesInitialPairAngleTests;
    EXPECT_EQ(PassesInitialPairAngleTests(options, camera, image, camera, image, g), c.accepted)
        << c.name;
  }
}

// Two sphere cameras count the matches of enough parallax, a parallax equal
// to the threshold included, and take no forward-motion test.
TEST(ClusterMapperInitPairTest, SphericalParallax) {
  const Camera sphere = Camera::CreateFromModelId(1, CameraModelId::kSphereCamera, 1, 4000, 2000);
  // Image 1 keypoints at the centre (bearing +z); image 2 keypoints on the
  // equator at given longitudes, so each match's parallax is its longitude.
  auto pixel_at = [&](double longitude) {
    return *sphere.ImgFromCam(Eigen::Vector3d(longitude / (2 * M_PI), 0, 1));
  };
  Image image1;
  image1.SetPoints2D(std::vector<Eigen::Vector2d>(3, pixel_at(0)));
  TwoViewGeometry geometry;
  geometry.cam2_from_cam1.translation = Eigen::Vector3d(0, 0, 1);  // straight forward
  geometry.inlier_matches = {{0, 0}, {1, 1}, {2, 2}};
  struct Case {
    const char* name;
    double min_tri_angle_deg;
    std::vector<double> longitudes;
    bool accepted;
  };
  const Case cases[] = {
      {"two of three above 16 degrees", 16, {0.5, 0.3, 0.01}, true},
      {"one of three above 16 degrees", 16, {0.5, 0.2, 0.01}, false},
      // Equal bearings have parallax 0, which a threshold of 0 counts.
      {"parallax equal to the threshold", 0, {0, 0, 0}, true},
  };
  ClusterMapper::Options options;
  options.init_min_num_inliers = 2;
  for (const Case& c : cases) {
    options.init_min_tri_angle = c.min_tri_angle_deg;
    Image image2;
    std::vector<Eigen::Vector2d> points;
    for (const double longitude : c.longitudes) points.push_back(pixel_at(longitude));
    image2.SetPoints2D(points);
    EXPECT_EQ(cluster_mapper_internal::PassesInitialPairAngleTests(options, sphere, image1, sphere,
                                                                   image2, geometry),
              c.accepted)
        << c.name;
  }
  // A sphere camera paired with a perspective one takes the perspective
  // tests (here the forward motion fails them).
  const Camera pinhole =
      Camera::CreateFromModelId(2, CameraModelId::kSimplePinhole, 1000, 1000, 750);
  geometry.tri_angle = 0.5;
  EXPECT_FALSE(cluster_mapper_internal::PassesInitialPairAngleTests(options, sphere, image1,
                                                                    pinhole, image1, geometry));
}

// Frames of a two-camera rig take the rig relative pose; the composed camera
// pose is the truth, translation scale included. Exact keypoints: the metric
// scale rests on the rig's 0.3 m baseline, which keypoint noise blurs.
TEST(ClusterMapperInitPairTest, RigPairComposesTheTruePose) {
  MapperSceneOptions scene_options = StripOptions();
  scene_options.two_camera_rig = true;
  scene_options.num_frames = 8;
  scene_options.pixel_noise = 0;
  ClusterMapperTestScene ground(scene_options);
  ClusterMapper& mapper = ground.mapper;
  const ClusterMapper::Options options;
  image_t image_id1 = kInvalidImageId;
  image_t image_id2 = kInvalidImageId;
  Rigid3d cam2_from_cam1;
  ASSERT_TRUE(mapper.FindInitialPair(options, &image_id1, &image_id2, &cam2_from_cam1));
  const Rigid3d truth = ground.TrueCam2FromCam1(image_id1, image_id2);
  EXPECT_LT(RotationErrorDeg(cam2_from_cam1, truth), 0.01);
  EXPECT_LT((cam2_from_cam1.translation - truth.translation).norm(),
            1e-3 * truth.translation.norm());

  mapper.RegisterInitialPair(options, image_id1, image_id2, cam2_from_cam1);
  EXPECT_EQ(ground.model->NumRegFrames(), 2u);
  EXPECT_EQ(mapper.reg_frames_per_rig.at(1), 2u);
  EXPECT_EQ(mapper.reg_images_per_camera.at(1), 2u);
  EXPECT_EQ(mapper.reg_images_per_camera.at(2), 2u);
}

// The same on keypoints with 0.5 px noise, for a few scenes. The rotation
// rests on hundreds of pairs and comes out within a few hundredths of a
// degree; the metric scale rests on the angle (about 4.6 degrees) between
// the 3.7 m motion seen by one camera and the motion seen across the 0.3 m
// baseline, which the noise blurs by a few percent, as it does the
// direction of the translation by a few tenths of a degree.
TEST(ClusterMapperInitPairTest, NoisyRigPairHasTheTruePoseWithinTheNoise) {
  for (const uint32_t seed : {1u, 3u}) {
    SCOPED_TRACE(seed);
    MapperSceneOptions scene_options = StripOptions();
    scene_options.two_camera_rig = true;
    scene_options.num_frames = 8;
    scene_options.pixel_noise = 0.5;
    scene_options.seed = seed;
    ClusterMapperTestScene ground(scene_options);
    const ClusterMapper::Options options;
    image_t image_id1 = kInvalidImageId;
    image_t image_id2 = kInvalidImageId;
    Rigid3d cam2_from_cam1;
    ASSERT_TRUE(ground.mapper.FindInitialPair(options, &image_id1, &image_id2, &cam2_from_cam1));
    const Rigid3d truth = ground.TrueCam2FromCam1(image_id1, image_id2);
    EXPECT_LT(RotationErrorDeg(cam2_from_cam1, truth), 0.2);
    EXPECT_LT(DirectionErrorDeg(cam2_from_cam1.translation, truth.translation), 0.5);
    EXPECT_NEAR(cam2_from_cam1.translation.norm() / truth.translation.norm(), 1.0, 0.05);
  }
}

// A rig whose second camera has no known pose gives no pair (and no
// exception): every pair of its frames is rejected with a warning.
TEST(ClusterMapperInitPairTest, RigWithUnknownSensorPoseIsARejectedPair) {
  MapperSceneOptions scene_options = StripOptions();
  scene_options.two_camera_rig = true;
  scene_options.num_frames = 6;
  ClusterMapperTestScene ground(scene_options);
  ground.model->Rig(1).SensorFromRig(sensor_t(SensorType::CAMERA, 2)).reset();
  ClusterMapper& mapper = ground.mapper;
  LogCapture log;
  image_t image_id1 = kInvalidImageId;
  image_t image_id2 = kInvalidImageId;
  Rigid3d pose;
  EXPECT_FALSE(mapper.FindInitialPair(ClusterMapper::Options(), &image_id1, &image_id2, &pose));
  EXPECT_GT(mapper.init_pairs_tried, 0u);
  EXPECT_THAT(log.Warnings(),
              Contains(HasSubstr("rig 1 has no sensor_from_rig pose for its sensor (CAMERA, 2)")));
  EXPECT_EQ(ground.model->NumRegFrames(), 0u);
}

}  // namespace
}  // namespace sfmkit

