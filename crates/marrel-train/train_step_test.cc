// The settings of one training step, a few rendered steps with their
// optimiser modes, and the decimation order of the level-of-detail stage.
#include "crates/marrel-train/train_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "crates/marrel-dataset/testing.h"
#include "crates/marrel-train/lod.h"
#include "crates/marrel-train/testing.h"
#include "crates/marrel-vfs/testing.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/testing.h"

namespace marrel::train {
namespace {

namespace pt = platform::tensor;
namespace mr = marrel::render;
using dataset::AlphaMode;
using pt::testing::SharedTestDevice;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each row gives the options and view of a step beside the settings wanted. SSIM counts as on when
// its weight is above 0, so only the second row takes that branch.
TEST(StepLossConfigTest, FollowsOptionsAndView) {
  struct Case {
    const char* name;
    float ssim_weight;
    std::array<float, 3> background;
    bool has_alpha;
    AlphaMode mode;
    float match_alpha;
    float want_l1, want_ssim;
    bool composite, mask;
    float want_alpha;
  };
  // The grey and black rows with alpha differ only in the background, which isolates the
  // compositing rule. The masked row without alpha shows that the mask still follows the mode.
  const std::vector<Case> cases = {
      {"no ssim", 0, {0.5f, 0.5f, 0.5f}, false, AlphaMode::kTransparent, 0.1f, 1, 0, false, false, 0},
      {"ssim 0.2", 0.2f, {0, 0, 0}, false, AlphaMode::kTransparent, 0, 0.8f, -0.2f, false, false, 0},
      {"alpha, grey background", 0, {0.5f, 0.5f, 0.5f}, true, AlphaMode::kTransparent, 0.1f, 1, 0,
       true, false, 0.1f},
      {"alpha, black background", 0, {0, 0, 0}, true, AlphaMode::kTransparent, 0.1f, 1, 0, false,
       false, 0.1f},
      {"masked", 0, {1, 1, 1}, true, AlphaMode::kMasked, 0.1f, 1, 0, true, true, 0},
      {"masked without alpha", 0, {1, 1, 1}, false, AlphaMode::kMasked, 0.1f, 1, 0, false, true, 0},
      {"alpha weight 0", 0, {1, 0, 0}, true, AlphaMode::kTransparent, 0, 1, 0, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const loss::ImageLossConfig got = step_loss_config(
        c.ssim_weight, c.ssim_weight > 0, c.background, c.has_alpha, c.mode, c.match_alpha);
    EXPECT_FLOAT_EQ(got.l1_weight, c.want_l1);
    EXPECT_FLOAT_EQ(got.ssim_weight, c.want_ssim);
    EXPECT_EQ(got.composite_bg.has_value(), c.composite);
    // The check above does not stop the test on failure, so this guard keeps an empty optional
    // from being read.
    if (got.composite_bg) {
      EXPECT_EQ(*got.composite_bg, c.background);
    }
    EXPECT_EQ(got.mask, c.mask);
    EXPECT_FLOAT_EQ(got.alpha_weight, c.want_alpha);
  }
}

TEST(DecimationTest, TargetsAndKeepOrder) {
  struct Target {
    uint32_t count, keep, want;
  };
  // The keep value is a percentage and the result is cut down to a whole number, but is at least
  // 1: 3 at 50 % is 1.5 and gives 1, 50 at 1 % is 0.5 and still gives 1. Even no splats, or a
  // share of 0, gives 1.
  for (const Target& t : std::vector<Target>{{3, 50, 1}, {50, 1, 1}, {10, 100, 10}, {0, 50, 1},
                                             {1000, 33, 330}, {7, 0, 1}}) {
    EXPECT_EQ(decimation_target(t.count, t.keep), t.want) << t.count << " " << t.keep;
  }
  // Index 0 and index 6 share the score 1 with the NaN between them, and the two 3s sit side by
  // side, so ties are tried both with and without a NaN in the way.
  const std::vector<float> scores = {1, -kInf, 3, 3, kNaN, 2, 1};
  std::vector<uint32_t> order;
  for (const auto& [index, score] : keep_order(scores)) order.push_back(index);
  // Ties keep their order; a NaN is neither above nor below its neighbours,
  // so it stays between the runs it separates.
  ASSERT_EQ(order.size(), scores.size());
  EXPECT_EQ(order[0], 2u);
  EXPECT_EQ(order[1], 3u);
  EXPECT_LT(std::find(order.begin(), order.end(), 0u), std::find(order.begin(), order.end(), 6u));
  // With no NaN in the list the order is fully determined, so −∞ must come last.
  EXPECT_EQ(keep_order(std::vector<float>{1, 2, 3, -kInf}).back().first, 3u);
  const std::vector<float> diag = [] {
    std::vector<float> a(36, 0.0f);
    const float d[6] = {2, 3, 0.5f, 4, 1.5f, 0.25f};
    // Step 7 walks the diagonal of a row-major 6 × 6 matrix, since 6 · i + i = 7 · i. The log
    // determinant is then the log of the product of the entries, here log 4.5.
    for (int i = 0; i < 6; ++i) a[7 * i] = d[i];
    return a;
  }();
  EXPECT_NEAR(pup_log_det(std::span<const float, 36>(diag.data(), 36)),
              std::log(2.0f * 3 * 0.5f * 4 * 1.5f * 0.25f), 1e-5);
}

TrainConfig Defaults() {
  auto config = testing::ParsedDefaults();
  EXPECT_TRUE(config.has_value());
  return *config;
}

// Splats in front of a camera at the origin looking down +z, a fifth of
// them behind it (never visible).
mr::Splats FrontSplats(uint32_t n) {
  // The fixed seed gives the same splats on every call, so the tests can rely on which of them lie
  // in view.
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> xy(-1, 1), z(3, 5), c(0, 1);
  std::vector<float> means, rotations, scales, coeffs, opacities;
  for (uint32_t i = 0; i < n; ++i) {
    // Indices 4, 9, 14 and so on go behind the camera. SensitivityTest uses the same remainder to
    // tell which splats must score −∞.
    means.insert(means.end(), {xy(rng), xy(rng), i % 5 == 4 ? -4.0f : z(rng)});
    rotations.insert(rotations.end(), {1, 0, 0, 0});
    scales.insert(scales.end(), {-2.5f, -2.5f, -2.5f});
    coeffs.insert(coeffs.end(), {c(rng), c(rng), c(rng)});
    opacities.push_back(0.5f);
  }
  return *mr::Splats::from_raw(means, rotations, scales, coeffs, opacities,
                               mr::SplatRenderMode::Default, SharedTestDevice());
}

dataset::SceneBatch Batch(uint32_t w, uint32_t h) {
  dataset::SceneBatch b;
  b.camera.fov_x = b.camera.fov_y = 0.9;
  b.width = w;
  b.height = h;
  std::vector<uint32_t> words(w * h);
  // The product wraps modulo 2³², and the shift by 8 leaves its top byte clear, so the 0xFF put
  // there is not disturbed. Pixel 1 becomes 0xFF9E3779. The pattern varies from pixel to pixel
  // without a random generator.
  for (uint32_t i = 0; i < words.size(); ++i) words[i] = 0xFF000000u | (i * 2654435761u >> 8);
  b.packed_image = std::make_shared<const std::vector<uint32_t>>(std::move(words));
  return b;
}

// Runs four steps through the trainer with visible-only Adam, which leaves a last-step record
// pending, and then checks that the trainer's flush uses it up.
TEST(TrainStepTest, FirstStepAndVisibleOnlyCatchUp) {
  TrainConfig config = Defaults();
  config.total_train_iters = 100;
  config.visible_only_adam = true;
  config.visible_adam_catch_up = true;
  const SceneBounds bounds{{0, 0, 4}, {1, 2, 3}};
  auto trainer = SplatTrainer::create(config, SharedTestDevice(), bounds, 42);
  ASSERT_TRUE(trainer.has_value());
  mr::Splats splats = FrontSplats(40).with_sh_degree(2);
  const dataset::SceneBatch batch = Batch(24, 16);
  TrainStepOutput out = train_step(*trainer, splats, batch, SharedTestDevice());
  // The first step records the splats' degree; later steps keep it.
  EXPECT_EQ(trainer->sh_degree, 2u);
  // The first step's means rate has no decay yet: base⁰ = 1.
  EXPECT_DOUBLE_EQ(out.mean_lr, config.lr_mean * 2.0 * 2.0);
  EXPECT_EQ(trainer->iter, 1u);
  EXPECT_GT(out.num_visible, 0u);
  // Eight of the 40 splats lie behind the camera, so the count must stay below 40; the exact
  // number is left open.
  EXPECT_LT(out.num_visible, 40u);
  for (int s = 0; s < 3; ++s) {
    // Each step takes over the splats the previous one returned, while the trainer carries the
    // counter and the optimiser state between them.
    out = train_step(*trainer, std::move(out.splats), batch, SharedTestDevice());
  }
  EXPECT_EQ(trainer->sh_degree, 2u);
  ASSERT_TRUE(trainer->optimizer.has_value());
  ASSERT_TRUE(trainer->optimizer->pending_last_step.has_value());
  // The flush takes the pending record and makes every splat current; a
  // second flush changes nothing.
  mr::Splats flushed = trainer->catch_up(out.splats);
  // Read before the second flush so that it can be compared exactly: with no record pending there
  // is no update left to apply.
  const std::vector<float> current = pt::ReadF32(flushed.transforms.value().tensor());
  EXPECT_FALSE(trainer->optimizer->pending_last_step.has_value());
  EXPECT_EQ(pt::ReadF32(trainer->catch_up(flushed).transforms.value().tensor()), current);
  for (size_t i = 0; i < current.size(); ++i) ASSERT_TRUE(std::isfinite(current[i])) << i;
}

// Splats out of every view get a zero matrix and score −∞; splats seen from
// enough places (one view adds a matrix of rank 1) score finite values. An
// unreadable picture ends the scoring.
TEST(SensitivityTest, UnseenSplatsScoreLowest) {
  vfs::testing::TempDir dir;
  dataset::testing::WritePicture(dir / "v.png", "x.png", 24, 16, 3,
                                 [](int x, int y, int c) { return uint8_t((x * 9 + y * 5 + c * 70) % 256); });
  // The file exists but holds text, so the failure has to come from reading the picture and not
  // from a missing path.
  vfs::testing::WriteFile(dir / "bad.png", "not a picture");
  auto fs_view = vfs::MarrelVfs::FromSource(dir.path());
  ASSERT_TRUE(fs_view.has_value());
  auto view = [&](const char* name, float shift = 0) {
    dataset::SceneView v;
    v.image.path = name;
    v.image.vfs = *fs_view;
    v.image.width = 24;
    v.image.height = 16;
    v.image.max_resolution = 1920;
    v.camera.fov_x = v.camera.fov_y = 0.9;
    // The camera moves along a curve and not a straight line, which gives the views more varied
    // directions. The shift runs from −0.75 to 0.6 over the ten views.
    v.camera.position = {shift, 0.5f * std::sin(3 * shift), 0.3f * shift};
    return v;
  };
  const mr::Splats splats = FrontSplats(20);
  std::vector<dataset::SceneView> views;
  // One view adds rank 1 and the matrix is 6 × 6, so at least six views are needed for a finite
  // score; ten leave some margin.
  for (int k = 0; k < 10; ++k) views.push_back(view("v.png", 0.15f * (k - 5)));
  auto scores = sensitivity_scores(splats, dataset::Scene(views), SharedTestDevice());
  ASSERT_TRUE(scores.has_value()) << scores.error().message();
  ASSERT_EQ(scores->size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ((*scores)[i], -kInf) << i;
    } else {
      EXPECT_GT((*scores)[i], -kInf) << i;
    }
  }
  const auto order = keep_order(*scores);
  // Four splats tie at −∞, so the check asks only that the last one belongs to that group.
  EXPECT_EQ(order.back().first % 5, 4u);
  auto bad = sensitivity_scores(splats, dataset::Scene({view("bad.png")}), SharedTestDevice());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Failed to load image for PUP scoring");
  EXPECT_EQ(select_splats(splats, std::vector<uint32_t>{3, 1}).num_splats(), 2u);
}

}  // namespace
}  // namespace marrel::train
