/*
 * Checks the affine fit by mapping source points through a known model and estimating it back from
 * the pairs. Exact pairs must return the model, noisy ones must agree with an independent
 * least-squares solution, and degenerate or non-finite ones must leave the output empty. The last
 * test pins the order in which bad arguments are reported.
 */
#include "sfmkit/estimators/affine_transform.h"

#include <cmath>
#include <random>

#include <Eigen/QR>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

// Columns 0 and 1 hold the linear part and column 2 the translation, so (1, 0) maps to (6.2,
// -1.6).
const Affine2dModel kModel =
    (Affine2dModel() << 1.2, -0.3, 5, 0.4, 0.9, -2).finished();

// A NaN in a source point carries over into its target as well.
std::vector<Eigen::Vector2d> Apply(const Affine2dModel& model,
                                   const std::vector<Eigen::Vector2d>& src) {
  std::vector<Eigen::Vector2d> tgt;
  for (const Eigen::Vector2d& x : src) tgt.push_back(model.leftCols<2>() * x + model.col(2));
  return tgt;
}

TEST(EstimateAffine2d, RecoversAKnownMap) {
  const std::vector<std::vector<Eigen::Vector2d>> sources = {
      {{0, 0}, {1, 0}, {0, 1}},
      {{3, -1}, {10, 4}, {-2, 7}},
      {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {5, -3}, {-2, 8}},
  };
  for (const auto& src : sources) {
    std::vector<Affine2dModel> models(2);  // earlier content is replaced
    EstimateAffine2d(src, Apply(kModel, src), &models);
    ASSERT_EQ(models.size(), 1);
    EXPECT_LT((models[0] - kModel).norm(), 1e-12);
  }
}

TEST(EstimateAffine2d, NoisyPairsGiveTheLeastSquaresModel) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 0.1);
  std::vector<Eigen::Vector2d> src;
  // Integer division picks the row, giving a 5 by 4 grid: i = 7 becomes (2, 1.5).
  for (int i = 0; i < 20; ++i) src.emplace_back(i % 5, i / 5 * 1.5);
  std::vector<Eigen::Vector2d> tgt = Apply(kModel, src);
  for (Eigen::Vector2d& y : tgt) y += Eigen::Vector2d(noise(rng), noise(rng));
  std::vector<Affine2dModel> models;
  EstimateAffine2d(src, tgt, &models);
  ASSERT_EQ(models.size(), 1);
  // Each output row is an ordinary least-squares fit of [x y 1].
  Eigen::MatrixXd design(src.size(), 3);
  Eigen::MatrixXd targets(src.size(), 2);
  for (size_t i = 0; i < src.size(); ++i) {
    design.row(i) << src[i].x(), src[i].y(), 1;
    targets.row(i) = tgt[i].transpose();
  }
  // The solution has one column per output coordinate, so it is transposed into the 2x3 layout of
  // the model.
  const Eigen::MatrixXd expected = design.colPivHouseholderQr().solve(targets).transpose();
  EXPECT_LT((models[0] - expected).norm(), 1e-10);
  // Makes sure that the noise really moved the fit; otherwise the comparison above would prove no
  // more than the exact case.
  EXPECT_GT((models[0] - kModel).norm(), 1e-4);
}

TEST(EstimateAffine2d, DegenerateConfigurationsGiveNoModel) {
  const std::vector<std::vector<Eigen::Vector2d>> sources = {
      {{0, 0}, {1, 1}, {2, 2}, {3, 3}},  // collinear
      {{1, 2}, {1, 2}, {1, 2}, {1, 2}},  // one point
      {{0, 0}, {1, 1}, {2, 2}},          // three collinear: singular LU
      {{0, 0}, {1, 0}, {0, 1}, {std::nan(""), 1}},
      {{0, 0}, {1, 0}, {std::nan(""), 1}},
  };
  for (const auto& src : sources) {
    // The stale entry must be removed even when no model follows.
    std::vector<Affine2dModel> models(1);
    EstimateAffine2d(src, Apply(kModel, src), &models);
    EXPECT_TRUE(models.empty());
  }
}

TEST(EstimateAffine2d, Preconditions) {
  const std::vector<Eigen::Vector2d> two = {{0, 0}, {1, 0}};
  const std::vector<Eigen::Vector2d> three = {{0, 0}, {1, 0}, {0, 1}};
  std::vector<Affine2dModel> models;
  struct Case {
    const std::vector<Eigen::Vector2d>& src;
    const std::vector<Eigen::Vector2d>& tgt;
    std::vector<Affine2dModel>* out;
    std::string check;
  };
  // The first case is wrong in two ways, unequal lengths and a null output, and the length check
  // must win.
  const Case cases[] = {
      {two, three, nullptr, "num_points == tgt.size()"},
      {two, two, &models, "num_points >= 3"},
      {three, three, nullptr, "tgt_from_src != nullptr"},
  };
  for (const Case& c : cases) {
    try {
      EstimateAffine2d(c.src, c.tgt, c.out);
      // Reached only when the call did not throw.
      ADD_FAILURE() << c.check;
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 can match at the start only, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("Check failed: " + c.check, 0), 0) << e.what();
    }
  }
}

}  // namespace
}  // namespace sfmkit
