// Reading an NMEA 0183 log of a GNSS receiver into dated position fixes.
//
// Positions come from GGA sentences (any talker: GPGGA, GNGGA, GLGGA), the
// calendar date from RMC and ZDA, accuracies from GST and velocities from
// RMC and VTG. GGA carries only a time of day, so the reader tracks the date:
// it advances at every midnight roll-over, and fixes before the first dated
// sentence are dated by walking backwards from the first dated fix. GST
// sigmas and RMC velocities join the fix nearest in time, within a
// tolerance taken from the log's own fix interval. Heights stay as the
// receiver reports them (altitude above mean sea level and geoid separation
// side by side).
//
// The log is untrusted text: no single line ends the reading. A line that
// is not UTF-8, or longer than `kMaxLineBytes`, counts as a checksum failure
// and is skipped, so every non-blank line is counted exactly once (framing
// or checksum failure, malformed GGA, rejected GGA, fix, or an ignored
// sentence). Only an unreadable file and a log without fixes fail the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/common/geo_data_error.h"
#include "src/geotagging/timesync/types.h"

namespace corvane::geotagging::timesync::nmea {

inline constexpr std::string_view kLogTarget = "corvane_lib::geotagging::timesync::nmea";

// Longest line kept (a sentence has at most 82 bytes); longer lines are read
// on without being stored.
inline constexpr std::size_t kMaxLineBytes = 4096;

// One accepted GGA position with what other sentences added to it.
struct NmeaFix {
  UtcTimestamp timestamp;
  double latitude = 0.0;   // degrees, north positive
  double longitude = 0.0;  // degrees, east positive
  std::optional<double> altitude;          // metres above mean sea level
  std::optional<double> geoid_separation;  // geoid above the ellipsoid, metres
  std::optional<double> hdop;
  std::optional<std::uint8_t> satellites;
  FixQuality quality;
  std::optional<double> horizontal_sigma;  // metres, from GST
  std::optional<double> vertical_sigma;    // metres, from GST
  std::optional<double> speed;             // metres per second, from RMC or VTG
  std::optional<double> course;            // degrees true, from RMC or VTG
};

// The result of reading one log.
struct NmeaLog {
  std::vector<NmeaFix> fixes;  // formerly dateless fixes first, then the dated
  std::uint64_t lines = 0;     // blank ones included
  std::uint64_t checksum_failures = 0;
  std::uint64_t gga_seen = 0;
  std::uint64_t invalid_quality = 0;  // GGA of 10 fields or more without a fix
  std::uint64_t malformed = 0;        // GGA of fewer than 10 fields
  std::uint64_t gst_matched = 0;
  std::uint64_t velocity_matched = 0;
  std::uint64_t rollovers = 0;
  std::uint64_t with_geoid_separation = 0;
  bool date_resolved = false;
};

// Reads the log at `path`. Fails with `Io` when the file cannot be opened
// or read, and with `InsufficientData` ("NMEA file contained no usable GGA
// fixes") when no GGA sentence became a fix.
std::expected<NmeaLog, common::GeoDataError> parse_nmea(const std::string& path);

// The same over a log held in memory (the path is only logged).
std::expected<NmeaLog, common::GeoDataError> parse_nmea_text(std::string_view text);

// ---- The reader's steps, for its tests. ----

// The body of a trimmed line between the start character ("$" or "!") and
// the checksum, when the framing and checksum (if any) hold.
std::optional<std::string_view> sentence_body(std::string_view line);

// hhmmss[.sss] as seconds of day.
std::optional<double> parse_time_of_day(std::string_view field);

// ddmm.mmmm or dddmm.mmmm with "N", "E" (positive) or "S", "W".
std::optional<double> parse_coordinate(std::string_view value, std::string_view hemisphere);

// Field `index` when it exists and reads as a finite number.
std::optional<double> optional_number(const std::vector<std::string_view>& fields,
                                      std::size_t index);

// A GGA fix still without its date.
struct DatelessFix {
  double time_of_day = 0.0;
  NmeaFix fix;  // timestamp unset
};
struct GgaRejected {};
struct GgaMalformed {};
using GgaResult = std::variant<DatelessFix, GgaRejected, GgaMalformed>;
GgaResult parse_gga(const std::vector<std::string_view>& fields);

struct RmcRecord {
  double time_of_day = 0.0;
  std::optional<std::chrono::sys_days> date;
  std::optional<double> speed;
  std::optional<double> course;
};
std::optional<RmcRecord> parse_rmc(const std::vector<std::string_view>& fields);

struct ZdaRecord {
  double time_of_day = 0.0;
  std::optional<std::chrono::sys_days> date;
};
std::optional<ZdaRecord> parse_zda(const std::vector<std::string_view>& fields);

struct GstRecord {
  double time_of_day = 0.0;
  double horizontal_sigma = 0.0;
  double vertical_sigma = 0.0;
};
std::optional<GstRecord> parse_gst(const std::vector<std::string_view>& fields);

struct VtgRecord {
  std::optional<double> speed;
  std::optional<double> course;
};
std::optional<VtgRecord> parse_vtg(const std::vector<std::string_view>& fields);

// One date per record (times of day in file order), walking backwards from
// `start_date` at `anchor_time`: a record later in the day than the one
// after it lies a day earlier.
std::vector<std::chrono::sys_days> backfill_dates(const std::vector<double>& times_of_day,
                                                  std::chrono::sys_days start_date,
                                                  double anchor_time);

// The non-zero gaps in whole milliseconds between consecutive fixes.
std::vector<std::int64_t> fix_intervals_ms(const std::vector<NmeaFix>& fixes);

}  // namespace corvane::geotagging::timesync::nmea
