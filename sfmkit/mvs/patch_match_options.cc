/*
 * Prints the settings record to the log and validates it. Both methods are const and work on the
 * record's own fields, so neither repairs nor normalises a value. Printing goes through a local
 * macro that turns a field name into its label, while validation is a chain of rules that stops at
 * the first one broken. The texts of both, labels as well as rule expressions, end up in the log,
 * so respelling a field or a condition changes the output.
 */
#include "sfmkit/mvs/patch_match_options.h"

#include <glog/logging.h>

#include "sfmkit/util/logging.h"

namespace sfmkit::mvs {

// The # operator turns the argument into a string literal, which the compiler joins with ": ", so
// num_iterations gives "num_iterations: 5" by default. The bare name after << then resolves to the
// member, so the macro works only inside a method of the record.
#define PRINT_PATCH_MATCH_OPTION(name) LOG(INFO) << #name ": " << name

// The order here is the order of the log lines. Only part of the record is listed: cache_size,
// use_multi_gpu and post_speckle_connectivity, for example, are validated or carried but not
// printed.
void PatchMatchOptions::Print() const {
  PRINT_PATCH_MATCH_OPTION(max_image_size);
  PRINT_PATCH_MATCH_OPTION(gpu_index);
  PRINT_PATCH_MATCH_OPTION(depth_min);
  PRINT_PATCH_MATCH_OPTION(depth_max);
  PRINT_PATCH_MATCH_OPTION(window_radius);
  PRINT_PATCH_MATCH_OPTION(window_step);
  PRINT_PATCH_MATCH_OPTION(sigma_spatial);
  PRINT_PATCH_MATCH_OPTION(sigma_color);
  PRINT_PATCH_MATCH_OPTION(ncc_sigma);
  PRINT_PATCH_MATCH_OPTION(min_triangulation_angle);
  PRINT_PATCH_MATCH_OPTION(incident_angle_sigma);
  PRINT_PATCH_MATCH_OPTION(scale_aware_sampling);
  PRINT_PATCH_MATCH_OPTION(scale_aware_sampling_ratio);
  PRINT_PATCH_MATCH_OPTION(num_iterations);
  PRINT_PATCH_MATCH_OPTION(num_iterations_geom);
  PRINT_PATCH_MATCH_OPTION(num_geom_consistency_iters);
  PRINT_PATCH_MATCH_OPTION(cleanup_geom_consistency_iters);
  PRINT_PATCH_MATCH_OPTION(cleanup_photometric_maps);
  PRINT_PATCH_MATCH_OPTION(num_sub_resolution_levels);
  PRINT_PATCH_MATCH_OPTION(geom_consistency_regularizer);
  PRINT_PATCH_MATCH_OPTION(geom_consistency_max_cost);
  PRINT_PATCH_MATCH_OPTION(filter);
  PRINT_PATCH_MATCH_OPTION(filter_min_ncc);
  PRINT_PATCH_MATCH_OPTION(filter_min_triangulation_angle);
  PRINT_PATCH_MATCH_OPTION(filter_min_num_consistent);
  PRINT_PATCH_MATCH_OPTION(filter_geom_consistency_max_cost);
  PRINT_PATCH_MATCH_OPTION(post_speckle_size);
  PRINT_PATCH_MATCH_OPTION(post_gap_size);
  PRINT_PATCH_MATCH_OPTION(post_plane_fit_iterations);
  PRINT_PATCH_MATCH_OPTION(post_plane_fit_edge_threshold);
  PRINT_PATCH_MATCH_OPTION(post_depth_diff_threshold);
  PRINT_PATCH_MATCH_OPTION(post_coarse_fallback_min_consistent);
  PRINT_PATCH_MATCH_OPTION(write_consistency_graph);
  PRINT_PATCH_MATCH_OPTION(allow_missing_files);
  PRINT_PATCH_MATCH_OPTION(num_threads);
  PRINT_PATCH_MATCH_OPTION(delaunay_init);
  PRINT_PATCH_MATCH_OPTION(upsample_sigma_color);
  PRINT_PATCH_MATCH_OPTION(upsample_min_weight);
  PRINT_PATCH_MATCH_OPTION(upsample_max_depth_ratio);
  PRINT_PATCH_MATCH_OPTION(upsample_min_normal_coherence);
  PRINT_PATCH_MATCH_OPTION(subpixel_refine_photometric);
  PRINT_PATCH_MATCH_OPTION(subpixel_refine_geometric);
  PRINT_PATCH_MATCH_OPTION(subpixel_epsilon);
  PRINT_PATCH_MATCH_OPTION(use_confident_prior);
  PRINT_PATCH_MATCH_OPTION(confident_prior_level);
  PRINT_PATCH_MATCH_OPTION(confident_prior_max_cost);
  PRINT_PATCH_MATCH_OPTION(confident_prior_grid);
  PRINT_PATCH_MATCH_OPTION(use_upsample_reseed);
  PRINT_PATCH_MATCH_OPTION(upsample_reseed_tau);
  PRINT_PATCH_MATCH_OPTION(upsample_reseed_bad);
  PRINT_PATCH_MATCH_OPTION(use_detail_restore);
}

#undef PRINT_PATCH_MATCH_OPTION

// The order of the rules decides which message appears when several are broken. Reaching the end
// means that every rule held.
bool PatchMatchOptions::Check() const {
  // The bounds are skipped only when both are exactly -1. Setting depth_max = 5 alone enters the
  // block, passes -1 <= 5 and then fails the second rule because depth_min is still -1. Equal
  // bounds pass.
  if (depth_min != -1 || depth_max != -1) {
    CHECK_OPTION_LE(depth_min, depth_max);
    CHECK_OPTION_GE(depth_min, 0.0f);
  }
  // The cast does not change the value, as the constant is already an int, but its text is part of
  // the logged message.
  CHECK_OPTION_LE(window_radius, static_cast<int>(kMaxPatchMatchWindowRadius));
  CHECK_OPTION_GT(sigma_color, 0.0f);
  CHECK_OPTION_GT(window_radius, 0);
  CHECK_OPTION_GT(window_step, 0);
  CHECK_OPTION_LE(window_step, 2);
  CHECK_OPTION_GT(ncc_sigma, 0.0f);
  CHECK_OPTION_GE(min_triangulation_angle, 0.0f);
  // The upper end is excluded here, whereas filter_min_triangulation_angle further down accepts
  // exactly 180.
  CHECK_OPTION_LT(min_triangulation_angle, 180.0f);
  CHECK_OPTION_GT(incident_angle_sigma, 0.0f);
  CHECK_OPTION_GT(scale_aware_sampling_ratio, 1.0);
  CHECK_OPTION_GT(num_iterations, 0);
  CHECK_OPTION_GT(num_iterations_geom, 0);
  // Required even when geom_consistency is false, since no rule here reads that flag.
  CHECK_OPTION_GT(num_geom_consistency_iters, 0);
  CHECK_OPTION_GE(num_sub_resolution_levels, 0);
  CHECK_OPTION_GE(geom_consistency_regularizer, 0.0f);
  CHECK_OPTION_GE(geom_consistency_max_cost, 0.0f);
  CHECK_OPTION_GE(filter_min_ncc, -1.0f);
  CHECK_OPTION_LE(filter_min_ncc, 1.0f);
  CHECK_OPTION_GE(filter_min_triangulation_angle, 0.0f);
  CHECK_OPTION_LE(filter_min_triangulation_angle, 180.0f);
  CHECK_OPTION_GE(filter_min_num_consistent, 0);
  CHECK_OPTION_GE(filter_geom_consistency_max_cost, 0.0f);
  CHECK_OPTION_GE(post_speckle_size, 0);
  // The form without a comparison macro has no two operands to print, so its message ends after
  // the expression.
  CHECK_OPTION(post_speckle_connectivity == 4 || post_speckle_connectivity == 8);
  CHECK_OPTION_GE(post_speckle_bridge, 0);
  CHECK_OPTION_LE(post_speckle_bridge, 1);
  CHECK_OPTION_GE(post_speckle_min_extent, 0);
  CHECK_OPTION_GE(post_gap_size, 0);
  CHECK_OPTION_GE(post_gap_edge_threshold, 0.0);
  CHECK_OPTION_LE(post_gap_edge_threshold, 1.0);
  CHECK_OPTION_GE(post_plane_fit_iterations, 0);
  CHECK_OPTION_GE(post_coarse_fallback_min_consistent, 0);
  // Zero is refused here, unlike for post_gap_edge_threshold, which accepts it.
  CHECK_OPTION_GT(post_plane_fit_edge_threshold, 0.0);
  CHECK_OPTION_LE(post_plane_fit_edge_threshold, 1.0);
  CHECK_OPTION_GT(post_depth_diff_threshold, 0.0);
  // The integer 0 is printed as such, giving "(0.000000 vs. 0)"; writing 0.0 would alter the
  // message.
  CHECK_OPTION_GT(cache_size, 0);
  CHECK_OPTION_GT(pyramid_cache_size, 0);
  CHECK_OPTION_GE(num_threads, -1);
  CHECK_OPTION_GT(upsample_sigma_color, 0.0);
  CHECK_OPTION_GT(upsample_min_weight, 0.0);
  CHECK_OPTION_LE(upsample_min_weight, 1.0);
  CHECK_OPTION_GT(upsample_max_depth_ratio, 1.0);
  CHECK_OPTION_GE(upsample_min_normal_coherence, 0.0);
  CHECK_OPTION_LE(upsample_min_normal_coherence, 1.0);
  CHECK_OPTION_GT(subpixel_epsilon, 0.0);
  CHECK_OPTION_LT(subpixel_epsilon, 1.0);
  CHECK_OPTION_GE(confident_prior_level, 0);
  // The upper limit depends on another field and counts only with the prior on. With the default 3
  // sub-resolution levels, levels 0 to 2 pass; with 0 levels none can, so enabling the prior then
  // always fails.
  if (use_confident_prior) {
    CHECK_OPTION_LT(confident_prior_level, num_sub_resolution_levels);
  }
  CHECK_OPTION_GT(confident_prior_max_cost, 0.0);
  CHECK_OPTION_GT(confident_prior_grid, 0);
  CHECK_OPTION_GE(upsample_reseed_tau, 0.0);
  CHECK_OPTION_GT(upsample_reseed_bad, 0.0);
  return true;
}

}  // namespace sfmkit::mvs
