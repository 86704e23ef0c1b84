/*
 * Checks the choice between bundled and system GDAL tools, the environment their children get, and
 * the trimming of tool output. Scratch folders play the resource folder, and a recording
 * application handle is pointed at them, so the bundled case needs no real installation. The
 * system case does need one: it expects gdalsrsinfo to be found on PATH. No tool is started; the
 * tests look only at the prepared commands and the paths found.
 */
#include "src/gdal_tools/gdal_tools.h"

#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"

namespace corvane::gdal_tools {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Three folders cover the outcomes: one holding the marker file sets both variables, while an
// existing folder without it and a missing folder set PROJ_DATA alone and log the warning.
TEST(GdalEnvironmentTest, DataFolderVariables) {
  testutil::ScratchDir scratch("gdal_env");
  fs::create_directories(scratch.Path("tables"));
  scratch.WriteText("tables/gdalvrt.xsd", "");
  fs::create_directories(scratch.Path("bare"));
  // The folder is used exactly as given, also when it is not normalised.
  const std::string tables = scratch.path().string() + "/bare/../tables/";
  const std::string bare = scratch.path().string() + "/bare";
  const std::string missing = scratch.path().string() + "/missing";
  const struct {
    std::string folder;
    Env env;
    bool warned;
  } cases[] = {
      {tables, {{"PROJ_DATA", tables}, {"GDAL_DATA", tables}}, false},
      {bare, {{"PROJ_DATA", bare}}, true},
      {missing, {{"PROJ_DATA", missing}}, true},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the warning of one folder out of the next comparison.
    log::Capture capture;
    ::platform::process::Command command;
    // An entry made beforehand shows that the variables are added behind what the command already
    // holds, not in place of it.
    command.env.emplace_back("KEPT", "1");
    apply_gdal_environment(command, c.folder);
    Env expected = {{"KEPT", "1"}};
    expected.insert(expected.end(), c.env.begin(), c.env.end());
    EXPECT_EQ(command.env, expected) << c.folder;
    EXPECT_EQ(capture.Messages(log::Level::kWarn, kGdalResourcesTarget),
              c.warned ? std::vector<std::string>{"GDAL data tables not found in \"" + c.folder +
                                                  "\" (no gdalvrt.xsd); leaving GDAL_DATA unset"}
                       : std::vector<std::string>{})
        << c.folder;
  }
}

TEST(GdalToolsTest, BundledFolderOrPath) {
  testutil::ScratchDir resources("gdal_resources");
  common::RecordingAppHandle app;
  // No resource folder has been set on the handle yet, so both calls must pass on its error text
  // with the same prefix.
  EXPECT_EQ(resolve_gdal_directory(app).error(), "Failed to resolve GDAL directory: unknown path");
  EXPECT_EQ(locate_gdal_tools(app).error(), "Failed to resolve GDAL directory: unknown path");

  app.SetFolder(common::BaseFolder::kResource, resources.path());
  const fs::path bundled = resources.path() / "binaries" / "gdal-linux-x86_64";
  EXPECT_EQ(resolve_gdal_directory(app).value(), bundled);

  // Without the bundled folder: the system's tools, the environment as it is.
  GdalTools system = locate_gdal_tools(app).value();
  EXPECT_FALSE(system.folder.has_value());
  ::platform::process::Command command = system.command("gdalsrsinfo", {"-o", "wkt"});
  EXPECT_EQ(command.program, "gdalsrsinfo");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-o", "wkt"}));
  // An empty list means that nothing is added to the environment the child inherits.
  EXPECT_TRUE(command.env.empty());
  EXPECT_EQ(command.stdout_mode, ::platform::process::Stdio::kPipe);
  EXPECT_EQ(command.stderr_mode, ::platform::process::Stdio::kPipe);
  EXPECT_TRUE(system.find("gdalsrsinfo").has_value());  // gdal-bin
  EXPECT_FALSE(system.find("no-such-gdal-tool").has_value());

  // With it: the bundled tools and their data folder.
  fs::create_directories(bundled);
  testutil::WriteFile(bundled / "gdalvrt.xsd", "");
  // The tools must be located again: the earlier object settled on PATH when it was made and does
  // not notice the new folder.
  GdalTools shipped = locate_gdal_tools(app).value();
  EXPECT_EQ(shipped.folder, bundled);
  command = shipped.command("gdallocationinfo", {});
  EXPECT_EQ(command.program, (bundled / "gdallocationinfo").string());
  EXPECT_EQ(command.env, (Env{{"PROJ_DATA", bundled.string()}, {"GDAL_DATA", bundled.string()}}));
  // The command above already names the full path although no such file exists yet; find reports
  // the tool only once the file is written below.
  EXPECT_FALSE(shipped.find("gdallocationinfo").has_value());
  testutil::WriteFile(bundled / "gdallocationinfo", "");
  EXPECT_EQ(shipped.find("gdallocationinfo"), bundled / "gdallocationinfo");
}

TEST(GdalToolsTest, OutputText) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"\n  -9999\r\n", "-9999"},
      {" \t\n", ""},
      {"a\xff b\n", "a\xef\xbf\xbd b"},
  };
  // The last case turns the single invalid byte FF into the three bytes EF BF BD, the UTF-8 form
  // of U+FFFD, and keeps the inner blank.
  for (const auto& c : cases) EXPECT_EQ(tool_output_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace corvane::gdal_tools
