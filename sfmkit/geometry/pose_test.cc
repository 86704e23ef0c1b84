/*
 * Checks averaging, two-view triangulation and pose transfer on cases whose answers are known in
 * advance: averages with a closed form, points projected into two cameras and recovered, and
 * camera poses compared before and after a similarity. Rotations are compared through
 * QuaternionDistance, because a quaternion and its negative are the same rotation and averaging
 * may return either. Inputs that break a precondition must throw std::invalid_argument.
 */
#include "sfmkit/geometry/pose.h"

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

// Equal up to the sign of the quaternion.
double QuaternionDistance(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  // Identity (0, 0, 0, 1) against (0, 0, 0, -1) gives min(2, 0) = 0, where a plain difference
  // would report 2.
  return std::min((a.coeffs() - b.coeffs()).norm(), (a.coeffs() + b.coeffs()).norm());
}

TEST(AverageQuaternions, Cases) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, 2, -1).normalized()));
  // A single input skips both the weight check and the normalisation: -5 is accepted and the
  // length 2 is kept. coeffs() lists x, y, z, w, so the scalar comes last.
  EXPECT_EQ(AverageQuaternions({Eigen::Quaterniond(2, 0, 0, 0)}, {-5}).coeffs(),
            Eigen::Vector4d(0, 0, 0, 2));
  EXPECT_LT(QuaternionDistance(AverageQuaternions({q, q}, {1, 3}), q), 1e-12);
  // q and -q count alike; non-unit inputs are normalised.
  const Eigen::Quaterniond minus_q(-2 * q.w(), -2 * q.x(), -2 * q.y(), -2 * q.z());
  EXPECT_LT(QuaternionDistance(AverageQuaternions({q, minus_q}, {1, 1}), q), 1e-12);
  // Adding these coefficients would cancel to zero; their outer products are equal and add up.
  EXPECT_LT(QuaternionDistance(AverageQuaternions({Eigen::Quaterniond(1, 0, 0, 0),
                                                   Eigen::Quaterniond(-1, 0, 0, 0)},
                                                  {1, 1}),
                               Eigen::Quaterniond::Identity()),
            1e-12);
  // Two rotations about one axis average to the weighted middle angle
  // (approximately for unequal weights, exactly for equal ones).
  const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  // The half angles are 0.1 and 0.3; equal weights put the principal eigenvector midway at 0.2,
  // which is the rotation by 0.4.
  const Eigen::Quaterniond avg = AverageQuaternions(
      {Eigen::Quaterniond(Eigen::AngleAxisd(0.2, axis)), Eigen::Quaterniond(Eigen::AngleAxisd(0.6, axis))},
      {2, 2});
  EXPECT_LT(QuaternionDistance(avg, Eigen::Quaterniond(Eigen::AngleAxisd(0.4, axis))), 1e-12);
  EXPECT_NEAR(avg.norm(), 1, 1e-12);
}

TEST(AverageQuaternions, Preconditions) {
  const Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
  EXPECT_THROW(AverageQuaternions({q, q}, {1}), std::invalid_argument);
  EXPECT_THROW(AverageQuaternions({}, {}), std::invalid_argument);
  for (const double bad : {0.0, -1.0}) {
    try {
      AverageQuaternions({q, q}, {1, bad});
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      // rfind with start 0 can match only at the beginning, so this tests a prefix and leaves the
      // rest of the message open.
      EXPECT_EQ(std::string(e.what()).rfind("Check failed: weights[i] > 0", 0), 0) << e.what();
    }
  }
}

TEST(TriangulateCheiralPoints, KeepsPointsInFrontOfBothCameras) {
  const Rigid3d cam2_from_cam1(Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY())),
                               Eigen::Vector3d(-1, 0, 0));
  const std::vector<Eigen::Vector3d> points = {{0, 0, 5}, {1, -1, 8}, {0.5, 0.5, 6}};
  std::vector<Eigen::Vector3d> rays1, rays2;
  for (const Eigen::Vector3d& x : points) {
    rays1.push_back(x.normalized());
    rays2.push_back((cam2_from_cam1 * x).normalized());
  }
  rays2[2] = -rays2[2];  // the third pair's lines meet behind camera 2
  // The stale entry must vanish: a size of 2 below shows that the output is replaced, not appended
  // to.
  std::vector<Eigen::Vector3d> result = {Eigen::Vector3d::Ones()};
  ASSERT_TRUE(TriangulateCheiralPoints(cam2_from_cam1, rays1, rays2, &result));
  ASSERT_EQ(result.size(), 2);
  EXPECT_LT((result[0] - points[0]).norm(), 1e-9);
  EXPECT_LT((result[1] - points[1]).norm(), 1e-9);

  EXPECT_FALSE(TriangulateCheiralPoints(cam2_from_cam1, {}, {}, &result));
  EXPECT_TRUE(result.empty());
  EXPECT_THROW(TriangulateCheiralPoints(cam2_from_cam1, rays1, {}, &result),
               std::invalid_argument);
}

TEST(TransformPoseSim3d, MovesTheCameraWithTheWorld) {
  const Rigid3d cam_from_old(Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 0, 1).normalized())),
                             Eigen::Vector3d(1, 2, 3));
  const Rigid3d same = TransformPoseSim3d(Sim3d(), cam_from_old);
  EXPECT_LT(QuaternionDistance(same.rotation, cam_from_old.rotation), 1e-15);
  EXPECT_LT((same.translation - cam_from_old.translation).norm(), 1e-15);

  // The centre is -R^-1 t, so doubling the world with R unchanged doubles t.
  const Rigid3d doubled = TransformPoseSim3d(
      Sim3d(2, Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()), cam_from_old);
  EXPECT_LT(QuaternionDistance(doubled.rotation, cam_from_old.rotation), 1e-15);
  EXPECT_LT((doubled.translation - 2 * cam_from_old.translation).norm(), 1e-14);

  // General similarity: the centre moves with the world and a moved world
  // point projects in the same direction as before.
  const Sim3d new_from_old(
      0.7, Eigen::Quaterniond(Eigen::AngleAxisd(-1.2, Eigen::Vector3d(0, 1, 2).normalized())),
      Eigen::Vector3d(-3, 4, 1));
  const Rigid3d cam_from_new = TransformPoseSim3d(new_from_old, cam_from_old);
  // The translation of an inverted pose is the camera centre in world coordinates.
  EXPECT_LT((Inverse(cam_from_new).translation - new_from_old * Inverse(cam_from_old).translation)
                .norm(),
            1e-12);
  const Eigen::Vector3d x(0.3, -1, 6);
  // Camera coordinates shrink by the scale 0.7, which leaves their direction unchanged.
  EXPECT_LT(((cam_from_new * (new_from_old * x)) - new_from_old.scale * (cam_from_old * x)).norm(),
            1e-12);
}

}  // namespace
}  // namespace sfmkit
