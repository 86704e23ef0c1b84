// The reconstruction of one cluster of frames from scratch, and what it
// reports: the measures of the finished cluster model, the quality gates it
// must pass to take part in the merge, and the spacing of its global
// refinements.
//
// ClusterWorker::ReconstructCluster builds the cluster's unposed model from
// the database cache, finds and registers an initial pair (relaxing the
// pair's inlier and angle thresholds up to four times), then registers frame
// after frame, triangulating each and refining it locally, with global
// refinements after 10, 25, 50 and 100 registered frames and then every
// quarter of the model. When the calibration layer is on, a calibration
// schedule decides which intrinsics the global adjustments free and yields
// the cluster's intrinsics proposals. The finished model is measured, gated,
// pruned to its registered frames and returned with one log line per
// listed frame left unregistered and one summary line.
//
// Failed registrations are data: they become the reasons in the per-frame
// lines. Broken preconditions of the mapper, triangulator, observation
// manager, model build or schedule throw out of ReconstructCluster.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sfmkit/hsfm/calib/arbiter.h"
#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/scene/database_records.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

class CalibSchedule;
class ClusterMapper;
class DatabaseCache;
struct HsfmOptions;

// The quality bounds a cluster model must meet (each inclusive) to take part
// in the merge. The rules are checked whether or not the gates are enabled.
struct ClusterGateOptions {
  // When false every cluster model passes.
  bool enabled = false;
  double min_registered_frame_ratio = 0.5;
  double max_mean_reproj_error_px = 3.0;
  double min_median_track_length = 3.0;
  double min_median_tri_angle_deg = 1.5;

  bool Check() const;
};

// Measures of one cluster model.
struct ClusterStats {
  uint64_t num_frames = 0;
  uint64_t num_registered_frames = 0;
  uint64_t num_registered_images = 0;
  uint64_t num_points3D = 0;
  uint64_t num_observations = 0;
  double registered_frame_ratio = 0;
  double mean_reproj_error_px = 0;
  double median_track_length = 0;
  double median_tri_angle_deg = 0;
};

// The result of one cluster task.
struct ClusterResult {
  uint32_t cluster_id = std::numeric_limits<uint32_t>::max();
  // The cluster model (pruned to its registered frames on completion).
  std::shared_ptr<Reconstruction> reconstruction;
  // The cluster's intrinsics proposals, one per calibration group seen.
  std::vector<IntrinsicsProposal> proposals;
  // Listed frames left unregistered, ascending.
  std::vector<uint32_t> unregistered_frame_ids;
  ClusterStats stats;
  bool passed_gates = true;
  // Groups whose focal fell back to a value that was not estimated, ascending.
  std::vector<uint32_t> focal_fallback_group_ids;
  // sqrt(final cost / residuals) of the cluster's last global adjustment.
  double final_global_error_px = 0;
  // The last relaxation step of the initial-pair thresholds entered, 0-4.
  uint32_t init_relaxations = 0;
};

// Measures a model of `num_listed_frames` listed frames: registered counts,
// points and observations, the registered share (0 for no listed frame), the
// mean reprojection error, the median track length and the median over the
// points of their largest triangulation angle between two observations (in
// degrees); medians are 0 without points.
ClusterStats ComputeClusterStats(const Reconstruction& reconstruction, size_t num_listed_frames);

// True when the gates are off, or every measure meets its bound (bounds
// inclusive; a NaN measure fails).
bool PassesClusterGates(const ClusterStats& stats, const ClusterGateOptions& gates);

// The number of registered frames at which the next global refinement runs,
// given the count at the last one: the first of 10, 25, 50, 100 above it,
// then every quarter of the model, at least 50 and at most 500 frames on.
size_t NextGlobalRefinementThreshold(size_t num_frames_at_last_refinement);

// The run's position priors, image id -> prior; may be unset or empty.
using PosePriorMap = std::unordered_map<image_t, PosePrior>;

// Reconstructs one cluster; one worker per cluster task, used on one thread.
// The database cache, the options and the pose priors are shared read-only
// with other workers; the calibration groups are the worker's own copy.
class ClusterWorker {
 public:
  // Called with the fraction done, in [0, 1].
  using ProgressCallback = std::function<void(double)>;

  // Throws std::invalid_argument "'database_cache_' Must be non NULL" for a
  // null cache. The options must outlive the worker.
  ClusterWorker(std::shared_ptr<const DatabaseCache> database_cache, const HsfmOptions& options,
                CalibrationGroups calibration_groups,
                std::shared_ptr<const PosePriorMap> pose_priors);
  ~ClusterWorker();
  ClusterWorker(const ClusterWorker&) = delete;
  ClusterWorker& operator=(const ClusterWorker&) = delete;

  // Reconstructs the listed frames (any order, duplicates counted in
  // num_frames) as cluster `cluster_id`. `progress` may be empty. Early
  // ends: no frame listed gives no model; a model of fewer than two images
  // fails the gates with every listed frame unregistered, silently; no
  // initial pair does the same with a warning (the model stays unposed).
  ClusterResult ReconstructCluster(uint32_t cluster_id, std::vector<frame_t> frame_ids,
                                   const ProgressCallback& progress = {});

 private:
  using FrameReasons = std::map<frame_t, std::string>;

  // With the calibration layer on: a fresh schedule over a copy of the
  // groups becomes the mapper's intrinsics policy (replacing one held).
  void InstallCalibSchedule(ClusterMapper& mapper);
  // Runs the frame filter and records why each removed frame left.
  void CollectFrameFilterReasons(ClusterMapper& mapper, FrameReasons& reasons) const;

  std::shared_ptr<const DatabaseCache> database_cache_;
  const HsfmOptions& options_;
  CalibrationGroups calibration_groups_;
  std::shared_ptr<const PosePriorMap> pose_priors_;
  // Held during ReconstructCluster only.
  std::unique_ptr<CalibSchedule> schedule_;
};

}  // namespace sfmkit
