/*
 * Checks the fit of per-photograph colour corrections from the bottom up. Small tests pin option
 * ranges, curve and gain-field interpolation, knots, row layouts, pair building and the hold-out
 * draw to hand-computed values. Recovery tests then generate synthetic photographs with known
 * gains, gammas and vignetting, and check that the solve shrinks the pair differences and keeps
 * its gauge and slope rules. Driver tests follow the return value, progress calls, log lines and
 * output records through the normal, small and failing paths. Most tests build samples with
 * AddPoint, which relies on the leading 0 in `offsets`.
 */
#include "sfmkit/mvs/ortho_color_balance.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using namespace ortho_color_balance_internal;  // NOLINT

// ---------------------------------------------------------------------------
// Model and options.

TEST(OrthoColorBalanceOptions, CheckReportsTheFirstBrokenRange) {
  struct Case {
    const char* name;
    std::function<void(OrthoColorBalanceOptions*)> change;
    bool ok;
    std::string message;  // the logged error, "" when ok
  };
  // The limits are tested on the edge itself: a minimum slope of exactly 1 passes, while
  // auto_min_gain 1 and holdout_fraction 0 fail because those bounds are exclusive. A gauge row
  // can hold gauge_group + 1 terms, so 11 is the largest group that fits the 12 terms of a
  // LinearRow, and 12 must be refused.
  const std::vector<Case> cases = {
      {"defaults", [](OrthoColorBalanceOptions*) {}, true, ""},
      {"repeated knot",
       [](OrthoColorBalanceOptions* o) { o->knot_percentiles = {0, 12, 12, 65, 88, 100}; },
       false,
       "Check failed: knot_percentiles[k] > knot_percentiles[k - 1] (12.000000 vs. "
       "12.000000)"},
      {"min_slope 1", [](OrthoColorBalanceOptions* o) { o->min_slope = 1.0; }, true, ""},
      {"gauge_group 12", [](OrthoColorBalanceOptions* o) { o->gauge_group = 12; }, false,
       "Check failed: gauge_group < kMaxRowTerms (12 vs. 12)"},
      {"auto_min_gain 1", [](OrthoColorBalanceOptions* o) { o->auto_min_gain = 1.0; }, false,
       "Check failed: auto_min_gain < 1.0 (1.000000 vs. 1.000000)"},
      {"holdout_fraction 0", [](OrthoColorBalanceOptions* o) { o->holdout_fraction = 0.0; },
       false, "Check failed: holdout_fraction > 0.0 (0.000000 vs. 0.000000)"},
      {"max_num_iterations 0", [](OrthoColorBalanceOptions* o) { o->max_num_iterations = 0; },
       false, "Check failed: max_num_iterations > 0 (0 vs. 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrthoColorBalanceOptions options;
    c.change(&options);
    // The capture starts after the option is changed, so it holds only what Check logs.
    testutil::LogCapture log;
    EXPECT_EQ(options.Check(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(log.Errors().empty());
    } else {
      // Comparing the whole list also proves that a failing check logs exactly one error.
      EXPECT_EQ(log.Errors(), std::vector<std::string>{c.message});
    }
  }
}

TEST(OrthoColorBalance, ParseGainFieldModeIsExact) {
  struct Case {
    std::string text;
    bool ok;
    GainFieldMode mode;
  };
  for (const Case& c : std::vector<Case>{{"auto", true, GainFieldMode::kAuto},
                                         {"on", true, GainFieldMode::kOn},
                                         {"off", true, GainFieldMode::kOff},
                                         {"Auto", false, GainFieldMode::kOn},
                                         {" on", false, GainFieldMode::kOn},
                                         {"", false, GainFieldMode::kOn}}) {
    SCOPED_TRACE(c.text);
    // Rejected texts must leave the mode alone, so it starts at the value their rows expect; a
    // parser that fell back to kAuto would be caught.
    GainFieldMode mode = GainFieldMode::kOn;
    EXPECT_EQ(ParseGainFieldMode(c.text, &mode), c.ok);
    EXPECT_EQ(mode, c.mode);
  }
}

TEST(OrthoColorBalance, GainFieldWeightsClampAndInterpolate) {
  // Four nodes per axis make three cells, so (1, 1) is the far corner of the last cell, node 3 + 4
  // * 3 = 15. Weights are matched by node index, which leaves the order of the four nodes open.
  const GainFieldNodes corner = GainFieldWeights(1.0, 1.0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_DOUBLE_EQ(corner.weight[k], corner.node[k] == 15 ? 1.0 : 0.0) << corner.node[k];
  }
  // u = -0.2 clamps to 0, so column 0 takes the full weight and column 1 none. v = 0.5 lands at
  // 0.5 * 3 = 1.5, halfway between row 1 (nodes 4, 5) and row 2 (nodes 8, 9).
  const GainFieldNodes edge = GainFieldWeights(-0.2, 0.5);
  EXPECT_EQ(edge.node, (std::array<int, 4>{4, 5, 8, 9}));
  EXPECT_NEAR(edge.weight[0], 0.5, 1e-12);
  EXPECT_NEAR(edge.weight[1], 0.0, 1e-12);
  EXPECT_NEAR(edge.weight[2], 0.5, 1e-12);
  EXPECT_NEAR(edge.weight[3], 0.0, 1e-12);
}

TEST(OrthoColorBalance, ToneCurveExtendsItsEndSegmentsLinearly) {
  // The segment from 2 to 4 is twice as wide as the others, so an evaluation that took the
  // distance from the knot without dividing by the width would fail at s = 3.
  const std::array<double, 6> knots{0.0, 1.0, 2.0, 4.0, 5.0, 6.0};
  const double y[6] = {0.1, 0.3, 0.2, 0.0, -0.1, 0.4};
  EXPECT_NEAR(EvalToneCurve(knots, y, 0.5), 0.2, 1e-12);
  EXPECT_NEAR(EvalToneCurve(knots, y, 3.0), 0.1, 1e-12);
  // The first segment rises 0.2 per unit, so one unit below the first knot gives -0.1. The last
  // rises 0.5 per unit, so one unit above the last knot gives 0.9.
  EXPECT_NEAR(EvalToneCurve(knots, y, -1.0), 0.1 - 0.2, 1e-12);
  EXPECT_NEAR(EvalToneCurve(knots, y, 7.0), 0.4 + 0.5, 1e-12);
  EXPECT_NEAR(EvalToneCurve(knots, y, 6.0), 0.4, 1e-12);
}

TEST(OrthoColorBalance, ZeroCurveGivesTheIdentityTable) {
  // ln 1 = 0 lies below the first knot and ln 255 = 5.54 above the last, so the table also runs
  // through both linear extensions.
  const std::array<double, 6> knots{1.0, 2.0, 3.0, 4.0, 5.0, 5.5};
  const double zero[6] = {};
  const std::array<float, 256> lut = ToneCurveTable(knots, zero);
  EXPECT_EQ(lut[0], 0.0f);
  for (int j = 1; j < 256; ++j) EXPECT_NEAR(lut[j], j, 1e-4 * j) << j;
  // A constant curve of 0.1 is a pure gain of exp(0.1), which takes entry 100 to about 110.5.
  // Entry 0 has no logarithm and must stay 0 whatever the curve.
  const double lifted[6] = {0.1, 0.1, 0.1, 0.1, 0.1, 0.1};
  EXPECT_EQ(ToneCurveTable(knots, lifted)[0], 0.0f);
  EXPECT_NEAR(ToneCurveTable(knots, lifted)[100], 100 * std::exp(0.1), 1e-3);
}

TEST(OrthoColorBalance, LinearRowEvaluatesAndRefusesA13thTerm) {
  double x[13];
  for (int i = 0; i < 13; ++i) x[i] = i + 1.0;
  LinearRow row(0.5);
  // Coefficients are stored as floats. 0.25 and -1 are exact in a float, so the sums below can be
  // compared at double precision: 0.5 + 0.25 * 36 - 42 = -32.5.
  for (int i = 0; i < 12; ++i) row.AddTerm(&x[i], i % 2 == 0 ? 0.25 : -1.0);
  EXPECT_EQ(row.num_terms(), 12);
  double expected = 0.5;
  for (int i = 0; i < 12; ++i) expected += (i % 2 == 0 ? 0.25 : -1.0) * x[i];
  EXPECT_DOUBLE_EQ(row.Value(), expected);
  double residual = 0.0;
  double jac_storage[12];
  double* jacobians[12];
  // Ceres passes a null Jacobian pointer for a block whose derivative it does not need, so
  // Evaluate has to skip entry 3 and still fill the others.
  for (int i = 0; i < 12; ++i) jacobians[i] = i == 3 ? nullptr : &jac_storage[i];
  EXPECT_TRUE(row.Evaluate(row.parameters(), &residual, jacobians));
  EXPECT_DOUBLE_EQ(residual, expected);
  EXPECT_DOUBLE_EQ(jac_storage[2], 0.25);
  EXPECT_DOUBLE_EQ(jac_storage[5], -1.0);
  testutil::LogCapture log;
  EXPECT_EQ(testutil::ThrownMessage([&] { row.AddTerm(&x[12], 1.0); }),
            "Check failed: n_ < kMaxRowTerms (12 vs. 12) ");
}

// ---------------------------------------------------------------------------
// Solve structure.

TEST(OrthoColorBalanceSolve, KnotsOfEqualValuesAndOfTheExtremes) {
  // Equal samples would put all six knots on one value and leave segments of zero width to divide
  // by. The knots are therefore spread 0.001 apart, giving 3.000, 3.001 and so on up to 3.005.
  std::vector<double> equal(10, 3.0);
  const std::array<double, 6> k = ComputeKnots(&equal, OrthoColorBalanceOptions().knot_percentiles);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(k[i], 3.0 + 0.001 * i, 1e-12);
  // Sorted, the values are 1, 2, 4, 7, 9, so percentiles 0, 50 and 100 fall exactly on 1, 4 and 9.
  // The other three percentiles fall between elements and are not checked.
  std::vector<double> spread = {4.0, 1.0, 9.0, 2.0, 7.0};
  const std::array<double, 6> e = ComputeKnots(&spread, {0.0, 10.0, 50.0, 60.0, 90.0, 100.0});
  EXPECT_DOUBLE_EQ(e[0], 1.0);
  EXPECT_DOUBLE_EQ(e[2], 4.0);
  EXPECT_DOUBLE_EQ(e[5], 9.0);
}

TEST(OrthoColorBalanceSolve, GaugeRowsFormATreeOfSmallRows) {
  struct Case {
    int photographs;
    std::vector<int> row_terms;  // terms per row, in order
  };
  // With groups of 8, a list of up to 8 entries fits in one row. Nine entries split into 8 + 1,
  // each group row gaining one auxiliary sum (9 and 2 terms), and a last row joins the two sums.
  // For 65, nine group rows give nine sums, which split again into 8 + 1, and the two new sums end
  // in one row.
  const std::vector<Case> cases = {
      {8, {8}},
      {9, {9, 2, 2}},
      {65, {9, 9, 9, 9, 9, 9, 9, 9, 2, 9, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photographs);
    std::vector<double> x(c.photographs, 0.0);
    std::vector<std::pair<double*, double>> entries;
    for (double& v : x) entries.emplace_back(&v, 1.0 / c.photographs);
    // The rows keep pointers to these sums, so the container must not move its elements as it
    // grows; a deque keeps them in place on push_back, while a vector would leave earlier rows
    // dangling.
    std::deque<double> aux;
    const auto rows = BuildGaugeRows(entries, 10.0, 8, &aux);
    std::vector<int> terms;
    for (const auto& row : rows) terms.push_back(row->num_terms());
    EXPECT_EQ(terms, c.row_terms);
    // Every row except the last introduces one auxiliary sum.
    EXPECT_EQ(aux.size(), c.row_terms.size() - 1);
  }
}

TEST(OrthoColorBalanceSolve, PairRowsHoldFourOrTwelveTerms) {
  const std::array<double, 6> knots{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  // Each view's parameters are one block of 22 doubles: 6 curve values followed by the 16 field
  // nodes.
  std::vector<double> ya(22, 0.0), yb(22, 0.0);
  const OrthoColorSample va{0, 0.2f, 0.7f, 30, 30, 30};
  const OrthoColorSample vb{1, 0.9f, 0.1f, 40, 40, 40};
  std::unique_ptr<LinearRow> plain(
      NewPairRow(va, vb, 3.4, 3.7, knots, ya.data(), yb.data(), false));
  std::unique_ptr<LinearRow> field(
      NewPairRow(va, vb, 3.4, 3.7, knots, ya.data(), yb.data(), true));
  // A log value between two knots involves 2 curve values, and a position in the grid involves 4
  // nodes. That is 2 * 2 = 4 terms for the pair without the field and 2 * (2 + 4) = 12 with it,
  // which is where kMaxRowTerms comes from.
  EXPECT_EQ(plain->num_terms(), 4);
  EXPECT_EQ(field->num_terms(), 12);
  EXPECT_NEAR(field->Value(), 3.4 - 3.7, 1e-12);
  // Lifting view a's curve by 0.1 everywhere and its field by 0.05 moves the
  // residual by 0.15.
  for (int i = 0; i < 6; ++i) ya[i] = 0.1;
  for (int i = 6; i < 22; ++i) ya[i] = 0.05;
  // The rows read the arrays through stored pointers, so they see the new values without being
  // rebuilt. The field row moves from -0.3 to -0.15, while the plain row ignores the nodes and
  // reaches -0.2. The float coefficients need the wider tolerance.
  EXPECT_NEAR(field->Value(), 3.4 - 3.7 + 0.15, 1e-6);
  EXPECT_NEAR(plain->Value(), 3.4 - 3.7 + 0.1, 1e-6);
}

// ---------------------------------------------------------------------------
// Pairs and graph.

OrthoColorSample View(uint32_t image, float value = 100.0f) {
  return OrthoColorSample{image, 0.5f, 0.5f, value, value, value};
}

// Appends one ground point. The end offset is pushed after the samples, so it closes this point's
// range and opens the next one.
void AddPoint(OrthoColorSamples* s, const std::vector<OrthoColorSample>& views) {
  s->samples.insert(s->samples.end(), views.begin(), views.end());
  s->offsets.push_back(s->samples.size());
}

// Copies the pairs into std::pair, which has the equality that EXPECT_EQ needs and ViewPair lacks.
std::vector<std::pair<uint64_t, uint64_t>> AsPairs(const std::vector<ViewPair>& pairs) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const ViewPair& p : pairs) out.emplace_back(p.a, p.b);
  return out;
}

TEST(OrthoColorBalancePairs, PairsJoinDifferentPhotographsWithPositiveValues) {
  OrthoColorSamples s;
  AddPoint(&s, {View(1), View(2), View(2)});         // views 0..2
  AddPoint(&s, {View(3), View(3)});                  // one photograph only
  OrthoColorSample dark = View(4);
  dark.g = 0.0f;
  AddPoint(&s, {View(5), dark, View(6)});            // views 5..7; view 6 is dark
  // Pair members index the flat sample array, not the photographs. Samples 1 and 2 share
  // photograph 2 and so form no pair, and sample 6 is dropped because a green value of 0 has no
  // logarithm.
  EXPECT_EQ(AsPairs(BuildViewPairs(s, 7)),
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {0, 2}, {5, 7}}));
  testutil::LogCapture log;
  // The photograph bound is exclusive: with 6 photographs the highest valid index is 5, and
  // photograph 6 throws.
  EXPECT_EQ(testutil::ThrownMessage([&] { BuildViewPairs(s, 6); }),
            "Check failed: vx.image < image_xy.size() (6 vs. 6) ");
}

TEST(OrthoColorBalancePairs, ComponentsSplitAndFollowTheInterleavedRanks) {
  // The bits of x go to the even positions and those of y to the odd ones. For (1, 3), x gives 1
  // and y gives 2 + 8, together 11.
  EXPECT_EQ(InterleaveBits32(3, 0), 5u);
  EXPECT_EQ(InterleaveBits32(1, 3), 11u);
  EXPECT_EQ(InterleaveBits32(0xFFFFFFFFu, 0), 0x5555555555555555ull);

  // Photographs 0..3 in one chain, 4 and 5 apart.
  const std::vector<Eigen::Vector2d> xy = {{3, 0}, {0, 1}, {1, 3}, {2, 2}, {0, 0}, {1, 1}};
  OrthoColorSamples s;
  AddPoint(&s, {View(0), View(1)});
  AddPoint(&s, {View(1), View(2)});
  AddPoint(&s, {View(2), View(3)});
  AddPoint(&s, {View(4), View(5)});
  const std::vector<ViewPair> pairs = BuildViewPairs(s, xy.size());
  const ImageComponents g = BuildImageComponents(s, pairs, xy);
  EXPECT_EQ(g.images, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  // The degree is the number of pairs a photograph takes part in, so the two inner links of the
  // chain count 2 and its ends 1.
  EXPECT_EQ(g.degree, (std::vector<double>{1, 2, 2, 1, 1, 1}));
  // Ranks (x, y): 0 (3, 0) -> 5, 1 (0, 1) -> 2, 2 (1, 3) -> 11, 3 (2, 2) -> 12.
  ASSERT_EQ(g.components.size(), 2u);
  // Sorting the codes 2, 5, 11, 12 puts the chain in the order 1, 0, 2, 3. Neighbours in this
  // order tend to lie close on the ground.
  EXPECT_EQ(g.components[0], (std::vector<int>{1, 0, 2, 3}));
  EXPECT_EQ(g.components[1], (std::vector<int>{4, 5}));
}

TEST(OrthoColorBalancePairs, HoldOutDrawFollowsTheFormula) {
  const std::vector<bool> held = DrawHoldOut(2000, 17, 0.1);
  std::mt19937 generator(17);
  size_t count = 0;
  for (size_t p = 0; p < held.size(); ++p) {
    // Each pair uses two generator outputs, low part first. They are drawn in separate statements
    // because the order of two calls inside one expression is not fixed, and swapping them would
    // change the whole draw.
    const uint64_t d1 = generator();
    const uint64_t d2 = generator();
    // The 32 bits of d2 above the top 21 bits of d1 make a 53-bit integer, and dividing by 2^53
    // gives a double in 0 up to but not including 1. That is why a comparison with the fraction is
    // enough.
    const double u = static_cast<double>((d2 << 21) + (d1 >> 11)) / 9007199254740992.0;
    EXPECT_EQ(held[p], u < 0.1) << p;
    count += held[p] ? 1 : 0;
  }
  // About 200 of 2000 pairs are expected, with a standard deviation near 13, so the limits leave
  // more than three deviations on either side.
  EXPECT_GT(count, 150u);
  EXPECT_LT(count, 250u);
}

// ---------------------------------------------------------------------------
// Recovery on a synthetic survey.

struct Survey {
  OrthoColorSamples samples;
  std::vector<Eigen::Vector2d> image_xy;
};

// 20 photographs on a 5 x 4 grid (plus one that sees nothing), each with its
// own gain and gamma per channel, optionally a vignetting field, and 1 % noise.
Survey MakeSurvey(bool vignetting, int num_points = 300) {
  Survey survey;
  // All random values come from this one generator in sequence, so an added or moved draw changes
  // everything after it. The vignetting switch draws nothing, so both kinds of survey share the
  // same gains, colours and views.
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int n = 20;
  for (int i = 0; i < n; ++i) survey.image_xy.emplace_back(100.0 * (i % 5), 100.0 * (i / 5));
  // No point refers to this last photograph, because the views are picked from the first 20.
  // ExpectRecovered relies on it being last.
  survey.image_xy.emplace_back(900.0, 900.0);
  std::vector<std::array<double, 3>> gain(n), gamma(n);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      gain[i][c] = 0.7 + 0.6 * unit(rng);
      gamma[i][c] = 0.8 + 0.4 * unit(rng);
    }
  }
  std::normal_distribution<double> noise(0.0, 0.01);
  for (int p = 0; p < num_points; ++p) {
    std::array<double, 3> albedo;
    for (double& a : albedo) a = 20.0 + 180.0 * unit(rng);
    // unit(rng) stays below 1, so a point gets 2 to 6 views. Two is the least that forms a pair.
    const int count = 2 + static_cast<int>(unit(rng) * 5);
    std::vector<int> images(n);
    std::iota(images.begin(), images.end(), 0);
    // Taking the first `count` entries of a shuffled list gives different photographs, so every
    // two views of a point make a pair.
    std::shuffle(images.begin(), images.end(), rng);
    std::vector<OrthoColorSample> views;
    for (int k = 0; k < count; ++k) {
      const int i = images[k];
      OrthoColorSample v;
      v.view = static_cast<uint32_t>(i);
      v.x = static_cast<float>(unit(rng));
      v.y = static_cast<float>(unit(rng));
      const double r2 = (v.x - 0.5) * (v.x - 0.5) + (v.y - 0.5) * (v.y - 0.5);
      // Only even photographs darken towards the edge. In a corner r2 is 0.5, which gives a factor
      // of exp(-0.6), about 0.55.
      const double field = vignetting && i % 2 == 0 ? std::exp(-1.2 * r2) : 1.0;
      float out[3];
      for (int c = 0; c < 3; ++c) {
        // In logarithms the gamma is a slope and the gain and field are added terms, which is the
        // form the correction model can undo. Values may exceed 255 (albedo 200, gamma 0.8 and
        // gain 1.3 give about 273) and are not clipped, since clipping would break that form.
        const double value =
            255.0 * std::pow(albedo[c] / 255.0, gamma[i][c]) * gain[i][c] * field;
        out[c] = static_cast<float>(value * std::exp(noise(rng)));
      }
      v.r = out[0];
      v.g = out[1];
      v.b = out[2];
      views.push_back(v);
    }
    AddPoint(&survey.samples, views);
  }
  return survey;
}

OrthoColorBalanceOptions FastOptions(GainFieldMode mode) {
  OrthoColorBalanceOptions options;
  options.field_mode = mode;
  options.num_threads = 2;
  options.max_num_iterations = 25;  // enough for these small surveys
  return options;
}

// Shared check for surveys from MakeSurvey. It treats the last record as the unseen photograph and
// all others as corrected.
void ExpectRecovered(const Survey& survey, const std::vector<OrthoColorCorrection>& corrections,
                     const OrthoColorBalanceSummary& summary) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_LT(summary.training_median_after[c], summary.training_median_before[c] / 5) << c;
  }
  ASSERT_EQ(corrections.size(), survey.image_xy.size());
  for (size_t i = 0; i + 1 < corrections.size(); ++i) {
    EXPECT_EQ(corrections[i].identity, 0) << i;
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(corrections[i].lut[c][0], 0.0f);
      for (int j = 1; j < 256; ++j) {
        // The minimum slope is positive, so brighter input must never become darker output.
        ASSERT_GE(corrections[i].lut[c][j], corrections[i].lut[c][j - 1]) << i << " " << j;
      }
    }
  }
  const OrthoColorCorrection& unseen = corrections.back();
  EXPECT_EQ(unseen.identity, 1);
  EXPECT_EQ(unseen.use_field, 0);
  // An identity record keeps its table at zero rather than at j, so a reader has to test
  // `identity` before using the table.
  EXPECT_EQ(unseen.lut[0][200], 0.0f);
}

TEST(OrthoColorBalanceRecovery, AutoTakesTheFieldOnlyForVignetting) {
  for (bool vignetting : {false, true}) {
    SCOPED_TRACE(vignetting);
    const Survey survey = MakeSurvey(vignetting);
    // The vector starts with 3 records to show that the call resizes it to one per photograph.
    std::vector<OrthoColorCorrection> corrections(3);
    OrthoColorBalanceSummary summary;
    std::vector<int32_t> calls;
    testutil::LogCapture log;
    ASSERT_TRUE(BalanceOrthoColors(survey.samples, survey.image_xy,
                                   FastOptions(GainFieldMode::kAuto), &corrections, &summary,
                                   [&](int32_t n) { calls.push_back(n); }));
    const std::vector<std::string> choice =
        log.Take("Colour balance: held-out median |log diff| ");
    ASSERT_EQ(choice.size(), 1u);
    EXPECT_NE(choice[0].find(vignetting ? "-> field used" : "-> field not used"),
              std::string::npos)
        << choice[0];
    // Auto mode counts three channel solves without the field and three with it, then reports the
    // stage total of 6 once more.
    EXPECT_EQ(calls, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 6}));
    EXPECT_EQ(summary.num_images, 20u);
    EXPECT_EQ(summary.num_components, 1u);
    EXPECT_LT(summary.num_training_pairs, summary.num_pairs);
    EXPECT_LT(summary.heldout_median_curve, summary.heldout_median_uncorrected);
    EXPECT_EQ(summary.field_used, vignetting ? 1 : 0);
    ExpectRecovered(survey, corrections, summary);
    for (size_t i = 0; i + 1 < corrections.size(); ++i) {
      EXPECT_EQ(corrections[i].use_field, summary.field_used);
    }
  }
}

// Adding one constant to all curves of a component changes no pair difference, so the pairs alone
// leave that constant free. The gauge rows fix it separately in each component.
TEST(OrthoColorBalanceRecovery, GaugeHoldsEveryComponentsWeightedKnotMeanAtZero) {
  // Two surveys side by side share no pair: two components.
  const Survey a = MakeSurvey(false, 80);
  Survey both = a;
  // Dropping the unseen photograph leaves 20, so the second copy's photographs start at index 20.
  both.image_xy.pop_back();
  const size_t shift = both.image_xy.size();
  for (const Eigen::Vector2d& xy : a.image_xy) {
    both.image_xy.push_back(xy + Eigen::Vector2d(2000, 0));
  }
  const size_t base = both.samples.samples.size();
  for (OrthoColorSample v : a.samples.samples) {
    v.view += static_cast<uint32_t>(shift);
    v.r *= 0.8f;
    both.samples.samples.push_back(v);
  }
  // The copy starts at 1 because the last existing offset already equals `base`, the start of the
  // first appended point.
  for (size_t k = 1; k < a.samples.offsets.size(); ++k) {
    both.samples.offsets.push_back(base + a.samples.offsets[k]);
  }
  const std::vector<ViewPair> pairs = BuildViewPairs(both.samples, both.image_xy.size());
  const ImageComponents graph = BuildImageComponents(both.samples, pairs, both.image_xy);
  ASSERT_EQ(graph.components.size(), 2u);
  for (bool with_field : {false, true}) {
    const ChannelBalance result = SolveChannelBalance(both.samples, pairs, graph, 0, with_field,
                                                      FastOptions(GainFieldMode::kOff), 2,
                                                      both.image_xy.size());
    ASSERT_TRUE(result.ok);
    for (const std::vector<int>& component : graph.components) {
      double D = 0.0;
      for (int l : component) D += graph.degree[l];
      for (int j = 0; j < 6; ++j) {
        double mean = 0.0;
        // Components and degrees use local indices, while curves are stored per photograph, so
        // `images` has to translate between them.
        for (int l : component) mean += graph.degree[l] / D * result.curves[graph.images[l]][j];
        // The mean is held by heavily weighted least-squares rows, not by an exact constraint,
        // hence a tolerance instead of zero.
        EXPECT_NEAR(mean, 0.0, 1e-6) << j;
      }
    }
    const std::array<double, 16> zero{};
    if (!with_field) {
      for (const auto& f : result.fields) EXPECT_EQ(f, zero);
    }
  }
}

TEST(OrthoColorBalanceRecovery, MinimumSlopeRowsHoldFlatSegments) {
  const Survey survey = MakeSurvey(true, 80);
  const std::vector<ViewPair> pairs = BuildViewPairs(survey.samples, survey.image_xy.size());
  const ImageComponents graph = BuildImageComponents(survey.samples, pairs, survey.image_xy);
  OrthoColorBalanceOptions options = FastOptions(GainFieldMode::kOff);
  // Undoing a gamma of 1.2 takes a log-log slope of about 1 / 1.2 = 0.83, so a minimum of 0.9 is
  // high enough for some segments to be held.
  options.min_slope = 0.9;
  // The verbosity flag is global to the process, so its old value is kept and put back after the
  // loop.
  const int saved_v = FLAGS_v;
  FLAGS_v = 2;
  // With 0 passes the slopes are left as the robust solve gives them; with 5 the re-solves may
  // hold segments.
  for (int passes : {0, 5}) {
    SCOPED_TRACE(passes);
    options.max_monotonic_passes = passes;
    testutil::LogCapture log;
    const ChannelBalance result = SolveChannelBalance(survey.samples, pairs, graph, 0, false,
                                                      options, 2, survey.image_xy.size());
    ASSERT_TRUE(result.ok);
    if (passes == 0) {
      EXPECT_EQ(result.num_held_segments, 0);
      EXPECT_FALSE(log.Contains("monotonicity"));
      continue;
    }
    EXPECT_GT(result.num_held_segments, 0);
    EXPECT_TRUE(log.Contains("Colour balance, channel R, monotonicity: "));
    for (int l = 0; l < static_cast<int>(graph.images.size()); ++l) {
      const auto& y = result.curves[graph.images[l]];
      for (int k = 0; k < 5; ++k) {
        // The corrected log value is s + f(s), so its slope is 1 plus that of f. A drop of 0.05
        // over a segment 0.5 wide gives 0.9. The small allowance below is needed because weighted
        // rows do the holding.
        const double slope = (y[k + 1] - y[k]) / (result.knots[k + 1] - result.knots[k]) + 1.0;
        EXPECT_GT(slope, options.min_slope - 1e-3) << l << " " << k;
      }
    }
  }
  FLAGS_v = saved_v;
}

// ---------------------------------------------------------------------------
// The driver's paths.

TEST(OrthoColorBalanceDriver, FixedModesSolveThreeTimes) {
  const Survey survey = MakeSurvey(true, 80);
  for (GainFieldMode mode : {GainFieldMode::kOn, GainFieldMode::kOff}) {
    std::vector<OrthoColorCorrection> corrections;
    OrthoColorBalanceSummary summary;
    std::vector<int32_t> calls;
    ASSERT_TRUE(BalanceOrthoColors(survey.samples, survey.image_xy, FastOptions(mode),
                                   &corrections, &summary,
                                   [&](int32_t n) { calls.push_back(n); }));
    EXPECT_EQ(calls, (std::vector<int32_t>{1, 2, 3, 3}));
    EXPECT_EQ(summary.field_used, mode == GainFieldMode::kOn ? 1 : 0);
    // With the mode fixed there is nothing to choose, so no pair is held out and the held-out
    // medians stay NaN.
    EXPECT_EQ(summary.num_training_pairs, summary.num_pairs);
    EXPECT_TRUE(std::isnan(summary.heldout_median_field));
    EXPECT_EQ(corrections[0].use_field, summary.field_used);
  }
}

TEST(OrthoColorBalanceDriver, TooFewPairsSolveWithoutTheField) {
  OrthoColorSamples s;
  AddPoint(&s, {View(0, 50), View(1, 60), View(2, 70)});
  const std::vector<Eigen::Vector2d> xy = {{0, 0}, {1, 0}, {2, 0}};
  OrthoColorBalanceOptions options = FastOptions(GainFieldMode::kAuto);
  // Looks for a seed that holds out none of the three pairs, using the same draw and fraction as
  // the options passed on. Each seed has a chance of about 0.9^3 = 0.73, so the search is short.
  while (DrawHoldOut(3, options.random_seed, options.holdout_fraction) !=
         std::vector<bool>(3, false)) {
    ++options.random_seed;
  }
  std::vector<OrthoColorCorrection> corrections;
  OrthoColorBalanceSummary summary;
  std::vector<int32_t> calls;
  testutil::LogCapture log;
  EXPECT_TRUE(BalanceOrthoColors(s, xy, options, &corrections, &summary,
                                 [&](int32_t n) { calls.push_back(n); }));
  EXPECT_TRUE(log.Has(google::GLOG_WARNING,
                      "Colour balance: too few pairs (3) to select the gain field on held-out "
                      "data; solving without it"));
  // Only three solves run, but the closing call still reports the auto total of 6, so a progress
  // display reaches its end.
  EXPECT_EQ(calls, (std::vector<int32_t>{1, 2, 3, 6}));
  EXPECT_TRUE(log.Has(google::GLOG_INFO,
                      "Colour balance: 1 points, 3 pairs (3 training), 3 of 3 images in 1 "
                      "connected component(s)"));
  EXPECT_FALSE(log.Contains("held-out median"));
  EXPECT_EQ(log.Take("Colour balance, channel ").size(), 3u);
  EXPECT_EQ(summary.field_used, 0);
  EXPECT_TRUE(std::isnan(summary.heldout_median_uncorrected));
  EXPECT_TRUE(std::isnan(summary.heldout_median_curve));
  EXPECT_TRUE(std::isnan(summary.heldout_median_field));
  EXPECT_EQ(summary.num_training_pairs, 3u);
}

TEST(OrthoColorBalanceDriver, FailuresLeaveEveryRecordAtIdentity) {
  const std::vector<Eigen::Vector2d> xy = {{0, 0}, {1, 0}};
  {
    // An infinite green value makes the green residuals non-finite.
    OrthoColorSamples s;
    OrthoColorSample bad = View(1, 60);
    // Infinity counts as positive, so the pair is kept and the trouble only appears in the solve.
    // The second point is finite in every channel.
    bad.g = std::numeric_limits<float>::infinity();
    AddPoint(&s, {View(0, 50), bad});
    AddPoint(&s, {View(0, 80), View(1, 90)});
    std::vector<OrthoColorCorrection> corrections;
    OrthoColorBalanceSummary summary;
    std::vector<int32_t> calls;
    testutil::LogCapture log;
    EXPECT_FALSE(BalanceOrthoColors(s, xy, FastOptions(GainFieldMode::kOff), &corrections,
                                    &summary, [&](int32_t n) { calls.push_back(n); }));
    // Red is solved first and reported. Green then fails, and the callback is not called again,
    // not even with the stage total.
    EXPECT_EQ(calls, std::vector<int32_t>{1});
    EXPECT_TRUE(log.Has(google::GLOG_WARNING,
                        "Colour balance failed; the orthophoto is left uncorrected"));
    ASSERT_EQ(corrections.size(), 2u);
    for (const auto& record : corrections) EXPECT_EQ(record.identity, 1);
  }
  {
    OrthoColorSamples s;
    AddPoint(&s, {View(0), View(0)});
    // Five stale records, the first marked as corrected, show that the failing path both resizes
    // the vector and resets what was in it.
    std::vector<OrthoColorCorrection> corrections(5);
    corrections[0].identity = 0;
    OrthoColorBalanceSummary summary;
    testutil::LogCapture log;
    // An empty progress function is accepted.
    EXPECT_FALSE(BalanceOrthoColors(s, xy, FastOptions(GainFieldMode::kAuto), &corrections,
                                    &summary, {}));
    EXPECT_TRUE(log.Has(google::GLOG_WARNING,
                        "Colour balance: no two images see a common sample; the orthophoto "
                        "is left uncorrected"));
    ASSERT_EQ(corrections.size(), 2u);
    EXPECT_EQ(corrections[0].identity, 1);
    EXPECT_EQ(summary.num_points, 1u);
  }
}

TEST(OrthoColorBalanceDriver, PreconditionsThrowBeforeTouchingOutputs) {
  OrthoColorSamples s;
  const std::vector<Eigen::Vector2d> xy = {{0, 0}};
  OrthoColorBalanceOptions bad;
  // A group of one would replace every entry by one auxiliary sum, so the gauge tree would never
  // get narrower.
  bad.gauge_group = 1;
  // Four records against one photograph make any early resize visible in the size checks below.
  std::vector<OrthoColorCorrection> corrections(4);
  OrthoColorBalanceSummary summary;
  testutil::LogCapture log;
  EXPECT_EQ(testutil::ThrownMessage(
                [&] { BalanceOrthoColors(s, xy, bad, &corrections, &summary, {}); }),
            "Check failed: options.Check() ");
  EXPECT_EQ(corrections.size(), 4u);
  EXPECT_EQ(testutil::ThrownMessage([&] {
              BalanceOrthoColors(s, xy, OrthoColorBalanceOptions(), nullptr, &summary, {});
            }),
            "'corrections' Must be non NULL");
  EXPECT_EQ(testutil::ThrownMessage([&] {
              BalanceOrthoColors(s, xy, OrthoColorBalanceOptions(), &corrections, nullptr, {});
            }),
            "'summary' Must be non NULL");
  EXPECT_EQ(corrections.size(), 4u);
}

}  // namespace
}  // namespace sfmkit
