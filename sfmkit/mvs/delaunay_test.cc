/*
 * Checks DelaunayTriangles2D in two ways: small point sets with known triangles, and a larger
 * jittered grid tested against the empty-circumcircle property itself. The first compares
 * triangles as sets, so no output order is expected; the second recomputes the in-circle
 * determinant for each triangle and each point that is not one of its corners.
 */
#include "sfmkit/mvs/delaunay.h"

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace sfmkit::mvs {
namespace {

// Drops the order of corners and of triangles, which the cases leave open; repeated triangles
// collapse into one entry.
std::set<std::set<int>> AsSets(const std::vector<std::array<int, 3>>& triangles) {
  std::set<std::set<int>> sets;
  for (const auto& t : triangles) sets.insert({t[0], t[1], t[2]});
  return sets;
}

TEST(DelaunayTriangles2D, TrianglesAsIndexTriples) {
  struct Case {
    const char* label;
    std::vector<std::pair<double, double>> points;
    std::set<std::set<int>> triangles;
  };
  const std::vector<Case> cases = {
      {"one triangle", {{0, 0}, {4, 0}, {0, 3}}, {{0, 1, 2}}},
      // The square's diagonal is either; the centre point splits it in four.
      {"square with centre",
       {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1.1}},
       {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}}},
      {"collinear", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {}},
      {"two points", {{0, 0}, {1, 0}}, {}},
      {"empty", {}, {}},
      // The duplicate (index 3) merges into index 1 and never appears.
      {"duplicate", {{0, 0}, {4, 0}, {0, 3}, {4, 0}}, {{0, 1, 2}}},
      {"duplicates only", {{1, 1}, {1, 1}, {1, 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AsSets(DelaunayTriangles2D(c.points)), c.triangles);
  }
}

TEST(DelaunayTriangles2D, EmptyCircumcircles) {
  // A jittered grid: no input point lies inside any triangle's circumcircle.
  std::vector<std::pair<double, double>> points;
  // Gives 42 points, shifted by at most 0.52 in x and 0.33 in y.
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 7; ++x)
      points.emplace_back(x + 0.13 * ((x * 7 + y * 3) % 5), y + 0.11 * ((x + y * 5) % 4));
  }
  const auto triangles = DelaunayTriangles2D(points);
  EXPECT_GT(triangles.size(), 40u);
  for (const auto& t : triangles) {
    const auto& a = points[t[0]];
    const auto& b = points[t[1]];
    const auto& c = points[t[2]];
    for (size_t i = 0; i < points.size(); ++i) {
      if (static_cast<int>(i) == t[0] || static_cast<int>(i) == t[1] ||
          static_cast<int>(i) == t[2]) {
        continue;
      }
      const auto& p = points[i];
      const double ax = a.first - p.first, ay = a.second - p.second;
      const double bx = b.first - p.first, by = b.second - p.second;
      const double cx = c.first - p.first, cy = c.second - p.second;
      const double orient =
          (b.first - a.first) * (c.second - a.second) - (b.second - a.second) * (c.first - a.first);
      // In-circle determinant with p moved to the origin: for a counter-clockwise triangle it is
      // positive when p lies inside the circle. Corners (1, 0), (0, 1), (-1, 0) with p at (0, 0)
      // give 2.
      const double det = (ax * ax + ay * ay) * (bx * cy - cx * by) -
                         (bx * bx + by * by) * (ax * cy - cx * ay) +
                         (cx * cx + cy * cy) * (ax * by - bx * ay);
      // A clockwise triangle flips the determinant's sign, so it is turned back here; 1e-9 leaves
      // room for rounding.
      EXPECT_LE(orient > 0 ? det : -det, 1e-9);
    }
  }
}

}  // namespace
}  // namespace sfmkit::mvs
