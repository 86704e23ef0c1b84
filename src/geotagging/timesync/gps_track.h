// The GPS track: the fixes of one NMEA log as a clean, time-indexed track
// in a local east-north-up frame around a central fix.
//
// Building it drops unusable and duplicate fixes, orders the rest in time,
// projects them, gives every fix per-axis accuracies from its quality and
// dilution of precision (or its GST sigmas), gates implausible jumps,
// removes non-fixed epochs inside short RTK-fixed brackets, rejects fixes
// that disagree with a leave-one-out motion profile, finds discontinuities
// (snaps) and gaps, and fits a wide and a narrow motion profile over the
// fixes that stay in use. Fixes taken out of use stay in the per-fix lists;
// only the profiles, gaps, histogram and `used_count` leave them out.
//
// The local frame is a tangent plane on the WGS84 ellipsoid at the origin
// fix: east = Δλ × metres_per_degree_east (Δλ brought into (−180, 180]),
// north = Δφ × metres_per_degree_north, up = height − origin_height_m.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "src/geotagging/timesync/motion.h"
#include "src/geotagging/timesync/nmea.h"
#include "src/geotagging/timesync/types.h"

namespace corvane::geotagging::timesync::gps_track {

inline constexpr std::string_view kLogTarget = "corvane_lib::geotagging::timesync::gps_track";

// Fewest fixes a track is built from.
inline constexpr std::size_t kMinFixes = 4;

struct TrackSnap {
  double t = 0.0;
  double magnitude_m = 0.0;
  SnapKind kind = SnapKind::kQualityTransition;
  bool operator==(const TrackSnap&) const = default;
};

struct QualityCount {
  FixQuality quality;
  std::uint64_t count = 0;
  bool operator==(const QualityCount&) const = default;
};

struct GpsTrack {
  std::vector<double> times;  // s since 1970, strictly increasing
  std::vector<motion::Vec3> positions;  // east, north, up, metres
  std::vector<motion::Vec3> sigmas;     // standard deviations east, north, up
  std::vector<FixQuality> qualities;
  std::vector<bool> has_altitude;
  std::vector<TimeSpan> gaps;
  std::vector<TimeSpan> float_stretches;
  std::vector<TrackSnap> snaps;  // in time order, merged
  motion::MotionProfile profile;         // wide window, used fixes
  motion::MotionProfile narrow_profile;  // narrow window, used fixes
  std::vector<QualityCount> quality_histogram;  // best quality first
  std::uint64_t parsed_count = 0;
  std::uint64_t used_count = 0;
  std::uint64_t invalid_count = 0;
  std::uint64_t unsorted_count = 0;
  std::uint64_t duplicate_count = 0;
  std::uint64_t speed_outlier_count = 0;
  std::uint64_t residual_outlier_count = 0;
  std::uint64_t float_epochs_excluded = 0;
  std::uint64_t float_stretch_count = 0;
  double origin_lat_deg = 0.0;
  double origin_lon_deg = 0.0;
  double origin_height_m = 0.0;
  double metres_per_degree_north = 0.0;
  double metres_per_degree_east = 0.0;
  double median_interval_s = 0.0;
  AltitudeDatum datum = AltitudeDatum::kWgs84Ellipsoidal;
};

// The track of one log's fixes (in the reader's order). Fails with
// TooFewUsableFixes (fewer than 4 valid fixes) or TooFewDistinctFixes
// (fewer than 4 with advancing times).
std::expected<GpsTrack, TimeSyncError> build_track(const std::vector<nmea::NmeaFix>& fixes,
                                                   const SyncOptions& options);

// The only way the track builds a profile: horizontal sigma the larger of
// east and north, vertical the up sigma, reference sigma
// `profile_reference_sigma_m`, maximum window `profile_max_window_factor` ×
// the median interval.
motion::MotionProfile build_track_profile(const GpsTrack& track,
                                          const std::vector<std::uint8_t>& used,
                                          double base_window, const SyncOptions& options);

// The local frame's scales at a latitude: metres per degree north and east.
struct FrameScale {
  double north = 0.0;
  double east = 0.0;
};
FrameScale frame_scale(double latitude_deg);

// A geodetic position in the track's local frame, and back.
motion::Vec3 to_local(const GpsTrack& track, double latitude_deg, double longitude_deg,
                      double height_m);
struct Geodetic {
  double latitude_deg = 0.0;
  double longitude_deg = 0.0;  // in (−180, 180]
  double height_m = 0.0;
};
Geodetic to_geodetic(const GpsTrack& track, const motion::Vec3& enu);

// ---- Queries ----

// How trustworthy the track is at a time.
struct TrackContext {
  double sigma_east_m = 0.0;  // the larger of the two bracketing fixes'
  double sigma_north_m = 0.0;
  double sigma_up_m = 0.0;
  double nearest_fix_dt_s = 0.0;
  double snap_magnitude_m = 0.0;  // largest within `snap_radius_s`, else 0
  FixQuality quality;             // the worse of the two bracketing fixes
  bool in_gap = false;            // strictly inside a gap
  bool has_altitude = false;      // both bracketing fixes carry one
};

// The context at time `t` of a built track (at least 4 fixes). The fixes
// bracketing t are the last before it and the first at or after it (both
// the first or both the last fix outside the track).
TrackContext track_context_at(const GpsTrack& track, double t, const SyncOptions& options);

// The stretches that must stay out of a correlation: `snap_radius_s` around
// every snap, every gap, and every float stretch widened by the radius;
// sorted and disjoint.
std::vector<TimeSpan> exclusion_windows(const GpsTrack& track, const SyncOptions& options);

// Sorts the spans by start and merges those that overlap or touch.
void merge_spans(std::vector<TimeSpan>& spans);

// The values that are finite, in input order.
std::vector<double> finite_values(std::span<const double> values);

// The median of the finite values (mean of the two middle ones for an even
// count); 0.0 when there is none.
double median(std::span<const double> values);

}  // namespace corvane::geotagging::timesync::gps_track
