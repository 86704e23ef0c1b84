/*
 * Exercises the VSAC robust estimator end to end on synthetic lines and 2D translations whose true
 * inliers are known, so masks can be compared exactly. Seeded generators build the data, a VSAC
 * object is constructed from options and an estimator type, and the report from Estimate is
 * checked against the truth. Small estimator subclasses replace single hooks to record samples,
 * reject samples or models, or force degeneracy. The remaining tests cover option checking, the
 * weighted local optimisation called directly, and the overlap measure between inlier masks.
 */
#include "sfmkit/optim/vsac.h"

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/optim/testing_estimators.h"

namespace sfmkit {
namespace {

using testing::WeightedLineEstimator;
using testing::WeightedTranslationEstimator;

// Fixes the random seed by default, so a test that passes only max_error still searches the same
// way on each run.
RANSACOptions Options(double max_error, int seed = 42) {
  RANSACOptions options;
  options.max_error = max_error;
  options.random_seed = seed;
  return options;
}

// Counts nonzero entries, so any nonzero char is an inlier, not just 1.
size_t CountMask(const std::vector<char>& mask) {
  size_t count = 0;
  for (const char m : mask) count += m != 0 ? 1 : 0;
  return count;
}

// Samples on y = -0.5 x + 3 with noise, the others far from it.
struct LineData {
  std::vector<double> x, y;
  // Parallel to x and y, with 1 for an inlier and 0 for an outlier, the form in which reports give
  // their mask, so the two compare directly.
  std::vector<char> truth;
};
// Inliers fill the first num_inliers positions and outliers follow. The result depends only on the
// arguments, as the generator is local and seeded here.
LineData MakeLine(int num_inliers, int num_outliers, double noise,
                  unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> n(-noise, noise);
  std::uniform_real_distribution<double> coord(-50, 50);
  LineData data;
  for (int i = 0; i < num_inliers + num_outliers; ++i) {
    const double x = coord(gen);
    const bool inlier = i < num_inliers;
    double y = -0.5 * x + 3 + n(gen);
    // Moves an outlier off the line by 2 plus up to 50, upwards for even i and downwards for odd
    // i. With noise 0.05 it stays at least 1.95 from the line in y, far outside a max_error of
    // 0.1, while inliers are at most 0.05 away.
    if (!inlier) y += (i % 2 == 0 ? 1 : -1) * (2 + std::abs(coord(gen)));
    data.x.push_back(x);
    data.y.push_back(y);
    data.truth.push_back(inlier ? 1 : 0);
  }
  return data;
}

// Rules that hold for successful and failed searches alike, so tests can call it without knowing
// the outcome.
template <typename Report>
void ExpectConsistent(const Report& report) {
  // The mask is empty exactly when the search failed; a failed report carries no all-zero mask.
  EXPECT_EQ(report.inlier_mask.size() > 0, report.success);
  if (report.success) {
    EXPECT_EQ(CountMask(report.inlier_mask), report.support.num_inliers);
  }
  // A rejected model also counts as tested, so rejections can never exceed the tested models.
  EXPECT_LE(report.num_sprt_rejections, report.num_tested_models);
}

TEST(VSAC, FindsLinesAtKnownInlierRatios) {
  // Of 200 samples these are inlier ratios of 20, 50 and 80 percent.
  for (const int num_inliers : {40, 100, 160}) {
    const LineData data = MakeLine(num_inliers, 200 - num_inliers, 0.05, 5);
    VSAC<WeightedLineEstimator> vsac(Options(0.1), VSACOptions());
    const auto report = vsac.Estimate(data.x, data.y);
    ASSERT_TRUE(report.success) << num_inliers;
    // Exact equality is possible because the generator leaves a wide gap between the noise and the
    // nearest outlier.
    EXPECT_EQ(report.inlier_mask, data.truth) << num_inliers;
    ExpectConsistent(report);
    EXPECT_NEAR(report.model(0), -0.5, 1e-3);
    EXPECT_NEAR(report.model(1), 3.0, 0.05);
    EXPECT_EQ(report.non_random_status, 2)
        << num_inliers << " " << report.random_inlier_mean << " "
        << report.num_independent_inliers << " "
        << report.non_random_probability;
    EXPECT_GT(report.num_independent_inliers, 0u);
    EXPECT_GE(report.num_local_optimizations, 1u);
    EXPECT_GT(report.num_trials, 0u);
    EXPECT_LE(report.num_trials,
              static_cast<uint64_t>(vsac.options().max_num_trials));
    EXPECT_GT(report.random_inlier_bound, 0u);
    // The test is set up once the adaptation phase ends within the search.
    EXPECT_EQ(report.mean_sprt_model_time,
              report.num_trials >= 21 ? 150.0 : 0.0)
        << report.num_trials;
  }
}

// Displacement (3, -2) for the inliers, random ones for the others.
void MakeTranslation(int num_inliers, int num_outliers, unsigned seed,
                     std::vector<Eigen::Vector2d>* X,
                     std::vector<Eigen::Vector2d>* Y,
                     std::vector<char>* truth) {
  // Each point takes its draws from this one generator, so changing the number or order of draws
  // changes all the later points.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> coord(0, 1000);
  std::uniform_real_distribution<double> noise(-0.3, 0.3);
  for (int i = 0; i < num_inliers + num_outliers; ++i) {
    const Eigen::Vector2d x(coord(gen), coord(gen));
    // Puts inliers at every third index until num_inliers are placed, so they are not one leading
    // block. For 60 inliers they sit at 0, 3, ..., 177. The total must be at least 3 * num_inliers
    // - 2, or fewer inliers are made than asked for.
    const bool inlier = i % 3 == 0 ? i / 3 < num_inliers : false;
    X->push_back(x);
    if (inlier) {
      // Noise of up to 0.3 per axis moves the point at most about 0.42 from the exact
      // displacement, inside the max_error of 1.0 that the tests use.
      Y->push_back(x + Eigen::Vector2d(3 + noise(gen), -2 + noise(gen)));
    } else {
      Y->push_back(Eigen::Vector2d(coord(gen), coord(gen)));
    }
    truth->push_back(inlier ? 1 : 0);
  }
}

TEST(VSAC, FindsTranslationAndRepeatsWithSeed) {
  std::vector<Eigen::Vector2d> X, Y;
  std::vector<char> truth;
  MakeTranslation(60, 240, 3, &X, &Y, &truth);
  VSAC<WeightedTranslationEstimator> vsac(Options(1.0), VSACOptions());
  const auto report = vsac.Estimate(X, Y);
  ASSERT_TRUE(report.success);
  EXPECT_EQ(report.inlier_mask, truth);
  ExpectConsistent(report);
  EXPECT_NEAR(report.model.x(), 3.0, 0.1);
  EXPECT_NEAR(report.model.y(), -2.0, 0.1);
  EXPECT_EQ(report.non_random_status, 2);

  // Runs the same object again, which shows that Estimate restarts its random sequence and carries
  // nothing over from the previous call. The comparisons are exact, floating-point values
  // included.
  const auto again = vsac.Estimate(X, Y);
  EXPECT_EQ(again.num_trials, report.num_trials);
  EXPECT_EQ(again.model, report.model);
  EXPECT_EQ(again.support.score, report.support.score);
  EXPECT_EQ(again.inlier_mask, report.inlier_mask);
  EXPECT_EQ(again.num_tested_models, report.num_tested_models);
  EXPECT_EQ(again.num_sprt_rejections, report.num_sprt_rejections);
  EXPECT_EQ(again.num_local_optimizations, report.num_local_optimizations);
  EXPECT_EQ(again.non_random_probability, report.non_random_probability);
  EXPECT_EQ(again.random_inlier_mean, report.random_inlier_mean);
  EXPECT_EQ(again.random_inlier_bound, report.random_inlier_bound);
  EXPECT_EQ(again.sprt_used, report.sprt_used);
}

TEST(VSAC, SprtRejectsBadModelsWhenInUse) {
  // Few inliers: most models are bad and the test stops them early.
  std::vector<Eigen::Vector2d> X, Y;
  std::vector<char> truth;
  // One inlier in ten gives the test plenty of bad models to reject.
  MakeTranslation(100, 900, 8, &X, &Y, &truth);
  VSACOptions vsac_options;
  vsac_options.sprt_model_time = 500;
  VSAC<WeightedTranslationEstimator> vsac(Options(1.0), vsac_options);
  const auto report = vsac.Estimate(X, Y);
  ASSERT_TRUE(report.success);
  EXPECT_TRUE(report.sprt_used);
  EXPECT_GT(report.num_sprt_rejections, 0u);
  // Early rejection must not cost accuracy: the full set of true inliers is still found.
  EXPECT_EQ(report.inlier_mask, truth);
  ExpectConsistent(report);
}

// Records the first x of every minimal sample.
struct RecordingLine : WeightedLineEstimator {
  // Static because the Estimate hook is static and has no object to write to. All runs share it,
  // so it must be cleared before each one.
  static inline std::vector<double> first_x;
  // Hides the base version, so a search instantiated with this type calls it and the base still
  // does the fitting.
  static void Estimate(const std::vector<X_t>& X, const std::vector<Y_t>& Y,
                       std::vector<M_t>* models) {
    // Recorded before fitting, so a sample that yields no model is logged as well.
    first_x.push_back(X[0]);
    WeightedLineEstimator::Estimate(X, Y, models);
  }
};

TEST(VSAC, SeedFixesSamplesWithAndWithoutSprt) {
  const LineData data = MakeLine(30, 170, 0.05, 10);
  std::vector<std::vector<double>> runs;
  // The third run repeats the first, so one loop covers both comparisons: with against without the
  // SPRT, and the same settings twice.
  for (const bool use_sprt : {true, false, true}) {
    VSACOptions vsac_options;
    vsac_options.use_sprt = use_sprt;
    VSAC<RecordingLine> vsac(Options(0.1, 99), vsac_options);
    RecordingLine::first_x.clear();
    vsac.Estimate(data.x, data.y);
    runs.push_back(RecordingLine::first_x);
  }
  // The adaptation phase (21 samples) draws the same samples: the point
  // order shuffle of the SPRT does not shift them.
  ASSERT_GE(runs[0].size(), 21u);
  ASSERT_GE(runs[1].size(), 21u);
  EXPECT_EQ(std::vector<double>(runs[0].begin(), runs[0].begin() + 21),
            std::vector<double>(runs[1].begin(), runs[1].begin() + 21));
  // Equal settings must give the whole sequence again, including its length, not just the first 21
  // samples.
  EXPECT_EQ(runs[0], runs[2]);
}

TEST(VSAC, RandomDataIsNotDeclaredNonRandom) {
  std::mt19937 gen(12);
  std::uniform_real_distribution<double> coord(-10, 10);
  std::vector<double> x, y;
  for (int i = 0; i < 150; ++i) {
    x.push_back(coord(gen));
    // y is drawn independently of x, so any line found is supported by chance alone.
    y.push_back(coord(gen));
  }
  VSAC<WeightedLineEstimator> vsac(Options(0.05), VSACOptions());
  const auto report = vsac.Estimate(x, y);
  // Success is not asserted, because a chance line may still be returned; what matters is that it
  // does not get status 2, the verdict the real structures above receive.
  ExpectConsistent(report);
  EXPECT_NE(report.non_random_status, 2);
  EXPECT_GT(report.random_inlier_mean, 0.0);
  EXPECT_LT(report.non_random_probability, 0.9999);
}

TEST(VSAC, WithoutAdaptationNoVerdict) {
  const LineData data = MakeLine(80, 20, 0.05, 2);
  VSACOptions vsac_options;
  // Both features are switched off together. The search must still find the line, while every
  // field that they fill stays at zero.
  vsac_options.check_non_randomness = false;
  vsac_options.use_sprt = false;
  VSAC<WeightedLineEstimator> vsac(Options(0.1), vsac_options);
  const auto report = vsac.Estimate(data.x, data.y);
  ASSERT_TRUE(report.success);
  EXPECT_EQ(report.inlier_mask, data.truth);
  EXPECT_EQ(report.non_random_status, 0);
  EXPECT_EQ(report.random_inlier_mean, 0.0);
  EXPECT_EQ(report.random_inlier_bound, 0u);
  EXPECT_FALSE(report.sprt_used);
  EXPECT_EQ(report.mean_sprt_model_time, 0.0);
  EXPECT_EQ(report.num_sprt_rejections, 0u);
}

TEST(VSAC, TrialCounts) {
  // Exact line: the first model has every sample as inlier and bounds the
  // trials at 1; the search ends after trial index max(1, min_num_trials).
  const LineData data = MakeLine(30, 0, 0.0, 4);
  struct Case {
    int min_num_trials;
    int max_num_trials;
    uint64_t expected;
  };
  // Traced from the rule above: minimum 0 ends after index 1, so 2 trials; minimum 10 ends after
  // index 10, so 11. With a maximum of 5 the cap comes first and gives 5, and a maximum of 0 runs
  // no trial at all.
  const Case cases[] = {{0, 1000, 2}, {10, 1000, 11}, {10, 5, 5}, {0, 0, 0}};
  for (const Case& c : cases) {
    RANSACOptions options = Options(0.1);
    // Keeps the minimum from exceeding the maximum; the case {10, 5} therefore runs with 5 for
    // both.
    options.min_num_trials = std::min(c.min_num_trials, c.max_num_trials);
    options.max_num_trials = c.max_num_trials;
    VSAC<WeightedLineEstimator> vsac(options, VSACOptions());
    const auto report = vsac.Estimate(data.x, data.y);
    EXPECT_EQ(report.num_trials, c.expected) << c.min_num_trials;
    EXPECT_EQ(report.success, c.expected > 0);
    if (c.expected == 0) {
      // The final local optimisation still runs (and finds no model).
      EXPECT_EQ(report.num_local_optimizations, 1u);
      // The largest double stands for "no model": lower scores are better, so any real score beats
      // it.
      EXPECT_EQ(report.support.score, std::numeric_limits<double>::max());
    }
  }
}

TEST(VSAC, TooFewSamplesAndMinimalSets) {
  VSAC<WeightedLineEstimator> vsac(Options(0.1), VSACOptions());
  // One sample is too few for a line. This is an ordinary failure with zero trials, not an
  // exception.
  const auto none = vsac.Estimate({1.0}, {1.0});
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.num_trials, 0u);
  EXPECT_EQ(none.support.score, std::numeric_limits<double>::max());
  // Unequal lengths are a caller error and throw, unlike too little data.
  EXPECT_THROW(vsac.Estimate({1.0, 2.0}, {1.0}), std::invalid_argument);
  // Two points are exactly a minimal set: the line y = 2x - 1 passes through both, so both are
  // inliers.
  const auto two = vsac.Estimate({1.0, 2.0}, {1.0, 3.0});
  EXPECT_TRUE(two.success);
  EXPECT_EQ(two.inlier_mask, (std::vector<char>{1, 1}));
}

// Rejects every minimal sample before estimation.
struct RejectingLine : WeightedLineEstimator {
  static bool CheckSample(const std::vector<double>&,
                          const std::vector<double>&,
                          const std::vector<size_t>&) {
    return false;
  }
};

// Drops every estimated model before testing.
struct DroppingLine : WeightedLineEstimator {
  static bool CheckModel(const std::vector<double>&,
                         const std::vector<double>&,
                         const std::vector<size_t>&, const M_t&) {
    return false;
  }
};

TEST(VSAC, SampleAndModelChecks) {
  const LineData data = MakeLine(30, 10, 0.0, 4);
  RANSACOptions options = Options(0.1);
  // No model ever survives in either search, so nothing can shorten it and all 40 trials must run.
  options.max_num_trials = 40;
  VSAC<RejectingLine> rejecting(options, VSACOptions());
  const auto r1 = rejecting.Estimate(data.x, data.y);
  EXPECT_FALSE(r1.success);
  EXPECT_EQ(r1.num_trials, 40u);
  EXPECT_EQ(r1.num_tested_models, 0u);

  VSAC<DroppingLine> dropping(options, VSACOptions());
  const auto r2 = dropping.Estimate(data.x, data.y);
  EXPECT_FALSE(r2.success);
  EXPECT_EQ(r2.num_trials, 40u);
  // Models dropped by CheckModel never reach testing, so they are not counted as tested.
  EXPECT_EQ(r2.num_tested_models, 0u);
  EXPECT_EQ(r2.non_random_status, 0);
}

// Declares every model degenerate; with `repair` the replacement is the true
// translation, otherwise there is none.
template <bool repair>
struct DegenerateTranslation : WeightedTranslationEstimator {
  // A pointer, so calls are counted in the test's own variable even if the estimator is copied. It
  // must be set to a live int before the search starts.
  int* num_calls = nullptr;
  // Returning true says the sample was degenerate. Whether a replacement exists is told only by
  // the score: left at its default, there is none.
  bool RecoverIfSampleDegenerate(const std::vector<X_t>& X,
                                 const std::vector<Y_t>& Y,
                                 const std::vector<size_t>&, const M_t&,
                                 const VSACScore&, double max_residual,
                                 M_t* out_model, VSACScore* out_score) {
    ++*num_calls;
    *out_score = VSACScore();
    // The replacement is scored with the search's own max_residual, so its score can be compared
    // with those of other models.
    if (repair) {
      *out_model = Eigen::Vector2d(3, -2);
      std::vector<double> residuals;
      Residuals(X, Y, *out_model, &residuals);
      *out_score = ComputeSigmaConsensusScore(residuals, max_residual);
    }
    return true;
  }
};

TEST(VSAC, DegeneracyRepairTakesTheModelsPlace) {
  std::vector<Eigen::Vector2d> X, Y;
  std::vector<char> truth;
  MakeTranslation(60, 140, 9, &X, &Y, &truth);

  int num_calls = 0;
  DegenerateTranslation<true> repairing;
  repairing.num_calls = &num_calls;
  VSAC<DegenerateTranslation<true>> vsac(Options(1.0), VSACOptions(),
                                         repairing);
  const auto report = vsac.Estimate(X, Y);
  ASSERT_TRUE(report.success);
  EXPECT_GE(report.num_degeneracy_repairs, 1u);
  // Here each call supplies a replacement, so calls and repairs must match one to one.
  EXPECT_EQ(static_cast<size_t>(num_calls), report.num_degeneracy_repairs);
  EXPECT_EQ(report.inlier_mask, truth);
  EXPECT_NEAR(report.model.x(), 3.0, 0.1);

  VSACOptions unchecked;
  unchecked.check_degeneracy = false;
  // Reset so that a count still at 0 after the next search proves the hook was not called.
  num_calls = 0;
  VSAC<DegenerateTranslation<true>> off(Options(1.0), unchecked, repairing);
  EXPECT_TRUE(off.Estimate(X, Y).success);
  EXPECT_EQ(num_calls, 0);

  // Degenerate without replacement: every model is dropped.
  DegenerateTranslation<false> dropping;
  dropping.num_calls = &num_calls;
  VSAC<DegenerateTranslation<false>> none(Options(1.0), VSACOptions(),
                                          dropping);
  const auto dropped = none.Estimate(X, Y);
  EXPECT_FALSE(dropped.success);
  // Only an actual replacement counts as a repair; a degenerate model that is merely dropped does
  // not.
  EXPECT_EQ(dropped.num_degeneracy_repairs, 0u);
  EXPECT_EQ(dropped.support.score, std::numeric_limits<double>::max());
}

TEST(VSACOptions, CheckReportsBrokenCondition) {
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*modify)(VSACOptions*);
    const char* message;  // nullptr: passes
  };
  // Each case changes one field of otherwise default options, so a failure can come only from that
  // field. The similarity limits 0 and 1 are allowed, while the confidence must lie strictly
  // between 0 and 1.
  const Case cases[] = {
      {[](VSACOptions* o) { o->num_adaptation_models = 0; },
       "num_adaptation_models > 0"},
      {[](VSACOptions* o) { o->num_adaptation_models = 1; }, nullptr},
      {[](VSACOptions* o) { o->model_similarity_iou = 0; }, nullptr},
      {[](VSACOptions* o) { o->model_similarity_iou = 1; }, nullptr},
      {[](VSACOptions* o) { o->model_similarity_iou = 1.0000001; },
       "model_similarity_iou <= 1"},
      {[](VSACOptions* o) { o->model_similarity_iou = -0.1; },
       "model_similarity_iou >= 0"},
      {[](VSACOptions* o) { o->non_random_confidence = 0; },
       "non_random_confidence > 0"},
      {[](VSACOptions* o) { o->non_random_confidence = 1; },
       "non_random_confidence < 1"},
      {[](VSACOptions* o) { o->sprt_initial_chunk_size = 0; },
       "sprt_initial_chunk_size > 0"},
      {[](VSACOptions* o) { o->sprt_chunk_growth = 1; }, nullptr},
      {[](VSACOptions* o) { o->sprt_chunk_growth = 0.999; },
       "sprt_chunk_growth >= 1"},
      {[](VSACOptions* o) { o->sprt_verification_overhead = 0; },
       "sprt_verification_overhead > 0"},
      {[](VSACOptions* o) { o->lo_sample_size = 0; }, "lo_sample_size > 0"},
      {[](VSACOptions* o) { o->sprt_model_time = -1; }, nullptr},
  };
  for (const Case& c : cases) {
    VSACOptions options;
    c.modify(&options);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(options.Check());
      continue;
    }
    // Caught by hand rather than with EXPECT_THROW because the message is inspected too. It is
    // searched for the condition, so other text around it does not matter.
    try {
      options.Check();
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("Check failed: ") +
                                           c.message),
                std::string::npos)
          << e.what();
    }
  }
  VSACOptions broken;
  broken.lo_sample_size = 0;
  // The constructor checks its options itself, so a broken configuration fails before any data is
  // seen.
  EXPECT_THROW(VSAC<WeightedLineEstimator>(Options(0.1), broken),
               std::invalid_argument);
  EXPECT_THROW(VSAC<WeightedLineEstimator>(RANSACOptions(), VSACOptions()),
               std::invalid_argument);
}

TEST(VSAC, WeightedLocalOptimizationImprovesOnlyStrictly) {
  const LineData data = MakeLine(50, 10, 0.05, 6);
  VSAC<WeightedLineEstimator> vsac(Options(0.1), VSACOptions());
  const double max_residual = 0.01;
  // Start from a slightly wrong line.
  const Eigen::Vector2d start(-0.49, 3.02);
  std::vector<double> residuals;
  WeightedLineEstimator::Residuals(data.x, data.y, start, &residuals);
  const VSACScore start_score =
      ComputeSigmaConsensusScore(residuals, max_residual);
  for (const bool adapt : {false, true}) {
    // A fresh copy for each round, because the call overwrites this buffer; both values of adapt
    // must start from the same residuals.
    std::vector<double> work = residuals;
    Eigen::Vector2d out;
    VSACScore out_score;
    std::vector<double> out_residuals;
    ASSERT_TRUE(vsac.WeightedLocalOptimization(
        data.x, data.y, max_residual, 0, 10, adapt, start, start_score, &work,
        &out, &out_score, &out_residuals));
    // Lower scores are better, so improvement means a smaller score, here along with more inliers.
    EXPECT_LT(out_score.score, start_score.score);
    EXPECT_GT(out_score.num_inliers, start_score.num_inliers);
    EXPECT_NEAR(out(0), -0.5, 1e-3);
    EXPECT_EQ(work, out_residuals);
    std::vector<double> check;
    WeightedLineEstimator::Residuals(data.x, data.y, out, &check);
    // The returned residuals must belong to the returned model, not to some other iteration, so
    // recomputing them gives identical values.
    EXPECT_EQ(check, out_residuals);

    // From the refined model nothing strictly better is found again: the
    // start is returned unchanged.
    std::vector<double> again = out_residuals;
    Eigen::Vector2d out2;
    VSACScore out2_score;
    std::vector<double> out2_residuals;
    const Eigen::Vector2d exact(-0.5, 3.0);
    std::vector<double> exact_residuals;
    WeightedLineEstimator::Residuals(data.x, data.y, exact, &exact_residuals);
    // The starting score is handed in, not computed from the residuals. At 0.0 it leaves no room
    // for a strictly lower score, so the call must return false.
    const VSACScore zero{50, 0.0};
    EXPECT_FALSE(vsac.WeightedLocalOptimization(
        data.x, data.y, max_residual, 0, 3, adapt, exact, zero,
        &exact_residuals, &out2, &out2_score, &out2_residuals));
    // Even when it returns false the outputs are filled, with the starting model and score.
    EXPECT_EQ(out2, exact);
    EXPECT_EQ(out2_score.score, 0.0);
  }
  // No iteration: nothing changes.
  std::vector<double> work = residuals;
  Eigen::Vector2d out;
  VSACScore out_score;
  std::vector<double> out_residuals;
  EXPECT_FALSE(vsac.WeightedLocalOptimization(
      data.x, data.y, max_residual, 0, 0, false, start, start_score, &work,
      &out, &out_score, &out_residuals));
  EXPECT_EQ(out, start);
  // Three residuals for 60 samples: the buffer must have one entry per sample.
  std::vector<double> wrong_length(3);
  EXPECT_THROW(vsac.WeightedLocalOptimization(
                   data.x, data.y, max_residual, 0, 1, false, start,
                   start_score, &wrong_length, &out, &out_score,
                   &out_residuals),
               std::invalid_argument);
}

TEST(InlierMaskIoU, Cases) {
  // With no inlier in either mask the union is empty, and the result is defined as 0 rather than 0
  // / 0.
  EXPECT_EQ(InlierMaskIoU({0, 0, 0}, {0, 0, 0}), 0.0);
  EXPECT_EQ(InlierMaskIoU({1, 0, 1}, {1, 0, 1}), 1.0);
  // Only index 1 is set in both masks, while indices 0, 1 and 2 are set in at least one, which
  // gives 1 / 3.
  EXPECT_EQ(InlierMaskIoU({1, 1, 0, 0}, {0, 1, 1, 0}), 1.0 / 3);
  EXPECT_EQ(InlierMaskIoU({}, {1, 1}), 0.0);
  // Only the common length is compared: the third entry is ignored, giving 2 / 2 instead of 2 / 3.
  EXPECT_EQ(InlierMaskIoU({1, 1}, {1, 1, 1}), 1.0);
}

}  // namespace
}  // namespace sfmkit
