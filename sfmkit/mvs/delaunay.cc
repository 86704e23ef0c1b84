#include "sfmkit/mvs/delaunay.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_cell_base_with_info_3.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_3.h>
#include <nanoflann.hpp>

namespace sfmkit::mvs {
namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using VertexBase = CGAL::Triangulation_vertex_base_with_info_2<int, Kernel>;
using DataStructure =
    CGAL::Triangulation_data_structure_2<VertexBase, CGAL::Triangulation_face_base_2<Kernel>>;
using Triangulation2 = CGAL::Delaunay_triangulation_2<Kernel, DataStructure>;

using VertexBase3 = CGAL::Triangulation_vertex_base_with_info_3<int, Kernel>;
using CellBase3 = CGAL::Triangulation_cell_base_with_info_3<int, Kernel>;
using DataStructure3 = CGAL::Triangulation_data_structure_3<VertexBase3, CellBase3>;
using Triangulation3 = CGAL::Delaunay_triangulation_3<Kernel, DataStructure3>;

// The vertices that are in some cell, for the k-d tree.
struct VertexCloud {
  const double* coordinates = nullptr;
  std::vector<uint32_t> vertices;

  size_t kdtree_get_point_count() const { return vertices.size(); }
  double kdtree_get_pt(size_t index, size_t dim) const {
    return coordinates[3 * static_cast<size_t>(vertices[index]) + dim];
  }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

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
    if (triangulation.number_of_vertices() > num_before) vertex->info() = static_cast<int>(i);
  }
  std::vector<std::array<int, 3>> triangles;
  if (triangulation.dimension() < 2) return triangles;
  triangles.reserve(triangulation.number_of_faces());
  for (auto face = triangulation.finite_faces_begin(); face != triangulation.finite_faces_end();
       ++face) {
    triangles.push_back(
        {face->vertex(0)->info(), face->vertex(1)->info(), face->vertex(2)->info()});
  }
  return triangles;
}

struct DelaunayTriangulation3D::NearestIndex {
  using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, VertexCloud>,
                                                   VertexCloud, 3, uint32_t>;
  VertexCloud cloud;
  std::unique_ptr<Tree> tree;
};

DelaunayTriangulation3D::DelaunayTriangulation3D(const double* coordinates, size_t num_points)
    : coordinates_(coordinates),
      num_points_(num_points),
      vertex_cells_(num_points, -1),
      nearest_(std::make_unique<NearestIndex>()) {
  {
    std::vector<std::pair<Kernel::Point_3, int>> points;
    points.reserve(num_points);
    for (size_t i = 0; i < num_points; ++i) {
      points.emplace_back(
          Kernel::Point_3(coordinates[3 * i], coordinates[3 * i + 1], coordinates[3 * i + 2]),
          static_cast<int>(i));
    }
    Triangulation3 triangulation(points.begin(), points.end());
    if (triangulation.dimension() == 3) {
      int num_cells = 0;
      for (auto cell = triangulation.all_cells_begin(); cell != triangulation.all_cells_end();
           ++cell) {
        cell->info() = triangulation.is_infinite(cell) ? -1 : num_cells++;
      }
      cell_vertices_.reserve(num_cells);
      cell_neighbors_.reserve(num_cells);
      for (auto cell = triangulation.finite_cells_begin();
           cell != triangulation.finite_cells_end(); ++cell) {
        std::array<int, 4> vertices;
        std::array<int, 4> neighbors;
        for (int j = 0; j < 4; ++j) {
          vertices[j] = cell->vertex(j)->info();
          neighbors[j] = cell->neighbor(j)->info();
          vertex_cells_[vertices[j]] = static_cast<int>(cell_vertices_.size());
        }
        cell_vertices_.push_back(vertices);
        cell_neighbors_.push_back(neighbors);
      }
    }
  }
  nearest_->cloud.coordinates = coordinates;
  for (size_t i = 0; i < num_points; ++i) {
    if (vertex_cells_[i] >= 0) nearest_->cloud.vertices.push_back(static_cast<uint32_t>(i));
  }
  if (!nearest_->cloud.vertices.empty()) {
    nearest_->tree = std::make_unique<NearestIndex::Tree>(
        3, nearest_->cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  }
}

DelaunayTriangulation3D::~DelaunayTriangulation3D() = default;

int DelaunayTriangulation3D::NearestVertex(const double point[3]) const {
  if (nearest_->tree == nullptr) return -1;
  uint32_t index = 0;
  double sq_dist = 0.0;
  if (nearest_->tree->knnSearch(point, 1, &index, &sq_dist) == 0) return -1;
  return static_cast<int>(nearest_->cloud.vertices[index]);
}

}  // namespace sfmkit::mvs
