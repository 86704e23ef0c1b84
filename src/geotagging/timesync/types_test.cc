/*
 * Pins the exact texts, ranks, conversions, error records and log lines of the time
 * synchronisation's shared types. Most tests walk a table of cases and compare whole values, so a
 * changed word, digit or param fails. The error record and summary tests take the expected strings
 * apart into a shared piece and a piece per case, then join them before comparing. Two short tests
 * cover neighbours of these types: the interval helper and the debug text of the geodata error.
 */
#include "src/geotagging/timesync/types.h"

#include <gtest/gtest.h>

#include "src/common/geo_data_error.h"
#include "src/common/log.h"
#include "src/geotagging/timesync/tag.h"
#include "src/geotagging/timesync/stats_helpers.h"

namespace corvane::geotagging::timesync {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

TEST(TimeSyncTypesTest, DisplayTextsAndRanks) {
  struct Case {
    int number;
    std::string text;
    int rank;
  };
  // Covers each named kind and both ends of the range that falls to Other, 9 and 255. The ranks
  // are written out instead of derived, so a swapped entry in the lookup table shows up.
  for (const Case& c : std::vector<Case>{{0, "Invalid", 9},      {1, "Spp", 4},
                                         {2, "Dgps", 2},         {3, "Pps", 3},
                                         {4, "RtkFixed", 0},     {5, "RtkFloat", 1},
                                         {6, "DeadReckoning", 5}, {7, "Manual", 7},
                                         {8, "Simulation", 8},   {9, "Other(9)", 6},
                                         {255, "Other(255)", 6}}) {
    const FixQuality quality = FixQuality::FromNumber(static_cast<std::uint8_t>(c.number));
    EXPECT_EQ(to_string(quality), c.text);
    EXPECT_EQ(quality.Rank(), c.rank) << c.text;
  }
  EXPECT_EQ(FixQuality::FromNumber(9), FixQuality::FromNumber(9));
  // Both have kind kOther, so only the raw number can make them differ.
  EXPECT_NE(FixQuality::FromNumber(9), FixQuality::FromNumber(10));
  EXPECT_EQ(to_string(AltitudeDatum::kWgs84Ellipsoidal), "Wgs84Ellipsoidal");
  EXPECT_EQ(to_string(AltitudeDatum::kMsl), "Msl");
  EXPECT_EQ(to_string(SnapKind::kQualityTransition), "QualityTransition");
  EXPECT_EQ(to_string(SnapKind::kRobustResidual), "RobustResidual");
  EXPECT_EQ(to_string(SnapKind::kDopplerInnovation), "DopplerInnovation");
  EXPECT_EQ(to_string(SnapKind::kAcceleration), "Acceleration");
  EXPECT_EQ(to_string(OffsetQuality::kConfident), "Confident");
  EXPECT_EQ(to_string(OffsetQuality::kMarginal), "Marginal");
  EXPECT_EQ(to_string(OffsetQuality::kRejected), "Rejected");
}

TEST(TimeSyncTypesTest, TimestampsConvertExactlyToAndFromDateTimes) {
  // A leap day, so the calendar conversion is tested on a date that exists only in leap years. Its
  // midnight is day 19782 since 1970, and 19782 * 86400 = 1709164800.
  const sys_days day{std::chrono::year{2024} / 2 / 29};
  struct Case {
    UtcTimestamp stamp;
    common::DateTime instant;
  };
  // The first two cases are the last and the first nanosecond after midnight of that day. The
  // third lies half a second before 1970: DateTime counts -1 s plus 0.5 s, which must become
  // second 86399 of the day before.
  for (const Case& c : std::vector<Case>{
           {{day, 86399, 999'999'999}, {1709251199, 999'999'999}},
           {{day, 0, 1}, {1709164800, 1}},
           {{sys_days{} - days{1}, 86399, 500'000'000}, {-1, 500'000'000}},
           {{sys_days{}, 0, 0}, {0, 0}},
       }) {
    EXPECT_EQ(c.stamp.ToDateTime(), c.instant);
    EXPECT_EQ(UtcTimestamp::FromDateTime(c.instant), c.stamp);
  }
  // 999999999 ns is cut to 999 ms and not rounded up to the next second. Exact comparison works
  // because a whole millisecond count divided by 1000 rounds to the same double as the literal.
  EXPECT_EQ((UtcTimestamp{day, 1, 999'999'999}.Seconds()), 1709164801.999);
  // Day -1 gives (-86400 + 86399) * 1000 + 999 = -1.
  EXPECT_EQ((UtcTimestamp{sys_days{} - days{1}, 86399, 999'000'000}.MillisecondsSinceEpoch()), -1);
  // The date is compared first, so midnight of the next day is later although its second of the
  // day is smaller.
  EXPECT_LT((UtcTimestamp{day, 5, 0}), (UtcTimestamp{day + days{1}, 0, 0}));
  // A leap second keeps the day's last second.
  EXPECT_EQ(UtcTimestamp::FromDateTime({1709251199, 1'200'000'000}), (UtcTimestamp{day, 86399, 999'999'999}));
}

// Differences between neighbours keep their sign, as in 2.5 - 3.0 = -0.5. The second argument
// limits how many values are read: 3 values leave 2 differences. Fewer than two values give an
// empty result.
TEST(TimeSyncTypesTest, Intervals) {
  const std::vector<double> values = {1.0, 3.0, 2.5, 10.0};
  EXPECT_EQ(stats_helpers::intervals(values), (std::vector<double>{2.0, -0.5, 7.5}));
  EXPECT_EQ(stats_helpers::intervals(values, 3), (std::vector<double>{2.0, -0.5}));
  EXPECT_EQ(stats_helpers::intervals(std::vector<double>{1.0}), std::vector<double>{});
  EXPECT_EQ(stats_helpers::intervals(std::vector<double>{}), std::vector<double>{});
}

TEST(TimeSyncTypesTest, GeoDataErrorsPrintTheirVariant) {
  EXPECT_EQ(common::GeoDataError::InsufficientData("none").debug(), "InsufficientData(none)");
  // The expected wording and the number 2 are those of Linux for a missing file.
  EXPECT_EQ(common::GeoDataError::Io(std::make_error_code(std::errc::no_such_file_or_directory)).debug(),
            "Io(No such file or directory (os error 2))");
}

}  // namespace
}  // namespace corvane::geotagging::timesync

namespace corvane::geotagging {
namespace {

using common::ParamValue;
using common::TimeSyncError;

// Each case gives one reason, its code, the message after the common prefix, and the params other
// than the camera. The numbers have more digits than the message shows where rounding matters,
// which proves that the params are not rounded with it.
TEST(NmeaGeotagErrorRecordTest, EveryVariantWithItsParams) {
  const std::string prefix =
      "Failed to geotag the images of camera \u201cCam A\u201d with its NMEA file. ";
  struct Case {
    TimeSyncError error;
    std::string code;
    std::string rest;
    std::map<std::string, ParamValue> params;
  };
  // The step case uses 0.07 because 900 / 0.07 is about 12857.14, not a whole number. In the
  // ambiguous case the margin 0.1122 is the difference of the two scores and lies under the
  // required 0.2.
  const std::vector<Case> cases = {
      {{TimeSyncError::TooFewUsableFixes{2, 4}},
       "163GC",
       "Too few GPS fixes remain after quality filtering (usable: 2, needed: 4).",
       {{"usable", 2.0}, {"required", 4.0}}},
      {{TimeSyncError::TooFewDistinctFixes{4}},
       "37GE",
       "Fewer than 4 GPS fixes have distinct timestamps.",
       {{"required", 4.0}}},
      {{TimeSyncError::TooFewPosedImages{7, 8}},
       "41GE",
       "Too few of its images have a usable camera pose from the reconstruction (usable: 7, "
       "needed: 8).",
       {{"usable", 7.0}, {"required", 8.0}}},
      {{TimeSyncError::StepNotMultiple{900.0, 0.07}},
       "45GE",
       "The coarse search step (900 s) is not an exact multiple of the grid step (0.07 s).",
       {{"coarseStep", 900.0}, {"gridStep", 0.07}}},
      {{TimeSyncError::SpanTooShort{}},
       "50GE",
       "The GPS log or the recording is too short to correlate them in time.",
       {}},
      {{TimeSyncError::NoUsableOffset{}},
       "54GE",
       "No UTC offset in the searched range produces a usable overlap between the image "
       "timestamps and the GPS log.",
       {}},
      {{TimeSyncError::AmbiguousOffset{1.0, 2.0, 0.8123, 0.7001, 0.1122, 0.2}},
       "58GE",
       "Cannot choose between the UTC offsets +1.00 h and +2.00 h: their correlation scores 0.812 "
       "and 0.700 differ by only 0.112 (at least 0.20 is needed). An hour-scale offset is not "
       "guessed; please set the camera clock's UTC offset explicitly.",
       {{"bestOffset", std::string("+1.00")},
        {"runnerUpOffset", std::string("+2.00")},
        {"bestScore", 0.8123},
        {"runnerUpScore", 0.7001},
        {"margin", 0.1122},
        {"requiredMargin", 0.2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const common::FrontendErrorMessage record = nmea_geotag_error_record(c.error, "Cam A");
    EXPECT_EQ(record.error_code, c.code);
    EXPECT_EQ(record.user_friendly_message, prefix + c.rest);
    EXPECT_EQ(record.user_friendly_context, "NMEA Georeferencing");
    EXPECT_EQ(record.context_code, "nmeaGeoreferencing");
    EXPECT_TRUE(record.is_fatal);
    EXPECT_FALSE(record.is_warning);
    // The camera param is common to all records, so it is added here and not repeated in each
    // case. Comparing complete maps also catches a param that should not be there.
    std::map<std::string, ParamValue> params = c.params;
    params["camera"] = std::string("Cam A");
    EXPECT_EQ(record.params, params);
  }
}

}  // namespace
}  // namespace corvane::geotagging

namespace corvane::geotagging::timesync::types {
namespace {

// One filled result serves as the base. Each case changes a copy of it, and the information lines
// and warnings are then compared as two complete lists.
TEST(SyncSummaryTest, LinesInOrder) {
  tag::CameraSyncResult base;
  // A reference into base, so the assignments through it fill the result itself.
  sync::TimeOffsetEstimate& e = base.offset;
  e.shift_s = -7199.65;
  e.coarse_offset_s = -7200.0;
  e.residual_s = 0.35;
  e.raw_residual_s = 0.351;
  e.sigma_t_s = 0.025;
  e.quality = OffsetQuality::kConfident;
  e.peak = 0.9876;
  e.runner_up = 0.1;
  e.margin = 0.8876;
  e.valid_fraction = 0.35;
  e.n_eff = 12.5;
  e.speed_weight = 0.987;
  e.turn_weight = 0.5;
  // One value for each formatting path: rounded to three decimals, a trailing zero dropped, and a
  // whole number that gains ".0".
  e.block_estimates_s = {0.12345, -0.0504, 1.0};
  e.block_scatter_s = 0.0421;
  // The counts add up: 1790 used + 4 + 1 + 2 + 3 dropped = 1800 parsed.
  base.fixes_parsed = 1800;
  base.fixes_used = 1790;
  base.fixes_invalid = 4;
  base.fixes_unsorted = 1;
  base.fixes_duplicate = 2;
  base.fixes_outliers = 3;
  base.snap_count = 1;
  base.gap_count = 0;
  base.datum = AltitudeDatum::kMsl;
  base.quality_histogram = {{FixQuality::FromNumber(4), 1780}, {FixQuality::FromNumber(7), 12}};
  // Set while the stretch count stays at its default, so the plain case proves that this number
  // alone does not bring out the stretch line.
  base.float_epochs_excluded = 6;
  base.trajectory_pose_count = 180;
  base.trajectory_masked_count = 2;
  // The six lines that come first in every case; the histogram lines follow the order of its
  // entries. The pose line is left to the cases because the stretch line may come before it.
  const std::vector<std::string> plain = {
      "timesync: shift = -7199.650s (coarse -7200s + residual 0.350s, raw 0.351s), sigma_t = "
      "0.025s, quality = Confident",
      "timesync: peak = 0.988, runner-up = 0.100, margin = 0.888, valid = 35%, n_eff = 12.5",
      "timesync: channel weights speed = 0.99, turn = 0.50; blocks = [0.123, -0.05, 1.0] (scatter "
      "0.042s)",
      "timesync: GPS 1800 parsed -> 1790 used (dropped: 4 invalid, 1 unsorted, 2 duplicate, 3 "
      "speed-outlier), 1 snaps, 0 gaps, datum = Msl",
      "timesync:   fix quality RtkFixed: 1780",
      "timesync:   fix quality Manual: 12",
  };
  struct Case {
    const char* name;
    std::function<void(tag::CameraSyncResult&)> change;
    std::vector<std::string> info;  // after the plain lines
    std::vector<std::string> warn;
  };
  const std::vector<Case> cases = {
      {"plain (float epochs but no stretch)", [](tag::CameraSyncResult&) {},
       {"timesync: VO 180 poses used, 2 masked as outliers"}, {}},
      {"everything",
       [](tag::CameraSyncResult& r) {
         r.float_stretch_count = 2;
         r.untagged_in_float_stretch = 3;
         r.offset.drift_detected = true;
         r.offset.drift_ppm = 250.0;
         // The pair count comes before the inlier count here, while the log prints them the other
         // way round, as 175/180.
         r.similarity = tag::SimilaritySummary{9.87654, 180, 175, 0.1234, 0.45678};
         r.offset.notes = {"first note", "second note"};
         // An empty list must print as "[]", which changes one of the plain lines; the loop below
         // adjusts that line for this case.
         r.offset.block_estimates_s = {};
       },
       {"timesync: excluded 6 non-fixed epochs in 2 short stretches between RTK fixes; 3 images "
        "carry no position prior",
        "timesync: VO 180 poses used, 2 masked as outliers",
        "timesync: reporting-only similarity fit \u2014 scale = 9.8765, inliers = 175/180, median "
        "residual = 0.123m, p90 = 0.457m"},
       {"timesync: frame-clock drift of 250 ppm detected (NOT applied \u2014 reporting only). Over "
        "a 10-minute sequence that is 0.15s of accumulated skew.",
        "timesync: first note", "timesync: second note"}},
      {"an applied negative drift",
       [](tag::CameraSyncResult& r) {
         r.offset.drift_detected = true;
         // 250e-6 * 600 s = 0.15 s, so the negative drift must print -0.15 s. With the rate
         // applied, the warning is still written but its wording changes.
         r.offset.drift_ppm = -250.0;
         r.offset.rate_applied = true;
       },
       {"timesync: VO 180 poses used, 2 masked as outliers"},
       {"timesync: frame-clock drift of -250 ppm detected (applied). Over a 10-minute sequence "
        "that is -0.15s of accumulated skew."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tag::CameraSyncResult result = base;
    c.change(result);
    // Created inside the loop and before the call, so the comparison sees this case's lines only.
    log::Capture capture;
    log_sync_summary(result);
    std::vector<std::string> info = plain;
    // Converted to std::string because comparing two char pointers would compare addresses. The
    // name selects the special line, so renaming the case means changing this text too.
    if (std::string(c.name) == "everything") {
      info[2] = "timesync: channel weights speed = 0.99, turn = 0.50; blocks = [] (scatter 0.042s)";
    }
    info.insert(info.end(), c.info.begin(), c.info.end());
    // Each level is compared in its own order. How warnings and information lines interleave is
    // not checked.
    EXPECT_EQ(capture.Messages(log::Level::kInfo, kLogTarget), info);
    EXPECT_EQ(capture.Messages(log::Level::kWarn, kLogTarget), c.warn);
  }
}

}  // namespace
}  // namespace corvane::geotagging::timesync::types
