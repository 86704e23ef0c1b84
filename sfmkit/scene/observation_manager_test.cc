#include "sfmkit/scene/observation_manager.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/scene/database.h"
#include "sfmkit/scene/test_model.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using test::CameraData;
using test::MakeFrame;
using testutil::LogCapture;

constexpr int kNumImages = 4;
constexpr int kNumPoints = 25;

// Four PINHOLE images (ids 1-4, each with its own camera, rig and frame of
// that id) on a line at z = -5 looking
// along +z, 25 points near the origin seen by all of them at their exact
// projections; keypoint k of every image observes point k. Each image has
// one extra keypoint (index 25) without a 3D point.
Reconstruction MakeLineModel() {
  Reconstruction model;
  std::vector<Eigen::Vector3d> points;
  for (int k = 0; k < kNumPoints; ++k) {
    points.emplace_back(0.1 * (k % 5) - 0.2, 0.1 * (k / 5) - 0.2, 0.05 * (k % 3));
  }
  for (image_t image_id = 1; image_id <= kNumImages; ++image_id) {
    model.AddCamera(Camera::CreateFromModelId(image_id, CameraModelId::kPinhole, 100, 200, 200));
    Rig rig;
    rig.SetRigId(image_id);
    rig.AddRefSensor(sensor_t(SensorType::CAMERA, image_id));
    model.AddRig(rig);
    Frame frame = MakeFrame(image_id, image_id, {CameraData(image_id, image_id)});
    const Eigen::Vector3d center(-1.5 + (image_id - 1.0), 0, -5);
    frame.SetRigFromWorld(Rigid3d(Eigen::Quaterniond::Identity(), -center));
    model.AddFrame(frame);
    model.RegisterFrame(image_id);
    Image image;
    image.SetImageId(image_id);
    image.SetCameraId(image_id);
    image.SetFrameId(image_id);
    image.SetName("image" + std::to_string(image_id));
    std::vector<Eigen::Vector2d> keypoints;
    const Camera& camera = model.Camera(image_id);
    for (const Eigen::Vector3d& x : points) keypoints.push_back(*camera.ImgFromCam(x - center));
    keypoints.emplace_back(10, 10);
    image.SetPoints2D(keypoints);
    model.AddImage(image);
  }
  for (int k = 0; k < kNumPoints; ++k) {
    Track track;
    for (image_t image_id = 1; image_id <= kNumImages; ++image_id) {
      track.AddElement(image_id, static_cast<point2D_t>(k));
    }
    model.AddPoint3D(points[k], track);
  }
  return model;
}

// Keypoint k of image 1 matches keypoint k of images 2 and 3, and of image 5,
// which the reconstruction does not hold; image 1's extra keypoint matches
// only image 5.
std::shared_ptr<CorrespondenceGraph> MakeGraph() {
  auto graph = std::make_shared<CorrespondenceGraph>();
  for (image_t image_id = 1; image_id <= 5; ++image_id) graph->AddImage(image_id, kNumPoints + 1);
  FeatureMatches matches;
  for (point2D_t k = 0; k < kNumPoints; ++k) matches.emplace_back(k, k);
  graph->AddCorrespondences(1, 2, matches);
  graph->AddCorrespondences(1, 3, matches);
  FeatureMatches to_outside = matches;
  to_outside.emplace_back(kNumPoints, kNumPoints);
  graph->AddCorrespondences(1, 5, to_outside);
  graph->Finalize();
  return graph;
}

TEST(ObservationManager, CountersSkipImagesOutsideTheReconstruction) {
  Reconstruction model = MakeLineModel();
  ObservationManager manager(model, MakeGraph());
  EXPECT_EQ(manager.NumObservations(1), static_cast<uint32_t>(kNumPoints));
  EXPECT_EQ(manager.NumObservations(2), static_cast<uint32_t>(kNumPoints));
  EXPECT_EQ(manager.NumObservations(4), 0u);
  EXPECT_EQ(manager.NumVisiblePoints3D(1), static_cast<uint32_t>(kNumPoints));
  EXPECT_EQ(manager.NumVisiblePoints3D(4), 0u);
  EXPECT_GT(manager.VisibilityScore(1), 0u);
  ASSERT_EQ(manager.PairStats().size(), 2u);
  for (const image_t other : {2u, 3u}) {
    const auto& stats = manager.PairStats().at(ImagePairToPairId(1, other));
    EXPECT_EQ(stats.num_total_corrs, static_cast<uint64_t>(kNumPoints));
    EXPECT_EQ(stats.num_tri_corrs, static_cast<uint64_t>(kNumPoints));
  }
  EXPECT_THROW(manager.NumObservations(5), std::out_of_range);

  // A track of four: deleting one observation counts it out of its pairs.
  manager.DeleteObservation(2, 0);
  EXPECT_EQ(manager.PairStats().at(ImagePairToPairId(1, 2)).num_tri_corrs, kNumPoints - 1u);
  EXPECT_EQ(manager.PairStats().at(ImagePairToPairId(1, 3)).num_tri_corrs,
            static_cast<uint64_t>(kNumPoints));
  // Deleting a point clears every mark of its observations.
  const point3D_t point3D_id = model.Image(1).Point2D(1).point3D_id;
  manager.DeletePoint3D(point3D_id);
  EXPECT_FALSE(model.ExistsPoint3D(point3D_id));
  EXPECT_EQ(manager.PairStats().at(ImagePairToPairId(1, 3)).num_tri_corrs, kNumPoints - 1u);
  EXPECT_EQ(manager.NumVisiblePoints3D(2), kNumPoints - 1u);
  // Adding it back restores the counters.
  Track track;
  for (image_t image_id = 1; image_id <= kNumImages; ++image_id) track.AddElement(image_id, 1);
  manager.AddPoint3D(Eigen::Vector3d::Zero(), track);
  EXPECT_EQ(manager.PairStats().at(ImagePairToPairId(1, 3)).num_tri_corrs,
            static_cast<uint64_t>(kNumPoints));
  EXPECT_EQ(manager.NumVisiblePoints3D(2), static_cast<uint32_t>(kNumPoints));
}

TEST(ObservationManager, MarkPreconditions) {
  Reconstruction model = MakeLineModel();
  ObservationManager manager(model, MakeGraph());
  EXPECT_EQ(testutil::ThrownMessage(
                [&] { manager.MarkObservationTriangulated(1, kNumPoints, true); }),
            "Check failed: point2D.HasPoint3D() ");
  EXPECT_THROW(manager.MarkObservationTriangulated(1, kNumPoints + 1, true), std::out_of_range);
  // Counting a triangulated pair twice exceeds its correspondences.
  EXPECT_EQ(testutil::ThrownMessage([&] { manager.MarkObservationTriangulated(1, 0, true); })
                .rfind("Check failed: stats.num_tri_corrs <= stats.num_total_corrs (26 vs. 25) "
                       "The correspondence graph must not contain duplicate matches: ",
                       0),
            0u);
  model.Frame(2).ResetPose();
  EXPECT_EQ(testutil::ThrownMessage([&] { manager.UnmarkObservationTriangulated(2, 0, true); }),
            "Check failed: image.HasPose() ");
}

TEST(ObservationManager, WithoutAGraphCountersStayZero) {
  Reconstruction model = MakeLineModel();
  ObservationManager manager(model, nullptr);
  EXPECT_TRUE(manager.PairStats().empty());
  EXPECT_EQ(manager.NumObservations(1), 0u);
  EXPECT_EQ(manager.NumVisiblePoints3D(1), 0u);
  manager.MarkObservationTriangulated(1, 0, true);
  manager.DeleteObservation(1, 0);
  EXPECT_FALSE(model.Image(1).Point2D(0).HasPoint3D());
}

TEST(ObservationManager, LargeReprojectionErrorFilter) {
  struct Case {
    int num_bad;
    size_t filtered;
    bool point_kept;
  };
  const Case cases[] = {{0, 0, true}, {2, 2, true}, {3, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num_bad);
    Reconstruction model = MakeLineModel();
    const point3D_t point3D_id = model.Image(1).Point2D(0).point3D_id;
    for (image_t image_id = 1; image_id <= static_cast<image_t>(c.num_bad); ++image_id) {
      model.Image(image_id).Point2D(0).xy += Eigen::Vector2d(10, 0);
    }
    // The kept observations are off by 1 and 3 pixels.
    if (c.num_bad == 2) {
      model.Image(3).Point2D(0).xy += Eigen::Vector2d(1, 0);
      model.Image(4).Point2D(0).xy += Eigen::Vector2d(0, 3);
    }
    ObservationManager manager(model, nullptr);
    EXPECT_EQ(manager.FilterPoints3DWithLargeReprojectionError(4, {point3D_id}), c.filtered);
    EXPECT_EQ(model.ExistsPoint3D(point3D_id), c.point_kept);
    if (c.num_bad == 2) {
      EXPECT_EQ(model.Point3D(point3D_id).track.Length(), 2u);
      EXPECT_NEAR(model.Point3D(point3D_id).error, 2.0, 1e-9);
    }
  }
}

TEST(ObservationManager, SingleViewAndNarrowPointsGo) {
  Reconstruction model = MakeLineModel();
  // A point seen by one image and a point so far away that its rays are
  // almost parallel.
  Track single;
  single.AddElement(1, kNumPoints);
  const point3D_t single_id = model.AddPoint3D(Eigen::Vector3d(0, 0, 0), single);
  const point3D_t far_id = model.Image(1).Point2D(3).point3D_id;
  model.Point3D(far_id).xyz = Eigen::Vector3d(0, 0, 1e6);
  for (image_t image_id = 1; image_id <= kNumImages; ++image_id) {
    Image& image = model.Image(image_id);
    image.Point2D(3).xy = *image.ProjectPoint(model.Point3D(far_id).xyz);
  }
  ObservationManager manager(model, nullptr);
  EXPECT_EQ(manager.FilterAllPoints3D(4, 1.5), 1u + kNumImages);
  EXPECT_FALSE(model.ExistsPoint3D(single_id));
  EXPECT_FALSE(model.ExistsPoint3D(far_id));
  EXPECT_EQ(model.NumPoints3D(), kNumPoints - 1u);
  EXPECT_EQ(manager.FilterAllPoints3D(4, 1.5), 0u);
}

TEST(ObservationManager, NegativeDepthFilter) {
  Reconstruction model = MakeLineModel();
  // Point 0 moves behind all four cameras.
  const point3D_t point3D_id = model.Image(1).Point2D(0).point3D_id;
  model.Point3D(point3D_id).xyz = Eigen::Vector3d(0, 0, -6);
  ObservationManager manager(model, nullptr);
  EXPECT_EQ(manager.FilterObservationsWithNegativeDepth(), 3u);
  // Three removals: the first two shorten the track, the third takes the
  // point with its last observation.
  EXPECT_FALSE(model.ExistsPoint3D(point3D_id));
  EXPECT_EQ(manager.FilterObservationsWithNegativeDepth(), 0u);
}

TEST(ObservationManager, NegativeDepthFilterOfASphereCameraUsesTheBearing) {
  Reconstruction model = MakeLineModel();
  model.Camera(1) = Camera::CreateFromModelId(1, CameraModelId::kSphereCamera, 1, 2000, 1000);
  // Keypoints at the points' bearings: u = longitude / 2 pi, v = latitude
  // / 2 pi, pixel = 2000 * (u, v) + (1000, 500).
  Image& image = model.Image(1);
  const Eigen::Vector3d center = image.ProjectionCenter();
  const auto pixel_of = [](const Eigen::Vector3d& d, double extra_u) {
    const double u = std::atan2(d.x(), d.z()) / (2 * M_PI) + extra_u;
    const double v = std::asin(d.y() / d.norm()) / (2 * M_PI);
    return Eigen::Vector2d(2000 * u + 1000, 2000 * v + 500);
  };
  for (point2D_t idx = 0; idx < kNumPoints; ++idx) {
    const Eigen::Vector3d& xyz = model.Point3D(image.Point2D(idx).point3D_id).xyz;
    // Keypoint 7 looks the opposite way.
    image.Point2D(idx).xy = pixel_of(xyz - center, idx == 7 ? -0.5 : 0.0);
  }
  ObservationManager manager(model, nullptr);
  EXPECT_EQ(manager.FilterObservationsWithNegativeDepth(), 1u);
  EXPECT_FALSE(model.Image(1).Point2D(7).HasPoint3D());
  EXPECT_TRUE(model.Image(1).Point2D(6).HasPoint3D());
}

TEST(ObservationManager, FilterFramesDeregistersBogusAndEmptyFrames) {
  Reconstruction model = MakeLineModel();
  // Camera 4 gets a far too short focal length; image 3 loses its
  // observations.
  model.Camera(4).params[0] = model.Camera(4).params[1] = 1;
  for (point2D_t idx = 0; idx < model.Image(3).NumPoints2D(); ++idx) {
    if (model.Image(3).Point2D(idx).HasPoint3D()) model.DeleteObservation(3, idx);
  }
  ObservationManager manager(model, nullptr);
  EXPECT_EQ(manager.FilterFrames(0.1, 10, 100), (std::vector<frame_t>{3, 4}));
  EXPECT_EQ(model.RegFrameIds(), (std::vector<frame_t>{1, 2}));
  EXPECT_EQ(model.Image(4).NumPoints3D(), 0u);
  EXPECT_EQ(manager.FilterFrames(0.1, 10, 100), std::vector<frame_t>{});
}

TEST(ObservationManager, InvariantCheckCountsAllAndLogsTwenty) {
  Reconstruction model = MakeLineModel();
  ObservationManager manager(model, nullptr);
  EXPECT_EQ(manager.CheckObservationInvariant("ok"), 0u);
  model.Frame(2).ResetPose();
  LogCapture log;
  EXPECT_EQ(manager.CheckObservationInvariant("cluster 7"), static_cast<size_t>(kNumPoints));
  const std::vector<std::string> errors = log.Errors();
  ASSERT_EQ(errors.size(), 21u);
  const std::string& first = errors[0];
  EXPECT_EQ(first.rfind("dorvik orphan observation [cluster 7]: point3D ", 0), 0u) << first;
  EXPECT_NE(first.find(" references image #2 (point2D "), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(
      ") whose frame 2 has no pose; frame is in reg_frame_ids_, track length 4"))
      << first;
  EXPECT_EQ(errors[20], "dorvik orphan observations [cluster 7]: 25 observation(s) "
                       "reference an unposed or absent image; the observation filters and "
                       "Reconstruction::UpdatePoint3DErrors skip them.");
}

TEST(ObservationManager, FiltersAndErrorsSkipObservationsOfUnposedFrames) {
  Reconstruction model = MakeLineModel();
  ObservationManager manager(model, MakeGraph());
  // Frame 2 loses its pose but stays registered; its observations stay.
  model.Frame(2).ResetPose();
  // Point 0 is 10 px off in images 1 and 3: both go, and its error is that
  // of image 4, the only measured observation left.
  const point3D_t bad_id = model.Image(1).Point2D(0).point3D_id;
  model.Image(1).Point2D(0).xy += Eigen::Vector2d(10, 0);
  model.Image(3).Point2D(0).xy += Eigen::Vector2d(10, 0);
  EXPECT_EQ(manager.FilterPoints3DWithLargeReprojectionError(4, {bad_id}), 2u);
  ASSERT_TRUE(model.ExistsPoint3D(bad_id));
  EXPECT_EQ(model.Point3D(bad_id).track.Length(), 2u);
  EXPECT_NEAR(model.Point3D(bad_id).error, 0, 1e-6);
  // One posed view gives no angle: the point goes with its unposed one.
  EXPECT_EQ(manager.FilterAllPoints3D(4, 1.5), 2u);
  EXPECT_FALSE(model.ExistsPoint3D(bad_id));
  EXPECT_EQ(manager.FilterObservationsWithNegativeDepth(), 0u);
  model.UpdatePoint3DErrors();
  for (const auto& [point3D_id, point3D] : model.Points3D()) {
    EXPECT_NEAR(point3D.error, 0, 1e-6);
  }
  EXPECT_EQ(model.NumPoints3D(), kNumPoints - 1u);
}

}  // namespace
}  // namespace sfmkit
