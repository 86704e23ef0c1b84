/*
 * Runs LORANSAC on synthetic point sets whose inliers are known in advance and compares the
 * reported mask, support, model and trial count with them. LORANSAC draws from the calling
 * thread's generator without seeding it, so tests that depend on the draws call SetRandomSeed
 * before Estimate. Small local estimators derived from the least-squares line expose when the
 * local re-fit runs and whose residuals produce the final mask.
 */
#include "sfmkit/optim/loransac.h"

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/math/random.h"
#include "sfmkit/optim/testing_estimators.h"

namespace sfmkit {
namespace {

using testing::LeastSquaresLineEstimator;
using testing::LineEstimator;
using testing::TranslationEstimator;

// Options that pass Check. The threshold is squared before use, so samples with a residual up to
// 0.1 * 0.1 = 0.01 count as inliers.
RANSACOptions ValidOptions() {
  RANSACOptions options;
  options.max_error = 0.1;
  return options;
}

// Samples on y = 2x + 1 with noise up to `noise`, the rest far off it.
void MakeLine(int num_inliers, int num_outliers, double noise, unsigned seed,
              std::vector<double>* x, std::vector<double>* y,
              std::vector<char>* truth) {
  // A generator of its own keeps the data independent of the thread generator that drives the
  // sampling.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> n(-noise, noise);
  std::uniform_real_distribution<double> coord(-10, 10);
  for (int i = 0; i < num_inliers + num_outliers; ++i) {
    const double xi = coord(gen);
    const bool inlier = i < num_inliers;
    x->push_back(xi);
    // An outlier is lifted by 13 plus a value in [-10, 10), that is by 3 to 23, so even with noise
    // it stays well above the line. Inliers come first, which makes the truth mask a run of ones
    // followed by zeros.
    y->push_back(2 * xi + 1 + n(gen) + (inlier ? 0.0 : 3.0 + coord(gen) + 10));
    truth->push_back(inlier ? 1 : 0);
  }
}

size_t CountMask(const std::vector<char>& mask) {
  size_t count = 0;
  for (const char m : mask) count += m != 0 ? 1 : 0;
  return count;
}

// The noise of 0.05 is half the threshold, so the mask can be required to match the truth exactly.
TEST(LORANSAC, FindsLineAndRefinesIt) {
  std::vector<double> x, y;
  std::vector<char> truth;
  MakeLine(70, 30, 0.05, 3, &x, &y, &truth);
  SetRandomSeed(8);
  LORANSAC<LineEstimator, LeastSquaresLineEstimator> loransac(ValidOptions());
  const auto report = loransac.Estimate(x, y);
  ASSERT_TRUE(report.success);
  EXPECT_EQ(report.inlier_mask, truth);
  EXPECT_EQ(report.support.num_inliers, 70u);
  EXPECT_EQ(CountMask(report.inlier_mask), report.support.num_inliers);
  EXPECT_NEAR(report.model(0), 2.0, 0.01);
  EXPECT_NEAR(report.model(1), 1.0, 0.02);
  EXPECT_LE(report.num_trials,
            static_cast<uint64_t>(loransac.options().max_num_trials));
}

TEST(LORANSAC, TranslationWithOutliersAndTrialCount) {
  std::vector<Eigen::Vector2d> X, Y;
  for (int i = 0; i < 10; ++i) {
    const Eigen::Vector2d x(i, 2 * i);
    X.push_back(x);
    // Each outlier has its own offset, (50, -5) for i = 5 and (60, -6) for i = 6, so no two of
    // them agree on a translation.
    Y.push_back(i < 5 ? Eigen::Vector2d(x + Eigen::Vector2d(1, 0))
                      : Eigen::Vector2d(x + Eigen::Vector2d(10 * i, -i)));
  }
  RANSACOptions options = ValidOptions();
  // A ratio of 0 makes the construction bound unlimited, which leaves only the adaptive stop to
  // end the loop.
  options.min_inlier_ratio = 0;
  SetRandomSeed(1);
  LORANSAC<TranslationEstimator, TranslationEstimator> loransac(options);
  const auto report = loransac.Estimate(X, Y);
  ASSERT_TRUE(report.success);
  EXPECT_TRUE(report.model.isApprox(Eigen::Vector2d(1, 0)));
  EXPECT_EQ(report.inlier_mask,
            (std::vector<char>{1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
  // 5 of 10 inliers bound the trials at 20: the stop decided in trial index
  // 20 is reported as 22.
  EXPECT_EQ(report.num_trials, 22u);

  // Too few samples return the report as constructed, before the sampler is initialised, so the
  // residual sum still has its initial value.
  const auto empty = loransac.Estimate({}, {});
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.num_trials, 0u);
  EXPECT_EQ(empty.support.inlier_residual_sum,
            std::numeric_limits<double>::max());
  EXPECT_THROW(loransac.Estimate(X, {}), std::invalid_argument);
}

// Least-squares line that records its calls and needs `kMin` samples.
template <size_t kMin>
struct CountingLocalLine : LeastSquaresLineEstimator {
  // Hides the inherited constant; LORANSAC reads this one as the inlier count required before a
  // local re-fit.
  static constexpr size_t kMinNumSamples = kMin;
  // Static because Estimate is static. The counters outlive each LORANSAC object, so a test has to
  // reset them before every run.
  static inline int num_calls = 0;
  static inline size_t smallest_input = std::numeric_limits<size_t>::max();
  static void Estimate(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                       std::vector<M_t>* models) {
    ++num_calls;
    smallest_input = std::min(smallest_input, X.size());
    LeastSquaresLineEstimator::Estimate(X, Y, models);
  }
};

// Three and five inliers exceed the minimal sample of 2 but not the local minimum, so the re-fit
// must be skipped; six is the first count that allows it.
TEST(LORANSAC, LocalOptimizationNeedsLocalMinimum) {
  struct Case {
    int num_inliers;
    bool expect_local;
  };
  // The main sample has 2 samples; the local estimator needs 6 inliers.
  const Case cases[] = {{3, false}, {5, false}, {6, true}, {20, true}};
  for (const Case& c : cases) {
    std::vector<double> x, y;
    std::vector<char> truth;
    MakeLine(c.num_inliers, 10, 0.0, 5, &x, &y, &truth);
    using Local = CountingLocalLine<6>;
    Local::num_calls = 0;
    Local::smallest_input = std::numeric_limits<size_t>::max();
    SetRandomSeed(4);
    LORANSAC<LineEstimator, Local> loransac(ValidOptions());
    const auto report = loransac.Estimate(x, y);
    ASSERT_TRUE(report.success) << c.num_inliers;
    EXPECT_EQ(report.support.num_inliers,
              static_cast<size_t>(c.num_inliers));
    EXPECT_EQ(Local::num_calls > 0, c.expect_local) << c.num_inliers;
    if (c.expect_local) {
      // Later rounds also get at least 6 samples, because refinement continues only after the
      // inlier count has grown.
      EXPECT_GE(Local::smallest_input, 6u);
    }
  }
}

// Least-squares line whose residuals are a quarter of the plain ones (the
// error measured at half scale), so that it accepts more samples.
struct LenientLocalLine : LeastSquaresLineEstimator {
  static void Residuals(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                        const M_t& model, std::vector<double>* residuals) {
    LineEstimator::Residuals(X, Y, model, residuals);
    // A squared error of 0.15 * 0.15 = 0.0225 exceeds 0.01, but a quarter of it, 0.005625, does
    // not; errors up to 0.2 are accepted.
    for (double& r : *residuals) r *= 0.25;
  }
};

TEST(LORANSAC, FinalMaskFromEstimatorOfBestModel) {
  // Inliers with errors up to 0.15: within 0.1 for about two thirds under
  // the plain residual, all within it under the lenient local one.
  std::vector<double> x, y;
  std::vector<char> truth;
  MakeLine(60, 20, 0.15, 9, &x, &y, &truth);
  SetRandomSeed(6);
  LORANSAC<LineEstimator, LenientLocalLine> loransac(ValidOptions());
  const auto report = loransac.Estimate(x, y);
  ASSERT_TRUE(report.success);
  // A mask built from the plain residuals would drop the inliers with errors above 0.1 and
  // disagree with the support count.
  EXPECT_EQ(report.inlier_mask, truth);
  EXPECT_EQ(CountMask(report.inlier_mask), report.support.num_inliers);
}

TEST(LORANSAC, UniqueInlierSupport) {
  // Two groups of samples on two lines; the second line has more samples but
  // they all carry only two identities.
  std::vector<double> x, y;
  std::vector<size_t> ids;
  for (int i = 0; i < 6; ++i) {
    x.push_back(i);
    y.push_back(2 * i + 1);
    ids.push_back(i);
  }
  for (int i = 0; i < 10; ++i) {
    x.push_back(i + 0.5);
    y.push_back(-3 * (i + 0.5) + 40);
    ids.push_back(100 + i % 2);
  }
  RANSACOptions options = ValidOptions();
  // Certainty makes every computed trial count unlimited, so neither construction nor the adaptive
  // stop shortens the 300 trials.
  options.confidence = 1;
  options.max_num_trials = 300;
  SetRandomSeed(3);
  LORANSAC<LineEstimator, LineEstimator, UniqueInlierSupportMeasurer>
      loransac(options, UniqueInlierSupportMeasurer(ids), RandomSampler(2));
  const auto report = loransac.Estimate(x, y);
  ASSERT_TRUE(report.success);
  // The winning line has 6 inliers with 6 identities; the other has 10 inliers but only identities
  // 100 and 101.
  EXPECT_EQ(report.support.num_unique_inliers, 6u);
  EXPECT_EQ(report.support.num_inliers, 6u);
  EXPECT_NEAR(report.model(0), 2.0, 1e-9);
  EXPECT_EQ(report.num_trials, 300u);
}

TEST(LORANSAC, NoTrialWithZeroConfidence) {
  std::vector<double> x, y;
  std::vector<char> truth;
  MakeLine(10, 0, 0.0, 1, &x, &y, &truth);
  RANSACOptions options = ValidOptions();
  options.confidence = 0;
  LORANSAC<LineEstimator, LineEstimator> loransac(options);
  // ln(1 - 0) is 0, so the construction bound is 0 trials and the sampling loop is never entered.
  EXPECT_EQ(loransac.options().max_num_trials, 0);
  const auto report = loransac.Estimate(x, y);
  EXPECT_FALSE(report.success);
  EXPECT_EQ(report.num_trials, 0u);
  // The default max_error of 0 fails Check. The extra parentheses keep the template comma from
  // splitting the macro argument.
  EXPECT_THROW((LORANSAC<LineEstimator, LineEstimator>(RANSACOptions())),
               std::invalid_argument);
}

}  // namespace
}  // namespace sfmkit
