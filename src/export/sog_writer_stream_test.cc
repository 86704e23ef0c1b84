/*
 * Exercises `write_streamed_sog` with small shell scripts standing in for the engine.
 * `StreamScene` creates the input files and a manifest, and `Run` passes them to the export with
 * default options. The scripts either write the expected output, fail in a chosen way or leave a
 * ".ran" marker that proves they were started. The tests then compare the returned error, the log
 * and the recorded arguments, and check that no temporary manifest remains.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/export/testing/export_testing.h"
#include "src/export/sog_writer.h"
#include "src/process/process_registry.h"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;
using Kind = SogExportError::Kind;

// A scene of two tiles with the levels `levels` each, its files in
// `scratch`, and the stand-in engine `body` (the manifest path is "$5", the
// output folder "$7").
struct StreamScene {
  explicit StreamScene(const std::vector<std::string>& levels)
      : scratch("sog_stream"), temporary(scratch.path()) {
    scratch.WriteText("blocks.json", "{}");
    manifest.version = 1;
    manifest.blocks_json = scratch.Path("blocks.json").string();
    manifest.sh_degree = 3;
    manifest.lod_levels = static_cast<std::uint32_t>(levels.size());
    // Two block numbers that differ from the tile indexes 0 and 1. With the level names they give
    // files such as "t4_0.ply" and "t7_1.ply", which the failure table refers to by name.
    for (std::uint32_t block : {4u, 7u}) {
      common::StreamManifestTile tile;
      tile.block = block;
      for (const std::string& level : levels) {
        const std::string name = "t" + std::to_string(block) + "_" + level + ".ply";
        tile.levels[level] = scratch.WriteText(name, "ply").string();
      }
      manifest.tiles.push_back(tile);
    }
  }

  std::expected<void, SogExportError> Run(const std::string& body) {
    const fs::path engine = testing::StandInEngine(scratch, body);
    // False selects build mode. The output lies one level down, in "view", so the export has to
    // provide that parent folder itself.
    return write_streamed_sog(false, manifest, scratch.Path("view/stream"), SogOptions{}, engine,
                              quendar::SogProgressContext{});
  }

  // The manifest files left in the temporary folder.
  int Manifests() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      // Adds 1 for each name that starts with the prefix of the export's temporary manifest, and 0
      // otherwise.
      count += entry.path().filename().string().starts_with("stream_manifest_");
    }
    return count;
  }

  // Must stay declared before `temporary`, whose constructor takes this folder's path: members are
  // built in declaration order and destroyed in reverse.
  testutil::ScratchDir scratch;
  testing::TemporaryFolderOverride temporary;
  common::StreamManifest manifest;
};

TEST(StreamedSogTest, ManifestCommandLineAndLevelCount) {
  // Levels "0", "1", "2", "10" and "0", "1", "3", all read from one file.
  StreamScene scene({"0", "1", "2"});
  const std::string ply = scene.manifest.tiles[1].levels.at("0");
  scene.manifest.tiles[0].levels = {{"0", ply}, {"1", ply}, {"2", ply}, {"10", ply}};
  scene.manifest.tiles[1].levels = {{"0", ply}, {"1", ply}, {"3", ply}};
  log::Capture capture;
  const fs::path kept = scene.scratch.Path("kept.json");
  const fs::path args = scene.scratch.Path("args.txt");
  // The script copies the manifest because the export deletes it before returning. In the argument
  // list, "$5" follows "--input_manifest" and "$7" follows "--output_path".
  auto result = scene.Run("cp \"$5\" \"" + kept.string() + "\"; printf '%s\\n' \"$@\" > \"" +
                          args.string() + "\"; mkdir -p \"$7\"; echo '{}' > \"$7/lod-meta.json\"");
  ASSERT_TRUE(result.has_value()) << result.error().user_message();
  const std::string text = testutil::ReadFile(kept);
  // Levels are written in text order, so "10" stands before "2". `lod_levels` stays 3, as the
  // constructor set it from three names, although the first tile now has four.
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"blocks_json\": \"" + scene.manifest.blocks_json +
                      "\",\n  \"sh_degree\": 3,\n  \"lod_levels\": 3,\n  \"tiles\": [\n    {\n"
                      "      \"block\": 4,\n      \"levels\": {\n        \"0\": \"" + ply +
                      "\",\n        \"1\": \"" + ply + "\",\n        \"10\": \"" + ply +
                      "\",\n        \"2\": \"" + ply + "\"\n      }\n    },\n    {\n"
                      "      \"block\": 7,\n      \"levels\": {\n        \"0\": \"" + ply +
                      "\",\n        \"1\": \"" + ply +
                      "\",\n        \"3\": \"" + ply +
                      "\"\n      }\n    }\n  ]\n}");
  const std::string out = scene.scratch.Path("view/stream").string();
  const std::string arg_text = testutil::ReadFile(args);
  // The manifest's random name lies between the two compared parts, so only the beginning and the
  // end of the list can be checked exactly.
  EXPECT_TRUE(arg_text.starts_with("ply_to_streamed_sog\n--mode\nbuild\n--input_manifest\n"));
  EXPECT_TRUE(arg_text.ends_with("\n--output_path\n" + out +
                                 "\n--gpu_index\n-1\n--iterations\n10\n--palette_size\n0\n"
                                 "--max_tile_mb\n256\n--max_resident_sh_mb\n2048\n"))
      << arg_text;
  // Four levels and three make 7: each tile level counts, even though they share one file.
  EXPECT_EQ(capture.Count(log::Level::kInfo,
                          "Streamed SOG build of 7 tile level(s) into " + out),
            1);
  EXPECT_EQ(scene.Manifests(), 0);
}

TEST(StreamedSogTest, TwoTilesOfThreeLevelsCountSix) {
  StreamScene scene({"0", "1", "2"});
  log::Capture capture;
  ASSERT_TRUE(scene.Run("mkdir -p \"$7\"; echo '{}' > \"$7/lod-meta.json\"").has_value());
  EXPECT_TRUE(capture.Contains(log::Level::kInfo, "Streamed SOG build of 6 tile level(s)"));
}

TEST(StreamedSogTest, FailuresLeaveNoManifest) {
  struct Case {
    std::string name;
    std::string missing;  // a file of the scene removed first
    std::string body;
    Kind kind;
    std::string detail;  // "{out}" stands for the output folder
  };
  const Case cases[] = {
      {"missing level", "t7_1.ply", "touch \"$7.ran\"", Kind::kInputNotFound, ""},
      {"missing blocks.json", "blocks.json", "touch \"$7.ran\"", Kind::kInputNotFound, ""},
      {"no lod-meta.json", "", "exit 0", Kind::kOutputUnreadable,
       "{out}/lod-meta.json was not written"},
      {"silent failure", "", "exit 4", Kind::kConversionFailed, "exit code 4"},
      {"no vulkan", "", "echo 'No Vulkan physical devices found' >&2; exit 1",
       Kind::kGpuUnavailable, "No Vulkan physical devices found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamScene scene({"0", "1"});
    // Removed after the scene is built, so the manifest still names the file and the export has to
    // discover its absence.
    if (!c.missing.empty()) fs::remove(scene.scratch.Path(c.missing));
    auto result = scene.Run(c.body);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    const std::string out = scene.scratch.Path("view/stream").string();
    if (c.kind == Kind::kInputNotFound) {
      EXPECT_EQ(result.error().path, scene.scratch.Path(c.missing).string());
      EXPECT_FALSE(fs::exists(out + ".ran"));
    } else {
      std::string detail = c.detail;
      if (const auto at = detail.find("{out}"); at != std::string::npos) {
        // The 5 is the length of "{out}". The real folder is known only once the scene exists, so
        // the table carries a placeholder.
        detail.replace(at, 5, out);
      }
      EXPECT_EQ(result.error().detail, detail);
    }
    EXPECT_EQ(scene.Manifests(), 0);
  }
}

TEST(StreamedSogTest, StartRefusedByACancelledJobIsCancelled) {
  StreamScene scene({"0"});
  auto app = std::make_shared<common::RecordingAppHandle>();
  // The guard is kept in a variable so that the job stays current on this thread during the run;
  // the cancel comes before the export starts.
  process::JobGuard guard = process::begin_job(app, process::JobKind::kSplat, "c1");
  process::cancel_all_jobs();
  auto result = scene.Run("touch \"$7.ran\"");
  ASSERT_FALSE(result.has_value());
  // Compares path and detail as well as the kind, so a cancel carrying leftover engine text would
  // fail here.
  EXPECT_EQ(result.error(), SogExportError::cancelled());
  EXPECT_FALSE(fs::exists(scene.scratch.Path("view/stream.ran")));
  // The manifest is written before the engine is started, so this also covers its removal when the
  // start is refused.
  EXPECT_EQ(scene.Manifests(), 0);
}

}  // namespace
}  // namespace corvane::exports
