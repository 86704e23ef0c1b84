/*
 * Builds a 3D model of one cluster of frames and judges it. ReconstructCluster drives a
 * ClusterMapper over an unposed model: it searches for an initial pair, adds frames one at a time
 * with local and spaced global refinement, then adjusts once more, logs, measures and gates the
 * result. The model is held in result.reconstruction, which is replaced whenever an initial pair
 * is rejected, so the helper lambdas read it afresh at each call. The optional calibration
 * schedule is owned by the worker and only pointed to by the mapper; its proposals must be
 * collected before the call returns and releases it.
 */
#include "sfmkit/hsfm/cluster/cluster_worker.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <chrono>
#include <string>

#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/hsfm/calib/schedule.h"
#include "sfmkit/hsfm/cluster/cluster_build.h"
#include "sfmkit/hsfm/cluster/cluster_mapper.h"
#include "sfmkit/hsfm/cluster/triangulator.h"
#include "sfmkit/hsfm/options.h"
#include "sfmkit/math/percentile.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

// The ratio is a share and is held to [0, 1]. The error bound must lie above 0, while the two
// median bounds may be 0, which lets through any track length or angle that is not NaN.
bool ClusterGateOptions::Check() const {
  CHECK_OPTION_GE(min_registered_frame_ratio, 0.0);
  CHECK_OPTION_LE(min_registered_frame_ratio, 1.0);
  CHECK_OPTION_GT(max_mean_reproj_error_px, 0.0);
  CHECK_OPTION_GE(min_median_track_length, 0.0);
  CHECK_OPTION_GE(min_median_tri_angle_deg, 0.0);
  return true;
}

// One pass over the points gathers track lengths and angles. The angle search compares all pairs
// of observations in a track, so its cost grows with the square of the track length.
ClusterStats ComputeClusterStats(const Reconstruction& reconstruction, size_t num_listed_frames) {
  ClusterStats stats;
  stats.num_frames = num_listed_frames;
  stats.num_registered_frames = reconstruction.NumRegFrames();
  stats.num_registered_images = reconstruction.NumRegImages();
  stats.num_points3D = reconstruction.NumPoints3D();
  // Duplicates in the caller's list enlarge the divisor but not the registered count: a list {1,
  // 2, 2} with both frames registered gives 2/3.
  stats.registered_frame_ratio = num_listed_frames == 0
                                     ? 0.0
                                     : static_cast<double>(stats.num_registered_frames) /
                                           static_cast<double>(num_listed_frames);
  stats.mean_reproj_error_px = hsfm::MeanReprojectionError(reconstruction);

  std::unordered_map<image_t, Eigen::Vector3d> centers;
  // Computes a centre on first use and keeps it, since an image occurs in many tracks. The
  // returned reference stays valid when a later lookup inserts, because unordered_map does not
  // move its elements; the pair loop relies on this while it holds c1 and c2 together.
  const auto center = [&](image_t image_id) -> const Eigen::Vector3d& {
    auto it = centers.find(image_id);
    if (it == centers.end()) {
      it = centers.emplace(image_id, reconstruction.Image(image_id).ProjectionCenter()).first;
    }
    return it->second;
  };
  std::vector<double> track_lengths;
  std::vector<double> tri_angles;
  track_lengths.reserve(reconstruction.NumPoints3D());
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    const std::vector<TrackElement>& elements = point3D.track.Elements();
    stats.num_observations += elements.size();
    track_lengths.push_back(static_cast<double>(elements.size()));
    // A point with fewer than two observations still counts in the track length median but has no
    // angle, so the two medians can cover different numbers of points.
    if (elements.size() < 2) continue;
    double max_angle = 0;
    for (size_t i = 0; i < elements.size(); ++i) {
      for (size_t j = i + 1; j < elements.size(); ++j) {
        const Eigen::Vector3d& c1 = center(elements[i].image_id);
        const Eigen::Vector3d& c2 = center(elements[j].image_id);
        max_angle = std::max(max_angle, CalculateTriangulationAngle((c1 - c2).squaredNorm(), c1,
                                                                    c2, point3D.xyz));
      }
    }
    // The factor is 180/pi, from radians to degrees.
    tri_angles.push_back(max_angle * 57.29577951308232);
  }
  stats.median_track_length = track_lengths.empty() ? 0.0 : Percentile(track_lengths, 50);
  stats.median_tri_angle_deg = tri_angles.empty() ? 0.0 : Percentile(tri_angles, 50);
  return stats;
}

bool PassesClusterGates(const ClusterStats& stats, const ClusterGateOptions& gates) {
  if (!gates.enabled) return true;
  // Comparisons with NaN are false, so a NaN measure fails here. Rewriting a test as a negated
  // opposite, such as !(error > bound), would let NaN pass.
  return stats.registered_frame_ratio >= gates.min_registered_frame_ratio &&
         stats.mean_reproj_error_px <= gates.max_mean_reproj_error_px &&
         stats.median_track_length >= gates.min_median_track_length &&
         stats.median_tri_angle_deg >= gates.min_median_tri_angle_deg;
}

// Examples: 2 gives 10; 100 has a quarter of 25, raised to 50, and gives 150; 250 has 62.5,
// rounded to 63, and gives 313; 4000 has 1000, cut to 500, and gives 4500.
size_t NextGlobalRefinementThreshold(size_t num_frames_at_last_refinement) {
  const size_t o = num_frames_at_last_refinement;
  for (const size_t threshold : {10, 25, 50, 100}) {
    // Strictly above: a refinement at exactly 10 frames must lead to 25, not to 10 again.
    if (threshold > o) return threshold;
  }
  const long long quarter = std::llround(0.25 * static_cast<double>(o));
  return o + static_cast<size_t>(std::min<long long>(std::max<long long>(quarter, 50), 500));
}

ClusterWorker::ClusterWorker(std::shared_ptr<const DatabaseCache> database_cache,
                             const HsfmOptions& options, CalibrationGroups calibration_groups,
                             std::shared_ptr<const PosePriorMap> pose_priors)
    : database_cache_(std::move(database_cache)),
      options_(options),
      calibration_groups_(std::move(calibration_groups)),
      pose_priors_(std::move(pose_priors)) {
  // Tests the member, because the parameter has already been moved from.
  THROW_CHECK_SHARED_NOTNULL(database_cache_);
}

// Defined here because the header only declares CalibSchedule, and destroying the unique_ptr needs
// the complete type.
ClusterWorker::~ClusterWorker() = default;

namespace {

// Counts rejected pairs over all relaxation steps together, not per step.
constexpr int kMaxInitialPairAttempts = 20;
constexpr int kMaxInitialPairRelaxations = 4;

// Relaxation step `step` (1-4) of the initial-pair thresholds: odd steps
// halve the inliers, even steps the angle.
void RelaxInitialPairOptions(int step, ClusterMapper::Options& options) {
  // The changes add up, because the caller passes the same options each time: 100 inliers become
  // 50 at step 1 and 25 at step 3, and 16 degrees become 8 at step 2 and 4 at step 4. The inlier
  // count stops at 1.
  if (step % 2 == 1) {
    options.init_min_num_inliers = std::max(options.init_min_num_inliers / 2, 1);
  } else {
    options.init_min_tri_angle *= 0.5;
  }
}

// Clears the record of earlier trials so that the search under relaxed thresholds starts over. It
// runs on entering a relaxation step, not after a rejected pair within one.
void ResetInitialPairSearch(ClusterMapper& mapper) {
  mapper.init_trials_per_image.clear();
  mapper.tried_init_pairs.clear();
  mapper.init_pairs_tried = 0;
  mapper.init_pairs_skipped = 0;
}

// An unset map and an empty one both mean no priors; the answer decides whether the initial model
// is normalised.
bool HasPosePriors(const ClusterMapper& mapper) {
  return mapper.pose_priors != nullptr && !mapper.pose_priors->empty();
}

// Triangulates every camera image of the image's frame.
void TriangulateFrame(ClusterMapper& mapper, const TriangulatorOptions& options,
                      image_t image_id) {
  const Reconstruction& reconstruction = *mapper.reconstruction();
  const frame_t frame_id = reconstruction.Image(image_id).FrameId();
  for (const image_t frame_image_id : reconstruction.Frame(frame_id).ImageIds()) {
    ThrowCheckNotNull(__FILE__, __LINE__, "'triangulator_' Must be non NULL",
                      mapper.triangulator().get());
    mapper.triangulator()->TriangulateImage(options, frame_image_id);
    mapper.CheckObservationInvariant("after TriangulateImage");
  }
}

// Local refinement around a newly registered image: soft-L1 first, then
// trivial loss, until few adjusted observations change.
void RefineLocally(ClusterMapper& mapper, const HsfmOptions& options,
                   const BundleAdjustmentOptions& local_options, image_t image_id) {
  // A copy, since the loss changes between passes; the next image starts again from the loss in
  // local_options.
  BundleAdjustmentOptions ba_options = local_options;
  for (int pass = 0; pass < options.ba_local_max_refinements; ++pass) {
    const LocalBundleReport report =
        mapper.AdjustLocalBundle(options.mapper, ba_options, options.triangulation, image_id,
                                 mapper.triangulator()->GetModifiedPoints3D());
    // The share of observations merged, completed or filtered: 3 + 4 + 3 changes among 1000
    // adjusted give 0.01. With nothing adjusted the share is 0, which avoids a division by zero.
    const double changed =
        report.adjusted_observations == 0
            ? 0.0
            : static_cast<double>(report.merged_observations + report.completed_observations +
                                  report.filtered_observations) /
                  static_cast<double>(report.adjusted_observations);
    if (changed < options.ba_local_max_refinement_change) break;
    ba_options.loss_function_type = BundleAdjustmentOptions::LossFunctionType::TRIVIAL;
  }
  // The passes above share this set of points; clearing it keeps them out of the refinement around
  // the next image.
  mapper.triangulator()->ClearModifiedPoints3D();
}

// The names of the frame's camera images joined by ", ".
std::string FrameImageNames(const Reconstruction& reconstruction, const Frame& frame) {
  std::string names;
  for (const image_t image_id : frame.ImageIds()) {
    if (!reconstruction.ExistsImage(image_id)) continue;
    if (!names.empty()) names += ", ";
    names += reconstruction.Image(image_id).Name();
  }
  return names;
}

}  // namespace

// Called at the start and again after a rejected initial pair, so that nothing the schedule took
// from the discarded model carries over. The mapper gets a plain pointer, which must be renewed
// whenever the schedule is replaced.
void ClusterWorker::InstallCalibSchedule(ClusterMapper& mapper) {
  if (!options_.run_calibration_layer) return;
  schedule_.reset();
  // The schedule works on its own copy of the groups; the worker's copy is needed unchanged to
  // build the model again after a rejected pair.
  schedule_ = std::make_unique<CalibSchedule>(options_.calibration,
                                              CalibrationGroups(calibration_groups_));
  mapper.intrinsics_policy = schedule_.get();
}

// This changes the model as well as reading it: the filter may de-register frames. A later note
// replaces an earlier reason for the same frame. A reason left over for a frame that was
// registered again does no harm, as reasons are looked up only for frames that end up
// unregistered.
void ClusterWorker::CollectFrameFilterReasons(ClusterMapper& mapper,
                                              FrameReasons& reasons) const {
  std::vector<FrameFilterNote> notes;
  mapper.FilterBogusIntrinsics(options_.mapper, &notes);
  for (const FrameFilterNote& note : notes) {
    reasons[note.frame_id] = "de-registered by the frame filter: " + note.reason;
  }
}

ClusterResult ClusterWorker::ReconstructCluster(uint32_t cluster_id,
                                                std::vector<frame_t> frame_ids,
                                                const ProgressCallback& progress) {
  const auto start_time = std::chrono::steady_clock::now();
  ClusterResult result;
  result.cluster_id = cluster_id;
  // Set before the early returns, which skip ComputeClusterStats and so report this count with the
  // other measures at 0.
  result.stats.num_frames = frame_ids.size();
  // Leaves the model null and passed_gates at its default of true, whatever the gate options say.
  if (frame_ids.empty()) return result;

  const auto report_progress = [&](double fraction) {
    // Calling an empty std::function would throw.
    if (progress) progress(fraction);
  };
  const ClusterMapper::Options& mapper_options = options_.mapper;
  const TriangulatorOptions& tri_options = options_.triangulation;

  result.reconstruction =
      BuildClusterReconstruction(*database_cache_, calibration_groups_, frame_ids);
  if (result.reconstruction->NumImages() < 2) {
    // The list is handed back as given, unsorted and with duplicates, unlike the list of a
    // completed cluster.
    result.unregistered_frame_ids = frame_ids;
    result.passed_gates = false;
    return result;
  }

  ClusterMapper mapper(database_cache_);
  mapper.BeginReconstruction(result.reconstruction);
  mapper.pose_priors = pose_priors_;
  mapper.check_observation_invariant = options_.check_observation_invariant;
  InstallCalibSchedule(mapper);
  // The schedule lives for this call only (also when a step throws).
  struct ScheduleRelease {
    // Refers to the owning pointer rather than to one schedule, so it also releases a schedule
    // installed after a rejected pair.
    std::unique_ptr<CalibSchedule>& schedule;
    ~ScheduleRelease() { schedule.reset(); }
  } schedule_release{schedule_};

  const BundleAdjustmentOptions local_ba_options = options_.MakeLocalBundleAdjustmentOptions();
  const BundleAdjustmentOptions global_ba_options = options_.MakeBundleAdjustmentOptions();
  // Only this copy is relaxed; growth and filtering keep the thresholds of mapper_options.
  ClusterMapper::Options init_options = mapper_options;
  FrameReasons frame_reasons;

  // The filters can empty a model whose calibration went wrong (every point
  // rejected, then every frame without points deregistered). A global
  // adjustment needs two registered images: such a cluster is finished as
  // it is and reported, instead of failing the adjustment's precondition.
  bool emptied_reported = false;
  const auto can_adjust_globally = [&] {
    if (result.reconstruction->NumRegImages() >= 2) return true;
    if (!emptied_reported) {
      LOG(WARNING) << FormatString(
          "dorvik cluster %u: the filters left %zu registered image(s); no further global "
          "adjustment",
          cluster_id, result.reconstruction->NumRegImages());
      emptied_reported = true;
    }
    return false;
  };
  const auto refine_globally = [&] {
    if (!can_adjust_globally()) return;
    mapper.IterativeGlobalRefinement(options_.ba_global_max_refinements,
                                     options_.calibration.global_stop_min_improvement_frac,
                                     options_.calibration.global_stop_absolute_error_floor_px,
                                     mapper_options, global_ba_options, tri_options);
    // The filter can lower the number of registered frames, so callers read the count again after
    // this lambda when they record where the last refinement took place.
    CollectFrameFilterReasons(mapper, frame_reasons);
  };

  // Initial pair, relaxing its thresholds step by step.
  bool accepted = false;
  int num_failed_attempts = 0;
  for (int step = 0; step <= kMaxInitialPairRelaxations && !accepted; ++step) {
    // The break inside the search leaves only the inner loop. Without this test another relaxation
    // step would be entered and counted after the attempts ran out.
    if (num_failed_attempts >= kMaxInitialPairAttempts) break;
    if (step >= 1) {
      RelaxInitialPairOptions(step, init_options);
      ResetInitialPairSearch(mapper);
    }
    result.init_relaxations = static_cast<uint32_t>(step);
    while (true) {
      image_t image_id1 = kInvalidImageId;
      image_t image_id2 = kInvalidImageId;
      Rigid3d cam2_from_cam1;
      if (!mapper.FindInitialPair(init_options, &image_id1, &image_id2, &cam2_from_cam1)) break;
      mapper.RegisterInitialPair(init_options, image_id1, image_id2, cam2_from_cam1);
      TriangulateFrame(mapper, tri_options, image_id1);
      TriangulateFrame(mapper, tri_options, image_id2);
      mapper.AdjustGlobalBundle(mapper_options, global_ba_options);
      // Without priors the model's position and scale are arbitrary and can be normalised. With
      // priors its coordinates are theirs, and normalising would move it out of their frame.
      if (!HasPosePriors(mapper)) result.reconstruction->Normalize(false, 10.0, 0.1, 0.9);
      mapper.FilterPoints(mapper_options);
      CollectFrameFilterReasons(mapper, frame_reasons);
      // Counted after the filters. A later frame needs abs_pose_min_num_inliers inliers to be
      // registered, so a model with fewer points than that could not grow.
      if (result.reconstruction->NumRegFrames() >= 1 &&
          result.reconstruction->NumPoints3D() >=
              static_cast<size_t>(mapper_options.abs_pose_min_num_inliers)) {
        accepted = true;
        break;
      }
      ++num_failed_attempts;
      // Rejected: drop the model with its poses and points, and go on searching over a fresh
      // unposed one with a new schedule. The recorded reasons belong to the discarded model and go
      // too.
      mapper.EndReconstruction(/*prune=*/false);
      result.reconstruction =
          BuildClusterReconstruction(*database_cache_, calibration_groups_, frame_ids);
      InstallCalibSchedule(mapper);
      mapper.BeginReconstruction(result.reconstruction);
      frame_reasons.clear();
      if (num_failed_attempts >= kMaxInitialPairAttempts) break;
    }
  }
  if (!accepted) {
    LOG(WARNING) << FormatString(
        "dorvik cluster %u: no suitable initial image pair among %zu frames", cluster_id,
        frame_ids.size());
    mapper.EndReconstruction(/*prune=*/false);
    result.unregistered_frame_ids = frame_ids;
    result.passed_gates = false;
    return result;
  }

  // Grow the model frame by frame.
  const double num_listed = static_cast<double>(frame_ids.size());
  // Growth fills the range up to 0.9: 30 of 60 frames report 0.45. The fraction can fall when a
  // global refinement de-registers frames, and it stays below 0.9 when the list holds duplicates.
  const auto report_growth = [&] {
    report_progress(0.9 * static_cast<double>(result.reconstruction->NumRegFrames()) / num_listed);
  };
  report_growth();
  size_t num_at_last_refinement = result.reconstruction->NumRegFrames();
  bool registered_this_pass = true;
  bool registered_last_pass = true;
  // The loop ends after two passes in a row without a registration. The first of them triggers a
  // global refinement, which may let a refused frame in on the second.
  while (registered_this_pass || registered_last_pass) {
    registered_last_pass = registered_this_pass;
    registered_this_pass = false;
    const std::vector<image_t> candidates = mapper.RankNextImages(mapper_options);
    if (candidates.empty()) break;
    for (const image_t image_id : candidates) {
      const FrameRegistrationResult registration =
          mapper.RegisterNextFrame(mapper_options, image_id);
      if (!registration.success) {
        // Keyed by frame, so a later failure of any image of the frame replaces this text.
        frame_reasons[result.reconstruction->Image(image_id).FrameId()] = FormatString(
            "last registration attempt (image #%d) failed: %s (visible=%zu corrs=%zu "
            "inliers=%zu)",
            static_cast<int>(image_id),
            RegistrationFailureReasonToString(registration.reason).c_str(),
            static_cast<size_t>(registration.num_visible_points3D),
            static_cast<size_t>(registration.num_2d3d_corrs),
            static_cast<size_t>(registration.num_inliers));
        continue;
      }
      TriangulateFrame(mapper, tri_options, image_id);
      RefineLocally(mapper, options_, local_ba_options, image_id);
      if (result.reconstruction->NumRegFrames() >=
          NextGlobalRefinementThreshold(num_at_last_refinement)) {
        refine_globally();
        num_at_last_refinement = result.reconstruction->NumRegFrames();
      }
      report_growth();
      registered_this_pass = true;
      // Start a new pass, so that the candidates are ranked again on the model with its new points
      // and poses.
      break;
    }
    if (!registered_this_pass && registered_last_pass) {
      refine_globally();
      num_at_last_refinement = result.reconstruction->NumRegFrames();
    }
  }
  // Covers a loop that ended for lack of candidates, where no refinement followed the last
  // registrations. An unchanged count means the refinement has already been done.
  if (result.reconstruction->NumRegFrames() != num_at_last_refinement) refine_globally();

  report_progress(0.95);
  GlobalBundleReport final_report;
  if (can_adjust_globally()) {
    final_report = mapper.AdjustGlobalBundle(mapper_options, global_ba_options);
  }
  result.final_global_error_px = final_report.final_error_px;
  if (schedule_ != nullptr) {
    // Reads the adjuster of the last adjustment, so it must come before the adjuster is released
    // below.
    schedule_->CollectClusterProposals(&result.proposals, *result.reconstruction,
                                       static_cast<int32_t>(cluster_id),
                                       final_report.bundle_adjuster.get());
    final_report.bundle_adjuster.reset();
    for (const auto& [group_id, group] : schedule_->Groups().groups) {
      if (group.focal_fallback) result.focal_fallback_group_ids.push_back(group_id);
    }
    std::sort(result.focal_fallback_group_ids.begin(), result.focal_fallback_group_ids.end());
  }

  // Wrap up: why each listed frame stayed out, the measures and the gates.
  const Reconstruction& reconstruction = *result.reconstruction;
  std::vector<frame_t> unregistered;
  for (const frame_t frame_id : frame_ids) {
    if (!reconstruction.ExistsFrame(frame_id) || !reconstruction.IsFrameRegistered(frame_id)) {
      unregistered.push_back(frame_id);
    }
  }
  std::sort(unregistered.begin(), unregistered.end());
  // std::unique drops only neighbouring duplicates, hence the sort before it.
  unregistered.erase(std::unique(unregistered.begin(), unregistered.end()), unregistered.end());
  for (const frame_t frame_id : unregistered) {
    if (!reconstruction.ExistsFrame(frame_id)) {
      LOG(INFO) << FormatString(
          "dorvik cluster %u: frame %u not registered: not in the cluster reconstruction",
          cluster_id, frame_id);
      continue;
    }
    const Frame& frame = reconstruction.Frame(frame_id);
    std::string reason;
    const auto known = frame_reasons.find(frame_id);
    if (known != frame_reasons.end()) {
      reason = known->second;
    } else {
      // No attempt was recorded. For a frame with several images the best one is quoted, as one
      // image with enough visible points would do for an attempt.
      size_t max_visible = 0;
      for (const image_t image_id : frame.ImageIds()) {
        if (!reconstruction.ExistsImage(image_id)) continue;
        max_visible =
            std::max<size_t>(max_visible, mapper.obs_manager()->NumVisiblePoints3D(image_id));
      }
      reason = FormatString("never attempted: %zu visible 3D point(s) at the end, %d needed",
                            max_visible, mapper_options.abs_pose_min_num_inliers);
    }
    LOG(INFO) << FormatString("dorvik cluster %u: frame %u [%s] not registered: %s", cluster_id,
                              frame_id, FrameImageNames(reconstruction, frame).c_str(),
                              reason.c_str());
  }
  result.unregistered_frame_ids = std::move(unregistered);

  result.stats = ComputeClusterStats(reconstruction, frame_ids.size());
  result.passed_gates = PassesClusterGates(result.stats, options_.cluster_gates);
  // Pruning removes the unregistered frames, so it must follow the log lines above, which read
  // those frames' image names and visible points.
  mapper.EndReconstruction(/*prune=*/true);

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  LOG(INFO) << FormatString(
      "dorvik cluster %u: %zu/%zu frames, %zu points, mean reproj %.4f px, median track %.1f, "
      "median tri angle %.2f deg, %s (%.1f s)",
      cluster_id, static_cast<size_t>(result.stats.num_registered_frames),
      static_cast<size_t>(result.stats.num_frames), static_cast<size_t>(result.stats.num_points3D),
      result.stats.mean_reproj_error_px, result.stats.median_track_length,
      result.stats.median_tri_angle_deg,
      result.passed_gates ? "passed the gates" : "FAILED the gates", seconds);
  return result;
}

}  // namespace sfmkit
