/*
 * Runs the three VSAC instances on synthetic two-view scenes with known geometry and compares the
 * recovered model and inlier mask with the truth. MakeScene builds the correspondences and the
 * true matrices from one camera pair, each test wraps them in a seeded VSAC run, and the checks
 * use index ranges, the true labels or residuals under the true fundamental matrix. The essential
 * matrix test first turns pixels into camera rays and scales its pixel thresholds by the focal
 * length of 800.
 */
#include "sfmkit/optim/vsac_instances.h"

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "sfmkit/estimators/essential_matrix.h"
#include "sfmkit/estimators/fundamental_matrix.h"
#include "sfmkit/estimators/homography_matrix.h"
#include "sfmkit/estimators/two_view_test_scenes.h"
#include "sfmkit/estimators/weighted_estimators.h"
#include "sfmkit/optim/vsac.h"

namespace sfmkit {
namespace {

using FundamentalVSAC = VSAC<FundamentalVSACEstimator<
    SevenPointFundamentalMatrixEstimator, WeightedEightPointEstimator>>;
using HomographyVSAC = VSAC<HomographyVSACEstimator<
    HomographyMatrixEstimator, WeightedHomographyEstimator,
    WeightedEstimator>>;
using EssentialVSAC = VSAC<EssentialVSACEstimator<
    FivePointEssentialMatrixEstimator, WeightedEssentialMatrixEstimator>>;

using test::CrossMatrix;
using test::Normalized;

// Correspondences of two calibrated views; the first num_inliers are
// projections (with noise) of points on the plane Z = 10 when `planar`,
// of points at depths 5 to 20 otherwise, or a mix of both; the rest are
// random image points.
struct Scene {
  // F and H map image 1 to image 2: y^T F x = 0 for every noise-free pair, y ~ H x only for points
  // on the plane.
  Eigen::Matrix3d K, R, F, H;
  Eigen::Vector3d t;
  std::vector<Eigen::Vector2d> X, Y;
  // 1 for projected points, 0 for random ones, index for index with X and Y.
  std::vector<char> truth;
};

// Appends plane points, then general points, then outliers; the tests address the groups by index,
// so this order must stay.
Scene MakeScene(int num_plane, int num_general, int num_outliers,
                double noise, unsigned seed) {
  Scene s;
  s.K << 800, 0, 320, 0, 800, 240, 0, 0, 1;
  s.R = Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.1, 1, 0.2).normalized())
            .toRotationMatrix();
  s.t = Eigen::Vector3d(-1.0, 0.15, 0.1);
  const Eigen::Matrix3d K_inv = s.K.inverse();
  s.F = K_inv.transpose() * CrossMatrix(s.t) * s.R * K_inv;
  // The plane Z = 10 has n/d = (0, 0, 0.1), so n^T P / d is 1 on it and (R + t n^T / d) P equals R
  // P + t.
  s.H = s.K * (s.R + s.t * Eigen::Vector3d(0, 0, 0.1).transpose()) * K_inv;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_real_distribution<double> depth(5, 20);
  std::uniform_real_distribution<double> n(-noise, noise);
  std::uniform_real_distribution<double> px(0, 640), py(0, 480);
  const auto add = [&](const Eigen::Vector3d& P) {
    s.X.push_back((s.K * P).hnormalized() + Eigen::Vector2d(n(gen), n(gen)));
    s.Y.push_back((s.K * (s.R * P + s.t)).hnormalized() +
                  Eigen::Vector2d(n(gen), n(gen)));
    s.truth.push_back(1);
  };
  for (int i = 0; i < num_plane; ++i) {
    // At depth 10 the ranges 4 and 3 project to 320 and 240 pixels either side of the centre,
    // which fills the 640 x 480 image.
    add(Eigen::Vector3d(4 * u(gen), 3 * u(gen), 10));
  }
  for (int i = 0; i < num_general; ++i) {
    const double z = depth(gen);
    // Depths between 8 and 12 are drawn again, with --i keeping the count, so general points stay
    // clear of the plane.
    if (std::abs(z - 10) < 2) {
      --i;
      continue;
    }
    add(Eigen::Vector3d(0.4 * z * u(gen), 0.3 * z * u(gen), z));
  }
  for (int i = 0; i < num_outliers; ++i) {
    s.X.emplace_back(px(gen), py(gen));
    s.Y.emplace_back(px(gen), py(gen));
    s.truth.push_back(0);
  }
  return s;
}

// Outliers that happen to lie on their epipolar line count as inliers.
std::vector<char> EpipolarTruth(const Scene& s, double max_residual) {
  // Residuals are squared, so max_residual is in squared pixels; the callers' 1.0 is also one
  // pixel.
  std::vector<double> residuals;
  SquaredSampsonErrors(s.X, s.Y, s.F, &residuals);
  std::vector<char> truth = s.truth;
  for (size_t i = 0; i < truth.size(); ++i) {
    if (residuals[i] <= max_residual) truth[i] = 1;
  }
  return truth;
}

size_t NumDifferences(const std::vector<char>& a, const std::vector<char>& b) {
  size_t count = 0;
  for (size_t i = 0; i < a.size(); ++i) count += (a[i] != 0) != (b[i] != 0);
  return count;
}

RANSACOptions Options(double max_error) {
  RANSACOptions options;
  options.max_error = max_error;
  options.random_seed = 17;
  options.confidence = 0.999;
  return options;
}

// A positive model time keeps the adaptation phase from measuring it, so a run does not depend on
// machine speed.
VSACOptions FundamentalOptions() {
  VSACOptions options;
  options.sprt_model_time = 150;
  return options;
}

TEST(FundamentalVSAC, FindsGeneralScene) {
  const Scene s = MakeScene(0, 150, 60, 0.3, 1);
  FundamentalVSAC::Report report;
  FundamentalVSAC vsac(Options(1.0), FundamentalOptions());
  vsac.estimator.degeneracy.principal_point1 = Eigen::Vector2d(320, 240);
  vsac.estimator.degeneracy.principal_point2 = Eigen::Vector2d(320, 240);
  report = vsac.Estimate(s.X, s.Y);
  ASSERT_TRUE(report.success);
  // The mask comes from the estimated model and the truth from the exact one, so a few points near
  // the threshold may differ.
  EXPECT_LE(NumDifferences(report.inlier_mask, EpipolarTruth(s, 1.0)), 4u);
  // Noise of at most 0.3 in each of four coordinates shifts a point by at most 0.6 pixels, inside
  // the 1.0 threshold.
  for (size_t i = 0; i < 150; ++i) EXPECT_TRUE(report.inlier_mask[i]) << i;
  EXPECT_LT((Normalized(report.model) - Normalized(s.F)).norm(), 0.02);
  EXPECT_EQ(report.non_random_status, 2);
  EXPECT_EQ(report.support.num_inliers,
            static_cast<size_t>(std::count(report.inlier_mask.begin(),
                                           report.inlier_mask.end(), 1)));
}

TEST(FundamentalVSAC, RepairsDominantPlane) {
  // Most points on one plane: seven-point samples of the plane give
  // fundamental matrices that explain the plane only.
  const Scene s = MakeScene(200, 25, 0, 0.2, 2);
  FundamentalVSAC vsac(Options(1.0), FundamentalOptions());
  vsac.estimator.degeneracy.principal_point1 = Eigen::Vector2d(320, 240);
  vsac.estimator.degeneracy.principal_point2 = Eigen::Vector2d(320, 240);
  const auto report = vsac.Estimate(s.X, s.Y);
  ASSERT_TRUE(report.success);
  size_t num_off_plane = 0;
  // Indices 200 to 224 are the 25 off-plane points.
  for (size_t i = 200; i < s.X.size(); ++i) num_off_plane += report.inlier_mask[i];
  EXPECT_GE(num_off_plane, 23u);
  // A lucky sample with enough off-plane points could pass the other checks, so a repair must have
  // been counted too.
  EXPECT_GE(report.num_degeneracy_repairs, 1u)
      << report.num_trials << " " << report.num_tested_models;
  EXPECT_LT((Normalized(report.model) - Normalized(s.F)).norm(), 0.05);
}

TEST(HomographyVSAC, FindsPlane) {
  const Scene s = MakeScene(150, 0, 60, 0.3, 3);
  HomographyVSAC vsac(Options(2.0), VSACOptions());
  const auto report = vsac.Estimate(s.X, s.Y);
  ASSERT_TRUE(report.success);
  // Exact equality is feasible because a homography predicts a point, not a line: a random match
  // falls within 2 pixels with a chance of about 12.6 / 307200.
  EXPECT_EQ(report.inlier_mask, s.truth);
  EXPECT_LT((Normalized(report.model) - Normalized(s.H)).norm(), 0.01);
  EXPECT_EQ(report.non_random_status, 2);
}

TEST(EssentialVSAC, FindsRelativeMotion) {
  const Scene s = MakeScene(0, 150, 60, 0.3, 4);
  std::vector<Eigen::Vector3d> rays1, rays2;
  const Eigen::Matrix3d K_inv = s.K.inverse();
  for (size_t i = 0; i < s.X.size(); ++i) {
    rays1.push_back(K_inv * s.X[i].homogeneous());
    rays2.push_back(K_inv * s.Y[i].homogeneous());
  }
  EssentialVSACEstimator<FivePointEssentialMatrixEstimator,
                         WeightedEssentialMatrixEstimator>
      instance;
  // Rays have third coordinate 1, so 4 pixels become 4 / 800 = 0.005.
  instance.independence_distance = 4.0 / 800;
  VSACOptions options;
  options.sprt_model_time = 200;
  EssentialVSAC vsac(Options(1.0 / 800), options, instance);
  const auto report = vsac.Estimate(rays1, rays2);
  ASSERT_TRUE(report.success);
  for (size_t i = 0; i < 150; ++i) EXPECT_TRUE(report.inlier_mask[i]) << i;
  // With one focal length for both axes, 1 / 800 on rays equals one pixel, so the pixel-based
  // truth applies here too.
  EXPECT_LE(NumDifferences(report.inlier_mask, EpipolarTruth(s, 1.0)), 4u);
  const Eigen::Matrix3d E = CrossMatrix(s.t) * s.R;
  EXPECT_LT((Normalized(report.model) - Normalized(E)).norm(), 0.02);
  EXPECT_EQ(report.non_random_status, 2);
}

}  // namespace
}  // namespace sfmkit
