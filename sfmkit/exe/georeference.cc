/*
 * Implements five commands that put a reconstruction into a local ENU frame with GPS positions or
 * ground control points, or that report how well control points fit it. Each command parses its
 * options, reads a model, reads its points relative to one EnuOrigin, does its work and returns 0,
 * or 1 when an input or step is refused. The origin has to be settled before any world coordinates
 * are read, and the model has to be aligned before it is compared with them. Two commands save a
 * model in the ENU frame, while the other three write only a text report. The helpers in the
 * unnamed namespace hold the reading, counting and averaging that several commands share.
 */
#include "sfmkit/exe/georeference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/estimators/alignment.h"
#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/geometry/enu_frame.h"
#include "sfmkit/geometry/gcp_reader.h"
#include "sfmkit/geometry/gps_reader.h"
#include "sfmkit/georeference/geo_refinement.h"
#include "sfmkit/georeference/georeference_utils.h"
#include "sfmkit/math/percentile.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// Reads the GCPs of a file relative to the origin; a pick outside its image
// of the model is refused with the file and line. False ends the command
// with status 1.
bool ReadModelGcps(const fs::path& path, const EnuOrigin& origin,
                   const Reconstruction& reconstruction, std::vector<Gcp>* gcps,
                   bool* has_world) {
  // The order matters: the pixel check looks at the points that the reader has just filled in, and
  // the short circuit skips it when reading failed.
  return ReadGcpFile(path.string(), origin, gcps, has_world) &&
         CheckGcpPixelsInsideImages(*gcps, reconstruction, path.string());
}

// The same, requiring surveyed coordinates; the error line names the option.
bool ReadSurveyedGcps(const fs::path& path, const EnuOrigin& origin,
                      const Reconstruction& reconstruction, const std::string& option,
                      std::vector<Gcp>* gcps) {
  bool has_world = false;
  // has_world means something only after a successful read, so a failed read returns here without
  // the option message below. An empty but well-formed list is not refused here; callers that need
  // points test for that themselves.
  if (!ReadModelGcps(path, origin, reconstruction, gcps, &has_world)) return false;
  if (!has_world) {
    LOG(ERROR) << "--" << option
               << " must be a full-format (10-col) GCP file with world coordinates.";
    return false;
  }
  return true;
}

// How many GCPs the adjustment used, and how many of those it held fixed.
std::pair<size_t, size_t> CountUsedGcps(const std::vector<GcpDiagnostics>& diagnostics) {
  size_t used = 0;
  size_t hard = 0;
  for (const GcpDiagnostics& diagnostic : diagnostics) {
    // Unused points are skipped before the hard test, so hard can't exceed used and callers can
    // compute used - hard in size_t without wrapping. Three diagnostics with two used, one of them
    // hard, give {2, 1}, which is reported as one hard and one soft.
    if (!diagnostic.used_in_ba) continue;
    ++used;
    if (diagnostic.hard_anchored) ++hard;
  }
  return {used, hard};
}

// Averages by summing first and dividing once; an empty list gives 0 instead of the NaN of 0/0.
// For {1, 2, 6} the sum is 9 and the result 3.
double MeanOf(const std::vector<double>& values) {
  double sum = 0;
  for (const double value : values) sum += value;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

}  // namespace

// Refines a model under GPS priors and, if a GCP file is given, under GCPs as well. It runs a
// robust similarity alignment to the GPS positions, stores the priors in the database, runs the
// joint refinement and saves the result. All checks of options and GCPs come before the database
// write, so keep new checks above that point too.
int RunGeoModelRefiner(int argc, char** argv) {
  fs::path input_path_arg;
  fs::path output_path_arg;
  fs::path database_path_arg;
  fs::path ref_images_path_arg;
  fs::path gps_export_path_arg;
  fs::path enu_origin_path_arg;
  fs::path gcp_path_arg;
  double gcp_min_triangulation_angle_deg = 2.0;
  int32_t min_common_images = 3;
  double initial_alignment_max_error = 0.0;
  GeoRefinementOptions refinement;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path_arg);
  options.AddRequiredOption("output_path", &output_path_arg);
  options.AddRequiredOption("database_path", &database_path_arg);
  options.AddRequiredOption("ref_images_path", &ref_images_path_arg);
  options.AddDefaultOption("gps_export_path", &gps_export_path_arg);
  options.AddDefaultOption("enu_origin_path", &enu_origin_path_arg);
  options.AddDefaultOption("gcp_path", &gcp_path_arg);
  options.AddDefaultOption("gcp_min_triangulation_angle_deg", &gcp_min_triangulation_angle_deg);
  options.AddDefaultOption("min_common_images", &min_common_images);
  options.AddDefaultOption("initial_alignment_max_error", &initial_alignment_max_error);
  // Registers further options that write straight into refinement, so this has to come before
  // Parse; the values are validated by refinement.Check() below.
  AddGeoRefinementOptions(options, &refinement);
  if (!options.Parse(argc, argv)) return 1;
  // The paths are filled in by Parse, so these string copies can be taken only after it.
  const std::string input_path = input_path_arg.string();
  const std::string output_path = output_path_arg.string();
  const std::string database_path = database_path_arg.string();
  const std::string ref_images_path = ref_images_path_arg.string();
  const std::string gps_export_path = gps_export_path_arg.string();
  const std::string enu_origin_path = enu_origin_path_arg.string();
  const std::string gcp_path = gcp_path_arg.string();

  // The default of 0.0 fails this test, so the option has to be given even though it is registered
  // as a default option. Writing it as !(x > 0) instead of x <= 0 also refuses NaN.
  if (!(initial_alignment_max_error > 0)) {
    LOG(ERROR) << "You must provide a maximum initial alignment error > 0";
    return 1;
  }
  if (!ExistsDir(output_path)) {
    LOG(ERROR) << "`output_path` is not a directory";
    return 1;
  }
  if (!refinement.Check()) {
    LOG(ERROR) << "Invalid GeoRefinement options";
    return 1;
  }

  // One origin serves the GPS positions, the GCPs and the saved model; mixing origins would shift
  // them against each other. The GPS-derived origin is an ordinary argument, so it is computed
  // from the reference file even when enu_origin_path is given.
  const EnuOrigin origin =
      LoadPinnedEnuOrigin(enu_origin_path, EnuOriginFromGpsReference(ref_images_path));
  std::vector<std::string> ref_names;
  std::vector<Eigen::Vector3d> ref_positions;
  std::vector<Eigen::Matrix3d> ref_covariances;
  // The three vectors run in parallel: index i is the name, position and covariance of one
  // reference image.
  ReadGpsReferenceEnu(ref_images_path, origin, &ref_names, &ref_positions, &ref_covariances);
  LOG(INFO) << FormatString("=> Loaded %d GPS reference locations into the ENU frame at %s",
                            static_cast<int>(ref_names.size()), origin.ToString().c_str());

  Reconstruction reconstruction;
  reconstruction.Read(input_path);
  LOG(INFO) << FormatString("=> Loaded reconstruction with %d images, %d points",
                            static_cast<int>(reconstruction.NumRegImages()),
                            static_cast<int>(reconstruction.NumPoints3D()));

  PrintHeading1("Initial GPS Alignment");
  RANSACOptions ransac;
  // The threshold applies to distances from ENU reference positions, so it is in metres, not in
  // the arbitrary scale of the input model.
  ransac.max_error = initial_alignment_max_error;
  Sim3d aligned_from_model;
  if (!AlignReconstructionToLocations(reconstruction, ref_names, ref_positions, min_common_images,
                                      ransac, &aligned_from_model)) {
    LOG(ERROR) << "=> Initial alignment failed";
    return 1;
  }
  // From here on the model shares the ENU frame of the references. The error figures, the GCP
  // usability count, the pose priors and the refinement below all rely on this having happened
  // first.
  reconstruction.Transform(aligned_from_model);
  {
    const std::vector<double> errors =
        ComputeReferencePositionErrors(reconstruction, ref_names, ref_positions);
    LOG(INFO) << FormatString("=> Initial alignment error: %f (mean), %f (median)",
                              MeanOf(errors), Percentile(errors, 50));
  }

  // The GCP file is read and checked before anything is written, so a
  // refused file leaves the database as it was.
  GcpBundleAdjustmentOptions gcp_options;
  // These settings match those of RunGcpGeoregistration except that skip_alignment is fixed to
  // true, because the model has just been aligned to the GPS positions. The default sigma of 0.001
  // m lies below the hard anchor limit of 0.01 m; keep that relation in mind when changing either.
  gcp_options.min_num_observations = 3;
  gcp_options.min_triangulation_angle_deg = gcp_min_triangulation_angle_deg;
  gcp_options.skip_alignment = true;
  gcp_options.gcp_default_sigma_m = 0.001;
  gcp_options.hard_anchor_max_sigma_m = 0.01;
  gcp_options.print_summary = false;
  // Stays empty when no GCP file is given. Since a given file that yields no points ends the
  // command, gcps.empty() later on means exactly that the run is GPS only.
  std::vector<Gcp> gcps;
  if (!gcp_path.empty()) {
    bool has_world = false;
    if (!ReadModelGcps(gcp_path, origin, reconstruction, &gcps, &has_world)) {
      LOG(ERROR) << "Failed to read GCP file: " << gcp_path;
      return 1;
    }
    if (!has_world) {
      LOG(ERROR) << "GCP file must include world coordinates (10-col format) for refinement.";
      return 1;
    }
    if (gcps.empty()) {
      LOG(ERROR) << "No GCPs survived parsing/validation.";
      return 1;
    }
    LOG(INFO) << FormatString("=> Loaded %zu GCPs for joint refinement", gcps.size());
    // Counts the points that meet the same options the refinement will get, so a weak set is
    // refused before the database changes. With 5 points read but only 2 seen often enough and at
    // a wide enough angle, 2 < 3 ends the command.
    const size_t num_usable = CountUsableGcps(gcps, reconstruction, gcp_options);
    constexpr size_t kMinGcps = 3;
    if (num_usable < kMinGcps) {
      LOG(ERROR) << FormatString(
          "Only %zu / %zu GCPs have >= %zu observations and a max triangulation angle >= %.2f "
          "deg; the joint refinement needs %zu",
          num_usable, gcps.size(), static_cast<size_t>(gcp_options.min_num_observations),
          gcp_min_triangulation_angle_deg, kMinGcps);
      return 1;
    }
  }

  PrintHeading1("Setting Up GPS Priors in Database");
  // First lasting change of the command. The failure exits below don't undo it, so the priors stay
  // in the database even when no refined model is saved.
  const size_t num_priors = WritePosePriorsToDatabase(database_path, reconstruction, ref_names,
                                                      ref_positions, ref_covariances);
  LOG(INFO) << FormatString("=> Updated %zu pose priors in database", num_priors);

  PrintHeading1("GPS-Constrained Bundle Adjustment & Refinement");
  // Has to follow the prior update, so that what is loaded from the database includes the priors
  // just written.
  std::shared_ptr<DatabaseCache> cache = LoadGeoDatabaseCache(refinement, database_path);
  if (cache == nullptr) {
    LOG(ERROR) << "Failed to load database";
    return 1;
  }

  // With GCPs, the number of priors overrides whatever the refine_intrinsics option said: 2 priors
  // hold the intrinsics constant, 3 let them be refined. Without GCPs the value from the options
  // stands.
  if (!gcps.empty()) refinement.refine_intrinsics = num_priors >= 3;
  LOG(INFO) << FormatString("=> Camera intrinsics: %s (%zu GPS priors)",
                            refinement.refine_intrinsics ? "refined" : "held constant",
                            num_priors);

  std::vector<GcpDiagnostics> diagnostics;
  // Gets the same gcps and gcp_options that passed the usability count. The GCP list is still
  // needed afterwards for the residual report, so it must not be moved from here.
  RunGeoRefinement(refinement, cache, gcps, gcp_options, reconstruction, &diagnostics);

  if (!gcps.empty()) {
    const auto [used, hard] = CountUsedGcps(diagnostics);
    LOG(INFO) << FormatString(
        "=> GCP joint refinement used %zu / %zu GCPs (%zu hard-anchored, %zu soft)", used,
        diagnostics.size(), hard, used - hard);
    ReportGcpResiduals(gcps, reconstruction, "GCP joint refinement residuals");
  }
  // Tested before saving, so a refinement that lost all its images ends with status 1 and writes
  // no model into output_path.
  if (reconstruction.NumRegImages() == 0) {
    LOG(ERROR) << "The refined model has no registered images";
    return 1;
  }

  PrintHeading1("Writing Output");
  SaveEnuReconstruction(output_path, reconstruction, origin, gps_export_path, ref_names,
                        ref_positions);

  PrintHeading2("Per-Image GPS Alignment Errors (in-sample)");
  // A reference image missing from the refined model is only a warning and does not change the
  // exit status. The error is the straight distance from the camera centre to the reference
  // position: an offset of (3, 4, 0) prints as 5.0000 m. The figures are in-sample because the
  // same positions drove both the alignment and the priors.
  for (size_t i = 0; i < ref_names.size(); ++i) {
    const Image* image = reconstruction.FindImageWithName(ref_names[i]);
    if (image == nullptr) {
      LOG(WARNING) << FormatString("  Image: %-30s  NOT FOUND in reconstruction",
                                   ref_names[i].c_str());
      continue;
    }
    LOG(INFO) << FormatString("  Image: %-30s  GPS Error: %10.4f m", ref_names[i].c_str(),
                              (image->ProjectionCenter() - ref_positions[i]).norm());
  }
  const std::vector<double> errors =
      ComputeReferencePositionErrors(reconstruction, ref_names, ref_positions);
  PrintHeading2("Summary Statistics");
  LOG(INFO) << FormatString(
      "=> Final GPS alignment error (IN-SAMPLE, not an accuracy estimate): %f (mean), %f "
      "(median)",
      MeanOf(errors), Percentile(errors, 50));
  LOG(INFO) << FormatString("=> Final reconstruction: %d images, %d 3D points",
                            static_cast<int>(reconstruction.NumRegImages()),
                            static_cast<int>(reconstruction.NumPoints3D()));
  return 0;
}

// Georegisters a model from GCPs alone by a bundle adjustment over all its registered images and
// points. The ENU origin comes from the GCP file or a pinned origin, camera intrinsics are held
// fixed, and the adjusted model is saved to the output directory. Nothing is written unless the
// solver gets through without failure.
int RunGcpGeoregistration(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  fs::path gcp_path;
  fs::path gps_export_path;
  fs::path enu_origin_path;
  double min_triangulation_angle_deg = 2.0;
  bool skip_alignment = false;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddRequiredOption("gcp_path", &gcp_path);
  options.AddDefaultOption("gps_export_path", &gps_export_path);
  options.AddDefaultOption("enu_origin_path", &enu_origin_path);
  options.AddDefaultOption("min_triangulation_angle_deg", &min_triangulation_angle_deg);
  options.AddDefaultOption("skip_alignment", &skip_alignment);
  options.AddBundleAdjustmentOptions();
  if (!options.Parse(argc, argv)) return 1;

  if (!ExistsDir(output_path)) {
    LOG(ERROR) << "`output_path` is not a directory";
    return 1;
  }
  // Works on a copy, so the switches cleared below leave the parsed options as they were.
  BundleAdjustmentOptions ba_options = *options.bundle_adjustment;
  // Looks at the flags before they are cleared, so that the message appears only when a requested
  // refinement is really being turned off.
  if (ba_options.refine_focal_length || ba_options.refine_principal_point ||
      ba_options.refine_extra_params) {
    LOG(INFO) << "Disabling intrinsics refinement for the GCP bundle";
  }
  ba_options.refine_focal_length = false;
  ba_options.refine_principal_point = false;
  ba_options.refine_extra_params = false;

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());

  EnuOrigin gcp_origin(0, 0, 0);
  bool reported = false;
  // The GCP file is opened twice: here for the origin, and again by ReadModelGcps, which needs the
  // final origin to express the points in ENU coordinates.
  if (!EnuOriginFromGcpFile(gcp_path.string(), &gcp_origin, &reported)) {
    // A refused line has said why already; only a file without world
    // columns is told what it lacks.
    if (!reported) {
      LOG(ERROR) << "GCP georegistration requires world coordinates (10-col format) in "
                 << gcp_path.string();
    }
    return 1;
  }
  // The pinned origin has to be resolved before the GCPs are read. Points read against gcp_origin
  // but saved with another origin would place the model wrongly.
  const EnuOrigin origin = LoadPinnedEnuOrigin(enu_origin_path.string(), gcp_origin);

  std::vector<Gcp> gcps;
  bool has_world = false;
  if (!ReadModelGcps(gcp_path, origin, reconstruction, &gcps, &has_world)) return 1;
  if (!has_world) {
    LOG(ERROR) << "GCP georegistration requires world coordinates (10-col format).";
    return 1;
  }
  if (gcps.empty()) {
    LOG(ERROR) << "No GCPs survived parsing/validation.";
    return 1;
  }

  BundleAdjustmentConfig config;
  // Every registered image and every 3D point goes into the problem, and nothing is marked
  // constant here.
  for (const image_t image_id : reconstruction.RegImageIds()) config.AddImage(image_id);
  for (const auto& [point3D_id, point] : reconstruction.Points3D()) {
    config.AddVariablePoint(point3D_id);
  }

  GcpBundleAdjustmentOptions gcp_options;
  gcp_options.min_num_observations = 3;
  gcp_options.min_triangulation_angle_deg = min_triangulation_angle_deg;
  // Comes from the command line here, whereas RunGeoModelRefiner always skips this step because it
  // has aligned the model already.
  gcp_options.skip_alignment = skip_alignment;
  gcp_options.gcp_default_sigma_m = 0.001;
  gcp_options.hard_anchor_max_sigma_m = 0.01;
  gcp_options.print_summary = false;

  // gcps is moved into the adjuster below and must not be read after that. The copy keeps the
  // surveyed coordinates for the residual report, and the count is taken before the move for the
  // closing message.
  const std::vector<Gcp> gcps_as_read = gcps;
  const size_t num_gcps = gcps.size();
  std::vector<GcpDiagnostics> diagnostics;
  {
    // The adjuster lives only inside this block, so it is destroyed before the model and
    // diagnostics are read. Both are declared outside because it works on them by reference and
    // pointer and they must outlive it.
    auto adjuster = CreateGeoBundleAdjuster(ba_options, gcp_options, std::move(config),
                                            std::move(gcps), reconstruction, &diagnostics);
    const ceres::Solver::Summary summary = adjuster->Solve();
    // Only FAILURE stops the command. A solve that runs out of iterations ends as NO_CONVERGENCE,
    // and its result is still reported and saved.
    if (summary.termination_type == ceres::FAILURE) {
      LOG(ERROR) << "GCP bundle adjustment failed";
      return 1;
    }
  }

  ReportGcpResiduals(gcps_as_read, reconstruction, "GCP georegistration residuals");
  // The two empty lists stand for reference names and positions: this command has no GPS reference
  // images to pass on.
  SaveEnuReconstruction(output_path.string(), reconstruction, origin, gps_export_path.string(), {},
                        {});

  const auto [used, hard] = CountUsedGcps(diagnostics);
  LOG(INFO) << FormatString(
      "=> GCP georegistration done: %zu / %zu GCPs used (%zu hard-anchored, %zu soft); "
      "reconstruction written to %s",
      used, num_gcps, hard, used - hard, output_path.string().c_str());
  return 0;
}

// Reports how far triangulated GCPs lie from their surveyed positions. The model is taken as
// georeferenced, or aligned to reference images, or fitted to the orientation GCPs, in that order
// of precedence. Points the fit used are marked in-sample and kept apart from independent ones, so
// that fit residuals don't pass for accuracy. output_path names the report file, not a directory,
// and the model itself isn't saved.
int RunGcpErrorEstimation(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  fs::path orientation_gcp_path;
  fs::path control_gcp_path;
  fs::path ref_images_path;
  bool already_georeferenced = false;
  fs::path enu_origin_path;
  double min_triangulation_angle_deg = 2.0;
  int32_t min_common_images = 3;
  double initial_alignment_max_error = 1.0;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("orientation_gcp_path", &orientation_gcp_path);
  options.AddDefaultOption("control_gcp_path", &control_gcp_path);
  options.AddDefaultOption("ref_images_path", &ref_images_path);
  options.AddDefaultOption("already_georeferenced", &already_georeferenced);
  options.AddDefaultOption("enu_origin_path", &enu_origin_path);
  options.AddDefaultOption("min_triangulation_angle_deg", &min_triangulation_angle_deg);
  options.AddDefaultOption("min_common_images", &min_common_images);
  options.AddDefaultOption("initial_alignment_max_error", &initial_alignment_max_error);
  if (!options.Parse(argc, argv)) return 1;

  const bool has_orientation = !orientation_gcp_path.empty();
  const bool has_control = !control_gcp_path.empty();
  const bool has_ref_images = !ref_images_path.empty();
  // The first test asks for a way to georeference, the second for points to measure. Control
  // points alone fail the first, and reference images alone fail the second. An orientation file
  // alone passes both, but then each row is in-sample.
  if (!already_georeferenced && !has_ref_images && !has_orientation) {
    LOG(ERROR) << "One of --ref_images_path or --orientation_gcp_path is required to "
                  "georeference the reconstruction.";
    return 1;
  }
  if ((already_georeferenced || has_ref_images) && !has_orientation && !has_control) {
    LOG(ERROR) << "At least one of --orientation_gcp_path or --control_gcp_path is required to "
                  "report GCP errors.";
    return 1;
  }

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());

  EnuOrigin origin(0, 0, 0);
  if (already_georeferenced) {
    // Without an explicit origin path, the origin is looked for in the input model's own location.
    // There is no fallback to a default, since errors against a wrong origin would be meaningless.
    const std::string tried =
        enu_origin_path.empty() ? input_path.string() : enu_origin_path.string();
    const std::optional<EnuOrigin> loaded = ReadEnuOrigin(tried);
    if (!loaded.has_value()) {
      LOG(ERROR) << "--already_georeferenced requires the ENU origin of the input "
                    "reconstruction, but no enu_origin.txt could be read from "
                 << tried << ".";
      return 1;
    }
    origin = *loaded;
    LOG(INFO) << "=> Input reconstruction ENU origin (lat, lon, alt): " << origin.ToString();
  } else if (has_ref_images) {
    // Takes precedence over the orientation GCPs when both are given, and the alignment branch
    // further down tests in the same order. Keep the two chains in step, or the model would be
    // aligned in a different way from the one its origin was chosen for.
    origin = EnuOriginFromGpsReference(ref_images_path.string());
  } else if (bool reported = false;
             !EnuOriginFromGcpFile(orientation_gcp_path.string(), &origin, &reported)) {
    if (!reported) {
      LOG(ERROR) << "--orientation_gcp_path must be a full-format (10-col) GCP file with world "
                    "coordinates.";
    }
    return 1;
  }

  std::vector<Gcp> orientation_gcps;
  std::vector<Gcp> control_gcps;
  // Both files are read against the same origin, so their points can share one list and be
  // compared with one model. Either may turn out empty; only both together are refused.
  if (has_orientation &&
      !ReadSurveyedGcps(orientation_gcp_path, origin, reconstruction, "orientation_gcp_path",
                        &orientation_gcps)) {
    return 1;
  }
  if (has_control &&
      !ReadSurveyedGcps(control_gcp_path, origin, reconstruction, "control_gcp_path",
                        &control_gcps)) {
    return 1;
  }
  if (orientation_gcps.empty() && control_gcps.empty()) {
    LOG(ERROR) << "No GCPs survived parsing/validation.";
    return 1;
  }

  // This label is more than report text: the in_sample test below compares it with
  // "orientation_gcp", so renaming that value means changing both places.
  std::string georeference;
  if (already_georeferenced) {
    georeference = "already_georeferenced";
    LOG(INFO) << "=> Input taken as already georeferenced; no alignment performed. Every GCP is "
                 "an out-of-sample check point.";
  } else if (has_ref_images) {
    if (!AlignToReferenceImages(reconstruction, ref_images_path.string(), origin, min_common_images,
                                initial_alignment_max_error)) {
      LOG(ERROR) << "=> Alignment to reference image positions failed";
      return 1;
    }
    georeference = "image_geo_poses";
  } else {
    Sim3d sim3;
    // The errors below are measured on reconstruction itself; sim3 is only needed for the call and
    // isn't read again.
    if (!GeoreferenceOntoGcps(reconstruction, orientation_gcps, min_triangulation_angle_deg,
                              &sim3)) {
      LOG(ERROR) << "=> Failed to georeference the reconstruction onto the orientation GCPs";
      return 1;
    }
    georeference = "orientation_gcp";
  }

  std::vector<Gcp> combined;
  std::vector<bool> is_orientation;
  std::unordered_set<std::string> seen;
  // Orientation points go in first, so an id found in both files keeps its orientation role and
  // its control entry is dropped. With orientation {A, B} and control {B, C} the result is A, B, C
  // flagged true, true, false. The other order would list the fitted point B as an independent
  // check. Repeats within one file also keep only their first entry.
  for (const Gcp& gcp : orientation_gcps) {
    if (seen.insert(gcp.id).second) {
      combined.push_back(gcp);
      is_orientation.push_back(true);
    }
  }
  for (const Gcp& gcp : control_gcps) {
    if (seen.insert(gcp.id).second) {
      combined.push_back(gcp);
      is_orientation.push_back(false);
    }
  }
  // Sized up front so that diagnostics[i] belongs to combined[i] and is_orientation[i]. This has
  // to run after the alignment, because the triangulated positions are compared directly with ENU
  // coordinates.
  std::vector<GcpDiagnostics> diagnostics(combined.size());
  for (size_t i = 0; i < combined.size(); ++i) {
    CollectGcpObservations(combined[i], reconstruction, &diagnostics[i]);
  }

  std::vector<double> in_sample_errors;
  std::vector<double> independent_errors;
  // The callback fills the two error lists while it writes the rows, so the summaries must come
  // after this call, and running the callback twice would count each error twice.
  WriteTextFileWhole(output_path.string(), [&](std::ostream& out) {
    out << "# GCP geographic error report\n";
    out << "# georeference: " << georeference << "\n";
    out << "# ENU origin (lat, lon, alt): " << origin.ToString() << "\n";
    out << "# in_sample=1 marks a GCP that the georeference was fitted to, so its residual "
           "understates the true error and must NOT be reported as accuracy. in_sample=0 rows "
           "are independent check points.\n";
    if (already_georeferenced) {
      out << "# The input was taken as already georeferenced (no alignment), so every row is an "
             "independent check point and the errors are absolute.\n";
    }
    out << "# gcp_id role in_sample num_obs e_err_m n_err_m u_err_m total_err_m "
           "tri_angle_max_deg reproj_rmse_px reproj_max_px status\n";
    for (size_t i = 0; i < combined.size(); ++i) {
      const GcpDiagnostics& diagnostic = diagnostics[i];
      // Role and sample status are separate columns. An orientation point is in-sample only if the
      // fit used it; when the model was aligned to reference images it prints as "orientation 0".
      const bool in_sample = is_orientation[i] && georeference == "orientation_gcp";
      out << combined[i].id << " " << (is_orientation[i] ? "orientation" : "control") << " "
          << (in_sample ? 1 : 0) << " " << diagnostic.num_obs;
      // A failed point still fills all 12 columns, with NaN for what can't be measured, so the
      // column positions hold for readers of the file. It goes into neither error list and so
      // doesn't affect the summaries.
      if (!diagnostic.triangulated) {
        out << " NaN NaN NaN NaN " << FormatFixed6(diagnostic.max_angle_deg) << " NaN NaN FAILED\n";
        continue;
      }
      // Reconstructed minus surveyed, so a positive third component means the model lies too high.
      // For xyz (10.03, 5.00, 2.00) and enu (10.00, 5.04, 2.00) the error is (0.03, -0.04, 0) and
      // the total 0.05 m.
      const Eigen::Vector3d error = diagnostic.xyz - combined[i].enu;
      const ReprojectionSummary reproj = SummarizeReprojectionErrors(diagnostic.reproj_errors_px);
      out << " " << FormatFixed6(error.x()) << " " << FormatFixed6(error.y()) << " "
          << FormatFixed6(error.z()) << " " << FormatFixed6(error.norm()) << " "
          << FormatFixed6(diagnostic.max_angle_deg) << " " << FormatFixed6(reproj.rmse) << " "
          << FormatFixed6(reproj.max) << " OK\n";
      (in_sample ? in_sample_errors : independent_errors).push_back(error.norm());
    }
  });

  ReportGcpErrorSummary("in-sample, NOT an accuracy estimate", in_sample_errors);
  ReportGcpErrorSummary(
      already_georeferenced ? "independent (absolute)" : "independent check points",
      independent_errors);
  // Happens when every triangulated point was used in the fit, for instance when only an
  // orientation file was given, and also when no check point could be triangulated.
  if (independent_errors.empty()) LOG(WARNING) << "=> No independent check points";
  LOG(INFO) << "=> Wrote per-GCP error report to " << output_path.string()
            << " (georeference: " << georeference << ")";
  return 0;
}

// Triangulates each GCP from its image picks and reports ray angles, position and reprojection
// errors. It needs no georeference: positions stay in the frame of the input model, and surveyed
// coordinates are not compared with anything.
int RunGcpTriangulationReport(int argc, char** argv) {
  fs::path input_path;
  fs::path gcp_path;
  fs::path output_path;
  double min_triangulation_angle_deg = 2.0;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("gcp_path", &gcp_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("min_triangulation_angle_deg", &min_triangulation_angle_deg);
  if (!options.Parse(argc, argv)) return 1;

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());

  std::vector<Gcp> gcps;
  bool has_world = false;
  // The origin is a placeholder, as the world coordinates go unused. has_world is deliberately
  // left untested, so files that hold only image picks are accepted here, unlike in the other
  // commands that call this reader.
  if (!ReadModelGcps(gcp_path, EnuOrigin(0, 0, 0), reconstruction, &gcps, &has_world)) {
    return 1;
  }
  if (gcps.empty()) {
    LOG(ERROR) << "No GCPs survived parsing/validation.";
    return 1;
  }
  std::vector<GcpDiagnostics> diagnostics;
  ComputeBundleAdjustmentDiagnostics(gcps, reconstruction, &diagnostics);

  size_t num_pass = 0;
  WriteTextFileWhole(output_path.string(), [&](std::ostream& out) {
    out << "# gcp_id num_obs max_angle_deg min_angle_deg mean_angle_deg x_recon y_recon z_recon "
           "reproj_rmse_px reproj_max_px num_valid status\n";
    for (size_t i = 0; i < gcps.size(); ++i) {
      const GcpDiagnostics& diagnostic = diagnostics[i];
      out << gcps[i].id << " " << diagnostic.num_obs;
      if (!diagnostic.triangulated) {
        // Keeps the 12 columns of the header. The zeros for angles and position are fillers, not
        // measurements, so a reader has to look at the status before using them.
        out << " 0 0 0 0 0 0 NaN NaN 0 FAILED\n";
        continue;
      }
      // The threshold affects only the count in the closing message, not the rows. With a
      // threshold of 2.0, points at 2.0 and 1.9 degrees both get an OK row, but only the first
      // counts as a pass.
      if (diagnostic.max_angle_deg >= min_triangulation_angle_deg) ++num_pass;
      const ReprojectionSummary reproj = SummarizeReprojectionErrors(diagnostic.reproj_errors_px);
      out << " " << FormatFixed6(diagnostic.max_angle_deg) << " "
          << FormatFixed6(diagnostic.min_angle_deg) << " "
          << FormatFixed6(diagnostic.mean_angle_deg) << " " << FormatFixed6(diagnostic.xyz.x())
          << " " << FormatFixed6(diagnostic.xyz.y()) << " " << FormatFixed6(diagnostic.xyz.z())
          << " " << FormatFixed6(reproj.rmse) << " " << FormatFixed6(reproj.max) << " "
          << reproj.num_valid << " OK\n";
    }
  });
  LOG(INFO) << FormatString(
      "=> GCP triangulation report: %zu / %zu GCPs pass %.2f deg threshold; wrote %s", num_pass,
      gcps.size(), min_triangulation_angle_deg, output_path.string().c_str());
  return 0;
}

// Lists, for each target GCP, the images that should see it, by projecting its ENU position into a
// georeferenced copy of the model. The copy is aligned to reference images if given, otherwise to
// reference GCPs. Only the text report is written.
int RunGcpVisibilityFilter(int argc, char** argv) {
  fs::path input_path;
  fs::path gcp_path;
  fs::path output_path;
  fs::path ref_gcp_path;
  fs::path ref_images_path;
  double min_triangulation_angle_deg = 2.0;
  double margin_px = 0.0;
  double min_depth_m = 0.0;
  int32_t min_common_images = 3;
  double initial_alignment_max_error = 1.0;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("gcp_path", &gcp_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("ref_gcp_path", &ref_gcp_path);
  options.AddDefaultOption("ref_images_path", &ref_images_path);
  options.AddDefaultOption("min_triangulation_angle_deg", &min_triangulation_angle_deg);
  options.AddDefaultOption("margin_px", &margin_px);
  options.AddDefaultOption("min_depth_m", &min_depth_m);
  options.AddDefaultOption("min_common_images", &min_common_images);
  options.AddDefaultOption("initial_alignment_max_error", &initial_alignment_max_error);
  if (!options.Parse(argc, argv)) return 1;

  if (ref_images_path.empty() && ref_gcp_path.empty()) {
    LOG(ERROR) << "One of --ref_images_path or --ref_gcp_path is required to georeference the "
                  "reconstruction before projecting GCPs.";
    return 1;
  }
  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());

  EnuOrigin origin(0, 0, 0);
  // Reference images win over reference GCPs here and again in the alignment below. The two
  // choices have to agree, because the targets are expressed relative to this origin.
  if (!ref_images_path.empty()) {
    origin = EnuOriginFromGpsReference(ref_images_path.string());
  } else if (bool reported = false;
             !EnuOriginFromGcpFile(ref_gcp_path.string(), &origin, &reported)) {
    if (!reported) {
      LOG(ERROR) << "--ref_gcp_path must be a full-format (10-col) GCP file with world "
                    "coordinates.";
    }
    return 1;
  }

  std::vector<BasicGcp> targets;
  if (!ReadBasicGcpFile(gcp_path.string(), origin, &targets)) return 1;
  if (targets.empty()) {
    LOG(ERROR) << "No target GCPs survived parsing/validation.";
    return 1;
  }

  // The alignment is applied to a copy, so reconstruction stays as it was read; the pixel check of
  // the reference GCPs below uses that unaligned model.
  Reconstruction georeferenced(reconstruction);
  if (!ref_images_path.empty()) {
    if (!AlignToReferenceImages(georeferenced, ref_images_path.string(), origin, min_common_images,
                                initial_alignment_max_error)) {
      LOG(ERROR) << "=> In-memory alignment to reference positions failed";
      return 1;
    }
    std::vector<std::string> names;
    std::vector<Eigen::Vector3d> positions;
    std::vector<Eigen::Matrix3d> covariances;
    // Reads the reference positions again, only to report how well the alignment fits them; the
    // covariances are not used.
    ReadGpsReferenceEnu(ref_images_path.string(), origin, &names, &positions, &covariances);
    const std::vector<double> errors =
        ComputeReferencePositionErrors(georeferenced, names, positions);
    double mean = 0;
    // Each term is divided before it is added, so an empty list skips the division and leaves 0.
    // For {1, 3} this adds 0.5 and 1.5 and gives 2. The median needs its own test for the empty
    // case.
    for (const double error : errors) mean += error / static_cast<double>(errors.size());
    const double median = errors.empty() ? 0 : Percentile(errors, 50);
    LOG(INFO) << FormatString("=> In-memory alignment error: %f (mean), %f (median)", mean, median);
  } else {
    std::vector<Gcp> ref_gcps;
    if (!ReadSurveyedGcps(ref_gcp_path, origin, reconstruction, "ref_gcp_path", &ref_gcps)) {
      return 1;
    }
    if (ref_gcps.empty()) {
      LOG(ERROR) << "No reference GCPs survived parsing/validation.";
      return 1;
    }
    Sim3d sim3;
    if (!GeoreferenceOntoGcps(georeferenced, ref_gcps, min_triangulation_angle_deg, &sim3)) {
      LOG(ERROR) << "=> Failed to georeference the reconstruction onto the reference GCPs";
      return 1;
    }
  }

  // Taken once after the alignment and reused for all targets, since the set of images doesn't
  // change between them.
  const std::vector<image_t> image_ids = georeferenced.RegImageIds();
  size_t num_pairs = 0;
  WriteTextFileWhole(output_path.string(), [&](std::ostream& out) {
    out << "# GCP visibility report\n";
    out << "# Per GCP: header line, then one line per visible image\n";
    out << "# (sorted best-first by ranking score).\n";
    out << "# ENU origin (lat, lon, alt): " << origin.ToString() << "\n";
    out << "# Header:  # gcp_id <id> enu <e> <n> <u> num_visible <N>\n";
    out << "# Row:     <image_name> <px> <py> <depth_m> <centrality> <score>\n";
    for (const BasicGcp& target : targets) {
      const std::vector<GcpVisibleImage> visible =
          FindGcpVisibleImages(georeferenced, image_ids, target.enu, margin_px, min_depth_m);
      // Written even when no image sees the target, so each target appears in the report, with
      // num_visible 0 if need be. This line starts with "#" but carries data: the rows below don't
      // repeat the id, so a reader that drops "#" lines can't tell which target they belong to.
      out << "# gcp_id " << target.id << " enu " << FormatFixed6(target.enu.x()) << " "
          << FormatFixed6(target.enu.y()) << " " << FormatFixed6(target.enu.z()) << " num_visible "
          << visible.size() << "\n";
      for (const GcpVisibleImage& entry : visible) {
        out << entry.image_name << " " << FormatFixed6(entry.px) << " " << FormatFixed6(entry.py)
            << " " << FormatFixed6(entry.depth_m) << " " << FormatFixed6(entry.centrality) << " "
            << FormatFixed6(entry.score) << "\n";
      }
      // Counts pairs, not distinct images: an image that sees three targets adds three.
      num_pairs += visible.size();
    }
  });
  LOG(INFO) << FormatString(
      "=> GCP visibility filter: %zu GCPs, %zu total (gcp, image) visible pairs; wrote %s",
      targets.size(), num_pairs, output_path.string().c_str());
  return 0;
}

}  // namespace sfmkit
