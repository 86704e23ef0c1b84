/*
 * Checks the file helpers beneath a splat view: parsing the ENU origin, adding a comment to a PLY
 * header, choosing level and stream paths, settling tiles after an update and writing the SOG
 * archive. The path tests work on made-up paths that need not exist, while the others use a
 * scratch folder and look at what is left on disk. Tables of cases hold either the expected value
 * or the expected error text, and failures are also checked for leftover temporary files.
 */
#include "src/velmora/velmora_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/testing/stand_in_engine.h"
#include "src/velmora/testing/splat_ply_testing.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;

TEST(EnuOriginFileTest, ReadsTheFirstDataLine) {
  testutil::ScratchDir scratch("enu_origin");
  // Blank lines and comments are skipped, even indented ones, and only the first data line counts.
  // Fields may be separated by tabs or several spaces, and those after the fourth are ignored.
  // Three fields are too few, and a field that is not a number is named in the error.
  const struct Case {
    std::string name, text;
    std::string expected;  // "ellipsoid lat lon alt" or the error text
  } cases[] = {
      {"enu_origin.txt", "# origin\n\n  WGS84 47.5 8.25 400\nignored\n", "WGS84 47.5 8.25 400"},
      {"other.txt", "\t# indented comment\r\nWGS84\t-33.9  151.2 50 extra\r\n",
       "WGS84 -33.9 151.2 50"},
      {"comments.txt", "# a\n\n   \n#b\n",
       "ENU origin file {} has no data line (only comments or empty)"},
      {"short.txt", "WGS84 47.5 8.25\n",
       "Malformed ENU origin file {}: data line has 3 fields, expected 4 (ellipsoid latitude "
       "longitude altitude): 'WGS84 47.5 8.25'"},
      {"bad.txt", "WGS84 north east up\n",
       "Malformed ENU origin file {}: invalid latitude value 'north': invalid float literal"},
  };
  for (const Case& c : cases) {
    const fs::path file = scratch.WriteText(c.name, c.text);
    // The first case passes the folder, which is searched for enu_origin.txt; the others pass the
    // file itself.
    auto origin = read_enu_origin_file(c.name == "enu_origin.txt" ? scratch.path() : file);
    std::string expected = c.expected;
    // The scratch path is known only at run time, so it replaces the braces in the expected error.
    // The successful cases have none and stay as they are.
    if (const std::size_t at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, file.string());
    }
    if (origin) {
      // Both outcomes are compared with the same text, so a parse that succeeds where an error is
      // expected fails here too. Whole numbers print without a fraction: 400.0 becomes "400".
      EXPECT_EQ(fmt::format("{} {} {} {}", origin->ellipsoid, origin->latitude, origin->longitude,
                            origin->altitude),
                expected);
    } else {
      EXPECT_EQ(origin.error(), expected);
    }
  }
  // Only the start of the message is fixed, since the rest is the reason for the failed read.
  EXPECT_TRUE(read_enu_origin_file(scratch.Path("missing.txt"))
                  .error()
                  .starts_with("Failed to read ENU origin file " +
                               scratch.Path("missing.txt").string() + ": "));
}

TEST(HeaderCommentTest, CopiesWithTheCommentAfterTheFormatLine) {
  testutil::ScratchDir scratch("header_comment");
  // Holds a zero byte, a line ending and a byte that is not valid UTF-8, so the copy must treat
  // everything after the header as raw data. The explicit length is needed because the string
  // would otherwise end at its first byte.
  const std::string body("\x00\x01\r\n\xff", 5);
  // A header with a correct start and end but one line of 1048576 characters, so length is the
  // only reason to refuse it.
  const std::string long_header =
      "ply\n" + std::string(1 << 20, 'x') + "\nend_header\n";
  // The comment follows the format line, or the "ply" line when there is no format, and takes the
  // line ending used by the header. Line breaks inside the comment become one space per character,
  // so "two\r\nlines\n" turns into "two  lines " and cannot add header lines of its own.
  const struct Case {
    std::string header;
    std::string comment;
    std::string expected;  // the copy's header, or the error after "<source>: "
  } cases[] = {
      {"ply\nformat binary_little_endian 1.0\nelement vertex 1\nend_header\n", "georef",
       "ply\nformat binary_little_endian 1.0\ncomment georef\nelement vertex 1\nend_header\n"},
      {"ply  \r\nformat ascii 1.0\r\nend_header\r\n", "crlf",
       "ply  \r\nformat ascii 1.0\r\ncomment crlf\r\nend_header\r\n"},
      {"ply\nelement vertex 0\nend_header\n", "no format",
       "ply\ncomment no format\nelement vertex 0\nend_header\n"},
      {"ply\nformat ascii 1.0\nend_header\n", "two\r\nlines\n",
       "ply\nformat ascii 1.0\ncomment two  lines \nend_header\n"},
      {"plyx\nend_header\n", "c", "error: not a PLY file"},
      {long_header, "c", "error: the PLY header is implausibly long"},
      {"ply\n\xff\xfe\nend_header\n", "c", "error: the PLY header is not text"},
  };
  for (const Case& c : cases) {
    const fs::path source = scratch.WriteText("in.ply", c.header + body);
    const fs::path destination = scratch.Path("out.ply");
    // Removes the previous round's copy, so that the existence check and the file count speak for
    // this case alone.
    fs::remove(destination);
    auto copied = copy_splat_ply_with_comment(source, destination, c.comment);
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(copied.has_value()) << c.expected;
      // Skips the seven characters of the "error: " marker, which belongs to the table and not to
      // the real message.
      EXPECT_EQ(copied.error(), source.string() + ": " + c.expected.substr(7));
      EXPECT_FALSE(fs::exists(destination));
    } else {
      ASSERT_TRUE(copied.has_value()) << copied.error();
      EXPECT_EQ(testutil::ReadFile(destination), c.expected + body);
    }
    // Nothing but the source and the copy: no temporary is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()),
              copied ? 2 : 1);
  }
  // No end_header at all: nothing is created.
  const fs::path truncated = scratch.WriteText("truncated.ply", "ply\nformat ascii 1.0\n");
  EXPECT_EQ(copy_splat_ply_with_comment(truncated, scratch.Path("t.ply"), "c").error(),
            truncated.string() + ": the PLY header ends before `end_header`");
  EXPECT_FALSE(fs::exists(scratch.Path("t.ply")));
  // With no header line to take an ending from, the comment ends in a plain newline. The next
  // check has lines that end in a bare carriage return, and the comment follows them.
  EXPECT_EQ(insert_header_comment({}, "only"), std::vector<std::string>{"comment only\n"});
  EXPECT_EQ(insert_header_comment({"ply\r", "format ascii 1.0\r"}, "cr"),
            (std::vector<std::string>{"ply\r", "format ascii 1.0\r", "comment cr\r"}));
  EXPECT_TRUE(copy_splat_ply_with_comment(scratch.Path("none.ply"), scratch.Path("x.ply"), "c")
                  .error()
                  .starts_with("Failed to open "));
}

// The tile numbers 3 and 12 differ from their positions 0 and 1, so code that mixes up the two is
// caught. Each tile's own splat lies outside the tiles folder, which makes it distinguishable from
// a path made for level 0.
common::SplatViewInfo TiledView(std::uint32_t lod_levels) {
  common::SplatViewInfo view;
  view.blocks_dir = "/v/blocks";
  view.lod_levels = lod_levels;
  for (const std::uint32_t index : {3u, 12u}) {
    common::SplatTile tile;
    tile.index = index;
    tile.ply = "/v/blocks/" + std::to_string(index) + ".ply";
    view.tiles.push_back(tile);
  }
  return view;
}

TEST(ViewPathsTest, LevelFilesAndManifests) {
  EXPECT_EQ(lod_file_path("/v", 12, 2), fs::path("/v/tiles/12/lod2.ply"));

  // Without a list the manifest is for a full build and holds every tile with all its levels. With
  // a list it holds only what the list names.
  const common::StreamManifest build = chunk_level_paths(TiledView(3), "/v", 3, std::nullopt);
  EXPECT_EQ(build.version, 1u);
  EXPECT_EQ(build.blocks_json, "/v/blocks/blocks.json");
  EXPECT_EQ(build.sh_degree, 3u);
  EXPECT_EQ(build.lod_levels, 3u);
  ASSERT_EQ(build.tiles.size(), 2u);
  EXPECT_EQ(build.tiles[1].block, 12u);
  // Level 0 comes from the path stored in the tile, and the lower levels come from the tiles
  // folder. The keys are level numbers written as strings.
  EXPECT_EQ(build.tiles[1].levels,
            (std::map<std::string, std::string>{{"0", "/v/blocks/12.ply"},
                                                {"1", "/v/tiles/12/lod1.ply"},
                                                {"2", "/v/tiles/12/lod2.ply"}}));
  // One level a tile with a single level, none without levels.
  EXPECT_EQ(chunk_level_paths(TiledView(1), "/v", 3, std::nullopt).tiles[0].levels.size(), 1u);
  EXPECT_TRUE(chunk_level_paths(TiledView(0), "/v", 3, std::nullopt).tiles[0].levels.empty());

  // An update: tiles in the order of their first level, a repeated level
  // once, level 0 of a tile the view lacks from the tiles folder.
  const std::vector<common::StreamChunkRef> refs = {{{}, 7, 0}, {{}, 3, 0}, {{}, 3, 2}, {{}, 7, 0}};
  const common::StreamManifest update = chunk_level_paths(TiledView(3), "/v", 3, refs);
  // Tile 12 belongs to the view but is not in the list, so it is left out. Tile 7 is listed twice
  // but appears once, ahead of tile 3, because it came first.
  ASSERT_EQ(update.tiles.size(), 2u);
  EXPECT_EQ(update.tiles[0].block, 7u);
  EXPECT_EQ(update.tiles[0].levels,
            (std::map<std::string, std::string>{{"0", "/v/tiles/7/lod0.ply"}}));
  EXPECT_EQ(update.tiles[1].levels,
            (std::map<std::string, std::string>{{"0", "/v/blocks/3.ply"},
                                                {"2", "/v/tiles/3/lod2.ply"}}));
  const std::string text = update.to_pretty_json().value();
  EXPECT_LT(text.find("\"version\""), text.find("\"tiles\""));
}

TEST(ViewPathsTest, StreamUpdatesStayInsideTheViewFolder) {
  // Paths are judged after dots are resolved: "/p/velmora/./other/../stream2" becomes a folder
  // inside the view and is kept, while "/p/velmora/../velmora_enu/stream" leads out of it. A
  // shared text prefix, as in "/p/velmora_old", does not count as inside. Anything unsuitable
  // falls back to the view's own stream folder.
  struct Case {
    std::string view_path;
    fs::path folder;
  };
  const Case cases[] = {
      {"", "/p/velmora/stream"},
      {"/p/velmora/stream/lod-meta.json", "/p/velmora/stream"},
      {"/p/velmora/./other/../stream2/lod-meta.json", "/p/velmora/stream2"},
      // The view folder itself, a folder beside it and one outside it.
      {"/p/velmora/lod-meta.json", "/p/velmora/stream"},
      {"/p/velmora/../velmora_enu/stream/lod-meta.json", "/p/velmora/stream"},
      {"/home/user/stream/lod-meta.json", "/p/velmora/stream"},
      {"lod-meta.json", "/p/velmora/stream"},
      {"/p/velmora_old/stream/lod-meta.json", "/p/velmora/stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view_path);
    common::SplatViewInfo view;
    view.view_path = c.view_path;
    EXPECT_EQ(stream_update_folder(view, "/p/velmora"), c.folder);
  }
}

TEST(ViewFilesTest, StreamUpdateSettlesTheTiles) {
  testutil::ScratchDir scratch("view_update");
  const fs::path folder = scratch.Path("velmora");
  // Writes only the lower levels, with dummy content, since the checks on them ask merely whether
  // the files exist.
  const auto level_files = [&folder](std::uint32_t tile) {
    for (std::uint32_t level = 1; level <= 2; ++level) {
      fs::create_directories(lod_file_path(folder, tile, level).parent_path());
      testutil::WriteFile(lod_file_path(folder, tile, level), "ply");
    }
  };
  // Points each tile at a splat in the scratch folder but does not create it, so a count can be
  // read only where a test writes the file.
  const auto stale_view = [&scratch](std::uint32_t lod_levels) {
    common::SplatViewInfo view = TiledView(lod_levels);
    for (common::SplatTile& tile : view.tiles) {
      tile.lod_stale = true;
      tile.ply = scratch.Path(std::to_string(tile.index) + ".ply").string();
    }
    return view;
  };
  using Refs = std::vector<common::StreamChunkRef>;
  {
    // Levels 1 and 2 of tile 3: no longer stale, its level files go.
    level_files(3);
    // Tile 12 is not in the request below. Its files show that settling one tile does not delete
    // another's.
    level_files(12);
    common::SplatViewInfo view = stale_view(3);
    apply_stream_update(view, Refs{{{}, 3, 1}, {{}, 3, 2}}, folder);
    EXPECT_FALSE(view.tiles[0].lod_stale);
    EXPECT_FALSE(fs::exists(lod_file_path(folder, 3, 1)));
    EXPECT_FALSE(fs::exists(lod_file_path(folder, 3, 2)));
    EXPECT_TRUE(view.tiles[1].lod_stale);
    EXPECT_TRUE(fs::exists(lod_file_path(folder, 12, 1)));
  }
  {
    // Level 1 alone changes nothing.
    level_files(3);
    common::SplatViewInfo view = stale_view(3);
    // With three levels a tile is settled only when both level 1 and level 2 are in the list;
    // until then its files may still be needed.
    apply_stream_update(view, Refs{{{}, 3, 1}}, folder);
    EXPECT_TRUE(view.tiles[0].lod_stale);
    EXPECT_TRUE(fs::exists(lod_file_path(folder, 3, 1)));
  }
  {
    // Level 0 refreshes the count and, with lower levels, leaves the tile
    // stale even beside all of them; a single level is never stale.
    testing::WriteSplat(scratch.Path("3.ply"), testing::TrainerColumns(),
                        {std::vector<float>(14, 0.5f)});
    common::SplatViewInfo view = stale_view(3);
    apply_stream_update(view, Refs{{{}, 3, 0}, {{}, 3, 1}, {{}, 3, 2}}, folder);
    // The count goes from 0 to the one splat just written to the tile's file.
    EXPECT_EQ(view.tiles[0].splat_count, 1u);
    EXPECT_TRUE(view.tiles[0].lod_stale);
    common::SplatViewInfo single = stale_view(1);
    log::Capture capture;
    // An unreadable splat costs only a warning: the update still goes through for both tiles, and
    // the count reads 0.
    apply_stream_update(single, Refs{{{}, 3, 0}, {{}, 12, 0}}, folder);
    EXPECT_FALSE(single.tiles[0].lod_stale);
    EXPECT_EQ(single.tiles[1].splat_count, 0u);  // 12.ply cannot be read
    EXPECT_TRUE(capture.Contains(log::Level::kWarn, "Could not read the splat count of"));
  }
  {
    // The lower levels go after a full build; a view of one level has none.
    level_files(12);
    // The number of levels in the view decides which files are removed. With one level there is
    // nothing below level 0, so the same files survive this call and go in the next one, which has
    // three.
    view_state(TiledView(1), folder);
    EXPECT_TRUE(fs::exists(lod_file_path(folder, 12, 1)));
    view_state(TiledView(3), folder);
    EXPECT_FALSE(fs::exists(lod_file_path(folder, 12, 1)));
    EXPECT_FALSE(fs::exists(lod_file_path(folder, 12, 2)));
    log::Capture capture;
    remove_path(folder / "missing");
    // Removing a path that does not exist is silent, so cleanup code can call it without checking
    // first.
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(ViewFilesTest, ViewSogLeavesNothingBehindWhenTheRenameFails) {
  testutil::ScratchDir scratch("view_sog");
  const fs::path folder = scratch.Path("velmora");
  fs::create_directories(folder);
  testing::WriteSplat(folder / "splat.ply", testing::TrainerColumns(),
                      {std::vector<float>(14, 0.5f)});
  // An engine whose conversion writes a SOG folder of one file.
  corvane::testing::StandInEngine engine;
  // Clears a plain file at OUT before making the folder, because mkdir -p fails where a file
  // already has that name.
  engine.body =
      R"(if [ "$1" = ply_to_sog ]; then rm -f "$OUT"; mkdir -p "$OUT"; )"
      R"(echo '{"count": 1}' > "$OUT/meta.json"; fi)";
  corvane::testing::write_stand_in_engine(scratch.Path("resources"), engine);
  const fs::path quendar = scratch.Path("resources") / "binaries/quendar-linux-x86_64/quendar";

  auto written = write_view_sog(folder / "splat.ply", folder, quendar);
  ASSERT_TRUE(written.has_value()) << written.error().user_message();
  EXPECT_EQ(*written, folder / "velmora.sog");

  // A folder in the archive's place cannot be replaced by the rename.
  fs::remove(folder / "velmora.sog");
  // The inner folder makes the target a non-empty directory, which a rename of a file cannot
  // replace. It also shows whether the old content survives.
  fs::create_directories(folder / "velmora.sog" / "kept");
  auto refused = write_view_sog(folder / "splat.ply", folder, quendar);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, exports::SogExportError::Kind::kIo);
  // The error names the final archive, not the temporary file, so the reported path is the one
  // that could not be put in place.
  EXPECT_EQ(refused.error().path, (folder / "velmora.sog").string());
  // The archive is first written under this temporary name and then renamed. When the rename fails
  // the temporary file must go, while what stood at the target stays untouched.
  EXPECT_FALSE(fs::exists(folder / "velmora.sog.tmp"));
  EXPECT_TRUE(fs::exists(folder / "velmora.sog" / "kept"));

  // A failed conversion removes its staging file too.
  auto missing = write_view_sog(folder / "absent.ply", folder, quendar);
  // Here the failure comes earlier, in the conversion of a splat that does not exist, and the same
  // cleanup has to happen on that path.
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(fs::exists(folder / "velmora.sog.tmp"));
}

}  // namespace
}  // namespace corvane::velmora
