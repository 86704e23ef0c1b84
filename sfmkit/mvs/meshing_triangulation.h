// The geometric machinery of Delaunay meshing: the tetrahedralisation of the
// input points, a cleaned cell adjacency, point location, and the walk of a
// segment through the cells (entering through the convex hull, found over a
// bounding-volume hierarchy of the hull facets, when no start cell is known).
//
// Facet j of a cell is the triangle opposite its vertex slot j, with the
// vertex slots of kFacetVertexSlots[j] in that order; for vertices A, B, C
// its normal is (B - A) x (C - A) and the orientation of a point X against
// it is (X - A) . normal. Cells are oriented so that every facet normal
// points into its own cell.
//
// The queries only read the triangulation, the adjacency and the hierarchy
// and may run on several threads at once; the one shared write is the
// atomic count of walks stopped by the step cap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/mvs/delaunay.h"
#include "sfmkit/mvs/meshing.h"

namespace sfmkit::mvs {

inline constexpr int kFacetVertexSlots[4][3] = {{1, 3, 2}, {0, 2, 3}, {0, 3, 1}, {0, 1, 2}};

// Whether the points span three dimensions: at least 4, not all on one line
// and not all in one plane, within extent x 1e-9.
bool SpansThreeDimensions(const std::vector<MeshingPoint>& points);

// Copies the points into `coordinates` (x, y, z per point, in input order;
// the triangulation keeps a pointer to it) and triangulates them. Fails
// "Check failed: SpansThreeDimensions() The points are coplanar or fewer
// than 4; ..." when the points do not span three dimensions.
std::shared_ptr<const DelaunayTriangulation3D> CreateDelaunayTriangulation(
    const MeshingInput& input, std::vector<double>* coordinates);

// CreateDelaunayTriangulation after checking max_proj_dist >= 0; a non-zero
// value only logs that every point is triangulated.
std::shared_ptr<const DelaunayTriangulation3D> TriangulatePoints(
    const MeshingInput& input, double max_proj_dist, std::vector<double>* coordinates);

// Mutual neighbour links only: neighbors[4c + j] = d (-1 when none or the
// link was rejected) with neighbors[4d + mirror_slots[4c + j]] = c and
// d != c. The arrays are the graph cut's topology as they are (-1 read as
// unsigned is its "no neighbour").
struct CellAdjacency {
  std::vector<int32_t> neighbors;
  std::vector<uint8_t> mirror_slots;
  uint64_t rejected_non_reciprocal = 0;
  uint64_t rejected_self_referential = 0;

  int32_t Neighbor(uint32_t cell, int slot) const { return neighbors[4 * size_t{cell} + slot]; }
  uint8_t MirrorSlot(uint32_t cell, int slot) const {
    return mirror_slots[4 * size_t{cell} + slot];
  }

  static CellAdjacency Build(const DelaunayTriangulation3D& triangulation, uint32_t nb_cells);
};

// The vertex of `cell` at `slot`, as a vector.
Eigen::Vector3d CellPoint(const DelaunayTriangulation3D& triangulation, uint32_t cell, int slot);

// Orientation of x against facet `facet` of `cell`.
double FacetOrientation(const DelaunayTriangulation3D& triangulation, uint32_t cell, int facet,
                        const Eigen::Vector3d& x);

// Walks from `start_cell` towards the cell containing `point` (or on whose
// boundary it lies); -1 when the walk leaves the hull, the start is not a
// cell, or 10,000 cells were examined.
int LocateCell(const DelaunayTriangulation3D& triangulation, uint32_t nb_cells,
               const CellAdjacency& adjacency, int start_cell, const Eigen::Vector3d& point);

// Moller-Trumbore: true when origin + t * direction meets the triangle with
// t > 1e-12; *t is set whenever the determinant is usable.
bool IntersectRayTriangle(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                          const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                          const Eigen::Vector3d& c, double* t);

// The nearest vertex's incident cell, then LocateCell from it; -1 when any
// step finds nothing.
int LocatePoint(const DelaunayTriangulation3D& triangulation, uint32_t nb_cells,
                const CellAdjacency& adjacency, const Eigen::Vector3d& point);

struct SegmentCrossing {
  uint32_t cell = 0;
  uint32_t slot = 0;
  double sq_dist = 0.0;  // from the crossing point to the segment's end
};

class CellRayTracer {
 public:
  struct BvhNode {
    double box_min[3];
    double box_max[3];
    int32_t left = -1;
    int32_t right = -1;
    int32_t facet = -1;
  };

  static constexpr uint64_t kMaxWalkSteps = 100000;

  // max_walk_steps is lowered only by tests of the cap.
  CellRayTracer(const DelaunayTriangulation3D& triangulation, uint32_t nb_cells,
                const CellAdjacency& adjacency, uint64_t max_walk_steps = kMaxWalkSteps);

  // Every (cell, slot) without a neighbour in the adjacency, in cell order.
  void CollectHullFacets();
  // The hierarchy over the hull facets, split at the centroid median of the
  // longest axis.
  void BuildHullBvh();

  // Lists the facets that the segment from s to e leaves cells through,
  // starting in `start_cell` or, when it is -1, at the hull facet it enters
  // through. *last_cell (when given) is the cell holding e, or -1 when the
  // walk left or never entered the hull or hit the cap of max_walk_steps
  // steps (counted in WalkCapHits; the crossings found so far stay).
  void WalkSegment(const Eigen::Vector3d& s, const Eigen::Vector3d& e, int start_cell,
                   std::vector<SegmentCrossing>* crossings, int* last_cell = nullptr) const;

  // The first hull facet, seen from outside, that s + t (e - s) crosses with
  // t <= 1.
  bool FirstHullCrossing(const Eigen::Vector3d& s, const Eigen::Vector3d& direction,
                         const Eigen::Vector3d& reciprocal, const Eigen::Vector3d& e,
                         uint32_t* cell, uint32_t* slot, double* sq_dist) const;

  uint64_t WalkCapHits() const { return walk_cap_hits_.load(); }
  const std::vector<std::pair<uint32_t, uint32_t>>& HullFacets() const { return hull_facets_; }
  int32_t BvhRoot() const { return bvh_root_; }

 private:
  int32_t BuildNode(std::vector<uint32_t>& order, size_t begin, size_t end,
                    const std::vector<Eigen::Vector3d>& centroids);

  const DelaunayTriangulation3D& triangulation_;
  uint32_t nb_cells_;
  const CellAdjacency& adjacency_;
  uint64_t max_walk_steps_;
  mutable std::atomic<uint64_t> walk_cap_hits_{0};
  std::vector<std::pair<uint32_t, uint32_t>> hull_facets_;
  std::vector<std::array<double, 6>> facet_bounds_;
  std::vector<BvhNode> bvh_nodes_;
  int32_t bvh_root_ = -1;
};

}  // namespace sfmkit::mvs
