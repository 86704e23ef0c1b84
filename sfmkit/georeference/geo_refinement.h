// Options of the geo refinement: rounds of bundle adjustment constrained by
// GPS pose priors (and ground control points) with re-triangulation, run on
// a model already aligned to its reference positions. The record holds the
// round limits and stop rules, the observation filters, the solver settings
// of each round, the pose-prior weighting, the calibration-gate block and the
// re-triangulation settings it shares with the hierarchical mapper.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/geometry/gcp_reader.h"
#include "sfmkit/hsfm/calib/calib_options.h"
#include "sfmkit/hsfm/cluster/triangulator_options.h"
#include "sfmkit/scene/database_cache.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

struct GeoRefinementOptions {
  // Fewest matches of an image pair in the correspondence graph.
  int32_t min_num_matches = 15;
  // Leave out pairs whose two-view geometry is a watermark.
  bool ignore_watermarks = false;
  // Round limit, and the share of changed observations below which the
  // rounds stop.
  int32_t max_refinements = 5;
  double max_refinement_change = 0.01;
  // A round improving the error by less than this share has converged,
  // unless its final error (pixels) is still at or above the floor.
  double stop_min_improvement_frac = 0.05;
  double stop_absolute_error_floor_px = 0.85;
  // Observation filter (pixels) and point filter (degrees) after each round.
  double filter_max_reproj_error = 4.0;
  double filter_min_tri_angle = 1.5;
  // Solver settings of each round.
  int32_t ba_max_num_iterations = 50;
  double ba_function_tolerance = 0.0;
  bool ba_refine_sensor_from_rig = true;
  int32_t ba_min_num_residuals_for_cpu_multi_threading = 50000;
  bool ba_use_gpu = false;
  std::string ba_gpu_index = "-1";
  bool ba_use_block_solver = false;
  // Residuals of sphere-camera observations: "pixel" or "angular".
  std::string sphere_camera_ba_noise_model = "pixel";
  // Solver threads; -1 lets the adjuster choose.
  int32_t num_threads = -1;
  // Refine intrinsics through calibration groups (set by the command).
  bool refine_intrinsics = false;
  // Principal-point prior sigma of each calibration group, pixels.
  double intrinsics_pp_sigma_px = 1.0;
  CalibGateOptions calib_gates;
  // Load the database pose priors and use them in the rounds.
  bool use_pose_priors = true;
  // Prior weighting: K of the covariance scaling (0 off), the robust loss
  // and its scale, the prior sigma (metres) from which both switch on (0
  // leaves it to the flag), the sigma of a prior without a usable covariance
  // and the floor of all sigmas.
  double prior_position_weight_K = 0.0;
  bool use_robust_loss_on_prior_position = false;
  double prior_position_loss_scale = 2.7955;
  double robust_loss_max_stddev_m = 0.35;
  double default_sigma_m = 5.0;
  double min_sigma_m = 0.005;
  // The model is already in the priors' frame.
  bool skip_prior_alignment = true;
  TriangulatorOptions triangulation;

  // The noise model text, the ranges and the triangulation settings, in that
  // order; logs the first failure and returns false.
  bool Check() const;

  // The options of every round: no robust loss, no intrinsics refinement
  // (calibration groups decide), the solver settings above, gradient
  // tolerance 1, parameter tolerance 0, 100 linear iterations, silent.
  BundleAdjustmentOptions MakeBundleAdjustmentOptions() const;
};

// The outcome of one refinement round: whether the solver avoided failure,
// and its initial and final root-mean-square reprojection error (pixels).
struct GeoRoundResult {
  bool success = false;
  double initial_error_px = 0;
  double final_error_px = 0;
};

// Whether the rounds stop after a round that changed the given share of the
// observations: when the change fell below max_refinement_change, or when a
// successful round ended below the error floor having improved the error by
// less than stop_min_improvement_frac (or starting from no error). A failed
// round stops nothing by itself.
bool ShouldStopGeoRefinement(const GeoRefinementOptions& options, const GeoRoundResult& round,
                             double changed);

// The database snapshot the rounds work on: pairs of at least
// min_num_matches verified matches (watermarks left out on request), and,
// with use_pose_priors, the priors set up in one frame. When the database
// holds CARTESIAN priors (the reference positions a run wrote) beside priors
// of another kind (EXIF positions of images outside the model), the others
// are dropped from the snapshot with one warning, so that only the reference
// positions steer the rounds; the database rows stay. Null, after a warning
// or the set-up's own message, when no image has matches or the priors
// cannot be set up.
std::shared_ptr<DatabaseCache> LoadGeoDatabaseCache(const GeoRefinementOptions& options,
                                                    const std::string& database_path);

// Writes the reference positions (ENU metres, with their covariances) of the
// model's images as CARTESIAN pose priors, in one transaction, updating an
// image's existing prior; names not in the model are skipped. Returns the
// number written. Lists of unequal length fail a check.
size_t WritePosePriorsToDatabase(const std::string& database_path,
                                 const Reconstruction& reconstruction,
                                 const std::vector<std::string>& image_names,
                                 const std::vector<Eigen::Vector3d>& positions,
                                 const std::vector<Eigen::Matrix3d>& covariances);

// GCPs with surveyed coordinates that the model triangulates from at least
// min_num_observations picks with a largest angle of at least
// min_triangulation_angle_deg (both bounds inclusive).
size_t CountUsableGcps(const std::vector<Gcp>& gcps, const Reconstruction& reconstruction,
                       const GcpBundleAdjustmentOptions& gcp_options);

// Refines a model already in the priors' ENU frame: takes in the cache's
// images, repairs and filters the tracks, then runs rounds of bundle
// adjustment pulled towards the pose priors (and the GCPs, which anchor the
// last round's diagnostics) with track completion, merging and filtering
// after each, until ShouldStopGeoRefinement or max_refinements. With
// refine_intrinsics every camera but sphere cameras moves under the priors
// of its calibration group, and the refined intrinsics are logged at the
// end. Unregistered frames are pruned. Each round logs
// "QUENDAR-BUNDLE: {...}" with its number. Invalid options or a round with
// fewer than two images fail a check.
void RunGeoRefinement(const GeoRefinementOptions& options, std::shared_ptr<DatabaseCache> cache,
                      const std::vector<Gcp>& gcps, const GcpBundleAdjustmentOptions& gcp_options,
                      Reconstruction& reconstruction, std::vector<GcpDiagnostics>* diagnostics);

// The parameters in the stream's default format, separated by ", ".
std::string FormatIntrinsicsReport(const std::vector<double>& params);

// Registers the "GeoRefinement." options bound to the record's fields, with
// their current values as defaults.
void AddGeoRefinementOptions(OptionManager& manager, GeoRefinementOptions* options);

}  // namespace sfmkit
