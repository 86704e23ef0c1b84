/*
 * Checks mesh texturing first stage by stage, on scenes small enough to work out by hand, and then
 * as a whole pipeline. Small helpers append vertices and faces to a mesh and build pinhole views,
 * with pixels where baking needs them. The fixtures run the stages in the order the data requires:
 * face views, regions, projections, packing, baking, then seam correction, with regions,
 * projections and placements sharing one index. Occluders are appended after the faces under test,
 * so results are read by leading face index. The closing tests render a synthetic scene to disk,
 * read it back and compare the atlas with the known grey levels and visibility.
 */
#include "sfmkit/mvs/texture_mapping.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/testing/dense_workspace.h"
#include "sfmkit/testing/synthetic_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Small scenes.

int AddVertex(PlyMesh* mesh, float x, float y, float z) {
  PlyMeshVertex vertex;
  vertex.x = x;
  vertex.y = y;
  vertex.z = z;
  mesh->vertices.push_back(vertex);
  // The index of the vertex just added. It stays valid because the helpers here only append, so
  // callers can keep it and build faces from it later.
  return static_cast<int>(mesh->vertices.size()) - 1;
}

// Corner order matters: the face normal follows the right-hand rule over a, b, c, so swapping two
// corners turns the face round. Indices are not checked against the vertex list.
void AddFace(PlyMesh* mesh, uint64_t a, uint64_t b, uint64_t c) {
  mesh->faces.push_back({a, b, c});
}

// A separate triangle (its own three vertices).
void AddTriangle(PlyMesh* mesh, const Eigen::Vector3f& a, const Eigen::Vector3f& b,
                 const Eigen::Vector3f& c) {
  // Fresh vertices are appended even where the mesh already has one at the same position, so the
  // new face shares no vertex index with earlier faces. Tests rely on this to add occluders that
  // do not alter the corners of the faces they look at.
  const int ia = AddVertex(mesh, a.x(), a.y(), a.z());
  const int ib = AddVertex(mesh, b.x(), b.y(), b.z());
  const int ic = AddVertex(mesh, c.x(), c.y(), c.z());
  AddFace(mesh, ia, ib, ic);
}

// The rectangle origin + s axis_s + t axis_t as ns x nt cells of two
// triangles each, facing axis_s x axis_t (the other way when `flip`).
void AddGrid(PlyMesh* mesh, const Eigen::Vector3d& origin, const Eigen::Vector3d& axis_s,
             const Eigen::Vector3d& axis_t, int ns, int nt, bool flip = false) {
  // Taken before any vertex is added, so that the cell indices below are right on a mesh that
  // already holds geometry. The scene fixture calls this once per rectangle on one growing mesh.
  const uint64_t base = mesh->vertices.size();
  for (int j = 0; j <= nt; ++j) {
    for (int i = 0; i <= ns; ++i) {
      // The division is done in double and reaches exactly 1 at i = ns, so the last column lies on
      // the far rim. With axis_s = (4, 0, 0) and ns = 8, i = 3 gives x = 1.5. Both counts must be
      // at least 1, or the fraction becomes 0 / 0.
      const Eigen::Vector3d p =
          origin + axis_s * (static_cast<double>(i) / ns) + axis_t * (static_cast<double>(j) / nt);
      AddVertex(mesh, static_cast<float>(p.x()), static_cast<float>(p.y()),
                static_cast<float>(p.z()));
    }
  }
  // Rows are ns + 1 vertices long, one more than the cells. On a 2 x 1 grid in an empty mesh,
  // idx(2, 1) = 0 + 1 * 3 + 2 = 5, the far corner that the region test later attaches a face to.
  const auto idx = [&](int i, int j) { return base + static_cast<uint64_t>(j) * (ns + 1) + i; };
  for (int j = 0; j < nt; ++j) {
    for (int i = 0; i < ns; ++i) {
      // The corners run a, b, c, d around the cell, and both triangles use the diagonal a-c. Cell
      // (i, j) therefore yields two consecutive faces, at 2 * (j * ns + i) and the next index,
      // counted from the grid's first face.
      const uint64_t a = idx(i, j), b = idx(i + 1, j), c = idx(i + 1, j + 1), d = idx(i, j + 1);
      // Swapping the last two corners of each triangle reverses its normal but keeps the same
      // edges, so face adjacency is the same for both orientations.
      if (flip) {
        AddFace(mesh, a, c, b);
        AddFace(mesh, a, d, c);
      } else {
        AddFace(mesh, a, b, c);
        AddFace(mesh, a, c, d);
      }
    }
  }
}

// A PINHOLE stereo image at `eye` looking at `target` (principal point at
// the centre), with an optional bitmap.
Image MakeView(const Eigen::Vector3d& eye, const Eigen::Vector3d& target,
               const Eigen::Vector3d& up, int width, int height, double focal,
               const Bitmap* bitmap = nullptr) {
  const Rigid3d cam_from_world = LookAt(eye, target, up);
  // Row-major storage is needed because the matrix is handed over as a raw pointer, in the same
  // layout as K below. Eigen's default column-major order would pass the transpose, which is the
  // inverse rotation.
  const Eigen::Matrix<float, 3, 3, Eigen::RowMajor> R =
      cam_from_world.rotation.toRotationMatrix().cast<float>();
  const Eigen::Vector3f T = cam_from_world.translation.cast<float>();
  const float f = static_cast<float>(focal);
  const float K[9] = {f, 0, width / 2.0f, 0, f, height / 2.0f, 0, 0, 1};
  Image image("view.png", width, height, K, R.data(), T.data());
  // A view without a bitmap is enough for view selection, which the tests run on geometry alone;
  // baking and colour correction are given views with pixels.
  if (bitmap != nullptr) image.SetBitmap(*bitmap);
  return image;
}

// Looking straight down from (x, y, z); image x along world +x, image y
// along world -y.
Image DownView(double x, double y, double z, int width, int height, double focal,
               const Bitmap* bitmap = nullptr) {
  // The target lies on z = 0 straight below the eye, so z must be positive. A point (X, Y, 0)
  // lands at column width / 2 + focal * (X - x) / z. With focal 100 and z = 10 that is 10 pixels
  // per unit, the scale most scenes below are built on.
  return MakeView(Eigen::Vector3d(x, y, z), Eigen::Vector3d(x, y, 0), Eigen::Vector3d::UnitY(),
                  width, height, focal, bitmap);
}

// All three channels get the same value, so a test can read the red channel alone and still know
// the baked colour.
Bitmap ConstantBitmap(int width, int height, uint8_t value) {
  Bitmap bitmap(width, height, /*as_rgb=*/true);
  bitmap.Fill({value, value, value});
  return bitmap;
}

// r = column, g = row, b = 7: a bilinear sample at image point (x, y) is
// (x - 0.5, y - 0.5, 7).
Bitmap GradientBitmap(int width, int height) {
  // Columns and rows are stored in 8 bits, so sizes up to 256 keep each value distinct; larger
  // ones would wrap. The constant blue of 7 also keeps pixel (0, 0) different from the black of an
  // unfilled atlas pixel.
  Bitmap bitmap(width, height, /*as_rgb=*/true);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bitmap.SetPixel(x, y, {static_cast<uint8_t>(x), static_cast<uint8_t>(y), 7});
    }
  }
  return bitmap;
}

BitmapColor<uint8_t> PixelAt(const Bitmap& bitmap, int x, int y) {
  BitmapColor<uint8_t> color;
  // A read outside the bitmap fails the test but does not stop it, because this helper returns a
  // value and so cannot use a fatal assertion.
  EXPECT_TRUE(bitmap.GetPixel(x, y, &color)) << x << ", " << y;
  return color;
}

// Changes just the thread count, from the default of -1 to 2. Logging is left as it is, so tests
// that capture messages still see the progress lines.
MeshTextureMappingOptions QuietOptions() {
  MeshTextureMappingOptions options;
  options.num_threads = 2;
  return options;
}

// Recomputes normals and adjacency on every call, so a test may keep editing its mesh between
// calls. The result holds one entry per face, occluders included: a view index, or -1 where no
// view was taken.
std::vector<int> Select(const PlyMesh& mesh, const std::vector<Image>& views,
                        const MeshTextureMappingOptions& options) {
  return SelectFaceViews(mesh, ComputeFaceNormals(mesh), ComputeFaceAdjacency(mesh), views,
                         options);
}

// ---------------------------------------------------------------------------
// Options.

TEST(MeshTextureMappingOptions, CheckRefusesOutOfBoundsInFieldOrder) {
  struct Case {
    std::function<void(MeshTextureMappingOptions&)> set;
    std::string error;  // empty: accepted
  };
  // Each case changes a default-constructed options object, so the first, empty change shows that
  // the defaults pass. Where a limit itself is legal the table holds it as an accepted case, such
  // as a minimum cosine of 1 or a smoothness of 0, against the refused 0 for fields that must be
  // strictly positive. A negative thread count is accepted.
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& o) { o.min_cos_normal_angle = 0; },
       "Check failed: min_cos_normal_angle > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.min_cos_normal_angle = 1.5; },
       "Check failed: min_cos_normal_angle <= 1.0 (1.500000 vs. 1.000000)"},
      {[](auto& o) { o.min_cos_normal_angle = 1; }, ""},
      {[](auto& o) { o.min_visible_vertices = 0; },
       "Check failed: min_visible_vertices >= 1 (0 vs. 1)"},
      {[](auto& o) { o.min_visible_vertices = 4; },
       "Check failed: min_visible_vertices <= 3 (4 vs. 3)"},
      {[](auto& o) { o.view_selection_smoothing_iterations = -1; },
       "Check failed: view_selection_smoothing_iterations >= 0 (-1 vs. 0)"},
      {[](auto& o) { o.atlas_patch_padding = -1; },
       "Check failed: atlas_patch_padding >= 0 (-1 vs. 0)"},
      {[](auto& o) { o.inpaint_radius = -1; }, "Check failed: inpaint_radius >= 0 (-1 vs. 0)"},
      {[](auto& o) { o.color_correction_regularization = 0; },
       "Check failed: color_correction_regularization > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.color_correction_smoothness = -0.5; },
       "Check failed: color_correction_smoothness >= 0.0 (-0.500000 vs. 0.000000)"},
      {[](auto& o) { o.color_correction_smoothness = 0; }, ""},
      {[](auto& o) { o.texture_scale_factor = 0; },
       "Check failed: texture_scale_factor > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.fallback_min_cos_normal_angle = 0; },
       "Check failed: fallback_min_cos_normal_angle > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto& o) { o.fallback_min_visible_vertices = 4; },
       "Check failed: fallback_min_visible_vertices <= 3 (4 vs. 3)"},
      {[](auto& o) { o.occlusion_interior_samples = 5; },
       "Check failed: occlusion_interior_samples <= 4 (5 vs. 4)"},
      {[](auto& o) { o.occlusion_interior_samples = -1; },
       "Check failed: occlusion_interior_samples >= 0 (-1 vs. 0)"},
      {[](auto& o) { o.num_threads = -7; }, ""},
      // Two failures: only the first field's is reported.
      {[](auto& o) {
         // The later field is broken first on purpose: the reported error follows the order in
         // which the fields are checked, not the order in which they were set.
         o.occlusion_interior_samples = 5;
         o.atlas_patch_padding = -2;
       },
       "Check failed: atlas_patch_padding >= 0 (-2 vs. 0)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    MeshTextureMappingOptions options;
    cases[i].set(options);
    // A new capture for each case, so one case's error lines cannot be counted against the next.
    testutil::LogCapture log;
    EXPECT_EQ(options.Check(), cases[i].error.empty()) << i;
    if (cases[i].error.empty()) {
      EXPECT_THAT(log.Errors(), ElementsAre()) << i;
    } else {
      // The match covers the whole list of errors, so it also shows that checking stops at the
      // first failure and logs one line for it.
      EXPECT_THAT(log.Errors(), ElementsAre(cases[i].error)) << i;
    }
  }
}

TEST(MeshTextureMappingOptions, PrintsEveryFieldInOrder) {
  testutil::LogCapture log;
  MeshTextureMappingOptions options;
  // With this switch off, the expected list holds a boolean printed as 0 as well as ones printed
  // as 1.
  options.apply_color_correction = false;
  options.Print();
  // The full list is compared in order, so a new printed field, a moved one or a changed default
  // has to be updated here too.
  EXPECT_THAT(log.Messages(),
              ElementsAre("min_cos_normal_angle: 0.1", "min_visible_vertices: 3",
                          "view_selection_smoothing_iterations: 3", "atlas_patch_padding: 2",
                          "inpaint_radius: 5", "apply_color_correction: 0",
                          "color_correction_regularization: 0.1",
                          "color_correction_smoothness: 0.5", "num_threads: -1",
                          "texture_scale_factor: 1", "enable_fallback_views: 1",
                          "fallback_min_cos_normal_angle: 0.05",
                          "fallback_min_visible_vertices: 1", "occlusion_interior_samples: 4",
                          "log_diagnostics: 1"));
}

// ---------------------------------------------------------------------------
// Geometry.

TEST(TextureGeometry, NormalsProjectionsAndBarycentrics) {
  PlyMesh mesh;
  AddTriangle(&mesh, {0, 0, 0}, {2, 0, 0}, {0, 3, 0});
  AddTriangle(&mesh, {0, 0, 1}, {0, 0, 2}, {0, 0, 3});  // collinear
  AddTriangle(&mesh, {0, 0, 0}, {0, 0, 1}, {1, 0, 0});
  const std::vector<Eigen::Vector3f> normals = ComputeFaceNormals(mesh);
  ASSERT_EQ(normals.size(), 3u);
  // The edges (2, 0, 0) and (0, 3, 0) have the cross product (0, 0, 6), which is normalised to (0,
  // 0, 1). Face 2 gives (0, 0, 1) x (1, 0, 0) = (0, 1, 0).
  EXPECT_TRUE(normals[0].isApprox(Eigen::Vector3f(0, 0, 1)));
  // A collinear face yields an exact zero vector, not NaN from dividing by a zero length, hence
  // the exact comparison.
  EXPECT_EQ(normals[1], Eigen::Vector3f::Zero());
  EXPECT_TRUE(normals[2].isApprox(Eigen::Vector3f(0, 1, 0)));

  // K = [100 0 50; 0 100 40; 0 0 1], R = I, T = (1, 0, 5).
  const float P[12] = {100, 0, 50, 100 + 250, 0, 100, 40, 200, 0, 0, 1, 5};
  const Eigen::Vector3f X(1, 2, 5);
  // P is K [R | T], so its last column is K T = (100 * 1 + 50 * 5, 40 * 5, 5) = (350, 200, 5). For
  // X the three rows give 700, 600 and 10, so the depth is 10 and the pixel is (700 / 10, 600 /
  // 10) = (70, 60).
  EXPECT_FLOAT_EQ(ImageDepth(P, X), 10);
  EXPECT_TRUE(ProjectToImage(P, X).isApprox(Eigen::Vector2f(70, 60)));
  // The depth is signed: -6 + 5 = -1 for a point behind the camera.
  EXPECT_LT(ImageDepth(P, Eigen::Vector3f(0, 0, -6)), 0);
  const float R[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  const float T[3] = {1, 2, 3};
  // The centre is -R^T T. Here R^T T = (2, -1, 3), which negates to (-2, 1, -3); using R in place
  // of its transpose would give a different point.
  EXPECT_TRUE(CameraCenter(R, T).isApprox(Eigen::Vector3f(-2, 1, -3)));

  struct Case {
    Eigen::Vector2f p, a, b, c;
    Eigen::Vector3f weights;
  };
  // For (1, 2) the weight of c is 2 / 4 = 0.5 and that of b is 1 / 4, leaving 0.25 for a. A point
  // outside keeps weights that sum to 1 with at least one negative, as in 1.25 - 0.25. A triangle
  // without area gives -1 in all three, so a test that the smallest weight is at least 0 rejects
  // both situations.
  const std::vector<Case> cases = {
      {{0, 0}, {0, 0}, {4, 0}, {0, 4}, {1, 0, 0}},
      {{4, 0}, {0, 0}, {4, 0}, {0, 4}, {0, 1, 0}},
      {{1, 2}, {0, 0}, {4, 0}, {0, 4}, {0.25f, 0.25f, 0.5f}},
      {{-1, 0}, {0, 0}, {4, 0}, {0, 4}, {1.25f, -0.25f, 0}},
      // Degenerate: collinear and coincident corners.
      {{1, 1}, {0, 0}, {1, 1}, {2, 2}, {-1, -1, -1}},
      {{1, 1}, {3, 3}, {3, 3}, {3, 3}, {-1, -1, -1}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ComputeBarycentric(c.p, c.a, c.b, c.c).isApprox(c.weights, 1e-6f))
        << ComputeBarycentric(c.p, c.a, c.b, c.c).transpose();
  }
}

TEST(TextureGeometry, AdjacencyLinksOnlyEdgesOfTwoFaces) {
  PlyMesh mesh;
  // Points on the parabola y = x^2: no three are collinear, so each face built from distinct
  // corners has area and the test concerns topology alone.
  for (int i = 0; i < 8; ++i) AddVertex(&mesh, static_cast<float>(i), static_cast<float>(i * i), 0);
  AddFace(&mesh, 0, 1, 2);  // 0
  AddFace(&mesh, 0, 2, 3);  // 1: edge 0-2 shared by faces 0, 1, 2
  AddFace(&mesh, 2, 0, 4);  // 2
  AddFace(&mesh, 2, 1, 5);  // 3: edge 1-2 with face 0 only
  AddFace(&mesh, 5, 6, 7);  // 4: shares only vertex 5 with face 3
  AddFace(&mesh, 7, 6, 5);  // 5: the same corners as face 4 (three shared edges)
  const std::vector<std::vector<uint64_t>> adjacency = ComputeFaceAdjacency(mesh);
  ASSERT_EQ(adjacency.size(), 6u);
  // Face 0 keeps one link, to face 3 over edge 1-2. Its edge 0-2 is used by three faces and so
  // links none of them, which leaves faces 1 and 2 without neighbours. Edges count as the same in
  // either direction: face 0 runs 1-2 and face 3 runs 2-1.
  EXPECT_THAT(adjacency[0], ElementsAre(3));
  EXPECT_THAT(adjacency[1], ElementsAre());
  EXPECT_THAT(adjacency[2], ElementsAre());
  EXPECT_THAT(adjacency[3], ElementsAre(0));
  // Faces 4 and 5 share three edges, yet each lists the other once, so a neighbour is not counted
  // repeatedly.
  EXPECT_THAT(adjacency[4], ElementsAre(5));
  EXPECT_THAT(adjacency[5], ElementsAre(4));
}

// ---------------------------------------------------------------------------
// Occlusion.

TEST(MeshBvh, SegmentRules) {
  // Face 0 in the plane z = 0, face 1 in z = -1 (both around the origin),
  // face 2 degenerate.
  PlyMesh mesh;
  AddTriangle(&mesh, {-10, -10, 0}, {10, -10, 0}, {0, 10, 0});
  AddTriangle(&mesh, {-10, -10, -1}, {10, -10, -1}, {0, 10, -1});
  AddTriangle(&mesh, {0, 0, 5}, {1, 1, 5}, {2, 2, 5});
  MeshBvh bvh;
  bvh.Build(mesh);
  // The degenerate face is dropped while building, which leaves two of the three triangles.
  EXPECT_EQ(bvh.Triangles().size(), 2u);

  const Eigen::Vector3f down(0, 0, -1);
  const Eigen::Vector3f oblique = Eigen::Vector3f(0.3f, -0.2f, -1).normalized();
  struct Case {
    const char* name;
    Eigen::Vector3f from;
    Eigen::Vector3f dir;
    // The first plane is met at distance 10 (axis parallel) or about 10.
    float length;
    // Index of a mesh face the query must ignore; kNoFace ignores none.
    uint64_t exclude;
    bool blocked;
  };
  // The rows around L pin down the end tolerance. A hit at 10 on a segment of 10 / 0.99 = 10.101
  // blocks, but on one of 10 / 0.99995 = 10.0005 it counts as touching the end and does not.
  // Excluding face 0 still leaves the plane z = -1, met at distance 11: a length of 20 is blocked
  // and one of 10.5 is not. The last row shows that a face blocks from either side.
  const std::vector<Case> cases = {
      {"hit halfway", {0.5f, 0.5f, 10}, down, 20, MeshBvh::kNoFace, true},
      {"hit at 0.99 L", {0.5f, 0.5f, 10}, down, 10 / 0.99f, MeshBvh::kNoFace, true},
      {"hit at 0.99995 L", {0.5f, 0.5f, 10}, down, 10 / 0.99995f, MeshBvh::kNoFace, false},
      {"ends on the face", {0.5f, 0.5f, 10}, down, 10, MeshBvh::kNoFace, false},
      {"ends before the face", {0.5f, 0.5f, 10}, down, 9, MeshBvh::kNoFace, false},
      {"starts below both", {0.5f, 0.5f, -2}, down, 10, MeshBvh::kNoFace, false},
      {"oblique hit", {-2, 2, 10}, oblique, 15, MeshBvh::kNoFace, true},
      {"excluded face, other below", {0.5f, 0.5f, 10}, down, 20, 0, true},
      {"excluded face, ends above other", {0.5f, 0.5f, 10}, down, 10.5f, 0, false},
      {"passes beside", {30, 0.5f, 10}, down, 20, MeshBvh::kNoFace, false},
      {"shorter than 1e-4", {0.5f, 0.5f, 4e-5f}, down, 8e-5f, MeshBvh::kNoFace, false},
      {"upwards through both", {0.5f, 0.5f, -5}, -down, 10, MeshBvh::kNoFace, true},
  };
  for (const Case& c : cases) {
    // The query takes two end points, so the end is built from the direction and length. The
    // directions must be unit vectors for the length to be a distance.
    EXPECT_EQ(bvh.IsSegmentOccluded(c.from, c.from + c.length * c.dir, c.exclude), c.blocked)
        << c.name;
  }
}

TEST(MeshBvh, DegenerateMeshBuildsOneEmptyNode) {
  PlyMesh mesh;
  // The corners lie on the diagonal that the query at the end runs along, so the query passes
  // straight over this triangle and still has to report no hit.
  AddTriangle(&mesh, {0, 0, 0}, {1, 1, 1}, {2, 2, 2});
  AddTriangle(&mesh, {1, 0, 0}, {1, 0, 0}, {1, 0, 0});
  MeshBvh bvh;
  bvh.Build(mesh);
  EXPECT_TRUE(bvh.Triangles().empty());
  // An empty tree is still a tree: one node that is a leaf (left is -1) with a count of 0, and a
  // query on it answers false.
  ASSERT_EQ(bvh.Nodes().size(), 1u);
  EXPECT_EQ(bvh.Nodes()[0].count, 0);
  EXPECT_EQ(bvh.Nodes()[0].left, -1);
  EXPECT_FALSE(bvh.IsSegmentOccluded({-5, -5, -5}, {5, 5, 5}));
}

TEST(MeshBvh, GridAnswersMatchThePlaneAndVerticesStayVisible) {
  // 20 x 20 cells of [0, 10]^2 at z = 0: 800 triangles, many levels.
  PlyMesh mesh;
  AddGrid(&mesh, {0, 0, 0}, {10, 0, 0}, {0, 10, 0}, 20, 20);
  MeshBvh bvh;
  bvh.Build(mesh);
  ASSERT_EQ(bvh.Triangles().size(), 800u);
  // Leaves hold at most four triangles and cover every triangle once.
  std::vector<int> covered(800, 0);
  for (const BvhNode& node : bvh.Nodes()) {
    // A non-negative left child marks an inner node. Only leaves carry a range, first to first +
    // count, of the 800 stored triangles.
    if (node.left >= 0) continue;
    EXPECT_LE(node.count, 4);
    for (int i = node.first; i < node.first + node.count; ++i) ++covered[i];
  }
  // Each triangle is counted exactly once over all leaves: a 0 would be a triangle no query can
  // reach, and a 2 would mean overlapping ranges.
  EXPECT_THAT(covered, ::testing::Each(1));

  std::mt19937 rng(3);
  // The range reaches 3 units past the grid on each side, so that the random segments include
  // misses as well as hits.
  std::uniform_real_distribution<float> coordinate(-3, 13);
  int blocked = 0;
  for (int i = 0; i < 400; ++i) {
    const Eigen::Vector3f from(coordinate(rng), coordinate(rng), 5);
    const Eigen::Vector3f to(coordinate(rng), coordinate(rng), -5);
    // The ends lie at z = 5 and z = -5, so the midpoint is exactly where the segment meets the
    // plane z = 0. That gives the expected answer without the tree.
    const Eigen::Vector3f crossing = (from + to) / 2;
    const bool inside = crossing.x() > 0 && crossing.x() < 10 && crossing.y() > 0 &&
                        crossing.y() < 10;
    // Within 1e-3 of the rim, float rounding can decide the hit either way, so those samples are
    // left out instead of being given an expected answer.
    const bool near_edge = std::abs(crossing.x()) < 1e-3f || std::abs(crossing.x() - 10) < 1e-3f ||
                           std::abs(crossing.y()) < 1e-3f || std::abs(crossing.y() - 10) < 1e-3f;
    if (near_edge) continue;
    EXPECT_EQ(bvh.IsSegmentOccluded(from, to), inside) << from.transpose() << " " << to.transpose();
    blocked += inside;
  }
  // Guards against an empty success: without it the loop would also pass if nearly all segments
  // missed the grid.
  EXPECT_GT(blocked, 50);
  // From a camera above to every vertex: the faces around a vertex do not
  // block the segment that ends on it.
  const Eigen::Vector3f camera(3, 4, 8);
  // These segments end exactly on corners of several faces, which is the case the end tolerance
  // exists for. Without it a vertex would be hidden by its own faces.
  for (const PlyMeshVertex& v : mesh.vertices) {
    EXPECT_FALSE(bvh.IsSegmentOccluded(camera, Eigen::Vector3f(v.x, v.y, v.z)));
  }
}

// ---------------------------------------------------------------------------
// View selection.

TEST(SelectFaceViews, NoImagesGiveNoViewsAndNoLines) {
  PlyMesh mesh;
  AddGrid(&mesh, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 2, 2);
  testutil::LogCapture log;
  // 2 x 2 cells make 8 faces, all at -1. Smoothing and the fallback pass keep their default
  // settings here and still neither assign a view nor log a line.
  EXPECT_THAT(Select(mesh, {}, QuietOptions()), ElementsAreArray(std::vector<int>(8, -1)));
  EXPECT_THAT(log.Messages(), ElementsAre());
}

// A small triangle centred on `center`, at right angles to the z axis.
void AddOccluder(PlyMesh* mesh, const Eigen::Vector3f& center, float size = 0.03f) {
  // The triangle gets its own vertices and is appended as a new face, so the faces under test keep
  // their indices, while the selection result grows by one entry.
  AddTriangle(mesh, center + Eigen::Vector3f(-size, -size, 0),
              center + Eigen::Vector3f(size, -size, 0), center + Eigen::Vector3f(0, size, 0));
}

// An occluder placed here blocks the sight line between the two points. Its small size is what
// leaves neighbouring sight lines free.
Eigen::Vector3f Halfway(const Eigen::Vector3f& a, const Eigen::Vector3f& b) { return (a + b) / 2; }

TEST(SelectFaceViews, InteriorSamplesAreTestedInOrder) {
  // Face 0 = (0, 0), (4, 0), (0, 4) at z = 0 under one camera; an occluder
  // halfway to its centroid or to the midpoint of its third edge.
  const Eigen::Vector3f camera(4.0f / 3, 4.0f / 3, 10);
  const Eigen::Vector3f centroid(4.0f / 3, 4.0f / 3, 0);
  const Eigen::Vector3f third_edge_mid(0, 2, 0);
  struct Case {
    const char* name;
    const Eigen::Vector3f* occluded_sample;
    int samples;
    int expected;
  };
  // The sample count adds points in a fixed order after the corners: first the centroid, then the
  // edge midpoints. The midpoint of the third edge is thus the fourth sample, so an occluder over
  // it goes unnoticed with three samples and costs the face its view with four.
  const std::vector<Case> cases = {
      {"no occluder", nullptr, 4, 0},
      {"centroid hidden, corners only", &centroid, 0, 0},
      {"centroid hidden, centroid tested", &centroid, 1, -1},
      {"third midpoint hidden, three samples", &third_edge_mid, 3, 0},
      {"third midpoint hidden, four samples", &third_edge_mid, 4, -1},
  };
  const std::vector<Image> views = {DownView(camera.x(), camera.y(), camera.z(), 200, 200, 100)};
  for (const Case& c : cases) {
    PlyMesh mesh;
    AddTriangle(&mesh, {0, 0, 0}, {4, 0, 0}, {0, 4, 0});
    if (c.occluded_sample != nullptr) AddOccluder(&mesh, Halfway(camera, *c.occluded_sample));
    MeshTextureMappingOptions options = QuietOptions();
    // With the fallback pass off, a face refused by the strict tests stays at -1, which is the
    // outcome the table tells apart.
    options.enable_fallback_views = false;
    options.occlusion_interior_samples = c.samples;
    // Entry 0 alone is compared, since the occluder, when there is one, is face 1 and has an entry
    // of its own.
    EXPECT_EQ(Select(mesh, views, options)[0], c.expected) << c.name;
  }
}

TEST(SelectFaceViews, ZeroAreaViewIsChosenButNoCandidate) {
  // View 0 has so short a focal length that the face's corners project to
  // the same f32 point; view 1 is an ordinary view of face 1 only.
  PlyMesh mesh;
  AddTriangle(&mesh, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  AddTriangle(&mesh, {50, 0, 0}, {51, 0, 0}, {50, 1, 0});
  // With a focal length of 1e-6 at height 10, one unit moves the projection by 1e-7 pixels. Around
  // coordinate 50 neighbouring floats are about 4e-6 apart, so the corners of face 0 collapse into
  // one point. View 1 sees about 5 units to each side of x = 50.3, far from face 0.
  const std::vector<Image> views = {DownView(0.3, 0.3, 10, 100, 100, 1e-6),
                                    DownView(50.3, 0.3, 10, 100, 100, 100)};
  MeshTextureMappingOptions options = QuietOptions();
  options.enable_fallback_views = false;
  const FaceViewSelection selection = SelectFaceViewsWithCandidates(
      mesh, ComputeFaceNormals(mesh), ComputeFaceAdjacency(mesh), views, options);
  // Face 0 still gets view 0, the one view that passes its tests, although its projected area is
  // zero. Being chosen and being a candidate are separate answers: the checks below find no
  // candidate for that face.
  EXPECT_THAT(selection.face_views, ElementsAre(0, 1));
  EXPECT_FALSE(selection.IsCandidate(0, 0));
  EXPECT_FALSE(selection.IsCandidate(0, 1));
  EXPECT_TRUE(selection.IsCandidate(1, 1));
}

// Face 0 and its three neighbours across its edges (faces 1, 2, 3), all at
// z = 0, seen from view 0 (higher) and view 1 (lower, larger areas), with
// occluders halfway from view 1 to the centroids of the given faces.
struct Fan {
  PlyMesh mesh;
  std::vector<Image> views;
  Fan(const std::vector<int>& hidden_from_view1) {
    const int v0 = AddVertex(&mesh, 0, 0, 0);
    const int v1 = AddVertex(&mesh, 2, 0, 0);
    const int v2 = AddVertex(&mesh, 1, 1.6f, 0);
    const int v3 = AddVertex(&mesh, 1, -1.6f, 0);
    const int v4 = AddVertex(&mesh, 3, 1.6f, 0);
    const int v5 = AddVertex(&mesh, -1, 1.6f, 0);
    // All four faces are wound to face up. Faces 1, 2 and 3 each share one edge with face 0 and
    // none with each other, so face 0 has three neighbours to hear from and each of them has just
    // one.
    AddFace(&mesh, v0, v1, v2);
    AddFace(&mesh, v1, v0, v3);
    AddFace(&mesh, v2, v1, v4);
    AddFace(&mesh, v0, v2, v5);
    // At heights 10 and 8 the views give 10 and 12.5 pixels per unit, so a face of area 1.6 covers
    // 160 or 250 square pixels and view 1 wins on size. The cameras also stand apart in x: at z =
    // 4, where the occluders lie, the sight lines of view 0 to the fan stay at x <= 0.6, while the
    // occluders sit near x = 1.5 or more.
    const Eigen::Vector3f camera0(-3, 0.5f, 10);
    const Eigen::Vector3f camera1(3, 0.5f, 8);
    views = {DownView(camera0.x(), camera0.y(), camera0.z(), 400, 400, 100),
             DownView(camera1.x(), camera1.y(), camera1.z(), 400, 400, 100)};
    std::vector<Eigen::Vector3f> centroids;
    // Centroids are collected before any occluder is added. The fan's faces are 0 to 3, and
    // occluders follow from index 4.
    for (int f = 0; f < 4; ++f) {
      const PlyMeshFace& face = mesh.faces[f];
      Eigen::Vector3f sum = Eigen::Vector3f::Zero();
      for (const uint64_t v : {face.vertex_idx1, face.vertex_idx2, face.vertex_idx3}) {
        sum += Eigen::Vector3f(mesh.vertices[v].x, mesh.vertices[v].y, mesh.vertices[v].z);
      }
      centroids.push_back(sum / 3);
    }
    for (const int f : hidden_from_view1) AddOccluder(&mesh, Halfway(camera1, centroids[f]));
  }
};

TEST(SelectFaceViews, SmoothingTakesOnlyCandidateViews) {
  struct Case {
    const char* name;
    std::vector<int> hidden_from_view1;
    int iterations;
    std::vector<int> expected;  // faces 0 to 3
  };
  // Zero iterations show the choice by area alone; one iteration shows the vote. Comparing the two
  // rows of a pair separates what smoothing did from what occlusion did.
  const std::vector<Case> cases = {
      {"no occluder", {}, 3, {1, 1, 1, 1}},
      // Face 0 cannot take view 1 although all its neighbours vote for it;
      // they, with face 0 as their only neighbour, follow it to view 0.
      {"centre hidden", {0}, 0, {0, 1, 1, 1}},
      {"centre hidden, smoothed", {0}, 1, {0, 0, 0, 0}},
      // The neighbours hold view 0 and outvote face 0's larger view 1;
      // they cannot follow face 0 to view 1.
      {"neighbours hidden", {1, 2, 3}, 0, {1, 0, 0, 0}},
      {"neighbours hidden, smoothed", {1, 2, 3}, 1, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const Fan fan(c.hidden_from_view1);
    MeshTextureMappingOptions options = QuietOptions();
    options.enable_fallback_views = false;
    options.view_selection_smoothing_iterations = c.iterations;
    const std::vector<int> views = Select(fan.mesh, fan.views, options);
    // The first four entries are the fan; entries after them belong to occluders and are not part
    // of the expectation.
    EXPECT_THAT(std::vector<int>(views.begin(), views.begin() + 4), ElementsAreArray(c.expected))
        << c.name;
  }
}

TEST(SelectFaceViews, FallbackGivesLaxViews) {
  // One camera above the origin looking down, 100 x 100 pixels covering
  // [-5, 5]^2 at z = 0.
  const std::vector<Image> views = {DownView(0, 0, 10, 100, 100, 100)};
  struct Case {
    const char* name;
    std::function<void(PlyMesh*)> build;
    bool fallback;
    int expected;
  };
  const auto facing_up = [](PlyMesh* m) { AddTriangle(m, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}); };
  // The same triangle as above with two corners swapped, so its normal points away from the
  // camera.
  const auto from_behind = [](PlyMesh* m) { AddTriangle(m, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}); };
  // Two corners outside the image, inside the widened window.
  const auto half_outside = [](PlyMesh* m) { AddTriangle(m, {4, 0, 0}, {6, 0, 0}, {6, 1, 0}); };
  // A corner beyond 1.5 image widths.
  const auto far_outside = [](PlyMesh* m) { AddTriangle(m, {4, 0, 0}, {11, 0, 0}, {11, 1, 0}); };
  // Seen from behind with all corners hidden by a roof.
  const auto hidden = [&](PlyMesh* m) {
    from_behind(m);
    // The roof is halfway between camera and face. The three sight lines cross z = 5 at (0, 0),
    // (0.5, 0) and (0, 0.5), all inside it, so no corner is visible and even the default fallback
    // minimum of one visible corner is missed.
    AddTriangle(m, {-3, -3, 5}, {3, -3, 5}, {0, 3, 5});
  };
  // Seen from behind with one corner hidden.
  const auto one_hidden = [&](PlyMesh* m) {
    from_behind(m);
    // Covers the line to the corner at the origin only; those to the other corners cross z = 5
    // half a unit away. Two visible corners satisfy the fallback minimum.
    AddOccluder(m, {0, 0, 5}, 0.1f);
  };
  const std::vector<Case> cases = {
      {"facing up", facing_up, false, 0},
      {"from behind, strict only", from_behind, false, -1},
      {"from behind", from_behind, true, 0},
      {"two corners outside, strict only", half_outside, false, -1},
      {"two corners outside", half_outside, true, 0},
      {"beyond the widened window", far_outside, true, -1},
      {"three corners occluded", hidden, true, -1},
      {"one corner occluded", one_hidden, true, 0},
  };
  for (const Case& c : cases) {
    PlyMesh mesh;
    c.build(&mesh);
    MeshTextureMappingOptions options = QuietOptions();
    options.enable_fallback_views = c.fallback;
    EXPECT_EQ(Select(mesh, views, options)[0], c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Regions, packing, coordinates and baking.

TEST(ExtractTextureRegions, GrowsAcrossEdgesOfOneView) {
  // Two cells of two faces: the edges link 1-0, 0-3 and 3-2; face 4
  // touches faces 2 and 3 at a vertex only.
  PlyMesh mesh;
  AddGrid(&mesh, {0, 0, 0}, {2, 0, 0}, {0, 1, 0}, 2, 1);
  const int b = AddVertex(&mesh, 3, 1, 0);
  const int c = AddVertex(&mesh, 3, 2, 0);
  AddFace(&mesh, 5, b, c);  // vertex 5 is the grid's corner (2, 1)
  const auto adjacency = ComputeFaceAdjacency(mesh);
  struct Case {
    std::vector<int> views;
    std::vector<std::pair<int, std::vector<uint64_t>>> regions;
  };
  // Regions are ordered by their lowest face, and inside a region faces are listed as the growth
  // reaches them: from 0 to its neighbours 1 and 3, then from 3 to 2. In the third row faces 1 and
  // 2 have the same view but are connected only through faces without one, so they form separate
  // regions. Faces at -1 belong to no region.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0}, {{0, {0, 1, 3, 2}}, {0, {4}}}},
      {{0, 1, 0, 0, 0}, {{0, {0, 3, 2}}, {1, {1}}, {0, {4}}}},
      {{-1, 2, 2, -1, 2}, {{2, {1}}, {2, {2}}, {2, {4}}}},
      {{-1, -1, -1, -1, -1}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<TextureRegion> regions = ExtractTextureRegions(c.views, adjacency, 5);
    ASSERT_EQ(regions.size(), c.regions.size());
    for (size_t r = 0; r < regions.size(); ++r) {
      EXPECT_EQ(regions[r].view, c.regions[r].first);
      EXPECT_THAT(regions[r].faces, ElementsAreArray(c.regions[r].second));
    }
  }
}

// Only the size is filled in: a box without faces or coordinates is all the packing tests need.
RegionProjection Box(int width, int height) {
  RegionProjection projection;
  projection.width = width;
  projection.height = height;
  return projection;
}

TEST(PackAtlas, ShelfPackingCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> boxes;
    int padding;
    int width, height;
    std::vector<std::pair<int, int>> positions;
  };
  // The expected widths are powers of two, while the height is just the rows used. For the
  // repacked row, boxes 1 and 8 wide need 9 columns: at width 8 they take two shelves and 9 rows,
  // at 16 they share one shelf of 8. In the shelves row each padded box is 5 wide, so three fill
  // 15 of 16 columns and the fourth starts at row 6, its content at 6 + 1 = 7, for a height of 6 +
  // 3 = 9.
  const std::vector<Case> cases = {
      {"one region with padding", {{10, 4}}, 2, 16, 8, {{2, 2}}},
      {"no padding", {{10, 4}}, 0, 16, 4, {{0, 0}}},
      {"repacked at twice the width", {{1, 8}, {8, 1}}, 0, 16, 8, {{0, 0}, {1, 0}}},
      {"one pixel", {{1, 1}}, 0, 2, 1, {{0, 0}}},
      // Padded heights 5, 4, 6, 3: placed 2, 0, 1 on the first shelf, 3 on
      // the second.
      {"shelves", {{3, 3}, {3, 2}, {3, 4}, {3, 1}}, 1, 16, 9, {{6, 1}, {11, 1}, {1, 1}, {1, 7}}},
  };
  for (const Case& c : cases) {
    std::vector<RegionProjection> projections;
    for (const auto& [w, h] : c.boxes) projections.push_back(Box(w, h));
    const AtlasLayout layout = PackAtlas(projections, c.padding);
    EXPECT_EQ(layout.atlas_width, c.width) << c.name;
    EXPECT_EQ(layout.atlas_height, c.height) << c.name;
    ASSERT_EQ(layout.placements.size(), c.boxes.size()) << c.name;
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      // Boxes are placed by falling height, but placements come back in region order, so later
      // stages can use one index for region, projection and placement.
      EXPECT_EQ(layout.placements[i].region, i);
      EXPECT_EQ(layout.placements[i].width, c.boxes[i].first);
      EXPECT_EQ(layout.placements[i].height, c.boxes[i].second);
      if (c.positions.size() == c.boxes.size()) {
        EXPECT_EQ(std::make_pair(layout.placements[i].x, layout.placements[i].y), c.positions[i])
            << c.name << " " << i;
      }
    }
  }
  EXPECT_EQ(PackAtlas({}, 2).atlas_width, 0);
}

TEST(PackAtlas, EqualHeightsStayDisjoint) {
  std::vector<RegionProjection> projections;
  for (int i = 0; i < 40; ++i) projections.push_back(Box(3 + i % 7, 5));
  const AtlasLayout layout = PackAtlas(projections, 1);
  for (size_t i = 0; i < projections.size(); ++i) {
    const AtlasPlacement& a = layout.placements[i];
    // Placements give the position of the content without its border, so the padding is added here
    // to check that the border also fits in the atlas.
    EXPECT_LE(a.x + a.width + 1, layout.atlas_width);
    EXPECT_LE(a.y + a.height + 1, layout.atlas_height);
    for (size_t j = i + 1; j < projections.size(); ++j) {
      const AtlasPlacement& b = layout.placements[j];
      // Compares padded rectangles: one's content end plus its border must not pass the other's
      // content start minus its border. With a padding of 1, contents are therefore at least two
      // pixels apart in x or in y.
      const bool apart = a.x + a.width + 1 <= b.x - 1 || b.x + b.width + 1 <= a.x - 1 ||
                         a.y + a.height + 1 <= b.y - 1 || b.y + b.height + 1 <= a.y - 1;
      EXPECT_TRUE(apart) << i << " " << j;
    }
  }
}

TEST(PackAtlas, RefusesAtlasesWiderThanTheMaximum) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> boxes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one region too wide", {{65536, 1}}, "(131072 vs. 65536)"},
      {"regions that do not fit at 65536", {{40000, 40000}, {40000, 40000}},
       "(131072 vs. 65536)"},
  };
  for (const Case& c : cases) {
    std::vector<RegionProjection> projections;
    for (const auto& [w, h] : c.boxes) projections.push_back(Box(w, h));
    // The padding depends on the first letter of the case name: 1 for "one region too wide", 0 for
    // the other, so renaming a case can change what it tests. The first box becomes 65536 + 2 =
    // 65538 wide, which the next power of two, 131072, must hold. The second pair is 80000 across
    // side by side and 80000 high when stacked, more than 65536 either way.
    const std::string message =
        testutil::ThrownMessage([&] { PackAtlas(projections, c.name[0] == 'o' ? 1 : 0); });
    EXPECT_THAT(message, HasSubstr("Check failed: atlas_width <= kMaxAtlasDim " + c.message))
        << c.name;
    EXPECT_THAT(message, HasSubstr("Atlas dimensions exceeded maximum (65536)")) << c.name;
  }
}

TEST(ComputeFaceUvs, VGrowsUpwards) {
  std::vector<TextureRegion> regions = {{3, {1}}};
  RegionProjection projection;
  // Three (x, y) corners in image pixels. The box origin below is subtracted from them before the
  // placement is added.
  projection.uv = {10, 20, 14, 20, 10, 22};
  projection.x = 10;
  projection.y = 20;
  projection.width = 5;
  projection.height = 3;
  AtlasLayout layout;
  layout.atlas_width = 16;
  layout.atlas_height = 8;
  layout.placements = {{2, 2, 5, 3, 0}};
  const std::vector<float> uvs = ComputeFaceUvs(regions, {projection}, layout, 3);
  // The one textured face is face 1, so its values sit at floats 6 to 11, and the faces in no
  // region stay at zero. Its second corner is u = (14 - 10 + 2) / 16 = 6 / 16, and its third is v
  // = 1 - (22 - 20 + 2) / 8 = 1 - 4 / 8. The flip is needed because atlas rows count downwards.
  EXPECT_THAT(uvs, ElementsAreArray({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,                 //
                                     2 / 16.0f, 1 - 2 / 8.0f, 6 / 16.0f, 1 - 2 / 8.0f,  //
                                     2 / 16.0f, 1 - 4 / 8.0f,                          //
                                     0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
}

// One face, one region: bakes a 100 x 80 gradient view at the scale.
struct BakedFace {
  std::vector<Image> views;
  PlyMesh mesh;
  std::vector<TextureRegion> regions = {{0, {0}}};
  std::vector<RegionProjection> projections;
  AtlasLayout layout;
  Bitmap atlas;
  AtlasMask mask;

  BakedFace(const Eigen::Vector3f& a, const Eigen::Vector3f& b, const Eigen::Vector3f& c,
            double scale) {
    const Bitmap gradient = GradientBitmap(100, 80);
    // 10 pixels per unit: image x = 50 + 10 X, image y = 40 - 10 Y.
    views = {DownView(0, 0, 10, 100, 80, 100, &gradient)};
    AddTriangle(&mesh, a, b, c);
    projections = ComputeRegionProjections(mesh, regions, views);
    // Scaling has to come before packing, as the placements take their sizes from the projections.
    if (scale != 1.0) ScaleRegionProjections(static_cast<float>(scale), &projections);
    layout = PackAtlas(projections, 2);
    atlas = Bitmap(layout.atlas_width, layout.atlas_height, true);
    MeshTextureMappingOptions options;
    // Baking needs the same factor that was applied to the projections, to get from scaled
    // coordinates back to pixels of the unscaled view.
    options.texture_scale_factor = scale;
    mask = BakeTexture(&atlas, mesh, regions, projections, layout, views, options);
  }
};

TEST(BakeTexture, SamplesTheViewAtTheUnscaledSourcePoint) {
  for (const double scale : {1.0, 2.0, 0.5}) {
    const BakedFace baked({-2, -2, 0}, {2, -2, 0}, {-2, 1, 0}, scale);
    const RegionProjection& projection = baked.projections[0];
    // The face spans 40 x 30 source pixels.
    EXPECT_NEAR(projection.width, 40 * scale + 1, 1) << scale;
    EXPECT_NEAR(projection.height, 30 * scale + 1, 1) << scale;
    const AtlasPlacement& placement = baked.layout.placements[0];
    int filled = 0;
    for (int y = 0; y < baked.layout.atlas_height; ++y) {
      for (int x = 0; x < baked.layout.atlas_width; ++x) {
        const BitmapColor<uint8_t> color = PixelAt(baked.atlas, x, y);
        // The mask holds one flag per atlas pixel in row order. Pixels not flagged must still be
        // black, so baking may not write colour without marking it.
        if (!baked.mask[static_cast<size_t>(y) * baked.layout.atlas_width + x]) {
          EXPECT_EQ(color, (BitmapColor<uint8_t>{0, 0, 0}));
          continue;
        }
        ++filled;
        // Undoes the mapping for a pixel centre: subtract the placement, add the box origin to get
        // scaled image coordinates, then divide by the scale. Dividing before adding the box
        // origin would be wrong, because that origin is scaled as well.
        const double source_x = (x + 0.5 - placement.x + projection.x) / scale;
        const double source_y = (y + 0.5 - placement.y + projection.y) / scale;
        // The gradient makes each colour encode its own source position. The tolerance is half a
        // level for storing 8 bits plus a little for float error.
        EXPECT_NEAR(color.r, source_x - 0.5, 0.51) << scale << " " << x << " " << y;
        EXPECT_NEAR(color.g, source_y - 0.5, 0.51) << scale << " " << x << " " << y;
        EXPECT_EQ(color.b, 7);
      }
    }
    // About the triangle's area, 600 source pixels times scale^2.
    EXPECT_NEAR(filled, 600 * scale * scale, 0.25 * 600 * scale * scale + 20) << scale;
  }
}

TEST(BakeTexture, LeavesPixelsOutsideTheViewUnfilled) {
  // The face reaches 2 units (20 pixels) beyond the image's right edge.
  const BakedFace baked({2, -2, 0}, {7, -2, 0}, {2, 2, 0}, 1.0);
  const RegionProjection& projection = baked.projections[0];
  const AtlasPlacement& placement = baked.layout.placements[0];
  int outside = 0;
  int inside = 0;
  for (int y = 0; y < baked.layout.atlas_height; ++y) {
    for (int x = 0; x < baked.layout.atlas_width; ++x) {
      if (!baked.mask[static_cast<size_t>(y) * baked.layout.atlas_width + x]) continue;
      const double source_x = x + 0.5 - placement.x + projection.x;
      (source_x < 0.5 || source_x > 99.5 ? outside : inside) += 1;
    }
  }
  EXPECT_EQ(outside, 0);
  // The face covers 50 * 40 / 2 = 1000 pixels, and the tip beyond column 100 is 20 * 16 / 2 = 160
  // of them. About 840 remain, so the bound shows that the inside part was still baked.
  EXPECT_GT(inside, 300);
}

// ---------------------------------------------------------------------------
// Seams and holes.

// A plane [0, 4] x [0, 2] as 8 x 4 cells; faces left of x = 2 take view 0,
// the others view 1. The views see the plane as constant colours.
struct TwoViewPlane {
  PlyMesh mesh;
  std::vector<Image> views;
  std::vector<int> face_views;
  std::vector<std::vector<uint64_t>> adjacency;
  std::vector<TextureRegion> regions;
  std::vector<RegionProjection> projections;
  AtlasLayout layout;
  Bitmap atlas;
  AtlasMask mask;

  TwoViewPlane(uint8_t color0, uint8_t color1, bool one_view = false) {
    AddGrid(&mesh, {0, 0, 0}, {4, 0, 0}, {0, 2, 0}, 8, 4);
    const Bitmap bitmap0 = ConstantBitmap(120, 120, color0);
    const Bitmap bitmap1 = ConstantBitmap(120, 120, color1);
    // At 10 pixels per unit, 120 pixels reach 6 units to each side, so both views see the whole
    // plane and could colour any face. The split below is imposed by the test, not by visibility.
    views = {DownView(1, 1, 10, 120, 120, 100, &bitmap0), DownView(3, 1, 10, 120, 120, 100, &bitmap1)};
    for (const PlyMeshFace& face : mesh.faces) {
      const float x = (mesh.vertices[face.vertex_idx1].x + mesh.vertices[face.vertex_idx2].x +
                       mesh.vertices[face.vertex_idx3].x) /
                      3;
      // Cells are 0.5 wide, so x = 2 is a grid line and no face straddles it. With one_view set
      // all faces take view 0, which gives a single region and no seam.
      face_views.push_back(one_view || x < 2 ? 0 : 1);
    }
    adjacency = ComputeFaceAdjacency(mesh);
    regions = ExtractTextureRegions(face_views, adjacency, mesh.faces.size());
    projections = ComputeRegionProjections(mesh, regions, views);
    layout = PackAtlas(projections, 2);
    atlas = Bitmap(layout.atlas_width, layout.atlas_height, true);
    // Default options fit here because the projections were not scaled: the default scale factor
    // is 1.
    mask = BakeTexture(&atlas, mesh, regions, projections, layout, views, {});
  }

  // Works on the atlas in place and passes the same regions, projections, layout and mask that
  // baking used. They must still match, since corrections are applied at the positions they
  // describe.
  void Correct(const MeshTextureMappingOptions& options) {
    ApplyGlobalColorCorrection(&atlas, mesh, regions, projections, layout, views, adjacency,
                               face_views, mask, options);
  }

  // The atlas colour of face f near the point p of the plane.
  int ColorNear(uint64_t f, const Eigen::Vector2f& p) const {
    for (size_t r = 0; r < regions.size(); ++r) {
      for (size_t i = 0; i < regions[r].faces.size(); ++i) {
        if (regions[r].faces[i] != f) continue;
        const PlyMeshFace& face = mesh.faces[f];
        Eigen::Vector2f corners[3];
        int k = 0;
        for (const uint64_t v : {face.vertex_idx1, face.vertex_idx2, face.vertex_idx3}) {
          corners[k++] = Eigen::Vector2f(mesh.vertices[v].x, mesh.vertices[v].y);
        }
        // The weights are taken on the plane in world units and applied below to the atlas
        // corners. This is exact because the views look straight down on a flat plane, so world
        // and image differ by a scale, a flip and a shift.
        const Eigen::Vector3f w = ComputeBarycentric(p, corners[0], corners[1], corners[2]);
        Eigen::Vector2f at = Eigen::Vector2f::Zero();
        for (int c = 0; c < 3; ++c) {
          // The coordinates are stored per region, so i is the face's place in its region's list,
          // not its mesh index. Subtracting the box origin and adding the placement turns image
          // pixels into atlas pixels.
          at += w[c] * Eigen::Vector2f(projections[r].uv[i * 6 + 2 * c] - projections[r].x +
                                           layout.placements[r].x,
                                       projections[r].uv[i * 6 + 2 * c + 1] - projections[r].y +
                                           layout.placements[r].y);
        }
        return PixelAt(atlas, static_cast<int>(at.x()), static_cast<int>(at.y())).r;
      }
    }
    // Reached for a face that was given no view. The failure is recorded and -1, which no pixel
    // can hold, is returned.
    ADD_FAILURE() << "face " << f << " in no region";
    return -1;
  }
};

TEST(ApplyGlobalColorCorrection, LevelsTheSeamBetweenTwoViews) {
  TwoViewPlane plane(100, 140);
  ASSERT_EQ(plane.regions.size(), 2u);
  MeshTextureMappingOptions options;
  options.color_correction_regularization = 0.01;
  // Points just left and right of the seam x = 2 at several heights, and
  // the faces holding them.
  const auto seam_difference = [&] {
    double worst = 0;
    // The sample columns 1.97 and 2.03 are 0.03 units, or 0.3 pixels, from the seam, so they read
    // the texels next to it on either side.
    for (const float y : {0.3f, 0.7f, 1.1f, 1.6f}) {
      uint64_t left = 0;
      uint64_t right = 0;
      for (uint64_t f = 0; f < plane.mesh.faces.size(); ++f) {
        const PlyMeshFace& face = plane.mesh.faces[f];
        Eigen::Vector2f c[3];
        int k = 0;
        for (const uint64_t v : {face.vertex_idx1, face.vertex_idx2, face.vertex_idx3}) {
          c[k++] = Eigen::Vector2f(plane.mesh.vertices[v].x, plane.mesh.vertices[v].y);
        }
        // The smallest weight is at least 0 exactly when the point is in the face or on its rim.
        // If two faces share the point, the later one is kept.
        if (ComputeBarycentric({1.97f, y}, c[0], c[1], c[2]).minCoeff() >= 0) left = f;
        if (ComputeBarycentric({2.03f, y}, c[0], c[1], c[2]).minCoeff() >= 0) right = f;
      }
      // Adding 0.0 makes the difference a double, so that std::max sees two arguments of the same
      // type.
      worst = std::max(worst, std::abs(plane.ColorNear(left, {1.97f, y}) -
                                       plane.ColorNear(right, {2.03f, y}) + 0.0));
    }
    return worst;
  };
  // The baseline before correction, |100 - 140| = 40. It has to be read before Correct, which
  // overwrites the atlas.
  EXPECT_EQ(seam_difference(), 40);
  testutil::LogCapture log;
  plane.Correct(options);
  EXPECT_LT(seam_difference(), 2);
  EXPECT_THAT(log.Warnings(), ElementsAre());
}

TEST(ApplyGlobalColorCorrection, LeavesTheAtlasWithoutSeamOrSolution) {
  struct Case {
    const char* name;
    bool one_view;
    double regularization;
    double smoothness;
    std::vector<std::string> warnings;
  };
  // The second row passes a regularisation of -1, which the options check would refuse; it gets
  // through because the correction is called directly. With a smoothness of 0 nothing else is
  // added to the pivot, so 1 - 1 leaves it at zero.
  const std::vector<Case> cases = {
      {"one view", true, 0.1, 0.5, {}},
      // A zero pivot: every seam pair gives 1 + regularization = 0.
      {"factorisation fails", false, -1, 0, {"Color correction: failed to factorize system"}},
  };
  for (const Case& c : cases) {
    TwoViewPlane plane(100, 140, c.one_view);
    const std::vector<uint8_t> before = plane.atlas.RowMajorData();
    MeshTextureMappingOptions options;
    options.color_correction_regularization = c.regularization;
    options.color_correction_smoothness = c.smoothness;
    testutil::LogCapture log;
    plane.Correct(options);
    // The bytes must be identical, so a failed solve may not leave part of the atlas corrected.
    // The copy was taken before the call.
    EXPECT_EQ(plane.atlas.RowMajorData(), before) << c.name;
    EXPECT_THAT(log.Warnings(), ElementsAreArray(c.warnings)) << c.name;
  }
}

TEST(ApplyGlobalColorCorrection, ClampsAndTruncatesCorrectedValues) {
  // Values are limited to 0 to 255 and then truncated, not rounded: 12.7 becomes 12 and 254.99
  // becomes 254. Both 260 and 255 give 255, and -0.5 gives 0.
  const std::vector<std::pair<double, int>> cases = {
      {260, 255}, {-3, 0}, {12.7, 12}, {254.99, 254}, {255, 255}, {0.99, 0}, {-0.5, 0}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(CorrectedChannelValue(value), expected) << value;
  }
}

TEST(InpaintAtlas, FillsWithinTheRadiusFromTheFirstSeed) {
  struct Case {
    const char* name;
    int radius;
    std::vector<std::pair<int, int>> seeds;  // (x, y), colours 10, 20, ... by seed
    std::vector<std::string> expected;       // rows of 5 pixels: '.' black, digit seed
  };
  // Growth goes through the four direct neighbours, so a radius of 2 makes a diamond, not a
  // square. With seeds at (1, 1) and (3, 1), pixel (2, 1) is one step from both and takes the
  // first seed's colour. Without a seed the atlas stays black whatever the radius.
  const std::vector<Case> cases = {
      {"radius 1", 1, {{2, 2}}, {".....", "..0..", ".000.", "..0..", "....."}},
      {"radius 2", 2, {{2, 2}}, {"..0..", ".000.", "00000", ".000.", "..0.."}},
      {"radius 0", 0, {{2, 2}}, {".....", ".....", "..0..", ".....", "....."}},
      {"two seeds", 1, {{1, 1}, {3, 1}}, {".0.1.", "00011", ".0.1.", ".....", "....."}},
      {"no seed", 3, {}, {".....", ".....", ".....", ".....", "....."}},
  };
  for (const Case& c : cases) {
    Bitmap atlas(5, 5, true);
    AtlasMask mask(25, false);
    for (size_t s = 0; s < c.seeds.size(); ++s) {
      // Seed 0 becomes (10, 11, 3) and seed 1 (20, 21, 3), so the red channel alone tells which
      // seed a pixel came from.
      const uint8_t value = static_cast<uint8_t>(10 * (s + 1));
      atlas.SetPixel(c.seeds[s].first, c.seeds[s].second, {value, static_cast<uint8_t>(value + 1), 3});
      mask[c.seeds[s].second * 5 + c.seeds[s].first] = true;
    }
    InpaintAtlas(&atlas, mask, c.radius);
    for (int y = 0; y < 5; ++y) {
      std::string row;
      for (int x = 0; x < 5; ++x) {
        const BitmapColor<uint8_t> color = PixelAt(atlas, x, y);
        if (color == BitmapColor<uint8_t>{0, 0, 0}) {
          row += '.';
        } else {
          const int seed = color.r / 10 - 1;
          // Checks that the whole colour was copied from one seed: a blend of two seeds such as
          // (15, 16, 3) would still pass here, but in the tested rows its digit would not match
          // for both sides.
          EXPECT_EQ(color, (BitmapColor<uint8_t>{color.r, static_cast<uint8_t>(color.r + 1), 3}));
          row += static_cast<char>('0' + seed);
        }
      }
      EXPECT_EQ(row, c.expected[y]) << c.name << " row " << y;
    }
  }
}

// ---------------------------------------------------------------------------
// The pipeline.

// A plane [0, 4] x [0, 2] (8 x 4 cells, facing up unless `flip`) under two
// views of constant colours 100 and 140.
struct PlaneModel {
  PlyMesh mesh;
  Model model;
  explicit PlaneModel(bool flip = false) {
    AddGrid(&mesh, {0, 0, 0}, {4, 0, 0}, {0, 2, 0}, 8, 4, flip);
    const Bitmap bitmap0 = ConstantBitmap(120, 120, 100);
    const Bitmap bitmap1 = ConstantBitmap(120, 120, 140);
    // View 1 is lower, 9 against 10, and so has more pixels per unit, 11.1 against 10. Which view
    // a face gets is left to the selection; this fixture assigns none.
    model.images = {DownView(1, 1, 10, 120, 120, 100, &bitmap0),
                    DownView(3, 1, 9, 120, 120, 100, &bitmap1)};
  }
};

// The stage numbers of the stage lines, in order, and the largest face
// count reported by stage 2 (its lines may come from any worker).
std::vector<int> StageSequence(const std::vector<std::string>& lines, int* max_face_count) {
  std::vector<int> stages;
  const std::string prefix = "QUENDAR: {\"texturing_stage\": ";
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) != 0) continue;
    // Parsing stops at the first character after the number, so the rest of the line does no harm.
    const int stage = std::stoi(line.substr(prefix.size()));
    int current = 0;
    int total = 0;
    EXPECT_EQ(std::sscanf(line.c_str() + line.find("\"current_texturing_face\""),
                          "\"current_texturing_face\": %d, \"total_texturing_faces\": %d",
                          &current, &total),
              2)
        << line;
    // Only progress lines of stage 2 carry counts; the opening line of each stage must report 0 of
    // 0. The largest count is kept instead of the last one, as workers may log out of order. The
    // caller has to set it to 0 first.
    if (stage != 2 || current == 0) {
      EXPECT_EQ(current, 0) << line;
      EXPECT_EQ(total, 0) << line;
    } else {
      *max_face_count = std::max(*max_face_count, current);
    }
    // Runs of one stage collapse into one entry, so the many progress lines of stage 2 count once,
    // while a stage that came back later would show up again.
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  return stages;
}

TEST(TextureMesh, StagesAndTheirLines) {
  struct Case {
    const char* name;
    bool color_correction;
    int inpaint_radius;
    double scale;
    std::vector<int> stages;
  };
  // Stage 7 appears only in the row with colour correction and stage 8 only where the inpainting
  // radius is above 0. The last row skips 7 but still ends with 8, so stage numbers are fixed and
  // not renumbered.
  const std::vector<Case> cases = {
      {"all stages", true, 5, 1.0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"no correction, no inpainting", false, 0, 1.0, {1, 2, 3, 4, 5, 6}},
      {"inpainting only", false, 2, 0.5, {1, 2, 3, 4, 5, 6, 8}},
  };
  const PlaneModel plane;
  for (const Case& c : cases) {
    MeshTextureMappingOptions options = QuietOptions();
    options.apply_color_correction = c.color_correction;
    options.inpaint_radius = c.inpaint_radius;
    options.texture_scale_factor = c.scale;
    testutil::LogCapture log;
    const TextureMappingResult result = TextureMesh(plane.mesh, plane.model, options);
    int max_face_count = 0;
    // This call also fills max_face_count, so it must come before the check on that value below.
    EXPECT_THAT(StageSequence(log.Messages(), &max_face_count), ElementsAreArray(c.stages))
        << c.name;
    // Every max(1, 64 / 10) = 6 faces.
    EXPECT_EQ(max_face_count, 60) << c.name;
    EXPECT_TRUE(log.Contains("Selecting views for 64 faces from 2 images...")) << c.name;
    EXPECT_TRUE(log.Contains("64 / 64 faces assigned to views")) << c.name;
    EXPECT_EQ(log.Contains("Scaling region projections by factor 0.5..."), c.scale != 1.0)
        << c.name;
    EXPECT_EQ(log.Messages().back(), "Surface texture mapping complete") << c.name;
    EXPECT_THAT(log.Warnings(), ElementsAre()) << c.name;
    EXPECT_EQ(result.face_uvs.size(), 64u * 6);
    EXPECT_EQ(result.atlas.Width(), result.atlas_width);
    EXPECT_EQ(result.atlas.Height(), result.atlas_height);
    EXPECT_TRUE(result.atlas.IsRGB());
  }
}

TEST(TextureMesh, HalfScaleHalvesTheAtlasContent) {
  const PlaneModel plane;
  MeshTextureMappingOptions options = QuietOptions();
  // Inpainting is off because it would colour a border whose width is set in atlas pixels and so
  // does not shrink with the scale, which would spoil the ratio.
  options.inpaint_radius = 0;
  options.atlas_patch_padding = 0;
  const auto filled = [&](double scale) {
    options.texture_scale_factor = scale;
    const TextureMappingResult result = TextureMesh(plane.mesh, plane.model, options);
    int count = 0;
    const std::vector<uint8_t>& data = result.atlas.RowMajorData();
    // The data is three bytes per pixel, so the step of 3 visits the red byte of each; a value
    // other than 0 counts as filled.
    for (size_t i = 0; i < data.size(); i += 3) count += data[i] != 0;
    return count;
  };
  const int full = filled(1.0);
  const int half = filled(0.5);
  EXPECT_GT(full, 500);
  // Half the scale in both directions leaves a quarter of the pixels. The slack, a tenth of the
  // full count, allows for rim pixels.
  EXPECT_NEAR(half, full / 4.0, full * 0.1);
}

TEST(TextureMesh, EmptyOrUnseenMeshesGiveNoAtlas) {
  struct Case {
    const char* name;
    bool empty;
    bool flip;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"no faces", true, false, false},
      {"facing away from every camera", false, true, true},
  };
  for (const Case& c : cases) {
    PlaneModel plane(c.flip);
    // Only the faces go; vertices and images stay, so the case is about having nothing to texture,
    // not about a missing model.
    if (c.empty) plane.mesh.faces.clear();
    MeshTextureMappingOptions options = QuietOptions();
    // The fallback pass accepts faces seen from behind, so with it on the flipped plane would be
    // textured.
    options.enable_fallback_views = false;
    testutil::LogCapture log;
    const TextureMappingResult result = TextureMesh(plane.mesh, plane.model, options);
    const size_t num_faces = plane.mesh.faces.size();
    // The per-face results keep their full length even without an atlas, filled with -1 and zeros,
    // so a caller can index them by face in either case.
    EXPECT_THAT(result.face_views, ElementsAreArray(std::vector<int>(num_faces, -1))) << c.name;
    EXPECT_THAT(result.face_uvs, ElementsAreArray(std::vector<float>(num_faces * 6, 0)))
        << c.name;
    EXPECT_TRUE(result.atlas.IsEmpty()) << c.name;
    EXPECT_EQ(result.atlas_width, 0) << c.name;
    EXPECT_EQ(result.atlas_height, 0) << c.name;
    EXPECT_THAT(log.Warnings(),
                ElementsAreArray(c.warned ? std::vector<std::string>{"No faces were assigned to any view"}
                                          : std::vector<std::string>{}))
        << c.name;
    // A mesh without faces returns before the first progress line, whereas unseen faces are worth
    // a warning.
    if (c.empty) {
      EXPECT_THAT(log.Messages(), ElementsAre()) << c.name;
    }
  }
}

TEST(TextureMesh, RefusesOptionsOutOfBounds) {
  const PlaneModel plane;
  MeshTextureMappingOptions options;
  options.texture_scale_factor = 0;
  testutil::LogCapture log;
  EXPECT_THAT(testutil::ThrownMessage([&] { TextureMesh(plane.mesh, plane.model, options); }),
              HasSubstr("Check failed: options.Check() "));
  // The field's own message comes first, then the failure of the overall check that throws. The
  // next check shows that the options are tested before any work starts.
  EXPECT_THAT(log.Errors().front(),
              "Check failed: texture_scale_factor > 0.0 (0.000000 vs. 0.000000)");
  EXPECT_FALSE(log.Contains("Computing face normals..."));
}

// The default synthetic scene's rectangles, each with a grey level of its
// own, meshed as grids of cells of about 0.25 m facing outwards, with seven
// RGB views rendered into a dense workspace.
class TexturedSceneTest : public testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    const SyntheticScene shapes = SyntheticScene::Make({});
    const std::vector<SyntheticSurface>& surfaces = shapes.Surfaces();
    for (size_t k = 0; k < surfaces.size(); ++k) {
      const SyntheticSurface& surface = surfaces[k];
      // Neighbouring levels are 11 apart, so sampling the wrong surface shows clearly in the
      // error. The values fit in 8 bits up to k = 19, which gives 249.
      const float color = static_cast<float>(40 + 11 * k);
      colors_.push_back(color);
      scene_.AddSurface(surface.origin, surface.axis_s, surface.axis_t, 2,
                        std::vector<float>(4, color));
      // Ground and wall face the cameras; a box side faces away from its
      // box's centre (the mean of the centres of its five rectangles).
      bool flip = false;
      if (k >= 2) {
        // Surfaces 0 and 1 are ground and wall, and boxes follow in groups of five. Integer
        // division finds the group's start: k = 9 gives 2 + 7 / 5 * 5 = 7.
        const size_t first = 2 + (k - 2) / 5 * 5;
        Eigen::Vector3d box_center = Eigen::Vector3d::Zero();
        for (size_t b = first; b < first + 5; ++b) box_center += surfaces[b].Point(0.5, 0.5) / 5;
        const Eigen::Vector3d normal = surface.axis_s.cross(surface.axis_t);
        // A negative product means the normal points towards the middle of the box, so the grid is
        // wound the other way to face out.
        flip = normal.dot(surface.Point(0.5, 0.5) - box_center) < 0;
      }
      // Rounding up keeps cells at or below 0.25: a side of 1.1 gets 5 cells of 0.22. The minimum
      // of 1 protects the division by the cell count in AddGrid.
      AddGrid(&mesh_, surface.origin, surface.axis_s, surface.axis_t,
              std::max(1, static_cast<int>(std::ceil(surface.axis_s.norm() / 0.25))),
              std::max(1, static_cast<int>(std::ceil(surface.axis_t.norm() / 0.25))), flip);
      // Growing the list gives k to the new entries alone, so each face keeps the surface that was
      // current when its grid was added.
      face_surface_.resize(mesh_.faces.size(), k);
    }
    views_ = MakeArcViews(7, 160, 120, 130, Eigen::Vector3d(0, 0, 0.5), 9, 6, 100);
    DenseWorkspaceOptions options;
    options.images.render.as_rgb = true;
    const DenseWorkspace written = WriteDenseWorkspace(scene_, views_, options, dir_);
    model_.Read(dir_.string(), "sparse", "images");
    ASSERT_EQ(model_.images.size(), views_.size());
    for (size_t j = 0; j < model_.images.size(); ++j) {
      // The order has to match, because the tests use a view index from the texturing result to
      // look up the camera in views_. A fatal failure here also keeps the test body from running.
      ASSERT_EQ(model_.GetImageName(static_cast<int>(j)), written.image_names[j]);
      Bitmap bitmap;
      ASSERT_TRUE(bitmap.Read(model_.images[j].GetPath(), /*as_rgb=*/true));
      model_.images[j].SetBitmap(bitmap);
    }
  }

  Eigen::Vector3d Corner(size_t f, int k) const {
    const PlyMeshFace& face = mesh_.faces[f];
    const PlyMeshVertex& v =
        mesh_.vertices[k == 0 ? face.vertex_idx1 : k == 1 ? face.vertex_idx2 : face.vertex_idx3];
    return Eigen::Vector3d(v.x, v.y, v.z);
  }

  SyntheticScene scene_;
  std::vector<float> colors_;
  PlyMesh mesh_;
  // Runs parallel to mesh_.faces and holds, for each face, the index into colors_.
  std::vector<size_t> face_surface_;
  std::vector<SyntheticView> views_;
  Model model_;
};

TEST_F(TexturedSceneTest, AtlasMatchesTheScene) {
  ASSERT_GT(mesh_.faces.size(), 1500u);
  MeshTextureMappingOptions options = QuietOptions();
  // The test demands that each corner is visible in the chosen view. Fallback views may have
  // hidden corners, so they are switched off.
  options.enable_fallback_views = false;
  const TextureMappingResult result = TextureMesh(mesh_, model_, options);
  ASSERT_FALSE(result.atlas.IsEmpty());
  ASSERT_EQ(result.face_views.size(), mesh_.faces.size());

  size_t textured = 0;
  double error_sum = 0;
  for (size_t f = 0; f < mesh_.faces.size(); ++f) {
    const int view = result.face_views[f];
    if (view < 0) continue;
    ++textured;
    // Corners lie on the rectangles' rims, where a ray may slip past the
    // scene's surface; test points just inside the face.
    const Eigen::Vector3d centroid = (Corner(f, 0) + Corner(f, 1) + Corner(f, 2)) / 3;
    for (int k = 0; k < 3; ++k) {
      // Moves each corner 2% of the way to the centroid, which is enough to leave the rim and too
      // little to change which part of the face is tested.
      const Eigen::Vector3d point = Corner(f, k) + 0.02 * (centroid - Corner(f, k));
      EXPECT_TRUE(IsScenePointVisible(scene_, views_[view], point, 1e-3))
          << "face " << f << " corner " << k << " view " << view;
    }
    const float u = (result.face_uvs[f * 6] + result.face_uvs[f * 6 + 2] + result.face_uvs[f * 6 + 4]) / 3;
    const float v = (result.face_uvs[f * 6 + 1] + result.face_uvs[f * 6 + 3] + result.face_uvs[f * 6 + 5]) / 3;
    const int x = static_cast<int>(u * result.atlas_width);
    // Texture v grows upwards and atlas rows grow downwards, so v is turned back before the row is
    // computed. The averaged corners give the face's middle, away from the region's border.
    const int y = static_cast<int>((1 - v) * result.atlas_height);
    const BitmapColor<uint8_t> color = PixelAt(result.atlas, x, y);
    const double truth = colors_[face_surface_[f]];
    error_sum += (std::abs(color.r - truth) + std::abs(color.g - truth) + std::abs(color.b - truth)) / 3;
  }
  // If no face were textured this would be 0 / 0, a NaN, and the bound on the error below would
  // fail along with the one on the count.
  const double mean_error = error_sum / static_cast<double>(textured);
  RecordProperty("mean_absolute_error", std::to_string(mean_error));
  std::printf("textured %zu of %zu faces, mean absolute error %.3f levels\n", textured,
              mesh_.faces.size(), mean_error);
  EXPECT_GT(textured, mesh_.faces.size() / 2);
  EXPECT_LT(mean_error, 1.5);
}

TEST_F(TexturedSceneTest, AnswersDoNotDependOnThreadsOrTheCache) {
  const std::vector<Eigen::Vector3f> normals = ComputeFaceNormals(mesh_);
  const auto adjacency = ComputeFaceAdjacency(mesh_);
  MeshTextureMappingOptions options = QuietOptions();
  options.num_threads = 1;
  // One thread with the default cache size gives the answer that the threaded and uncached runs
  // must repeat exactly, candidates included.
  const FaceViewSelection reference =
      SelectFaceViewsWithCandidates(mesh_, normals, adjacency, model_.images, options);
  options.num_threads = 4;
  const FaceViewSelection threaded =
      SelectFaceViewsWithCandidates(mesh_, normals, adjacency, model_.images, options);
  testutil::LogCapture log;
  const FaceViewSelection uncached = SelectFaceViewsWithCandidates(
      mesh_, normals, adjacency, model_.images, options, /*max_cache_bytes=*/1000);
  // Shows that the 1000-byte limit really switched the cache off, without which the comparison
  // would prove nothing. The need is reported in whole MiB, and this scene's is below one.
  EXPECT_TRUE(log.Has(google::GLOG_INFO, "Vertex occlusion cache disabled: would need 0 MiB"));
  EXPECT_EQ(threaded.face_views, reference.face_views);
  EXPECT_EQ(threaded.candidates, reference.candidates);
  EXPECT_EQ(uncached.face_views, reference.face_views);
  EXPECT_EQ(uncached.candidates, reference.candidates);
  // Without smoothing and fallback the answers differ: the passes matter.
  options.view_selection_smoothing_iterations = 0;
  options.enable_fallback_views = false;
  // A control run: if smoothing and fallback changed nothing on this scene, the equalities above
  // would not cover those two passes.
  EXPECT_NE(SelectFaceViews(mesh_, normals, adjacency, model_.images, options),
            reference.face_views);
}

}  // namespace
}  // namespace sfmkit::mvs
