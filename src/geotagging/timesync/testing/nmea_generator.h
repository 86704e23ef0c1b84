// NMEA logs for tests: a receiver moving along a known trajectory (turns,
// climbs, speed changes) writes GGA, RMC, ZDA, GST and VTG sentences with
// XOR checksums, at a chosen rate, with chosen qualities, HDOP, geoid
// separations and dropouts. The generator returns the text together with
// the truth of every written GGA fix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/geotagging/timesync/motion.h"
#include "src/geotagging/timesync/types.h"

namespace corvane::geotagging::timesync::testing {

// "$" + body + "*" + the two upper-case hexadecimal digits of the XOR of
// the body's bytes.
std::string Checksummed(std::string_view body);

// The receiver's motion: position (east, north, up in metres around the
// log's origin) and velocity at a time in seconds from the start.
struct TrajectoryPoint {
  motion::Vec3 position{};
  motion::Vec3 velocity{};
};
using Trajectory = std::function<TrajectoryPoint(double t)>;

// A drive with turns, climbs and speed changes: speed 6 to 14 m/s, heading
// swinging through left and right turns, height rising and falling by 15 m.
// Positions come from integrating the velocity finely, so they and the
// velocity agree.
Trajectory WindingTrajectory();

// A flat circle of `radius` metres around the origin at `speed` m/s,
// anticlockwise from due east of the origin.
Trajectory CircleTrajectory(double radius, double speed);

struct GeneratorOptions {
  double rate_hz = 1.0;
  double duration_s = 60.0;
  // The first epoch, UTC.
  std::chrono::sys_days start_date = std::chrono::sys_days{std::chrono::year{2024} /
                                                            std::chrono::month{6} /
                                                            std::chrono::day{12}};
  double start_time_of_day_s = 36000.0;
  double origin_latitude_deg = 47.3769;
  double origin_longitude_deg = 8.5417;
  double origin_altitude_m = 420.0;  // above mean sea level
  std::string talker = "GP";
  // The GGA quality number at a time from the start (default 4, RTK fixed).
  std::function<int(double t)> quality = [](double) { return 4; };
  double hdop = 0.8;
  int satellites = 14;
  // The geoid separation written from `geoid_from_s` on (none: no field).
  std::optional<double> geoid_separation = 47.5;
  double geoid_from_s = 0.0;
  // Stretches [start, end) in seconds from the start without any sentence.
  std::vector<TimeSpan> dropouts;
  bool write_rmc = true;
  bool write_zda = false;
  bool write_gst = true;
  bool write_vtg = true;
  // GST deviations (latitude, longitude, altitude), metres.
  double gst_sigma_lat = 0.012;
  double gst_sigma_lon = 0.015;
  double gst_sigma_alt = 0.025;
  Trajectory trajectory = WindingTrajectory();
};

// The truth of one written GGA fix.
struct TruthFix {
  UtcTimestamp timestamp;
  double t = 0.0;  // seconds from the start
  double latitude = 0.0;
  double longitude = 0.0;
  double altitude = 0.0;
  std::optional<double> geoid_separation;
  int quality = 0;
  double hdop = 0.0;
  motion::Vec3 enu{};  // around the log's origin
  double speed = 0.0;  // horizontal, m/s
  double course = 0.0;  // degrees true
};

struct GeneratedLog {
  std::string text;  // one sentence a line, "\r\n" line ends
  std::vector<TruthFix> fixes;
};

GeneratedLog GenerateNmeaLog(const GeneratorOptions& options);

// Degrees of latitude and longitude for an east-north offset around an
// origin (the tangent plane on the WGS84 ellipsoid at the origin).
void OffsetToGeodetic(double origin_latitude_deg, double origin_longitude_deg, double east,
                      double north, double& latitude_deg, double& longitude_deg);

}  // namespace corvane::geotagging::timesync::testing
