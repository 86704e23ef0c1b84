#include "src/geotagging/timesync/sync.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "src/common/log.h"
#include "src/geotagging/timesync/gps_track.h"
#include "src/geotagging/timesync/stats_helpers.h"

namespace corvane::geotagging::timesync::sync {
namespace {

// Scale of the median absolute deviation to a standard deviation, times 8.
constexpr double kMadThresholdFactor = 11.8608;

struct Entry {
  double time = 0.0;
  motion::Vec3 position{};
  std::string name;
};

// Every pose has σ 1 and the reference σ is 1: all windows are
// min(window_base, max_window) and all weights 1.
motion::MotionProfile UnitProfile(const CameraTrack& track, double window_base,
                                  double max_window) {
  const std::vector<double> ones(track.times.size(), 1.0);
  return motion::build_motion_profile(track.times, track.positions, ones, ones, track.used,
                                      window_base, 1.0, max_window);
}

}  // namespace

std::expected<CameraTrack, TimeSyncError> mask_trajectory_outliers(
    const std::vector<common::ImageExtractedInformation>& images,
    const std::vector<CameraPose>& poses, double window_base, const SyncOptions& options) {
  std::unordered_map<std::string_view, const CameraPose*> by_name;
  for (const CameraPose& pose : poses) by_name[pose.image_name] = &pose;  // the later one wins

  std::vector<Entry> entries;
  for (const common::ImageExtractedInformation& image : images) {
    if (!image.timestamp || by_name.empty()) continue;
    const auto found = by_name.find(image.image_name);
    if (found == by_name.end()) continue;
    const motion::Vec3& p = found->second->position;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    const UtcTimestamp time = UtcTimestamp::FromDateTime(*image.timestamp);
    entries.push_back({time.Seconds(), p, image.image_name});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.time < b.time; });

  CameraTrack track;
  for (Entry& entry : entries) {
    if (!track.times.empty() && !(entry.time > track.times.back())) continue;
    track.times.push_back(entry.time);
    track.positions.push_back(entry.position);
    track.names.push_back(std::move(entry.name));
  }
  const std::size_t n = track.times.size();
  if (n < kMinPoses) {
    return std::unexpected(TimeSyncError{TimeSyncError::TooFewPosedImages{n, kMinPoses}});
  }
  track.used.assign(n, 1);

  const double interval = gps_track::median(stats_helpers::intervals(track.times));
  const double widest = options.profile_max_window_factor * (interval > 0.0 ? interval : 1.0);
  const double max_window = std::isnan(window_base) || widest > window_base ? widest : window_base;

  const motion::MotionProfile first = UnitProfile(track, window_base, max_window);
  std::vector<double> residuals(n, 0.0);
  for (std::size_t l = 0; l < n; ++l) {
    const std::optional<motion::ProfileSample> sample =
        motion::sample_profile(first, track.times[l], l);
    if (!sample) continue;
    const motion::Vec3& a = track.positions[l];
    const motion::Vec3& b = sample->position;
    residuals[l] = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                             (a[2] - b[2]) * (a[2] - b[2]));
  }
  const double m = gps_track::median(residuals);
  std::vector<double> deviations;
  deviations.reserve(n);
  for (const double r : residuals) deviations.push_back(std::abs(r - m));
  const double threshold = m + kMadThresholdFactor * gps_track::median(deviations);
  if (threshold > 0.0) {
    for (std::size_t l = 0; l < n; ++l) {
      if (residuals[l] > threshold) {
        track.used[l] = 0;
        ++track.masked;
      }
    }
  }
  if (track.masked > 0) {
    log::Info(kLogTarget, "timesync/vo: masked {}/{} poses as trajectory outliers", track.masked,
              n);
  }
  track.profile = UnitProfile(track, window_base, max_window);
  return track;
}

}  // namespace corvane::geotagging::timesync::sync
