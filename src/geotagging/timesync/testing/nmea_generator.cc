/*
 * Writes synthetic NMEA logs and keeps the exact values behind them, so tests can compare results
 * with the truth. A trajectory is a function from seconds to position and velocity in east, north
 * and up metres. GenerateNmeaLog walks through the epochs, asks the trajectory for a point,
 * converts it to degrees around the origin and formats the enabled sentences, each closed by
 * Checksummed. Time is counted in whole centiseconds throughout, matching the two decimals of the
 * time field.
 */
#include "src/geotagging/timesync/testing/nmea_generator.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>

#include <fmt/format.h>

#include "src/geotagging/timesync/gps_track.h"

namespace corvane::geotagging::timesync::testing {
namespace {

// Metres per second in one knot; 10 m/s is written as 19.4385 knots.
constexpr double kKnot = 0.514444;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// ddmm.mmmmmmm (or dddmm.mmmmmmm) and its hemisphere letter.
std::string Coordinate(double degrees, int degree_digits, char positive, char negative) {
  // Rounds once, in units of 1e-7 minute, before splitting. Rounding the minutes after the split
  // could print 60 minutes. For 47.5 this is 28,500,000,000, that is 47 whole degrees of
  // 600,000,000 and 30.0000000 minutes, written 4730.0000000.
  const long long ten_millionths = std::llround(std::abs(degrees) * 60.0 * 1e7);
  const long long whole_degrees = ten_millionths / 600'000'000LL;
  const long long minutes = ten_millionths % 600'000'000LL;
  return fmt::format("{:0{}d}{:02d}.{:07d},{}", whole_degrees, degree_digits, minutes / 10'000'000,
                     minutes % 10'000'000, degrees < 0.0 ? negative : positive);
}

// The velocity of the winding drive.
motion::Vec3 WindingVelocity(double t) {
  // Speed swings between 6 and 14 m/s, so the drive never stands still. With periods of 97, 41 and
  // 13 s the horizontal velocity repeats in full only after 51,701 s.
  const double speed = 10.0 + 4.0 * std::sin(kTwoPi * t / 97.0);
  const double heading = 0.6 * std::sin(kTwoPi * t / 41.0) + 0.3 * std::sin(kTwoPi * t / 13.0);
  // The derivative of the height 15 · sin(2πt/150) set in WindingTrajectory; the two must be
  // changed together.
  const double climb = 15.0 * kTwoPi / 150.0 * std::cos(kTwoPi * t / 150.0);
  return {speed * std::cos(heading), speed * std::sin(heading), climb};
}

}  // namespace

// Takes the text between $ and *, without either, and appends the XOR of its bytes as two
// uppercase hex digits: "A" becomes "$A*41".
std::string Checksummed(std::string_view body) {
  unsigned sum = 0;
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  return fmt::format("${}*{:02X}", body, sum);
}

Trajectory WindingTrajectory() {
  // Horizontal positions integrated by the midpoint rule on a 10 ms grid,
  // extended as later times are asked for.
  constexpr double kStep = 0.01;
  // Entry i is the east and north position at i · 10 ms, starting from the origin. Copies of the
  // returned function share this cache, which grows without a lock, so they should be called from
  // one thread.
  auto cache = std::make_shared<std::vector<std::array<double, 2>>>(1, std::array<double, 2>{});
  const auto advance = [](double t0, std::array<double, 2> p, double dt) {
    const motion::Vec3 v = WindingVelocity(t0 + dt / 2.0);
    return std::array<double, 2>{p[0] + v[0] * dt, p[1] + v[1] * dt};
  };
  return [cache, advance](double t) {
    // Times before 0 give the point and velocity at 0.
    const double clamped = std::max(t, 0.0);
    const std::size_t index = static_cast<std::size_t>(std::floor(clamped / kStep));
    // Fills the grid up to the requested time, each entry from the one before. The result does not
    // depend on the order in which times are asked for.
    while (cache->size() <= index) {
      const double t0 = static_cast<double>(cache->size() - 1) * kStep;
      cache->push_back(advance(t0, cache->back(), kStep));
    }
    const double t0 = static_cast<double>(index) * kStep;
    // Covers the rest beyond the grid point with one shorter step, so positions do not jump in 10
    // ms stairs: 1.005 s starts at entry 100 and advances 5 ms.
    const std::array<double, 2> p = advance(t0, (*cache)[index], clamped - t0);
    TrajectoryPoint point;
    point.position = {p[0], p[1], 15.0 * std::sin(kTwoPi * clamped / 150.0)};
    point.velocity = WindingVelocity(clamped);
    return point;
  };
}

// Runs counter-clockwise seen from above, starting at (radius, 0) and not at the origin. The angle
// is distance over radius: 10 m/s on 50 m turns 0.2 rad each second.
Trajectory CircleTrajectory(double radius, double speed) {
  return [radius, speed](double t) {
    const double angle = speed / radius * t;
    TrajectoryPoint point;
    point.position = {radius * std::cos(angle), radius * std::sin(angle), 0.0};
    point.velocity = {-speed * std::sin(angle), speed * std::cos(angle), 0.0};
    return point;
  };
}

void OffsetToGeodetic(double origin_latitude_deg, double origin_longitude_deg, double east,
                      double north, double& latitude_deg, double& longitude_deg) {
  // Both axes use the metres per degree at the origin's latitude, a flat approximation for short
  // distances. Going back to metres needs the scale at that same latitude to be exact.
  const gps_track::FrameScale scale = gps_track::frame_scale(origin_latitude_deg);
  latitude_deg = origin_latitude_deg + north / scale.north;
  longitude_deg = origin_longitude_deg + east / scale.east;
  while (longitude_deg > 180.0) longitude_deg -= 360.0;
  while (longitude_deg <= -180.0) longitude_deg += 360.0;
}

GeneratedLog GenerateNmeaLog(const GeneratorOptions& options) {
  GeneratedLog log;
  // Rates that divide 100 are kept exactly, 10 Hz giving 10 cs; 8 Hz would be rounded from 12.5 to
  // 13 cs.
  const long long step_cs = std::llround(100.0 / options.rate_hz);
  const long long start_cs = std::llround(options.start_time_of_day_s * 100.0);
  const long long epochs = std::llround(options.duration_s * options.rate_hz);
  const std::string& talker = options.talker;
  const auto line = [&](const std::string& body) {
    log.text += Checksummed(body);
    log.text += "\r\n";
  };
  for (long long k = 0; k < epochs; ++k) {
    // Computed from the epoch number, not summed up, so no error builds up over a long log.
    const double t = static_cast<double>(k * step_cs) / 100.0;
    bool dropped = false;
    // A dropout includes its start and excludes its end. Skipped epochs leave no truth fix either,
    // so an index into log.fixes equals the epoch number only in a log without dropouts.
    for (const TimeSpan& span : options.dropouts) dropped |= span.start <= t && t < span.end;
    if (dropped) continue;

    const long long cs = start_cs + k * step_cs;
    // A day has 8,640,000 cs. A log that runs past midnight moves on to the next date: 8,640,050
    // cs is day 1 at 00:00:00.50.
    const long long day = cs / 8'640'000;
    const long long cs_of_day = cs % 8'640'000;
    const std::chrono::sys_days date = options.start_date + std::chrono::days{day};
    const std::chrono::year_month_day ymd{date};
    const std::string time = fmt::format("{:02d}{:02d}{:02d}.{:02d}", cs_of_day / 360'000,
                                         cs_of_day / 6'000 % 60, cs_of_day / 100 % 60,
                                         cs_of_day % 100);

    const TrajectoryPoint point = options.trajectory(t);
    TruthFix fix;
    fix.t = t;
    fix.timestamp = {date, static_cast<std::uint32_t>(cs_of_day / 100),
                     static_cast<std::uint32_t>(cs_of_day % 100) * 10'000'000u};
    fix.enu = point.position;
    OffsetToGeodetic(options.origin_latitude_deg, options.origin_longitude_deg,
                     point.position[0], point.position[1], fix.latitude, fix.longitude);
    fix.altitude = options.origin_altitude_m + point.position[2];
    // Before geoid_from_s the separation stays unset, and the GGA field below is left blank
    // instead of showing zero.
    if (options.geoid_separation && t >= options.geoid_from_s) {
      fix.geoid_separation = options.geoid_separation;
    }
    fix.quality = options.quality(t);
    fix.hdop = options.hdop;
    fix.speed = std::hypot(point.velocity[0], point.velocity[1]);
    // Course is clockwise from north, hence east as the first argument. Due west comes out as −90
    // and is lifted to 270.
    fix.course = std::fmod(std::atan2(point.velocity[0], point.velocity[1]) * 180.0 /
                                   std::numbers::pi + 360.0, 360.0);

    const std::string position = Coordinate(fix.latitude, 2, 'N', 'S') + "," +
                                 Coordinate(fix.longitude, 3, 'E', 'W');
    const std::string knots = fmt::format("{:.4f}", fix.speed / kKnot);
    const std::string course = fmt::format("{:.3f}", fix.course);
    // RMC and ZDA carry the date and precede GGA, which has the time of day alone. With both
    // switched off the log is undated.
    if (options.write_rmc) {
      line(fmt::format("{}RMC,{},A,{},{},{},{:02d}{:02d}{:02d},,,A", talker, time, position,
                       knots, course, static_cast<unsigned>(ymd.day()),
                       static_cast<unsigned>(ymd.month()),
                       static_cast<int>(ymd.year()) % 100));
    }
    if (options.write_zda) {
      line(fmt::format("{}ZDA,{},{:02d},{:02d},{:04d},00,00", talker, time,
                       static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                       static_cast<int>(ymd.year())));
    }
    // Written for every epoch that is not dropped, whatever the options, so each truth fix has one
    // GGA sentence.
    line(fmt::format("{}GGA,{},{},{},{},{:.1f},{:.4f},M,{},M,,", talker, time, position,
                     fix.quality, options.satellites, fix.hdop, fix.altitude,
                     fix.geoid_separation ? fmt::format("{:.4f}", *fix.geoid_separation) : ""));
    if (options.write_gst) {
      line(fmt::format("{}GST,{},0.02,0.02,0.01,45.0,{:.4f},{:.4f},{:.4f}", talker, time,
                       options.gst_sigma_lat, options.gst_sigma_lon, options.gst_sigma_alt));
    }
    if (options.write_vtg) {
      line(fmt::format("{}VTG,{},T,,M,{},N,{:.4f},K,A", talker, course, knots,
                       fix.speed * 3.6));
    }
    // The truth keeps full precision while the text is rounded; 1e-7 minute of latitude is about
    // 0.2 mm.
    log.fixes.push_back(fix);
  }
  return log;
}

}  // namespace corvane::geotagging::timesync::testing
