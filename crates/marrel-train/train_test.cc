// The optimiser's host side on rendered steps (state, order of the groups,
// the last-step record, the noise of a step), the upkeep of the moments and
// the level-of-detail score.
#include "crates/marrel-train/train.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "crates/marrel-render/render_bwd.h"
#include "crates/marrel-train/adam_reference.h"
#include "crates/marrel-train/lod.h"
#include "platform/log/testing.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
namespace mr = marrel::render;
using pt::testing::SharedTestDevice;

// As a split column this lies beyond the width of any group here, so the rate before the split
// applies to the whole row.
constexpr uint32_t kAll = 0xFFFFFFFFu;
constexpr uint32_t kSize = 32;

Tensor F32(const std::vector<float>& v, pt::Shape shape = {}) {
  // An empty shape stands for one dimension as long as the values.
  if (shape.empty()) shape = {v.size()};
  return Tensor::FromHost(SharedTestDevice(), v, shape);
}

// `n` splats of degree 0, most of them inside a 32 × 32 view of a camera at
// the origin and some behind it (never visible).
mr::Splats SceneSplats(uint32_t n, bool train_coeffs) {
  // The seed is fixed, so calls with the same count build equal splats, whether or not the
  // coefficients are trained.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> xy(-0.9f, 0.9f), z(3.5f, 6), ls(-2.4f, -1.4f), q(-1, 1),
      raw(-1, 2), dc(0.5f, 2);
  std::vector<float> t, c, o;
  for (uint32_t i = 0; i < n; ++i) {
    const float zz = i % 5 == 4 ? -4.0f : z(rng);
    // The row holds three position columns, four of rotation and three of scale. Adding 1.5 keeps
    // the first rotation component between 0.5 and 2.5, so the rotation can never be all zeros.
    t.insert(t.end(), {xy(rng) * 2, xy(rng) * 2, zz, q(rng) + 1.5f, q(rng), q(rng), q(rng),
                       ls(rng), ls(rng), ls(rng)});
    for (int k = 0; k < 3; ++k) c.push_back(dc(rng));
    o.push_back(raw(rng));
  }
  mr::Splats s;
  s.transforms = pt::Param(F32(t, {n, 10}), true);
  // Without tracking, the backward pass yields no gradient for this group;
  // GroupWithoutGradientKeepsItsCount depends on that.
  s.sh_coeffs = pt::Param(F32(c, {n, 1, 3}), train_coeffs);
  s.raw_opacities = pt::Param(F32(o, {n}), true);
  return s;
}

// One rendered step: the gradients of a weighted image sum in compact rows
// and the optimiser's inputs of that step.
struct RenderedStep {
  pt::Gradients grads;
  OptimizerStepInputs in;
};

// Does the render and backward half of a training step without a trainer. The camera and the
// background are fixed; the seed changes only the weights of the loss, and with them the
// gradients.
RenderedStep Render(const mr::Splats& splats, uint32_t seed) {
  mr::RenderCamera cam;
  cam.fov_x = cam.fov_y = 0.9;
  mr::RenderSplatsOutput out = mr::render_splats(splats.clone(), cam, {kSize, kSize},
                                                 {0.1f, 0.2f, 0.3f},
                                                 mr::RenderPass::BackwardCompact);
  const auto weights = pt::testing::RandomValues(4 * kSize * kSize, -1, 1, seed);
  const std::vector<float> w(weights.begin(), weights.end());
  // The loss is linear in the image, so its gradient with respect to each image value is simply
  // that value's weight.
  const pt::Var loss = pt::Sum(pt::Mul(out.image, pt::Var(F32(w, {kSize, kSize, 4}))));
  RenderedStep r;
  r.grads = pt::Backward(loss);
  const uint32_t v = out.num_visible;
  std::optional<Tensor> grad_sq = r.grads.Remove(out.coeffs_grad_sq);
  // Untracked coefficients may leave no moments behind. Zeros then take their place, with one
  // entry more than the visible splats, as the compact rows have.
  r.in.visibility = {grad_sq ? pt::Reshape(*grad_sq, {grad_sq->num_elements()})
                             : Tensor::Zeros(SharedTestDevice(), {v + 1}, pt::DType::kF32),
                     out.compact_from_global,
                     out.global_from_compact_gid,
                     out.opacities,
                     out.visible,
                     v};
  r.in.refine_weight = *r.grads.Remove(out.refine_weight);
  r.in.max_radius = out.max_radius;
  // Splits 3 and 7 follow the columns of the transforms row: position, rotation, scale. The
  // coefficients have one split after the first three values, and the opacities have a single
  // rate.
  r.in.rates = {GroupLrSettings{3, 7, 0.01f, 0.002f, 0.005f, 0.99f},
                GroupLrSettings{3, kAll, 0.0025f, 0.000125f, 0.000125f, 1.0f},
                GroupLrSettings{kAll, kAll, 0.05f, 0.05f, 0.05f, 1.0f}};
  return r;
}

TEST(OptimizerStep, FirstDenseStepOfEveryGroup) {
  mr::Splats splats = SceneSplats(30, true);
  RenderedStep step = Render(splats, 1);
  // Makes sure that enough splats were rendered for the comparisons below to mean something.
  ASSERT_GT(step.in.visibility.visible_count, 5u);
  // Read before the step, because the splats are moved into it and the reference has to start from
  // the old values.
  const std::vector<float> opac_before = pt::ReadF32(splats.raw_opacities.value().tensor());
  const std::vector<float> opac_grad = pt::ReadF32(*step.grads.Get(splats.raw_opacities.value()));
  const std::vector<uint32_t> cfg = pt::ReadU32(step.in.visibility.compact_from_global);
  const pt::ParamId transforms_id = splats.transforms.id();

  // The launches of the groups, between their spans.
  platform::log::ScopedCapture capture(platform::log::Level::kTrace);
  std::vector<std::string> order;
  // Labels each Adam launch with the newest message of the training target. The loop runs through
  // all records without stopping, so the last match wins, and "?" remains if no span was logged
  // before the launch.
  SharedTestDevice().SetLaunchObserver([&](const pt::LaunchRecord& r) {
    if (r.device_name.rfind("adam_", 0) != 0) return;
    const auto records = capture.records();
    std::string span = "?";
    for (const auto& rec : records) {
      if (rec.target == "marrel_train::train") span = rec.message;
    }
    order.push_back(span + ": " + r.device_name);
  });
  std::optional<AdamState> state;
  std::optional<RefineStats> stats;
  splats = optimizer_training_step(std::move(splats), step.grads, state, stats, step.in);
  // The observer refers to locals of this test while the device is shared, so it has to be removed
  // before they go out of scope.
  SharedTestDevice().SetLaunchObserver(nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"Transforms step: adam_dense_kernel",
                                             "SH Coeffs step: adam_dense_kernel",
                                             "Opacity step: adam_dense_kernel"}));
  ASSERT_TRUE(state.has_value());
  for (const AdamGroupState& g : state->groups) EXPECT_EQ(g.step_count, 1u);
  // The coefficients have the shape {30, 1, 3}, but their second moment keeps one value per splat,
  // in line with the per-splat squared gradients passed in with the visibility.
  EXPECT_EQ(state->group(ParamGroup::kShCoeffs).moments->moment_2.shape(), (pt::Shape{30, 1, 1}));
  // Visible-only mode is off here, so every splat is updated and no record is needed.
  EXPECT_FALSE(state->pending_last_step.has_value());
  EXPECT_EQ(splats.transforms.id(), transforms_id);
  EXPECT_TRUE(splats.transforms.value().requires_grad());

  // The opacities against the reference with the first step's corrections.
  AdamUniforms u;
  u.count = 30;
  u.width = 1;
  u.beta_1 = 0.9f;
  u.beta_2 = 0.999f;
  u.one_minus_beta_1 = 1.0f - 0.9f;
  u.one_minus_beta_2 = 1.0f - 0.999f;
  // At step 1 the corrections are 1 / (1 − 0.9) = 10 and 1 / (1 − 0.999) = 1000. They cancel the
  // factors 0.1 and 0.001 that the new gradient gets on top of zero moments, so a splat with a
  // gradient moves by about the full rate of 0.05 against its sign.
  u.bias_1 = 1.0f / (1.0f - 0.9f);
  u.bias_2 = 1.0f / (1.0f - 0.999f);
  u.epsilon = 1e-15f;
  u.lr_0 = u.lr_1 = u.lr_2 = 0.05f;
  u.split_0 = u.split_1 = kAll;
  // The gradients lie in compact rows, so the reference needs cfg to find the row of each splat.
  const reference::Group want = reference::AdamDense(
      {opac_before, std::vector<float>(30, 0.0f), std::vector<float>(30, 0.0f)}, opac_grad, {},
      cfg, {}, {}, u, false, false);
  const std::vector<float> got = pt::ReadF32(splats.raw_opacities.value().tensor());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want.param[i], 1e-6) << i;

  // Refine statistics of one step: (max(0, weight), visibility, max(0, radius)).
  ASSERT_TRUE(stats.has_value());
  const auto s = pt::ReadF32(stats->stats);
  const auto rw = pt::ReadF32(step.in.refine_weight);
  const auto vis = pt::ReadF32(step.in.visibility.visible);
  const auto rad = pt::ReadF32(step.in.max_radius);
  for (uint32_t i = 0; i < 30; ++i) {
    // The refine weight is stored by compact row and read through cfg, while visibility and radius
    // are stored by splat and read with i directly.
    EXPECT_EQ(s[3 * i], std::max(0.0f, rw[cfg[i]])) << i;
    EXPECT_EQ(s[3 * i + 1], vis[i]) << i;
    EXPECT_EQ(s[3 * i + 2], std::max(0.0f, rad[i])) << i;
  }
}

// The coefficients are not tracked, so two steps must leave their values, count and moments alone
// while the transforms count goes on to 2. The values are compared exactly, since no update may
// touch them.
TEST(OptimizerStep, GroupWithoutGradientKeepsItsCount) {
  mr::Splats splats = SceneSplats(20, false);
  const std::vector<float> coeffs = pt::ReadF32(splats.sh_coeffs.value().tensor());
  std::optional<AdamState> state;
  std::optional<RefineStats> stats;
  for (uint32_t s = 0; s < 2; ++s) {
    RenderedStep step = Render(splats, 10 + s);
    splats = optimizer_training_step(std::move(splats), step.grads, state, stats, step.in);
  }
  EXPECT_EQ(state->group(ParamGroup::kTransforms).step_count, 2u);
  EXPECT_EQ(state->group(ParamGroup::kShCoeffs).step_count, 0u);
  EXPECT_FALSE(state->group(ParamGroup::kShCoeffs).moments.has_value());
  EXPECT_EQ(pt::ReadF32(splats.sh_coeffs.value().tensor()), coeffs);
}

// Visible-only Adam with catch-up: the record is created, marked with the
// transforms group's count, taken by the next step and by the catch-up.
TEST(OptimizerStep, LastStepRecordLifecycle) {
  mr::Splats splats = SceneSplats(25, true);
  std::optional<AdamState> state;
  std::optional<RefineStats> stats;
  // Runs one visible-only step with catch-up on the shared splats and state, and returns the
  // visibility of that step, read before the optimiser runs.
  auto run = [&](uint32_t seed) {
    RenderedStep step = Render(splats, seed);
    step.in.visible_only_adam = step.in.visible_adam_catch_up = true;
    const auto vis = pt::ReadF32(step.in.visibility.visible);
    splats = optimizer_training_step(std::move(splats), step.grads, state, stats, step.in);
    return vis;
  };
  // The flag may already have been set by an earlier test in the same process, so the check below
  // only counts if it was still clear here.
  const bool warned_before = shared_copy_warned();
  const std::vector<float> vis = run(21);
  // Parameters, moments and the record are moved through: nothing is copied.
  if (!warned_before) {
    EXPECT_FALSE(shared_copy_warned());
  }
  ASSERT_TRUE(state->pending_last_step.has_value());
  std::vector<float> record = pt::ReadF32(*state->pending_last_step);
  // The record holds the number of the step that last updated each splat, with 0 for one that has
  // not been seen yet.
  for (uint32_t i = 0; i < 25; ++i) EXPECT_EQ(record[i], vis[i] > 0 ? 1.0f : 0.0f) << i;
  run(22);
  record = pt::ReadF32(*state->pending_last_step);
  // Uses the visibility of the first step for the second as well: the camera is the same, and the
  // test takes it that one small update leaves the visible set unchanged.
  for (uint32_t i = 0; i < 25; ++i) EXPECT_EQ(record[i], vis[i] > 0 ? 2.0f : 0.0f) << i;

  // The catch-up of all groups takes the record and brings every splat up.
  const std::vector<float> before = pt::ReadF32(splats.transforms.value().tensor());
  // This render is made only for its rates, which are constants; its gradients are not used.
  const std::array<GroupLrSettings, 3> rates = Render(splats, 23).in.rates;
  splats = catch_up_all_groups(std::move(splats), *state, rates);
  EXPECT_FALSE(state->pending_last_step.has_value());
  const std::vector<float> after = pt::ReadF32(splats.transforms.value().tensor());
  for (uint32_t i = 0; i < 25; ++i) {
    // A visible splat has the record 2 and the count is 2, so it has no step to make up and must
    // stay exactly as it was.
    if (vis[i] > 0) {
      EXPECT_EQ(after[10 * i], before[10 * i]) << "up to date " << i;
    }
  }
  // A catch-up makes up for skipped steps and is not a step itself, so the count stays at 2.
  EXPECT_EQ(state->group(ParamGroup::kTransforms).step_count, 2u);
  // Nothing pending: the catch-up does nothing, the next record is fresh.
  splats = catch_up_all_groups(std::move(splats), *state, rates);
  // A fresh record starts at the current count of 2 and not at 0. After the flush every splat is
  // up to date, and zeros would make them catch up on the same two steps again.
  EXPECT_EQ(pt::ReadF32(last_step_in_use(*state, 25, SharedTestDevice())),
            std::vector<float>(25, 2.0f));
}

TEST(OptimizerStep, MeanNoiseOfAStep) {
  const std::array<float, 3> half = {4.0f, 1.0f, 2.5f};
  struct Case {
    uint32_t step, total, stop, seed;
    bool present;
    uint32_t want_seed;
  };
  // The growth stop is inclusive: step 50 still has noise and step 51 has none. Step 30 of 20 has
  // none either, although it lies before the stop. In the last row the sum wraps modulo 2³² to
  // 0xDAA66D2A.
  const Case cases[] = {
      {1, 100, 50, 7, true, 7u + 0x9E3779B9u},
      {50, 100, 50, 7, true, 7u + 50u * 0x9E3779B9u},
      {51, 100, 50, 7, false, 0},
      {30, 20, 50, 7, false, 0},
      {3, 100, 50, 0xFFFFFFFFu, true, 0xFFFFFFFFu + 3u * 0x9E3779B9u},
  };
  for (const Case& c : cases) {
    const auto noise = step_mean_noise(c.step, c.total, c.stop, 0.0016, 50.0f, half, c.seed);
    ASSERT_EQ(noise.has_value(), c.present) << c.step;
    if (!noise) continue;
    EXPECT_EQ(noise->noise_seed, c.want_seed) << c.step;
    EXPECT_EQ(noise->noise_clamp, 5.0f);
    EXPECT_EQ(noise->noise_scale, 0.0016f * 50.0f);
  }
}

// --- Upkeep ---------------------------------------------------------------

TEST(Upkeep, ResetAndExtendMoments) {
  const pt::Device& d = SharedTestDevice();
  // Ranks 1 to 3 give rows of 1, 3 and 6 values, so the row length has to come from the whole
  // shape and not only from its last axis.
  for (const pt::Shape& shape : {pt::Shape{4}, pt::Shape{4, 3}, pt::Shape{4, 2, 3}}) {
    const uint64_t per_row = pt::ElementCount(shape) / 4;
    std::vector<float> values(4 * per_row);
    // The values start at 1, so a zero in the result can only come from a reset or an added row.
    for (size_t i = 0; i < values.size(); ++i) values[i] = 1.0f + static_cast<float>(i);
    // Deliberately out of order, since the reset must not depend on sorted indices.
    const std::vector<uint32_t> rows = {3, 1};
    const Tensor indices = Tensor::FromHost(d, std::span<const uint32_t>(rows), {2});
    // Clears the listed rows and appends two zero rows. For rank 1, {1, 2, 3, 4} becomes {1, 0, 3,
    // 0, 0, 0}.
    const Tensor out = reset_and_extend_moments(F32(values, shape), 2, d, indices);
    pt::Shape want_shape = shape;
    want_shape[0] = 6;
    EXPECT_EQ(out.shape(), want_shape);
    std::vector<float> want = values;
    for (uint64_t r : {1u, 3u}) std::fill_n(want.begin() + r * per_row, per_row, 0.0f);
    want.resize(6 * per_row, 0.0f);
    EXPECT_EQ(pt::ReadF32(out), want) << "rank " << shape.size();
  }
}

TEST(Upkeep, CatchUpParamGroup) {
  const AdamConstants constants;
  const GroupLrSettings rates{kAll, kAll, 0.01f, 0.01f, 0.01f, 1.0f};
  // With a step count of 3, splat 0 is up to date and splat 1 is two steps behind.
  const Tensor last = F32({3, 1});
  // Without moments: unchanged, nothing runs.
  AdamGroupState empty;
  const Tensor p = F32({1, 2}, {2, 1});
  // Comparing the buffers shows that the very same tensor comes back, which equal values alone
  // would not prove.
  EXPECT_EQ(catch_up_param_group(constants, rates, p, last, empty).buffer(), p.buffer());
  EXPECT_FALSE(empty.moments.has_value());
  // With moments: the flush of the splat two steps behind.
  AdamGroupState state;
  state.moments = AdamMoments{F32({0.5f, 0.5f}, {2, 1}), F32({0.04f, 0.04f}, {2, 1})};
  state.step_count = 3;
  const std::vector<float> p0 = {1, 2}, m1 = {0.5f, 0.5f}, m2 = {0.04f, 0.04f};
  const Tensor out = catch_up_param_group(constants, rates, F32(p0, {2, 1}), last, state);
  reference::Group want{p0, m1, m2};
  AdamFlushSettings f;
  f.rates = rates;
  f.step = 3;
  reference::AdamFlush(want, {3, 1}, adam_flush_uniforms(f, 2, 1), adam_flush_catch_up(f), false);
  const std::vector<float> got = pt::ReadF32(out);
  EXPECT_EQ(got[0], 1.0f);
  EXPECT_NEAR(got[1], want.param[1], 1e-6);
  // The first moment is positive, so the skipped steps push the parameter down even without a new
  // gradient.
  EXPECT_LT(got[1], 2.0f);
  EXPECT_EQ(state.step_count, 3u);
  EXPECT_NEAR(pt::ReadF32(state.moments->moment_1)[1], want.moment_1[1], 1e-7);
  // The record must come out unchanged, because a single one serves all groups in turn during a
  // full catch-up.
  EXPECT_EQ(pt::ReadF32(last), (std::vector<float>{3, 1}));
}

// Covers the values and the failure cases of the log determinant, which reads only the lower
// triangle of a row-major matrix and gives −∞ when a pivot is not positive.
TEST(Lod, PupLogDet) {
  auto diag = [](float v) {
    std::array<float, 36> a{};
    for (int i = 0; i < 6; ++i) a[6 * i + i] = v;
    return a;
  };
  const float inf = std::numeric_limits<float>::infinity();
  std::array<float, 36> upper = diag(2.0f);
  upper[5] = 100.0f;  // A[0][5]: above the diagonal, never read
  std::array<float, 36> zero_pivot = diag(1.0f);
  zero_pivot[0] = 0.0f;
  std::array<float, 36> indefinite = diag(1.0f);
  indefinite[6 * 1 + 0] = 2.0f;  // A[1][0] with A[0][1] unread: pivot 1 - 4 < 0
  std::array<float, 36> spd = diag(4.0f);
  // Sets A[2][1], so rows 1 and 2 form the block {4, 1; 1, 4} with determinant 4 · 4 − 1 = 15. The
  // other four pivots stay 4, which gives log(4⁴ · 15).
  spd[6 * 2 + 1] = 1.0f;
  struct Case {
    std::string name;
    std::array<float, 36> a;
    float want;
  };
  const Case cases[] = {
      {"identity", diag(1.0f), 0.0f},
      {"2I", diag(2.0f), 4.158883f},
      {"2I with an upper entry", upper, 4.158883f},
      {"zero first pivot", zero_pivot, -inf},
      {"negative pivot", indefinite, -inf},
      {"coupled", spd, static_cast<float>(std::log(std::pow(4.0, 4) * 15.0))},
  };
  for (const Case& c : cases) {
    const float got = pup_log_det(c.a);
    // Infinities need an exact comparison: the difference of two equal infinities is NaN, which no
    // tolerance accepts.
    if (std::isinf(c.want)) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_NEAR(got, c.want, 1e-5) << c.name;
    }
  }
}

}  // namespace
}  // namespace marrel::train
