/*
 * Builds synthetic mapper scenes and checks them at each stage: the posed reconstruction itself,
 * the database written from it, the cache loaded from that database, and the comparison that
 * scores a model against the truth. Each test makes its own scene and shares no state with the
 * others. The truth serves as the reference throughout, which works because its ids count from 1
 * in the order a fresh database assigns them, so records can be looked up by the same id on both
 * sides.
 */
#include "sfmkit/testing/mapper_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

// The name ends up in the generated test's name, so it must be unique among the cases and hold
// only letters, digits or underscores.
struct LayoutCase {
  const char* name;
  MapperSceneLayout layout;
  int num_frames;
};

class MapperSceneLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Every layout gives a connected, well-observed model whose keypoints are
// the projections of its points up to the noise.
TEST_P(MapperSceneLayoutTest, KeypointsAreNoisyProjectionsOfLongEnoughTracks) {
  MapperSceneOptions options;
  options.layout = GetParam().layout;
  options.num_frames = GetParam().num_frames;
  options.pixel_noise = 0.5;
  const MapperScene scene = MakeMapperScene(options);
  const Reconstruction& truth = scene.truth;
  ASSERT_EQ(truth.NumFrames(), static_cast<size_t>(options.num_frames));
  EXPECT_EQ(truth.NumRegFrames(), truth.NumFrames());
  EXPECT_GT(truth.NumPoints3D(), 500u);
  EXPECT_GT(scene.scene_size, 5.0);

  double sum_squared = 0;
  size_t num_observations = 0;
  for (const auto& [point3D_id, point3D] : truth.Points3D()) {
    ASSERT_GE(point3D.track.Length(), 2u);
    for (const TrackElement& element : point3D.track.Elements()) {
      const Image& image = truth.Image(element.image_id);
      const auto pixel =
          truth.Camera(image.CameraId()).ImgFromCam(image.CamFromWorld() * point3D.xyz);
      // Fatal rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(pixel.has_value());
      sum_squared += (*pixel - image.Point2D(element.point2D_idx).xy).squaredNorm();
      ++num_observations;
    }
  }
  // E|noise|² = 2 sigma² over both axes.
  EXPECT_NEAR(std::sqrt(sum_squared / num_observations / 2), 0.5, 0.05);
  for (const auto& [image_id, image] : truth.Images()) {
    EXPECT_GT(image.NumPoints3D(), 100u) << image.Name();
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MapperSceneLayoutTest,
                         ::testing::Values(LayoutCase{"ring", MapperSceneLayout::kRing, 24},
                                           LayoutCase{"grid", MapperSceneLayout::kGrid, 30},
                                           LayoutCase{"strips", MapperSceneLayout::kStrips, 30},
                                           LayoutCase{"survey", MapperSceneLayout::kSurvey, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MapperSceneTest, DatabaseIdsAndPairsFollowTheTruth) {
  MapperSceneOptions options;
  options.num_frames = 12;
  options.num_cameras = 2;
  options.two_camera_rig = true;
  const MapperScene scene = MakeMapperScene(options);
  // Two reference cameras with a second sensor each give 4 cameras in 2 rigs, and 12 frames of two
  // images give 24 images. The id loops below rely on these counts.
  ASSERT_EQ(scene.truth.NumCameras(), 4u);
  ASSERT_EQ(scene.truth.NumRigs(), 2u);
  ASSERT_EQ(scene.truth.NumImages(), 24u);

  // Declared before the database, so it is destroyed after it and the directory outlives the open
  // file.
  testutil::ScratchDir dir;
  MapperSceneDatabaseOptions db_options;
  db_options.focal_scale = 1.2;
  db_options.pose_priors = true;
  db_options.prior_position_stddev = 0.1;
  db_options.outlier_ratio = 0.1;
  Database database(dir.Path("database.db"));
  WriteMapperSceneDatabase(scene, db_options, &database);

  EXPECT_EQ(database.NumImages(), 24);
  for (image_t image_id = 1; image_id <= 24; ++image_id) {
    const Image& image = scene.truth.Image(image_id);
    EXPECT_EQ(database.ReadImage(image_id).Name(), image.Name());
    EXPECT_EQ(database.ReadImage(image_id).CameraId(), image.CameraId());
    EXPECT_EQ(database.NumKeypointsForImage(image_id), image.NumPoints2D());
    const PosePrior prior = database.ReadPosePrior(image_id);
    EXPECT_EQ(prior.coordinate_system, PosePrior::CARTESIAN);
    // The noise is 0.1 m per axis, so 1 m is ten standard deviations: loose enough for any
    // plausible draw, yet tight enough to catch a prior written for a different, distant image.
    EXPECT_LT((prior.position - image.ProjectionCenter()).norm(), 1.0);
  }
  for (frame_t frame_id = 1; frame_id <= 12; ++frame_id) {
    EXPECT_EQ(database.ReadFrame(frame_id).DataIds(), scene.truth.Frame(frame_id).DataIds());
    EXPECT_EQ(database.ReadFrame(frame_id).RigId(), scene.truth.Frame(frame_id).RigId());
  }
  const Rig rig = database.ReadRig(1);
  EXPECT_EQ(rig.NumSensors(), 2u);
  const Camera camera = database.ReadCamera(1);
  // The true focal length of 1000 times focal_scale 1.2.
  EXPECT_NEAR(camera.params[0], 1200, 1e-9);
  EXPECT_EQ(camera.params[3], 0);

  // A verified pair holds its shared points plus the wrong matches.
  const TwoViewGeometry geometry = database.ReadTwoViewGeometry(1, 3);
  // Each frame takes two consecutive image ids, reference first, so images 1 and 3 are the
  // reference images of the first two frames.
  ASSERT_EQ(geometry.config, TwoViewGeometry::CALIBRATED);
  size_t num_true = 0;
  for (const FeatureMatch& match : geometry.inlier_matches) {
    const Point2D& a = scene.truth.Image(1).Point2D(match.point2D_idx1);
    const Point2D& b = scene.truth.Image(3).Point2D(match.point2D_idx2);
    // Without the HasPoint3D test, two keypoints that both lack a point could compare equal and
    // count as a true match.
    if (a.HasPoint3D() && a.point3D_id == b.point3D_id) ++num_true;
  }
  EXPECT_GE(num_true, 15u);
  // The true matches are a subset of the inliers, so the unsigned difference cannot wrap. The
  // tolerance of 1 absorbs rounding to whole matches: 57 true ones ask for 5.7 wrong ones, and 5
  // or 6 both pass.
  EXPECT_NEAR(static_cast<double>(geometry.inlier_matches.size() - num_true), 0.1 * num_true,
              1.0);
}

TEST(MapperSceneTest, CacheHoldsEveryFrameAndTheCorrespondences) {
  MapperSceneOptions options;
  options.layout = MapperSceneLayout::kGrid;
  options.num_frames = 16;
  const MapperScene scene = MakeMapperScene(options);
  MapperSceneDatabaseOptions db_options;
  db_options.pose_priors = true;
  db_options.wgs84_origin = Eigen::Vector3d(47.0, 8.0, 400.0);
  const auto cache = MakeMapperSceneCache(scene, db_options);
  EXPECT_EQ(cache->NumFrames(), 16u);
  EXPECT_EQ(cache->NumImages(), 16u);
  EXPECT_EQ(cache->NumPosePriors(), 16u);
  EXPECT_EQ(cache->PosePrior(1).coordinate_system, PosePrior::WGS84);
  // A hundredth of a degree of latitude is about 1.1 km, far more than the grid's extent. This
  // checks that x holds the latitude near the origin, not the exact position.
  EXPECT_NEAR(cache->PosePrior(1).position.x(), 47.0, 0.01);
  // Neighbours along a row overlap strongly.
  EXPECT_GT(cache->CorrespondenceGraph()->NumCorrespondencesBetweenImages(1, 2), 100u);
}

TEST(MapperSceneTest, ComparisonIgnoresTheSimilarityAndMeasuresWhatIsLeft) {
  MapperSceneOptions options;
  options.num_frames = 8;
  options.num_points = 200;
  const MapperScene scene = MakeMapperScene(options);

  Reconstruction model = scene.truth;
  model.Transform(Sim3d(0.5, Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())),
                        Eigen::Vector3d(4, -1, 2)));
  MapperSceneComparison comparison = CompareWithTruth(scene, model);
  EXPECT_EQ(comparison.num_registered_images, 8u);
  // The model was shrunk by 0.5, so one of its units is 1 / 0.5 = 2 true units long.
  EXPECT_NEAR(comparison.scale, 2.0, 1e-9);
  EXPECT_LT(comparison.max_centre_error, 1e-9);
  EXPECT_LT(comparison.max_rotation_error_deg, 1e-6);

  // One camera turned by 3 degrees about its own centre.
  Frame& frame = model.Frame(model.Image(1).FrameId());
  Rigid3d rig_from_world = frame.RigFromWorld();
  const Eigen::Vector3d centre = model.Image(1).ProjectionCenter();
  rig_from_world.rotation =
      Eigen::Quaterniond(Eigen::AngleAxisd(3.0 * M_PI / 180.0, Eigen::Vector3d::UnitY())) *
      rig_from_world.rotation;
  // A world point X maps to R X + t, so the centre stays put only if t = -R C is recomputed for
  // the new rotation. With all centres unchanged the alignment is unchanged too, and the full 3
  // degrees remain as rotation error.
  rig_from_world.translation = -(rig_from_world.rotation * centre);
  frame.RigFromWorld() = rig_from_world;
  comparison = CompareWithTruth(scene, model);
  EXPECT_NEAR(comparison.max_rotation_error_deg, 3.0, 1e-6);
  EXPECT_LT(comparison.max_centre_error, 1e-9);
}

}  // namespace
}  // namespace sfmkit
