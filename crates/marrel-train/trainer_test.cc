// The trainer: set-up and rates, catch-up, refinement on crafted splat
// sets, the split step and opacity decay, scene bounds and the background
// colour of a step.
#include "crates/marrel-train/trainer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crates/marrel-train/testing.h"
#include "platform/log/testing.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
namespace mr = marrel::render;
using pt::testing::SharedTestDevice;
using platform::log::Level;

constexpr uint32_t kAll = 0xFFFFFFFFu;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TrainConfig Defaults() {
  auto config = testing::ParsedDefaults();
  EXPECT_TRUE(config.has_value());
  return *config;
}

// Creation is expected to succeed here; the error message is streamed, and so evaluated, only if
// that expectation fails.
SplatTrainer Make(const TrainConfig& c, SceneBounds b = {}, uint64_t seed = 42) {
  auto t = SplatTrainer::create(c, SharedTestDevice(), b, seed);
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return std::move(*t);
}

// Pins the values that creation derives from the options and the seed, first for the defaults and
// then for windows that need clamping.
TEST(TrainerSetUp, DerivedValues) {
  const TrainConfig d = Defaults();
  SplatTrainer t = Make(d);
  EXPECT_DOUBLE_EQ(t.lr_mean_decay, std::pow(1e-2, 1.0 / 30000));
  // The seed fits in its low half, so folding leaves it unchanged.
  EXPECT_EQ(t.noise_seed, 42u);
  EXPECT_EQ(t.config.growth_stop_iter, 15000u);
  // The clamped growth stop of 15000 plus one pruning period of 3000.
  EXPECT_EQ(t.next_fastgs_prune_iter, 18000u);
  EXPECT_TRUE(t.use_ssim);
  EXPECT_FALSE(t.lpips.has_value());
  EXPECT_EQ(t.iter, 0u);
  EXPECT_FALSE(t.optimizer.has_value());
  // The halves are 1 and 2, and 1 xor 2 is 3.
  EXPECT_EQ(Make(d, {}, 0x0000000100000002ull).noise_seed, 3u);

  struct Case {
    uint32_t total, start, stop, every;
    uint32_t want_start, want_stop, want_next;
  };
  // In turn: a stop beyond the run, a start beyond it too, a next pruning step that would
  // overflow, and a run of no steps, where the window collapses to 0 and the decay is 1.
  for (const Case& c : std::vector<Case>{{100, 50, 200, 10, 50, 100, 110},
                                         {100, 300, 200, 10, 100, 100, 110},
                                         {kAll, 0, kAll - 5, 10, 0, kAll - 5, kAll},
                                         {0, 5, 5, 3, 0, 0, 3}}) {
    TrainConfig cfg = d;
    cfg.total_train_iters = c.total;
    cfg.growth_start_iter = c.start;
    cfg.growth_stop_iter = c.stop;
    cfg.fastgs_prune_every = c.every;
    const SplatTrainer t2 = Make(cfg);
    EXPECT_EQ(t2.config.growth_start_iter, c.want_start) << c.total;
    EXPECT_EQ(t2.config.growth_stop_iter, c.want_stop) << c.total;
    EXPECT_EQ(t2.next_fastgs_prune_iter, c.want_next) << c.total;
    if (c.total <= 1) {
      EXPECT_EQ(t2.lr_mean_decay, 1.0);
    }
  }
}

// Each refused option has to be named in the message, so that a user can tell which flag to
// change.
TEST(TrainerSetUp, RefusalsAndWarning) {
  struct Case {
    const char* name;
    void (*edit)(TrainConfig&);
    const char* option;
  };
  const std::vector<Case> cases = {
      {"zero lr", [](TrainConfig& c) { c.lr_mean = 0; }, "--lr-mean"},
      {"two colours", [](TrainConfig& c) { c.background_color = {0, 0}; }, "--background-color"},
      {"NaN noise", [](TrainConfig& c) { c.background_noise_strength = kNaN; },
       "--background-noise-strength"},
  };
  for (const Case& c : cases) {
    TrainConfig cfg = Defaults();
    c.edit(cfg);
    auto t = SplatTrainer::create(cfg, SharedTestDevice(), {}, 42);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_NE(t.error().message().find(c.option), std::string::npos) << t.error().message();
  }
  // LPIPS needs the built-in weights; a build without them refuses.
  TrainConfig cfg = Defaults();
  cfg.lpips_loss_weight = 0.1f;
  // Loading the weights directly tells which outcome to expect, so the test holds on builds with
  // and without them.
  const bool has_weights = lpips::LpipsModel::load(SharedTestDevice()).has_value();
  auto t = SplatTrainer::create(cfg, SharedTestDevice(), {}, 42);
  EXPECT_EQ(t.has_value(), has_weights);
  if (!has_weights) {
    EXPECT_NE(t.error().Report().find("LPIPS weights"), std::string::npos) << t.error().Report();
  }

  // The capture starts after the refusals. Of the two trainers made under it, the first warns and
  // the second has both options set, so exactly one message is expected.
  platform::log::ScopedCapture capture(Level::kWarn);
  cfg = Defaults();
  cfg.visible_adam_catch_up = true;
  Make(cfg);
  cfg.visible_only_adam = true;
  Make(cfg);
  EXPECT_EQ(capture.messages(Level::kWarn),
            std::vector<std::string>{"--visible-adam-catch-up does nothing without --visible-only-adam"});
}

TEST(TrainerRates, ScheduleAndSplits) {
  const TrainConfig d = Defaults();
  struct Case {
    std::array<float, 3> extent;
    float scene_size;
  };
  // The scene size is twice the median extent: the median of (0.5, 4, 1) is 1, and that of (1, 2,
  // 3) is 2.
  for (const Case& c : std::vector<Case>{{{0.5f, 4, 1}, 2}, {{1, 2, 3}, 4}}) {
    SplatTrainer t = Make(d, SceneBounds{{0, 0, 0}, c.extent});
    t.iter = 1;
    StepLrSettings s = t.step_lr_settings();
    EXPECT_DOUBLE_EQ(s.mean_lr, c.scene_size * 2e-5);
    // Step 30001 has exponent 30000, so the full decay to one hundredth has been applied: 2e-5
    // becomes 2e-7 before scaling by the scene.
    t.iter = 30001;
    s = t.step_lr_settings();
    EXPECT_NEAR(s.mean_lr, c.scene_size * 2e-7, 1e-15);
  }
  SplatTrainer t = Make(d);
  t.iter = 1;
  const StepLrSettings s = t.step_lr_settings();
  EXPECT_EQ(s.groups[0].split_0, 3u);
  EXPECT_EQ(s.groups[0].split_1, 7u);
  EXPECT_EQ(s.groups[0].lr_1, static_cast<float>(d.lr_rotation));
  EXPECT_EQ(s.groups[0].lr_2, static_cast<float>(d.lr_scale));
  EXPECT_EQ(s.groups[0].lr_0_decay, static_cast<float>(t.lr_mean_decay));
  EXPECT_EQ(s.groups[1].split_0, 3u);
  EXPECT_EQ(s.groups[1].split_1, kAll);
  // Compared exactly, so the expectation repeats the trainer's order of operations in f32;
  // dividing 0.002 by 10 directly could round differently.
  EXPECT_EQ(s.groups[1].lr_1, (1.0f / 10.0f) * 0.002f);
  EXPECT_EQ(s.groups[1].lr_2, 0.0f);
  EXPECT_EQ(s.groups[2].split_0, kAll);
  EXPECT_EQ(s.groups[2].split_1, kAll);
  EXPECT_EQ(s.groups[2].lr_0, 0.012f);
}

// Splats from rows of (mean, log-scale, raw opacity, one SH value).
struct Row {
  // The default row is one that refinement keeps: at the origin, small, finite and with an opacity
  // of about 0.88.
  std::array<float, 3> mean{0, 0, 0};
  std::array<float, 3> log_scale{-2, -2, -2};
  float raw = 2;
  float sh = 0.5f;
  std::array<float, 4> rot{1, 0, 0, 0};
};

// Lays out each row as centre, rotation, log-scale, the column order that the trainer slices by.
// No minimum scale is set, so tests start without a floor.
mr::Splats Build(const std::vector<Row>& rows) {
  std::vector<float> t, c, o;
  for (const Row& r : rows) {
    t.insert(t.end(), r.mean.begin(), r.mean.end());
    t.insert(t.end(), r.rot.begin(), r.rot.end());
    t.insert(t.end(), r.log_scale.begin(), r.log_scale.end());
    // The one SH value is repeated for the three colour channels, so a NaN there marks the whole
    // row as non-finite.
    c.insert(c.end(), {r.sh, r.sh, r.sh});
    o.push_back(r.raw);
  }
  const uint64_t n = rows.size();
  const pt::Device& dev = SharedTestDevice();
  mr::Splats s;
  s.transforms = pt::Param(Tensor::FromHost(dev, t, {n, 10}), true);
  s.sh_coeffs = pt::Param(Tensor::FromHost(dev, c, {n, 1, 3}), true);
  s.raw_opacities = pt::Param(Tensor::FromHost(dev, o, {n}), true);
  return s;
}

// An optimiser state whose transforms moments are all ones.
AdamState OnesState(uint64_t n) {
  AdamState st;
  const Tensor ones = pt::Full(SharedTestDevice(), {n, 10}, 1.0, pt::DType::kF32);
  // The other two groups stay without moments, which also covers the branch that skips such
  // groups. Ones make a zeroed row easy to tell from an untouched one.
  st.group(ParamGroup::kTransforms).moments = AdamMoments{ones, ones};
  return st;
}

RefineStats Stats(const std::vector<std::array<float, 3>>& rows) {
  std::vector<float> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  // No densify score is attached, so growth falls back to the gradient test unless refine computes
  // a score itself.
  return RefineStats{Tensor::FromHost(SharedTestDevice(), v, {rows.size(), 3}), std::nullopt};
}

// One refinement where four of six splats each fail a different pruning test: opacity, size,
// distance and finiteness.
TEST(Refine, CraftedSet) {
  TrainConfig cfg = Defaults();
  // Decay is off so that opacities change through splitting alone.
  cfg.opac_decay = 0;
  SplatTrainer t = Make(cfg);
  Row sh_nan;
  sh_nan.sh = kNaN;
  Row far;
  far.mean = {200, 0, 0};
  Row huge;
  // A log-scale of 6 is a scale of about 403, which is over the size limit for the default bounds.
  huge.log_scale = {6, -2, -2};
  Row transparent;
  // The sigmoid of -10 is about 0.00005, well below the 1/255 cut-off.
  transparent.raw = -10;
  const std::vector<Row> rows = {Row{}, transparent, huge, far, sh_nan, Row{}};
  t.optimizer = OnesState(rows.size());
  // Column 0 refine weight, 1 visibility, 2 screen extent.
  t.refine_stats = Stats({{0.01f, 3, 0.1f},
                          {0.01f, 3, 0.1f},
                          {0.01f, 3, 0.1f},
                          {0.01f, 3, 0.1f},
                          {0.01f, 3, 0.1f},
                          {0.01f, 2, 0.9f}});
  RefineOutcome out = t.refine(Build(rows), {}, 100);
  EXPECT_EQ(out.num_pruned, 4u);
  EXPECT_EQ(out.num_non_finite, 1u);
  EXPECT_EQ(out.num_pruned_by_score, 0u);
  // Four replacements wanted, but only the two kept splats can be drawn; the
  // oversized one is then already in the set, and growth wants 1 < 4.
  EXPECT_EQ(out.num_split, 2u);
  EXPECT_EQ(out.num_oversized, 0u);
  EXPECT_EQ(out.num_grown, 0u);
  EXPECT_EQ(out.num_splats, 4u);
  EXPECT_EQ(out.splats.num_splats(), 4u);
  EXPECT_FALSE(t.refine_stats.has_value());
  ASSERT_TRUE(t.optimizer.has_value());
  // Two kept rows and two appended children; the moments must grow along with the splats.
  EXPECT_EQ(t.optimizer->group(ParamGroup::kTransforms).moments->moment_1.shape()[0], 4u);
  // Both kept splats were split, so every moment row is zero now.
  for (float v : pt::ReadF32(t.optimizer->group(ParamGroup::kTransforms).moments->moment_2)) {
    ASSERT_EQ(v, 0.0f);
  }
}

// Shows how oversized splits and growth share the room below max_splats, with the oversized ones
// served first.
TEST(Refine, BudgetOversizedAndGrowth) {
  TrainConfig cfg = Defaults();
  cfg.opac_decay = 0;
  cfg.growth_grad_threshold = 0.5f;
  // Five splats, all kept: 0 and 1 oversized, 2, 3 and 4 growth candidates.
  const std::vector<std::array<float, 3>> stats = {
      {0, 1, 0.9f}, {0, 1, 0.9f}, {1, 1, 0.1f}, {1, 1, 0.1f}, {1, 1, 0.1f}};
  struct Case {
    uint32_t max_splats;
    uint32_t iter;
    uint32_t oversized, grown;
  };
  // Growth fraction 0.25 of 3 candidates wants 1.
  for (const Case& c : std::vector<Case>{{100, 100, 2, 1},
                                         {6, 100, 1, 0},
                                         {5, 100, 0, 0},
                                         {100, 20000, 2, 0}}) {
    SplatTrainer t = Make(cfg);
    t.config.max_splats = c.max_splats;
    t.optimizer = OnesState(5);
    t.refine_stats = Stats(stats);
    // The gradients of splats 0 and 1 are 0, so they can enter the split set only by their screen
    // extent.
    RefineOutcome out = t.refine(Build(std::vector<Row>(5)), {}, c.iter);
    EXPECT_EQ(out.num_oversized, c.oversized) << c.max_splats;
    EXPECT_EQ(out.num_grown, c.grown) << c.max_splats;
    EXPECT_EQ(out.num_split, c.oversized + c.grown);
    EXPECT_EQ(out.num_splats, 5 + c.oversized + c.grown);
    EXPECT_EQ(out.num_pruned, 0u);
  }
  // The lower oversized index wins the one free slot: its child B is row 5
  // and lies near splat 0, which sits at x = -1 (splat 1 is at 0).
  SplatTrainer t = Make(cfg);
  t.config.max_splats = 6;
  t.optimizer = OnesState(5);
  t.refine_stats = Stats(stats);
  std::vector<Row> rows(5);
  rows[0].mean = {-1, 0, 0};
  RefineOutcome out = t.refine(Build(rows), {}, 100);
  const std::vector<float> tr = pt::ReadF32(out.splats.transforms.value().tensor());
  // Index 50 is the x of row 5. The child's offset is at most the parent's scale, e^-2 or about
  // 0.135, so a tolerance of 0.2 still tells the two parents apart.
  EXPECT_NEAR(tr[50], -1.0f, 0.2f);
}

TEST(Refine, GrowthArithmetic) {
  struct Case {
    float fraction;
    uint32_t candidates, replaced, picks;
  };
  // 0.25 of 10 is 2.5, which rounds to 3; 2 replacements leave 1 and 5 leave none. Zero candidates
  // and a negative fraction give 0, and a huge product saturates.
  for (const Case& c : std::vector<Case>{{0.25f, 10, 0, 3},
                                         {0.25f, 10, 2, 1},
                                         {0.25f, 10, 5, 0},
                                         {0.5f, 5, 0, 3},
                                         {1.0f, 0, 0, 0},
                                         {-1.0f, 10, 0, 0},
                                         {1e30f, 10, 0, kAll}}) {
    EXPECT_EQ(growth_picks(c.fraction, c.candidates, c.replaced), c.picks)
        << c.fraction << " " << c.candidates << " " << c.replaced;
  }
}

// When every splat is marked, refinement keeps them all and warns; when the statistics or the
// optimiser state is absent, it faults.
TEST(Refine, EveryoneMarkedAndMissingState) {
  TrainConfig cfg = Defaults();
  SplatTrainer t = Make(cfg);
  Row transparent;
  transparent.raw = -10;
  t.optimizer = OnesState(3);
  // Gradient and extent are 0, so nothing is split and the count has to stay at 3.
  t.refine_stats = Stats({{0, 1, 0}, {0, 1, 0}, {0, 1, 0}});
  platform::log::ScopedCapture capture(Level::kWarn);
  RefineOutcome out = t.refine(Build(std::vector<Row>(3, transparent)), {}, 100);
  EXPECT_EQ(capture.messages(Level::kWarn), std::vector<std::string>{"Trying to create empty splat!"});
  EXPECT_EQ(out.num_pruned, 0u);
  EXPECT_EQ(out.num_splats, 3u);
  EXPECT_EQ(t.optimizer->group(ParamGroup::kTransforms).moments->moment_1.shape()[0], 3u);

  SplatTrainer fresh = Make(cfg);
  fresh.optimizer = OnesState(3);
  // The message is checked as well as the type, since an absent optimiser state raises the same
  // exception type.
  try {
    fresh.refine(Build(std::vector<Row>(3)), {}, 100);
    ADD_FAILURE() << "refine without statistics went on";
  } catch (const InternalFault& e) {
    EXPECT_NE(std::string(e.what()).find("Can only refine if refine stats are initialized"),
              std::string::npos);
  }
  // The statistics are present this time, so the fault can only come from the optimiser check that
  // follows.
  fresh.refine_stats = Stats({{0, 1, 0}, {0, 1, 0}, {0, 1, 0}});
  fresh.optimizer.reset();
  EXPECT_THROW(fresh.refine(Build(std::vector<Row>(3)), {}, 100), InternalFault);
}

// Sixteen splats on a grid in front of the default camera.
std::vector<Row> GridRows() {
  std::vector<Row> rows;
  for (int i = 0; i < 16; ++i) {
    Row r;
    // Columns and rows run from -1.2 to 1.2 in steps of 0.8, all at depth 4.
    r.mean = {-1.2f + 0.8f * (i % 4), -1.2f + 0.8f * (i / 4), 4};
    r.log_scale = {-1.5f, -1.5f, -1.5f};
    r.sh = 0.2f + 0.1f * (i % 5);
    rows.push_back(r);
  }
  return rows;
}

// A 32 × 32 view of random colours from the default camera.
ScoringView NoiseView() {
  // The standard fixes the output of mt19937 for a given seed, so the image is the same on each
  // platform.
  std::mt19937 rng(4);
  std::vector<uint32_t> words(32 * 32);
  // The top byte is forced to its full value, leaving the noise to the three lower bytes.
  for (uint32_t& w : words) w = rng() | 0xFF000000u;
  ScoringView view;
  view.camera.fov_x = view.camera.fov_y = 0.9;
  view.gt_packed =
      Tensor::FromHost(SharedTestDevice(), std::span<const uint32_t>(words), {32, 32});
  return view;
}

// Checks that the densify score narrows the growth candidates when a view exists, and that growth
// without views ignores it.
TEST(Refine, DensifyScoreGatesGrowth) {
  TrainConfig cfg = Defaults();
  cfg.fastgs_densify = true;
  cfg.growth_grad_threshold = 0.5f;
  const ScoringView views[] = {NoiseView()};
  struct Case {
    float densify_score;
    bool with_view;
    uint32_t grown;
  };
  // With the score every candidate that passes it is wanted (fraction 1);
  // without a view the plain fraction 0.25 of 16 applies.
  for (const Case& c : std::vector<Case>{{-1, true, 16}, {1e9f, true, 0}, {-1, false, 4}}) {
    SplatTrainer t = Make(cfg);
    t.config.fastgs_densify_score = c.densify_score;
    t.optimizer = OnesState(16);
    // Every splat passes the gradient threshold and counts as seen, so the score and the fraction
    // alone decide how many grow.
    t.refine_stats = Stats(std::vector<std::array<float, 3>>(16, {1, 1, 0}));
    RefineOutcome out = t.refine(Build(GridRows()),
                                 c.with_view ? std::span<const ScoringView>(views)
                                             : std::span<const ScoringView>(),
                                 100);
    EXPECT_EQ(out.num_grown, c.grown) << c.densify_score << " " << c.with_view;
    EXPECT_EQ(out.num_splats, 16 + c.grown);
    EXPECT_FALSE(t.refine_stats.has_value());
  }
}

// Score pruning needs both a due step and at least one view, and the next due step moves only when
// it ran.
TEST(Refine, ScorePruningOpensOnlyWithViews) {
  TrainConfig cfg = Defaults();
  cfg.fastgs_prune = true;
  // Most splats share the error here; only the top of the scores goes.
  cfg.fastgs_prune_score = 0.95f;
  const std::vector<Row> rows = GridRows();
  const ScoringView view = NoiseView();
  // Zero gradient and zero extent rule out growth and oversized splits, so a change in the splat
  // count comes from pruning.
  const std::vector<std::array<float, 3>> stats(16, {0, 1, 0});
  struct Case {
    bool with_view;
    uint32_t iter;
    uint32_t next_prune;
  };
  // The gate opens from the clamped growth stop plus the period (18000).
  for (const Case& c : std::vector<Case>{{true, 20000, 23000}, {false, 20000, 18000},
                                         {true, 17000, 18000}}) {
    SplatTrainer t = Make(cfg);
    t.optimizer = OnesState(16);
    t.refine_stats = Stats(stats);
    const ScoringView views[] = {view};

    RefineOutcome out =
        t.refine(Build(rows), c.with_view ? std::span<const ScoringView>(views)
                                          : std::span<const ScoringView>(), c.iter);
    EXPECT_EQ(t.next_fastgs_prune_iter, c.next_prune) << c.iter;
    if (c.next_prune == 23000) {
      // The exact number depends on the rendered scores, so the test asks only that some splats go
      // and some stay.
      EXPECT_GT(out.num_pruned_by_score, 0u);
      EXPECT_LT(out.num_pruned_by_score, 16u);
    } else {
      EXPECT_EQ(out.num_pruned_by_score, 0u);
    }
    // Splats removed by the score are not replaced.
    EXPECT_EQ(out.num_pruned, out.num_pruned_by_score);
    // A replacement would show up as a split, so zero splits confirm that removals by score are
    // not made up for.
    EXPECT_EQ(out.num_split, 0u);
    EXPECT_EQ(out.num_splats, 16 - out.num_pruned);
  }
}

// The floor is set only before 90% of the run, with cameras present and a positive factor; each
// later case drops one of these conditions.
TEST(Refine, MinimumScaleUntilLateInTraining) {
  TrainConfig cfg = Defaults();
  cfg.total_train_iters = 1000;
  struct Case {
    uint32_t iter;
    float factor;
    bool cameras;
    bool floored;
  };
  for (const Case& c : std::vector<Case>{{100, 0.1f, true, true},
                                         {899, 0.1f, true, true},
                                         {900, 0.1f, true, false},
                                         {100, 0.0f, true, false},
                                         {100, 0.1f, false, false}}) {
    SplatTrainer t = Make(cfg);
    t.config.min_scale_factor = c.factor;
    if (c.cameras) t.min_scale_cameras = {FloorCamera{0, 0, -5, 100}};
    t.optimizer = OnesState(3);
    t.refine_stats = Stats({{0, 1, 0}, {0, 1, 0}, {0, 1, 0}});
    RefineOutcome out = t.refine(Build(std::vector<Row>(3)), {}, c.iter);
    EXPECT_EQ(out.splats.min_scale.has_value(), c.floored) << c.iter << " " << c.factor;
    if (c.floored) {
      // The floor must have a row for each splat of the refined set.
      EXPECT_EQ(out.splats.min_scale->shape()[0], out.num_splats);
    }
  }
}

// Seven of the twelve weights can be drawn. The sizes cover partly filled, exactly filled and
// over-asked samples.
TEST(WeightedSample, RepeatsAndSkipsUndrawableWeights) {
  const std::vector<float> w = {1, 0, kNaN, 5, -1, std::numeric_limits<float>::infinity(),
                                2, 3, 0.5f, 4, 0, 7};
  for (uint32_t k : {1u, 3u, 6u, 7u, 20u}) {
    // Two generators with the same seed must give the same sample, order included.
    auto a = platform::random::ChaCha12Rng::FromSeed(9);
    auto b = platform::random::ChaCha12Rng::FromSeed(9);
    const std::vector<uint32_t> x = weighted_sample(w, k, a);
    EXPECT_EQ(x, weighted_sample(w, k, b));
    EXPECT_EQ(x.size(), std::min<size_t>(k, 7));
    std::vector<uint32_t> sorted = x;
    std::sort(sorted.begin(), sorted.end());
    // Once sorted, equal indices would be neighbours, so unique finding none proves the sample has
    // no repeats.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (uint32_t i : x) EXPECT_TRUE(std::isfinite(w[i]) && w[i] > 0) << i;
  }
  // Heavier weights are drawn more often.
  auto rng = platform::random::ChaCha12Rng::FromSeed(3);
  int heavy = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    if (weighted_sample(std::vector<float>{1, 9}, 1, rng)[0] == 1) ++heavy;
  }
  // Index 1 holds nine tenths of the weight. Over 2000 trials the standard deviation is about
  // 0.007, so the tolerance spans more than four of them.
  EXPECT_NEAR(heavy / 2000.0, 0.9, 0.03);
}

// Checks scales, offsets, opacities, row placement and moments of a split against numbers worked
// out by hand.
TEST(SplitSplats, WorkedExampleAndRowOrder) {
  TrainConfig cfg = Defaults();
  cfg.opac_decay = 0;
  // With the screen limit at 0 the fixed shrink of 0.7071 on the longest axis applies, and the
  // extents go unused.
  cfg.split_at_screen_size = 0;
  SplatTrainer t = Make(cfg);
  Row big;
  big.log_scale = {std::log(2.0f), 0, std::log(0.5f)};
  big.raw = 0;
  Row opaque = big;
  opaque.raw = std::log(0.9f / 0.1f);
  opaque.mean = {5, 5, 5};
  // The two children differ here: A keeps the stored (2, 0, 0, 0), while B gets the normalised (1,
  // 0, 0, 0).
  opaque.rot = {2, 0, 0, 0};  // not of unit length
  const std::vector<Row> rows = {Row{}, big, Row{}, opaque};
  const Tensor extent = Tensor::Zeros(SharedTestDevice(), {4}, pt::DType::kF32);
  mr::Splats out = split_splats(t, SharedTestDevice(), OnesState(4), Build(rows), {1, 3}, extent,
                                10);
  ASSERT_EQ(out.num_splats(), 6u);
  const std::vector<float> tr = pt::ReadF32(out.transforms.value().tensor());
  const std::vector<float> op = pt::ReadF32(out.raw_opacities.value().tensor());
  const std::vector<float> sh = pt::ReadF32(out.sh_coeffs.value().tensor());
  // Parent scales (2, 1, 0.5) shrink by (0.7071, 0.927, 0.982). The offsets are the scale times
  // sqrt(1 - f²), so for the middle axis sqrt(1 - 0.859) = 0.376.
  const float scales[3] = {1.414f, 0.927f, 0.491f}, offsets[3] = {1.414f, 0.376f, 0.095f};
  auto sig = [](float x) { return 1 / (1 + std::exp(-x)); };
  struct Child {
    size_t row;
    float sign;
    std::array<float, 3> centre;
    std::array<float, 4> rot;
    float alpha;
  };
  // Parents 1 and 3 keep their rows for child A at minus the offset; their B children follow in
  // rows 4 and 5 at plus the offset. Opacity 0.5 becomes 0.3875 and 0.9 becomes 0.8037.
  for (const Child& c : std::vector<Child>{{1, -1, {0, 0, 0}, {1, 0, 0, 0}, 0.3875f},
                                           {4, 1, {0, 0, 0}, {1, 0, 0, 0}, 0.3875f},
                                           {3, -1, {5, 5, 5}, {2, 0, 0, 0}, 0.8037f},
                                           {5, 1, {5, 5, 5}, {1, 0, 0, 0}, 0.8037f}}) {
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(tr[10 * c.row + a], c.centre[a] + c.sign * offsets[a], 1e-3f) << c.row;
      EXPECT_NEAR(std::exp(tr[10 * c.row + 7 + a]), scales[a], 1e-3f) << c.row;
    }
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(tr[10 * c.row + 3 + k], c.rot[k]) << c.row;
    EXPECT_NEAR(sig(op[c.row]), c.alpha, 1e-4f) << c.row;
    EXPECT_EQ(sh[3 * c.row], 0.5f);
  }
  // Untouched rows keep their values.
  EXPECT_EQ(std::vector<float>(tr.begin(), tr.begin() + 10),
            (std::vector<float>{0, 0, 0, 1, 0, 0, 0, -2, -2, -2}));
  // Zero moments for both children, ones elsewhere.
  const std::vector<float> m = pt::ReadF32(t.optimizer->group(ParamGroup::kTransforms).moments->moment_1);
  ASSERT_EQ(m.size(), 60u);
  for (size_t row = 0; row < 6; ++row) {
    // Rows 0 and 2 were not split; the rest are children and start again from zero.
    const float want = (row == 0 || row == 2) ? 1.0f : 0.0f;
    EXPECT_EQ(m[10 * row], want) << row;
  }
}

TEST(SplitSplats, ScreenSizeShrink) {
  TrainConfig cfg = Defaults();
  cfg.opac_decay = 0;
  cfg.split_at_screen_size = 0.5f;
  SplatTrainer t = Make(cfg);
  Row big;
  big.log_scale = {std::log(2.0f), 0, std::log(0.5f)};
  const Tensor extent = Tensor::FromHost(SharedTestDevice(), std::vector<float>{2.0f, 0.6f}, {2});
  mr::Splats out =
      split_splats(t, SharedTestDevice(), AdamState{}, Build({big, big}), {0, 1}, extent, 10);
  const std::vector<float> tr = pt::ReadF32(out.transforms.value().tensor());
  // An extent of 2 against a limit of 0.5 shrinks the longest scale from 2 to 0.5.
  EXPECT_NEAR(std::exp(tr[7]), 0.5f, 1e-5f);     // t = 0.25
  // 0.5 / 0.6 is 0.833, above the cap of 0.7071, so the scale becomes 1.4142.
  EXPECT_NEAR(std::exp(tr[17]), 1.4142f, 1e-4f);  // t = 1/√2
}

TEST(OpacityDecay, ProgressAndTheOpaqueClamp) {
  TrainConfig cfg = Defaults();
  cfg.total_train_iters = 1000;
  SplatTrainer t = Make(cfg);
  Row half;
  half.raw = 0;
  Row opaque;
  // In f32 the sigmoid of 20 rounds to 1, whose raw opacity would be infinite without the upper
  // clamp.
  opaque.raw = 20;
  Row faint;
  faint.raw = std::log(0.001f / 0.999f);
  struct Case {
    uint32_t iter;
    std::array<float, 3> alpha;  // half, opaque, faint
  };
  // Halfway through the run 0.002 is subtracted, which takes the faint splat below 0 and onto the
  // lower clamp. At step 1000 and beyond the decay is 0.
  for (const Case& c : std::vector<Case>{{500, {0.498f, 0.998f, 1e-12f}},
                                         {1000, {0.5f, kLargestBelowOne, 0.001f}},
                                         {5000, {0.5f, kLargestBelowOne, 0.001f}}}) {
    const Tensor extent = Tensor::Zeros(SharedTestDevice(), {3}, pt::DType::kF32);
    mr::Splats out = split_splats(t, SharedTestDevice(), AdamState{}, Build({half, opaque, faint}),
                                  {}, extent, c.iter);
    // The split set is empty, yet the optimiser state still has to be handed back.
    ASSERT_TRUE(t.optimizer.has_value());
    const std::vector<float> raw = pt::ReadF32(out.raw_opacities.value().tensor());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(std::isfinite(raw[i])) << c.iter << " " << i;
      const float alpha = 1 / (1 + std::exp(-raw[i]));
      // The tolerance is relative, so that the case of 1e-12 is not passed by any small number.
      EXPECT_NEAR(alpha, c.alpha[i], c.alpha[i] * 1e-3f) << c.iter << " " << i;
    }
  }
}

TEST(RotateByQuaternion, MatchesTheMatrix) {
  const pt::Device& d = SharedTestDevice();
  const float h = std::sqrt(0.5f);
  // A quarter turn about z, and the same quaternion doubled (scales by 4).
  const Tensor q = Tensor::FromHost(d, std::vector<float>{h, 0, 0, h, 2 * h, 0, 0, 2 * h}, {2, 4});
  const Tensor v = Tensor::FromHost(d, std::vector<float>{1, 0, 3, 1, 0, 3}, {2, 3});
  const std::vector<float> r = pt::ReadF32(rotate_by_quaternion(q, v));
  // The turn takes (1, 0, 3) to (0, 1, 3). Doubling the quaternion makes its squared length 4,
  // giving (0, 4, 12).
  const std::vector<float> want = {0, 1, 3, 0, 4, 12};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r[i], want[i], 1e-5f) << i;
}

// Checks the range of the colours and how many random numbers each call uses, as extra draws would
// shift whatever the run draws later.
TEST(BackgroundNoise, DrawsAndClamps) {
  struct Case {
    std::array<float, 3> base;
    float s;
    int draws;
    float lo, hi;
  };
  // A strength of 0 or below draws nothing, and the out-of-range and NaN channels are clamped all
  // the same.
  for (const Case& c : std::vector<Case>{{{0.2f, 0.5f, 0.7f}, 0, 0, 0, 1},
                                         {{1.5f, -1, kNaN}, 0, 0, 0, 1},
                                         {{0, 0, 0}, 0.1f, 3, 0, 0.1f},
                                         {{1, 1, 1}, 0.3f, 3, 0.7f, 1},
                                         {{0.5f, 0.5f, 0.5f}, -1, 0, 0.5f, 0.5f}}) {
    auto rng = platform::random::ChaCha12Rng::FromSeed(5);
    auto reference = platform::random::ChaCha12Rng::FromSeed(5);
    for (int trial = 0; trial < 50; ++trial) {
      const std::array<float, 3> col = noisy_background_color(c.base, c.s, rng);
      // The reference generator is advanced by the expected draws alone, so equal next values at
      // the end show that the function used exactly that many.
      for (int k = 0; k < c.draws; ++k) reference.NextU32();
      for (float v : col) {
        EXPECT_GE(v, c.lo);
        EXPECT_LE(v, c.hi);
        // The noise interval is half open, so from a base of 0 the upper end itself must not be
        // reached.
        if (c.hi == 0.1f) {
          EXPECT_LT(v, 0.1f);
        }
      }
    }
    EXPECT_EQ(rng.NextU32(), reference.NextU32()) << c.s;
  }
  auto rng = platform::random::ChaCha12Rng::FromSeed(5);
  const std::array<float, 3> col = noisy_background_color({1.5f, -1, 0.25f}, 0, rng);
  EXPECT_EQ(col, (std::array<float, 3>{1, 0, 0.25f}));
}

TEST(SplatMeans, BoundsOfTheCentres) {
  std::vector<Row> rows(10);
  // One axis is entirely NaN, and the expected extent is then 1 on all three axes, not just on the
  // bad one.
  for (int i = 0; i < 10; ++i) rows[i].mean = {float(i), kNaN, 1};
  const SceneBounds nan_axis = splat_means(Build(rows), 0.8f);
  EXPECT_EQ(nan_axis.extent, (std::array<float, 3>{1, 1, 1}));
  for (int i = 0; i < 10; ++i) rows[i].mean = {float(i), 2 * float(i), 1};
  const SceneBounds b = splat_means(Build(rows), 0.8f);
  // The x centres run from 0 to 9, giving centre 4.5 and half-width 4.5. The y axis is twice that,
  // and the constant z axis has extent 0.
  EXPECT_EQ(b.centre, (std::array<float, 3>{4.5f, 9, 1}));
  EXPECT_EQ(b.extent, (std::array<float, 3>{4.5f, 9, 0}));
}

// Covers both early returns: no optimiser at all, then one without a pending last step.
TEST(CatchUp, NothingPending) {
  SplatTrainer t = Make(Defaults());
  mr::Splats s = Build({Row{}, Row{}});
  const pt::ParamId id = s.transforms.id();
  const Tensor before = s.transforms.value().tensor();
  mr::Splats same = t.catch_up(s);
  // The same parameter id shows that the parameter came back itself, not a new one holding equal
  // values.
  EXPECT_EQ(same.transforms.id(), id);
  EXPECT_EQ(pt::ReadF32(same.transforms.value().tensor()), pt::ReadF32(before));
  t.optimizer = OnesState(2);
  same = t.catch_up(s);
  EXPECT_EQ(pt::ReadF32(same.transforms.value().tensor()), pt::ReadF32(before));
}

}  // namespace
}  // namespace marrel::train
