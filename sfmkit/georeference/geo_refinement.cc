/*
 * Refines a reconstruction whose images are already registered, using bundle adjustment with
 * optional position priors, ground control points and free intrinsics. LoadGeoDatabaseCache
 * supplies the matches and priors, and RunGeoRefinement loads them into the reconstruction,
 * extends and filters the tracks, and then alternates adjustment rounds with further track work
 * until ShouldStopGeoRefinement or the round limit ends the loop. The reconstruction, the
 * observation manager and the triangulator are shared by all rounds, so each round starts from the
 * poses and points the previous one left. Calibration groups are captured once at the start and
 * act as fixed priors throughout. The other functions store position priors, count usable control
 * points, and validate, translate and register the options.
 */
#include "sfmkit/georeference/geo_refinement.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/hsfm/calib/ladder.h"
#include "sfmkit/hsfm/calib/layout.h"
#include "sfmkit/hsfm/cluster/triangulator.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/observation_manager.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {
namespace {

// Calibration group of every camera that is not a sphere camera, keyed by
// camera id: the full-calibration regime, the camera's own parameters as the
// starting point and its single focal length as the focal prior.
std::map<camera_t, CalibrationGroup> BuildGeoCalibrationGroups(
    const Reconstruction& reconstruction, const GeoRefinementOptions& options) {
  std::map<camera_t, CalibrationGroup> groups;
  for (const auto& [camera_id, camera] : reconstruction.Cameras()) {
    if (camera.model_id == CameraModelId::kSphereCamera) continue;
    CalibrationGroup group;
    group.camera_id = camera_id;
    group.width = camera.width;
    group.height = camera.height;
    group.lens_kind =
        camera.model_id == CameraModelId::kScaramuzza ? LensKind::kFisheye : LensKind::kPerspective;
    group.regime = CalibRegime::kC2;
    // Also fills group.anisotropic through the pointer.
    group.prior = SeedCalibrationPrior(camera, options.calib_gates, &group.anisotropic);
    group.SetPriorSigmas(options.calib_gates);
    const CameraParamLayout layout(camera.model_id);
    // Applies only to models with one focal length (a focal index but no fy index) and a positive
    // value; other cameras keep the seeded focal prior. SetPriorSigmas has already run, so this
    // moves the centre of the prior and leaves the sigmas it set alone.
    if (layout.focal >= 0 && layout.fy < 0 &&
        camera.params[static_cast<size_t>(layout.focal)] > 0) {
      group.prior.f = camera.params[static_cast<size_t>(layout.focal)];
    }
    group.model_id = camera.model_id;
    group.params = camera.params;
    // The groups are passed on as const, so params keeps the starting values during the rounds and
    // ReportRefinedIntrinsics can print them as the "before" side.
    group.saved_params = camera.params;
    group.rung = CameraModelLadder::Rank(camera.model_id);
    // Assigned after SetPriorSigmas so that the value from the options is the one that stands.
    group.prior.pp_sigma_px = options.intrinsics_pp_sigma_px;
    groups.emplace(camera_id, std::move(group));
  }
  return groups;
}

// Frees every intrinsic of the configured cameras under their group's
// priors; cameras without a group (sphere cameras) stay constant.
void ConfigureGroupIntrinsics(const std::map<camera_t, CalibrationGroup>& groups,
                              const Reconstruction& reconstruction,
                              const GeoRefinementOptions& options, BundleAdjustmentConfig* config) {
  // Images can share a camera; the set makes sure that each camera is configured once per
  // adjustment, in ascending id order.
  std::set<camera_t> camera_ids;
  for (const image_t image_id : config->Images()) {
    camera_ids.insert(reconstruction.Image(image_id).CameraId());
  }
  IntrinsicsFreeMask all_free;
  all_free.f = all_free.k1 = all_free.k2 = all_free.k3 = all_free.k4 = true;
  all_free.pp = all_free.p1p2 = all_free.c = true;
  for (const camera_t camera_id : camera_ids) {
    auto group = groups.find(camera_id);
    if (group == groups.end()) {
      config->SetConstantCamIntrinsics(camera_id);
      continue;
    }
    // The current camera comes from the reconstruction and the prior from the group, so later
    // rounds are still held to the original calibration and not to the result of the round before.
    config->SetCameraPrior(camera_id,
                           AddIntrinsicsPriorTerms(reconstruction.Camera(camera_id), group->second,
                                                   all_free, options.calib_gates));
  }
}

void ReportRefinedIntrinsics(const std::map<camera_t, CalibrationGroup>& groups,
                             const Reconstruction& reconstruction) {
  for (const auto& [camera_id, group] : groups) {
    // The groups date from before the rounds and the final pruning, so an id may no longer be
    // present.
    if (!reconstruction.ExistsCamera(camera_id)) continue;
    const Camera& camera = reconstruction.Camera(camera_id);
    LOG(INFO) << "=> Camera " << camera_id << " (" << CameraModelIdToName(camera.model_id)
              << ") intrinsics: [" << FormatIntrinsicsReport(group.params) << "] -> ["
              << FormatIntrinsicsReport(camera.params) << "]";
  }
}

// Inputs that stay the same for all rounds. Apart from groups, the members are references, so the
// objects behind them must outlive the context. A null groups pointer means that no intrinsics are
// configured for the adjustment.
struct GeoRoundContext {
  const GeoRefinementOptions& options;
  const BundleAdjustmentOptions& ba_options;
  const PosePriorBundleAdjustmentOptions& prior_options;
  const GcpBundleAdjustmentOptions& gcp_options;
  const std::unordered_map<image_t, PosePrior>& priors;
  const std::vector<Gcp>& gcps;
  const std::map<camera_t, CalibrationGroup>* groups;
};

// One bundle adjustment over every registered camera image.
GeoRoundResult RunGeoBundleAdjustmentRound(const GeoRoundContext& context,
                                           ObservationManager& observation_manager,
                                           Reconstruction& reconstruction,
                                           std::vector<GcpDiagnostics>* diagnostics) {
  // Repeated in every round, since the previous adjustment and the track completion after it may
  // have left points behind a camera. It must run before the adjuster is created, or those
  // observations would enter the problem.
  observation_manager.FilterObservationsWithNegativeDepth();
  BundleAdjustmentConfig config;
  for (const frame_t frame_id : reconstruction.RegFrameIds()) {
    for (const image_t image_id : reconstruction.Frame(frame_id).ImageIds()) {
      config.AddImage(image_id);
    }
  }
  THROW_CHECK_GE(config.NumImages(), 2)
      << "At least two images must be registered for the geo bundle adjustment";
  if (context.groups != nullptr) {
    ConfigureGroupIntrinsics(*context.groups, reconstruction, context.options, &config);
  }
  std::unordered_map<image_t, PosePrior> round_priors;
  // With exactly two images the map stays empty and the adjuster gets no position priors; two
  // positions would leave the rotation about the line joining them undetermined. This is a copy,
  // because the adjuster takes the map over by move while context.priors is needed again in the
  // next round.
  if (context.options.use_pose_priors && config.NumImages() > 2) round_priors = context.priors;

  // config and round_priors are moved from here and must not be read afterwards.
  auto adjuster = CreateGeoBundleAdjuster(
      context.ba_options, context.prior_options, context.gcp_options, std::move(config),
      std::move(round_priors), context.gcps, reconstruction, diagnostics);
  const ceres::Solver::Summary summary = adjuster->Solve();
  PrintSolverSummary(summary, "Geo global bundle adjustment report");

  GeoRoundResult result;
  // A solve that merely runs into the iteration limit ends with NO_CONVERGENCE and still counts as
  // a success.
  result.success = summary.termination_type != ceres::FAILURE;
  const double num_residuals = summary.num_residuals_reduced;
  // Ceres reports half the sum of squared residuals for the whole problem, so a cost of 50 over
  // 200 residuals gives sqrt(0.25) = 0.5. Ceres uses a negative cost for "not computed"; that case
  // and an empty problem give 0 instead of NaN.
  const auto rms = [num_residuals](double cost) {
    return num_residuals > 0 && cost >= 0 ? std::sqrt(cost / num_residuals) : 0.0;
  };
  result.initial_error_px = rms(summary.initial_cost);
  result.final_error_px = rms(summary.final_cost);
  return result;
}

}  // namespace

// Returns null when no image has matches or when the pose priors cannot be set up. Callers must
// test for this, because RunGeoRefinement throws on a null cache.
std::shared_ptr<DatabaseCache> LoadGeoDatabaseCache(const GeoRefinementOptions& options,
                                                    const std::string& database_path) {
  LOG(INFO) << "Loading database";
  Database database(database_path);
  Timer timer;
  timer.Start();
  std::shared_ptr<DatabaseCache> cache = DatabaseCache::Create(
      database, static_cast<size_t>(options.min_num_matches), options.ignore_watermarks, {});
  database.Close();
  timer.PrintMinutes();
  if (cache->NumImages() == 0) {
    LOG(WARNING) << "No images with matches found in the database";
    return nullptr;
  }
  if (!options.use_pose_priors) return cache;
  // A single Cartesian prior decides for the whole cache: with 10 Cartesian priors and 3 of
  // another kind, the 3 are dropped, so that coordinates of different systems are never mixed.
  // Without any Cartesian prior all are kept and left to SetupPosePriors.
  const bool has_cartesian = std::any_of(
      cache->PosePriors().begin(), cache->PosePriors().end(),
      [](const auto& entry) { return entry.second.coordinate_system == PosePrior::CARTESIAN; });
  if (has_cartesian) {
    const size_t num_dropped = cache->ErasePosePriorsNotIn(PosePrior::CARTESIAN);
    if (num_dropped > 0) {
      LOG(WARNING) << FormatString(
          "Ignoring %zu pose prior(s) that are not "
          "reference positions of this run (the "
          "database keeps them)",
          num_dropped);
    }
  }
  if (!cache->SetupPosePriors()) return nullptr;
  return cache;
}

// The three vectors are parallel: entry i of each describes the same image, and unequal lengths
// throw before the database is opened. The result can be smaller than the number of names, since
// names that the reconstruction does not know are skipped.
size_t WritePosePriorsToDatabase(const std::string& database_path,
                                 const Reconstruction& reconstruction,
                                 const std::vector<std::string>& image_names,
                                 const std::vector<Eigen::Vector3d>& positions,
                                 const std::vector<Eigen::Matrix3d>& covariances) {
  THROW_CHECK_EQ(image_names.size(), positions.size());
  THROW_CHECK_EQ(image_names.size(), covariances.size());
  Database database(database_path);
  size_t num_written = 0;
  {
    // Groups all writes into one transaction. The inner block ends its lifetime before Close() is
    // called on the database it points to.
    DatabaseTransaction transaction(&database);
    for (size_t i = 0; i < image_names.size(); ++i) {
      const Image* image = reconstruction.FindImageWithName(image_names[i]);
      if (image == nullptr) continue;
      const PosePrior prior(positions[i], PosePrior::CARTESIAN, covariances[i]);
      // Images that already have a prior take the update path, so the function can be run again on
      // the same database.
      if (database.ExistsPosePrior(image->ImageId())) {
        database.UpdatePosePrior(image->ImageId(), prior);
      } else {
        database.WritePosePrior(image->ImageId(), prior);
      }
      ++num_written;
    }
  }
  database.Close();
  return num_written;
}

// Judges the control points against the reconstruction as it stands, without running an
// adjustment.
size_t CountUsableGcps(const std::vector<Gcp>& gcps, const Reconstruction& reconstruction,
                       const GcpBundleAdjustmentOptions& gcp_options) {
  std::vector<GcpDiagnostics> diagnostics;
  ComputeBundleAdjustmentDiagnostics(gcps, reconstruction, &diagnostics);
  size_t num_usable = 0;
  for (size_t i = 0; i < gcps.size(); ++i) {
    // Relies on the diagnostics holding one entry per control point in the order of gcps.
    const GcpDiagnostics& diagnostic = diagnostics[i];
    // Both limits are inclusive: with a minimum of 3 observations and 2 degrees, a triangulated
    // point with exactly 3 and 2.0 counts. A point without world coordinates is not counted,
    // however well it is observed.
    if (gcps[i].has_world && diagnostic.triangulated &&
        diagnostic.num_obs >= gcp_options.min_num_observations &&
        diagnostic.max_angle_deg >= gcp_options.min_triangulation_angle_deg) {
      ++num_usable;
    }
  }
  return num_usable;
}

// The reconstruction must come with at least two registered images, otherwise the first round
// throws. It is modified in place, and a failed solve is only logged, so callers learn of it from
// the log and not from a return value.
void RunGeoRefinement(const GeoRefinementOptions& options, std::shared_ptr<DatabaseCache> cache,
                      const std::vector<Gcp>& gcps, const GcpBundleAdjustmentOptions& gcp_options,
                      Reconstruction& reconstruction, std::vector<GcpDiagnostics>* diagnostics) {
  THROW_CHECK(options.Check());
  THROW_CHECK_NOTNULL(cache.get());
  std::optional<std::map<camera_t, CalibrationGroup>> groups;
  // Done before the cache is loaded, so the groups hold the parameters the caller passed in. A
  // camera that has no group at this point is held constant by ConfigureGroupIntrinsics.
  if (options.refine_intrinsics) groups = BuildGeoCalibrationGroups(reconstruction, options);

  LoadReconstructionFromDatabaseCache(*cache, &reconstruction);
  // Built after the loading step because both the manager and the triangulator work on the loaded
  // reconstruction. They share one manager, so the filters below and the triangulator act on the
  // same bookkeeping.
  auto observation_manager =
      std::make_shared<ObservationManager>(reconstruction, cache->CorrespondenceGraph());
  Triangulator triangulator(cache->CorrespondenceGraph(), &reconstruction, observation_manager);

  TriangulatorOptions triangulation = options.triangulation;
  // One sphere camera is enough to switch the flag on for the whole run. It is set on a copy, as
  // the caller's options are const.
  for (const auto& [camera_id, camera] : reconstruction.Cameras()) {
    if (camera.model_id == CameraModelId::kSphereCamera) {
      triangulation.use_spherical_triangulation = true;
      LOG(INFO) << "=> SPHERE_CAMERA model: spherical triangulation";
      break;
    }
  }
  const BundleAdjustmentOptions ba_options = options.MakeBundleAdjustmentOptions();

  PosePriors priors;
  if (options.use_pose_priors) {
    HsfmGeoOptions geo;
    geo.prior_position_weight_K = options.prior_position_weight_K;
    geo.use_robust_loss_on_prior_position = options.use_robust_loss_on_prior_position;
    geo.prior_position_loss_scale = options.prior_position_loss_scale;
    geo.robust_loss_max_stddev_m = options.robust_loss_max_stddev_m;
    geo.default_sigma_m = options.default_sigma_m;
    geo.min_sigma_m = options.min_sigma_m;
    geo.alignment_ransac_min_error_m = 1.0;
    priors = PosePriors::Load(*cache, geo);
  }
  PosePriorBundleAdjustmentOptions prior_options;
  // Robust loss and weight are taken from the loaded priors and not directly from the options, so
  // what PosePriors::Load decided is what the adjuster sees. Without pose priors they are the
  // defaults of an empty PosePriors.
  prior_options.use_robust_loss_on_prior_position = priors.use_robust_loss;
  prior_options.prior_position_loss_scale = options.prior_position_loss_scale;
  prior_options.prior_alignment_ransac_max_error = 0;
  prior_options.skip_prior_alignment = options.skip_prior_alignment;
  prior_options.prior_position_weight_K = priors.prior_position_weight_K;

  // Tracks are extended and merged before the first adjustment, so that it already has the
  // additional observations.
  triangulator.CompleteAllTracks(triangulation);
  triangulator.MergeAllTracks(triangulation);
  triangulator.Retriangulate(triangulation);
  // Held by value, because the triangulator's own set is cleared on the next line while the two
  // filters still need the ids.
  const std::unordered_set<point3D_t> modified = triangulator.GetModifiedPoints3D();
  triangulator.ClearModifiedPoints3D();
  observation_manager->FilterPoints3DWithLargeReprojectionError(options.filter_max_reproj_error,
                                                                modified);
  observation_manager->FilterPoints3DWithSmallTriangulationAngle(options.filter_min_tri_angle,
                                                                 modified);

  // Initialised by position, so the order must match the members of GeoRoundContext. The last
  // entry points into the optional, which stays alive and unchanged until the loop is over.
  const GeoRoundContext context{options,
                                ba_options,
                                prior_options,
                                gcp_options,
                                priors.priors,
                                gcps,
                                groups ? &*groups : nullptr};
  for (int k = 1; k <= options.max_refinements; ++k) {
    // Counted before the round, so the change ratio refers to the observations the round started
    // with.
    size_t num_observations = 0;
    for (const image_t image_id : reconstruction.RegImageIds()) {
      num_observations += reconstruction.Image(image_id).NumPoints3D();
    }
    const GeoRoundResult round =
        RunGeoBundleAdjustmentRound(context, *observation_manager, reconstruction, diagnostics);
    if (!round.success) LOG(WARNING) << "=> Geo bundle adjustment failed in round " << k;
    const size_t num_completed = triangulator.CompleteAllTracks(triangulation);
    const size_t num_merged = triangulator.MergeAllTracks(triangulation);
    // Every point is checked here, not just the modified ones, because the adjustment can move all
    // poses and points.
    const size_t num_filtered = observation_manager->FilterAllPoints3D(
        options.filter_max_reproj_error, options.filter_min_tri_angle);
    // Share of observations touched by the track work: 120 completed, 30 merged and 50 filtered
    // out of 100000 give 200 / 100000 = 0.002. Without observations it is 0, which avoids the
    // division.
    const double changed = num_observations == 0
                               ? 0.0
                               : static_cast<double>(num_completed + num_merged + num_filtered) /
                                     static_cast<double>(num_observations);
    LOG(INFO) << FormatString("=> Geo refinement %d/%d: err %.4f -> %.4f px [ceres]", k,
                              options.max_refinements, round.initial_error_px,
                              round.final_error_px);
    // Logged before the stop test so that the last round is reported too; after an early stop the
    // final iteration number is below the maximum.
    LOG(INFO) << FormatString(
        "QUENDAR-BUNDLE: {\"current_ba_iteration\": %d, "
        "\"max_ba_iterations\": %d}",
        k, options.max_refinements);
    if (ShouldStopGeoRefinement(options, round, changed)) break;
  }

  reconstruction.PruneUnregistered();
  // Runs after the rounds so that the cameras carry their final values.
  if (groups) ReportRefinedIntrinsics(*groups, reconstruction);
}

// Uses the default stream precision of six significant digits, so 1234.5678 appears as 1234.57.
// That suits a log line but not storing parameters; an empty vector gives an empty string.
std::string FormatIntrinsicsReport(const std::vector<double>& params) {
  std::ostringstream text;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) text << ", ";
    text << params[i];
  }
  return text.str();
}

// RunGeoRefinement calls this first and throws when it returns false.
bool GeoRefinementOptions::Check() const {
  if (sphere_camera_ba_noise_model != "pixel" && sphere_camera_ba_noise_model != "angular") {
    LOG(ERROR) << "Invalid option value: sphere_camera_ba_noise_model must be "
                  "\"pixel\" or "
                  "\"angular\", but is \""
               << sphere_camera_ba_noise_model << "\"";
    return false;
  }
  CHECK_OPTION_GT(min_num_matches, 0);
  CHECK_OPTION_GT(max_refinements, 0);
  // Zero is allowed for the stopping limits and weakens their rules in ShouldStopGeoRefinement. A
  // change limit of 0 never triggers, an error floor of 0 turns the improvement rule off, and a
  // minimum improvement of 0 stops only when the error has grown or started at zero.
  CHECK_OPTION_GE(max_refinement_change, 0);
  CHECK_OPTION_GE(stop_min_improvement_frac, 0);
  CHECK_OPTION_GE(stop_absolute_error_floor_px, 0);
  CHECK_OPTION_GE(filter_max_reproj_error, 0);
  CHECK_OPTION_GE(filter_min_tri_angle, 0);
  CHECK_OPTION_GT(ba_max_num_iterations, 0);
  CHECK_OPTION_GE(ba_function_tolerance, 0);
  CHECK_OPTION_GE(prior_position_weight_K, 0);
  CHECK_OPTION_GT(prior_position_loss_scale, 0.);
  CHECK_OPTION_GE(robust_loss_max_stddev_m, 0.);
  CHECK_OPTION_GT(default_sigma_m, 0.);
  CHECK_OPTION_GT(min_sigma_m, 0.);
  CHECK_OPTION_GT(intrinsics_pp_sigma_px, 0.);
  CHECK_OPTION(triangulation.Check());
  return true;
}

BundleAdjustmentOptions GeoRefinementOptions::MakeBundleAdjustmentOptions() const {
  BundleAdjustmentOptions options;
  // The trivial loss does not damp outliers, so removing them is left to the filters that run
  // before and between the adjustments.
  options.loss_function_type = BundleAdjustmentOptions::LossFunctionType::TRIVIAL;
  // Intrinsics are off in the general options. When they are refined, ConfigureGroupIntrinsics
  // frees them camera by camera through the adjustment config.
  options.refine_focal_length = false;
  options.refine_principal_point = false;
  options.refine_extra_params = false;
  options.refine_sensor_from_rig = ba_refine_sensor_from_rig;
  // Anything other than "angular" becomes 0; Check() makes sure that this can only be "pixel".
  options.sphere_camera_noise_model = sphere_camera_ba_noise_model == "angular" ? 1 : 0;
  options.print_summary = false;
  options.use_gpu = ba_use_gpu;
  options.gpu_index = ba_gpu_index;
  options.min_num_residuals_for_cpu_multi_threading = ba_min_num_residuals_for_cpu_multi_threading;
  options.use_block_solver = ba_use_block_solver;
  ceres::Solver::Options& solver = options.solver_options;
  solver.max_num_iterations = ba_max_num_iterations;
  solver.num_threads = num_threads;
  solver.function_tolerance = ba_function_tolerance;
  // With a parameter tolerance of 0 the step size practically never ends a solve. That leaves the
  // function tolerance, the iteration limit and the gradient test, which is met once the largest
  // gradient entry is at most 1.
  solver.gradient_tolerance = 1.0;
  solver.parameter_tolerance = 0.0;
  // Matters only to iterative linear solvers; direct factorisations ignore it.
  solver.max_linear_solver_iterations = 100;
  solver.logging_type = ceres::SILENT;
  solver.minimizer_progress_to_stdout = false;
  return options;
}

// Two independent rules end the loop early: too few track changes, or an error that is already low
// and hardly improves.
bool ShouldStopGeoRefinement(const GeoRefinementOptions& options, const GeoRoundResult& round,
                             double changed) {
  // Does not look at the success of the round, so a failed adjustment can still end the loop when
  // the tracks have settled.
  if (options.max_refinement_change > changed) return true;
  if (!round.success || round.final_error_px >= options.stop_absolute_error_floor_px) {
    return false;
  }
  // An error going from 0.80 to 0.79 improves by 0.01 / 0.80 = 0.0125, which stops the loop at a
  // minimum of 0.02. A rising error gives a negative value and stops as well. The first test keeps
  // a zero initial error out of the division.
  return round.initial_error_px <= 0 ||
         (round.initial_error_px - round.final_error_px) / round.initial_error_px <
             options.stop_min_improvement_frac;
}

// The manager receives the address of each field, so the options object must stay in place for as
// long as the manager uses those addresses.
void AddGeoRefinementOptions(OptionManager& manager, GeoRefinementOptions* options) {
  // The field pointer is deduced, so one lambda serves integer, floating-point, boolean and string
  // options alike.
  const auto add = [&manager](const char* name, auto* field) {
    manager.AddDefaultOption(std::string("GeoRefinement.") + name, field);
  };
  TriangulatorOptions& tri = options->triangulation;
  add("min_num_matches", &options->min_num_matches);
  add("ignore_watermarks", &options->ignore_watermarks);
  add("max_refinements", &options->max_refinements);
  add("max_refinement_change", &options->max_refinement_change);
  add("stop_min_improvement_frac", &options->stop_min_improvement_frac);
  add("stop_absolute_error_floor_px", &options->stop_absolute_error_floor_px);
  add("filter_max_reproj_error", &options->filter_max_reproj_error);
  add("filter_min_tri_angle", &options->filter_min_tri_angle);
  add("ba_max_num_iterations", &options->ba_max_num_iterations);
  add("ba_function_tolerance", &options->ba_function_tolerance);
  add("ba_refine_sensor_from_rig", &options->ba_refine_sensor_from_rig);
  add("ba_min_num_residuals_for_cpu_multi_threading",
      &options->ba_min_num_residuals_for_cpu_multi_threading);
  add("ba_use_gpu", &options->ba_use_gpu);
  add("ba_gpu_index", &options->ba_gpu_index);
  add("ba_use_block_solver", &options->ba_use_block_solver);
  add("sphere_camera_ba_noise_model", &options->sphere_camera_ba_noise_model);
  add("num_threads", &options->num_threads);
  add("prior_position_weight_K", &options->prior_position_weight_K);
  add("use_robust_loss_on_prior_position", &options->use_robust_loss_on_prior_position);
  add("prior_position_loss_scale", &options->prior_position_loss_scale);
  add("robust_loss_max_stddev_m", &options->robust_loss_max_stddev_m);
  // The external names of this option and the next carry a "prior_" prefix that the fields lack,
  // so renaming a field does not rename its option.
  add("prior_default_sigma_m", &options->default_sigma_m);
  add("prior_min_sigma_m", &options->min_sigma_m);
  add("intrinsics_pp_sigma_px", &options->intrinsics_pp_sigma_px);
  add("min_focal_length_ratio", &tri.min_focal_length_ratio);
  add("max_focal_length_ratio", &tri.max_focal_length_ratio);
  add("max_extra_param", &tri.max_extra_param);
  // From here on the triangulator fields get the prefix "tri_", which keeps names such as
  // min_angle distinct from the refinement's own filter options.
  add("tri_max_transitivity", &tri.max_transitivity);
  add("tri_create_max_angle_error", &tri.create_max_angle_error);
  add("tri_continue_max_angle_error", &tri.continue_max_angle_error);
  add("tri_merge_max_reproj_error", &tri.merge_max_reproj_error);
  add("tri_complete_max_reproj_error", &tri.complete_max_reproj_error);
  add("tri_complete_max_transitivity", &tri.complete_max_transitivity);
  add("tri_re_max_angle_error", &tri.re_max_angle_error);
  add("tri_re_min_ratio", &tri.re_min_ratio);
  add("tri_re_max_trials", &tri.re_max_trials);
  add("tri_min_angle", &tri.min_angle);
  add("tri_ignore_two_view_tracks", &tri.ignore_two_view_tracks);
}

}  // namespace sfmkit
