#include "src/export/splat_export.h"

#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"
#include "src/lib/call_testing.h"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;

TEST(SplatExportSizesTest, MeasuresFilesAndTrees) {
  testutil::ScratchDir scratch("splat_sizes");
  scratch.WriteText("tile.ply", std::string(1000, 'p'));
  fs::create_directories(scratch.Path("stream/lod/0"));
  scratch.WriteText("stream/meta.json", std::string(10, 'm'));
  scratch.WriteText("stream/lod/a.bin", std::string(20, 'a'));
  scratch.WriteText("stream/lod/0/b.bin", std::string(5, 'b'));
  // A link counts its own size (the length of its target), never the target's.
  fs::create_symlink(scratch.Path("tile.ply"), scratch.Path("stream/link"));
  const std::uint64_t link = scratch.Path("tile.ply").string().size();
  const std::string stream = scratch.Path("stream").string();
  const std::string tile = scratch.Path("tile.ply").string();
  const std::string missing = scratch.Path("missing.ply").string();

  EXPECT_EQ(directory_size(tile).value(), 1000u);
  EXPECT_EQ(directory_size(stream).value(), 35u + link);
  EXPECT_EQ(directory_size(missing).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(total_size_of_paths({missing, scratch.Path("stream/lod").string()}), 25u);

  common::AppHandleRef app = std::make_shared<common::RecordingAppHandle>();
  const struct {
    std::string args, answer;
  } cases[] = {
      {R"({"streamDir":"","tilePlys":[]})", R"(ok {"streamBytes":0,"tilePlyBytes":0})"},
      {R"({"streamDir":")" + missing + R"(","tilePlys":[")" + missing + R"(",")" + tile + R"("]})",
       R"(ok {"streamBytes":0,"tilePlyBytes":1000})"},
      {R"({"streamDir":")" + stream + R"(","tilePlys":[")" + tile + R"(",")" + stream + R"("]})",
       R"(ok {"streamBytes":)" + std::to_string(35 + link) + R"(,"tilePlyBytes":)" +
           std::to_string(1035 + link) + "}"},
      {R"({"streamDir":"","tilePlys":"a.ply"})",
       R"(err "invalid args `tilePlys` for command `splat_export_sizes_command`: invalid type: )"
       R"(string \"a.ply\", expected a sequence")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::testing::RunBody(&splat_export_sizes_command, app,
                                        "splat_export_sizes_command", c.args),
              c.answer)
        << c.args;
  }
}

}  // namespace
}  // namespace corvane::exports

namespace corvane::exports {
namespace {

TEST(SplatCrsTest, SideFileTextByFrame) {
  const std::string local_text =
      "{\n  \"version\": 1,\n  \"frame\": \"local\",\n  \"sog_to_frame\": [\n    [\n      1,\n"
      "      0,\n      0\n    ],\n    [\n      0,\n      0,\n      -1\n    ],\n    [\n      0,\n"
      "      1,\n      0\n    ]\n  ],\n  \"enu_origin\": null,\n  \"crs\": null\n}";
  const std::string matrix = local_text.substr(local_text.find("  \"sog_to_frame\""),
                                               local_text.find("  \"enu_origin\"") -
                                                   local_text.find("  \"sog_to_frame\""));
  auto enu_text = [&](const std::string& epsg) {
    return "{\n  \"version\": 1,\n  \"frame\": \"enu\",\n" + matrix +
           "  \"enu_origin\": {\n    \"latitude\": 47.5,\n    \"longitude\": 8.25,\n"
           "    \"ellipsoidal_height\": 412.125\n  },\n  \"crs\": {\n    \"horizontal_epsg\": " +
           epsg + ",\n    \"vertical_epsg\": null\n  }\n}";
  };
  struct Case {
    SplatCrsInfo info;
    std::string text;
  };
  const Case cases[] = {
      {{}, local_text},
      {{SplatCrsInfo::Enu{2056, 47.5, 8.25, 412.125}}, enu_text("2056")},
      {{SplatCrsInfo::Enu{std::nullopt, 47.5, 8.25, 412.125}}, enu_text("null")},
  };
  testutil::ScratchDir scratch("splat_crs");
  for (const Case& c : cases) {
    EXPECT_EQ(splat_crs_text(c.info), c.text);
    // Writing again replaces the file.
    auto written = write_splat_crs(scratch.path(), c.info);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, scratch.Path("corvane_splat_crs.json"));
    EXPECT_EQ(testutil::ReadFile(*written), c.text);
  }
  const auto refused = write_splat_crs(scratch.Path("missing"), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "100SC");
  EXPECT_EQ(refused.error().path, scratch.Path("missing/corvane_splat_crs.json").string());
}

}  // namespace
}  // namespace corvane::exports
