#include "src/exif/exiftool_processor.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"

namespace corvane::exif {
namespace {

using ::platform::process::testing::ChildCommand;
using ::platform::process::testing::WaitUntil;
using log::Level;

bool Gone(pid_t pid) { return !std::ifstream("/proc/" + std::to_string(pid) + "/stat").good(); }

TEST(ExifToolShutdownTest, TheRealExifToolLeavesOnTheStopRequest) {
  testutil::ScratchDir dir("exiftool");
  const auto file = dir.Path("commands.args");
  auto tool = ExifTool::start(exiftool_command("exiftool", file), file);
  ASSERT_TRUE(tool.has_value()) << tool.error().text();
  const pid_t pid = static_cast<pid_t>(tool->child().pid());
  process::ProcessGroup group = tool->child().group();
  log::Capture capture;
  auto result = std::move(*tool).shutdown();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(capture.Count(Level::kDebug, "ExifTool exited gracefully"), 1);
  EXPECT_TRUE(capture.Messages(Level::kWarn).empty());
  EXPECT_FALSE(group->terminated());
  EXPECT_FALSE(std::filesystem::exists(file));
  group.reset();
  EXPECT_TRUE(Gone(pid));
}

TEST(ExifToolShutdownTest, AToolThatIgnoresTheRequestIsTerminatedAfterTheGracePeriod) {
  testutil::ScratchDir dir("exiftool");
  const auto file = dir.Path("commands.args");
  auto tool = ExifTool::start(ChildCommand({"ignore-term", "sleep:20000"}), file);
  ASSERT_TRUE(tool.has_value());
  const pid_t pid = static_cast<pid_t>(tool->child().pid());
  process::ProcessGroup group = tool->child().group();
  log::Capture capture;
  const auto before = std::chrono::steady_clock::now();
  auto result = std::move(*tool).shutdown();
  EXPECT_TRUE(result.has_value());
  EXPECT_GT(std::chrono::steady_clock::now() - before, kShutdownGrace);
  EXPECT_EQ(capture.Count(Level::kWarn,
                          "ExifTool did not exit gracefully within timeout, force killing"),
            1);
  EXPECT_TRUE(group->terminated());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(process::ambient_job()->live.size(), 0u);
  group.reset();
  EXPECT_TRUE(Gone(pid));
}

TEST(ExifToolShutdownTest, AToolThatHasAlreadyExitedIsNotTerminated) {
  testutil::ScratchDir dir("exiftool");
  const auto file = dir.Path("commands.args");
  auto tool = ExifTool::start(ChildCommand({}), file);
  ASSERT_TRUE(tool.has_value());
  process::ProcessGroup group = tool->child().group();
  ASSERT_TRUE(WaitUntil([&] { return tool->child().try_wait()->has_value(); }));
  log::Capture capture;
  EXPECT_TRUE(std::move(*tool).shutdown().has_value());
  EXPECT_EQ(capture.Count(Level::kDebug, "ExifTool exited gracefully"), 1);
  EXPECT_FALSE(group->terminated());
}

TEST(ExifToolShutdownTest, ADeletedCommandFileFailsAndStopsTheToolAtOnce) {
  testutil::ScratchDir dir("exiftool");
  const auto file = dir.Path("commands.args");
  auto tool = ExifTool::start(ChildCommand({"ignore-term", "sleep:20000"}), file);
  ASSERT_TRUE(tool.has_value());
  const pid_t pid = static_cast<pid_t>(tool->child().pid());
  std::filesystem::remove(file);
  log::Capture capture;
  auto result = std::move(*tool).shutdown();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "Failed to open command file for shutdown: No such file or directory (os error 2)");
  EXPECT_TRUE(capture.Messages(Level::kWarn).empty());  // no grace period, no warning
  EXPECT_TRUE(Gone(pid));
}

TEST(ExifToolShutdownTest, NoStartInACancelledJob) {
  testutil::ScratchDir dir("exiftool");
  const auto file = dir.Path("commands.args");
  process::JobGuard guard = process::begin_job(nullptr, process::JobKind::kAddChunk, "");
  process::cancel_all_jobs();
  auto tool = ExifTool::start(exiftool_command("exiftool", file), file);
  ASSERT_FALSE(tool.has_value());
  EXPECT_EQ(tool.error().text(), "Failed to start exiftool: operation cancelled by the user");
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace corvane::exif
