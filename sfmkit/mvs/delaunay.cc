/*
 * Builds the planar triangulation with CGAL, whose vertices carry an integer that holds the index
 * of the input point, and reads the finite faces back as index triples.
 */
#include "sfmkit/mvs/delaunay.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

namespace sfmkit::mvs {
namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<int, Kernel>;
using DataStructure =
    CGAL::Triangulation_data_structure_2<VertexBase, CGAL::Triangulation_face_base_2<Kernel>>;
using Triangulation2 = CGAL::Delaunay_triangulation_2<Kernel, DataStructure>;

}  // namespace

std::vector<std::array<int, 3>> DelaunayTriangles2D(
    const std::vector<std::pair<double, double>>& points) {
  // Inserted one by one in input order: a point equal to an earlier one
  // adds no vertex, so the earlier index is kept.
  Triangulation2 triangulation;
  for (size_t i = 0; i < points.size(); ++i) {
    const size_t num_before = triangulation.number_of_vertices();
    const Triangulation2::Vertex_handle vertex =
        triangulation.insert(Kernel::Point_2(points[i].first, points[i].second));
    // A growing vertex count is the sign that the point was new. For (0,0), (1,0), (0,0), (0,1)
    // the third insert returns the existing vertex and the count stays 2, so the only triangle
    // uses indices 0, 1 and 3.
    if (triangulation.number_of_vertices() > num_before) vertex->info() = static_cast<int>(i);
  }
  std::vector<std::array<int, 3>> triangles;
  // The dimension stays below 2 for an empty list, a single distinct point or collinear points,
  // and there are no faces to read.
  if (triangulation.dimension() < 2) return triangles;
  triangles.reserve(triangulation.number_of_faces());
  for (auto face = triangulation.finite_faces_begin(); face != triangulation.finite_faces_end();
       ++face) {
    triangles.push_back(
        {face->vertex(0)->info(), face->vertex(1)->info(), face->vertex(2)->info()});
  }
  return triangles;
}

}  // namespace sfmkit::mvs
