/*
 * Tests the NMEA reader from single fields up to whole logs. Small builders make checksummed GGA
 * and RMC sentences, which are joined into a text, read in memory or from a file, and compared by
 * counters, fix values and log messages. Generated logs are then read back against their known
 * truth. Finally, thousands of randomly damaged copies of a generated log check that the line and
 * GGA counts still add up. The damage comes from a fixed seed, and log output is captured where
 * messages are compared or would flood the console.
 */
#include "src/geotagging/timesync/nmea.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/geotagging/timesync/testing/nmea_generator.h"

namespace corvane::geotagging::timesync::nmea {
namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using testing::Checksummed;

// Must stay the same day as the default "090324" in `Rmc`, because the expected timestamps of the
// dated cases are built from it.
constexpr sys_days kDay = sys_days{year{2024} / month{3} / day{9}};

// `latitude` carries value and hemisphere together ("4807.038,N"), so one argument fills two
// fields. The remaining fields are fixed: 8 satellites, HDOP 0.9 and an altitude of 545.4 m.
std::string Gga(std::string_view time, std::string_view quality = "1",
                std::string_view latitude = "4807.038,N", std::string_view separation = "47.0",
                std::string_view talker = "GP") {
  return Checksummed(fmt::format("{}GGA,{},{},01131.000,E,{},08,0.9,545.4,M,{},M,,", talker,
                                 time, latitude, quality, separation));
}
// An RMC dated 9 March 2024 with a speed of `knots` (none: empty field).
std::string Rmc(std::string_view time, std::string_view status = "A",
                std::string_view knots = "", std::string_view date = "090324") {
  // The course of 84.4 is written even when the speed is empty. Such a record still counts as a
  // velocity match, which is why the roll-over cases expect matches although they pass no knots.
  return Checksummed(fmt::format("GPRMC,{},{},4807.038,N,01131.000,E,{},84.4,{},,,A", time,
                                 status, knots, date));
}

// Ends every line, the last one included, so an empty string in the list becomes a blank line that
// is counted.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The case table fills this by position, so the member order is part of each expected row:
// reordering members would silently change what the numbers mean.
struct Counters {
  std::uint64_t lines = 0;
  std::uint64_t checksum_failures = 0;
  std::uint64_t gga_seen = 0;
  std::uint64_t invalid_quality = 0;
  std::uint64_t malformed = 0;
  std::uint64_t gst_matched = 0;
  std::uint64_t velocity_matched = 0;
  std::uint64_t rollovers = 0;
  std::uint64_t with_geoid_separation = 0;
  bool date_resolved = false;
  bool operator==(const Counters&) const = default;
};

// Copies by position too, and must follow the member order of `Counters`.
Counters CountersOf(const NmeaLog& log) {
  return {log.lines,       log.checksum_failures, log.gga_seen,  log.invalid_quality,
          log.malformed,   log.gst_matched,       log.velocity_matched,
          log.rollovers,   log.with_geoid_separation, log.date_resolved};
}

// GoogleTest finds this by argument-dependent lookup, so a mismatch prints named counters instead
// of raw bytes. It has to stay in the same namespace as `Counters`.
void PrintTo(const Counters& c, std::ostream* os) {
  *os << fmt::format(
      "lines {} checksum {} gga {} invalid {} malformed {} gst {} velocity {} rollovers {} "
      "geoid {} dated {}",
      c.lines, c.checksum_failures, c.gga_seen, c.invalid_quality, c.malformed, c.gst_matched,
      c.velocity_matched, c.rollovers, c.with_geoid_separation, c.date_resolved);
}

// `second` is the second of the day, so noon is 43200 and the last second of a normal day is
// 86399.
UtcTimestamp At(sys_days date, std::uint32_t second, std::uint32_t nanoseconds = 0) {
  return {date, second, nanoseconds};
}

TEST(NmeaReaderTest, EdgeCases) {
  const std::string g0 = Gga("120000.00");
  // Drops the "$" and everything from "*" on. The text starts at index 1, so its length is the
  // star's index less one.
  const std::string g0_body = g0.substr(1, g0.find('*') - 1);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Counters counters;
    // Null where the counters alone settle the case.
    std::function<void(const NmeaLog&)> check;
  };
  // Most rows that break a line add the intact `g0`, because a log without any fix would be an
  // error instead of a result. The tolerance rows work by distance: at 1 s spacing an RMC 450 ms
  // after the last fix still joins it, while at 0.1 s spacing one that is 200 ms away does not.
  // The hand-written "*6a" belongs to quality 4; with quality 1 the same sentence sums to 6F.
  const std::vector<Case> cases = {
      {"wrong checksum", {g0.substr(0, g0.size() - 2) + "00", g0}, {2, 1, 1, 0, 0, 0, 0, 0, 1, false}, nullptr},
      {"no checksum", {"$" + g0_body}, {1, 0, 1, 0, 0, 0, 0, 0, 1, false}, nullptr},
      {"lower-case checksum",
       {"$GPGGA,120000.00,4807.038,N,01131.000,E,4,08,0.9,545.4,M,47.0,M,,*6a"},
       {1, 0, 1, 0, 0, 0, 0, 0, 1, false},
       nullptr},
      {"checksum with one digit", {g0.substr(0, g0.size() - 1), g0}, {2, 1, 1, 0, 0, 0, 0, 0, 1, false}, nullptr},
      {"no start character", {g0.substr(1), g0}, {2, 1, 1, 0, 0, 0, 0, 0, 1, false}, nullptr},
      {"GN and GL talkers",
       {Gga("120000.00", "1", "4807.038,N", "47.0", "GN"),
        Gga("120001.00", "1", "4807.038,N", "47.0", "GL")},
       {2, 0, 2, 0, 0, 0, 0, 0, 2, false},
       [](const NmeaLog& log) { EXPECT_EQ(log.fixes.size(), 2u); }},
      {"three-byte GGA", {Checksummed("GGA,120000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,47.0,M,,"), g0},
       {2, 0, 1, 0, 0, 0, 0, 0, 1, false}, nullptr},
      {"qualities 0, 7 and 8 rejected, 9 kept",
       {Gga("115957.00", "0"), Gga("115958.00", "7"), Gga("115959.00", "8"), Gga("120000.00", "9")},
       {4, 0, 4, 3, 0, 0, 0, 0, 1, false},
       [](const NmeaLog& log) {
         // Stops here unless exactly one fix was kept, since the next lines index it.
         ASSERT_EQ(log.fixes.size(), 1u);
         EXPECT_EQ(log.fixes[0].quality, FixQuality::FromNumber(9));
         EXPECT_EQ(to_string(log.fixes[0].quality), "Other(9)");
       }},
      {"nine fields malformed",
       {Checksummed("GPGGA,120001.00,4807.038,N,01131.000,E,1,08,0.9"), g0},
       {2, 0, 2, 0, 1, 0, 0, 0, 1, false}, nullptr},
      {"4807.038 N",
       {g0},
       {1, 0, 1, 0, 0, 0, 0, 0, 1, false},
       [](const NmeaLog& log) {
         // Degrees are the digits before the last two ahead of the point, and the rest is minutes:
         // 48 + 7.038 / 60 = 48.1173 and 11 + 31 / 60 = 11.51667.
         EXPECT_NEAR(log.fixes[0].latitude, 48.1173, 1e-12);
         EXPECT_NEAR(log.fixes[0].longitude, 11.516666666666667, 1e-12);
         EXPECT_EQ(log.fixes[0].altitude, 545.4);
         EXPECT_EQ(log.fixes[0].geoid_separation, 47.0);
         EXPECT_EQ(log.fixes[0].hdop, 0.9);
         EXPECT_EQ(log.fixes[0].satellites, 8);
         // With no RMC or ZDA in the log the date stays at the epoch, 1 January 1970, and only the
         // time of day (12:00:00, second 43200) carries information.
         EXPECT_EQ(log.fixes[0].timestamp, At(sys_days{}, 43200));
       }},
      {"4807.038 S, n rejected, 9000.000 N",
       {Gga("120000.00", "1", "4807.038,S"), Gga("120001.00", "1", "4807.038,n"),
        Gga("120002.00", "1", "9000.000,N"), Gga("120003.00", "1", "9000.001,N")},
       {4, 0, 4, 2, 0, 0, 0, 0, 2, false},
       [](const NmeaLog& log) {
         ASSERT_EQ(log.fixes.size(), 2u);
         EXPECT_NEAR(log.fixes[0].latitude, -48.1173, 1e-12);
         // Exactly 90 degrees is still a latitude. The next sentence, at 90 + 0.001 / 60 degrees,
         // is rejected and counted as invalid, as is the lower-case "n".
         EXPECT_EQ(log.fixes[1].latitude, 90.0);
       }},
      {"empty geoid separation",
       {Gga("120000.00", "1", "4807.038,N", "")},
       {1, 0, 1, 0, 0, 0, 0, 0, 0, false},
       [](const NmeaLog& log) { EXPECT_FALSE(log.fixes[0].geoid_separation); }},
      {"roll-over after an RMC date",
       {Rmc("235958.00"), Gga("235959.00"), Gga("000001.00")},
       {3, 0, 2, 0, 0, 0, 1, 1, 2, true},
       [](const NmeaLog& log) {
         // The RMC dates the first fix. The drop from second 86399 to second 1 then moves the date
         // on by a day, without a second dated sentence.
         EXPECT_EQ(log.fixes[0].timestamp, At(kDay, 86399));
         EXPECT_EQ(log.fixes[1].timestamp, At(kDay + days{1}, 1));
       }},
      {"backward walk to the day before",
       {Gga("235958.00"), Rmc("000001.00"), Gga("000002.00")},
       {3, 0, 2, 0, 0, 0, 1, 1, 2, true},
       [](const NmeaLog& log) {
         // The first dated fix is at second 2 of 9 March. The fix before it is at second 86398,
         // later in the day, so it must lie on 8 March.
         EXPECT_EQ(log.fixes[0].timestamp, At(kDay - days{1}, 86398));
         EXPECT_EQ(log.fixes[1].timestamp, At(kDay, 2));
       }},
      {"backward walk from the first dated fix's own date",
       {Gga("235957.00"), Rmc("235958.00"), Gga("235959.00"), Gga("000001.00")},
       {4, 0, 3, 0, 0, 0, 2, 1, 3, true},
       [](const NmeaLog& log) {
         // The walk must start from the date of the 23:59:59 fix, not from the date reached at the
         // end of the log: 86397 is before 86399, so both fall on 9 March. Starting from the final
         // date would put this fix a day late.
         EXPECT_EQ(log.fixes[0].timestamp, At(kDay, 86397));
         EXPECT_EQ(log.fixes[1].timestamp, At(kDay, 86399));
         EXPECT_EQ(log.fixes[2].timestamp, At(kDay + days{1}, 1));
       }},
      {"GGA only",
       {Gga("235959.50"), Gga("000000.50"), Gga("000001.50")},
       {3, 0, 3, 0, 0, 0, 0, 1, 3, false},
       [](const NmeaLog& log) {
         // Undated logs are walked backwards as well. The last fix lands on the epoch day, so the
         // one before midnight falls on 31 December 1969, and the times keep their order across
         // the roll-over.
         EXPECT_EQ(log.fixes[0].timestamp, At(sys_days{} - days{1}, 86399, 500'000'000));
         EXPECT_EQ(log.fixes[2].timestamp, At(sys_days{}, 1, 500'000'000));
       }},
      {"RMC status V dates without velocity",
       {Rmc("120000.00", "V", "10.0"), g0},
       {2, 0, 1, 0, 0, 0, 0, 0, 1, true},
       [](const NmeaLog& log) {
         // Status V marks the navigation data as not valid, yet the date is still used. The 10
         // knots in the sentence must not reach the fix.
         EXPECT_EQ(log.fixes[0].timestamp, At(kDay, 43200));
         EXPECT_FALSE(log.fixes[0].speed);
       }},
      {"RMC status A gives speed and course",
       {Rmc("120000.00", "A", "10.0"), g0},
       {2, 0, 1, 0, 0, 0, 1, 0, 1, true},
       [](const NmeaLog& log) {
         // 10 knots at 0.514444 m/s per knot.
         EXPECT_DOUBLE_EQ(*log.fixes[0].speed, 5.14444);
         EXPECT_EQ(log.fixes[0].course, 84.4);
       }},
      {"VTG in km/h",
       {Rmc("120000.00", "V"), g0, Checksummed("GPVTG,45.0,T,,M,,N,36.0,K,A")},
       {3, 0, 1, 0, 0, 0, 0, 0, 1, true},
       [](const NmeaLog& log) {
         // The knots field is empty, so the speed comes from the km/h field: 36 / 3.6 = 10 m/s.
         // VTG has no time field and applies to the fix before it; it does not raise
         // `velocity_matched`.
         EXPECT_DOUBLE_EQ(*log.fixes[0].speed, 10.0);
         EXPECT_EQ(log.fixes[0].course, 45.0);
       }},
      {"GST with one deviation",
       {g0, Checksummed("GPGST,120000.00,0.5,0.1,0.1,0.0,,0.03,")},
       {2, 0, 1, 0, 0, 1, 0, 0, 1, false},
       [](const NmeaLog& log) {
         // Only the longitude deviation is present, so it alone makes up the horizontal sigma. The
         // empty altitude deviation leaves the vertical sigma unset rather than zero, and the
         // record still counts as matched.
         EXPECT_DOUBLE_EQ(*log.fixes[0].horizontal_sigma, 0.03);
         EXPECT_FALSE(log.fixes[0].vertical_sigma);
       }},
      {"tolerance 500 ms at 1 s spacing",
       {Rmc("120000.00", "V"), Gga("120000.00"), Gga("120001.00"),
        Rmc("120001.45", "A", "1.0")},
       {4, 0, 2, 0, 0, 0, 1, 0, 2, true},
       [](const NmeaLog& log) { EXPECT_TRUE(log.fixes[1].speed); }},
      {"tolerance 100 ms at 0.1 s spacing",
       {Rmc("120000.00", "V"), Gga("120000.00"), Gga("120000.10"), Gga("120000.20"),
        Rmc("120000.40", "A", "1.0")},
       {5, 0, 3, 0, 0, 0, 0, 0, 3, true},
       nullptr},
      {"at equal distance the later record",
       {Gga("120000.90"), Rmc("120000.95", "A", "1.0"), Gga("120001.00"),
        Rmc("120001.05", "A", "2.0"), Gga("120001.10")},
       {5, 0, 3, 0, 0, 0, 3, 0, 3, true},
       [](const NmeaLog& log) {
         // The fix at 0.90 s has its nearest RMC at 0.95 s, 1 knot. The fix at 1.00 s is 50 ms
         // from both records and takes the later one, 2 knots.
         EXPECT_DOUBLE_EQ(*log.fixes[0].speed, 0.514444);
         EXPECT_DOUBLE_EQ(*log.fixes[1].speed, 2 * 0.514444);
       }},
      {"not UTF-8", {"$GPGGA,\xff\xfe,", g0}, {2, 1, 1, 0, 0, 0, 0, 0, 1, false}, nullptr},
      {"longer than 4096 bytes", {"$" + std::string(5000, 'A'), g0}, {2, 1, 1, 0, 0, 0, 0, 0, 1, false}, nullptr},
      {"blank lines and CR LF",
       {"", " \t", "\xe2\x80\x83", g0 + "\r"},
       {4, 0, 1, 0, 0, 0, 0, 0, 1, false}, nullptr},
      {"ZDA dates, an impossible one does not",
       {Checksummed("GPZDA,115959.00,30,02,2024,00,00"), Checksummed("GPZDA,115959.00,09,03,2024,00,00"), g0},
       {3, 0, 1, 0, 0, 0, 0, 0, 1, true},
       [](const NmeaLog& log) { EXPECT_EQ(log.fixes[0].timestamp, At(kDay, 43200)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log = parse_nmea_text(Join(c.lines));
    // A row that fails to read ends the whole test. A wrong counter is only reported, so the row's
    // own check still runs.
    ASSERT_TRUE(log.has_value()) << log.error().debug();
    EXPECT_EQ(CountersOf(*log), c.counters);
    if (c.check) c.check(*log);
  }
}

TEST(NmeaReaderTest, LogsWithoutFixesFailAndMissingFilesGiveTheSystemError) {
  // An empty text and a log whose only GGA has quality 0 give the same error. The RMC supplies a
  // date, but a date alone is no result.
  for (const std::string& text : {std::string(), Join({Gga("120000.00", "0"), Rmc("120000.00")})}) {
    const auto log = parse_nmea_text(text);
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().debug(), "InsufficientData(NMEA file contained no usable GGA fixes)");
  }
  log::Capture capture;
  const auto missing = parse_nmea("/nonexistent/log.nmea");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, common::GeoDataError::Kind::kIo);
  EXPECT_EQ(missing.error().io, std::errc::no_such_file_or_directory);
  // The path is logged before the file is opened, so it shows up even when opening fails, and no
  // summary follows.
  EXPECT_EQ(capture.Messages(log::Level::kInfo),
            std::vector<std::string>{"timesync/nmea: reading /nonexistent/log.nmea"});
}

TEST(NmeaReaderTest, ReadsAFileAndLogsItsSummary) {
  const std::filesystem::path path =
      std::filesystem::path(::testing::TempDir()) / "nmea_reader_test.nmea";
  {
    // The inner block closes the stream, so all bytes are on disk before the reader opens the
    // file. The 200 full lines of 70 bytes make about 14 kB.
    std::ofstream out(path, std::ios::binary);
    // Longer than the read buffer, the last line without its line end.
    for (int i = 0; i < 200; ++i) out << Gga(fmt::format("1200{:02d}.00", i % 60)) << "\r\n";
    // An empty geoid separation here gives the 200/201 in the expected summary.
    out << Gga("120100.00", "1", "4807.038,N", "");
  }
  log::Capture capture;
  const auto log = parse_nmea(path.string());
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->lines, 201u);
  EXPECT_EQ(log->fixes.size(), 201u);
  // The seconds restart at 0 after every 60 lines, so time jumps back by 59 s three times. Such a
  // small step back must not pass for midnight.
  EXPECT_EQ(log->rollovers, 0u);
  EXPECT_EQ(capture.Messages(log::Level::kInfo, kLogTarget),
            (std::vector<std::string>{
                "timesync/nmea: reading " + path.string(),
                "timesync/nmea: 201 lines, 201 GGA seen -> 201 fixes (0 invalid quality, 0 "
                "malformed, 0 checksum failures)",
                "timesync/nmea: geoid separation on 200/201 fixes, GST sigmas on 0, Doppler "
                "velocity on 0, 0 midnight rollovers, date UNRESOLVED (no RMC/ZDA)"}));
}

TEST(NmeaReaderTest, FieldReaders) {
  struct TimeCase {
    std::string_view field;
    std::optional<double> seconds;
  };
  // Second 60 is accepted for leap seconds: 23 * 3600 + 59 * 60 + 60.5 = 86400.5, beyond a normal
  // day. Second 61, minute 60 and hour 24 are refused. The signed, exponent and "nan" forms must
  // fail because the field needs six plain digits first.
  for (const TimeCase& c : std::vector<TimeCase>{{"123519", 45319.0},
                                                 {"123519.25", 45319.25},
                                                 {"235960.5", 86400.5},
                                                 {"240000", std::nullopt},
                                                 {"126000", std::nullopt},
                                                 {"123561", std::nullopt},
                                                 {"12351", std::nullopt},
                                                 {"1235+9", std::nullopt},
                                                 {"12351e", std::nullopt},
                                                 {"1235nan", std::nullopt}}) {
    EXPECT_EQ(parse_time_of_day(c.field), c.seconds) << c.field;
  }
  struct CoordinateCase {
    std::string_view value, hemisphere;
    std::optional<double> degrees;
  };
  // The split into degrees and minutes follows the decimal point, not the hemisphere, so
  // "4807.038" with "E" is valid. Minutes of 60, a sign in the value and a hemisphere of two
  // letters are refused.
  for (const CoordinateCase& c : std::vector<CoordinateCase>{{"01131.000", "W", -(11.0 + 31.0 / 60.0)},
                                                             {"4807.038", "E", 48.1173},
                                                             {"4860.000", "N", std::nullopt},
                                                             {"-4807.038", "N", std::nullopt},
                                                             {"4807.038", "NS", std::nullopt},
                                                             {"inf", "N", std::nullopt},
                                                             {"", "N", std::nullopt}}) {
    const std::optional<double> degrees = parse_coordinate(c.value, c.hemisphere);
    ASSERT_EQ(degrees.has_value(), c.degrees.has_value()) << c.value << c.hemisphere;
    if (degrees) {
      EXPECT_NEAR(*degrees, *c.degrees, 1e-12);
    }
  }
  // Walking back from 30.0, the times 20 and 10 never rise and stay on the start day. 86399 is
  // later than 10 and steps back one day, and 86000 stays on that earlier day.
  EXPECT_EQ(backfill_dates({86000.0, 86399.0, 10.0, 20.0}, kDay, 30.0),
            (std::vector<sys_days>{kDay - days{1}, kDay - days{1}, kDay, kDay}));
  // Rounding to the nearest nanosecond would give second 86400. The result must stay on the last
  // nanosecond of the day instead.
  EXPECT_EQ(UtcTimestamp::FromTimeOfDay(kDay, 86399.9999999999), At(kDay, 86399, 999'999'999));
}

TEST(NmeaReaderTest, GeneratedLogsReadBackToTheirTruth) {
  struct Case {
    const char* name;
    testing::GeneratorOptions options;
  };
  std::vector<Case> cases;
  {
    testing::GeneratorOptions one_hertz;
    one_hertz.duration_s = 120.0;
    // Quality changes at 40 s and 80 s and the dropout lies inside the second stretch, so a fix
    // shifted by one would show up as a wrong quality or time.
    one_hertz.quality = [](double t) { return t < 40.0 ? 4 : t < 80.0 ? 5 : 1; };
    one_hertz.hdop = 1.3;
    one_hertz.geoid_from_s = 30.0;
    one_hertz.dropouts = {{50.0, 56.0}};
    cases.push_back({"1 Hz", one_hertz});
  }
  {
    testing::GeneratorOptions ten_hertz;
    ten_hertz.rate_hz = 10.0;
    ten_hertz.duration_s = 30.0;
    // Midnight comes 10 s into the 30 s log, so fixes on both sides of it are compared with dated
    // truth.
    ten_hertz.start_time_of_day_s = 86390.0;  // across midnight
    // Southern and western origin, so both coordinates must come back negative.
    ten_hertz.origin_latitude_deg = -33.9;
    ten_hertz.origin_longitude_deg = -70.6;
    ten_hertz.geoid_separation = -21.25;
    // Without RMC the date has to come from ZDA, and the speed and course read below have to come
    // from VTG.
    ten_hertz.write_rmc = false;
    ten_hertz.write_zda = true;
    ten_hertz.talker = "GN";
    cases.push_back({"10 Hz", ten_hertz});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::GeneratedLog generated = testing::GenerateNmeaLog(c.options);
    const auto log = parse_nmea_text(generated.text);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->checksum_failures, 0u);
    EXPECT_TRUE(log->date_resolved);
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(log->fixes.size(), generated.fixes.size());
    EXPECT_EQ(log->gst_matched, generated.fixes.size());
    for (std::size_t i = 0; i < generated.fixes.size(); ++i) {
      const testing::TruthFix& truth = generated.fixes[i];
      const NmeaFix& fix = log->fixes[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(fix.timestamp, truth.timestamp);
      // 1e-7 degrees of latitude is about 1 cm on the ground, which leaves room for the rounding
      // of the written minutes.
      EXPECT_NEAR(fix.latitude, truth.latitude, 1e-7);
      EXPECT_NEAR(fix.longitude, truth.longitude, 1e-7);
      EXPECT_NEAR(*fix.altitude, truth.altitude, 1e-3);
      EXPECT_EQ(fix.geoid_separation, truth.geoid_separation);
      EXPECT_EQ(fix.quality, FixQuality::FromNumber(static_cast<std::uint8_t>(truth.quality)));
      EXPECT_EQ(fix.hdop, truth.hdop);
      EXPECT_NEAR(*fix.speed, truth.speed, 1e-3);
      EXPECT_NEAR(*fix.course, truth.course, 1e-3);
      // Latitude and longitude deviations combine as the root of their squares: hypot(0.012,
      // 0.015) is about 0.0192 m.
      EXPECT_NEAR(*fix.horizontal_sigma, std::hypot(0.012, 0.015), 1e-12);
    }
  }
}

// Logs damaged at random: cut lines, flipped and inserted bytes (NUL, 0xFF,
// lone CR), wrong checksums, lines of commas and megabyte lines. The reader
// must count every line and every GGA exactly once.
TEST(NmeaReaderTest, DamagedLogsAreCountedLineByLine) {
  testing::GeneratorOptions options;
  options.duration_s = 12.0;
  options.write_zda = true;
  const std::string base = testing::GenerateNmeaLog(options).text;
  std::vector<std::string> base_lines;
  // Each piece keeps its "\n", so a later cut can remove it and merge two lines. The generated
  // text must end in "\n": without one, `find` returns npos, `end + 1` wraps to 0 and the loop
  // starts over.
  for (std::size_t start = 0; start < base.size();) {
    const std::size_t end = base.find('\n', start);
    base_lines.push_back(base.substr(start, end + 1 - start));
    start = end + 1;
  }
  log::Capture capture;  // keeps the summaries off the console
  log::SetThreshold(log::Level::kWarn);
  // The fixed seed makes a failing round number repeatable with the same standard library.
  std::mt19937 random(20240309);
  // Uniform from 0 to n - 1. `n` must not be 0, as n - 1 would wrap; hence the `+ 1` on insert
  // positions and the check for an empty line before a bit flip.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  constexpr int kLogs = 20000;
  for (int round = 0; round < kLogs; ++round) {
    std::vector<std::string> lines = base_lines;
    const int mutations = 1 + static_cast<int>(pick(4));
    for (int m = 0; m < mutations; ++m) {
      std::string& line = lines[pick(lines.size())];
      // The megabyte insertion is number 7, which only every 500th round can draw. That makes 40
      // of the 20000 rounds, which keeps the run time down.
      switch (pick(round % 500 == 0 ? 8 : 7)) {
        case 0: line.resize(pick(line.size() + 1)); break;  // cut (maybe its "\n" too)
        case 1: if (!line.empty()) line[pick(line.size())] ^= static_cast<char>(1 << pick(8)); break;
        case 2: line.insert(pick(line.size() + 1), 1, '\0'); break;
        case 3: line.insert(pick(line.size() + 1), 1, '\xff'); break;
        case 4: line.insert(pick(line.size() + 1), 1, '\r'); break;
        case 5: {
          const std::size_t star = line.find('*');
          // Changes the first checksum digit, for example "6" to "7", while the body stays as it
          // was.
          if (star != std::string::npos && star + 1 < line.size()) line[star + 1] ^= 0x01;
          break;
        }
        // Longer than `kMaxLineBytes`, so the line has to be skipped without being stored, however
        // its fields would read.
        case 6: line.insert(pick(line.size() + 1), 10000, ','); break;
        default: line.insert(pick(line.size() + 1), std::size_t{1} << 20, 'A'); break;
      }
    }
    std::string text;
    for (const std::string& line : lines) text += line;
    // Counted on the damaged text, since mutations can add or remove line ends. Only "\n" ends a
    // line, not a lone CR, and an unfinished last line counts as well: "a\nb" has two lines.
    std::uint64_t expected_lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++expected_lines;

    const auto log = parse_nmea_text(text);
    if (!log.has_value()) {
      // Losing every fix is an allowed outcome, but no other error is. There are no counters to
      // compare then.
      ASSERT_EQ(log.error().kind, common::GeoDataError::Kind::kInsufficientData) << round;
      continue;
    }
    ASSERT_EQ(log->lines, expected_lines) << round;
    // Holds exactly: every recognised GGA ends as a fix, as invalid or as malformed, and never as
    // two of them.
    ASSERT_EQ(log->gga_seen, log->fixes.size() + log->invalid_quality + log->malformed) << round;
    // Only an upper bound, because blank lines and sentences other than GGA take up lines without
    // appearing in either count.
    ASSERT_LE(log->checksum_failures + log->gga_seen, log->lines) << round;
  }
}

}  // namespace
}  // namespace corvane::geotagging::timesync::nmea
