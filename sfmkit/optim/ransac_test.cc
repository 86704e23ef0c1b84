/*
 * Checks the robust estimation loop from its parts up to whole runs: option validation, the number
 * of trials derived from an inlier count, and the report that Estimate returns. The end-to-end
 * tests build lines or translations whose inliers are known by construction, which is why they can
 * demand exact masks, inlier counts and trial counts. Test data comes from a local generator,
 * while the samples drawn inside Estimate follow SetRandomSeed, so reseeding before Estimate
 * changes the trials but not the data. Several expected trial counts follow from the formula that
 * the ComputeNumTrials tests fix, so a change there also shows up further down.
 */
#include "sfmkit/optim/ransac.h"

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/math/random.h"
#include "sfmkit/optim/combination_sampler.h"
#include "sfmkit/optim/testing_estimators.h"

namespace sfmkit {
namespace {

using testing::LineEstimator;
using testing::TranslationEstimator;

// ComputeNumTrials returns this when no finite number of trials is enough; as the largest value it
// loses against a configured maximum.
constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

// Sets max_error alone because default options are rejected by Check; tests then change one field
// at a time from a valid start.
RANSACOptions ValidOptions() {
  RANSACOptions options;
  options.max_error = 0.1;
  return options;
}

TEST(RANSACOptions, CheckReportsFirstBrokenCondition) {
  struct Case {
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*modify)(RANSACOptions*);
    const char* message;
  };
  const Case cases[] = {
      {[](RANSACOptions* o) { o->max_error = 0; }, "max_error > 0"},
      {[](RANSACOptions* o) { o->min_inlier_ratio = -0.1; },
       "min_inlier_ratio >= 0"},
      {[](RANSACOptions* o) { o->min_inlier_ratio = 1.1; },
       "min_inlier_ratio <= 1"},
      {[](RANSACOptions* o) { o->confidence = -0.1; }, "confidence >= 0"},
      {[](RANSACOptions* o) { o->confidence = 1.1; }, "confidence <= 1"},
      {[](RANSACOptions* o) { o->min_num_trials = 11, o->max_num_trials = 10; },
       "min_num_trials <= max_num_trials"},
      {[](RANSACOptions* o) { o->random_seed = -2; }, "random_seed >= -1"},
      {[](RANSACOptions* o) { o->num_threads = -2; }, "num_threads >= -1"},
      {[](RANSACOptions* o) { o->num_threads = 0; }, "num_threads != 0"},
      // Several broken: the first in order is reported.
      {[](RANSACOptions* o) { o->max_error = 0, o->num_threads = 0; },
       "max_error > 0"},
  };
  for (const Case& c : cases) {
    // Starting afresh for each case keeps an earlier broken field from being reported in place of
    // the one under test.
    RANSACOptions options = ValidOptions();
    c.modify(&options);
    try {
      options.Check();
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const std::invalid_argument& e) {
      // Searched as a substring, so text around the condition in the exception message does not
      // matter.
      EXPECT_NE(std::string(e.what()).find(std::string("Check failed: ") +
                                           c.message),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_THROW(RANSACOptions().Check(), std::invalid_argument);
  RANSACOptions edge = ValidOptions();
  // Negative trial counts pass as long as min does not exceed max, here -5 <= -5. The adaptive
  // stop test relies on this when it sets min_num_trials to -1.
  edge.min_num_trials = -5;
  edge.max_num_trials = -5;
  edge.num_threads = -1;
  edge.confidence = 1;
  edge.min_inlier_ratio = 0;
  EXPECT_NO_THROW(edge.Check());
}

TEST(ComputeNumTrials, KnownValues) {
  // With 5 of 10 inliers and one sample per trial, log(0.01) / log(0.5) is about 6.64; times the
  // multiplier 3 that gives 19.93, rounded up to 20. The last case uses multiplier 1 and gets 7.
  EXPECT_EQ((ComputeNumTrials<1>(5, 10, 0.99, 3.0)), 20u);
  // Without replacement; (n/N)^2 would give 49.
  EXPECT_EQ((ComputeNumTrials<2>(5, 10, 0.99, 3.0)), 55u);
  EXPECT_EQ((ComputeNumTrials<8>(50, 100, 0.99, 3.0)), 4782u);
  EXPECT_EQ((ComputeNumTrials<1>(5, 10, 0.99, 1.0)), 7u);
}

TEST(ComputeNumTrials, SpecialResults) {
  // When all samples are inliers the first trial must succeed, so the multiplier 3 is not applied.
  EXPECT_EQ((ComputeNumTrials<1>(10, 10, 0.99, 3.0)), 1u);
  EXPECT_EQ((ComputeNumTrials<3>(10, 10, 0.99, 3.0)), 1u);
  EXPECT_EQ((ComputeNumTrials<8>(100, 100, 0.99, 3.0)), 1u);
  // Two inliers can never fill a sample of three, so the success probability is 0 and no count
  // suffices.
  EXPECT_EQ((ComputeNumTrials<3>(2, 10, 0.99, 3.0)), kUnbounded);
  EXPECT_EQ((ComputeNumTrials<8>(0, 100, 0.99, 3.0)), kUnbounded);
  // Confidence 1 asks for certainty, which random draws cannot give while outliers exist;
  // confidence 0 on the next line is already met without a trial.
  EXPECT_EQ((ComputeNumTrials<2>(5, 10, 1.0, 3.0)), kUnbounded);
  EXPECT_EQ((ComputeNumTrials<2>(5, 10, 0.0, 3.0)), 0u);
  // 1 - p rounds to exactly 1.
  EXPECT_EQ((ComputeNumTrials<8>(10, 100000000, 0.99, 3.0)), kUnbounded);
}

TEST(ApplyConstructionTrialBound, LowersOnlyWhenSmaller) {
  struct Case {
    double min_inlier_ratio;
    double confidence;
    int max_num_trials;
    int expected;
  };
  const Case cases[] = {
      {0.0, 0.99, 1000, 1000},  // n_min 0: unbounded count
      {1.0, 0.99, 1000, 1},
      {0.1, 0.0, 1000, 0},
      {0.5, 1.0, 1000, 1000},
      // 0.5 ratio, k = 2: ceil(log(0.01) / log(1 - 0.25) * 3) = 49.
      {0.5, 0.99, 1000, 49},
      {0.5, 0.99, 20, 20},
  };
  for (const Case& c : cases) {
    RANSACOptions options = ValidOptions();
    options.min_inlier_ratio = c.min_inlier_ratio;
    options.confidence = c.confidence;
    options.max_num_trials = c.max_num_trials;
    // Works in place and can only lower max_num_trials: a bound of 49 replaces 1000 but leaves 20
    // alone.
    ApplyConstructionTrialBound<2>(&options);
    EXPECT_EQ(options.max_num_trials, c.expected) << c.min_inlier_ratio;
  }
}

// Line y = 2x + 1 with small noise on the inliers and far outliers.
struct LineData {
  std::vector<double> x, y;
  std::vector<char> is_inlier;
};

// Puts the inliers first and the outliers after them, so is_inlier is a run of ones followed by
// zeros. The same seed and counts give the same data.
LineData MakeLineData(int num_inliers, int num_outliers, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> noise(-0.01, 0.01);
  std::uniform_real_distribution<double> coord(-10, 10);
  LineData data;
  for (int i = 0; i < num_inliers + num_outliers; ++i) {
    const double x = coord(gen);
    const bool inlier = i % (num_inliers + num_outliers) < num_inliers;
    double y = 2 * x + 1 + noise(gen);
    if (!inlier) {
      // Moves an outlier up or down by 1 to 11, which stays far beyond the max_error of 0.1 even
      // after noise of at most 0.01. Alternating the sign keeps the outliers from forming a
      // shifted line of their own.
      y += (i % 2 == 0 ? 1 : -1) * (1 + std::abs(coord(gen)));
    }
    data.x.push_back(x);
    data.y.push_back(y);
    data.is_inlier.push_back(inlier ? 1 : 0);
  }
  return data;
}

TEST(RANSAC, FindsLineWithOutliers) {
  SetRandomSeed(3);
  const LineData data = MakeLineData(60, 40, 7);
  RANSACOptions options = ValidOptions();
  RANSAC<LineEstimator> ransac(options);
  const auto report = ransac.Estimate(data.x, data.y);
  ASSERT_TRUE(report.success);
  EXPECT_NEAR(report.model(0), 2.0, 0.01);
  EXPECT_NEAR(report.model(1), 1.0, 0.05);
  // Exact equality is possible because the gap between noise and outlier offset leaves no
  // borderline samples.
  EXPECT_EQ(report.inlier_mask, data.is_inlier);
  EXPECT_EQ(report.support.num_inliers, 60u);
  EXPECT_GT(report.num_trials, 0u);
  // Compared with the estimator's own options, since construction may have lowered max_num_trials.
  EXPECT_LE(report.num_trials,
            static_cast<uint64_t>(ransac.options().max_num_trials));
}

TEST(RANSAC, TooFewSamplesAndNoTrials) {
  RANSACOptions options = ValidOptions();
  RANSAC<LineEstimator> ransac(options);
  // One sample cannot determine a line, so this returns the starting support, zero inliers with
  // the largest possible residual sum, instead of throwing. Lists of unequal length do throw.
  const auto report = ransac.Estimate({1.0}, {2.0});
  EXPECT_FALSE(report.success);
  EXPECT_EQ(report.num_trials, 0u);
  EXPECT_EQ(report.support.num_inliers, 0u);
  EXPECT_EQ(report.support.inlier_residual_sum,
            std::numeric_limits<double>::max());
  EXPECT_THROW(ransac.Estimate({1.0, 2.0}, {1.0}), std::invalid_argument);

  // Confidence 0 brings the trial bound down to 0, so even ten clean samples yield no model.
  options.confidence = 0;
  RANSAC<LineEstimator> no_trials(options);
  const LineData data = MakeLineData(10, 0, 1);
  const auto empty = no_trials.Estimate(data.x, data.y);
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.num_trials, 0u);
  EXPECT_TRUE(empty.inlier_mask.empty());
}

// Translation (1, 0) for five samples, a different one for each of five
// others: the best model has 5 of 10 inliers and a bound of 20 trials.
void MakeHalfTranslationData(std::vector<Eigen::Vector2d>* X,
                             std::vector<Eigen::Vector2d>* Y) {
  for (int i = 0; i < 10; ++i) {
    const Eigen::Vector2d x(i, 2 * i);
    X->push_back(x);
    // The offsets (50, -5), (60, -6) and so on differ from one another, so a model drawn from an
    // outlier is supported by that sample alone.
    Y->push_back(i < 5 ? Eigen::Vector2d(x + Eigen::Vector2d(1, 0))
                       : Eigen::Vector2d(x + Eigen::Vector2d(10 * i, -i)));
  }
}

TEST(RANSAC, TrialCountOfAdaptiveStopAndExhaustedBound) {
  std::vector<Eigen::Vector2d> X, Y;
  MakeHalfTranslationData(&X, &Y);
  RANSACOptions options = ValidOptions();
  // A ratio of 0 gives no bound at construction, leaving the stop to the inlier count found during
  // the run.
  options.min_inlier_ratio = 0;

  SetRandomSeed(1);
  RANSAC<TranslationEstimator> adaptive(options);
  const auto report = adaptive.Estimate(X, Y);
  ASSERT_TRUE(report.success);
  EXPECT_EQ(report.support.num_inliers, 5u);
  // Stop decided in trial index 20, counted twice.
  EXPECT_EQ(report.num_trials, 22u);

  options.max_num_trials = 50;
  options.min_num_trials = -1;  // huge as unsigned: no adaptive stop
  RANSAC<TranslationEstimator> exhausted(options);
  EXPECT_EQ(exhausted.Estimate(X, Y).num_trials, 50u);

  // The minimum now outweighs the bound of 20: the stop is decided in trial index 30 and counted
  // twice, giving 32. This needs a five-inlier model by then, as a one-inlier model has a bound of
  // 132.
  options.min_num_trials = 30;
  RANSAC<TranslationEstimator> minimum(options);
  EXPECT_EQ(minimum.Estimate(X, Y).num_trials, 32u);
}

// A line estimator whose residuals never fall below the threshold.
struct NeverFitsEstimator : LineEstimator {
  static void Residuals(const std::vector<X_t>& X, const std::vector<Y_t>&,
                        const M_t&, std::vector<double>* residuals) {
    residuals->assign(X.size(), 1.0);
  }
};

TEST(RANSAC, ZeroInlierModelsReportTheirSupport) {
  const LineData data = MakeLineData(10, 0, 3);
  RANSACOptions options = ValidOptions();
  options.max_num_trials = 30;
  RANSAC<NeverFitsEstimator> ransac(options);
  const auto report = ransac.Estimate(data.x, data.y);
  // The first model beats the starting support with 0 inliers and sum 0; its
  // trial count is unbounded, so the loop runs to the bound.
  EXPECT_FALSE(report.success);
  EXPECT_EQ(report.num_trials, 30u);
  EXPECT_EQ(report.support.num_inliers, 0u);
  EXPECT_EQ(report.support.inlier_residual_sum, 0.0);
  EXPECT_TRUE(report.inlier_mask.empty());
  // Looser than in the outlier test because this slope comes from a minimal sample: noise can
  // shift the height difference of two points by up to 0.02, which is then divided by their
  // distance in x.
  EXPECT_NEAR(report.model(0), 2.0, 0.1);
}

TEST(RANSAC, CombinationSamplerTriesEverySubsetOnce) {
  // Six samples on a line and one off it: the trial bound is C(7, 2) = 21.
  std::vector<double> x = {0, 1, 2, 3, 4, 5, 6};
  std::vector<double> y = {1, 3, 5, 7, 9, 11, 0};
  RANSACOptions options = ValidOptions();
  // The stop would otherwise come early, since the first pair {0, 1} already gives the six-inlier
  // line.
  options.confidence = 1;  // no adaptive stop
  RANSAC<LineEstimator, InlierSupportMeasurer, CombinationSampler> ransac(
      options, CombinationSampler(2));
  const auto report = ransac.Estimate(x, y);
  ASSERT_TRUE(report.success);
  EXPECT_EQ(report.num_trials, 21u);
  EXPECT_EQ(report.support.num_inliers, 6u);
  EXPECT_EQ(report.inlier_mask, (std::vector<char>{1, 1, 1, 1, 1, 1, 0}));
}

TEST(RANSAC, SameSeedSameReport) {
  const LineData data = MakeLineData(30, 70, 11);
  RANSACOptions options = ValidOptions();
  // One estimator serves both runs, so the test also fails if the first Estimate leaves behind
  // state that alters the second.
  RANSAC<LineEstimator> ransac(options);
  SetRandomSeed(5);
  const auto report1 = ransac.Estimate(data.x, data.y);
  SetRandomSeed(5);
  const auto report2 = ransac.Estimate(data.x, data.y);
  EXPECT_EQ(report1.num_trials, report2.num_trials);
  EXPECT_EQ(report1.model, report2.model);
  EXPECT_EQ(report1.inlier_mask, report2.inlier_mask);
  EXPECT_EQ(report1.inlier_mask, data.is_inlier);
}

}  // namespace
}  // namespace sfmkit
