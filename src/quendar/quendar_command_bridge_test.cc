// "quendar_sparse_reconstruction_command" as the front end sees it: through
// the real bridge and dispatcher, with the real engine on the CPU device
// (or, for the failure cases, a stand-in engine in a scratch copy of
// corvane's resources).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/engine_path.h"
#include "src/common/frontend_error_message.h"
#include "src/process/process_registry.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/quendar/quendar_command.h"
#include "src/testing/bridge_call.h"
#include "src/testing/chunk_fixture.h"
#include "src/testing/stand_in_engine.h"

namespace corvane::quendar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

using testing::BridgeFrame;
using Frame = BridgeFrame;

// corvane's own resource folder (the engine and the tree beside it).
fs::path CorvaneResources() { return fs::path(CORVANE_PATH).parent_path(); }

// A scratch copy of the resources: the engine (`engine_script`, when
// given, is a shell script that stands in for it and may run the real one
// as "$REAL") and the vocabulary tree unless `with_tree` is false.
void MakeResources(const fs::path& folder, bool with_engine, bool with_tree,
                   const std::string& engine_script = "") {
  // The engine's relative path is the same in both folders, so a scratch copy differs from the
  // real resources just in the parts a test replaces or leaves out.
  const fs::path engine = folder / common::kEngineRelativePath;
  const fs::path real = CorvaneResources() / common::kEngineRelativePath;
  // With `with_engine` false nothing is put at the engine's path, which is the state the
  // "no_engine" case needs.
  if (with_engine) {
    fs::create_directories(engine.parent_path());
    if (engine_script.empty()) {
      // A relative link target would be resolved against the link's own folder, so the target is
      // made absolute first. fs::canonical throws when the real engine is missing, which ends the
      // test here rather than later with a misleading error code.
      fs::create_symlink(fs::canonical(real), engine);
    } else {
      testing::StandInEngine stand_in;
      stand_in.body = engine_script;
      stand_in.real = fs::canonical(real);
      testing::write_stand_in_engine(folder, stand_in);
    }
  }
  if (with_tree) {
    const fs::path tree = folder / kVocabTreeRelativePath;
    fs::create_directories(tree.parent_path());
    // Both copy_file and create_symlink throw when the target exists, so one folder can be filled
    // once. Tests with several cases therefore build a resource folder per case.
    fs::copy_file(CorvaneResources() / kVocabTreeRelativePath, tree);
  }
}

// Shared base of the bridge tests. Run sends one command and returns its frames, and Names and
// Named pick from them. The pointers Named returns point into the vector passed to it, so that
// vector has to outlive them.
class SparseBridgeTest : public ::testing::Test {
 protected:
  // As start-up does: error records wait while a user's cancel is under way.
  void SetUp() override { common::set_cancel_in_progress_source(&process::cancel_in_progress); }

  // Runs the command on `chunk` and collects every frame up to its answer.
  // `on_frame` may answer a call text to send (the cancel).
  std::vector<Frame> Run(const fs::path& resources, const common::ProjectChunk& chunk,
                         const std::function<std::string(const Frame&)>& on_frame = {}) {
    // Going through the chunk's own JSON text gives this overload the same input form as the one
    // below, so a chunk built in the test and one taken from a frame follow the same path.
    return Run(resources, Json::parse(chunk.to_json().value()), on_frame);
  }
  // The same with the chunk as the front end stores it.
  std::vector<Frame> Run(const fs::path& resources, const Json& chunk,
                         const std::function<std::string(const Frame&)>& on_frame = {}) {
    testing::BridgeCall call;
    call.command = "quendar_sparse_reconstruction_command";
    call.args = {{"projectChunk", chunk}, {"useMultiGpu", false}};
    call.resources = resources;
    // A callback that has nothing to send returns an empty string; the cancel tests rely on this
    // for each frame they let pass.
    call.on_frame = on_frame;
    return testing::run_bridge_call(call);
  }

  static std::vector<std::string> Names(const std::vector<Frame>& frames) {
    return testing::frame_names(frames);
  }
  static std::vector<const Frame*> Named(const std::vector<Frame>& frames,
                                         const std::string& name) {
    return testing::frames_named(frames, name);
  }

  // googletest builds a new fixture object for each TEST_F, so this member is constructed again
  // per test. Within one test the sub-folder names have to differ, as with "chunk" and
  // "model_chunk".
  testutil::ScratchDir scratch_{"sparse_bridge"};
};

// The whole road on twelve rendered views.
TEST_F(SparseBridgeTest, TwelveRenderedViewsGiveAFinishedChunk) {
  const fs::path folder = scratch_.Path("chunk");
  const testing::ChunkFixture fixture = testing::write_chunk_fixture(folder, {});
  log::Capture capture;
  const std::vector<Frame> frames = Run(CorvaneResources(), fixture.chunk);

  // The started event, then extraction, matching and mapping in order.
  std::vector<std::string> order;
  // The number of progress frames is not fixed, so runs of equal names are folded into one: A, B,
  // B, B, C becomes A, B, C. Folding would also hide a doubled step update, which is why the
  // updates are counted separately below.
  for (const std::string& name : Names(frames)) {
    if (order.empty() || order.back() != name) order.push_back(name);
  }
  // The empty name at the end is the answer to the call, which carries no event name. This has to
  // be an ASSERT: the lines below call front() and back(), which need at least one frame.
  ASSERT_EQ(order, (std::vector<std::string>{
                       "quendar_sparse_reconstruction_started",
                       "quendar_sparse_reconstruction_step_update",
                       "quendar_feature_extraction_progress",
                       "quendar_sparse_reconstruction_step_update",
                       "quendar_matching_progress",
                       "quendar_sparse_reconstruction_step_update",
                       "quendar_sparse_reconstruction_progress",
                       "quendar_sparse_reconstruction_command_result",
                       ""}))
      << capture.Messages(log::Level::kError).size();
  EXPECT_EQ(frames.front().payload, Json(nullptr));
  EXPECT_EQ(frames.back().payload, Json(nullptr));

  const auto updates = Named(frames, "quendar_sparse_reconstruction_step_update");
  ASSERT_EQ(updates.size(), 3u);
  const std::vector<std::string> steps = {"featureExtraction", "featureMatching", "reconstruction"};
  // Each update names the step about to run, and the chunk in it still counts as not
  // reconstructed; that flag turns true in the result alone.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(updates[i]->payload["reconstructionWorkflowStep"], steps[i]);
    EXPECT_EQ(updates[i]->payload["reconstructionInfo"]["isReconstructed"], false);
  }
  const auto extraction = Named(frames, "quendar_feature_extraction_progress");
  // The last progress frame has to report the full count, 12 of 12. The order check above has
  // shown that at least one such frame exists, so back() is valid.
  EXPECT_EQ(extraction.back()->payload["current_image"], 12);
  EXPECT_EQ(extraction.back()->payload["total_images"], 12);
  for (const Frame* matching : Named(frames, "quendar_matching_progress")) {
    EXPECT_EQ(matching->payload["matching_type"], "exhaustive");
  }

  const auto results = Named(frames, "quendar_sparse_reconstruction_command_result");
  ASSERT_EQ(results.size(), 1u);
  // The result event wraps the finished chunk in an array of one element, so the chunk is read
  // from index 0 here and in the other tests.
  ASSERT_TRUE(results[0]->payload.is_array());
  ASSERT_EQ(results[0]->payload.size(), 1u);
  const Json& chunk = results[0]->payload[0];
  const Json& info = chunk["reconstructionInfo"];
  EXPECT_EQ(chunk["reconstructionWorkflowStep"], "finished");
  EXPECT_EQ(info["isReconstructed"], true);
  EXPECT_EQ(info["visualOdometryImagePoseList"].size(), 12u);
  EXPECT_EQ(info["reconstructionStatistics"]["numRegisteredImages"], 12);
  EXPECT_LT(info["reconstructionStatistics"]["meanReprojectionError"].get<double>(), 1.0);
  EXPECT_EQ(info["densifyImageUndistortionQuality"], "high");
  const fs::path ply = folder / "recon" / "sparse_recon.ply";
  EXPECT_EQ(info["sparseReconstructionPlyFilePath"], ply.string());
  // "element vertex" belongs to the header of a PLY file with points, so an empty or cut-off file
  // does not pass.
  EXPECT_THAT(testutil::ReadFile(ply), HasSubstr("element vertex"));
  // The temporary folders next to the model must be gone once the run has finished.
  EXPECT_FALSE(fs::exists(folder / "recon" / "temp_bb"));
  EXPECT_FALSE(fs::exists(folder / "recon" / "temp_filter"));

  // The camera centres against the truth, after a similarity.
  std::vector<std::array<double, 3>> model, truth;
  // The two lists are parallel: model[i] and truth[i] must belong to the same view. Pairing by
  // image name makes the test independent of the order in which the poses are listed, and pushing
  // to both at once keeps the lists equally long.
  for (const Json& pose : info["visualOdometryImagePoseList"]) {
    for (const auto& [name, centre] : testing::read_true_centres(folder)) {
      if (name == pose["imageName"]) {
        model.push_back(pose["cameraCenter"].get<std::array<double, 3>>());
        truth.push_back(centre);
      }
    }
  }
  // Images alone do not fix the scale, position or orientation of a reconstruction, so raw
  // coordinates cannot be compared. The error is a share of the camera spread, and 0.01 allows one
  // percent of it.
  const double error = testing::largest_centre_error(model, truth);
  std::printf("twelve views: largest camera-centre error %.5f of the camera spread\n", error);
  EXPECT_LT(error, 0.01);
}

// The stand-in engine's own part: the real database creator, and the
// mapper as each case says.
constexpr std::string_view kRecordingEngine =
    "case \"$1\" in\n"
    "  database_creator) exec \"$REAL\" \"$@\" ;;\n"
    "  dorvik_mapper) MAPPER ;;\n"
    "esac\n"
    "exit 0\n";

// Puts `mapper` in place of the six letters MAPPER. The search is case-sensitive, so the
// "dorvik_mapper" label before it is not hit. "exit 0" gives the line "dorvik_mapper) exit 0 ;;",
// while subcommands without a label of their own reach the final "exit 0" and succeed without
// doing anything.
std::string EngineWithMapper(std::string_view mapper) {
  std::string script(kRecordingEngine);
  script.replace(script.find("MAPPER"), 6, mapper);
  return script;
}

// Lists the engine calls by their first word, in recorded order. A call without arguments has no
// space; find then gives npos and substr returns the whole text.
std::vector<std::string> Subcommands(const fs::path& resources) {
  std::vector<std::string> names;
  for (const std::string& call : testing::read_engine_calls(resources)) names.push_back(call.substr(0, call.find(' ')));
  return names;
}

// The resume points: which steps run, which updates go out, which earlier
// durations stay. The stand-in mapper writes nothing, so each run ends in
// the no-model error after its last update.
TEST_F(SparseBridgeTest, ResumeSkipsTheStepsThatFinished) {
  const fs::path folder = scratch_.Path("chunk");
  testing::ChunkFixtureOptions options;
  options.images = false;
  testing::ChunkFixture fixture = testing::write_chunk_fixture(folder, options);
  // Both values are exact in binary (12.5 is 25/2, 7.25 is 29/4), so they survive the trip through
  // JSON unchanged and can be compared with EXPECT_EQ.
  fixture.chunk.reconstruction_info.reconstruction_step_timings.feature_extraction_seconds = 12.5;
  fixture.chunk.reconstruction_info.reconstruction_step_timings.feature_matching_seconds = 7.25;
  // `step` is the step stored in the chunk; `updates` and `engine` are the step updates and engine
  // subcommands expected from it, in order.
  struct Case {
    common::ReconstructionWorkflowStep step;
    std::vector<std::string> updates;
    std::vector<std::string> engine;
  };
  using Step = common::ReconstructionWorkflowStep;
  // A stored step is the one to run next: the steps before it are skipped and it runs itself. A
  // chunk stored as finished has nothing left to resume and goes through all three steps again,
  // starting with a new database.
  const std::vector<Case> cases = {
      {Step::kFeatureMatching,
       {"featureMatching", "reconstruction"},
       {"exhaustive_matcher", "database_cleaner", "dorvik_mapper"}},
      {Step::kReconstruction, {"reconstruction"}, {"dorvik_mapper"}},
      {Step::kFinished,
       {"featureExtraction", "featureMatching", "reconstruction"},
       {"database_creator", "feature_extractor", "exhaustive_matcher", "database_cleaner",
        "dorvik_mapper"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(common::enum_name(c.step));
    // A resource folder per case keeps the recorded engine calls apart, so Subcommands sees the
    // calls of this case alone.
    const fs::path resources = scratch_.Path(std::string("resources_") +
                                             std::string(common::enum_name(c.step)));
    MakeResources(resources, true, true, EngineWithMapper("exit 0"));
    fixture.chunk.reconstruction_workflow_step = c.step;
    const std::vector<Frame> frames = Run(resources, fixture.chunk);
    std::vector<std::string> updates;
    for (const Frame* update : Named(frames, "quendar_sparse_reconstruction_step_update")) {
      updates.push_back(update->payload["reconstructionWorkflowStep"]);
      const Json& timings = update->payload["reconstructionInfo"]["reconstructionStepTimings"];
      // A finished chunk runs extraction again, so its old duration is not expected to stay. In
      // the other two cases extraction is skipped and 12.5 must still be in each update.
      if (c.step != Step::kFinished) {
        EXPECT_EQ(timings["featureExtractionSeconds"], 12.5);
      }
      // The matching duration must stay just where matching is skipped too, which is the case that
      // resumes at the reconstruction step.
      if (c.step == Step::kReconstruction) {
        EXPECT_EQ(timings["featureMatchingSeconds"], 7.25);
      }
    }
    EXPECT_EQ(updates, c.updates);
    EXPECT_EQ(Subcommands(resources), c.engine);
    const auto errors = Named(frames, "quendar_sparse_reconstruction_command_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->payload["errorCode"], "244RC");
  }
}

// A stand-in engine that keeps a copy of every pose prior file it is handed
// (RESOURCES/<subcommand>.priors), runs the real database creator, and
// whose mapper copies the model in RESOURCES/model into its output folder.
constexpr std::string_view kPriorKeepingEngine =
    "prev=\n"
    "for a in \"$@\"; do\n"
    "  [ \"$prev\" = --ref_images_path ] && cp \"$a\" \"$DIR/$1.priors\"\n"
    "  prev=$a\n"
    "done\n"
    "case \"$1\" in\n"
    "  database_creator) exec \"$REAL\" \"$@\" ;;\n"
    "  dorvik_mapper) cp -R \"$DIR/model/.\" \"$OUT/\" ;;\n"
    "esac\n";

// The call of `subcommand` among the recorded ones, or "".
std::string CallOf(const fs::path& resources, const std::string& subcommand) {
  // The calls are searched in recorded order, so the first of several runs of a subcommand is
  // returned. The whole first word is compared, so a subcommand that merely begins with the same
  // letters does not match.
  for (const std::string& call : testing::read_engine_calls(resources)) {
    if (call.substr(0, call.find(' ')) == subcommand) return call;
  }
  return {};
}

// Turns the PINHOLE cameras (fx fy cx cy) of a binary model into the
// SIMPLE_RADIAL cameras (f cx cy k) the mapper writes.
void MakeCamerasSimpleRadial(const fs::path& cameras_bin) {
  // The file is patched in memory and written back whole. It starts with a 64-bit camera count,
  // followed by the camera records without gaps.
  std::string bytes = testutil::ReadFile(cameras_bin);
  std::uint64_t count = 0;
  ASSERT_GE(bytes.size(), sizeof count);
  std::memcpy(&count, bytes.data(), sizeof count);
  std::size_t at = sizeof count;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::int32_t model = 0;
    // A record has 24 bytes before its parameters, with the model number 4 bytes in, and then four
    // doubles, 56 bytes in all: the first record starts at byte 8, the second at 64. A failed
    // ASSERT leaves this helper alone; the calling test carries on.
    ASSERT_GE(bytes.size(), at + 24 + 4 * sizeof(double));
    // The records are packed, so a value need not lie at an aligned address; memcpy reads and
    // writes it without a misaligned access.
    std::memcpy(&model, bytes.data() + at + 4, sizeof model);
    ASSERT_EQ(model, 1);  // PINHOLE
    model = 2;            // SIMPLE_RADIAL
    std::memcpy(bytes.data() + at + 4, &model, sizeof model);
    double params[4];
    std::memcpy(params, bytes.data() + at + 24, sizeof params);
    // fx becomes f, fy is dropped and the distortion k is 0, so the camera stays the same where fx
    // equals fy: 800, 800, 320, 240 becomes 800, 320, 240, 0. Both models have four parameters, so
    // the record keeps its length and nothing after it moves.
    const double radial[4] = {params[0], params[2], params[3], 0.0};
    std::memcpy(bytes.data() + at + 24, radial, sizeof radial);
    at += 24 + sizeof params;
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before an engine can read it.
  std::ofstream(cameras_bin, std::ios::binary | std::ios::trunc) << bytes;
}

// The true model of the fixture's scene in RESOURCES/model, for the
// stand-in mapper to hand back (`scratch` holds the chunk it comes from).
void AddMapperModel(const fs::path& resources, const fs::path& scratch) {
  testing::ChunkFixtureOptions with_model;
  with_model.images = false;
  with_model.model = true;
  // `scratch` has to be another folder than the chunk under test; otherwise that chunk would have
  // a model before its mapper ran.
  testing::write_chunk_fixture(scratch, with_model);
  // fs::copy makes the "model" folder but not its parent, so the resource folder has to be set up
  // before this is called.
  fs::copy(scratch / "recon" / "sparse", resources / "model", fs::copy_options::recursive);
  MakeCamerasSimpleRadial(resources / "model" / "cameras.bin");
}

// A chunk whose images all carry GPS positions: matching runs the spatial
// matcher with the pose prior file, one line per image, and the mapper is
// handed the same file; the run ends with a finished chunk.
TEST_F(SparseBridgeTest, GpsChunkRunsTheSpatialMatcherWithThePosePriors) {
  const fs::path folder = scratch_.Path("chunk");
  testing::ChunkFixtureOptions options;
  options.images = false;
  // The GPS positions are what sets this run apart: the same fixture without them goes to the
  // exhaustive matcher in the tests around it.
  options.gps = true;
  const testing::ChunkFixture fixture = testing::write_chunk_fixture(folder, options);
  const fs::path resources = scratch_.Path("resources");
  MakeResources(resources, true, true, std::string(kPriorKeepingEngine));
  AddMapperModel(resources, scratch_.Path("model_chunk"));

  const std::vector<Frame> frames = Run(resources, fixture.chunk);
  EXPECT_TRUE(Named(frames, "quendar_sparse_reconstruction_command_error").empty());
  const auto results = Named(frames, "quendar_sparse_reconstruction_command_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->payload[0]["reconstructionWorkflowStep"], "finished");
  EXPECT_EQ(results[0]->payload[0]["reconstructionInfo"]["visualOdometryImagePoseList"].size(),
            fixture.chunk.image_extracted_information_list.size());
  EXPECT_EQ(frames.back().payload, Json(nullptr));

  std::vector<std::string> subcommands = Subcommands(resources);
  // The engine is called again after the mapper, and those calls are not compared here. Taking the
  // minimum matters because resize(5) would pad a shorter list with empty names; a run that
  // stopped after three calls keeps three and shows them in the failure message.
  subcommands.resize(std::min<std::size_t>(subcommands.size(), 5));
  EXPECT_EQ(subcommands, (std::vector<std::string>{"database_creator", "feature_extractor",
                                                   "spatial_matcher", "database_cleaner",
                                                   "dorvik_mapper"}));

  // The matcher's arguments in order (no GPU in the test's capability).
  const fs::path sparse = folder / "recon" / "sparse";
  const fs::path priors = sparse / "pose_prior_information.txt";
  const std::string database = (folder / "recon" / "database.db").string();
  // The whole call is compared as one string, so a changed value, a missing option or a different
  // order each fail the test.
  const std::vector<std::string> matcher_args = {
      "spatial_matcher",
      "--SiftMatching.max_num_matches", "1500",
      "--SiftMatching.use_multi_gpu", "0",
      "--SiftMatching.max_ratio", "0.85",
      "--SiftMatching.max_distance", "0.7",
      "--SiftMatching.cross_check", "1",
      "--SiftMatching.guided_matching", "1",
      "--TwoViewGeometry.min_num_inliers", "20",
      "--TwoViewGeometry.multiple_models", "0",
      "--TwoViewGeometry.compute_relative_pose", "0",
      "--TwoViewGeometry.max_error", "6.0",
      "--TwoViewGeometry.confidence", "0.99",
      "--TwoViewGeometry.max_num_trials", "10000",
      "--TwoViewGeometry.min_inlier_ratio", "0.25",
      "--SpatialMatching.is_gps", "1",
      "--SpatialMatching.ignore_z", "1",
      "--SpatialMatching.max_num_neighbors", "50",
      "--SpatialMatching.max_distance", "120",
      "--ref_images_path", priors.string(),
      "--database_path", database};
  std::string expected_call;
  // The arguments are joined by single spaces, as in the recorded calls. The first one gets no
  // space before it, so the text starts with the subcommand.
  for (const std::string& arg : matcher_args) {
    expected_call += (expected_call.empty() ? "" : " ") + arg;
  }
  // A matcher that was not run gives "" from CallOf, which fails here as a plain mismatch.
  EXPECT_EQ(CallOf(resources, "spatial_matcher"), expected_call);
  EXPECT_EQ(testing::option_value(CallOf(resources, "dorvik_mapper"), "--ref_images_path"),
            priors.string());

  // The file as each engine run saw it: the header, then one line per image
  // with its GPS position and the default sigmas.
  std::string expected_file =
      "# Pose prior file for quendar dorvik_mapper\n"
      "# Format: IMAGE_NAME X Y Z DX DY DZ\n"
      "# Coordinates in WGS84 (lat, lon, alt) with 1-sigma std in meters\n"
      "#\n";
  // With an empty image list the loop below would add nothing, and a file holding just the header
  // would pass.
  ASSERT_FALSE(fixture.chunk.image_extracted_information_list.empty());
  for (const common::ImageExtractedInformation& image :
       fixture.chunk.image_extracted_information_list) {
    char line[256];
    // Positions have nine decimals and sigmas five, so a latitude of 47.5 is expected as
    // "47.500000000". The sigmas are 10 m for the two horizontal axes and 15 m for the height.
    std::snprintf(line, sizeof line, "%s %.9f %.9f %.9f 10.00000 10.00000 15.00000\n",
                  image.image_name.c_str(), image.prior_lat, image.prior_lon, image.prior_alt);
    expected_file += line;
  }
  EXPECT_EQ(testutil::ReadFile(resources / "spatial_matcher.priors"), expected_file);
  EXPECT_EQ(testutil::ReadFile(resources / "dorvik_mapper.priors"), expected_file);
}

// Each failure: one error event with its code, then the null answer.
TEST_F(SparseBridgeTest, FailuresSendOneErrorAndAnswerNull) {
  const fs::path folder = scratch_.Path("chunk");
  testing::ChunkFixtureOptions options;
  options.images = false;
  const testing::ChunkFixture fixture = testing::write_chunk_fixture(folder, options);
  common::ProjectChunk no_cameras = fixture.chunk;
  no_cameras.camera_list.clear();
  // Starting at the reconstruction step makes the mapper the first engine call, so these cases
  // need neither extraction nor matching to succeed.
  common::ProjectChunk mapping_only = fixture.chunk;
  mapping_only.reconstruction_workflow_step = common::ReconstructionWorkflowStep::kReconstruction;
  // `chunk` does not own what it points to; the chunks above have to outlive the list of cases.
  // `before_error` holds the events expected ahead of the error, in order.
  struct Case {
    std::string name;
    const common::ProjectChunk* chunk;
    bool engine;
    bool tree;
    std::string script;
    std::string code;
    std::vector<std::string> before_error;
  };
  const std::string started = "quendar_sparse_reconstruction_started";
  const std::string update = "quendar_sparse_reconstruction_step_update";
  // A missing engine or tree is reported before the started event, so nothing comes ahead of the
  // error. Missing cameras are noticed later, after the first step update. An empty script means
  // the real engine is linked in, or none at all when `engine` is false.
  const std::vector<Case> cases = {
      {"no_cameras", &no_cameras, true, true, "", "191RC", {started, update}},
      {"no_engine", &fixture.chunk, false, true, "", "52RC", {}},
      {"no_tree", &fixture.chunk, true, false, "", "204RC", {}},
      {"mapper_fails", &mapping_only, true, true,
       EngineWithMapper("echo 'mapper: not enough matches' >&2; exit 1"), "231RC",
       {started, update}},
      {"mapper_writes_nothing", &mapping_only, true, true, EngineWithMapper("exit 0"), "244RC",
       {started, update}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path resources = scratch_.Path("resources_" + c.name);
    MakeResources(resources, c.engine, c.tree, c.script);
    // The capture is made anew for each case, so the mapper's message cannot come from an earlier
    // one.
    log::Capture capture;
    const std::vector<Frame> frames = Run(resources, *c.chunk);
    std::vector<std::string> expected = c.before_error;
    expected.push_back("quendar_sparse_reconstruction_command_error");
    expected.push_back("");
    // The names are not folded here, so an extra progress frame or a second error event fails the
    // comparison.
    EXPECT_EQ(Names(frames), expected);
    // size() is unsigned: with fewer than two frames, size() - 2 would wrap round to a huge index.
    ASSERT_GE(frames.size(), 2u);
    const Json& error = frames[frames.size() - 2].payload;
    EXPECT_EQ(error["errorCode"], c.code);
    EXPECT_EQ(error["isFatal"], true);
    EXPECT_EQ(error["userFriendlyContext"], "Sparse Reconstruction");
    EXPECT_EQ(error["contextCode"], "sparseReconstruction");
    EXPECT_EQ(frames.back().payload, Json(nullptr));
    // What the mapper wrote to stderr has to reach the error log, since the code in the event does
    // not tell why the mapper gave up.
    if (c.name == "mapper_fails") {
      EXPECT_TRUE(capture.Contains(log::Level::kError, "mapper: not enough matches"));
    }
  }
}

// A cancel during extraction ends the engine, sends "task_cancelled" and no
// error event.
TEST_F(SparseBridgeTest, CancelDuringExtraction) {
  const fs::path folder = scratch_.Path("chunk");
  const testing::ChunkFixture fixture = testing::write_chunk_fixture(folder, {});
  // The real engine works on the rendered images here, so the cancel meets a process that is busy.
  // It is sent on the report for image 1, with eleven of the twelve still to come.
  const std::vector<Frame> frames = Run(CorvaneResources(), fixture.chunk, [](const Frame& frame) {
    if (frame.event != "quendar_feature_extraction_progress") return std::string();
    if (frame.payload["current_image"] != 1) return std::string();
    return std::string(R"({"id":2,"cmd":"cancel_running_task_command"})");
  });
  EXPECT_TRUE(Named(frames, "quendar_sparse_reconstruction_command_error").empty());
  EXPECT_TRUE(Named(frames, "quendar_sparse_reconstruction_command_result").empty());
  const auto cancelled = Named(frames, "task_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]->payload["jobKind"], "reconstruction");
  // The event names the chunk by its id, so the front end can tell which job has ended.
  EXPECT_EQ(cancelled[0]->payload["chunkId"], fixture.chunk.chunk_id.ToString());
  EXPECT_EQ(cancelled[0]->payload["userFriendlyContext"], "Sparse Reconstruction");
  // The job has to be out of the registry by the time the answer is in.
  EXPECT_FALSE(process::is_any_job_running());
}

// After a cancel during extraction the chunk the front end stored (the
// last step update) runs again from the start and finishes.
TEST_F(SparseBridgeTest, ChunkStoredAfterACancelledExtractionSucceeds) {
  const fs::path folder = scratch_.Path("chunk");
  testing::ChunkFixtureOptions options;
  options.images = false;
  const testing::ChunkFixture fixture = testing::write_chunk_fixture(folder, options);
  const fs::path resources = scratch_.Path("resources");
  MakeResources(resources, false, true);
  testing::StandInEngine hanging;
  hanging.real = fs::canonical(CorvaneResources() / common::kEngineRelativePath);
  hanging.body = std::string(kPriorKeepingEngine);
  // This record makes the extractor report image 1 of 12, and that progress frame is what triggers
  // the cancel below.
  hanging.records = {
      {"feature_extractor", R"({"current_image":1,"total_images":12,"features_per_image":3})"}};
  // The extractor hangs instead of ending, so the cancel cannot arrive after the step is already
  // over.
  hanging.hang_when = "feature_extractor";
  testing::write_stand_in_engine(resources, hanging);
  AddMapperModel(resources, scratch_.Path("model_chunk"));

  const std::vector<Frame> frames = Run(resources, fixture.chunk, [](const Frame& frame) {
    if (frame.event != "quendar_feature_extraction_progress") return std::string();
    return std::string(R"({"id":2,"cmd":"cancel_running_task_command"})");
  });
  EXPECT_TRUE(Named(frames, "quendar_sparse_reconstruction_command_error").empty());
  EXPECT_TRUE(Named(frames, "quendar_sparse_reconstruction_command_result").empty());
  EXPECT_EQ(Named(frames, "task_cancelled").size(), 1u);
  EXPECT_EQ(frames.back().payload, Json(nullptr));
  EXPECT_FALSE(process::is_any_job_running());
  // The pid file shows that the engine was started. Without this check the next line would also
  // pass for an engine that did not run.
  ASSERT_TRUE(fs::exists(resources / "engine.pid"));
  EXPECT_FALSE(testing::hung_engine_runs(resources));
  // Nothing may be started after the cancelled extractor, not even the matcher.
  EXPECT_EQ(Subcommands(resources),
            (std::vector<std::string>{"database_creator", "feature_extractor"}));
  const auto updates = Named(frames, "quendar_sparse_reconstruction_step_update");
  ASSERT_EQ(updates.size(), 1u);
  const Json stored = updates.back()->payload;
  // The stored step is still extraction, so by the resume rule the next run begins there and not
  // at matching.
  EXPECT_EQ(stored["reconstructionWorkflowStep"], "featureExtraction");
  EXPECT_EQ(stored["reconstructionInfo"]["isReconstructed"], false);

  testing::StandInEngine recording = hanging;
  recording.hang_when.clear();
  recording.records.clear();
  testing::write_stand_in_engine(resources, recording);
  // The payload goes back exactly as it was received, and the chunk folder still has whatever the
  // cancelled run left in it.
  const std::vector<Frame> again = Run(resources, stored);
  EXPECT_TRUE(Named(again, "quendar_sparse_reconstruction_command_error").empty());
  EXPECT_TRUE(Named(again, "task_cancelled").empty());
  const auto results = Named(again, "quendar_sparse_reconstruction_command_result");
  ASSERT_EQ(results.size(), 1u);
  const Json& chunk = results[0]->payload[0];
  EXPECT_EQ(chunk["reconstructionWorkflowStep"], "finished");
  EXPECT_EQ(chunk["reconstructionInfo"]["isReconstructed"], true);
  EXPECT_EQ(chunk["reconstructionInfo"]["visualOdometryImagePoseList"].size(),
            fixture.chunk.image_extracted_information_list.size());
  std::vector<std::string> subcommands = Subcommands(resources);
  subcommands.resize(std::min<std::size_t>(subcommands.size(), 5));
  // These are the calls of the second run alone; calls left over from the cancelled run would show
  // as another database_creator in third place. Without GPS positions the matcher is the
  // exhaustive one.
  EXPECT_EQ(subcommands, (std::vector<std::string>{"database_creator", "feature_extractor",
                                                   "exhaustive_matcher", "database_cleaner",
                                                   "dorvik_mapper"}));
  EXPECT_EQ(again.back().payload, Json(nullptr));
}

}  // namespace
}  // namespace corvane::quendar
