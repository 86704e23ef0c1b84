/*
 * Checks the splitting on small handmade meshes whose cuts can be worked out on paper. Most tests
 * run tile_bounds and look at the names, vertices, indices and bounds of the tiles; the ones for
 * bounds and for vertex merging call mesh_bounds and TileBuilder directly. The expected index
 * lists depend on the order in which the clipping appends vertices, so a change to that order
 * fails these tests even if the geometry stays the same.
 */
#include "src/glb2tiles/split.h"

#include <limits>

#include <gtest/gtest.h>

namespace corvane::glb2tiles {
namespace {

using Positions = std::vector<std::array<float, 3>>;

// Leaves normals and texture coordinates empty; tests that need them fill them in afterwards, one
// entry per position. The single image lets tests check that tiles carry it along.
GlbMesh Mesh(std::string name, Positions positions, std::vector<std::uint32_t> indices) {
  GlbMesh mesh;
  mesh.name = std::move(name);
  mesh.positions = std::move(positions);
  mesh.indices = std::move(indices);
  mesh.images = {{"image bytes", "image/png"}};
  return mesh;
}

// Keeps the order of the tiles, so comparing the result also checks the depth-first order.
std::vector<std::string> Names(const SplitTiles& split) {
  std::vector<std::string> names;
  for (const GlbMesh& tile : split.tiles) names.push_back(tile.name);
  return names;
}

TEST(SplitTest, DepthZeroOrNoTrianglesKeepsTheMeshWhole) {
  const GlbMesh mesh = Mesh("mesh", {{0, 0, 0}, {4, 0, -1}, {0, 2, 3}}, {0, 1, 2});
  const GlbMesh loose = Mesh("loose", {{1, 2, 3}}, {});
  struct Case {
    const GlbMesh* mesh;
    std::uint32_t depth;
  };
  // The last case has depth left but no indices, so it shows that the missing triangles alone are
  // enough to keep a mesh whole.
  for (const Case& c : {Case{&mesh, 0}, Case{&loose, 0}, Case{&loose, 3}}) {
    const SplitTiles split = tile_bounds(*c.mesh, c.depth);
    // Asserted rather than expected, because the checks below read element 0.
    ASSERT_EQ(split.tiles.size(), 1u);
    ASSERT_EQ(split.bounds.size(), 1u);
    EXPECT_EQ(split.tiles[0].name, c.mesh->name);
    EXPECT_EQ(split.tiles[0].positions, c.mesh->positions);
    EXPECT_EQ(split.tiles[0].indices, c.mesh->indices);
    EXPECT_EQ(split.tiles[0].images.size(), 1u);
  }
  const TileBounds bounds = tile_bounds(mesh, 0).bounds[0];
  EXPECT_EQ(bounds.min, (std::array<double, 3>{0, 0, -1}));
  EXPECT_EQ(bounds.max, (std::array<double, 3>{4, 2, 3}));
}

TEST(SplitTest, BoundsSkipNotANumberAndStartAtTheLargestDouble) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const TileBounds empty = mesh_bounds(GlbMesh{});
  EXPECT_EQ(empty.min, (std::array<double, 3>{kMax, kMax, kMax}));
  EXPECT_EQ(empty.max, (std::array<double, 3>{-kMax, -kMax, -kMax}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TileBounds bounds = mesh_bounds(Mesh("m", {{nan, 1, 2}, {3, nan, 0.1f}}, {}));
  // Each NaN hides one coordinate, so x comes from the second vertex alone and y from the first.
  // The z minimum is the float 0.1 widened to double, which differs from the double literal 0.1.
  EXPECT_EQ(bounds.min, (std::array<double, 3>{3, 1, double{0.1f}}));
  EXPECT_EQ(bounds.max, (std::array<double, 3>{3, 1, 2}));
}

TEST(SplitTest, AllOnOneSideGoesUpper) {
  // Every x is 2, so the mean is 2 as well and no corner is strictly below it. The two triangles
  // share vertices 1 and 2, which is why four positions remain for six indices.
  const GlbMesh mesh = Mesh("mesh", {{2, 0, 0}, {2, 1, 0}, {2, 0, 1}, {2, 1, 1}}, {0, 1, 2, 2, 1, 3});
  const SplitTiles split = tile_bounds(mesh, 1);
  EXPECT_EQ(Names(split), (std::vector<std::string>{"mesh-XR"}));
  EXPECT_EQ(split.tiles[0].indices.size(), 6u);
  EXPECT_EQ(split.tiles[0].positions.size(), 4u);
}

TEST(SplitTest, ClipsAStraddlingTriangleWithFourNewVertices) {
  // Corners x = 0, 0, 10 and a fourth, unused vertex at x = 10 make the mean
  // (0 + 0 + 10 + 10) / 4 = 5.
  GlbMesh mesh = Mesh("mesh", {{0, 0, 0}, {0, 4, 0}, {10, 0, 0}, {10, 9, 9}}, {0, 1, 2});
  // The normals of a and c differ so that a blend shows up: halfway between (1, 0, 0) and (0, 0,
  // 1) lies (0.5, 0, 0.5).
  mesh.normals = {{0, 0, 1}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  mesh.texcoords = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  const SplitTiles split = tile_bounds(mesh, 1);
  ASSERT_EQ(Names(split), (std::vector<std::string>{"mesh-XL", "mesh-XR"}));
  const GlbMesh& lower = split.tiles[0];
  const GlbMesh& upper = split.tiles[1];

  // Upper: the lone corner c first, then the crossings on c-a and c-b.
  EXPECT_EQ(upper.positions, (Positions{{10, 0, 0}, {5, 0, 0}, {5, 2, 0}}));
  EXPECT_EQ(upper.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(upper.normals[1], (std::array<float, 3>{0.5f, 0, 0.5f})) << "not renormalised";
  EXPECT_EQ(upper.texcoords[1], (std::array<float, 2>{0.5f, 0}));
  // Lower: crossing on c-a, a, b, crossing on c-b; two triangles.
  EXPECT_EQ(lower.positions, (Positions{{5, 0, 0}, {0, 0, 0}, {0, 4, 0}, {5, 2, 0}}));
  EXPECT_EQ(lower.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(lower.normals.size(), 4u);
  // Halfway from c's (1, 0) to b's (0, 1).
  EXPECT_EQ(lower.texcoords[3], (std::array<float, 2>{0.5f, 0.5f}));
  // Both tiles reach exactly to the cut at x = 5, so their bounds touch.
  EXPECT_EQ(split.bounds[0].max[0], 5.0);
  EXPECT_EQ(split.bounds[1].min[0], 5.0);
  EXPECT_EQ(lower.images.size(), 1u);
  EXPECT_EQ(upper.images.size(), 1u);
}

TEST(SplitTest, MergesVerticesAtAMicrometre) {
  struct Case {
    float z1, z2;
    std::size_t vertices;
  };
  // Near 3 a float steps by about 2.4e-7. The first pair scales to about 3000000 and 3000000.5,
  // and both truncate to 3000000; the second pair gives 3000001 and 3000002 and stays apart.
  for (const Case& c : {Case{3.0000001f, 3.0000004f, 3}, Case{3.000001f, 3.000002f, 4}}) {
    SCOPED_TRACE(c.z2);
    // Two triangles whose first corners differ only below (or above) 1e-6.
    TileBuilder builder;
    const GlbMesh mesh = Mesh("m", {{1, 2, c.z1}, {2, 2, 3}, {1, 3, 3}, {1, 2, c.z2}}, {});
    builder.add_triangle(mesh, 0, 1, 2);
    builder.add_triangle(mesh, 3, 2, 1);
    EXPECT_EQ(builder.positions.size(), c.vertices);
    EXPECT_EQ(builder.indices.size(), 6u);
    // The first corner of the second triangle: it reuses vertex 0 when merged, and otherwise
    // becomes the fourth vertex, index 3.
    EXPECT_EQ(builder.indices[3], c.vertices == 3 ? 0u : 3u);
  }
}

TEST(SplitTest, TilesWithoutTexcoordsStayWithout) {
  // The mean x is 26 / 6, about 4.33, so each triangle lies whole on one side and nothing is
  // clipped.
  GlbMesh mesh = Mesh("mesh", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {8, 0, 0}, {9, 0, 0}, {8, 1, 0}},
                      {0, 1, 2, 3, 4, 5});
  mesh.normals.assign(6, {0, 0, 1});
  const SplitTiles split = tile_bounds(mesh, 1);
  ASSERT_EQ(split.tiles.size(), 2u);
  for (const GlbMesh& tile : split.tiles) {
    EXPECT_EQ(tile.normals.size(), tile.positions.size());
    EXPECT_TRUE(tile.texcoords.empty());
  }
}

TEST(SplitTest, DepthTwoNamesTilesDepthFirstAndLeavesOutEmptyOnes) {
  // Four separate triangles, one per quadrant around (5, 5).
  const Positions quadrants = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 9, 0}, {1, 9, 0}, {0, 10, 0},
                               {9, 0, 0}, {10, 0, 0}, {9, 1, 0}, {9, 9, 0}, {10, 9, 0}, {9, 10, 0}};
  // The first cut falls at x = 58 / 12, about 4.83, and both halves are then cut at y = 29 / 6,
  // also about 4.83. No triangle crosses a cut, so each of the four tiles gets one.
  const SplitTiles all = tile_bounds(
      Mesh("mesh", quadrants, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 2);
  EXPECT_EQ(Names(all), (std::vector<std::string>{"mesh-XL-YL", "mesh-XL-YR", "mesh-XR-YL",
                                                   "mesh-XR-YR"}));
  EXPECT_EQ(all.bounds.size(), 4u);
  // On the left only an upright triangle at y = 0 is left: all its corners
  // lie on the mean, none below, so the left's lower tile is absent.
  Positions upright = quadrants;
  upright[2] = {0, 0, 1};
  // Vertices 3 to 5 are still in the mesh but in no triangle. They count toward the first mean,
  // yet don't reach the left child, whose own mean is therefore y = 0.
  const SplitTiles three = tile_bounds(Mesh("mesh", upright, {0, 1, 2, 6, 7, 8, 9, 10, 11}), 2);
  EXPECT_EQ(Names(three),
            (std::vector<std::string>{"mesh-XL-YR", "mesh-XR-YL", "mesh-XR-YR"}));
}

TEST(SplitTest, SkipsTrianglesWithIndicesOutOfRange) {
  const SplitTiles split =
      tile_bounds(Mesh("mesh", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2, 0, 1, 7}), 1);
  std::size_t indices = 0;
  for (const GlbMesh& tile : split.tiles) indices += tile.indices.size();
  EXPECT_EQ(indices, 9u) << "the good triangle is clipped into three, the broken one dropped";
}

}  // namespace
}  // namespace corvane::glb2tiles
