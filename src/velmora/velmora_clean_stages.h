// The numeric stages of splat cleaning: the robust scene scale the other
// stages measure against, the nearest-neighbour outlier stage, the cluster
// (floater) stage and the camera visibility stage, with the small sorting and
// selection operations the splat steps share.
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
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::velmora {

inline constexpr std::string_view kCleanStagesTarget = "corvane_lib::velmora::velmora_clean_stages";

using Vec3f = std::array<float, 3>;
using KeepMask = std::vector<std::uint8_t>;

// The columns of a splat file that cleaning reads, one entry per splat. A
// column the file lacks is empty.
struct SplatColumns {
  std::vector<Vec3f> positions;
  std::vector<Vec3f> log_scales;
  // Raw opacity (the logit).
  std::vector<float> opacities;
};

// The settings these stages read, with the values the splat driver passes.
struct SplatCleanSettings {
  std::uint64_t neighbour_count = 16;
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
