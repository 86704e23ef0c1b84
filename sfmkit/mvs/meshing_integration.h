// Visibility evidence for Delaunay meshing. Every line of sight from a
// camera centre to a point it sees is walked through the cells: the first
// cell on it gains source weight (free space), every facet it leaves a cell
// through in front of the point gains facet weight, and behind the point
// the facet the ray leaves the point's cell through gains facet weight and
// the cell beyond it sink weight (matter). Points seen by few images, and
// facets crossed close to the point, count less (soft weights).
//
// One task per image runs on a thread pool; each hands back its own map of
// touched cells through a bounded queue, and the calling thread merges them.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "sfmkit/mvs/meshing.h"
#include "sfmkit/mvs/meshing_triangulation.h"
#include "sfmkit/util/job_queue.h"
#include "sfmkit/util/threading.h"

namespace sfmkit::mvs {

struct IntegrationSigmas {
  double visibility_cutoff = 0.0;
  double visibility_factor = 0.0;
  double distance_sigma = 0.0;
  double distance_cutoff = 0.0;
  double distance_factor = 0.0;
};

struct CellWeights {
  float source_weight = 0.0f;
  float sink_weight = 0.0f;
  float facet_weights[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

using ImageCellWeights = std::unordered_map<uint32_t, CellWeights>;

// 1 when x2 >= cutoff, else max(0, 1 - exp(factor * x2)).
double SoftWeight(double x2, double cutoff, double factor);

// The visibility terms from visibility_sigma; the distance deviation is
// distance_sigma_factor times the 25th percentile of the cells' edge
// lengths (at least 1e-7).
IntegrationSigmas ComputeIntegrationSigmas(const DelaunayTriangulation3D& triangulation,
                                           uint32_t nb_cells, double visibility_sigma,
                                           double distance_sigma_factor);

// What the image tasks read, and the counters they share.
struct IntegrationContext {
  const MeshingInput* input = nullptr;
  const CellRayTracer* tracer = nullptr;
  const IntegrationSigmas* sigmas = nullptr;
  const DelaunayTriangulation3D* triangulation = nullptr;
  uint32_t nb_cells = 0;
  const CellAdjacency* adjacency = nullptr;
  std::atomic<uint64_t>* cameras_not_located = nullptr;
  std::atomic<uint64_t>* behind_points_not_located = nullptr;
};

// The weights of one image's lines of sight. A point index outside the
// input raises std::out_of_range.
ImageCellWeights IntegrateImage(uint64_t image, const IntegrationContext& context);

// Integrates every image on the pool (at most twice its thread count in
// flight, at most its thread count of finished maps waiting), logging one
// stage-3 progress line per image and the summary line, and returns the
// summed weights of every cell. The first failure of an image task ends the
// stage: the remaining tasks are let finish and that failure is re-raised.
std::vector<CellWeights> IntegrateImages(const IntegrationContext& context, ThreadPool* pool);

}  // namespace sfmkit::mvs
