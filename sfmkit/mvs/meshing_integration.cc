/*
 * Turns lines of sight into summed weights on the cells and facets of the triangulation.
 * ComputeIntegrationSigmas prepares the cutoffs and factors that SoftWeight takes, and
 * IntegrateImage reads them through the shared context while filling a map of its own.
 * IntegrateImages runs one such call per image on the pool, and the calling thread alone adds the
 * maps into the result, so the sums need no lock. Maps are merged as the queue yields them, not by
 * image number, so the float rounding of the sums can depend on task timing.
 */
#include "sfmkit/mvs/meshing_integration.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <mutex>

#include <Eigen/Geometry>

#include "sfmkit/math/percentile.h"
#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {
namespace {

// Adds in double and rounds once on storing, so the amount is not itself rounded to float first.
void Add(float* value, double amount) {
  *value = static_cast<float>(static_cast<double>(*value) + amount);
}

}  // namespace

// Both factors in use are negative, so the weight climbs from 0 at x2 = 0 towards 1. Both cutoffs
// lie at five sigmas, where exp(-12.5) is about 4e-6, so returning 1 from there on saves the
// exponential with hardly a step. At one sigma the weight is 1 - exp(-0.5), about 0.39.
double SoftWeight(double x2, double cutoff, double factor) {
  if (x2 >= cutoff) return 1.0;
  return std::max(0.0, 1.0 - std::exp(factor * x2));
}

// Each cutoff is (5 sigma)^2 and each factor -1 / (2 sigma^2), because SoftWeight is handed
// squared values. A visibility_sigma of 3 gives a cutoff of 225 and a factor of about -0.056, so a
// point with 15 views counts in full and one with 3 views about 0.39.
IntegrationSigmas ComputeIntegrationSigmas(const DelaunayTriangulation3D& triangulation,
                                           uint32_t nb_cells, double visibility_sigma,
                                           double distance_sigma_factor) {
  IntegrationSigmas sigmas;
  sigmas.visibility_cutoff = 25.0 * visibility_sigma * visibility_sigma;
  sigmas.visibility_factor = -0.5 / (visibility_sigma * visibility_sigma);
  std::vector<double> sq_lengths;
  // Six edges per tetrahedron. An edge shared by several cells is entered once for each of them,
  // which weights the percentile by that sharing.
  sq_lengths.reserve(6 * size_t{nb_cells});
  for (uint32_t c = 0; c < nb_cells; ++c) {
    for (int a = 0; a < 4; ++a) {
      for (int b = a + 1; b < 4; ++b) {
        sq_lengths.push_back(static_cast<float>(
            (CellPoint(triangulation, c, a) - CellPoint(triangulation, c, b)).squaredNorm()));
      }
    }
  }
  // Squaring keeps the order of lengths, so a single root after the percentile replaces one per
  // edge. With no cells s is 0, and the floor of 1e-7 below keeps the deviation above zero for a
  // positive distance_sigma_factor, as the last division needs.
  const double s = sq_lengths.empty() ? 0.0 : std::sqrt(Percentile(std::move(sq_lengths), 25));
  sigmas.distance_sigma = std::max(1e-7, s) * distance_sigma_factor;
  sigmas.distance_cutoff = 25.0 * sigmas.distance_sigma * sigmas.distance_sigma;
  sigmas.distance_factor = -0.5 / (sigmas.distance_sigma * sigmas.distance_sigma);
  return sigmas;
}

ImageCellWeights IntegrateImage(uint64_t image, const IntegrationContext& context) {
  const MeshingInput& input = *context.input;
  const DelaunayTriangulation3D& triangulation = *context.triangulation;
  const CellAdjacency& adjacency = *context.adjacency;
  const IntegrationSigmas& sigmas = *context.sigmas;
  const uint32_t nb_cells = context.nb_cells;
  const MeshingImage& view = input.images.at(image);
  ImageCellWeights weights;

  const Eigen::Vector3d center = view.camera_center.cast<double>();
  // Located once, since every ray of the image starts at this centre. A failure is counted but
  // does not end the image.
  const int camera_cell = LocatePoint(triangulation, nb_cells, adjacency, center);
  if (camera_cell < 0) context.cameras_not_located->fetch_add(1);

  std::vector<SegmentCrossing> crossings;
  for (const uint64_t k : view.point_indices) {
    const MeshingPoint& point = input.points.at(k);
    const Eigen::Vector3d p = point.position.cast<double>();
    const double n = point.num_views;
    const double alpha = SoftWeight(n * n, sigmas.visibility_cutoff, sigmas.visibility_factor);
    const Eigen::Vector3d d = p - center;
    const double len = d.norm();
    // A point on the camera centre has no viewing direction, and dividing by its length would
    // spoil u.
    if (len < 1e-10) continue;
    const Eigen::Vector3d u = d / len;
    // The point may be a vertex shared by several cells, so the lookups use positions a thousandth
    // of the distance deviation in front of it and behind it instead.
    const Eigen::Vector3d o = u * (0.001 * sigmas.distance_sigma);
    const Eigen::Vector3d front = p - o;
    const Eigen::Vector3d behind = p + o;

    int last_cell = -1;
    context.tracer->WalkSegment(center, front, camera_cell, &crossings, &last_cell);
    if (!crossings.empty()) {
      // Indexing the map creates a zeroed entry on first touch, so it holds just the cells that
      // received weight.
      Add(&weights[crossings.front().cell].source_weight, alpha);
      for (const SegmentCrossing& crossing : crossings) {
        Add(&weights[crossing.cell].facet_weights[crossing.slot],
            alpha * SoftWeight(crossing.sq_dist, sigmas.distance_cutoff, sigmas.distance_factor));
      }
    }

    int b = -1;
    // The walk ended a tiny step before the point, so its last cell is a close starting guess. The
    // lookup without a guess runs when there is no such cell or when this search fails.
    if (last_cell >= 0) b = LocateCell(triangulation, nb_cells, adjacency, last_cell, behind);
    if (b < 0) b = LocatePoint(triangulation, nb_cells, adjacency, behind);
    if (b < 0) {
      context.behind_points_not_located->fetch_add(1);
      continue;
    }
    // Skipped without being counted as not located.
    if (static_cast<uint32_t>(b) >= nb_cells) continue;

    int exit_facet = -1;
    // The ray starts inside the cell, but a hit near an edge may register on two facets; the one
    // crossed farthest from the point is taken as the exit. With no hit at a distance above zero,
    // exit_facet stays -1 and the ray adds nothing behind the point.
    double best_q = 0.0;
    for (int j = 0; j < 4; ++j) {
      double t = 0.0;
      if (!IntersectRayTriangle(behind, u, CellPoint(triangulation, b, kFacetVertexSlots[j][0]),
                                CellPoint(triangulation, b, kFacetVertexSlots[j][1]),
                                CellPoint(triangulation, b, kFacetVertexSlots[j][2]), &t)) {
        continue;
      }
      const double q = (behind + t * u - p).squaredNorm();
      if (q > best_q) {
        best_q = q;
        exit_facet = j;
      }
    }
    if (exit_facet < 0) continue;
    Add(&weights[b].facet_weights[exit_facet],
        alpha * SoftWeight(best_q, sigmas.distance_cutoff, sigmas.distance_factor));
    const int beyond = adjacency.Neighbor(b, exit_facet);
    // A negative neighbour means no cell lies beyond to take the sink weight; the facet weight
    // just added stands.
    if (beyond >= 0) Add(&weights[beyond].sink_weight, alpha);
  }
  return weights;
}

std::vector<CellWeights> IntegrateImages(const IntegrationContext& context, ThreadPool* pool) {
  const size_t num_threads = static_cast<size_t>(pool->NumThreads());
  const size_t num_images = context.input->images.size();
  JobQueue<ImageCellWeights> result_queue(num_threads);
  std::vector<CellWeights> accumulated(context.nb_cells);

  // A failed task keeps its error and stops the queue, which wakes the
  // driver's Pop and every waiting Push.
  std::mutex error_mutex;
  std::exception_ptr first_error;
  std::deque<std::future<void>> tasks;
  // The image number is captured by value because the parameter is gone when the task runs. The
  // other captures refer to the caller's context and to locals here, which is why finish waits for
  // the tasks.
  const auto submit = [&](uint64_t image) {
    tasks.push_back(pool->AddTask([&, image] {
      try {
        ImageCellWeights image_cell_graph_data = IntegrateImage(image, context);
        // Push is refused once the queue has stopped, and the check then throws. A failing task
        // stores its error before it stops the queue, so this follow-on error cannot displace the
        // one that caused it.
        THROW_CHECK(result_queue.Push(std::move(image_cell_graph_data)));
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(error_mutex);
          if (!first_error) first_error = std::current_exception();
        }
        result_queue.Stop();
      }
    }));
  };
  const auto finish = [&] {
    // Stopping has to come before waiting: a task blocked in Push on a full queue would otherwise
    // never end.
    result_queue.Stop();
    for (std::future<void>& task : tasks) task.wait();
  };

  size_t submitted = 0;
  // With 4 threads and 20 images, images 0 to 7 are submitted here, and pass i of the loop below
  // adds image 8 + i up to i = 11.
  for (; submitted < std::min(2 * num_threads, num_images); ++submitted) submit(submitted);
  // Here i counts results taken, not image numbers; the map popped in a pass may belong to another
  // image.
  for (size_t i = 0; i < num_images; ++i) {
    char line[160];
    std::snprintf(line, sizeof(line),
                  "QUENDAR: {\"meshing_stage\": 3, \"current_mesh_image_integration\": %d, "
                  "\"total_mesh_image_integration\": %d}",
                  static_cast<int>(i + 1), static_cast<int>(num_images));
    LOG(INFO) << line;
    if (submitted < num_images) submit(submitted++);
    JobQueue<ImageCellWeights>::Job result = result_queue.Pop();
    if (!result.IsValid()) {
      finish();
      std::lock_guard<std::mutex> lock(error_mutex);
      if (first_error) std::rethrow_exception(first_error);
      // Fails whenever it is reached, as the branch is entered with an invalid result; it covers a
      // queue that stopped with no stored error.
      THROW_CHECK(result.IsValid());
    }
    for (const auto& [cell, weights] : result.Data()) {
      // IntegrateImage adds sink weight to a neighbour without testing it against nb_cells, so the
      // bound is applied here, before the vector is indexed.
      if (cell >= context.nb_cells) continue;
      CellWeights& sum = accumulated[cell];
      sum.source_weight += weights.source_weight;
      sum.sink_weight += weights.sink_weight;
      for (int j = 0; j < 4; ++j) sum.facet_weights[j] += weights.facet_weights[j];
    }
  }
  finish();

  LOG(INFO) << "Ray integration: " << context.cameras_not_located->load() << "/" << num_images
            << " camera cells not located (outside hull or failed walk), "
            << context.behind_points_not_located->load()
            << " behind-point cells not located, " << context.tracer->WalkCapHits()
            << " rays hit the walk cap";
  return accumulated;
}

}  // namespace sfmkit::mvs
