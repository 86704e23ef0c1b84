/*
 * Runs the texturing command through RunQuendar and judges it by exit status, log text and the
 * contents of the output folder. The fixture builds a small synthetic workspace and a ground mesh,
 * and Args turns their paths into a command line. Both tests walk a table of cases: an optional
 * prepare step changes the inputs, the command runs, and the helpers Numbers and CountLines pick
 * the facts out of the log and the OBJ text. One test covers good runs, the other covers runs that
 * must leave no output.
 */
#include "sfmkit/exe/mesh_texturer.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/mvs/workspace.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/testing/synthetic_scene.h"
#include "sfmkit/util/ply.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::ListDir;
using exe_test::ReadFile;
using exe_test::RunQuendar;
using exe_test::RunResult;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// The log and OBJ checks depend on this number: 12 cells a side give 12 * 12 * 2 = 288 faces and
// 13 * 13 = 169 vertices. The expected log line spells out 169 and 288, so it has to change along
// with this.
constexpr int kCells = 12;
constexpr int kNumFaces = kCells * kCells * 2;
constexpr int kNumVertices = (kCells + 1) * (kCells + 1);

// The ground [-3, 3]^2 of a small scene as a grid mesh (facing up, or down
// when `flip`).
PlyTexturedMesh GroundMesh(bool flip) {
  PlyTexturedMesh mesh;
  for (int j = 0; j <= kCells; ++j) {
    for (int i = 0; i <= kCells; ++i) {
      PlyMeshVertex vertex;
      // Multiplying before dividing keeps this in floating point. With 12 cells the step is 0.5,
      // so i = 0 gives -3, i = 1 gives -2.5 and i = 12 gives 3.
      vertex.x = -3.0f + 6.0f * i / kCells;
      vertex.y = -3.0f + 6.0f * j / kCells;
      mesh.mesh.vertices.push_back(vertex);
    }
  }
  // Matches the push order above, row after row with kCells + 1 vertices in each: idx(1, 2) is 2 *
  // 13 + 1 = 27.
  const auto idx = [](int i, int j) { return static_cast<uint64_t>(j * (kCells + 1) + i); };
  for (int j = 0; j < kCells; ++j) {
    for (int i = 0; i < kCells; ++i) {
      // The corners run counter-clockwise seen from above, and both triangles share the diagonal
      // a-c. The order a, b, c gives a normal towards +z; swapping the last two indices, as the
      // flipped branch does, turns it towards -z without moving a vertex.
      const uint64_t a = idx(i, j), b = idx(i + 1, j), c = idx(i + 1, j + 1), d = idx(i, j + 1);
      if (flip) {
        mesh.mesh.faces.push_back({a, c, b});
        mesh.mesh.faces.push_back({a, d, c});
      } else {
        mesh.mesh.faces.push_back({a, b, c});
        mesh.mesh.faces.push_back({a, c, d});
      }
    }
  }
  return mesh;
}

// A dense workspace of three RGB views of a flat textured ground, its
// stereo folder stamped, and the ground mesh in "mesh.ply".
class MeshTexturerTest : public testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    SyntheticSceneOptions scene_options;
    scene_options.ground_size = 8;
    // No walls and no boxes leave just the flat ground, so the flat grid mesh lies on the surface
    // that the images show.
    scene_options.wall_height = 0;
    scene_options.num_boxes = 0;
    scene_options.texture_density = 3;
    const SyntheticScene scene = SyntheticScene::Make(scene_options);
    const std::vector<SyntheticView> views =
        MakeArcViews(3, 96, 72, 70, Eigen::Vector3d::Zero(), 6, 6, 40);
    DenseWorkspaceOptions options;
    options.images.render.as_rgb = true;
    image_names_ = WriteDenseWorkspace(scene, views, options, Workspace()).image_names;
    // The command verifies this stamp before it reads the model, so without it a run would stop
    // there. One failure case deletes the file to get that result.
    mvs::EnsureStereoFormatVersion(Workspace() / "stereo");
    WriteMesh(false);
  }

  fs::path Workspace() const { return dir_ / "workspace"; }
  fs::path Output() const { return dir_ / "out"; }
  fs::path MeshPath() const { return dir_ / "mesh.ply"; }
  void WriteMesh(bool flip) const { WritePlyMesh(MeshPath(), GroundMesh(flip)); }

  // The positions matter: "--output_path" and its value sit at indices 5 and 6, and a test erases
  // them by number. Extra arguments go at the end so that those positions hold.
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"mesh_texturer", "--workspace_path", Workspace().string(),
                                     "--input_path", MeshPath().string(), "--output_path",
                                     Output().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::vector<std::string> image_names_;
};

// The numbers following `key` in the lines of `text`, in order; runs of one
// number count once when `dedupe`.
std::vector<int> Numbers(const std::string& text, const std::string& key, bool dedupe) {
  std::vector<int> numbers;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find("\"" + key + "\": ");
    if (at == std::string::npos) continue;
    // The pattern is the key plus four characters: two quotes, a colon and a space. What follows
    // starts with the number, and stoi stops at the first character that is not a digit, so
    // `"texturing_stage": 3, ...` yields 3. A line adds at most one number, from the first match.
    const int value = std::stoi(line.substr(at + key.size() + 4));
    // Compares with the last kept number alone: 1, 1, 2, 1 becomes 1, 2, 1. A stage that came back
    // after a later one would therefore still show up and fail the comparison.
    if (dedupe && !numbers.empty() && numbers.back() == value) continue;
    numbers.push_back(value);
  }
  return numbers;
}

// Counts lines that begin with the prefix. Searching backwards from position 0 can match only at
// the start, and the space in "v " keeps "vt " lines out of the vertex count.
int CountLines(const std::string& text, const std::string& prefix) {
  int count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) count += line.rfind(prefix, 0) == 0;
  return count;
}

TEST_F(MeshTexturerTest, WritesTheTexturedObjWithItsAtlas) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::function<void()> prepare;
    std::vector<int> stages;
  };
  // The order of the cases matters. The last one shrinks an image file on disk and the workspace
  // is not rebuilt between cases, so a case placed after it would also run on the small image.
  // Switching off colour correction and inpainting removes stages 7 and 8 from the expected list.
  const std::vector<Case> cases = {
      {"all stages", {}, nullptr, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"no correction, no inpainting",
       {"--MeshTextureMapping.apply_color_correction", "0", "--MeshTextureMapping.inpaint_radius",
        "0"},
       nullptr,
       {1, 2, 3, 4, 5, 6}},
      // An image file smaller than the model's record is resized to it.
      {"a smaller image file",
       {},
       [this] {
         const fs::path path = Workspace() / "images" / image_names_[1];
         Bitmap bitmap;
         ASSERT_TRUE(bitmap.Read(path.string(), true));
         bitmap.Rescale(48, 36);
         ASSERT_TRUE(bitmap.Write(path.string()));
       },
       {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    // Clears the files of the previous case, so that what is checked below was written by this
    // run.
    fs::remove_all(Output());
    if (c.prepare) c.prepare();
    const RunResult run = RunQuendar(Args(c.extra));
    ASSERT_EQ(run.status, 0) << c.name << "\n" << run.err;
    // Repeats are kept here, so an image reported twice would fail. The stage check below drops
    // neighbouring repeats, because one stage may log several lines.
    EXPECT_THAT(Numbers(run.err, "texturing_image_loaded", false), ElementsAre(1, 2, 3)) << c.name;
    EXPECT_TRUE(Contains(run.err, "\"texturing_image_total\": 3}")) << c.name;
    EXPECT_THAT(Numbers(run.err, "texturing_stage", true), ElementsAreArray(c.stages)) << c.name;
    EXPECT_TRUE(Contains(run.err, "Mesh has 169 vertices and 288 faces")) << c.name;
    EXPECT_TRUE(Contains(run.err, "Mesh texture mapping complete")) << c.name;

    // Exactly the three files, none left in staging.
    EXPECT_THAT(ListDir(Output()), ElementsAre("mesh.mtl", "mesh.obj", "texture.png")) << c.name;
    const cv::Mat atlas = cv::imread((Output() / "texture.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(atlas.empty()) << c.name;
    EXPECT_EQ(atlas.channels(), 3) << c.name;
    // A power of two shares no bit with the number below it: 1024 & 1023 is 0, while 1000 & 999 is
    // 992.
    EXPECT_EQ(atlas.cols & (atlas.cols - 1), 0) << c.name;  // a power of two
    // countNonZero takes a single channel, so reshape(1) spreads the three channels over the
    // columns. The count then runs over 3 * rows * cols values, and the bound asks for more than a
    // twelfth of them to be non-zero.
    EXPECT_GT(cv::countNonZero(atlas.reshape(1)), atlas.rows * atlas.cols / 4) << c.name;

    const std::string obj = ReadFile(Output() / "mesh.obj");
    EXPECT_EQ(CountLines(obj, "v "), kNumVertices) << c.name;
    // Texture coordinates are written per face corner and not shared between faces: 3 * 288 = 864
    // lines.
    EXPECT_EQ(CountLines(obj, "vt "), 3 * kNumFaces) << c.name;
    EXPECT_EQ(CountLines(obj, "f "), kNumFaces) << c.name;
    EXPECT_EQ(CountLines(obj, "mtllib mesh.mtl"), 1) << c.name;
    EXPECT_THAT(ReadFile(Output() / "mesh.mtl"), HasSubstr("map_Kd texture.png\n")) << c.name;
    // Texture coordinates inside the atlas, v up.
    std::istringstream lines(obj);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("vt ", 0) != 0) continue;
      float u = -1;
      float v = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "vt %f %f", &u, &v), 2);
      EXPECT_TRUE(u >= 0 && u <= 1 && v >= 0 && v <= 1) << line;
    }
  }
}

TEST_F(MeshTexturerTest, BadInputEndsWithoutWritingAnything) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool drop_output_path;
    std::function<void()> prepare;
    std::vector<std::string> messages;
    // Tells whether the run gets as far as logging "Reading model...". False marks the cases that
    // must be refused by the option or stamp checks that come before it.
    bool reads_model;
  };
  const std::string bad_image = (Workspace() / "images" / image_names_[2]).string();
  // Each case breaks one thing and lists texts that must all appear in the log. The flipped mesh
  // also turns fallback views off, so that faces turned away from the cameras are left without a
  // view and the atlas stays empty.
  const std::vector<Case> cases = {
      {"missing --output_path", {}, true, nullptr, {"--output_path is required"}, false},
      {"stereo folder without stamp",
       {},
       false,
       [this] {
         fs::remove(Workspace() / "stereo" / "format_version");
       },
       {"has no format_version file"},
       false},
      {"unreadable image",
       {},
       false,
       [&] { exe_test::WriteFile(bad_image, "not an image"); },
       {"Check failed: bitmap.Read(PathToUtf8(image.GetPath()), true) Failed to read image: " +
        bad_image},
       true},
      {"option out of bounds",
       {"--MeshTextureMapping.min_visible_vertices", "4"},
       false,
       nullptr,
       {"Check failed: min_visible_vertices <= 3 (4 vs. 3)",
        "Invalid value for --MeshTextureMapping.min_visible_vertices"},
       false},
      {"mesh facing away from every camera",
       {"--MeshTextureMapping.enable_fallback_views", "0"},
       false,
       [this] { WriteMesh(true); },
       {"No faces were assigned to any view", "No face of the mesh could be textured"},
       true},
  };
  for (const Case& c : cases) {
    fs::remove_all(Workspace());
    fs::remove_all(Output());
    // Called by hand because a prepare step may have deleted the stamp, spoiled an image or
    // flipped the mesh. It rebuilds the workspace and writes the upward mesh again before the next
    // case changes anything.
    SetUp();
    if (c.prepare) c.prepare();
    std::vector<std::string> args = Args(c.extra);
    // Removes indices 5 and 6, the flag together with its value; removing the flag alone would
    // leave a stray argument and test something else.
    if (c.drop_output_path) args.erase(args.begin() + 5, args.begin() + 7);
    const RunResult run = RunQuendar(args);
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.err;
    for (const std::string& message : c.messages) {
      EXPECT_THAT(run.err, HasSubstr(message)) << c.name;
    }
    EXPECT_EQ(Contains(run.err, "Reading model..."), c.reads_model) << c.name;
    EXPECT_FALSE(fs::exists(Output())) << c.name;
  }

  // A folder where the atlas belongs: refused before any file is written.
  fs::remove_all(Workspace());
  SetUp();
  // Creates the output folder too, with a folder under the atlas's name inside it, which the
  // command's CheckNotExistingDir loop must refuse.
  fs::create_directories(Output() / "texture.png");
  const RunResult run = RunQuendar(Args());
  EXPECT_EQ(run.status, 1) << run.err;
  // The single entry shows that neither an OBJ nor a staging folder was left beside it.
  EXPECT_THAT(ListDir(Output()), ElementsAre("texture.png"));
  EXPECT_TRUE(fs::is_empty(Output() / "texture.png"));
}

}  // namespace
}  // namespace sfmkit
