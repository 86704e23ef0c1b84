// The numeric stages of splat cleaning: the validity, opacity and scale
// degeneracy verdicts, the robust scene scale the other stages measure
// against, the nearest-neighbour outlier stage, the cluster (floater) stage
// and the camera visibility stage, with the small sorting and selection
// operations the splat steps share.
//
// Every stage takes the list of splats still kept (ascending indices into the
// columns) and answers one keep flag per list entry (1 keeps), or nothing
// when the calling thread's job was cancelled during the stage. Per-splat
// work runs in chunks of 65,536 entries, each split over scoped threads; the
// job's cancelled flag is read before every chunk and by every worker before
// every 1,024th entry. The stages keep no state between calls.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::velmora {

inline constexpr std::string_view kCleanStagesTarget = "corvane_lib::velmora::velmora_clean_stages";

using Vec3f = std::array<float, 3>;
using KeepMask = std::vector<std::uint8_t>;

// The columns of a splat file that cleaning reads, one entry per splat.
// `positions` and `finite` always hold `rows` entries; a column the file
// lacks is empty.
struct SplatColumns {
  std::vector<Vec3f> positions;
  std::vector<Vec3f> log_scales;
  // rot_0 ... rot_3 as stored (scalar first, any length).
  std::vector<std::array<float, 4>> rotations;
  // Raw opacity (the logit).
  std::vector<float> opacities;
  // Per splat: every value of its row, of any name, is finite.
  std::vector<bool> finite;
  std::uint64_t rows = 0;
};

// The settings of splat cleaning, with the values the splat driver passes.
// Every 32-bit value is widened to 64 bits before it is compared.
struct SplatCleanSettings {
  std::uint64_t neighbour_count = 16;
  // Validity: the shortest quaternion a splat may have; with
  // `use_finite_flags` a splat holding any value that is not finite goes.
  float min_rotation_norm = 1e-8f;
  bool use_finite_flags = true;
  // Opacity: the lowest activated opacity kept.
  float min_opacity = 0.005f;
  // Scale degeneracy: the largest extent between min and max times the
  // scene scale, the anisotropy at most the larger of the floor and the
  // spread of the splat's anisotropies allows.
  float max_extent_ratio = 0.5f;
  float min_extent_ratio = 1e-7f;
  float anisotropy_floor = 2000.0f;
  // The stage switches and the number of neighbourhood passes.
  bool opacity_stage = true;
  bool scale_stage = true;
  bool outlier_stage = true;
  bool cluster_stage = true;
  bool visibility_stage = true;
  std::uint32_t neighbourhood_passes = 1;
  // A stage that would take more than this share of the kept splats is
  // refused.
  float max_stage_fraction = 0.9f;
  // 0: every camera.
  std::uint64_t camera_limit = 0;
  float outlier_spread_multiplier = 6.0f;
  float cluster_radius_factor = 3.0f;
  float attachment_distance_factor = 0.5f;
  float min_cluster_fraction = 0.002f;
  std::uint32_t min_view_count = 1;
  // Share of the image size a projection may lie outside it.
  float frustum_margin = 0.1f;
  // Square pixels.
  float min_footprint = 0.05f;
  // Times the scene scale.
  float near_plane_factor = 0.0001f;
  bool weight_by_opacity = true;
  bool keep_largest_cluster_only = false;
};

// One training camera. `project`, set for cameras that are not plain
// pinholes, maps a camera-frame point to a pixel or to nothing.
struct VisibilityCamera {
  // The training image the camera took.
  std::string image_name;
  // World to camera, row by row.
  std::array<double, 9> rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 3> centre = {0, 0, 0};
  double fx = 0;
  double fy = 0;
  double cx = 0;
  double cy = 0;
  double width = 0;
  double height = 0;
  std::function<std::optional<std::array<double, 2>>(const std::array<double, 3>&)> project;
};

// A list of `length` flags, all `value`.
KeepMask keep_mask(bool value, std::size_t length);

// 1 / (1 + e^-max(raw, -30)), and 0.9999999999999065 above 30; a raw value
// that is not a number counts as -30.
double activated_opacity(float raw);

// e^clamp(s, -60, 60) of the largest of the three log-scales.
double largest_extent(const Vec3f& log_scales);

// One flag per row (not per kept entry): with `use_finite_flags` a row
// whose finite flag is clear goes; with rotations, a row whose quaternion
// length is not finite or not above `min_rotation_norm` goes.
KeepMask validity_verdict(const SplatColumns& columns, const SplatCleanSettings& settings);

// Keeps a splat whose activated opacity is at least `min_opacity`. The
// file must have opacities.
KeepMask opacity_verdict(const SplatColumns& columns, std::span<const std::uint32_t> kept,
                         float min_opacity);

// Keeps a splat whose largest extent lies between `min_extent_ratio` and
// `max_extent_ratio` scene scales and whose anisotropy (largest over
// smallest extent) is at most max(`anisotropy_floor`, e^(q3 + 3 (q3 - q1)))
// over the quartiles of the log anisotropies; keeps all without scales.
KeepMask scale_degeneracy_verdict(const SplatColumns& columns,
                                  std::span<const std::uint32_t> kept, double scene_scale,
                                  const SplatCleanSettings& settings);

// The coordinate on `axis` (0 x, 1 y, 2 z) of each listed point, widened to
// f64, in the order of `indices`. Axes above 2 and indices past the points
// are the caller's fault.
std::vector<double> axis_values(std::span<const Vec3f> points,
                                std::span<const std::uint32_t> indices, std::size_t axis);

// sqrt of the summed squared 5 %-95 % spans of the kept positions on the
// three axes; 1.0 for an empty list or a sum that is not positive or whose
// root is not finite.
double robust_scene_scale(std::span<const Vec3f> positions, std::span<const std::uint32_t> kept);

// Keeps a splat unless the log of its (opacity-weighted) mean distance to its
// k nearest neighbours lies more than the spread multiplier times the robust
// spread above the median.
std::optional<KeepMask> knn_outlier_filter(const SplatColumns& columns,
                                           std::span<const std::uint32_t> kept,
                                           const SplatCleanSettings& settings);

// Keeps the largest group of splats linked within a radius of three median
// k-th neighbour distances, and the large enough groups close enough to it.
std::optional<KeepMask> cluster_filter(const SplatColumns& columns,
                                       std::span<const std::uint32_t> kept, double scene_scale,
                                       const SplatCleanSettings& settings);

// Keeps the splats inside at least min_view_count camera frusta, and drops
// those whose largest footprint stays below min_footprint (unless that would
// drop more than a quarter). When under half of the splats fall inside any
// camera the frames do not match and everything is kept.
std::optional<KeepMask> visibility_filter(const SplatColumns& columns,
                                          std::span<const std::uint32_t> kept,
                                          std::span<const VisibilityCamera> cameras,
                                          double scene_scale, const SplatCleanSettings& settings);

// The shared collection operations of the splat steps.

// Ascending by block number, stable.
template <typename Result, typename BlockNumber>
void sort_block_results(std::vector<Result>& results, BlockNumber block_number) {
  std::stable_sort(results.begin(), results.end(), [&](const Result& a, const Result& b) {
    return block_number(a) < block_number(b);
  });
}

// Ascending by the IEEE 754 total order (negative NaNs first, -0 before +0,
// positive NaNs last), stable.
void sort_samples(std::vector<double>& samples);

// The entry with the largest count; among equal counts the last one in the
// map's iteration order. The map must not be empty.
std::pair<std::uint32_t, std::uint32_t> largest_count(
    const std::unordered_map<std::uint32_t, std::uint32_t>& counts);

// The map's lists moved out into one list, in iteration order.
template <typename Key, typename List>
std::vector<List> lists_of_map(std::unordered_map<Key, List>&& map) {
  std::vector<List> lists;
  lists.reserve(map.size());
  for (auto& [key, list] : map) lists.push_back(std::move(list));
  std::unordered_map<Key, List>().swap(map);
  return lists;
}

// The points whose flag is 1, in index order. `flags` is no longer than
// `points`.
std::vector<Vec3f> masked_gather(std::span<const std::uint8_t> flags,
                                 std::span<const Vec3f> points);

}  // namespace corvane::velmora
