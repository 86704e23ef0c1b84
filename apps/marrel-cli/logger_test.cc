/*
 * Tests the logger's pure parts without installing one: filter parsing together with Passes, the
 * line format, and the choice of colour. The filter cases are a table in which each text lists its
 * expected warnings and some probe records, so a new rule usually needs just another row.
 */
#include "apps/marrel-cli/logger.h"

#include <gtest/gtest.h>

namespace marrel::cli {
namespace {

using platform::log::Level;

// One made-up record and whether the filter under test should let it through.
struct Probe {
  Level level;
  std::string target;
  std::string message;
  bool passes;
};

TEST(LogFilterTest, FilterCases) {
  struct Case {
    std::string text;
    std::vector<std::string> warnings;
    std::vector<Probe> probes;
  };
  // In the row with three directives, "x=info=debug" and "y=loud" are both rejected, so only the
  // bare warn remains and decides for x and y alike. In "a/b/c" nothing survives, which leaves
  // errors only.
  const std::vector<Case> cases = {
      {kDefaultLogFilter,
       {},
       {{Level::kInfo, "velmora", "Dataset: d", true},
        {Level::kInfo, "marrel_cli", "x", true},
        {Level::kInfo, "marrel_cli::sub", "x", true},
        {Level::kDebug, "marrel_cli", "x", false},
        {Level::kInfo, "marrel_process", "x", false},
        {Level::kWarn, "marrel_process", "x", true},
        {Level::kInfo, "platform_tensor", "x", false}}},
      {"debug",
       {},
       {{Level::kDebug, "anything", "x", true}, {Level::kTrace, "anything", "x", false}}},
      {"marrel_cli=warn",
       {},
       {{Level::kWarn, "marrel_cli", "x", true},
        {Level::kInfo, "marrel_cli", "x", false},
        {Level::kError, "velmora", "x", false}}},
      {"info,velmora=off",
       {},
       {{Level::kInfo, "velmora", "x", false},
        {Level::kError, "velmora", "x", false},
        {Level::kInfo, "marrel_cli", "x", true}}},
      {"a/b/c",
       {"invalid logging spec 'a/b/c' (too many '/'s)"},
       {{Level::kError, "a", "b", true}, {Level::kWarn, "a", "x", false}}},
      {" marrel_cli , ,velmora=",
       {},
       {{Level::kTrace, "marrel_cli", "x", true},
        {Level::kTrace, "velmora", "x", true},
        {Level::kError, "other", "x", false}}},
      {"x=info=debug,y=loud,warn",
       {"invalid logging spec 'x=info=debug'", "invalid logging spec 'loud'"},
       {{Level::kWarn, "x", "m", true}, {Level::kInfo, "y", "m", false}}},
      {"info/^Done",
       {},
       {{Level::kInfo, "t", "Done! Took 1s", true}, {Level::kInfo, "t", "Loaded", false}}},
      {"info/(", {"invalid regex filter - "}, {{Level::kInfo, "t", "anything", true}}},
      {"", {}, {{Level::kError, "t", "x", true}, {Level::kWarn, "t", "x", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> warnings;
    const LogFilter filter = ParseLogFilter(c.text, &warnings);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(warnings.size(), c.warnings.size());
    // Only the beginning is compared, since the text after "invalid regex filter - " comes from
    // the standard library and differs between implementations.
    for (size_t i = 0; i < warnings.size(); ++i)
      EXPECT_EQ(warnings[i].substr(0, c.warnings[i].size()), c.warnings[i]);
    for (const auto& p : c.probes) {
      SCOPED_TRACE(p.target + " " + std::string(platform::log::LevelName(p.level)));
      EXPECT_EQ(filter.Passes(p.level, p.target, p.message), p.passes);
    }
  }
  std::vector<std::string> warnings;
  EXPECT_EQ(ParseLogFilter(kDefaultLogFilter, &warnings).MaxLevel(), Level::kInfo);
  // One verbose target raises the maximum for all, or its trace records would be cut before they
  // reach the filter.
  EXPECT_EQ(ParseLogFilter("warn,x=trace", &warnings).MaxLevel(), Level::kTrace);
}

TEST(LogLineTest, Format) {
  // 12700 ms puts the time at 08:30:12.7, and the expected 12 shows that fractions are cut, not
  // rounded.
  const auto at = std::chrono::sys_days(std::chrono::year(2025) / 6 / 1) + std::chrono::hours(8) +
                  std::chrono::minutes(30) + std::chrono::milliseconds(12700);
  const platform::log::Record info{Level::kInfo, "marrel_cli", "Done! Took 3s"};
  EXPECT_EQ(FormatLogLine(info, at, false),
            "[2025-06-01T08:30:12Z INFO  marrel_cli] Done! Took 3s\n");
  const platform::log::Record error{Level::kError, "velmora", "two\nlines"};
  EXPECT_EQ(FormatLogLine(error, at, false), "[2025-06-01T08:30:12Z ERROR velmora] two\n    lines\n");
  // The padding blank of "INFO " lies inside the colour codes, so the columns match the plain
  // line.
  EXPECT_EQ(FormatLogLine(info, at, true),
            "\x1b[2m[\x1b[0m2025-06-01T08:30:12Z \x1b[32mINFO \x1b[0m marrel_cli\x1b[2m]\x1b[0m "
            "Done! Took 3s\n");
}

TEST(LogStyleTest, Cases) {
  EXPECT_FALSE(UseColour("never", true));
  EXPECT_TRUE(UseColour("always", false));
  // Upper case is not recognised, so this and the next line follow the terminal flag.
  EXPECT_FALSE(UseColour("ALWAYS", false));
  EXPECT_TRUE(UseColour("ALWAYS", true));
  EXPECT_TRUE(UseColour(nullptr, true));
  EXPECT_FALSE(UseColour(nullptr, false));
}

}  // namespace
}  // namespace marrel::cli
