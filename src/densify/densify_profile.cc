/*
 * Builds the command-line options for two stages of a densification run. Callers own the command
 * vector; `patch_match_flags` and `fusion_flags` lay out a local table of name/value views and
 * copy it onto the end through `Append`, leaving earlier elements alone. Both take their cache
 * size from `ram_cache_gigabytes` and log it before appending. The functions keep no state between
 * calls, so the output depends on the arguments alone.
 */
#include "src/densify/densify_profile.h"

#include <cmath>

#include "src/common/log.h"

namespace corvane::densify {
namespace {

// Holds views, not text: whatever backs `name` and `value` must live until the table has been
// copied into the command.
struct Option {
  std::string_view name;
  std::string_view value;
};

// Name and value become two separate elements, never one "name=value" string, so an option adds
// exactly two to the command's length.
void Append(std::vector<std::string>& command, std::string_view name, std::string value) {
  command.emplace_back(name);
  command.push_back(std::move(value));
}

// The views point at string literals, which live for the whole program, so an `Option` may keep
// the result.
std::string_view Flag(bool on) { return on ? "true" : "false"; }

}  // namespace

// Works in double: 16 GiB times 0.85 is 13.6, which floors to 13. An unknown total of 0 ends up as
// 1, because a result of zero is replaced in the return.
std::uint64_t ram_cache_gigabytes(std::uint64_t total_ram_bytes) {
  const double gigabytes =
      std::floor(static_cast<double>(total_ram_bytes) * std::ldexp(1.0, -30) * 0.85);
  std::uint64_t size = 0;
  // Converting a double outside the target's range is undefined behaviour, so the range is tested
  // before the cast. The literal rounds to 2^64 as a double, hence `>=` rather than `>`.
  if (gigabytes >= 18446744073709551615.0) {
    size = UINT64_MAX;
  } else if (gigabytes > 0) {
    size = static_cast<std::uint64_t>(gigabytes);
  }
  return size == 0 ? 1 : size;
}

void patch_match_flags(std::vector<std::string>& command,
                       const common::HardwareCapability& capability, bool use_multi_gpu,
                       common::DensifyRefinement refinement, common::DensifyMode mode) {
  const std::uint64_t cache = ram_cache_gigabytes(capability.total_ram_bytes);
  log::Info(kProfileTarget, "PatchMatchStereo.cache_size set to {} GB (0.85 * {} bytes total RAM)",
            cache, capability.total_ram_bytes);
  // Everything other than `kSubpixel` counts as pixel refinement, both in the log line and in the
  // two options that use this flag.
  const bool subpixel = refinement == common::DensifyRefinement::kSubpixel;
  log::Info(kProfileTarget, "PatchMatchStereo refinement={} (subpixel passes: {})",
            subpixel ? "Subpixel" : "Pixel", subpixel);
  // The table only views this string, so it needs a name and a scope that outlasts the loop below;
  // a temporary would leave a dangling view.
  const std::string cache_text = std::to_string(cache);
  // Table order is command order, and the tests check the first and last positions. Adding or
  // removing a row also changes the expected element count there.
  const Option options[] = {
      {"--PatchMatchStereo.use_multi_gpu", Flag(use_multi_gpu)},
      {"--PatchMatchStereo.window_radius", "2"},
      {"--PatchMatchStereo.window_step", "1"},
      {"--PatchMatchStereo.sigma_color", "0.2"},
      {"--PatchMatchStereo.ncc_sigma", "0.6"},
      {"--PatchMatchStereo.min_triangulation_angle", "1.0"},
      {"--PatchMatchStereo.incident_angle_sigma", "0.9"},
      {"--PatchMatchStereo.num_iterations", "5"},
      {"--PatchMatchStereo.num_iterations_geom", "2"},
      {"--PatchMatchStereo.num_geom_consistency_iters", "2"},
      {"--PatchMatchStereo.cleanup_geom_consistency_iters", "1"},
      {"--PatchMatchStereo.geom_consistency_regularizer", "0.09"},
      {"--PatchMatchStereo.geom_consistency_max_cost", "4.0"},
      {"--PatchMatchStereo.filter", "true"},
      {"--PatchMatchStereo.filter_min_ncc", "0.045"},
      {"--PatchMatchStereo.filter_min_triangulation_angle", "1.5"},
      {"--PatchMatchStereo.filter_min_num_consistent", "3"},
      {"--PatchMatchStereo.filter_geom_consistency_max_cost", "1.0"},
      {"--PatchMatchStereo.cache_size", cache_text},
      {"--PatchMatchStereo.allow_missing_files", "true"},
      {"--PatchMatchStereo.write_consistency_graph", "false"},
      {"--PatchMatchStereo.delaunay_init", "true"},
      {"--PatchMatchStereo.num_sub_resolution_levels", "3"},
      {"--PatchMatchStereo.post_speckle_size", "95"},
      {"--PatchMatchStereo.post_gap_size", "8"},
      {"--PatchMatchStereo.post_depth_diff_threshold", "0.01"},
      {"--PatchMatchStereo.post_plane_fit_iterations", "45"},
      {"--PatchMatchStereo.post_plane_fit_edge_threshold", "0.1"},
      {"--PatchMatchStereo.post_coarse_fallback_min_consistent", "2"},
      {"--PatchMatchStereo.upsample_sigma_color", "0.1"},
      {"--PatchMatchStereo.upsample_min_weight", "0.1"},
      {"--PatchMatchStereo.upsample_max_depth_ratio", "1.5"},
      {"--PatchMatchStereo.upsample_min_normal_coherence", "0.8"},
      {"--PatchMatchStereo.subpixel_refine_photometric", Flag(subpixel)},
      {"--PatchMatchStereo.subpixel_refine_geometric", Flag(subpixel)},
      {"--PatchMatchStereo.subpixel_epsilon", "0.005"},
      {"--PatchMatchStereo.use_detail_restore", Flag(mode == common::DensifyMode::kFine)},
      {"--PatchMatchStereo.use_upsample_reseed", "0"},
      {"--PatchMatchStereo.upsample_reseed_tau", "0.1"},
      {"--PatchMatchStereo.upsample_reseed_bad", "0.7"},
  };
  // The explicit `std::string` copies the text, so the command stays valid after the table and
  // `cache_text` are gone.
  for (const Option& option : options) Append(command, option.name, std::string(option.value));
}

void fusion_flags(std::vector<std::string>& command, const common::HardwareCapability& capability) {
  // Uses the same full 0.85 share as the stereo profile; the memory is not divided between the
  // two.
  const std::uint64_t cache = ram_cache_gigabytes(capability.total_ram_bytes);
  log::Info(kProfileTarget, "StereoFusion.cache_size set to {} GB (0.85 * {} bytes total RAM)",
            cache, capability.total_ram_bytes);
  const std::string cache_text = std::to_string(cache);
  // The test compares this whole list in order, so a moved row or a reformatted value such as "2"
  // for "2.0" fails it.
  const Option options[] = {
      {"--StereoFusion.min_num_pixels", "4"},
      {"--StereoFusion.max_num_pixels", "10000"},
      {"--StereoFusion.max_traversal_depth", "100"},
      {"--StereoFusion.max_reproj_error", "2.0"},
      {"--StereoFusion.max_depth_error", "0.01"},
      {"--StereoFusion.max_normal_error", "10.0"},
      {"--StereoFusion.check_num_images", "50"},
      {"--StereoFusion.cache_size", cache_text},
      {"--StereoFusion.use_cache", "false"},
  };
  for (const Option& option : options) Append(command, option.name, std::string(option.value));
}

}  // namespace corvane::densify
