#include "sfmkit/exe/sfmkit.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built program with the given arguments (a shell-quoted string).
RunResult RunQuendarBinary(const std::string& args) {
  const std::string err_file = testing::TempDir() + "quendar_stderr.txt";
  const std::string cmd = std::string(QUENDAR_PATH) + " " + args + " 2>" + err_file;
  RunResult result;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (FILE* f = fopen(err_file.c_str(), "r")) {
    while ((n = fread(buffer.data(), 1, buffer.size(), f)) > 0) result.err.append(buffer.data(), n);
    fclose(f);
  }
  return result;
}

TEST(Quendar, BannerForNoArgumentsAndHelpWords) {
  for (const char* args : {"", "help", "-h", "--help", "help model_merger"}) {
    const RunResult r = RunQuendarBinary(args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out, "QUENDAR 1.0.0 (Build adbfeff 2026-12-04)\n") << args;
  }
}

TEST(Quendar, UnknownCommandsAreRefused) {
  for (const char* args : {"nope", "HELP", "--Help", "'model_merger '"}) {
    const RunResult r = RunQuendarBinary(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
  }
  const RunResult r = RunQuendarBinary("nope");
  // E20261204 14:03:07.000123  5120] Command `nope` not recognized.
  ASSERT_GE(r.err.size(), 33u);
  EXPECT_EQ(r.err[0], 'E');
  EXPECT_EQ(r.err[9], ' ');
  EXPECT_EQ(r.err[18], '.');
  EXPECT_NE(r.err.find("] Command `nope` not recognized.\n"), std::string::npos) << r.err;
}

TEST(Quendar, HelpAfterACommandReachesTheCommand) {
  const RunResult r = RunQuendarBinary("model_merger --help");
  EXPECT_EQ(r.out.find("QUENDAR 1.0.0 (Build"), std::string::npos);
}

TEST(Quendar, CommandTableHasTheFiftyTwoCommandsInOrder) {
  const auto table = CommandTable();
  ASSERT_EQ(table.size(), 52u);
  EXPECT_EQ(table.front().first, "bundle_adjuster");
  EXPECT_EQ(table[18].first, "dorvik_mapper");
  EXPECT_EQ(table.back().first, "get_gpu_info");
  std::set<std::string> names;
  for (const auto& entry : table) names.insert(entry.first);
  EXPECT_EQ(names.size(), 52u);
}

}  // namespace
}  // namespace sfmkit
