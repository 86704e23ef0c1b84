/*
 * Checks the error measures and the point normalisation against values worked out by hand and
 * against properties they must keep, such as freedom from scale and symmetry between the views.
 * The single-correspondence Sampson error is pinned down first and then serves as the reference
 * that the point and ray list functions must match exactly. Degenerate input has different
 * outcomes: kMax for a vanishing denominator, NaN for NaN input, and an exception or an ended
 * process for unusable lists. Several output lists are filled beforehand so that entries left over
 * from an earlier use would show.
 */
#include "sfmkit/estimators/utils.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Pure horizontal translation: epipolar lines are image rows.
Eigen::Matrix3d HorizontalF() {
  // The values fill the matrix row by row, so F * (x, y, 1) = (0, -1, y): the line is the row with
  // the same y in the other view, and r is y1 - y2.
  Eigen::Matrix3d F;
  F << 0, 0, 0, 0, 0, -1, 0, 1, 0;
  return F;
}

// For the first case F^T x2 = (0, 1, -23), so each line adds 1 to the denominator and the error is
// (-3)^2 / 2 = 4.5. In the fourth case r is 5, yet the denominator is exactly zero, which alone
// decides the result.
TEST(ComputeSquaredSampsonError, KnownValues) {
  struct Case {
    Eigen::Vector3d x1, x2;
    Eigen::Matrix3d E;
    double expected;
  };
  const Case cases[] = {
      // l = (0, -1, 20), r = -3, d = 2.
      {{10, 20, 1}, {30, 23, 1}, HorizontalF(), 4.5},
      // On the epipolar line: exactly zero.
      {{10, 20, 1}, {-7, 20, 1}, HorizontalF(), 0.0},
      // Zero matrix: largest finite double.
      {{10, 20, 1}, {30, 23, 1}, Eigen::Matrix3d::Zero(), kMax},
      // Both lines lack first and second components.
      {{0, 0, 1}, {0, 0, 1}, (Eigen::Matrix3d() << 0, 0, 0, 0, 0, 0, 0, 0, 5).finished(), kMax},
      // Third components enter unchanged: scaling x1 by 2 doubles r and l but
      // not m: l = (0, -2, 40), r = -6, d = 1 + 4.
      {{20, 40, 2}, {30, 23, 1}, HorizontalF(), 7.2},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(ComputeSquaredSampsonError(c.x1, c.x2, c.E), c.expected);
  }
}

TEST(ComputeSquaredSampsonError, ScaleFreeAndSymmetric) {
  // The determinant is about -0.444, so this is not a rank-2 matrix; the error formula does not
  // need one. Here r = -19.8 and the denominator is 123.47, which gives about 3.175.
  const Eigen::Matrix3d F = (Eigen::Matrix3d() << 0.1, -2, 3, 1.5, 0.2, -4, -2.5, 3.5, 0.3).finished();
  const Eigen::Vector3d x1(3, -1, 1), x2(-2, 5, 1);
  const double error = ComputeSquaredSampsonError(x1, x2, F);
  EXPECT_GT(error, 0);
  // A factor on the matrix multiplies numerator and denominator by its square, here 49, and
  // cancels, sign included.
  EXPECT_NEAR(ComputeSquaredSampsonError(x1, x2, -7.0 * F), error, 1e-12 * error);
  // Swapping the views and transposing the matrix exchanges the two epipolar lines and keeps r, so
  // the error stays the same up to rounding.
  EXPECT_NEAR(ComputeSquaredSampsonError(x2, x1, F.transpose()), error, 1e-12 * error);
}

TEST(ComputeSquaredSampsonError, NaNPropagates) {
  // With E = 0 and a NaN point the denominator is NaN, not zero.
  EXPECT_TRUE(std::isnan(ComputeSquaredSampsonError({kNaN, 0, 1}, {0, 0, 1}, Eigen::Matrix3d::Zero())));
  EXPECT_TRUE(std::isnan(ComputeSquaredSampsonError({10, 20, 1}, {30, kNaN, 1}, HorizontalF())));
  Eigen::Matrix3d F = HorizontalF();
  // The NaN reaches the result through the first component of F x1 even though both points are
  // finite.
  F(0, 0) = kNaN;
  EXPECT_TRUE(std::isnan(ComputeSquaredSampsonError({10, 20, 1}, {30, 23, 1}, F)));
}

TEST(CenterAndNormalizePoints, TwoPoints) {
  std::vector<Eigen::Vector2d> normed;
  Eigen::Matrix3d T;
  // The centroid is (1, 0) and both points lie at distance 1 from it, so the scale is sqrt(2) and
  // the translation -sqrt(2) * 1 in x and 0 in y.
  CenterAndNormalizePoints({{0, 0}, {2, 0}}, &normed, &T);
  const double s = std::sqrt(2.0);
  Eigen::Matrix3d expected;
  expected << s, 0, -s, 0, s, 0, 0, 0, 1;
  EXPECT_TRUE(T.isApprox(expected, 1e-15));
  ASSERT_EQ(normed.size(), 2u);
  EXPECT_NEAR(normed[0].x(), -s, 1e-15);
  EXPECT_NEAR(normed[1].x(), s, 1e-15);
  EXPECT_EQ(normed[0].y(), 0);
}

TEST(CenterAndNormalizePoints, CentroidZeroAndRmsSqrt2) {
  const std::vector<Eigen::Vector2d> points = {{100, 50}, {130, 70}, {90, 20}, {400, -3}};
  std::vector<Eigen::Vector2d> normed = {{1, 1}};  // overwritten
  Eigen::Matrix3d T;
  CenterAndNormalizePoints(points, &normed, &T);
  ASSERT_EQ(normed.size(), points.size());
  Eigen::Vector2d centroid(0, 0);
  double sum_sq = 0;
  for (const auto& p : normed) {
    centroid += p;
    sum_sq += p.squaredNorm();
  }
  // The sum of the points is tested without dividing by their number, which is stricter than a
  // test of the mean.
  EXPECT_LT(centroid.norm(), 1e-12);
  // A root-mean-square distance of sqrt(2) means that the squared distances average 2.
  EXPECT_NEAR(sum_sq / normed.size(), 2.0, 1e-12);
  EXPECT_EQ(T(0, 1), 0);
  EXPECT_EQ(T(2, 2), 1);
}

TEST(CenterAndNormalizePoints, EmptyThrowsAndCoincidentGivesNaN) {
  std::vector<Eigen::Vector2d> normed;
  Eigen::Matrix3d T;
  EXPECT_THROW(CenterAndNormalizePoints({}, &normed, &T), std::invalid_argument);
  // Unlike an empty list, coincident points do not throw: their root-mean-square distance is 0,
  // the scale becomes infinite, and callers have to detect the NaN points themselves.
  CenterAndNormalizePoints({{3, 4}, {3, 4}}, &normed, &T);
  EXPECT_TRUE(std::isinf(T(0, 0)));
  EXPECT_TRUE(std::isnan(normed[0].x()));
}

TEST(ComputeSquaredSampsonErrors, PointsAndRaysAgree) {
  const Eigen::Matrix3d F = (Eigen::Matrix3d() << 0.1, -2, 3, 1.5, 0.2, -4, -2.5, 3.5, 0.3).finished();
  const std::vector<Eigen::Vector2d> p1 = {{1, 2}, {-3, 0.5}, {10, 20}};
  const std::vector<Eigen::Vector2d> p2 = {{0.5, 1}, {4, -2}, {30, 23}};
  std::vector<Eigen::Vector3d> r1, r2;
  for (size_t i = 0; i < p1.size(); ++i) {
    r1.push_back(p1[i].homogeneous());
    r2.push_back(p2[i].homogeneous());
  }
  // The ray output starts longer than the three pairs, so the comparison below also fails if old
  // entries stay behind.
  std::vector<double> from_points, from_rays = {1, 2, 3, 4, 5};
  ComputeSquaredSampsonErrors(p1, p2, F, &from_points);
  ComputeSquaredSampsonErrorsRays(r1, r2, F, &from_rays);
  ASSERT_EQ(from_points.size(), 3u);
  // Lifting a point to (x, y, 1) beforehand must give the very same double as the point overload,
  // hence no tolerance.
  EXPECT_EQ(from_points, from_rays);
  for (size_t i = 0; i < p1.size(); ++i) {
    EXPECT_EQ(from_points[i], ComputeSquaredSampsonError(r1[i], r2[i], F));
  }

  ComputeSquaredSampsonErrors({{10, 20}}, {{30, 23}}, HorizontalF(), &from_points);
  EXPECT_EQ(from_points, std::vector<double>{4.5});

  std::vector<double> empty = {7};
  ComputeSquaredSampsonErrors({}, {}, F, &empty);
  EXPECT_TRUE(empty.empty());
}

// The list form takes two correspondences at a time; every entry must equal
// the single-correspondence error exactly, whatever its position in a pair,
// for lists of odd and even length, degenerate lines and NaN input.
TEST(ComputeSquaredSampsonErrors, EveryEntryEqualsTheSingleError) {
  const Eigen::Matrix3d generic =
      (Eigen::Matrix3d() << 0.1, -2, 3, 1.5, 0.2, -4, -2.5, 3.5, 0.3).finished();
  // This matrix maps every finite lifted point to (0, 0, 1), so both pairs of leading line
  // components are zero and the result is kMax although r is 1.
  Eigen::Matrix3d only_last = Eigen::Matrix3d::Zero();
  only_last(2, 2) = 1;  // every line and its transpose vanish: no error
  // The pair with the NaN sits at index 3 and shares its group of two with index 2, whose finite
  // error must not be spoiled by it.
  const std::vector<Eigen::Vector2d> p1 = {
      {1, 2}, {-3, 0.5}, {10, 20}, {kNaN, 1}, {0, 0}, {7e3, -2e-3}};
  const std::vector<Eigen::Vector2d> p2 = {
      {0.5, 1}, {4, -2}, {30, 23}, {2, 2}, {0, 0}, {-1e-4, 5e2}};
  struct Case {
    Eigen::Matrix3d F;
    size_t num_points;
  };
  // Five and three points leave a last correspondence without a partner, and a count of two is a
  // single full group. Under the zero matrix the first three entries are kMax and the fourth is
  // NaN.
  const Case cases[] = {{generic, 6}, {generic, 5}, {generic, 2},
                        {HorizontalF(), 6}, {only_last, 3},
                        {Eigen::Matrix3d::Zero(), 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num_points);
    const std::vector<Eigen::Vector2d> x1(p1.begin(), p1.begin() + c.num_points);
    const std::vector<Eigen::Vector2d> x2(p2.begin(), p2.begin() + c.num_points);
    std::vector<double> residuals;
    ComputeSquaredSampsonErrors(x1, x2, c.F, &residuals);
    ASSERT_EQ(residuals.size(), c.num_points);
    for (size_t i = 0; i < c.num_points; ++i) {
      const double single =
          ComputeSquaredSampsonError(x1[i].homogeneous(), x2[i].homogeneous(), c.F);
      // NaN compares unequal to itself, so EXPECT_EQ would fail even when both forms agree.
      if (std::isnan(single)) {
        EXPECT_TRUE(std::isnan(residuals[i])) << i;
      } else {
        EXPECT_EQ(residuals[i], single) << i;
      }
    }
  }
  std::vector<double> residuals;
  ComputeSquaredSampsonErrors({p1[0], p1[1]}, {p2[0], p2[1]}, only_last, &residuals);
  EXPECT_EQ(residuals, std::vector<double>(2, kMax));
}

TEST(ComputeSquaredSampsonErrors, SizeMismatchThrows) {
  std::vector<double> residuals = {1};
  EXPECT_THROW(ComputeSquaredSampsonErrors({{1, 2}}, {}, HorizontalF(), &residuals),
               std::invalid_argument);
  EXPECT_THROW(ComputeSquaredSampsonErrorsRays({{1, 2, 1}}, {}, HorizontalF(), &residuals),
               std::invalid_argument);
  // The old entry is still there, so the lengths are checked before the output is resized.
  EXPECT_EQ(residuals, std::vector<double>{1});
}

TEST(ComputeSquaredSampsonErrorsBearings, KnownValues) {
  // Translation along x, identity rotation: E = [t]x.
  Eigen::Matrix3d E;
  E << 0, 0, 0, 0, 0, -1, 0, 1, 0;
  // Both vectors have length 1 (0.36 + 0.64), which the bearing formula presumes; its denominator
  // is not valid for unnormalised rays.
  const Eigen::Vector3d on = Eigen::Vector3d(0, 0.6, 0.8);
  const Eigen::Vector3d off = Eigen::Vector3d(0, 0.8, 0.6);
  std::vector<double> residuals;
  // x1 = (0,0.6,0.8): a = E x1 = (0,-0.8,0.6); x2 = off: r = -0.64 + 0.36 = -0.28,
  // b = E^T x2 = (0, 0.6, -0.8); D = 1 + 1 - 2 * 0.0784.
  ComputeSquaredSampsonErrorsBearings({on, on, {1, 0, 0}}, {on, off, {1, 0, 0}}, E, &residuals);
  ASSERT_EQ(residuals.size(), 3u);
  EXPECT_EQ(residuals[0], 0.0);
  EXPECT_NEAR(residuals[1], 0.0784 / (2 - 2 * 0.0784), 1e-15);
  // Both bearings on the epipole: D = 0 although r = 0.
  EXPECT_EQ(residuals[2], kMax);

  ComputeSquaredSampsonErrorsBearings({on}, {off}, Eigen::Matrix3d::Zero(), &residuals);
  EXPECT_EQ(residuals, std::vector<double>{kMax});
}

TEST(ComputeSquaredSampsonErrorsBearingsDeathTest, SizeMismatchAborts) {
  std::vector<double> residuals;
  // The second argument is a regular expression matched against the error output of the dying
  // process, so the parentheses of the check's text are escaped.
  EXPECT_DEATH(ComputeSquaredSampsonErrorsBearings({{0, 0, 1}}, {}, Eigen::Matrix3d::Zero(), &residuals),
               "points1.size\\(\\) == points2.size\\(\\)");
}

TEST(ComputeSquaredAngularErrors, KnownValues) {
  Eigen::Matrix<double, 3, 4> cam_from_world;
  // Every point moves by -1 in z: (0, 0, 5) becomes (0, 0, 4), (0, 0, -2) becomes (0, 0, -3), and
  // (0, 0, 1) lands on the origin, where it has no direction and must give kMax.
  cam_from_world << 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1;  // camera at z = 1
  const double a = 0.1;
  const std::vector<Eigen::Vector3d> bearings = {
      {0, 0, 1},                          // point straight ahead
      {std::sin(a), 0, std::cos(a)},      // 0.1 rad off
      {0, 0, 1},                          // point behind the camera
      {1, 0, 0},                          // point at the camera centre
      {0, 0, 1 + 1e-15},                  // cosine slightly above 1
  };
  const std::vector<Eigen::Vector3d> points = {
      {0, 0, 5}, {0, 0, 3}, {0, 0, -2}, {0, 0, 1}, {0, 0, 7}};
  std::vector<double> residuals;
  ComputeSquaredAngularErrors(bearings, points, cam_from_world, &residuals);
  ASSERT_EQ(residuals.size(), 5u);
  EXPECT_EQ(residuals[0], 0.0);
  EXPECT_NEAR(residuals[1], a * a, 1e-12);
  EXPECT_EQ(residuals[2], kMax);
  EXPECT_EQ(residuals[3], kMax);
  // The arc cosine of a number above 1 is NaN, so the exact zero demands that a cosine rounded
  // past 1 counts as no angle.
  EXPECT_EQ(residuals[4], 0.0);
}

TEST(ComputeSquaredAngularErrorsDeathTest, SizeMismatchAborts) {
  std::vector<double> residuals;
  EXPECT_DEATH(ComputeSquaredAngularErrors({{0, 0, 1}}, {}, Eigen::Matrix<double, 3, 4>::Zero(), &residuals),
               "bearings3D.size\\(\\) == points3D.size\\(\\)");
}

}  // namespace
}  // namespace sfmkit
