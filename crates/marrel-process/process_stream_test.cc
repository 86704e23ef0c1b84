/*
 * Checks the start of a training run: picking a GPU from an adapter list, refusing unusable
 * sources, model folders and export folders, and merging args.txt with the command line. The run
 * tests build small trees in a TempDir and pass them to RunProcess, which drives a real
 * ProcessStream with a collecting emitter and returns the error, messages, settled configuration
 * and warnings. No test trains: the files hold placeholder bytes, so a run that passes the checks
 * under test still ends in the dataset loader's error. That loader error therefore counts as the
 * passing result in many tables. An outcome with an empty error would mean that the stream ended
 * early without complaint.
 */
#include "crates/marrel-process/process_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "crates/marrel-process/args_file.h"
#include "crates/marrel-vfs/testing.h"
#include "platform/log/testing.h"
#include "platform/tensor/testing.h"

namespace marrel::process {
namespace {

using platform::log::Level;
using platform::tensor::AdapterInfo;
using platform::tensor::DeviceSelector;
using platform::tensor::DeviceType;
using K = DeviceSelector::Kind;

using platform::tensor::testing::FakeAdapter;
using vfs::testing::TempDir;
using vfs::testing::WriteFile;
using vfs::testing::WriteZip;

// Hands GpuSelection a fixed list in place of the machine's adapters, so the results don't depend
// on the hardware. The lambda refers to the local `adapters`, which lives until the call has
// returned its selector.
Result<DeviceSelector> Select(std::optional<uint64_t> index, std::vector<AdapterInfo> adapters,
                              bool allow_cpu = false) {
  return GpuSelection(
      index, [&]() -> Result<std::vector<AdapterInfo>> { return adapters; }, allow_cpu);
}

// The last argument of FakeAdapter ends up as the first UUID byte, as the warning text below
// shows; nullopt stands for an adapter that reports no UUID. In `mixed` the integrated GPU is
// skipped, A is kept as discrete 0, its double at 1 is dropped, and C and D stay at 2 and 3. They
// share a missing UUID but are not merged. So --gpu 1 means the second kept card, C, whose
// selector index is 2.
TEST(GpuSelectionTest, Cases) {
  const auto discrete = DeviceType::kDiscreteGpu;
  const std::vector<AdapterInfo> twice = {FakeAdapter("Card", discrete, 1), FakeAdapter("Card", discrete, 1)};
  const std::vector<AdapterInfo> two_twice = {FakeAdapter("A", discrete, 1), FakeAdapter("B", discrete, 2),
                                              FakeAdapter("A", discrete, 1), FakeAdapter("B", discrete, 2)};
  const std::vector<AdapterInfo> mixed = {FakeAdapter("iGPU", DeviceType::kIntegratedGpu, 9),
                                          FakeAdapter("A", discrete, 1), FakeAdapter("A", discrete, 1),
                                          FakeAdapter("C", discrete, std::nullopt),
                                          FakeAdapter("D", discrete, std::nullopt)};
  const std::vector<AdapterInfo> cpu_only = {FakeAdapter("llvmpipe", DeviceType::kCpu, 3)};
  struct Case {
    std::optional<uint64_t> index;
    std::vector<AdapterInfo> adapters;
    bool allow_cpu;
    // Either a selector or an error; for errors only the message is compared.
    Result<DeviceSelector> expected;
    // One warning is expected for each dropped double, so `two_twice` gives two, even when the
    // index is then refused.
    size_t warnings;
  };
  auto err = [](std::string m) { return std::unexpected(Error(std::move(m))); };
  const std::vector<Case> cases = {
      {std::nullopt, {}, false, DeviceSelector::Default(), 0},
      {0, twice, false, DeviceSelector{K::kDiscreteGpu, 0}, 1},
      {1, twice, false,
       err("--gpu 1 is out of range: found 1 discrete GPU(s), valid indices are 0 to 0"), 1},
      {2, two_twice, false,
       err("--gpu 2 is out of range: found 2 discrete GPU(s), valid indices are 0 to 1"), 2},
      // The duplicate keeps its place among all discrete adapters.
      {1, mixed, false, DeviceSelector{K::kDiscreteGpu, 2}, 1},
      {2, mixed, false, DeviceSelector{K::kDiscreteGpu, 3}, 1},
      {0, {FakeAdapter("iGPU", DeviceType::kIntegratedGpu, 1)}, false,
       err("--gpu 0: no discrete GPU found on this machine"), 0},
      {0, cpu_only, false, err("--gpu 0: no discrete GPU found on this machine"), 0},
      {0, cpu_only, true, DeviceSelector{K::kCpu, 0}, 0},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the warnings of earlier cases out of the count.
    platform::log::ScopedCapture capture;
    const auto got = Select(c.index, c.adapters, c.allow_cpu);
    // Has to be an ASSERT: the branches below read the value or the error of both results, which
    // is valid only when both are of the same kind.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error().message(), c.expected.error().message());
    }
    EXPECT_EQ(capture.messages(Level::kWarn).size(), c.warnings);
  }
  // The table only counts warnings, so one run is repeated here to pin the full wording, including
  // both selectors and the UUID.
  platform::log::ScopedCapture capture;
  Select(0, twice);
  EXPECT_EQ(capture.messages(Level::kWarn)[0],
            "Card is listed twice, as DiscreteGpu(0) and DiscreteGpu(1) (deviceUUID "
            "01000000-0000-0000-0000-000000000000); counting it once. A Vulkan driver is probably "
            "registered more than once.");
  EXPECT_EQ(capture.messages(Level::kDebug).back(), "--gpu 0 is Card (DiscreteGpu(0))");
}

// Asking for the adapters may be costly or fail, so without --gpu the list function must not be
// called at all. The flag would catch a call even though the empty list it returns looks harmless.
TEST(GpuSelectionTest, NoIndexListsNothing) {
  bool listed = false;
  auto got = GpuSelection(
      std::nullopt, [&]() -> Result<std::vector<AdapterInfo>> { listed = true; return {}; }, false);
  EXPECT_EQ(*got, DeviceSelector::Default());
  EXPECT_FALSE(listed);
}

TEST(FormatUuidTest, BytesInOrderWithHyphens) {
  platform::tensor::DeviceUuid uuid;
  // Each byte holds its own index, so a swapped byte or a misplaced hyphen shows up in the text.
  // Bytes 10 to 15 also prove the leading zero and the lowercase letters.
  for (uint8_t i = 0; i < 16; ++i) uuid[i] = i;
  EXPECT_EQ(FormatUuid(uuid), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

// Compares whole strings, so the key order, the lack of spaces and the snake_case stage names are
// all fixed for whoever reads these lines.
TEST(ProgressTest, Serialisation) {
  EXPECT_EQ(SerializeProgress({ProgressStage::kTraining, 1200, 30000}),
            R"({"stage":"training","steps":1200,"total_steps":30000})");
  EXPECT_EQ(SerializeProgress({ProgressStage::kQualityReport, 1, 1}),
            R"({"stage":"quality_report","steps":1,"total_steps":1})");
  EXPECT_EQ(StageName(ProgressStage::kLodTraining), "lod_training");
}

// Keeps the messages in the order of emission, which lets a test check that the first one is the
// opening progress.
struct Collect : Emitter {
  std::vector<ProcessMessage> got;
  void Emit(ProcessMessage m) override { got.push_back(std::move(m)); }
};

struct RunOutcome {
  std::string error;  // empty: the stream ended without one
  std::vector<ProcessMessage> messages;
  // Stays empty when the run ends before the callback is asked, for example on a refused source.
  std::optional<TrainStreamConfig> config;  // what the callback settled
  std::vector<std::string> warnings;
};

// Runs the entry as the trainer's front end does: the command line's
// options merged over the base configuration.
RunOutcome RunProcess(const std::filesystem::path& source,
                      std::optional<std::filesystem::path> model = std::nullopt,
                      std::vector<std::string> command_line = {}) {
  // Must exist before the stream runs, since the warnings are read from it at the end.
  platform::log::ScopedCapture capture(Level::kInfo);
  RunOutcome outcome;
  // The options given by a test have to parse, because the result is dereferenced at once.
  const TrainStreamConfig line = *args_file::ParseArgsText(command_line);
  ProcessStream stream = MakeProcessStream(
      source, std::move(model), DeviceSelector::Default(),
      [&](TrainStreamConfig base) -> std::optional<TrainStreamConfig> {
        // Runs inside stream(emitter) below, so the references to `outcome` and `line` are still
        // valid. The merged configuration is stored before it is returned, which keeps it readable
        // after the loader has failed the run.
        outcome.config = args_file::MergeConfigs(base, line);
        return outcome.config;
      });
  Collect emitter;
  auto result = stream(emitter);
  // Report() gives the message together with its chain of causes, so the expected texts can
  // include a "Caused by:" part.
  if (!result) outcome.error = result.error().Report();
  outcome.messages = std::move(emitter.got);
  outcome.warnings = capture.messages(Level::kWarn);
  return outcome;
}

// Runs that pass the checks reach the training stream, whose dataset
// loader then refuses these placeholder models.
constexpr const char* kNoModel =
    "No SFMKIT model found: expected cameras.bin/.txt and images.bin/.txt (e.g. in sparse/0)";
// The error for a one-byte cameras.bin. The path is relative to the dataset when the model comes
// from there, and starts with the model folder when --model supplied it.
std::string BrokenCameras(const std::string& path) {
  return "Error when decoding format: can't parse " + path + ": unexpected end of file";
}

// Each source fails at a different check. The "plys" folder shows that the .ply extension is
// matched in any letter case, while in "mixed" a single other file is enough to pass the PLY-only
// check and reach the dataset loader. The folder "m" given with the zip does not exist, yet the
// error is about the zip: the kind of dataset is checked before the model folder is read.
TEST(ProcessStreamTest, SourcesThatCannotBeTrainedOn) {
  TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  WriteFile(dir / "plys/a.PLY", "ply\n");
  WriteFile(dir / "plys/b.ply", "ply\n");
  WriteFile(dir / "mixed/a.ply", "ply\n");
  WriteFile(dir / "mixed/notes.txt", "x");
  WriteFile(dir / "single.ply", "ply\nformat binary_little_endian 1.0\n");
  WriteFile(dir / "page.html", "<!DOCTYPE html>busy");
  ASSERT_TRUE(WriteZip(dir / "model.zip", {{"sparse/0/cameras.bin", "x"}, {"sparse/0/images.bin", "x"}}));
  struct Case {
    std::filesystem::path source;
    std::optional<std::filesystem::path> model;
    std::string error;
  };
  const std::string ply_only =
      "Source only contains .ply files. Viewing splats isn't supported, pass a dataset to train on.";
  const std::vector<Case> cases = {
      {dir / "empty", std::nullopt, "No files found."},
      {dir / "plys", std::nullopt, ply_only},
      {dir / "single.ply", std::nullopt, ply_only},
      {dir / "mixed", std::nullopt, kNoModel},
      {dir / "missing", std::nullopt,
       "Can't open the dataset " + (dir / "missing").string() +
           "\n\nCaused by:\n    0: I/O error while constructing MarrelVfs.\n    1: No such file "
           "or directory"},
      {dir / "page.html", std::nullopt, "Got a status page instead of content: \n\n <!DOCTYPE html>busy"},
      {dir / "model.zip", dir / "m",
       "--model needs the dataset to be a folder, not a file: " + (dir / "model.zip").string()},
  };
  for (const auto& c : cases) {
    const RunOutcome o = RunProcess(c.source, c.model);
    EXPECT_EQ(o.error, c.error) << c.source;
    // The opening progress has to come first even for a source that can't be mounted, so it is
    // checked in every case. The ASSERT guards the access to messages[0].
    ASSERT_GE(o.messages.size(), 1u);
    EXPECT_EQ(std::get<ProgressUpdate>(o.messages[0]),
              (ProgressUpdate{ProgressStage::kOpeningDataset, 0, 1}));
  }
}

// The three .bin files must lie at the top of the model folder under their exact lowercase names:
// text files, "Cameras.bin" and "sub/points3D.bin" all count as missing. The .ply search is
// looser, it goes into sub-folders and ignores letter case, so z.ply and sub/b.PLY make two.
TEST(ProcessStreamTest, ModelFolders) {
  TempDir dir;
  WriteFile(dir / "data/images/a.jpg", "x");
  // Writes the files and returns the folder. The calls sit in the case table, so all the folders
  // exist before the first run.
  auto model = [&](const std::string& name, std::vector<std::string> files) {
    for (const auto& f : files) WriteFile(dir / name / f, "x");
    return dir / name;
  };
  const std::vector<std::string> bins = {"cameras.bin", "images.bin", "points3D.bin"};
  struct Case {
    std::filesystem::path folder;
    std::string reason;  // empty: valid
  };
  const std::vector<Case> cases = {
      {model("txt", {"cameras.txt", "images.txt", "points3D.txt"}), "cameras.bin is missing"},
      {model("capital", {"Cameras.bin", "images.bin", "points3D.bin"}), "cameras.bin is missing"},
      {model("deep", {"cameras.bin", "images.bin", "sub/points3D.bin"}), "points3D.bin is missing"},
      {model("two", {"cameras.bin", "images.bin", "points3D.bin", "z.ply", "sub/b.PLY"}),
       "holds 2 .ply files (sub/b.PLY, z.ply), at most one can be the starting splat"},
      {dir / "data/images/a.jpg", "is not a folder"},
      {dir / "nothing", "can't read it: No such file or directory"},
      {model("good", {"cameras.bin", "images.bin", "points3D.bin", "sub/start.ply"}), ""},
  };
  for (const auto& c : cases) {
    // The dataset holds only an image. A valid model folder is recognised by the loader's error
    // naming that folder's own cameras.bin, which proves the run took the cameras from there.
    const RunOutcome o = RunProcess(dir / "data", c.folder);
    EXPECT_EQ(o.error, c.reason.empty() ? BrokenCameras((c.folder / "cameras.bin").string())
                                        : "Model folder " + c.folder.string() + ": " + c.reason);
  }
  // Called directly to see the result itself: the splat path is relative to the model folder,
  // while `path` stays as it was given.
  auto good = ValidateModelFolder(dir / "good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->starting_splat, std::filesystem::path("sub/start.ply"));
  EXPECT_EQ(good->path, dir / "good");
  EXPECT_TRUE(good->vfs->Contains("cameras.bin"));
}

// Defaults are seed 42 and 30000 steps, so any other number shows which source won. A file that
// fails to parse is dropped whole, while a lone --gpu or export option is removed and the rest
// kept: "--gpu=1 --seed 7" still gives seed 7. When both sides set the steps, the merge fails and
// the command line stands alone, giving 900 steps and seed 42. A --seed 42 on the line equals the
// default and does not override the file's 7.
TEST(ProcessStreamTest, ArgsFileOverFolderAndZip) {
  const std::string gpu = "Ignoring --gpu in args.txt: it can only be given on the command line";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> command_line;
    // Beginnings of the expected warnings, in order; the parser's own text after them is not
    // compared.
    std::vector<std::string> warnings;
    uint64_t seed;
    uint32_t steps;
  };
  const std::vector<Case> cases = {
      {"no args.txt", {}, {}, {}, 42, 30000},
      {"only in a sub-folder", {{"sub/args.txt", "--seed 7"}}, {},
       {"Failed to open args: File not found: args.txt"}, 42, 30000},
      {"other letter case", {{"Args.TXT", "--seed 7"}}, {}, {}, 42, 30000},
      {"empty", {{"args.txt", ""}}, {}, {}, 42, 30000},
      {"gpu only", {{"args.txt", "--gpu 1"}}, {}, {gpu}, 42, 30000},
      {"gpu=", {{"args.txt", "--gpu=1 --seed 7"}}, {}, {gpu}, 7, 30000},
      {"export folder", {{"args.txt", "--export-path /etc --export-name ../x.ply --seed 7"}}, {},
       {"Ignoring --export-path in args.txt: it can only be given on the command line",
        "Ignoring --export-name in args.txt: it can only be given on the command line"},
       7, 30000},
      {"byte-order mark", {{"args.txt", "\xef\xbb\xbf--seed 7"}}, {},
       {"Ignoring args.txt, it failed to parse: "}, 42, 30000},
      {"twice", {{"args.txt", "--seed 7 --seed 8"}}, {}, {"Ignoring args.txt, it failed to parse: "},
       42, 30000},
      {"comment", {{"args.txt", "# tuned\n--seed 7"}}, {}, {"Ignoring args.txt, it failed to parse: "},
       42, 30000},
      {"not text", {{"args.txt", "--seed \xff"}}, {}, {"Failed to read args: "}, 42, 30000},
      {"file's steps", {{"args.txt", "--total-train-iters 500 --seed 7"}}, {}, {}, 7, 500},
      {"both set steps", {{"args.txt", "--total-train-iters 500 --seed 7"}},
       {"--total-train-iters", "900"}, {"Failed to parse merged config: "}, 42, 900},
      {"default seed on the line", {{"args.txt", "--seed 7"}}, {"--seed", "42"}, {}, 7, 30000},
  };
  for (const bool zip : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (zip ? " (zip)" : " (folder)"));
      // A new folder for each case, so that no args.txt is left over from the one before.
      TempDir dir;
      // The placeholder camera file keeps the source from being empty and gives every case the
      // same final error. The same entries go into the folder and the zip, which must behave
      // alike.
      std::vector<vfs::testing::ZipEntrySpec> entries = {{"sparse/0/cameras.bin", "x"}};
      for (const auto& [name, text] : c.files) entries.emplace_back(name, text);
      for (const auto& e : entries) WriteFile(dir / "data" / e.name, e.data);
      ASSERT_TRUE(WriteZip(dir / "data.zip", entries));
      const RunOutcome o = RunProcess(zip ? dir / "data.zip" : dir / "data", std::nullopt, c.command_line);
      EXPECT_EQ(o.error, BrokenCameras("sparse/0/cameras.bin"));
      // The run has failed by now, but only after the configuration was settled.
      ASSERT_TRUE(o.config.has_value());
      EXPECT_EQ(o.config->process_config.seed, c.seed);
      EXPECT_EQ(o.config->train_config.total_train_iters, c.steps);
      // Proves that the --export-path in args.txt had no effect beyond its warning.
      EXPECT_EQ(o.config->process_config.export_path, TrainStreamConfig::DefaultConfig().process_config.export_path);
      // The sizes must match before the loop below indexes both lists.
      ASSERT_EQ(o.warnings.size(), c.warnings.size()) << ::testing::PrintToString(o.warnings);
      for (size_t i = 0; i < c.warnings.size(); ++i) {
        EXPECT_THAT(o.warnings[i], ::testing::StartsWith(c.warnings[i]));
      }
    }
  }
}

// Covers both outcomes of the export folder check. For "file/sub/deeper" the nearest existing
// ancestor is a plain file, so the folder can't be made; for "new/folder" it is the writable
// temporary folder, so the run goes on. In "./{dataset}/../file" the placeholder becomes "data",
// the path starts at the dataset's parent, and the message keeps the ".." as it is.
TEST(ProcessStreamTest, ExportFoldersThatCannotTakeTheExports) {
  TempDir dir;
  WriteFile(dir / "data/sparse/0/cameras.bin", "x");
  WriteFile(dir / "file", "keep me");
  std::filesystem::create_directories(dir / "out");
  WriteFile(dir / "out/sentinel", "mine");
  struct Case {
    std::string export_path;
    std::string error;  // empty: the run goes on to the dataset loader
  };
  const std::string file = (dir / "file").string();
  const std::vector<Case> cases = {
      {file, "Export folder " + file + ": is not a folder"},
      {file + "/sub/deeper",
       "Export folder " + file + "/sub/deeper: it can't be made, " + file + " is not a folder"},
      {"./{dataset}/../file",
       "Export folder " + (dir / "data/../file").string() + ": is not a folder"},
      {(dir / "out").string(), ""},
      {(dir / "new/folder").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.export_path);
    const RunOutcome o = RunProcess(dir / "data", std::nullopt, {"--export-path", c.export_path});
    EXPECT_EQ(o.error, c.error.empty() ? BrokenCameras("sparse/0/cameras.bin") : c.error);
  }
  // Nothing was made or changed on the way.
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(dir / "file"), "keep me");
  EXPECT_EQ(read(dir / "out/sentinel"), "mine");
  // Passing the check must not create the folder, and the run stopped at the loader before any
  // export.
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

// A lone image would be refused by the dataset loader, so a result without error shows that the
// callback is asked first and that its nullopt ends the run there. ElementsAre demands exactly
// these three info messages, so a new info line on this path has to be added here.
TEST(ProcessStreamTest, DecliningCallbackEndsWithoutError) {
  TempDir dir;
  WriteFile(dir / "a.jpg", "x");
  platform::log::ScopedCapture capture(Level::kInfo);
  ProcessStream stream =
      MakeProcessStream(dir.path(), std::nullopt, DeviceSelector::Default(),
                        [](TrainStreamConfig) -> std::optional<TrainStreamConfig> { return std::nullopt; });
  Collect emitter;
  EXPECT_TRUE(stream(emitter).has_value());
  EXPECT_THAT(capture.messages(Level::kInfo),
              ::testing::ElementsAre("Starting process with source \"" + dir.path().string() + "\"",
                                     "Mounted VFS with 1 files. (plys: 0)",
                                     "config_fn returned None — aborting before training"));
}

}  // namespace
}  // namespace marrel::process
