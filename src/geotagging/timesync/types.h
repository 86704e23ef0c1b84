// Records shared by the stages of the time synchronisation of an NMEA log
// with a camera's images: the option record, the error, UTC timestamps of
// GNSS fixes, the fix quality and the small enums the stages print.
//
// Times inside the synchronisation are f64 seconds since 1970-01-01 00:00,
// taken at millisecond resolution; GNSS fixes are in UTC, image capture
// times in the camera clock.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/date_time.h"
#include "src/common/frontend_error_message.h"
#include "src/common/time_sync_error.h"

namespace corvane::geotagging::timesync {

using TimeSyncError = common::TimeSyncError;

// The option record of one synchronisation. The NMEA georeferencing uses
// these values for every run; no stage changes them.
struct SyncOptions {
  double coarse_step_s = 900.0;
  double coarse_min_offset_h = -14.0;
  double coarse_max_offset_h = 12.0;
  double undated_half_range_h = 26.0;
  double min_coarse_margin = 0.2;
  double residual_half_window_s = 30.0;
  double grid_step_s = 0.05;
  double fine_half_range_s = 1.0;
  double residual_prior_sigma_s = 3.0;
  unsigned block_count = 5;
  double block_half_range_s = 2.0;
  double snap_radius_s = 2.0;
  double residual_floor_m = 0.05;
  double residual_k = 6.0;
  double gap_min_s = 5.0;
  double gap_interval_factor = 3.0;
  double max_speed_mps = 150.0;
  double tag_time_margin_s = 1.0;
  double gst_sigma_scale = 2.0;
  double rtk_bracket_max_s = 30.0;
  double rtk_min_fixed_share = 0.5;
  double profile_window_factor = 2.5;
  double narrow_window_factor = 1.2;
  double profile_reference_sigma_m = 0.02;
  double profile_max_window_factor = 12.0;
  double min_valid_fraction = 0.35;
  double min_peak = 0.23;
  double min_fine_margin = 0.1;
  double max_block_scatter_s = 1.5;
  double max_drift_ppm = 5000.0;
  bool estimate_rate = false;
};

// A UTC instant as a civil date, a second of the day (0 to 86399) and
// nanoseconds (0 to 999999999). Orders by date, second, nanoseconds.
struct UtcTimestamp {
  std::chrono::sys_days date{};
  std::uint32_t second_of_day = 0;
  std::uint32_t nanoseconds = 0;

  // A time of day in seconds on `date`: whole seconds floor(t) held within
  // 0 to 86399, nanoseconds the nearest integer to the fraction (halves away
  // from zero) held within 0 to 999999999. A leap second 23:59:60.x thus
  // becomes 23:59:59 with the fraction.
  static UtcTimestamp FromTimeOfDay(std::chrono::sys_days date, double seconds_of_day);

  // Whole milliseconds since 1970 (nanoseconds truncated).
  std::int64_t MillisecondsSinceEpoch() const;
  // MillisecondsSinceEpoch() / 1000 as f64: the synchronisation's time.
  double Seconds() const;

  common::DateTime ToDateTime() const;
  // Exact for ordinary seconds; a leap-second instant keeps the last second
  // of its day with the nanoseconds held at 999999999.
  static UtcTimestamp FromDateTime(const common::DateTime& instant);

  bool operator==(const UtcTimestamp&) const = default;
  auto operator<=>(const UtcTimestamp&) const = default;
};

// Whole milliseconds since 1970 of a civil date, second of day and
// nanoseconds (truncated): the time of fixes and of image capture times.
std::int64_t MillisecondsSinceEpoch(std::chrono::sys_days date, std::int64_t second_of_day,
                                    std::uint32_t nanoseconds);

// The GGA fix quality. `raw` keeps the sentence's number beside the kind;
// two `kOther` values are equal only with equal numbers.
struct FixQuality {
  enum class Kind : std::uint8_t {
    kInvalid,
    kSpp,
    kDgps,
    kPps,
    kRtkFixed,
    kRtkFloat,
    kDeadReckoning,
    kManual,
    kSimulation,
    kOther,
  };
  Kind kind = Kind::kInvalid;
  std::uint8_t raw = 0;

  // 0 Invalid, 1 to 8 their kinds, 9 to 255 Other with the number.
  static FixQuality FromNumber(std::uint8_t number);

  // Best first: RtkFixed 0, RtkFloat 1, Dgps 2, Pps 3, Spp 4,
  // DeadReckoning 5, Other 6, Manual 7, Simulation 8, Invalid 9.
  int Rank() const;

  bool operator==(const FixQuality& other) const {
    return kind == other.kind && (kind != Kind::kOther || raw == other.raw);
  }
};

// "Invalid", "Spp", ..., "Simulation", and "Other(9)" with the number.
std::string to_string(const FixQuality& quality);

// The height reference of a track's heights.
enum class AltitudeDatum : std::uint8_t { kWgs84Ellipsoidal, kMsl };
// "Wgs84Ellipsoidal" or "Msl".
std::string_view to_string(AltitudeDatum datum);

// How a discontinuity of a GPS track was found.
enum class SnapKind : std::uint8_t {
  kQualityTransition,
  kRobustResidual,
  kDopplerInnovation,
  kAcceleration,
};
// "QualityTransition", "RobustResidual", "DopplerInnovation", "Acceleration".
std::string_view to_string(SnapKind kind);

// How far a found clock offset is trusted.
enum class OffsetQuality : std::uint8_t { kConfident, kMarginal, kRejected };
// "Confident", "Marginal" or "Rejected".
std::string_view to_string(OffsetQuality quality);

// A stretch of time, seconds since 1970.
struct TimeSpan {
  double start = 0.0;
  double end = 0.0;
  bool operator==(const TimeSpan&) const = default;
};

namespace tag {
struct CameraSyncResult;
}  // namespace tag

namespace types {

inline constexpr std::string_view kLogTarget = "corvane_lib::geotagging::timesync::types";

// The block of log lines that lets a camera's synchronisation be judged from
// the log alone: the shift and its parts, scores, channel weights and block
// estimates, the fate of the GPS fixes, the poses used, a detected drift,
// the reporting-only similarity fit and every note of the offset search.
void log_sync_summary(const tag::CameraSyncResult& result);

}  // namespace types
}  // namespace corvane::geotagging::timesync

namespace corvane::geotagging {

// The fatal "nmeaGeoreferencing" record of a failed synchronisation of the
// camera named `camera_name`, with the failure's numbers as params.
common::FrontendErrorMessage nmea_geotag_error_record(const common::TimeSyncError& error,
                                                      std::string_view camera_name);

}  // namespace corvane::geotagging
