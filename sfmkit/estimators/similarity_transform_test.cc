/*
 * Checks the similarity estimator in closed form and under LO-RANSAC. Most cases build targets by
 * sending source points through a known transform, often kSim, and compare the estimate with it.
 * Others feed degenerate sets, mirrored points or invalid arguments, and check that a refused fit
 * leaves the caller's output as it was. The robust tests add noise and outliers, then compare the
 * inlier mask with the recorded labels.
 */
#include "sfmkit/estimators/similarity_transform.h"

#include <cmath>
#include <functional>
#include <limits>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "sfmkit/math/random.h"

namespace sfmkit {
namespace {

using Points = std::vector<Eigen::Vector3d>;

Points Apply(const Sim3d& sim, const Points& src) {
  Points tgt;
  for (const Eigen::Vector3d& x : src) tgt.push_back(sim * x);
  return tgt;
}

// The axis is normalized because AngleAxisd expects a unit vector. Scale, rotation and translation
// all differ from the identity, so an error in one of them shows up in the comparisons.
const Sim3d kSim(2.5,
                 Eigen::Quaterniond(Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, -2, 0.5).normalized())),
                 Eigen::Vector3d(10, -3, 7));

TEST(SimilarityTransformEstimator, ClosedFormCases) {
  const Points unit = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  Points shifted;
  // Scale 2 and a shift of 5 along x: (1,0,0) goes to (7,0,0) and (0,1,0) to (5,2,0).
  for (const Eigen::Vector3d& x : unit) shifted.push_back(2 * x + Eigen::Vector3d(5, 0, 0));
  Matrix3x4d model;
  ASSERT_TRUE(EstimateSim3d(unit, shifted, &model));
  Matrix3x4d expected = Matrix3x4d::Zero();
  expected.leftCols<3>() = 2 * Eigen::Matrix3d::Identity();
  expected.col(3) = Eigen::Vector3d(5, 0, 0);
  EXPECT_LT((model - expected).norm(), 1e-12);
  const Sim3d sim = Sim3d::FromMatrix3x4(model);
  EXPECT_NEAR(sim.scale, 2, 1e-12);
  // Eigen stores quaternion coefficients as x, y, z, w, so the identity is (0,0,0,1). The
  // comparison also fixes the sign, since the negated quaternion is the same rotation but would
  // fail here.
  EXPECT_LT((sim.rotation.coeffs() - Eigen::Vector4d(0, 0, 0, 1)).norm(), 1e-12);
  EXPECT_LT((sim.translation - Eigen::Vector3d(5, 0, 0)).norm(), 1e-12);

  ASSERT_TRUE(EstimateSim3d(unit, unit, &model));
  expected.leftCols<3>().setIdentity();
  expected.col(3).setZero();
  EXPECT_LT((model - expected).norm(), 1e-12);

  const Points src = {{1, 2, 3}, {-4, 0.5, 2}, {3, -3, 1}, {0.2, 0.7, -5}, {8, 1, 1}};
  ASSERT_TRUE(EstimateSim3d(src, Apply(kSim, src), &model));
  EXPECT_LT((model - kSim.ToMatrix()).norm(), 1e-10);
}

TEST(SimilarityTransformEstimator, DegenerateSetsGiveNoModel) {
  const Points plane = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 3, 0}};
  Points lifted = plane;
  // Moving the plane to z = 1 takes it off the origin and raises the rank from 2 to 3, although
  // the points stay coplanar.
  for (Eigen::Vector3d& x : lifted) x.z() = 1;
  const Points collinear = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  // A full-rank target, so that pairing it with plane leaves only the source to cause the refusal.
  const Points tilted = Apply(kSim, lifted);
  struct Case {
    Points src, tgt;
  };
  const Case cases[] = {
      {collinear, Apply(kSim, collinear)},
      {plane, Apply(kSim, plane)},  // a plane through the origin
      {plane, tilted},
      {lifted, plane},              // the target fails the test
      {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, std::nan("")}},
       {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}}},
      {lifted, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {std::numeric_limits<double>::infinity(), 0, 0}}},
  };
  for (const Case& c : cases) {
    // Starting with two entries shows that Estimate clears old models even when it adds none.
    std::vector<Matrix3x4d> models(2);
    SimilarityTransformEstimator::Estimate(c.src, c.tgt, &models);
    EXPECT_TRUE(models.empty());
    // The constant 7 is a marker: the exact comparison below fails if a refused fit writes even
    // one entry.
    Matrix3x4d untouched = Matrix3x4d::Constant(7);
    EXPECT_FALSE(EstimateSim3d(c.src, c.tgt, &untouched));
    EXPECT_EQ(untouched, Matrix3x4d::Constant(7));
  }
  Matrix3x4d model;
  // The counterpart to the refusals: coplanar points off the origin are enough for a unique fit,
  // here the identity.
  ASSERT_TRUE(EstimateSim3d(lifted, lifted, &model));
  EXPECT_LT((model.leftCols<3>() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
  EXPECT_LT(model.col(3).norm(), 1e-12);
}

TEST(SimilarityTransformEstimator, MirroredTargetGivesAProperRotation) {
  const Points src = {{1, 2, 3}, {-4, 0.5, 2}, {3, -3, 1}, {0.2, 0.7, -5}};
  Points mirrored = src;
  // Negating x is a reflection, which no positive scale and proper rotation can reproduce for
  // points that are not coplanar. The fit must therefore keep a positive determinant and accept a
  // clearly nonzero error.
  for (Eigen::Vector3d& x : mirrored) x.x() = -x.x();
  Matrix3x4d model;
  ASSERT_TRUE(EstimateSim3d(src, mirrored, &model));
  EXPECT_GT(model.leftCols<3>().determinant(), 0);
  std::vector<double> residuals;
  SimilarityTransformEstimator::Residuals(src, mirrored, model, &residuals);
  double sum = 0;
  for (const double r : residuals) sum += r;
  EXPECT_GT(sum, 1);
}

TEST(SimilarityTransformEstimator, ResidualsAreSquaredDistances) {
  Matrix3x4d identity = Matrix3x4d::Zero();
  identity.leftCols<3>().setIdentity();
  // Five old values for two pairs show that the output is resized. The expected results are 0.5
  // squared = 0.25 and 3 squared = 9, not the distances themselves.
  std::vector<double> residuals = {1, 2, 3, 4, 5};
  SimilarityTransformEstimator::Residuals({{0, 0, 0}, {1, 1, 1}}, {{0.5, 0, 0}, {1, 1, 4}},
                                          identity, &residuals);
  EXPECT_EQ(residuals, (std::vector<double>{0.25, 9}));
  EXPECT_THROW(SimilarityTransformEstimator::Residuals({{0, 0, 0}}, {}, identity, &residuals),
               std::invalid_argument);
}

TEST(SimilarityTransformEstimator, Preconditions) {
  // Identical points have rank 1, but the argument checks run before the rank test, so these calls
  // throw instead of returning no model.
  const Points four(4, Eigen::Vector3d::Ones()), five(5, Eigen::Vector3d::Ones());
  const Points two = {{0, 0, 0}, {1, 0, 0}};
  std::vector<Matrix3x4d> models;
  Matrix3x4d model;
  struct Case {
    std::function<void()> call;
    std::string check;
  };
  const Case cases[] = {
      {[&] { SimilarityTransformEstimator::Estimate(four, five, &models); }, "src.size() == tgt.size()"},
      {[&] { SimilarityTransformEstimator::Estimate(two, two, &models); }, "src.size() >= kMinNumSamples"},
      {[&] { EstimateSim3d(two, two, &model); }, "src.size() >= kMinNumSamples"},
      {[&] { SimilarityTransformEstimator::Estimate(four, four, nullptr); }, "models != nullptr "},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Reached only when the call did not throw.
      ADD_FAILURE() << c.check;
    } catch (const std::invalid_argument& e) {
      // rfind from position 0 matches only at the start, so the message may go on after the
      // condition.
      EXPECT_EQ(std::string(e.what()).rfind("Check failed: " + c.check, 0), 0) << e.what();
    }
  }
}

TEST(EstimateSim3dRobust, RecoversAKnownTransformDespiteOutliers) {
  // A fixed seed makes the points, noise and outlier offsets drawn below repeatable.
  SetRandomSeed(11);
  Points src, tgt;
  std::vector<bool> is_outlier;
  for (int i = 0; i < 100; ++i) {
    const Eigen::Vector3d x(DrawUniformReal(-10.0, 10.0), DrawUniformReal(-10.0, 10.0),
                            DrawUniformReal(-10.0, 10.0));
    src.push_back(x);
    Eigen::Vector3d y = kSim * x;
    const bool outlier = i % 5 == 0;  // 20 %
    if (outlier) {
      // The x offset is at least 5, so each outlier lies at least 5 from its true target, far
      // beyond the max_error of 0.1. Inlier noise has a deviation of 0.01 per axis, which leaves a
      // wide gap between the two groups.
      y += Eigen::Vector3d(DrawUniformReal(5.0, 50.0), DrawUniformReal(-50.0, 50.0),
                           DrawUniformReal(-50.0, 50.0));
    } else {
      y += Eigen::Vector3d(DrawGaussian(0.0, 0.01), DrawGaussian(0.0, 0.01),
                           DrawGaussian(0.0, 0.01));
    }
    tgt.push_back(y);
    is_outlier.push_back(outlier);
  }
  RANSACOptions options;
  options.max_error = 0.1;
  Sim3d estimate;
  const Sim3dRansacReport report = EstimateSim3dRobust(src, tgt, options, &estimate);
  ASSERT_TRUE(report.success);
  // Every fifth of the 100 pairs is an outlier, which leaves 80.
  EXPECT_EQ(report.support.num_inliers, 80);
  ASSERT_EQ(report.inlier_mask.size(), src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    EXPECT_EQ(report.inlier_mask[i] != 0, !is_outlier[i]) << i;
  }
  EXPECT_NEAR(estimate.scale, kSim.scale, 1e-3);
  // The angle of the relative rotation does not depend on the sign of either quaternion, unlike a
  // comparison of coefficients.
  EXPECT_LT(Eigen::AngleAxisd(estimate.rotation * kSim.rotation.inverse()).angle(), 1e-3);
  EXPECT_LT((estimate.translation - kSim.translation).norm(), 0.02);
  EXPECT_NEAR(estimate.rotation.norm(), 1, 1e-12);
}

TEST(EstimateSim3dRobust, TooFewPairsAndBadOptions) {
  RANSACOptions options;
  options.max_error = 0.5;
  const Sim3d untouched(3, Eigen::Quaterniond::Identity(), Eigen::Vector3d(1, 2, 3));
  Sim3d estimate = untouched;
  const Points two = {{0, 0, 0}, {1, 0, 0}};
  // Two pairs cannot fill a sample of 3. The robust call reports failure after zero trials, where
  // EstimateSim3d would throw.
  const Sim3dRansacReport report = EstimateSim3dRobust(two, two, options, &estimate);
  EXPECT_FALSE(report.success);
  EXPECT_EQ(report.num_trials, 0);
  EXPECT_EQ(estimate.scale, 3);

  // A target 0.5 away is an inlier at max_error 0.5.
  const Points src = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  Points tgt = src;
  // Under the identity the fourth pair has a squared residual of 0.25, exactly max_error squared,
  // so this tests the limit itself.
  tgt[3] += Eigen::Vector3d(0.5, 0, 0);
  const Sim3dRansacReport near = EstimateSim3dRobust(src, tgt, options, &estimate);
  ASSERT_TRUE(near.success);
  EXPECT_EQ(near.support.num_inliers, 4);

  // Lists of 4 and 2 points cannot be paired, and below a max_error of zero is refused; both throw
  // rather than report failure.
  EXPECT_THROW(EstimateSim3dRobust(src, two, options, &estimate), std::invalid_argument);
  options.max_error = 0;
  EXPECT_THROW(EstimateSim3dRobust(src, src, options, &estimate), std::invalid_argument);
}

}  // namespace
}  // namespace sfmkit
