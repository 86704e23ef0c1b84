/*
 * Checks the seven-point solver on synthetic two-view scenes whose E and F are known, on a sample
 * without a usable cubic, and on inputs that its checks must refuse. The solver can return several
 * candidates, so the exact-model test asks just for the nearest one to match the truth, while a
 * shared helper tests the properties that each candidate must have. The residual test uses a small
 * hand-written F whose errors can be worked out on paper.
 */
#include "sfmkit/estimators/fundamental_matrix.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/estimators/two_view_test_scenes.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using test::BestModelDistance;
using testutil::ThrownMessage;
using test::MakeTwoViewScene;
using ::testing::StartsWith;

using Estimator = SevenPointFundamentalMatrixEstimator;

// Every candidate has unit norm, zero determinant and satisfies the epipolar
// constraint of the sample.
void ExpectValidCandidates(const std::vector<Eigen::Matrix3d>& models,
                           const std::vector<Eigen::Vector2d>& points1,
                           const std::vector<Eigen::Vector2d>& points2) {
  // An empty list passes this loop, so the caller has to test the number of models itself.
  for (const Eigen::Matrix3d& F : models) {
    EXPECT_NEAR(F.norm(), 1.0, 1e-12);
    EXPECT_NEAR(F.determinant(), 0.0, 1e-10);
    for (size_t i = 0; i < points1.size(); ++i) {
      // The algebraic residual grows with the size of the coordinates, so this absolute bound
      // suits normalised points and not pixels.
      EXPECT_NEAR(points2[i].homogeneous().dot(F * points1[i].homogeneous()), 0.0, 1e-8);
    }
  }
}

TEST(SevenPointFundamentalMatrixEstimator, RecoversExactModel) {
  std::set<size_t> counts;
  for (unsigned seed = 0; seed < 40; ++seed) {
    const auto scene = MakeTwoViewScene(7, seed);
    // Normalised image coordinates (F = E) and pixels.
    std::vector<Eigen::Vector2d> n1, n2;
    for (int i = 0; i < 7; ++i) {
      n1.push_back(scene.rays1[i].head<2>());
      n2.push_back(scene.rays2[i].head<2>());
    }
    // Four stale entries: if they were kept, the size could be neither 1 nor 3.
    std::vector<Eigen::Matrix3d> models(4, Eigen::Matrix3d::Identity());
    Estimator::Estimate(n1, n2, &models);
    ASSERT_TRUE(models.size() == 1 || models.size() == 3) << seed;
    counts.insert(models.size());
    EXPECT_LT(BestModelDistance(models, scene.E), 1e-8) << seed;
    ExpectValidCandidates(models, n1, n2);

    Estimator::Estimate(scene.points1, scene.points2, &models);
    // Pixel coordinates enter the system unscaled, so its entries range from 1 to products of two
    // coordinates and the bound is looser.
    EXPECT_LT(BestModelDistance(models, scene.F), 1e-6) << seed;
  }
  // Both root counts of the cubic occur.
  EXPECT_EQ(counts, (std::set<size_t>{1, 3}));
}

TEST(SevenPointFundamentalMatrixEstimator, VanishingLeadingCoefficientGivesNoModel) {
  // All constraints equal (0, ..., 0, 1): the basis columns are unit vectors
  // and det(F1) is exactly zero.
  const std::vector<Eigen::Vector2d> origin(7, Eigen::Vector2d::Zero());
  // Filled beforehand to show that the list is emptied even when the solver returns early.
  std::vector<Eigen::Matrix3d> models(2, Eigen::Matrix3d::Identity());
  Estimator::Estimate(origin, origin, &models);
  EXPECT_TRUE(models.empty());
}

TEST(SevenPointFundamentalMatrixEstimator, Preconditions) {
  const auto scene = MakeTwoViewScene(8, 1);
  const std::vector<Eigen::Vector2d> six(scene.points1.begin(), scene.points1.begin() + 6);
  const std::vector<Eigen::Vector2d> seven(scene.points1.begin(), scene.points1.begin() + 7);
  std::vector<Eigen::Matrix3d> models = {Eigen::Matrix3d::Identity()};
  struct Case {
    std::vector<Eigen::Vector2d> points1, points2;
    std::vector<Eigen::Matrix3d>* models;
    std::string message;
  };
  // The third case breaks two rules at once; its message shows that the sizes are checked before
  // the pointer.
  const Case cases[] = {
      {six, seven, &models, "Check failed: points1.size() == 7 (6 vs. 7)"},
      {scene.points1, seven, &models, "Check failed: points1.size() == 7 (8 vs. 7)"},
      {seven, six, nullptr, "Check failed: points2.size() == 7 (6 vs. 7)"},
      {seven, seven, nullptr, "Check failed: models != nullptr "},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ThrownMessage([&] { Estimator::Estimate(c.points1, c.points2, c.models); }),
                StartsWith(c.message));
  }
  EXPECT_EQ(models.size(), 1u);
}

TEST(SevenPointFundamentalMatrixEstimator, ResidualsAreSampsonErrors) {
  Eigen::Matrix3d F;
  F << 0, 0, 0, 0, 0, -1, 0, 1, 0;
  std::vector<double> residuals;
  // First pair: F x1 = (0, -1, 20) and F^T x2 = (0, 1, -23), so x2^T F x1 = -23 + 20 = -3 and the
  // error is 9 / (1 + 1) = 4.5. In the second pair both y are 2, which gives 0.
  Estimator::Residuals({{10, 20}, {1, 2}}, {{30, 23}, {5, 2}}, F, &residuals);
  EXPECT_EQ(residuals, (std::vector<double>{4.5, 0.0}));
  EXPECT_THAT(ThrownMessage([&] { Estimator::Residuals({{1, 2}}, {}, F, &residuals); }),
              StartsWith("Check failed: num_points1 == points2.size()"));
}

}  // namespace
}  // namespace sfmkit
