// "velmora_generate_gaussian_splat_command" through the real bridge and
// dispatcher, on a rendered 8-view chunk with its true model: the real
// engine converts the splat for the viewer, and a stand-in trainer
// (testing/trainer_standin.cc, behind a small script among scratch
// resources) records its arguments, prints progress lines and writes
// splats from the staged model's points.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "src/common/frontend_error_message.h"
#include "src/common/testing.h"
#include "src/velmora/velmora_generate.h"
#include "src/velmora/testing/folder_testing.h"
#include "src/process/process_registry.h"
#include "src/testing/bridge_call.h"
#include "src/testing/chunk_fixture.h"
#include "src/testing/stand_in_engine.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;
using velmora::testing::Names;
using velmora::testing::ReadLines;
using Json = nlohmann::ordered_json;
using corvane::testing::BridgeFrame;
using corvane::testing::frames_named;

constexpr std::string_view kStatus = "velmora_gaussian_splat_generation_status";
constexpr std::string_view kProgress = "velmora_gaussian_splat_generation_progress";
constexpr std::string_view kResult = "velmora_generate_gaussian_splat_command_result";
constexpr std::string_view kError = "velmora_generate_gaussian_splat_command_error";
constexpr std::string_view kWarning = "velmora_view_warning";
// Both program paths follow the layout resolve_executables looks up below the resources folder, so
// a file or link placed at one of them is what the run starts.
constexpr std::string_view kEngine = "binaries/quendar-linux-x86_64/quendar";
constexpr std::string_view kTrainer = "binaries/velmora-linux-x86_64/velmora";



// Copies the payloads out of the frames with this event name. No such frame gives an empty vector,
// so a test can check that an event was never sent.
std::vector<Json> Payloads(const std::vector<BridgeFrame>& frames, std::string_view name) {
  std::vector<Json> payloads;
  for (const BridgeFrame* frame : frames_named(frames, std::string(name))) {
    payloads.push_back(frame->payload);
  }
  return payloads;
}

// Narrows the status events to one value of their "stage" field. The match is exact, and a stage
// the run never reached gives an empty vector.
std::vector<Json> Stage(const std::vector<BridgeFrame>& frames, std::string_view stage) {
  std::vector<Json> found;
  for (const Json& status : Payloads(frames, kStatus)) {
    if (status["stage"] == stage) found.push_back(status);
  }
  return found;
}

// The fixture's true model has PINHOLE cameras with equal focals, which
// the camera rewrite of the staging does not take; the chunks the engine
// reconstructs have SIMPLE_RADIAL ones. Writes them as SIMPLE_PINHOLE.
void WriteSimplePinholeCameras(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Both lambdas move the raw bytes of a value, so the types of the variables below are the file
  // layout. Changing one, say the 32-bit id to 64 bits, would shift each field after it. The bytes
  // are in the host's order, which has to be the little-endian order of the file.
  const auto get = [&in](auto& value) { in.read(reinterpret_cast<char*>(&value), sizeof value); };
  std::string out;
  const auto put = [&out](const auto& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  std::uint64_t count = 0;
  get(count);
  // The number of cameras stays the same, so the header is passed through as read.
  put(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint32_t id = 0;
    std::int32_t model = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double params[4] = {};
    get(id);
    get(model);
    get(width);
    get(height);
    // The model decides how many parameters follow, so it is checked before they are read. A
    // mismatch returns from this helper before the write at its end, which leaves the file as it
    // was.
    ASSERT_EQ(model, 1) << "a PINHOLE camera";
    for (double& param : params) get(param);
    put(id);
    // Model 0 is SIMPLE_PINHOLE, whose parameters are one focal length and the two centre
    // coordinates.
    put(std::int32_t{0});
    put(width);
    put(height);
    // params[1], the second focal length, is dropped because it equals the first. A record thus
    // shrinks by one double: 24 bytes of head and 4 x 8 bytes of parameters (56) become 24 and 3 x
    // 8 (48).
    for (const double param : {params[0], params[2], params[3]}) put(param);
  }
  // The same path is written next, so the reader is closed first. By now the new content is
  // complete in memory.
  in.close();
  testutil::WriteFile(path, out);
}

// One rendered chunk for every test of the file.
class GenerateSplatBridgeTest : public ::testing::Test {
 protected:
  // Renders the chunk once because the views are costly to make. The tests work on copies of the
  // chunk record but share its folders on disk, which is why SetUp has to clean those.
  static void SetUpTestSuite() {
    chunk_root_ = new testutil::ScratchDir("splat_bridge_chunk");
    corvane::testing::ChunkFixtureOptions options;
    options.views = 8;
    options.width = 160;
    options.height = 120;
    options.model = true;
    fixture_chunk_ = new common::ProjectChunk(
        corvane::testing::write_chunk_fixture(chunk_root_->Path("chunk"), options).chunk);
    // Has to follow the fixture's creation and come before the first run: staging reads this
    // cameras.bin and rewrites its camera models into the training copy.
    WriteSimplePinholeCameras(fs::path(fixture_chunk_->reconstruction_info.sparse_dir_path) /
                              "cameras.bin");
  }
  static void TearDownTestSuite() {
    // The chunk record goes before the scratch folder that holds its files.
    delete fixture_chunk_;
    delete chunk_root_;
  }

  void SetUp() override {
    // Connects the cancel state of the process module to the common code. The cancel test depends
    // on a failure being dropped while a cancel is under way.
    common::set_cancel_in_progress_source(&process::cancel_in_progress);
    // A fresh copy for each test, so a changed georeference or device type does not reach the next
    // one.
    chunk_ = *fixture_chunk_;
    fs::remove_all(fs::path(chunk_.chunk_path) / "velmora");
    fs::remove_all(fs::path(chunk_.chunk_path) / "velmora_enu");
    // What an earlier test left in the data set would mislead a later one: an old args.txt would
    // look like a started trainer, and an old script_preview.txt would belong to another test's
    // run.
    for (const char* name : {"script.txt", "script_preview.txt", "args.txt", "trainer.pid"}) {
      fs::remove(Dataset() / name);
    }
    UseRealEngine();
    WriteTrainer();
  }

  fs::path Dataset() const { return chunk_.image_origin_path; }
  // The splat folder of a chunk trained in its own frame; the georeferenced frame uses
  // "velmora_enu" beside it.
  fs::path Output() const { return fs::path(chunk_.chunk_path) / "velmora"; }

  void UseRealEngine() {
    const fs::path engine = resources_ / kEngine;
    fs::remove(engine);
    fs::create_directories(engine.parent_path());
    fs::create_symlink(fs::path(CORVANE_PATH).parent_path() / kEngine, engine);
  }
  void WriteTrainer() {
    const fs::path trainer = resources_ / kTrainer;
    fs::create_directories(trainer.parent_path());
    // With exec the trainer replaces the shell and keeps its process id, so ending the started
    // process ends the trainer itself and not just a shell around it. The quoted "$@" passes
    // arguments with spaces on whole.
    testutil::WriteFile(trainer, std::string("#!/bin/sh\nexec '") + TRAINER_STANDIN + "' \"$@\"\n");
    // The file needs its execute bit before the run can start it as a program.
    fs::permissions(trainer, fs::perms::owner_all);
  }
  // Writes one action per line. Opening the file truncates it, so a second call in a loop replaces
  // the first script. Without preview actions no preview script is written, and one from an
  // earlier call would stay.
  void Script(const std::vector<std::string>& full, const std::vector<std::string>& preview = {}) {
    const auto write = [this](const char* name, const std::vector<std::string>& actions) {
      std::ofstream out(Dataset() / name);
      for (const std::string& action : actions) out << action << "\n";
    };
    write("script.txt", full);
    if (!preview.empty()) write("script_preview.txt", preview);
  }

  // Runs the command once and returns the frames it sent. The default SH degree of 7 is
  // deliberately above what the result reports: the first test expects 3 for it. The level sets
  // the length of the run: "balanced" trains 25000 iterations, "intensive" 40000.
  std::vector<BridgeFrame> Call(std::string aspect = "auto", bool preview = false,
                                const std::function<std::string(const BridgeFrame&)>& on_frame = {},
                                std::uint32_t sh_degree = 7, std::string level = "balanced") {
    corvane::testing::BridgeCall call;
    call.command = "velmora_generate_gaussian_splat_command";
    // The chunk travels as JSON, as from the front end, so a field a test sets on chunk_ has to
    // survive to_json to have an effect.
    call.args = {{"projectChunk", Json::parse(chunk_.to_json().value())},
                 {"targetAspect", aspect},
                 {"trainingLevel", level},
                 {"shDegree", sh_degree},
                 {"runPreview", preview},
                 {"viewRealtimeUpdates", false},
                 {"useMultiGpu", false}};
    call.resources = resources_;
    call.on_frame = on_frame;
    return corvane::testing::run_bridge_call(call);
  }

  // Expects exactly one error event and no result. These are EXPECT checks because ASSERT cannot
  // be used in a function that returns a value; with no error event the caller gets a null Json,
  // and its own checks then fail too.
  static Json OnlyError(const std::vector<BridgeFrame>& frames) {
    const std::vector<Json> errors = Payloads(frames, kError);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(Payloads(frames, kResult).empty());
    return errors.empty() ? Json() : errors[0];
  }

  // The trainer the last run started has ended.
  bool TrainerGone() const {
    const std::vector<std::string> pid = ReadLines(Dataset() / "trainer.pid");
    // Signal 0 sends nothing and just reports whether the process exists. An ended child that was
    // not yet waited for still exists, so the check also needs the run to have reaped its trainer.
    // A missing pid file counts as gone, because then no trainer recorded itself.
    return pid.empty() || ::kill(std::stoi(pid[0]), 0) != 0;
  }

  static testutil::ScratchDir* chunk_root_;
  static common::ProjectChunk* fixture_chunk_;
  // Declared before resources_, whose initializer uses it; members are initialized in the order of
  // their declaration. Each test has its own resources, while the chunk folder is shared.
  testutil::ScratchDir scratch_{"splat_bridge"};
  fs::path resources_ = scratch_.Path("resources");
  common::ProjectChunk chunk_;
};

testutil::ScratchDir* GenerateSplatBridgeTest::chunk_root_ = nullptr;
common::ProjectChunk* GenerateSplatBridgeTest::fixture_chunk_ = nullptr;

// Progress lines for about six and a half seconds, then the final splat.
std::vector<std::string> TrainingScript(std::vector<std::string> ending) {
  std::vector<std::string> script;
  for (int k = 0; k <= 8; ++k) {
    // Nine lines, from 0 to 8000 in steps of 1000, each followed by 750 ms. The last one is
    // printed after 8 x 0.75 = 6 s, late enough for the five seconds of samples that an estimate
    // needs.
    script.push_back("progress:training:" + std::to_string(k * 1000) + ":25000");
    script.push_back("sleep:750");
  }
  script.insert(script.end(), ending.begin(), ending.end());
  return script;
}

// The complete run with a preview: the order of the events, the estimate, the returned chunk, the
// files left behind and the trainer's command line.
TEST_F(GenerateSplatBridgeTest, TrainsCleansAndConvertsOneRun) {
  Script(TrainingScript({"splat:final", "exit:0"}),
         {"progress:training:500:1000", "splat:1000", "exit:0"});
  const std::vector<BridgeFrame> frames = Call("auto", true);
  ASSERT_FALSE(frames.empty());
  // The last frame is the answer to the call itself; the chunk came earlier, in the result event.
  EXPECT_EQ(frames.back().payload, Json(nullptr));
  EXPECT_TRUE(Payloads(frames, kError).empty());

  // Started (null) before any status.
  const std::vector<std::string> names = corvane::testing::frame_names(frames);
  const auto started =
      std::find(names.begin(), names.end(), "velmora_generate_gaussian_splat_started");
  ASSERT_NE(started, names.end());
  EXPECT_EQ(frames[started - names.begin()].payload, Json(nullptr));
  EXPECT_LT(started - names.begin(),
            std::find(names.begin(), names.end(), std::string(kStatus)) - names.begin());

  // The preview: its status, then its splat.
  const std::vector<Json> preview = Stage(frames, "preview");
  ASSERT_EQ(preview.size(), 1u);
  EXPECT_EQ(preview[0]["phase"], "preview");
  EXPECT_EQ(preview[0]["totalIterations"], 1000);
  const std::vector<Json> shown = Payloads(frames, kProgress);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["phase"], "preview");
  // The preview trains 1000 iterations, yet its splat is announced against the 25000 of the full
  // run.
  EXPECT_EQ(shown[0]["maxIteration"], 25000);

  // About one training status a second; an estimate once five seconds of
  // samples exist, none before.
  const std::vector<Json> training = Stage(frames, "training");
  // The script prints for almost seven seconds, so about one status a second gives more than five;
  // the lower bound leaves room for a slow machine.
  ASSERT_GE(training.size(), 5u);
  EXPECT_TRUE(training.front()["remainingSeconds"].is_null());
  EXPECT_TRUE(training.front()["progress"].is_null());
  const Json& last = training.back();
  ASSERT_TRUE(last["remainingSeconds"].is_number()) << last.dump();
  EXPECT_GT(last["remainingSeconds"].get<double>(), 0.0);
  // The script ends without a line for iteration 25000, so the last status stays at 8000 / 25000 =
  // 0.32 rather than 1.
  EXPECT_NEAR(last["progress"].get<double>(), 8000.0 / 25000.0, 1e-9);
  EXPECT_EQ(last["totalIterations"], 25000);
  EXPECT_EQ(Stage(frames, "cleaning").size(), 1u);
  EXPECT_EQ(Stage(frames, "converting").size(), 1u);

  const std::vector<Json> results = Payloads(frames, kResult);
  ASSERT_EQ(results.size(), 1u);
  const Json& splat = results[0]["splatInfo"];
  EXPECT_EQ(splat["isSplatted"], true);
  // The call asked for degree 7; the run lowers it to 3 and reports the degree it trained.
  EXPECT_EQ(splat["shDegree"], 3);
  EXPECT_EQ(splat["lodLevels"], 0);
  EXPECT_EQ(splat["currentTrainingIter"], 25000);
  EXPECT_EQ(splat["generatedSplatsDirPath"], Output().string());
  EXPECT_EQ(splat["finalFilteredPlySplat"],
            (Output() / "filtered_velmora_final_iter.ply").string());
  EXPECT_EQ(splat["splatView"]["viewPath"], (Output() / "velmora.sog").string());
  for (const char* key : {"datasetPreparationSeconds", "previewSeconds", "trainingSeconds",
                          "cleaningSeconds", "conversionSeconds"}) {
    EXPECT_TRUE(splat["splatStepTimings"][key].is_number()) << key;
  }
  // The exact list also proves what is gone: the preview's splat, the unfiltered final splat and
  // the staged "training_model" folder.
  EXPECT_EQ(Names(Output()),
            (std::vector<std::string>{"filtered_velmora_final_iter.ply", "velmora.sog"}));

  // The full run's command line: options, exports, model, data set last.
  // The values the run chose, in the trainer's option layout: 8 GiB
  // assumed gives 3970938 splats at SH degree 3; 1913 points over 8
  // positions subsample by 2; refinement every 195 steps at least.
  TrainerOptions options;
  options.total_iterations = 25000;
  options.export_interval = 25000;
  options.max_splats = 3970938;
  options.subsample = 2;
  options.refine_interval_source = 8;
  options.growth_stop_iteration = 18000;
  options.sh_degree = 3;
  std::vector<std::string> expected;
  // The option names come from the same function the run uses, so this test checks the chosen
  // values and their place in the command line, not the spelling of the options.
  trainer_arguments(expected, options);
  for (const std::string& arg :
       {std::string("--export-name"), std::string("velmora_{iter}.ply"),
        std::string("--export-path"), Output().string(), std::string("--model"),
        (Output() / "training_model").string(), Dataset().string()}) {
    expected.push_back(arg);
  }
  // Compares one argument per line, so an extra, missing or reordered argument fails as well.
  EXPECT_EQ(ReadLines(Dataset() / "args.txt"), expected);
}

TEST_F(GenerateSplatBridgeTest, GeoreferencedChunkTrainsTheEnuFrame) {
  chunk_.georeference_info.is_georeferenced = true;
  // The ordinary model stands in for the ENU one; the test is about which folders and fields are
  // used, not about the coordinates.
  chunk_.georeference_info.sparse_enu_dir_path = chunk_.reconstruction_info.sparse_dir_path;
  // A view of the other frame, set so that the test can see it come back unchanged.
  chunk_.splat_info.splat_view.view_path = "/earlier/velmora.sog";
  Script({"splat:final", "exit:0"});
  const std::vector<BridgeFrame> frames = Call("auto", false, {}, 2, "intensive");
  const std::vector<Json> results = Payloads(frames, kResult);
  ASSERT_EQ(results.size(), 1u);
  const fs::path enu = fs::path(chunk_.chunk_path) / "velmora_enu";
  const Json& splat = results[0]["splatInfo"];
  EXPECT_EQ(splat["isGeoSplatted"], true);
  // The two frames keep separate fields: a georeferenced run leaves the plain flag, iteration
  // count and view as they came in.
  EXPECT_EQ(splat["isSplatted"], false);
  EXPECT_EQ(splat["shDegree"], 2);
  EXPECT_EQ(splat["currentEnuTrainingIter"], 40000);
  EXPECT_EQ(splat["currentTrainingIter"], 0);
  EXPECT_EQ(splat["finalFilteredEnuPlySplat"],
            (enu / "filtered_velmora_enu_final_iter.ply").string());
  EXPECT_EQ(splat["splatEnuView"]["viewPath"], (enu / "velmora.sog").string());
  EXPECT_EQ(splat["splatView"]["viewPath"], "/earlier/velmora.sog");
  // SetUp removed this folder, so its absence shows that the run did not touch the other frame.
  EXPECT_FALSE(fs::exists(Output()));
  // The second argument is the value after the iteration option, here the 40000 of "intensive".
  EXPECT_EQ(ReadLines(Dataset() / "args.txt")[1], "40000");
}

TEST_F(GenerateSplatBridgeTest, RefusalsBeforeTraining) {
  // A georeferenced splat of a chunk that is not: nothing is emptied.
  fs::create_directories(Output());
  testutil::WriteFile(Output() / "earlier.ply", "earlier");
  {
    const Json error = OnlyError(Call("georeferenced"));
    EXPECT_EQ(error["errorCode"], "45RSC");
    EXPECT_EQ(error["params"]["segment"], chunk_.chunk_name);
    // The earlier splat is still there, so the refusal came before the step that empties the
    // folder.
    EXPECT_EQ(Names(Output()), std::vector<std::string>{"earlier.ply"});
    EXPECT_FALSE(fs::exists(fs::path(chunk_.chunk_path) / "velmora_enu"));
  }
  // No trainer among the resources.
  fs::remove(resources_ / kTrainer);
  {
    // "auto" picks the plain frame for this chunk, so the call passes the frame check and is
    // stopped by the missing program.
    const Json error = OnlyError(Call());
    EXPECT_EQ(error["errorCode"], "94RSC");
    EXPECT_EQ(error["userFriendlyMessage"],
              "A required processing component could not be found. Please reinstall the "
              "application.");
  }
}

TEST_F(GenerateSplatBridgeTest, FailedStepsLeaveNoProduct) {
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::string engine_failure;  // the stand-in engine fails this subcommand
    std::string code;            // of the error event, or of the view warning
  };
  // The first two cases fail the run and name the code of its error event. The third fails after a
  // usable splat exists, so its code is that of a warning and the run still succeeds.
  const Case cases[] = {
      {"trainer exits with 2", {"err:out of memory", "exit:2"}, "", "40RE"},
      {"cleaning removes every splat", {"nansplat:final", "exit:0"}, "", "217RCL"},
      {"converter fails", {"splat:final", "exit:0"}, "ply_to_sog", "122RSC"},
  };
  // The cases share one output folder and are not cleaned up in between; each run empties the
  // folder itself before it trains.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.engine_failure.empty()) {
      UseRealEngine();
    } else {
      corvane::testing::StandInEngine engine;
      engine.fail_when = c.engine_failure;
      corvane::testing::write_stand_in_engine(resources_, engine);
    }
    Script(c.script);
    const std::vector<BridgeFrame> frames = Call();
    if (c.engine_failure.empty()) {
      EXPECT_EQ(OnlyError(frames)["errorCode"], c.code);
      // Even the staged model and the splat that cleaning rejected are gone after a failure.
      EXPECT_EQ(Names(Output()), std::vector<std::string>{});
      continue;
    }
    // The run succeeds; the viewer loads the splat itself.
    const std::vector<Json> warnings = Payloads(frames, kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["errorCode"], c.code);
    EXPECT_EQ(warnings[0]["isWarning"], true);
    const std::vector<Json> results = Payloads(frames, kResult);
    ASSERT_EQ(results.size(), 1u);
    // An empty view path goes with the warning: no SOG archive was made, and the filtered splat
    // below is the one file that remains.
    EXPECT_EQ(results[0]["splatInfo"]["splatView"]["viewPath"], "");
    EXPECT_EQ(Names(Output()), std::vector<std::string>{"filtered_velmora_final_iter.ply"});
  }
}

// A spherical chunk needs the engine's cube export before training. When that fails,
// prepare_dataset returns its explained "107RD", and the missing args.txt shows that the trainer
// was never started.
TEST_F(GenerateSplatBridgeTest, FailedCubeExportOfASphericalChunk) {
  chunk_.image_origin_device_type = common::DeviceType::kRgbSphere;
  corvane::testing::StandInEngine engine;
  engine.fail_when = "sphere_cubic_reprojector";
  corvane::testing::write_stand_in_engine(resources_, engine);
  const Json error = OnlyError(Call());
  EXPECT_EQ(error["errorCode"], "107RD");
  EXPECT_FALSE(fs::exists(Dataset() / "args.txt"));
}

// Cancels once while the trainer runs and once after it has finished, because the run has to
// notice the two in different places.
TEST_F(GenerateSplatBridgeTest, CancelLeavesNoTrainerAndNoProduct) {
  struct Case {
    std::string stage;
    std::vector<std::string> script;
  };
  // The first trainer would sleep for a minute, so it is gone in time only if the cancel ends it.
  // The second exits by itself, and the cancel arrives with the cleaning status.
  const Case cases[] = {
      {"training", {"progress:training:10:25000", "sleep:60000", "exit:0"}},
      {"cleaning", {"splat:final", "exit:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    Script(c.script);
    const std::vector<BridgeFrame> frames =
        Call("auto", false, corvane::testing::cancel_at_stage(std::string(kStatus), c.stage));
    const std::vector<Json> cancelled = Payloads(frames, "task_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0]["jobKind"], "splat");
    EXPECT_EQ(cancelled[0]["chunkId"], chunk_.chunk_id.ToString());
    EXPECT_EQ(cancelled[0]["userFriendlyContext"], "Gaussian Splat Generation");
    // The interrupted step fails internally, but the user sees just the "task_cancelled" event and
    // no error beside it.
    EXPECT_TRUE(Payloads(frames, kError).empty());
    EXPECT_TRUE(Payloads(frames, kResult).empty());
    EXPECT_EQ(frames.back().payload, Json(nullptr));
    EXPECT_TRUE(TrainerGone());
    EXPECT_EQ(Names(Output()), std::vector<std::string>{});
    // The job has to be off the registry once the call is answered, or it would still count as
    // running when the next case starts.
    EXPECT_FALSE(process::is_any_job_running());
  }
}

// The real trainer on the rendered chunk. A full balanced run is 25,000
// iterations, hours on the CPU's Vulkan device, so the trainer is reached
// through a script that cuts the run to 300 iterations (growth stops at
// 250) and passes everything else on. Minutes long, so run by hand with
// CORVANE_ALLOW_CPU_GPU=1 and the options --gtest_also_run_disabled_tests
// --gtest_filter=GenerateSplatBridgeTest.DISABLED_RealTrainerOnATinyScene
// of build/src/velmora/corvane_velmora_test.
TEST_F(GenerateSplatBridgeTest, DISABLED_RealTrainerOnATinyScene) {
  const fs::path real = fs::path(CORVANE_PATH).parent_path() / kTrainer;
  ASSERT_TRUE(fs::exists(real)) << real;
  // The loop walks the original arguments and appends each one, changed or not, behind them; the
  // shift then drops the n originals. For "--growth-stop-iter 18000 x" n is 3, the list grows to
  // six, and "--growth-stop-iter 250 x" is left. prev holds the preceding original argument, so a
  // value is replaced by the option before it and not by its own text.
  testutil::WriteFile(resources_ / kTrainer,
                      "#!/bin/sh\n"
                      "n=$#; prev=\n"
                      "for a in \"$@\"; do\n"
                      "  case \"$prev\" in\n"
                      "    --total-train-iters|--export-every) v=300 ;;\n"
                      "    --growth-stop-iter) v=250 ;;\n"
                      "    *) v=$a ;;\n"
                      "  esac\n"
                      "  set -- \"$@\" \"$v\"; prev=$a\n"
                      "done\n"
                      "shift $n\n"
                      "exec '" + real.string() + "' \"$@\"\n");
  const auto started = std::chrono::steady_clock::now();
  // SH degree 0 trains plain colours without view-dependent terms, which keeps this run as short
  // as possible.
  const std::vector<BridgeFrame> frames = Call("auto", false, {}, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("The generation with the real trainer took %.1f s\n", seconds);
  EXPECT_TRUE(Payloads(frames, kError).empty());
  // No warning means that the real engine could also convert what the real trainer wrote.
  EXPECT_TRUE(Payloads(frames, kWarning).empty());
  const std::vector<Json> results = Payloads(frames, kResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["splatInfo"]["splatView"]["viewPath"], (Output() / "velmora.sog").string());
  EXPECT_EQ(Names(Output()),
            (std::vector<std::string>{"filtered_velmora_final_iter.ply", "velmora.sog"}));
  EXPECT_FALSE(Stage(frames, "training").empty());
}

}  // namespace
}  // namespace corvane::velmora
