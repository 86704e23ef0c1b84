/*
 * Pins down how one sample command reads its arguments, including the exact text of its errors and
 * help. TestCommand builds the command, Parse feeds it words the way a shell would, and the tests
 * take typed values out of the resulting Matches or compare the ParseError. Messages and help are
 * compared in full, so a change to an argument in TestCommand usually means changing expected
 * strings further down. Reading a value as the wrong type is tested apart, since it throws instead
 * of returning an error.
 */
#include "platform/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crates/marrel-error/error.h"

namespace platform::cli {
namespace {

using ::testing::HasSubstr;

// Built afresh on each call, so no test sees state left by another. The order of the Add calls
// matters: HelpLayout expects the options within a section in that order.
Command TestCommand() {
  Command command("tool");
  Arg path;
  path.id = "source";
  path.kind = Arg::Kind::kPositional;
  path.value_name = "PATH";
  path.required = true;
  path.help = "Input";
  // The type named here and the type the parser puts into the std::any are both std::string, which
  // is also what the tests pass to Take.
  path.type = &typeid(std::string);
  path.parser = [](std::string_view t) -> std::expected<std::any, std::string> {
    return std::any(std::string(t));
  };
  command.Add(path);
  Arg count = ValueArg<uint64_t>("count", ParseU64);
  count.long_name = "count";
  count.value_name = "N";
  count.help = "How many";
  command.Add(count);
  Arg level = ValueArg<uint32_t>("level", RangedU32(1, 4));
  level.long_name = "level";
  level.value_name = "LEVEL";
  level.heading = "Tuning";
  // The default is given as text but comes back parsed: without --level, Take<uint32_t> gives 2.
  level.default_text = "2";
  command.Add(level);
  Arg flag = FlagArg("fast");
  flag.long_name = "fast";
  flag.value_name = "FAST";
  flag.heading = "Tuning";
  flag.help = "Go fast";
  command.Add(flag);
  // A choice is read back as its index, not its text: --mode=b gives the size_t 1. Case matters,
  // so "A" is refused.
  Arg mode = ChoiceArg("mode", {"a", "b"});
  mode.long_name = "mode";
  mode.value_name = "MODE";
  mode.heading = "Tuning";
  command.Add(mode);
  Arg color = ValueArg<float>("color", ParseF32);
  color.long_name = "color";
  color.value_name = "COLOR";
  // One occurrence yields three floats, and the default text yields three in the same way.
  color.append_count = 3;
  color.default_text = "0,0,0";
  command.Add(color);
  command.Group("Tools", {"count"});
  return command.Version("1.2").About("A tool").HelpOnNoArgs();
}

std::expected<Matches, ParseError> Parse(std::vector<std::string> args) {
  // args is a copy, so putting the program name in front, as in argv, leaves the caller's list
  // unchanged.
  args.insert(args.begin(), "tool");
  return TestCommand().Parse(args);
}

TEST(CommandTest, ReadsValuesFlagsDefaultsAndPositionalsInAnyOrder) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--count", "+5", "in", "--fast", "--mode=b", "--level", "3"},
           {"in", "--mode", "b", "--level=3", "--count=5", "--fast"}}) {
    auto m = Parse(args);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->Take<std::string>("source"), "in");
    EXPECT_EQ(m->Take<uint64_t>("count"), 5u);
    EXPECT_EQ(m->Take<uint32_t>("level"), 3u);
    EXPECT_EQ(m->Take<bool>("fast"), true);
    EXPECT_EQ(m->Take<size_t>("mode"), 1u);
    EXPECT_EQ(m->TakeAll<float>("color"), (std::vector<float>{0, 0, 0}));
    // Taking removes the value.
    EXPECT_EQ(m->Take<uint64_t>("count"), std::nullopt);
  }
  // With just the positional given, an option without a default is nullopt, while level falls back
  // to 2 and the flag reads false, not nullopt.
  auto m = Parse({"in"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Take<uint64_t>("count"), std::nullopt);
  EXPECT_EQ(m->Take<uint32_t>("level"), 2u);
  EXPECT_EQ(m->Take<bool>("fast"), false);
  EXPECT_EQ(m->Take<size_t>("mode"), std::nullopt);
  // TakeRequired names the argument by its id, whereas UsageErrors expects the missing positional
  // to be reported by its value name, PATH.
  EXPECT_EQ(m->TakeRequired<size_t>("mode").error().message,
            "the following required argument was not provided: mode");
}

TEST(CommandTest, AppendingOptionTakesThreeValuesPerOccurrence) {
  struct Case {
    std::vector<std::string> args;
    std::vector<float> expected;
  };
  // The three floats may come as one comma-separated word or as three words; in the latter case
  // "in" is still left for the positional. Two occurrences append to give six floats, without the
  // default mixed in.
  for (const auto& c : std::vector<Case>{{{"--color", "1,0,0", "in"}, {1, 0, 0}},
                                         {{"--color", "1", "0", "0", "in"}, {1, 0, 0}},
                                         {{"--color=1,0,0", "--color", "0,1,0", "in"},
                                          {1, 0, 0, 0, 1, 0}}}) {
    auto m = Parse(c.args);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->TakeAll<float>("color"), c.expected);
  }
}

TEST(CommandTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    ParseError::Kind kind;
    std::string message;
  };
  using K = ParseError::Kind;
  // The order of words decides between error and help: "--bogus -h" is an error, "-h --bogus"
  // shows help. An empty list also gives help, but "--fast" alone is a missing argument. After
  // "--count", the word "--fast" is not taken as its value, while the "-1" in "--count=-1" does
  // reach the number parser and is refused there.
  const std::vector<Case> cases = {
      {{"in", "--bogus"}, K::kUsage, "unknown option '--bogus'"},
      {{"in", "--bogus=1"}, K::kUsage, "unknown option '--bogus'"},
      {{"in", "-x"}, K::kUsage, "unknown option '-x'"},
      {{"in", "out"}, K::kUsage, "unexpected argument 'out'"},
      {{"--fast"}, K::kMissingArgument, "the following required argument was not provided: PATH"},
      {{"in", "--count"}, K::kUsage, "option '--count' needs a value"},
      {{"in", "--count", "--fast"}, K::kUsage, "option '--count' needs a value"},
      {{"in", "--fast=true"}, K::kUsage, "option '--fast' takes no value"},
      {{"in", "--fast", "--fast"}, K::kUsage, "option '--fast' given more than once"},
      {{"in", "--count", "1", "--count", "1"}, K::kUsage, "option '--count' given more than once"},
      {{"in", "--count=-1"}, K::kUsage,
       "invalid value '-1' for '--count N': invalid digit found in string"},
      {{"in", "--count="}, K::kUsage,
       "invalid value '' for '--count N': cannot parse integer from empty string"},
      {{"in", "--level", "0"}, K::kUsage,
       "invalid value '0' for '--level LEVEL': 0 is outside the range 1 to 4"},
      {{"in", "--mode", "A"}, K::kUsage,
       "invalid value 'A' for '--mode MODE': possible values are a, b"},
      {{"in", "--color", "1,0"}, K::kUsage,
       "invalid value '1,0' for '--color COLOR': 3 values are needed, got 2"},
      {{"in", "--", "--fast"}, K::kUsage, "unexpected argument '--fast'"},
      {{}, K::kHelpOnNoArgs, TestCommand().Help()},
      {{"--bogus", "-h"}, K::kUsage, "unknown option '--bogus'"},
      {{"-h", "--bogus"}, K::kDisplayHelp, TestCommand().Help()},
      {{"--version"}, K::kDisplayVersion, "tool 1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto m = Parse(c.args);
    // Ends the test on an unexpected success, because error() must not be called on an expected
    // that holds a value.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, c.kind);
    EXPECT_EQ(m.error().message, c.message);
  }
  EXPECT_EQ(TestCommand().Render(Parse({"in", "x"}).error()),
            "unexpected argument 'x'\n\nUsage: tool [OPTIONS] PATH");
}

TEST(CommandTest, DoubleDashEndsOptions) {
  auto m = Parse({"--", "--weird-name"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Take<std::string>("source"), "--weird-name");
}

TEST(CommandTest, HelpLayout) {
  // Options without a heading come first, with help and version last among them, so --color
  // precedes --level although it was added later. A flag shows its implied default of false, and a
  // choice without a default lists its values.
  EXPECT_EQ(TestCommand().Help(),
            "A tool\n"
            "\n"
            "Usage: tool [OPTIONS] PATH\n"
            "\n"
            "Arguments:\n"
            "  PATH\n"
            "      Input\n"
            "\n"
            "Options:\n"
            "  --count N\n"
            "      How many\n"
            "  --color COLOR\n"
            "      [default: 0,0,0]\n"
            "  -h, --help\n"
            "      Print this help and exit\n"
            "  -V, --version\n"
            "      Print the version and exit\n"
            "\n"
            "Tuning:\n"
            "  --level LEVEL\n"
            "      [default: 2]\n"
            "  --fast\n"
            "      Go fast [default: false]\n"
            "  --mode MODE\n"
            "      [possible values: a, b]\n");
}

TEST(CommandTest, ReadingWithAnotherTypeIsAFault) {
  auto m = Parse({"in", "--count", "3"});
  ASSERT_TRUE(m.has_value());
  // Caught by hand because the message is checked too; FAIL is reached only when Take returns
  // normally.
  try {
    m->Take<uint32_t>("count");
    FAIL();
  } catch (const marrel::InternalFault& fault) {
    // The message spells out the underlying types, so this text holds where uint64_t is unsigned
    // long.
    EXPECT_THAT(fault.what(), HasSubstr("Mismatch between definition and access of `count`. "
                                        "Could not downcast to unsigned int, need to downcast "
                                        "to unsigned long"));
  }
  // A group name and an undefined id both throw, unlike a defined option that was merely not
  // given.
  EXPECT_THROW(m->Take<int>("Tools"), marrel::InternalFault);
  EXPECT_THROW(m->Take<int>("nothing"), marrel::InternalFault);
}

}  // namespace
}  // namespace platform::cli
