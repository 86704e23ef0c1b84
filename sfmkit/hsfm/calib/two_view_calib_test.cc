#include "sfmkit/hsfm/calib/two_view_calib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

constexpr uint64_t kWidth = 1200;
constexpr uint64_t kHeight = 900;

Eigen::Matrix3d Cross(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

struct Pair {
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  Eigen::Matrix3d K;
  Eigen::Matrix3d F;  // x2^T F x1 = 0.
};

Pair MakePair(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Pair pair;
  pair.R = R;
  pair.t = t;
  pair.K << 1000, 0, kWidth / 2.0, 0, 1000, kHeight / 2.0, 0, 0, 1;
  pair.F = pair.K.inverse().transpose() * Cross(pair.t) * pair.R * pair.K.inverse();
  return pair;
}

Pair TurnedPair(double angle, const Eigen::Vector3d& axis) {
  return MakePair(Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix(),
                  Eigen::Vector3d(-2, 0.5, 0.8));
}

// Two views whose optical axes pass far from each other (0.73 apart for a
// baseline of 2.2): the focals are well conditioned.
Pair GenericPair() { return TurnedPair(0.6, Eigen::Vector3d(0.8, 1, 0.3)); }

// The second camera at `centre` (in the first camera's frame) looking at
// `target`.
Pair LookingPair(const Eigen::Vector3d& centre, const Eigen::Vector3d& target) {
  const Eigen::Vector3d z = (target - centre).normalized();
  const Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(z).normalized();
  Eigen::Matrix3d R;
  R.row(0) = x;
  R.row(1) = z.cross(x);
  R.row(2) = z;
  return MakePair(R, -R * centre);
}

// Keypoints of both images: 3D points (planar when asked) seen by both
// cameras, distorted by the division model lambda and with Gaussian noise.
void MakeKeypoints(const Pair& pair, bool planar, double lambda, double noise,
                   std::vector<Eigen::Vector2d>* points1, std::vector<Eigen::Vector2d>* points2,
                   FeatureMatches* matches) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::normal_distribution<double> gauss(0, noise);
  const Eigen::Vector2d c(kWidth / 2.0, kHeight / 2.0);
  const double R = 0.5 * std::hypot(double(kWidth), double(kHeight));
  const auto distort = [&](const Eigen::Vector2d& x) {
    const Eigen::Vector2d u = (x - c) / R;
    const double ru = u.norm();
    if (ru == 0 || lambda == 0) return x;
    const double rd = (1 - std::sqrt(1 - 4 * lambda * ru * ru)) / (2 * lambda * ru);
    return Eigen::Vector2d(c + R * u * (rd / ru));
  };
  while (points1->size() < 300) {
    const Eigen::Vector3d X(2.5 * uniform(rng), 2 * uniform(rng),
                            planar ? 8.0 : 8 + 3 * uniform(rng));
    const Eigen::Vector3d x1 = pair.K * X;
    const Eigen::Vector3d x2 = pair.K * (pair.R * X + pair.t);
    if (x2.z() <= 0) continue;
    const Eigen::Vector2d p1 = x1.hnormalized();
    const Eigen::Vector2d p2 = x2.hnormalized();
    if (p1.x() < 0 || p1.y() < 0 || p1.x() > kWidth || p1.y() > kHeight || p2.x() < 0 ||
        p2.y() < 0 || p2.x() > kWidth || p2.y() > kHeight) {
      continue;
    }
    matches->emplace_back(points1->size(), points2->size());
    points1->push_back(distort(p1) + Eigen::Vector2d(gauss(rng), gauss(rng)));
    points2->push_back(distort(p2) + Eigen::Vector2d(gauss(rng), gauss(rng)));
  }
}

Camera MakeCamera() {
  return Camera::CreateFromModelId(1, CameraModelId::kSimpleRadial, 1440, kWidth, kHeight);
}

TEST(TwoViewSelfCalibrationTest, BougnouxFocalInBothOrders) {
  const Pair pair = GenericPair();
  const Eigen::Vector2d c(kWidth / 2.0, kHeight / 2.0);
  EXPECT_NEAR(BougnouxFocal(pair.F, c, c), 1000, 1e-6);
  EXPECT_NEAR(BougnouxFocal(pair.F.transpose(), c, c), 1000, 1e-6);
}

TEST(TwoViewSelfCalibrationTest, SweepFindsTheDistortionAndBothFocals) {
  std::vector<Eigen::Vector2d> points1, points2;
  FeatureMatches matches;
  MakeKeypoints(GenericPair(), false, -0.2, 0.5, &points1, &points2, &matches);
  // A threshold near the noise lets the inlier count tell the sweep values
  // apart (a wide one keeps every match for several of them).
  TwoViewCalibOptions options;
  options.max_error_px = 1.5;
  const TwoViewCalibRecord record = RunTwoViewSelfCalibration(
      MakeCamera(), points1, MakeCamera(), points2, matches, options, 7);
  ASSERT_TRUE(record.valid);
  EXPECT_NEAR(record.lambda, -0.2, 0.051) << record.num_inliers;
  EXPECT_FALSE(record.prefers_homography);
  ASSERT_TRUE(record.focals_valid);
  // Within 3 %: the closed-form focals take the noise of the robust
  // fundamental matrix, which the pair's skew optical axes keep small.
  EXPECT_NEAR(record.focal1, 1000, 30);
  EXPECT_NEAR(record.focal2, 1000, 30);
  EXPECT_TRUE(record.log_focal_ratio_valid);

  // Same seed, same record.
  const TwoViewCalibRecord again = RunTwoViewSelfCalibration(
      MakeCamera(), points1, MakeCamera(), points2, matches, options, 7);
  EXPECT_EQ(again.num_inliers, record.num_inliers);
  EXPECT_EQ(again.focal1, record.focal1);
  EXPECT_EQ(again.lambda, record.lambda);

  TwoViewCalibOptions single;
  single.num_lambda_steps = 1;
  EXPECT_DOUBLE_EQ(RunTwoViewSelfCalibration(MakeCamera(), points1, MakeCamera(), points2, matches,
                                             single, 7)
                       .lambda,
                   -0.6);

  FeatureMatches few(matches.begin(), matches.begin() + 39);
  const TwoViewCalibRecord empty = RunTwoViewSelfCalibration(
      MakeCamera(), points1, MakeCamera(), points2, few, TwoViewCalibOptions(), 7);
  EXPECT_FALSE(empty.valid);
  EXPECT_EQ(empty.lambda, 0);
}

// Focals within 3 % where the optical axes pass far from each other; no
// focal where they nearly meet or are parallel, as the closed form then
// follows the keypoint noise.
TEST(TwoViewSelfCalibrationTest, FocalsOnlyFromWellConditionedPairs) {
  struct Case {
    const char* name;
    Pair pair;
    double lambda;
    double max_error_px;
    bool focals;
  };
  const Case cases[] = {
      {"axes far apart", GenericPair(), 0, 1.5, true},
      {"axes far apart, distorted", GenericPair(), -0.2, 1.5, true},
      // The default threshold keeps every match for a run of undistortions;
      // the first of the run gave focals 19 % short.
      {"axes far apart, wide threshold", GenericPair(), 0, 6, true},
      {"axes far apart, distorted, wide threshold", GenericPair(), -0.2, 6, true},
      // Axes 0.31 apart for a baseline of 2.2: 2.5 % and 3.1 % off.
      {"axes nearly meet", TurnedPair(0.5, Eigen::Vector3d(0.5, 1, 0.3)), -0.2, 1.5, false},
      // Both cameras look at nearly one point, as on a ring: 19 % and 14 %
      // off; parallel axes: 62 % short.
      {"converging", LookingPair({-3, 0.5, 1.5}, {0, 0.1, 8}), 0, 1.5, false},
      {"parallel axes", MakePair(Eigen::Matrix3d::Identity(), {-1.5, 0.2, 0}), 0, 1.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Eigen::Vector2d> points1, points2;
    FeatureMatches matches;
    MakeKeypoints(c.pair, false, c.lambda, 0.5, &points1, &points2, &matches);
    TwoViewCalibOptions options;
    options.max_error_px = c.max_error_px;
    const TwoViewCalibRecord record = RunTwoViewSelfCalibration(
        MakeCamera(), points1, MakeCamera(), points2, matches, options, 7);
    ASSERT_TRUE(record.valid);
    EXPECT_FALSE(record.prefers_homography);
    EXPECT_EQ(record.focals_valid, c.focals) << record.focal1 << " " << record.focal2;
    EXPECT_EQ(record.log_focal_ratio_valid, c.focals);
    if (c.focals) {
      EXPECT_NEAR(record.lambda, c.lambda, 0.051);
      EXPECT_NEAR(record.focal1, 1000, 30);
      EXPECT_NEAR(record.focal2, 1000, 30);
    } else {
      EXPECT_EQ(record.focal1, 0);
      EXPECT_EQ(record.focal2, 0);
    }
  }
}

// The spread of the closed-form focal: none without noise, in proportion to
// the noise, and no focal at all without enough correspondences or where the
// axes are parallel.
TEST(TwoViewSelfCalibrationTest, FocalSpreadFollowsTheNoise) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  const Eigen::Vector2d c(kWidth / 2.0, kHeight / 2.0);
  const auto spread = [&](const Pair& pair, double noise, size_t count) {
    std::vector<Eigen::Vector2d> points1, points2;
    FeatureMatches matches;
    MakeKeypoints(pair, false, 0, noise, &points1, &points2, &matches);
    points1.resize(count);
    points2.resize(count);
    return BougnouxFocalRelativeStdDev(pair.F, points1, points2, c, c, kWidth, kWidth);
  };
  EXPECT_LT(spread(GenericPair(), 0, 300), 1e-9);
  const double half_pixel = spread(GenericPair(), 0.5, 300);
  EXPECT_GT(half_pixel, 0.003);
  EXPECT_LT(half_pixel, 0.01);
  EXPECT_NEAR(spread(GenericPair(), 1, 300) / half_pixel, 2, 0.1);
  // Fewer correspondences, wider spread.
  EXPECT_GT(spread(GenericPair(), 0.5, 60), 1.5 * half_pixel);
  EXPECT_EQ(spread(GenericPair(), 0.5, 7), kLargest);
  EXPECT_EQ(spread(MakePair(Eigen::Matrix3d::Identity(), {-1.5, 0.2, 0}), 0.5, 300), kLargest);
}

TEST(TwoViewSelfCalibrationTest, PlanarPairIsValidWithoutFocals) {
  std::vector<Eigen::Vector2d> points1, points2;
  FeatureMatches matches;
  MakeKeypoints(GenericPair(), true, 0, 0.5, &points1, &points2, &matches);
  const TwoViewCalibRecord record = RunTwoViewSelfCalibration(
      MakeCamera(), points1, MakeCamera(), points2, matches, TwoViewCalibOptions(), 1);
  EXPECT_TRUE(record.valid);
  EXPECT_FALSE(record.focals_valid);
}

TEST(TwoViewSelfCalibrationTest, CriterionAndFocalStatistics) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  EXPECT_EQ(Gric({}, 3, 7, 1), kLargest);
  EXPECT_EQ(Gric({1}, 3, 7, 0), kLargest);
  // Residual contributions capped at 2 (d = 3) and 4 (d = 2).
  EXPECT_NEAR(Gric({100}, 3, 7, 1), 2 + 3 * std::log(4) + 7 * std::log(4), 1e-12);
  EXPECT_NEAR(Gric({100}, 2, 8, 1), 4 + 2 * std::log(4) + 8 * std::log(4), 1e-12);

  double median = -1;
  double spread = -1;
  ASSERT_TRUE(FocalMedianAndLogMad({1000, 1100, -5}, &median, &spread));
  EXPECT_NEAR(median, std::exp(0.5 * (std::log(1000) + std::log(1100))), 1e-9);
  EXPECT_NEAR(spread, 1.4826 * 0.5 * std::log(1.1), 1e-12);
  median = -1;
  EXPECT_FALSE(FocalMedianAndLogMad({0, -1}, &median, &spread));
  EXPECT_EQ(median, -1);
  EXPECT_EQ(testutil::ThrownMessage([&] { FocalMedianAndLogMad({1}, nullptr, &spread); }),
            "'focal_median' Must be non NULL");
}

}  // namespace
}  // namespace sfmkit
