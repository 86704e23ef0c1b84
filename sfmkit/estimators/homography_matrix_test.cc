/*
 * Checks the homography estimator on small synthetic point lists whose correct answer is known in
 * advance. Estimate runs on prefixes of one shared list: four points take its direct solve, five
 * or more its SVD, and each result is compared in the scaling that branch produces. Degenerate
 * lists must yield no model, while mismatched or short lists must throw. Residuals is checked
 * first against an offset worked out by hand, then against itself, a whole list against its points
 * one by one.
 */
#include "sfmkit/estimators/homography_matrix.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/estimators/two_view_test_scenes.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::ThrownMessage;
using test::Map;
using test::ModelDistance;
using test::TestHomography;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests slice this list from the front, so the order matters: no three of the first four points
// are collinear, which keeps the four-point system solvable.
const std::vector<Eigen::Vector2d> kPoints = {
    {0, 0}, {100, 10}, {20, 90}, {120, 130}, {60, 40}, {-30, 70}, {85, -25}};

TEST(HomographyMatrixEstimator, RecoversExactModels) {
  struct Case {
    Eigen::Matrix3d G;
    size_t num_points;
  };
  const Case cases[] = {
      {Eigen::Matrix3d::Identity(), 4},
      {TestHomography(), 4},
      {TestHomography(), 5},
      {TestHomography(), 7},
      {3.0 * TestHomography(), 7},
  };
  for (const Case& c : cases) {
    const std::vector<Eigen::Vector2d> points1(kPoints.begin(), kPoints.begin() + c.num_points);
    // Starts with two stale matrices, so a size of 1 also proves that Estimate empties the vector
    // first.
    std::vector<Eigen::Matrix3d> models(2, Eigen::Matrix3d::Zero());
    HomographyMatrixEstimator::Estimate(points1, Map(c.G, points1), &models);
    ASSERT_EQ(models.size(), 1u) << c.num_points;
    const Eigen::Matrix3d& H = models[0];
    if (c.num_points == 4) {
      EXPECT_EQ(H(2, 2), 1.0);
      EXPECT_LT((H - c.G / c.G(2, 2)).norm(), 1e-9);
    } else {
      // The SVD branch returns a unit vector of arbitrary sign, so H cannot be compared with G
      // entry by entry.
      EXPECT_NEAR(H.norm(), 1.0, 1e-12);
      EXPECT_LT(ModelDistance(H, c.G), 1e-10);
    }
  }
}

TEST(HomographyMatrixEstimator, DegenerateInputGivesNoModel) {
  struct Case {
    const char* name;
    std::vector<Eigen::Vector2d> points1, points2;
  };
  // The four-point solve itself succeeds here; only the determinant test, 1e-9 against the limit
  // of 1e-8, rejects the result.
  const Eigen::Matrix3d tiny = Eigen::Vector3d(1e-5, 1e-4, 1).asDiagonal();
  const std::vector<Eigen::Vector2d> first4(kPoints.begin(), kPoints.begin() + 4);
  // More than four pairs are needed to reach the rank test, which only the SVD branch has.
  const std::vector<Eigen::Vector2d> same(6, Eigen::Vector2d(3, 4));
  const Case cases[] = {
      // A true homography whose determinant in the H(2,2) = 1 scaling is 1e-9.
      {"tiny determinant", first4, Map(tiny, first4)},
      // Six coincident pairs: rank 2.
      {"rank deficient", same, same},
      // A non-finite point: the system is not decomposed.
      {"non-finite", {kPoints[0], kPoints[1], kPoints[2], kPoints[3], {std::nan(""), 1}},
       Map(TestHomography(), {kPoints[0], kPoints[1], kPoints[2], kPoints[3], kPoints[4]})},
  };
  for (const Case& c : cases) {
    std::vector<Eigen::Matrix3d> models(3, Eigen::Matrix3d::Identity());
    HomographyMatrixEstimator::Estimate(c.points1, c.points2, &models);
    EXPECT_TRUE(models.empty()) << c.name;
  }
}

// Each call to Estimate breaks a single precondition, so the message shows which check fired.
TEST(HomographyMatrixEstimator, Preconditions) {
  std::vector<Eigen::Matrix3d> models = {Eigen::Matrix3d::Identity()};
  const std::vector<Eigen::Vector2d> three(kPoints.begin(), kPoints.begin() + 3);
  const std::vector<Eigen::Vector2d> four(kPoints.begin(), kPoints.begin() + 4);
  EXPECT_THAT(ThrownMessage([&] { HomographyMatrixEstimator::Estimate(four, three, &models); }),
              StartsWith("Check failed: points1.size() == points2.size() (4 vs. 3)"));
  EXPECT_THAT(ThrownMessage([&] { HomographyMatrixEstimator::Estimate(three, three, &models); }),
              StartsWith("Check failed: points1.size() >= 4 (3 vs. 4)"));
  EXPECT_EQ(ThrownMessage([&] { HomographyMatrixEstimator::Estimate(four, four, nullptr); }),
            "Check failed: models != nullptr ");
  // The checks run before models->clear(), so a throwing call leaves the caller's models as they
  // were.
  EXPECT_EQ(models.size(), 1u);
  std::vector<double> residuals;
  EXPECT_THAT(ThrownMessage([&] { HomographyMatrixEstimator::Residuals(four, three, Eigen::Matrix3d::Identity(), &residuals); }),
              HasSubstr("points1.size() == points2.size()"));
}

TEST(HomographyMatrixEstimator, ResidualsAreSquaredTransferErrors) {
  const Eigen::Matrix3d G = TestHomography();
  const std::vector<Eigen::Vector2d> points1 = {kPoints[1], kPoints[2]};
  std::vector<Eigen::Vector2d> points2 = Map(G, points1);
  // Moves the second target by (3, 4), so its squared error is 9 + 16 = 25 while the first stays
  // at 0.
  points2[1] += Eigen::Vector2d(3, 4);
  // A common factor in H, negative ones included, cancels in the division by the third coordinate.
  for (const double scale : {1.0, -2.5, 1e3}) {
    std::vector<double> residuals;
    HomographyMatrixEstimator::Residuals(points1, points2, scale * G, &residuals);
    ASSERT_EQ(residuals.size(), 2u);
    EXPECT_NEAR(residuals[0], 0, 1e-18);
    EXPECT_NEAR(residuals[1], 25, 1e-9);
  }
}

// The list form takes two points at a time; every entry must equal the
// residual of its point alone, whatever its position in a pair, for lists
// of odd and even length, points mapped to infinity and NaN input.
TEST(HomographyMatrixEstimator, ResidualsOfAListEqualThoseOfSinglePoints) {
  const Eigen::Matrix3d G = TestHomography();
  // With a third row of zeros the denominator is 0 for finite points: (100, 10) gives an infinite
  // residual, and (0, 0) gives NaN through 0 * infinity.
  Eigen::Matrix3d to_infinity = Eigen::Matrix3d::Identity();
  to_infinity(2, 2) = 0;  // (0, 0) maps to infinity
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Eigen::Vector2d> points1 = kPoints;
  // Index 3 is the second lane of its pair, so the NaN must not leak into the residual of point 2.
  points1[3].x() = nan;
  std::vector<Eigen::Vector2d> points2 = Map(G, kPoints);
  points2[4] += Eigen::Vector2d(-2, 7);
  struct Case {
    Eigen::Matrix3d H;
    size_t num_points;
  };
  // Odd lengths leave a last point to the single-point loop; lengths 6 and 2 use pairs only.
  const Case cases[] = {{G, 7}, {G, 6}, {G, 2}, {-3 * G, 5}, {to_infinity, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num_points);
    const std::vector<Eigen::Vector2d> x(points1.begin(), points1.begin() + c.num_points);
    const std::vector<Eigen::Vector2d> y(points2.begin(), points2.begin() + c.num_points);
    std::vector<double> residuals, single;
    HomographyMatrixEstimator::Residuals(x, y, c.H, &residuals);
    ASSERT_EQ(residuals.size(), c.num_points);
    for (size_t i = 0; i < c.num_points; ++i) {
      // A list of one skips the paired loop, which makes it the reference.
      HomographyMatrixEstimator::Residuals({x[i]}, {y[i]}, c.H, &single);
      // NaN never compares equal to itself, so it needs its own branch.
      if (std::isnan(single[0])) {
        EXPECT_TRUE(std::isnan(residuals[i])) << i;
      } else {
        EXPECT_EQ(residuals[i], single[0]) << i;
      }
    }
  }
}

}  // namespace
}  // namespace sfmkit
