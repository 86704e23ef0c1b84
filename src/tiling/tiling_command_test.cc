#include "src/tiling/tiling_command.h"

#include <signal.h>

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/geotiff_transformer/raster_testing.h"
#include "src/common/testing.h"
#include "src/common/frontend_error_message.h"
#include "src/lib/call_testing.h"
#include "src/process/process_registry.h"
#include "src/testing/bridge_call.h"
#include "src/testing/stand_in_engine.h"

namespace corvane::tiling {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(RasterProgressTest, ReadsObjectsAndArraysOnly) {
  RasterProgress load;
  load.raster_type = "dsm";
  load.stage = "load";
  load.stage_idx = 1;
  load.num_stages = 10;
  load.progress = 0.5;
  load.done = 5;
  load.total = 10;
  struct Case {
    std::string text;
    std::optional<RasterProgress> record;
  };
  // Two shapes parse: an object with its keys in whatever order, where an unknown key is ignored,
  // and an array holding the seven values in field order. A missing or renamed field, a repeated
  // key, a negative index, a short array and text that isn't JSON all give nullopt instead of a
  // partly filled record.
  const std::vector<Case> cases = {
      {R"( {"raster_type":"dsm","stage":"load","stage_idx":1,"num_stages":10,"progress":0.5,)"
       R"("done":5,"total":10})",
       load},
      {R"({"total":10,"done":5,"progress":0.5,"num_stages":10,"stage_idx":1,"stage":"load",)"
       R"("raster_type":"dsm","extra":[1]})",
       load},
      {R"(["dsm","load",1,10,0.5,5,10])", load},
      {R"({"task":"dsm","stage":"load","stage_idx":1,"num_stages":10,"progress":0.5,)"
       R"("done":5,"total":10})",
       std::nullopt},
      {R"({"raster_type":"dsm","stage":"load","stage_idx":1,"num_stages":10,"progress":0.5,)"
       R"("done":5})",
       std::nullopt},
      {R"({"raster_type":"dsm","raster_type":"ortho","stage":"load","stage_idx":1,)"
       R"("num_stages":10,"progress":0.5,"done":5,"total":10})",
       std::nullopt},
      {R"({"raster_type":"dsm","stage":"load","stage_idx":-1,"num_stages":10,"progress":0.5,)"
       R"("done":5,"total":10})",
       std::nullopt},
      {R"(["dsm","load",1,10,0.5,5])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(handle_progress_line(c.text), c.record) << c.text;
  // The text is compared exactly, so key order and number format count; the full run further down
  // expects this same string as the payload of its progress event.
  EXPECT_EQ(load.to_json().value(),
            R"({"raster_type":"dsm","stage":"load","stage_idx":1,"num_stages":10,)"
            R"("progress":0.5,"done":5,"total":10})");
}

TEST(OrthophotoGsdTest, RequestedEstimatedOrFallback) {
  auto estimate = [](double mpp, std::uint64_t count) {
    common::GsdEstimate e;
    e.meters_per_pixel = mpp;
    e.observation_count = count;
    return e;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> requested;
    std::vector<common::GsdEstimate> estimates;
    double gsd;
  };
  // In the first row the 0.03 estimate has no observations and drops out, leaving 0.02 and 0.025,
  // of which 0.025 is expected. That is neither the best observed one nor a mean weighted by
  // count, which would be about 0.0217. Zero, negative and NaN sizes are as unusable as a zero
  // count, and with no usable estimate the result is 0.05. A requested value wins even over a
  // usable estimate.
  const std::vector<Case> cases = {
      {std::nullopt, {estimate(0.02, 10), estimate(0.03, 0), estimate(0.025, 5)}, 0.025},
      {std::nullopt, {}, 0.05},
      {std::nullopt, {estimate(0.03, 0)}, 0.05},
      {std::nullopt, {estimate(0, 3), estimate(-1, 3), estimate(nan, 3)}, 0.05},
      {0.1, {estimate(0.02, 10)}, 0.1},
  };
  for (const Case& c : cases) {
    common::ProjectChunk chunk;
    chunk.georeference_info.estimated_gsd_list = c.estimates;
    // Plain equality asks for the chosen value itself, with no allowance for rounding.
    EXPECT_EQ(decide_gsd(c.requested, chunk), c.gsd);
  }
}

TEST(OrthophotoArgumentsTest, VisibilityOptionsOnlyWithTheSidecar) {
  // These values are exact in binary, so their text form is predictable; 512.0 is expected as
  // "512", without a decimal part.
  const std::array<double, 3> origin = {47.5, 8.25, 512.0};
  auto without = dsm_arguments("/d/fused.ply", "/d", "/o/dsm.tiff", origin, 0.025, false);
  auto with = dsm_arguments("/d/fused.ply", "/d", "/o/dsm.tiff", origin, 0.025, true);
  EXPECT_EQ(without,
            (std::vector<std::string>{"--dense_ply_path", "/d/fused.ply", "--output_path",
                                      "/o/dsm.tiff", "--origin_lat", "47.5", "--origin_lon",
                                      "8.25", "--origin_alt", "512",
                                      "--ground_sampling_distance", "0.025", "--image_path",
                                      "/d/images", "--colored_height_map", "1",
                                      "--discontinuity_range", "2.0", "--refine_edges", "0",
                                      "--generate_dtm", "1"}));
  // Eleven option and value pairs make 22 entries in either list, and the sidecar adds four pairs:
  // 22 + 8 = 30. This must be an ASSERT because the next lines index into the list. Index 19 holds
  // the value of --refine_edges, which is "0" in the list above.
  ASSERT_EQ(with.size(), 30u);
  EXPECT_EQ(with[19], "1");  // edge refinement with the sidecar
  EXPECT_EQ(std::vector<std::string>(with.begin() + 22, with.end()),
            (std::vector<std::string>{"--reconstruction_path", "/d/sparse", "--visibility_path",
                                      "/d/fused.ply.vis", "--max_nadir_deg", "25",
                                      "--min_nadir_views", "2"}));
  // Only the length and the first pair are pinned; that pair names the same sparse folder the
  // surface model gets with the sidecar.
  auto ortho = ortho_arguments("/d", "/o/dsm.tiff", "/o/orthophoto.tiff", origin);
  EXPECT_EQ(ortho.size(), 26u);
  EXPECT_EQ(ortho[0], "--reconstruction_path");
  EXPECT_EQ(ortho[1], "/d/sparse");
}

// A chunk ready for the orthophoto in a scratch folder, with a stand-in
// engine among the resources.
class OrthophotoStandInTest : public ::testing::Test {
 protected:
  // Must stay repeatable: ErrorRecords calls it again for each case, after replacing app_, to give
  // the new handle its resource folder. Existing directories are accepted by create_directories,
  // and the cloud file is simply written again.
  void SetUp() override {
    app_->SetFolder(common::BaseFolder::kResource, scratch_.path() / "resources");
    fs::create_directories(scratch_.path() / "resources/binaries/quendar-linux-x86_64");
    fs::create_directories(scratch_.path() / "dense");
    testutil::WriteFile(scratch_.path() / "dense/fused.ply", "ply\n");
  }

  // The engine answers each command by `scripts`' body for it ("exit 1").
  void Engine(const std::string& dsm_body, const std::string& ortho_body) {
    const fs::path engine = scratch_.path() / "resources/binaries/quendar-linux-x86_64/quendar";
    // The loop walks the script's arguments with prev one behind, so for "--output_path
    // /o/dsm.tiff" the second turn sets out to /o/dsm.tiff. The case then picks a body by the
    // first argument. Bodies can use $out, but must not end in a semicolon, as ";;" is appended
    // directly and ";;;" is a shell syntax error.
    testutil::WriteFile(engine,
                        "#!/bin/sh\nout=\nprev=\nfor a; do [ \"$prev\" = --output_path ] && "
                        "out=$a; prev=$a; done\ncase \"$1\" in\ngenerate_dsm) " +
                            dsm_body + ";;\ngenerate_ortho) " + ortho_body + ";;\nesac\n");
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(engine, fs::perms::owner_all);
  }

  // Starts from the shared sample chunk and points its paths into the scratch folder. The dense
  // cloud is marked as present so that a case can break one precondition at a time through its
  // change function.
  nlohmann::json Chunk() const {
    nlohmann::json chunk = nlohmann::json::parse(testutil::ReadFile(
        std::string(SUITE_SOURCE_DIR) + "/src/common/testdata/chunk_map.json"));
    chunk["chunkPath"] = (scratch_.path() / "chunk").string();
    chunk["reconstructionInfo"]["isDenseReconstructed"] = true;
    chunk["reconstructionInfo"]["denseReconstructionPlyFilePath"] =
        (scratch_.path() / "dense/fused.ply").string();
    chunk["reconstructionInfo"]["denseDirPath"] = (scratch_.path() / "dense").string();
    return chunk;
  }

  // The answer, and the names of the events sent.
  std::vector<std::string> Run(const nlohmann::json& chunk) {
    const std::string answer =
        lib::testing::RunBody(&generate_orthophoto_command, app_, "generate_orthophoto_command",
                              nlohmann::json{{"projectChunk", chunk}}.dump());
    // The answer is the same for success and failure: errors reach the frontend as events, so
    // tests have to look there.
    EXPECT_EQ(answer, "ok null");
    std::vector<std::string> names;
    // Takes in everything the current handle has recorded, so a test that runs twice needs a new
    // app_ to see the second run alone.
    for (const auto& event : app_->events()) names.push_back(event.name);
    return names;
  }

  testutil::ScratchDir scratch_{"orthophoto"};
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
};

TEST_F(OrthophotoStandInTest, ErrorRecords) {
  // Creates empty files for the surface raster and two of its companions in the same folder,
  // letting the run get past the engine to the GDAL step.
  const std::string writes_rasters =
      "d=$(dirname \"$out\"); touch \"$out\" \"$d/dsm_dtm.tiff\" \"$d/dsm_colored.tiff\"";
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string dsm_body, ortho_body;
    bool gdal_folder_without_tools;
    std::string code;
    std::vector<std::string> step_updates;
  };
  // Rows are ordered by how far the command gets. The first three fail on the chunk itself, before
  // a step is announced, so their script bodies don't matter. A step is announced before its
  // engine run, which is why a failing surface model still leaves "dsm" in the updates, and a
  // failing orthophoto leaves both steps.
  const std::vector<Case> cases = {
      {"not georeferenced", [](auto& c) { c["georeferenceInfo"]["isGeoreferenced"] = false; },
       "exit 0", "exit 0", false, "38TC", {}},
      {"no dense cloud", [](auto& c) { c["reconstructionInfo"]["isDenseReconstructed"] = false; },
       "exit 0", "exit 0", false, "48TC", {}},
      {"dense cloud gone",
       [](auto& c) { c["reconstructionInfo"]["denseReconstructionPlyFilePath"] = "/none.ply"; },
       "exit 0", "exit 0", false, "78TC", {}},
      {"surface model fails", [](auto&) {}, "echo broken >&2; exit 1", "exit 0", false, "195TC",
       {"dsm"}},
      {"no gdal_translate", [](auto&) {}, writes_rasters, "exit 0", true, "307TC", {"dsm"}},
      {"orthophoto fails", [](auto&) {}, "touch \"$out\"", "exit 1", false, "250TC",
       {"dsm", "orthorectification"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle drops the events of the previous case; without it the count of one error would
    // fail from the second case on.
    app_ = std::make_shared<common::RecordingAppHandle>();
    SetUp();
    // The folder made for the "no gdal_translate" case would otherwise still be there for the next
    // one and stop it before orthorectification.
    fs::remove_all(scratch_.path() / "resources/binaries/gdal-linux-x86_64");
    if (c.gdal_folder_without_tools) {
      fs::create_directories(scratch_.path() / "resources/binaries/gdal-linux-x86_64");
    }
    Engine(c.dsm_body, c.ortho_body);
    nlohmann::json chunk = Chunk();
    c.change(chunk);
    const std::vector<std::string> names = Run(chunk);
    auto errors = app_->Payloads("generate_orthophoto_command_error");
    // Guards the errors[0] access below.
    ASSERT_EQ(errors.size(), 1u);
    const nlohmann::json record = nlohmann::json::parse(errors[0]);
    EXPECT_EQ(record["errorCode"], c.code);
    EXPECT_EQ(record["contextCode"], "orthophotoGeneration");
    EXPECT_EQ(record["userFriendlyContext"], "Orthophoto Generation");
    EXPECT_EQ(record["isFatal"], true);
    std::vector<std::string> steps;
    for (const std::string& update : app_->Payloads("generate_orthophoto_step_update")) {
      steps.push_back(nlohmann::json::parse(update)["orthophotoWorkflowStep"]);
    }
    EXPECT_EQ(steps, c.step_updates);
    EXPECT_EQ(names.back(), "generate_orthophoto_command_error");
    // The started event goes with the first step update: chunks rejected up front send neither.
    EXPECT_EQ(std::count(names.begin(), names.end(), "orthophoto_generation_started"),
              c.step_updates.empty() ? 0 : 1);
    EXPECT_TRUE(app_->Payloads("generate_orthophoto_command_result").empty());
  }
}

TEST_F(OrthophotoStandInTest, ProgressLinesAndResumedRun) {
  // The stand-in's orthophoto is a small raster with its ".prj".
  const fs::path sample = testutil::WriteSlope(scratch_.path(), "sample", 22);
  // "${out%.*}" cuts the last extension, so orthophoto.tiff gets its projection file as
  // orthophoto.prj beside it.
  const std::string writes_orthophoto = "cp " + sample.string() + " \"$out\"; cp " +
                                        (scratch_.path() / "sample.prj").string() +
                                        " \"${out%.*}.prj\"";
  // The first line has text in front of the QUENDAR marker and must still be read from there on;
  // the second has the marker but not the expected fields and must be dropped. Both go to stderr.
  Engine("echo 'noise QUENDAR: {\"raster_type\":\"dsm\",\"stage\":\"load\",\"stage_idx\":1,"
         "\"num_stages\":10,\"progress\":0.5,\"done\":5,\"total\":10}' >&2; "
         "echo 'QUENDAR: {\"task\":\"dsm\"}' >&2; touch \"$out\"",
         writes_orthophoto);
  nlohmann::json chunk = Chunk();
  // With this stored step the surface model counts as done, and the run starts at the orthophoto.
  chunk["orthophotoWorkflowStep"] = "orthorectification";
  // These results belong to the existing surface model: the resumed run must keep them, while the
  // full run below, which makes a new model, must clear them.
  chunk["tilingInfo"]["hasContours"] = true;
  chunk["tilingInfo"]["contoursFilePath"] = "/c/contours.geojson";
  chunk["tilingInfo"]["hasHillshade"] = true;
  const std::vector<std::string> names = Run(chunk);
  // Resumed: no surface model run, so no progress from it.
  EXPECT_THAT(names, ElementsAre("orthophoto_generation_started",
                                 "generate_orthophoto_step_update",
                                 "generate_orthophoto_command_result"));
  const nlohmann::json result =
      nlohmann::json::parse(app_->Payloads("generate_orthophoto_command_result").at(0));
  EXPECT_EQ(result["orthophotoWorkflowStep"], "finished");
  EXPECT_EQ(result["tilingInfo"]["hasContours"], true);
  EXPECT_EQ(result["tilingInfo"]["contoursFilePath"], "/c/contours.geojson");
  EXPECT_EQ(result["tilingInfo"]["hasHillshade"], true);
  EXPECT_EQ(result["tilingInfo"]["hasOrthophoto"], true);
  EXPECT_EQ(result["tilingInfo"]["orthophotoGsd"], 0.0125);

  // A full run sends the one readable progress line unchanged.
  app_ = std::make_shared<common::RecordingAppHandle>();
  // Only the folder setting has to be repeated for the new handle; the engine script and the dense
  // cloud are still in the scratch folder.
  app_->SetFolder(common::BaseFolder::kResource, scratch_.path() / "resources");
  // A finished chunk starts over from the surface model.
  chunk["orthophotoWorkflowStep"] = "finished";
  Run(chunk);
  EXPECT_THAT(app_->Payloads("generate_orthophoto_progress"),
              ElementsAre(R"({"raster_type":"dsm","stage":"load","stage_idx":1,"num_stages":10,)"
                          R"("progress":0.5,"done":5,"total":10})"));
  const nlohmann::json rerun =
      nlohmann::json::parse(app_->Payloads("generate_orthophoto_command_result").at(0));
  EXPECT_EQ(rerun["tilingInfo"]["hasContours"], false);
  EXPECT_EQ(rerun["tilingInfo"]["contoursFilePath"], "");
  EXPECT_EQ(rerun["tilingInfo"]["hasHillshade"], false);
}

// A cancel while the surface model runs ends the engine's whole process
// group and the job without an error; the next run completes.
TEST_F(OrthophotoStandInTest, CancelDuringSurfaceModel) {
  common::set_cancel_in_progress_source(&process::cancel_in_progress);
  const fs::path resources = scratch_.path() / "resources";
  fs::remove_all(resources / "binaries/gdal-linux-x86_64");
  testing::StandInEngine hanging;
  hanging.records = {{"generate_dsm",
                      R"({"raster_type":"dsm","stage":"load","stage_idx":1,"num_stages":10,)"
                      R"("progress":0,"done":0,"total":10})"}};
  hanging.hang_when = "generate_dsm";
  testing::write_stand_in_engine(resources, hanging);

  testing::BridgeCall call;
  call.command = "generate_orthophoto_command";
  call.args = {{"projectChunk", Chunk()}, {"gsd", nullptr}};
  call.resources = resources;
  // The cancel is triggered by the "load" progress record, not by a delay, so the engine is
  // certain to be running when it arrives.
  call.on_frame = testing::cancel_at_stage("generate_orthophoto_progress", "load");
  const std::vector<testing::BridgeFrame> frames = testing::run_bridge_call(call);

  // A cancelled job still answers null, like other runs; the task_cancelled event is what tells it
  // apart.
  EXPECT_EQ(frames.back().payload, nlohmann::ordered_json(nullptr));
  EXPECT_TRUE(testing::frames_named(frames, "generate_orthophoto_command_error").empty());
  EXPECT_TRUE(testing::frames_named(frames, "generate_orthophoto_command_result").empty());
  const auto cancelled = testing::frames_named(frames, "task_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]->payload["jobKind"], "orthophoto");
  // The last update carries the whole chunk as it stood at the "dsm" step, and is used below as
  // the input of the next run.
  const auto updates = testing::frames_named(frames, "generate_orthophoto_step_update");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back()->payload["orthophotoWorkflowStep"], "dsm");
  EXPECT_FALSE(process::is_any_job_running());
  // The stand-in led its own process group; nothing of it is left.
  const std::string pid_text = testutil::ReadFile(resources / "engine.pid");
  const pid_t group = static_cast<pid_t>(std::stol(pid_text));
  // kill reads a negative number as a process group, but -1 means every process it may signal and
  // 0 the caller's own group. A bad pid file must therefore stop the test before the call.
  ASSERT_GT(group, 1);
  errno = 0;
  // Signal 0 delivers nothing and only checks for existence. ESRCH means that the group has no
  // process left, while EPERM would mean that one is still there.
  EXPECT_EQ(::kill(-group, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(testing::hung_engine_runs(resources));

  // The next run, from the stored chunk, writes every raster and finishes.
  const fs::path sample = testutil::WriteSlope(scratch_.path(), "sample", 22);
  const std::string prj = (scratch_.path() / "sample.prj").string();
  testing::StandInEngine working;
  // Copies the sample raster and its projection file under each name the step has to produce: four
  // for the surface model, one for the other command.
  working.body =
      "d=$(dirname \"$OUT\"); case \"$1\" in generate_dsm) names='dsm dsm_colored dsm_dtm "
      "dsm_dtm_colored';; *) names=orthophoto;; esac; for n in $names; do cp " +
      sample.string() + " \"$d/$n.tiff\"; cp " + prj + " \"$d/$n.prj\"; done";
  testing::write_stand_in_engine(resources, working);
  // Resuming from the event's chunk, not from a new one, shows that what was sent before the
  // cancel is enough to continue.
  call.args = {{"projectChunk", updates.back()->payload}, {"gsd", nullptr}};
  // Removes the cancel trigger, so this run can reach its end.
  call.on_frame = {};
  const std::vector<testing::BridgeFrame> next = testing::run_bridge_call(call);
  EXPECT_TRUE(testing::frames_named(next, "generate_orthophoto_command_error").empty());
  EXPECT_TRUE(testing::frames_named(next, "task_cancelled").empty());
  const auto results = testing::frames_named(next, "generate_orthophoto_command_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->payload["orthophotoWorkflowStep"], "finished");
  const std::vector<std::string> calls = testing::read_engine_calls(resources);
  ASSERT_FALSE(calls.empty());
  // The interrupted step is run again from its beginning, not skipped.
  EXPECT_TRUE(calls.front().starts_with("generate_dsm")) << calls.front();
}

}  // namespace
}  // namespace corvane::tiling
