/*
 * Checks the essential matrix functions against synthetic two-view scenes with known poses. The
 * main test goes full circle: pose to matrix, matrix and rays back to pose and points, compared up
 * to the lost translation scale. The remaining tests cover the decomposition alone, empty,
 * mismatched and non-finite input, and the conversions from a pose or a fundamental matrix.
 */
#include "sfmkit/geometry/essential_matrix.h"

#include <limits>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "sfmkit/geometry/two_view_test_scene.h"

namespace sfmkit {
namespace {

using testing_utils::MakeTwoViewScene;
using testing_utils::RotationDistance;

// The translations deliberately are not unit vectors, so tests have to allow for the lost scale.
// The last pose has no rotation at all.
const Rigid3d kPoses[] = {
    Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.1, 1, 0.2).normalized())),
            Eigen::Vector3d(-1, 0.1, 0.2)),
    Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(-0.4, Eigen::Vector3d(1, 0.3, 0).normalized())),
            Eigen::Vector3d(0.2, 0.8, -0.3)),
    Rigid3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, -2)),  // forward motion
};

TEST(EssentialMatrix, PoseFromEssentialRecoversTheKnownPose) {
  for (const Rigid3d& pose : kPoses) {
    const auto scene = MakeTwoViewScene(pose);
    const Eigen::Matrix3d E = EssentialMatrixFromPose(pose);
    // Epipolar constraint on every pair.
    for (size_t i = 0; i < scene.rays1.size(); ++i) {
      EXPECT_NEAR(scene.rays2[i].dot(E * scene.rays1[i]), 0, 1e-12);
    }
    // An impossible rotation, a far-off translation and a stale point make it visible if the call
    // leaves any output unwritten.
    Rigid3d recovered(Eigen::Quaterniond(0, 0, 0, 0), Eigen::Vector3d::Constant(9));
    std::vector<Eigen::Vector3d> points = {Eigen::Vector3d::Ones()};
    PoseFromEssentialMatrix(E, scene.rays1, scene.rays2, &recovered, &points);
    EXPECT_LT(RotationDistance(recovered.rotation, pose.rotation), 1e-10);
    EXPECT_LT((recovered.translation - pose.translation.normalized()).norm(), 1e-10);
    ASSERT_EQ(points.size(), scene.points.size());
    // The recovered baseline has length 1, so the points come out divided by the true length: for
    // the forward motion of length 2 they are half as far away.
    const double scale = pose.translation.norm();
    for (size_t i = 0; i < points.size(); ++i) {
      EXPECT_LT((points[i] * scale - scene.points[i]).norm(), 1e-8);
    }
    // The result does not depend on the scale or sign of E.
    PoseFromEssentialMatrix(-3.5 * E, scene.rays1, scene.rays2, &recovered, &points);
    // A negative factor can swap or negate the decomposed parts, but the four candidates still
    // cover the same poses and the ray pairs pick the same one.
    EXPECT_LT(RotationDistance(recovered.rotation, pose.rotation), 1e-10);
    EXPECT_LT((recovered.translation - pose.translation.normalized()).norm(), 1e-10);
  }
}

TEST(EssentialMatrix, DecompositionGivesProperRotations) {
  Eigen::Matrix3d R1, R2;
  Eigen::Vector3d t;
  DecomposeEssentialMatrix(EssentialMatrixFromPose(kPoses[0]), &R1, &R2, &t);
  for (const Eigen::Matrix3d& R : {R1, R2}) {
    EXPECT_NEAR(R.determinant(), 1, 1e-12);
    EXPECT_LT((R * R.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
  }
  EXPECT_NEAR(t.norm(), 1, 1e-15);
  // The decomposition alone cannot tell t from -t, so the nearer of the two signs is compared.
  EXPECT_LT(std::min((t - kPoses[0].translation.normalized()).norm(),
                     (t + kPoses[0].translation.normalized()).norm()),
            1e-12);
}

TEST(EssentialMatrix, EmptyRaysGiveTheLastCandidate) {
  const Eigen::Matrix3d E = EssentialMatrixFromPose(kPoses[0]);
  Eigen::Matrix3d R1, R2;
  Eigen::Vector3d t;
  DecomposeEssentialMatrix(E, &R1, &R2, &t);
  Rigid3d pose;
  std::vector<Eigen::Vector3d> points = {Eigen::Vector3d::Ones()};
  PoseFromEssentialMatrix(E, {}, {}, &pose, &points);
  EXPECT_TRUE(points.empty());
  // With no rays each candidate yields zero points and 0 >= 0 replaces the previous one, so the
  // last pair (R2, -t) remains.
  EXPECT_LT((pose.rotation.toRotationMatrix() - R2).norm(), 1e-12);
  // Exact equality holds because decomposing the same matrix again gives the same t, which is only
  // negated.
  EXPECT_EQ(pose.translation, -t);
  // One ray against none must fail the size check.
  EXPECT_THROW(PoseFromEssentialMatrix(E, {Eigen::Vector3d::UnitZ()}, {}, &pose, &points),
               std::invalid_argument);
}

TEST(EssentialMatrix, NonFiniteMatrixGivesANanPose) {
  const auto scene = MakeTwoViewScene(kPoses[0]);
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()}) {
    Eigen::Matrix3d E = EssentialMatrixFromPose(kPoses[0]);
    E(1, 2) = bad;
    Rigid3d pose;
    std::vector<Eigen::Vector3d> points;
    PoseFromEssentialMatrix(E, scene.rays1, scene.rays2, &pose, &points);
    EXPECT_TRUE(points.empty());
    // No candidate gains a point, yet a pose is still written through the tie rule, and it has to
    // carry the NaN so that callers can notice it.
    EXPECT_TRUE(pose.rotation.coeffs().hasNaN());
    EXPECT_TRUE(pose.translation.hasNaN());
  }
}

TEST(EssentialMatrix, FromPoseAndFromFundamental) {
  Rigid3d no_translation = kPoses[0];
  no_translation.translation.setZero();
  EXPECT_EQ(EssentialMatrixFromPose(no_translation), Eigen::Matrix3d::Zero());
  Rigid3d scaled = kPoses[0];
  scaled.translation *= 7;
  // Lengthening the translation by 7 must not change the matrix, since it is normalized first.
  EXPECT_LT((EssentialMatrixFromPose(scaled) - EssentialMatrixFromPose(kPoses[0])).norm(), 1e-15);

  const Eigen::Matrix3d F = (Eigen::Matrix3d() << 1, 2, 3, 4, 5, 6, 7, 8, 10).finished();
  EXPECT_EQ(EssentialFromFundamentalMatrix(Eigen::Matrix3d::Identity(), F,
                                           Eigen::Matrix3d::Identity()),
            F);
  // F of pixel coordinates turns back into E.
  Eigen::Matrix3d K1, K2;
  K1 << 500, 0, 320, 0, 510, 240, 0, 0, 1;
  K2 << 800, 0, 400, 0, 790, 300, 0, 0, 1;
  const Eigen::Matrix3d E = EssentialMatrixFromPose(kPoses[1]);
  // Inverts K2^T F K1 = E for F, so converting back with the same calibrations must return E.
  const Eigen::Matrix3d F_pixels = K2.transpose().inverse() * E * K1.inverse();
  EXPECT_LT((EssentialFromFundamentalMatrix(K2, F_pixels, K1) - E).norm(), 1e-12);
}

}  // namespace
}  // namespace sfmkit
