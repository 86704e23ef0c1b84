/*
 * Ties command-line options to the fields of the option records, parses the arguments into them
 * and validates the result. The constructor creates the records with their defaults and registers
 * the random and log options; a command then adds the groups it needs and calls Parse, which fills
 * the fields and runs Check. Registered options keep raw pointers to the fields, so the records
 * must stay where they are. When a check fails, the failed expression is searched for a word that
 * names a registered option, so the error can point at what the user typed.
 */
#include "sfmkit/controllers/option_manager.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>
#include <glog/logging.h>

#include "sfmkit/math/random.h"
#include "sfmkit/mvs/delaunay_meshing.h"
#include "sfmkit/mvs/dsm_terrain.h"
#include "sfmkit/mvs/fusion.h"
#include "sfmkit/mvs/mesh_simplification.h"
#include "sfmkit/mvs/texture_mapping.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Adds "--<name>" taking exactly one value. The value is converted into a
// temporary first, so a value that does not convert is a parse fault and
// leaves the variable as it was.
template <typename T>
CLI::Option* AddOption(CLI::App* app, const std::string& name, T* option,
                       const std::string& help_text, const char* type_label) {
  // The callback captures the bare pointer, so the variable must stay alive and in place until
  // parsing is over.
  CLI::Option* cli_option = app->add_option(
      "--" + name,
      [option](const CLI::results_t& results) {
        T value{};
        // Returning false makes CLI11 raise a conversion error, which Parse catches and logs.
        if (!CLI::detail::lexical_conversion<T, T>(results, value)) return false;
        *option = std::move(value);
        return true;
      },
      help_text);
  cli_option->type_name(type_label);
  // One value is required even for a BOOLEAN, so a switch is written with an explicit 0 or 1 and
  // not as a bare flag.
  cli_option->type_size(1);
  cli_option->expected(1);
  return cli_option;
}

// A floating-point value that is NaN compares false with every bound, so
// every range check would let it through.
std::string RefuseNan(std::string& value) {
  // An empty string means the value passes. Text that is not a number gives 0 from strtod and
  // passes here too; the conversion rejects it.
  return std::isnan(std::strtod(value.c_str(), nullptr)) ? "NaN is not a valid value" : "";
}

// "<expression> does not hold (<values>)" for the option check that failed
// last on this thread.
std::string FailedCheckText() {
  // The next check that fails overwrites this record, so the text has to be built before another
  // check runs.
  const FailedOptionCheck& failed = LastFailedOptionCheck();
  // For the expression "max_error > 0" with the values "0 vs. 0" the text is "max_error > 0 does
  // not hold (0 vs. 0)".
  std::string text = failed.expression + " does not hold";
  if (!failed.values.empty()) text += " (" + failed.values + ")";
  return text;
}

// Uses the stream's default format of six significant digits, so 0.000001 shows as 1e-06. This is
// text for help and messages; the variable keeps its full precision.
template <typename T>
std::string DefaultText(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

}  // namespace

// The order matters: the records must exist before ResetOptions assigns to them, and the CLI app
// and the cleared flags must be in place before the first options are added.
OptionManager::OptionManager() {
  database_path = std::make_shared<std::filesystem::path>();
  image_path = std::make_shared<std::filesystem::path>();
  image_reader = std::make_shared<ImageReaderOptions>();
  sift_extraction = std::make_shared<SiftExtractionOptions>();
  sift_matching = std::make_shared<SiftMatchingOptions>();
  two_view_geometry = std::make_shared<TwoViewGeometryOptions>();
  exhaustive_matching = std::make_shared<ExhaustiveMatchingOptions>();
  sequential_matching = std::make_shared<SequentialMatchingOptions>();
  vocab_tree_matching = std::make_shared<VocabTreeMatchingOptions>();
  spatial_matching = std::make_shared<SpatialMatchingOptions>();
  transitive_matching = std::make_shared<TransitiveMatchingOptions>();
  image_pairs_matching = std::make_shared<ImagePairsMatchingOptions>();
  bundle_adjustment = std::make_shared<BundleAdjustmentOptions>();
  stereo_fusion = std::make_shared<mvs::StereoFusionOptions>();
  patch_match_stereo = std::make_shared<mvs::PatchMatchOptions>();
  mesh_simplification = std::make_shared<mvs::MeshSimplificationOptions>();
  delaunay_meshing = std::make_shared<mvs::DelaunayMeshingOptions>();
  mesh_texture_mapping = std::make_shared<mvs::MeshTextureMappingOptions>();

  // Every log line, the progress lines included, goes to standard error
  // unless "log_to_stderr" 0 is given.
  FLAGS_logtostderr = true;

  // Writes through the pointers created above, so it cannot run earlier.
  ResetOptions();

  // Options are registered on this object, so it has to exist before the Add calls at the end of
  // the constructor.
  app = std::make_shared<CLI::App>("SFMKIT", "");

  // These flags make the Add methods repeatable. CLI11 throws when a name is registered twice, and
  // the flags also tell Check which paths the command uses.
  added_log_options_ = false;
  added_random_options_ = false;
  added_database_options_ = false;
  added_image_options_ = false;
  added_extraction_options_ = false;
  added_match_options_ = false;
  added_exhaustive_match_options_ = false;
  added_sequential_match_options_ = false;
  added_vocab_tree_match_options_ = false;
  added_spatial_match_options_ = false;
  added_transitive_match_options_ = false;
  added_ba_options_ = false;
  added_stereo_fusion_options_ = false;
  added_patch_match_stereo_options_ = false;
  added_mesh_simplification_options_ = false;
  added_delaunay_meshing_options_ = false;
  added_mesh_texture_mapping_options_ = false;

  // Registered for every manager, so the seed and the log target can be set whatever groups a
  // command adds.
  AddRandomOptions();
  AddLogOptions();
}

void OptionManager::AddDefaultOption(const std::string& name, std::string* option,
                                     const std::string& help_text) {
  // The default shown in the help is the value at registration. A command that wants another
  // default must change the field before adding the option.
  AddOption(app.get(), name, option, help_text, "TEXT")->default_str(*option);
}

void OptionManager::AddDefaultOption(const std::string& name, std::filesystem::path* option,
                                     const std::string& help_text) {
  CLI::Option* cli_option = AddOption(app.get(), name, option, help_text, "TEXT");
  // An empty path shows no default in the help, instead of an empty pair of brackets or quotes.
  if (!option->empty()) cli_option->default_str(option->string());
}

void OptionManager::AddDefaultOption(const std::string& name, int32_t* option,
                                     const std::string& help_text) {
  AddOption(app.get(), name, option, help_text, "INT")->default_str(DefaultText(*option));
}

void OptionManager::AddDefaultOption(const std::string& name, uint64_t* option,
                                     const std::string& help_text) {
  // The conversion would wrap a negative value around; refuse it instead.
  CLI::Validator non_negative(
      [](std::string& value) -> std::string {
        // A minus sign anywhere in the text is refused. Without this, "-1" could end up as
        // 18446744073709551615, the largest 64-bit value.
        return value.find('-') == std::string::npos ? "" : "a negative value for UINT: " + value;
      },
      "");
  // The check is attached to the option and judges the text, before the number is stored in the
  // variable.
  AddOption(app.get(), name, option, help_text, "UINT")
      ->check(non_negative)
      ->default_str(DefaultText(*option));
}

void OptionManager::AddDefaultOption(const std::string& name, double* option,
                                     const std::string& help_text) {
  // The label "FLOAT" is more than help text: Parse recognises floating-point options by it and
  // attaches the NaN check to them.
  AddOption(app.get(), name, option, help_text, "FLOAT")->default_str(DefaultText(*option));
}

void OptionManager::AddDefaultOption(const std::string& name, bool* option,
                                     const std::string& help_text) {
  // Shown as 1 or 0, the same form a user can type.
  AddOption(app.get(), name, option, help_text, "BOOLEAN")->default_str(*option ? "1" : "0");
}

void OptionManager::AddRequiredOption(const std::string& name, std::filesystem::path* option,
                                      const std::string& help_text) {
  // Parsing fails when the option is absent, so no default is shown.
  AddOption(app.get(), name, option, help_text, "TEXT")->required();
}

void OptionManager::AddRequiredOption(const std::string& name, int32_t* option,
                                      const std::string& help_text) {
  AddOption(app.get(), name, option, help_text, "INT")->required();
}

// Adds a lower bound to an option that is already registered; CLI11 throws if the name is unknown.
// The bound is inclusive, so a minimum of 1 accepts 1 and answers 0 with "must be at least 1,
// found 0".
void OptionManager::AddMinimumCheck(const std::string& name, const double minimum) {
  CLI::Option* option = app->get_option("--" + name);
  option->check(CLI::Validator(
      [minimum](std::string& value) -> std::string {
        // Text that is no number counts as 0 here and may pass a minimum of 0, but its conversion
        // fails all the same. NaN fails the comparison and is refused.
        const double number = std::strtod(value.c_str(), nullptr);
        return number >= minimum ? ""
                                 : "must be at least " + DefaultText(minimum) + ", found " + value;
      },
      ""));
}

// Binds the options to a record owned by the caller, which must outlive Parse. There is no added
// flag here, so a second call on one manager would register the names twice and throw.
// ResetOptions and Check do not touch this record. Since the names are "dtm_" plus the field name,
// that prefix lets CheckGroup name the option at fault.
void OptionManager::AddDtmOptions(ClothGroundFilterOptions* options) {
  AddDefaultOption("dtm_cloth_resolution", &options->cloth_resolution);
  AddDefaultOption("dtm_rigidness", &options->rigidness);
  AddDefaultOption("dtm_time_step", &options->time_step);
  AddDefaultOption("dtm_class_threshold", &options->class_threshold);
  AddDefaultOption("dtm_max_iterations", &options->max_iterations);
  AddDefaultOption("dtm_slope_smooth", &options->slope_smooth);
}

void OptionManager::AddLogOptions() {
  if (added_log_options_) return;
  added_log_options_ = true;
  // The target is the logging library's own flag, so the value applies as soon as it is parsed.
  // ResetOptions does not set it back.
  AddDefaultOption("log_to_stderr", &FLAGS_logtostderr);
}

void OptionManager::AddRandomOptions() {
  if (added_random_options_) return;
  added_random_options_ = true;
  // The target is the global default seed itself and not a field of a record. Parsing changes it
  // for the whole process, and ResetOptions leaves it alone.
  AddDefaultOption("random_seed", &kDefaultRandomSeed);
}

// Makes the path mandatory on the command line, and through the flag also makes Check validate it.
void OptionManager::AddDatabaseOptions() {
  if (added_database_options_) return;
  added_database_options_ = true;
  AddRequiredOption("database_path", database_path.get());
}

// Like the database path, the image folder is mandatory once added, and Check looks at it just in
// that case.
void OptionManager::AddImageOptions() {
  if (added_image_options_) return;
  added_image_options_ = true;
  AddRequiredOption("image_path", image_path.get());
}

// Registers fields of two records, the image reader's and the SIFT extraction's. The part after
// the dot equals the field name, which ReportInvalidOption needs to turn a failed check into an
// option name.
void OptionManager::AddExtractionOptions() {
  if (added_extraction_options_) return;
  added_extraction_options_ = true;

  // The default is whatever the path holds now; if it is empty, the help shows none.
  AddDefaultOption("ImageReader.mask_path", &image_reader->mask_path);
  AddDefaultOption("ImageReader.default_focal_length_factor",
                   &image_reader->default_focal_length_factor);
  AddDefaultOption("ImageReader.camera_mask_path", &image_reader->camera_mask_path);

  AddDefaultOption("SiftExtraction.num_threads", &sift_extraction->num_threads);
  AddDefaultOption("SiftExtraction.use_multi_gpu", &sift_extraction->use_multi_gpu);
  AddDefaultOption("SiftExtraction.max_image_size", &sift_extraction->max_image_size);
  AddDefaultOption("SiftExtraction.max_num_features", &sift_extraction->max_num_features);
  AddDefaultOption("SiftExtraction.octave_resolution", &sift_extraction->octave_resolution);
  AddDefaultOption("SiftExtraction.peak_threshold", &sift_extraction->peak_threshold);
  AddDefaultOption("SiftExtraction.edge_threshold", &sift_extraction->edge_threshold);
  AddDefaultOption("SiftExtraction.sphere_max_latitude_deg",
                   &sift_extraction->sphere_max_latitude_deg);
  AddDefaultOption("SiftExtraction.max_num_orientations",
                   &sift_extraction->max_num_orientations);
  AddDefaultOption("SiftExtraction.domain_size_pooling",
                   &sift_extraction->domain_size_pooling);
}

// The shared base of the matching commands: descriptor matching plus the geometric verification of
// image pairs. The methods for the single matching modes call it themselves.
void OptionManager::AddMatchingOptions() {
  if (added_match_options_) return;
  added_match_options_ = true;

  AddDefaultOption("SiftMatching.num_threads", &sift_matching->num_threads);
  AddDefaultOption("SiftMatching.use_multi_gpu", &sift_matching->use_multi_gpu);
  AddDefaultOption("SiftMatching.max_ratio", &sift_matching->max_ratio);
  AddDefaultOption("SiftMatching.max_distance", &sift_matching->max_distance);
  AddDefaultOption("SiftMatching.cross_check", &sift_matching->cross_check);
  AddDefaultOption("SiftMatching.guided_matching", &sift_matching->guided_matching);
  AddDefaultOption("SiftMatching.max_num_matches", &sift_matching->max_num_matches);

  // A reference into the shared record, so the addresses registered below stay valid after this
  // method returns.
  TwoViewGeometryOptions& o = *two_view_geometry;
  AddDefaultOption("TwoViewGeometry.min_num_inliers", &o.min_num_inliers);
  AddDefaultOption("TwoViewGeometry.multiple_models", &o.multiple_models);
  AddDefaultOption("TwoViewGeometry.max_error_lo_ransac", &o.max_error_lo_ransac);
  AddDefaultOption("TwoViewGeometry.sphere_camera_max_rotation_only_inlier_ratio",
                   &o.sphere_camera_max_rotation_only_inlier_ratio);
  AddDefaultOption("TwoViewGeometry.compute_relative_pose", &o.compute_relative_pose);
  // The fields of the nested RANSAC record are offered without "ransac_options" in the name. The
  // last word still equals the field name, so a failed check on it can be traced to the option.
  AddDefaultOption("TwoViewGeometry.max_error", &o.ransac_options.max_error);
  AddDefaultOption("TwoViewGeometry.confidence", &o.ransac_options.confidence);
  AddDefaultOption("TwoViewGeometry.max_num_trials", &o.ransac_options.max_num_trials);
  AddDefaultOption("TwoViewGeometry.min_inlier_ratio", &o.ransac_options.min_inlier_ratio);
}

// The shared options are added before the flag is tested. That is harmless on repeated calls,
// because AddMatchingOptions has a flag of its own, and it lets one command combine several
// matching modes.
void OptionManager::AddExhaustiveMatchingOptions() {
  AddMatchingOptions();
  if (added_exhaustive_match_options_) return;
  added_exhaustive_match_options_ = true;
  AddDefaultOption("ExhaustiveMatching.block_size", &exhaustive_matching->block_size);
}

// Includes the settings of loop detection, which carry their own prefix within the names. They are
// registered whether or not loop detection is switched on.
void OptionManager::AddSequentialMatchingOptions() {
  AddMatchingOptions();
  if (added_sequential_match_options_) return;
  added_sequential_match_options_ = true;
  SequentialMatchingOptions& o = *sequential_matching;
  AddDefaultOption("SequentialMatching.overlap", &o.overlap);
  AddDefaultOption("SequentialMatching.quadratic_overlap", &o.quadratic_overlap);
  AddDefaultOption("SequentialMatching.expand_rig_images", &o.expand_rig_images);
  AddDefaultOption("SequentialMatching.loop_detection", &o.loop_detection);
  AddDefaultOption("SequentialMatching.loop_detection_period", &o.loop_detection_period);
  AddDefaultOption("SequentialMatching.loop_detection_num_images",
                   &o.loop_detection_num_images);
  AddDefaultOption("SequentialMatching.loop_detection_num_nearest_neighbors",
                   &o.loop_detection_num_nearest_neighbors);
  AddDefaultOption("SequentialMatching.loop_detection_num_checks",
                   &o.loop_detection_num_checks);
  AddDefaultOption("SequentialMatching.loop_detection_num_images_after_verification",
                   &o.loop_detection_num_images_after_verification);
  AddDefaultOption("SequentialMatching.loop_detection_max_num_features",
                   &o.loop_detection_max_num_features);
  AddDefaultOption("SequentialMatching.vocab_tree_path", &o.vocab_tree_path);
  // The same field name occurs in other groups, such as VocabTreeMatching; the prefix keeps the
  // options apart, as CLI11 needs distinct names.
  AddDefaultOption("SequentialMatching.num_threads", &o.num_threads);
}

// Several of these settings have counterparts among the loop detection options, but they live in a
// separate record: setting one does not change the other.
void OptionManager::AddVocabTreeMatchingOptions() {
  AddMatchingOptions();
  if (added_vocab_tree_match_options_) return;
  added_vocab_tree_match_options_ = true;
  VocabTreeMatchingOptions& o = *vocab_tree_matching;
  AddDefaultOption("VocabTreeMatching.num_images", &o.num_images);
  AddDefaultOption("VocabTreeMatching.num_nearest_neighbors", &o.num_nearest_neighbors);
  AddDefaultOption("VocabTreeMatching.num_checks", &o.num_checks);
  AddDefaultOption("VocabTreeMatching.num_images_after_verification",
                   &o.num_images_after_verification);
  AddDefaultOption("VocabTreeMatching.max_num_features", &o.max_num_features);
  AddDefaultOption("VocabTreeMatching.vocab_tree_path", &o.vocab_tree_path);
  // The path is stored as given; nothing here opens the file or checks that it exists.
  AddDefaultOption("VocabTreeMatching.match_list_path", &o.match_list_path);
  AddDefaultOption("VocabTreeMatching.num_threads", &o.num_threads);
}

// The values are bound without range checks here; those run in Check after parsing, together with
// the other matching records.
void OptionManager::AddSpatialMatchingOptions() {
  AddMatchingOptions();
  if (added_spatial_match_options_) return;
  added_spatial_match_options_ = true;
  SpatialMatchingOptions& o = *spatial_matching;
  AddDefaultOption("SpatialMatching.ignore_z", &o.ignore_z);
  AddDefaultOption("SpatialMatching.max_num_neighbors", &o.max_num_neighbors);
  AddDefaultOption("SpatialMatching.num_candidates", &o.num_candidates);
  AddDefaultOption("SpatialMatching.min_num_neighbors_per_sector",
                   &o.min_num_neighbors_per_sector);
  AddDefaultOption("SpatialMatching.reach_factor", &o.reach_factor);
  AddDefaultOption("SpatialMatching.max_distance", &o.max_distance);
}

// Brings in the shared matching options as well, so a command needs this one call for its full
// set.
void OptionManager::AddTransitiveMatchingOptions() {
  AddMatchingOptions();
  if (added_transitive_match_options_) return;
  added_transitive_match_options_ = true;
  AddDefaultOption("TransitiveMatching.batch_size", &transitive_matching->batch_size);
  AddDefaultOption("TransitiveMatching.num_iterations", &transitive_matching->num_iterations);
}

// Stands apart from the matching groups and adds none of their options.
void OptionManager::AddBundleAdjustmentOptions() {
  if (added_ba_options_) return;
  added_ba_options_ = true;
  BundleAdjustmentOptions& o = *bundle_adjustment;
  // The solver's own settings sit in a nested record and are offered flat, like the RANSAC fields.
  // ReportInvalidOption copes with this because it tries the words of an expression one after
  // another.
  AddDefaultOption("BundleAdjustment.max_num_iterations", &o.solver_options.max_num_iterations);
  AddDefaultOption("BundleAdjustment.max_linear_solver_iterations",
                   &o.solver_options.max_linear_solver_iterations);
  AddDefaultOption("BundleAdjustment.function_tolerance", &o.solver_options.function_tolerance);
  AddDefaultOption("BundleAdjustment.gradient_tolerance", &o.solver_options.gradient_tolerance);
  AddDefaultOption("BundleAdjustment.parameter_tolerance", &o.solver_options.parameter_tolerance);
  AddDefaultOption("BundleAdjustment.refine_focal_length", &o.refine_focal_length);
  AddDefaultOption("BundleAdjustment.refine_principal_point", &o.refine_principal_point);
  AddDefaultOption("BundleAdjustment.refine_extra_params", &o.refine_extra_params);
  AddDefaultOption("BundleAdjustment.refine_rig_from_world", &o.refine_rig_from_world);
  AddDefaultOption("BundleAdjustment.refine_sensor_from_rig", &o.refine_sensor_from_rig);
  AddDefaultOption("BundleAdjustment.use_gpu", &o.use_gpu);
  AddDefaultOption("BundleAdjustment.gpu_index", &o.gpu_index);
  // This and the size limits below are plain numbers at this point; nothing in this method
  // compares them with each other.
  AddDefaultOption("BundleAdjustment.min_num_images_gpu_solver", &o.min_num_images_gpu_solver);
  AddDefaultOption("BundleAdjustment.min_num_residuals_for_cpu_multi_threading",
                   &o.min_num_residuals_for_cpu_multi_threading);
  AddDefaultOption("BundleAdjustment.max_num_images_direct_dense_cpu_solver",
                   &o.max_num_images_direct_dense_cpu_solver);
  AddDefaultOption("BundleAdjustment.max_num_images_direct_sparse_cpu_solver",
                   &o.max_num_images_direct_sparse_cpu_solver);
  AddDefaultOption("BundleAdjustment.max_num_images_direct_dense_gpu_solver",
                   &o.max_num_images_direct_dense_gpu_solver);
  AddDefaultOption("BundleAdjustment.max_num_images_direct_sparse_gpu_solver",
                   &o.max_num_images_direct_sparse_gpu_solver);
  AddDefaultOption("BundleAdjustment.use_block_solver", &o.use_block_solver);
}

// Check does not cover this record, so Parse does not validate its ranges. The result of a check
// made elsewhere can go through CheckGroup with the prefix "StereoFusion.", which then finds the
// names registered here.
void OptionManager::AddStereoFusionOptions() {
  if (added_stereo_fusion_options_) return;
  added_stereo_fusion_options_ = true;
  mvs::StereoFusionOptions& o = *stereo_fusion;
  AddDefaultOption("StereoFusion.mask_path", &o.mask_path);
  AddDefaultOption("StereoFusion.num_threads", &o.num_threads);
  AddDefaultOption("StereoFusion.max_image_size", &o.max_image_size);
  AddDefaultOption("StereoFusion.min_num_pixels", &o.min_num_pixels);
  AddDefaultOption("StereoFusion.max_num_pixels", &o.max_num_pixels);
  AddDefaultOption("StereoFusion.max_traversal_depth", &o.max_traversal_depth);
  AddDefaultOption("StereoFusion.max_reproj_error", &o.max_reproj_error);
  AddDefaultOption("StereoFusion.max_depth_error", &o.max_depth_error);
  AddDefaultOption("StereoFusion.max_normal_error", &o.max_normal_error);
  AddDefaultOption("StereoFusion.check_num_images", &o.check_num_images);
  AddDefaultOption("StereoFusion.cache_size", &o.cache_size);
  AddDefaultOption("StereoFusion.use_cache", &o.use_cache);
}

// As with stereo fusion, parsing refuses text that does not convert and NaN values, while range
// rules are not part of Check.
void OptionManager::AddDelaunayMeshingOptions() {
  if (added_delaunay_meshing_options_) return;
  added_delaunay_meshing_options_ = true;
  mvs::DelaunayMeshingOptions& o = *delaunay_meshing;
  AddDefaultOption("DelaunayMeshing.max_proj_dist", &o.max_proj_dist);
  AddDefaultOption("DelaunayMeshing.max_depth_dist", &o.max_depth_dist);
  AddDefaultOption("DelaunayMeshing.visibility_sigma", &o.visibility_sigma);
  AddDefaultOption("DelaunayMeshing.distance_sigma_factor", &o.distance_sigma_factor);
  AddDefaultOption("DelaunayMeshing.quality_regularization", &o.quality_regularization);
  AddDefaultOption("DelaunayMeshing.max_side_length_factor", &o.max_side_length_factor);
  AddDefaultOption("DelaunayMeshing.max_side_length_percentile", &o.max_side_length_percentile);
  AddDefaultOption("DelaunayMeshing.num_threads", &o.num_threads);
}

// The largest group. Option names repeat the field names exactly, so a failed check that mentions
// window_radius is reported as --PatchMatchStereo.window_radius. A field renamed without its
// option would fall back to the general message for the prefix.
void OptionManager::AddPatchMatchStereoOptions() {
  if (added_patch_match_stereo_options_) return;
  added_patch_match_stereo_options_ = true;
  mvs::PatchMatchOptions& o = *patch_match_stereo;
  AddDefaultOption("PatchMatchStereo.max_image_size", &o.max_image_size);
  AddDefaultOption("PatchMatchStereo.use_multi_gpu", &o.use_multi_gpu);
  // Both depth limits are registered independently, so giving one of them leaves the other at its
  // default.
  AddDefaultOption("PatchMatchStereo.depth_min", &o.depth_min);
  AddDefaultOption("PatchMatchStereo.depth_max", &o.depth_max);
  AddDefaultOption("PatchMatchStereo.window_radius", &o.window_radius);
  AddDefaultOption("PatchMatchStereo.window_step", &o.window_step);
  AddDefaultOption("PatchMatchStereo.sigma_spatial", &o.sigma_spatial);
  AddDefaultOption("PatchMatchStereo.sigma_color", &o.sigma_color);
  AddDefaultOption("PatchMatchStereo.ncc_sigma", &o.ncc_sigma);
  AddDefaultOption("PatchMatchStereo.min_triangulation_angle", &o.min_triangulation_angle);
  AddDefaultOption("PatchMatchStereo.incident_angle_sigma", &o.incident_angle_sigma);
  AddDefaultOption("PatchMatchStereo.scale_aware_sampling", &o.scale_aware_sampling);
  AddDefaultOption("PatchMatchStereo.scale_aware_sampling_ratio", &o.scale_aware_sampling_ratio);
  AddDefaultOption("PatchMatchStereo.num_iterations", &o.num_iterations);
  AddDefaultOption("PatchMatchStereo.num_iterations_geom", &o.num_iterations_geom);
  AddDefaultOption("PatchMatchStereo.num_geom_consistency_iters", &o.num_geom_consistency_iters);
  AddDefaultOption("PatchMatchStereo.cleanup_geom_consistency_iters",
                   &o.cleanup_geom_consistency_iters);
  AddDefaultOption("PatchMatchStereo.cleanup_photometric_maps", &o.cleanup_photometric_maps);
  AddDefaultOption("PatchMatchStereo.geom_consistency_regularizer",
                   &o.geom_consistency_regularizer);
  AddDefaultOption("PatchMatchStereo.geom_consistency_max_cost", &o.geom_consistency_max_cost);
  AddDefaultOption("PatchMatchStereo.filter", &o.filter);
  AddDefaultOption("PatchMatchStereo.filter_min_ncc", &o.filter_min_ncc);
  AddDefaultOption("PatchMatchStereo.filter_min_triangulation_angle",
                   &o.filter_min_triangulation_angle);
  AddDefaultOption("PatchMatchStereo.filter_min_num_consistent", &o.filter_min_num_consistent);
  AddDefaultOption("PatchMatchStereo.filter_geom_consistency_max_cost",
                   &o.filter_geom_consistency_max_cost);
  AddDefaultOption("PatchMatchStereo.cache_size", &o.cache_size);
  AddDefaultOption("PatchMatchStereo.pyramid_cache_size", &o.pyramid_cache_size);
  AddDefaultOption("PatchMatchStereo.allow_missing_files", &o.allow_missing_files);
  AddDefaultOption("PatchMatchStereo.write_consistency_graph", &o.write_consistency_graph);
  AddDefaultOption("PatchMatchStereo.num_threads", &o.num_threads);
  // From here on the names cover initialisation across resolutions, post-processing and
  // upsampling. They share the one prefix, so their field names must stay unique within the
  // record.
  AddDefaultOption("PatchMatchStereo.delaunay_init", &o.delaunay_init);
  AddDefaultOption("PatchMatchStereo.num_sub_resolution_levels", &o.num_sub_resolution_levels);
  AddDefaultOption("PatchMatchStereo.post_speckle_size", &o.post_speckle_size);
  AddDefaultOption("PatchMatchStereo.post_speckle_connectivity", &o.post_speckle_connectivity);
  AddDefaultOption("PatchMatchStereo.post_speckle_bridge", &o.post_speckle_bridge);
  AddDefaultOption("PatchMatchStereo.post_speckle_min_extent", &o.post_speckle_min_extent);
  AddDefaultOption("PatchMatchStereo.post_gap_size", &o.post_gap_size);
  AddDefaultOption("PatchMatchStereo.post_gap_edge_threshold", &o.post_gap_edge_threshold);
  AddDefaultOption("PatchMatchStereo.post_depth_diff_threshold", &o.post_depth_diff_threshold);
  AddDefaultOption("PatchMatchStereo.post_plane_fit_iterations", &o.post_plane_fit_iterations);
  AddDefaultOption("PatchMatchStereo.post_plane_fit_edge_threshold",
                   &o.post_plane_fit_edge_threshold);
  AddDefaultOption("PatchMatchStereo.post_coarse_fallback_min_consistent",
                   &o.post_coarse_fallback_min_consistent);
  AddDefaultOption("PatchMatchStereo.upsample_sigma_color", &o.upsample_sigma_color);
  AddDefaultOption("PatchMatchStereo.upsample_min_weight", &o.upsample_min_weight);
  AddDefaultOption("PatchMatchStereo.upsample_max_depth_ratio", &o.upsample_max_depth_ratio);
  AddDefaultOption("PatchMatchStereo.upsample_min_normal_coherence",
                   &o.upsample_min_normal_coherence);
  AddDefaultOption("PatchMatchStereo.subpixel_refine_photometric", &o.subpixel_refine_photometric);
  AddDefaultOption("PatchMatchStereo.subpixel_refine_geometric", &o.subpixel_refine_geometric);
  AddDefaultOption("PatchMatchStereo.subpixel_epsilon", &o.subpixel_epsilon);
  AddDefaultOption("PatchMatchStereo.use_confident_prior", &o.use_confident_prior);
  AddDefaultOption("PatchMatchStereo.confident_prior_level", &o.confident_prior_level);
  AddDefaultOption("PatchMatchStereo.confident_prior_max_cost", &o.confident_prior_max_cost);
  AddDefaultOption("PatchMatchStereo.confident_prior_grid", &o.confident_prior_grid);
  AddDefaultOption("PatchMatchStereo.use_upsample_reseed", &o.use_upsample_reseed);
  AddDefaultOption("PatchMatchStereo.upsample_reseed_tau", &o.upsample_reseed_tau);
  AddDefaultOption("PatchMatchStereo.upsample_reseed_bad", &o.upsample_reseed_bad);
  AddDefaultOption("PatchMatchStereo.use_detail_restore", &o.use_detail_restore);
}

// Registers its fields under one prefix and leaves their validation to whoever runs the
// simplification, since Check does not include this record.
void OptionManager::AddMeshSimplificationOptions() {
  if (added_mesh_simplification_options_) return;
  added_mesh_simplification_options_ = true;
  mvs::MeshSimplificationOptions& o = *mesh_simplification;
  AddDefaultOption("MeshSimplification.target_face_ratio", &o.target_face_ratio);
  AddDefaultOption("MeshSimplification.max_error", &o.max_error);
  AddDefaultOption("MeshSimplification.boundary_weight", &o.boundary_weight);
  AddDefaultOption("MeshSimplification.interpolate_colors", &o.interpolate_colors);
  AddDefaultOption("MeshSimplification.num_threads", &o.num_threads);
}

// The fallback thresholds have names of their own, so they can be set apart from the main ones.
// Check does not include this record either.
void OptionManager::AddMeshTextureMappingOptions() {
  if (added_mesh_texture_mapping_options_) return;
  added_mesh_texture_mapping_options_ = true;
  mvs::MeshTextureMappingOptions& o = *mesh_texture_mapping;
  AddDefaultOption("MeshTextureMapping.min_cos_normal_angle", &o.min_cos_normal_angle);
  AddDefaultOption("MeshTextureMapping.min_visible_vertices", &o.min_visible_vertices);
  AddDefaultOption("MeshTextureMapping.view_selection_smoothing_iterations",
                   &o.view_selection_smoothing_iterations);
  AddDefaultOption("MeshTextureMapping.atlas_patch_padding", &o.atlas_patch_padding);
  AddDefaultOption("MeshTextureMapping.inpaint_radius", &o.inpaint_radius);
  AddDefaultOption("MeshTextureMapping.apply_color_correction", &o.apply_color_correction);
  AddDefaultOption("MeshTextureMapping.color_correction_regularization",
                   &o.color_correction_regularization);
  AddDefaultOption("MeshTextureMapping.color_correction_smoothness",
                   &o.color_correction_smoothness);
  AddDefaultOption("MeshTextureMapping.num_threads", &o.num_threads);
  AddDefaultOption("MeshTextureMapping.texture_scale_factor", &o.texture_scale_factor);
  AddDefaultOption("MeshTextureMapping.enable_fallback_views", &o.enable_fallback_views);
  AddDefaultOption("MeshTextureMapping.fallback_min_cos_normal_angle",
                   &o.fallback_min_cos_normal_angle);
  AddDefaultOption("MeshTextureMapping.fallback_min_visible_vertices",
                   &o.fallback_min_visible_vertices);
  AddDefaultOption("MeshTextureMapping.occlusion_interior_samples",
                   &o.occlusion_interior_samples);
  AddDefaultOption("MeshTextureMapping.log_diagnostics", &o.log_diagnostics);
}

// Assigns new values into the existing records instead of replacing the pointers. Registered
// options hold the addresses of these fields, and a new record would leave them writing to the old
// one. The added flags and the registered options stay, as do default texts already taken for the
// help.
void OptionManager::ResetOptions() {
  *database_path = std::filesystem::path();
  *image_path = std::filesystem::path();
  *image_reader = ImageReaderOptions();
  *sift_extraction = SiftExtractionOptions();
  *sift_matching = SiftMatchingOptions();
  *two_view_geometry = TwoViewGeometryOptions();
  *exhaustive_matching = ExhaustiveMatchingOptions();
  *sequential_matching = SequentialMatchingOptions();
  *vocab_tree_matching = VocabTreeMatchingOptions();
  *spatial_matching = SpatialMatchingOptions();
  *transitive_matching = TransitiveMatchingOptions();
  *image_pairs_matching = ImagePairsMatchingOptions();
  *bundle_adjustment = BundleAdjustmentOptions();
  *stereo_fusion = mvs::StereoFusionOptions();
  *patch_match_stereo = mvs::PatchMatchOptions();
  *mesh_simplification = mvs::MeshSimplificationOptions();
  *delaunay_meshing = mvs::DelaunayMeshingOptions();
  *mesh_texture_mapping = mvs::MeshTextureMappingOptions();
}

// Validates the paths in use and then the records, and stops at the first failure, so one run
// reports one problem.
bool OptionManager::Check() {
  // The paths are tested just when their options were added. A command without --image_path leaves
  // it empty, and requiring a folder there would make it fail for nothing.
  if (added_database_options_ && !CheckDatabasePath()) {
    LOG(ERROR) << "Invalid value for --database_path: " << FailedCheckText();
    return false;
  }
  if (added_image_options_ && !CheckImagePath()) {
    LOG(ERROR) << "Invalid value for --image_path: " << FailedCheckText();
    return false;
  }
  // A record that fails names the option its failed check concerns.
  const auto passes = [this](bool passed, const char* prefix) {
    // Must run straight after the failed check, because the report reads the last failure recorded
    // on this thread.
    if (!passed) ReportInvalidOption(prefix);
    return passed;
  };
  // The chain evaluates from left to right and ends at the first false, so no later check can
  // replace the recorded failure. Records whose options were not added are checked too; a failure
  // there finds no option name and is reported by prefix.
  return passes(image_reader->Check(), "ImageReader.") &&
         passes(sift_extraction->Check(), "SiftExtraction.") &&
         passes(sift_matching->Check(), "SiftMatching.") &&
         passes(two_view_geometry->Check(), "TwoViewGeometry.") &&
         passes(exhaustive_matching->Check(), "ExhaustiveMatching.") &&
         passes(sequential_matching->Check(), "SequentialMatching.") &&
         passes(vocab_tree_matching->Check(), "VocabTreeMatching.") &&
         passes(spatial_matching->Check(), "SpatialMatching.") &&
         passes(transitive_matching->Check(), "TransitiveMatching.") &&
         passes(image_pairs_matching->Check(), "ImagePairsMatching.") &&
         passes(bundle_adjustment->Check(), "BundleAdjustment.");
}

// Gives records outside Check the same reporting. The caller runs the record's check and passes
// the result directly, with no other check in between, or the report would describe the wrong
// failure. The closing message is the one Parse logs.
bool OptionManager::CheckGroup(const bool passed, const std::string& prefix) const {
  if (passed) return true;
  ReportInvalidOption(prefix);
  LOG(ERROR) << "Invalid options provided.";
  return false;
}

bool OptionManager::CheckDatabasePath() const {
  // The path may name a file that does not exist yet; a folder in its place is what is refused.
  CHECK_OPTION(!ExistsDir(*database_path));
  const std::filesystem::path database_parent_path = database_path->parent_path();
  // A bare name such as "database.db" has an empty parent and means the current folder, so it
  // passes. For "out/database.db" the folder "out" must exist already.
  CHECK_OPTION(database_parent_path.empty() || ExistsDir(database_parent_path));
  return true;
}

bool OptionManager::CheckImagePath() const {
  // Fails for an empty path and for a path to a file, since a folder is required.
  CHECK_OPTION(ExistsDir(*image_path));
  return true;
}

// Turns the last failed check into a message about a command-line option. The prefix is put in
// front of each word of the expression in turn, and the first result that is a registered option
// is reported.
void OptionManager::ReportInvalidOption(const std::string& prefix) const {
  const FailedOptionCheck& failed = LastFailedOptionCheck();
  const std::string message = FailedCheckText();
  // The first word of the expression that, after the prefix, is an option of
  // this manager names the option: "max_error" in
  // "ransac_options.max_error > 0" of "TwoViewGeometry.".
  const std::string& text = failed.expression;
  // In "ransac_options.max_error > 0" the first word spans positions 0 to 14 and matches nothing;
  // the dot is skipped, and the word from 15 to 24 gives --TwoViewGeometry.max_error. The step is
  // left to the body, which advances by a character or a whole word.
  for (size_t begin = 0; begin < text.size();) {
    // A word starts with a letter or underscore, so digits and operators are stepped over. The
    // cast is needed because isalpha is undefined for negative char values.
    if (!std::isalpha(static_cast<unsigned char>(text[begin])) && text[begin] != '_') {
      ++begin;
      continue;
    }
    size_t end = begin;
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
      ++end;
    }
    const std::string name = "--" + prefix + text.substr(begin, end - begin);
    // The lookup variant that returns null is used, because most words of an expression are not
    // options and that is no error.
    if (app->get_option_no_throw(name) != nullptr) {
      LOG(ERROR) << "Invalid value for " << name << ": " << message;
      return;
    }
    // A word has at least one character, so `end` lies beyond `begin` and the loop moves forward.
    begin = end;
  }
  // Reached when no word matched, for example if the option was not registered. The prefix
  // "SiftMatching." gives "Invalid SiftMatching.* options: ", and an empty one gives "Invalid
  // options: ".
  LOG(ERROR) << "Invalid " << (prefix.empty() ? "options" : prefix + "* options") << ": "
             << message;
}

// Call it after the last Add call: options added later would miss the NaN check, and their
// arguments would be unknown. Returns false after logging the reason, but ends the process when
// help is asked for.
bool OptionManager::Parse(const int argc, char** argv) {
  // Every floating-point option, whoever registered it, refuses NaN.
  for (CLI::Option* option : app->get_options()) {
    // A prefix test is used because CLI11 appends the descriptions of attached checks to the type
    // name. The validators here have empty descriptions, which also keeps the help text short.
    if (option->get_type_name().starts_with("FLOAT")) {
      option->check(CLI::Validator(RefuseNan, ""));
    }
  }
  try {
    // Converted values go straight into the bound variables. After a fault, options handled
    // earlier may already hold their new values, so the records should not be used then.
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CLI11 signals a help request by an exception, and its handler has to stand before the one
    // for std::exception, which would treat it as a fault. The version goes to the log, while the
    // help text goes to standard output.
    LOG(INFO) << FormatString("%s (%s)", GetVersionInfo().c_str(), GetBuildInfo().c_str());
    std::cout << app->help() << std::flush;
    std::exit(EXIT_SUCCESS);
  } catch (const CLI::CallForAllHelp&) {
    LOG(INFO) << FormatString("%s (%s)", GetVersionInfo().c_str(), GetBuildInfo().c_str());
    // Differs from plain help in that subcommands are expanded as well.
    std::cout << app->help("", CLI::AppFormatMode::All) << std::flush;
    std::exit(EXIT_SUCCESS);
  } catch (const std::exception& error) {
    // Covers unknown options, missing required ones, failed conversions and refused values; the
    // text from CLI11 says which.
    LOG(ERROR) << "Failed to parse options - " << error.what() << ".";
    return false;
  } catch (...) {
    // Catches what does not derive from std::exception, so the caller sees a false result here
    // too.
    LOG(ERROR) << "Failed to parse options for unknown reason.";
    return false;
  }

  // Runs after parsing because the rules apply to the final values, defaults included. The
  // specific reason has been logged by then, and this line closes the report.
  if (!Check()) {
    LOG(ERROR) << "Invalid options provided.";
    return false;
  }
  return true;
}

}  // namespace sfmkit
