/*
 * Runs the pose estimators and the pixel error function on synthetic scenes whose true rotation
 * and translation are known, and compares the models that come back with that truth. A scene's
 * camera points pass through Pinhole and Observations to become matching pixels and rays, the
 * estimators turn these back into poses, and ContainsPose looks for the true one among them.
 * Several tests hand over an output list that already holds entries, so a size check also proves
 * that the old content is gone. The generators have fixed seeds, which keeps the scenes the same
 * from run to run.
 */
#include "sfmkit/estimators/absolute_pose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sfmkit/estimators/pose_test_scenes.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using test::MakePoseScene;
using test::PoseScene;
using test::RotationError;
using test::TranslationError;
using ::testing::StartsWith;
using testutil::ThrownMessage;

// The value that the residual functions write for a point without a usable projection.
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// A pinhole camera of focal length 800 with principal point (320, 240).
std::optional<Eigen::Vector2d> Pinhole(const Eigen::Vector3d& p) {
  // A depth below machine epsilon has no image, which also keeps the divisions below away from
  // zero. The point (1, 0, 2) lands at 800 * 1 / 2 + 320 = 720 and 240.
  if (p.z() < kEps) return std::nullopt;
  return Eigen::Vector2d(800 * p.x() / p.z() + 320, 800 * p.y() / p.z() + 240);
}

// Pixel and ray come from the same camera point, so a pose found from the rays also has near-zero
// pixel residuals. The optional is dereferenced unchecked, so the scene's points must lie in front
// of the camera, at a depth of at least kEps.
std::vector<Point2DWithRay> Observations(const PoseScene& scene) {
  std::vector<Point2DWithRay> observations;
  for (const Eigen::Vector3d& p : scene.cam_points) {
    observations.push_back({*Pinhole(p), p.normalized()});
  }
  return observations;
}

// The comma initializer places the 3x3 block and the 3x1 column side by side, giving [R | t].
Matrix3x4d PoseMatrix(const PoseScene& scene) {
  Matrix3x4d P;
  P << scene.R, scene.t;
  return P;
}

// A minimal solver may return several valid candidates, so one match is enough. Rotation and
// translation must both be within tol for the same model; an empty list gives false.
bool ContainsPose(const std::vector<Matrix3x4d>& models, const PoseScene& scene, double tol) {
  for (const Matrix3x4d& model : models) {
    if (RotationError(model.leftCols<3>(), scene.R) < tol &&
        TranslationError(model.col(3), scene.t) < tol) {
      return true;
    }
  }
  return false;
}

template <typename T>
std::vector<T> First(const std::vector<T>& v, size_t n) {
  // Copies the first n elements; n must not exceed v.size(), or the range runs past the end.
  return std::vector<T>(v.begin(), v.begin() + n);
}

// Each case breaks a precondition and names the check that must report it. The numbers in a
// message are the two operands of that check: with two observations and three points, "(2 vs. 3)"
// compares the observation count with the required 3, not with the number of points.
TEST(AbsolutePoseEstimators, ThrowingChecks) {
  std::mt19937 gen(1);
  const PoseScene scene = MakePoseScene(gen, 5);
  const std::vector<Point2DWithRay> obs = Observations(scene);
  std::vector<Eigen::Vector3d> bearings;
  for (const auto& o : obs) bearings.push_back(o.ray);
  std::vector<Eigen::Vector2d> centred;
  // The four-point solver expects coordinates relative to the principal point, so the offset (320,
  // 240) of Pinhole is left out here.
  for (const auto& p : scene.cam_points) centred.push_back(800 * p.hnormalized());
  std::vector<Matrix3x4d> models;
  std::vector<PoseAndFocalLength> focal_models;
  std::vector<double> residuals;
  const P3PEstimator p3p(Pinhole);
  EPnPEstimator epnp(Pinhole);

  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {[&] { p3p.Estimate(First(obs, 2), First(scene.points3D, 3), &models); },
       "Check failed: points2D.size() == 3 (2 vs. 3)"},
      {[&] { p3p.Estimate(First(obs, 4), First(scene.points3D, 4), &models); },
       "Check failed: points2D.size() == 3 (4 vs. 3)"},
      {[&] { p3p.Estimate(First(obs, 3), First(scene.points3D, 4), &models); },
       "Check failed: points3D.size() == 3 (4 vs. 3)"},
      {[&] { p3p.Estimate(First(obs, 3), First(scene.points3D, 3), nullptr); },
       "'cams_from_world' Must be non NULL"},
      {[&] {
         // The estimate reads just the first three bearings, yet a surplus fourth one without a
         // world point is still an error.
         P3PBearingEstimator::Estimate(First(bearings, 4), First(scene.points3D, 3), &models);
       },
       "Check failed: bearings3D.size() == points3D.size() (4 vs. 3)"},
      {[&] { P3PBearingEstimator::Estimate(bearings, scene.points3D, nullptr); },
       "'cams_from_world' Must be non NULL"},
      {[&] {
         // Four world points keep the second list valid, so the count of image points is what
         // fails.
         FourPointPoseEstimator::Estimate(First(centred, 3), First(scene.points3D, 4),
                                          &focal_models);
       },
       "Check failed: points2D.size() == 4 (3 vs. 4)"},
      {[&] {
         FourPointPoseEstimator::Estimate(First(centred, 4), First(scene.points3D, 5),
                                          &focal_models);
       },
       "Check failed: points3D.size() == 4 (5 vs. 4)"},
      {[&] {
         FourPointPoseEstimator::Estimate(First(centred, 4), First(scene.points3D, 4), nullptr);
       },
       "'models' Must be non NULL"},
      {[&] {
         ComputeSquaredPixelErrors(First(obs, 2), First(scene.points3D, 1), PoseMatrix(scene),
                                   Pinhole, &residuals);
       },
       "Check failed: num_points == points3D.size() (2 vs. 1)"},
      {[&] {
         // Residuals reports a length mismatch with the same text as ComputeSquaredPixelErrors in
         // the case before.
         p3p.Residuals(First(obs, 2), First(scene.points3D, 3), PoseMatrix(scene), &residuals);
       },
       "Check failed: num_points == points3D.size() (2 vs. 3)"},
      {[&] { epnp.Estimate(First(obs, 3), First(scene.points3D, 3), &models); },
       "Check failed: points2D.size() >= 4 (3 vs. 4)"},
      {[&] { epnp.Estimate(First(obs, 5), First(scene.points3D, 4), &models); },
       "Check failed: points2D.size() == points3D.size() (5 vs. 4)"},
      {[&] { epnp.Estimate(First(obs, 4), First(scene.points3D, 4), nullptr); },
       "'cams_from_world' Must be non NULL"},
  };
  for (const Case& c : cases) {
    // Comparing the prefix leaves whatever text may follow the condition and its operands open.
    EXPECT_THAT(ThrownMessage(c.call), StartsWith(c.message));
  }
  // The message of the null check is compared in full here, so nothing may follow it.
  EXPECT_EQ(ThrownMessage([&] { p3p.Estimate(First(obs, 3), First(scene.points3D, 3), nullptr); }),
            "'cams_from_world' Must be non NULL");
}

// These checks end the process instead of throwing, so they need a death test, which runs the
// statement in a child process. The suite name ends in DeathTest so that googletest runs it ahead
// of the ordinary suites.
TEST(AbsolutePoseEstimatorsDeathTest, FatalChecks) {
  std::vector<Matrix3x4d> models;
  std::vector<double> residuals;
  // Both lists have two entries, so the count is wrong but not the lengths. The expected text is a
  // regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      P3PBearingEstimator::Estimate({{0, 0, 1}, {0, 1, 1}}, {{0, 0, 1}, {0, 1, 1}}, &models),
      "bearings3D.size\\(\\) >= 3");
  EXPECT_DEATH(FourPointPoseEstimator::Residuals({{0, 0}, {1, 1}}, {{0, 0, 1}},
                                                 PoseAndFocalLength(), &residuals),
               "num_points2D == points3D.size\\(\\)");
}

TEST(FourPointPoseEstimator, Residuals) {
  PoseAndFocalLength model;
  model.cam_from_world << Matrix3x4d::Identity();
  model.focal_length = 100;
  // The depths step across the limit: 2 projects normally, kEps sits exactly on the limit and is
  // refused, 0 and -1 are refused too, and 2 * kEps is just accepted.
  const std::vector<Eigen::Vector3d> points3D = {
      {1, 0, 2}, {1, 0, kEps}, {1, 0, 0}, {1, 0, -1}, {0, 1, 2 * kEps}};
  const std::vector<Eigen::Vector2d> points2D = {{48, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  // Nine old entries must shrink to five, one per correspondence.
  std::vector<double> residuals(9, -1.0);
  FourPointPoseEstimator::Residuals(points2D, points3D, model, &residuals);
  ASSERT_EQ(residuals.size(), 5u);
  EXPECT_EQ(residuals[0], 4.0);  // (50 - 48)^2
  EXPECT_EQ(residuals[1], kMax);
  EXPECT_EQ(residuals[2], kMax);
  EXPECT_EQ(residuals[3], kMax);
  // Just beyond machine epsilon the point still projects.
  const double v = 100.0 / (2 * kEps);
  // The projection is about 2.25e17 and its square about 5e34, large but still finite and far
  // below kMax, so an accepted point stays distinguishable from a refused one.
  EXPECT_DOUBLE_EQ(residuals[4], v * v);
}

TEST(ComputeSquaredPixelErrors, PixelDistancesAndDeclinedPoints) {
  // Every accepted point maps to the same pixel, so the expected errors can be worked out by hand.
  const ImgFromCamFunction projection =
      [](const Eigen::Vector3d& p) -> std::optional<Eigen::Vector2d> {
    if (p.z() < 0) return std::nullopt;
    return Eigen::Vector2d(10, 20);
  };
  // The rays take no part.
  const std::vector<Point2DWithRay> obs = {
      {{13, 24}, {0, 0, 0}}, {{13, 24}, {5, 5, 5}}, {{0, 0}, {0, 0, 1}}};
  const std::vector<Eigen::Vector3d> points3D = {{0, 0, 1}, {0, 0, 1}, {0, 0, -1}};
  std::vector<double> residuals;
  ComputeSquaredPixelErrors(obs, points3D, Matrix3x4d::Identity(), projection, &residuals);
  // The first two observations are (3, 4) away from (10, 20), giving 9 + 16 = 25 in spite of their
  // different rays. The third point has depth -1, is declined and scores kMax.
  EXPECT_EQ(residuals, (std::vector<double>{25, 25, kMax}));
}

TEST(P3PEstimator, ExactPosesFromRaysOnly) {
  std::mt19937 gen(2);
  const P3PEstimator estimator(Pinhole);
  for (int n = 0; n < 50; ++n) {
    const PoseScene scene = MakePoseScene(gen, 3);
    std::vector<Point2DWithRay> obs = Observations(scene);
    // Seven stale entries exceed the four possible solutions, so the size check below fails if the
    // list is not cleared.
    std::vector<Matrix3x4d> models(7);
    estimator.Estimate(obs, scene.points3D, &models);
    ASSERT_LE(models.size(), 4u);
    EXPECT_TRUE(ContainsPose(models, scene, 1e-8)) << n;
    // The image points take no part in the estimate.
    for (auto& o : obs) o.point2D = Eigen::Vector2d(-1e6, 3);
    std::vector<Matrix3x4d> again;
    estimator.Estimate(obs, scene.points3D, &again);
    // Exact equality is intended: with unchanged rays the same arithmetic runs again, and any
    // influence of the pixels would show.
    EXPECT_EQ(models, again);
  }
  // A sample without solution empties the list.
  std::vector<Matrix3x4d> models(3, Matrix3x4d::Identity());
  // Default-constructed observations have zero rays, which give no direction to solve from.
  const std::vector<Point2DWithRay> zero_rays(3);
  estimator.Estimate(zero_rays, {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, &models);
  EXPECT_TRUE(models.empty());
}

TEST(P3PBearingEstimator, ReadsTheFirstThreeCorrespondencesOnly) {
  std::mt19937 gen(4);
  const PoseScene scene = MakePoseScene(gen, 5);
  std::vector<Eigen::Vector3d> bearings;
  for (const auto& p : scene.cam_points) bearings.push_back(p.normalized());
  // The fourth and fifth are outliers.
  bearings[3] = Eigen::Vector3d(0.3, 0.1, 1).normalized();
  // The true pose does not explain these two directions, so reading either of them would disturb
  // the result.
  bearings[4] = Eigen::Vector3d(-0.2, 0.4, 1).normalized();
  std::vector<Matrix3x4d> all, first, swapped, other;
  P3PBearingEstimator::Estimate(bearings, scene.points3D, &all);
  P3PBearingEstimator::Estimate(First(bearings, 3), First(scene.points3D, 3), &first);
  // Running on five correspondences must match running on the first three bit for bit.
  EXPECT_EQ(all, first);
  EXPECT_TRUE(ContainsPose(all, scene, 1e-8));
  std::vector<Eigen::Vector3d> b = bearings, X = scene.points3D;
  // Exchanging the two outliers together with their world points leaves the first three untouched,
  // so the models must be identical.
  std::swap(b[3], b[4]);
  std::swap(X[3], X[4]);
  P3PBearingEstimator::Estimate(b, X, &swapped);
  EXPECT_EQ(all, swapped);
  b = bearings;
  X = scene.points3D;
  // This moves an outlier into the leading three. The true pose must then be missing even at the
  // loose tolerance of 1e-3, which shows that position decides what is read.
  std::swap(b[0], b[3]);
  std::swap(X[0], X[3]);
  P3PBearingEstimator::Estimate(b, X, &other);
  EXPECT_FALSE(ContainsPose(other, scene, 1e-3));

  std::vector<double> residuals;
  P3PBearingEstimator::Residuals(bearings, scene.points3D, PoseMatrix(scene), &residuals);
  ASSERT_EQ(residuals.size(), 5u);
  EXPECT_LT(residuals[0], 1e-12);
  // Residuals, unlike the estimate, covers all five correspondences. They are squared angles, so
  // 1e-4 means the outlier is more than 0.01 rad off, while 1e-12 above allows a true match 1e-6
  // rad.
  EXPECT_GT(residuals[3], 1e-4);
}

TEST(FourPointPoseEstimator, PoseAndFocalLength) {
  std::mt19937 gen(6);
  for (int n = 0; n < 50; ++n) {
    const PoseScene scene = test::MakeTetrahedronScene(gen);
    std::vector<Eigen::Vector2d> points2D;
    // The focal length 1234 is built into the image points and is not passed on, so the solver has
    // to recover it from the geometry.
    for (const auto& p : scene.cam_points) points2D.push_back(1234.0 * p.hnormalized());
    std::vector<PoseAndFocalLength> models(2);
    FourPointPoseEstimator::Estimate(points2D, scene.points3D, &models);
    ASSERT_EQ(models.size(), 1u);
    // The tolerance is relative to the focal length: 1e-6 * 1234 is about 0.0012 pixels.
    EXPECT_NEAR(models[0].focal_length, 1234.0, 1e-6 * 1234.0);
    EXPECT_TRUE(ContainsPose({models[0].cam_from_world}, scene, 1e-8));
    std::vector<double> residuals;
    FourPointPoseEstimator::Residuals(points2D, scene.points3D, models[0], &residuals);
    for (const double r : residuals) EXPECT_LT(r, 1e-12);
  }
}

TEST(EPnPEstimator, ExactFromFiveToManyNonCoplanarPoints) {
  std::mt19937 gen(8);
  EPnPEstimator estimator(Pinhole);
  // The smallest count is five because four points do not guarantee an exact result; they have a
  // test of their own.
  for (const int num_points : {5, 6, 10, 50, 200}) {
    for (int n = 0; n < 10; ++n) {
      const PoseScene scene = MakePoseScene(gen, num_points);
      std::vector<Matrix3x4d> models(3);
      // One estimator object serves all sizes in turn, so working state from an earlier solve must
      // not leak into the next, such as from 200 points of the previous size.
      estimator.Estimate(Observations(scene), scene.points3D, &models);
      ASSERT_EQ(models.size(), 1u);
      EXPECT_TRUE(ContainsPose(models, scene, 1e-8)) << num_points << " " << n;
    }
  }
}

// With four points the null space of the linear system has four dimensions
// and the three approximations with their five Gauss-Newton steps can end in
// a local minimum of the distance constraints: one finite model, exact only
// when the refinement reaches the true weights.
TEST(EPnPEstimator, FourPointsGiveOneFiniteModel) {
  std::mt19937 gen(8);
  EPnPEstimator estimator(Pinhole);
  int num_exact = 0;
  for (int n = 0; n < 20; ++n) {
    const PoseScene scene = test::MakeTetrahedronScene(gen);
    std::vector<Matrix3x4d> models(3);
    estimator.Estimate(Observations(scene), scene.points3D, &models);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_TRUE(models[0].allFinite());
    // Inexact models are counted, not failed, and the tolerance is looser than in the test with
    // more points.
    if (ContainsPose(models, scene, 1e-6)) ++num_exact;
  }
  // At least one of the twenty scenes has to reach the true pose, so a solver that always stops in
  // a wrong minimum does not pass.
  EXPECT_GT(num_exact, 0);
}

TEST(EPnPEstimator, PlanarPointsGiveNoModel) {
  std::mt19937 gen(10);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const Eigen::Matrix3d R = test::RandomRotation(gen);
  const Eigen::Vector3d t(0.1, -0.2, 6);
  std::vector<Eigen::Vector3d> points3D;
  std::vector<Point2DWithRay> obs;
  for (int i = 0; i < 20; ++i) {
    // With z fixed at zero the world points span a plane, one dimension short of what the four
    // control points need.
    const Eigen::Vector3d X(unit(gen), unit(gen), 0.0);
    const Eigen::Vector3d p = R * X + t;
    // A point is at most sqrt(2) from the origin, so its depth stays above 6 - 1.42 = 4.58 and the
    // points are all in front of the camera. The missing model is thus due to the flat scene
    // alone.
    points3D.push_back(X);
    obs.push_back({Eigen::Vector2d::Zero(), p.normalized()});
  }
  EPnPEstimator estimator(Pinhole);
  std::vector<Matrix3x4d> models(2);
  estimator.Estimate(obs, points3D, &models);
  EXPECT_TRUE(models.empty());
}

TEST(EPnPEstimator, InvariantToRayScaling) {
  std::mt19937 gen(12);
  const PoseScene scene = MakePoseScene(gen, 12);
  std::vector<Point2DWithRay> unit_rays = Observations(scene);
  std::vector<Point2DWithRay> scaled = unit_rays;
  std::uniform_real_distribution<double> factor(0.1, 10.0);
  for (size_t i = 0; i < scaled.size(); ++i) {
    // Odd entries also change sign, so a ray may point away from its point. It still describes the
    // same line through the camera centre, which is what the linear system depends on.
    scaled[i].ray *= (i % 2 == 0 ? 1.0 : -1.0) * factor(gen);
  }
  EPnPEstimator estimator(Pinhole);
  std::vector<Matrix3x4d> models1, models2;
  estimator.Estimate(unit_rays, scene.points3D, &models1);
  estimator.Estimate(scaled, scene.points3D, &models2);
  ASSERT_EQ(models1.size(), 1u);
  ASSERT_EQ(models2.size(), 1u);
  // Scaling changes the rounding, so the two poses are compared with a tolerance and not for
  // equality.
  EXPECT_LT((models1[0] - models2[0]).norm(), 1e-8);
  EXPECT_TRUE(ContainsPose(models2, scene, 1e-8));

  // A zero ray drops out of the linear system and the pose stays exact.
  scaled[5].ray.setZero();
  estimator.Estimate(scaled, scene.points3D, &models2);
  ASSERT_EQ(models2.size(), 1u);
  // Eleven of the twelve observations still constrain the pose, more than enough for an exact one.
  EXPECT_TRUE(ContainsPose(models2, scene, 1e-8));

  std::vector<double> residuals;
  // The pixels take part here and the rays do not; a squared error of 1e-10 is a distance of 1e-5
  // pixels.
  estimator.Residuals(unit_rays, scene.points3D, models1[0], &residuals);
  ASSERT_EQ(residuals.size(), unit_rays.size());
  for (const double r : residuals) EXPECT_LT(r, 1e-10);
}

}  // namespace
}  // namespace sfmkit
