/*
 * Thins a reconstruction before a global adjustment, puts it back afterwards, and turns
 * reprojection errors into summary numbers. Apply first copies every point into saved_points, then
 * lets the registered images vote for points and deletes those without a vote. Restore works from
 * that copy and the current state of the 2D points, so points that changed or vanished in between
 * are handled one by one. The flag applied_ ties the two calls together, while kept_point_ids and
 * both counters keep their values after Restore. The statistics functions share no state with the
 * class and all end in SummarizeReprojectionErrors.
 */
#include "sfmkit/hsfm/root/reduced_ba.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "sfmkit/hsfm/error_map.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

struct Candidate {
  uint64_t capped_track_length;
  double score;
  point3D_t point3D_id;
};

// Longer (capped) tracks first, then the smaller error, then the smaller id.
bool RanksBefore(const Candidate& a, const Candidate& b) {
  if (a.capped_track_length != b.capped_track_length) {
    return a.capped_track_length > b.capped_track_length;
  }
  if (a.score != b.score) return a.score < b.score;
  // Ids break the last tie, so the sorted order does not depend on the order in which points were
  // collected. Two points without a score are both infinite and are also decided here.
  return a.point3D_id < b.point3D_id;
}

// Maps a pixel coordinate to its column or row. With 800 pixels and 8 cells, 250 gives 2.5 and so
// cell 2, while 800 gives 8 and is clamped to 7.
int GridIndex(double coordinate, uint64_t size, int grid_size) {
  const double scaled = grid_size * coordinate / static_cast<double>(size);
  // Truncation toward zero, clamped into the grid (NaN falls into 0).
  if (!(scaled > 0)) return 0;
  // Clamping comes before the cast because converting a double that does not fit into an int is
  // undefined.
  if (scaled >= grid_size) return grid_size - 1;
  return static_cast<int>(scaled);
}

}  // namespace

void ReducedBundleAdjustment::Apply(Reconstruction* reconstruction,
                                    const HsfmRootOptions& options,
                                    const std::unordered_set<image_t>& seam_image_ids) {
  // A second Apply would count the observations again and thin an already thinned model.
  THROW_CHECK(!applied_);
  saved_points.reserve(reconstruction->NumPoints3D());
  // The copies must be taken before any deletion, since Restore has no other source for dropped
  // points.
  for (const auto& [point3D_id, point3D] : reconstruction->Points3D()) {
    saved_points.emplace(point3D_id, point3D);
    num_total_observations += point3D.track.Length();
  }
  kept_point_ids.reserve(reconstruction->NumPoints3D());

  const std::unordered_map<point3D_t, double> scores =
      ComputePointReprojectionErrors(*reconstruction);
  const size_t budget_per_image = static_cast<size_t>(options.reduced_obs_per_image);
  const int grid_size = options.reduced_grid_size;
  const size_t num_cells = static_cast<size_t>(grid_size) * grid_size;
  // With the default of 10, tracks of length 12 and 40 both rank as 10 and the error decides
  // between them.
  const uint64_t length_cap =
      static_cast<uint64_t>(std::max(2, options.reduced_long_track_length));

  // Allocated once and only cleared for each image, so the cells keep their memory.
  std::vector<std::vector<Candidate>> cells(num_cells);
  for (const image_t image_id : reconstruction->RegImageIds()) {
    const Image& image = reconstruction->Image(image_id);
    const Camera& camera = *image.CameraPtr();
    const size_t budget =
        seam_image_ids.count(image_id) > 0 ? 4 * budget_per_image : budget_per_image;
    for (std::vector<Candidate>& cell : cells) cell.clear();
    size_t num_candidates = 0;
    for (const Point2D& point2D : image.Points2D()) {
      if (!point2D.HasPoint3D()) continue;
      const point3D_t point3D_id = point2D.point3D_id;
      const auto score = scores.find(point3D_id);
      // A point without a score gets an infinite one and ranks last among points of equal capped
      // length.
      const Candidate candidate{
          std::min<uint64_t>(reconstruction->Point3D(point3D_id).track.Length(), length_cap),
          score == scores.end() ? std::numeric_limits<double>::infinity() : score->second,
          point3D_id};
      // Without a known image size no position can be scaled, so all observations share cell 0.
      size_t cell = 0;
      if (camera.width != 0 && camera.height != 0) {
        const int column = GridIndex(point2D.xy.x(), camera.width, grid_size);
        const int row = GridIndex(point2D.xy.y(), camera.height, grid_size);
        // Cells are numbered row by row: column 2 of row 1 in a grid of 8 is cell 10.
        cell = static_cast<size_t>(grid_size) * row + column;
      }
      cells[cell].push_back(candidate);
      ++num_candidates;
    }

    // Nothing has to be chosen here, so the cells need no sorting.
    if (num_candidates <= budget) {
      for (const std::vector<Candidate>& cell : cells) {
        for (const Candidate& candidate : cell) kept_point_ids.insert(candidate.point3D_id);
      }
      continue;
    }
    for (std::vector<Candidate>& cell : cells) std::sort(cell.begin(), cell.end(), RanksBefore);
    size_t picks = 0;
    // Each pass takes one point per cell at rank `pass`. With 64 cells of 3 points and a budget of
    // 160, two passes take 128 and the third stops after the first 32 cells. A point already kept
    // through another image still uses up a pick.
    for (size_t pass = 0; picks < budget; ++pass) {
      bool any = false;
      for (const std::vector<Candidate>& cell : cells) {
        if (cell.size() <= pass) continue;
        any = true;
        kept_point_ids.insert(cell[pass].point3D_id);
        if (++picks >= budget) break;
      }
      // More candidates than budget exist at this point, so the budget is met first; this only
      // rules out an endless loop.
      if (!any) break;
    }
  }

  // Ids are collected first because deleting points would change the container being iterated.
  std::vector<point3D_t> dropped;
  for (const auto& [point3D_id, point3D] : reconstruction->Points3D()) {
    if (kept_point_ids.count(point3D_id) == 0) dropped.push_back(point3D_id);
  }
  for (const point3D_t point3D_id : dropped) reconstruction->DeletePoint3D(point3D_id);
  for (const point3D_t point3D_id : kept_point_ids) {
    if (reconstruction->ExistsPoint3D(point3D_id)) {
      // Whole tracks are counted, including observations in images that did not pick the point, so
      // the sum can exceed the budgets.
      num_kept_observations += reconstruction->Point3D(point3D_id).track.Length();
    }
  }

  applied_ = true;
  LOG(INFO) << FormatString(
      "dorvik reduced BA: kept %zu / %zu observations (%.1f%%) over %zu points",
      static_cast<size_t>(num_kept_observations), static_cast<size_t>(num_total_observations),
      num_total_observations == 0 ? 0.0 : 100.0 * num_kept_observations / num_total_observations,
      kept_point_ids.size());
}

void ReducedBundleAdjustment::Restore(Reconstruction* reconstruction) {
  if (!applied_) return;
  // Saved observations whose image still exists and whose 2D point is free.
  const auto free_elements = [reconstruction](const Track& track) {
    std::vector<TrackElement> elements;
    for (const TrackElement& element : track.Elements()) {
      // The existence test has to precede the lookup of the image in the next condition.
      if (!reconstruction->ExistsImage(element.image_id)) continue;
      if (reconstruction->Image(element.image_id).Point2D(element.point2D_idx).HasPoint3D()) {
        continue;
      }
      elements.push_back(element);
    }
    return elements;
  };
  for (const auto& [point3D_id, saved] : saved_points) {
    const std::vector<TrackElement> elements = free_elements(saved.track);
    // A surviving point keeps its adjusted position. Observations it still holds are not free, so
    // none is added twice.
    if (reconstruction->ExistsPoint3D(point3D_id)) {
      for (const TrackElement& element : elements) {
        reconstruction->AddObservation(point3D_id, element);
      }
      continue;
    }
    // One observation alone cannot fix a depth, so such a point stays out.
    if (elements.size() < 2) continue;
    Point3D point3D;
    point3D.xyz = saved.xyz;
    point3D.color = saved.color;
    point3D.error = saved.error;
    for (const TrackElement& element : elements) {
      // The link is set on the 2D point and in the track together, so both directions agree.
      reconstruction->Image(element.image_id).SetPoint3DForPoint2D(element.point2D_idx, point3D_id);
      point3D.track.AddElement(element);
    }
    reconstruction->AddPoint3DWithId(point3D_id, std::move(point3D));
  }
  // The saved errors belong to the geometry before the adjustment and have to be replaced.
  reconstruction->UpdatePoint3DErrors();
  applied_ = false;
  saved_points.clear();
  LOG(INFO) << FormatString("dorvik reduced BA: restored the full observation set, %zu points",
                            reconstruction->NumPoints3D());
}

ReprojectionErrorStats SummarizeReprojectionErrors(std::vector<double>* errors) {
  ReprojectionErrorStats stats;
  const size_t n = errors->size();
  if (n == 0) return stats;
  std::sort(errors->begin(), errors->end());
  const auto quantile = [&](double q) {
    // The index is floor(q * n), held below n: for 10 values the median is the element at index 5,
    // the upper of the middle two.
    return (*errors)[std::min(static_cast<size_t>(std::floor(q * n)), n - 1)];
  };
  double sum = 0;
  for (const double e : *errors) sum += e;
  // Ten values give floor(9.9) = 9, dropping the largest; a single value gives 0, which is raised
  // to 1 to avoid dividing by zero.
  const size_t m = std::max<size_t>(1, static_cast<size_t>(std::floor(0.99 * n)));
  double trimmed_sum = 0;
  for (size_t i = 0; i < m; ++i) trimmed_sum += (*errors)[i];
  stats.mean = sum / n;
  stats.trimmed_mean = trimmed_sum / m;
  stats.median = quantile(0.5);
  stats.p90 = quantile(0.9);
  stats.p99 = quantile(0.99);
  stats.max = errors->back();
  stats.count = n;
  return stats;
}

ReprojectionErrorStats ComputeReprojectionErrorStats(const Reconstruction& reconstruction) {
  std::vector<double> errors;
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    ForEachCountedObservation(reconstruction, point3D, [&](const Image&, double squared_error) {
      // The root is taken per observation, so the mean is one of pixel distances and not of
      // squares.
      errors.push_back(std::sqrt(squared_error));
    });
  }
  return SummarizeReprojectionErrors(&errors);
}

std::unordered_map<camera_t, ReprojectionErrorStats> ComputeReprojectionErrorStatsPerCamera(
    const Reconstruction& reconstruction) {
  std::unordered_map<camera_t, std::vector<double>> errors;
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    ForEachCountedObservation(reconstruction, point3D,
                              [&](const Image& image, double squared_error) {
                                // The list of a camera is created by its first counted
                                // observation, so no empty list reaches the summary.
                                errors[image.CameraId()].push_back(std::sqrt(squared_error));
                              });
  }
  std::unordered_map<camera_t, ReprojectionErrorStats> stats;
  for (auto& [camera_id, camera_errors] : errors) {
    stats.emplace(camera_id, SummarizeReprojectionErrors(&camera_errors));
  }
  return stats;
}

double RmsOfSolverCost(double cost, int64_t num_residuals) {
  // These cases would otherwise divide by zero or take the root of a negative number.
  if (num_residuals < 1 || cost < 0) return 0;
  return std::sqrt(cost / static_cast<double>(num_residuals));
}

}  // namespace sfmkit
