/*
 * Tests the simplifier and refiner commands through RunQuendar, comparing exit status, log text
 * and the written PLY, plus one test that registers and parses the simplification options
 * directly. Small meshes are built in memory and written to a scratch folder, coloured ones
 * through WriteColouredPly. The failure tables pair arguments with the expected message and use
 * log lines as markers for how far a run got. The refiner tests never expect a finished
 * refinement: they check that a run stops with the right message, before or at the choice of the
 * GPU.
 */
#include "sfmkit/exe/mesh_tools.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/exe/test_utils.h"
#include "sfmkit/mvs/mesh_simplification.h"
#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/testing/mesh_scenes.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::RunQuendar;
using exe_test::RunResult;
using exe_test::ScratchDir;
using exe_test::WriteFile;
using testing::HasSubstr;
using testing::Not;

// An ASCII PLY of the mesh with its vertex colours.
void WriteColouredPly(const fs::path& path, const PlyMesh& mesh) {
  std::string text = "ply\nformat ascii 1.0\n";
  text += FormatString("element vertex %zu\n", mesh.vertices.size());
  text += "property float x\nproperty float y\nproperty float z\n";
  text += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  text += FormatString("element face %zu\n", mesh.faces.size());
  text += "property list uchar int vertex_indices\nend_header\n";
  for (const PlyMeshVertex& v : mesh.vertices) {
    // Nine significant digits bring a float back exactly from text, which lets the ratio-one test
    // compare coordinates with EXPECT_EQ.
    text += FormatString("%.9g %.9g %.9g %d %d %d\n", v.x, v.y, v.z, v.r, v.g, v.b);
  }
  for (const PlyMeshFace& f : mesh.faces) {
    // The leading 3 is the length of the index list that the header declares. The indices are cast
    // because %d reads an int.
    text += FormatString("3 %d %d %d\n", static_cast<int>(f.vertex_idx1),
                         static_cast<int>(f.vertex_idx2), static_cast<int>(f.vertex_idx3));
  }
  WriteFile(path, text);
}

// A bumpy grid of 12 cells a side, coloured pure red. Red differs from the grey 200 that the
// reader gives to vertices without colour, so a test can tell whether colours were written.
PlyMesh RedGrid() {
  PlyMesh mesh = MakeGridMesh(12, [](double x, double y) { return CentralBumps(x, y, 0.1); });
  for (PlyMeshVertex& v : mesh.vertices) {
    v.r = 255;
    v.g = v.b = 0;
  }
  return mesh;
}

TEST(MeshSimplificationGroupTest, RegistersEveryFieldOnce) {
  OptionManager options;
  options.AddMeshSimplificationOptions();
  // The repeated call is deliberate: adding the group a second time must do no harm, and the flags
  // must still parse afterwards.
  options.AddMeshSimplificationOptions();
  const mvs::MeshSimplificationOptions defaults;
  EXPECT_EQ(options.mesh_simplification->target_face_ratio, defaults.target_face_ratio);
  std::vector<std::string> args = {"mesh_simplifier",
                                   "--MeshSimplification.target_face_ratio", "0.3",
                                   "--MeshSimplification.max_error", "0.5",
                                   "--MeshSimplification.boundary_weight", "10",
                                   "--MeshSimplification.interpolate_colors", "0",
                                   "--MeshSimplification.num_threads", "2"};
  std::vector<char*> argv;
  // The pointers lead into the strings held by args, so args must not be changed or resized while
  // argv is in use.
  for (std::string& a : args) argv.push_back(a.data());
  ASSERT_TRUE(options.Parse(static_cast<int>(argv.size()), argv.data()));
  const mvs::MeshSimplificationOptions& o = *options.mesh_simplification;
  // An exact comparison: the parsed text must give the same double as the literal 0.3.
  EXPECT_EQ(o.target_face_ratio, 0.3);
  EXPECT_EQ(o.max_error, 0.5);
  EXPECT_EQ(o.boundary_weight, 10.0);
  EXPECT_FALSE(o.interpolate_colors);
  EXPECT_EQ(o.num_threads, 2);
  options.ResetOptions();
  // Read through options again and not through the reference taken before the reset, so the check
  // sees whatever the reset left in place.
  EXPECT_EQ(options.mesh_simplification->num_threads, defaults.num_threads);
  EXPECT_TRUE(options.mesh_simplification->interpolate_colors);
}

TEST(MeshSimplifierCommandTest, SimplifiesAndWritesPositionsAndFacesOnly) {
  ScratchDir dir;
  const PlyMesh input = RedGrid();
  // The upper-case extension is part of the test: the command has to accept it for the input.
  WriteColouredPly(dir.Path("in.PLY"), input);
  const fs::path out = dir.Path("out.ply");
  const RunResult run = RunQuendar({"mesh_simplifier", "--input_path", dir.Path("in.PLY").string(),
                                    "--output_path", out.string(),
                                    "--MeshSimplification.target_face_ratio", "0.25"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Input mesh: " + std::to_string(input.vertices.size()) +
                                 " vertices, " + std::to_string(input.faces.size()) + " faces"));
  EXPECT_THAT(run.err, HasSubstr("QUENDAR: {\"simplification_stage\": 4, "));
  const PlyTexturedMesh written = ReadPlyMesh(out);
  // The grid has 12 * 12 * 2 = 288 faces, so a ratio of 0.25 allows at most 72.
  EXPECT_LE(written.mesh.faces.size(), input.faces.size() / 4);
  // Collapsing an inner edge removes two faces at once, so the result may land a little below the
  // target: 70 to 72 faces pass. The 2 is added on the left because subtracting from unsigned
  // sizes could wrap around.
  EXPECT_GE(written.mesh.faces.size() + 2, input.faces.size() / 4);
  // No colours in the file: the reader's grey.
  for (const PlyMeshVertex& v : written.mesh.vertices) EXPECT_EQ(v.r, 200);
  // The colour check above could also pass for a file that stores grey. Searching for the property
  // name shows that the header declares no colour at all.
  EXPECT_THAT(exe_test::ReadFile(out), Not(HasSubstr("red")));
}

// With a ratio of 1.0 there is nothing to remove, so the output must keep every vertex and face in
// the same order and bit for bit, and no stage line may be logged.
TEST(MeshSimplifierCommandTest, RatioOneWritesUnchangedCopyWithoutStageLines) {
  ScratchDir dir;
  const PlyMesh input = RedGrid();
  WriteColouredPly(dir.Path("in.ply"), input);
  const fs::path out = dir.Path("out.ply");
  const RunResult run = RunQuendar({"mesh_simplifier", "--input_path", dir.Path("in.ply").string(),
                                    "--output_path", out.string(),
                                    "--MeshSimplification.target_face_ratio", "1.0"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("simplification_stage")));
  const PlyMesh written = ReadPlyMesh(out).mesh;
  // ASSERT stops the test on a size mismatch; the loops below index both meshes by the input's
  // size and would otherwise run past the end of the written one.
  ASSERT_EQ(written.vertices.size(), input.vertices.size());
  ASSERT_EQ(written.faces.size(), input.faces.size());
  for (size_t i = 0; i < input.vertices.size(); ++i) {
    EXPECT_EQ(written.vertices[i].x, input.vertices[i].x);
    EXPECT_EQ(written.vertices[i].y, input.vertices[i].y);
    EXPECT_EQ(written.vertices[i].z, input.vertices[i].z);
  }
  for (size_t i = 0; i < input.faces.size(); ++i) {
    EXPECT_EQ(written.faces[i].vertex_idx1, input.faces[i].vertex_idx1);
    EXPECT_EQ(written.faces[i].vertex_idx2, input.faces[i].vertex_idx2);
    EXPECT_EQ(written.faces[i].vertex_idx3, input.faces[i].vertex_idx3);
  }
}

TEST(MeshSimplifierCommandTest, FailuresBeforeReadingLeaveNoOutput) {
  ScratchDir dir;
  WriteColouredPly(dir.Path("in.ply"), RedGrid());
  // The file has to exist, so that the extension and not a missing file is what gets refused.
  WriteFile(dir.Path("in.obj"), "not a mesh");
  const std::string in = dir.Path("in.ply").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // The cases cover the three stages before reading. The first three fail in the path checks, the
  // ratio of 0 in the group check, and the word "two" and the missing output path in Parse. A case
  // lists its arguments without the command name, which the loop puts in front.
  const std::vector<Case> cases = {
      {{"--input_path", dir.Path("in.obj").string(), "--output_path", dir.Path("out.ply").string()},
       1,
       "Check failed: sfmkit::HasFileExtension(path_val, ext_val) Path \"" +
           dir.Path("in.obj").string() + "\" does not match file extension .ply."},
      {{"--input_path", dir.Path("none.ply").string(), "--output_path",
        dir.Path("out.ply").string()},
       1,
       "Check failed: sfmkit::ExistsFile(path_val) File \"" + dir.Path("none.ply").string() +
           "\" does not exist."},
      {{"--input_path", in, "--output_path", dir.Path("out.obj").string()},
       1,
       "Check failed: sfmkit::HasFileExtension(path_val, ext_val) Path \"" +
           dir.Path("out.obj").string() + "\" does not match file extension .ply."},
      {{"--input_path", in, "--output_path", dir.Path("out.ply").string(),
        "--MeshSimplification.target_face_ratio", "0"},
       1,
       "Invalid value for --MeshSimplification.target_face_ratio: target_face_ratio > 0.0 does "
       "not hold"},
      {{"--input_path", in, "--output_path", dir.Path("out.ply").string(),
        "--MeshSimplification.num_threads", "two"},
       1,
       "Failed to parse options"},
      {{"--input_path", in}, 1, "Failed to parse options"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"mesh_simplifier"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = RunQuendar(args);
    EXPECT_EQ(run.status, c.status) << c.error;
    EXPECT_THAT(run.err, HasSubstr(c.error));
    // The command logs this line straight after its path checks, so its absence shows that the run
    // ended before the mesh was opened.
    EXPECT_THAT(run.err, Not(HasSubstr("Reading mesh from"))) << c.error;
    // Both names are looked for because one case asks for an ".obj" output.
    EXPECT_FALSE(fs::exists(dir.Path("out.ply"))) << c.error;
    EXPECT_FALSE(fs::exists(dir.Path("out.obj"))) << c.error;
  }
}

// A dense workspace of three small views and a mesh PLY over the scene.
class MeshRefinerCommandTest : public ::testing::Test {
 protected:
  MeshRefinerCommandTest() {
    const SyntheticScene scene = SyntheticScene::Make({});
    const std::vector<SyntheticView> views =
        MakeArcViews(3, 64, 48, 50, Eigen::Vector3d(0, 0, 0.5), 6, 2, 30);
    WriteDenseWorkspace(scene, views, {}, workspace_);
    PlyTexturedMesh mesh;
    // A flat grid of 4 cells a side has 5 * 5 = 25 vertices and 4 * 4 * 2 = 32 faces, the numbers
    // expected in the log below.
    mesh.mesh = MakeGridMesh(4, [](double, double) { return 0.0; });
    WritePlyMesh(dir_.Path("mesh.ply"), mesh);
  }

  // env is text put in front of the command, such as "env NAME=1 ", and needs its trailing space.
  // The mesh paths are not added here; the caller passes them in extra.
  RunResult Refine(const std::vector<std::string>& extra, const std::string& env) {
    std::vector<std::string> args = {"mesh_refiner", "--workspace_path", workspace_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQuendar(args, env);
  }

  ScratchDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are built in declaration
  // order.
  fs::path workspace_ = dir_.Path("dense");
};

// The cases expect the run to fail at GPU selection, so this test suits a machine without a
// discrete GPU whose available device lacks the barycentric extension. A device that offers it
// would let the command go further and break the expectations.
TEST_F(MeshRefinerCommandTest, RunsOnlyOnAGpuWithBarycentrics) {
  const std::string no_bary =
      "Check failed: bary_query.fragmentShaderBarycentric Selected GPU does not support "
      "VK_KHR_fragment_shader_barycentric, which mesh refinement requires.";
  const std::string allow = "env CORVANE_ALLOW_CPU_GPU=1 ";
  // Unsets the variable for the run, so that a value inherited from the surrounding shell cannot
  // change the outcome.
  const std::string deny = "env -u CORVANE_ALLOW_CPU_GPU ";
  WriteFile(dir_.Path("upper.PLY"), exe_test::ReadFile(dir_.Path("mesh.ply")));
  const std::string mesh = dir_.Path("mesh.ply").string();
  struct Case {
    std::vector<std::string> args;
    std::string env;
    std::string error;
  };
  // Without permission for a CPU device, the automatic choice finds no discrete GPU. Naming index
  // 0 gets past that search even then and fails later, at the extension check, which is why the
  // second and third cases expect the same message.
  const std::vector<Case> cases = {
      {{}, allow, no_bary},
      {{"--gpu_index", "0"}, allow, no_bary},
      {{"--gpu_index", "0"}, deny, no_bary},
      {{"--refine_log_diagnostics", "0", "--iters_per_scale", "2"}, allow, no_bary},
      {{}, deny, "Mesh refinement requires a discrete GPU, but none is available."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--input_path", mesh, "--output_path",
                                     dir_.Path("out.ply").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = Refine(args, c.env);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_THAT(run.err, HasSubstr(c.error));
    // This line and the next show that the images and the mesh were read before the GPU was
    // refused, so the failure does not come from the inputs.
    EXPECT_THAT(run.err, HasSubstr("Loading 3 images..."));
    EXPECT_THAT(run.err, HasSubstr("Mesh has 25 vertices and 32 faces"));
    EXPECT_FALSE(fs::exists(dir_.Path("out.ply")));
  }
  // The extension is compared without regard to case.
  const RunResult upper = Refine({"--input_path", dir_.Path("upper.PLY").string(), "--output_path",
                                  dir_.Path("out.ply").string()},
                                 allow);
  // Getting as far as the GPU message proves that the upper-case name passed the path checks and
  // that the mesh was read.
  EXPECT_THAT(upper.err, HasSubstr(no_bary));
}

TEST_F(MeshRefinerCommandTest, BadInputsEndBeforeAnyGpuWork) {
  // A valid PLY with three vertices and a face count of 0, so it reads without error and fails on
  // the command's own test for empty meshes.
  std::string no_faces = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n";
  no_faces += "property float y\nproperty float z\nelement face 0\n";
  no_faces += "property list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n";
  WriteFile(dir_.Path("points.ply"), no_faces);
  WriteFile(dir_.Path("mesh.obj"), "not a mesh");
  const std::string mesh = dir_.Path("mesh.ply").string();
  const std::string out = dir_.Path("out.ply").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool reads_model;
  };
  // Only the point file gets as far as the model, because its contents are looked at after the
  // images are loaded. The other cases end in Parse or in the path checks.
  const std::vector<Case> cases = {
      {{"--input_path", dir_.Path("points.ply").string(), "--output_path", out},
       "Empty or invalid input mesh: " + dir_.Path("points.ply").string(),
       true},
      {{"--input_path", dir_.Path("mesh.obj").string(), "--output_path", out},
       "Check failed: sfmkit::HasFileExtension(path_val, ext_val) Path \"" +
           dir_.Path("mesh.obj").string() + "\" does not match file extension .ply.",
       false},
      {{"--input_path", dir_.Path("none.ply").string(), "--output_path", out},
       "Check failed: sfmkit::ExistsFile(path_val) File \"" + dir_.Path("none.ply").string() +
           "\" does not exist.",
       false},
      {{"--input_path", mesh, "--output_path", dir_.Path("out.obj").string()},
       "Check failed: sfmkit::HasFileExtension(path_val, ext_val) Path \"" +
           dir_.Path("out.obj").string() + "\" does not match file extension .ply.",
       false},
      {{"--input_path", mesh, "--output_path", out, "--patch_radius", "wide"},
       "Failed to parse options",
       false},
  };
  for (const Case& c : cases) {
    // CPU devices are allowed in these runs, so the lack of a discrete GPU cannot be the reason
    // for the failure.
    const RunResult run = Refine(c.args, "env CORVANE_ALLOW_CPU_GPU=1 ");
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_EQ(Contains(run.err, "Reading model..."), c.reads_model) << c.error;
    // The command itself does not log this text, and its absence is taken as the sign that the
    // refinement had not begun.
    EXPECT_THAT(run.err, Not(HasSubstr("Mesh refinement options:"))) << c.error;
    EXPECT_FALSE(fs::exists(out)) << c.error;
    EXPECT_FALSE(fs::exists(dir_.Path("out.obj"))) << c.error;
  }
}

}  // namespace
}  // namespace sfmkit
