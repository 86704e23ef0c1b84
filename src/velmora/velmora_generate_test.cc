#include "src/velmora/velmora_generate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"
#include "src/velmora/testing/folder_testing.h"
#include "src/velmora/testing/splat_ply_testing.h"
#include "src/velmora/velmora_blocks.h"
#include "src/velmora/velmora_view.h"
#include "src/common/log.h"
#include "src/process/process_registry.h"
#include "src/testing/chunk_fixture.h"
#include "src/testing/stand_in_engine.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;
using testing::Names;
using testing::ReadLines;



TEST(TrainerCommandLine, OptionsInOrder) {
  TrainerOptions options;
  options.total_iterations = 30000;
  options.export_interval = 5000;
  options.max_splats = 2000000;
  // A subsample of 0 reaches the trainer as "--subsample-points 1", as the expected list shows, so
  // an unset value still gives a usable argument.
  options.subsample = 0;
  // The source value 12 comes out as "--refine-every 195". Small values are raised to 195, while a
  // larger one passes through: TrainerSettingsTest below gets "600" for 600 images.
  options.refine_interval_source = 12;
  options.growth_stop_iteration = 15000;
  options.sh_degree = 3;
  options.lod = true;
  options.lod_levels = 3;
  options.lod_refine_steps = 200;
  options.lod_decimation_keep = 0.5;
  options.lod_image_scale = 0.25;
  std::vector<std::string> args;
  trainer_arguments(args, options);
  // The whole vector is compared, so the order, the text form of the numbers and the flags without
  // a value are all fixed here. A new option must be added at the same place in this list. Note
  // that "--write-quality-report" takes its "false" as a separate argument, unlike the switches
  // just before it.
  const std::vector<std::string> expected = {"--total-train-iters",
                                             "30000",
                                             "--export-every",
                                             "5000",
                                             "--max-splats",
                                             "2000000",
                                             "--subsample-points",
                                             "1",
                                             "--refine-every",
                                             "195",
                                             "--min-scale-factor",
                                             "0.1",
                                             "--growth-grad-threshold",
                                             "0.0025",
                                             "--growth-select-fraction",
                                             "0.75",
                                             "--growth-stop-iter",
                                             "15000",
                                             "--sh-degree",
                                             "3",
                                             "--render-mode",
                                             "mip",
                                             "--max-resolution",
                                             "1920",
                                             "--units-per-meter",
                                             "1",
                                             "--seed",
                                             "42",
                                             "--lod-levels",
                                             "3",
                                             "--lod-refine-steps",
                                             "200",
                                             "--lod-decimation-keep",
                                             "0.5",
                                             "--lod-image-scale",
                                             "0.25",
                                             "--visible-only-adam",
                                             "--visible-adam-catch-up",
                                             "--fastgs-densify",
                                             "--fastgs-prune",
                                             "--write-quality-report",
                                             "false"};
  EXPECT_EQ(args, expected);
}

TEST(TrainerExports, IterationSuffixesAndCounts) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> iteration;
  };
  // The number must fill the space between the prefix and a final ".ply". A leading plus is
  // accepted, so "+7" gives 7, but a minus, an empty number or a further ".tmp" gives no
  // iteration. 4294967295 is the largest 32-bit value; one more is refused instead of wrapping
  // round to 0. RunCleanupTest depends on the same rules when it decides which files count as
  // exports.
  for (const Case& c : std::vector<Case>{{"velmora_30000.ply", 30000},
                                         {"velmora_+7.ply", 7},
                                         {"velmora_4294967295.ply", 4294967295u},
                                         {"velmora_4294967296.ply", std::nullopt},
                                         {"velmora_.ply", std::nullopt},
                                         {"velmora_-1.ply", std::nullopt},
                                         {"velmora_12.ply.tmp", std::nullopt},
                                         {"preview_1000.ply", std::nullopt}}) {
    EXPECT_EQ(parse_iteration_suffix(c.name, "velmora_"), c.iteration) << c.name;
  }
  TrainingDataset dataset;
  dataset.folder = "/data";
  dataset.image_count = 13;
  dataset.point_count = 1000000;
  // The second argument marks spherical images, which count for less: 13 of them are taken as 3.
  // The block settings further down get the same 3 from the same 13 images.
  EXPECT_EQ(image_count(dataset, false), 13u);
  EXPECT_EQ(image_count(dataset, true), 3u);
  // max(ceil(1e6 / (13 * 125)), ceil(1e6 / (1e6 * 0.3))) = max(616, 4).
  EXPECT_EQ(initial_cloud(dataset, false, 1000000), 616u);
  // An unreadable point count is no error for the caller: the result falls back to 1, which keeps
  // the run possible.
  dataset.point_count = std::unexpected(std::string("no file"));
  EXPECT_EQ(initial_cloud(dataset, false, 1000000), 1u);
  dataset.image_count = std::unexpected(std::string("no file"));
  // The capture has to exist before the call that logs. An unreadable image count is turned into
  // 0, and the warning naming the data set folder is the one trace of it.
  log::Capture capture;
  EXPECT_EQ(image_count(dataset, false), 0u);
  EXPECT_TRUE(capture.Contains(log::Level::kWarn, "Could not read the image count from /data"));

  // The last output line becomes the reason and the earlier "a" is dropped. The first letter of
  // the name is lowered to fit into a sentence, and without output the text ends after the exit
  // code.
  EXPECT_EQ(trainer_failure("The trainer", 2, {"a", "out of memory"}),
            "the trainer exited with 2: out of memory");
  EXPECT_EQ(trainer_failure("The trainer", 3, {}), "the trainer exited with 3");
}

TEST(ProgressLineTest, ObjectsAndArraysOfThreeValues) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> steps;  // none: unreadable
  };
  // Objects are read by key, in whatever order and with unknown keys ignored; arrays are read by
  // position as stage, steps, total. Zero steps is a valid reading and differs from no reading at
  // all, while a total of 0 makes the line unreadable in both forms. Negative or fractional steps,
  // a stage that is not a string and a missing field are refused too.
  const Case cases[] = {
      {R"({"stage": "training", "steps": 10, "total_steps": 100})", 10},
      {R"({"total_steps": 100, "extra": [1], "steps": 11, "stage": "training"})", 11},
      {R"(["training", 12, 100])", 12},
      {R"(  ["lod_training", 0, 5]  )", 0},
      {R"({"stage": "training", "steps": 10, "total_steps": 0})", std::nullopt},
      {R"(["training", 10, 0])", std::nullopt},
      {R"(["training", 10])", std::nullopt},
      {R"({"stage": "training", "steps": -1, "total_steps": 100})", std::nullopt},
      {R"({"stage": "training", "steps": 1.5, "total_steps": 100})", std::nullopt},
      {R"({"stage": 3, "steps": 1, "total_steps": 100})", std::nullopt},
      {R"({"steps": 1, "total_steps": 100})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ProgressLine> line = parse_progress_line(c.text);
    // Stops the test when the two sides disagree, so that the expected steps below are read only
    // when there are some.
    ASSERT_EQ(line.has_value(), c.steps.has_value());
    if (line) {
      EXPECT_EQ(line->steps, *c.steps);
    }
  }
}

TEST(ProgressTracker, WindowKeepsTheNewestTwoAndAboutAMinute) {
  const SteadyTime t0{};
  // Turns fractional seconds into a time point of the steady clock. The cast is needed because a
  // duration counted in doubles does not convert by itself to the clock's whole ticks.
  const auto at = [t0](double seconds) {
    return t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(seconds));
  };
  struct Case {
    std::string name;
    std::vector<std::pair<double, std::uint64_t>> samples;
    std::size_t kept;
    std::optional<double> rate;
  };
  std::vector<std::pair<double, std::uint64_t>> every_ten;
  // Nineteen samples from 0 to 180 s with 0 to 1800 steps, a steady 10 steps a second. After the
  // last one, the samples at 120, 130 and so on up to 180 s are left, which makes 7.
  for (int k = 0; k <= 18; ++k) every_ten.emplace_back(10.0 * k, 100 * k);
  // The rate is the growth from the oldest kept sample to the newest, divided by the time between
  // them. For 5.0 s it is (600 - 100) / 5 = 100. When a stage restarts, the steps fall, and 400
  // against the older 500 gives no rate; once the count reaches 700 the result is (700 - 500) / 20
  // = 10. Dropping samples depends on the age of the second-oldest, not of the oldest, so a long
  // gap still leaves something to measure against.
  const Case cases[] = {
      {"4.9 s apart", {{0, 100}, {4.9, 600}}, 2, std::nullopt},
      {"5.0 s apart", {{0, 100}, {5.0, 600}}, 2, 100.0},
      // The second-oldest stays younger than a minute: 120 to 180 s.
      {"three minutes at 10 s", every_ten, 7, 10.0},
      {"restarted stage", {{0, 500}, {10, 50}, {20, 400}}, 3, std::nullopt},
      {"restarted stage grown past", {{0, 500}, {10, 50}, {20, 700}}, 3, 10.0},
      // The second-oldest (61 s) is 1 s old at 62 s: nothing is dropped.
      {"0, 61 and 62 s", {{0, 0}, {61, 610}, {62, 620}}, 3, 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The total lies far above the samples, so limiting steps to the total, which the other
    // tracker test covers, does not change these figures.
    ProgressTracker tracker{t0, 100000, {}};
    for (const auto& [seconds, steps] : c.samples) tracker.Record(at(seconds), steps);
    EXPECT_EQ(tracker.samples.size(), c.kept);
    ASSERT_EQ(tracker.Rate().has_value(), c.rate.has_value());
    if (c.rate) {
      EXPECT_NEAR(*tracker.Rate(), *c.rate, 1e-9);
    }
  }
  // A block worker starts with empty rings and a clear abort flag.
  const BlockWorker worker = new_block_worker("/work/block_workers/0");
  EXPECT_EQ(worker.folder, "/work/block_workers/0");
  EXPECT_FALSE(worker.gpu.has_value());
  EXPECT_FALSE(worker.abort->load());
  EXPECT_FALSE(worker.progress->training.has_value());
  EXPECT_FALSE(worker.progress->lod.has_value());
}

TEST(TrainerSettingsTest, PositionsSubsampleAndRefinement) {
  struct Case {
    std::string name;
    std::uint64_t images;
    bool spherical;
    std::expected<std::uint64_t, std::string> points;
    std::uint32_t max_splats;
    std::uint32_t subsample;
    std::string refine_every;
  };
  // For 80 images and 2,000,000 points the subsample is max(ceil(2000000 / (80 * 125)),
  // ceil(2000000 / (1000000 * 0.3))) = max(200, 7) = 200. With 600 images and 75,000 points both
  // terms are 1. Unreadable points also give 1, without failing the settings. The refinement
  // interval stays at 195 for 80 images and follows the image count at 600.
  const Case cases[] = {
      {"80 positions", 80, false, 2000000, 1000000, 200, "195"},
      {"12 sphere images", 12, true, 250, 1000000, 1, "195"},
      {"600 positions", 600, false, 75000, 1000000, 1, "600"},
      {"unreadable points", 80, false, std::unexpected(std::string("no file")), 1000000, 1, "195"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplatRunSettings settings;
    settings.dataset.folder = "/data";
    settings.dataset.image_count = c.images;
    settings.dataset.point_count = c.points;
    settings.spherical = c.spherical;
    settings.max_splats = c.max_splats;
    settings.total_iterations = 25000;
    const TrainerOptions options = single_run_settings(settings);
    EXPECT_EQ(options.subsample, c.subsample);
    std::vector<std::string> args;
    trainer_arguments(args, options);
    // The value follows its flag in the list, hence the position plus one. The lookup relies on
    // the flag being present.
    EXPECT_EQ(args[std::find(args.begin(), args.end(), "--refine-every") - args.begin() + 1],
              c.refine_every);
    // Without live view the interval equals the total iterations, so a full run writes its export
    // at the end. With live view, checked next, it drops to 5000 so that there are checkpoints to
    // show on the way.
    EXPECT_EQ(options.export_interval, 25000u);
  }
  SplatRunSettings live;
  live.live_view = true;
  live.total_iterations = 25000;
  EXPECT_EQ(single_run_settings(live).export_interval, 5000u);

  // A block run: its own iterations, cap and figures, the request's growth
  // stop, LOD on.
  live.growth_stop_iteration = 18000;
  live.spherical = true;
  const TrainerOptions block =
      block_trainer_settings(live, 12000, 500000, 13, 300000, LodPlan{3, 200, 0.5, 0.25});
  EXPECT_EQ(block.refine_interval_source, 3u);
  EXPECT_EQ(block.total_iterations, 12000u);
  // Live view is still on in these settings, yet a block exports only at its own last iteration.
  // The growth stop of 18000 is taken over as it is, although the block ends at 12000.
  EXPECT_EQ(block.export_interval, 12000u);
  EXPECT_EQ(block.growth_stop_iteration, 18000u);
  EXPECT_EQ(block.max_splats, 500000u);
  EXPECT_TRUE(block.lod);
  EXPECT_EQ(block.lod_levels, 3u);
  // max(ceil(300000 / (3 * 125)), ceil(300000 / 150000)) = 800.
  EXPECT_EQ(block.subsample, 800u);
}

TEST(TrainerSettingsTest, OneRunLimit) {
  struct Case {
    std::uint64_t images;
    common::DeviceType device;
    bool blocks;
  };
  // The limits are inclusive: 600 images still train in one run and 601 go into blocks. For the
  // sphere device the last count that fits one run is 3900. The two camera types share the lower
  // limit.
  const Case cases[] = {
      {600, common::DeviceType::kRgbDrone, false},
      {601, common::DeviceType::kRgbCamera, true},
      {3900, common::DeviceType::kRgbSphere, false},
      {3901, common::DeviceType::kRgbSphere, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.images);
    EXPECT_EQ(trains_in_blocks(c.images, c.device), c.blocks);
  }
}

TEST(CleanFailureTest, CodesOfSingleAndBlockRuns) {
  using Params = std::vector<std::pair<std::string, common::ParamValue>>;
  struct Case {
    CleanError failure;
    std::string single;
    std::string block;
  };
  // The same failure has one code for a single run and another for a block, so each row fixes
  // both. Text and parameters come from the failure itself and are compared with it, not spelled
  // out again.
  const Case cases[] = {
      {CleanError::Ply(SplatPlyError::Io("/v/a.ply", "denied")), "231RCL", "284RCL"},
      {CleanError::Ply(SplatPlyError::Unsupported("ascii")), "237RCL", "285RCL"},
      {CleanError::Ply(SplatPlyError::Malformed("short body")), "241RCL", "286RCL"},
      {CleanError::AllRemoved(40), "217RCL", "287RCL"},
      {CleanError::CoreEmpty(9), "219RCL", "288RCL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.single);
    const TrainerRunError single = clean_failure_error(c.failure, std::nullopt);
    EXPECT_EQ(single.kind, TrainerRunError::Kind::kExplained);
    EXPECT_EQ(single.code, c.single);
    EXPECT_EQ(single.text, c.failure.user_message());
    EXPECT_EQ(single.params, c.failure.params());
    // The context holds a zero-based block index, 4, but the user reads "Block 5". The detail
    // level is shown as it is stored. Log messages keep the zero-based index, as the last check of
    // this test shows.
    const TrainerRunError block = clean_failure_error(c.failure, CleanBlockContext{4, 2});
    EXPECT_EQ(block.code, c.block);
    EXPECT_EQ(block.text, "Block 5, detail level 2: " + c.failure.user_message());
    // The order matters for the comparison: block and level come first, then the failure's own
    // parameters. Both numbers are passed as strings.
    Params params = {{"block", std::string("5")}, {"level", std::string("2")}};
    for (auto& param : c.failure.params()) params.push_back(param);
    EXPECT_EQ(block.params, params);
  }
  log::Capture capture;
  // A cancelled cleaning must keep its own kind, with or without a block, so that callers do not
  // present it as a failure with a code. The block form still writes an error line to the log.
  EXPECT_EQ(clean_failure_error(CleanError::Cancelled(), std::nullopt).kind,
            TrainerRunError::Kind::kCancelled);
  EXPECT_EQ(clean_failure_error(CleanError::Cancelled(), CleanBlockContext{0, 1}).kind,
            TrainerRunError::Kind::kCancelled);
  EXPECT_TRUE(
      capture.Contains(log::Level::kError, "Splat cleaning failed for block 0 level 1: cancelled"));
}

TEST(RunCleanupTest, UnfinishedRunsLeaveNoProduct) {
  testutil::ScratchDir scratch("run_cleanup");
  const fs::path folder = scratch.Path("velmora");
  // Lays out nine top-level entries: eight files and the folder "blocks" with its layout inside.
  // Names() lists the top level, so blocks.json is not counted. It is called again later because
  // the cleanup in between removes files.
  const auto fill = [&folder] {
    fs::create_directories(folder / "blocks");
    for (const char* name : {"preview_1000.ply", "velmora_5000.ply", "velmora_+7.ply",
                             "filtered_velmora_final_iter.ply", "velmora.sog", "velmora.sog.tmp",
                             "velmora_.ply", "notes.txt", "blocks/blocks.json"}) {
      testutil::WriteFile(folder / name, "x");
    }
  };
  fill();
  {
    // The cleanup works when the object goes out of scope, so the inner scopes are what triggers
    // it. mark_finished() turns it off, and the nine entries survive.
    RunCleanup finished(folder, folder / "filtered_velmora_final_iter.ply");
    finished.mark_finished();
  }
  EXPECT_EQ(Names(folder).size(), 9u);
  { RunCleanup unfinished(folder, folder / "filtered_velmora_final_iter.ply"); }
  // What remains is what is not recognised as a product. "velmora_+7.ply" has a readable step and
  // goes; "velmora_.ply" has none and stays, just like the notes and the "blocks" folder.
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"blocks", "notes.txt", "velmora_.ply"}));
  fill();
  // Removes the numbered exports of the given prefix alone: the preview goes and the training
  // export stays.
  run_finished(folder, "preview_");
  EXPECT_FALSE(fs::exists(folder / "preview_1000.ply"));
  EXPECT_TRUE(fs::exists(folder / "velmora_5000.ply"));
  { LargeRunCleanup large(folder); }
  // The cleanup of a large run empties the folder, including "blocks" and files it does not know,
  // but leaves the folder itself in place.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(Names(folder), std::vector<std::string>{});
}

TEST(ProgressTracker, RateNeedsGrowthOverMoreThanFourWholeSeconds) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  ProgressTracker tracker{t0, 1000, {}};
  tracker.Record(t0, 100);
  // 400 steps in 4 s are not enough for a rate. The sample at 5 s makes it (600 - 100) / 5 = 100,
  // still measured from the first sample.
  tracker.Record(t0 + std::chrono::seconds(4), 500);
  EXPECT_FALSE(tracker.Rate().has_value());
  tracker.Record(t0 + std::chrono::seconds(5), 600);
  ASSERT_TRUE(tracker.Rate().has_value());
  EXPECT_DOUBLE_EQ(*tracker.Rate(), 100.0);
  tracker.Record(t0 + std::chrono::seconds(6), 5000);  // limited to the total
  EXPECT_EQ(tracker.Latest(), 1000u);
}

// An export folder, a data set folder with the stand-in's script, and the
// settings of a run of the stand-in trainer.
class TrainerRunTest : public ::testing::Test {
 protected:
  // The folder name holds the process id and the test name, so tests running side by side do not
  // share files. Leftovers under the same name are removed first. The settings share app_ with the
  // fixture, which is how the tests can read the events of a run.
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("trainer_run_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "exports");
    fs::create_directories(root_ / "dataset");
    fs::create_directories(root_ / "model");
    settings_.export_folder = root_ / "exports";
    settings_.trainer = TRAINER_STANDIN;
    settings_.app = app_;
    settings_.dataset.folder = root_ / "dataset";
    settings_.dataset.image_count = 12;
    settings_.dataset.point_count = 5000;
    settings_.max_splats = 100000;
    options_.total_iterations = 30000;
    options_.export_interval = 5000;
  }
  void TearDown() override { fs::remove_all(root_); }

  void Script(const std::vector<std::string>& actions) {
    std::ofstream out(root_ / "dataset" / "script.txt");
    for (const std::string& action : actions) out << action << "\n";
  }

  // The timings go into the fixture's timings_, which is not cleared between calls. A test with
  // several runs must order its checks accordingly or reset the fields it looks at.
  std::expected<TrainedSplat, TrainerRunError> RunTrainer(const TrainerRunContext& context,
                                                          std::optional<BlockRef> block = {}) {
    return run_trainer(settings_, options_, root_ / "model", root_ / "exports", context, block,
                       timings_);
  }

  fs::path root_;
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
  SplatRunSettings settings_;
  TrainerOptions options_;
  SplatStepTimings timings_;
};

TEST_F(TrainerRunTest, KeepsOnlyTheNewestExport) {
  std::ofstream(root_ / "exports" / "preview_1000.ply") << "ply\n";
  std::ofstream(root_ / "exports" / "notes.txt") << "x\n";
  // Three exports are written during one run, and only the one of the last step may remain. The
  // preview and the notes, put there beforehand, must not be touched because they do not carry the
  // training prefix.
  Script({"progress:training:5000:30000", "export:5000", "export:10000", "export:30000", "exit:0"});
  TrainerRunContext context;
  context.gpu = 2;
  const auto trained = RunTrainer(context, BlockRef{1, 4});
  // The text streamed into an assertion is evaluated only when the assertion fails, so error() is
  // read only when there is an error.
  ASSERT_TRUE(trained.has_value()) << trained.error().DebugText();
  EXPECT_EQ(trained->iteration, 30000u);
  EXPECT_EQ(trained->path.filename(), "velmora_30000.ply");
  EXPECT_EQ(Names(root_ / "exports"),
            (std::vector<std::string>{"notes.txt", "preview_1000.ply", "velmora_30000.ply"}));
  EXPECT_TRUE(timings_.training_seconds.has_value());

  // The command line: the options, the export name and folder, the model,
  // "--gpu" for a block, the data set last.
  const std::vector<std::string> args = ReadLines(root_ / "dataset" / "args.txt");
  ASSERT_GE(args.size(), 9u);
  // Nine arguments are compared: four flags with their values and the data set folder, which has
  // no flag. "{iter}" is passed on literally; the trainer puts the step in when it names an
  // export.
  const std::vector<std::string> tail(args.end() - 9, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--export-name", "velmora_{iter}.ply", "--export-path",
                                            (root_ / "exports").string(), "--model",
                                            (root_ / "model").string(), "--gpu", "2",
                                            (root_ / "dataset").string()}));
  EXPECT_EQ(args[0], "--total-train-iters");
  // The final status carries the block and the training stage.
  const std::vector<std::string> statuses = app_->Payloads(std::string(kGenerationStatusEvent));
  ASSERT_FALSE(statuses.empty());
  const nlohmann::json last = nlohmann::json::parse(statuses.back());
  EXPECT_EQ(last["stage"], "training");
  // The block index is sent unchanged, here 1 of 4, unlike the texts for users, which count from
  // one.
  EXPECT_EQ(last["block"], nlohmann::json({{"index", 1}, {"count", 4}}));
}

TEST_F(TrainerRunTest, FailuresOfTheFullRun) {
  {
    // Of the two error lines the last is given as the reason. A run that exits with an error
    // leaves the training time unset, which can be checked here because this is the first run of
    // the test.
    Script({"err:loading", "err:out of memory", "exit:2"});
    const auto failed = RunTrainer(TrainerRunContext{});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "the trainer exited with 2: out of memory");
    EXPECT_FALSE(timings_.training_seconds.has_value());
  }
  {
    // Exit code 0 alone is not success: without an export the run fails with its own text. The
    // training time is recorded all the same, since the trainer did run to its end.
    Script({"exit:0"});
    const auto empty = RunTrainer(TrainerRunContext{});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text, "Gaussian splat training finished without writing its splat");
    EXPECT_TRUE(timings_.training_seconds.has_value());
  }
  // Without a GPU index no "--gpu" is passed.
  const std::vector<std::string> args = ReadLines(root_ / "dataset" / "args.txt");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--gpu"), 0);
}

TEST_F(TrainerRunTest, CancelAndAbortStopTheTrainer) {
  // The trainer would sleep for 20 s, far beyond the 300 ms after which it is stopped, so an early
  // return can only come from the cancellation or the abort.
  Script({"sleep:20000", "exit:0"});
  {
    // The job must be registered before the other thread cancels, as the cancellation goes through
    // the registry. The scope ends the guard before the second half, so that run is stopped by the
    // abort flag and not by the cancelled job.
    process::JobGuard guard = process::begin_job(app_, process::JobKind::kSplat, "c1");
    std::thread canceller([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      process::cancel_all_jobs();
    });
    const auto cancelled = RunTrainer(TrainerRunContext{});
    canceller.join();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, TrainerRunError::Kind::kCancelled);
  }
  TrainerRunContext context;
  // The thread takes its own copy of the pointer to the flag, and the run sees the change through
  // the one in its context. Both ways of stopping return the cancelled kind; the log line is what
  // tells an abort caused by another block from a cancellation.
  std::thread aborter([abort = context.abort] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort->store(true);
  });
  log::Capture capture;
  const auto aborted = RunTrainer(context);
  aborter.join();
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().kind, TrainerRunError::Kind::kCancelled);
  EXPECT_TRUE(capture.Contains(log::Level::kInfo, ": another block failed"));
}

TEST_F(TrainerRunTest, StatusTicksCarryTheProgress) {
  // A single progress record is sent in a run of about 2.5 s. A rate needs samples five seconds
  // apart, so the final status has totals but no progress.
  Script({"progress:training:100:30000", "sleep:2500", "export:30000", "exit:0"});
  ASSERT_TRUE(RunTrainer(TrainerRunContext{}).has_value());
  const std::vector<std::string> statuses = app_->Payloads(std::string(kGenerationStatusEvent));
  // About one a second over 2.5 s, and a final one.
  EXPECT_GE(statuses.size(), 3u);
  EXPECT_LE(statuses.size(), 6u);
  const nlohmann::json last = nlohmann::json::parse(statuses.back());
  EXPECT_EQ(last["totalIterations"], 30000);
  EXPECT_TRUE(last["progress"].is_null());  // no rate yet
}

TEST_F(TrainerRunTest, PreviewOutcomesNeverStopTheGeneration) {
  {
    // A switched-off preview succeeds without starting anything: no time is recorded and no event
    // is sent.
    settings_.run_preview = false;
    ASSERT_TRUE(run_preview(settings_, root_ / "model", timings_).has_value());
    EXPECT_FALSE(timings_.preview_seconds.has_value());
    EXPECT_TRUE(app_->events().empty());
  }
  settings_.run_preview = true;
  {
    Script({"exit:0"});
    log::Capture capture;
    ASSERT_TRUE(run_preview(settings_, root_ / "model", timings_).has_value());
    EXPECT_TRUE(timings_.preview_seconds.has_value());
    EXPECT_EQ(capture.Count(log::Level::kWarn,
                            "Preview run produced no ply file — skipping preview display"),
              1);
    EXPECT_TRUE(app_->Payloads(std::string(kGenerationProgressEvent)).empty());
  }
  {
    // A failing preview trainer is turned into a warning and a success value, because the full
    // training can go on without a preview.
    Script({"err:bad dataset", "exit:2"});
    log::Capture capture;
    ASSERT_TRUE(run_preview(settings_, root_ / "model", timings_).has_value());
    EXPECT_EQ(capture.Count(log::Level::kWarn,
                            "Preview run failed: ProcessError(the trainer exited with 2: bad "
                            "dataset) — skipping preview"),
              1);
  }
  {
    // app_ is not reset between these blocks, so the single progress event also confirms that the
    // runs before it showed nothing.
    Script({"export:1000", "exit:0"});
    ASSERT_TRUE(run_preview(settings_, root_ / "model", timings_).has_value());
    const std::vector<std::string> shown = app_->Payloads(std::string(kGenerationProgressEvent));
    ASSERT_EQ(shown.size(), 1u);
    const nlohmann::json progress = nlohmann::json::parse(shown[0]);
    EXPECT_EQ(progress["phase"], "preview");
    EXPECT_EQ(progress["currentIteration"], 1000);
    EXPECT_EQ(fs::path(progress["currentGaussianSplatPlyFile"].get<std::string>()).filename(),
              "preview_1000.ply");
    const nlohmann::json first =
        nlohmann::json::parse(app_->Payloads(std::string(kGenerationStatusEvent)).front());
    EXPECT_EQ(first["phase"], "preview");
    EXPECT_EQ(first["totalIterations"], 1000);
  }
  {
    // Cancelling is the one preview outcome that is returned as an error, since it has to end the
    // generation as a whole. The time is reset first, so the last check shows that a cancelled
    // preview records its duration too.
    Script({"sleep:20000", "exit:0"});
    process::JobGuard guard = process::begin_job(app_, process::JobKind::kSplat, "c2");
    std::thread canceller([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      process::cancel_all_jobs();
    });
    timings_.preview_seconds.reset();
    const auto cancelled = run_preview(settings_, root_ / "model", timings_);
    canceller.join();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, TrainerRunError::Kind::kCancelled);
    EXPECT_TRUE(timings_.preview_seconds.has_value());
  }
}

TEST_F(TrainerRunTest, CheckpointsShowEachNewExportOnce) {
  std::ofstream(root_ / "exports" / "velmora_5000.ply") << "ply\n";
  std::ofstream(root_ / "exports" / "velmora_40000.ply") << "ply\n";
  // The state is kept across both calls, and that is what prevents a second event for step 5000.
  // The first call shows 5000; the second finds 10000, shows it and removes the file shown before.
  // Step 40000 exceeds the 30000 of the run, so it is reported in the log and neither shown nor
  // deleted.
  CheckpointState state;
  log::Capture capture;
  handle_checkpoint(root_ / "exports", state, 30000, true, app_);
  std::ofstream(root_ / "exports" / "velmora_10000.ply") << "ply\n";
  handle_checkpoint(root_ / "exports", state, 30000, true, app_);
  const std::vector<std::string> shown = app_->Payloads(std::string(kGenerationProgressEvent));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(shown[1])["currentIteration"], 10000);
  EXPECT_EQ(nlohmann::json::parse(shown[1])["georeferenceTraining"], true);
  // The export shown before is removed; the one past the run's steps stays.
  EXPECT_EQ(Names(root_ / "exports"),
            (std::vector<std::string>{"velmora_10000.ply", "velmora_40000.ply"}));
  EXPECT_TRUE(capture.Contains(log::Level::kWarn, "step 40000 is past the run's 30000 steps"));
}

}  // namespace
}  // namespace corvane::velmora

namespace corvane::velmora {
namespace {

// One block of a run folder trained by the stand-in with levels 1 and 2.
class TrainBlockTest : public TrainerRunTest {
 protected:
  // The base fixture has to run first: request_.run is a copy of settings_, so later changes to
  // settings_ would not reach the request. The export folder is set to "run", which is not created
  // here, and no app is set, so the request itself sends no events.
  void SetUp() override {
    TrainerRunTest::SetUp();
    fs::create_directories(root_ / "blocks" / "b0");
    testing::WriteGridPoints(root_ / "blocks" / "b0" / "points3D.bin", 200);
    testutil::WriteFile(root_ / "blocks" / "b0" / "notes.txt", "not staged");
    request_.run = settings_;
    request_.run.export_folder = root_ / "run";
    request_.run.app = nullptr;
    request_.source.rewrite_camera_models = false;
    entry_.index = 0;
    entry_.dir = "b0";
    // The core is open towards negative u and ends at 1.5. With the axes below, u is x and v is y,
    // so cleaning keeps points with x under 1.5.
    entry_.core.u = {std::nullopt, 1.5};
    entry_.images.total = 30;
    entry_.points = 200;
    job_.settings.lod = true;
    // Two levels come on top of the full-detail level 0, so a successful block delivers three
    // tiles.
    job_.settings.lod_levels = 2;
    job_.settings.total_iterations = 1000;
    // The job points at the fixture's entry and does not own it, so entry_ has to outlive the
    // training call.
    job_.block = &entry_;
    job_.blocks_root = root_ / "blocks";
    job_.partition.axes = {{{1, 0, 0}, {0, 1, 0}}};
    job_.partition.up = {0, 0, 1};
    job_.block_count = 3;
    worker_ = new_block_worker(root_ / "run" / "block_workers" / "0");
  }

  std::expected<std::vector<BlockLevelTile>, TrainerRunError> Train() {
    return train_block(request_, job_, worker_, timings_);
  }

  SplatGenerationRequest request_;
  BlockEntry entry_;
  BlockJob job_;
  BlockWorker worker_;
};

TEST_F(TrainBlockTest, LevelExportsIntoTiles) {
  // For each level the highest step wins, so 2000_lod1 is taken over 1000_lod1. A file without a
  // level suffix serves as level 0 unless an explicit "_lod0" exists. A name with the suffix twice
  // does not count as level 2, and the block then fails with a log line listing what was written.
  const struct Case {
    std::string name;
    std::vector<std::string> script;
    std::vector<std::string> stale;  // export files there before the run
    std::string code;  // "" succeeds
    std::string log;   // a line the run logs
  } cases[] = {
      {"levels 0 to 2",
       {"splat:1000", "splat:1000_lod1", "splat:1000_lod2"}, {}, "", "Block 0 level 2: 200 ->"},
      {"a stale exports folder is emptied first",
       {"splat:1000", "splat:1000_lod1", "splat:1000_lod2"}, {"velmora_5000_lod2.ply"}, "",
       "Block 0 level 2: 200 ->"},
      {"the highest step of a level",
       {"splat:1000", "export:1000_lod1", "splat:2000_lod1", "splat:1000_lod2"}, {}, "",
       "Block 0 level 1: 200 ->"},
      {"an explicit level 0",
       {"export:1000", "splat:1000_lod0", "splat:1000_lod1", "splat:1000_lod2"}, {}, "",
       "Block 0: velmora wrote an explicit level 0"},
      {"a missing level 2, \"_lod\" twice",
       {"splat:1000", "splat:1000_lod1", "export:1000_lod2_lod2"}, {}, "946RG",
       "Block 0: no LOD level 2 export in {} — velmora wrote: [\"velmora_1000.ply\", "
       "\"velmora_1000_lod1.ply\", \"velmora_1000_lod2_lod2.ply\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "run");
    fs::create_directories(worker_.folder / "exports");
    // The stale file has step 5000 at level 2. Left in place, it would beat the new export of step
    // 1000, which is why the folder has to be emptied before training.
    for (const std::string& name : c.stale) {
      testutil::WriteFile(worker_.folder / "exports" / name, "ply\n");
    }
    Script(c.script);
    log::Capture capture;
    timings_ = {};
    const auto tiles = Train();
    // The folder is known only at run time, so "{}" in the expected line is replaced by it here.
    std::string line = c.log;
    if (const std::size_t at = line.find("{}"); at != std::string::npos) {
      line.replace(at, 2, (worker_.folder / "exports").string());
    }
    EXPECT_TRUE(capture.Contains(c.code.empty() ? log::Level::kInfo : log::Level::kError, line));
    // The model folder inside the worker's folder is temporary and must be gone after success and
    // failure alike. The exports folder is checked only for successful runs.
    EXPECT_FALSE(fs::exists(worker_.folder / "model"));
    if (!c.code.empty()) {
      ASSERT_FALSE(tiles.has_value());
      EXPECT_EQ(tiles.error().code, c.code);
      EXPECT_EQ(tiles.error().text,
                "Block 1 finished training, but its detail level 2 was not created. Please "
                "generate the splat again.");
      continue;
    }
    ASSERT_TRUE(tiles.has_value()) << tiles.error().DebugText();
    ASSERT_EQ(tiles->size(), 3u);
    // Tiles come back ordered by level, so the position in the result equals the level.
    for (std::uint32_t level = 0; level < 3; ++level) {
      const BlockLevelTile& tile = (*tiles)[level];
      EXPECT_EQ(tile.level, level);
      EXPECT_EQ(tile.tile_path, lod_file_path(root_ / "run", 0, level));
      // The core holds x < 1.5, 15 of every row of 20: at most 150 stay.
      EXPECT_GT(tile.splat_count, 0u);
      EXPECT_LE(tile.splat_count, 150u);
      EXPECT_GT(tile.scale, 0.0);
    }
    EXPECT_FALSE(fs::exists(worker_.folder / "exports"));
    EXPECT_TRUE(timings_.training_seconds.has_value());
    EXPECT_TRUE(timings_.cleaning_seconds.has_value());
    const std::vector<std::string> args = ReadLines(root_ / "dataset" / "args.txt");
    EXPECT_EQ(std::count(args.begin(), args.end(), "--gpu"), 0);
  }

  // Without levels of detail nothing is touched.
  fs::remove_all(root_ / "run");
  // The refusal must come before any folder is made, hence the check that "run" does not exist
  // afterwards.
  job_.settings.lod = false;
  const auto refused = Train();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "block 0 was configured without LOD levels");
  EXPECT_FALSE(fs::exists(root_ / "run"));
}

}  // namespace
}  // namespace corvane::velmora

namespace corvane::velmora {
namespace {

TEST(BlockTimeTest, WaitingBlocksGoToTheFirstFreeWorker) {
  // The values are the seconds each busy worker still needs. A waiting block goes to the worker
  // that is free first, and the result is the latest end: 5 s plus two blocks of 10 s gives 25.
  // Without workers the result is 0 even though four blocks wait, and without waiting blocks it is
  // the largest value, 3.
  const struct Case {
    std::vector<double> time_left;
    std::uint64_t waiting;
    double per_block;
    double expected;
  } cases[] = {
      {{10, 40}, 3, 30, 70},  // 10+30 = 40, then 40+30 twice
      {{5}, 2, 10, 25},
      {{}, 4, 10, 0},
      {{3, 1}, 0, 10, 3},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(remaining_block_seconds(c.time_left, c.waiting, c.per_block), c.expected);
  }
}

// Three blocks of the fixture's model run by the emitter.
class BlockWorkersTest : public TrainBlockTest {
 protected:
  // The three entries are copies of the base fixture's block with their own index and folder; b0
  // already exists, so just b1 and b2 are copied.
  void SetUp() override {
    TrainBlockTest::SetUp();
    layout_.partition = job_.partition;
    for (std::uint32_t i = 0; i < 3; ++i) {
      BlockEntry entry = entry_;
      entry.index = i;
      entry.dir = "b" + std::to_string(i);
      if (i > 0) fs::copy(root_ / "blocks" / "b0", root_ / "blocks" / entry.dir);
      layout_.blocks.push_back(entry);
    }
    queue_.training_steps = 1000;
    queue_.lod_steps = 10000;
    // The queue points at layout_, whose blocks are complete by now. The job builder reads
    // job_.settings when it is called, so a change made before the run still applies to the
    // blocks.
    queue_.layout = &layout_;
    queue_.blocks_root = root_ / "blocks";
    queue_.job_builder = [this](const BlockEntry&) { return job_.settings; };
    queue_.block_count = 3;
    // The closing 300 ms keep a worker busy after its exports, which gives the second worker time
    // to take block 2 before the first is free for block 3.
    Script({"splat:1000", "splat:1000_lod1", "splat:1000_lod2", "sleep:300"});
  }

  std::vector<BlockWorkerResult> Run(std::uint32_t workers) {
    // One slot per worker has to exist before the workers start.
    queue_.slots.resize(workers);
    return block_status_emitter(workers, process::current_job(), request_, queue_, app_);
  }

  BlocksFile layout_;
  BlockQueue queue_;
};

TEST_F(BlockWorkersTest, TwoWorkersShareThreeBlocks) {
  // Before the run the status has its totals but neither progress nor remaining time, as no block
  // has reported anything.
  const SplatGenerationStatus idle = block_training_status(queue_);
  EXPECT_EQ(idle.stage, "trainingBlocks");
  EXPECT_EQ(idle.done, 0u);
  EXPECT_EQ(idle.total, 3u);
  EXPECT_FALSE(idle.progress.has_value());
  EXPECT_FALSE(idle.remaining_seconds.has_value());

  log::Capture capture;
  const std::vector<BlockWorkerResult> results = Run(2);
  ASSERT_EQ(results.size(), 2u);
  std::vector<std::uint32_t> indexes;
  for (const BlockWorkerResult& result : results) {
    EXPECT_FALSE(result.failure.has_value()) << result.failure->DebugText();
    EXPECT_TRUE(result.timings.training_seconds.has_value());
    for (const common::SplatTile& tile : result.tiles) {
      indexes.push_back(tile.index);
      EXPECT_EQ(tile.ply, lod_file_path(root_ / "run", tile.index, 0).string());
      EXPECT_FALSE(tile.lod_stale);
    }
  }
  // Which worker gets which block depends on timing, so the indexes are sorted before the
  // comparison. Together the workers must deliver each of the three blocks exactly once.
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<std::uint32_t>{0, 1, 2}));
  // Each worker trains on its own GPU; the one free first takes block 3.
  const auto on = [&](int block, int gpu) {
    return capture.Contains(log::Level::kInfo,
                            fmt::format("Training block {}/3 on GPU {} (", block, gpu));
  };
  EXPECT_TRUE((on(1, 0) && on(2, 1)) || (on(1, 1) && on(2, 0)));
  EXPECT_TRUE(on(3, 0) || on(3, 1));
  EXPECT_FALSE(fs::exists(root_ / "run" / "block_workers" / "0"));
  EXPECT_FALSE(fs::exists(root_ / "run" / "block_workers" / "1"));
  EXPECT_EQ(block_training_status(queue_).done, 3u);
  EXPECT_TRUE(block_training_status(queue_).progress.has_value());
  EXPECT_FALSE(app_->Payloads(std::string(kGenerationStatusEvent)).empty());
}

TEST_F(BlockWorkersTest, AFailedBlockStopsTheOthers) {
  // Without its folder block 1 fails at once, while the trainer of block 0 would sleep for 20 s.
  // The run can therefore end soon only if the failure stops the other worker.
  fs::remove_all(root_ / "blocks" / "b1");
  Script({"progress:training:10:1000", "sleep:20000", "splat:1000"});
  log::Capture capture;
  const std::vector<BlockWorkerResult> results = Run(2);
  ASSERT_EQ(results.size(), 2u);
  // The failure that set off the stop is expected in the first result and the cancellation it
  // caused in the second, so a caller finds the real reason in front.
  ASSERT_TRUE(results[0].failure.has_value());
  EXPECT_EQ(results[0].failure->code, "753RG");
  ASSERT_TRUE(results[1].failure.has_value());
  EXPECT_EQ(results[1].failure->kind, TrainerRunError::Kind::kCancelled);
  EXPECT_TRUE(queue_.abort->load());
  // The trainer the abort stopped has ended. Its pid comes from the log: on
  // a loaded machine it can be stopped before its script writes its pid file.
  int stopped = 0;
  for (const std::string& message : capture.Messages(log::Level::kInfo)) {
    // sscanf stores a number only if the text before it matches, so other messages leave the value
    // alone.
    std::sscanf(message.c_str(), "Stopping trainer %d: another block failed", &stopped);
  }
  ASSERT_GT(stopped, 0);
  // Signal 0 delivers nothing and just asks whether the process exists. A child that has ended but
  // was not waited for would still be found, so this also shows that the trainer was collected.
  // The check above rules out 0, which would address the test's own process group.
  EXPECT_NE(::kill(stopped, 0), 0);
}

}  // namespace
}  // namespace corvane::velmora

namespace corvane::velmora {
namespace {

// A large run of three blocks with the stand-in engine: its splitter
// prints one progress record and copies RESOURCES/template (the layout and
// the block folders) into the blocks folder, or, when RESOURCES/split_exit
// exists, prints split_stdout and split_stderr and exits with that code;
// its streamed conversion writes "lod-meta.json" unless RESOURCES/no_stream
// exists.
class BlockSplitRunTest : public BlockWorkersTest {
 protected:
  void SetUp() override {
    BlockWorkersTest::SetUp();
    corvane::testing::StandInEngine engine;
    engine.records = {{"splat_block_splitter", R"({"stage": "split", "done": 1, "total": 3})"}};
    // The middle piece uses the delimiter x because the shell text itself contains a closing
    // parenthesis followed by a quote, which would end a plain raw string. The pieces join into
    // one case statement, so a new command needs its own branch ended by ";;".
    engine.body =
        R"(case "$1" in splat_block_splitter) if [ -f "$DIR/split_exit" ]; then )"
        R"x(cat "$DIR/split_stdout"; cat "$DIR/split_stderr" >&2; exit "$(cat "$DIR/split_exit")"; )x"
        R"(fi; mkdir -p "$OUT"; cp -r "$DIR/template/." "$OUT";; )"
        R"(ply_to_streamed_sog) [ -f "$DIR/no_stream" ] && { echo "no GPU here" >&2; exit 1; }; )"
        R"(mkdir -p "$OUT"; echo '{}' > "$OUT/lod-meta.json";; esac)";
    corvane::testing::write_stand_in_engine(Resources(), engine);
    for (std::uint32_t i = 0; i < 3; ++i) {
      fs::create_directories(Resources() / "template" / ("b" + std::to_string(i)));
      fs::copy(root_ / "blocks" / "b0" / "points3D.bin",
               Resources() / "template" / ("b" + std::to_string(i)) / "points3D.bin");
    }
    std::string entries;
    for (int i = 0; i < 3; ++i) {
      // Doubled braces are literal braces for fmt. The first argument is the comma between entries
      // and is empty for the first block.
      entries += fmt::format(R"({}{{"index": {}, "dir": "b{}", "core": {{"u": [null, 1.5], )"
                             R"("v": [null, null]}}, "expanded": {{"u": [null, null], "v": )"
                             R"([null, null]}}, "images": {{"total": 30}}, "points": 200}})",
                             i ? "," : "", i, i);
    }
    // The tree splits u at 1 and its upper half again at 2, giving the leaves 0, 1 and 2 that
    // match the three entries. A u of 1.5, for example, falls to block 1.
    testutil::WriteFile(
        Resources() / "template" / "blocks.json",
        R"({"version": 1, "partition": {"axes": [[1, 0, 0], [0, 1, 0]], "up": [0, 0, 1]}, )"
        R"("tree": {"axis": "u", "split": 1, "lo": {"block": 0}, "hi": {"axis": "u", )"
        R"("split": 2, "lo": {"block": 1}, "hi": {"block": 2}}}, "blocks": [)" + entries + "]}");
    request_.engine = Resources() / "binaries/quendar-linux-x86_64/quendar";
    // The app is set here, after the base fixture left it empty, because these tests read the
    // events of the whole run.
    request_.run.app = app_;
    request_.run.total_iterations = 1000;
    // 8 GiB in bytes. The shift needs the 64-bit literal, as the result does not fit into 32 bits.
    request_.gpu_memory = 8ull << 30;
    request_.concurrent_block_runs = 1;
    request_.source.model = root_ / "model";
    fs::create_directories(root_ / "run");
  }

  fs::path Resources() const { return root_ / "resources"; }

  // Returns the recorded statuses of one stage in the order they were sent. A status without a
  // stage compares as null and is passed over.
  std::vector<nlohmann::json> Statuses(std::string_view stage) {
    std::vector<nlohmann::json> found;
    for (const std::string& payload : app_->Payloads(std::string(kGenerationStatusEvent))) {
      nlohmann::json status = nlohmann::json::parse(payload);
      if (status["stage"] == stage) found.push_back(std::move(status));
    }
    return found;
  }
};

TEST_F(BlockSplitRunTest, TrainsTheBlocksIntoAStream) {
  SplatStepTimings timings;
  const auto outcome = run_block_split_splat(request_, timings);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().DebugText();
  const common::SplatViewInfo& view = outcome->view;
  EXPECT_EQ(view.view_path, (root_ / "run" / "stream" / "lod-meta.json").string());
  EXPECT_EQ(view.blocks_dir, (root_ / "run" / "blocks").string());
  EXPECT_EQ(view.block_count, 3u);
  EXPECT_EQ(view.lod_levels, 3u);
  ASSERT_EQ(view.tiles.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(view.tiles[i].index, i);
    // After a successful conversion just the full-detail level is left in the tile folders. The
    // warning case in the next test keeps the three levels instead.
    EXPECT_EQ(Names(root_ / "run" / "tiles" / std::to_string(i)),
              (std::vector<std::string>{"lod0.ply"}));
  }
  EXPECT_FALSE(outcome->view_warning.has_value());
  EXPECT_FALSE(outcome->final_splat.has_value());
  EXPECT_FALSE(fs::exists(root_ / "run" / "block_workers"));
  EXPECT_TRUE(timings.dataset_preparation_seconds.has_value());
  EXPECT_TRUE(timings.training_seconds.has_value());
  EXPECT_TRUE(timings.cleaning_seconds.has_value());
  EXPECT_TRUE(timings.conversion_seconds.has_value());

  const std::vector<nlohmann::json> splitting = Statuses("splitting");
  ASSERT_EQ(splitting.size(), 2u);
  EXPECT_TRUE(splitting[0]["done"].is_null());
  EXPECT_EQ(splitting[1]["done"], 1);
  EXPECT_EQ(splitting[1]["total"], 3);
  const std::vector<nlohmann::json> blocks = Statuses("trainingBlocks");
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.back()["done"], 3);
  EXPECT_EQ(blocks.back()["total"], 3);
  EXPECT_EQ(blocks.back()["totalIterations"], 1000);
  const std::vector<nlohmann::json> converting = Statuses("converting");
  ASSERT_FALSE(converting.empty());
  EXPECT_EQ(converting[0]["done"], 0);
  // Three blocks with three levels each make 9 files to convert.
  EXPECT_EQ(converting[0]["total"], 9);
  // Block runs send nothing of their own.
  EXPECT_TRUE(Statuses("cleaning").empty());
  EXPECT_TRUE(Statuses("training").empty());
  // The splitter's arguments.
  const std::string split = corvane::testing::read_engine_calls(Resources())[0];
  EXPECT_EQ(corvane::testing::option_value(split, "--partition_frame"), "pca");
  EXPECT_EQ(corvane::testing::option_value(split, "--max_core_images"), "350");
  EXPECT_EQ(corvane::testing::option_value(split, "--margin"), "0.2");
}

TEST_F(BlockSplitRunTest, FailuresAndTheStreamWarning) {
  // The detail is the last ordinary line of standard output, preferred here to the warning on the
  // error stream. The progress record does not count as output, so a splitter that prints nothing
  // else gives "no output".
  const struct Case {
    std::string name;
    std::string out, err;
    std::string detail;
  } cases[] = {
      {"progress lines only", "", "", "no output"},
      {"lines on both streams", "loading\nout of memory\n", "warning: slow\n", "out of memory"},
  };
  testutil::WriteFile(Resources() / "split_exit", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(Resources() / "split_stdout", c.out);
    testutil::WriteFile(Resources() / "split_stderr", c.err);
    SplatStepTimings timings;
    const auto failed = run_block_split_splat(request_, timings);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "509RB");
    EXPECT_EQ(failed.error().text,
              "Splitting the segment into training blocks failed. The computer may have run out "
              "of memory. Details: " + c.detail);
    // A failed split empties the run folder but keeps it, so the next case can start in the same
    // place.
    EXPECT_TRUE(Names(root_ / "run").empty());
  }
  // With this file present the splitter would fail again, and the conversion tested next would not
  // be reached.
  fs::remove(Resources() / "split_exit");

  // A failed streamed conversion keeps every level and is only a warning.
  testutil::WriteFile(Resources() / "no_stream", "");
  SplatStepTimings timings;
  log::Capture capture;
  const auto outcome = run_block_split_splat(request_, timings);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().DebugText();
  // An empty view path together with a warning is how a run reports that the blocks are fine but
  // there is no stream to show.
  EXPECT_TRUE(outcome->view.view_path.empty());
  ASSERT_TRUE(outcome->view_warning.has_value());
  EXPECT_EQ(Names(root_ / "run" / "tiles" / "0"),
            (std::vector<std::string>{"lod0.ply", "lod1.ply", "lod2.ply"}));
  EXPECT_TRUE(capture.Contains(log::Level::kWarn,
                               "Streamed SOG conversion failed, the tiles are kept: "));
}

TEST_F(BlockSplitRunTest, CancelsInTheSplitAndInBlockTraining) {
  const struct Case {
    std::string name;
    bool hang_split;
  } cases[] = {{"in the split", true}, {"in block training", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the engine of SetUp(). In one case it hangs in the splitter; in the other it copies
    // the template, so the run gets as far as block training, where the trainer sleeps for 20 s.
    corvane::testing::StandInEngine engine;
    engine.hang_when = c.hang_split ? "splat_block_splitter" : "";
    engine.body = R"(mkdir -p "$OUT"; cp -r "$DIR/template/." "$OUT")";
    corvane::testing::write_stand_in_engine(Resources(), engine);
    Script({"progress:training:10:1000", "sleep:20000", "splat:1000"});
    std::expected<SplatOutcome, TrainerRunError> outcome;
    {
      // The guard covers the run and the join, and ends before the checks and before the next case
      // begins its own job.
      process::JobGuard guard = process::begin_job(app_, process::JobKind::kSplat, "large");
      std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        process::cancel_all_jobs();
      });
      SplatStepTimings timings;
      outcome = run_block_split_splat(request_, timings);
      canceller.join();
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, TrainerRunError::Kind::kCancelled);
    EXPECT_TRUE(Names(root_ / "run").empty());
    EXPECT_FALSE(corvane::testing::hung_engine_runs(Resources()));
    // The pid file exists only if a trainer was started, which does not happen when the split is
    // cancelled.
    if (!c.hang_split) {
      const std::vector<std::string> pid = ReadLines(root_ / "dataset" / "trainer.pid");
      ASSERT_EQ(pid.size(), 1u);
      EXPECT_NE(::kill(std::stoi(pid[0]), 0), 0);
    }
  }
}

TEST_F(BlockSplitRunTest, TheEngineStreamsTheTiles) {
  corvane::testing::StandInEngine engine;
  engine.real = QUENDAR_PATH;
  // The splitter is answered from the template, while other commands are handed to the real engine
  // by exec, so the conversion is tested without a real split.
  engine.body =
      R"(case "$1" in splat_block_splitter) mkdir -p "$OUT"; cp -r "$DIR/template/." "$OUT";; )"
      R"(*) exec "$REAL" "$@";; esac)";
  corvane::testing::write_stand_in_engine(Resources(), engine);
  // The variable holds until the end of the test, so it has to be set before the run starts the
  // engine.
  testutil::ScopedEnv cpu_gpu("CORVANE_ALLOW_CPU_GPU", "1");
  SplatStepTimings timings;
  const auto outcome = run_block_split_splat(request_, timings);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().DebugText();
  ASSERT_FALSE(outcome->view_warning.has_value()) << outcome->view_warning->user_message();
  EXPECT_EQ(outcome->view.view_path, (root_ / "run" / "stream" / "lod-meta.json").string());
  EXPECT_TRUE(fs::exists(outcome->view.view_path));
  EXPECT_EQ(Names(root_ / "run" / "tiles" / "2"), (std::vector<std::string>{"lod0.ply"}));
  // One "converting" status per chunk the engine wrote, each naming its block.
  const std::vector<nlohmann::json> converting = Statuses("converting");
  ASSERT_GT(converting.size(), 1u);
  EXPECT_EQ(converting.back()["block"]["count"], 3);
}

// The engine's own splitter and streamed conversion on a 640-view grid with
// its true model (about 30,000 points): some three minutes on the CPU
// Vulkan device, so it runs by hand only
// (--gtest_also_run_disabled_tests).
TEST_F(BlockSplitRunTest, DISABLED_TheEngineSplitsAGridOf640Views) {
  corvane::testing::ChunkFixtureOptions options;
  options.views = 640;
  options.layout = "grid";
  options.images = false;
  options.model = true;
  const common::ProjectChunk chunk =
      corvane::testing::write_chunk_fixture(root_ / "grid", options).chunk;
  // Points the request at the model of the written grid in place of the folder from SetUp().
  request_.source.model = chunk.reconstruction_info.sparse_dir_path;
  corvane::testing::StandInEngine engine;
  engine.real = QUENDAR_PATH;
  // Everything goes to the real engine, the split included, so the template plays no part here.
  engine.body = R"(exec "$REAL" "$@")";
  corvane::testing::write_stand_in_engine(Resources(), engine);
  testutil::ScopedEnv cpu_gpu("CORVANE_ALLOW_CPU_GPU", "1");
  SplatStepTimings timings;
  const auto outcome = run_block_split_splat(request_, timings);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().DebugText();
  const common::SplatViewInfo& view = outcome->view;
  // The splitter is asked for at most 350 core images a block, as the stream test checks, so 640
  // views cannot fit into one block. The exact number is left open, and the checks below compare
  // against the reported count.
  ASSERT_GE(view.block_count, 2u);
  ASSERT_EQ(view.tiles.size(), view.block_count);
  for (std::uint32_t i = 0; i < view.block_count; ++i) EXPECT_EQ(view.tiles[i].index, i);
  EXPECT_FALSE(outcome->view_warning.has_value());
  EXPECT_EQ(view.view_path, (root_ / "run" / "stream" / "lod-meta.json").string());
  EXPECT_EQ(view.lod_levels, 3u);
  ASSERT_TRUE(view.partition.has_value());
  EXPECT_GE(Statuses("splitting").size(), 1u);
  EXPECT_EQ(Statuses("trainingBlocks").back()["done"], view.block_count);
}

}  // namespace
}  // namespace corvane::velmora
