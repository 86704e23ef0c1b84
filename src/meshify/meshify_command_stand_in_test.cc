// "meshify_command" through the real bridge and dispatcher with a stand-in
// engine that records its argument lists, prints canned progress records,
// writes one-triangle OBJ files for the texturer and fails or hangs where
// a case says.
#include <set>

#include <gtest/gtest.h>

#include "src/common/chunk_paths.h"
#include "src/common/frontend_error_message.h"
#include "src/common/testing.h"
#include "src/meshify/meshify_command.h"
#include "src/process/process_registry.h"
#include "src/testing/bridge_call.h"
#include "src/testing/chunk_fixture.h"
#include "src/testing/stand_in_engine.h"

namespace corvane::meshify {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using common::MeshifyWorkflowStep;
using testing::BridgeFrame;
using testing::frames_named;
using testing::StandInEngine;

constexpr std::string_view kResult = "meshify_command_result";
constexpr std::string_view kError = "meshify_command_error";
constexpr std::string_view kUpdate = "meshify_step_update";
// The order matters: entry i pairs with ratios[i] in the argument list test, and i + 1 is the
// index the error cases expect, so strong is 1/3, medium 2/3 and light 3/3.
const std::vector<std::string> kLevels = {"strong", "medium", "light"};

// The engine the tests start from: one progress record per subcommand, no failure and no hang. A
// test that needs a fault sets fail_when, empty_obj_when or hang_when on its own copy before
// writing the engine out.
StandInEngine Recording() {
  StandInEngine engine;
  engine.records = {
      {"delaunay_mesher",
       R"({"meshing_stage":1,"current_mesh_image_integration":1,"total_mesh_image_integration":2})"},
      {"mesh_simplifier",
       R"({"simplification_stage":1,"current_simplification_faces":5,"total_simplification_faces":9})"},
      {"mesh_refiner", R"({"refine_scale":0.5,"refine_iter":1,"refine_iters":6})"},
      {"mesh_texturer", R"({"texturing_stage":1,"current_texturing_face":1,"total_texturing_faces":2})"},
  };
  return engine;
}

// A blank goes in front of a word once the text has content, so {"a", "b"} gives "a b" with no
// blank at either end. Expected command lines must have this form to equal the recorded calls.
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// A run as "<subcommand> <last name of its output>".
std::vector<std::string> Runs(const fs::path& resources) {
  std::vector<std::string> runs;
  for (const std::string& call : testing::read_engine_calls(resources)) {
    // The subcommand is the text before the first blank. The texturer's output is a folder, so its
    // runs shorten to "mesh_texturer mesh" or "mesh_texturer strong", while the other runs end in
    // a PLY name.
    runs.push_back(call.substr(0, call.find(' ')) + " " +
                   fs::path(testing::option_value(call, "--output_path")).filename().string());
  }
  return runs;
}

// Keeps the updates in the order they arrived and keeps repeats, so a comparison with a list also
// catches a step announced twice or too early.
std::vector<std::string> Steps(const std::vector<BridgeFrame>& frames) {
  std::vector<std::string> steps;
  for (const BridgeFrame* update : frames_named(frames, std::string(kUpdate))) {
    steps.push_back(update->payload["meshifyWorkflowStep"]);
  }
  return steps;
}

// Gives each test its own scratch folder with a chunk that counts as densely reconstructed, and
// runs the command on it through Call. Tests change copies of chunk_, so the fixture's chunk stays
// as SetUp left it.
class MeshifyStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::set_cancel_in_progress_source(&process::cancel_in_progress);
    testing::ChunkFixtureOptions options;
    options.images = false;
    chunk_ = testing::write_chunk_fixture(scratch_.Path("chunk"), options).chunk;
    // The paths derive from the chunk path that the fixture has just filled in, so this has to
    // follow the write.
    paths_ = common::recon_paths(chunk_.chunk_path);
    fs::create_directories(paths_.dense);
    chunk_.reconstruction_info.is_dense_reconstructed = true;
  }

  // Takes the chunk as JSON so that a payload received from an earlier run can be sent back
  // unchanged. Both flags are plain bools and the refinement flag comes first, so swapped
  // arguments would compile without a warning.
  std::vector<BridgeFrame> Call(const Json& chunk, bool skip_refinement, bool skip_decimation,
                                const std::function<std::string(const BridgeFrame&)>& on_frame = {}) {
    testing::BridgeCall call;
    call.command = "meshify_command";
    call.args = {{"projectChunk", chunk},
                 {"targetAspect", "auto"},
                 {"skipDecimation", skip_decimation},
                 {"skipRefinement", skip_refinement}};
    call.resources = resources_;
    call.on_frame = on_frame;
    return testing::run_bridge_call(call);
  }
  std::vector<BridgeFrame> Call(const common::ProjectChunk& chunk, bool skip_refinement,
                                bool skip_decimation) {
    // The chunk passes through its own serialiser, as the command takes JSON. A chunk that cannot
    // be serialised makes value() throw, which fails the test.
    return Call(Json::parse(chunk.to_json().value()), skip_refinement, skip_decimation);
  }

  // The argument list text that names `path` as the output.
  static std::string Output(const fs::path& path) { return "--output_path " + path.string() + " "; }

  // Members are initialised in the order of declaration, and resources_ is built from scratch_, so
  // scratch_ has to stay first.
  testutil::ScratchDir scratch_{"meshify_stand_in"};
  fs::path resources_ = scratch_.Path("resources");
  common::ProjectChunk chunk_;
  common::ReconPaths paths_;
};

// Every run in order with its whole command line.
TEST_F(MeshifyStandInTest, EveryRunGetsItsWholeArgumentList) {
  testing::write_stand_in_engine(resources_, Recording());
  const std::vector<BridgeFrame> frames = Call(chunk_, false, false);
  const std::string dense = paths_.dense.string();
  const fs::path mesh = paths_.mesh;
  // Takes the flags from the same simplifier_flags the command's own test checks value by value.
  // What this test pins down is the subcommand, the paths, their order and the ratio of each run.
  const auto simplifier = [](const fs::path& in, const fs::path& out, double ratio) {
    std::vector<std::string> command = {"mesh_simplifier", "--input_path", in.string(),
                                        "--output_path", out.string()};
    simplifier_flags(command, ratio);
    return Joined(command);
  };
  const auto texturer = [&dense](const fs::path& in, const fs::path& out) {
    std::vector<std::string> command = {"mesh_texturer", "--workspace_path", dense, "--input_path",
                                        in.string(), "--output_path", out.string()};
    texturer_flags(command);
    return Joined(command);
  };
  // Refinement reads the presimplified mesh and writes a new file, which the second simplification
  // then reads.
  std::vector<std::string> refiner = {"mesh_refiner", "--workspace_path", dense, "--input_path",
                                      (mesh / "mesh_presimplified.ply").string(), "--output_path",
                                      (mesh / "mesh_postrefined.ply").string()};
  refiner_flags(refiner);
  // The file names form a chain: mesh_raw.ply becomes mesh_presimplified.ply, then
  // mesh_postrefined.ply, then mesh_refined.ply. Each run reads what the one before it wrote, and
  // both simplifications around the refiner use the ratio 0.8.
  std::vector<std::string> expected = {
      Joined({"delaunay_mesher", "--input_path", dense, "--output_path",
              (mesh / "mesh_raw.ply").string(), "--input_type", "dense", "--pointcloud_name",
              "dense_recon"}),
      simplifier(mesh / "mesh_raw.ply", mesh / "mesh_presimplified.ply", 0.8),
      Joined(refiner),
      simplifier(mesh / "mesh_postrefined.ply", mesh / "mesh_refined.ply", 0.8),
  };
  // Matched to kLevels by position: strong gets the smallest face ratio, 0.1, and light the
  // largest, 0.5.
  const std::vector<double> ratios = {0.1, 0.3, 0.5};
  for (std::size_t i = 0; i < 3; ++i) {
    // Every level is cut from mesh_refined.ply, not from the level before it. For i = 1 the output
    // is medium/mesh_decimated_medium.ply with ratio 0.3.
    expected.push_back(simplifier(mesh / "mesh_refined.ply",
                                  mesh / kLevels[i] / ("mesh_decimated_" + kLevels[i] + ".ply"),
                                  ratios[i]));
  }
  // Texturing starts after the last level has been decimated, with the full mesh first. The output
  // is a folder here, since the textured files go next to the mesh.
  expected.push_back(texturer(mesh / "mesh_refined.ply", mesh));
  for (const std::string& level : kLevels) {
    expected.push_back(
        texturer(mesh / level / ("mesh_decimated_" + level + ".ply"), mesh / level));
  }
  // Comparing whole vectors fixes the number and order of the runs too: 4 up to the refined mesh,
  // 3 decimations, 1 texturing of the full mesh and 3 of the levels, 11 in all.
  EXPECT_EQ(testing::read_engine_calls(resources_), expected);
  // A set, because stages repeat over the runs. Four canned records give five stages: the
  // simplifier's record is reported as meshPreSimplify or, in a level's run, as meshDecimation.
  std::set<std::string> stages;
  for (const BridgeFrame* progress : frames_named(frames, "meshify_progress")) {
    stages.insert(progress->payload["stage"].get<std::string>());
  }
  EXPECT_EQ(stages, (std::set<std::string>{"delaunayMeshing", "meshPreSimplify", "meshRefine",
                                           "meshDecimation", "textureMapping"}));
  const auto results = frames_named(frames, std::string(kResult));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->payload["reconstructionInfo"]["meshReconstructionPlyFilePath"],
            (mesh / "mesh_refined.ply").string());
  // Binary glTF files start with the four bytes "glTF". The light level is textured last, so its
  // file shows that the OBJ conversion ran through to the end.
  EXPECT_EQ(testutil::ReadFile(mesh / "light" / "mesh.glb").substr(0, 4), "glTF");
}

// Every workflow step on entry with every pair of skip flags: the runs,
// the step updates and the timings the result carries.
TEST_F(MeshifyStandInTest, ResumeRowsRunTheirStepsAndCarryTheirTimings) {
  constexpr double kStored = 100.0;
  // Which steps run; the post-refinement simplification always does, the
  // levels' texturing unless decimation is skipped.
  struct Row {
    MeshifyWorkflowStep step;
    bool delaunay;  // and the optimisation, unless refinement is skipped
    // What the entry step alone allows; the skip flag is applied on top in the loop below.
    bool decimation;
    bool texturing;
  };
  // The first four steps start from the beginning, a finished chunk included, and resuming at the
  // optimisation builds the raw mesh again. The last three keep the raw mesh and drop the work
  // that comes before their step.
  const std::vector<Row> rows = {
      {MeshifyWorkflowStep::kNone, true, true, true},
      {MeshifyWorkflowStep::kDelaunayMeshing, true, true, true},
      {MeshifyWorkflowStep::kMeshOptimization, true, true, true},
      {MeshifyWorkflowStep::kFinished, true, true, true},
      {MeshifyWorkflowStep::kMeshDecimation, false, true, true},
      {MeshifyWorkflowStep::kMeshTexturing, false, false, true},
      {MeshifyWorkflowStep::kMeshDecimatedTexturing, false, false, false},
  };
  for (const Row& row : rows) {
    for (const bool skip_refinement : {false, true}) {
      for (const bool skip_decimation : {false, true}) {
        SCOPED_TRACE(std::string(common::enum_name(row.step)) +
                     (skip_refinement ? " skipRefinement" : "") +
                     (skip_decimation ? " skipDecimation" : ""));
        // The exact comparison of runs needs a record with this round's calls alone, so the engine
        // is written anew for each of the 28 combinations.
        testing::write_stand_in_engine(resources_, Recording());
        common::ProjectChunk chunk = chunk_;
        chunk.meshify_workflow_step = row.step;
        // A reference into the local copy, filled before Call turns that copy into JSON.
        auto& stored = chunk.reconstruction_info.meshify_step_timings;
        stored.delaunay_meshing_seconds = kStored;
        stored.mesh_optimization_seconds = kStored;
        stored.mesh_decimation_seconds = kStored;
        stored.mesh_texturing_seconds = kStored;
        stored.mesh_decimated_texturing_seconds = kStored;
        const std::vector<BridgeFrame> frames = Call(chunk, skip_refinement, skip_decimation);

        // The expectation is built in pipeline order. Entering at kMeshTexturing with both flags
        // off gives five runs (the simplifier to mesh_refined.ply, the texturer for mesh, strong,
        // medium and light) but two steps, meshTexturing and meshDecimatedTexturing.
        std::vector<std::string> runs, steps;
        if (row.delaunay) {
          runs.push_back("delaunay_mesher mesh_raw.ply");
          steps.push_back("delaunayMeshing");
        }
        if (row.delaunay && !skip_refinement) {
          runs.push_back("mesh_simplifier mesh_presimplified.ply");
          runs.push_back("mesh_refiner mesh_postrefined.ply");
          steps.push_back("meshOptimization");
        }
        // This run adds no step of its own, so a late resume repeats it without an update. Without
        // refinement its input is the raw mesh and its output the sibling file.
        runs.push_back(skip_refinement ? "mesh_simplifier " + std::string(kRawSimplifiedName)
                                       : "mesh_simplifier mesh_refined.ply");
        const bool decimation = row.decimation && !skip_decimation;
        if (decimation) {
          for (const std::string& level : kLevels) {
            runs.push_back("mesh_simplifier mesh_decimated_" + level + ".ply");
          }
          steps.push_back("meshDecimation");
        }
        if (row.texturing) {
          runs.push_back("mesh_texturer mesh");
          steps.push_back("meshTexturing");
        }
        // Depends on the flag alone: even the latest entry step textures the levels again.
        if (!skip_decimation) {
          for (const std::string& level : kLevels) runs.push_back("mesh_texturer " + level);
          steps.push_back("meshDecimatedTexturing");
        }
        EXPECT_EQ(Runs(resources_), runs);
        EXPECT_EQ(Steps(frames), steps);

        const auto results = frames_named(frames, std::string(kResult));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(frames_named(frames, std::string(kError)).empty());
        const Json& info = results[0]->payload["reconstructionInfo"];
        EXPECT_EQ(results[0]->payload["meshifyWorkflowStep"], "finished");
        EXPECT_EQ(info["isMeshed"], true);
        // Follows the flag and not the decimation runs: a resume at texturing decimates nothing
        // and still reports true.
        EXPECT_EQ(info["isDecimated"], !skip_decimation);
        const Json& timings = info["meshifyStepTimings"];
        // A step that ran sets its time afresh; one that did not keeps the
        // stored time. The optimisation total starts at the stored one
        // only on a late resume.
        const auto kept = [&](const char* key) { return timings[key].get<double>() == kStored; };
        EXPECT_EQ(kept("delaunayMeshingSeconds"), !row.delaunay);
        EXPECT_EQ(kept("meshDecimationSeconds"), !decimation);
        EXPECT_EQ(kept("meshTexturingSeconds"), !row.texturing);
        EXPECT_EQ(kept("meshDecimatedTexturingSeconds"), skip_decimation);
        const double optimisation = timings["meshOptimizationSeconds"].get<double>();
        // The last simplification counts as optimisation and runs in every row. A late resume
        // therefore adds to the stored 100 seconds, while an early row starts from zero and stays
        // well below it.
        EXPECT_EQ(optimisation >= kStored, !row.delaunay);
        // Leaves 60 seconds for the runs themselves; a stored time added twice would give 200 and
        // fail.
        EXPECT_LT(optimisation, kStored + 60.0);
      }
    }
  }
}

// Each failing step: its code, message and params, one error event, the
// null answer.
TEST_F(MeshifyStandInTest, FailingStepsSendTheirCode) {
  const fs::path mesh = paths_.mesh;
  // One fault per case. fail_when and empty_obj_when hold text to find in an argument list, and an
  // empty string leaves that fault out.
  struct Case {
    std::string name;
    std::string fail_when, empty_obj_when;
    bool block_medium_folder;
    std::string code, message;
    int index;  // 0: no params
  };
  // Listed in pipeline order. For a level the expected index counts from 1, so a fault at medium
  // gives "2/3" in the message and 2 in the params.
  const std::vector<Case> cases = {
      {"delaunay", Output(mesh / "mesh_raw.ply"), "", false, "100ME",
       "Building the 3D surface failed. The computer may have run out of memory, or the dense "
       "point cloud may be damaged. Running densification again may help.",
       0},
      {"presimplification", Output(mesh / "mesh_presimplified.ply"), "", false, "150ME",
       "Smoothing the mesh failed. The computer may have run out of memory.", 0},
      {"refinement", Output(mesh / "mesh_postrefined.ply"), "", false, "160ME",
       "Refining the surface detail failed. The graphics card may not have enough memory, or "
       "some of the prepared photos may be missing. Running densification again may help.",
       0},
      {"postsimplification", Output(mesh / "mesh_refined.ply"), "", false, "170ME",
       "Smoothing the refined mesh failed. The computer may have run out of memory.", 0},
      {"level_folder", "", "", true, "290ME",
       "The folder for lighter mesh version 2/3 could not be created. Please check that there is "
       "enough free disk space and that the project folder is not read-only.",
       2},
      {"decimation", Output(mesh / "medium" / "mesh_decimated_medium.ply"), "", false, "300ME",
       "Creating lighter mesh version 2/3 failed. The computer may have run out of memory.", 2},
      {"texturing", Output(mesh), "", false, "200ME",
       "Applying the photo textures failed. The computer may have run out of memory, or some of "
       "the prepared photos may be missing. Running densification again may help.",
       0},
      {"glb", "", Output(mesh), false, "210ME", "The textured mesh could not be saved.", 0},
      {"level_texturing", Output(mesh / "strong"), "", false, "400ME",
       "Applying the photo textures to lighter mesh version 1/3 failed. The computer may have "
       "run out of memory, or some of the prepared photos may be missing.",
       1},
      {"level_glb", "", Output(mesh / "light"), false, "410ME",
       "Lighter mesh version 3/3 could not be saved.", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind. The plain file that blocks the medium folder would
    // otherwise also stop the decimation case that follows it.
    fs::remove_all(mesh);
    if (c.block_medium_folder) {
      fs::create_directories(mesh);
      // A plain file with the folder's name makes creating the folder fail whatever the user's
      // permissions are.
      testutil::WriteFile(mesh / "medium", "in the way");
    }
    StandInEngine engine = Recording();
    // The text from Output ends in a blank, so the pattern for the mesh folder matches the full
    // mesh's texturing but not that of mesh/strong, where a slash follows.
    engine.fail_when = c.fail_when;
    engine.empty_obj_when = c.empty_obj_when;
    testing::write_stand_in_engine(resources_, engine);
    const std::vector<BridgeFrame> frames = Call(chunk_, false, false);
    const auto errors = frames_named(frames, std::string(kError));
    ASSERT_EQ(errors.size(), 1u);
    const Json& error = errors[0]->payload;
    EXPECT_EQ(error["errorCode"], c.code);
    EXPECT_EQ(error["userFriendlyMessage"], c.message);
    EXPECT_EQ(error["userFriendlyContext"], "Mesh Generation");
    EXPECT_EQ(error["isFatal"], true);
    // Errors outside the levels carry an empty object, not null. Level errors carry the index and
    // the total of 3.
    const Json params =
        c.index == 0 ? Json::object() : Json({{"index", double(c.index)}, {"total", 3.0}});
    EXPECT_EQ(error["params"], params);
    EXPECT_TRUE(frames_named(frames, std::string(kResult)).empty());
    // The command's own answer is the last frame and has no event name. It is null on failure, and
    // the error itself travels in the event.
    ASSERT_EQ(frames.back().event, "");
    EXPECT_EQ(frames.back().payload, Json(nullptr));
  }
}

// Without refinement the simplification of the raw mesh writes a sibling
// that replaces it only after success: no run reads and writes one file,
// and a failure leaves the raw mesh as it was and no sibling.
TEST_F(MeshifyStandInTest, RawMeshIsReplacedOnlyAfterItsSimplificationSucceeded) {
  const fs::path raw = paths_.mesh / "mesh_raw.ply";
  const fs::path sibling = paths_.mesh / kRawSimplifiedName;
  struct Case {
    std::string name;
    MeshifyWorkflowStep step;
    bool fails;
    std::string raw_after;
  };
  // In "fresh" the simplified sibling has replaced the mesher's output. In "fresh_failing" the
  // mesher's output remains. In "resumed_failing" the mesher does not run, so the text written
  // before the call survives.
  const std::vector<Case> cases = {
      {"fresh", MeshifyWorkflowStep::kNone, false, "mesh_simplifier\n"},
      {"fresh_failing", MeshifyWorkflowStep::kNone, true, "delaunay_mesher\n"},
      {"resumed_failing", MeshifyWorkflowStep::kMeshTexturing, true, "earlier raw mesh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(paths_.mesh);
    // Written again for each case, because the case before may have replaced it.
    testutil::WriteFile(raw, "earlier raw mesh");
    StandInEngine engine = Recording();
    if (c.fails) engine.fail_when = Output(sibling);
    testing::write_stand_in_engine(resources_, engine);
    common::ProjectChunk chunk = chunk_;
    chunk.meshify_workflow_step = c.step;
    // Skipping refinement selects the path under test; skipping decimation leaves out the level
    // runs, which do not matter here.
    const std::vector<BridgeFrame> frames = Call(chunk, true, true);
    for (const std::string& call : testing::read_engine_calls(resources_)) {
      EXPECT_NE(testing::option_value(call, "--input_path"),
                testing::option_value(call, "--output_path"))
          << call;
    }
    EXPECT_EQ(testutil::ReadFile(raw), c.raw_after);
    EXPECT_FALSE(fs::exists(sibling));
    const auto errors = frames_named(frames, std::string(kError));
    EXPECT_EQ(errors.size(), c.fails ? 1u : 0u);
    // EXPECT_EQ does not end the test, so the emptiness check keeps errors[0] from reading past an
    // empty list.
    if (c.fails && !errors.empty()) {
      EXPECT_EQ(errors[0]->payload["errorCode"], "170ME");
    }
    EXPECT_EQ(frames_named(frames, std::string(kResult)).size(), c.fails ? 0u : 1u);
  }
}

// A cancel during texturing ends the engine and the job; the stored step
// then resumes there.
TEST_F(MeshifyStandInTest, CancelDuringTexturingResumesThere) {
  StandInEngine engine = Recording();
  // The texturer has to print its progress record before it hangs, as that record triggers the
  // cancel below.
  engine.hang_when = "mesh_texturer";
  testing::write_stand_in_engine(resources_, engine);
  const std::vector<BridgeFrame> frames =
      Call(Json::parse(chunk_.to_json().value()), true, false,
           testing::cancel_at_stage("meshify_progress", "textureMapping"));
  EXPECT_TRUE(frames_named(frames, std::string(kError)).empty());
  EXPECT_TRUE(frames_named(frames, std::string(kResult)).empty());
  const auto cancelled = frames_named(frames, "task_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]->payload["jobKind"], "meshify");
  EXPECT_EQ(cancelled[0]->payload["chunkId"], chunk_.chunk_id.ToString());
  EXPECT_EQ(cancelled[0]->payload["userFriendlyContext"], "Mesh Generation");
  EXPECT_EQ(frames.back().payload, Json(nullptr));
  EXPECT_FALSE(process::is_any_job_running());
  // Proves that the engine did start; without it the next check would also pass when nothing had
  // run.
  ASSERT_TRUE(fs::exists(resources_ / "engine.pid"));
  EXPECT_FALSE(testing::hung_engine_runs(resources_));
  const auto updates = frames_named(frames, std::string(kUpdate));
  ASSERT_FALSE(updates.empty());
  // A copy of the last step update, the state a client would have stored at the moment of the
  // cancel.
  const Json stored = updates.back()->payload;
  EXPECT_EQ(stored["meshifyWorkflowStep"], "meshTexturing");

  // Replaces the hanging engine with one that finishes, and the comparison below counts the
  // resumed runs alone.
  testing::write_stand_in_engine(resources_, Recording());
  const std::vector<BridgeFrame> resumed = Call(stored, true, false);
  // The mesher and the decimations do not run again. The raw mesh is simplified once more, since
  // that run belongs to every resume.
  EXPECT_EQ(Runs(resources_),
            (std::vector<std::string>{"mesh_simplifier " + std::string(kRawSimplifiedName),
                                      "mesh_texturer mesh", "mesh_texturer strong",
                                      "mesh_texturer medium", "mesh_texturer light"}));
  EXPECT_EQ(frames_named(resumed, std::string(kResult)).size(), 1u);
}

}  // namespace
}  // namespace corvane::meshify
