#include "src/geotagging/timesync/types.h"

#include <gtest/gtest.h>

#include "src/common/geo_data_error.h"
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
  const sys_days day{std::chrono::year{2024} / 2 / 29};
  struct Case {
    UtcTimestamp stamp;
    common::DateTime instant;
  };
  for (const Case& c : std::vector<Case>{
           {{day, 86399, 999'999'999}, {1709251199, 999'999'999}},
           {{day, 0, 1}, {1709164800, 1}},
           {{sys_days{} - days{1}, 86399, 500'000'000}, {-1, 500'000'000}},
           {{sys_days{}, 0, 0}, {0, 0}},
       }) {
    EXPECT_EQ(c.stamp.ToDateTime(), c.instant);
    EXPECT_EQ(UtcTimestamp::FromDateTime(c.instant), c.stamp);
  }
  EXPECT_EQ((UtcTimestamp{day, 1, 999'999'999}.Seconds()), 1709164801.999);
  EXPECT_EQ((UtcTimestamp{sys_days{} - days{1}, 86399, 999'000'000}.MillisecondsSinceEpoch()), -1);
  EXPECT_LT((UtcTimestamp{day, 5, 0}), (UtcTimestamp{day + days{1}, 0, 0}));
  // A leap second keeps the day's last second.
  EXPECT_EQ(UtcTimestamp::FromDateTime({1709251199, 1'200'000'000}), (UtcTimestamp{day, 86399, 999'999'999}));
}

TEST(TimeSyncTypesTest, Intervals) {
  const std::vector<double> values = {1.0, 3.0, 2.5, 10.0};
  EXPECT_EQ(stats_helpers::intervals(values), (std::vector<double>{2.0, -0.5, 7.5}));
  EXPECT_EQ(stats_helpers::intervals(values, 3), (std::vector<double>{2.0, -0.5}));
  EXPECT_EQ(stats_helpers::intervals(std::vector<double>{1.0}), std::vector<double>{});
  EXPECT_EQ(stats_helpers::intervals(std::vector<double>{}), std::vector<double>{});
}

TEST(TimeSyncTypesTest, GeoDataErrorsPrintTheirVariant) {
  EXPECT_EQ(common::GeoDataError::InsufficientData("none").debug(), "InsufficientData(none)");
  EXPECT_EQ(common::GeoDataError::Io(std::make_error_code(std::errc::no_such_file_or_directory)).debug(),
            "Io(No such file or directory (os error 2))");
}

}  // namespace
}  // namespace corvane::geotagging::timesync
