/*
 * Runs builds and updates end to end on small generated inputs in a scratch folder and judges them
 * by what is left on disk, what is logged and which message is thrown. The fixture writes the
 * block tree and one tile per level and block; a test then writes a manifest over some tiles,
 * calls BuildStreamedSog and reads the index back. Refusals and failures are checked by taking a
 * snapshot of a folder before the call and comparing it afterwards. Snapshots of the whole scratch
 * folder include the manifest, so those tests write it before taking the snapshot.
 */
#include "sfmkit/exe/splat/streamed_sog.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/exe/splat/ply_to_streamed_sog.h"
#include "sfmkit/exe/splat/testing_splats.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using testutil::LogCapture;
using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::ThrownMessage;
using testutil::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets only gpu_index, to 0, and leaves the other writer options at their defaults. The fixture's
// builds and updates and the direct WriteChunk calls share it, so chunks staged by hand are
// written with the same options as real ones.
SogWriterOptions CpuDeviceOptions() {
  SogWriterOptions options;
  options.gpu_index = 0;
  return options;
}

// Every file below `dir` (relative path) with its bytes and modification time.
struct FileState {
  std::string bytes;
  // The time takes part in the defaulted comparison, so a file rewritten with identical bytes
  // still counts as changed.
  fs::file_time_type time;
  bool operator==(const FileState&) const = default;
};
std::map<std::string, FileState> TreeState(const fs::path& dir) {
  std::map<std::string, FileState> state;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Folders are skipped, so an empty folder that appears or vanishes does not change the result.
    // Tests that care about folders check Entries or fs::exists as well.
    if (!entry.is_regular_file()) continue;
    state[fs::relative(entry.path(), dir).string()] = {ReadFile(entry.path()),
                                                       fs::last_write_time(entry.path())};
  }
  return state;
}

// Lists the direct children only, files and folders alike. They are sorted because
// directory_iterator gives no fixed order and the callers compare against exact lists.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A block partition of three blocks, a tile PLY per level and block, and
// manifests over them, in a scratch folder.
class StreamedSogTest : public ::testing::Test {
 protected:
  // Leaves the "out" folder uncreated, which lets later tests prove that a refused run wrote
  // nothing by checking that "out" does not exist. Tile sizes differ so that a mixed-up record
  // shows in its count: level 0 has 12, 17 and 22 splats, level 1 has 8, 13 and 18.
  StreamedSogTest() {
    WriteFile(blocks_json_, splat_test::kThreeBlocksJson);
    fs::create_directories(dir_.Path("tiles"));
    for (int l = 0; l < 2; ++l) {
      for (int b = 0; b < 3; ++b) tiles_[{l, b}] = Tile(l, b, 12 + 5 * b - 4 * l, 0);
    }
  }

  // A tile PLY of `n` random splats with SH degree `degree` (0 or 1).
  fs::path Tile(int level, int block, uint64_t n, int degree, uint32_t seed = 1) {
    // The seed is part of the file name, so a tile made with another seed lies beside the
    // fixture's tile (seed 1) instead of overwriting it. The same level, block and seed would
    // replace the earlier file.
    const fs::path path =
        dir_.Path("tiles/t" + std::to_string(level) + "_" + std::to_string(block) + "_" +
                  std::to_string(seed) + ".ply");
    // Degree 1 adds three coefficients for each of the three colour channels, hence 9 values per
    // splat; degree 0 adds none.
    splat_test::WriteSplatPly(path,
                              splat_test::RandomSplats(n, degree == 0 ? 0 : 9, seed + 31 * block));
    return path;
  }

  // Overwrites the manifest of the same name on each call and declares two levels whatever `tiles`
  // holds. The manifest lies outside the stream folder, so rewriting it does not disturb a
  // snapshot of the stream.
  fs::path Manifest(const std::map<TileKey, fs::path>& tiles, int sh_degree = 0,
                    const std::string& name = "manifest.json") {
    const fs::path path = dir_.Path(name);
    splat_test::WriteStreamManifest(path, blocks_json_, sh_degree, 2, tiles);
    return path;
  }

  void Build() { BuildStreamedSog(false, Manifest(tiles_), stream_, CpuDeviceOptions()); }
  void Update(const std::map<TileKey, fs::path>& tiles, int sh_degree = 0) {
    BuildStreamedSog(true, Manifest(tiles, sh_degree), stream_, CpuDeviceOptions());
  }
  // Reads the index from disk on each call, so a result kept from before an update stays usable as
  // the old state. Records are ordered by level, then block: level l, block b is at 3 * l + b.
  std::vector<ChunkRecord> Index() {
    return ReadLodMeta(stream_ / "lod-meta.json", ReadBlockTree(blocks_json_), 2);
  }

  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in declaration order.
  ScratchDir dir_{"streamed_sog"};
  const fs::path blocks_json_ = dir_.Path("blocks.json");
  const fs::path stream_ = dir_.Path("out/stream");
  std::map<TileKey, fs::path> tiles_;
};

TEST_F(StreamedSogTest, BuildWritesEveryChunkAndTheIndexWithProgress) {
  LogCapture log;
  Build();
  EXPECT_THAT(Entries(stream_), ElementsAre("0_0", "0_1", "0_2", "1_0", "1_1", "1_2",
                                            "lod-meta.json"));
  EXPECT_FALSE(fs::exists(dir_.Path("out/stream.tmp")));
  const std::vector<ChunkRecord> records = Index();
  for (int l = 0; l < 2; ++l) {
    for (int b = 0; b < 3; ++b) {
      // For level 1, block 2 this is record 5, with 12 + 10 - 4 = 18 splats. The fingerprint is
      // computed again from the chunk in its final place, which ties the index to what was swapped
      // in.
      const ChunkRecord& r = records[3 * l + b];
      EXPECT_EQ(r.count, static_cast<uint64_t>(12 + 5 * b - 4 * l));
      EXPECT_EQ(r.fingerprint, ChunkFingerprint(stream_ / ChunkName(l, b)));
      EXPECT_LT(r.min[0], r.max[0]);
    }
  }
  std::vector<std::string> progress;
  for (const std::string& line : log.Messages()) {
    // Other log lines are passed over; the prefix is 9 characters long, which is where the JSON
    // text starts.
    if (line.rfind("QUENDAR: ", 0) != 0) continue;
    const nlohmann::json json = nlohmann::json::parse(line.substr(9));
    progress.push_back(FormatString("%d_%d %d/%d", json["level"].get<int>(),
                                    json["block"].get<int>(), json["done"].get<int>(),
                                    json["total"].get<int>()));
    EXPECT_EQ(json["stage"], "chunk");
  }
  EXPECT_THAT(progress, ElementsAre("0_0 1/6", "0_1 2/6", "0_2 3/6", "1_0 4/6", "1_1 5/6",
                                    "1_2 6/6"));
  // Compares the raw text too, since parsing would accept other spacing or another key order.
  EXPECT_TRUE(log.Contains("QUENDAR: {\"stage\": \"chunk\", \"level\": 1, \"block\": 2, "
                           "\"done\": 6, \"total\": 6}"));
  EXPECT_TRUE(log.Contains("Built the streamed SOG at \"" + stream_.string() + "\" (6 chunks, "));

  // A second build replaces the earlier stream whole (a chunk folder the
  // new index does not name goes with it); a folder beside it named like a
  // staging folder is not the build's and stays.
  fs::create_directories(stream_ / "9_9");
  // The extra folder has the form of a chunk, a level_block name with a "meta.json", so the stream
  // still passes as an earlier one and may be replaced. A folder such as "photos" would make the
  // build refuse.
  WriteFile(stream_ / "9_9/meta.json", "{}");
  fs::create_directories(dir_.Path("out/stream.tmp/9_9"));
  WriteFile(dir_.Path("out/stream.tmp/9_9/meta.json"), "{}");
  Build();
  EXPECT_FALSE(fs::exists(stream_ / "9_9"));
  // Six chunks and the index.
  EXPECT_EQ(Entries(stream_).size(), 7u);
  EXPECT_THAT(Entries(dir_.Path("out")), ElementsAre("stream", "stream.tmp"));
  EXPECT_EQ(ReadFile(dir_.Path("out/stream.tmp/9_9/meta.json")), "{}");
}

TEST_F(StreamedSogTest, BuildRefusesAFolderThatIsNotAStream) {
  Build();
  // Written once, before the snapshots. Calling the fixture's Build in the loop would rewrite the
  // manifest and change its modification time, and the comparison of the whole scratch folder
  // would fail.
  const fs::path manifest = Manifest(tiles_);
  const auto build = [&] { BuildStreamedSog(false, manifest, stream_, CpuDeviceOptions()); };
  struct Case {
    std::string name;
    std::string file;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a stray file", "stray.txt", "holds \"stray.txt\", which the stream does not write"},
      {"a file in a chunk", "0_0/notes.txt", "holds \"0_0/notes.txt\""},
      {"a folder of another name", "photos/a.jpg", "holds \"photos\""},
  };
  for (const Case& c : cases) {
    fs::create_directories((stream_ / c.file).parent_path());
    WriteFile(stream_ / c.file, "the user's");
    const std::map<std::string, FileState> before = TreeState(dir_.path());
    EXPECT_THAT(ThrownMessage(build), HasSubstr(c.failure)) << c.name;
    EXPECT_EQ(TreeState(dir_.path()), before) << c.name;
    // Removes the first component of the path, not just the file. For "0_0/notes.txt" that is the
    // whole chunk 0_0, so the case after it runs on a stream without that chunk and must not
    // depend on it.
    fs::remove_all(stream_ / fs::path(c.file).begin()->string());
  }
  // Without its index the folder is refused as a whole.
  fs::remove(stream_ / "lod-meta.json");
  EXPECT_THAT(ThrownMessage(build),
              HasSubstr("output_path \"" + stream_.string() +
                        "\" is not empty and holds no lod-meta.json"));
  // A snapshot cannot see an empty folder, so this checks separately that the refused builds left
  // no staging folder beside the stream.
  EXPECT_EQ(Entries(dir_.Path("out")), std::vector<std::string>{"stream"});
}

TEST_F(StreamedSogTest, UpdateRewritesOnlyItsChunks) {
  Build();
  const std::map<std::string, FileState> before = TreeState(stream_);
  const std::vector<ChunkRecord> old_records = Index();
  LogCapture log;
  // Replaces the 18 splats of level 1, block 2 by 40. Seed 7 puts them in a new tile file.
  Update({{{1, 2}, Tile(1, 2, 40, 0, 7)}});

  const std::map<std::string, FileState> after = TreeState(stream_);
  for (const auto& [name, state] : before) {
    if (name.rfind("1_2/", 0) == 0 || name == "lod-meta.json") continue;
    // Equal times as well as bytes show that the other chunks were not touched, rather than
    // rewritten with the same content.
    EXPECT_TRUE(after.count(name) && after.at(name) == state) << name;
  }
  EXPECT_NE(after.at("1_2/meta.json").bytes, before.at("1_2/meta.json").bytes);
  EXPECT_THAT(Entries(stream_), ElementsAre("0_0", "0_1", "0_2", "1_0", "1_1", "1_2",
                                            "lod-meta.json"));
  const std::vector<ChunkRecord> records = Index();
  EXPECT_EQ(records[5].count, 40u);
  EXPECT_EQ(records[5].fingerprint, ChunkFingerprint(stream_ / "1_2"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(records[i].fingerprint, old_records[i].fingerprint);
  const nlohmann::json meta = nlohmann::json::parse(ReadFile(stream_ / "lod-meta.json"));
  // The level total must be recomputed from old and new records together: 8 + 13 + 40 = 61.
  EXPECT_EQ(meta["counts"][1].get<uint64_t>(), old_records[3].count + old_records[4].count + 40);
  // Block 2 is the second child of the root's second child. Its count in the tree has to follow
  // the update just as the level total does.
  EXPECT_EQ(meta["tree"]["children"][1]["children"][1]["lods"]["1"]["count"], 40);
  EXPECT_EQ(log.Take("QUENDAR: "),
            std::vector<std::string>{"QUENDAR: {\"stage\": \"chunk\", \"level\": 1, \"block\": "
                                     "2, \"done\": 1, \"total\": 1}"});
}

TEST_F(StreamedSogTest, UpdateFinishesOrDiscardsWhatAnInterruptedOneLeft) {
  Build();
  const BlockTree tree = ReadBlockTree(blocks_json_);
  std::vector<ChunkRecord> records = Index();
  // Interrupted after its commit: 0_1.tmp is what the index now names.
  records[1] = WriteChunk(Tile(0, 1, 30, 0, 9), stream_ / "0_1.tmp", CpuDeviceOptions());
  WriteJsonFile(stream_ / "lod-meta.json", MakeLodMetaJson(tree, 2, records));
  // Interrupted before its commit: 1_0.tmp matches only the pending index,
  // not the committed one.
  std::vector<ChunkRecord> pending = records;
  // Changes a copy of the records, so the committed index keeps naming the live 1_0 and the staged
  // chunk matches nothing in it.
  pending[3] = WriteChunk(Tile(1, 0, 25, 0, 9), stream_ / "1_0.tmp", CpuDeviceOptions());
  WriteJsonFile(stream_ / "lod-meta.json.tmp", MakeLodMetaJson(tree, 2, pending));
  // A staged copy equal to the live chunk's "meta.json" is swapped in too.
  fs::copy(stream_ / "1_1", stream_ / "1_1.tmp", fs::copy_options::recursive);
  // The two copies have the same "meta.json" and so the same fingerprint. The marker is what later
  // tells which of them ended up live.
  WriteFile(stream_ / "1_1.tmp/marker.txt", "staged");
  // Leftovers that are no chunk of this stream.
  fs::copy(stream_ / "0_0", stream_ / "9_9.tmp", fs::copy_options::recursive);
  // Has no "meta.json" at all, so it cannot match the record of 0_2 and must be discarded,
  // although its name is that of a real chunk.
  fs::create_directories(stream_ / "0_2.tmp");
  fs::create_directories(stream_ / "junk.tmp/sub");
  // A plain file, not a folder: recovery leaves it alone even though its name ends in ".tmp".
  WriteFile(stream_ / "notes.tmp", "kept");
  const std::string live_1_0 = ReadFile(stream_ / "1_0/meta.json");

  LogCapture log;
  // An empty manifest still runs the recovery step, so every change seen below comes from recovery
  // alone.
  Update({});
  // Neither the order of the messages nor additional ones matter here.
  EXPECT_THAT(log.Messages(google::GLOG_INFO),
              ::testing::IsSupersetOf(
                  {"Finished swapping in chunk 0_1 from an interrupted update",
                   "Discarded chunk 0_2 staged by an interrupted update",
                   "Discarded chunk 1_0 staged by an interrupted update",
                   "Finished swapping in chunk 1_1 from an interrupted update",
                   "Discarded chunk 9_9 staged by an interrupted update",
                   "Discarded chunk junk staged by an interrupted update",
                   "The manifest lists no chunks; the stream is unchanged"}));
  EXPECT_TRUE(log.Contains("Updated the streamed SOG at \"" + stream_.string() + "\" (0 chunks, "));
  EXPECT_THAT(Entries(stream_), ElementsAre("0_0", "0_1", "0_2", "1_0", "1_1", "1_2",
                                            "lod-meta.json", "notes.tmp"));
  EXPECT_EQ(ReadFile(stream_ / "1_0/meta.json"), live_1_0);
  EXPECT_EQ(ReadFile(stream_ / "1_1/marker.txt"), "staged");
  // The index names complete chunks only.
  const std::vector<ChunkRecord> now = Index();
  for (int l = 0; l < 2; ++l) {
    for (int b = 0; b < 3; ++b) {
      EXPECT_EQ(now[3 * l + b].fingerprint, ChunkFingerprint(stream_ / ChunkName(l, b)));
    }
  }
  // The staged 30 splats won over the 17 that were live before.
  EXPECT_EQ(now[1].count, 30u);
}

TEST_F(StreamedSogTest, FailedUpdatesLeaveTheStreamAsItWas) {
  // No stream yet: nothing is created.
  EXPECT_THAT(ThrownMessage([&] { Update({}); }),
              HasSubstr("Check failed: ExistsFile(meta_path) There is no stream to update at \"" +
                        stream_.string() + "\""));
  EXPECT_FALSE(fs::exists(stream_));

  Build();
  const std::map<std::string, FileState> built = TreeState(stream_);
  // A degree-1 tile against a degree-0 stream fails before any chunk.
  EXPECT_THAT(ThrownMessage([&] { Update({{{0, 0}, Tile(0, 0, 20, 1, 3)}}, 1); }),
              HasSubstr("Check failed: stream_degree == manifest.sh_degree The stream has SH "
                        "degree 0, but the manifest says 1"));
  EXPECT_EQ(TreeState(stream_), built);

  // The second chunk fails inside the SOG writer: index and live chunks stay.
  SplatPlyData no_position = splat_test::RandomSplats(8, 0, 4);
  std::fill(no_position.positions.begin(), no_position.positions.end(),
            std::numeric_limits<float>::quiet_NaN());
  const fs::path bad = dir_.Path("tiles/nan.ply");
  splat_test::WriteSplatPly(bad, no_position);
  // Tiles are taken in key order, so 0_0 is staged completely before 0_1 fails. Both tiles must be
  // in one update to show that a finished chunk is not swapped in on its own.
  EXPECT_THAT(ThrownMessage([&] { Update({{{0, 0}, Tile(0, 0, 20, 0, 5)}, {{0, 1}, bad}}); }),
              HasSubstr("No splat has a finite position"));
  std::map<std::string, FileState> failed = TreeState(stream_);
  EXPECT_TRUE(fs::exists(stream_ / "0_0.tmp/meta.json"));
  EXPECT_TRUE(fs::exists(stream_ / "0_1.tmp"));
  // Drops only files inside staged folders. A pending "lod-meta.json.tmp" has no slash after
  // ".tmp" and would stay in the map, so the comparison also proves that no new index was left
  // behind.
  std::erase_if(failed, [](const auto& entry) {
    return entry.first.find(".tmp/") != std::string::npos;
  });
  EXPECT_EQ(failed, built);

  // The next update discards both staged folders.
  LogCapture log;
  // 0_0.tmp is a complete chunk, but the index never recorded its fingerprint, so it is discarded
  // like the unfinished 0_1.tmp.
  Update({});
  EXPECT_TRUE(log.Contains("Discarded chunk 0_0 staged by an interrupted update"));
  EXPECT_TRUE(log.Contains("Discarded chunk 0_1 staged by an interrupted update"));
  EXPECT_EQ(TreeState(stream_), built);
}

TEST_F(StreamedSogTest, InputsAreCheckedBeforeAnythingIsWritten) {
  const fs::path empty = Tile(0, 0, 0, 0, 2);
  const fs::path degree1 = Tile(0, 1, 10, 1, 2);
  const fs::path largest = dir_.Path("largest.ply");
  const fs::path too_large = dir_.Path("too_large.ply");
  // 16777216 is 4096 * 4096, the most splats a chunk can hold; a single splat more needs a plane
  // 4100 wide.
  splat_test::WriteSparseSplatPly(largest, 16777216);
  splat_test::WriteSparseSplatPly(too_large, 16777217);
  const fs::path not_splat = dir_.Path("points.ply");
  WriteFile(not_splat,
            "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n");
  // Works on a copy of the six valid tiles, so each case has one thing wrong. A key outside the
  // partition, such as {0, 3}, adds a seventh tile instead of replacing one.
  const auto with = [&](TileKey key, const fs::path& path) {
    std::map<TileKey, fs::path> tiles = tiles_;
    tiles[key] = path;
    return tiles;
  };
  const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  struct Case {
    std::string name;
    std::map<TileKey, fs::path> tiles;
    bool update;
    std::string failure;
  };
  std::map<TileKey, fs::path> missing_one = tiles_;
  missing_one.erase({1, 1});
  // The build with block 3 also has seven tiles instead of six, yet the block message is expected:
  // block numbers are checked before the number of tiles.
  const std::vector<Case> cases = {
      {"missing tile", with({0, 2}, dir_.Path("none.ply")), false,
       "File " + quoted(dir_.Path("none.ply")) + " does not exist."},
      {"no splats", with({0, 0}, empty), false,
       "Check failed: count > 0u Block 0 level 0 (" + quoted(empty) +
           ") has no splats. An empty tile level means something upstream went wrong."},
      {"other SH degree", with({0, 1}, degree1), false,
       "Check failed: static_cast<int>(sh_bands) == manifest.sh_degree Block 1 level 0 (" +
           quoted(degree1) + ") has SH degree 1, but the manifest says 0"},
      {"planes beyond 4096", with({1, 0}, too_large), false,
       "Check failed: std::max(texture.width, texture.height) <= kMaxChunkTextureDimension Block "
       "0 level 1 has 16777217 splats, which needs a 4100x4096 texture — beyond the 4096 pixel "
       "limit of a streamed SOG chunk"},
      {"not a splat PLY", with({0, 0}, not_splat), false, "Unsupported splat ply"},
      {"a build without every tile", missing_one, false,
       "Check failed: manifest.tiles.size() == static_cast<size_t>(tree.num_blocks) * "
       "manifest.lod_levels A build needs every level of every block"},
      {"block 3 of 3 in a build", with({0, 3}, tiles_[{0, 0}]), false,
       "Check failed: key.second < tree.num_blocks Block 3 is not in " + quoted(blocks_json_)},
      {"block 3 of 3 in an update", {{{0, 3}, tiles_[{0, 0}]}}, true,
       "Block 3 is not in " + quoted(blocks_json_)},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ThrownMessage([&] {
                  BuildStreamedSog(c.update, Manifest(c.tiles), stream_, CpuDeviceOptions());
                }),
                HasSubstr(c.failure))
        << c.name;
    // Looks at the parent folder, so even creating the way to the stream before the checks have
    // passed would fail the test.
    EXPECT_FALSE(fs::exists(dir_.Path("out"))) << c.name;
  }
  // The largest chunk passes the plane check.
  StreamManifest manifest;
  // Calls the check directly with a hand-filled manifest, because a full build would have to
  // convert more than 16 million splats.
  manifest.sh_degree = 0;
  manifest.tiles[{0, 0}] = largest;
  ValidateTiles(manifest);
}

TEST_F(StreamedSogTest, RefusesOutputPathsThatWouldRemoveAnInput) {
  Build();
  const std::map<std::string, FileState> stream_files = TreeState(stream_);
  // A folder of the user's beside the inputs.
  fs::create_directories(dir_.Path("in.tmp"));
  WriteFile(dir_.Path("in.tmp/notes.txt"), "the user's");
  const fs::path manifest = Manifest(tiles_);
  const fs::path file_output = dir_.Path("a_file");
  WriteFile(file_output, "keep");
  // Taken after the manifest, the user's folder and the plain file are in place, and used for
  // every case. It covers the stream as well, since that lies in the same scratch folder.
  const std::map<std::string, FileState> inputs = TreeState(dir_.path());
  struct Case {
    std::string name;
    fs::path manifest;
    fs::path output;
    bool update;
    std::string failure;
  };
  const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  // Both directions are covered: an output that is or contains an input, and one that lies below
  // an input file. "tiles/." names the tile folder in another spelling, so the comparison cannot
  // be one of plain text.
  const std::vector<Case> cases = {
      {"output holds the manifest", manifest, dir_.path(), false,
       "Check failed: !IsSameOrInsidePath(input_path, output_path) output_path " +
           quoted(dir_.path()) + " holds the manifest " + quoted(manifest) +
           ", which writing the stream would delete"},
      {"output holds the manifest, update", manifest, dir_.path(), true,
       "holds the manifest " + quoted(manifest)},
      {"output is blocks.json", manifest, blocks_json_, false,
       "holds the blocks.json " + quoted(blocks_json_)},
      {"output holds the tiles", manifest, dir_.Path("tiles/."), true,
       "holds the tile PLY " + quoted(tiles_[{0, 0}])},
      {"output is the user's folder", manifest, dir_.Path("in.tmp"), false,
       "output_path " + quoted(dir_.Path("in.tmp")) + " is not empty and holds no lod-meta.json"},
      {"output inside the manifest", manifest, manifest / "stream", false,
       "Check failed: !IsSameOrInsidePath(stream_folder, input_path) output_path " +
           quoted(manifest / "stream") + " lies inside the manifest " + quoted(manifest)},
      {"empty output", manifest, fs::path(), false, "Check failed: !stream_folder.empty()"},
      {"output is a file", manifest, file_output, false,
       "output_path " + quoted(file_output) +
           " exists and is not a folder; refusing to replace it with the stream"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ThrownMessage([&] {
                  BuildStreamedSog(c.update, c.manifest, c.output, CpuDeviceOptions());
                }),
                HasSubstr(c.failure))
        << c.name;
    EXPECT_EQ(TreeState(dir_.path()), inputs) << c.name;
  }
  EXPECT_EQ(TreeState(stream_), stream_files);
}

TEST_F(StreamedSogTest, CommandLineIsCheckedBeforeAnyFileIsRead) {
  // Takes the arguments by value because argv points into their characters; the strings must stay
  // alive and unchanged until the call returns. The first entry stands for the program name.
  const auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), "quendar");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    return RunPlyToStreamedSog(static_cast<int>(argv.size()), argv.data());
  };
  // This file never exists, so a run that gets as far as the manifest fails with the "does not
  // exist" message. Any other outcome shows that the command line was rejected first.
  const std::string none = dir_.Path("none.json").string();
  const std::string out = stream_.string();
  // A missing or unknown option makes the run return 1, whereas a known option with a bad value
  // throws.
  EXPECT_EQ(run({"--mode", "build", "--input_manifest", none}), 1);
  EXPECT_EQ(run({"--mode", "build", "--input_manifest", none, "--output_path", out, "--x", "1"}),
            1);
  EXPECT_EQ(run({"--input_manifest", none, "--output_path", out}), 1);
  EXPECT_EQ(ThrownMessage([&] {
              run({"--mode", "Build", "--input_manifest", none, "--output_path", out});
            }),
            "Check failed: mode == \"build\" || mode == \"update\" mode must be build or update, "
            "not Build");
  EXPECT_THAT(ThrownMessage([&] {
                run({"--mode", "update", "--input_manifest", none, "--output_path", out,
                     "--palette_size", "-1"});
              }),
              HasSubstr("palette_size >= 0"));
  // With valid options the manifest is the next thing to fail, which shows that the earlier cases
  // stopped before reading it.
  EXPECT_THAT(ThrownMessage([&] {
                run({"--mode", "update", "--input_manifest", none, "--output_path", out});
              }),
              HasSubstr("File \"" + none + "\" does not exist."));
  EXPECT_FALSE(fs::exists(dir_.Path("out")));
}

}  // namespace
}  // namespace sfmkit
