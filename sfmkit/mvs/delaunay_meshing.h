// Delaunay meshing: the surface between free space and matter in the 3-D
// Delaunay triangulation of points with known visibility.
//
// The cells are the nodes of a minimum s-t cut whose capacities are the
// visibility evidence of every line of sight (free space in front of the
// points, matter behind them) plus a regularising term on the shape of the
// cells either side of each facet. Facets between differently labelled
// cells become faces, named from their free-space side, so every face
// normal (B - A) x (C - A) points into free space; facets on the convex
// hull never become faces. Faces whose longest edge exceeds
// max_side_length_factor times the max_side_length_percentile of all face
// edges are dropped (their vertices stay).
//
// Progress goes to the log as "QUENDAR: {\"meshing_stage\": N, ...}" lines:
// 1 before the triangulation, 2 before the ray tracer, 3 once per image, 4
// before the max-flow, 5 before the mesh is assembled. Failures are raised
// as std::invalid_argument with the check texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sfmkit/mvs/delaunay.h"
#include "sfmkit/mvs/graph_cut.h"
#include "sfmkit/mvs/meshing.h"
#include "sfmkit/mvs/meshing_integration.h"
#include "sfmkit/mvs/meshing_triangulation.h"
#include "sfmkit/util/ply.h"
#include "sfmkit/util/threading.h"

namespace sfmkit::mvs {

struct DelaunayMeshingOptions {
  // Only decides whether the full-triangulation line is logged.
  double max_proj_dist = 20.0;
  // Validated only.
  double max_depth_dist = 0.05;
  // Deviation of the view-count weight of a point.
  double visibility_sigma = 3.0;
  // Scale of the distance deviation (the 25th percentile of cell edges).
  double distance_sigma_factor = 1.0;
  // Weight of the facet-shape term in the arc capacities.
  double quality_regularization = 1.0;
  // Long-edge filter: faces whose longest edge exceeds this multiple of the
  // percentile below are dropped.
  double max_side_length_factor = 25.0;
  double max_side_length_percentile = 95.0;
  // Worker threads; -1 means one per hardware thread.
  int num_threads = -1;

  // Logs the first violated bound and returns false.
  bool Check() const;
};

PlyMesh DelaunayMeshing(const DelaunayMeshingOptions& options, const MeshingInput& input);

// MeshingInput::ReadSparse, then DelaunayMeshing.
PlyMesh SparseDelaunayMeshing(const DelaunayMeshingOptions& options,
                              const std::filesystem::path& path);

// MeshingInput::ReadDense, then DelaunayMeshing.
PlyMesh DenseDelaunayMeshing(const DelaunayMeshingOptions& options,
                             const std::filesystem::path& path,
                             const std::string& pointcloud_name = "fused");

// The cosine, per facet slot, between the facet normal (into the cell) and
// the direction from the facet to the cell's circumcentre; 0.5 for a
// degenerate facet.
std::array<double, 4> ComputeFacetCosines(const DelaunayTriangulation3D& triangulation,
                                          uint32_t cell);

// Calls func(i) for i in [0, n) in chunks of 65,536 on the pool and waits
// for them in order, re-raising a chunk's failure.
void ParallelForBlocks(ThreadPool* pool, size_t n, const std::function<void(size_t)>& func);

// Sets the terminal capacities of every cell (its source and sink weights)
// and the capacity of every facet arc (the facet-shape term times
// quality_regularization plus the cell's facet weight), in parallel blocks.
void SetSurfaceCapacities(const DelaunayTriangulation3D& triangulation, uint32_t nb_cells,
                          const CellAdjacency& adjacency, double quality_regularization,
                          const std::vector<CellWeights>& weights, ThreadPool* pool,
                          GraphCut* graph);

// The graph cut over the cells: one bit per cell (packed 32 to a word),
// 1 = free space (source side). Takes over and releases `weights`.
std::vector<uint32_t> SolveSurfaceLabels(const DelaunayTriangulation3D& triangulation,
                                         uint32_t nb_cells, const CellAdjacency& adjacency,
                                         double quality_regularization,
                                         std::vector<CellWeights>&& weights, ThreadPool* pool);

}  // namespace sfmkit::mvs
