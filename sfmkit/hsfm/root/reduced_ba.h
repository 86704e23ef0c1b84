// Reduced bundle adjustment of the merged model: before a global adjustment
// the model is thinned to a spatially spread subset of whole 3D points, and
// afterwards every observation is put back.
//
// Thinning keeps or drops whole points. Each registered image has a budget
// of picks (four times the normal one for the images of a given set, the
// seam images); an image within its budget keeps all its points. Otherwise
// its observations are binned into a grid of cells and each cell's points are
// ranked by track length (capped, so that every long track ranks alike),
// then by the smaller mean squared reprojection error, then by the smaller
// id; picks go round the cells in index order, the best of every cell first,
// then the second best, and so on until the budget is spent. A point picked
// in any image keeps its whole track; every other point is removed from the
// model until Restore.
//
// Restore re-binds the saved observations of the points that survived the
// adjustment and re-creates, under their old ids and at their saved
// positions, the points that were dropped or deleted meanwhile, as long as
// at least two of their observations are still free. Point errors are
// recomputed.
//
// Use: construct, Apply once, adjust, Restore once, discard.
//
// The same unit summarises reprojection errors (pixels) over all counted
// observations of a model and per camera; an observation counts when its
// image exists and its frame has a pose.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sfmkit/hsfm/root/root_options.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

class ReducedBundleAdjustment {
 public:
  // Thins the model. Throws std::invalid_argument when already applied.
  void Apply(Reconstruction* reconstruction, const HsfmRootOptions& options,
             const std::unordered_set<image_t>& seam_image_ids);
  // Puts every saved observation back; does nothing unless applied.
  void Restore(Reconstruction* reconstruction);

  bool IsApplied() const { return applied_; }

  // Sum of the track lengths of the kept points, after Apply.
  uint64_t num_kept_observations = 0;
  // Sum of the track lengths of all points before Apply.
  uint64_t num_total_observations = 0;
  std::unordered_set<point3D_t> kept_point_ids;
  std::unordered_map<point3D_t, Point3D> saved_points;

 private:
  bool applied_ = false;
};

struct ReprojectionErrorStats {
  double mean = 0;
  // Mean of the smallest 99 % (at least one value).
  double trimmed_mean = 0;
  double median = 0;
  double p90 = 0;
  double p99 = 0;
  double max = 0;
  uint64_t count = 0;
};

// Sorts the values ascending in place; all fields 0 for no values.
ReprojectionErrorStats SummarizeReprojectionErrors(std::vector<double>* errors);

ReprojectionErrorStats ComputeReprojectionErrorStats(const Reconstruction& reconstruction);

// An entry for every camera with at least one counted observation.
std::unordered_map<camera_t, ReprojectionErrorStats> ComputeReprojectionErrorStatsPerCamera(
    const Reconstruction& reconstruction);

// The root mean square residual sqrt(cost / n) of a solver cost, as the
// stage log lines report an adjustment; 0 when n < 1 or the cost is negative.
double RmsOfSolverCost(double cost, int64_t num_residuals);

}  // namespace sfmkit
