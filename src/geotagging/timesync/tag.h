// Tagging the images of one camera from its NMEA log: the GPS track, the
// camera track, the clock offset, a reporting-only similarity fit of the
// camera trajectory to the GPS track, and per image a GPS position, a
// one-sigma accuracy and a confidence.
//
// The similarity fit never moves a position: it only feeds the result's
// statistics and lowers the confidence of images whose reconstructed
// camera centre disagrees with the GPS track.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/date_time.h"
#include "src/common/project_chunk.h"
#include "src/geotagging/timesync/gps_track.h"
#include "src/geotagging/timesync/nmea.h"
#include "src/geotagging/timesync/sync.h"
#include "src/geotagging/timesync/types.h"

namespace corvane::geotagging::timesync::tag {

inline constexpr std::string_view kLogTarget = "corvane_lib::geotagging::timesync::tag";

// The largest one-sigma accuracy reported, metres.
inline constexpr double kMaxSigmaM = 9999.0;

// Maps a camera centre c to scale · rotation · c + translation.
struct SimilarityFit {
  double scale = 1.0;
  std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
  motion::Vec3 translation{};
};

struct SimilaritySummary {
  double scale = 0.0;
  std::uint64_t pair_count = 0;
  std::uint64_t inlier_count = 0;
  double median_residual_m = 0.0;
  double p90_residual_m = 0.0;
};

// The least-squares similarity carrying camera_points[i] onto gps_points[i]
// over `indices` (each below both lengths). None with three indices or
// fewer, coincident or collinear camera points, or a degenerate result.
std::optional<SimilarityFit> fit_similarity(std::span<const motion::Vec3> camera_points,
                                            std::span<const motion::Vec3> gps_points,
                                            std::span<const std::size_t> indices);

// The determinant of a 3×3 row-major matrix (at least nine values).
double det3(std::span<const double> m);

// The fit over the pairs with up to three refits that drop pairs with large
// residuals, and its summary; both none with fewer than 8 pairs or a failed
// fit or refit.
// The element at min(⌊0.9·k⌋, k − 1) of the k residuals sorted ascending
// (values that do not compare last); 0 for none.
double p90_residual(std::vector<double> residuals);

struct RobustSimilarity {
  std::optional<SimilarityFit> fit;
  std::optional<SimilaritySummary> summary;
};
RobustSimilarity fit_similarity_robust(std::span<const motion::Vec3> camera_points,
                                       std::span<const motion::Vec3> gps_points);

struct TaggedImage {
  std::string image_name;
  common::DateTime original_timestamp;
  common::DateTime adjusted_timestamp;  // GPS time (UTC)
  double time_offset_s = 0.0;
  std::optional<std::array<double, 4>> quaternion;
  std::optional<double> latitude_deg;
  std::optional<double> longitude_deg;
  std::optional<double> altitude_m;  // in the track's datum
  double sigma_east_m = kMaxSigmaM;
  double sigma_north_m = kMaxSigmaM;
  double sigma_up_m = kMaxSigmaM;
  double confidence = 0.0;
  std::optional<std::string> failure_reason;
  std::optional<std::uint8_t> gps_quality;
  bool tagged = false;
  bool gps_interpolated = false;
  bool in_gps_gap = false;
  bool near_snap = false;
  bool in_float_stretch = false;
  bool sync_rejected = false;
};

struct CameraSyncResult {
  sync::TimeOffsetEstimate offset;
  std::optional<SimilaritySummary> similarity;
  std::uint64_t fixes_parsed = 0;
  std::uint64_t fixes_used = 0;
  std::uint64_t fixes_invalid = 0;
  std::uint64_t fixes_unsorted = 0;
  std::uint64_t fixes_duplicate = 0;
  std::uint64_t fixes_outliers = 0;  // speed and residual outliers
  std::uint64_t snap_count = 0;
  std::uint64_t gap_count = 0;
  std::uint64_t float_epochs_excluded = 0;
  std::uint64_t float_stretch_count = 0;
  std::uint64_t untagged_in_float_stretch = 0;
  std::uint64_t trajectory_pose_count = 0;
  std::uint64_t trajectory_masked_count = 0;
  AltitudeDatum datum = AltitudeDatum::kWgs84Ellipsoidal;
  std::vector<gps_track::QualityCount> quality_histogram;
  std::vector<TaggedImage> images;  // ascending capture time
};

// The failure texts of untagged images, in the order they are tested.
inline constexpr std::string_view kOutsideTimeRange = "outside the GPS time range";
inline constexpr std::string_view kInFloatStretch =
    "inside a short non-fixed stretch between RTK fixes";
inline constexpr std::string_view kNotEvaluable = "GPS track could not be evaluated at this time";
inline constexpr std::string_view kNonFinitePosition =
    "GPS interpolation produced a non-finite position";

// A log without a date has its fixes on 1970-01-01 (and the day before);
// the copy returned moves them by whole days so that the last fix lies on
// the earliest capture day of `images`, which the offset search's ±26 h
// then reconciles with UTC. Without timed images the fixes stay.
std::vector<nmea::NmeaFix> anchor_undated_fixes(
    const std::vector<nmea::NmeaFix>& fixes,
    const std::vector<common::ImageExtractedInformation>& images);

// One camera's images (those without a capture time get no record) tagged
// from `log` (anchored as above when it carries no date); `poses` is the
// chunk's visual-odometry pose list. Fails with
// the error of the first stage that failed: track, camera track or offset.
std::expected<CameraSyncResult, TimeSyncError> tag_images(
    const nmea::NmeaLog& log, const std::vector<common::ImageExtractedInformation>& images,
    const std::vector<common::VisualOdometryImagePose>& poses, const SyncOptions& options);

// The images of `track` tagged with `offset`; the stage after the offset
// search, for callers (and tests) that hold both.
std::vector<TaggedImage> tag_with_offset(
    const gps_track::GpsTrack& track, const sync::TimeOffsetEstimate& offset,
    const std::optional<SimilarityFit>& similarity,
    const std::vector<common::ImageExtractedInformation>& images,
    const std::vector<common::VisualOdometryImagePose>& poses, const SyncOptions& options);

// A capture time plus `delta_s` seconds rounded to the nearest nanosecond
// (halves away from zero).
common::DateTime add_seconds(const common::DateTime& instant, double delta_s);

}  // namespace corvane::geotagging::timesync::tag
