/*
 * Checks the dataset options from argument text to filled structs, using a real command rather
 * than calling the parsers directly. ParseDataset registers both option groups, parses, and
 * flattens either kind of failure into its message, so the tests compare plain values or strings.
 * One test covers the defaults, one the accepted spellings and range ends, and one the refused
 * values with their reasons.
 */
#include "crates/marrel-dataset/load_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace marrel::dataset {
namespace {

using ::testing::HasSubstr;

struct Parsed {
  uint32_t sh_degree = 0;
  LoadDatasetConfig load;
};

std::expected<Parsed, std::string> ParseDataset(std::vector<std::string> args) {
  platform::cli::Command command("dataset");
  ModelConfig::RegisterOptions(command);
  LoadDatasetConfig::RegisterOptions(command);
  // The parser expects the command's own name as the first argument, as in argv, so the tests pass
  // only the options.
  args.insert(args.begin(), "dataset");
  auto matches = command.Parse(args);
  if (!matches) return std::unexpected(matches.error().message);
  Parsed out;
  // Ids use underscores while the typed options use hyphens. The option has a default, so there is
  // a value to take even with no arguments.
  out.sh_degree = *matches->Take<uint32_t>("sh_degree");
  auto load = LoadDatasetConfig::FromParsedOptions(*matches);
  if (!load) return std::unexpected(load.error().message);
  out.load = *load;
  return out;
}

TEST(LoadConfigTest, Defaults) {
  auto c = ParseDataset({});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->sh_degree, 3u);
  EXPECT_EQ(c->load.max_resolution, 1920u);
  EXPECT_EQ(c->load.units_per_meter, 1.0f);
  EXPECT_FALSE(c->load.invert_masks);
  // 6 GiB is 6 * 1024 * 1024 * 1024 = 6442450944 bytes.
  EXPECT_EQ(c->load.max_scene_batch_cache_size, 6442450944u);
  EXPECT_EQ(c->load.max_frames, std::nullopt);
  EXPECT_EQ(c->load.eval_split_every, std::nullopt);
  EXPECT_EQ(c->load.subsample_frames, std::nullopt);
  EXPECT_EQ(c->load.subsample_points, std::nullopt);
  EXPECT_EQ(c->load.alpha_mode, std::nullopt);
}

TEST(LoadConfigTest, AcceptedValues) {
  // Covers the edges of what is accepted: a leading plus sign, a space before the size unit, a
  // negative scale, the smallest step of 1 and the largest 32-bit resolution.
  auto c = ParseDataset({"--sh-degree", "0", "--max-resolution", "4294967295", "--max-frames",
                         "+10", "--alpha-mode", "masked", "--invert-masks", "--units-per-meter",
                         "-5", "--max-scene-batch-cache-size", "6 GiB", "--eval-split-every", "8",
                         "--subsample-frames", "1", "--subsample-points", "3"});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->sh_degree, 0u);
  EXPECT_EQ(c->load.max_resolution, 4294967295u);
  EXPECT_EQ(c->load.max_frames, 10u);
  EXPECT_EQ(c->load.alpha_mode, AlphaMode::kMasked);
  EXPECT_TRUE(c->load.invert_masks);
  EXPECT_EQ(c->load.units_per_meter, -5.0f);
  EXPECT_EQ(c->load.max_scene_batch_cache_size, 6442450944u);
  EXPECT_EQ(c->load.eval_split_every, 8u);
  EXPECT_EQ(c->load.subsample_frames, 1u);
  EXPECT_EQ(c->load.subsample_points, 3u);
  // Takes a parse of its own because the first one already chose the other mode; it also shows
  // that 4, the top of the degree range, is accepted.
  EXPECT_EQ(ParseDataset({"--sh-degree", "4", "--alpha-mode", "transparent"})->load.alpha_mode,
            AlphaMode::kTransparent);
}

TEST(LoadConfigTest, RefusedValues) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // Each reason is only a fragment that the message must contain. "20E" is refused because 20 *
  // 10^18 is already above the 64-bit maximum of about 1.8 * 10^19.
  const std::vector<Case> cases = {
      {{"--sh-degree", "5"}, "5 is outside the range 0 to 4"},
      {{"--sh-degree", "-1"}, "-1 is outside the range 0 to 4"},
      {{"--sh-degree", "3.0"}, "invalid digit found in string"},
      {{"--max-resolution", "4294967296"}, "outside the range"},
      {{"--max-frames", "-1"}, "invalid digit found in string"},
      {{"--alpha-mode", "Masked"}, "possible values are masked, transparent"},
      {{"--max-scene-batch-cache-size", "-1"}, "not a byte size"},
      {{"--max-scene-batch-cache-size", "20E"}, "not a byte size"},
      {{"--max-scene-batch-cache-size="}, "not a byte size"},
      // Steps of zero items are refused rather than divided by later.
      {{"--eval-split-every", "0"}, "0 is outside the range 1 to 18446744073709551615"},
      {{"--subsample-frames", "0"}, "0 is outside the range 1 to 4294967295"},
      {{"--subsample-points", "0"}, "0 is outside the range 1 to 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto config = ParseDataset(c.args);
    // Stops the whole test at the first accepted value, since reading error() from a result that
    // holds a value is undefined.
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error(), HasSubstr(c.reason));
  }
}

}  // namespace
}  // namespace marrel::dataset
