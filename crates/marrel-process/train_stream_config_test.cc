/*
 * Checks how options pass between argument words, a TrainStreamConfig, a map from option names to
 * values, and the text of args.txt. The tests parse words into a record and turn the record into a
 * map; two records count as equal when their maps do. The later tests write a record back as words
 * and merge a file's record with the command line's. Log messages are read from a ScopedCapture
 * that is opened before the call that logs.
 */
#include "crates/marrel-process/train_stream_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crates/marrel-process/args_file.h"
#include "crates/marrel-process/option_map.h"
#include "platform/log/testing.h"

namespace marrel::process {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::log::Level;
using platform::log::ScopedCapture;

std::expected<TrainStreamConfig, std::string> Parse(std::vector<std::string> args) {
  return args_file::ParseArgsText(args);
}

TEST(ProcessConfigTest, DefaultsAndValues) {
  // These values come from the option definitions by way of the parser. The struct's own
  // initializers are zeros, false and empty texts, so a plain ProcessConfig{} is not the default
  // configuration.
  const ProcessConfig d = TrainStreamConfig::DefaultConfig().process_config;
  EXPECT_EQ(d.seed, 42u);
  EXPECT_EQ(d.start_iter, 0u);
  EXPECT_EQ(d.eval_every, 1000u);
  EXPECT_FALSE(d.eval_save_to_disk);
  EXPECT_EQ(d.export_every, 5000u);
  EXPECT_EQ(d.export_path, "./{dataset}_exports/");
  EXPECT_EQ(d.export_name, "export_{iter}.ply");
  EXPECT_TRUE(d.write_quality_report);

  // The seed is 2^64 − 1, the largest uint64_t, which a detour through a double would not
  // preserve. The cadences use 1, the smallest value accepted, as 0 is refused below.
  auto c = Parse({"--seed", "18446744073709551615", "--eval-every", "1", "--export-every", "1",
                  "--write-quality-report", "false", "--eval-save-to-disk"});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->process_config.seed, 18446744073709551615u);
  EXPECT_EQ(c->process_config.eval_every, 1u);
  EXPECT_FALSE(c->process_config.write_quality_report);
  EXPECT_TRUE(c->process_config.eval_save_to_disk);

  // The two booleans have different shapes: --write-quality-report needs a value that is exactly
  // true or false in lower case, while --eval-save-to-disk is a bare flag and refuses a value,
  // even true.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--eval-every", "0"},
           {"--export-every", "0"},
           {"--seed", "-1"},
           {"--write-quality-report"},
           {"--write-quality-report", "True"},
           {"--write-quality-report", "FALSE"},
           {"--eval-save-to-disk=true"}}) {
    EXPECT_FALSE(Parse(args).has_value()) << args[0];
  }
  EXPECT_EQ(Parse({"--write-quality-report", "FALSE"}).error(),
            "invalid value 'FALSE' for '--write-quality-report WRITE_QUALITY_REPORT': possible "
            "values are true, false\n\nUsage: marrel-process [OPTIONS]");
}

TEST(OptionMapTest, TheDefaultConfigurationMap) {
  const OptionMap map = ConfigToOptionMap(TrainStreamConfig::DefaultConfig());
  ASSERT_EQ(map.size(), 57u);
  // Every key is a long option name of the command.
  const platform::cli::Command command = ProcessCommand();
  std::vector<std::string> long_names;
  for (const auto& arg : command.args()) long_names.push_back(arg.long_name);
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  // Only the command's names are sorted. The map's keys are taken as iterated, so the equality
  // also requires the map to run in ascending key order.
  std::sort(long_names.begin(), long_names.end());
  EXPECT_EQ(keys, long_names);
  EXPECT_LT(keys.front(), "eval-every");
  EXPECT_EQ(keys.front(), "alpha-mode");

  EXPECT_TRUE(map.at("seed").is_number_unsigned());
  EXPECT_EQ(map.at("seed"), 42u);
  EXPECT_EQ(map.at("export-path"), "./{dataset}_exports/");
  EXPECT_EQ(map.at("write-quality-report"), true);
  EXPECT_EQ(map.at("eval-save-to-disk"), false);
  // An absent optional option keeps its key and has null as its value; at() would fail on a
  // missing key.
  EXPECT_TRUE(map.at("max-frames").is_null());
  EXPECT_TRUE(map.at("alpha-mode").is_null());
  EXPECT_TRUE(map.at("render-mode").is_null());
  EXPECT_TRUE(map.at("lr-mean").is_number_float());
  // This is 6 × 2^30, too large for 32 bits.
  EXPECT_EQ(map.at("max-scene-batch-cache-size"), 6442450944u);
  EXPECT_EQ(map.at("background-color").dump(), "[0.0,0.0,0.0]");
}

TEST(OptionMapTest, ConversionOfSpecialValues) {
  TrainStreamConfig c = TrainStreamConfig::DefaultConfig();
  c.train_config.render_mode = train::SplatRenderMode::kMip;
  c.load_config.alpha_mode = dataset::AlphaMode::kTransparent;
  // A float that is not finite has no JSON number, so the map holds null for it. In a list only
  // the affected element becomes null, and the others keep their places.
  c.train_config.ssim_weight = std::numeric_limits<float>::quiet_NaN();
  c.train_config.background_color = {1, std::numeric_limits<float>::infinity(), 0};
  const OptionMap map = ConfigToOptionMap(c);
  EXPECT_EQ(map.at("render-mode"), "mip");
  EXPECT_EQ(map.at("alpha-mode"), "transparent");
  EXPECT_TRUE(map.at("ssim-weight").is_null());
  EXPECT_EQ(map.at("background-color").dump(), "[1.0,null,0.0]");
}

TEST(OptionMapTest, ValueEquality) {
  using J = OptionValue;
  struct Case {
    J a, b;
    bool equal;
  };
  // Equality needs the same kind as well as the same value: unsigned 1 differs from 1.0, and the
  // text "0" from the number 0. Floats compare by value, so 0.0 equals −0.0. Lists must agree in
  // length and order, objects in keys and values.
  const std::vector<Case> cases = {
      {J(), J(), true},
      {J(), J(false), false},
      {J("0"), J(0u), false},
      {J(1u), J(1.0), false},
      {J(1u), J(int64_t{-1}), false},
      {J(int64_t{-3}), J(int64_t{-3}), true},
      {J(0.0), J(-0.0), true},
      {J("Ab"), J("ab"), false},
      {J::array({1.0, 2.0, 3.0}), J::array({1.0, 2.0}), false},
      {J::array({1.0, 2.0, 3.0}), J::array({3.0, 2.0, 1.0}), false},
      {J::array({1.0, J()}), J::array({1.0, J()}), true},
      {J::object({{"a", 1u}}), J::object({{"a", 1u}}), true},
      {J::object({{"a", 1u}}), J::object({{"a", 1.0}}), false},
      {J::object({{"a", 1u}}), J::object({{"b", 1u}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
    EXPECT_EQ(ConfigValueEq(c.a, c.b), c.equal);
  }
  // Two NaN options both become null and compare equal.
  TrainStreamConfig x = TrainStreamConfig::DefaultConfig(), y = x;
  // One side is NaN and the other infinity. As floats they would differ, and a NaN would not even
  // equal itself; as null they cannot be told apart.
  x.train_config.opac_decay = std::numeric_limits<float>::quiet_NaN();
  y.train_config.opac_decay = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(ConfigMapsEqual(ConfigToOptionMap(x), ConfigToOptionMap(y)));
}

TEST(TrainStreamConfigTest, DefaultEqualsAnEmptyCommandLine) {
  auto parsed = Parse({});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(ConfigMapsEqual(ConfigToOptionMap(*parsed),
                              ConfigToOptionMap(TrainStreamConfig::DefaultConfig())));
}

TEST(ArgsFileTest, SplitAndDropCommandLineOnlyOptions) {
  // Unicode spaces separate words too: a no-break space stands before the 7, and the em space at
  // the end yields no empty word. The # is an ordinary word, since the option file has no comment
  // syntax.
  EXPECT_EQ(args_file::SplitArgs("--sh-degree 2\n\t--seed\u00a07  # x\u2003"),
            (std::vector<std::string>{"--sh-degree", "2", "--seed", "7", "#", "x"}));
  struct Case {
    std::vector<std::string> in, out;
    std::vector<std::string> warnings;
  };
  const std::string gpu_warning = "Ignoring --gpu in args.txt: it can only be given on the command line";
  // A dropped option takes the next word with it as its value, unless that word is itself an
  // option, like --seed in the second case. In the = form the value is already attached, so the 3
  // after --gpu=2 stays. Names must match in full, so --gpus is kept.
  const std::vector<Case> cases = {
      {{"--gpu", "1", "--seed", "7"}, {"--seed", "7"}, {gpu_warning}},
      {{"--gpu", "--seed", "7"}, {"--seed", "7"}, {gpu_warning}},
      {{"--model=/data/m", "--seed", "7"}, {"--seed", "7"},
       {"Ignoring --model in args.txt: it can only be given on the command line"}},
      {{"--gpu=2", "3"}, {"3"}, {gpu_warning}},
      {{"--gpus", "1"}, {"--gpus", "1"}, {}},
  };
  for (const auto& c : cases) {
    ScopedCapture capture;
    EXPECT_EQ(args_file::DropCliOnlyArgs(c.in), c.out);
    EXPECT_EQ(capture.messages(Level::kWarn), c.warnings);
  }
}

TEST(ArgsFileTest, OptionFileText) {
  {
    ScopedCapture capture;
    auto c = args_file::ConfigFromArgsText("--sh-degree 2\n--invert-masks");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->model_config.sh_degree, 2u);
    EXPECT_TRUE(c->load_config.invert_masks);
    EXPECT_THAT(capture.messages(Level::kInfo), ElementsAre("Loaded settings from args.txt"));
  }
  {
    ScopedCapture capture;
    // Dropping --gpu leaves no words, which counts as having no settings: the result is nullopt,
    // not the defaults, and nothing is reported as loaded.
    EXPECT_EQ(args_file::ConfigFromArgsText("--gpu 0"), std::nullopt);
    EXPECT_TRUE(capture.messages(Level::kInfo).empty());
  }
  // An unknown option, a comment, a value given to a bare flag and a refused degree. One bad word
  // costs the whole file, with a single warning that carries the parser's message.
  for (const char* text : {"--bogus 1", "# comment", "--invert-masks true", "--sh-degree 9"}) {
    ScopedCapture capture;
    EXPECT_EQ(args_file::ConfigFromArgsText(text), std::nullopt);
    const auto warnings = capture.messages(Level::kWarn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("Ignoring args.txt, it failed to parse: "));
    EXPECT_THAT(warnings[0], HasSubstr("\n\nUsage: marrel-process [OPTIONS]"));
  }
}

TEST(ArgsFileTest, ConfigToArgsWritesNonDefaultsInKeyOrder) {
  auto c = Parse({"--write-quality-report", "false", "--invert-masks", "--seed", "7",
                  "--background-color", "1,0,0", "--lr-mean", "1e-4", "--export-name", "a b"});
  ASSERT_TRUE(c.has_value());
  c->train_config.random_init_scene_scale = std::numeric_limits<float>::quiet_NaN();  // null
  // A list takes one word per element and a flag stands alone. A text is joined with = so that
  // blanks stay inside its word, and numbers are written anew, so 1e-4 returns as 0.0001. The null
  // option has no text form and is left out.
  EXPECT_EQ(args_file::ConfigToArgs(*c),
            (std::vector<std::vector<std::string>>{{"--background-color", "1.0", "0.0", "0.0"},
                                                   {"--export-name=a b"},
                                                   {"--invert-masks"},
                                                   {"--lr-mean", "0.0001"},
                                                   {"--seed", "7"},
                                                   {"--write-quality-report", "false"}}));
  EXPECT_TRUE(args_file::ConfigToArgs(TrainStreamConfig::DefaultConfig()).empty());
}

// A merge writes both records as their non-default options and parses the combined words again. An
// option changed on both sides therefore appears twice, the parser refuses it, and the command
// line's record is returned alone.
TEST(ArgsFileTest, MergeRules) {
  const TrainStreamConfig defaults = TrainStreamConfig::DefaultConfig();
  auto file = [](const char* text) { return *args_file::ConfigFromArgsText(text); };
  auto cli = [](std::vector<std::string> args) { return *Parse(std::move(args)); };
  {
    // Only the file sets sh-degree; the command line gives the default value.
    ScopedCapture capture;
    // 3 is the default degree, so the command line contributes no word for it and the file's 2
    // stands. A default given explicitly looks the same as an option not given.
    auto merged = args_file::MergeConfigs(file("--sh-degree 2"), cli({"--sh-degree", "3"}));
    EXPECT_EQ(merged.model_config.sh_degree, 2u);
    EXPECT_TRUE(capture.messages(Level::kWarn).empty());
  }
  {
    // Both set sh-degree: the file is dropped entirely, its seed too.
    ScopedCapture capture;
    auto merged =
        args_file::MergeConfigs(file("--sh-degree 2 --seed 7"), cli({"--sh-degree", "1"}));
    EXPECT_EQ(merged.model_config.sh_degree, 1u);
    EXPECT_EQ(merged.process_config.seed, 42u);
    const auto warnings = capture.messages(Level::kWarn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("Failed to parse merged config: option '--sh-degree' "
                                       "given more than once"));
  }
  {
    ScopedCapture capture;
    // No option is set on both sides, so both contribute. The file's false has to be written out
    // as a value, or the result would fall back to the default true.
    auto merged = args_file::MergeConfigs(file("--write-quality-report false --invert-masks"),
                                          cli({"--seed", "5"}));
    EXPECT_FALSE(merged.process_config.write_quality_report);
    EXPECT_TRUE(merged.load_config.invert_masks);
    EXPECT_EQ(merged.process_config.seed, 5u);
  }
  {
    // Text values go through the merge as they are: blanks inside or at the
    // end, leading dashes, an empty text. The file's options still apply.
    struct Case {
      std::string path, name;
    };
    const std::vector<Case> cases = {
        {"my exports", "splat {iter}.ply"},
        {"/data/out  ", "--x.ply"},
        {" a\tb\n", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      ScopedCapture capture;
      // The name is attached with = because a separate word --x.ply would look like an option.
      const TrainStreamConfig line = cli({"--export-path", c.path, "--export-name=" + c.name});
      auto merged = args_file::MergeConfigs(file("--seed 9 --sh-degree 1"), line);
      EXPECT_EQ(merged.process_config.export_path, c.path);
      EXPECT_EQ(merged.process_config.export_name, c.name);
      EXPECT_EQ(merged.process_config.seed, 9u);
      EXPECT_EQ(merged.model_config.sh_degree, 1u);
      EXPECT_TRUE(capture.messages(Level::kWarn).empty());
    }
  }
  {
    // Without a file the command line goes through unchanged, except values
    // without a text form (a NaN falls back to its default).
    ScopedCapture capture;
    TrainStreamConfig line = cli({"--background-color", "0.5,0.25,1", "--max-frames", "3"});
    line.train_config.opac_decay = std::numeric_limits<float>::quiet_NaN();
    // A record of defaults contributes no words, so it stands for a run without an option file.
    auto merged = args_file::MergeConfigs(defaults, line);
    EXPECT_EQ(merged.train_config.background_color, (std::vector<float>{0.5f, 0.25f, 1.0f}));
    EXPECT_EQ(merged.load_config.max_frames, 3u);
    EXPECT_EQ(merged.train_config.opac_decay, 0.004f);
    EXPECT_TRUE(capture.messages(Level::kWarn).empty());
  }
}

}  // namespace
}  // namespace marrel::process
