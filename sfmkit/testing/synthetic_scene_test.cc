#include "sfmkit/testing/synthetic_scene.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

// A flat scene: one 4 x 4 m plane at z = 0 whose texture value at lattice
// node (i, j) of a 5 x 5 lattice is 10 * i + 50 * j.
SyntheticScene RampScene() {
  std::vector<float> texture;
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 5; ++i) texture.push_back(static_cast<float>(10 * i + 50 * j));
  }
  SyntheticScene scene;
  scene.AddSurface(Eigen::Vector3d(-2, -2, 0), Eigen::Vector3d(4, 0, 0),
                   Eigen::Vector3d(0, 4, 0), 5, texture);
  return scene;
}

SyntheticView TopDownView(int size, double focal_length, double height) {
  SyntheticView view;
  view.params = {focal_length, focal_length, size / 2.0, size / 2.0};
  view.width = size;
  view.height = size;
  view.cam_from_world = LookAt(Eigen::Vector3d(0, 0, height), Eigen::Vector3d::Zero(),
                               Eigen::Vector3d::UnitY());
  return view;
}

TEST(SyntheticSurface, TextureHitsLatticeNodesExactly) {
  const SyntheticScene scene = RampScene();
  const SyntheticSurface& surface = scene.Surfaces()[0];
  struct Case {
    double s, t, value;
  };
  const Case cases[] = {
      {0, 0, 0},      {1, 1, 240},       {0.25, 0, 10},    {0.5, 0.75, 170},
      {-3, 0.5, 100}, {2, 0.5, 140},     {0.125, 0, 5},    {0.125, 0.125, 30},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(surface.TextureValue(c.s, c.t), c.value, 1e-9) << c.s << " " << c.t;
  }
}

TEST(SyntheticScene, IntersectFindsNearestSurface) {
  SyntheticScene scene = RampScene();
  // A small plane 1 m above the ground over the positive quadrant.
  scene.AddSurface(Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0),
                   2, std::vector<float>(4, 99));
  struct Case {
    Eigen::Vector3d origin, direction;
    bool hit;
    size_t surface;
    double distance;
  };
  const Case cases[] = {
      {{0.5, 0.5, 5}, {0, 0, -1}, true, 1, 4},
      {{-0.5, 0.5, 5}, {0, 0, -2}, true, 0, 2.5},
      {{0.5, 0.5, 0.5}, {0, 0, 1}, true, 1, 0.5},
      {{0.5, 0.5, 5}, {0, 0, 1}, false, 0, 0},
      {{3, 0, 5}, {0, 0, -1}, false, 0, 0},
      {{0, 0, 5}, {1, 0, 0}, false, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<SyntheticHit> hit = scene.Intersect(c.origin, c.direction);
    ASSERT_EQ(hit.has_value(), c.hit) << c.origin.transpose();
    if (!hit) continue;
    EXPECT_EQ(hit->surface_idx, c.surface);
    EXPECT_NEAR(hit->distance, c.distance, 1e-12);
    EXPECT_TRUE(hit->point.isApprox(c.origin + c.distance * c.direction));
  }
}

TEST(TrueCorrespondence, FollowsVisibilityInBothViews) {
  // The ramp ground with a plate over [0, 1] x [0, 1] at z = 1.
  SyntheticScene scene = RampScene();
  scene.AddSurface(Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0),
                   2, std::vector<float>(4, 99));
  SyntheticView above = TopDownView(200, 100, 10);
  above.cam_from_world = LookAt(Eigen::Vector3d(0.5, 0.5, 10), Eigen::Vector3d(0.5, 0.5, 0),
                                Eigen::Vector3d::UnitY());
  SyntheticView side = above;
  side.cam_from_world = LookAt(Eigen::Vector3d(3, 0.5, 3), Eigen::Vector3d(-1, 0.5, 0));
  struct Case {
    Eigen::Vector3d point;
    bool seen_from_side;
  };
  const Case cases[] = {
      // Behind the plate as seen from the side.
      {{-1, 0.5, 0}, false},
      // Between the plate and the side camera.
      {{1.5, 0.5, 0}, true},
      {{-1.8, 1.5, 0}, true},
      // On the plate.
      {{0.5, 0.25, 1}, true},
  };
  for (const Case& c : cases) {
    const std::optional<Eigen::Vector2d> in_above = above.Project(c.point);
    ASSERT_TRUE(in_above);
    ASSERT_TRUE(IsScenePointVisible(scene, above, c.point, 1e-9)) << c.point.transpose();
    const std::optional<Eigen::Vector2d> in_side =
        TrueCorrespondence(scene, above, side, *in_above);
    ASSERT_EQ(in_side.has_value(), c.seen_from_side) << c.point.transpose();
    if (in_side) {
      EXPECT_TRUE(in_side->isApprox(*side.Project(c.point), 1e-9));
    }
  }
  // Under the plate: the view from above sees the plate, whose point is what
  // corresponds.
  const Eigen::Vector2d under = *above.Project(Eigen::Vector3d(0.5, 0.5, 0));
  const std::optional<Eigen::Vector2d> plate_in_side = TrueCorrespondence(scene, above, side, under);
  ASSERT_TRUE(plate_in_side);
  EXPECT_TRUE(plate_in_side->isApprox(*side.Project(Eigen::Vector3d(0.5, 0.5, 1)), 1e-9));
}

TEST(SyntheticView, LookAtProjectsTargetToCentreWithUpUp) {
  const std::vector<SyntheticView> views =
      MakeArcViews(3, 640, 480, 500, Eigen::Vector3d(0.5, 1, 0.2), 6, 2, 60);
  for (const SyntheticView& view : views) {
    const std::optional<Eigen::Vector2d> target = view.Project(Eigen::Vector3d(0.5, 1, 0.2));
    ASSERT_TRUE(target);
    EXPECT_TRUE(target->isApprox(Eigen::Vector2d(320, 240), 1e-9));
    const std::optional<Eigen::Vector2d> above = view.Project(Eigen::Vector3d(0.5, 1, 1.2));
    ASSERT_TRUE(above);
    EXPECT_LT(above->y(), 240);
    EXPECT_NEAR(above->x(), 320, 1e-6);
    EXPECT_NEAR((view.Center() - Eigen::Vector3d(0.5, 1, 0.2)).norm(), std::hypot(6, 2), 1e-9);
    // Behind the camera: no pixel.
    EXPECT_FALSE(view.Project(2 * view.Center() - Eigen::Vector3d(0.5, 1, 0.2)));
  }
  // The arc is centred south of the target and spans 60 degrees.
  EXPECT_NEAR(views[1].Center().x(), 0.5, 1e-9);
  EXPECT_LT(views[1].Center().y(), 1);
  const Eigen::Vector3d a = views[0].Center() - views[1].Center();
  EXPECT_NEAR(a.z(), 0, 1e-9);
  EXPECT_NEAR(a.norm(), 2 * 6 * std::sin(M_PI / 6 / 2 * 1), 1e-9);
}

TEST(RenderSyntheticImage, PixelsShowTheTextureOfTheirScenePoint) {
  const SyntheticScene scene = RampScene();
  // 4 m plane seen from 4 m with focal 50 over 100 px: the plane spans the
  // middle 50 px.
  const SyntheticView view = TopDownView(100, 50, 4);
  SyntheticRenderOptions options;
  options.supersampling = 1;
  options.background = 7;
  const Bitmap bitmap = RenderSyntheticImage(scene, view, options);
  ASSERT_EQ(bitmap.Width(), 100);
  ASSERT_TRUE(bitmap.IsGrey());
  const auto pixel = [&](int x, int y) {
    BitmapColor<uint8_t> color;
    EXPECT_TRUE(bitmap.GetPixel(x, y, &color));
    return static_cast<int>(color.r);
  };
  // World (-2, -2) is lattice node (0, 0). Up the image is +y, so world -y
  // is at the bottom: the node lands at pixel (25, 75), the far corner
  // (value 240) at (75, 25).
  const std::optional<Eigen::Vector2d> corner = view.Project(Eigen::Vector3d(-1.999, -1.999, 0));
  ASSERT_TRUE(corner);
  EXPECT_NEAR(corner->x(), 25, 0.02);
  EXPECT_NEAR(corner->y(), 75, 0.02);
  EXPECT_EQ(pixel(10, 10), 7);
  EXPECT_EQ(pixel(90, 50), 7);
  for (const auto& [x, y] : {std::pair{25, 74}, {74, 25}, {50, 50}, {30, 60}}) {
    const Eigen::Vector2d centre(x + 0.5, y + 0.5);
    const std::optional<Eigen::Vector3d> point = ScenePointAtPixel(scene, view, centre);
    ASSERT_TRUE(point);
    const double s = (point->x() + 2) / 4;
    const double t = (point->y() + 2) / 4;
    EXPECT_EQ(pixel(x, y), std::lround(scene.Surfaces()[0].TextureValue(s, t)));
    const std::optional<Eigen::Vector2d> back = view.Project(*point);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isApprox(centre, 1e-9));
  }
  EXPECT_NEAR(pixel(25, 74), 0, 6);
  EXPECT_NEAR(pixel(74, 25), 240, 6);
}

TEST(SyntheticScene, RandomSceneIsDeterministicAndOccludes) {
  const SyntheticScene a = SyntheticScene::Make({});
  const SyntheticScene b = SyntheticScene::Make({});
  SyntheticSceneOptions other;
  other.seed = 2;
  const SyntheticScene c = SyntheticScene::Make(other);
  // Ground, wall and five faces per box.
  ASSERT_EQ(a.Surfaces().size(), 2u + 5 * 3);
  EXPECT_EQ(a.Surfaces()[5].texture, b.Surfaces()[5].texture);
  EXPECT_NE(a.Surfaces()[5].texture, c.Surfaces()[5].texture);

  // The centre of a box's top is visible from straight above; the ground
  // under it is hidden.
  const SyntheticSurface& top = a.Surfaces()[6];
  const Eigen::Vector3d top_centre = top.Point(0.5, 0.5);
  SyntheticView view = TopDownView(200, 100, 10);
  view.cam_from_world = LookAt(top_centre + Eigen::Vector3d(0, 0, 10), top_centre,
                               Eigen::Vector3d::UnitY());
  EXPECT_TRUE(IsScenePointVisible(a, view, top_centre));
  EXPECT_FALSE(IsScenePointVisible(a, view, Eigen::Vector3d(top_centre.x(), top_centre.y(), 0)));
}

// Two neighbouring views of the default scene carry plenty of SIFT
// structure, and most ratio-test matches agree with the true geometry.
TEST(RenderSyntheticImage, ImagePairHasMatchableSiftFeatures) {
  const SyntheticScene scene = SyntheticScene::Make({});
  const std::vector<SyntheticView> views =
      MakeArcViews(2, 480, 360, 400, Eigen::Vector3d(0, 0.5, 0.3), 6, 2.5, 12);
  std::vector<cv::KeyPoint> keypoints[2];
  cv::Mat descriptors[2];
  const cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
  for (int i = 0; i < 2; ++i) {
    Bitmap bitmap = RenderSyntheticImage(scene, views[i]);
    const cv::Mat image(bitmap.Height(), bitmap.Width(), CV_8UC1, bitmap.RowMajorData().data());
    sift->detectAndCompute(image, cv::noArray(), keypoints[i], descriptors[i]);
    EXPECT_GT(keypoints[i].size(), 1500u) << "view " << i;
  }
  std::vector<std::vector<cv::DMatch>> knn;
  cv::BFMatcher(cv::NORM_L2).knnMatch(descriptors[0], descriptors[1], knn, 2);
  int num_matches = 0;
  int num_correct = 0;
  for (const auto& candidates : knn) {
    if (candidates.size() < 2 || candidates[0].distance > 0.8f * candidates[1].distance) continue;
    ++num_matches;
    // OpenCV puts pixel centres at integer coordinates.
    const cv::Point2f p1 = keypoints[0][candidates[0].queryIdx].pt;
    const cv::Point2f p2 = keypoints[1][candidates[0].trainIdx].pt;
    const std::optional<Eigen::Vector2d> expected =
        TrueCorrespondence(scene, views[0], views[1], Eigen::Vector2d(p1.x + 0.5, p1.y + 0.5));
    if (expected && (*expected - Eigen::Vector2d(p2.x + 0.5, p2.y + 0.5)).norm() < 2) {
      ++num_correct;
    }
  }
  EXPECT_GT(num_matches, 800);
  EXPECT_GT(num_correct, 0.9 * num_matches) << num_correct << " of " << num_matches;
}

TEST(WriteSyntheticImages, FilesCarryFocalLengthAndGps) {
  const testutil::ScratchDir scratch("synthetic_scene_write");
  const std::filesystem::path& dir = scratch.path();
  const SyntheticScene scene = SyntheticScene::Make({});
  const std::vector<SyntheticView> views =
      MakeArcViews(2, 160, 120, 150, Eigen::Vector3d::Zero(), 6, 2, 20);
  SyntheticImageWriteOptions options;
  options.exif_focal_length = true;
  options.gps_origin = Eigen::Vector3d(47.5, -122.25, 30);
  options.render.supersampling = 1;
  const std::vector<std::string> names = WriteSyntheticImages(scene, views, dir, options);
  ASSERT_THAT(names, ::testing::ElementsAre("image000.jpg", "image001.jpg"));
  for (size_t i = 0; i < names.size(); ++i) {
    Bitmap bitmap;
    ASSERT_TRUE(bitmap.Read((dir / names[i]).string(), /*as_rgb=*/false));
    EXPECT_EQ(bitmap.Width(), 160);
    double focal_length = 0;
    ASSERT_TRUE(bitmap.ExifFocalLength(&focal_length));
    EXPECT_NEAR(focal_length, 150, 0.01);
    const Eigen::Vector3d lla = WorldToLatLonAlt(*options.gps_origin, views[i].Center());
    double latitude = 0;
    double longitude = 0;
    ASSERT_TRUE(bitmap.ExifLatitude(&latitude));
    ASSERT_TRUE(bitmap.ExifLongitude(&longitude));
    // About 3 cm on the ground.
    EXPECT_NEAR(latitude, lla.x(), 3e-7);
    EXPECT_NEAR(longitude, lla.y(), 3e-7);
    EXPECT_LT(longitude, 0);
  }
  // The camera centres lie a few metres from the origin, so their positions
  // differ from the origin's by well under a millidegree.
  EXPECT_NEAR(WorldToLatLonAlt(*options.gps_origin, Eigen::Vector3d::Zero()).x(), 47.5, 1e-9);
  EXPECT_NEAR(WorldToLatLonAlt(*options.gps_origin, Eigen::Vector3d(0, 0, 5)).z(), 35, 1e-6);
}

}  // namespace
}  // namespace sfmkit
