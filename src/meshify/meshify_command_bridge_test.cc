// Densification and then meshing of a rendered chunk as the front end sees
// them: through the real bridge and dispatcher, with the real engine on the
// CPU device.
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/common/frontend_error_message.h"
#include "src/common/log.h"
#include "src/meshify/meshify_command.h"
#include "src/common/testing.h"
#include "src/process/process_registry.h"
#include "src/testing/bridge_call.h"
#include "src/testing/chunk_fixture.h"

namespace corvane::meshify {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using testing::BridgeFrame;
using testing::frame_names;
using testing::frames_named;

// Takes the directory that holds the file named by the compile-time macro CORVANE_PATH, so the
// bridge looks for its resources beside that file.
fs::path CorvaneResources() { return fs::path(CORVANE_PATH).parent_path(); }

// The call with corvane's own engine.
std::vector<BridgeFrame> Call(const std::string& command, const nlohmann::ordered_json& args) {
  // Packs one front-end request and returns what run_bridge_call gives back as the list of frames
  // sent. The tests below read both the events and the closing null answer from that list.
  testing::BridgeCall call;
  call.command = command;
  call.args = args;
  call.resources = CorvaneResources();
  return testing::run_bridge_call(call);
}

// The event names with repeats folded.
std::vector<std::string> Order(const std::vector<BridgeFrame>& frames) {
  // Folds only neighbouring repeats, so a name that comes back later is kept: started, progress,
  // progress, step_update, progress becomes started, progress, step_update, progress. This keeps
  // the sequence checkable without depending on how many progress events a run happens to send.
  std::vector<std::string> order;
  for (const std::string& name : frame_names(frames)) {
    if (order.empty() || order.back() != name) order.push_back(name);
  }
  return order;
}

// Only the chunk and the target vary between calls; the rest is fixed, so the accepted and the
// rejected run differ in nothing else.
Json DensifyArgs(const Json& chunk, const std::string& target) {
  return {{"projectChunk", chunk},         {"targetAspect", target},
          {"imageUndistortionQuality", "low"}, {"densifyMode", "normal"},
          {"densifyRefinement", "pixel"},  {"useMultiGpu", false}};
}

// With refinement skipped and decimation kept, the run takes the path where "mesh_raw.ply" is both
// the input and the final name of the simplified mesh, and still produces all three lighter
// levels.
Json MeshifyArgs(const Json& chunk, const std::string& target) {
  return {{"projectChunk", chunk},
          {"targetAspect", target},
          {"skipDecimation", false},
          {"skipRefinement", true}};
}

// Gives each test its own scratch directory and connects the common layer's cancel query to the
// process registry before the test body runs.
class DenseToMeshBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { common::set_cancel_in_progress_source(&process::cancel_in_progress); }
  testutil::ScratchDir scratch_{"dense_to_mesh_bridge"};
};

// The stages depend on each other: the chunk returned by densification is the input of the
// meshing, and then of the two calls that must be refused. ASSERT is used where later lines index
// into a list or need the earlier stage to have succeeded.
TEST_F(DenseToMeshBridgeTest, TenRenderedViewsGiveADenseCloudAndFourMeshes) {
  const fs::path folder = scratch_.Path("chunk");
  testing::ChunkFixtureOptions options;
  options.views = 10;
  options.model = true;
  const testing::ChunkFixture fixture = testing::write_chunk_fixture(folder, options);
  const Json chunk = Json::parse(fixture.chunk.to_json().value());

  // Densification.
  log::Capture capture;
  const std::vector<BridgeFrame> dense = Call("densify_point_cloud_command", DensifyArgs(chunk, "nonGeoreferenced"));
  // The first progress run comes before any step update, so undistortion reports progress without
  // announcing a step. Two updates with no progress between them would fold into one entry and
  // fail here.
  ASSERT_EQ(Order(dense), (std::vector<std::string>{
                              "densify_point_cloud_started", "densify_point_cloud_progress",
                              "densify_point_cloud_step_update", "densify_point_cloud_progress",
                              "densify_point_cloud_step_update", "densify_point_cloud_progress",
                              "densify_point_cloud_command_result", ""}))
      << ::testing::PrintToString(capture.Messages(log::Level::kError));
  EXPECT_EQ(dense.front().payload, Json(nullptr));
  EXPECT_EQ(dense.back().payload, Json(nullptr));
  // The entries are pointers to frames, so the vector they were picked from has to stay alive
  // while they are read.
  const auto updates = frames_named(dense, "densify_point_cloud_step_update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]->payload["densifyWorkflowStep"], "patchMatch");
  EXPECT_EQ(updates[1]->payload["densifyWorkflowStep"], "fusion");
  const auto seconds = [](const BridgeFrame* frame) {
    return frame->payload["reconstructionInfo"]["reconstructionStepTimings"]
                         ["densificationSeconds"]
                             .get<double>();
  };
  // The strict comparison shows that the recorded time grows between steps: the copy sent with the
  // fusion update must already hold more seconds than the one sent with patchMatch.
  EXPECT_LT(seconds(updates[0]), seconds(updates[1]));
  std::set<std::string> stages;
  for (const BridgeFrame* progress : frames_named(dense, "densify_point_cloud_progress")) {
    stages.insert(progress->payload["stage"].get<std::string>());
  }
  EXPECT_TRUE(stages.count("undistortion"));
  // Either matching stage is enough, so the check does not depend on which of the two reported
  // progress.
  EXPECT_TRUE(stages.count("patchMatchPhotometric") || stages.count("patchMatchGeometric"));
  EXPECT_TRUE(stages.count("fusion"));
  EXPECT_TRUE(capture.Contains(log::Level::kDebug, "--max_image_size 256"));
  // The dense run ends by indexing its cloud for the viewer.
  EXPECT_TRUE(capture.Contains(log::Level::kInfo, "Point cloud index built:"));

  const auto results = frames_named(dense, "densify_point_cloud_command_result");
  ASSERT_EQ(results.size(), 1u);
  const Json& densified = results[0]->payload;
  EXPECT_EQ(densified["densifyWorkflowStep"], "finished");
  EXPECT_EQ(densified["reconstructionInfo"]["isDenseReconstructed"], true);
  const fs::path cloud = folder / "recon" / "dense" / "dense_recon.ply";
  EXPECT_EQ(densified["reconstructionInfo"]["denseReconstructionPlyFilePath"], cloud.string());
  const auto points = testing::read_ply_positions(cloud);
  const double distance = testing::median_surface_distance(points);
  std::printf("dense cloud: %zu points, median distance to the surfaces %.5f of the scene\n",
              points.size(), distance);
  EXPECT_GT(points.size(), 1000u);
  // The median tolerates stray points as long as they are fewer than half; the bound is one
  // hundredth of the scene's size.
  EXPECT_LT(distance, 0.01);

  // Meshing of that result.
  const std::vector<BridgeFrame> mesh = Call("meshify_command", MeshifyArgs(densified, "nonGeoreferenced"));
  std::vector<std::string> steps;
  for (const BridgeFrame* update : frames_named(mesh, "meshify_step_update")) {
    steps.push_back(update->payload["meshifyWorkflowStep"]);
  }
  // Refinement is missing from the list because it was skipped, and the simplification that always
  // runs has no entry of its own. The three levels share one decimation step and one texturing
  // step.
  ASSERT_EQ(steps, (std::vector<std::string>{"delaunayMeshing", "meshDecimation", "meshTexturing",
                                             "meshDecimatedTexturing"}))
      << ::testing::PrintToString(capture.Messages(log::Level::kError));
  std::set<std::string> mesh_stages;
  for (const BridgeFrame* progress : frames_named(mesh, "meshify_progress")) {
    mesh_stages.insert(progress->payload["stage"].get<std::string>());
  }
  EXPECT_TRUE(mesh_stages.count("delaunayMeshing"));
  // Pre-simplification belongs to the skipped refinement, so this stage name has to come from the
  // simplification that runs in every case.
  EXPECT_TRUE(mesh_stages.count("meshPreSimplify"));
  EXPECT_TRUE(mesh_stages.count("meshDecimation"));
  EXPECT_TRUE(mesh_stages.count("textureMapping") || mesh_stages.count("texturingImageLoad"));
  const auto meshed = frames_named(mesh, "meshify_command_result");
  ASSERT_EQ(meshed.size(), 1u);
  EXPECT_TRUE(frames_named(mesh, "meshify_command_error").empty());
  EXPECT_EQ(mesh.back().payload, Json(nullptr));
  const Json& info = meshed[0]->payload["reconstructionInfo"];
  EXPECT_EQ(meshed[0]->payload["meshifyWorkflowStep"], "finished");
  EXPECT_EQ(info["isMeshed"], true);
  EXPECT_EQ(info["isDecimated"], true);
  const fs::path mesh_dir = folder / "recon" / "mesh";
  // The path names the canonical mesh, which is "mesh_raw.ply" here; a run with refinement would
  // end in "mesh_refined.ply".
  EXPECT_EQ(info["meshReconstructionPlyFilePath"], (mesh_dir / "mesh_raw.ply").string());
  // Pairs each result key with its expected file. The full mesh lies directly in the mesh folder
  // and each level in a subfolder, all using the same two file names, so a mixed-up level shows
  // only in the folder part.
  const std::vector<std::pair<std::string, fs::path>> paths = {
      {"meshTexturedGlbFilePath", mesh_dir / "mesh.glb"},
      {"meshTexturedObjFilePath", mesh_dir / "mesh.obj"},
      {"meshDecimatedStrongGlbFilePath", mesh_dir / "strong" / "mesh.glb"},
      {"meshDecimatedStrongObjFilePath", mesh_dir / "strong" / "mesh.obj"},
      {"meshDecimatedMediumGlbFilePath", mesh_dir / "medium" / "mesh.glb"},
      {"meshDecimatedMediumObjFilePath", mesh_dir / "medium" / "mesh.obj"},
      {"meshDecimatedLightGlbFilePath", mesh_dir / "light" / "mesh.glb"},
      {"meshDecimatedLightObjFilePath", mesh_dir / "light" / "mesh.obj"},
  };
  for (const auto& [key, path] : paths) {
    SCOPED_TRACE(key);
    EXPECT_EQ(info[key], path.string());
    EXPECT_TRUE(fs::exists(path));
    // A binary glTF file starts with the four ASCII bytes "glTF", which tells a real conversion
    // from an empty or misnamed file. The OBJ files are only checked for existence.
    if (path.extension() == ".glb") {
      EXPECT_EQ(testutil::ReadFile(path).substr(0, 4), "glTF");
    }
  }
  // The temporary output must be gone once it has replaced "mesh_raw.ply".
  EXPECT_FALSE(fs::exists(mesh_dir / kRawSimplifiedName));

  // Georeferenced products of a chunk that is not georeferenced.
  struct Case {
    std::string command;
    Json args;
    std::string code, context;
  };
  // Both calls reuse the densified chunk and change only the target, so the refusal can come only
  // from asking for georeferenced products.
  const std::vector<Case> cases = {
      {"densify_point_cloud_command", DensifyArgs(densified, "georeferenced"), "38DC",
       "Point Cloud Densification"},
      {"meshify_command", MeshifyArgs(densified, "georeferenced"), "38ME", "Mesh Generation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::vector<BridgeFrame> frames = Call(c.command, c.args);
    // Exactly two frames, the error record and the null answer, prove that the refusal comes
    // before any started event.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload["errorCode"], c.code);
    EXPECT_EQ(frames[0].payload["params"]["segment"], "Fixture");
    EXPECT_EQ(frames[0].payload["userFriendlyContext"], c.context);
    EXPECT_EQ(frames[1].payload, Json(nullptr));
  }
}

}  // namespace
}  // namespace corvane::meshify
