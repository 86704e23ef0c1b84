// Delaunay triangulations of the dense steps, behind plain functions of
// point lists and index triples.
//
// 2-D: the triangles of the Delaunay triangulation of points in the plane,
// as triples of indices into the input list. Duplicate points are merged
// (only the first of them can appear in a triangle); collinear or fewer
// than three distinct points give no triangle. The triangle order is the
// library's.
//
// 3-D: the Delaunay tetrahedralisation of points in space, copied out of the
// library into flat arrays: finite cells with their four vertices (indices
// into the input) and their four neighbours (the cell across the facet
// opposite each vertex slot, -1 across the convex hull), one finite incident
// cell per vertex (-1 when none), and a nearest-vertex query. Every cell is
// positively oriented: the vertex at slot j lies on the positive side of the
// facet formed by the other three in the order of the meshing's facet table
// (1,3,2 / 0,2,3 / 0,3,1 / 0,1,2). Duplicate points are merged: a dropped
// duplicate keeps its index but has no incident cell and is never a cell
// vertex. Points that do not span three dimensions give no cell. After
// construction every query is read-only and safe from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace sfmkit::mvs {

std::vector<std::array<int, 3>> DelaunayTriangles2D(
    const std::vector<std::pair<double, double>>& points);

class DelaunayTriangulation3D {
 public:
  // `coordinates` holds x, y, z of num_points points; it is read here and by
  // Point(), so it must outlive the triangulation.
  DelaunayTriangulation3D(const double* coordinates, size_t num_points);
  ~DelaunayTriangulation3D();

  DelaunayTriangulation3D(const DelaunayTriangulation3D&) = delete;
  DelaunayTriangulation3D& operator=(const DelaunayTriangulation3D&) = delete;

  size_t NumVertices() const { return num_points_; }
  size_t NumCells() const { return cell_vertices_.size(); }
  const std::array<int, 4>& CellVertices(size_t cell) const { return cell_vertices_[cell]; }
  const std::array<int, 4>& CellNeighbors(size_t cell) const { return cell_neighbors_[cell]; }
  int VertexCell(size_t vertex) const { return vertex_cells_[vertex]; }
  const double* Point(size_t vertex) const { return coordinates_ + 3 * vertex; }

  // The vertex of some cell nearest to the point; -1 when there is none.
  int NearestVertex(const double point[3]) const;

 private:
  struct NearestIndex;

  const double* coordinates_;
  size_t num_points_;
  std::vector<std::array<int, 4>> cell_vertices_;
  std::vector<std::array<int, 4>> cell_neighbors_;
  std::vector<int> vertex_cells_;
  std::unique_ptr<NearestIndex> nearest_;
};

}  // namespace sfmkit::mvs
