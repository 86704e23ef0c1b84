/*
 * Checks the command line from the outside, through the status, standard output and standard error
 * that a helper returns for a list of arguments, and checks the command table directly. The
 * argument lists leave out the program name, so an empty list stands for a bare call.
 */
#include "sfmkit/exe/sfmkit.h"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/exe/test_utils.h"

namespace sfmkit {
namespace {

using testing::HasSubstr;

using exe_test::RunQuendar;
using exe_test::RunResult;

const std::string kBanner = "QUENDAR 1.0.0 (Build adbfeff 2026-12-04)\n";

TEST(Quendar, BannerForNoArguments) {
  const RunResult r = RunQuendar({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner);
}

// The help words list every command under the banner, whatever follows.
TEST(Quendar, HelpWordsListTheCommandsUnderTheBanner) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"help"}, {"-h"}, {"--help"}, {"help", "model_merger"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = RunQuendar(args);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("quendar <command> --help"));
    // Each search starts at the previous match, so the names must appear in table order. The
    // newline that ends one name also begins the next pattern, which is why `position` is not
    // moved past the match.
    size_t position = 0;
    for (const auto& [name, handler] : CommandTable()) {
      const size_t found = r.out.find("\n  " + name + "\n", position);
      ASSERT_NE(found, std::string::npos) << name;
      position = found;
    }
  }
}

TEST(Quendar, UnknownCommandsAreRefused) {
  // Wrong case and a trailing space are both refused: lookup neither folds case nor trims.
  for (const std::string command : {"nope", "HELP", "--Help", "model_merger "}) {
    const RunResult r = RunQuendar({command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
  }
  const RunResult r = RunQuendar({"nope"});
  // E20261204 14:03:07.000123  5120] Command `nope` not recognized.
  ASSERT_GE(r.err.size(), 33u);
  // The size check above makes these fixed positions valid to index: the severity letter, eight
  // date digits, a space, then the time with its fraction point at 18.
  EXPECT_EQ(r.err[0], 'E');
  EXPECT_EQ(r.err[9], ' ');
  EXPECT_EQ(r.err[18], '.');
  EXPECT_NE(r.err.find("] Command `nope` not recognized.\n"), std::string::npos) << r.err;
}

TEST(Quendar, HelpAfterACommandReachesTheCommand) {
  const RunResult r = RunQuendar({"model_merger", "--help"});
  // No banner on standard output shows that the general help branch did not answer.
  EXPECT_EQ(r.out.find("QUENDAR 1.0.0 (Build"), std::string::npos);
}

// A command's help logs the banner and prints its options with their types
// and defaults; the required ones say so.
TEST(Quendar, HelpAfterACommandListsItsOptions) {
  const RunResult r = RunQuendar({"model_analyzer", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("QUENDAR 1.0.0 (Build"), std::string::npos);
  EXPECT_THAT(r.err, HasSubstr("QUENDAR 1.0.0 (Build adbfeff 2026-12-04)"));
  EXPECT_THAT(r.out, HasSubstr("--path TEXT REQUIRED"));
  EXPECT_THAT(r.out, HasSubstr("--random_seed INT=0"));
  EXPECT_THAT(r.out, HasSubstr("--log_to_stderr BOOLEAN=1"));
}

TEST(Quendar, CommandTableHasTheFiftyTwoCommandsInOrder) {
  const auto table = CommandTable();
  ASSERT_EQ(table.size(), 52u);
  EXPECT_EQ(table.front().first, "bundle_adjuster");
  EXPECT_EQ(table[18].first, "dorvik_mapper");
  EXPECT_EQ(table.back().first, "get_gpu_info");
  // The set drops duplicates, so 52 entries here mean that no name occurs twice. The dispatch loop
  // would never reach a second entry of the same name.
  std::set<std::string> names;
  for (const auto& entry : table) names.insert(entry.first);
  EXPECT_EQ(names.size(), 52u);
}

}  // namespace
}  // namespace sfmkit
