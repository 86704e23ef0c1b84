/*
 * Checks write_sog by running shell scripts in place of the converter, so that a test can choose
 * the exit code, the error text and the files left behind, and then compares the typed error or
 * the counted result. Scripts that write files find the output folder as "$5", the fifth argument
 * of the command line that one of the tests pins down word for word. Other tests call the listing,
 * ordering and packing helpers directly on small folders. When the real engine's path is defined
 * at build time, a last test runs it and reads the finished archive back with unzip.
 */
#include "src/export/sog_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"
#include "src/export/testing/export_testing.h"
#include "src/process/process_registry.h"
#include "src/velmora/testing/splat_ply_testing.h"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;
using Kind = SogExportError::Kind;
using testing::StandInEngine;

// Points the system temporary folder at a folder of the test's own while it
// lives, so that the converter's scratch folders can be counted.
class OwnTemporaryFolder {
 public:
  OwnTemporaryFolder() : folder_("sog_tmp"), override_(folder_.path()) {}
  // The converter's scratch folders left in it (".tmp" and six characters).
  std::size_t entries() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      const std::string name = entry.path().filename().string();
      // ".tmp" is 4 characters, so a length of 10 leaves the six that vary: ".tmpa1B2c3" adds 1,
      // while ".tmp" and "sog.tmp123" add 0.
      count += name.size() == 10 && name.starts_with(".tmp");
    }
    return count;
  }

 private:
  // Declared before override_ because members are initialised in declaration order and the
  // override takes this folder's path. Destruction runs in reverse, so the override ends while the
  // folder still exists.
  testutil::ScratchDir folder_;
  testing::TemporaryFolderOverride override_;
};

// A non-zero exit is judged by its error text, a zero exit by the state of meta.json. Either way,
// no archive and no scratch folder may stay behind.
TEST(SogWriterTest, EngineFailuresAndUnreadableOutput) {
  struct Case {
    std::string name;
    std::string body;
    // True writes to the file out.sog, false to the folder "out", whose meta.json the expected
    // detail can then name.
    bool bundle;
    Kind kind;
    std::string detail;  // "{meta}" stands for the path of "meta.json"
  };
  // Without error text the detail falls back to the exit code. Otherwise it is that text with the
  // blanks and line end around it removed and its case kept. The GPU phrases come in mixed case,
  // so matching cannot rest on lower case alone. The last four scripts succeed but leave no usable
  // count: -5 and 1.5 are refused just like a missing key.
  const Case cases[] = {
      {"silent exit", "exit 1", true, Kind::kConversionFailed, "exit code 1"},
      {"other exit code", "exit 3", true, Kind::kConversionFailed, "exit code 3"},
      {"message kept as written", "echo '  Bad PLY Header \n' >&2; exit 2", true,
       Kind::kConversionFailed, "Bad PLY Header"},
      {"no gpu", "echo 'No GPU with Vulkan support found.' >&2; exit 1", true,
       Kind::kGpuUnavailable, "No GPU with Vulkan support found."},
      {"no vulkan", "echo 'NO VULKAN loader' >&2; exit 1", true, Kind::kGpuUnavailable,
       "NO VULKAN loader"},
      {"without gpu support", "echo 'built Without GPU Support' >&2; exit 1", true,
       Kind::kGpuUnavailable, "built Without GPU Support"},
      {"no suitable device", "echo 'Failed to find a suitable device' >&2; exit 1", true,
       Kind::kGpuUnavailable, "Failed to find a suitable device"},
      {"no meta.json", "exit 0", false, Kind::kOutputUnreadable,
       "{meta}: No such file or directory"},
      {"negative count", "echo '{\"count\": -5}' > \"$5/meta.json\"", false,
       Kind::kOutputUnreadable, "{meta}: no splat count"},
      {"fractional count", "echo '{\"count\": 1.5}' > \"$5/meta.json\"", false,
       Kind::kOutputUnreadable, "{meta}: no splat count"},
      {"no count", "echo '{\"shN\": {\"bands\": 3}}' > \"$5/meta.json\"", false,
       Kind::kOutputUnreadable, "{meta}: no splat count"},
  };
  // Lives across all cases, so a scratch folder left by one of them also fails the checks of those
  // after it.
  OwnTemporaryFolder temporary;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScratchDir scratch("sog_fail");
    scratch.WriteText("in.ply", "ply");
    SogOptions options;
    options.bundle = c.bundle;
    const fs::path out = c.bundle ? scratch.Path("out.sog") : scratch.Path("out");
    auto result = write_sog(scratch.Path("in.ply"), out, options, StandInEngine(scratch, c.body));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    std::string detail = c.detail;
    // The scratch path is known only inside the loop, so the placeholder is filled in here; 6 is
    // the length of "{meta}".
    if (const auto at = detail.find("{meta}"); at != std::string::npos) {
      detail.replace(at, 6, (out / "meta.json").string());
    }
    EXPECT_EQ(result.error().detail, detail);
    EXPECT_FALSE(fs::exists(scratch.Path("out.sog")));
    EXPECT_EQ(temporary.entries(), 0u);
  }
}

// The script would create "ran", so its absence shows that the input is checked before the engine
// is started.
TEST(SogWriterTest, MissingInputStartsNothing) {
  testutil::ScratchDir scratch("sog_missing");
  const fs::path engine = StandInEngine(scratch, "touch \"" + scratch.Path("ran").string() + "\"");
  auto result = write_sog(scratch.Path("none.ply"), scratch.Path("o.sog"), {}, engine);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SogExportError::input_not_found(scratch.Path("none.ply")));
  EXPECT_FALSE(fs::exists(scratch.Path("ran")));
}

// in.ply exists, so the run gets past the input check and fails on starting the program. The error
// then has to carry the engine's path, not the input's.
TEST(SogWriterTest, SpawnFailureNamesTheEngine) {
  testutil::ScratchDir scratch("sog_spawn");
  scratch.WriteText("in.ply", "ply");
  auto result = write_sog(scratch.Path("in.ply"), scratch.Path("o.sog"), {},
                          scratch.Path("no-engine"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::kSpawnFailed);
  EXPECT_EQ(result.error().path, scratch.Path("no-engine").string());
}

TEST(SogWriterTest, CancelWinsOverGpuText) {
  testutil::ScratchDir scratch("sog_cancel");
  scratch.WriteText("in.ply", "ply");
  const fs::path started = scratch.Path("started");
  // The error text goes out before "started" is made, so once that file exists the text has been
  // written. exec turns the shell itself into sleep, so stopping that one process leaves no
  // sleeping child.
  const fs::path engine = StandInEngine(
      scratch, "echo 'no gpu' >&2; touch \"" + started.string() + "\"; exec sleep 60");
  auto app = std::make_shared<common::RecordingAppHandle>();
  // The job is begun before the thread starts, so cancel_all_jobs cannot run ahead of it.
  // write_sog is not handed the job; the two meet through the process registry.
  process::JobGuard guard = process::begin_job(app, process::JobKind::kExport, "c1");
  // 3000 rounds of 10 ms wait about 30 s, half of the script's sleep. The cancel is sent even if
  // the file never appears.
  std::thread canceller([&] {
    // Bounded: the stand-in starts within moments.
    for (int i = 0; i < 3000 && !fs::exists(started); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process::cancel_all_jobs();
  });
  auto result = write_sog(scratch.Path("in.ply"), scratch.Path("o.sog"), {}, engine);
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable would end the whole test program.
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SogExportError::cancelled());
}

TEST(SogWriterTest, CommandLineAndFolderMode) {
  testutil::ScratchDir scratch("sog_folder");
  scratch.WriteText("in.ply", "ply");
  const fs::path args = scratch.Path("args.txt");
  // printf repeats its format for each argument, giving one argument per line. The files are
  // written with printf as well, since echo would add a line end and change the byte counts
  // checked below.
  const fs::path engine = StandInEngine(
      scratch, "printf '%s\\n' \"$@\" > \"" + args.string() +
                   "\"\nmkdir -p \"$5/sub\"\nprintf '{\"count\": 7}' > \"$5/meta.json\"\n"
                   "printf 'abcd' > \"$5/means.webp\"\nprintf 'xxxxxxxx' > \"$5/sub/deep.webp\"\n"
                   "ln -s means.webp \"$5/link.webp\"");
  SogOptions options;
  options.bundle = false;
  auto result = write_sog(scratch.Path("in.ply"), scratch.Path("out"), options, engine);
  ASSERT_TRUE(result.has_value()) << result.error().user_message();
  // Only the regular files directly inside count: 12 + 4 bytes.
  EXPECT_EQ(*result, (SogResult{7, 16}));
  // Pins the order of the options and their default values; args.txt lies outside "out", so it
  // does not add to the counted bytes.
  EXPECT_EQ(testutil::ReadFile(args),
            "ply_to_sog\n--input_path\n" + scratch.Path("in.ply").string() +
                "\n--output_path\n" + scratch.Path("out").string() +
                "\n--gpu_index\n-1\n--iterations\n10\n--palette_size\n0\n--max_tile_mb\n256\n"
                "--max_resident_sh_mb\n2048\n");
}

TEST(SogWriterTest, FileListingAndMetaLast) {
  testutil::ScratchDir scratch("sog_list");
  fs::create_directories(scratch.Path("f"));
  for (const char* name : {"quats.webp", "meta.json", "means_l.webp", "META.JSON"}) {
    scratch.WriteText(std::string("f/") + name, "x");
  }
  // A folder whose name starts like the metadata file must not be listed.
  fs::create_directories(scratch.Path("f/meta.json.d"));
  fs::create_directories(scratch.Path("f/sub"));
  // A link to a regular file is listed under its own name; the broken link and the link to a
  // folder are left out.
  fs::create_symlink("quats.webp", scratch.Path("f/linked.webp"));
  fs::create_symlink("nowhere", scratch.Path("f/broken.webp"));
  fs::create_symlink("sub", scratch.Path("f/folder-link"));
  std::vector<fs::path> files = list_regular_files(fs::directory_iterator(scratch.Path("f")));
  // Directory order is unspecified, so the list is sorted first. Upper case sorts before lower
  // case, which puts META.JSON first, and sort_meta_last then moves only the exact name
  // "meta.json".
  std::sort(files.begin(), files.end());
  sort_meta_last(files);
  std::vector<std::string> names;
  for (const fs::path& file : files) names.push_back(file.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"META.JSON", "linked.webp", "means_l.webp",
                                             "quats.webp", "meta.json"}));

  struct Case {
    std::vector<fs::path> paths;
    std::vector<fs::path> sorted;
  };
  // The other paths keep their given order: "b/x" stays before "a/y". Only the whole file name
  // counts, so "Meta.json", "meta.json.bak" and "/", which has no file name, do not move.
  const Case cases[] = {
      {{"b/x", "a/meta.json", "a/y"}, {"b/x", "a/y", "a/meta.json"}},
      {{"c", "a", "b"}, {"c", "a", "b"}},
      {{"Meta.json", "meta.json.bak", "/"}, {"Meta.json", "meta.json.bak", "/"}},
      {{}, {}},
  };
  // Taken by value because sort_meta_last reorders its argument in place and the cases are const.
  for (Case c : cases) {
    sort_meta_last(c.paths);
    EXPECT_EQ(c.paths, c.sorted);
  }
  EXPECT_TRUE(list_regular_files(fs::directory_iterator(scratch.Path("f/sub"))).empty());
}

// Sub-folders are not packed, so nothing is left to archive, and the detail names the folder, not
// the archive.
TEST(SogWriterTest, ArchiveOfOnlySubFoldersIsRefused) {
  testutil::ScratchDir scratch("sog_empty");
  fs::create_directories(scratch.Path("engine_out/sub"));
  auto packed = pack_sog_archive(scratch.Path("engine_out"), scratch.Path("a.sog"));
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error().kind, Kind::kOutputUnreadable);
  EXPECT_EQ(packed.error().detail,
            scratch.Path("engine_out").string() + " holds no converter output");
}

TEST(SogWriterTest, OutputSuffixes) {
  using common::SplatOutputFormat;
  struct Case {
    SplatOutputFormat format;
    std::string name;
  };
  // The unbundled and streamed formats have fixed file names and ignore the stem "scene".
  const Case cases[] = {
      {SplatOutputFormat::kSog, "scene.sog"},
      {SplatOutputFormat::kSogUnbundled, "meta.json"},
      {SplatOutputFormat::kStreamedSog, "lod-meta.json"},
      {SplatOutputFormat::kCompressedPly, "scene.compressed.ply"},
      {SplatOutputFormat::kVoxel, "scene.voxel.json"},
      {SplatOutputFormat::kHtml, "scene.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(output_suffix(c.format, "scene"), c.name);
}

#ifdef QUENDAR_PATH
// The real engine on the CPU Vulkan device: about a thousand splats into one
// archive of bare, stored, 0644 entries with "meta.json" last.
TEST(SogWriterTest, RealEngineBundlesAThousandSplats) {
  ::setenv("CORVANE_ALLOW_CPU_GPU", "1", 1);
  testutil::ScratchDir scratch("sog_real");
  const std::vector<std::string> columns = velmora::testing::TrainerColumns(9);
  std::vector<std::vector<float>> rows;
  // Spreads the splats over a 10 x 10 x 10 grid, one per point: i = 347 lands on (7, 4, 3).
  for (int i = 0; i < 1000; ++i) {
    std::vector<float> row(columns.size(), 0.0f);
    row[0] = static_cast<float>(i % 10);
    row[1] = static_cast<float>((i / 10) % 10);
    row[2] = static_cast<float>(i / 100);
    for (std::size_t k = 3; k < columns.size(); ++k) row[k] = 0.01f * static_cast<float>(k);
    // Has to follow the loop above, which fills this column too.
    row[columns.size() - 4] = 1.0f;  // rot_0: the identity rotation
    rows.push_back(row);
  }
  velmora::testing::WriteSplat(scratch.Path("in.ply"), columns, rows);
  // Held in an optional so that the override can end before the archive is examined; in_place
  // builds it there without a copy or move.
  std::optional<OwnTemporaryFolder> temporary(std::in_place);
  auto result = write_sog(scratch.Path("in.ply"), scratch.Path("out/scene.sog"), {}, QUENDAR_PATH);
  EXPECT_EQ(temporary->entries(), 0u);
  temporary.reset();
  ASSERT_TRUE(result.has_value()) << result.error().user_message();
  EXPECT_EQ(result->gaussian_count, 1000u);
  EXPECT_EQ(result->bytes, fs::file_size(scratch.Path("out/scene.sog")));

  const std::string listing_file = scratch.Path("listing.txt").string();
  ASSERT_EQ(std::system(("unzip -Z \"" + scratch.Path("out/scene.sog").string() + "\" > \"" +
                         listing_file + "\"")
                            .c_str()),
            0);
  std::vector<std::string> entries;
  std::istringstream listing(testutil::ReadFile(listing_file));
  for (std::string line; std::getline(listing, line);) {
    // Only lines for regular files start with "-"; the header and the totals are skipped.
    if (!line.starts_with("-")) continue;
    EXPECT_TRUE(line.starts_with("-rw-r--r--")) << line;
    EXPECT_NE(line.find(" stor "), std::string::npos) << line;
    // The name is what follows the last space, which holds as long as no entry name contains one.
    entries.push_back(line.substr(line.rfind(' ') + 1));
  }
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), "meta.json");
  for (const std::string& entry : entries) EXPECT_EQ(entry.find('/'), std::string::npos);
  // Leaves out the final entry, as "meta.json" stands last whatever its rank. The check for an
  // empty list above keeps end() - 1 valid.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end() - 1));
}
#endif

}  // namespace
}  // namespace corvane::exports
