/*
 * Tests robust absolute and relative pose estimation and the nonlinear refinement of an absolute
 * pose on synthetic problems with known truth. An absolute problem bundles image points, world
 * points, the true pose and the true inlier mask; the tests pass the points on and compare pose,
 * mask and intrinsics with the truth. Outputs are filled with recognisable values before failing
 * calls, because the functions differ in what they reset. Tests that expect an estimate call
 * SetRandomSeed first, while each scene has a seed of its own.
 */
#include "sfmkit/estimators/pose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sfmkit/estimators/pose_test_scenes.h"
#include "sfmkit/geometry/essential_matrix.h"
#include "sfmkit/math/random.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using test::RotationError;
using test::TranslationError;
using ::testing::StartsWith;
using testutil::ThrownMessage;

constexpr double kPi = std::numbers::pi;
// Width of the sphere camera image, which spans the full circle of 2 pi; the height is half of it.
// MaxErrorFor converts pixels to angles with the same width, so both must use this constant.
constexpr int kSphereWidth = 12000;

// The unit of `max_error` is up to the caller: pixels or radians for absolute poses (see
// MaxErrorFor), a much smaller bound for exact rays. Some tests adjust single fields afterwards.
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

// For the two models set by hand the focal lengths differ and the principal point is off the image
// centre (600, 500), so swapped x and y parameters would change the projections. Other models in
// the default branch keep the parameters CreateFromModelId gives them.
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

// For a sphere camera with fixed intrinsics the inlier limit is an angle: 4 pixels of 12000 across
// the circle are 4 * 2 * pi / 12000, about 0.0021 rad or 0.12 degrees. The other combinations take
// the limit in pixels.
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
      {CameraModelId::kPinhole, true},       {CameraModelId::kPinhole, false},
      {CameraModelId::kOpenCV, false},       {CameraModelId::kScaramuzza, false},
      {CameraModelId::kSphereCamera, false},
  };
  SetRandomSeed(3);
  for (const Case& c : cases) {
    for (const double outlier_ratio : {0.3, 0.5}) {
      Camera truth = MakeCamera(c.model_id);
      // A single focal length is solved for, so data made with 1000 and 1010 could not be fitted
      // exactly; both are set to 1000.
      if (c.estimate_focal_length) truth.params[1] = truth.params[0];  // one focal length
      const test::AbsolutePoseProblem problem =
          test::MakeAbsolutePoseProblem(truth, 200, 0.5, outlier_ratio, 17);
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
      // The mask must match entry by entry: no outlier may slip in and no noisy inlier may be
      // lost. The limit of 4 pixels leaves room for this, as it lies well above the noise of 0.5.
      EXPECT_EQ(mask, problem.true_mask);
      EXPECT_EQ(num_inliers, static_cast<size_t>(std::count(mask.begin(), mask.end(), 1)));
      if (c.estimate_focal_length) {
        // One estimate for both focal parameters; the principal point stays.
        EXPECT_NEAR(camera.params[0], truth.params[0], 0.005 * truth.params[0]);
        // Both entries receive the same number, so exact equality is required, whereas the value
        // itself may be off by 0.5 percent, here 5 of 1000.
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
  // Eight exact points and a limit of 0.001 leave little room for a loose pose: all eight must be
  // inliers. With focal estimation the camera already holds the true value, so this case tests
  // precision and not recovery from a poor prior.
  for (const bool estimate_focal_length : {true, false}) {
    const Camera truth = MakeCamera(CameraModelId::kSimplePinhole);
    const test::AbsolutePoseProblem problem = test::MakeAbsolutePoseProblem(truth, 8, 0.0, 0.0, 23);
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
  // Each case is one correspondence short of the minimum: four when the focal length is estimated,
  // three when it is known. The sphere camera follows the same counts.
  const Case cases[] = {
      {CameraModelId::kPinhole, true, 3},
      {CameraModelId::kPinhole, false, 2},
      {CameraModelId::kSphereCamera, false, 2},
      {CameraModelId::kSphereCamera, true, 3},
  };
  for (const Case& c : cases) {
    const Camera truth = MakeCamera(c.model_id);
    const test::AbsolutePoseProblem problem =
        test::MakeAbsolutePoseProblem(truth, c.num_points, 0.0, 0.0, 29);
    AbsolutePoseEstimationOptions options;
    options.estimate_focal_length = c.estimate_focal_length;
    options.ransac_options = MapperRansacOptions(4.0);
    Camera camera = truth;
    // Non-neutral start values show what a refused call does: the inlier count and mask are
    // cleared, while pose and camera keep what the caller had.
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
  // One correspondence is too few for a pose, yet the call must throw and not return false, so the
  // options are checked before the number of points.
  options.ransac_options.max_error = 0.0;
  EXPECT_THAT(ThrownMessage([&] {
                EstimateAbsolutePose(options, {{0, 0}}, {{0, 0, 1}}, &cam_from_world, &camera,
                                     &num_inliers, &mask);
              }),
              StartsWith("Check failed: "));
  // Both calls threw before touching these outputs, unlike a call with too few points, which
  // clears them.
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
  // The second row probes the limits: zero tolerance and zero iterations are allowed, whereas the
  // loss scale must be strictly positive, so it gets a tiny 1e-9. Each later row breaks one rule
  // only, which ties the message to that rule.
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
  // Maps points from the first camera frame to the second. The translation has length 1, because
  // ray directions do not reveal the length of the baseline.
  Rigid3d cam2_from_cam1;
  std::vector<Eigen::Vector3d> rays1, rays2;
};

RelativePoseScene MakeRelativePoseScene(int num_points, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  RelativePoseScene scene;
  scene.cam2_from_cam1.rotation = Eigen::Quaterniond(
      Eigen::AngleAxisd(0.2, Eigen::Vector3d(unit(gen), unit(gen), unit(gen)).normalized()));
  // The x component of 1 dominates the other two, at most 0.2 and 0.1 in size, so the baseline
  // cannot vanish before it is normalised.
  scene.cam2_from_cam1.translation =
      Eigen::Vector3d(1.0, 0.2 * unit(gen), 0.1 * unit(gen)).normalized();
  for (int i = 0; i < num_points; ++i) {
    // Points have depth 4 to 8 and offsets up to 2 in x and y. With a rotation of 0.2 rad and a
    // unit baseline they stay in front of both cameras, which singles out the true one among the
    // poses that share an essential matrix.
    const Eigen::Vector3d X(2 * unit(gen), 2 * unit(gen), 6 + 2 * unit(gen));
    // The first rays are the points stretched by 1 to 1.5 while the second ones have unit length,
    // so the estimator cannot rely on normalised input.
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
    // The plain difference suffices since the true translation has unit length; an estimate with
    // flipped sign would be at distance 2.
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
  // When no sample produces a model, no inlier ratio can shorten the search, so a lower trial
  // limit keeps the test brief.
  options.max_num_trials = 200;
  for (const Case& c : cases) {
    const Rigid3d before(Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5), Eigen::Vector3d(1, 2, 3));
    Rigid3d cam2_from_cam1 = before;
    // Here even the count and the mask must survive a failure, in contrast to
    // EstimateAbsolutePose, which clears both when it has too few points.
    size_t num_inliers = 7;
    std::vector<char> mask = {1, 0, 1};
    EXPECT_FALSE(
        EstimateRelativePose(options, c.rays1, c.rays2, &cam2_from_cam1, &num_inliers, &mask));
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

////////////////////////////////////////////////////////////////////////////////
// RefineAbsolutePose
////////////////////////////////////////////////////////////////////////////////

AbsolutePoseRefinementOptions MapperRefinementOptions() {
  // The two refine flags are not set, so their defaults apply; the tests that use these options as
  // they are expect the camera to stay identical. The gradient tolerance of 1.0 is coarse, and one
  // test tightens it.
  AbsolutePoseRefinementOptions options;
  options.gradient_tolerance = 1.0;
  options.max_num_iterations = 100;
  options.loss_function_scale = 1.0;
  return options;
}

// Root mean square of the reprojection errors of the inliers (angles times
// the pixels per radian for a sphere camera).
double ReprojectionRms(const Camera& camera, const Rigid3d& cam_from_world,
                       const test::AbsolutePoseProblem& problem) {
  // Each point contributes its squared 2D distance, so a residual of (3, 4) adds 25 and counts
  // once, not once per coordinate. At least one inlier is needed, since the sum is divided by
  // their number.
  double sum = 0.0;
  int count = 0;
  for (size_t i = 0; i < problem.points2D.size(); ++i) {
    if (!problem.true_mask[i]) continue;
    const Eigen::Vector2d projected =
        test::Project(camera, cam_from_world * problem.scene.points3D[i]);
    sum += (projected - problem.points2D[i]).squaredNorm();
    ++count;
  }
  return std::sqrt(sum / count);
}

// The extra rotation is applied on the left, after the true one, and the translation is not turned
// with it. The three offsets together shift the translation by sqrt(3) * |offset|, about 0.087 for
// 0.05.
Rigid3d Perturbed(const test::PoseScene& scene, double angle, double offset) {
  const Eigen::Matrix3d R =
      Eigen::AngleAxisd(angle, Eigen::Vector3d(0.3, -0.5, 0.8).normalized()) * scene.R;
  return Rigid3d(Eigen::Quaterniond(R), scene.t + Eigen::Vector3d(offset, -offset, offset));
}

TEST(RefineAbsolutePose, PerturbedPoseReturnsToTheTruth) {
  for (const CameraModelId model_id : {CameraModelId::kPinhole, CameraModelId::kOpenCV,
                                       CameraModelId::kScaramuzza, CameraModelId::kSphereCamera}) {
    const Camera truth = MakeCamera(model_id);
    SCOPED_TRACE(truth.ModelName());
    const test::AbsolutePoseProblem problem =
        test::MakeAbsolutePoseProblem(truth, 100, 0.5, 0.2, 31);
    Camera camera = truth;
    // A turn of 0.02 rad is about 1.1 degrees, which can move a point near the image centre by
    // some 20 pixels at a focal length of 1000, clearly beyond the noise.
    Rigid3d cam_from_world = Perturbed(problem.scene, 0.02, 0.05);
    const double rms_before = ReprojectionRms(camera, cam_from_world, problem);
    // The true mask is passed, so the outliers take no part and the refinement is tested apart
    // from inlier selection.
    ASSERT_TRUE(RefineAbsolutePose(MapperRefinementOptions(), problem.true_mask, problem.points2D,
                                   problem.scene.points3D, &cam_from_world, &camera));
    EXPECT_LT(ReprojectionRms(camera, cam_from_world, problem), std::min(rms_before, 1.0));
    EXPECT_LT(RotationError(cam_from_world.rotation.toRotationMatrix(), problem.scene.R),
              0.1 * kPi / 180);
    EXPECT_LT(TranslationError(cam_from_world.translation, problem.scene.t), 1e-3);
    EXPECT_NEAR(cam_from_world.rotation.norm(), 1.0, 1e-12);
    EXPECT_EQ(camera, truth);
  }
}

TEST(RefineAbsolutePose, FreesOnlyTheRequestedIntrinsics) {
  struct Case {
    CameraModelId model_id;
    bool refine_focal_length;
    bool refine_extra_params;
    std::vector<bool> varies;  // per parameter
  };
  // For the pinhole and OpenCV models the principal point, entries 2 and 3, stays fixed in each
  // case. Scaramuzza frees entries 3 to 6 through the extra parameters flag, and the sphere camera
  // has nothing to free even when its focal length is requested.
  const Case cases[] = {
      {CameraModelId::kPinhole, true, false, {true, true, false, false}},
      {CameraModelId::kPinhole, false, true, {false, false, false, false}},
      {CameraModelId::kOpenCV, false, false, std::vector<bool>(8, false)},
      {CameraModelId::kOpenCV, true, true, {true, true, false, false, true, true, true, true}},
      {CameraModelId::kScaramuzza,
       false,
       true,
       {false, false, false, true, true, true, true, false, false}},
      {CameraModelId::kSphereCamera, true, false, {false, false, false}},
  };
  for (const Case& c : cases) {
    const Camera truth = MakeCamera(c.model_id);
    SCOPED_TRACE(truth.ModelName() + " " + std::to_string(c.refine_focal_length) +
                 std::to_string(c.refine_extra_params));
    const test::AbsolutePoseProblem problem =
        test::MakeAbsolutePoseProblem(truth, 100, 0.5, 0.0, 37);
    // Start the free parameters away from the truth.
    Camera camera = truth;
    for (size_t k = 0; k < camera.params.size(); ++k) {
      // The shift suits the magnitude: a focal length goes from 1000 to 1005, a distortion
      // coefficient from -0.12 to -0.11. Had it started at the truth, a free parameter might
      // hardly move and the inequality below would prove little.
      if (c.varies[k]) camera.params[k] += k < 3 ? 5.0 : 0.01;
    }
    const Camera start = camera;
    AbsolutePoseRefinementOptions options = MapperRefinementOptions();
    options.refine_focal_length = c.refine_focal_length;
    options.refine_extra_params = c.refine_extra_params;
    // The coarse tolerance of the shared options might stop the solve before the intrinsics have
    // moved; a tight one demands real progress.
    options.gradient_tolerance = 1e-10;
    Rigid3d cam_from_world = Perturbed(problem.scene, 0.01, 0.02);
    ASSERT_TRUE(RefineAbsolutePose(options, problem.true_mask, problem.points2D,
                                   problem.scene.points3D, &cam_from_world, &camera));
    for (size_t k = 0; k < camera.params.size(); ++k) {
      if (c.varies[k]) {
        EXPECT_NE(camera.params[k], start.params[k]) << k;
      } else {
        EXPECT_EQ(camera.params[k], start.params[k]) << k;  // bit-identical
      }
    }
  }
}

TEST(RefineAbsolutePose, EmptyMaskOnlyNormalisesTheRotation) {
  const Camera truth = MakeCamera(CameraModelId::kPinhole);
  const test::AbsolutePoseProblem problem = test::MakeAbsolutePoseProblem(truth, 10, 0.0, 0.0, 41);
  Camera camera = truth;
  const Eigen::Quaterniond q(problem.scene.R);
  // coeffs() holds x, y, z, w, and doubling it gives a quaternion of length 2 for the same
  // orientation. Comparing coefficients afterwards, and not rotations, also excludes a change of
  // sign.
  Rigid3d cam_from_world(Eigen::Quaterniond(2 * q.coeffs()), problem.scene.t);
  const std::vector<char> mask(10, 0);
  RefineAbsolutePose(MapperRefinementOptions(), mask, problem.points2D, problem.scene.points3D,
                     &cam_from_world, &camera);
  EXPECT_LT((cam_from_world.rotation.coeffs() - q.coeffs()).norm(), 1e-15);
  EXPECT_EQ(cam_from_world.translation, problem.scene.t);
  EXPECT_EQ(camera, truth);
}

TEST(RefineAbsolutePose, LengthTwoQuaternionIsHalvedBeforeTheSolve) {
  const Camera truth = MakeCamera(CameraModelId::kPinhole);
  const test::AbsolutePoseProblem problem = test::MakeAbsolutePoseProblem(truth, 50, 0.0, 0.0, 43);
  Camera camera = truth;
  Rigid3d cam_from_world = Perturbed(problem.scene, 0.01, 0.0);
  // Eigen's toRotationMatrix assumes unit length and gives no rotation for a quaternion of length
  // 2, so the comparison with the truth below depends on the refinement having normalised it.
  cam_from_world.rotation.coeffs() *= 2.0;
  ASSERT_TRUE(RefineAbsolutePose(MapperRefinementOptions(), problem.true_mask, problem.points2D,
                                 problem.scene.points3D, &cam_from_world, &camera));
  EXPECT_NEAR(cam_from_world.rotation.norm(), 1.0, 1e-12);
  EXPECT_LT(RotationError(cam_from_world.rotation.toRotationMatrix(), problem.scene.R), 1e-6);
}

TEST(RefineAbsolutePose, PrintsTheSummaryOnRequest) {
  const Camera truth = MakeCamera(CameraModelId::kPinhole);
  const test::AbsolutePoseProblem problem = test::MakeAbsolutePoseProblem(truth, 20, 0.5, 0.0, 47);
  for (const bool print_summary : {false, true}) {
    Camera camera = truth;
    Rigid3d cam_from_world = Perturbed(problem.scene, 0.01, 0.01);
    AbsolutePoseRefinementOptions options = MapperRefinementOptions();
    options.print_summary = print_summary;
    testutil::LogCapture capture;
    RefineAbsolutePose(options, problem.true_mask, problem.points2D, problem.scene.points3D,
                       &cam_from_world, &camera);
    const std::vector<std::string> messages = capture.Messages(google::GLOG_INFO);
    if (!print_summary) {
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_EQ(messages.size(), 1u);
    // Twenty inliers give two residuals each, hence 40. The pose has 6 free parameters, three for
    // the rotation and three for the translation, although a quaternion stores four numbers; the
    // camera adds none because it is held fixed.
    EXPECT_THAT(messages[0], StartsWith("Pose refinement report\n    Residuals : 40\n"
                                        "   Parameters : 6\n   Iterations : "));
    EXPECT_THAT(messages[0], ::testing::HasSubstr("  Termination : "));
  }
}

TEST(RefineAbsolutePose, Checks) {
  const Camera truth = MakeCamera(CameraModelId::kPinhole);
  const test::AbsolutePoseProblem problem = test::MakeAbsolutePoseProblem(truth, 5, 0.0, 0.0, 53);
  Camera camera = truth;
  const Rigid3d before = Perturbed(problem.scene, 0.01, 0.01);
  Rigid3d cam_from_world = before;
  AbsolutePoseRefinementOptions options = MapperRefinementOptions();
  EXPECT_THAT(ThrownMessage([&] {
                RefineAbsolutePose(options, std::vector<char>(4, 1), problem.points2D,
                                   problem.scene.points3D, &cam_from_world, &camera);
              }),
              StartsWith("Check failed: inlier_mask.size() == points2D.size() (4 vs. 5)"));
  // The mask fits the 2D points here, so the first size check passes and the one on the world
  // points is reached.
  EXPECT_THAT(ThrownMessage([&] {
                RefineAbsolutePose(options, problem.true_mask, problem.points2D,
                                   std::vector<Eigen::Vector3d>(3), &cam_from_world, &camera);
              }),
              StartsWith("Check failed: points2D.size() == points3D.size() (5 vs. 3)"));
  options.loss_function_scale = 0.0;
  EXPECT_THAT(ThrownMessage([&] {
                RefineAbsolutePose(options, problem.true_mask, problem.points2D,
                                   problem.scene.points3D, &cam_from_world, &camera);
              }),
              StartsWith("Check failed: loss_function_scale > 0.0"));
  EXPECT_EQ(cam_from_world.rotation.coeffs(), before.rotation.coeffs());
  EXPECT_EQ(camera, truth);

  Camera unknown = truth;
  // An id outside the known models leads to another kind of error: std::domain_error with a fixed
  // text, not a failed check. The other arguments are valid, so only the model id can cause it.
  unknown.model_id = static_cast<CameraModelId>(14);
  EXPECT_EQ(ThrownMessage<std::domain_error>([&] {
              RefineAbsolutePose(MapperRefinementOptions(), problem.true_mask, problem.points2D,
                                 problem.scene.points3D, &cam_from_world, &unknown);
            }),
            "Camera model does not exist");
}

}  // namespace
}  // namespace sfmkit
