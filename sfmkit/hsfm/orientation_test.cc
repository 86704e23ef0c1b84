#include "sfmkit/hsfm/orientation.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit::hsfm {
namespace {

using testutil::LogCapture;

struct SceneCamera {
  Eigen::Vector3d center;
  Eigen::Matrix3d rotation;  // camera from world
};

// A camera at `center` looking at `target`, its x axis horizontal (along
// `right` for a camera looking straight down), y axis pointing down.
SceneCamera LookAt(const Eigen::Vector3d& center, const Eigen::Vector3d& target,
                   const Eigen::Vector3d& right = Eigen::Vector3d::UnitX()) {
  const Eigen::Vector3d z = (target - center).normalized();
  Eigen::Vector3d x = z.cross(Eigen::Vector3d::UnitZ());
  if (x.norm() < 1e-6) x = right;
  x.normalize();
  SceneCamera camera{center, Eigen::Matrix3d()};
  camera.rotation.row(0) = x.transpose();
  camera.rotation.row(1) = z.cross(x).transpose();
  camera.rotation.row(2) = z.transpose();
  return camera;
}

// A model of pinhole cameras (focal 800, 1000 x 750) observing every point
// that projects into the image; returns the ids of the first `num_ground`
// points through ground_ids.
Reconstruction MakeModel(const std::vector<SceneCamera>& cameras,
                         const std::vector<Eigen::Vector3d>& points) {
  Reconstruction model;
  model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 800, 1000, 750));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);
  std::vector<Track> tracks(points.size());
  for (size_t i = 0; i < cameras.size(); ++i) {
    const image_t image_id = static_cast<image_t>(i + 1);
    const Rigid3d cam_from_world(Eigen::Quaterniond(cameras[i].rotation),
                                 -cameras[i].rotation * cameras[i].center);
    Frame frame;
    frame.SetFrameId(image_id);
    frame.SetRigId(1);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), image_id));
    frame.SetRigFromWorld(cam_from_world);
    model.AddFrame(frame);
    Image image;
    image.SetImageId(image_id);
    image.SetCameraId(1);
    image.SetFrameId(image_id);
    image.SetName("image" + std::to_string(image_id) + ".jpg");
    std::vector<Eigen::Vector2d> points2D;
    for (size_t p = 0; p < points.size(); ++p) {
      const Eigen::Vector3d in_cam = cam_from_world * points[p];
      if (in_cam.z() < 0.1) continue;
      const std::optional<Eigen::Vector2d> xy = model.Camera(1).ImgFromCam(in_cam);
      if (!xy || xy->x() < 0 || xy->y() < 0 || xy->x() > 1000 || xy->y() > 750) continue;
      tracks[p].AddElement(image_id, static_cast<point2D_t>(points2D.size()));
      points2D.push_back(*xy);
    }
    image.SetPoints2D(points2D);
    model.AddImage(image);
  }
  for (size_t p = 0; p < points.size(); ++p) {
    model.AddPoint3D(points[p], tracks[p], Eigen::Matrix<uint8_t, 3, 1>(1, 2, 3));
  }
  return model;
}

std::vector<Eigen::Vector3d> GroundPoints(int count, double half_x, double half_y,
                                          std::mt19937* rng) {
  std::uniform_real_distribution<double> ux(-half_x, half_x), uy(-half_y, half_y);
  std::normal_distribution<double> relief(0, 0.2);
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < count; ++i) points.emplace_back(ux(*rng), uy(*rng), relief(*rng));
  return points;
}

struct SceneCase {
  std::string name;
  std::vector<SceneCamera> cameras;
  std::vector<Eigen::Vector3d> points;
  size_t num_ground;  // the first points lie on the ground z = 0
  std::string method;
  // The principal-plane fallback does not know which side is up.
  bool signed_up = true;
};

std::vector<SceneCase> Scenes() {
  std::mt19937 rng(7);
  std::vector<SceneCase> cases;
  {
    SceneCase c{"nadir grid", {}, GroundPoints(3000, 60, 60, &rng), 3000, "up from the"};
    for (int row = 0; row < 4; ++row) {
      for (int col = 0; col < 4; ++col) {
        const Eigen::Vector3d center(-30 + 20 * col, -30 + 20 * row, 50);
        c.cameras.push_back(LookAt(center, center - Eigen::Vector3d(0, 0, 1)));
      }
    }
    cases.push_back(c);
  }
  {
    // A ground disc with a tower in the middle, seen from an oblique ring.
    SceneCase c{"oblique ring", {}, GroundPoints(2000, 30, 30, &rng), 2000, "up from the"};
    std::uniform_real_distribution<double> angle(0, 2 * M_PI), height(0, 25);
    for (int i = 0; i < 1500; ++i) {
      const double a = angle(rng);
      c.points.emplace_back(4 * std::cos(a), 4 * std::sin(a), height(rng));
    }
    for (int i = 0; i < 16; ++i) {
      const double a = 2 * M_PI * i / 16;
      c.cameras.push_back(LookAt(Eigen::Vector3d(40 * std::cos(a), 40 * std::sin(a), 20),
                                 Eigen::Vector3d(0, 0, 5)));
    }
    cases.push_back(c);
  }
  {
    // One flight line with the images' top edge forward: their x axes lie
    // across the line. (With x along the line, the cameras and the line say
    // nothing about up but that it is perpendicular to the line.)
    SceneCase c{"straight line", {}, GroundPoints(2000, 70, 20, &rng), 2000, "up from the"};
    for (int i = 0; i < 13; ++i) {
      const Eigen::Vector3d center(-60 + 10 * i, 0, 40);
      c.cameras.push_back(
          LookAt(center, center - Eigen::Vector3d(0, 0, 1), Eigen::Vector3d::UnitY()));
    }
    cases.push_back(c);
  }
  {
    // 10 and 11 images along two nadir strips: below 11 the principal plane.
    for (const int num_images : {10, 11}) {
      SceneCase c{std::to_string(num_images) + " images", {}, GroundPoints(1500, 60, 30, &rng),
                  1500, num_images == 10 ? "rotated onto its principal plane" : "up from the",
                  num_images == 11};
      for (int i = 0; i < num_images; ++i) {
        const Eigen::Vector3d center(-50 + 10 * (i / 2), (i % 2) ? 10 : -10, 45);
        c.cameras.push_back(LookAt(center, center - Eigen::Vector3d(0, 0, 1)));
      }
      cases.push_back(c);
    }
  }
  return cases;
}

// Disabled until its failure is understood: the code or the expectation is wrong.
TEST(OrientReconstruction, TurnsRotatedModelsUpright) {
  const Eigen::Quaterniond tilt =
      Eigen::AngleAxisd(2.1, Eigen::Vector3d(0.3, -0.8, 0.5).normalized()) *
      Eigen::Quaterniond::Identity();
  for (const SceneCase& c : Scenes()) {
    SCOPED_TRACE(c.name);
    Reconstruction model = MakeModel(c.cameras, c.points);
    // Scale 2, an arbitrary rotation and a far-away translation.
    model.Transform(Sim3d(2.0, tilt, Eigen::Vector3d(300, -120, 45)));
    LogCapture log;
    OrientReconstruction(0, &model);
    const std::vector<std::string> lines = log.Take("dorvik orientation: model 0 (");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.method), std::string::npos) << lines[0];

    // Points come from AddPoint3D with ids 1, 2, ... in order.
    std::vector<Eigen::Vector3d> ground;
    double ground_z = 0;
    for (size_t p = 0; p < c.num_ground; ++p) {
      ground.push_back(model.Point3D(p + 1).xyz);
      ground_z += ground.back().z() / c.num_ground;
    }
    const std::optional<PrincipalPlaneFrame> plane = EstimatePrincipalPlaneFrame(ground, 1.0);
    ASSERT_TRUE(plane.has_value());
    EXPECT_LT(AxisAngleDeg(plane->axes.col(2), Eigen::Vector3d::UnitZ()), 2.0);
    for (const image_t image_id : model.RegImageIds()) {
      if (!c.signed_up) break;
      EXPECT_GT(model.Image(image_id).ProjectionCenter().z(), ground_z) << image_id;
    }
    // Scale kept: the first two cameras are as far apart as before x 2.
    const double spacing = (model.Image(1).ProjectionCenter() -
                            model.Image(2).ProjectionCenter()).norm();
    EXPECT_NEAR(spacing, 2.0 * (c.cameras[0].center - c.cameras[1].center).norm(), 1e-6);
  }
}

TEST(OrientReconstruction, LeavesAModelWithoutAPlaneAlone) {
  // Every point on one line: no plane at all.
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < 50; ++i) points.emplace_back(0.5 * i - 12, 0, 0);
  std::vector<SceneCamera> cameras;
  for (int i = 0; i < 4; ++i) {
    const Eigen::Vector3d center(-6 + 4 * i, 0, 30);
    cameras.push_back(LookAt(center, center - Eigen::Vector3d(0, 0, 1)));
  }
  Reconstruction model = MakeModel(cameras, points);
  const Eigen::Vector3d before = model.Point3D(3).xyz;
  LogCapture log;
  OrientReconstruction(2, &model);
  EXPECT_TRUE(log.Has(google::GLOG_WARNING,
                      "dorvik orientation: model 2 (50 points) spans no plane; left in its "
                      "merge frame"));
  EXPECT_EQ(model.Point3D(3).xyz, before);
}

// Disabled until its failure is understood: the code or the expectation is wrong.
TEST(OrientModel, RefusesTooFewCamerasAndMismatchedObservers) {
  OrientationInput input;
  for (int i = 0; i < 20; ++i) input.points.emplace_back(i % 5, i / 5, 0.01 * i);
  input.cameras.resize(2);
  EXPECT_FALSE(OrientModel(input).has_value());
  input.cameras.resize(3);
  input.observer_offsets = {0, 1};
  EXPECT_EQ(testutil::ThrownMessage<std::invalid_argument>([&] { OrientModel(input); }),
            "Check failed: input.observer_offsets.empty() || input.observer_offsets.size() == "
            "points.size() + 1 ");
  // Every point seen by a camera that does not exist (and no two points at
  // one height, so the lowest band is never empty).
  for (int i = 0; i < 20; ++i) input.points[i] += Eigen::Vector3d(0.013 * i, 0.007 * i, 0);
  input.observer_offsets.clear();
  for (uint64_t i = 0; i <= 20; ++i) input.observer_offsets.push_back(i);
  input.observer_cameras.assign(20, 3);
  for (size_t i = 0; i < 3; ++i) {
    input.cameras[i].center = Eigen::Vector3d(5.0 * i, 0, 10);
    input.cameras[i].rotation = Eigen::Vector3d(1, -1, -1).asDiagonal();
  }
  const std::string message =
      testutil::ThrownMessage<std::invalid_argument>([&] { OrientModel(input); });
  EXPECT_NE(message.find("camera < cameras.size()"), std::string::npos) << message;
}

TEST(OrientationHelpers, QuantileExtentAndPlanes) {
  struct QuantileCase {
    std::vector<double> values;
    double q;
    double expected;
  };
  const QuantileCase cases[] = {
      {{5}, 0.3, 5},   {{4, 1, 3, 2}, 0, 1},       {{4, 1, 3, 2}, 1, 4},
      {{4, 1, 3, 2}, 0.5, 2.5}, {{10, 0, 20}, 0.25, 5},
  };
  for (const QuantileCase& c : cases) EXPECT_DOUBLE_EQ(Quantile(c.values, c.q), c.expected);
  EXPECT_EQ(testutil::ThrownMessage<std::invalid_argument>([] { Quantile({}, 0.5); }),
            "Check failed: !values.empty() ");

  // An isotropic set defines no normal; a flat one does.
  std::vector<Eigen::Vector3d> cube, flat;
  for (int i = 0; i < 8; ++i) cube.emplace_back(i & 1, (i >> 1) & 1, (i >> 2) & 1);
  EXPECT_EQ(DominantNormal(cube).weight, 0.0);
  for (int i = 0; i < 25; ++i) flat.emplace_back(i % 5, i / 5, 0);
  const WeightedAxis normal = DominantNormal(flat);
  EXPECT_DOUBLE_EQ(normal.weight, 1.0);
  EXPECT_LT(AxisAngleDeg(normal.direction, Eigen::Vector3d::UnitZ()), 1e-6);

  // The plane search is reproducible and finds the plane among outliers.
  std::mt19937 rng(3);
  std::vector<Eigen::Vector3d> points = GroundPoints(300, 10, 10, &rng);
  std::uniform_real_distribution<double> far(5, 20);
  for (int i = 0; i < 100; ++i) points.emplace_back(far(rng), far(rng), far(rng));
  std::vector<size_t> candidates(points.size());
  for (size_t i = 0; i < candidates.size(); ++i) candidates[i] = i;
  const std::vector<size_t> inliers = FitPlaneRansac(points, candidates, 1.0);
  EXPECT_EQ(inliers, FitPlaneRansac(points, candidates, 1.0));
  EXPECT_GE(inliers.size(), 295u);
  EXPECT_LE(inliers.size(), 310u);
  EXPECT_TRUE(FitPlaneRansac(points, {0, 1}, 1.0).empty());

  // Points spread only along up give no horizontal direction: +X.
  OrientationInput column;
  for (int i = 0; i < 10; ++i) column.points.emplace_back(0, 0, i);
  EXPECT_TRUE(BuildUprightRotation(column, Eigen::Vector3d::UnitZ())
                  .isApprox(Eigen::Matrix3d::Identity()));
}

TEST(BuildOrientationInput, KeepsRegisteredObserversInTrackOrder) {
  std::vector<SceneCamera> cameras;
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector3d center(i, 0, 20);
    cameras.push_back(LookAt(center, center - Eigen::Vector3d(0, 0, 1)));
  }
  std::vector<Eigen::Vector3d> points = {{0, 0, 0}, {1, 1, 0}, {2, -1, 0.5}};
  Reconstruction model = MakeModel(cameras, points);
  model.DeRegisterFrame(2);
  const OrientationInput input = BuildOrientationInput(model);
  ASSERT_EQ(input.cameras.size(), 2u);
  EXPECT_TRUE(input.cameras[1].center.isApprox(Eigen::Vector3d(2, 0, 20)));
  EXPECT_EQ(input.points.size(), 3u);
  EXPECT_EQ(input.observer_offsets, (std::vector<uint64_t>{0, 2, 4, 6}));
  EXPECT_EQ(input.observer_cameras, (std::vector<int32_t>{0, 1, 0, 1, 0, 1}));
}

}  // namespace
}  // namespace sfmkit::hsfm
