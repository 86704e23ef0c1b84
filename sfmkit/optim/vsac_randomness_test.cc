#include "sfmkit/optim/vsac_randomness.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

TEST(EstimateRandomInlierCount, WorkedValues) {
  size_t bound = 0;
  EXPECT_NEAR(EstimateRandomInlierCount({3, 5, 8}, 2.32, 100, 7, false, &bound),
              16.0 / 3, 1e-12);
  EXPECT_EQ(bound, 14u);
  EXPECT_EQ(EstimateRandomInlierCount({}, 2.32, 100, 7, false, &bound), 1.0);
  EXPECT_EQ(bound, 0u);
  EXPECT_EQ(EstimateRandomInlierCount({0, 0, 0}, 2.32, 100, 7, false), 1.0);
  // Counts far above the median + z * sigma limit are left out: median 4,
  // sigma = sqrt(4 * (1 - 4 / 93)), limit about 8.5 for independent counts.
  EXPECT_NEAR(EstimateRandomInlierCount({2, 4, 4, 6, 50, 60}, 2.32, 100, 7,
                                        true),
              4.0, 1e-12);
  // Even length: the median is the mean of the middle pair.
  EXPECT_NEAR(EstimateRandomInlierCount({10, 20}, 0.0, 100, 7, false), 10.0,
              1e-12);
}

TEST(PoissonCdf, Cases) {
  EXPECT_NEAR(PoissonCdf(3.0, 0), std::exp(-3.0), 1e-15);
  EXPECT_NEAR(PoissonCdf(2.0, 3), std::exp(-2.0) * (1 + 2 + 2 + 4.0 / 3),
              1e-14);
  EXPECT_EQ(PoissonCdf(0.0, 5), 1.0);
  EXPECT_EQ(PoissonCdf(-1.0, 5), 1.0);
  EXPECT_EQ(PoissonCdf(std::nan(""), 5), 1.0);
  EXPECT_EQ(PoissonCdf(800.0, 1000), 0.0);
  EXPECT_NEAR(PoissonCdf(10.0, 1000), 1.0, 1e-15);
  EXPECT_LE(PoissonCdf(10.0, 40), 1.0);
  // Against a direct long-double sum.
  for (const size_t n : {5u, 20u, 30u}) {
    long double term = 1, sum = 1;
    for (size_t i = 1; i <= n; ++i) {
      term *= 10.0L / i;
      sum += term;
    }
    EXPECT_NEAR(PoissonCdf(10.0, n), static_cast<double>(sum * expl(-10.0L)),
                1e-14);
  }
}

TEST(CountIndependentInliers, Closeness) {
  // Points 0..5 on a line, 10 apart, except 4 which is 1 from 3.
  std::vector<Eigen::Vector2d> X, Y;
  for (const double x : {0.0, 10.0, 20.0, 30.0, 31.0, 50.0, 60.0}) {
    X.emplace_back(x, 0);
    Y.emplace_back(x, 100);
  }
  std::vector<size_t> inliers = {0, 1, 2, 3, 4, 5, 6};
  // Sample {0, 6}: 5 candidates; 3 is close to 4, so 4 of them survive.
  EXPECT_EQ(CountIndependentInliers(X, Y, {0, 6}, &inliers, 4.0), 4u);
  // Distance exactly D is not close.
  inliers = {2, 3, 4};
  EXPECT_EQ(CountIndependentInliers(X, Y, {2}, &inliers, 1.0), 2u);
  // An inlier close to a sample point never survives.
  inliers = {1, 3, 4};
  EXPECT_EQ(CountIndependentInliers(X, Y, {4}, &inliers, 4.0), 1u);
  inliers = {1, 2};
  EXPECT_EQ(CountIndependentInliers(X, Y, {1, 2}, &inliers, 4.0), 0u);
  // Closeness in the second image alone suffices.
  std::vector<Eigen::Vector2d> Y2 = Y;
  Y2[5] = Y2[6] + Eigen::Vector2d(1, 1);
  inliers = {0, 5, 6};
  EXPECT_EQ(CountIndependentInliers(X, Y2, {0}, &inliers, 4.0), 1u);
}

TEST(CountIndependentInliers, EpipolarLinesOfSidewaysMotion) {
  // Translation along x: epipolar lines are the image rows.
  Eigen::Matrix3d F;
  F << 0, 0, 0, 0, 0, -1, 0, 1, 0;
  std::vector<Eigen::Vector2d> X, Y;
  const double rows[] = {0, 20, 40, 60, 80, 100, 20};
  for (int i = 0; i < 7; ++i) {
    X.emplace_back(10 * i, rows[i]);
    Y.emplace_back(10 * i + 5, rows[i]);
  }
  EpipolarIndependenceSettings settings;
  std::vector<size_t> inliers = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(CountIndependentInliersEpipolar(settings, X, Y, F, {0}, &inliers),
            5u);
  // Point 6 shares row 20 with point 1, far apart but on its epipolar lines.
  inliers = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(CountIndependentInliersEpipolar(settings, X, Y, F, {0}, &inliers),
            5u);
  inliers = {0, 1};
  EXPECT_EQ(
      CountIndependentInliersEpipolar(settings, X, Y, F, {0, 1}, &inliers), 0u);
}

// The independent-inlier count of a fundamental matrix, one later entry at a
// time: an entry is dependent when a later one lies closer than the
// independence distance in either image or on both of its epipolar lines.
size_t DirectEpipolarCount(const EpipolarIndependenceSettings& settings,
                           const std::vector<Eigen::Vector2d>& X,
                           const std::vector<Eigen::Vector2d>& Y,
                           const Eigen::Matrix3d& F) {
  const double D = settings.independence_distance;
  const double T = settings.line_distance;
  size_t count = X.size();
  for (size_t i = 0; i < X.size(); ++i) {
    Eigen::Vector3d l2 = F * X[i].homogeneous();
    Eigen::Vector3d l1 = F.transpose() * Y[i].homogeneous();
    l2 /= l2.head<2>().norm();
    l1 /= l1.head<2>().norm();
    for (size_t j = i + 1; j < X.size(); ++j) {
      if (L1Distance(X[i], X[j]) < D || L1Distance(Y[i], Y[j]) < D ||
          (std::abs(l2.dot(Y[j].homogeneous())) < T &&
           std::abs(l1.dot(X[j].homogeneous())) < T)) {
        --count;
        break;
      }
    }
  }
  return count;
}

// Two views of 3-D points from a camera moved by t (focal 1000, principal
// point (800, 600)), with points planted on a ray of camera 1, on a ray of
// camera 2 and in the epipolar plane of an earlier point: the count agrees
// with the entry-by-entry definition whatever the direction of the lines.
TEST(CountIndependentInliers, EpipolarCountMatchesDirectDefinition) {
  struct Case {
    std::string name;
    Eigen::Vector3d t;
    bool with_nan_point;
  };
  const Case cases[] = {
      {"horizontal lines", {1, 0, 0}, false},
      {"vertical lines", {0, 1, 0}, false},
      {"shallow oblique lines", {1, 0.6, 0}, false},
      {"steep oblique lines", {0.3, 1, 0}, false},
      {"a point without finite coordinates", {1, 0.6, 0}, true},
  };
  Eigen::Matrix3d K;
  K << 1000, 0, 800, 0, 1000, 600, 0, 0, 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Matrix3d E =
        (Eigen::Matrix3d() << 0, -c.t.z(), c.t.y(), c.t.z(), 0, -c.t.x(),
         -c.t.y(), c.t.x(), 0)
            .finished();
    const Eigen::Matrix3d F = K.inverse().transpose() * E * K.inverse();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lateral(-4, 4), depth(8, 16),
        scale(0.3, 0.9);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < 600; ++i) {
      Eigen::Vector3d P(lateral(rng), 0.75 * lateral(rng), depth(rng));
      if (i % 30 == 10) {
        P = points[i - 7] * (1 + scale(rng));  // on a ray of camera 1
      } else if (i % 30 == 20) {
        P = c.t + (points[i - 5] - c.t) * (1 + scale(rng));  // camera 2
      } else if (i % 30 == 25) {
        P = points[i - 9] * (1 + scale(rng)) + scale(rng) * c.t;  // plane
      }
      points.push_back(P);
    }
    std::vector<Eigen::Vector2d> X, Y;
    for (const Eigen::Vector3d& P : points) {
      X.push_back((K * P).hnormalized());
      Y.push_back((K * (P - c.t)).hnormalized());
    }
    if (c.with_nan_point) {
      X[300] = Eigen::Vector2d(std::numeric_limits<double>::quiet_NaN(), 5);
    }
    // No correspondence has the orientation opposite to the others and the
    // epipoles are at infinity, so only the dependence rule decides.
    const Eigen::Vector3d e1 = FirstEpipole(F);
    for (size_t i = 0; i < X.size(); ++i) {
      if (i == 300 && c.with_nan_point) continue;
      ASSERT_GE(OrientedEpipolarSign(F, e1, X[i], Y[i]) *
                    OrientedEpipolarSign(F, e1, X[0], Y[0]),
                0);
    }
    const EpipolarIndependenceSettings settings;
    const size_t expected = DirectEpipolarCount(settings, X, Y, F);
    EXPECT_LT(expected + 50, X.size());  // the planted points are dependent
    std::vector<size_t> inliers(X.size());
    for (size_t i = 0; i < inliers.size(); ++i) inliers[i] = i;
    EXPECT_EQ(CountIndependentInliersEpipolar(settings, X, Y, F, {}, &inliers),
              expected);
  }
}

TEST(CountIndependentInliers, PointAtTheEpipoleIsDependent) {
  // F = [e]x: both epipoles at e = (100, 50); every pair (x, x) fits.
  Eigen::Matrix3d F;
  F << 0, -1, 50, 1, 0, -100, -50, 100, 0;
  const std::vector<Eigen::Vector2d> points = {
      {10, 300}, {400, 20}, {250, 410}, {37, 123}, {333, 222}, {101, 51}};
  EpipolarIndependenceSettings settings;
  std::vector<size_t> inliers = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(CountIndependentInliersEpipolar(settings, points, points, F, {0},
                                            &inliers),
            4u);
  settings.independence_distance = 1.0;  // (101, 51) is 2 away from e
  inliers = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(CountIndependentInliersEpipolar(settings, points, points, F, {0},
                                            &inliers),
            5u);
}

TEST(Epipoles, NullVectors) {
  Eigen::Matrix3d F;
  F << 0.1, -0.3, 0.2, 0.5, 0.1, -0.4, 0.2, 0.6, 0.3;
  // Make F rank 2.
  F.row(2) = 0.5 * F.row(0) + 2 * F.row(1);
  F.col(2) = -F.col(0) + 0.25 * F.col(1);
  EXPECT_LT((F * FirstEpipole(F)).norm(), 1e-12);
  EXPECT_LT((F.transpose() * SecondEpipole(F)).norm(), 1e-12);
}

TEST(CheckFourPointSample, Cases) {
  const std::vector<Eigen::Vector2d> square = {{0, 0}, {10, 0}, {10, 10},
                                               {0, 10}};
  const std::vector<Eigen::Vector2d> moved = {{1, 2}, {12, 1}, {13, 12},
                                              {0, 11}};
  const std::vector<Eigen::Vector2d> mirrored = {{0, 0}, {-10, 0}, {-10, 10},
                                                 {0, 10}};
  const std::vector<Eigen::Vector2d> collinear = {{0, 0}, {5, 0}, {10, 0},
                                                  {0, 10}};
  const std::vector<size_t> sample = {0, 1, 2, 3};
  EXPECT_TRUE(CheckFourPointSample(true, square, moved, sample));
  EXPECT_FALSE(CheckFourPointSample(true, square, mirrored, sample));
  EXPECT_FALSE(CheckFourPointSample(true, square, collinear, sample));
  EXPECT_FALSE(CheckFourPointSample(true, collinear, square, sample));
  EXPECT_TRUE(CheckFourPointSample(false, square, mirrored, sample));
  EXPECT_TRUE(CheckFourPointSample(true, square, mirrored, {0, 1, 2}));
}

}  // namespace
}  // namespace sfmkit
