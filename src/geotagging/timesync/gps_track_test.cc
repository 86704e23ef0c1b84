/*
 * Exercises the track builder and the queries on a finished track against expected numbers worked
 * out by hand. A table of small synthetic logs covers the edge cases of a build, and a separate
 * log without geoid separations pins the datum and the log messages. Two longer logs go from the
 * NMEA generator through the parser into the builder, so they also depend on those two. The
 * queries run on tracks filled in by hand and therefore do not depend on the build. Track times
 * are absolute, so expectations are shifted by kDaySeconds or by the time of the first fix.
 */
#include "src/geotagging/timesync/gps_track.h"

#include <cmath>
#include <functional>
#include <numbers>

#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/geotagging/timesync/testing/nmea_generator.h"

namespace corvane::geotagging::timesync::gps_track {
namespace {

using nmea::NmeaFix;
using Kind = FixQuality::Kind;

// Fixes are placed due east of this point with no north offset, so the origin latitude of a built
// track can be compared with kLatitude exactly.
constexpr double kLatitude = 47.0;
constexpr double kLongitude = 8.0;
const std::chrono::sys_days kDay{std::chrono::year{2024} / 3 / 9};
// Midnight of kDay in seconds since 1970, the zero point of the offsets that the helpers below
// take.
const double kDaySeconds = static_cast<double>(kDay.time_since_epoch().count()) * 86400.0;

// A fix at `t` seconds into kDay, `east` metres east of (47°, 8°), moving
// east at 1 m/s.
NmeaFix Fix(double t, double east, int quality = 4) {
  // Altitude and geoid separation add up to an ellipsoidal height of 548 m, and an HDOP of 1
  // leaves the accuracy of the fix quality unscaled. The expected heights and sigmas in the tests
  // rest on these values.
  NmeaFix fix;
  fix.timestamp = UtcTimestamp::FromTimeOfDay(kDay, t);
  testing::OffsetToGeodetic(kLatitude, kLongitude, east, 0.0, fix.latitude, fix.longitude);
  fix.altitude = 500.0;
  fix.geoid_separation = 48.0;
  fix.quality = FixQuality::FromNumber(static_cast<std::uint8_t>(quality));
  fix.hdop = 1.0;
  return fix;
}

// n fixes at 1 Hz moving east at 1 m/s.
std::vector<NmeaFix> Line(std::size_t n, int quality = 4) {
  // Fix i lies at i seconds and i metres, so an index, a time offset and an east distance can be
  // read as the same number in the expectations.
  std::vector<NmeaFix> fixes;
  for (std::size_t i = 0; i < n; ++i) fixes.push_back(Fix(static_cast<double>(i), static_cast<double>(i), quality));
  return fixes;
}

// Works on a copy, so the fix passed in keeps its quality until the caller assigns the result
// back.
NmeaFix WithQuality(NmeaFix fix, int quality) {
  fix.quality = FixQuality::FromNumber(static_cast<std::uint8_t>(quality));
  return fix;
}

// Whole seconds are exact in a double at this size, which is why the callers can compare the lists
// with plain equality.
std::vector<double> Times(std::initializer_list<double> offsets) {
  std::vector<double> times;
  for (const double t : offsets) times.push_back(kDaySeconds + t);
  return times;
}

// Pairs of start and end offsets, shifted to absolute time like Times.
std::vector<TimeSpan> Spans(std::initializer_list<std::pair<double, double>> offsets) {
  std::vector<TimeSpan> spans;
  for (const auto& [a, b] : offsets) spans.push_back({kDaySeconds + a, kDaySeconds + b});
  return spans;
}

// Each case builds its fixes, runs build_track with default options and hands the track to
// `check`; a case without a `check` must fail with exactly the `error` text. SCOPED_TRACE puts the
// case name into failure messages.
TEST(GpsTrackTest, EdgeCases) {
  const SyncOptions options;
  // Horizontal accuracy is shared evenly by east and north: 0.02 m for RTK fixed becomes 0.02 / √2
  // on each axis, whose squares add up to 0.02² again.
  const double r2 = std::numbers::sqrt2;
  struct Case {
    const char* name;
    std::function<std::vector<NmeaFix>()> fixes;
    std::function<void(const GpsTrack&)> check;  // none: the build fails
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"four fixes", [] { return Line(4); },
       [&](const GpsTrack& track) {
         EXPECT_EQ(track.used_count, 4u);
         EXPECT_EQ(track.median_interval_s, 1.0);
         EXPECT_EQ(track.origin_lat_deg, kLatitude);
         EXPECT_EQ(track.origin_height_m, 548.0);
         // The origin is the fix at index n / 2, here 4 / 2 = 2, so fix 0 lies 2 m west of it.
         EXPECT_NEAR(track.positions[2][0], 0.0, 1e-9);  // the origin is fix 2 of 4
         EXPECT_NEAR(track.positions[0][0], -2.0, 1e-6);
         EXPECT_NEAR(track.sigmas[0][0], 0.02 / r2, 1e-15);
         EXPECT_EQ(track.sigmas[0][2], 0.03);
         EXPECT_EQ(track.datum, AltitudeDatum::kWgs84Ellipsoidal);
       }},
      {"three valid fixes",
       [] {
         std::vector<NmeaFix> fixes = Line(5);
         // Quality 7 and a NaN latitude each make a fix unusable, which leaves 3 of 5, one below
         // kMinFixes.
         fixes[1].quality = FixQuality::FromNumber(7);
         fixes[2].latitude = std::nan("");
         return fixes;
       },
       nullptr, "only 3 usable GPS fixes after quality filtering (need at least 4)"},
      {"three distinct times",
       [] {
         std::vector<NmeaFix> fixes = Line(3);
         // The repeated fix passes the first check, as there are 4 valid fixes, but adds no new
         // time. The build must therefore fail at the second check, with the other message.
         fixes.push_back(fixes[2]);
         return fixes;
       },
       nullptr, "fewer than 4 GPS fixes with distinct timestamps"},
      {"invalid fixes counted",
       [] {
         std::vector<NmeaFix> fixes = Line(6);
         // Qualities 0, 7 and 8 and an infinite longitude are the four invalid fixes of ten.
         fixes.push_back(WithQuality(Fix(6, 6), 0));
         fixes.push_back(WithQuality(Fix(7, 7), 7));
         fixes.push_back(WithQuality(Fix(8, 8), 8));
         fixes.push_back(Fix(9, 9));
         fixes.back().longitude = INFINITY;
         return fixes;
       },
       [](const GpsTrack& track) {
         EXPECT_EQ(track.parsed_count, 10u);
         EXPECT_EQ(track.invalid_count, 4u);
         EXPECT_EQ(track.times.size(), 6u);
         // An invalid fix must be counted once, so none of the other rejection counters may move.
         EXPECT_EQ(track.unsorted_count + track.duplicate_count + track.speed_outlier_count +
                       track.residual_outlier_count + track.float_epochs_excluded,
                   0u);
       }},
      {"reversed input",
       [] {
         std::vector<NmeaFix> fixes = Line(6);
         std::reverse(fixes.begin(), fixes.end());
         return fixes;
       },
       [](const GpsTrack& track) {
         // Five of the six fixes step back in time from the one before them. Sorting must restore
         // the order before the origin is picked, at index 6 / 2 = 3.
         EXPECT_EQ(track.unsorted_count, 5u);
         EXPECT_EQ(track.times, Times({0, 1, 2, 3, 4, 5}));
         EXPECT_NEAR(track.positions[0][0], -3.0, 1e-6);
       }},
      {"same millisecond",
       [] {
         std::vector<NmeaFix> fixes = Line(5);
         // 0.4 ms after the last fix: later in time, yet too close to count as a new epoch. It
         // must be reported as a duplicate and not as out of order.
         fixes.push_back(Fix(4.0004, 4.0));
         return fixes;
       },
       [](const GpsTrack& track) {
         EXPECT_EQ(track.duplicate_count, 1u);
         EXPECT_EQ(track.unsorted_count, 0u);
         EXPECT_EQ(track.times.size(), 5u);
       }},
      {"geoid separation from the tenth fix on",
       [] {
         std::vector<NmeaFix> fixes = Line(12);
         // One separation anywhere in the log is enough for the ellipsoidal datum. Fixes 0 to 8
         // keep their bare altitude of 500 m, while fix 9 onwards reach 548 m, so relative to the
         // origin at fix 6 the up values are 0 and 48.
         for (int i = 0; i < 9; ++i) fixes[i].geoid_separation.reset();
         return fixes;
       },
       [](const GpsTrack& track) {
         EXPECT_EQ(track.datum, AltitudeDatum::kWgs84Ellipsoidal);
         EXPECT_EQ(track.origin_height_m, 500.0);  // fix 6 carries none
         EXPECT_EQ(track.positions[8][2], 0.0);
         EXPECT_EQ(track.positions[9][2], 48.0);
       }},
      {"a fix without altitude",
       [] {
         std::vector<NmeaFix> fixes = Line(6);
         // The odd altitude tells the two neighbours apart: fix 2 is at 558 m and fix 4 at 548 m,
         // so an up value equal to that of fix 2 shows that fix 3 took over the height before it.
         fixes[2].altitude = 510.0;
         fixes[3].altitude.reset();
         return fixes;
       },
       [](const GpsTrack& track) {
         // The huge up sigma leaves the borrowed height with next to no weight in a vertical fit,
         // while the horizontal position of the fix stays useful.
         EXPECT_EQ(track.sigmas[3][2], 10000.0);
         EXPECT_EQ(track.positions[3][2], track.positions[2][2]);
         EXPECT_EQ(track.origin_height_m, 0.0);  // the origin, fix 3, has no altitude
         EXPECT_FALSE(track.has_altitude[3]);
       }},
      {"RTK float and SPP accuracies",
       [] {
         std::vector<NmeaFix> fixes = Line(4, 5);
         // Reported sigmas of RTK float fixes: 0.1 and 0 both end at 0.3 m, 0.5 is doubled to 1.0
         // m and the vertical 0.4 to 0.8 m. Fix 3 has none and gets 0.5 m vertically.
         fixes[0].horizontal_sigma = 0.1;
         fixes[1].horizontal_sigma = 0.0;
         fixes[2].horizontal_sigma = 0.5;
         fixes[2].vertical_sigma = 0.4;
         // For quality 1 the expected horizontal sigma is 2.5 m times the HDOP held between 0.5
         // and 10: 20 gives 25 m and 0.1 gives 1.25 m. The negative HDOP counts as 1 and gives 2.5
         // m.
         for (const double hdop : {20.0, 0.1, -1.0}) {
           fixes.push_back(WithQuality(Fix(static_cast<double>(fixes.size()),
                                           static_cast<double>(fixes.size())), 1));
           fixes.back().hdop = hdop;
         }
         return fixes;
       },
       [&](const GpsTrack& track) {
         EXPECT_NEAR(track.sigmas[0][0], 0.3 / r2, 1e-15);
         EXPECT_NEAR(track.sigmas[1][1], 0.3 / r2, 1e-15);
         EXPECT_NEAR(track.sigmas[2][0], 1.0 / r2, 1e-15);
         EXPECT_NEAR(track.sigmas[2][2], 0.8, 1e-15);
         EXPECT_NEAR(track.sigmas[3][2], 0.5, 1e-15);
         EXPECT_NEAR(track.sigmas[4][0], 25.0 / r2, 1e-12);
         EXPECT_NEAR(track.sigmas[4][2], 45.0, 1e-12);
         EXPECT_NEAR(track.sigmas[5][0], 1.25 / r2, 1e-12);
         EXPECT_NEAR(track.sigmas[6][0], 2.5 / r2, 1e-12);
       }},
      {"gaps of 6 s but not 4 s at 1 Hz",
       [] {
         std::vector<NmeaFix> fixes;
         // The median interval is 1 s. The step from 4 to 10 is a gap, the step from 13 to 17 is
         // not.
         for (const double t : {0, 1, 2, 3, 4, 10, 11, 12, 13, 17, 18, 19, 20}) fixes.push_back(Fix(t, t));
         return fixes;
       },
       [](const GpsTrack& track) { EXPECT_EQ(track.gaps, Spans({{4, 10}})); }},
      {"three fixes past 150 m/s",
       [] {
         std::vector<NmeaFix> fixes = Line(12);
         // Seen from fix 3, fixes 4, 5 and 6 imply 1001, 501 and 334 m/s. All three are past the
         // limit, but the third in a row is accepted as the new place; otherwise a real jump would
         // discard the rest of the log.
         for (std::size_t i = 4; i < fixes.size(); ++i) fixes[i] = Fix(static_cast<double>(i), 1000.0 + i);
         return fixes;
       },
       [](const GpsTrack& track) {
         EXPECT_EQ(track.speed_outlier_count, 2u);
         EXPECT_EQ(track.profile.used[4], 0);
         EXPECT_EQ(track.profile.used[5], 0);
       }},
      {"float epochs inside a 20 s bracket",
       [] {
         std::vector<NmeaFix> fixes = Line(41);
         // Fixes 1 to 19 are float between the fixed epochs 0 and 20, so 41 − 19 = 22 fixes stay
         // in use. The stretch is reported from one bracketing fix to the other.
         for (int i = 1; i < 20; ++i) fixes[i] = WithQuality(fixes[i], 5);
         return fixes;
       },
       [](const GpsTrack& track) {
         EXPECT_EQ(track.float_epochs_excluded, 19u);
         EXPECT_EQ(track.float_stretches, Spans({{0, 20}}));
         EXPECT_EQ(track.float_stretch_count, 1u);
         EXPECT_EQ(track.used_count, 22u);
         EXPECT_EQ(track.quality_histogram, (std::vector<QualityCount>{{FixQuality::FromNumber(4), 22}}));
       }},
      {"float epochs inside a 40 s bracket",
       [] {
         std::vector<NmeaFix> fixes = Line(81);
         // The same shape with a bracket of 40 s, which is too long: the 39 float epochs stay in
         // use next to 81 − 39 = 42 fixed ones.
         for (int i = 1; i < 40; ++i) fixes[i] = WithQuality(fixes[i], 5);
         return fixes;
       },
       [](const GpsTrack& track) {
         EXPECT_EQ(track.float_epochs_excluded, 0u);
         EXPECT_TRUE(track.float_stretches.empty());
         EXPECT_EQ(track.quality_histogram,
                   (std::vector<QualityCount>{{FixQuality::FromNumber(4), 42},
                                              {FixQuality::FromNumber(5), 39}}));
       }},
      {"quality changes 0.2 s apart at 10 Hz merge, 0.3 s apart not",
       [] {
         std::vector<NmeaFix> fixes;
         for (int i = 0; i < 60; ++i) {
           // Each change of quality lies midway between two fixes. Epochs 10 and 11 give changes
           // at 0.95 s and 1.15 s, which merge into the first; epochs 30 to 32 give 2.95 s and
           // 3.25 s, which stay apart. That makes three snaps.
           const bool dgps = i == 10 || i == 11 || (i >= 30 && i < 33);
           fixes.push_back(Fix(i * 0.1, i * 0.1, dgps ? 2 : 1));
         }
         return fixes;
       },
       [](const GpsTrack& track) {
         ASSERT_EQ(track.snaps.size(), 3u);
         for (const TrackSnap& snap : track.snaps) {
           EXPECT_EQ(snap.kind, SnapKind::kQualityTransition);
           // The magnitude is the horizontal sigma of quality 1 at HDOP 1, whichever way the
           // quality changes.
           EXPECT_NEAR(snap.magnitude_m, 2.5, 1e-12);
         }
         // Doubles near 1.7e9 s are about 2.4e-7 s apart, so a tolerance much below 1e-6 would
         // fail on rounding alone.
         EXPECT_NEAR(track.snaps[0].t - kDaySeconds, 0.95, 1e-6);
         EXPECT_NEAR(track.snaps[1].t - kDaySeconds, 2.95, 1e-6);
         EXPECT_NEAR(track.snaps[2].t - kDaySeconds, 3.25, 1e-6);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto track = build_track(c.fixes(), options);
    if (!c.check) {
      ASSERT_FALSE(track.has_value());
      EXPECT_EQ(track.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(track.has_value()) << track.error().text();
    c.check(*track);
  }
}

TEST(GpsTrackTest, WithoutGeoidSeparationsHeightsAreAboveSeaLevel) {
  std::vector<NmeaFix> fixes = Line(6);
  for (NmeaFix& fix : fixes) fix.geoid_separation.reset();
  // Has to exist before build_track runs, as the messages are logged during the build.
  log::Capture capture;
  const auto track = build_track(fixes, SyncOptions{});
  ASSERT_TRUE(track.has_value());
  EXPECT_EQ(track->datum, AltitudeDatum::kMsl);
  EXPECT_EQ(track->origin_height_m, 500.0);
  // The full texts are compared, so a change to the wording or number format of either message has
  // to be made here as well.
  EXPECT_EQ(capture.Messages(log::Level::kWarn, kLogTarget),
            std::vector<std::string>{
                "timesync/gps: no geoid separation in any GGA sentence — altitudes are "
                "ORTHOMETRIC (MSL), not WGS84 ellipsoidal. They are lifted onto the ellipsoid "
                "with EGM96 before use."});
  EXPECT_EQ(capture.Messages(log::Level::kInfo, kLogTarget),
            std::vector<std::string>{"timesync/gps: 6 fixes -> 6 used, median interval 1.000s, 0 "
                                     "snaps, 0 gaps, 0 float epochs excluded in 0 stretches, "
                                     "datum Msl"});
}

// A 10 Hz drive: RTK fixed, with float epochs from 20 s to 40 s (inside a
// short bracket) and from 60 s to 100 s (too long a bracket), a 6 s dropout
// from 120 s and a 30 m jump east at 140 s.
TEST(GpsTrackTest, TenHertzDriveWithJumpFloatStretchesAndDropout) {
  testing::GeneratorOptions options;
  options.rate_hz = 10.0;
  options.duration_s = 160.0;
  options.quality = [](double t) { return (t >= 20.0 && t < 40.0) || (t >= 60.0 && t < 100.0) ? 5 : 4; };
  // Removes 60 of the 1600 epochs, which leaves the 1540 parsed fixes expected below.
  options.dropouts = {{120.0, 126.0}};
  const testing::Trajectory drive = testing::WindingTrajectory();
  options.trajectory = [drive](double t) {
    testing::TrajectoryPoint point = drive(t);
    // A step in position alone; the trajectory's other values stay as they were.
    if (t >= 140.0) point.position[0] += 30.0;
    return point;
  };
  const testing::GeneratedLog generated = testing::GenerateNmeaLog(options);
  const auto log = nmea::parse_nmea_text(generated.text);
  ASSERT_TRUE(log.has_value());
  const auto track = build_track(log->fixes, SyncOptions{});
  ASSERT_TRUE(track.has_value());
  const double start = generated.fixes.front().timestamp.Seconds();

  EXPECT_EQ(track->parsed_count, 1540u);
  EXPECT_EQ(track->invalid_count + track->duplicate_count + track->unsorted_count, 0u);
  // Apart from the drive's own motion, 30 m from the last fix before the jump means 300 m/s after
  // 0.1 s, 150 m/s after 0.2 s and 100 m/s after 0.3 s, so the third fix passes the gate.
  EXPECT_EQ(track->speed_outlier_count, 2u);
  // The epochs from 20.0 s to 39.9 s. Their bracket runs from the fixed epoch at 19.9 s to the one
  // at 40.0 s, 20.1 s long; that of the second stretch is 40.1 s long.
  EXPECT_EQ(track->float_epochs_excluded, 200u);
  ASSERT_EQ(track->float_stretches.size(), 1u);
  EXPECT_NEAR(track->float_stretches[0].start - start, 19.9, 1e-6);
  EXPECT_NEAR(track->float_stretches[0].end - start, 40.0, 1e-6);
  // Gaps: the excluded float epochs and the dropout.
  ASSERT_EQ(track->gaps.size(), 2u);
  EXPECT_NEAR(track->gaps[0].start - start, 19.9, 1e-6);
  EXPECT_NEAR(track->gaps[0].end - start, 40.0, 1e-6);
  EXPECT_NEAR(track->gaps[1].start - start, 119.9, 1e-6);
  EXPECT_NEAR(track->gaps[1].end - start, 126.0, 1e-6);
  EXPECT_NEAR(track->median_interval_s, 0.1, 1e-6);  // f64 seconds since 1970

  // The quality changes at 60 s and 100 s (magnitude the float sigma), and
  // the jump at 140 s: the fixes on either side disagree with the profile
  // (the two fixes after it failed the speed gate).
  struct ExpectedSnap {
    double t;
    SnapKind kind;
  };
  // The short stretch gives no quality snaps at 20 s and 40 s: with its float epochs out of use,
  // fixed epochs face each other across it.
  const std::vector<ExpectedSnap> expected = {{59.95, SnapKind::kQualityTransition},
                                              {99.95, SnapKind::kQualityTransition},
                                              {139.8, SnapKind::kRobustResidual},
                                              {140.2, SnapKind::kRobustResidual}};
  ASSERT_EQ(track->snaps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(track->snaps[i].t - start, expected[i].t, 1e-6) << i;
    EXPECT_EQ(track->snaps[i].kind, expected[i].kind) << i;
  }
  EXPECT_NEAR(track->snaps[0].magnitude_m, 0.3, 1e-12);
  EXPECT_GT(track->snaps[2].magnitude_m, 3.0);
  EXPECT_EQ(track->residual_outlier_count, 4u);
  ASSERT_EQ(track->quality_histogram.size(), 2u);
  EXPECT_EQ(track->quality_histogram[0].quality, FixQuality::FromNumber(4));
  EXPECT_EQ(track->quality_histogram[1].quality, FixQuality::FromNumber(5));
  // The epochs from 60.0 s to 99.9 s. The 200 excluded float epochs are missing because the
  // histogram counts fixes in use.
  EXPECT_EQ(track->quality_histogram[1].count, 400u);
  EXPECT_EQ(track->quality_histogram[0].count + track->quality_histogram[1].count,
            track->used_count);
  // With the 4 residual outliers this is 1540 − 2 − 200 − 4 = 1334. The three kinds of rejection
  // must not overlap, or a fix would be subtracted twice.
  EXPECT_EQ(track->used_count, 1540u - 2u - 200u - track->residual_outlier_count);

  // The local frame goes back to the fixes within a millimetre.
  for (std::size_t i = 0; i < log->fixes.size(); ++i) {
    // One index serves both lists because no fix was invalid, duplicate or unsorted, and fixes
    // taken out of use keep their place in the track.
    const nmea::NmeaFix& fix = log->fixes[i];
    const Geodetic back = to_geodetic(*track, track->positions[i]);
    EXPECT_NEAR((back.latitude_deg - fix.latitude) * track->metres_per_degree_north, 0.0, 1e-3);
    EXPECT_NEAR((back.longitude_deg - fix.longitude) * track->metres_per_degree_east, 0.0, 1e-3);
    EXPECT_NEAR(back.height_m, *fix.altitude + *fix.geoid_separation, 1e-3);
  }
}

TEST(GpsTrackTest, ALogAcrossTheAntimeridianStaysContinuous) {
  testing::GeneratorOptions options;
  // At most about 56 m west of the antimeridian, near enough for the drive to cross it within its
  // 60 s.
  options.origin_longitude_deg = 179.9995;
  options.duration_s = 60.0;
  const testing::GeneratedLog generated = testing::GenerateNmeaLog(options);
  const auto log = nmea::parse_nmea_text(generated.text);
  ASSERT_TRUE(log.has_value());
  // Guards the test itself: unless the last longitude has wrapped to negative, the log never
  // crossed and the checks below would show nothing.
  ASSERT_LT(log->fixes.back().longitude, 0.0);
  const auto track = build_track(log->fixes, SyncOptions{});
  ASSERT_TRUE(track.has_value());
  // Without wrapping the longitude difference, the crossing would look like a jump of nearly 360°
  // and trip the speed gate.
  EXPECT_EQ(track->speed_outlier_count, 0u);
  for (std::size_t i = 0; i < generated.fixes.size(); ++i) {
    const motion::Vec3& truth = generated.fixes[i].enu;
    // The generator's own frame has another zero point, so the truth is taken relative to the fix
    // that the track uses as origin, index n / 2.
    const motion::Vec3& origin = generated.fixes[generated.fixes.size() / 2].enu;
    EXPECT_NEAR(track->positions[i][0], truth[0] - origin[0], 0.05) << i;
    EXPECT_NEAR(track->positions[i][1], truth[1] - origin[1], 0.05) << i;
  }
}

// Ten fixes at 100 to 109 s with growing sigmas: fix 5 RTK float, fix 6
// without altitude, a gap from 107 s to 109 s and two snaps.
GpsTrack QueryTrack() {
  GpsTrack track;
  for (int i = 0; i < 10; ++i) {
    track.times.push_back(100.0 + i);
    // Sigmas grow with the index and differ by axis, so the value a query returns tells which fix
    // and which axis it came from.
    track.sigmas.push_back({0.1 * i, 0.2 * i, 0.3 * i});
    track.qualities.push_back(FixQuality::FromNumber(i == 5 ? 5 : 4));
    track.has_altitude.push_back(i != 6);
  }
  track.gaps = {{107.0, 109.0}};
  track.snaps = {{103.0, 0.5, SnapKind::kRobustResidual}, {104.5, 2.0, SnapKind::kAcceleration}};
  return track;
}

TEST(GpsTrackTest, Queries) {
  const GpsTrack track = QueryTrack();
  const SyncOptions options;  // snap radius 2 s
  struct Case {
    double t;
    double sigma_east, nearest;
    Kind quality;
    bool in_gap, has_altitude;
    double snap;
  };
  // Snaps at 103 s (0.5 m) and 104.5 s (2 m) are both within 2 s of 105 s, where the larger one
  // must win. At 107 s both are further away and the magnitude is 0.
  for (const Case& c : std::vector<Case>{
           {90.0, 0.0, 10.0, Kind::kRtkFixed, false, true, 0.0},    // before: fix 0 twice
           {105.0, 0.5, 0.0, Kind::kRtkFloat, false, true, 2.0},    // at fix 5: fixes 4 and 5
           {106.4, 0.7, 0.4, Kind::kRtkFixed, false, false, 2.0},   // fixes 6 and 7
           {107.0, 0.7, 0.0, Kind::kRtkFixed, false, false, 0.0},   // a gap's start
           {108.0, 0.8, 0.0, Kind::kRtkFixed, true, true, 0.0},     // inside the gap
           {109.0, 0.9, 0.0, Kind::kRtkFixed, false, true, 0.0},    // its end
           {101.0, 0.1, 0.0, Kind::kRtkFixed, false, true, 0.5},    // snap exactly 2 s away
           {100.999, 0.1, 0.001, Kind::kRtkFixed, false, true, 0.0},  // a little further
           {120.0, 0.9, 11.0, Kind::kRtkFixed, false, true, 0.0},   // after: fix 9 twice
       }) {
    SCOPED_TRACE(c.t);
    const TrackContext context = track_context_at(track, c.t, options);
    EXPECT_NEAR(context.sigma_east_m, c.sigma_east, 1e-12);
    EXPECT_NEAR(context.sigma_north_m, 2 * c.sigma_east, 1e-12);
    EXPECT_NEAR(context.nearest_fix_dt_s, c.nearest, 1e-9);
    EXPECT_EQ(context.quality.kind, c.quality);
    EXPECT_EQ(context.in_gap, c.in_gap);
    EXPECT_EQ(context.has_altitude, c.has_altitude);
    EXPECT_EQ(context.snap_magnitude_m, c.snap);
  }

  struct SpanCase {
    std::vector<double> snaps;
    std::vector<TimeSpan> expected;
  };
  for (const SpanCase& c : std::vector<SpanCase>{
           {{10.0, 13.0}, {{8.0, 15.0}}},                 // 3 s apart: one window of 7 s
           {{10.0, 14.0}, {{8.0, 16.0}}},                 // 4 s: they touch, 8 s
           {{10.0, 15.0}, {{8.0, 12.0}, {13.0, 17.0}}},   // 5 s: two
       }) {
    // Only the snaps are filled in, so the windows that come back stem from them alone.
    GpsTrack snapped;
    for (const double t : c.snaps) snapped.snaps.push_back({t, 1.0, SnapKind::kRobustResidual});
    EXPECT_EQ(exclusion_windows(snapped, options), c.expected);
  }
  GpsTrack stretched;
  stretched.float_stretches = {{100.0, 120.0}};
  stretched.gaps = {{200.0, 260.0}};
  // The float stretch grows by the 2 s radius at both ends; the gap keeps its own bounds.
  EXPECT_EQ(exclusion_windows(stretched, options),
            (std::vector<TimeSpan>{{98.0, 122.0}, {200.0, 260.0}}));
  // Out of order on purpose, with one span nested in another (2 to 2.5) and one that merely
  // touches (3 to 4).
  std::vector<TimeSpan> spans = {{5.0, 6.0}, {1.0, 3.0}, {2.0, 2.5}, {3.0, 4.0}};
  merge_spans(spans);
  EXPECT_EQ(spans, (std::vector<TimeSpan>{{1.0, 4.0}, {5.0, 6.0}}));

  struct MedianCase {
    std::vector<double> values;
    double median;
  };
  for (const MedianCase& c : std::vector<MedianCase>{{{3, 1, 2}, 2.0},
                                                     {{4, 1, 3, 2}, 2.5},
                                                     {{NAN, 5}, 5.0},
                                                     {{INFINITY, -INFINITY}, 0.0},
                                                     {{}, 0.0}}) {
    EXPECT_EQ(median(c.values), c.median);
  }
  // Order and sign must survive: the result is neither sorted nor made absolute.
  EXPECT_EQ(finite_values(std::vector<double>{NAN, 1.0, INFINITY, -2.0}),
            (std::vector<double>{1.0, -2.0}));
}

}  // namespace
}  // namespace corvane::geotagging::timesync::gps_track
