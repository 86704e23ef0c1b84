/*
 * Tests the rig pose estimator on exact synthetic samples and on hand-computed residuals.
 * MakeSample builds observations from a known rig pose, and ContainsPose looks for that pose among
 * the candidates, whose number and order are not fixed. Samples with one centre and with several
 * centres exercise both solver branches, and one test demands results identical to those of the
 * three-bearing solver. The remaining tests pin down the order of the checks: preconditions before
 * the output is touched, and depth before the residual type.
 */
#include "sfmkit/estimators/generalized_absolute_pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sfmkit/estimators/pose_solvers.h"
#include "sfmkit/estimators/rig_test_scenes.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::ThrownMessage;
using ResidualType = GP3PEstimator::ResidualType;

// What Residuals stores for a point that is not in front of its camera.
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The depth bound of Residuals; a depth equal to it still counts as not in front.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Exact observations of three points, point i seen by camera cams[i].
struct Sample {
  // The true pose, which the estimator has to find among its candidates.
  Rigid3d rig_from_world;
  // rays[i] and points3D[i] belong together.
  std::vector<RigRay> rays;
  std::vector<Eigen::Vector3d> points3D;
};

// Draws each point in the frame of its observing camera and carries it from camera to rig to
// world. The stored ray is the direction of that same camera point, so the observation is exact up
// to rounding. The seed makes a sample repeatable.
Sample MakeSample(const std::vector<Rigid3d>& cams_from_rig, const std::vector<size_t>& cams,
                  unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Sample sample;
  sample.rig_from_world = Rigid3d(Eigen::Quaterniond(test::RandomRotation(gen)),
                                  Eigen::Vector3d(unit(gen), unit(gen), unit(gen)));
  const Camera pinhole = test::MakeRigCamera(CameraModelId::kPinhole);
  for (const size_t c : cams) {
    const Eigen::Vector3d cam_point = test::RandomCameraPoint(pinhole, gen);
    sample.points3D.push_back(Inverse(sample.rig_from_world) *
                              (Inverse(cams_from_rig[c]) * cam_point));
    sample.rays.push_back({cams_from_rig[c], cam_point.normalized()});
  }
  return sample;
}

// One tolerance serves both the angle, in radians, and the translation distance. angularDistance
// ignores the sign of a quaternion, so q and -q count as the same rotation.
bool ContainsPose(const std::vector<Rigid3d>& poses, const Rigid3d& truth, double tol) {
  for (const Rigid3d& pose : poses) {
    if (pose.rotation.angularDistance(truth.rotation) < tol &&
        (pose.translation - truth.translation).norm() < tol) {
      return true;
    }
  }
  return false;
}

TEST(GP3PEstimator, CentralAndGeneralizedSamples) {
  // Camera 0 is the rig's reference camera; 3 shares camera 1's centre
  // within the relative tolerance; all others have distinct centres.
  std::vector<Rigid3d> cams_from_rig = test::MakeCamsFromRig(3, /*first_at_origin=*/true);
  const Eigen::Vector3d centre1 = Inverse(cams_from_rig[1]).translation;
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitX()));
  // A camera with rotation R and centre c has the translation -(R c). The centre is moved by a
  // relative 1e-8, a hundredth of the estimator's tolerance of 1e-6, while the orientation differs
  // from camera 1's.
  cams_from_rig.emplace_back(turn, -(turn * (centre1 * (1 + 1e-8))));
  struct Case {
    std::vector<size_t> cams;
    size_t max_poses;  // 4 for the central solver, 8 for the generalized one
  };
  // Two equal centres out of three do not make a sample central. {1, 1, 2} fails on the comparison
  // of the first origin with the third, {2, 1, 1} already on that with the second.
  const Case cases[] = {
      {{0, 0, 0}, 4}, {{1, 1, 1}, 4}, {{1, 3, 1}, 4},
      {{0, 1, 2}, 8}, {{1, 1, 2}, 8}, {{2, 1, 1}, 8},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 0; seed < 5; ++seed) {
      const Sample sample = MakeSample(cams_from_rig, c.cams, seed);
      // A stale pose that Estimate has to drop; if kept, it would count towards max_poses.
      std::vector<Rigid3d> poses = {Rigid3d()};
      GP3PEstimator::Estimate(sample.rays, sample.points3D, &poses);
      // An upper bound, as the number of real solutions varies from sample to sample.
      EXPECT_LE(poses.size(), c.max_poses);
      EXPECT_TRUE(ContainsPose(poses, sample.rig_from_world, 1e-6))
          << c.cams[0] << c.cams[1] << c.cams[2] << " seed " << seed;
    }
  }
}

// Compares without tolerance: for a camera at the rig's origin, rotating the rays and adding the
// centre must not change a single bit of the input or result. The candidates must also keep the
// solver's order.
TEST(GP3PEstimator, ReferenceCameraSampleEqualsThreeBearingSolver) {
  const std::vector<Rigid3d> cams_from_rig = test::MakeCamsFromRig(1, /*first_at_origin=*/true);
  for (unsigned seed = 0; seed < 5; ++seed) {
    const Sample sample = MakeSample(cams_from_rig, {0, 0, 0}, seed);
    std::vector<Eigen::Vector3d> bearings;
    for (const RigRay& ray : sample.rays) bearings.push_back(ray.ray_in_cam);
    std::vector<SolverPose> solver_poses;
    SolveP3P(bearings, sample.points3D, &solver_poses);
    std::vector<Rigid3d> poses;
    GP3PEstimator::Estimate(sample.rays, sample.points3D, &poses);
    // Fatal on a mismatch, since the loop indexes both lists.
    ASSERT_EQ(poses.size(), solver_poses.size());
    for (size_t i = 0; i < poses.size(); ++i) {
      const Rigid3d expected = SolverPoseToRigid3d(solver_poses[i]);
      EXPECT_EQ(poses[i].rotation.coeffs(), expected.rotation.coeffs());
      EXPECT_EQ(poses[i].translation, expected.translation);
    }
  }
}

TEST(GP3PEstimator, EstimatePreconditions) {
  const Sample sample = MakeSample(test::MakeCamsFromRig(3), {0, 1, 2}, 1);
  std::vector<Rigid3d> poses = {Rigid3d(), Rigid3d()};
  std::vector<RigRay> two(sample.rays.begin(), sample.rays.begin() + 2);
  std::vector<RigRay> four = sample.rays;
  // Repeating an observation is enough, because the count is checked before the content.
  four.push_back(sample.rays[0]);
  std::vector<Eigen::Vector3d> points4 = sample.points3D;
  points4.push_back(sample.points3D[0]);
  EXPECT_NE(ThrownMessage([&] { GP3PEstimator::Estimate(two, sample.points3D, &poses); })
                .find("points2D.size() == 3"),
            std::string::npos);
  EXPECT_NE(ThrownMessage([&] { GP3PEstimator::Estimate(four, sample.points3D, &poses); })
                .find("points2D.size() == 3"),
            std::string::npos);
  EXPECT_NE(ThrownMessage([&] { GP3PEstimator::Estimate(sample.rays, points4, &poses); })
                .find("points3D.size() == 3"),
            std::string::npos);
  EXPECT_EQ(poses.size(), 2u);  // untouched
  // The null check words its message differently from the size checks, so the whole text is
  // compared.
  EXPECT_EQ(ThrownMessage([&] { GP3PEstimator::Estimate(sample.rays, sample.points3D, nullptr); }),
            "'rigs_from_world' Must be non NULL");
}

TEST(GP3PEstimator, Residuals) {
  // Camera 1 of the rig sits at (1, 0, 0) turned a quarter about y; the rig
  // is the world.
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitY()));
  // Again -(R c), here with the centre c = (1, 0, 0).
  const Rigid3d cam_from_rig(turn, -(turn * Eigen::Vector3d(1, 0, 0)));
  const Rigid3d world_from_cam = Inverse(cam_from_rig);
  // The rig pose passed below is the identity, so this takes a camera-frame point straight to the
  // world, and the cases can be written in the camera frame.
  const auto world = [&](const Eigen::Vector3d& cam_point) { return world_from_cam * cam_point; };
  struct Case {
    Eigen::Vector3d ray;
    Eigen::Vector3d cam_point;
    double cosine, normalized;  // expected residuals
  };
  const Eigen::Vector3d unit_ray = Eigen::Vector3d(0.3, -0.2, 1).normalized();
  // In the third case the cosine is 2 / sqrt(5), about 0.894, giving (1 - 0.894)^2 or about 0.011;
  // on the plane z = 1 the point lies at (0.5, 0) and the ray at (0, 0), giving 0.25. The last two
  // cases sit on either side of the depth bound.
  const Case cases[] = {
      {unit_ray, 4 * unit_ray, 0, 0},                           // on the ray
      // 90 degrees off: the ray has no image on the plane z = 1, so the
      // normalised error is not a number (and never an inlier)
      {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0, 2), 1, kNaN},
      {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 0, 2), std::pow(1 - 2 / std::sqrt(5.0), 2), 0.25},
      {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 0, 0), kMax, kMax},    // depth 0
      {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, -2), kMax, kMax},   // behind
      {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, kEps), kMax, kMax}, // depth epsilon
      {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, 2 * kEps), 0, 0},
  };
  for (const Case& c : cases) {
    const std::vector<RigRay> rays = {{cam_from_rig, c.ray}};
    const std::vector<Eigen::Vector3d> points = {world(c.cam_point)};
    // Three stale values for one correspondence: the list must shrink and the value be replaced.
    std::vector<double> residuals = {7, 7, 7};
    GP3PEstimator(ResidualType::kCosineError).Residuals(rays, points, Rigid3d(), &residuals);
    ASSERT_EQ(residuals.size(), 1u);
    if (c.cosine == kMax) {
      EXPECT_EQ(residuals[0], kMax);
    } else {
      EXPECT_NEAR(residuals[0], c.cosine, 1e-6) << c.cam_point.transpose();
    }
    GP3PEstimator(ResidualType::kNormalizedReprojError)
        .Residuals(rays, points, Rigid3d(), &residuals);
    // NaN equals nothing, itself included, so it needs its own test.
    if (std::isnan(c.normalized)) {
      EXPECT_TRUE(std::isnan(residuals[0]));
    } else if (c.normalized == kMax) {
      EXPECT_EQ(residuals[0], kMax);
    } else {
      EXPECT_NEAR(residuals[0], c.normalized, 1e-6 * std::max(1.0, c.normalized));
    }
  }
  // The normalised error does not depend on the ray's length.
  const std::vector<RigRay> long_ray = {{cam_from_rig, 5 * unit_ray}};
  // The cosine error does depend on the length: for this ray of length 5 it would be (1 - 5)^2 =
  // 16 instead of 0.
  std::vector<double> residuals;
  GP3PEstimator(ResidualType::kNormalizedReprojError)
      .Residuals(long_ray, {world(3 * unit_ray)}, Rigid3d(), &residuals);
  // The residual is a square, so this bound allows a distance of 1e-12.
  EXPECT_NEAR(residuals[0], 0, 1e-24);

  // One ray against two points; the length check comes first, so the point values do not matter.
  EXPECT_NE(ThrownMessage([&] {
              GP3PEstimator().Residuals(long_ray, {Eigen::Vector3d(), Eigen::Vector3d()},
                                        Rigid3d(), &residuals);
            }).find("points2D.size() == points3D.size()"),
            std::string::npos);
}

TEST(GP3PEstimator, InvalidResidualTypeAfterDepthTest) {
  // A value outside the enumeration, which reaches the default branch of the switch.
  const GP3PEstimator estimator(static_cast<ResidualType>(2));
  const std::vector<RigRay> rays(2, RigRay{Rigid3d(), Eigen::Vector3d(0, 0, 1)});
  std::vector<double> residuals;
  // Every point behind the camera: no residual type is looked at.
  estimator.Residuals(rays, {Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 0, 0)}, Rigid3d(),
                      &residuals);
  EXPECT_EQ(residuals, std::vector<double>(2, kMax));
  // The first point is behind the camera and is passed over; the second is in front, reaches the
  // switch and throws.
  EXPECT_EQ(ThrownMessage([&] {
              estimator.Residuals(rays, {Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 0, 1)},
                                  Rigid3d(), &residuals);
            }),
            "Invalid residual type");
}

}  // namespace
}  // namespace sfmkit
