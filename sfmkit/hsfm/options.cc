/*
 * Validates and completes the option record of the hierarchical mapper and derives the bundle
 * adjustment settings from it. Check works in a fixed order: range rules on the raw values, the
 * thread split, the checks of the nested sets, and last the copying of shared values between sets.
 * The two builders read fields that Check fills in, above all num_threads_per_worker, so they are
 * meant to be called on a checked record.
 */
#include "sfmkit/hsfm/options.h"

#include <algorithm>
#include <thread>

#include "sfmkit/util/logging.h"

namespace sfmkit {

HsfmThreadSplit SplitHsfmThreads(int max_num_threads, int num_workers, int hardware_threads) {
  // The outer max matters because hardware_concurrency() may return 0 when the count is unknown.
  const int budget = std::max(1, max_num_threads >= 1 ? max_num_threads : hardware_threads);
  int workers = num_workers >= 1 ? num_workers : std::max(1, std::min(budget, 8));
  // An explicit worker count is capped too: 32 workers on a budget of 16 become 16. Workers are at
  // least 1 here, so the division below is defined.
  workers = std::min(workers, budget);
  // Integer division can leave threads idle: a budget of 10 with 4 workers gives 2 threads each
  // and uses 8.
  return {workers, std::max(1, budget / workers)};
}

bool HsfmOptions::Check() {
  CHECK_OPTION_GT(min_num_matches, 0);
  CHECK_OPTION_GE(num_workers, -1);
  // Together with the rule above, this admits -1 or a positive count. Both must run before the
  // split, which overwrites num_workers.
  CHECK_OPTION_NE(num_workers, 0);
  CHECK_OPTION_GE(max_num_threads, -1);
  CHECK_OPTION_NE(max_num_threads, 0);
  CHECK_OPTION_GT(ba_local_max_refinements, 0);
  CHECK_OPTION_GE(ba_local_max_refinement_change, 0.0);
  CHECK_OPTION_GT(ba_local_max_num_iterations, 0);
  CHECK_OPTION_GT(ba_global_max_refinements, 0);
  CHECK_OPTION_GT(ba_global_max_num_iterations, 0);
  CHECK_OPTION_GT(pilot_num_frames, 1);

  // The split comes before the set checks so that mapper.Check() already sees its final
  // num_threads.
  const HsfmThreadSplit split = SplitHsfmThreads(
      max_num_threads, num_workers, static_cast<int>(std::thread::hardware_concurrency()));
  num_workers = split.num_workers;
  num_threads_per_worker = split.num_threads_per_worker;
  mapper.num_threads = split.num_threads_per_worker;

  CHECK_OPTION(graph.Check());
  CHECK_OPTION(partition.Check());
  CHECK_OPTION(mapper.Check());
  CHECK_OPTION(triangulation.Check());
  CHECK_OPTION(merge.Check());
  CHECK_OPTION(root.Check());
  CHECK_OPTION(cluster_gates.Check());
  CHECK_OPTION(geo.Check());

  // The copies follow the checks, so the values have passed the rules of mapper and geo. Whatever
  // a caller put into the receiving fields is overwritten.
  triangulation.min_focal_length_ratio = mapper.min_focal_length_ratio;
  triangulation.max_focal_length_ratio = mapper.max_focal_length_ratio;
  triangulation.max_extra_param = mapper.max_extra_param;
  triangulation.use_spherical_triangulation = mapper.use_spherical_geometry;
  mapper.use_position_priors = true;
  mapper.use_robust_loss_on_prior_position = geo.use_robust_loss_on_prior_position;
  mapper.prior_position_loss_scale = geo.prior_position_loss_scale;
  mapper.prior_position_weight_K = geo.prior_position_weight_K;

  // A missing prerequisite is repaired with a warning and does not make Check fail.
  if (run_calibration_layer && !run_two_view_calibration) {
    LOG(WARNING) << "dorvik: the calibration layer needs the two-view stage for the C0 focal "
                    "anchor; enabling it";
    run_two_view_calibration = true;
  }
  return true;
}

namespace {

// The settings both kinds of stage adjustment share.
BundleAdjustmentOptions MakeStageBundleAdjustmentOptions(const HsfmOptions& options,
                                                         int max_num_iterations,
                                                         double gradient_tolerance) {
  BundleAdjustmentOptions ba_options;
  ba_options.solver_options.max_num_iterations = max_num_iterations;
  // With zero function and parameter tolerances, a solve normally ends by the gradient tolerance
  // or the iteration limit.
  ba_options.solver_options.function_tolerance = 0.0;
  ba_options.solver_options.gradient_tolerance = gradient_tolerance;
  ba_options.solver_options.parameter_tolerance = 0.0;
  ba_options.solver_options.max_linear_solver_iterations = 100;
  ba_options.solver_options.num_threads = options.num_threads_per_worker;
  ba_options.refine_focal_length = false;
  ba_options.refine_principal_point = false;
  ba_options.refine_extra_params = false;
  ba_options.refine_sensor_from_rig = options.ba_refine_sensor_from_rig;
  ba_options.print_summary = false;
  ba_options.use_gpu = options.ba_use_gpu;
  ba_options.gpu_index = options.ba_gpu_index;
  ba_options.min_num_residuals_for_cpu_multi_threading =
      options.ba_min_num_residuals_for_cpu_multi_threading;
  ba_options.use_block_solver = options.ba_use_block_solver;
  ba_options.sphere_camera_noise_model = options.mapper.sphere_weighting_mode;
  return ba_options;
}

}  // namespace

BundleAdjustmentOptions HsfmOptions::MakeLocalBundleAdjustmentOptions() const {
  BundleAdjustmentOptions ba_options =
      MakeStageBundleAdjustmentOptions(*this, ba_local_max_num_iterations, 10.0);
  // Beyond its scale the soft-L1 loss grows about linearly, which limits the pull of outliers. The
  // trivial loss of the global adjustment keeps plain squares.
  ba_options.loss_function_type = BundleAdjustmentOptions::LossFunctionType::SOFT_L_ONE;
  ba_options.loss_function_scale = 1.0;
  return ba_options;
}

BundleAdjustmentOptions HsfmOptions::MakeBundleAdjustmentOptions() const {
  BundleAdjustmentOptions ba_options =
      MakeStageBundleAdjustmentOptions(*this, ba_global_max_num_iterations, 1.0);
  ba_options.loss_function_type = BundleAdjustmentOptions::LossFunctionType::TRIVIAL;
  return ba_options;
}

}  // namespace sfmkit
