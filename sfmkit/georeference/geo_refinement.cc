#include "sfmkit/georeference/geo_refinement.h"

#include "sfmkit/util/logging.h"

namespace sfmkit {

bool GeoRefinementOptions::Check() const {
  if (sphere_camera_ba_noise_model != "pixel" && sphere_camera_ba_noise_model != "angular") {
    LOG(ERROR) << "Invalid option value: sphere_camera_ba_noise_model must be \"pixel\" or "
                  "\"angular\", but is \""
               << sphere_camera_ba_noise_model << "\"";
    return false;
  }
  CHECK_OPTION_GT(min_num_matches, 0);
  CHECK_OPTION_GT(max_refinements, 0);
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
  options.loss_function_type = BundleAdjustmentOptions::LossFunctionType::TRIVIAL;
  options.refine_focal_length = false;
  options.refine_principal_point = false;
  options.refine_extra_params = false;
  options.refine_sensor_from_rig = ba_refine_sensor_from_rig;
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
  solver.gradient_tolerance = 1.0;
  solver.parameter_tolerance = 0.0;
  solver.max_linear_solver_iterations = 100;
  solver.logging_type = ceres::SILENT;
  solver.minimizer_progress_to_stdout = false;
  return options;
}

bool ShouldStopGeoRefinement(const GeoRefinementOptions& options, const GeoRoundResult& round,
                             double changed) {
  if (options.max_refinement_change > changed) return true;
  if (!round.success || round.final_error_px >= options.stop_absolute_error_floor_px) {
    return false;
  }
  return round.initial_error_px <= 0 ||
         (round.initial_error_px - round.final_error_px) / round.initial_error_px <
             options.stop_min_improvement_frac;
}

void AddGeoRefinementOptions(OptionManager& manager, GeoRefinementOptions* options) {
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
  add("prior_default_sigma_m", &options->default_sigma_m);
  add("prior_min_sigma_m", &options->min_sigma_m);
  add("intrinsics_pp_sigma_px", &options->intrinsics_pp_sigma_px);
  add("min_focal_length_ratio", &tri.min_focal_length_ratio);
  add("max_focal_length_ratio", &tri.max_focal_length_ratio);
  add("max_extra_param", &tri.max_extra_param);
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
