// The settings record of dense patch-match stereo.
//
// One plain record, copied by value into every stage that needs it: the
// command fills it from its "PatchMatchStereo." options, the controller
// copies it per pass and per problem, and the GPU context keeps its own copy.
// The defaults live here (the option manager reads them without linking this
// module); Check and Print are in patch_match_options.cc.
//
// Three defaults are single-precision constants widened to double
// (sigma_color, ncc_sigma, incident_angle_sigma): their double values are
// those of 0.2f, 0.6f and 0.9f, not of the decimal numbers. Angles are in
// degrees.
#pragma once

#include <cstdint>
#include <string>

namespace sfmkit::mvs {

// The largest matching-window radius the GPU passes support.
constexpr int kMaxPatchMatchWindowRadius = 32;

struct PatchMatchOptions {
  // Depth bounds; negative values take the reference image's depth range.
  double depth_min = -1.0;
  double depth_max = -1.0;
  // Spatial sigma of the bilateral weights; <= 0 means window_radius.
  double sigma_spatial = -1.0;
  double sigma_color = 0.2f;
  double ncc_sigma = 0.6f;
  double min_triangulation_angle = 1.0;
  double incident_angle_sigma = 0.9f;
  bool scale_aware_sampling = false;
  double scale_aware_sampling_ratio = 1.25;
  double geom_consistency_regularizer = 0.09;
  double geom_consistency_max_cost = 4.0;
  double filter_min_ncc = 0.025;
  double filter_min_triangulation_angle = 1.5;
  double filter_geom_consistency_max_cost = 1.0;
  // Budgets in gibibytes: cached workspace and scaled bitmap cache.
  double cache_size = 32.0;
  double pyramid_cache_size = 1.0;
  bool use_multi_gpu = false;
  // Decimal GPU index of a run ("-1": chosen by score); no option.
  std::string gpu_index = "-1";
  int32_t max_image_size = -1;
  int32_t window_radius = 2;
  int32_t window_step = 1;
  int32_t num_iterations = 5;
  int32_t num_sub_resolution_levels = 3;
  int32_t num_iterations_geom = 2;
  int32_t num_geom_consistency_iters = 2;
  bool cleanup_geom_consistency_iters = true;
  bool cleanup_photometric_maps = true;
  int32_t filter_min_num_consistent = 3;
  int32_t num_threads = -1;
  // Run the geometric passes; in a pass's copy it marks a geometric pass.
  // No option.
  bool geom_consistency = true;
  bool filter = true;
  int32_t post_speckle_size = 95;
  int32_t post_speckle_connectivity = 8;
  int32_t post_speckle_bridge = 1;
  int32_t post_speckle_min_extent = 50;
  int32_t post_gap_size = 8;
  double post_gap_edge_threshold = 0.1;
  double post_depth_diff_threshold = 0.01;
  int32_t post_plane_fit_iterations = 45;
  double post_plane_fit_edge_threshold = 0.1;
  int32_t post_coarse_fallback_min_consistent = 2;
  bool allow_missing_files = false;
  bool write_consistency_graph = false;
  bool delaunay_init = true;
  // Seed triangles: largest max/min depth ratio, smallest area (px^2). No
  // options.
  double delaunay_max_depth_ratio = 2.0;
  double delaunay_min_triangle_area = 1.0;
  double upsample_sigma_color = 0.1;
  double upsample_min_weight = 0.1;
  double upsample_max_depth_ratio = 1.5;
  double upsample_min_normal_coherence = 0.8;
  bool subpixel_refine_photometric = false;
  bool subpixel_refine_geometric = false;
  double subpixel_epsilon = 0.005;
  // Subpixel pass details; no options.
  int32_t subpixel_num_depth_iters = 2;
  double subpixel_depth_step_decay = 0.5;
  bool subpixel_refine_normal = true;
  double subpixel_normal_angle_deg = 20.0;
  double subpixel_normal_angle_decay = 0.6;
  int32_t subpixel_num_normal_iters = 4;
  bool use_confident_prior = false;
  int32_t confident_prior_level = 0;
  double confident_prior_max_cost = 0.4;
  int32_t confident_prior_grid = 16;
  bool use_upsample_reseed = false;
  double upsample_reseed_tau = 0.1;
  double upsample_reseed_bad = 0.7;
  bool use_detail_restore = false;

  // Logs the printed fields, one info line "<name>: <value>" each.
  void Print() const;
  // True when every rule holds; otherwise logs the first broken rule as
  // "Check failed: ..." at error level and returns false.
  bool Check() const;
};

}  // namespace sfmkit::mvs
