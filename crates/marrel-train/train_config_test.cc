/*
 * Takes typed arguments through to a finished TrainConfig and checks the defaults, the values let
 * through, the messages of refused ones and the field named when a value is missing. Three of the
 * tests use ParseTrain, which joins parsing and conversion; the last runs the two stages itself
 * because it changes the parse result in between. Each parse registers the options on a new
 * command, so the tests share no state.
 */
#include "crates/marrel-train/train_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace marrel::train {
namespace {

using ::testing::HasSubstr;

// Errors of either stage come back as their bare message, so a test need not know whether the
// parser or FromParsedOptions refused the input. The error kind is dropped on the way.
std::expected<TrainConfig, std::string> ParseTrain(std::vector<std::string> args) {
  platform::cli::Command command("train");
  TrainConfig::RegisterOptions(command);
  // Parse expects the program name in front. The arguments are taken by value, so the insertion
  // leaves the caller's list alone.
  args.insert(args.begin(), "train");
  auto matches = command.Parse(args);
  if (!matches) return std::unexpected(matches.error().message);
  auto config = TrainConfig::FromParsedOptions(*matches);
  if (!config) return std::unexpected(config.error().message);
  return *config;
}

// With nothing typed, the values come from the default texts. Exact comparison works because text
// and literal round to the same number, provided the literal has the field's type: 0.1f for a
// float field, 2e-5 for a double one.
TEST(TrainConfigTest, Defaults) {
  auto c = ParseTrain({});
  // Must be an ASSERT, since the checks below dereference the result.
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->total_train_iters, 30000u);
  EXPECT_EQ(c->render_mode, std::nullopt);
  EXPECT_EQ(c->lr_mean, 2e-5);
  EXPECT_EQ(c->lr_mean_end, 2e-7);
  EXPECT_EQ(c->mean_noise_weight, 50.0f);
  EXPECT_FALSE(c->visible_only_adam);
  EXPECT_FALSE(c->visible_adam_catch_up);
  EXPECT_EQ(c->lr_coeffs_dc, 0.002);
  EXPECT_EQ(c->lr_coeffs_sh_scale, 10.0f);
  EXPECT_EQ(c->lr_opac, 0.012);
  EXPECT_EQ(c->lr_scale, 0.005);
  // Holds because both defaults are 2e-3. The options are independent, so changing one default
  // alone fails here.
  EXPECT_EQ(c->lr_rotation, c->lr_coeffs_dc);
  EXPECT_EQ(c->max_splats, 10000000u);
  EXPECT_EQ(c->refine_every, 200u);
  EXPECT_EQ(c->growth_grad_threshold, 0.0025f);
  EXPECT_EQ(c->growth_select_fraction, 0.25f);
  EXPECT_FALSE(c->fastgs_densify);
  EXPECT_FALSE(c->fastgs_prune);
  EXPECT_EQ(c->fastgs_views, 10u);
  EXPECT_EQ(c->fastgs_loss_threshold, 0.1f);
  EXPECT_EQ(c->fastgs_densify_score, 5.0f);
  EXPECT_EQ(c->fastgs_growth_fraction, 1.0f);
  EXPECT_EQ(c->fastgs_prune_score, 0.9f);
  EXPECT_EQ(c->fastgs_prune_every, 3000u);
  EXPECT_EQ(c->growth_start_iter, 0u);
  EXPECT_EQ(c->growth_stop_iter, 15000u);
  EXPECT_EQ(c->split_at_screen_size, 0.5f);
  EXPECT_EQ(c->ssim_weight, 0.2f);
  EXPECT_EQ(c->opac_decay, 0.004f);
  EXPECT_EQ(c->min_scale_factor, 0.1f);
  EXPECT_EQ(c->match_alpha_weight, 0.1f);
  EXPECT_EQ(c->lpips_loss_weight, 0.0f);
  EXPECT_EQ(c->background_color, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(c->background_noise_strength, 0.1f);
  EXPECT_EQ(c->lod_levels, 0u);
  EXPECT_EQ(c->lod_refine_steps, 5000u);
  EXPECT_EQ(c->lod_decimation_keep, 50u);
  EXPECT_EQ(c->lod_image_scale, 50u);
  EXPECT_EQ(c->random_init_scene_scale, std::nullopt);
}

// Includes combinations that are stored as typed: growth starting after its stop, catch-up without
// visible-only Adam, and LOD percentages of 150 and 0.
TEST(TrainConfigTest, AcceptedValues) {
  auto c = ParseTrain({"--total-train-iters", "1", "--render-mode", "mip", "--lr-mean", "1e-4",
                       "--ssim-weight", "0.3", "--background-color", "1,0,0", "--background-color",
                       "0", "1", "0", "--visible-adam-catch-up", "--growth-start-iter", "20000",
                       "--growth-stop-iter", "100", "--lod-decimation-keep", "150",
                       "--lod-image-scale", "0", "--random-init-scene-scale", "2.5"});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->total_train_iters, 1u);
  EXPECT_EQ(c->render_mode, SplatRenderMode::kMip);
  EXPECT_EQ(c->lr_mean, 1e-4);
  EXPECT_EQ(c->ssim_weight, 0.3f);
  // The comma form and the three-argument form are both split into values, and the second use
  // appends to the first.
  EXPECT_EQ(c->background_color, (std::vector<float>{1, 0, 0, 0, 1, 0}));
  EXPECT_TRUE(c->visible_adam_catch_up);
  EXPECT_FALSE(c->visible_only_adam);
  EXPECT_EQ(c->growth_start_iter, 20000u);
  EXPECT_EQ(c->growth_stop_iter, 100u);
  EXPECT_EQ(c->lod_decimation_keep, 150u);
  EXPECT_EQ(c->lod_image_scale, 0u);
  EXPECT_EQ(c->random_init_scene_scale, 2.5f);
}

TEST(TrainConfigTest, RefusedValues) {
  struct Case {
    std::vector<std::string> args;
    // A piece of the expected message, matched as a substring.
    std::string reason;
  };
  // Most cases fail on a single value while parsing. The --lod-levels 858993 case is different:
  // each number is legal alone, and the total is refused in FromParsedOptions.
  const std::vector<Case> cases = {
      {{"--total-train-iters", "4294967296"}, "4294967296 is outside the range 1 to 4294967295"},
      {{"--total-train-iters", "-1"}, "-1 is outside the range 1 to 4294967295"},
      {{"--total-train-iters", "0"}, "0 is outside the range 1 to 4294967295"},
      {{"--lr-mean", "nan"}, "invalid value 'nan' for '--lr-mean LR_MEAN': NaN is not a number"},
      {{"--opac-decay", "-NaN"}, "for '--opac-decay OPAC_DECAY': NaN is not a number"},
      {{"--background-color", "0,nan,0"}, "NaN is not a number"},
      {{"--random-init-scene-scale", "0"}, "0 is not a positive finite number"},
      {{"--random-init-scene-scale", "-2"}, "-2 is not a positive finite number"},
      {{"--random-init-scene-scale", "inf"}, "inf is not a positive finite number"},
      {{"--lod-levels", "858993", "--lod-refine-steps", "5000"},
       "--lod-levels 858993 of --lod-refine-steps 5000 after --total-train-iters 30000 make "
       "4294995000 steps, more than the 4294967295 a run can count"},
      {{"--render-mode", "Mip"}, "possible values are default, mip"},
      {{"--background-color", "1,0"}, "3 values are needed, got 2"},
      {{"--refine-every", "0"}, "0 is outside the range 1 to 4294967295"},
      {{"--fastgs-views", "0"}, "0 is outside the range 1 to 4294967295"},
      {{"--fastgs-prune-every", "0"}, "0 is outside the range 1 to 4294967295"},
      {{"--lod-levels", "-1"}, "-1 is outside the range 0 to 4294967295"},
      {{"--lr-mean", "0x1p3"}, "invalid float literal"},
      {{"--fastgs-prune=true"}, "takes no value"},
  };
  for (const auto& c : cases) {
    // Names the option in a failure, as the cases share the same assertions.
    SCOPED_TRACE(c.args[0]);
    auto config = ParseTrain(c.args);
    // An accepted value ends the whole test here, because error() may not be read then; a wrong
    // message below lets the loop go on.
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error(), HasSubstr(c.reason));
  }
}

TEST(TrainConfigTest, AMissingValueNamesTheFirstFieldInDeclaredOrder) {
  // A parse result made without these definitions.
  platform::cli::Command command("bare");
  TrainConfig::RegisterOptions(command);
  std::vector<std::string> argv = {"bare"};
  auto matches = command.Parse(argv);
  ASSERT_TRUE(matches.has_value());
  // Removes the value that the default had supplied, so the conversion finds this field missing
  // although the parse succeeded.
  matches->Take<uint32_t>("total_train_iters");
  auto config = TrainConfig::FromParsedOptions(*matches);
  ASSERT_FALSE(config.has_value());
  // The message carries the id with underscores, not the hyphenated option name.
  EXPECT_EQ(config.error().message,
            "the following required argument was not provided: total_train_iters");
}

}  // namespace
}  // namespace marrel::train
