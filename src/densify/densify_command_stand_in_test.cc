// "densify_point_cloud_command" through the real bridge and dispatcher with
// a stand-in engine that records its argument lists, prints canned
// progress records and fails or hangs where a case says.
#include <fstream>

#include <gtest/gtest.h>

#include "src/app_state/app_state.h"
#include "src/common/app_handle_testing.h"
#include "src/common/chunk_paths.h"
#include "src/common/frontend_error_message.h"
#include "src/common/testing.h"
#include "src/densify/densify_command.h"
#include "src/densify/densify_profile.h"
#include "src/process/process_registry.h"
#include "src/testing/bridge_call.h"
#include "src/testing/chunk_fixture.h"
#include "src/testing/stand_in_engine.h"

namespace corvane::densify {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using common::DensifyWorkflowStep;
using testing::BridgeFrame;
using testing::frames_named;
using testing::StandInEngine;

constexpr std::string_view kResult = "densify_point_cloud_command_result";
constexpr std::string_view kError = "densify_point_cloud_command_error";
constexpr std::string_view kUpdate = "densify_point_cloud_step_update";

// One record of each run.
StandInEngine Recording() {
  // The map key is the engine subcommand and the value is raw engine JSON in the shape that run's
  // line handler accepts, so each run gives one progress event. The failure and hang switches stay
  // at their defaults; a test sets them on the returned copy before writing the engine.
  StandInEngine engine;
  engine.records = {
      {"image_undistorter", R"({"current_image_undistorted":1,"total_images_to_be_undistorted":2})"},
      {"patch_match_stereo",
       R"({"patch_match_image_photometric_done":1,"patch_match_image_photometric_total":2})"},
      {"stereo_fuser",
       R"({"current_image_fusing":1,"total_image_fusing":2,"current_image_points_fused":7})"},
  };
  return engine;
}

// A camera file of `count` cameras, each SIMPLE_PINHOLE of `width` x `height`.
void WriteCameras(const fs::path& path, std::uint64_t count, std::uint64_t width,
                  std::uint64_t height) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  // Writes a value's raw bytes with no padding, so the argument's type fixes the field's width.
  // That is why the id and model are given explicit 32-bit types while count, width and height go
  // out as 64-bit. One camera makes 8 + (4 + 4 + 8 + 8 + 3 × 8) = 56 bytes.
  const auto put = [&file](const auto& value) {
    file.write(reinterpret_cast<const char*>(&value), sizeof(value));
  };
  // With a count of 0 the file ends after these 8 bytes: a readable model without any camera,
  // which is the input of the 155DC case.
  put(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    put(static_cast<std::uint32_t>(k + 1));
    put(std::int32_t{0});
    put(width);
    put(height);
    // Focal length, then the principal point at the image centre; 4000 x 2000 gives 1000, 2000,
    // 1000. Dividing by 2.0 keeps each value a double, so each takes 8 bytes in the file.
    for (double param : {1000.0, width / 2.0, height / 2.0}) put(param);
  }
}

// A call without arguments has no space; find then gives npos and the whole text is returned.
std::string Subcommand(const std::string& call) { return call.substr(0, call.find(' ')); }

std::vector<std::string> Subcommands(const fs::path& resources) {
  std::vector<std::string> names;
  for (const std::string& call : testing::read_engine_calls(resources)) {
    names.push_back(Subcommand(call));
  }
  return names;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The const lookup needs each key to be present and get throws on null, so a payload passed here
// must carry a numeric time even when the chunk came in without one.
double Seconds(const Json& chunk) {
  return chunk["reconstructionInfo"]["reconstructionStepTimings"]["densificationSeconds"]
      .get<double>();
}

class DensifyStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives the common layer the process registry's view of a running cancel. The error path needs
    // it to drop the record of a run the user stopped, which the cancel test checks.
    common::set_cancel_in_progress_source(&process::cancel_in_progress);
    testing::ChunkFixtureOptions options;
    options.images = false;
    chunk_ = testing::write_chunk_fixture(scratch_.Path("chunk"), options).chunk;
    paths_ = common::recon_paths(chunk_.chunk_path);
    fs::create_directories(paths_.sparse);
    common::CameraIntrinsics camera;
    camera.camera_id = 1;
    // The larger side, 4000, is what the normal quality scales: 4000 × 0.33 = 1320, the size
    // expected in the engine's arguments below.
    camera.width = 4000;
    camera.height = 3000;
    chunk_.reconstruction_info.reconstruction_optimized_camera_intrinsic_list = {camera};
    chunk_.reconstruction_info.is_reconstructed = true;
  }

  // Sends the chunk through its own JSON form, as the front end would. The overload below takes
  // JSON directly, so a payload received from an earlier run can be sent back unchanged.
  std::vector<BridgeFrame> Call(const common::ProjectChunk& chunk, const std::string& mode = "normal",
                                const std::string& refinement = "pixel",
                                const std::function<std::string(const BridgeFrame&)>& on_frame = {}) {
    return Call(Json::parse(chunk.to_json().value()), mode, refinement, on_frame);
  }
  std::vector<BridgeFrame> Call(const Json& chunk, const std::string& mode = "normal",
                                const std::string& refinement = "pixel",
                                const std::function<std::string(const BridgeFrame&)>& on_frame = {}) {
    testing::BridgeCall call;
    call.command = "densify_point_cloud_command";
    // Aspect, quality and the GPU switch are fixed here. Expectations that depend on them, such as
    // the size 1320, therefore hold for each test that goes through Call.
    call.args = {{"projectChunk", chunk},          {"targetAspect", "auto"},
                 {"imageUndistortionQuality", "normal"}, {"densifyMode", mode},
                 {"densifyRefinement", refinement}, {"useMultiGpu", false}};
    call.resources = resources_;
    call.on_frame = on_frame;
    return testing::run_bridge_call(call);
  }

  // An earlier dense result on disk, its texts by path.
  std::vector<std::pair<fs::path, std::string>> WriteEarlierResult() {
    // One file for each part of a dense result: the fused cloud, the stereo depth maps and the
    // undistorted images. Returning the texts lets a caller compare contents, so a file that was
    // removed and written anew is noticed too.
    const std::vector<std::pair<fs::path, std::string>> files = {
        {paths_.dense_recon_ply, "earlier cloud"},
        {paths_.dense / "stereo" / "depth_maps" / "view.geometric.bin", "earlier depth"},
        {paths_.dense / "images" / "view.jpg", "earlier image"},
    };
    for (const auto& [path, text] : files) {
      fs::create_directories(path.parent_path());
      testutil::WriteFile(path, text);
    }
    return files;
  }

  testutil::ScratchDir scratch_{"densify_stand_in"};
  // Must stay below scratch_: members are initialised in declaration order and this one asks
  // scratch_ for its path.
  fs::path resources_ = scratch_.Path("resources");
  // SetUp fills the chunk and its paths. Tests that need a variant alter a copy, so the cases of
  // one loop don't affect each other.
  common::ProjectChunk chunk_;
  common::ReconPaths paths_;
};

// The three runs with their whole command lines, for both profile switches.
TEST_F(DensifyStandInTest, EveryRunGetsItsWholeArgumentList) {
  testing::write_stand_in_engine(resources_, Recording());
  // Each setting appears twice: the string crosses the bridge, the enum feeds the flag builders
  // for the expected line. Both must name the same setting, or the comparison fails for the wrong
  // reason.
  struct Case {
    std::string mode, refinement;
    common::DensifyMode densify_mode;
    common::DensifyRefinement densify_refinement;
  };
  const std::vector<Case> cases = {
      {"normal", "pixel", common::DensifyMode::kNormal, common::DensifyRefinement::kPixel},
      {"fine", "subpixel", common::DensifyMode::kFine, common::DensifyRefinement::kSubpixel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::write_stand_in_engine(resources_, Recording());
    const std::vector<BridgeFrame> frames = Call(chunk_, c.mode, c.refinement);
    const std::string dense = paths_.dense.string();
    std::vector<std::string> patch_match = {"patch_match_stereo", "--workspace_path", dense};
    // The expected flags come from the profile helpers themselves. This test therefore pins which
    // settings reach them and where the flags stand in the line, not the flag values.
    patch_match_flags(patch_match, {}, false, c.densify_refinement, c.densify_mode);
    std::vector<std::string> fusion = {"stereo_fuser", "--workspace_path", dense, "--output_path",
                                       paths_.dense_recon_ply.string()};
    fusion_flags(fusion, {});
    // Both rows expect 25 source images and size 1320, so neither the mode nor the refinement may
    // change the undistortion. Comparing the whole vector also fixes the order of the runs and
    // rules out a fourth.
    EXPECT_EQ(testing::read_engine_calls(resources_),
              (std::vector<std::string>{
                  Joined({"image_undistorter", "--image_path", chunk_.image_origin_path,
                          "--input_path", paths_.sparse.string(), "--output_path", dense,
                          "--num_patch_match_src_images", "25", "--max_image_size", "1320"}),
                  Joined(patch_match), Joined(fusion)}));
    // The list is exact: one record per run gives one stage per run, in run order, with no index
    // stage among them.
    std::vector<std::string> stages;
    for (const BridgeFrame* progress : frames_named(frames, "densify_point_cloud_progress")) {
      stages.push_back(progress->payload["stage"]);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"undistortion", "patchMatchPhotometric", "fusion"}));
    const auto results = frames_named(frames, std::string(kResult));
    // Asserted rather than expected, since the next lines index the first element and an empty
    // vector would be read out of bounds.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->payload["reconstructionInfo"]["isDenseReconstructed"], true);
    EXPECT_EQ(results[0]->payload["reconstructionInfo"]["densifyMode"], c.mode);
    EXPECT_EQ(frames.back().payload, Json(nullptr));
  }
}

// The step on entry decides the runs, the step updates and where the
// accumulated time starts.
TEST_F(DensifyStandInTest, ResumeRowsRunTheirStepsAndCarryTheirTime) {
  constexpr double kStored = 100.0;
  struct Case {
    DensifyWorkflowStep step;
    bool stored;
    bool spherical;
    std::vector<std::string> runs;
    std::vector<std::string> updates;
    // True only where a step is resumed and a time is stored; either one alone starts the count at
    // zero.
    bool carried;
  };
  const std::vector<std::string> all = {"image_undistorter", "patch_match_stereo", "stereo_fuser"};
  const std::vector<std::string> both = {"patchMatch", "fusion"};
  // A finished chunk runs like one with no step: every stage again and the old time dropped. A
  // resumed spherical chunk skips the re-projection, because only the undistortion consumes its
  // cube faces.
  const std::vector<Case> cases = {
      {DensifyWorkflowStep::kNone, true, false, all, both, false},
      {DensifyWorkflowStep::kPatchMatch, true, false, {"patch_match_stereo", "stereo_fuser"}, both,
       true},
      {DensifyWorkflowStep::kPatchMatch, false, false, {"patch_match_stereo", "stereo_fuser"}, both,
       false},
      {DensifyWorkflowStep::kFusion, true, false, {"stereo_fuser"}, {"fusion"}, true},
      {DensifyWorkflowStep::kFusion, true, true, {"stereo_fuser"}, {"fusion"}, true},
      {DensifyWorkflowStep::kFinished, true, false, all, both, false},
      {DensifyWorkflowStep::kFinished, true, true,
       {"sphere_cubic_reprojector", "image_undistorter", "patch_match_stereo", "stereo_fuser"}, both,
       false},
  };
  // Serves as the cube model for the spherical row that runs from the start, whose size is read
  // from it and needs at least one camera. It is written once, so rewriting the engine in the loop
  // must leave it in place.
  WriteCameras(resources_ / "cube_cameras.bin", 1, 1024, 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(common::enum_name(c.step)) + (c.spherical ? " spherical" : "") +
                 (c.stored ? " stored" : ""));
    testing::write_stand_in_engine(resources_, Recording());
    common::ProjectChunk chunk = chunk_;
    chunk.densify_workflow_step = c.step;
    // Changing the device type is enough to make the run treat the chunk as spherical.
    if (c.spherical) chunk.image_origin_device_type = common::DeviceType::kRgbSphere;
    if (c.stored) {
      chunk.reconstruction_info.reconstruction_step_timings.densification_seconds = kStored;
    }
    const std::vector<BridgeFrame> frames = Call(chunk);
    EXPECT_EQ(Subcommands(resources_), c.runs);
    std::vector<std::string> updates;
    for (const BridgeFrame* update : frames_named(frames, std::string(kUpdate))) {
      updates.push_back(update->payload["densifyWorkflowStep"]);
      // Compares two truth values, so rows without carried time must stay below 100 as well. The
      // updates are checked besides the result because a later resume starts from the time stored
      // in them.
      EXPECT_EQ(Seconds(update->payload) >= kStored, c.carried);
    }
    EXPECT_EQ(updates, c.updates);
    const auto results = frames_named(frames, std::string(kResult));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->payload["densifyWorkflowStep"], "finished");
    EXPECT_EQ(Seconds(results[0]->payload) >= kStored, c.carried);
    // Guards against adding the stored time twice: 100 + 100 would already pass the limit of 160.
    EXPECT_LT(Seconds(results[0]->payload), kStored + 60.0);
    EXPECT_TRUE(frames_named(frames, std::string(kError)).empty());
  }
}

// A spherical chunk re-projects to cube faces and takes its size from the
// cube model; a size that cannot be derived fails before anything of the
// earlier dense result is removed.
TEST_F(DensifyStandInTest, SizeComesFromTheModelBeforeTheWorkspaceIsCleared) {
  struct Case {
    std::string name;
    bool spherical;
    bool intrinsics;
    std::uint64_t cube_cameras;
    std::string code;  // empty: success
    std::vector<std::string> runs;
  };
  // Without intrinsics a plain chunk fails before any engine run. The empty cube model fails
  // although the chunk has intrinsics, so a spherical chunk doesn't fall back to them. The good
  // cube model is 4000 x 2000, which gives 4000 × 0.33 = 1320.
  const std::vector<Case> cases = {
      {"no_intrinsics", false, false, 1, "545DC", {}},
      {"empty_cube_model", true, true, 0, "155DC", {"sphere_cubic_reprojector"}},
      {"cube_model", true, true, 1, "",
       {"sphere_cubic_reprojector", "image_undistorter", "patch_match_stereo", "stereo_fuser"}},
  };
  const std::map<std::string, std::string> messages = {
      {"545DC",
       "The camera information for this segment is missing, so the image resolution for "
       "densification cannot be determined. Please run the reconstruction again."},
      {"155DC", "Failed to read camera dimensions from the cubic projection export."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_stand_in_engine(resources_, Recording());
    WriteCameras(resources_ / "cube_cameras.bin", c.cube_cameras, 4000, 2000);
    const auto earlier = WriteEarlierResult();
    common::ProjectChunk chunk = chunk_;
    if (c.spherical) chunk.image_origin_device_type = common::DeviceType::kRgbSphere;
    if (!c.intrinsics) {
      chunk.reconstruction_info.reconstruction_optimized_camera_intrinsic_list.clear();
    }
    const std::vector<BridgeFrame> frames = Call(chunk);
    const std::vector<std::string> calls = testing::read_engine_calls(resources_);
    EXPECT_EQ(Subcommands(resources_), c.runs);
    EXPECT_EQ(frames.back().payload, Json(nullptr));
    // A successful case is checked here and leaves the loop body early; the checks after this
    // block are for failures only. Both of the first two calls are indexed, hence the assertion on
    // the count.
    if (c.code.empty()) {
      ASSERT_GE(calls.size(), 2u);
      const fs::path cube = paths_.cube_export;
      EXPECT_EQ(testing::option_value(calls[0], "--output_path"), cube.string());
      EXPECT_EQ(testing::option_value(calls[0], "--input_path"), paths_.sparse.string());
      EXPECT_EQ(testing::option_value(calls[0], "--field_of_view"), "90");
      // The cube export replaces both inputs of the undistortion: its folder stands in for the
      // original images and its sparse subfolder for the original model.
      EXPECT_EQ(testing::option_value(calls[1], "--image_path"), cube.string());
      EXPECT_EQ(testing::option_value(calls[1], "--input_path"), (cube / "sparse").string());
      EXPECT_EQ(testing::option_value(calls[1], "--max_image_size"), "1320");
      EXPECT_EQ(frames_named(frames, std::string(kResult)).size(), 1u);
      continue;
    }
    const auto errors = frames_named(frames, std::string(kError));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->payload["errorCode"], c.code);
    EXPECT_EQ(errors[0]->payload["userFriendlyMessage"], messages.at(c.code));
    EXPECT_EQ(errors[0]->payload["params"], Json::object());
    // The size is derived after the start has been announced, so the front end sees a started run
    // that then fails.
    EXPECT_EQ(frames.front().event, "densify_point_cloud_started");
    EXPECT_TRUE(frames_named(frames, std::string(kResult)).empty());
    for (const auto& [path, text] : earlier) {
      EXPECT_EQ(testutil::ReadFile(path), text) << path;
    }
  }
}

// Each failing run: its code and message, one error event, the null answer.
TEST_F(DensifyStandInTest, FailingRunsSendTheirCode) {
  struct Case {
    std::string fails;
    std::string code, message;
    // A step is announced before its engine run begins, so the failing step is itself in the list;
    // the undistortion has no announcement and leaves it empty.
    std::vector<std::string> updates;
  };
  const std::vector<Case> cases = {
      {"image_undistorter", "200DC",
       "Image undistortion failed. This may be due to insufficient disk space or corrupted "
       "reconstruction data.",
       {}},
      {"patch_match_stereo", "248DC",
       "Patch match stereo failed. This may be due to insufficient memory, an incompatible GPU, "
       "or corrupted input data.",
       {"patchMatch"}},
      {"stereo_fuser", "290DC",
       "Stereo fusion failed. This may be due to insufficient memory or corrupted depth maps.",
       {"patchMatch", "fusion"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails);
    StandInEngine engine = Recording();
    engine.fail_when = c.fails;
    testing::write_stand_in_engine(resources_, engine);
    const std::vector<BridgeFrame> frames = Call(chunk_);
    // The failing run must be the last call recorded: nothing later may start on its incomplete
    // output.
    EXPECT_EQ(Subcommands(resources_).back(), c.fails);
    std::vector<std::string> updates;
    for (const BridgeFrame* update : frames_named(frames, std::string(kUpdate))) {
      updates.push_back(update->payload["densifyWorkflowStep"]);
    }
    EXPECT_EQ(updates, c.updates);
    const auto errors = frames_named(frames, std::string(kError));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->payload["errorCode"], c.code);
    EXPECT_EQ(errors[0]->payload["userFriendlyMessage"], c.message);
    EXPECT_EQ(errors[0]->payload["userFriendlyContext"], "Point Cloud Densification");
    EXPECT_EQ(errors[0]->payload["isFatal"], true);
    EXPECT_EQ(errors[0]->payload["params"], Json::object());
    EXPECT_TRUE(frames_named(frames, std::string(kResult)).empty());
    // A frame with an empty event name is the answer to the call itself, and it must follow the
    // error event.
    ASSERT_EQ(frames.back().event, "");
    EXPECT_EQ(frames.back().payload, Json(nullptr));
  }
}

// Whatever the index build answers, the dense cloud is the result.
TEST_F(DensifyStandInTest, IndexOutcomesStillGiveTheResult) {
  testing::write_stand_in_engine(resources_, Recording());
  struct Case {
    std::string name;
    std::expected<CloudIndexSummary, std::string> built;
  };
  const std::vector<Case> cases = {
      {"built", CloudIndexSummary{3, 7}},
      {"failed", std::unexpected(std::string("disk full"))},
      {"cancelled", std::unexpected(std::string(kCloudIndexCancelled))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls run_densify directly on a recording handle, because the bridge command has no argument
    // through which a test could pass its own index builder.
    auto handle = std::make_shared<common::RecordingAppHandle>();
    handle->SetFolder(common::BaseFolder::kResource, resources_);
    handle->Manage(std::make_shared<app_state::AppState>(common::HardwareInfo{},
                                                         common::HardwareCapability{}));
    fs::path indexed;
    // Notes the cloud it was given, reports once and returns the row's outcome. If the run never
    // called it, the noted path would stay empty and the comparison below would fail.
    const CloudIndexBuilder builder = [&](const fs::path& cloud, const auto&, const auto&,
                                          const CloudIndexProgress& progress) {
      indexed = cloud;
      progress({CloudIndexReport::Kind::kScan, 5, 7, 0});
      return c.built;
    };
    DensifyArgs args;
    args.project_chunk = chunk_;
    run_densify(handle, args, builder);
    EXPECT_EQ(indexed, paths_.dense_recon_ply);
    const auto results = handle->Payloads(std::string(kResult));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Json::parse(results[0])["reconstructionInfo"]["isDenseReconstructed"], true);
    EXPECT_TRUE(handle->Payloads(std::string(kError)).empty());
    // The cancelled row only returns the builder's cancel text; no user cancel is under way, so
    // the job must finish normally.
    EXPECT_TRUE(handle->Payloads("task_cancelled").empty());
    // The engine's stages arrive under the same event name, so this searches for the scan stage
    // instead of comparing the list.
    bool scanned = false;
    for (const std::string& progress : handle->Payloads("densify_point_cloud_progress")) {
      scanned |= Json::parse(progress)["stage"] == "indexScan";
    }
    EXPECT_TRUE(scanned);
  }
}

// A cancel during patch match ends the engine and the job; the stored
// step then resumes there.
TEST_F(DensifyStandInTest, CancelDuringPatchMatchResumesThere) {
  StandInEngine engine = Recording();
  // The engine has to hang after its progress record: that record triggers the cancel, and the
  // hang keeps the run alive until the cancel reaches it.
  engine.hang_when = "patch_match_stereo";
  testing::write_stand_in_engine(resources_, engine);
  const std::vector<BridgeFrame> frames =
      Call(chunk_, "normal", "pixel",
           testing::cancel_at_stage("densify_point_cloud_progress", "patchMatchPhotometric"));
  EXPECT_TRUE(frames_named(frames, std::string(kError)).empty());
  EXPECT_TRUE(frames_named(frames, std::string(kResult)).empty());
  const auto cancelled = frames_named(frames, "task_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]->payload["jobKind"], "densify");
  EXPECT_EQ(cancelled[0]->payload["chunkId"], chunk_.chunk_id.ToString());
  // The job's own label, which differs from the "Point Cloud Densification" used in error records.
  EXPECT_EQ(cancelled[0]->payload["userFriendlyContext"], "Dense Reconstruction");
  EXPECT_EQ(frames.back().payload, Json(nullptr));
  EXPECT_FALSE(process::is_any_job_running());
  // Shows that an engine really started; without it the next check would also pass if no process
  // had ever run.
  ASSERT_TRUE(fs::exists(resources_ / "engine.pid"));
  EXPECT_FALSE(testing::hung_engine_runs(resources_));
  const auto updates = frames_named(frames, std::string(kUpdate));
  ASSERT_FALSE(updates.empty());
  // The last update is all that the resumed call receives, as it would be from the front end's
  // record.
  const Json stored = updates.back()->payload;
  EXPECT_EQ(stored["densifyWorkflowStep"], "patchMatch");

  // Replaces the hanging engine, so the second call can run to its end and its list holds only the
  // resumed runs.
  testing::write_stand_in_engine(resources_, Recording());
  const std::vector<BridgeFrame> resumed = Call(stored);
  EXPECT_EQ(Subcommands(resources_),
            (std::vector<std::string>{"patch_match_stereo", "stereo_fuser"}));
  EXPECT_EQ(frames_named(resumed, std::string(kResult)).size(), 1u);
}

}  // namespace
}  // namespace corvane::densify
