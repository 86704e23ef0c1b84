/*
 * Runs TrainStream end to end on a small generated dataset and checks what it reports and writes.
 * WriteTinyDataset puts cameras, pictures and points on disk, Config parses an argument list as
 * the command line would, and RunStream collects the emitted messages beside the result. Describe
 * turns those messages into short lines, so a whole run can be compared with an expected list.
 * Other tests read the exported files themselves, for their header or for equal bytes.
 */
#include "crates/marrel-process/train_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "crates/marrel-dataset/testing.h"
#include "crates/marrel-serde/import.h"
#include "crates/marrel-vfs/testing.h"
#include "platform/log/testing.h"
#include "platform/tensor/testing.h"

namespace marrel::process {
namespace {

namespace fs = std::filesystem;
using platform::tensor::testing::SharedTestDevice;
using vfs::testing::TempDir;
using vfs::testing::WriteFile;

// Four 16 × 12 views side by side looking down +z at a few coloured points
// three units away; views 0 and 2 are held out with --eval-split-every 2.
// `roll` turns every camera by that angle (radians) about its viewing axis.
void WriteTinyDataset(const fs::path& root, double roll = 0) {
  WriteFile(root / "sparse/0/cameras.txt", "1 PINHOLE 16 12 14 14 8 6\n");
  std::string images;
  for (int i = 0; i < 4; ++i) {
    // The rotation is a quaternion with w first; a turn by roll about z is (cos(roll/2), 0, 0,
    // sin(roll/2)), hence the half angles. The x translations are −0.3, −0.1, 0.1 and 0.3. The
    // empty second line of each image is the place of its 2D point list.
    images += fmt::format("{} {} 0 0 {} {} 0 0 1 view{}.png\n\n", i + 1, std::cos(roll / 2),
                          std::sin(roll / 2), 0.2 * (i - 1.5), i);
    dataset::testing::WritePicture(root / fmt::format("images/view{}.png", i), "x.png", 16, 12, 3,
                                   [i](int x, int y, int c) {
                                     return static_cast<uint8_t>((x * 13 + y * 7 + c * 50 + i) % 256);
                                   });
  }
  WriteFile(root / "sparse/0/images.txt", images);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> xy(-1, 1), z(2.5f, 3.5f);
  std::string points;
  for (int p = 0; p < 40; ++p) {
    // Over the 40 points red climbs from 40 to 235 and green falls from 200 to 83, so both stay
    // within a byte.
    points += fmt::format("{} {} {} {} {} {} {} 0\n", p + 1, xy(rng), xy(rng), z(rng), 40 + p * 5,
                          200 - p * 3, 128, 0.5);
  }
  WriteFile(root / "sparse/0/points3D.txt", points);
}

struct Collect : Emitter {
  std::vector<ProcessMessage> got;
  void Emit(ProcessMessage m) override { got.push_back(std::move(m)); }
};

// Puts the program name first, as ParseProcessArgs expects. The words must parse, since the record
// is taken out either way.
TrainStreamConfig Config(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"marrel-process"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto config = ParseProcessArgs(argv);
  EXPECT_TRUE(config.has_value()) << config.error();
  return *config;
}

struct StreamRun {
  Result<void> result;
  std::vector<ProcessMessage> messages;
};

// The messages are returned even when the run fails, so a test can check what was emitted before
// the end.
StreamRun RunStream(const fs::path& dataset, const TrainStreamConfig& config) {
  auto source = vfs::MarrelVfs::FromSource(dataset);
  EXPECT_TRUE(source.has_value());
  Collect emitter;
  Result<void> result = TrainStream(*source, std::nullopt, config, SharedTestDevice(), emitter);
  return {std::move(result), std::move(emitter.got)};
}

// One line per message: progress records as "stage steps/total", events by
// kind, warnings with their text.
std::vector<std::string> Describe(const std::vector<ProcessMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (const auto* p = std::get_if<ProgressUpdate>(&m)) {
      out.push_back(fmt::format("{} {}/{}", StageName(p->stage), p->steps, p->total_steps));
    } else if (const auto* w = std::get_if<Warning>(&m)) {
      out.push_back("warning: " + w->error.message());
    } else {
      const auto& e = std::get<ProcessEvent>(m);
      // Looked up by the variant's index, so the names must follow the order of ProcessEvent's
      // alternatives, one for each. A new event needs its name at the same position.
      static const char* kNames[] = {"TrainingStarted", "DatasetLoaded", "RefineStep",
                                     "EvalStep",        "RenderWork",    "QualityReportWritten"};
      std::string line = kNames[e.index()];
      if (const auto* s = std::get_if<EvalStep>(&e)) line += fmt::format(" {}", s->iter);
      if (const auto* r = std::get_if<RefineStep>(&e)) line += fmt::format(" {}", r->iter);
      out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> WithoutRefines(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) { return l.rfind("RefineStep", 0) == 0; });
  return lines;
}

const std::vector<std::string> kSchedule = {
    "--total-train-iters", "20", "--export-every", "5",        "--eval-every",
    "10",                  "--refine-every", "10", "--eval-split-every", "2",
    "--lod-levels",        "1",  "--lod-refine-steps", "5"};

// The extra words add to the schedule and cannot override it, because the parser refuses an option
// given more than once.
std::vector<std::string> Args(std::vector<std::string> extra) {
  std::vector<std::string> args = kSchedule;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(TrainStreamTest, MessagesOfAScheduledRun) {
  TempDir dir;
  WriteTinyDataset(dir / "data");
  platform::log::ScopedCapture capture(platform::log::Level::kInfo);
  const StreamRun run =
      RunStream(dir / "data", Config(Args({"--export-path", (dir / "out").string()})));
  ASSERT_TRUE(run.result.has_value()) << run.result.error().Report();
  const std::vector<std::string> lines = Describe(run.messages);
  // Refine steps are taken out here and checked on their own below. The evaluation at step 10 or
  // 20 is emitted before the progress record of that step, the report follows the last training
  // record, and the level trains after the report with its own count of 5 steps.
  EXPECT_EQ(WithoutRefines(lines),
            (std::vector<std::string>{
                "TrainingStarted", "opening_dataset 1/1", "DatasetLoaded",
                "initializing_splats 0/1", "initializing_splats 1/1", "training 0/20",
                "training 5/20", "EvalStep 10", "training 10/20", "training 15/20", "EvalStep 20",
                "training 20/20", "quality_report 0/2", "quality_report 1/2",
                "quality_report 2/2", "QualityReportWritten", "quality_report 2/2",
                "lod_training 0/5", "lod_training 5/5"}));
  // Refinement runs at step 11 only (the level is shorter than its period).
  for (const auto& l : lines) {
    if (l.rfind("RefineStep", 0) == 0) {
      EXPECT_EQ(l, "RefineStep 11");
    }
  }
  // The step number is padded to the width of the total: step 5 of 20 becomes 05, while the
  // level's step 5 of 5 stays 5 and gains the suffix _lod1.
  for (const char* name : {"export_05.ply", "export_10.ply", "export_15.ply", "export_20.ply",
                           "export_5_lod1.ply", "quality_report.json"}) {
    EXPECT_TRUE(fs::exists(dir / "out" / name)) << name;
  }
  // The count shows that nothing beyond these six files was written.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 6);
  EXPECT_THAT(capture.messages(platform::log::Level::kInfo),
              ::testing::Contains(::testing::MatchesRegex("LOD 1/1: [0-9]+ -> [0-9]+ splats")));
}

TEST(TrainStreamTest, FailuresTheRunSurvivesOrEndsWith) {
  TempDir dir;
  WriteTinyDataset(dir / "data");
  WriteFile(dir / "file", "x");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;  // empty: the run ends normally
    std::vector<std::string> warnings;
  };
  // This path lies below a regular file, so the folder cannot be created, whatever rights the test
  // runs with.
  const std::string blocked = (dir / "file/out").string();
  // A failed export or report becomes a warning and the run goes on. In the second case the start
  // step equals the total, so no step runs; the blocked path would turn an attempted export into a
  // warning, and none is expected. In the third, 40 points against a limit of 15 are cut to 14, so
  // the subsample may end below the limit. Levels without steps are refused with an error.
  const std::vector<Case> cases = {
      {"unwritable export folder",
       {"--total-train-iters", "10", "--export-every", "5", "--eval-split-every", "2",
        "--export-path", blocked},
       "",
       {"Export at iteration 5 failed", "Export at iteration 10 failed",
        "Quality report failed"}},
      {"start at the end without levels",
       {"--total-train-iters", "10", "--start-iter", "10", "--export-path", blocked},
       "",
       {}},
      {"starting points over the splat limit",
       {"--total-train-iters", "1", "--max-splats", "15", "--write-quality-report", "false",
        "--export-path", (dir / "out").string()},
       "",
       {"Initial point cloud has 40 points, exceeding --max-splats (15). Subsampled to 14; the "
        "remaining points were discarded. Raise --max-splats to keep more."}},
      {"levels without steps", {"--lod-levels", "1", "--lod-refine-steps", "0"},
       "--lod-levels 1 needs --lod-refine-steps above 0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::ScopedCapture capture(platform::log::Level::kInfo);
    const StreamRun run = RunStream(dir / "data", Config(c.args));
    if (c.error.empty()) {
      EXPECT_TRUE(run.result.has_value()) << run.result.error().Report();
    } else {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error().message(), c.error);
    }
    std::vector<std::string> warnings;
    for (const auto& m : run.messages) {
      if (const auto* w = std::get_if<Warning>(&m)) warnings.push_back(w->error.message());
    }
    EXPECT_EQ(warnings, c.warnings);
    if (c.name == "start at the end without levels") {
      // The messages stop once the splats are initialized: no training record and no quality
      // report, although the report is on by default.
      EXPECT_EQ(Describe(run.messages),
                (std::vector<std::string>{"TrainingStarted", "opening_dataset 1/1",
                                          "DatasetLoaded", "initializing_splats 0/1",
                                          "initializing_splats 1/1"}));
    }
  }
}

// The vertical axis a splat file's header carries ("comment Vertical axis:
// x y z"); nothing when it carries none.
std::optional<std::array<float, 3>> VerticalAxis(const fs::path& ply) {
  std::ifstream in(ply, std::ios::binary);
  // Reading stops at end_header, so the data after the header is not searched as text.
  for (std::string line; std::getline(in, line) && line != "end_header";) {
    std::array<float, 3> v{};
    // A result of 3 means that all three numbers were read; a line that matches only in part is
    // passed over.
    if (std::sscanf(line.c_str(), "comment Vertical axis: %f %f %f", &v[0], &v[1], &v[2]) == 3) {
      return v;
    }
  }
  return std::nullopt;
}

// The export carries the cameras' up vector: the cameras are rolled by
// 0.5 rad about their viewing axes, so the world's "up" as they see it is
// their images' upward direction.
TEST(TrainStreamTest, ExportsCarryTheCamerasUpAxis) {
  TempDir dir;
  // A roll of 0 would give (0, −1, 0), which a fixed axis could match by chance. With 0.5 the
  // export must carry about (−0.479, −0.878, 0): image y points down, so up is −y in the camera,
  // turned back into the world.
  const double roll = 0.5;
  WriteTinyDataset(dir / "data", roll);
  const StreamRun run = RunStream(
      dir / "data", Config({"--total-train-iters", "2", "--export-every", "2",
                            "--write-quality-report", "false", "--export-path",
                            (dir / "out").string()}));
  ASSERT_TRUE(run.result.has_value()) << run.result.error().Report();
  const auto up = VerticalAxis(dir / "out" / "export_2.ply");
  ASSERT_TRUE(up.has_value());
  // World-to-camera turns by `roll` about z: the upward image direction in
  // the world is (−sin roll, −cos roll, 0).
  EXPECT_NEAR((*up)[0], -std::sin(roll), 1e-5);
  EXPECT_NEAR((*up)[1], -std::cos(roll), 1e-5);
  EXPECT_NEAR((*up)[2], 0, 1e-5);
}

std::string FileBytes(const fs::path& path) {
  // A file that cannot be opened gives an empty text, which the caller's check for empty bytes
  // catches.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two runs of one seed export the same bytes, through a refine step and with
// the views decoded on several loader threads; another seed exports others.
TEST(TrainStreamTest, OneSeedGivesOneExport) {
  TempDir dir;
  WriteTinyDataset(dir / "data");
  // Each run exports into its own folder, so no run overwrites or picks up the file of another.
  const auto exported = [&](const std::string& seed, const std::string& out) {
    const StreamRun run = RunStream(
        dir / "data", Config({"--total-train-iters", "12", "--export-every", "12", "--refine-every",
                              "6", "--write-quality-report", "false", "--seed", seed,
                              "--export-path", (dir / out).string()}));
    EXPECT_TRUE(run.result.has_value()) << run.result.error().Report();
    const std::string bytes = FileBytes(dir / out / "export_12.ply");
    EXPECT_FALSE(bytes.empty()) << out;
    return bytes;
  };
  const std::string first = exported("7", "a"), again = exported("7", "b"),
                    other = exported("8", "c");
  // Comparing inside EXPECT_TRUE keeps the binary contents out of a failure message.
  EXPECT_TRUE(first == again) << "the two runs of seed 7 differ";
  EXPECT_FALSE(first == other) << "seeds 7 and 8 give the same export";
}

TEST(TrainStreamTest, UnreadableTrainingImageClosesTheLoader) {
  TempDir dir;
  WriteTinyDataset(dir / "data");
  // All four pictures are overwritten, so the failure does not depend on which view is loaded
  // first. The cameras and points stay readable.
  for (int i = 0; i < 4; ++i) WriteFile(dir / "data" / fmt::format("images/view{}.png", i), "broken");
  platform::log::ScopedCapture capture(platform::log::Level::kInfo);
  const StreamRun run = RunStream(dir / "data", Config({"--total-train-iters", "5"}));
  ASSERT_FALSE(run.result.has_value());
  // A picture that cannot be decoded ends the loader, and the run's message names the closed
  // channel, not the picture.
  EXPECT_EQ(run.result.error().message(), "Scene loader channel closed unexpectedly");
}

}  // namespace
}  // namespace marrel::process
