#include "src/common/hillshade_task.h"

#include <gtest/gtest.h>

#include "src/common/testing.h"

namespace corvane::common {
namespace {

TEST(HillshadeTask, PassesTheCrsFileOnlyWhenItExistsAndAnswersTheGenerator) {
  testutil::ScratchDir dir;
  // Only the file's existence matters here; the task does not read its content.
  testutil::WriteFile(dir.path() / "dsm.crs", "EPSG:32633");
  for (const bool crs_exists : {false, true}) {
    const std::filesystem::path crs = dir.path() / (crs_exists ? "dsm.crs" : "missing.crs");
    std::vector<std::string> seen;
    const auto result = run_hillshade_task(
        {dir.path() / "dsm.tif", crs, dir.path() / "out.tif", "/tools", "/data"},
        [&](const std::filesystem::path& dsm, const std::optional<std::filesystem::path>& crs_file,
            const std::filesystem::path& output, const std::filesystem::path& tools,
            const std::filesystem::path& data) -> std::expected<void, std::string> {
          seen = {dsm.filename(), crs_file ? crs_file->filename().string() : "none",
                  output.filename(), tools, data};
          // Failing on purpose shows that the generator's error text reaches the caller unchanged.
          return std::unexpected(std::string("DSM does not exist: ") + dsm.string());
        });
    const std::vector<std::string> expected = {"dsm.tif", crs_exists ? "dsm.crs" : "none",
                                               "out.tif", "/tools", "/data"};
    EXPECT_EQ(seen, expected);
    // Stops the test here if there is no error, since error() may not be called on a successful
    // result.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "DSM does not exist: " + (dir.path() / "dsm.tif").string());
  }
}

}  // namespace
}  // namespace corvane::common
