// The Adam kernels against the CPU reference of the same arithmetic, the
// catch-up against dense Adam, the last-step record, the refine statistics
// and the checks every operation makes of its inputs.
#include "crates/marrel-train/step_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-train/adam_reference.h"
#include "platform/log/testing.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
using pt::testing::SharedTestDevice;
using reference::Group;

// As a column split this lies past the last column of these tests, so the whole row falls before
// it.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// With no shape given, the tensor is flat with one entry per value; a test that needs rows passes
// {n, width} itself.
Tensor F32(const std::vector<float>& v, pt::Shape shape = {}) {
  if (shape.empty()) shape = {v.size()};
  return Tensor::FromHost(SharedTestDevice(), v, shape);
}
Tensor U32(const std::vector<uint32_t>& v) {
  return Tensor::FromHost(SharedTestDevice(), std::span<const uint32_t>(v), {v.size()});
}

// A random group of `n` splats and `width` values with `v` of them visible
// in a shuffled compact order.
struct Scene {
  // v is the number of entries of global_from_compact that count; the list itself may be longer.
  uint32_t n = 0, width = 0, v = 0;
  Group group;
  // grad and grad_sq have v + 1 rows, of which row 0 is zero and belongs to the splats out of
  // view. opacities, visible and last_step are indexed by the global splat number.
  std::vector<float> grad, grad_sq, opacities, visible, last_step;
  // The two maps use different bases: compact_from_global holds gradient rows from 1 up, with 0
  // for out of view, while global_from_compact is a plain list of splat indices from entry 0.
  std::vector<uint32_t> compact_from_global, global_from_compact;
};

// The draws come from one seeded generator in a fixed order, so moving or adding a draw changes
// all the values after it. `missed_until` bounds the last-step record, which holds whole steps
// stored as floats.
Scene MakeScene(uint32_t n, uint32_t width, uint32_t v, bool reduced, uint32_t seed,
                float missed_until) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> val(-1, 1), pos(0.01f, 1), unit(0, 1);
  Scene s;
  s.n = n;
  s.width = width;
  s.v = v;
  for (uint32_t i = 0; i < n * width; ++i) {
    s.group.param.push_back(val(rng));
    s.group.moment_1.push_back(0.1f * val(rng));
    // Second moments stay above zero, at 0.01 * 0.01 = 1e-4 or more, because Adam divides by their
    // square root.
    if (!reduced) s.group.moment_2.push_back(0.01f * pos(rng));
  }
  // A reduced second moment has one value per splat, so n values here instead of n * width.
  if (reduced) {
    for (uint32_t i = 0; i < n; ++i) s.group.moment_2.push_back(0.01f * pos(rng));
  }
  // Shuffling makes the compact order differ from the global one, so a kernel that mixes up the
  // two indices reads a wrong row and fails the comparison.
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  s.compact_from_global.assign(n, 0);
  for (uint32_t c = 0; c < v; ++c) {
    s.global_from_compact.push_back(order[c]);
    // Row 0 of the gradient is the zero row, hence the + 1: if order[0] is 5, then
    // global_from_compact[0] = 5 and compact_from_global[5] = 1.
    s.compact_from_global[order[c]] = c + 1;
  }
  // One placeholder entry keeps the uploaded list from being empty when v is 0.
  if (v == 0) s.global_from_compact.push_back(0);
  // The zero row comes first, so grad ends with (v + 1) * width values: 30 for v = 2 and width =
  // 10.
  s.grad.assign(width, 0.0f);
  s.grad_sq.push_back(0.0f);
  for (uint32_t c = 0; c < v; ++c) {
    for (uint32_t j = 0; j < width; ++j) s.grad.push_back(0.2f * val(rng));
    s.grad_sq.push_back(0.04f * pos(rng));
  }
  for (uint32_t i = 0; i < n; ++i) {
    // Some splats fully opaque, some low enough for a noise weight.
    const float o = i % 7 == 0 ? 1.0f : 0.2f * unit(rng);
    s.opacities.push_back(o);
    // The flag follows the index alone and not the compact list, so a splat can have a gradient
    // row and still be flagged 0.
    s.visible.push_back(i % 5 == 0 ? 0.0f : 1.0f);
    // Gives a whole step from 0 up to missed_until: with 40, a draw of 0.5 gives floor(20.5) = 20.
    s.last_step.push_back(std::floor(unit(rng) * (missed_until + 1)));
  }
  return s;
}

// Settings for step 41, with 40 steps completed before it. The betas are left at the struct's
// defaults, and the bias factors below are worked out for 0.9 and 0.999.
AdamStepSettings Settings(uint32_t v, uint32_t split_0, uint32_t split_1, bool reduced,
                          bool noise, bool selective, bool catch_up) {
  AdamStepSettings s;
  s.visible_count = v;
  s.rates = {split_0, split_1, 0.01f, 0.003f, 0.02f, 0.98f};
  s.reduced = reduced;
  s.selective = selective;
  s.catch_up = catch_up;
  s.missed_until = 40;
  s.lr_time = 41;
  // 0.9^41 is about 0.0133, so this factor is about 1.013, while bias_2 is still about 24.9.
  s.bias_1 = 1.0f / (1.0f - std::pow(0.9f, 41.0f));
  s.bias_2 = 1.0f / (1.0f - std::pow(0.999f, 41.0f));
  if (noise) s.noise = MeanNoise{0.5f, 0.05f, 12345u};
  return s;
}

// Uploads the scene afresh on each call, so one scene can be stepped several times from the same
// start. Only the parameter carries its rows; the moments go in flat, which the operation accepts
// because it compares element counts.
AdamStepResult RunStep(const Scene& sc, const AdamStepSettings& s) {
  return adam_step(F32(sc.group.param, {sc.n, sc.width}), F32(sc.group.moment_1),
                   F32(sc.group.moment_2),
                   F32(sc.grad), F32(sc.grad_sq), U32(sc.compact_from_global),
                   U32(sc.global_from_compact), F32(sc.opacities), F32(sc.visible),
                   F32(sc.last_step), s);
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want,
                const std::string& what, double tol = 2e-5) {
  // Stops this helper before the loop could read past the shorter vector; the calling test carries
  // on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::abs(double{want[i]})))
        << what << " element " << i;
  }
}

// A size mismatch in one tensor ends only its own comparison, so the other two are still reported.
void ExpectGroup(const AdamStepResult& r, const Group& want, const std::string& what,
                 double tol = 2e-5) {
  ExpectNear(pt::ReadF32(r.param), want.param, what + " param", tol);
  ExpectNear(pt::ReadF32(r.moment_1), want.moment_1, what + " moment_1", tol);
  ExpectNear(pt::ReadF32(r.moment_2), want.moment_2, what + " moment_2", tol);
}

struct FlagCase {
  bool reduced, noise, catch_up;
  uint32_t split_0, split_1;
};

// The eight combinations of the three flags at splits 3 and 7, then two cases that push a split
// past the last column.
std::vector<FlagCase> FlagCases() {
  std::vector<FlagCase> cases;
  for (int bits = 0; bits < 8; ++bits) {
    // One bit per flag: bits = 5 is reduced with catch-up and without noise.
    const bool reduced = bits & 1, noise = bits & 2, catch_up = bits & 4;
    cases.push_back({reduced, noise, catch_up, 3, 7});
  }
  // With both splits out of reach the whole row uses the first rate; the case after it leaves no
  // column behind the second split.
  cases.push_back({false, true, true, kAll, kAll});
  cases.push_back({true, false, true, 3, kAll});
  return cases;
}

std::string CaseName(const FlagCase& c) {
  return "reduced=" + std::to_string(c.reduced) + " noise=" + std::to_string(c.noise) +
         " catch_up=" + std::to_string(c.catch_up) + " splits=" + std::to_string(c.split_0) +
         "," + std::to_string(c.split_1);
}

TEST(AdamKernels, DenseMatchesTheReferenceForEveryFlagSet) {
  // Four cases remain after the skip, since both of the cases with a kAll split ask for catch-up.
  for (const FlagCase& c : FlagCases()) {
    if (c.catch_up) continue;  // the dense kernel has no catch-up
    const Scene sc = MakeScene(300, 10, 120, c.reduced, 7, 40);
    const AdamStepSettings s =
        Settings(sc.v, c.split_0, c.split_1, c.reduced, c.noise, false, false);
    // The reference works from uniforms made of the same settings, so both sides share rates, bias
    // factors and noise seed.
    const AdamUniforms u = adam_step_uniforms(s, sc.n, sc.width);
    const Group want = reference::AdamDense(sc.group, sc.grad, sc.grad_sq, sc.compact_from_global,
                                            sc.opacities, sc.visible, u, c.reduced, c.noise);
    ExpectGroup(RunStep(sc, s), want, "dense " + CaseName(c));
  }
}

TEST(AdamKernels, SelectiveMatchesTheReferenceForEveryFlagSet) {
  for (const FlagCase& c : FlagCases()) {
    const Scene sc = MakeScene(300, 10, 130, c.reduced, 11, 40);
    const AdamStepSettings s =
        Settings(sc.v, c.split_0, c.split_1, c.reduced, c.noise, true, c.catch_up);
    const AdamUniforms u = adam_step_uniforms(s, sc.n, sc.width);
    // The selective reference updates its group in place, so it gets a copy; RunStep still needs
    // the untouched values in sc.group.
    Group want = sc.group;
    reference::AdamSelective(want, sc.grad, sc.grad_sq, sc.global_from_compact, sc.opacities,
                             sc.visible, sc.last_step, u, adam_step_catch_up(s), c.reduced,
                             c.noise, c.catch_up);
    ExpectGroup(RunStep(sc, s), want, "selective " + CaseName(c));
  }
}

// The higher-order colour coefficients of degree 3 (45 per splat) of enough
// splats to pass the CPU driver's largest storage binding: every splat's
// step, before and after the binding's end, matches the reference, in the
// dense and the visible-only kernel.
TEST(AdamKernels, CoefficientsPastOneBindingMatchTheReference) {
  // Degree 3 has 15 coefficients above the constant one, times 3 colour channels. One splat
  // therefore takes 45 * 4 = 180 bytes, the row size handed to PastOneBinding.
  const uint32_t width = 45;
  const auto n = static_cast<uint32_t>(pt::testing::PastOneBinding(width * sizeof(float)));
  // A quarter of the splats stay out of view, so the dense kernel also meets rows without a
  // gradient and the selective one has rows to leave alone.
  const Scene sc = MakeScene(n, width, n - n / 4, false, 31, 40);
  for (const bool selective : {false, true}) {
    SCOPED_TRACE(selective ? "selective" : "dense");
    // A first split of 0 and a second of kAll put all 45 columns in the middle band, under a
    // single rate.
    const AdamStepSettings s = Settings(sc.v, 0, kAll, false, false, selective, false);
    const AdamUniforms u = adam_step_uniforms(s, sc.n, sc.width);
    Group want = sc.group;
    if (selective) {
      reference::AdamSelective(want, sc.grad, sc.grad_sq, sc.global_from_compact, sc.opacities,
                               sc.visible, sc.last_step, u, adam_step_catch_up(s), false, false,
                               false);
    } else {
      want = reference::AdamDense(sc.group, sc.grad, sc.grad_sq, sc.compact_from_global,
                                  sc.opacities, sc.visible, u, false, false);
    }
    const AdamStepResult got = RunStep(sc, s);
    for (const auto& [tensor, values, what] :
         {std::tuple{&got.param, &want.param, "param"},
          std::tuple{&got.moment_1, &want.moment_1, "moment_1"},
          std::tuple{&got.moment_2, &want.moment_2, "moment_2"}}) {
      const std::vector<float> host = pt::ReadF32(*tensor);
      ASSERT_EQ(host.size(), values->size()) << what;
      // Mismatches are counted and reported once per tensor, because one message per element would
      // swamp the log at this size. `first` equal to the size means that none was found.
      size_t wrong = 0, first = host.size();
      for (size_t i = 0; i < host.size(); ++i) {
        const float w = (*values)[i];
        // Written as a negated <= so that NaN counts as wrong: a comparison with NaN is false, and
        // a plain > would let it pass.
        if (!(std::abs(host[i] - w) <= 2e-5 * std::max(1.0f, std::abs(w)))) {
          if (wrong++ == 0) first = i;
        }
      }
      EXPECT_EQ(wrong, 0u) << what << ", first at element " << first << " of " << host.size();
    }
  }
}

TEST(AdamKernels, FlushMatchesTheReference) {
  for (bool reduced : {false, true}) {
    // No splat is in view, as a flush takes no gradient. The record runs from 0 to 40 and the
    // flush goes to step 40, so the gaps range from nothing missed to 40 steps.
    const Scene sc = MakeScene(300, 10, 0, reduced, 13, 40);
    AdamFlushSettings s;
    s.rates = {3, 7, 0.01f, 0.003f, 0.02f, 0.98f};
    s.step = 40;
    s.reduced = reduced;
    Group want = sc.group;
    reference::AdamFlush(want, sc.last_step, adam_flush_uniforms(s, sc.n, sc.width),
                         adam_flush_catch_up(s), reduced);
    ExpectGroup(adam_flush(F32(sc.group.param, {sc.n, sc.width}), F32(sc.group.moment_1),
                           F32(sc.group.moment_2),
                           F32(sc.last_step), s),
                want, "flush reduced=" + std::to_string(reduced));
  }
}

// Runs the same scene with and without noise, so a difference between the two results can only
// come from the noise.
TEST(AdamKernels, NoiseLeavesOpaqueAndUnseenSplatsAlone) {
  for (bool selective : {false, true}) {
    // All 300 splats have a gradient row here; what exempts a splat from noise is its opacity or
    // its visible flag.
    const Scene sc = MakeScene(300, 10, 300, false, 17, 40);
    const AdamStepSettings quiet = Settings(sc.v, 3, 7, false, false, selective, false);
    const AdamStepSettings noisy = Settings(sc.v, 3, 7, false, true, selective, false);
    const std::vector<float> a = pt::ReadF32(RunStep(sc, quiet).param);
    const std::vector<float> b = pt::ReadF32(RunStep(sc, noisy).param);
    int moved = 0;
    for (uint32_t i = 0; i < sc.n; ++i) {
      // An exact comparison works because MakeScene stores the literals 1.0f and 0.0f.
      const bool weightless = sc.opacities[i] == 1.0f || sc.visible[i] == 0.0f;
      for (uint32_t j = 0; j < sc.width; ++j) {
        const uint32_t e = i * sc.width + j;
        // Exact equality is meant: a splat without a noise weight, or a column from the first
        // split on, must get the same bits as in the quiet run.
        if (weightless || j >= 3) {
          EXPECT_EQ(a[e], b[e]) << "splat " << i << " column " << j;
        } else if (a[e] != b[e]) {
          ++moved;
        }
      }
    }
    // Of 300 splats 43 are opaque and 60 flagged unseen, 9 of them both, which leaves 206 splats
    // with 618 mean values. The bound sits well below that, as a small noise weight may leave a
    // value unchanged.
    EXPECT_GT(moved, 300) << "the other splats' means receive noise";
  }
}

// A flush of a splat one step behind equals one dense step without a
// gradient at that step.
TEST(AdamKernels, CatchUpOfOneMissedStepIsOneDenseStep) {
  const uint32_t step = 25;
  Scene sc = MakeScene(40, 10, 0, false, 19, step);
  // Replaces the random record: with the last step at 24 and the flush at 25, exactly one step is
  // missing.
  sc.last_step.assign(sc.n, static_cast<float>(step - 1));
  AdamFlushSettings f;
  // lr_0 is the rate at the flush's own step, so the one missed step uses 0.01 as it stands and
  // the decay of 0.97 does not enter.
  f.rates = {3, 7, 0.01f, 0.003f, 0.02f, 0.97f};
  f.step = step;
  const AdamStepResult flushed = adam_flush(F32(sc.group.param, {sc.n, sc.width}),
                                            F32(sc.group.moment_1),
                                            F32(sc.group.moment_2), F32(sc.last_step), f);
  AdamStepSettings d = Settings(0, 3, 7, false, false, false, false);
  d.rates = f.rates;
  // Settings worked out the bias for step 41, so both factors are replaced by those of step 25.
  // float{step} compiles because step is a constant that a float holds exactly; a run-time integer
  // would be a narrowing error.
  d.bias_1 = 1.0f / (1.0f - std::pow(0.9f, float{step}));
  d.bias_2 = 1.0f / (1.0f - std::pow(0.999f, float{step}));
  const AdamStepResult dense = RunStep(sc, d);
  ExpectNear(pt::ReadF32(flushed.param), pt::ReadF32(dense.param), "param", 1e-5);
  ExpectNear(pt::ReadF32(flushed.moment_1), pt::ReadF32(dense.moment_1), "moment_1", 1e-5);
  ExpectNear(pt::ReadF32(flushed.moment_2), pt::ReadF32(dense.moment_2), "moment_2", 1e-5);
}

// 1000 missed steps: the moments decay by all of them, the movement sums the
// first 128 (checked against a double-precision sum of both lengths).
TEST(AdamKernels, CatchUpSumsAtMost128Steps) {
  // The last step is 100 and the flush goes to 1100, which makes 1000 missed steps.
  const uint32_t step = 1100;
  const float s = 100.0f;
  const std::vector<float> param = {0.5f}, m1 = {0.2f}, m2 = {0.04f}, last = {s};
  AdamFlushSettings f;
  // One column under the first rate with a decay of 1, so the rate is constant and can be taken
  // out of the sum below.
  f.rates = {kAll, kAll, 0.01f, 0, 0, 1.0f};
  f.step = step;
  const AdamStepResult r = adam_flush(F32(param), F32(m1), F32(m2), F32(last), f);
  // Sums the bias-corrected movement without the rate and the starting moments. Term i has both
  // moments decayed i + 1 times and the bias of step t, so i = 0 stands for step 101. Epsilon is
  // left out.
  auto sum = [&](int terms) {
    double total = 0;
    for (int i = 0; i < terms; ++i) {
      const double t = s + 1 + i;
      total += std::pow(0.9, i + 1) / std::sqrt(std::pow(0.999, i + 1)) *
               std::sqrt(1 - std::pow(0.999, t)) / (1 - std::pow(0.9, t));
    }
    return total;
  };
  // 0.2 / sqrt(0.04) is 1, so the parameter moves by 0.01 times the sum.
  const double capped = 0.5 - sum(128) * 0.01 * 0.2 / std::sqrt(0.04);
  const double full = 0.5 - sum(1000) * 0.01 * 0.2 / std::sqrt(0.04);
  const float got = pt::ReadF32(r.param)[0];
  EXPECT_NEAR(got, capped, 1e-6);
  EXPECT_GT(std::abs(full - capped), 1e-9);
  // Decay by only 128 steps would leave about 2.8e-7 here, far outside the tolerance; after 1000
  // the value is too small for a float and comes out as zero.
  EXPECT_NEAR(pt::ReadF32(r.moment_1)[0], 0.2 * std::pow(0.9, 1000), 1e-12);
  // 0.04 * 0.999^1000 is about 0.0147, against about 0.0352 after 128 steps.
  EXPECT_NEAR(pt::ReadF32(r.moment_2)[0], 0.04 * std::pow(0.999, 1000), 1e-6);
}

// Visible-only Adam with catch-up and a closing flush against dense Adam, on
// fixed per-step gradients, with gaps out of view of up to 128 steps.
TEST(AdamKernels, CatchUpFollowsDenseAdamOverLongGaps) {
  const uint32_t n = 48, w = 10, steps = 300;
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> val(-1, 1), unit(0, 1);
  std::vector<float> p0(n * w);
  for (float& x : p0) x = val(rng);
  const GroupLrSettings rates{3, 7, 0.01f, 0.004f, 0.02f, 0.995f};
  const std::vector<float> zeros(n * w, 0.0f), ones(n, 1.0f);
  // Two copies of one start: the d tensors take the dense step at each iteration, the s tensors
  // the visible-only one.
  Tensor dp = F32(p0, {n, w}), dm1 = F32(zeros, {n, w}), dm2 = F32(zeros, {n, w});
  Tensor sp = F32(p0, {n, w}), sm1 = F32(zeros, {n, w}), sm2 = F32(zeros, {n, w});
  // Steps are counted from 1, so a record of 0 means that the splat has not been stepped yet.
  Tensor last = F32(std::vector<float>(n, 0.0f));
  std::vector<uint32_t> gap(n, 0);
  for (uint32_t step = 0; step < steps; ++step) {
    std::vector<uint32_t> cfg(n, 0), gfc;
    // Starts with the zero row; the rows of the seen splats are appended in compact order.
    std::vector<float> grad(w, 0.0f);
    for (uint32_t i = 0; i < n; ++i) {
      // Splat i % 4 == 0 is seen only every 128 steps, the others often.
      const bool seen = i % 4 == 0 ? step % 128 == 0 : (unit(rng) < 0.4f || gap[i] >= 60);
      gap[i] = seen ? 0 : gap[i] + 1;
      if (!seen) continue;
      gfc.push_back(i);
      // Taken after the push, so the first seen splat gets row 1 and row 0 stays the zero row.
      cfg[i] = static_cast<uint32_t>(gfc.size());
      for (uint32_t j = 0; j < w; ++j) grad.push_back(0.1f * val(rng));
    }
    const uint32_t v = static_cast<uint32_t>(gfc.size());
    if (gfc.empty()) gfc.push_back(0);
    const float t = static_cast<float>(step + 1);
    AdamStepSettings s;
    s.rates = rates;
    // The mean's rate decays per step; the step's rate is the current one.
    s.rates.lr_0 = rates.lr_0 * std::pow(rates.lr_0_decay, t);
    s.visible_count = v;
    s.bias_1 = 1.0f / (1.0f - std::pow(0.9f, t));
    s.bias_2 = 1.0f / (1.0f - std::pow(0.999f, t));
    // The catch-up ends just before the present step: at loop step 4, which is Adam step 5, a
    // splat last stepped at 2 makes up 3 and 4, and the step itself is number 5.
    s.missed_until = step;
    s.lr_time = step + 1;
    const std::vector<float> gsq(v + 1, 0.0f);
    // The dense run does not catch up, so a vector of ones fills the place of the record.
    AdamStepResult d = adam_step(std::move(dp), std::move(dm1), std::move(dm2), F32(grad),
                                 F32(gsq), U32(cfg), U32(gfc), F32(ones), F32(ones), F32(ones), s);
    dp = std::move(d.param), dm1 = std::move(d.moment_1), dm2 = std::move(d.moment_2);
    // The same settings are used again with two flags turned on, so both runs share rates and bias
    // factors.
    s.selective = true;
    s.catch_up = true;
    // `last` is passed as a copy of the handle because mark_stepped still needs it afterwards.
    AdamStepResult sel = adam_step(std::move(sp), std::move(sm1), std::move(sm2), F32(grad),
                                   F32(gsq), U32(cfg), U32(gfc), F32(ones), F32(ones), last, s);
    sp = std::move(sel.param), sm1 = std::move(sel.moment_1), sm2 = std::move(sel.moment_2);
    // Marking has to follow the step: done earlier, it would wipe out the gaps that the catch-up
    // reads.
    last = mark_stepped(std::move(last), U32(gfc), v, step + 1);
  }
  AdamFlushSettings f;
  f.rates = rates;
  // The flush replays steps up to 300, so its rate must be the decayed one of step 300. Splat 0,
  // last seen at Adam step 257, makes up 43 steps here.
  f.rates.lr_0 = rates.lr_0 * std::pow(rates.lr_0_decay, float{steps});
  f.step = steps;
  const AdamStepResult fl = adam_flush(std::move(sp), std::move(sm1), std::move(sm2), last, f);
  // The tolerance is ten times the usual one, since rounding differences add up over 300 steps.
  ExpectNear(pt::ReadF32(fl.param), pt::ReadF32(dp), "param", 2e-4);
  ExpectNear(pt::ReadF32(fl.moment_1), pt::ReadF32(dm1), "moment_1", 2e-4);
  ExpectNear(pt::ReadF32(fl.moment_2), pt::ReadF32(dm2), "moment_2", 2e-4);
}

TEST(MarkStepped, MarksTheVisibleSplatsOnly) {
  const uint32_t n = 700, count = 300;
  std::vector<float> before(n);
  std::iota(before.begin(), before.end(), 0.0f);
  std::vector<uint32_t> gfc;
  // Multiples of 7 modulo 700 repeat after 100 entries, so the 300 entries name 100 splats three
  // times each; repeated entries write the same value.
  for (uint32_t i = 0; i < count; ++i) gfc.push_back((i * 7) % n);
  // Splat 1 is no multiple of 7, so a write through this extra entry would show in the comparison.
  gfc.push_back(1);  // past `count`: not read
  std::vector<std::string> launches;
  SharedTestDevice().SetLaunchObserver([&](const pt::LaunchRecord& r) {
    // Reading back may launch other work, so only this kernel's launches are recorded.
    if (r.device_name == "mark_stepped_kernel") {
      launches.push_back(std::to_string(r.grid.count()));
    }
  });
  const std::vector<float> after =
      pt::ReadF32(mark_stepped(F32(before), U32(gfc), count, 16777217u));
  // The observer refers to the local `launches`, so it is removed before that vector goes away,
  // and before the second call below could add to it.
  SharedTestDevice().SetLaunchObserver(nullptr);
  EXPECT_EQ(launches, std::vector<std::string>{"2"});
  std::vector<float> want = before;
  for (uint32_t i = 0; i < count; ++i) want[gfc[i]] = 16777216.0f;
  EXPECT_EQ(after, want);
  // A count of 0 marks nothing, although the list has entries.
  EXPECT_EQ(pt::ReadF32(mark_stepped(F32(before), U32(gfc), 0, 5)), before);
}

TEST(RefineStats, FoldsOneStepAndKeepsMaximaOutOfView) {
  // Splat 1 is out of view (row 0); the others read their compact rows.
  const std::vector<uint32_t> cfg = {2, 0, 1};
  // Indexed by compact row, unlike visible and max_radius, which are indexed by splat: splat 0
  // reads row 2, which is -0.25, and splat 2 reads row 1, which is 0.5.
  const std::vector<float> refine_weight = {0.0f, 0.5f, -0.25f};
  const std::vector<float> visible = {1.0f, 0.0f, 1.0f};
  const std::vector<float> max_radius = {0.125f, -1.0f, 0.0625f};
  Tensor stats = Tensor::Zeros(SharedTestDevice(), {3, 3}, pt::DType::kF32);
  stats = refine_stats(stats, U32(cfg), F32(refine_weight), F32(visible), F32(max_radius));
  // Each splat's row holds the largest weight, the count of steps in view and the largest radius.
  // Maxima start from zero, so the weight of -0.25 and the radius of -1 leave 0. The inputs are
  // exact binary fractions, so equality can be exact.
  EXPECT_EQ(pt::ReadF32(stats),
            (std::vector<float>{0.0f, 1.0f, 0.125f, 0.0f, 0.0f, 0.0f, 0.5f, 1.0f, 0.0625f}));
  const std::vector<float> second_weight = {0.0f, 0.125f, 0.75f};
  stats = refine_stats(stats, U32(cfg), F32(second_weight), F32({1.0f, 0.0f, 1.0f}),
                       F32({0.0f, 0.0f, 0.5f}));
  // Splat 0 rises to 0.75 while splat 2 keeps 0.5 over the new 0.125; its radius grows from 0.0625
  // to 0.5.
  EXPECT_EQ(pt::ReadF32(stats),
            (std::vector<float>{0.75f, 2.0f, 0.125f, 0.0f, 0.0f, 0.0f, 0.5f, 2.0f, 0.5f}));
}

// --- The frame and the launch checks --------------------------------------

std::string FaultOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalFault& e) {
    return e.what();
  }
  return "(no fault)";
}

TEST(StepOps, RefuseInputsTheyCannotTake) {
  // Four splats of ten values with two in view and a reduced second moment; the expected counts
  // 40, 30 and 4 in the messages follow from these.
  const Scene sc = MakeScene(4, 10, 2, true, 29, 3);
  const pt::Device other = pt::testing::OpenTestDevice();
  const Tensor on_other = Tensor::FromHost(other, std::span<const float>(sc.opacities), {4});
  const pt::Var tracked = pt::Var::Leaf(F32(sc.group.param, {4, 10}), true);
  AdamStepSettings s = Settings(sc.v, 3, 7, true, false, false, false);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  auto step = [&](OpInput param, OpInput m1, OpInput m2, OpInput grad, OpInput grad_sq,
                  OpInput cfg, OpInput gfc, OpInput opacities, const AdamStepSettings& st) {
    adam_step(std::move(param), std::move(m1), std::move(m2), std::move(grad),
              std::move(grad_sq), std::move(cfg), std::move(gfc), std::move(opacities),
              F32(sc.visible), F32(sc.last_step), st);
  };
  // Calls adam_step with eight valid inputs, of which the one at index `replace` is exchanged; -1
  // exchanges none. The indices follow the argument order: parameter, two moments, grad, grad_sq,
  // the two maps, opacities.
  auto good = [&](int replace, OpInput with, const AdamStepSettings& st) {
    std::vector<OpInput> in = {F32(sc.group.param, {4, 10}), F32(sc.group.moment_1),
                               F32(sc.group.moment_2), F32(sc.grad), F32(sc.grad_sq),
                               U32(sc.compact_from_global), U32(sc.global_from_compact),
                               F32(sc.opacities)};
    if (replace >= 0) in[replace] = std::move(with);
    step(in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7], st);
  };
  AdamStepSettings selective_catch_up = s;
  selective_catch_up.selective = selective_catch_up.catch_up = true;
  // The scene's second moment has one value per splat, so the flush must be a reduced one for the
  // record to be the only misfit.
  AdamFlushSettings reduced_flush;
  reduced_flush.reduced = true;
  // Each case spoils one input, and the whole message is compared. An unusable first input is
  // reported as an unsupported backend, a tracked later one as unsupported autodiff.
  const Case cases[] = {
      {"tracked first input", [&] { good(0, tracked, s); },
       "not implemented: Backend not supported for custom op `adam_step`"},
      {"undefined first input", [&] { good(0, Tensor(), s); },
       "not implemented: Backend not supported for custom op `adam_step`"},
      {"undefined later input", [&] { good(4, Tensor(), s); },
       "input tensor `grad_sq` is on the wrong backend"},
      {"integer input given floats", [&] { good(5, F32({0, 1, 2, 0}), s); },
       "input tensor `compact_from_global` of `adam_step` must be integer but is f32"},
      {"tracked later input", [&] { good(1, pt::Var::Leaf(F32(sc.group.moment_1), true), s); },
       "not implemented: Autodiff not supported for custom op `adam_step`"},
      {"later input on another device", [&] { good(7, on_other, s); },
       "input tensor `opacities` is on the wrong backend"},
      {"first moment", [&] { good(1, F32({1, 2}), s); },
       "the first moment is shaped like the parameter (2 elements, expected 40)"},
      {"second moment", [&] { good(2, F32(sc.group.moment_1), s); },
       "the second moment is per value, or per splat when reduced (40 elements, expected 4)"},
      {"gradient rows", [&] { good(3, F32(std::vector<float>(20)), s); },
       "the gradient has a zero row and one row per visible splat (20 elements, expected 30)"},
      {"compact_from_global", [&] { good(5, U32({0, 1, 2}), s); },
       "compact_from_global has one entry per splat (3 elements, expected 4)"},
      {"grad_sq of V values", [&] { good(4, F32({0, 1}), s); },
       "a reduced second moment needs one grad_sq value per gradient row"},
      {"global_from_compact", [&] { good(6, U32({0}), s); },
       "global_from_compact covers the visible splats"},
      {"catch-up record",
       [&] {
         adam_step(F32(sc.group.param, {4, 10}), F32(sc.group.moment_1), F32(sc.group.moment_2),
                   F32(sc.grad), F32(sc.grad_sq), U32(sc.compact_from_global),
                   U32(sc.global_from_compact), F32(sc.opacities), F32(sc.visible), F32({0}),
                   selective_catch_up);
       },
       "the catch-up needs one last step per splat"},
      {"flush record",
       [&] {
         adam_flush(F32(sc.group.param, {4, 10}), F32(sc.group.moment_1),
                    F32(sc.group.moment_2), F32({0, 0}), reduced_flush);
       },
       "the flush needs one last step per splat (2 elements, expected 4)"},
      {"mark_stepped cover", [&] { mark_stepped(F32({0, 0, 0}), U32({1}), 2, 1); },
       "global_from_compact covers the visible splats"},
      {"refine_stats tracked later",
       [&] {
         refine_stats(F32({0, 0, 0}), U32({0}), pt::Var::Leaf(F32({0}), true), F32({0}),
                      F32({0}));
       },
       "not implemented: Autodiff not supported for custom op `refine_stats`"},
      {"refine_stats compact", [&] { refine_stats(F32({0, 0, 0}, {1, 3}), U32({0, 0}), F32({0}),
                                                  F32({0}), F32({0})); },
       "compact_from_global has one entry per splat (2 elements, expected 1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FaultOf(c.call), c.message) << c.name;
  // V + 1 grad_sq values pass.
  EXPECT_EQ(FaultOf([&] { good(-1, F32({0}), s); }), "(no fault)");
}

TEST(StepOps, EmptyGroupsComeBackUnchanged) {
  const Tensor p = Tensor::Zeros(SharedTestDevice(), {0, 10}, pt::DType::kF32);
  const Tensor m = Tensor::Zeros(SharedTestDevice(), {0, 10}, pt::DType::kF32);
  // Copies of the handles go in while p and m stay here, so the buffers can be compared. They are
  // shared, so an actual update would have had to copy them.
  Tensor p_in = p, m1_in = m, m2_in = m;
  const AdamStepResult r = adam_step(p_in, m1_in, m2_in, F32({0}), F32({0}), U32({0}), U32({0}),
                                     F32({0}), F32({0}), F32({0}), AdamStepSettings{});
  EXPECT_EQ(r.param.buffer(), p.buffer());
  EXPECT_EQ(r.moment_1.buffer(), m.buffer());
  const AdamStepResult f = adam_flush(p, m, m, F32({0}), AdamFlushSettings{});
  EXPECT_EQ(f.param.buffer(), p.buffer());

  // Zero values per splat: only the per-splat second moment moves.
  const Tensor flat = Tensor::Zeros(SharedTestDevice(), {3, 0}, pt::DType::kF32);
  AdamStepSettings reduced;
  reduced.reduced = true;
  reduced.visible_count = 0;
  // With no values per splat the gradient is empty even with its zero row, while grad_sq still has
  // the zero row's single value.
  const AdamStepResult w0 = adam_step(flat, flat, F32({1, 2, 4}), F32(std::vector<float>{}),
                                      F32({0}), U32({0, 0, 0}), U32({0}), F32({0, 0, 0}),
                                      F32({0, 0, 0}), F32({0, 0, 0}), reduced);
  EXPECT_EQ(w0.param.num_elements(), 0u);
  // With a zero grad_sq the dense step only multiplies by beta_2 = 0.999. The starting values are
  // powers of two, so the products are exact.
  EXPECT_EQ(pt::ReadF32(w0.moment_2), (std::vector<float>{0.999f, 1.998f, 3.996f}));

  // No splat in view: the visible-only step leaves every value as it was.
  const Scene sc = MakeScene(6, 10, 0, false, 37, 3);
  // Noise and catch-up are both on, so neither may touch a splat out of view; what it missed stays
  // owed until it is seen or flushed.
  const AdamStepResult none = RunStep(sc, Settings(0, 3, 7, false, true, true, true));
  EXPECT_EQ(pt::ReadF32(none.param), sc.group.param);
  EXPECT_EQ(pt::ReadF32(none.moment_2), sc.group.moment_2);
}

TEST(StepOps, InPlaceWhenExclusiveCopiedWhenShared) {
  const Scene sc = MakeScene(8, 10, 3, false, 31, 3);
  AdamStepSettings s = Settings(sc.v, 3, 7, false, false, true, false);
  platform::log::ScopedCapture capture(platform::log::Level::kWarn);
  // The warning is given once, and an earlier test in the same process may have used it up, so the
  // expectation below depends on this.
  const bool warned_before = shared_copy_warned();
  Tensor param = F32(sc.group.param, {8, 10});
  // Only the raw address is kept, so this line adds no owner to the buffer.
  const auto* exclusive = param.buffer().get();
  AdamStepResult r = adam_step(std::move(param), F32(sc.group.moment_1), F32(sc.group.moment_2),
                               F32(sc.grad), F32(sc.grad_sq), U32(sc.compact_from_global),
                               U32(sc.global_from_compact), F32(sc.opacities), F32(sc.visible),
                               F32(sc.visible), s);
  EXPECT_EQ(r.param.buffer().get(), exclusive);
  EXPECT_TRUE(capture.messages(platform::log::Level::kWarn).empty());
  // A parameter still held elsewhere is copied; the holder keeps its values.
  const Tensor held = r.param;
  const std::vector<float> held_values = pt::ReadF32(held);
  // Two rounds, because the second copy must not warn again.
  for (int round = 0; round < 2; ++round) {
    AdamStepResult again = adam_step(held, F32(sc.group.moment_1), F32(sc.group.moment_2),
                                     F32(sc.grad), F32(sc.grad_sq), U32(sc.compact_from_global),
                                     U32(sc.global_from_compact), F32(sc.opacities),
                                     F32(sc.visible), F32(sc.visible), s);
    EXPECT_NE(again.param.buffer(), held.buffer());
  }
  EXPECT_EQ(pt::ReadF32(held), held_values);
  const auto warnings = capture.messages(platform::log::Level::kWarn);
  // Two shared updates give one message at most, and none if the warning was already spent.
  if (warned_before) {
    EXPECT_TRUE(warnings.empty());
  } else {
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "visible-only Adam: a parameter is shared with another tensor and "
                            "gets copied before each in-place update, which costs time and "
                            "memory in proportion to the splat count"});
  }
  EXPECT_TRUE(shared_copy_warned());
}

}  // namespace
}  // namespace marrel::train
