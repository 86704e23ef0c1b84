/*
 * Runs the meshing command through its command line on a generated scene whose true surfaces are
 * known. Each test writes a small workspace into its own scratch folder, runs the command, then
 * judges the exit status, the log text and the PLY file. Accuracy is the mean distance of the
 * mesh's vertices to the scene. Stage lines in the log show whether, and how far, meshing ran.
 */
#include "sfmkit/exe/delaunay_mesher.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/mvs/meshing_test_scene.h"
#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::RunQuendar;
using exe_test::RunResult;
using exe_test::ScratchDir;

// Also the number of stage 3 log lines the sparse test expects, one for each view.
constexpr int kNumViews = 5;

std::vector<SyntheticView> Views() {
  return MakeArcViews(kNumViews, 48, 36, 42, Eigen::Vector3d(0, 0.5, 0.5), 5.5, 2.5, 60);
}

// The sparse tests pass false, since they read only the "sparse" sub-folder; the dense test needs
// the maps as input for fusion.
void WriteWorkspace(const fs::path& folder, bool write_maps) {
  DenseWorkspaceOptions options;
  options.write_maps = write_maps;
  options.num_samples_per_view = 400;
  WriteDenseWorkspace(SyntheticScene::Make({}), Views(), options, folder);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". An empty text gives 0.
size_t CountLines(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
    ++count;
  }
  return count;
}

// The comma after the number is part of the match, so stage 1 is not found in a line for stage 10.
std::string StageLine(int stage) {
  return "QUENDAR: {\"meshing_stage\": " + std::to_string(stage) + ", ";
}

// The mean distance of the mesh's vertices to the scene's surfaces.
double MeanVertexDistance(const PlyMesh& mesh) {
  const SyntheticScene scene = SyntheticScene::Make({});
  double sum = 0;
  for (const PlyMeshVertex& v : mesh.vertices) {
    sum += mvs::testing::DistanceToScene(scene, Eigen::Vector3d(v.x, v.y, v.z));
  }
  // A mesh without vertices gives 0/0, which is NaN, and NaN fails the callers' less-than checks.
  return sum / mesh.vertices.size();
}

// Covers two spellings at once: the input type in capitals, and an output name whose extension is
// ".PLY".
TEST(DelaunayMesherCommand, SparseModelInCapitalsToAnUpperCasePlyName) {
  const ScratchDir scratch;
  const fs::path workspace = scratch.path() / "dense";
  WriteWorkspace(workspace, /*write_maps=*/false);
  const fs::path output = scratch.path() / "mesh.PLY";
  const RunResult run = RunQuendar({"delaunay_mesher", "--input_path", (workspace / "sparse").string(),
                                    "--output_path", output.string(), "--input_type", "SPARSE",
                                    "--DelaunayMeshing.num_threads", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const int stage : {1, 2, 4, 5}) EXPECT_EQ(CountLines(run.err, StageLine(stage)), 1u);
  // Stage 3 is logged once per view, five times here, while the other stages appear once each.
  EXPECT_EQ(CountLines(run.err, StageLine(3)), static_cast<size_t>(kNumViews));
  EXPECT_TRUE(Contains(run.err, "\"current_mesh_image_integration\": 5, "
                                "\"total_mesh_image_integration\": 5}"));
  EXPECT_TRUE(Contains(run.err, "Writing surface mesh..."));
  EXPECT_TRUE(Contains(run.err, "Elapsed time: "));
  const PlyTexturedMesh mesh = ReadPlyMesh(output);
  EXPECT_GT(mesh.mesh.faces.size(), 20u);
  // The limit is twenty times tighter than in the dense test, where the points come from sampled
  // depth maps.
  EXPECT_LT(MeanVertexDistance(mesh.mesh), 1e-3);
}

TEST(DelaunayMesherCommand, DenseWorkspaceWithANamedCloud) {
  const ScratchDir scratch;
  const fs::path workspace = scratch.path() / "dense";
  WriteWorkspace(workspace, /*write_maps=*/true);
  // Fusion has to run first: it writes "fused_low.ply" into the workspace, and the mesher is then
  // given that name without its extension. The input type is left at its default, "dense".
  const RunResult fused = RunQuendar({"stereo_fuser", "--workspace_path", workspace.string(),
                                      "--output_path", (workspace / "fused_low.ply").string(),
                                      "--StereoFusion.num_threads", "2"});
  ASSERT_EQ(fused.status, 0) << fused.err;
  const fs::path output = scratch.path() / "mesh.ply";
  const RunResult run = RunQuendar({"delaunay_mesher", "--input_path", workspace.string(),
                                    "--output_path", output.string(), "--pointcloud_name",
                                    "fused_low", "--DelaunayMeshing.num_threads", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  const PlyTexturedMesh mesh = ReadPlyMesh(output);
  EXPECT_GT(mesh.mesh.faces.size(), 20u);
  // Fused points sit on the true surfaces up to the maps' pixel sampling.
  const double mean_distance = MeanVertexDistance(mesh.mesh);
  std::cout << "dense: " << mesh.mesh.vertices.size() << " vertices, " << mesh.mesh.faces.size()
            << " faces, mean vertex distance " << mean_distance << "\n";
  EXPECT_LT(mean_distance, 0.02);
}

TEST(DelaunayMesherCommand, RefusedAndEmptyRuns) {
  const ScratchDir scratch;
  const fs::path workspace = scratch.path() / "dense";
  WriteWorkspace(workspace, /*write_maps=*/false);
  const std::string sparse = (workspace / "sparse").string();
  const fs::path obj = scratch.path() / "mesh.obj";
  const fs::path ply = scratch.path() / "mesh.ply";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string message;
    // Whether meshing starts before the run fails; it is true just for the case in which the
    // filter removes each face.
    bool meshed;
  };
  const std::vector<Case> cases = {
      {"obj output",
       {"--input_path", sparse, "--output_path", obj.string(), "--input_type", "sparse"},
       "Check failed: sfmkit::HasFileExtension(path_val, ext_val) Path \"" + obj.string() +
           "\" does not match file extension .ply.",
       false},
      {"unknown input type",
       {"--input_path", sparse, "--output_path", ply.string(), "--input_type", "Mesh"},
       "Check failed: input_type == \"dense\" || input_type == \"sparse\" Invalid `input_type` "
       "mesh - supported values are 'dense' and 'sparse'.",
       false},
      {"every face filtered",
       {"--input_path", sparse, "--output_path", ply.string(), "--input_type", "sparse",
        "--DelaunayMeshing.max_side_length_factor", "0"},
       "The graph cut separated no surface\n",
       true},
      {"missing output path", {"--input_path", sparse}, "output_path", false},
  };
  // Each case must exit with 1 and print its message, whether the command returned 1 itself or a
  // check failed.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"delaunay_mesher"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = RunQuendar(args);
    EXPECT_EQ(run.status, 1) << c.label;
    EXPECT_TRUE(Contains(run.err, c.message)) << c.label << "\n" << run.err;
    // Stage 1 in the log separates runs refused up front from the one that meshed and found
    // nothing.
    EXPECT_EQ(Contains(run.err, StageLine(1)), c.meshed) << c.label;
    // Both paths are checked after each case, so a file left by an earlier case would show up as
    // well.
    EXPECT_FALSE(fs::exists(obj)) << c.label;
    EXPECT_FALSE(fs::exists(ply)) << c.label;
  }
}

}  // namespace
}  // namespace sfmkit
