/*
 * Checks the Delaunay tetrahedralisation of a point cloud and the tools that work on its cells:
 * adjacency, point location, ray-triangle intersection and walks along a segment. Most tests build
 * a Tetrahedralisation from a seeded random cloud and check geometric relations, not stored
 * results. The same conventions run through them: facet j of a cell faces neighbour slot j, a
 * positive orientation lies on the cell's own side, and -1 stands for no cell.
 */
#include "sfmkit/mvs/meshing_triangulation.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using testutil::ThrownMessage;

// Gives each position the same second value 1, so the test inputs differ in their positions alone.
MeshingInput InputOf(const std::vector<Eigen::Vector3f>& positions) {
  MeshingInput input;
  for (const Eigen::Vector3f& p : positions) input.points.push_back({p, 1});
  return input;
}

// Coordinates lie in [-1, 1) and repeat for a given seed within one build. The compiler may draw
// the three arguments in a different order, so tests should rely on properties of the cloud and
// not on exact coordinates.
std::vector<Eigen::Vector3f> RandomCloud(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
  std::vector<Eigen::Vector3f> points;
  for (int i = 0; i < n; ++i) points.emplace_back(coordinate(rng), coordinate(rng), coordinate(rng));
  return points;
}

// A triangulation with everything a meshing run builds on it.
struct Tetrahedralisation {
  explicit Tetrahedralisation(const std::vector<Eigen::Vector3f>& positions)
      : input(InputOf(positions)),
        triangulation(CreateDelaunayTriangulation(input, &coordinates)),
        nb_cells(static_cast<uint32_t>(triangulation->NumCells())),
        adjacency(CellAdjacency::Build(*triangulation, nb_cells)) {}

  // A cell contains x if x is on the inner side of all four facets. The tolerance of -1e-12
  // accepts a point on a shared facet whose orientation comes out slightly negative through
  // rounding.
  bool Contains(int cell, const Eigen::Vector3d& x) const {
    for (int j = 0; j < 4; ++j) {
      if (FacetOrientation(*triangulation, cell, j, x) < -1e-12) return false;
    }
    return true;
  }

  // Members are initialised in this order and each uses the ones before it, so reordering the
  // declarations would build the triangulation or the adjacency from unset members.
  MeshingInput input;
  // The triangulation is created with the address of this vector. Declared earlier, the vector
  // exists first and is destroyed later.
  std::vector<double> coordinates;
  std::shared_ptr<const DelaunayTriangulation3D> triangulation;
  uint32_t nb_cells;
  CellAdjacency adjacency;
};

TEST(MeshingTriangulation, SpansThreeDimensions) {
  std::vector<Eigen::Vector3f> line;
  // The products round to float, so these points are collinear only up to rounding and the span
  // check has to tolerate that.
  for (int i = 0; i < 1000; ++i) line.emplace_back(0.5f * i, 0.25f * i, -0.1f * i);
  // An almost planar set: the outlier lies 1e-10 x extent off the plane.
  std::vector<Eigen::Vector3f> nearly_planar = {
      {0, 0, 0}, {1000, 0, 0}, {0, 1000, 0}, {500, 500, 1000 * 1e-10f}};
  struct Case {
    const char* label;
    std::vector<Eigen::Vector3f> points;
    bool spans;
  };
  const std::vector<Case> cases = {
      {"tetrahedron", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, true},
      {"four coplanar", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, false},
      {"three points", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, false},
      {"one point four times", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, false},
      {"a line of 1000", line, false},
      {"nearly planar", nearly_planar, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpansThreeDimensions(InputOf(c.points).points), c.spans) << c.label;
  }
  std::vector<double> coordinates;
  const std::string message =
      ThrownMessage([&] { CreateDelaunayTriangulation(InputOf(line), &coordinates); });
  EXPECT_EQ(message,
            "Check failed: SpansThreeDimensions() The points are coplanar or fewer than 4; "
            "meshing needs points that span three dimensions");
  // A result of 0 from rfind with start 0 means that the message starts with this text. The line
  // of points would fail the span check too, so the test also fixes that the distance is checked
  // first.
  EXPECT_EQ(ThrownMessage([&] { TriangulatePoints(InputOf(line), -1.0, &coordinates); })
                .rfind("Check failed: max_proj_dist", 0),
            0u);
}

TEST(MeshingTriangulation, OrientationAndReciprocalAdjacency) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    const Tetrahedralisation t(RandomCloud(300, seed));
    ASSERT_GT(t.nb_cells, 0u);
    // Zero rejections mean that each neighbour link was accepted as found, which the loop below
    // confirms link by link.
    EXPECT_EQ(t.adjacency.rejected_non_reciprocal, 0u);
    EXPECT_EQ(t.adjacency.rejected_self_referential, 0u);
    for (uint32_t c = 0; c < t.nb_cells; ++c) {
      for (int j = 0; j < 4; ++j) {
        // Every facet normal in table order points into its own cell.
        ASSERT_GT(FacetOrientation(*t.triangulation, c, j, CellPoint(*t.triangulation, c, j)), 0)
            << "cell " << c << " facet " << j;
        const int d = t.adjacency.Neighbor(c, j);
        // A negative neighbour marks a facet on the hull, which has no opposite cell to compare.
        if (d < 0) continue;
        ASSERT_NE(d, static_cast<int>(c));
        // Crossing the facet and returning through the mirror slot must lead back to the starting
        // cell.
        ASSERT_EQ(t.adjacency.Neighbor(d, t.adjacency.MirrorSlot(c, j)), static_cast<int>(c));
      }
    }
    for (size_t v = 0; v < t.triangulation->NumVertices(); ++v) {
      const int cell = t.triangulation->VertexCell(v);
      ASSERT_GE(cell, 0);
      const std::array<int, 4>& vertices = t.triangulation->CellVertices(cell);
      EXPECT_NE(std::find(vertices.begin(), vertices.end(), static_cast<int>(v)), vertices.end());
    }
  }
}

// Points 50 and 51 repeat points 3 and 10. All 52 indices remain valid, but the cells use just 50
// of them.
TEST(MeshingTriangulation, DuplicatesKeepTheirIndexWithoutCells) {
  std::vector<Eigen::Vector3f> points = RandomCloud(50, 7);
  points.push_back(points[3]);
  points.push_back(points[10]);
  const Tetrahedralisation t(points);
  std::set<int> used;
  for (uint32_t c = 0; c < t.nb_cells; ++c) {
    for (const int v : t.triangulation->CellVertices(c)) used.insert(v);
  }
  EXPECT_EQ(t.triangulation->NumVertices(), 52u);
  EXPECT_EQ(used.size(), 50u);
  for (const auto& [a, b] : {std::pair{3, 50}, std::pair{10, 51}}) {
    // One of the two equal points is kept, the other never appears.
    EXPECT_NE(used.count(a), used.count(b));
    const int dropped = used.count(a) ? b : a;
    EXPECT_EQ(t.triangulation->VertexCell(dropped), -1);
    // The query sits 1e-6 beside the doubled point, so the nearest vertex is that position, and it
    // must be reported under the index that was kept.
    const double query[3] = {points[a].x() + 1e-6, points[a].y(), points[a].z()};
    EXPECT_EQ(t.triangulation->NearestVertex(query), used.count(a) ? a : b);
  }
}

TEST(MeshingTriangulation, LocateCellFindsTheContainingCell) {
  const Tetrahedralisation t(RandomCloud(200, 11));
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> coordinate(-0.5, 0.5);
  // A random start cell for each query shows that the walk reaches the point from anywhere in the
  // mesh.
  std::uniform_int_distribution<int> cell(0, static_cast<int>(t.nb_cells) - 1);
  for (int k = 0; k < 200; ++k) {
    const Eigen::Vector3d x(coordinate(rng), coordinate(rng), coordinate(rng));
    const int found = LocateCell(*t.triangulation, t.nb_cells, t.adjacency, cell(rng), x);
    ASSERT_GE(found, 0) << k;
    EXPECT_TRUE(t.Contains(found, x)) << k;
    EXPECT_EQ(LocatePoint(*t.triangulation, t.nb_cells, t.adjacency, x), found);
  }
  const Eigen::Vector3d outside(5.0, 0.0, 0.0);
  EXPECT_EQ(LocateCell(*t.triangulation, t.nb_cells, t.adjacency, 0, outside), -1);
  // The start cells -1 and nb_cells are the first invalid indices on either side. With the outside
  // point, both must give -1.
  EXPECT_EQ(LocateCell(*t.triangulation, t.nb_cells, t.adjacency, -1, outside), -1);
  EXPECT_EQ(LocateCell(*t.triangulation, t.nb_cells, t.adjacency, t.nb_cells, outside), -1);
}

TEST(MeshingTriangulation, IntersectRayTriangle) {
  const Eigen::Vector3d a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
  struct Case {
    const char* label;
    Eigen::Vector3d origin, direction;
    bool hit;
    // A value of 0 means that the distance is not compared. The case behind the origin expects -2
    // although it is no hit, so t is written there as well.
    double t;
  };
  const std::vector<Case> cases = {
      {"straight down", {0.25, 0.25, 2}, {0, 0, -1}, true, 2.0},
      {"behind the origin", {0.25, 0.25, 2}, {0, 0, 1}, false, -2.0},
      {"beside the triangle", {0.8, 0.8, 2}, {0, 0, -1}, false, 0.0},
      {"parallel to the plane", {0.25, 0.25, 0}, {1, 0, 0}, false, 0.0},
  };
  for (const Case& k : cases) {
    double t = 0.0;
    EXPECT_EQ(IntersectRayTriangle(k.origin, k.direction, a, b, c, &t), k.hit) << k.label;
    if (k.t != 0.0) {
      EXPECT_NEAR(t, k.t, 1e-12) << k.label;
    }
  }
}

TEST(MeshingTriangulation, WalkSegment) {
  const Tetrahedralisation t(RandomCloud(200, 13));
  CellRayTracer tracer(*t.triangulation, t.nb_cells, t.adjacency);
  // The hull facets are collected before the tree over them is built. Walks that start outside the
  // hull come after both steps.
  tracer.CollectHullFacets();
  tracer.BuildHullBvh();
  ASSERT_FALSE(tracer.HullFacets().empty());
  ASSERT_GE(tracer.BvhRoot(), 0);

  std::vector<SegmentCrossing> crossings;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> coordinate(-0.5, 0.5);
  for (int k = 0; k < 50; ++k) {
    // From a camera outside the hull: the first crossing is the hull facet
    // the segment enters through.
    const Eigen::Vector3d s(4.0, coordinate(rng), coordinate(rng));
    const Eigen::Vector3d e(coordinate(rng), coordinate(rng), coordinate(rng));
    // Neither a cell index nor -1, so a walk that fails to write its last cell is noticed.
    int last = -2;
    tracer.WalkSegment(s, e, -1, &crossings, &last);
    ASSERT_GE(crossings.size(), 1u) << k;
    const SegmentCrossing& entry = crossings.front();
    EXPECT_EQ(t.adjacency.Neighbor(entry.cell, entry.slot), -1);
    ASSERT_GE(last, 0);
    EXPECT_TRUE(t.Contains(last, e));
    // Squared distances to the end never grow.
    for (size_t i = 1; i < crossings.size(); ++i) {
      EXPECT_LE(crossings[i].sq_dist, crossings[i - 1].sq_dist);
    }
    // From the cell of the end point itself: no crossing.
    tracer.WalkSegment(e, e + Eigen::Vector3d(1e-9, 0, 0), last, &crossings, &last);
    EXPECT_TRUE(crossings.empty());
    EXPECT_GE(last, 0);
  }

  // A segment that misses the hull.
  int last = 0;
  // The vector still holds crossings of earlier walks or none; a miss must leave it empty and
  // report -1.
  tracer.WalkSegment({4, 4, 4}, {5, 5, 5}, -1, &crossings, &last);
  EXPECT_TRUE(crossings.empty());
  EXPECT_EQ(last, -1);
  EXPECT_EQ(tracer.WalkCapHits(), 0u);

  // A cap of two steps stops a long walk and counts it.
  CellRayTracer capped(*t.triangulation, t.nb_cells, t.adjacency, 2);
  capped.CollectHullFacets();
  capped.BuildHullBvh();
  capped.WalkSegment({4, 0.1, 0.1}, {-0.1, 0, 0}, -1, &crossings, &last);
  EXPECT_EQ(crossings.size(), 2u);
  // A capped walk reports -1 just as a miss does. The crossings and the cap counter tell the two
  // apart.
  EXPECT_EQ(last, -1);
  EXPECT_EQ(capped.WalkCapHits(), 1u);
}

}  // namespace
}  // namespace sfmkit::mvs
