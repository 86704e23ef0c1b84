#include "sfmkit/estimators/pose.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/estimators/pose_test_scenes.h"
#include "sfmkit/geometry/essential_matrix.h"
#include "sfmkit/math/random.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using test::RotationError;
using test::TranslationError;
using testutil::ThrownMessage;
using ::testing::StartsWith;

constexpr double kPi = std::numbers::pi;
constexpr int kSphereWidth = 8000;

RANSACOptions MapperRansacOptions(double max_error) {
  RANSACOptions options;
  options.max_error = max_error;
  options.min_inlier_ratio = 0.25;
  options.confidence = 0.99999;
  options.trial_count_multiplier = 3.0;
  options.min_num_trials = 100;
  options.max_num_trials = 10000;
  return options;
}

Camera MakeCamera(CameraModelId model_id) {
  switch (model_id) {
    case CameraModelId::kSphereCamera:
      return Camera::CreateFromModelId(1, model_id, 1.0, kSphereWidth, kSphereWidth / 2);
    case CameraModelId::kScaramuzza:
      return Camera::CreateFromModelId(1, model_id, 600.0, 1200, 1000);
    default: {
      Camera camera = Camera::CreateFromModelId(1, model_id, 1000.0, 1200, 1000);
      if (model_id == CameraModelId::kPinhole) {
        camera.params = {1000.0, 1010.0, 610.0, 490.0};
      } else if (model_id == CameraModelId::kOpenCV) {
        camera.params = {1000.0, 1010.0, 610.0, 490.0, -0.12, 0.02, 0.001, -0.0005};
      }
      return camera;
    }
  }
}

// The pixel of a camera-frame point (for a sphere camera through its
// normalised spherical coordinates).
Eigen::Vector2d Project(const Camera& camera, const Eigen::Vector3d& p) {
  if (camera.model_id == CameraModelId::kSphereCamera) {
    const Eigen::Vector3d b = p.normalized();
    const double u = std::atan2(b.x(), b.z()) / (2 * kPi);
    const double v = std::asin(b.y()) / (2 * kPi);
    return *camera.ImgFromCam(Eigen::Vector3d(u, v, 0));
  }
  return *camera.ImgFromCam(p);
}

struct AbsolutePoseProblem {
  test::PoseScene scene;
  std::vector<Eigen::Vector2d> points2D;
  std::vector<char> true_mask;
};

// num_points correspondences with Gaussian pixel noise and a share of
// outliers moved 30 to 200 pixels from their projection. Sphere cameras see
// points in every direction.
AbsolutePoseProblem MakeProblem(const Camera& camera, int num_points, double noise,
                                double outlier_ratio, unsigned seed) {
  std::mt19937 gen(seed);
  AbsolutePoseProblem problem;
  problem.scene = test::MakePoseScene(gen, num_points);
  if (camera.model_id == CameraModelId::kSphereCamera) {
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> depth(2.0, 8.0);
    for (int i = 0; i < num_points; ++i) {
      const Eigen::Vector3d cam =
          Eigen::Vector3d(normal(gen), normal(gen), normal(gen)).normalized() * depth(gen);
      problem.scene.cam_points[i] = cam;
      problem.scene.points3D[i] = problem.scene.R.transpose() * (cam - problem.scene.t);
    }
  }
  // The world origin at the centroid of the points, so that the translation
  // has the size of the scene.
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& X : problem.scene.points3D) centroid += X / num_points;
  for (Eigen::Vector3d& X : problem.scene.points3D) X -= centroid;
  problem.scene.t += problem.scene.R * centroid;
  std::normal_distribution<double> pixel_noise(0.0, noise);
  std::uniform_real_distribution<double> angle(0.0, 2 * kPi);
  std::uniform_real_distribution<double> offset(30.0, 200.0);
  const int num_outliers = static_cast<int>(outlier_ratio * num_points);
  for (int i = 0; i < num_points; ++i) {
    Eigen::Vector2d pixel = Project(camera, problem.scene.cam_points[i]);
    if (i % num_points < num_outliers && i < num_outliers) {
      const double a = angle(gen);
      pixel += offset(gen) * Eigen::Vector2d(std::cos(a), std::sin(a));
      problem.true_mask.push_back(0);
    } else {
      pixel += Eigen::Vector2d(pixel_noise(gen), pixel_noise(gen));
      problem.true_mask.push_back(1);
    }
    problem.points2D.push_back(pixel);
  }
  // Interleave outliers and inliers.
  std::vector<size_t> order(num_points);
  for (int i = 0; i < num_points; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), gen);
  AbsolutePoseProblem shuffled = problem;
  for (int i = 0; i < num_points; ++i) {
    shuffled.scene.points3D[i] = problem.scene.points3D[order[i]];
    shuffled.scene.cam_points[i] = problem.scene.cam_points[order[i]];
    shuffled.points2D[i] = problem.points2D[order[i]];
    shuffled.true_mask[i] = problem.true_mask[order[i]];
  }
  return shuffled;
}

double MaxErrorFor(const Camera& camera, bool estimate_focal_length) {
  constexpr double kPixels = 4.0;
  if (camera.model_id == CameraModelId::kSphereCamera && !estimate_focal_length) {
    return kPixels * 2 * kPi / kSphereWidth;
  }
  return kPixels;
}

TEST(EstimateAbsolutePose, RecoversPoseAndInliersOnEveryPath) {
  struct Case {
    CameraModelId model_id;
    bool estimate_focal_length;
  };
  const Case cases[] = {
      {CameraModelId::kPinhole, true},      {CameraModelId::kPinhole, false},
      {CameraModelId::kOpenCV, false},      {CameraModelId::kScaramuzza, false},
      {CameraModelId::kSphereCamera, false},
  };
  SetRandomSeed(3);
  for (const Case& c : cases) {
    for (const double outlier_ratio : {0.3, 0.5}) {
      Camera truth = MakeCamera(c.model_id);
      if (c.estimate_focal_length) truth.params[1] = truth.params[0];  // one focal length
      const AbsolutePoseProblem problem = MakeProblem(truth, 200, 0.5, outlier_ratio, 17);
      SCOPED_TRACE(truth.ModelName() + (c.estimate_focal_length ? " with focal" : "") + " " +
                   std::to_string(outlier_ratio));
      AbsolutePoseEstimationOptions options;
      options.estimate_focal_length = c.estimate_focal_length;
      options.ransac_options = MapperRansacOptions(MaxErrorFor(truth, c.estimate_focal_length));
      // Paths A and C keep the best minimal-sample pose: more samples make
      // it a better one.
      options.ransac_options.min_num_trials = 1000;
      Camera camera = truth;
      if (c.estimate_focal_length) {
        camera.params[0] = 700;  // a poor prior: the estimate replaces it
        camera.params[1] = 700;
      }
      Rigid3d cam_from_world;
      size_t num_inliers = 0;
      std::vector<char> mask;
      ASSERT_TRUE(EstimateAbsolutePose(options, problem.points2D, problem.scene.points3D,
                                       &cam_from_world, &camera, &num_inliers, &mask));
      EXPECT_LT(RotationError(cam_from_world.rotation.toRotationMatrix(), problem.scene.R),
                0.1 * kPi / 180);
      EXPECT_LT(TranslationError(cam_from_world.translation, problem.scene.t), 1e-3);
      EXPECT_EQ(mask, problem.true_mask);
      EXPECT_EQ(num_inliers, static_cast<size_t>(std::count(mask.begin(), mask.end(), 1)));
      if (c.estimate_focal_length) {
        // One estimate for both focal parameters; the principal point stays.
        EXPECT_NEAR(camera.params[0], truth.params[0], 0.005 * truth.params[0]);
        EXPECT_EQ(camera.params[0], camera.params[1]);
        EXPECT_EQ(camera.params[2], truth.params[2]);
        EXPECT_EQ(camera.params[3], truth.params[3]);
      } else {
        EXPECT_EQ(camera, truth);
      }
    }
  }
}

TEST(EstimateAbsolutePose, ExactCorrespondencesAreAllInliers) {
  SetRandomSeed(5);
  for (const bool estimate_focal_length : {true, false}) {
    const Camera truth = MakeCamera(CameraModelId::kSimplePinhole);
    const AbsolutePoseProblem problem = MakeProblem(truth, 8, 0.0, 0.0, 23);
    AbsolutePoseEstimationOptions options;
    options.estimate_focal_length = estimate_focal_length;
    options.ransac_options = MapperRansacOptions(1e-3);
    Camera camera = truth;
    Rigid3d cam_from_world;
    size_t num_inliers = 0;
    std::vector<char> mask;
    ASSERT_TRUE(EstimateAbsolutePose(options, problem.points2D, problem.scene.points3D,
                                     &cam_from_world, &camera, &num_inliers, &mask));
    EXPECT_EQ(num_inliers, 8u);
    EXPECT_LT(RotationError(cam_from_world.rotation.toRotationMatrix(), problem.scene.R), 1e-7);
    EXPECT_LT(TranslationError(cam_from_world.translation, problem.scene.t), 1e-7);
    EXPECT_NEAR(camera.params[0], truth.params[0], 1e-6 * truth.params[0]);
  }
}

TEST(EstimateAbsolutePose, TooFewCorrespondencesReturnFalse) {
  struct Case {
    CameraModelId model_id;
    bool estimate_focal_length;
    int num_points;
  };
  const Case cases[] = {
      {CameraModelId::kPinhole, true, 3},
      {CameraModelId::kPinhole, false, 2},
      {CameraModelId::kSphereCamera, false, 2},
      {CameraModelId::kSphereCamera, true, 3},
  };
  for (const Case& c : cases) {
    const Camera truth = MakeCamera(c.model_id);
    const AbsolutePoseProblem problem = MakeProblem(truth, c.num_points, 0.0, 0.0, 29);
    AbsolutePoseEstimationOptions options;
    options.estimate_focal_length = c.estimate_focal_length;
    options.ransac_options = MapperRansacOptions(4.0);
    Camera camera = truth;
    Rigid3d cam_from_world(Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5), Eigen::Vector3d(1, 2, 3));
    size_t num_inliers = 7;
    std::vector<char> mask = {1, 1};
    EXPECT_FALSE(EstimateAbsolutePose(options, problem.points2D, problem.scene.points3D,
                                      &cam_from_world, &camera, &num_inliers, &mask));
    EXPECT_EQ(num_inliers, 0u);
    EXPECT_TRUE(mask.empty());
    EXPECT_EQ(cam_from_world.rotation.coeffs(), Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5).coeffs());
    EXPECT_EQ(cam_from_world.translation, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(camera, truth);
  }
}

TEST(EstimateAbsolutePose, Checks) {
  AbsolutePoseEstimationOptions options;
  options.ransac_options = MapperRansacOptions(4.0);
  Camera camera = MakeCamera(CameraModelId::kPinhole);
  Rigid3d cam_from_world;
  size_t num_inliers = 3;
  std::vector<char> mask = {1};
  EXPECT_THAT(ThrownMessage([&] {
                EstimateAbsolutePose(options, {{0, 0}, {1, 1}}, {{0, 0, 1}}, &cam_from_world,
                                     &camera, &num_inliers, &mask);
              }),
              StartsWith("Check failed: points2D.size() == points3D.size() (2 vs. 1)"));
  options.ransac_options.max_error = 0.0;
  EXPECT_THAT(ThrownMessage([&] {
                EstimateAbsolutePose(options, {{0, 0}}, {{0, 0, 1}}, &cam_from_world, &camera,
                                     &num_inliers, &mask);
              }),
              StartsWith("Check failed: "));
  EXPECT_EQ(num_inliers, 3u);
  EXPECT_EQ(mask.size(), 1u);
}

TEST(AbsolutePoseRefinementOptions, Check) {
  struct Case {
    double gradient_tolerance;
    int max_num_iterations;
    double loss_function_scale;
    std::string message;
  };
  const Case cases[] = {
      {1.0, 100, 1.0, "(nothing thrown)"},
      {0.0, 0, 1e-9, "(nothing thrown)"},
      {-1.0, 100, 1.0, "Check failed: gradient_tolerance >= 0.0 (-1 vs. 0)"},
      {1.0, -1, 1.0, "Check failed: max_num_iterations >= 0 (-1 vs. 0)"},
      {1.0, 100, 0.0, "Check failed: loss_function_scale > 0.0 (0 vs. 0)"},
      {1.0, 100, -2.0, "Check failed: loss_function_scale > 0.0 (-2 vs. 0)"},
  };
  for (const Case& c : cases) {
    AbsolutePoseRefinementOptions options;
    options.gradient_tolerance = c.gradient_tolerance;
    options.max_num_iterations = c.max_num_iterations;
    options.loss_function_scale = c.loss_function_scale;
    EXPECT_THAT(ThrownMessage([&] { options.Check(); }), StartsWith(c.message));
  }
}

////////////////////////////////////////////////////////////////////////////////
// EstimateRelativePose
////////////////////////////////////////////////////////////////////////////////

struct RelativePoseScene {
  Rigid3d cam2_from_cam1;
  std::vector<Eigen::Vector3d> rays1, rays2;
};

RelativePoseScene MakeRelativePoseScene(int num_points, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  RelativePoseScene scene;
  scene.cam2_from_cam1.rotation = Eigen::Quaterniond(
      Eigen::AngleAxisd(0.2, Eigen::Vector3d(unit(gen), unit(gen), unit(gen)).normalized()));
  scene.cam2_from_cam1.translation =
      Eigen::Vector3d(1.0, 0.2 * unit(gen), 0.1 * unit(gen)).normalized();
  for (int i = 0; i < num_points; ++i) {
    const Eigen::Vector3d X(2 * unit(gen), 2 * unit(gen), 6 + 2 * unit(gen));
    scene.rays1.push_back(X * (1.0 + 0.5 * std::abs(unit(gen))));  // any length
    scene.rays2.push_back((scene.cam2_from_cam1 * X).normalized());
  }
  return scene;
}

TEST(EstimateRelativePose, ExactPairsGiveTheTruePose) {
  SetRandomSeed(1);
  for (const int num_points : {10, 30}) {
    const RelativePoseScene scene = MakeRelativePoseScene(num_points, 40 + num_points);
    Rigid3d cam2_from_cam1;
    size_t num_inliers = 0;
    std::vector<char> mask;
    ASSERT_TRUE(EstimateRelativePose(MapperRansacOptions(1e-6), scene.rays1, scene.rays2,
                                     &cam2_from_cam1, &num_inliers, &mask));
    EXPECT_EQ(num_inliers, static_cast<size_t>(num_points));
    EXPECT_EQ(mask, std::vector<char>(num_points, 1));
    EXPECT_LT(RotationError(cam2_from_cam1.rotation.toRotationMatrix(),
                            scene.cam2_from_cam1.rotation.toRotationMatrix()),
              1e-8);
    EXPECT_LT((cam2_from_cam1.translation - scene.cam2_from_cam1.translation).norm(), 1e-8);
  }
}

TEST(EstimateRelativePose, FailuresLeaveEveryOutputUntouched) {
  SetRandomSeed(2);
  const RelativePoseScene scene = MakeRelativePoseScene(12, 77);
  struct Case {
    std::vector<Eigen::Vector3d> rays1, rays2;
  };
  const Case cases[] = {
      {std::vector<Eigen::Vector3d>(scene.rays1.begin(), scene.rays1.begin() + 4),
       std::vector<Eigen::Vector3d>(scene.rays2.begin(), scene.rays2.begin() + 4)},
      // No sample gives an essential matrix.
      {std::vector<Eigen::Vector3d>(12, Eigen::Vector3d::Zero()), scene.rays2},
  };
  RANSACOptions options = MapperRansacOptions(1e-6);
  options.max_num_trials = 200;
  for (const Case& c : cases) {
    const Rigid3d before(Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5), Eigen::Vector3d(1, 2, 3));
    Rigid3d cam2_from_cam1 = before;
    size_t num_inliers = 7;
    std::vector<char> mask = {1, 0, 1};
    EXPECT_FALSE(EstimateRelativePose(options, c.rays1, c.rays2,
                                      &cam2_from_cam1, &num_inliers, &mask));
    EXPECT_EQ(cam2_from_cam1.rotation.coeffs(), before.rotation.coeffs());
    EXPECT_EQ(cam2_from_cam1.translation, before.translation);
    EXPECT_EQ(num_inliers, 7u);
    EXPECT_EQ(mask, (std::vector<char>{1, 0, 1}));
  }
  Rigid3d pose;
  size_t num_inliers = 0;
  std::vector<char> mask;
  EXPECT_THAT(ThrownMessage([&] {
                EstimateRelativePose(MapperRansacOptions(1e-6), scene.rays1,
                                     std::vector<Eigen::Vector3d>(3), &pose, &num_inliers, &mask);
              }),
              StartsWith("Check failed: cam_rays1.size() == cam_rays2.size() (12 vs. 3)"));
}

}  // namespace
}  // namespace sfmkit
