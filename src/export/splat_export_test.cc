/*
 * Exercises the export helpers on real files, folders and links in scratch directories. The tests
 * cover sizes and the command that reports them, the exact text of the coordinate side file,
 * listing and copying around links, keep masks, merging tiles and the framing boxes. Expected
 * values are worked out by hand from small inputs, and captured log messages show which failures
 * warn and which stay silent.
 */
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
  // The link above was made with the full path as its target, so its own size is the length of
  // that string.
  const std::uint64_t link = scratch.Path("tile.ply").string().size();
  const std::string stream = scratch.Path("stream").string();
  const std::string tile = scratch.Path("tile.ply").string();
  const std::string missing = scratch.Path("missing.ply").string();

  EXPECT_EQ(directory_size(tile).value(), 1000u);
  // 10 + 20 + 5 bytes of files plus the link; the folders themselves and the 1000 bytes behind the
  // link add nothing.
  EXPECT_EQ(directory_size(stream).value(), 35u + link);
  EXPECT_EQ(directory_size(missing).error(), std::errc::no_such_file_or_directory);
  // The missing path counts 0 and the "lod" tree 20 + 5.
  EXPECT_EQ(total_size_of_paths({missing, scratch.Path("stream/lod").string()}), 25u);

  common::AppHandleRef app = std::make_shared<common::RecordingAppHandle>();
  // Paths are pasted into the JSON unescaped, which works while they hold no quotes or
  // backslashes. A missing path yields 0 and still an "ok" answer, whereas an argument of the
  // wrong type yields "err". A folder is accepted among the tiles too: 1000 + 35 + link makes the
  // 1035 + link of the third case.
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
  // Written out in full because the layout is part of what is checked: at two spaces per level
  // each matrix number takes its own line, and the text has no final line end.
  const std::string local_text =
      "{\n  \"version\": 1,\n  \"frame\": \"local\",\n  \"sog_to_frame\": [\n    [\n      1,\n"
      "      0,\n      0\n    ],\n    [\n      0,\n      0,\n      -1\n    ],\n    [\n      0,\n"
      "      1,\n      0\n    ]\n  ],\n  \"enu_origin\": null,\n  \"crs\": null\n}";
  // Cuts the matrix block, up to the line of "enu_origin", out of the local text. Both frames must
  // carry the same matrix, so the east-north-up texts reuse it.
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
  // The Enu braces follow the order of its fields: the EPSG code first, then latitude, longitude
  // and height. With no code the key has to stay and hold null.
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
  // The folder is not created on demand, so opening the file fails and the error names the full
  // path of the file.
  const auto refused = write_splat_crs(scratch.Path("missing"), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "100SC");
  EXPECT_EQ(refused.error().path, scratch.Path("missing/corvane_splat_crs.json").string());
}

}  // namespace
}  // namespace corvane::exports

#include "src/common/log.h"
#include "src/velmora/testing/splat_ply_testing.h"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;

TEST(SplatExportFilesTest, ListingAndCopyNeverEnterALink) {
  testutil::ScratchDir scratch("splat_files");
  fs::create_directories(scratch.Path("s/b/c"));
  scratch.WriteText("s/z.bin", "zz");
  scratch.WriteText("s/a.json", "a");
  scratch.WriteText("s/b/c/d.webp", "ddd");
  // Points back at the folder being listed; a walk that followed it would go round without end.
  fs::create_symlink(scratch.Path("s"), scratch.Path("s/b/loop"));
  fs::create_symlink("z.bin", scratch.Path("s/link.bin"));
  // Has to be in place before list_files runs, or its warnings would be missed.
  log::Capture capture;
  auto files = list_files(scratch.Path("s"));
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<ListedFile>{{"a.json", scratch.Path("s/a.json")},
                                             {"b/c/d.webp", scratch.Path("s/b/c/d.webp")},
                                             {"z.bin", scratch.Path("s/z.bin")}}));
  // The warnings follow the walk: "b" sorts before "link.bin", so the loop inside "b" is reported
  // first. They are read before copy_folder, which lists the source again and would add its own.
  const auto warnings = capture.Messages(log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(scratch.Path("s/b/loop").string()), std::string::npos);
  EXPECT_NE(warnings[1].find(scratch.Path("s/link.bin").string()), std::string::npos);

  auto copied = copy_folder(scratch.Path("s"), scratch.Path("out/stream"));
  ASSERT_TRUE(copied.has_value());
  // "a", "ddd" and "zz" make 1 + 3 + 2 bytes.
  EXPECT_EQ(*copied, 6u);
  EXPECT_EQ(testutil::ReadFile(scratch.Path("out/stream/b/c/d.webp")), "ddd");
  // fs::exists follows links. A copied link.bin would find the copied z.bin beside it, and a
  // copied loop would find the source folder, so both checks would notice a link that was carried
  // over.
  EXPECT_FALSE(fs::exists(scratch.Path("out/stream/link.bin")));
  EXPECT_FALSE(fs::exists(scratch.Path("out/stream/b/loop")));

  fs::create_directories(scratch.Path("empty"));
  // With no file to copy, the answer is 0 bytes and the destination is not made.
  EXPECT_EQ(copy_folder(scratch.Path("empty"), scratch.Path("out/none")).value(), 0u);
  EXPECT_FALSE(fs::exists(scratch.Path("out/none")));
  EXPECT_FALSE(list_files(scratch.Path("missing")).has_value());
}

TEST(SplatExportFilesTest, MasksAndAxisValues) {
  // The middle tile keeps a vertex count of 0 and must still get an empty mask, or the later masks
  // would slip to the wrong tile.
  std::vector<velmora::SplatHeader> tiles(3);
  tiles[0].vertex_count = 3;
  tiles[2].vertex_count = 2;
  EXPECT_EQ(keep_all_masks(tiles),
            (std::vector<velmora::KeepMask>{{1, 1, 1}, {}, {1, 1}}));
  EXPECT_TRUE(keep_all_masks({}).empty());

  struct Case {
    std::vector<velmora::Vec3f> positions;
    std::vector<bool> valid;
    std::size_t axis;
    std::vector<float> values;
  };
  const std::vector<velmora::Vec3f> three = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  // Axis 0 picks x and axis 2 picks z, in input order. The last case has five positions but four
  // flags, so the fifth position is not looked at.
  const Case cases[] = {
      {three, {true, false, true}, 0, {1, 7}},
      {three, {true, false, true}, 2, {3, 9}},
      {three, {false, false, false}, 1, {}},
      {{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}}, {true, true, true, true}, 0,
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_axis_values(c.positions, c.valid, c.axis), c.values);
}

TEST(SplatExportFilesTest, MergeThreeTilesOrRefuseOtherColumns) {
  testutil::ScratchDir scratch("splat_merge");
  const auto columns = velmora::testing::TrainerColumns();
  // Only x differs from zero, at index 0 of the columns.
  auto row = [&](float x) {
    std::vector<float> values(columns.size(), 0.0f);
    values[0] = x;
    return values;
  };
  common::SplatViewInfo view;
  // Three tiles of two splats each, with x at 0 and 0.5, 1 and 1.5, 2 and 2.5, giving the 6 splats
  // expected below.
  for (int t = 0; t < 3; ++t) {
    const fs::path path = scratch.Path("tile" + std::to_string(t) + ".ply");
    velmora::testing::WriteSplat(path, columns, {row(float(t)), row(float(t) + 0.5f)});
    common::SplatTile tile;
    tile.ply = path.string();
    view.tiles.push_back(tile);
  }
  auto merged = merge_tiles(view, scratch.Path("merged.ply"));
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(*merged, 6u);
  EXPECT_EQ(velmora::read_splat_ply(scratch.Path("merged.ply"))->vertex_count, 6u);

  const fs::path odd = scratch.Path("odd.ply");
  // The argument 3 adds three columns, so the row is three values longer and the tile no longer
  // matches its neighbours.
  velmora::testing::WriteSplat(odd, velmora::testing::TrainerColumns(3),
                               {std::vector<float>(columns.size() + 3, 0.0f)});
  // Only the middle tile is swapped. Its header can still be read, so the refusal comes from the
  // joining step, and the message has to name both the target and the odd tile.
  view.tiles[1].ply = odd.string();
  auto refused = merge_tiles(view, scratch.Path("refused.ply"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Failed to merge the splat tiles into " +
                                          scratch.Path("refused.ply").string() + ": "))
      << refused.error();
  EXPECT_NE(refused.error().find(odd.string()), std::string::npos) << refused.error();

  // A missing tile fails earlier, while the headers are read, and so brings the "Failed to read
  // tile" wording.
  view.tiles[1].ply = scratch.Path("gone.ply").string();
  EXPECT_TRUE(merge_tiles(view, scratch.Path("refused.ply"))
                  .error()
                  .find("Failed to read tile " + scratch.Path("gone.ply").string() + ": ") !=
              std::string::npos);
}

TEST(SplatExportFilesTest, FramingBounds) {
  testutil::ScratchDir scratch("splat_framing");
  const auto columns = velmora::testing::TrainerColumns();
  auto at = [&](float x, float y, float z) {
    std::vector<float> values(columns.size(), 0.0f);
    values[0] = x;
    values[1] = y;
    values[2] = z;
    return values;
  };
  // With a single splat both ranks are 0, so the two corners coincide; (1, 2, 3) turns into (1, 3,
  // -2).
  velmora::testing::WriteSplat(scratch.Path("one.ply"), columns, {at(1, 2, 3)});
  EXPECT_EQ(splat_framing_bounds(scratch.Path("one.ply")),
            (FramingBounds{{1, 3, -2}, {1, 3, -2}}));

  // 201 points 0..200: rank 2 (1 %) and rank 198 (99 %) per axis.
  std::vector<std::vector<float>> rows;
  // Written from 200 down to 0, so x is not already in ascending order in the file. The ranks give
  // x 2 to 198, y 20 to 1980 and z -198 to -2; after the turn z is the second coordinate and the
  // negated y, -1980 to -20, the third.
  for (int i = 200; i >= 0; --i) rows.push_back(at(float(i), float(10 * i), float(-i)));
  velmora::testing::WriteSplat(scratch.Path("many.ply"), columns, rows);
  EXPECT_EQ(splat_framing_bounds(scratch.Path("many.ply")),
            (FramingBounds{{2, -198, -1980}, {198, -2, -20}}));

  log::Capture capture;
  EXPECT_FALSE(splat_framing_bounds(scratch.Path("none.ply")).has_value());
  EXPECT_TRUE(capture.Contains(log::Level::kWarn, "Could not read " +
                                                      scratch.Path("none.ply").string() +
                                                      " for framing: "));

  struct Case {
    std::string text;
    std::optional<FramingBounds> bounds;
  };
  // A fourth number in a corner is ignored, while a short corner, a string in place of a number or
  // an absent "bound" gives no box.
  const Case cases[] = {
      {R"({"tree": {"bound": {"min": [1, 2, 3], "max": [4, 5, 6, 7]}}})",
       FramingBounds{{1, 2, 3}, {4, 5, 6}}},
      {R"({"tree": {"bound": {"min": [1, 2], "max": [4, 5, 6]}}})", std::nullopt},
      {R"({"tree": {"bound": {"min": [1, 2, "3"], "max": [4, 5, 6]}}})", std::nullopt},
      {R"({"tree": {}})", std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path lod = scratch.WriteText("lod-meta.json", c.text);
    EXPECT_EQ(stream_framing_bounds(lod), c.bounds) << c.text;
  }
  // Still just the warning for none.ply: a file that parses but lacks the expected shape is passed
  // over silently.
  EXPECT_EQ(capture.Messages(log::Level::kWarn).size(), 1u);
  // Text that is not JSON does warn, with its own wording.
  scratch.WriteText("bad.json", "{");
  EXPECT_FALSE(stream_framing_bounds(scratch.Path("bad.json")).has_value());
  EXPECT_TRUE(capture.Contains(log::Level::kWarn, "Could not parse "));
}

}  // namespace
}  // namespace corvane::exports
