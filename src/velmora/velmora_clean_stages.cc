/*
 * Decides which splats to keep, one test per function, and leaves applying the verdicts to the
 * caller. Apart from the validity test, which flags all rows, the tests take `kept`, a list of row
 * numbers, and answer one flag per list position. The neighbour and cluster tests build a kd-tree
 * over the kept positions, so indices from the tree are list positions too and must not be used on
 * the columns directly. Per-entry work runs through ParallelMap, whose workers share read-only
 * inputs and a PassContext. An empty optional means cancelled, whereas a mask of all ones means
 * the test removes nothing.
 */
#include "src/velmora/velmora_clean_stages.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cmath>
#include <memory>
#include <nanoflann.hpp>
#include <numbers>
#include <thread>

#include "src/common/distribution_stats.h"
#include "src/common/log.h"
#include "src/common/orderings.h"
#include "src/process/process_registry.h"

namespace corvane::velmora {
namespace {

using common::median;
using common::quantile;

// ParallelMap joins its threads after each chunk and looks for a cancel there, and cluster_filter
// holds the links of one chunk at a time, so this bounds both delay and memory.
constexpr std::size_t kChunkEntries = 65536;
constexpr std::size_t kStopCheckInterval = 1024;

// Points of a kd-tree; point indices are positions in this list.
struct PointCloud {
  std::vector<Vec3f> points;

  std::size_t kdtree_get_point_count() const { return points.size(); }
  float kdtree_get_pt(std::size_t index, std::size_t dim) const { return points[index][dim]; }
  // Answering false makes nanoflann compute the bounding box from the points itself.
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

using KdIndex = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointCloud>,
                                                    PointCloud, 3, std::uint32_t>;

// A kd-tree (bucket size 8) over its own copy of the points.
class KdTree {
 public:
  // cloud_ must stay declared before index_: members are initialised in that order, and the index
  // reads the points while it is built. The index also keeps a reference to this cloud_, so the
  // object must stay where it was constructed.
  explicit KdTree(std::vector<Vec3f> points)
      : cloud_{std::move(points)},
        index_(3, cloud_, nanoflann::KDTreeSingleIndexAdaptorParams(8)) {}

  const Vec3f& point(std::size_t i) const { return cloud_.points[i]; }
  std::size_t size() const { return cloud_.points.size(); }

  // The `count` nearest points: indices and distances (not squared), nearest
  // first.
  void nearest(const Vec3f& query, std::size_t count, std::vector<std::uint32_t>* indices,
               std::vector<float>* distances) const {
    indices->resize(count);
    distances->resize(count);
    const std::size_t found =
        index_.knnSearch(query.data(), count, indices->data(), distances->data());
    // A tree with fewer than `count` points fills only the first `found` slots, and the rest would
    // read as index 0 at distance 0.
    indices->resize(found);
    distances->resize(found);
    // The L2 adaptor reports squared distances.
    for (float& d : *distances) d = std::sqrt(d);
  }

  // Whether some point lies within `radius` of the query.
  bool any_within(const Vec3f& query, double radius) const {
    std::uint32_t index = 0;
    float distance_sq = 0;
    // The single nearest point settles the question, since no other can be closer. An empty tree
    // finds nothing and answers false, and a point exactly at `radius` counts as within.
    if (index_.knnSearch(query.data(), 1, &index, &distance_sq) == 0) return false;
    return std::sqrt(static_cast<double>(distance_sq)) <= radius;
  }

 private:
  PointCloud cloud_;
  KdIndex index_;
};

// The kd-tree over the kept positions in list order, or none when the list
// is too long to index.
std::unique_ptr<KdTree> neighbourhood_guard(std::span<const Vec3f> positions,
                                            std::span<const std::uint32_t> kept) {
  // Tree indices and the disjoint sets use 32-bit numbers, so longer lists could not be addressed.
  // Callers treat the null result as "keep everything".
  if (kept.size() >= (std::uint64_t{1} << 32)) {
    log::Warn(kCleanStagesTarget,
              "Skipping the neighbourhood stages: {} splats exceed what the "
              "kd-tree can index",
              kept.size());
    return nullptr;
  }
  std::vector<Vec3f> points;
  points.reserve(kept.size());
  for (const std::uint32_t index : kept) {
    const Vec3f& point = positions[index];
    // A tree over a NaN coordinate answers nothing meaningful.
    if (std::isnan(point[0]) || std::isnan(point[1]) || std::isnan(point[2])) return nullptr;
    points.push_back(point);
  }
  return std::make_unique<KdTree>(std::move(points));
}

// What the workers of one pass share: the stop flag and the job whose cancel
// they observe (none on a thread without a job).
struct PassContext {
  std::atomic<bool> stop{false};
  std::shared_ptr<process::Job> job;

  bool cancelled() const { return job != nullptr && job->cancelled.load(); }
  // Checked before every 1,024th entry of a part: sets the stop flag on a
  // cancel and answers whether the worker must stop.
  bool should_stop(std::size_t entry_in_part) {
    // Entry 0 passes this test, so a worker checks for a cancel before its first entry, however
    // short its part is.
    if (entry_in_part % kStopCheckInterval != 0) return false;
    if (stop.load() || cancelled()) {
      // Raising the shared flag lets the other workers stop at their own next check, and tells
      // ParallelMap that the chunk is incomplete.
      stop.store(true);
      return true;
    }
    return false;
  }
};

// The processors this thread may run on (its affinity mask), 1 when that
// cannot be read.
std::size_t AvailableParallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Runs `kernel(begin, end, context)` on consecutive parts of [0, length) of
// `part_length` entries (the last one shorter), each on its own thread, and
// returns when all have ended.
template <typename Kernel>
void parallel_chunk_pass(std::size_t begin, std::size_t end, std::size_t part_length,
                         PassContext& context, const Kernel& kernel) {
  // A zero step would make the loop below start threads forever.
  if (part_length == 0) throw std::logic_error("chunk size must be non-zero");
  // A jthread joins when destroyed, so leaving this function waits for all parts. That is what
  // makes it valid for the threads to hold `kernel` and `context` by reference.
  std::vector<std::jthread> threads;
  for (std::size_t part = begin; part < end; part += part_length) {
    const std::size_t part_end = std::min(end, part + part_length);
    threads.emplace_back([&kernel, &context, part, part_end] { kernel(part, part_end, context); });
  }
}

// Computes one value per entry of [0, count) in chunks, with the cancel
// checks; nothing when cancelled or stopped. `kernel(i, context)` answers
// entry i's value, or nothing to stop the pass.
template <typename Value, typename Kernel>
std::optional<std::vector<Value>> ParallelMap(std::size_t count, const Kernel& kernel) {
  PassContext context;
  // The job is looked up here, on the calling thread, and handed to the workers through the
  // context.
  context.job = process::current_job();
  std::vector<Value> values(count);
  const std::size_t parallelism = AvailableParallelism();
  for (std::size_t chunk = 0; chunk < count; chunk += kChunkEntries) {
    if (context.cancelled() || context.stop.load()) return std::nullopt;
    const std::size_t chunk_end = std::min(count, chunk + kChunkEntries);
    // Rounding up keeps the part length above zero and the number of threads within `parallelism`:
    // 10 entries on 8 processors give parts of 2, hence 5 threads.
    const std::size_t part_length = (chunk_end - chunk + parallelism - 1) / parallelism;
    std::vector<Value> chunk_values(chunk_end - chunk);
    parallel_chunk_pass(chunk, chunk_end, part_length, context,
                        [&](std::size_t begin, std::size_t end, PassContext& shared) {
                          for (std::size_t i = begin; i < end; ++i) {
                            if (shared.should_stop(i - begin)) return;
                            chunk_values[i - chunk] = kernel(i);
                          }
                        });
    // A stopped worker leaves default values in its part, so the whole result is dropped rather
    // than returned half filled.
    if (context.stop.load()) return std::nullopt;
    std::move(chunk_values.begin(), chunk_values.end(), values.begin() + chunk);
  }
  // Catches a cancel that came after the workers' last check.
  if (context.cancelled()) return std::nullopt;
  return values;
}

// Opacities in list order, so they are indexed like the tree and not by row. An empty result means
// the splat has no opacity column, and callers then count opacity as 1.
std::vector<double> KeptOpacities(const SplatColumns& columns,
                                  std::span<const std::uint32_t> kept) {
  std::vector<double> opacities;
  if (columns.opacities.empty()) return opacities;
  opacities.reserve(kept.size());
  for (const std::uint32_t index : kept) opacities.push_back(activated_opacity(columns.opacities[index]));
  return opacities;
}

// Disjoint sets over list positions: path halving, the smaller set under
// the larger, on equal sizes the second argument's root under the first's.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n) : parent_(n), size_(n, 1) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<std::uint32_t>(i);
  }
  // Lookups rewrite parents as they go, so even find must stay on one thread. In the chain 4, 3,
  // 2, 1 with root 1, find(4) hangs 4 under 2, steps to 2 and then reaches 1.
  std::uint32_t find(std::uint32_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    std::uint32_t ra = find(a);
    std::uint32_t rb = find(b);
    if (ra == rb) return;
    // Sizes are kept up to date for roots only, which is why the comparison uses ra and rb and not
    // the arguments.
    if (size_[ra] < size_[rb]) std::swap(ra, rb);
    parent_[rb] = ra;
    size_[ra] += size_[rb];
  }

 private:
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint32_t> size_;
};

// Whether each secondary cluster has a sampled member within its test
// radius of the main cluster; nothing when stopped.
std::optional<std::vector<std::uint8_t>> attach_clusters(
    const std::vector<std::vector<std::uint32_t>>& clusters, const KdTree& main_tree,
    const KdTree& positions, std::size_t min_size, double attachment_distance) {
  return ParallelMap<std::uint8_t>(clusters.size(), [&](std::size_t c) -> std::uint8_t {
    const std::vector<std::uint32_t>& members = clusters[c];
    const double s = static_cast<double>(members.size());
    // The reach grows with the cluster's size. With min_size 100, a cluster of 500 may lie
    // sqrt(500 / 100 - 1) = 2 attachment distances away, while one of exactly 100 gets radius 0
    // and must touch the main cluster. min_size is at least 1 here, because cluster_filter takes
    // the maximum with a non-zero k.
    const float radius = static_cast<float>(
        std::sqrt(std::max(s / static_cast<double>(min_size) - 1.0, 0.0)) * attachment_distance);
    // Tests at most 512 members, spread over the list: 1000 members give a step of 2 and 500
    // tests, 511 members are all tested.
    const std::size_t step = members.size() / 512 + 1;
    for (std::size_t m = 0; m < members.size(); m += step) {
      if (main_tree.any_within(positions.point(members[m]), radius)) return 1;
    }
    return 0;
  });
}

}  // namespace

KeepMask keep_mask(bool value, std::size_t length) { return KeepMask(length, value ? 1 : 0); }

// The sigmoid of the stored value, with the input limited to -30 ... 30; the constant is what the
// formula gives at 30. A raw 0 gives 0.5. NaN counts as -30, about 1e-13, so a caller that wants
// NaN rejected has to test for it first.
double activated_opacity(float raw) {
  const double x = raw;
  if (x > 30) return 0.9999999999999065;
  return 1.0 / (1.0 + std::exp(-(std::isnan(x) ? -30.0 : std::max(x, -30.0))));
}

double largest_extent(const Vec3f& log_scales) {
  double largest = 0;
  for (const float s : log_scales) {
    // Scales are stored as logarithms; the clamp keeps exp finite and above zero.
    largest = std::max(largest, std::exp(std::clamp(static_cast<double>(s), -60.0, 60.0)));
  }
  return largest;
}

// The one verdict indexed by row, as it runs before there is a list of kept rows. Rows past the
// end of a shorter `finite` list are not refused by that test.
KeepMask validity_verdict(const SplatColumns& columns, const SplatCleanSettings& settings) {
  const std::size_t n = columns.positions.size();
  KeepMask mask = keep_mask(true, n);
  if (settings.use_finite_flags) {
    for (std::size_t i = 0; i < n && i < columns.finite.size(); ++i) {
      if (!columns.finite[i]) mask[i] = 0;
    }
  }
  if (!columns.rotations.empty()) {
    const double min_norm = settings.min_rotation_norm;
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0;
      for (const float r : columns.rotations[i]) sum += static_cast<double>(r) * r;
      const double norm = std::sqrt(sum);
      // Written as a negation so that a NaN norm fails as well. A rotation of near-zero length has
      // no usable direction and is refused.
      if (!(std::isfinite(norm) && norm > min_norm)) mask[i] = 0;
    }
  }
  return mask;
}

KeepMask opacity_verdict(const SplatColumns& columns, std::span<const std::uint32_t> kept,
                         float min_opacity) {
  KeepMask mask(kept.size());
  const double limit = min_opacity;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const float raw = columns.opacities[kept[i]];
    // The NaN test is needed because activated_opacity turns NaN into a tiny positive number,
    // which would pass a limit of 0. A splat exactly at the limit stays.
    mask[i] = !std::isnan(raw) && limit <= activated_opacity(raw) ? 1 : 0;
  }
  return mask;
}

// Drops splats whose largest extent is out of proportion to the scene, or whose
// longest-to-shortest axis ratio is extreme for this splat. Limits are computed from all kept
// entries first and then applied, so the result does not depend on list order.
KeepMask scale_degeneracy_verdict(const SplatColumns& columns,
                                  std::span<const std::uint32_t> kept, double scene_scale,
                                  const SplatCleanSettings& settings) {
  const std::size_t n = kept.size();
  if (columns.log_scales.empty()) return keep_mask(true, n);
  std::vector<double> largest(n);
  std::vector<double> anisotropy(n);
  for (std::size_t i = 0; i < n; ++i) {
    double low = std::numeric_limits<double>::infinity();
    double high = 0;
    for (const float s : columns.log_scales[kept[i]]) {
      const double extent = std::exp(std::clamp(static_cast<double>(s), -60.0, 60.0));
      low = std::min(low, extent);
      high = std::max(high, extent);
    }
    largest[i] = high;
    anisotropy[i] = high / std::max(low, 1e-30);
  }
  std::vector<double> logs(n);
  for (std::size_t i = 0; i < n; ++i) logs[i] = std::log(anisotropy[i]);
  sort_samples(logs);
  const double q1 = n == 0 ? 0.0 : quantile(logs, 0.25);
  const double q3 = n == 0 ? 0.0 : quantile(logs, 0.75);
  const double floor = settings.anisotropy_floor;
  // An outlier fence on the logarithms, three quartile ranges above the upper quartile. With
  // quartile ratios of 2 and 4 the limit is 4 * 2^3 = 32. The floor takes over when the ratios are
  // so alike that the fence would cut ordinary splats, and also when the fence is NaN.
  const double spread_limit = std::exp(3.0 * std::max(q3 - q1, 0.0) + q3);
  const double anisotropy_limit = std::isnan(spread_limit) ? floor : std::max(floor, spread_limit);
  const double low_limit = static_cast<double>(settings.min_extent_ratio) * scene_scale;
  const double high_limit = static_cast<double>(settings.max_extent_ratio) * scene_scale;
  KeepMask mask(n);
  for (std::size_t i = 0; i < n; ++i) {
    mask[i] = low_limit <= largest[i] && largest[i] <= high_limit &&
                      anisotropy[i] <= anisotropy_limit
                  ? 1
                  : 0;
  }
  return mask;
}

void sort_samples(std::vector<double>& samples) {
  // The comparator is a total order because plain < is not a valid sort order once a NaN is among
  // the samples.
  std::stable_sort(samples.begin(), samples.end(), common::total_order_less);
}

std::pair<std::uint32_t, std::uint32_t> largest_count(
    const std::unordered_map<std::uint32_t, std::uint32_t>& counts) {
  // Needs a non-empty map, since the first entry is read unconditionally.
  std::pair<std::uint32_t, std::uint32_t> best = *counts.begin();
  for (const auto& entry : counts) {
    // On equal counts the entry met last in the map's iteration order wins.
    if (entry.second >= best.second) best = entry;
  }
  return best;
}

std::vector<Vec3f> masked_gather(std::span<const std::uint8_t> flags,
                                 std::span<const Vec3f> points) {
  std::vector<Vec3f> gathered;
  gathered.reserve(4);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // The length of `flags` drives the loop, so `points` must be at least as long.
    if (flags[i] == 1) gathered.push_back(points[i]);
  }
  return gathered;
}

std::vector<double> axis_values(std::span<const Vec3f> points,
                                std::span<const std::uint32_t> indices, std::size_t axis) {
  std::vector<double> values;
  values.reserve(indices.size());
  for (const std::uint32_t i : indices) values.push_back(points[i][axis]);
  return values;
}

// The diagonal of the box holding the middle 90 % of the splats on each axis, so a few distant
// floaters barely move it. Spans of 3, 4 and 12 give 13. An empty list, a single spot or a
// non-finite result gives 1.0, which keeps the limits multiplied by this scale usable.
double robust_scene_scale(std::span<const Vec3f> positions, std::span<const std::uint32_t> kept) {
  if (kept.empty()) return 1.0;
  double sum = 0;
  for (std::size_t d = 0; d < 3; ++d) {
    std::vector<double> axis = axis_values(positions, kept, d);
    sort_samples(axis);
    const double span = quantile(axis, 0.95) - quantile(axis, 0.05);
    sum += span * span;
  }
  const double scale = std::sqrt(sum);
  return sum > 0 && std::isfinite(scale) ? scale : 1.0;
}

// Removes splats that sit unusually far from their neighbours. The distances are compared as
// logarithms, so the limit is a factor of the typical spacing and not a fixed length. The test is
// one-sided: unusually dense splats stay.
std::optional<KeepMask> knn_outlier_filter(const SplatColumns& columns,
                                           std::span<const std::uint32_t> kept,
                                           const SplatCleanSettings& settings) {
  const std::size_t n = kept.size();
  const std::size_t k = settings.neighbour_count;
  // Too few splats to give everyone k others and still have a population to compare with.
  if (n <= k + 1) return keep_mask(true, n);
  const std::unique_ptr<KdTree> tree = neighbourhood_guard(columns.positions, kept);
  if (tree == nullptr) return keep_mask(true, n);
  const std::vector<double> opacities =
      settings.weight_by_opacity ? KeptOpacities(columns, kept) : std::vector<double>();

  // The mean distance to the k nearest other splats, each divided by that
  // neighbour's opacity (0.001 ... 1).
  std::optional<std::vector<double>> distances = ParallelMap<double>(n, [&](std::size_t i) {
    thread_local std::vector<std::uint32_t> indices;
    thread_local std::vector<float> found;
    // One extra result is requested because the query point is in the tree and normally finds
    // itself.
    tree->nearest(tree->point(i), k + 1, &indices, &found);
    double sum = 0;
    std::size_t used = 0;
    for (std::size_t j = 0; j < indices.size() && used < k; ++j) {
      // The splat is recognised by index, not by taking the first result: duplicates at distance 0
      // can come before it or push it out of the results. The `used < k` bound covers the latter
      // case.
      if (indices[j] == i) continue;
      // Dividing by opacity makes faint neighbours count as distant: one at distance 2 with
      // opacity 0.1 adds 20. The lower bound of 0.001 avoids dividing by almost nothing.
      const double weight = opacities.empty() ? 1.0 : std::clamp(opacities[indices[j]], 0.001, 1.0);
      sum += found[j] / weight;
      ++used;
    }
    return used == 0 ? 0.0 : sum / static_cast<double>(used);
  });
  if (!distances) return std::nullopt;

  std::vector<double> v(n);
  // The floor keeps a splat whose neighbours all coincide with it from giving log(0).
  for (std::size_t i = 0; i < n; ++i) v[i] = std::log(std::max((*distances)[i], 1e-30));
  // v must keep its list order, because the mask is built from it by position; the statistics work
  // on the copy.
  std::vector<double> scratch = v;
  const double m = median(scratch);
  for (std::size_t i = 0; i < n; ++i) scratch[i] = std::abs(v[i] - m);
  const double mad = median(scratch);
  double spread = 0;
  if (mad >= 1e-12) {
    // The factor turns a median absolute deviation into the standard deviation of a normal
    // distribution. With a median of 0, a deviation of 0.1 and a multiplier of 3 the limit is
    // about 0.445, so a splat may be 1.56 times as far from its neighbours as is typical.
    spread = 1.4826 * mad;
  } else {
    // The deviation is near zero when over half the values agree. The quartile range is tried
    // instead, scaled by 1.349 for the same purpose; if that vanishes too, there is no spread to
    // judge by and nothing is removed.
    scratch = v;
    sort_samples(scratch);
    const double range = quantile(scratch, 0.75) - quantile(scratch, 0.25);
    if (range < 1e-12) return keep_mask(true, n);
    spread = range / 1.349;
  }
  const double limit = m + spread * static_cast<double>(settings.outlier_spread_multiplier);
  KeepMask mask(n);
  for (std::size_t i = 0; i < n; ++i) mask[i] = v[i] <= limit ? 1 : 0;
  return mask;
}

// Links splats to near neighbours, finds the connected groups and keeps the largest, plus sizeable
// groups close to it unless only the largest is wanted. Link length follows the splat's own
// spacing, while attachment distance follows the scene scale.
std::optional<KeepMask> cluster_filter(const SplatColumns& columns,
                                       std::span<const std::uint32_t> kept, double scene_scale,
                                       const SplatCleanSettings& settings) {
  const std::size_t n = kept.size();
  if (n < 100) return keep_mask(true, n);
  const std::size_t k = std::min<std::size_t>(n - 1, settings.neighbour_count);
  if (k == 0) return keep_mask(true, n);
  const std::unique_ptr<KdTree> tree = neighbourhood_guard(columns.positions, kept);
  if (tree == nullptr) return keep_mask(true, n);

  // The distance to the k-th nearest other splat (the last one found when
  // fewer exist).
  std::optional<std::vector<double>> kth = ParallelMap<double>(n, [&](std::size_t i) {
    thread_local std::vector<std::uint32_t> indices;
    thread_local std::vector<float> found;
    tree->nearest(tree->point(i), k + 1, &indices, &found);
    double last = 0;
    std::size_t used = 0;
    for (std::size_t j = 0; j < indices.size() && used < k; ++j) {
      if (indices[j] == i) continue;
      last = found[j];
      ++used;
    }
    return last;
  });
  if (!kth) return std::nullopt;
  const double radius = static_cast<double>(settings.cluster_radius_factor) * median(*kth);
  // A radius of 0 arises when the typical splat coincides with its k neighbours; only duplicates
  // would link then. The negated test also catches NaN.
  if (!(radius > 0)) return keep_mask(true, n);

  // Link graph and components, chunk by chunk so the links of one chunk
  // only are held at a time.
  DisjointSets sets(n);
  for (std::size_t chunk = 0; chunk < n; chunk += kChunkEntries) {
    const std::size_t chunk_end = std::min(n, chunk + kChunkEntries);
    std::optional<std::vector<std::vector<std::uint32_t>>> links =
        ParallelMap<std::vector<std::uint32_t>>(chunk_end - chunk, [&](std::size_t c) {
          const std::size_t i = chunk + c;
          thread_local std::vector<std::uint32_t> indices;
          thread_local std::vector<float> found;
          tree->nearest(tree->point(i), k + 1, &indices, &found);
          std::vector<std::uint32_t> within;
          for (std::size_t j = 0; j < indices.size() && within.size() < k; ++j) {
            if (indices[j] == i) continue;
            // A link found from one side is enough, since joining has no direction. An isolated
            // splat finds no neighbour within the radius and may stay a group of one.
            if (found[j] <= radius) within.push_back(indices[j]);
          }
          return within;
        });
    if (!links) return std::nullopt;
    for (std::size_t c = 0; c < links->size(); ++c) {
      for (const std::uint32_t neighbour : (*links)[c]) {
        // Joining happens on the calling thread after the chunk's workers have ended, so the sets
        // need no lock.
        sets.join(static_cast<std::uint32_t>(chunk + c), neighbour);
      }
    }
  }

  std::vector<std::uint32_t> roots(n);
  std::unordered_map<std::uint32_t, std::uint32_t> counts;
  for (std::size_t i = 0; i < n; ++i) {
    roots[i] = sets.find(static_cast<std::uint32_t>(i));
    ++counts[roots[i]];
  }
  const std::uint32_t main_root = largest_count(counts).first;
  KeepMask mask(n);
  for (std::size_t i = 0; i < n; ++i) mask[i] = roots[i] == main_root ? 1 : 0;
  if (settings.keep_largest_cluster_only) return mask;

  // Groups below this size are dropped without a distance test. With n = 10000, a fraction of
  // 0.001 and k = 16 the minimum is 16, not 10.
  const std::size_t min_size = std::max<std::size_t>(
      k, static_cast<std::size_t>(static_cast<double>(n) * settings.min_cluster_fraction));
  const double attachment_distance =
      std::max(scene_scale * static_cast<double>(settings.attachment_distance_factor), 1e-12);
  std::vector<Vec3f> main_points;
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i] == 1) main_points.push_back(tree->point(i));
  }
  if (main_points.empty()) return mask;
  const KdTree main_tree(std::move(main_points));

  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> members;
  for (std::size_t i = 0; i < n; ++i) {
    if (roots[i] != main_root && counts[roots[i]] >= min_size) {
      members[roots[i]].push_back(static_cast<std::uint32_t>(i));
    }
  }
  // The order of the lists does not matter, since a verdict affects only its own members.
  const std::vector<std::vector<std::uint32_t>> clusters = lists_of_map(std::move(members));
  // Groups are measured against the main cluster as it was first found. One that is near an
  // attached group but far from the main cluster is still dropped.
  const std::optional<std::vector<std::uint8_t>> attached =
      attach_clusters(clusters, main_tree, *tree, min_size, attachment_distance);
  if (!attached) return std::nullopt;
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    if ((*attached)[c] == 0) continue;
    for (const std::uint32_t i : clusters[c]) mask[i] = 1;
  }
  return mask;
}

// Counts the views whose widened image holds each splat and notes its largest projected area. Both
// tests stand down when they would condemn an implausible share of the splats, as that points to
// cameras that do not match the splat.
std::optional<KeepMask> visibility_filter(const SplatColumns& columns,
                                          std::span<const std::uint32_t> kept,
                                          std::span<const VisibilityCamera> cameras,
                                          double scene_scale, const SplatCleanSettings& settings) {
  const std::size_t n = kept.size();
  if (n == 0 || cameras.empty()) return keep_mask(true, n);
  std::vector<const VisibilityCamera*> used;
  const std::uint64_t limit = settings.camera_limit;
  if (limit == 0 || limit >= cameras.size()) {
    for (const VisibilityCamera& camera : cameras) used.push_back(&camera);
  } else {
    // Spreads the picks over the whole list: 10 cameras with a limit of 4 give a step of 2.5 and
    // the indices 0, 2, 5 and 7. A limit of 0 uses all cameras.
    const double step = static_cast<double>(cameras.size()) / static_cast<double>(limit);
    for (std::uint64_t i = 0; i < limit; ++i) {
      used.push_back(&cameras[static_cast<std::size_t>(static_cast<double>(i) * step)]);
    }
  }
  const double near = static_cast<double>(settings.near_plane_factor) * scene_scale;
  const std::vector<double> opacities = KeptOpacities(columns, kept);
  const bool has_sizes = !columns.log_scales.empty();
  const double margin = settings.frustum_margin;

  struct Coverage {
    std::uint32_t views = 0;
    double footprint = 0;
  };
  std::optional<std::vector<Coverage>> coverage = ParallelMap<Coverage>(n, [&](std::size_t i) {
    const Vec3f& position = columns.positions[kept[i]];
    const double world_size = has_sizes ? largest_extent(columns.log_scales[kept[i]]) : 0.0;
    const double opacity = opacities.empty() ? 1.0 : opacities[i];
    Coverage result;
    for (const VisibilityCamera* camera : used) {
      const std::array<double, 3> d = {position[0] - camera->centre[0],
                                       position[1] - camera->centre[1],
                                       position[2] - camera->centre[2]};
      const std::array<double, 9>& r = camera->rotation;
      // The rotation is stored row by row and takes world offsets into the camera's frame.
      const std::array<double, 3> p = {r[0] * d[0] + r[1] * d[1] + r[2] * d[2],
                                       r[3] * d[0] + r[4] * d[1] + r[5] * d[2],
                                       r[6] * d[0] + r[7] * d[1] + r[8] * d[2]};
      double depth = 0;
      std::array<double, 2> pixel{};
      if (camera->project) {
        // With a projection function, depth is the distance from the camera centre, so that
        // function decides about points beside or behind it. The pinhole branch uses the distance
        // along the viewing axis. The negated comparisons skip NaN depths.
        depth = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        if (!(depth > near)) continue;
        const std::optional<std::array<double, 2>> projected = camera->project(p);
        if (!projected) continue;
        pixel = *projected;
      } else {
        depth = p[2];
        if (!(depth > near)) continue;
        pixel = {camera->fx * p[0] / p[2] + camera->cx, camera->fy * p[1] / p[2] + camera->cy};
      }
      const double w = camera->width;
      const double h = camera->height;
      // The margin is a fraction of the image size: 0.1 on a width of 1600 accepts -160 to 1760.
      if (!(pixel[0] >= -margin * w && pixel[0] <= w + margin * w && pixel[1] >= -margin * h &&
            pixel[1] <= h + margin * h)) {
        continue;
      }
      ++result.views;
      if (has_sizes) {
        // The splat is taken as a disc with a radius in pixels: focal length 800, size 0.01 and
        // depth 4 give 2 pixels, about 12.6 square pixels at full opacity. The cap stops a splat
        // right at the camera from growing without bound.
        const double rho =
            std::min((camera->fx + camera->fy) / 2.0 * world_size / depth, 4.0 * std::max(w, h));
        result.footprint = std::max(result.footprint, std::numbers::pi * rho * rho * opacity);
      }
    }
    return result;
  });
  if (!coverage) return std::nullopt;

  std::size_t with_view = 0;
  for (const Coverage& c : *coverage) with_view += c.views > 0;
  // Exactly half is enough: of 100 splats, 50 in view let the test run and 49 do not.
  if (2 * with_view < n) {
    log::Warn(kCleanStagesTarget,
              "Visibility filtering skipped: only {:.2f}% of splats fall "
              "inside any of the {} "
              "training frusta (the stage needs {}%), which means the cameras "
              "and the splat are "
              "not in the same frame",
              100.0 * static_cast<double>(with_view) / static_cast<double>(n), used.size(), 50);
    return keep_mask(true, n);
  }
  KeepMask mask(n);
  for (std::size_t i = 0; i < n; ++i) {
    mask[i] = (*coverage)[i].views >= settings.min_view_count ? 1 : 0;
  }
  if (settings.min_footprint > 0 && has_sizes) {
    std::vector<std::size_t> small;
    for (std::size_t i = 0; i < n; ++i) {
      // Splats without a view have footprint 0 and are left to the view count, which matters when
      // min_view_count is 0.
      if (mask[i] == 1 && (*coverage)[i].views > 0 &&
          (*coverage)[i].footprint < settings.min_footprint) {
        small.push_back(i);
      }
    }
    // Small splats are collected before any flag changes, so standing down here leaves the
    // view-count verdict intact.
    if (4 * small.size() > n) {
      log::Warn(kCleanStagesTarget,
                "Visibility footprint test stood down: it would have removed "
                "{} of {} splats "
                "({:.2f}%, past the {}% ceiling) for projecting under {} px² — "
                "the intrinsics or "
                "the scene scale are not describing this splat. Frustum "
                "containment alone "
                "decides.",
                small.size(), n, 100.0 * static_cast<double>(small.size()) / static_cast<double>(n),
                25, settings.min_footprint);
      return mask;
    }
    for (const std::size_t i : small) mask[i] = 0;
  }
  return mask;
}

}  // namespace corvane::velmora
