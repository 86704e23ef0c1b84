/*
 * Builds a tetrahedralisation from float input points and answers geometric queries on it, each
 * reduced to the sign of a point against a cell's facets. Inputs are first checked for degeneracy,
 * then triangulated, and the neighbour links are filtered into an adjacency that the point and
 * segment walks step through. A slot with value -1 in that adjacency means hull to the walks and
 * to the ray tracer. A tracer needs its hull facets collected and then its hierarchy built before
 * it can follow segments that start outside the cells; walks from a known cell need neither.
 */
#include "sfmkit/mvs/meshing_triangulation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {
namespace {

constexpr double kMaxDouble = std::numeric_limits<double>::max();
// Bounds the point location walk, which keeps no record of visited cells and so could otherwise
// circle forever.
constexpr int kMaxLocateSteps = 10000;
// Size of the fixed traversal stack. It relies on the median split halving every node: about a
// million facets give some 20 levels and so about 21 entries.
constexpr int kMaxBvhDepth = 130;

Eigen::Vector3d PointOf(const MeshingPoint& point) { return point.position.cast<double>(); }

}  // namespace

// Grows a basis greedily: the point farthest from the first gives a line, the point farthest from
// that line gives a plane, and one point off the plane settles the answer. Taking the farthest
// points keeps the directions well conditioned when many points nearly coincide.
bool SpansThreeDimensions(const std::vector<MeshingPoint>& points) {
  if (points.size() < 4) return false;
  const Eigen::Vector3d p0 = PointOf(points[0]);
  size_t far_index = 0;
  double far_sq = 0.0;
  for (size_t i = 1; i < points.size(); ++i) {
    const double sq = (PointOf(points[i]) - p0).squaredNorm();
    if (sq > far_sq) {
      far_sq = sq;
      far_index = i;
    }
  }
  // All points coincide with the first, so there is no direction to normalise.
  if (far_sq == 0.0) return false;
  const double extent = std::sqrt(far_sq);
  const Eigen::Vector3d u = (PointOf(points[far_index]) - p0).normalized();

  size_t line_index = 0;
  double line_sq = 0.0;
  for (size_t i = 0; i < points.size(); ++i) {
    Eigen::Vector3d v = PointOf(points[i]) - p0;
    // Removes the part along the line, leaving the perpendicular offset whose length is the
    // distance from the line.
    v -= v.dot(u) * u;
    const double sq = v.squaredNorm();
    if (sq > line_sq) {
      line_sq = sq;
      line_index = i;
    }
  }
  // The tolerance scales with the cloud, so the result does not depend on the units: an extent of
  // 10 gives 1e-8.
  const double tol = extent * 1e-9;
  if (tol >= std::sqrt(line_sq)) return false;

  Eigen::Vector3d n = u.cross(PointOf(points[line_index]) - p0);
  // With a unit normal the dot products below are true distances from the plane and can be
  // compared with tol.
  if (n.squaredNorm() > 0.0) n.normalize();
  for (size_t i = 1; i < points.size(); ++i) {
    if (std::abs((PointOf(points[i]) - p0).dot(n)) > tol) return true;
  }
  return false;
}

// The vector behind `coordinates` must outlive the triangulation and must not be resized
// meanwhile, since a reallocation would move the data the triangulation points at.
std::shared_ptr<const DelaunayTriangulation3D> CreateDelaunayTriangulation(
    const MeshingInput& input, std::vector<double>* coordinates) {
  if (!SpansThreeDimensions(input.points)) {
    THROW_ERROR() << "Check failed: SpansThreeDimensions() The points are coplanar or fewer than 4; meshing needs points that span three "
         "dimensions";
  }
  coordinates->resize(3 * input.points.size());
  for (size_t i = 0; i < input.points.size(); ++i) {
    for (int k = 0; k < 3; ++k) (*coordinates)[3 * i + k] = input.points[i].position[k];
  }
  return std::make_shared<const DelaunayTriangulation3D>(coordinates->data(),
                                                         input.points.size());
}

std::shared_ptr<const DelaunayTriangulation3D> TriangulatePoints(
    const MeshingInput& input, double max_proj_dist, std::vector<double>* coordinates) {
  // The sign and zero tests see the float value, so a positive double too small for a float counts
  // as zero and logs nothing.
  const float max_proj_dist_f = static_cast<float>(max_proj_dist);
  THROW_CHECK_GE(max_proj_dist_f, 0);
  if (max_proj_dist_f != 0) {
    LOG(INFO) << "Building full Delaunay triangulation with " << input.points.size()
              << " points (sub-sampling skipped for geogram parallel backend)...";
  }
  return CreateDelaunayTriangulation(input, coordinates);
}

// Keeps a link only if each cell names the other exactly once, so a facet has one unambiguous
// partner. For example, if cell 5 has 8 in slot 2 and cell 8 has 5 in slot 0, then neighbors[22] =
// 8 with mirror slot 0, and neighbors[32] = 5 with mirror slot 2.
CellAdjacency CellAdjacency::Build(const DelaunayTriangulation3D& triangulation,
                                   uint32_t nb_cells) {
  CellAdjacency adjacency;
  adjacency.neighbors.assign(4 * size_t{nb_cells}, -1);
  adjacency.mirror_slots.assign(4 * size_t{nb_cells}, 0);
  for (uint32_t c = 0; c < nb_cells; ++c) {
    const std::array<int, 4>& cn = triangulation.CellNeighbors(c);
    for (int j = 0; j < 4; ++j) {
      const int d = cn[j];
      // A neighbour index at or beyond nb_cells is treated like no neighbour and is not counted as
      // rejected.
      if (d < 0 || static_cast<uint32_t>(d) >= nb_cells) continue;
      if (static_cast<uint32_t>(d) == c) {
        ++adjacency.rejected_self_referential;
        continue;
      }
      const std::array<int, 4>& dn = triangulation.CellNeighbors(d);
      // k counts how often d names c, m how often c names d. Seen from d the two swap, so both
      // sides reach the same verdict and no one-way link survives.
      const int k = static_cast<int>(std::count(dn.begin(), dn.end(), static_cast<int>(c)));
      const int m = static_cast<int>(std::count(cn.begin(), cn.end(), d));
      if (k == 1 && m == 1) {
        adjacency.neighbors[4 * size_t{c} + j] = d;
        adjacency.mirror_slots[4 * size_t{c} + j] = static_cast<uint8_t>(
            std::find(dn.begin(), dn.end(), static_cast<int>(c)) - dn.begin());
      } else {
        // Counted per slot, so two cells that share two facets add four. The slot stays -1 and
        // later counts as a hull facet.
        ++adjacency.rejected_non_reciprocal;
      }
    }
  }
  return adjacency;
}

Eigen::Vector3d CellPoint(const DelaunayTriangulation3D& triangulation, uint32_t cell, int slot) {
  return Eigen::Map<const Eigen::Vector3d>(
      triangulation.Point(triangulation.CellVertices(cell)[slot]));
}

// Six times the signed volume of the tetrahedron formed by the facet and x: positive on the cell's
// side, zero in the facet's plane. It grows with the facet's area, so it is not a distance.
double FacetOrientation(const DelaunayTriangulation3D& triangulation, uint32_t cell, int facet,
                        const Eigen::Vector3d& x) {
  const Eigen::Vector3d a = CellPoint(triangulation, cell, kFacetVertexSlots[facet][0]);
  const Eigen::Vector3d b = CellPoint(triangulation, cell, kFacetVertexSlots[facet][1]);
  const Eigen::Vector3d c = CellPoint(triangulation, cell, kFacetVertexSlots[facet][2]);
  return (x - a).dot((b - a).cross(c - a));
}

// Steps through a facet that separates the point from the cell's opposite vertex until no such
// facet is left.
int LocateCell(const DelaunayTriangulation3D& triangulation, uint32_t nb_cells,
               const CellAdjacency& adjacency, int start_cell, const Eigen::Vector3d& point) {
  if (start_cell < 0 || static_cast<uint32_t>(start_cell) >= nb_cells) return -1;
  int b = start_cell;
  for (int examined = 1;; ++examined) {
    int best = -1;
    double best_abs = 0.0;
    for (int j = 0; j < 4; ++j) {
      const double o_x = FacetOrientation(triangulation, b, j, point);
      const double o_p = FacetOrientation(triangulation, b, j, CellPoint(triangulation, b, j));
      // Comparing signs with the opposite vertex makes the test independent of the cell's
      // orientation. A zero o_x does not separate, so a point on a facet ends the walk here. Among
      // several separating facets the smallest magnitude wins: -0.2 is taken before -0.5.
      if (o_x * o_p < 0 && (best < 0 || std::abs(o_x) < best_abs)) {
        best = j;
        best_abs = std::abs(o_x);
      }
    }
    if (best < 0) return b;
    const int next = adjacency.Neighbor(b, best);
    if (next < 0 || next == b) return -1;
    // Tested after the containment check, so the last permitted cell can still be the answer.
    if (examined == kMaxLocateSteps) return -1;
    b = next;
  }
}

// The direction is not normalised, so t is a fraction of its length: with direction e - s, t = 1
// is the point e. Borders are included, so a ray through an edge shared by two triangles can hit
// both.
bool IntersectRayTriangle(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                          const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                          const Eigen::Vector3d& c, double* t) {
  const Eigen::Vector3d e1 = b - a;
  const Eigen::Vector3d e2 = c - a;
  const Eigen::Vector3d p = direction.cross(e2);
  const double det = e1.dot(p);
  // The ray is parallel to the triangle's plane or the triangle is degenerate; dividing by det
  // would be meaningless.
  if (std::abs(det) < 1e-12) return false;
  const Eigen::Vector3d s = origin - a;
  const double u = s.dot(p) / det;
  if (u < 0 || u > 1) return false;
  const Eigen::Vector3d q = s.cross(e1);
  const double v = direction.dot(q) / det;
  if (v < 0 || u + v > 1) return false;
  *t = e2.dot(q) / det;
  // Excludes the origin itself, so a segment starting on a vertex does not cross the facets that
  // meet there.
  return *t > 1e-12;
}

// Starting beside the nearest vertex keeps the walk short.
int LocatePoint(const DelaunayTriangulation3D& triangulation, uint32_t nb_cells,
                const CellAdjacency& adjacency, const Eigen::Vector3d& point) {
  const int vertex = triangulation.NearestVertex(point.data());
  if (vertex < 0) return -1;
  const int start = triangulation.VertexCell(vertex);
  if (start < 0) return -1;
  return LocateCell(triangulation, nb_cells, adjacency, start, point);
}

// Only references are kept, so the triangulation and the adjacency must outlive the tracer.
CellRayTracer::CellRayTracer(const DelaunayTriangulation3D& triangulation, uint32_t nb_cells,
                             const CellAdjacency& adjacency, uint64_t max_walk_steps)
    : triangulation_(triangulation),
      nb_cells_(nb_cells),
      adjacency_(adjacency),
      max_walk_steps_(max_walk_steps) {}

// Leaf nodes store indices into this list, so the hierarchy must be rebuilt after each call.
void CellRayTracer::CollectHullFacets() {
  hull_facets_.clear();
  for (uint32_t c = 0; c < nb_cells_; ++c) {
    for (uint32_t j = 0; j < 4; ++j) {
      if (adjacency_.Neighbor(c, j) < 0) hull_facets_.emplace_back(c, j);
    }
  }
}

void CellRayTracer::BuildHullBvh() {
  bvh_nodes_.clear();
  facet_bounds_.clear();
  bvh_root_ = -1;
  // The root stays -1, which makes walks without a start cell end with no crossings.
  if (hull_facets_.empty()) return;
  const size_t n = hull_facets_.size();
  facet_bounds_.resize(n);
  std::vector<Eigen::Vector3d> centroids(n);
  for (size_t f = 0; f < n; ++f) {
    const auto [cell, slot] = hull_facets_[f];
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(kMaxDouble);
    Eigen::Vector3d hi = Eigen::Vector3d::Constant(-kMaxDouble);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (int k = 0; k < 3; ++k) {
      const Eigen::Vector3d p = CellPoint(triangulation_, cell, kFacetVertexSlots[slot][k]);
      lo = lo.cwiseMin(p);
      hi = hi.cwiseMax(p);
      sum += p;
    }
    facet_bounds_[f] = {lo.x(), lo.y(), lo.z(), hi.x(), hi.y(), hi.z()};
    centroids[f] = sum / 3.0;
  }
  std::vector<uint32_t> order(n);
  for (size_t f = 0; f < n; ++f) order[f] = static_cast<uint32_t>(f);
  // A binary tree with n leaves has 2n - 1 nodes, so this avoids reallocation.
  bvh_nodes_.reserve(2 * n);
  bvh_root_ = BuildNode(order, 0, n, centroids);
}

// Covers order[begin, end), which must not be empty, and partitions that range in place.
int32_t CellRayTracer::BuildNode(std::vector<uint32_t>& order, size_t begin, size_t end,
                                 const std::vector<Eigen::Vector3d>& centroids) {
  const int32_t index = static_cast<int32_t>(bvh_nodes_.size());
  BvhNode fresh;
  for (int k = 0; k < 3; ++k) {
    fresh.box_min[k] = kMaxDouble;
    fresh.box_max[k] = -kMaxDouble;
  }
  // Claims the slot before the children are built, so a parent precedes its subtree and the root
  // has index 0. The finished node is written back by index at the end.
  bvh_nodes_.push_back(fresh);
  const size_t count = end - begin;
  BvhNode node = fresh;
  for (size_t i = begin; i < end; ++i) {
    const std::array<double, 6>& bounds = facet_bounds_[order[i]];
    for (int k = 0; k < 3; ++k) {
      node.box_min[k] = std::min(node.box_min[k], bounds[k]);
      node.box_max[k] = std::max(node.box_max[k], bounds[3 + k]);
    }
  }
  if (count == 1) {
    node.facet = static_cast<int32_t>(order[begin]);
  } else if (count == 2) {
    node.left = BuildNode(order, begin, begin + 1, centroids);
    node.right = BuildNode(order, begin + 1, end, centroids);
  } else {
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(kMaxDouble);
    Eigen::Vector3d hi = Eigen::Vector3d::Constant(-kMaxDouble);
    for (size_t i = begin; i < end; ++i) {
      lo = lo.cwiseMin(centroids[order[i]]);
      hi = hi.cwiseMax(centroids[order[i]]);
    }
    const Eigen::Vector3d extent = hi - lo;
    int axis = 0;
    if (extent.y() > extent.x()) axis = 1;
    if (extent.z() > extent[axis]) axis = 2;
    const size_t middle = begin + count / 2;
    // Splits by position rather than by coordinate, so neither half is empty even if all centroids
    // coincide: 5 facets become 2 and 3.
    std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end,
                     [&](uint32_t a, uint32_t b) { return centroids[a][axis] < centroids[b][axis]; });
    node.left = BuildNode(order, begin, middle, centroids);
    node.right = BuildNode(order, middle, end, centroids);
  }
  bvh_nodes_[index] = node;
  return index;
}

bool CellRayTracer::FirstHullCrossing(const Eigen::Vector3d& s, const Eigen::Vector3d& direction,
                                      const Eigen::Vector3d& reciprocal, const Eigen::Vector3d& e,
                                      uint32_t* cell, uint32_t* slot, double* sq_dist) const {
  if (bvh_root_ < 0) return false;
  double best_t = kMaxDouble;
  bool found = false;
  // Depth-first, left before right; the tree is balanced (depth about log2
  // of the facet count), so the stack never holds more than one entry per
  // level plus one.
  int32_t stack[kMaxBvhDepth];
  int stack_size = 0;
  stack[stack_size++] = bvh_root_;
  while (stack_size > 0) {
    const BvhNode& node = bvh_nodes_[stack[--stack_size]];
    double near = -kMaxDouble;
    double far = kMaxDouble;
    // Slab test: intersects the t ranges in which the line lies between each pair of box planes. A
    // zero direction component gives an infinite reciprocal, which rejects a box lying strictly to
    // one side of s on that axis.
    for (int k = 0; k < 3; ++k) {
      const double t1 = (node.box_min[k] - s[k]) * reciprocal[k];
      const double t2 = (node.box_max[k] - s[k]) * reciprocal[k];
      near = std::max(near, std::min(t1, t2));
      far = std::min(far, std::max(t1, t2));
    }
    if (!(far >= std::max(0.0, near))) continue;
    // The box begins beyond the best hit so far, so nothing in it can be nearer.
    if (near > best_t) continue;
    if (node.facet < 0) {
      stack[stack_size++] = node.right;
      stack[stack_size++] = node.left;
      continue;
    }
    const auto [facet_cell, facet_slot] = hull_facets_[node.facet];
    // A positive value puts s on the inner side of this facet, where the segment could only leave
    // the hull, not enter it.
    if (FacetOrientation(triangulation_, facet_cell, facet_slot, s) > 0) continue;
    const Eigen::Vector3d a = CellPoint(triangulation_, facet_cell, kFacetVertexSlots[facet_slot][0]);
    const Eigen::Vector3d b = CellPoint(triangulation_, facet_cell, kFacetVertexSlots[facet_slot][1]);
    const Eigen::Vector3d c = CellPoint(triangulation_, facet_cell, kFacetVertexSlots[facet_slot][2]);
    double t = 0.0;
    // t > 1 lies beyond e. The strict comparison keeps the first facet found when two share the
    // crossing point, as on a common edge.
    if (!IntersectRayTriangle(s, direction, a, b, c, &t) || t > 1 || !(t < best_t)) continue;
    best_t = t;
    *cell = facet_cell;
    *slot = facet_slot;
    *sq_dist = (s + t * direction - e).squaredNorm();
    found = true;
  }
  return found;
}

// Each pass crosses one facet and moves to the cell behind it. From (0,0,0) to (4,0,0), facets at
// x = 1 and x = 3 give t = 0.25 and 0.75 with squared distances to the end of 9 and 1.
void CellRayTracer::WalkSegment(const Eigen::Vector3d& s, const Eigen::Vector3d& e,
                                int start_cell, std::vector<SegmentCrossing>* crossings,
                                int* last_cell) const {
  crossings->clear();
  if (last_cell != nullptr) *last_cell = -1;
  const Eigen::Vector3d d = e - s;
  int c = start_cell;
  for (uint64_t iteration = 1;; ++iteration) {
    // The hull entry uses up a pass too: with a cap of 1 and no start cell, only the entry is
    // recorded. *last_cell is still -1 from above.
    if (iteration == max_walk_steps_ + 1) {
      walk_cap_hits_.fetch_add(1);
      return;
    }
    if (c < 0) {
      // With crossings already listed, c < 0 means the walk has left the hull, which a straight
      // segment does not enter again.
      if (!crossings->empty() || bvh_root_ < 0) break;
      const Eigen::Vector3d reciprocal = d.cwiseInverse();
      SegmentCrossing hit;
      if (!FirstHullCrossing(s, d, reciprocal, e, &hit.cell, &hit.slot, &hit.sq_dist)) break;
      // This first crossing names the cell being entered, whereas the later ones name the cell
      // being left.
      crossings->push_back(hit);
      c = static_cast<int>(hit.cell);
      continue;
    }
    bool accepted = false;
    for (int j = 0; j < 4; ++j) {
      // A negative value means s is outside this facet, so the segment would come in through it;
      // skipping it stops the walk from turning back.
      if (FacetOrientation(triangulation_, c, j, s) < 0) continue;
      const Eigen::Vector3d a = CellPoint(triangulation_, c, kFacetVertexSlots[j][0]);
      const Eigen::Vector3d b = CellPoint(triangulation_, c, kFacetVertexSlots[j][1]);
      const Eigen::Vector3d cc = CellPoint(triangulation_, c, kFacetVertexSlots[j][2]);
      double t = 0.0;
      if (!IntersectRayTriangle(s, d, a, b, cc, &t) || t > 1) continue;
      const double q = (s + t * d - e).squaredNorm();
      // Crossings may not move away from e. Equal distances pass, because a segment through an
      // edge or vertex crosses several facets at one point.
      if (!crossings->empty() && q > crossings->back().sq_dist) continue;
      crossings->push_back({static_cast<uint32_t>(c), static_cast<uint32_t>(j), q});
      c = adjacency_.Neighbor(c, j);
      accepted = true;
      break;
    }
    // No facet is crossed before e, so e lies in c.
    if (!accepted) break;
  }
  if (last_cell != nullptr) *last_cell = c;
}

}  // namespace sfmkit::mvs
