/*
 * Checks the estimator of a 2D translation through its static functions. Estimate turns two
 * matched point lists into one model, the mean of the second list minus the mean of the first, and
 * Residuals scores each pair against a given model. Some output vectors start out filled, so that
 * the size checks also catch old contents that were kept. Lists of different length or a null
 * output must throw, with the failed condition in the message.
 */
#include "sfmkit/estimators/translation_transform.h"

#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/estimators/two_view_test_scenes.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

TEST(TranslationTransformEstimator, EstimatesTheDifferenceOfTheMeans) {
  std::vector<Eigen::Vector2d> models = {Eigen::Vector2d(9, 9), Eigen::Vector2d(8, 8)};
  TranslationTransformEstimator::Estimate({Eigen::Vector2d(1, 2)}, {Eigen::Vector2d(4, -1)},
                                          &models);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0], Eigen::Vector2d(3, -3));

  // The means are (2, 2) and (4, 4), so the model is (2, 2), although the single pairs differ by
  // (1, 1), (1, 1) and (4, 4).
  TranslationTransformEstimator::Estimate(
      {Eigen::Vector2d(0, 0), Eigen::Vector2d(2, 4), Eigen::Vector2d(4, 2)},
      {Eigen::Vector2d(1, 1), Eigen::Vector2d(3, 5), Eigen::Vector2d(8, 6)}, &models);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_TRUE(models[0].isApprox(Eigen::Vector2d(2, 2)));
}

TEST(TranslationTransformEstimator, ResidualsAreSquaredDistances) {
  std::vector<double> residuals = {7};
  TranslationTransformEstimator::Residuals(
      {Eigen::Vector2d(0, 0), Eigen::Vector2d(1, 1)},
      {Eigen::Vector2d(1, 0), Eigen::Vector2d(5, 4)}, Eigen::Vector2d(1, 0), &residuals);
  // The second point moves to (2, 1) and misses (5, 4) by (3, 3), hence 9 + 9.
  ASSERT_EQ(residuals.size(), 2u);
  EXPECT_EQ(residuals[0], 0);
  EXPECT_EQ(residuals[1], 9 + 9);
}

TEST(TranslationTransformEstimator, RefusesListsOfDifferentLength) {
  std::vector<Eigen::Vector2d> models;
  std::vector<double> residuals;
  const std::vector<Eigen::Vector2d> one = {Eigen::Vector2d(0, 0)};
  const std::vector<Eigen::Vector2d> two = {Eigen::Vector2d(0, 0), Eigen::Vector2d(1, 1)};
  EXPECT_NE(testutil::ThrownMessage([&] {
              TranslationTransformEstimator::Estimate(one, two, &models);
            }).find("points1.size() == points2.size()"),
            std::string::npos);
  EXPECT_NE(testutil::ThrownMessage([&] {
              TranslationTransformEstimator::Residuals(one, two, Eigen::Vector2d(0, 0),
                                                       &residuals);
            }).find("points1.size() == points2.size()"),
            std::string::npos);
  EXPECT_NE(testutil::ThrownMessage([&] {
              TranslationTransformEstimator::Estimate(one, one, nullptr);
            }).find("models != nullptr"),
            std::string::npos);
}

}  // namespace
}  // namespace sfmkit
