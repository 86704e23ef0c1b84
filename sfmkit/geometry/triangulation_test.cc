/*
 * Checks the triangulation functions against points whose projections through known poses are
 * computed here. The linear methods get observations from PlanePoint or SphereCoords for the
 * cameras of TestCameras, while the ray midpoint and the angle get poses and centres built in
 * their own tests. Besides accuracy, the tests fix the contract: the output keeps its old value on
 * a false result, a null output or unequal lengths throw, and the length check runs before the
 * null check.
 */
#include "sfmkit/geometry/triangulation.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

// Three cameras around the origin looking roughly at +z, and a point in front.
std::vector<Matrix3x4d> TestCameras() {
  // The first pose is the identity, so for it world and camera coordinates coincide.
  std::vector<Matrix3x4d> cams;
  const Rigid3d cams_from_world[] = {
      Rigid3d(),
      Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY())),
              Eigen::Vector3d(-1, 0.1, 0.2)),
      Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(0.15, Eigen::Vector3d(1, 1, 0).normalized())),
              Eigen::Vector3d(0.5, -0.8, 0)),
  };
  for (const Rigid3d& cam_from_world : cams_from_world) cams.push_back(cam_from_world.ToMatrix());
  return cams;
}

const Eigen::Vector3d kPoint(0.3, -0.4, 5);

Eigen::Vector2d PlanePoint(const Matrix3x4d& cam, const Eigen::Vector3d& x) {
  return TransformPoint(cam, x).hnormalized();
}

// Inverse of the sphere-coordinate bearing mapping.
Eigen::Vector2d SphereCoords(const Matrix3x4d& cam, const Eigen::Vector3d& x) {
  const Eigen::Vector3d b = TransformPoint(cam, x).normalized();
  // Dividing by 2π puts u in [-0.5, 0.5] and v in [-0.25, 0.25]. A point on the camera's +x axis
  // has the bearing (1, 0, 0) and gives u = (π/2) / 2π = 0.25, v = 0.
  return Eigen::Vector2d(std::atan2(b(0), b(2)), std::asin(b(1))) / (2 * std::numbers::pi);
}

TEST(Triangulation, ExactObservationsRecoverThePoint) {
  const std::vector<Matrix3x4d> cams = TestCameras();
  // Points in front and, for the linear methods that have no depth test,
  // behind the cameras.
  for (const Eigen::Vector3d& point : {kPoint, Eigen::Vector3d(-2, 1, 20), Eigen::Vector3d(0.1, 0.2, -4)}) {
    for (const bool spherical : {false, true}) {
      SCOPED_TRACE(spherical);
      std::vector<Eigen::Vector2d> obs;
      for (const Matrix3x4d& cam : cams) {
        obs.push_back(spherical ? SphereCoords(cam, point) : PlanePoint(cam, point));
      }
      Eigen::Vector3d xyz;
      ASSERT_TRUE(TriangulatePoint(cams[0], cams[1], obs[0], obs[1], &xyz, spherical));
      // For a spherical point behind the cameras only the success of the two-view call is
      // asserted, not its coordinates; the multi-view result below is compared in every case.
      if (!spherical || point.z() > 0) {  // a bearing tells front from back
        EXPECT_LT((xyz - point).norm(), 1e-9);
      }
      ASSERT_TRUE(TriangulateMultiViewPoint(cams, obs, &xyz, spherical));
      // Looser than the two-view bound because a normal matrix squares the condition number of the
      // system, which costs digits even on exact data.
      EXPECT_LT((xyz - point).norm(), 1e-8);
      // Two views agree with the two-view method on exact data.
      Eigen::Vector3d xyz2;
      ASSERT_TRUE(TriangulateMultiViewPoint(std::span(cams).first(2), std::span(obs).first(2), &xyz2,
                                            spherical));
      EXPECT_LT((xyz2 - point).norm(), 1e-8);
    }
  }
}

TEST(Triangulation, NoisyTwoViewMethodsDiffer) {
  const std::vector<Matrix3x4d> cams = TestCameras();
  // The offsets differ between the views, so the two rays no longer meet and each method has to
  // settle on a compromise.
  const Eigen::Vector2d obs[2] = {PlanePoint(cams[0], kPoint) + Eigen::Vector2d(0.01, -0.02),
                                  PlanePoint(cams[1], kPoint) + Eigen::Vector2d(-0.015, 0.01)};
  Eigen::Vector3d a, b;
  ASSERT_TRUE(TriangulatePoint(cams[0], cams[1], obs[0], obs[1], &a));
  ASSERT_TRUE(TriangulateMultiViewPoint(std::span(cams).first(2), obs, &b));
  // The lower bound proves that the two methods minimise different errors; the bounds of 1 below
  // only ask that both stay near a point about 5 units away.
  EXPECT_GT((a - b).norm(), 1e-6);
  EXPECT_LT((a - kPoint).norm(), 1);
  EXPECT_LT((b - kPoint).norm(), 1);
}

TEST(Triangulation, FailuresLeaveTheOutputUntouched) {
  const std::vector<Matrix3x4d> cams = TestCameras();
  const Eigen::Vector2d p1 = PlanePoint(cams[0], kPoint), p2 = PlanePoint(cams[1], kPoint);
  // No valid result here comes near this value, so the one comparison at the end covers all three
  // failing calls.
  const Eigen::Vector3d sentinel(7, 8, 9);
  Eigen::Vector3d xyz = sentinel;
  Matrix3x4d broken = cams[1];
  // A single NaN in the rotation block is enough to make the decomposition fail.
  broken(1, 2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(TriangulatePoint(cams[0], broken, p1, p2, &xyz));
  const Matrix3x4d inf_cams[2] = {cams[0], Matrix3x4d::Constant(std::numeric_limits<double>::infinity())};
  const Eigen::Vector2d obs[2] = {p1, p2};
  EXPECT_FALSE(TriangulateMultiViewPoint(inf_cams, obs, &xyz));
  EXPECT_FALSE(TriangulateMultiViewPoint({}, {}, &xyz));  // zero matrix: point at infinity
  EXPECT_EQ(xyz, sentinel);
}

TEST(Triangulation, Preconditions) {
  const std::vector<Matrix3x4d> cams = TestCameras();
  const Eigen::Vector2d obs[1] = {Eigen::Vector2d::Zero()};
  try {
    TriangulatePoint(cams[0], cams[1], obs[0], obs[0], nullptr);
    // Reached only when the call above did not throw.
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "'xyz' Must be non NULL");
  }
  try {
    TriangulateMultiViewPoint(cams, obs, nullptr);  // the size check comes first
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and ignores whatever the message appends.
    EXPECT_EQ(std::string(e.what()).rfind("Check failed: cams_from_world.size() == cam_points.size()", 0), 0);
  }
  // One camera and one observation pass the length check, so this call gets as far as the null
  // check.
  EXPECT_THROW(TriangulateMultiViewPoint(std::span(cams).first(1), obs, nullptr),
               std::invalid_argument);
}

TEST(TriangulateRayMidpoint, FrontBackAndSkewRays) {
  const Rigid3d cam2_from_cam1(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())),
                               Eigen::Vector3d(-1, 0.2, 0.1));
  Eigen::Vector3d point;
  for (const Eigen::Vector3d& x : {kPoint, Eigen::Vector3d(-3, 2, 30)}) {
    // The rays are scaled by 2 and 0.5 to show that their lengths do not influence the midpoint.
    ASSERT_TRUE(TriangulateRayMidpoint(cam2_from_cam1, 2 * x, (cam2_from_cam1 * x) * 0.5, &point));
    EXPECT_LT((point - x).norm(), 1e-9);
  }
  // Rays whose lines meet behind camera 1, behind camera 2, or behind both.
  const Eigen::Vector3d ray1 = kPoint, ray2 = cam2_from_cam1 * kPoint;
  const Eigen::Vector3d sentinel(7, 8, 9);
  point = sentinel;
  // Negating a ray keeps its line, so the lines still meet at kPoint, but at a negative distance
  // along the flipped ray.
  EXPECT_FALSE(TriangulateRayMidpoint(cam2_from_cam1, -ray1, ray2, &point));
  EXPECT_FALSE(TriangulateRayMidpoint(cam2_from_cam1, ray1, -ray2, &point));
  EXPECT_FALSE(TriangulateRayMidpoint(cam2_from_cam1, -ray1, -ray2, &point));
  EXPECT_EQ(point, sentinel);
}

TEST(CalculateTriangulationAngle, Cases) {
  const Eigen::Vector3d c1(0, 0, 0), c2(2, 0, 0);
  struct Case {
    Eigen::Vector3d point;
    double angle;
  };
  // The angle between lines is folded into [0, π/2]. For the last point the vectors to the centres
  // are (-1, -1/√3) and (1, -1/√3): their dot product is -2/3, the squared lengths are 4/3, so the
  // cosine is -1/2, which means 120 degrees and is returned as 60.
  const Case cases[] = {
      {{1, 0, 0}, 0},                        // on the baseline, rays opposite
      {{0, 0, 0}, 0},                        // at a centre
      {{1, 1, 0}, std::numbers::pi / 2},     // isosceles right angle
      {{1, 1e4, 0}, 2 * std::atan(1e-4)},    // far away
      {{1, std::sqrt(3.0), 0}, std::numbers::pi / 3},
      {{1, 1 / std::sqrt(3.0), 0}, std::numbers::pi / 3},  // 120 degrees scores as 60
  };
  for (const Case& c : cases) {
    // The first argument is |c1 - c2|² = 2² = 4, not the baseline length.
    EXPECT_NEAR(CalculateTriangulationAngle(4, c1, c2, c.point), c.angle, 1e-11) << c.point.transpose();
  }
  // NaN has to come through as NaN; a clamp that turned it into a valid angle would hide a broken
  // point.
  EXPECT_TRUE(std::isnan(CalculateTriangulationAngle(
      4, c1, c2, Eigen::Vector3d(std::numeric_limits<double>::quiet_NaN(), 0, 1))));
}

}  // namespace
}  // namespace sfmkit
