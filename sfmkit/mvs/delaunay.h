// Delaunay triangulations of the dense steps, behind plain functions of
// point lists and index triples.
//
// 2-D: the triangles of the Delaunay triangulation of points in the plane,
// as triples of indices into the input list. Duplicate points are merged
// (only the first of them can appear in a triangle); collinear or fewer
// than three distinct points give no triangle. The triangle order is the
// library's.
#pragma once

#include <array>
#include <utility>
#include <vector>

namespace sfmkit::mvs {

std::vector<std::array<int, 3>> DelaunayTriangles2D(
    const std::vector<std::pair<double, double>>& points);

}  // namespace sfmkit::mvs
