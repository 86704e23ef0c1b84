/*
 * Runs the command that builds a streamed SOG from splat tiles, through a full build, an update of
 * one tile and several refusals. The steps depend on each other: the update works on the folder
 * that the build wrote, and the refusals check that this folder and the input files are still
 * there. The splat counts differ from block to block, so the totals in the index reveal whether
 * the right tile was replaced.
 */
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sfmkit/exe/splat/testing_splats.h"
#include "sfmkit/exe/test_utils.h"

namespace sfmkit::exe_test {
namespace {

namespace fs = std::filesystem;
using Tiles = std::map<std::pair<int32_t, int32_t>, fs::path>;

// The JSON objects of the progress lines in a log, in order.
std::vector<nlohmann::json> ProgressLines(const std::string& log) {
  std::vector<nlohmann::json> lines;
  size_t pos = 0;
  while ((pos = log.find("QUENDAR: ", pos)) != std::string::npos) {
    const size_t end = log.find('\n', pos);
    lines.push_back(nlohmann::json::parse(log.substr(pos + 9, end - pos - 9)));
    pos = end;
  }
  return lines;
}

TEST(PlyToStreamedSogCommandTest, BuildsUpdatesAndRefusesBadInput) {
  ScratchDir dir("ply_to_streamed_sog");
  const fs::path blocks_json = dir.Path("blocks.json");
  WriteFile(blocks_json, splat_test::kThreeBlocksJson);
  Tiles tiles;
  for (int l = 0; l < 2; ++l) {
    for (int b = 0; b < 3; ++b) {
      // The key is level first, then block, the same order as in the chunk folder names such as
      // "0_1".
      tiles[{l, b}] = dir.Path("tile" + std::to_string(l) + std::to_string(b) + ".ply");
      // The blocks get 10, 11 and 12 splats on both levels, which is where the 33 per level in the
      // index comes from.
      splat_test::WriteSplatPly(tiles[{l, b}], splat_test::RandomSplats(10 + b, 9, 3 * l + b));
    }
  }
  const fs::path manifest = dir.Path("manifest.json");
  splat_test::WriteStreamManifest(manifest, blocks_json, 1, 2, tiles);
  const fs::path stream = dir.Path("view/stream");
  // Keeps the device and the palette size the same for build and update, so that only the mode,
  // the manifest and the output vary.
  const auto run = [&](const std::string& mode, const fs::path& manifest_path,
                       const fs::path& output) {
    return RunQuendar({"ply_to_streamed_sog", "--mode", mode, "--input_manifest",
                       manifest_path.string(), "--output_path", output.string(), "--gpu_index",
                       "0", "--palette_size", "4"});
  };

  const RunResult built = run("build", manifest, stream);
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(ListDir(stream), (std::vector<std::string>{"0_0", "0_1", "0_2", "1_0", "1_1", "1_2",
                                                       "lod-meta.json"}));
  const std::vector<nlohmann::json> progress = ProgressLines(built.err);
  ASSERT_EQ(progress.size(), 6u);
  for (size_t i = 0; i < progress.size(); ++i) {
    // Chunks are reported level by level, three blocks each: the fifth line, i = 4, must say level
    // 1, block 1, done 5. The objects are compared as text, and since nlohmann::json sorts its
    // keys, the order in which they are written here does not matter.
    EXPECT_EQ(progress[i].dump(), nlohmann::json({{"stage", "chunk"},
                                                  {"level", i / 3},
                                                  {"block", i % 3},
                                                  {"done", i + 1},
                                                  {"total", 6}})
                                      .dump());
  }
  EXPECT_TRUE(Contains(built.err, "Built the streamed SOG at \"" + stream.string() +
                                      "\" (6 chunks, "));
  const nlohmann::json index = nlohmann::json::parse(ReadFile(stream / "lod-meta.json"));
  EXPECT_EQ(index["counts"], nlohmann::json::parse("[33, 33]"));

  // An update of one block rewrites its chunk and the index only.
  std::map<std::string, std::string> chunk_files;
  for (const auto& entry : fs::recursive_directory_iterator(stream)) {
    if (entry.is_regular_file()) chunk_files[entry.path().string()] = ReadFile(entry.path());
  }
  const fs::path retrained = dir.Path("retrained.ply");
  splat_test::WriteSplatPly(retrained, splat_test::RandomSplats(17, 9, 40));
  const fs::path update_manifest = dir.Path("update.json");
  // The manifest names only the tile of level 0, block 1; the other five chunks have to be carried
  // over from the existing stream.
  splat_test::WriteStreamManifest(update_manifest, blocks_json, 1, 2, {{{0, 1}, retrained}});
  const RunResult updated = run("update", update_manifest, stream);
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_TRUE(Contains(updated.err, "Updated the streamed SOG at \"" + stream.string() +
                                        "\" (1 chunks, "));
  for (const auto& [path, bytes] : chunk_files) {
    const bool rewritten = Contains(path, "/0_1/") || Contains(path, "lod-meta.json");
    // Checks both directions: files of the updated chunk and the index must have changed, and the
    // others must be identical to the byte.
    EXPECT_EQ(ReadFile(path) == bytes, !rewritten) << path;
  }
  // Block 1 went from 11 to 17 splats, so level 0 now has 33 - 11 + 17 = 39, and level 1 stays at
  // 33.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(stream / "lod-meta.json"))["counts"],
            nlohmann::json::parse("[39, 33]"));

  // Refusals: nothing is written and the inputs stay.
  const fs::path huge = dir.Path("huge.ply");
  // One more than 4096 * 4096 = 16777216, so a texture with one texel per splat can no longer stay
  // within 4096 pixels on both sides.
  splat_test::WriteSparseSplatPly(huge, 16777217);
  Tiles with_huge;  // Every tile too large for one chunk.
  for (const auto& [key, path] : tiles) with_huge[key] = huge;
  const fs::path huge_manifest = dir.Path("huge.json");
  splat_test::WriteStreamManifest(huge_manifest, blocks_json, 0, 2, with_huge);
  const std::string manifest_bytes = ReadFile(manifest);
  const std::string tile_bytes = ReadFile(tiles[{0, 0}]);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The path that must not exist after the refusal. This is normally the output itself, but when
    // the output is the folder with the inputs, which does exist, it is the ".tmp" path beside it.
    fs::path output;
    const char* message;
  };
  const fs::path fresh = dir.Path("fresh");
  const std::vector<Case> cases = {
      {"capital mode", {"--mode", "Build", "--input_manifest", manifest.string(), "--output_path",
                        fresh.string()}, fresh, "mode must be build or update, not Build"},
      {"planes beyond 4096", {"--mode", "build", "--input_manifest", huge_manifest.string(),
                              "--output_path", fresh.string()}, fresh,
       "which needs a 4100x4096 texture — beyond the 4096 pixel limit of a streamed SOG chunk"},
      {"output holds the inputs", {"--mode", "build", "--input_manifest", manifest.string(),
                                   "--output_path", dir.path().string()},
       fs::path(dir.path().string() + ".tmp"), "holds the manifest"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ply_to_streamed_sog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult failed = RunQuendar(args);
    EXPECT_EQ(failed.status, 1) << c.name;
    EXPECT_TRUE(Contains(failed.err, c.message)) << c.name << ": " << failed.err;
    EXPECT_FALSE(fs::exists(c.output)) << c.name;
    // Without a progress line, the refusal came before the first chunk was reported as done.
    EXPECT_FALSE(Contains(failed.err, "QUENDAR: ")) << c.name;
    EXPECT_EQ(ReadFile(manifest), manifest_bytes) << c.name;
    EXPECT_EQ(ReadFile(tiles[{0, 0}]), tile_bytes) << c.name;
    EXPECT_TRUE(fs::exists(stream / "lod-meta.json")) << c.name;
  }
}

}  // namespace
}  // namespace sfmkit::exe_test
