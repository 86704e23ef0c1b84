// The cluster mapper's bundle adjustments, refinement loop and filters.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <sstream>
#include <utility>

#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/hsfm/calib/schedule.h"
#include "sfmkit/hsfm/cluster/cluster_mapper.h"
#include "sfmkit/hsfm/cluster/triangulator.h"
#include "sfmkit/math/percentile.h"
#include "sfmkit/scene/database_records.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Tracks longer than this that already have an error stay out of a local
// adjustment: they are well measured and would only slow it down.
constexpr size_t kMaxLocalVariableTrackLength = 15;

// Below this many registered frames a global adjustment runs a stricter
// solver.
constexpr size_t kMinRegFramesForDefaultSolver = 10;

// The frame filter leaves models alone until they have this many registered
// frames: intrinsics are still settling before.
constexpr size_t kMinRegFramesForFrameFilter = 20;

// A camera's parameters, one after another, separated by ", ".
std::string FormatIntrinsicsReport(const std::vector<double>& params) {
  std::ostringstream stream;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) stream << ", ";
    stream << params[i];
  }
  return stream.str();
}

bool HasBogusParams(const Camera& camera, const ClusterMapperOptions& options) {
  // These are the same three limits that FilterBogusIntrinsics passes to the observation manager.
  // If the two places used different limits, the reasons in the notes would no longer match the
  // removals.
  return CameraModelHasBogusParams(camera.model_id, camera.params, camera.width, camera.height,
                                   options.min_focal_length_ratio,
                                   options.max_focal_length_ratio, options.max_extra_param);
}

// Why the frame filter removed the frame: the first camera image (in
// data-id order) whose camera has implausible parameters, else the loss of
// every 3D point.
std::string FrameFilterReason(const Reconstruction& reconstruction, const Frame& frame,
                              const ClusterMapperOptions& options) {
  for (const image_t image_id : frame.ImageIds()) {
    // A frame can list images that the cluster's model does not hold, and those have no camera to
    // look up here.
    if (!reconstruction.ExistsImage(image_id)) continue;
    const camera_t camera_id = reconstruction.Image(image_id).CameraId();
    const Camera& camera = reconstruction.Camera(camera_id);
    if (!HasBogusParams(camera, options)) continue;
    return FormatString(
        "bogus intrinsics on camera %u (params %s; focal ratio limits [%g, %g], max extra param "
        "%g)",
        static_cast<unsigned>(camera_id), FormatIntrinsicsReport(camera.params).c_str(),
        options.min_focal_length_ratio, options.max_focal_length_ratio, options.max_extra_param);
  }
  return "no 3D points left";
}

}  // namespace

// Turns a solver cost into a per-residual error. Ceres reports half the sum of squared residuals,
// so this is the root mean square divided by sqrt(2) when no robust loss applies: cost 50 over 200
// residuals gives sqrt(0.25) = 0.5. Zero residuals, or the negative values of a summary that was
// never filled in, give 0 instead of a NaN.
double SqrtCostPerResidual(double cost, int64_t num_residuals) {
  if (num_residuals <= 0 || cost < 0) return 0;
  return std::sqrt(cost / static_cast<double>(num_residuals));
}

// Counts how many 3D points each other image shares with this one and sorts by that count. It then
// walks a ladder of angle and count thresholds until the bundle is full, and fills places still
// open by count alone. The order of the result is the order of selection, not of image ids.
std::vector<image_t> ClusterMapper::SelectLocalBundle(const Options& options,
                                                      image_t image_id) const {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  THROW_CHECK(options.Check());
  const Image& image = reconstruction_->Image(image_id);
  THROW_CHECK(image.HasPose());

  // The image's 3D points and how many of them every other image sees.
  std::unordered_set<point3D_t> point3D_ids;
  std::unordered_map<image_t, size_t> shared_counts;
  for (const Point2D& point2D : image.Points2D()) {
    if (!point2D.HasPoint3D()) continue;
    point3D_ids.insert(point2D.point3D_id);
    for (const TrackElement& track_el :
         reconstruction_->Point3D(point2D.point3D_id).track.Elements()) {
      if (track_el.image_id != image_id) shared_counts[track_el.image_id] += 1;
    }
  }

  std::vector<std::pair<image_t, size_t>> ordered(shared_counts.begin(), shared_counts.end());
  // Ties go to the smaller id, so the result does not depend on the iteration order of the hash
  // map.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // The image itself takes one place, so a setting of 6 leaves 5 for others. The clamp at 0 keeps
  // a negative difference from becoming a huge size_t.
  const size_t num_images = std::min(
      ordered.size(), static_cast<size_t>(std::max(options.local_ba_num_images - 1, 0)));
  std::vector<image_t> selected;
  // When every candidate fits there is nothing to choose, so no angle is computed. This also
  // covers an image that shares no points: the list is empty and AdjustLocalBundle then skips its
  // solve.
  if (num_images == ordered.size()) {
    for (const auto& [other_id, count] : ordered) selected.push_back(other_id);
    return selected;
  }

  const double min_tri_angle = options.local_ba_min_tri_angle * std::numbers::pi / 180.0;
  const double num_points3D = static_cast<double>(image.NumPoints3D());
  // Each rung is a minimum angle and a minimum shared count, and later rungs relax one or both.
  // With a 6 degree setting and 100 points in the image, the first rung asks for 6 degrees and 60
  // points, the second for 4 degrees and 60, the third for 3 degrees and 50, and the last for 1
  // degree and 10.
  const std::pair<double, double> thresholds[] = {
      {min_tri_angle, 0.6 * num_points3D},       {min_tri_angle / 1.5, 0.6 * num_points3D},
      {min_tri_angle / 2.0, 0.5 * num_points3D}, {min_tri_angle / 2.5, 0.4 * num_points3D},
      {min_tri_angle / 3.0, 0.3 * num_points3D}, {min_tri_angle / 4.0, 0.2 * num_points3D},
      {min_tri_angle / 5.0, 0.1 * num_points3D}, {min_tri_angle / 6.0, 0.1 * num_points3D},
  };

  const Eigen::Vector3d proj_center = image.ProjectionCenter();
  // The 75th percentile of the triangulation angles of the points the other
  // image shares with this one, computed on first use.
  std::unordered_map<image_t, double> tri_angles;
  const auto tri_angle_of = [&](image_t other_id) {
    // An image that fails one rung is tested again on the next, so the angle is kept after its
    // first computation, which scans the other image's 2D points.
    const auto found = tri_angles.find(other_id);
    if (found != tri_angles.end()) return found->second;
    const Image& other = reconstruction_->Image(other_id);
    const Eigen::Vector3d other_proj_center = other.ProjectionCenter();
    const double baseline_length_squared = (proj_center - other_proj_center).squaredNorm();
    std::vector<double> angles;
    for (const Point2D& point2D : other.Points2D()) {
      if (!point2D.HasPoint3D() || point3D_ids.count(point2D.point3D_id) == 0) continue;
      angles.push_back(CalculateTriangulationAngle(
          baseline_length_squared, proj_center, other_proj_center,
          reconstruction_->Point3D(point2D.point3D_id).xyz));
    }
    // An image without shared points gets angle 0 and so fails a positive threshold. The upper
    // percentile means that a quarter of the shared points under a wide angle is enough, even if
    // the rest are far away.
    const double angle = angles.empty() ? 0.0 : Percentile(std::move(angles), 75);
    tri_angles.emplace(other_id, angle);
    return angle;
  };

  std::unordered_set<image_t> selected_set;
  for (const auto& [angle_threshold, count_threshold] : thresholds) {
    for (const auto& [other_id, count] : ordered) {
      // The list is sorted by falling count, so once one image is below the rung's count the rest
      // are too. Sorting it differently would make this break skip valid images.
      if (static_cast<double>(count) < count_threshold) break;
      if (selected_set.count(other_id) > 0) continue;
      if (tri_angle_of(other_id) < angle_threshold) continue;
      selected.push_back(other_id);
      selected_set.insert(other_id);
      if (selected.size() >= num_images) return selected;
    }
  }
  // The ladder can end with places left when the angles are narrow. These go to the images sharing
  // most points, whatever their angle; the insert doubles as the test for images already chosen.
  for (const auto& [other_id, count] : ordered) {
    if (selected.size() >= num_images) break;
    if (selected_set.insert(other_id).second) selected.push_back(other_id);
  }
  return selected;
}

// Works in a fixed order: choose the images, configure and solve, merge and complete the tracks
// with the refined poses, then filter. When no other image shares points with this one, the first
// steps are skipped and only the given points are filtered, with the adjusted, merged and
// completed figures left as the report starts them.
LocalBundleReport ClusterMapper::AdjustLocalBundle(
    const Options& options, const BundleAdjustmentOptions& ba_options,
    const TriangulatorOptions& tri_options, image_t image_id,
    const std::unordered_set<point3D_t>& point3D_ids) {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  THROW_CHECK(options.Check());

  LocalBundleReport report;
  BundleAdjustmentConfig::ImageIdSet filter_image_ids;
  const std::vector<image_t> local_bundle = SelectLocalBundle(options, image_id);
  if (!local_bundle.empty()) {
    THROW_CHECK_SHARED_NOTNULL(triangulator_);
    BundleAdjustmentConfig ba_config;
    ba_config.gauge = BundleAdjustmentGauge::THREE_POINTS;

    // Whole frames take part, so every sensor of a frame moves with it.
    std::set<frame_t> frame_ids = {reconstruction_->Image(image_id).FrameId()};
    for (const image_t local_image_id : local_bundle) {
      frame_ids.insert(reconstruction_->Image(local_image_id).FrameId());
    }
    // Counts distinct frames, not images, so that the figures compare with reg_frames_per_rig. A
    // rig with 4 frames in the bundle and 12 registered keeps its sensor poses constant; one with
    // 4 of 4 is not held here.
    std::unordered_map<rig_t, uint64_t> bundle_frames_per_rig;
    for (const frame_t frame_id : frame_ids) {
      const Frame& frame = reconstruction_->Frame(frame_id);
      for (const image_t frame_image_id : frame.ImageIds()) {
        if (reconstruction_->ExistsImage(frame_image_id)) ba_config.AddImage(frame_image_id);
      }
      // Frames that were registered before BeginReconstruction still take part with their
      // observations, but their poses stay put, so the new frames are fitted to them.
      if (options.freeze_existing_frames && preexisting_frame_ids.count(frame_id) > 0) {
        ba_config.SetConstantRigFromWorldPose(frame_id);
      }
      bundle_frames_per_rig[frame.RigId()] += 1;
    }

    // A rig with registered frames outside the bundle keeps its sensor
    // poses: the bundle alone would pull them towards its own frames.
    for (const auto& [rig_id, num_bundle_frames] : bundle_frames_per_rig) {
      const auto reg_count = reg_frames_per_rig.find(rig_id);
      if (reg_count == reg_frames_per_rig.end() || num_bundle_frames >= reg_count->second) {
        continue;
      }
      for (const auto& [sensor_id, sensor_from_rig] :
           reconstruction_->Rig(rig_id).NonRefSensors()) {
        ba_config.SetConstantSensorFromRigPose(sensor_id);
      }
    }

    // Local adjustments never refine intrinsics.
    if (intrinsics_policy != nullptr) {
      intrinsics_policy->AddImageCameras(*reconstruction_, ba_config);
    } else {
      for (const image_t config_image_id : ba_config.Images()) {
        ba_config.SetConstantCamIntrinsics(reconstruction_->Image(config_image_id).CameraId());
      }
    }

    std::unordered_set<point3D_t> variable_point3D_ids;
    for (const point3D_t point3D_id : point3D_ids) {
      // The caller's set may name points that have left the model since it was collected, so each
      // id is checked before the lookup.
      if (!reconstruction_->ExistsPoint3D(point3D_id)) continue;
      const Point3D& point3D = reconstruction_->Point3D(point3D_id);
      // A point without an error is adjusted however long its track is. One with an error is
      // adjusted up to 15 elements: a track of 15 gets in, one of 16 does not.
      if (!point3D.HasError() || point3D.track.Length() <= kMaxLocalVariableTrackLength) {
        ba_config.AddVariablePoint(point3D_id);
        variable_point3D_ids.insert(point3D_id);
      }
    }
    // Copied now because the configuration is moved into the adjuster below, while the filters
    // still need its images.
    filter_image_ids = ba_config.Images();

    BundleAdjustmentOptions local_ba_options = ba_options;
    local_ba_options.solver_options.num_threads = options.num_threads;
    const std::unique_ptr<BundleAdjuster> bundle_adjuster = CreateDefaultBundleAdjuster(
        std::move(local_ba_options), std::move(ba_config), *reconstruction_);
    const ceres::Solver::Summary summary = bundle_adjuster->Solve();
    // Each image observation contributes two residuals, x and y, so 2000 residuals are 1000
    // observations. The test keeps a non-positive count from wrapping in the unsigned result.
    report.adjusted_observations =
        summary.num_residuals > 0 ? static_cast<uint64_t>(summary.num_residuals / 2) : 0;

    report.merged_observations = triangulator_->MergeTracks(tri_options, variable_point3D_ids);
    report.completed_observations =
        triangulator_->CompleteTracks(tri_options, variable_point3D_ids) +
        triangulator_->CompleteImageObservations(tri_options, image_id);
  }

  // Gathered after the solve and the track operations, so it reflects the tracks as they stand now
  // and includes points that the bundle images gained through completion.
  std::unordered_set<point3D_t> filter_point3D_ids;
  for (const image_t filter_image_id : filter_image_ids) {
    if (!reconstruction_->ExistsImage(filter_image_id)) continue;
    for (const Point2D& point2D : reconstruction_->Image(filter_image_id).Points2D()) {
      if (point2D.HasPoint3D()) filter_point3D_ids.insert(point2D.point3D_id);
    }
  }
  // The second set covers given points that no bundle image sees, and is the only one with content
  // when the bundle was empty. The cast gives both pointers the same type, which the braced list
  // needs to compile.
  for (const std::unordered_set<point3D_t>* ids :
       {static_cast<const std::unordered_set<point3D_t>*>(&filter_point3D_ids), &point3D_ids}) {
    report.filtered_observations +=
        obs_manager_->FilterPoints3DWithLargeReprojectionError(options.filter_max_reproj_error,
                                                               *ids);
    report.filtered_observations +=
        obs_manager_->FilterPoints3DWithSmallTriangulationAngle(options.filter_min_tri_angle,
                                                                *ids);
  }

  CheckObservationInvariant("after AdjustLocalBundle");
  return report;
}

BundleAdjustmentOptions ClusterMapper::GlobalBundleAdjustmentOptions(
    const BundleAdjustmentOptions& ba_options, int32_t num_threads, size_t num_reg_frames) {
  BundleAdjustmentOptions global_ba_options = ba_options;
  ceres::Solver::Options& solver_options = global_ba_options.solver_options;
  solver_options.num_threads = num_threads;
  // A small model is cheap to solve and later registrations build on it, so it gets a tighter
  // solve. With 9 frames, a tolerance of 1e-6 becomes 1e-7 and 50 iterations become 100; with 10
  // frames both stay. The linear iteration limit is replaced, not scaled.
  if (num_reg_frames < kMinRegFramesForDefaultSolver) {
    solver_options.function_tolerance /= 10;
    solver_options.gradient_tolerance /= 10;
    solver_options.parameter_tolerance /= 10;
    solver_options.max_num_iterations *= 2;
    solver_options.max_linear_solver_iterations = 200;
  }
  return global_ba_options;
}

// Runs the solve lambda once, or twice when the intrinsics policy changed camera parameters after
// the first solve. The returned report is that of the last solve, so after a repeat its initial
// error is measured with the restored intrinsics. It also carries the adjuster, which callers may
// keep or drop.
GlobalBundleReport ClusterMapper::AdjustGlobalBundle(const Options& options,
                                                     const BundleAdjustmentOptions& ba_options) {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  const auto camera_params = [&] {
    std::unordered_map<camera_t, std::vector<double>> params;
    for (const auto& [camera_id, camera] : reconstruction_->Cameras()) {
      params.emplace(camera_id, camera.params);
    }
    return params;
  };

  bool intrinsics_reverted = false;
  const auto solve = [&] {
    GlobalBundleReport report;
    BundleAdjustmentOptions global_ba_options = GlobalBundleAdjustmentOptions(
        ba_options, options.num_threads, reconstruction_->NumRegFrames());

    CheckObservationInvariant("global BA entry");
    // Must precede the gathering and the solve: an observation behind its camera has no meaningful
    // reprojection error and would pull poses and points the wrong way.
    obs_manager_->FilterObservationsWithNegativeDepth();
    CheckObservationInvariant("after FilterObservationsWithNegativeDepth");

    BundleAdjustmentConfig ba_config;
    for (const frame_t frame_id : reconstruction_->RegFrameIds()) {
      for (const image_t image_id : reconstruction_->Frame(frame_id).ImageIds()) {
        if (reconstruction_->ExistsImage(image_id)) ba_config.AddImage(image_id);
      }
    }
    // The limit is on images, not frames, so a single registered frame with two images passes.
    THROW_CHECK_GE(ba_config.NumImages(), 2)
        << "At least two images must be registered for global bundle adjustment";
    if (options.freeze_existing_frames) {
      for (const frame_t frame_id : reconstruction_->RegFrameIds()) {
        if (preexisting_frame_ids.count(frame_id) > 0) {
          ba_config.SetConstantRigFromWorldPose(frame_id);
        }
      }
    }

    if (intrinsics_policy != nullptr) {
      intrinsics_policy->ConfigureBundle(*reconstruction_, ba_config);
      report.intrinsics_free = intrinsics_policy->HasFreeIntrinsics();
    }

    std::unique_ptr<BundleAdjuster> bundle_adjuster;
    // The priors need more than two images because aligning a model to positions by a similarity
    // takes at least three of them. In the other branch nothing ties the model to a world frame,
    // so two cameras fix its position, orientation and scale.
    if (options.use_position_priors && pose_priors != nullptr && !pose_priors->empty() &&
        ba_config.NumImages() > 2) {
      PosePriorBundleAdjustmentOptions prior_options;
      prior_options.use_robust_loss_on_prior_position = options.use_robust_loss_on_prior_position;
      prior_options.prior_position_loss_scale = options.prior_position_loss_scale;
      prior_options.prior_alignment_ransac_max_error = options.prior_alignment_ransac_max_error;
      prior_options.skip_prior_alignment = options.skip_prior_alignment;
      prior_options.prior_position_weight_K = options.prior_position_weight_K;
      bundle_adjuster =
          CreatePosePriorBundleAdjuster(std::move(global_ba_options), prior_options,
                                        std::move(ba_config), *pose_priors, *reconstruction_);
    } else {
      ba_config.gauge = BundleAdjustmentGauge::TWO_CAMERAS;
      bundle_adjuster = CreateDefaultBundleAdjuster(std::move(global_ba_options),
                                                    std::move(ba_config), *reconstruction_);
    }

    const ceres::Solver::Summary summary = bundle_adjuster->Solve();
    if (summary.num_residuals_reduced > 0) {
      PrintSolverSummary(summary, "dorvik global bundle adjustment");
    }
    // The solve moved poses and points, so the stored point errors are out of date until this
    // call.
    reconstruction_->UpdatePoint3DErrors();

    // Reaching the iteration limit counts as a success, since Ceres still returns a usable
    // solution then. It is reported apart because ContinueGlobalRefinement goes on for it when
    // intrinsics are free.
    report.success = summary.termination_type != ceres::FAILURE;
    report.no_convergence = summary.termination_type == ceres::NO_CONVERGENCE;
    report.initial_error_px =
        SqrtCostPerResidual(summary.initial_cost, summary.num_residuals_reduced);
    report.final_error_px =
        SqrtCostPerResidual(summary.final_cost, summary.num_residuals_reduced);

    if (intrinsics_policy != nullptr) {
      // The snapshot lies between the solve and the policy's callback, so the comparison sees only
      // what the policy changed. Taken before the solve, it would report ordinary refinement of
      // the intrinsics as a revert and trigger a needless second solve.
      const std::unordered_map<camera_t, std::vector<double>> solved = camera_params();
      intrinsics_policy->OnBundleFinished(*reconstruction_, *bundle_adjuster, summary);
      intrinsics_reverted = camera_params() != solved;
    }
    report.bundle_adjuster = std::move(bundle_adjuster);
    return report;
  };

  GlobalBundleReport report = solve();
  if (intrinsics_reverted) {
    // The schedule put a group back at an earlier calibration after the
    // solve (a failed covariance gate). The poses and points were fitted to
    // the intrinsics it undid, and the filters would throw them all away, so
    // the model is adjusted once more to the intrinsics it now has.
    LOG(INFO) << "dorvik global bundle adjustment: intrinsics re-locked at an earlier "
                 "calibration; adjusting the model to them";
    // A second revert is not followed by another solve, which bounds the work at two adjustments
    // per call.
    report = solve();
  }
  return report;
}

// The tests run in order of priority, and the loop's pass limit still applies when this returns
// true. With a floor of 1 px and a minimum improvement of 0.01, a pass from 1.5 to 1.2 goes on
// because of the floor, 0.80 to 0.78 goes on with 0.025, and 0.800 to 0.796 stops with 0.005.
bool ClusterMapper::ContinueGlobalRefinement(const GlobalBundleReport& report,
                                             double min_improvement_frac,
                                             double error_floor_px) {
  if (report.no_convergence && report.intrinsics_free) return true;
  // The errors are never negative, so a floor of 0 makes this true for ordinary figures and
  // switches the improvement test off.
  if (report.final_error_px >= error_floor_px) return true;
  // Guards the division below; the error is 0 when the solve had no residuals or already started
  // from a perfect fit.
  if (report.initial_error_px <= 0) return false;
  const double improvement_frac =
      (report.initial_error_px - report.final_error_px) / report.initial_error_px;
  return improvement_frac >= min_improvement_frac;
}

// Extends the tracks before the first adjustment so that it has more observations to work with,
// then alternates adjusting with track work and filtering. With max_num_refinements at 0 the loop
// is skipped, leaving only completion, merging and retriangulation.
void ClusterMapper::IterativeGlobalRefinement(int max_num_refinements,
                                              double min_improvement_frac,
                                              double error_floor_px, const Options& options,
                                              const BundleAdjustmentOptions& ba_options,
                                              const TriangulatorOptions& tri_options) {
  CheckObservationInvariant("global refinement entry");
  // Checked before the first track operation rather than before the
  // retriangulation only: every step below needs it.
  THROW_CHECK_SHARED_NOTNULL(triangulator_);
  triangulator_->CompleteAllTracks(tri_options);
  triangulator_->MergeAllTracks(tri_options);
  CheckObservationInvariant("after CompleteAndMergeTracks");
  triangulator_->Retriangulate(tri_options);
  CheckObservationInvariant("after Retriangulate");

  for (int i = 1; i <= max_num_refinements; ++i) {
    GlobalBundleReport report = AdjustGlobalBundle(options, ba_options);
    // Only the error figures are used from here on, so the adjuster is let go before the model is
    // normalised and its tracks change.
    report.bundle_adjuster.reset();
    // With pose priors the model stays in the priors' frame.
    if (pose_priors == nullptr || pose_priors->empty()) {
      // A similarity transform changes neither reprojection errors nor triangulation angles, so
      // the filter thresholds keep their meaning after it.
      reconstruction_->Normalize(/*fixed_scale=*/false, /*extent=*/10.0, /*min_percentile=*/0.1,
                                 /*max_percentile=*/0.9);
    }
    triangulator_->CompleteAllTracks(tri_options);
    triangulator_->MergeAllTracks(tri_options);
    CheckObservationInvariant("refinement loop: after CompleteAndMergeTracks");
    // Filtering follows completion and merging so that observations just added are tested as well.
    // The stop rule comes after it, so the last pass also ends with filtered points.
    FilterPoints(options);
    CheckObservationInvariant("refinement loop: after FilterPoints");
    LOG(INFO) << FormatString("dorvik global refinement %d/%d: err %.4f -> %.4f px [ceres]", i,
                              max_num_refinements, report.initial_error_px,
                              report.final_error_px);
    if (!ContinueGlobalRefinement(report, min_improvement_frac, error_floor_px)) break;
  }
  triangulator_->ClearModifiedPoints3D();
}

size_t ClusterMapper::FilterPoints(const Options& options) {
  THROW_CHECK_SHARED_NOTNULL(obs_manager_);
  THROW_CHECK(options.Check());
  return obs_manager_->FilterAllPoints3D(options.filter_max_reproj_error,
                                         options.filter_min_tri_angle);
}

size_t ClusterMapper::FilterBogusIntrinsics(const Options& options,
                                            std::vector<FrameFilterNote>* notes) {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  THROW_CHECK(options.Check());
  // With 19 registered frames this returns 0 and leaves the counts and the notes untouched; the
  // filter starts at 20.
  if (reconstruction_->NumRegFrames() < kMinRegFramesForFrameFilter) return 0;

  const std::vector<frame_t> removed_frame_ids = obs_manager_->FilterFrames(
      options.min_focal_length_ratio, options.max_focal_length_ratio, options.max_extra_param);
  for (const frame_t frame_id : removed_frame_ids) {
    // The manager has deregistered the frame, so it leaves the counts in
    // every case: a frozen pre-existing frame left counted would make the
    // local bundle's rig rule see registered frames that are gone.
    UncountRegisteredFrame(frame_id);
    // The skip comes after the uncounting, so a frozen frame leaves the counts but stays out of
    // filtered_frame_ids, the set that RankNextImages uses to put images behind others.
    if (options.freeze_existing_frames && preexisting_frame_ids.count(frame_id) > 0) continue;
    filtered_frame_ids.insert(frame_id);
  }
  if (notes != nullptr) {
    // Every removed frame gets a note, frozen ones included, and the returned number counts them
    // too. The reason is worked out only now, which relies on deregistered frames still being in
    // the model.
    for (const frame_t frame_id : removed_frame_ids) {
      notes->push_back({frame_id, FrameFilterReason(*reconstruction_,
                                                    reconstruction_->Frame(frame_id), options)});
    }
  }
  CheckObservationInvariant("after FilterFrames");
  return removed_frame_ids.size();
}

}  // namespace sfmkit
