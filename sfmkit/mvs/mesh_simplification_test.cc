/*
 * Exercises SimplifyMesh on generated grids and boxes, judging results by geometry and by the
 * captured log text. The helpers measure the output independently of the simplifier: normals,
 * border vertices, distance from the known surface and exact equality. Several tests append faces
 * that repeat a vertex, because these count in the input's face number but are gone before the
 * first collapse. Expected log strings are spelled out, so a change of wording in the
 * implementation has to be made here too.
 */
#include "sfmkit/mvs/mesh_simplification.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "sfmkit/testing/mesh_scenes.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using testutil::LogCapture;
using testutil::ThrownMessage;

Eigen::Vector3d Position(const PlyMesh& mesh, uint64_t v) {
  const PlyMeshVertex& p = mesh.vertices[v];
  return Eigen::Vector3d(p.x, p.y, p.z);
}

// Not normalised: the length is twice the face's area and the direction follows the corner order,
// so a dot product with it shows which way the face looks.
Eigen::Vector3d FaceNormal(const PlyMesh& mesh, const PlyMeshFace& f) {
  const Eigen::Vector3d p0 = Position(mesh, f.vertex_idx1);
  return (Position(mesh, f.vertex_idx2) - p0).cross(Position(mesh, f.vertex_idx3) - p0);
}

// Averages over face sides, so an edge shared by two faces counts twice. The mesh must have at
// least one face, or the division is by zero.
double MeanEdgeLength(const PlyMesh& mesh) {
  double sum = 0.0;
  for (const PlyMeshFace& f : mesh.faces) {
    sum += (Position(mesh, f.vertex_idx1) - Position(mesh, f.vertex_idx2)).norm() +
           (Position(mesh, f.vertex_idx2) - Position(mesh, f.vertex_idx3)).norm() +
           (Position(mesh, f.vertex_idx3) - Position(mesh, f.vertex_idx1)).norm();
  }
  return sum / (3.0 * static_cast<double>(mesh.faces.size()));
}

// Vertices at an end of an edge that only one face uses.
std::vector<uint64_t> BorderVertices(const PlyMesh& mesh) {
  std::map<std::pair<uint64_t, uint64_t>, int> uses;
  for (const PlyMeshFace& f : mesh.faces) {
    const uint64_t v[3] = {f.vertex_idx1, f.vertex_idx2, f.vertex_idx3};
    for (int j = 0; j < 3; ++j) {
      // Ordering the two ends gives both faces of an edge the same key, whichever way they run
      // along it.
      ++uses[{std::min(v[j], v[(j + 1) % 3]), std::max(v[j], v[(j + 1) % 3])}];
    }
  }
  std::vector<bool> on_border(mesh.vertices.size(), false);
  for (const auto& [edge, count] : uses) {
    if (count == 1) on_border[edge.first] = on_border[edge.second] = true;
  }
  std::vector<uint64_t> border;
  for (uint64_t v = 0; v < on_border.size(); ++v) {
    if (on_border[v]) border.push_back(v);
  }
  return border;
}

// Distance of a vertex of a grid over the unit square from the square's
// border lines (which lie in the plane z = 0).
double DistanceFromBorderLines(const Eigen::Vector3d& p) {
  // The nearest of the four lines counts, and height above the plane is taken if it is larger. For
  // (0.5, 0.03, 0.01) the in-plane distance is 0.03 and so is the result.
  const double in_plane = std::min({std::abs(p.x()), std::abs(p.x() - 1.0), std::abs(p.y()),
                                    std::abs(p.y() - 1.0)});
  return std::max(in_plane, std::abs(p.z()));
}

PlyMesh BumpyGrid() {
  return MakeGridMesh(20, [](double x, double y) { return CentralBumps(x, y, 0.08); });
}

// Compares floats exactly and in order, with no tolerance, because the callers test for identical
// output and not for similar shape. A renumbered but otherwise equal mesh counts as different.
bool SameMesh(const PlyMesh& a, const PlyMesh& b) {
  if (a.vertices.size() != b.vertices.size() || a.faces.size() != b.faces.size()) return false;
  for (size_t i = 0; i < a.vertices.size(); ++i) {
    const PlyMeshVertex& u = a.vertices[i];
    const PlyMeshVertex& v = b.vertices[i];
    if (u.x != v.x || u.y != v.y || u.z != v.z || u.r != v.r || u.g != v.g || u.b != v.b) {
      return false;
    }
  }
  for (size_t i = 0; i < a.faces.size(); ++i) {
    const PlyMeshFace& f = a.faces[i];
    const PlyMeshFace& g = b.faces[i];
    if (f.vertex_idx1 != g.vertex_idx1 || f.vertex_idx2 != g.vertex_idx2 ||
        f.vertex_idx3 != g.vertex_idx3) {
      return false;
    }
  }
  return true;
}

// The (current, total) pairs of the stage-3 counting lines.
std::vector<std::pair<int, int>> CountingLines(const std::vector<std::string>& lines) {
  std::vector<std::pair<int, int>> counts;
  for (const std::string& line : lines) {
    int stage = 0, current = 0, total = 0;
    // Three converted numbers mark a progress line. The stage line that opens stage 3 carries
    // zeros, so requiring a positive total leaves just the lines logged after collapses.
    if (std::sscanf(line.c_str(),
                    "QUENDAR: {\"simplification_stage\": %d, \"current_simplification_faces\": "
                    "%d, \"total_simplification_faces\": %d}",
                    &stage, &current, &total) == 3 &&
        stage == 3 && total > 0) {
      counts.emplace_back(current, total);
    }
  }
  return counts;
}

// Each case changes a valid set of options and expects one exact error line from Check, followed
// by an exception from SimplifyMesh for the same options.
TEST(MeshSimplificationTest, CheckRejectsEachBadFieldWithItsLine) {
  struct Case {
    std::function<void(MeshSimplificationOptions*)> change;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[](auto* o) { o->target_face_ratio = 0.0; },
       "Check failed: target_face_ratio > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->target_face_ratio = 1.5; },
       "Check failed: target_face_ratio <= 1.0 (1.500000 vs. 1.000000)"},
      {[](auto* o) { o->max_error = -1.0; },
       "Check failed: max_error >= 0.0 (-1.000000 vs. 0.000000)"},
      {[](auto* o) { o->boundary_weight = -0.5; },
       "Check failed: boundary_weight >= 0.0 (-0.500000 vs. 0.000000)"},
      {[](auto* o) { o->num_threads = -2; }, "Check failed: num_threads >= -1 (-2 vs. -1)"},
      {[](auto* o) { o->num_threads = 0; }, "Check failed: num_threads != 0 (0 vs. 0)"},
      // Only the first failing field is reported.
      {[](auto* o) {
         o->max_error = -1.0;
         o->num_threads = 0;
       },
       "Check failed: max_error >= 0.0 (-1.000000 vs. 0.000000)"},
  };
  EXPECT_TRUE(MeshSimplificationOptions().Check());
  // The mesh is valid, so the exception can come only from the options.
  const PlyMesh grid = MakeGridMesh(2, [](double, double) { return 0.0; });
  for (const Case& c : cases) {
    MeshSimplificationOptions options;
    c.change(&options);
    LogCapture log;
    EXPECT_FALSE(options.Check());
    EXPECT_EQ(log.Errors(), std::vector<std::string>{c.line});
    // rfind with position 0 matches at the start alone, so a result of 0 means the message begins
    // with this text.
    EXPECT_EQ(ThrownMessage([&] { SimplifyMesh(grid, options); }).rfind(
                  "Check failed: options.Check() ", 0),
              0u)
        << c.line;
  }
}

TEST(MeshSimplificationTest, OutOfRangeFaceIndexNamesFaceAndCorner) {
  PlyMesh mesh = MakeGridMesh(1, [](double, double) { return 0.0; });
  // The grid has 4 vertices, so 9 is out of range. Using the second face and its second corner
  // shows that the message names the right one of each.
  mesh.faces[1].vertex_idx2 = 9;
  EXPECT_EQ(ThrownMessage([&] { SimplifyMesh(mesh, {}); }),
            "Check failed: face.vertex_idx2 < num_verts (9 vs. 4) Face 1 has out-of-bounds "
            "vertex index");
}

TEST(MeshSimplificationTest, InputsLeftAloneComeBackUnchangedWithoutLogLines) {
  struct Case {
    std::string name;
    PlyMesh mesh;
    double ratio;
  };
  // At ratio 0.1 the target of a single face is floor(0.1) = 0, raised to 1, which is not below
  // the face count.
  PlyMesh one_face;
  one_face.vertices = {{0, 0, 0, 1, 2, 3}, {1, 0, 0, 4, 5, 6}, {0, 1, 0, 7, 8, 9}};
  one_face.faces = {{0, 1, 2}};
  // Keeps its three vertices, so it is the missing faces that send it back early.
  PlyMesh no_faces = one_face;
  no_faces.faces.clear();
  const std::vector<Case> cases = {
      {"ratio 1", BumpyGrid(), 1.0},
      {"single face", one_face, 0.1},
      {"no faces", no_faces, 0.1},
      {"empty", PlyMesh(), 0.1},
  };
  for (const Case& c : cases) {
    MeshSimplificationOptions options;
    options.target_face_ratio = c.ratio;
    LogCapture log;
    EXPECT_TRUE(SameMesh(SimplifyMesh(c.mesh, options), c.mesh)) << c.name;
    // These inputs return before a Simplifier is created, and the log lines of a run start there.
    EXPECT_TRUE(log.Messages().empty()) << c.name;
  }
}

// Covers reachable targets as well as a target of one face, where refused collapses may stop the
// run earlier. A max_faces of 0 marks the cases that must reach their target.
TEST(MeshSimplificationTest, FaceCountsFollowRatioWithoutTurningFaces) {
  struct Case {
    std::string name;
    PlyMesh mesh;
    double ratio;
    // Faces that must remain when the target cannot be reached.
    size_t max_faces;
  };
  std::vector<Case> cases;
  for (const double ratio : {0.5, 0.1, 0.01}) {
    cases.push_back({"grid", BumpyGrid(), ratio, 0});
    cases.push_back({"box", MakeBoxMesh(8), ratio, 0});
  }
  // floor(F * ratio) is 0: the target is one face.
  cases.push_back({"grid", BumpyGrid(), 1e-6, 8});
  cases.push_back({"box", MakeBoxMesh(8), 1e-6, 8});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.ratio));
    MeshSimplificationOptions options;
    options.target_face_ratio = c.ratio;
    LogCapture log;
    const PlyMesh out = SimplifyMesh(c.mesh, options);
    const auto target = std::max<size_t>(
        1, static_cast<size_t>(std::floor(c.mesh.faces.size() * c.ratio)));
    // The first number is the count of faces left after building the topology; equality with the
    // input size shows that none were dropped.
    EXPECT_TRUE(log.Contains("Collapsing edges: " + std::to_string(c.mesh.faces.size()) +
                             " -> " + std::to_string(target) + " target faces, "));
    if (c.max_faces == 0) {
      EXPECT_LE(out.faces.size(), target);
      // The loop checks the target between collapses, and one collapse can remove two faces at
      // once, so the result may end slightly below it.
      EXPECT_GE(out.faces.size() + 2, target);
    } else {
      EXPECT_LE(out.faces.size(), c.max_faces);
    }
    // Every face keeps facing its side: up for the grid, outwards for the box.
    for (const PlyMeshFace& f : out.faces) {
      const Eigen::Vector3d n = FaceNormal(out, f);
      const Eigen::Vector3d centre = (Position(out, f.vertex_idx1) +
                                      Position(out, f.vertex_idx2) + Position(out, f.vertex_idx3)) /
                                     3.0;
      // The box is centred on the origin, so the centre of a face, taken as a vector, points
      // outwards.
      const Eigen::Vector3d outward = c.name == "grid" ? Eigen::Vector3d::UnitZ() : centre;
      // Zero is accepted, so a face without area does not fail here.
      EXPECT_GE(n.dot(outward), 0.0);
    }
    // No vertex is left without a face.
    std::vector<bool> used(out.vertices.size(), false);
    for (const PlyMeshFace& f : out.faces) {
      used[f.vertex_idx1] = used[f.vertex_idx2] = used[f.vertex_idx3] = true;
    }
    // Compact creates a vertex when a face first mentions it, so an unused one would mean broken
    // renumbering.
    EXPECT_EQ(std::count(used.begin(), used.end(), false), 0);
  }
}

// Measures the vertical gap between output vertices and the height function that made the grid.
// The tolerance is a tenth of the input's mean edge length, so it scales with the grid's
// resolution.
TEST(MeshSimplificationTest, VerticesStayNearTheTrueSurface) {
  const PlyMesh grid = BumpyGrid();
  const double edge = MeanEdgeLength(grid);
  for (const double ratio : {0.5, 0.1}) {
    MeshSimplificationOptions options;
    options.target_face_ratio = ratio;
    const PlyMesh out = SimplifyMesh(grid, options);
    double worst = 0.0;
    for (uint64_t v = 0; v < out.vertices.size(); ++v) {
      const Eigen::Vector3d p = Position(out, v);
      worst = std::max(worst, std::abs(p.z() - CentralBumps(p.x(), p.y(), 0.08)));
    }
    EXPECT_LT(worst, 0.1 * edge) << ratio;
  }
  // The sides are flat, so the planes of their faces allow merged vertices to stay on the cube
  // with almost no error.
  const PlyMesh box = MakeBoxMesh(8);
  MeshSimplificationOptions options;
  options.target_face_ratio = 0.1;
  const PlyMesh out = SimplifyMesh(box, options);
  for (uint64_t v = 0; v < out.vertices.size(); ++v) {
    // On the cube's surface: the largest coordinate magnitude is 1.
    EXPECT_NEAR(Position(out, v).cwiseAbs().maxCoeff(), 1.0, 1e-6);
  }
}

// Runs the same reduction with and without border planes. The second run must drift by more than
// 0.02, which proves that the first one holds the border because of the weight and not because of
// the mesh.
TEST(MeshSimplificationTest, BoundaryWeightKeepsBorderVerticesOnTheBorder) {
  const PlyMesh grid = BumpyGrid();
  for (const double weight : {1000.0, 0.0}) {
    MeshSimplificationOptions options;
    options.target_face_ratio = 0.1;
    options.boundary_weight = weight;
    LogCapture log;
    const PlyMesh out = SimplifyMesh(grid, options);
    EXPECT_EQ(log.Contains("Computing boundary preservation quadrics..."), weight > 0.0);
    double worst = 0.0;
    // Border vertices are looked up in the output, since collapses move and renumber them.
    for (const uint64_t v : BorderVertices(out)) {
      worst = std::max(worst, DistanceFromBorderLines(Position(out, v)));
    }
    if (weight > 0.0) {
      EXPECT_LT(worst, 1e-6);
    } else {
      EXPECT_GT(worst, 0.02);
    }
  }
}

// Checks that the stages appear in order and that counting lines are at least a tenth apart.
TEST(MeshSimplificationTest, ProgressLinesComeInStagesAndTenths) {
  PlyMesh grid = BumpyGrid();
  // Two faces repeating a vertex: dropped at once, counted as removed.
  grid.faces.push_back({0, 0, 1});
  grid.faces.push_back({5, 6, 5});
  const uint64_t num_faces = grid.faces.size();
  MeshSimplificationOptions options;
  options.target_face_ratio = 0.2;
  LogCapture log;
  const PlyMesh out = SimplifyMesh(grid, options);
  const std::vector<std::string> lines = log.Messages();

  std::vector<int> stages;
  for (const std::string& line : lines) {
    int stage = 0;
    if (std::sscanf(line.c_str(), "QUENDAR: {\"simplification_stage\": %d", &stage) == 1 &&
        (stages.empty() || stages.back() != stage)) {
      stages.push_back(stage);
    }
  }
  EXPECT_EQ(stages, (std::vector<int>{1, 2, 3, 4}));
  const uint64_t alive = num_faces - 2;
  // The target is derived from the full face number including the two dropped faces, while the
  // total below starts from the faces still alive.
  const int target = static_cast<int>(std::floor(num_faces * 0.2));
  EXPECT_TRUE(log.Contains("Collapsing edges: " + std::to_string(alive) + " -> " +
                           std::to_string(target) + " target faces, "));

  const auto counts = CountingLines(lines);
  ASSERT_FALSE(counts.empty());
  // Starting at 0 requires the first line to lie at 10 percent or more, matching the simplifier's
  // own start value.
  int last_tenth = 0;
  for (const auto& [current, total] : counts) {
    EXPECT_EQ(total, static_cast<int>(alive) - target);
    // Integer division twice: 75 of 300 gives 25 percent and tenth 2.
    const int tenth = current * 100 / total / 10;
    EXPECT_GT(tenth, last_tenth) << current;
    last_tenth = tenth;
  }
  // The last line is logged when a tenth is crossed, and further faces may go after it, so its
  // count can be lower than the final one.
  EXPECT_LE(static_cast<uint64_t>(counts.back().first), num_faces - out.faces.size());
  EXPECT_TRUE(log.Contains("Mesh simplification complete: " + std::to_string(num_faces) +
                           " -> " + std::to_string(out.faces.size()) + " faces, "));
}

TEST(MeshSimplificationTest, DegenerateFacesCountAsRemovedFromTheFirstCollapse) {
  PlyMesh grid = BumpyGrid();
  const uint64_t alive = grid.faces.size();
  for (int i = 0; i < 100; ++i) grid.faces.push_back({7, 7, 8});
  MeshSimplificationOptions options;
  options.target_face_ratio = 0.5;
  LogCapture log;
  SimplifyMesh(grid, options);
  const auto counts = CountingLines(log.Messages());
  ASSERT_FALSE(counts.empty());
  // The 100 dropped faces pass the first tenth already at the first
  // collapse, which removes one or two faces more.
  const int target = static_cast<int>(grid.faces.size() / 2);
  // With F faces including the 100 dropped ones, the target is F / 2, but the total counts from F
  // - 100. The dropped faces therefore raise the current number without being part of the total.
  EXPECT_EQ(counts[0].second, static_cast<int>(alive) - target);
  EXPECT_GE(counts[0].first, 101);
  EXPECT_LE(counts[0].first, 102);
}

// The ratio is set so low that the error limit ends the run before the face target does.
TEST(MeshSimplificationTest, ErrorLimitStopsAtFirstDearCandidate) {
  PlyMesh grid = BumpyGrid();
  grid.faces.push_back({0, 0, 1});
  MeshSimplificationOptions options;
  options.target_face_ratio = 0.01;
  options.max_error = 1e-7;
  LogCapture log;
  // A single dropped face is included in the reported number, because removals are counted from
  // the size of the input.
  const PlyMesh out = SimplifyMesh(grid, options);
  std::string stop_line;
  for (const std::string& line : log.Messages()) {
    if (line.rfind("Stopping early: quadric error ", 0) == 0) stop_line = line;
  }
  ASSERT_FALSE(stop_line.empty());
  EXPECT_GT(out.faces.size(), 10u);
  // The flat border band collapses at no cost; the bumps stop it.
  EXPECT_LT(out.faces.size(), grid.faces.size() - 1);
  // 1e-07 is the default stream format of the double 1e-7.
  EXPECT_NE(stop_line.find(" exceeds max_error 1e-07 after removing " +
                           std::to_string(grid.faces.size() - out.faces.size()) + " faces"),
            std::string::npos)
      << stop_line;
}

// The single-threaded result serves as reference. Repeating it first separates differences between
// runs from differences caused by the number of threads.
TEST(MeshSimplificationTest, SameOutputForRepeatedRunsAndAnyThreadCount) {
  for (const PlyMesh& mesh : {BumpyGrid(), MakeBoxMesh(6)}) {
    MeshSimplificationOptions options;
    options.target_face_ratio = 0.2;
    options.num_threads = 1;
    const PlyMesh reference = SimplifyMesh(mesh, options);
    EXPECT_TRUE(SameMesh(SimplifyMesh(mesh, options), reference));
    for (const int threads : {3, -1}) {
      options.num_threads = threads;
      EXPECT_TRUE(SameMesh(SimplifyMesh(mesh, options), reference)) << threads;
    }
  }
}

TEST(MeshSimplificationTest, ColoursInterpolateOrFollowTheCheaperEnd) {
  // Red on the left half, blue on the right.
  PlyMesh grid = BumpyGrid();
  // Red and blue add up to 255 at each vertex, a sum that both copying and linear blending
  // preserve.
  for (PlyMeshVertex& v : grid.vertices) {
    v.r = v.x < 0.5f ? 255 : 0;
    v.g = 0;
    v.b = v.x < 0.5f ? 0 : 255;
  }
  for (const bool interpolate : {false, true}) {
    MeshSimplificationOptions options;
    options.target_face_ratio = 0.05;
    options.interpolate_colors = interpolate;
    const PlyMesh out = SimplifyMesh(grid, options);
    int mixed = 0;
    for (const PlyMeshVertex& v : out.vertices) {
      EXPECT_EQ(v.g, 0);
      // Rounding the channels separately can shift the sum by one: an even blend is 127.5 and
      // 127.5, which rounds to 128 + 128 = 256.
      EXPECT_NEAR(static_cast<int>(v.r) + v.b, 255, 1);
      mixed += (v.r != 0 && v.r != 255) ? 1 : 0;
    }
    // Without interpolation a merged vertex copies the colour of one end, so pure red and pure
    // blue remain. With it, a collapse across the colour border must leave at least one blend.
    EXPECT_EQ(mixed > 0, interpolate);
  }
}

}  // namespace
}  // namespace sfmkit::mvs
