/*
 * Formats and logs the tagged progress lines and turns the work of concurrent clusters into one
 * overall fraction. HsfmProgress converts frame counts to integer weights; Update adds partial
 * credit through an atomic total and takes the mutex only when a line may be due, while Complete
 * always takes it. Both end in Advance, which reads the total and logs under that mutex, so
 * successive cluster lines cannot show falling progress.
 */
#include "sfmkit/hsfm/diagnostics.h"

#include <algorithm>
#include <cmath>

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit::hsfm {
namespace {

constexpr const char* kStageNames[kNumStages] = {
    "ingest", "match_graph", "calibration_pilots", "partition", "clusters", "merge", "finalize",
};

}  // namespace

const char* StageName(int stage_index) {
  THROW_CHECK_GE(stage_index, 0);
  THROW_CHECK_LT(stage_index, static_cast<int>(kNumStages));
  return kStageNames[stage_index];
}

std::string FormatProgressLine(int stage_index, double fraction, size_t done, size_t total) {
  double progress;
  // NaN is tested first because it fails every comparison and would otherwise land in the last
  // branch as 1.0.
  if (std::isnan(fraction)) {
    progress = 0.0;
  } else if (fraction < 1.0) {
    // Without the cap, 0.99996 would be rounded by %.4f to 1.0000. Negative fractions pass through
    // unchanged.
    progress = std::min(fraction, 0.9999);
  } else {
    progress = 1.0;
  }
  return FormatString(
      "QUENDAR: {\"sfm_type\": \"hierarchical\", \"stage\": \"%s\", \"stage_idx\": %zu, "
      "\"num_stages\": %zu, \"progress\": %.4f, \"done\": %zu, \"total\": %zu}",
      StageName(stage_index), static_cast<size_t>(stage_index) + 1, kNumStages, progress, done,
      total);
}

void ReportProgress(int stage_index, double fraction, size_t done, size_t total) {
  LOG(INFO) << FormatProgressLine(stage_index, fraction, done, total);
}

void HsfmRunReport::SetHierarchicalStart(uint64_t total_clusters, uint64_t total_images,
                                         uint64_t total_frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_clusters_ = total_clusters;
  total_images_ = total_images;
  total_frames_ = total_frames;
  LOG(INFO) << FormatString(
      "QUENDAR: {\"phase\": \"hierarchical_start\", \"total_clusters\": %zu, "
      "\"total_images\": %zu, \"total_frames\": %zu}",
      static_cast<size_t>(total_clusters_), static_cast<size_t>(total_images_),
      static_cast<size_t>(total_frames_));
}

void HsfmRunReport::SetMergeComplete(uint64_t total_images_registered, uint64_t total_points3D) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_images_registered_ = total_images_registered;
  total_points3D_ = total_points3D;
  LOG(INFO) << FormatString(
      "QUENDAR: {\"phase\": \"merge_complete\", \"total_images_registered\": %zu, "
      "\"total_points3D\": %zu}",
      static_cast<size_t>(total_images_registered_), static_cast<size_t>(total_points3D_));
}

HsfmProgress::HsfmProgress(const std::vector<size_t>& cluster_num_frames)
    : credited(cluster_num_frames.size(), 0) {
  weights.reserve(cluster_num_frames.size());
  for (const size_t num_frames : cluster_num_frames) {
    // A cluster without frames weighs as much as one with a single frame, so it still moves the
    // progress when it completes.
    weights.push_back(1000 * static_cast<uint64_t>(std::max<size_t>(1, num_frames)));
    total_weight += weights.back();
  }
  step = (total_weight + 99) / 100;
  next_report = step;
}

void HsfmProgress::Update(size_t cluster_index, double fraction) {
  THROW_CHECK_LT(cluster_index, weights.size());
  const uint64_t weight = weights[cluster_index];
  const uint64_t previous = credited[cluster_index];
  // NaN counts as no progress, like a negative fraction.
  const double share = fraction > 0 ? fraction * static_cast<double>(weight) : 0.0;
  // The comparison with the weight comes before the cast, as converting a double too large for
  // uint64_t is undefined. The cap at weight - 1 leaves at least one unit for Complete.
  const uint64_t target =
      std::min<uint64_t>(weight - 1, share >= static_cast<double>(weight)
                                         ? weight
                                         : static_cast<uint64_t>(share));
  if (target <= previous) return;
  credited[cluster_index] = target;
  // fetch_add returns the total before the addition, so the increment is added again to get this
  // thread's new sum.
  const uint64_t sum = credited_total.fetch_add(target - previous) + (target - previous);
  if (sum < next_report) return;
  std::lock_guard<std::mutex> lock(mutex);
  // Tested again under the lock, since another thread may have written the line and moved the
  // threshold meanwhile.
  if (credited_total.load() >= next_report) Advance();
}

void HsfmProgress::Complete(size_t cluster_index) {
  THROW_CHECK_LT(cluster_index, weights.size());
  std::lock_guard<std::mutex> lock(mutex);
  // Adds only what Update has not credited yet: weight 10000 with 9999 credited adds 1.
  credited_total.fetch_add(weights[cluster_index] - credited[cluster_index]);
  credited[cluster_index] = weights[cluster_index];
  ++done;
  Advance();
}

void HsfmProgress::Advance() {
  const uint64_t credited_now = credited_total.load();
  // The next threshold counts from the present credit, not from the old threshold, so one large
  // jump gives one line instead of several.
  next_report = credited_now + step;
  ReportProgress(4, static_cast<double>(credited_now) / static_cast<double>(total_weight),
                 static_cast<size_t>(done), weights.size());
}

}  // namespace sfmkit::hsfm
