/*
 * Turns points and the images that see them into a triangle mesh by labelling the cells of a 3-D
 * triangulation with a minimum cut. DelaunayMeshing runs the stages in order: triangulation,
 * adjacency, ray tracing, integration of the images into per-cell weights, the cut, then the
 * faces. One cell number indexes the adjacency, weights, cosines, graph nodes and label bits
 * alike, and a facet is a cell plus a slot from 0 to 3. A mirror slot names the same facet from
 * the neighbour's side.
 */
#include "sfmkit/mvs/delaunay_meshing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>

#include <Eigen/Geometry>

#include "sfmkit/math/percentile.h"
#include "sfmkit/mvs/graph_cut.h"
#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {
namespace {

// Indices per pool task. 100,000 items become the two tasks [0, 65536) and [65536, 100000).
constexpr size_t kBlockSize = 65536;

void LogStage(int stage) {
  LOG(INFO) << "QUENDAR: {\"meshing_stage\": " << stage
            << ", \"current_mesh_image_integration\": 0, \"total_mesh_image_integration\": 0}";
}

// Reads the packing written by SolveSurfaceLabels: cell 37 is bit 5 of word 1. The cell must be
// below the cell count, as nothing is range-checked here.
bool LabelOf(const std::vector<uint32_t>& labels, uint32_t cell) {
  return ((labels[cell / 32] >> (cell % 32)) & 1u) != 0;
}

}  // namespace

bool DelaunayMeshingOptions::Check() const {
  CHECK_OPTION_GE(max_proj_dist, 0);
  CHECK_OPTION_GE(max_depth_dist, 0);
  CHECK_OPTION_LE(max_depth_dist, 1);
  CHECK_OPTION_GT(visibility_sigma, 0);
  CHECK_OPTION_GT(distance_sigma_factor, 0);
  CHECK_OPTION_GE(quality_regularization, 0);
  CHECK_OPTION_GE(max_side_length_factor, 0);
  CHECK_OPTION_GE(max_side_length_percentile, 0);
  CHECK_OPTION_LE(max_side_length_percentile, 100);
  // This bound and the next work as a pair: 0 passes the first and is stopped by the second,
  // leaving -1 and the positive counts.
  CHECK_OPTION_GE(num_threads, -1);
  CHECK_OPTION_NE(num_threads, 0);
  return true;
}

// Finds the circumcentre relative to corner 0, then compares each facet's normal with the
// direction from one of its corners to that centre. As the corner lies on the circumsphere, the
// cosine is the signed distance of the centre from the facet plane divided by the radius, and it
// is negative when the centre lies beyond the facet.
std::array<double, 4> ComputeFacetCosines(const DelaunayTriangulation3D& triangulation,
                                          uint32_t cell) {
  const Eigen::Vector3d p0 = CellPoint(triangulation, cell, 0);
  const Eigen::Vector3d a = CellPoint(triangulation, cell, 1) - p0;
  const Eigen::Vector3d b = CellPoint(triangulation, cell, 2) - p0;
  const Eigen::Vector3d e = CellPoint(triangulation, cell, 3) - p0;
  // Twice the signed triple product. Its sign cancels against the cross products below, so the
  // centre does not depend on the corner order. Edges (1,0,0), (0,1,0) and (0,0,1) give d = 2 and
  // the centre p0 + (0.5, 0.5, 0.5).
  const double d = 2.0 * a.dot(b.cross(e));
  Eigen::Vector3d center;
  // A flat cell has no usable circumcentre and would divide by almost zero, so the mean of the
  // four corners stands in.
  if (std::abs(d) < 1e-30) {
    center = p0 + (a + b + e) / 4.0;
  } else {
    center = p0 + (a.squaredNorm() * b.cross(e) + b.squaredNorm() * e.cross(a) +
                   e.squaredNorm() * a.cross(b)) /
                      d;
  }
  std::array<double, 4> cosines;
  for (int j = 0; j < 4; ++j) {
    const Eigen::Vector3d fa = CellPoint(triangulation, cell, kFacetVertexSlots[j][0]);
    const Eigen::Vector3d fb = CellPoint(triangulation, cell, kFacetVertexSlots[j][1]);
    const Eigen::Vector3d fc = CellPoint(triangulation, cell, kFacetVertexSlots[j][2]);
    const Eigen::Vector3d n = (fb - fa).cross(fc - fa);
    const Eigen::Vector3d f = center - fa;
    const double nn = n.squaredNorm();
    const double ff = f.squaredNorm();
    // A facet without area, or a centre that falls on the corner, has no angle; the fixed value
    // keeps NaN out of the capacities.
    cosines[j] = (nn == 0.0 || ff == 0.0) ? 0.5 : n.dot(f) / std::sqrt(nn * ff);
  }
  return cosines;
}

// Splits the range into blocks and blocks the caller until all of them have ended. func runs on
// several threads at once, so calls for different indices must not write the same data. With n = 0
// no task is added.
void ParallelForBlocks(ThreadPool* pool, size_t n, const std::function<void(size_t)>& func) {
  std::vector<std::future<void>> tasks;
  for (size_t begin = 0; begin < n; begin += kBlockSize) {
    const size_t end = std::min(n, begin + kBlockSize);
    // func is captured by reference, which holds because this function waits for the tasks; begin
    // and end change with the loop and must be copied.
    tasks.push_back(pool->AddTask([&func, begin, end] {
      for (size_t i = begin; i < end; ++i) func(i);
    }));
  }
  // Every chunk is waited for before the first failure is raised, since the
  // chunks read the caller's data.
  std::exception_ptr error;
  for (std::future<void>& task : tasks) {
    try {
      task.get();
    } catch (...) {
      // The error kept is that of the lowest failing block, not the earliest in time; later ones
      // are dropped.
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

// Works in two passes because a facet needs the cosines of both its cells: the first pass must be
// complete before the second reads a neighbour's entry. In the second, each index sets only the
// terminals and arcs of its own cell.
void SetSurfaceCapacities(const DelaunayTriangulation3D& triangulation, uint32_t nb_cells,
                          const CellAdjacency& adjacency, double quality_regularization,
                          const std::vector<CellWeights>& weights, ThreadPool* pool,
                          GraphCut* graph) {
  std::vector<std::array<double, 4>> cosines(nb_cells);
  ParallelForBlocks(pool, nb_cells, [&](size_t c) {
    cosines[c] = ComputeFacetCosines(triangulation, static_cast<uint32_t>(c));
  });
  ParallelForBlocks(pool, nb_cells, [&](size_t c) {
    const uint32_t cell = static_cast<uint32_t>(c);
    const CellWeights& w = weights[c];
    graph->SetTerminalCapacities(cell, w.source_weight, w.sink_weight);
    for (int k = 0; k < 4; ++k) {
      const int d = adjacency.Neighbor(cell, k);
      // A negative neighbour means there is no cell across this facet to link to, so no capacity
      // is set.
      if (d < 0) continue;
      const int j = adjacency.MirrorSlot(cell, k);
      // Taking the smaller cosine of the two sides gives both directions of the facet the same
      // shape term, while the facet weight may differ by direction. Cosines 0.9 and 0.2 give 0.8;
      // with a regularization of 1 and a facet weight of 3 the capacity is 3.8.
      const double quality = 1.0 - std::min(cosines[c][k], cosines[d][j]);
      const float capacity = static_cast<float>(quality * quality_regularization +
                                                static_cast<double>(w.facet_weights[k]));
      // Rounding can lift a cosine just above 1 and make the shape term slightly negative, and a
      // capacity must not be below zero.
      graph->SetArcCapacity(cell, k, std::max(0.0f, capacity));
    }
  });
}

std::vector<uint32_t> SolveSurfaceLabels(const DelaunayTriangulation3D& triangulation,
                                         uint32_t nb_cells, const CellAdjacency& adjacency,
                                         double quality_regularization,
                                         std::vector<CellWeights>&& weights, ThreadPool* pool) {
  // The adjacency's -1 entries read as unsigned are the graph's kNoNeighbor.
  static_assert(static_cast<uint32_t>(int32_t{-1}) == GraphCut::kNoNeighbor);
  // Graph and adjacency use the same neighbour and mirror arrays, so facet slot k of a cell is
  // also its arc k.
  GraphCut graph(nb_cells, reinterpret_cast<const uint32_t*>(adjacency.neighbors.data()),
                 adjacency.mirror_slots.data());
  SetSurfaceCapacities(triangulation, nb_cells, adjacency, quality_regularization, weights, pool,
                       &graph);
  // The capacities are in the graph by now. Swapping with an empty vector gives the memory back
  // before the max-flow, where clear() would keep the allocation; the caller's vector is left
  // empty.
  std::vector<CellWeights>().swap(weights);

  LOG(INFO) << "Running graph-cut optimization...";
  LogStage(4);
  graph.Compute();

  // Rounds up to whole words, so 33 cells take 2. The sum is done in size_t so that it cannot wrap
  // for a very large cell count.
  std::vector<uint32_t> labels((size_t{nb_cells} + 31) / 32, 0);
  for (uint32_t c = 0; c < nb_cells; ++c) {
    if (graph.IsSourceSide(c)) labels[c / 32] |= 1u << (c % 32);
  }
  return labels;
}

PlyMesh DelaunayMeshing(const DelaunayMeshingOptions& options, const MeshingInput& input) {
  THROW_CHECK(options.Check());

  LOG(INFO) << "Triangulating points...";
  LogStage(1);
  std::vector<double> coordinates;
  std::shared_ptr<const DelaunayTriangulation3D> triangulation =
      TriangulatePoints(input, options.max_proj_dist, &coordinates);
  const uint32_t nb_finite = static_cast<uint32_t>(triangulation->NumCells());
  LOG(INFO) << "Triangulation: " << triangulation->NumVertices() << " vertices, " << nb_finite
            << " cells";
  THROW_CHECK_GT(nb_finite, 0) << "The Delaunay triangulation has no cells; meshing needs at "
                                  "least 4 points that are not coplanar";

  const CellAdjacency adjacency = CellAdjacency::Build(*triangulation, nb_finite);
  LOG(INFO) << "Sanitized adjacency: rejected " << adjacency.rejected_non_reciprocal
            << " non-reciprocal and " << adjacency.rejected_self_referential
            << " self-referential links";

  LOG(INFO) << "Initializing ray tracer...";
  LogStage(2);
  CellRayTracer tracer(*triangulation, nb_finite, adjacency);
  tracer.CollectHullFacets();
  tracer.BuildHullBvh();
  const IntegrationSigmas sigmas = ComputeIntegrationSigmas(
      *triangulation, nb_finite, options.visibility_sigma, options.distance_sigma_factor);

  LOG(INFO) << "Initializing graph optimization...";
  ThreadPool pool(GetEffectiveNumThreads(options.num_threads));
  std::atomic<uint64_t> cameras_not_located{0};
  std::atomic<uint64_t> behind_points_not_located{0};
  // The context holds plain pointers to the locals above and to the input, so these must outlive
  // IntegrateImages. The counters are atomic because the work is spread over the pool.
  IntegrationContext context;
  context.input = &input;
  context.tracer = &tracer;
  context.sigmas = &sigmas;
  context.triangulation = triangulation.get();
  context.nb_cells = nb_finite;
  context.adjacency = &adjacency;
  context.cameras_not_located = &cameras_not_located;
  context.behind_points_not_located = &behind_points_not_located;
  std::vector<CellWeights> weights = IntegrateImages(context, &pool);

  LOG(INFO) << "Setting up optimization...";
  const std::vector<uint32_t> labels =
      SolveSurfaceLabels(*triangulation, nb_finite, adjacency, options.quality_regularization,
                         std::move(weights), &pool);

  LOG(INFO) << "Extracting surface as min-cut...";
  PlyMesh mesh;
  std::vector<std::pair<uint32_t, uint32_t>> surface_facets;
  std::vector<double> longest_edges;
  // Maps triangulation vertices to mesh vertices, -1 until first used. Mesh vertices are numbered
  // in the order in which surface facets reach them.
  std::vector<int> vertex_map(triangulation->NumVertices(), -1);
  for (uint32_t c = 0; c < nb_finite; ++c) {
    for (int k = 0; k < 4; ++k) {
      const int d = adjacency.Neighbor(c, k);
      // Both cells of a facet list it; only the lower-numbered one handles it, so no face appears
      // twice. The sign test has to come first, since -1 cast to unsigned would pass as a large
      // cell number.
      if (d < 0 || static_cast<uint32_t>(d) < c) continue;
      const bool free_c = LabelOf(labels, c);
      if (free_c == LabelOf(labels, d)) continue;
      const std::array<int, 4>& cell_vertices = triangulation->CellVertices(c);
      const int vertices[3] = {cell_vertices[kFacetVertexSlots[k][0]],
                               cell_vertices[kFacetVertexSlots[k][1]],
                               cell_vertices[kFacetVertexSlots[k][2]]};
      if (vertices[0] < 0 || vertices[1] < 0 || vertices[2] < 0) continue;
      // Keeps the facet as seen from its free cell, because the corner order is read from that
      // cell later. If cell 3 is matter and its neighbour 8 is free, the entry is cell 8 with the
      // mirror slot.
      surface_facets.emplace_back(free_c ? std::pair<uint32_t, uint32_t>(c, k)
                                         : std::pair<uint32_t, uint32_t>(
                                               d, adjacency.MirrorSlot(c, k)));
      Eigen::Vector3d points[3];
      for (int v = 0; v < 3; ++v) {
        points[v] = Eigen::Map<const Eigen::Vector3d>(triangulation->Point(vertices[v]));
        if (vertex_map[vertices[v]] < 0) {
          vertex_map[vertices[v]] = static_cast<int>(mesh.vertices.size());
          PlyMeshVertex vertex;
          vertex.x = static_cast<float>(points[v].x());
          vertex.y = static_cast<float>(points[v].y());
          vertex.z = static_cast<float>(points[v].z());
          mesh.vertices.push_back(vertex);
        }
      }
      const double longest_sq =
          std::max({(points[0] - points[1]).squaredNorm(), (points[0] - points[2]).squaredNorm(),
                    (points[1] - points[2]).squaredNorm()});
      // One entry per surface facet, in the same order as surface_facets. Rounding to float puts
      // the length in the precision of the threshold, so a length equal to it compares as equal.
      longest_edges.push_back(static_cast<float>(std::sqrt(longest_sq)));
    }
  }

  LOG(INFO) << "Creating surface mesh model...";
  LogStage(5);
  // Must stay ahead of the percentile, which needs at least one edge length.
  THROW_CHECK(!surface_facets.empty())
      << "The graph cut separated no surface: either no visibility ray reaches the points, or "
         "the surface lies entirely on the convex hull of the point cloud, whose facets are "
         "never cut";

  // With a percentile value of 0.2 and the default factor of 25, faces with an edge longer than 5
  // are dropped.
  const float threshold = static_cast<float>(
      Percentile(longest_edges, options.max_side_length_percentile) *
      options.max_side_length_factor);
  mesh.faces.reserve(surface_facets.size());
  for (size_t f = 0; f < surface_facets.size(); ++f) {
    // Strictly greater, so a face exactly at the threshold stays.
    if (static_cast<float>(longest_edges[f]) > threshold) continue;
    const auto [cell, slot] = surface_facets[f];
    const std::array<int, 4>& cell_vertices = triangulation->CellVertices(cell);
    PlyMeshFace face;
    // No -1 can come out of the map: the loop above entered all three corners of each kept facet,
    // and both cells of a facet share the same corners.
    face.vertex_idx1 = vertex_map[cell_vertices[kFacetVertexSlots[slot][0]]];
    face.vertex_idx2 = vertex_map[cell_vertices[kFacetVertexSlots[slot][1]]];
    face.vertex_idx3 = vertex_map[cell_vertices[kFacetVertexSlots[slot][2]]];
    mesh.faces.push_back(face);
  }
  pool.Stop();
  return mesh;
}

PlyMesh SparseDelaunayMeshing(const DelaunayMeshingOptions& options,
                              const std::filesystem::path& path) {
  return DelaunayMeshing(options, MeshingInput::ReadSparse(path));
}

PlyMesh DenseDelaunayMeshing(const DelaunayMeshingOptions& options,
                             const std::filesystem::path& path,
                             const std::string& pointcloud_name) {
  return DelaunayMeshing(options, MeshingInput::ReadDense(path, pointcloud_name));
}

}  // namespace sfmkit::mvs
