/*
 * Runs the weighted fits on scenes whose true model is known and compares the result with that
 * model, then feeds them input that must yield no model or an exception. The cases separate what a
 * weight influences, the equations, from what it does not, the point normalisation. Model lists
 * are often filled before a call, which tells a cleared list from an untouched one. The last test
 * checks the transfer residual of a homography.
 */
#include "sfmkit/estimators/weighted_estimators.h"

#include <random>

#include <Eigen/SVD>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/estimators/two_view_test_scenes.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::ThrownMessage;
using test::MakeTwoViewScene;
using test::Map;
using test::ModelDistance;
using test::TestHomography;
using ::testing::StartsWith;

using EstimateFn = void (*)(const std::vector<Eigen::Vector2d>&, const std::vector<Eigen::Vector2d>&,
                            const std::vector<double>&, std::vector<Eigen::Matrix3d>*);

// A weight shared by all pairs scales the whole design matrix and must not move the solution. The
// counts cover the minimum of eight and overdetermined fits, and the two old models must give way
// to exactly one.
TEST(WeightedEightPointEstimator, RecoversExactRankTwoModel) {
  for (const int num_points : {8, 9, 20}) {
    const auto scene = MakeTwoViewScene(num_points, 7 + num_points);
    for (const double weight : {1.0, 0.25, 40.0}) {
      std::vector<Eigen::Matrix3d> models(2, Eigen::Matrix3d::Identity());
      WeightedEightPointEstimator::Estimate(scene.points1, scene.points2,
                                            std::vector<double>(num_points, weight), &models);
      ASSERT_EQ(models.size(), 1u);
      EXPECT_LT(ModelDistance(models[0], scene.F), 1e-7) << num_points << " " << weight;
      const Eigen::Vector3d sv = models[0].jacobiSvd().singularValues();
      // The rank is judged by the ratio to the largest singular value, because the scale of the
      // matrix is arbitrary.
      EXPECT_LT(sv(2), 1e-12 * sv(0));
    }
  }
}

TEST(WeightedEightPointEstimator, ZeroWeightKeepsNormalisationShare) {
  auto scene = MakeTwoViewScene(12, 3);
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  // The noise is essential: on exact pairs both fits below would find the same matrix whatever the
  // normalisation, and the lower bound on their distance would fail.
  for (auto& p : scene.points2) p += Eigen::Vector2d(noise(gen), noise(gen));
  scene.points2[0] += Eigen::Vector2d(40, -30);  // a gross outlier, weighted out

  std::vector<double> weights(12, 1.0);
  weights[0] = 0.0;
  std::vector<Eigen::Matrix3d> weighted, dropped;
  WeightedEightPointEstimator::Estimate(scene.points1, scene.points2, weights, &weighted);
  // The second fit leaves pair 0 out entirely, so it influences neither the equations nor the
  // centroid and scale.
  const std::vector<Eigen::Vector2d> rest1(scene.points1.begin() + 1, scene.points1.end());
  const std::vector<Eigen::Vector2d> rest2(scene.points2.begin() + 1, scene.points2.end());
  WeightedEightPointEstimator::Estimate(rest1, rest2, std::vector<double>(11, 1.0), &dropped);
  ASSERT_EQ(weighted.size(), 1u);
  ASSERT_EQ(dropped.size(), 1u);
  // With weight 0 the outlier's row vanishes, but the point still shifts the centroid and scale of
  // its view. That changes which algebraic error is minimised, so the two models differ slightly.
  EXPECT_GT(ModelDistance(weighted[0], dropped[0]), 1e-9);
  // Both are still close to the truth: the outlier has no say in either.
  EXPECT_LT(ModelDistance(weighted[0], scene.F), 0.05);

  // Only the ratios of the weights matter.
  std::vector<double> scaled_weights = weights;
  // A factor of 40 multiplies every row by sqrt(40), which leaves the right singular vectors as
  // they are.
  for (double& w : scaled_weights) w *= 40.0;
  std::vector<Eigen::Matrix3d> scaled;
  WeightedEightPointEstimator::Estimate(scene.points1, scene.points2, scaled_weights, &scaled);
  ASSERT_EQ(scaled.size(), 1u);
  EXPECT_LT(ModelDistance(scaled[0], weighted[0]), 1e-12);
}

TEST(WeightedEstimators, DegenerateInputGivesNoModel) {
  const auto scene = MakeTwoViewScene(8, 11);
  const std::vector<Eigen::Vector2d> coincident(8, Eigen::Vector2d(5, 5));
  std::vector<double> negative(8, 1.0);
  // One negative weight is enough: its square root is NaN and the row makes the whole design
  // matrix non-finite.
  negative[3] = -1.0;
  struct Case {
    const char* name;
    EstimateFn estimate;
    std::vector<Eigen::Vector2d> points1;
    std::vector<double> weights;
  };
  const Case cases[] = {
      {"F negative weight", &WeightedEightPointEstimator::Estimate, scene.points1, negative},
      {"F coincident points", &WeightedEightPointEstimator::Estimate, coincident, std::vector<double>(8, 1.0)},
      {"H negative weight", &WeightedHomographyEstimator::Estimate, scene.points1, negative},
      {"H coincident points", &WeightedHomographyEstimator::Estimate, coincident, std::vector<double>(8, 1.0)},
  };
  for (const Case& c : cases) {
    // The two models put in beforehand must be gone, so a failed fit cannot be mistaken for an
    // older result.
    std::vector<Eigen::Matrix3d> models(2, Eigen::Matrix3d::Identity());
    c.estimate(c.points1, scene.points2, c.weights, &models);
    EXPECT_TRUE(models.empty()) << c.name;
  }
}

TEST(WeightedHomographyEstimator, RecoversExactModel) {
  const std::vector<Eigen::Vector2d> points = {{0, 0}, {100, 10}, {20, 90}, {120, 130}, {60, 40}, {-30, 70}};
  // Four points, no three of them on a line, give eight equations for a homography with eight
  // degrees of freedom; six overdetermine it. The pairs are exact, so the unequal weights must not
  // matter.
  for (const size_t n : {4u, 6u}) {
    const std::vector<Eigen::Vector2d> points1(points.begin(), points.begin() + n);
    std::vector<double> weights(n, 2.0);
    weights[1] = 0.5;
    std::vector<Eigen::Matrix3d> models;
    WeightedHomographyEstimator::Estimate(points1, Map(TestHomography(), points1), weights, &models);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_LT(ModelDistance(models[0], TestHomography()), 1e-10) << n;
  }
}

TEST(WeightedEstimators, Preconditions) {
  const auto scene = MakeTwoViewScene(8, 2);
  const std::vector<Eigen::Vector2d> seven(scene.points1.begin(), scene.points1.begin() + 7);
  const std::vector<Eigen::Vector2d> three(scene.points1.begin(), scene.points1.begin() + 3);
  const std::vector<double> ones8(8, 1.0);
  std::vector<Eigen::Matrix3d> models = {Eigen::Matrix3d::Identity()};
  struct Case {
    EstimateFn estimate;
    std::vector<Eigen::Vector2d> points1, points2;
    std::vector<double> weights;
    std::vector<Eigen::Matrix3d>* models;
    std::string message;
  };
  // Each case breaks one precondition and satisfies those checked before it. The seven-pair case,
  // for instance, also has seven weights, so only the minimum count can fail.
  const Case cases[] = {
      {&WeightedEightPointEstimator::Estimate, scene.points1, seven, ones8, &models,
       "Check failed: points1.size() == points2.size() (8 vs. 7)"},
      {&WeightedEightPointEstimator::Estimate, scene.points1, scene.points2, std::vector<double>(7, 1.0),
       &models, "Check failed: points1.size() == weights.size() (8 vs. 7)"},
      {&WeightedEightPointEstimator::Estimate, seven, seven, std::vector<double>(7, 1.0), &models,
       "Check failed: points1.size() >= 8 (7 vs. 8)"},
      {&WeightedEightPointEstimator::Estimate, scene.points1, scene.points2, ones8, nullptr,
       "Check failed: models != nullptr "},
      {&WeightedHomographyEstimator::Estimate, three, three, std::vector<double>(3, 1.0), &models,
       "Check failed: points1.size() >= 4 (3 vs. 4)"},
      {&WeightedHomographyEstimator::Estimate, scene.points1, scene.points2, ones8, nullptr,
       "Check failed: models != nullptr "},
  };
  for (const Case& c : cases) {
    // Only the start of the message is compared, so the check may add further text after it.
    EXPECT_THAT(ThrownMessage([&] { c.estimate(c.points1, c.points2, c.weights, c.models); }),
                StartsWith(c.message));
  }
  // The identity put in at the start survives all throwing calls, because the list is cleared only
  // after the checks.
  EXPECT_EQ(models.size(), 1u);
}

TEST(WeightedEstimator, TransferResiduals) {
  const std::vector<Eigen::Vector2d> points1 = {{10, 20}, {-5, 7}};
  std::vector<Eigen::Vector2d> points2 = Map(TestHomography(), points1);
  // The offset (3, 4) gives the second pair a squared error of 9 + 16 = 25, while the first stays
  // at zero up to rounding.
  points2[1] += Eigen::Vector2d(3, 4);
  std::vector<double> residuals;
  WeightedEstimator::Residuals(points1, points2, TestHomography(), &residuals);
  ASSERT_EQ(residuals.size(), 2u);
  EXPECT_NEAR(residuals[0], 0, 1e-20);
  EXPECT_NEAR(residuals[1], 25, 1e-9);
  EXPECT_THROW(WeightedEstimator::Residuals(points1, {}, TestHomography(), &residuals),
               std::invalid_argument);
}

}  // namespace
}  // namespace sfmkit
