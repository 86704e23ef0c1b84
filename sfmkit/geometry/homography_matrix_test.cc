/*
 * Builds homographies from known planes and motions and checks that decomposition and candidate
 * choice recover them. PlaneHomography turns each case into a pixel homography, and the two-view
 * scene supplies matching rays for the scoring step. Expected translations are divided by the
 * plane distance and expected normals are negated, following the conventions of the decomposition.
 * The remaining tests cover pure rotation, empty or mismatched ray lists, non-finite input and the
 * small helpers.
 */
#include "sfmkit/geometry/homography_matrix.h"

#include <limits>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "sfmkit/geometry/two_view_test_scene.h"

namespace sfmkit {
namespace {

using testing_utils::MakeTwoViewScene;
using testing_utils::RotationDistance;

// The two cameras have different focal lengths and principal points, so exchanging K1 and K2 in
// the code would change the results.
Eigen::Matrix3d K1() { return (Eigen::Matrix3d() << 500, 0, 320, 0, 510, 240, 0, 0, 1).finished(); }
Eigen::Matrix3d K2() { return (Eigen::Matrix3d() << 800, 0, 400, 0, 790, 300, 0, 0, 1).finished(); }

struct PlaneCase {
  Rigid3d cam2_from_cam1;
  // The plane n . X = d in camera-1 coordinates, n of unit length; the
  // decomposition reports its normal as -n, pointing towards camera 1.
  Eigen::Vector3d normal;
  // Sets the scale that a homography loses: a translation t can only be recovered as t / distance.
  double distance;
};

const PlaneCase kPlaneCases[] = {
    {Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(0.15, Eigen::Vector3d(0.2, 1, 0.1).normalized())),
             Eigen::Vector3d(-1, 0.2, 0.1)),
     Eigen::Vector3d(0.1, -0.2, 1).normalized(), 6},
    {Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(-0.3, Eigen::Vector3d(1, 0, 0.3).normalized())),
             Eigen::Vector3d(0.3, 1.2, -0.4)),
     Eigen::Vector3d(0.5, 0.3, 1).normalized(), 8},
};

// The homography of pixels induced by the plane under the motion.
Eigen::Matrix3d PlaneHomography(const PlaneCase& c) {
  // Points on the plane satisfy n . X / d = 1, so R X + t can be written as (R + t n^T / d) X, a
  // single matrix acting on X.
  const Eigen::Matrix3d H_calibrated =
      c.cam2_from_cam1.rotation.toRotationMatrix() +
      c.cam2_from_cam1.translation * c.normal.transpose() / c.distance;
  return K2() * H_calibrated * K1().inverse();
}

TEST(DecomposeHomographyMatrix, PureRotation) {
  const Eigen::Quaterniond R(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, -2, 0.5).normalized()));
  const Eigen::Matrix3d H = K2() * R.toRotationMatrix() * K1().inverse();
  for (const double factor : {1.0, 3.5, -0.01}) {
    // Starts with three stale poses, so the size check below also proves that old content is
    // replaced.
    std::vector<Rigid3d> poses(3);
    std::vector<Eigen::Vector3d> normals;
    DecomposeHomographyMatrix(factor * H, K1(), K2(), &poses, &normals);
    ASSERT_EQ(poses.size(), 1);
    ASSERT_EQ(normals.size(), 1);
    EXPECT_LT(RotationDistance(poses[0].rotation, R), 1e-12);
    // Exact equality is right here, since the rotation branch stores literal zeros instead of
    // computed values.
    EXPECT_EQ(poses[0].translation, Eigen::Vector3d::Zero());
    EXPECT_EQ(normals[0], Eigen::Vector3d::Zero());
  }
}

TEST(DecomposeHomographyMatrix, OneCandidateIsTheTrueMotion) {
  for (const PlaneCase& c : kPlaneCases) {
    const Eigen::Matrix3d H = PlaneHomography(c);
    std::vector<Rigid3d> reference;
    std::vector<Eigen::Vector3d> reference_normals;
    DecomposeHomographyMatrix(H, K1(), K2(), &reference, &reference_normals);
    ASSERT_EQ(reference.size(), 4);
    ASSERT_EQ(reference_normals.size(), 4);
    // Counts matches so that exactly one candidate fits. A match needs rotation, translation and
    // normal together, because the candidate with both signs flipped shares the same rotation.
    int num_true = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
      if (RotationDistance(reference[i].rotation, c.cam2_from_cam1.rotation) < 1e-9 &&
          (reference[i].translation - c.cam2_from_cam1.translation / c.distance).norm() < 1e-9 &&
          (reference_normals[i] + c.normal).norm() < 1e-9) {
        ++num_true;
      }
    }
    EXPECT_EQ(num_true, 1);
    // Scale and sign of H do not matter.
    for (const double factor : {-1.0, 42.0}) {
      std::vector<Rigid3d> poses;
      std::vector<Eigen::Vector3d> normals;
      DecomposeHomographyMatrix(factor * H, K1(), K2(), &poses, &normals);
      ASSERT_EQ(poses.size(), 4);
      for (size_t i = 0; i < 4; ++i) {
        // Candidates are compared index by index, so their order must not depend on the factor
        // either.
        EXPECT_LT(RotationDistance(poses[i].rotation, reference[i].rotation), 1e-9);
        EXPECT_LT((poses[i].translation - reference[i].translation).norm(), 1e-9);
        EXPECT_LT((normals[i] - reference_normals[i]).norm(), 1e-9);
      }
    }
  }
}

TEST(PoseFromHomographyMatrix, PicksTheCandidateInFrontOfBothCameras) {
  for (const PlaneCase& c : kPlaneCases) {
    const auto scene = MakeTwoViewScene(c.cam2_from_cam1, c.normal, c.distance);
    Rigid3d pose;
    Eigen::Vector3d normal;
    std::vector<Eigen::Vector3d> points;
    // The rays decide between four candidates that all reproduce the homography equally well.
    PoseFromHomographyMatrix(PlaneHomography(c), K1(), K2(), scene.rays1, scene.rays2, &pose,
                             &normal, &points);
    EXPECT_LT(RotationDistance(pose.rotation, c.cam2_from_cam1.rotation), 1e-9);
    EXPECT_LT((pose.translation - c.cam2_from_cam1.translation / c.distance).norm(), 1e-9);
    EXPECT_LT((normal + c.normal).norm(), 1e-9);
    ASSERT_EQ(points.size(), scene.points.size());
    for (size_t i = 0; i < points.size(); ++i) {
      // The points come back in units of the plane distance: with distance 6, a point at depth 6
      // is returned at depth 1. Multiplying by the distance restores the scene scale.
      EXPECT_LT((points[i] * c.distance - scene.points[i]).norm(), 1e-8);
    }
    std::vector<Eigen::Vector3d> scored;
    // Exact rays meet at their points, and angles do not change when translation and points shrink
    // together, so the scaled pose still scores zero.
    EXPECT_NEAR(ScoreHomographyCandidate(pose, scene.rays1, scene.rays2, &scored), 0, 1e-12);
  }
}

TEST(PoseFromHomographyMatrix, NoPointsGivesTheFirstCandidate) {
  const Eigen::Matrix3d H = PlaneHomography(kPlaneCases[0]);
  std::vector<Rigid3d> poses;
  std::vector<Eigen::Vector3d> normals;
  DecomposeHomographyMatrix(H, K1(), K2(), &poses, &normals);
  Rigid3d pose;
  Eigen::Vector3d normal;
  // The stale point must be gone afterwards, even though no ray pair is supplied.
  std::vector<Eigen::Vector3d> points = {Eigen::Vector3d::Ones()};
  // With no rays every candidate has zero points and residual 0. The first one beats the initial
  // maximum, and later ones only tie with it, so the first stays.
  PoseFromHomographyMatrix(H, K1(), K2(), {}, {}, &pose, &normal, &points);
  EXPECT_TRUE(points.empty());
  EXPECT_EQ(pose.rotation.coeffs(), poses[0].rotation.coeffs());
  EXPECT_EQ(pose.translation, poses[0].translation);
  EXPECT_EQ(normal, normals[0]);

  // A pure rotation: zero baseline, nothing triangulates.
  const Eigen::Quaterniond R(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()));
  // Without a baseline both rays of a pair point the same way once rotated, so no depth can be
  // found. The pose is still filled, because the single candidate is accepted with an empty list.
  const auto scene = MakeTwoViewScene(Rigid3d(R, Eigen::Vector3d::Zero()));
  PoseFromHomographyMatrix(K2() * R.toRotationMatrix() * K1().inverse(), K1(), K2(), scene.rays1,
                           scene.rays2, &pose, &normal, &points);
  EXPECT_TRUE(points.empty());
  EXPECT_LT(RotationDistance(pose.rotation, R), 1e-12);
  EXPECT_EQ(pose.translation, Eigen::Vector3d::Zero());

  // Only the second ray list is empty, which makes the lengths differ and triggers the check.
  EXPECT_THROW(PoseFromHomographyMatrix(H, K1(), K2(), scene.rays1, {}, &pose, &normal, &points),
               std::invalid_argument);
}

TEST(DecomposeHomographyMatrix, NonFiniteInputPropagates) {
  Eigen::Matrix3d H = PlaneHomography(kPlaneCases[0]);
  // One NaN entry spreads through the matrix products. The test does not fix how many candidates
  // result, only that the lists stay equal in length and non-empty.
  H(0, 1) = std::numeric_limits<double>::quiet_NaN();
  std::vector<Rigid3d> poses;
  std::vector<Eigen::Vector3d> normals;
  DecomposeHomographyMatrix(H, K1(), K2(), &poses, &normals);
  ASSERT_EQ(poses.size(), normals.size());
  ASSERT_FALSE(poses.empty());
  for (const Rigid3d& pose : poses) {
    // It is enough that either part of the pose is non-finite, so a caller can detect the failure
    // by testing both.
    EXPECT_FALSE(pose.rotation.coeffs().allFinite() && pose.translation.allFinite());
  }
  // A singular K2 as well.
  DecomposeHomographyMatrix(PlaneHomography(kPlaneCases[0]), K1(), Eigen::Matrix3d::Zero(), &poses,
                            &normals);
  ASSERT_EQ(poses.size(), normals.size());
  // Inverting the zero matrix divides by a zero determinant, so the non-finite values come from K2
  // this time, with H itself finite.
  EXPECT_FALSE(poses[0].rotation.coeffs().allFinite());
}

TEST(HomographyHelpers, NegatedMinorAndScore) {
  Eigen::Matrix3d M;
  M << 1, 2, 3, 4, 5, 6, 7, 8, 10;
  // Without row 0 and column 0: [[5, 6], [8, 10]], determinant 2.
  EXPECT_EQ(NegatedMinor(M, 0, 0), -2);
  // Without row 1 and column 2: [[1, 2], [7, 8]], determinant -6.
  EXPECT_EQ(NegatedMinor(M, 1, 2), 6);
  // With a zero translation the rank-one term vanishes, so M must come back unchanged whatever the
  // normal is; v only has to be non-zero.
  EXPECT_EQ(RotationFromHomography(M, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), 2), M);

  // One ray pair off by a known angle scores 1 - cos of the angles at the
  // midpoint.
  const Rigid3d pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(-1, 0, 0));
  std::vector<Eigen::Vector3d> points;
  const double score = ScoreHomographyCandidate(
      pose, {Eigen::Vector3d(0, 0, 1)}, {Eigen::Vector3d(-1, 0, 1).normalized()}, &points);
  ASSERT_EQ(points.size(), 1);
  EXPECT_LT((points[0] - Eigen::Vector3d(0, 0, 1)).norm(), 1e-12);
  EXPECT_NEAR(score, 0, 1e-12);
  EXPECT_THROW(ScoreHomographyCandidate(pose, {Eigen::Vector3d(0, 0, 1)}, {}, &points),
               std::invalid_argument);
}

}  // namespace
}  // namespace sfmkit
