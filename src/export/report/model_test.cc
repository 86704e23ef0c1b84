/*
 * Pins down the numbers and texts behind the geolocation charts: how axis_histogram spreads values
 * over 24 bins, and how geolocation_axis_row formats statistics and computes quartiles. Both tests
 * also fix what empty input gives, and CountsAt spells out the expected bins.
 */
#include "src/export/report/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace corvane::exports::report::model {
namespace {

// Bins not listed stay 0. The index is not checked, so it must be below 24.
std::vector<std::uint64_t> CountsAt(
    std::initializer_list<std::pair<std::size_t, std::uint64_t>> bins) {
  std::vector<std::uint64_t> counts(24, 0);
  for (const auto& [bin, count] : bins) counts[bin] = count;
  return counts;
}

TEST(ReportModelTest, AxisHistogram) {
  // From 0 to 24 each bin is 1 wide, so 23.99 falls in bin 23; 24, the upper edge, joins it there
  // instead of opening another bin.
  const struct {
    std::string label;
    std::vector<double> values;
    std::vector<std::uint64_t> counts;
    double first_edge, last_edge;
  } cases[] = {
      {"spread", {0, 12, 23.99, 24}, CountsAt({{0, 1}, {12, 1}, {23, 2}}), 0, 24},
      {"all equal", {5, 5, 5}, CountsAt({{0, 3}}), 5, 5},
      {"NaN in bin 0, not in the extremes", {NAN, -2, 2}, CountsAt({{0, 2}, {23, 1}}), -2, 2},
  };
  for (const auto& c : cases) {
    const Histogram histogram = axis_histogram(c.values);
    EXPECT_EQ(histogram.counts, c.counts) << c.label;
    ASSERT_EQ(histogram.bin_edges.size(), 25u) << c.label;
    EXPECT_EQ(histogram.bin_edges.front(), c.first_edge) << c.label;
    EXPECT_EQ(histogram.bin_edges.back(), c.last_edge) << c.label;
  }
  EXPECT_EQ(axis_histogram({}), Histogram{});
}

TEST(ReportModelTest, GeolocationAxisRow) {
  const std::string m = "\u00a0m";
  const GeolocationAxisRow empty = geolocation_axis_row("geo.axis.up", {});
  EXPECT_EQ(empty.label, "geo.axis.up");
  for (const std::string& text : {empty.mean, empty.std_dev, empty.rms, empty.min, empty.max}) {
    EXPECT_EQ(text, "0.000" + m);
  }
  EXPECT_EQ(empty.histogram, Histogram{});
  for (double value :
       {empty.box_plot.min, empty.box_plot.q1, empty.box_plot.median, empty.box_plot.q3, empty.box_plot.max}) {
    EXPECT_EQ(value, 0.0);
  }

  // The mean is -0.5 and both values lie 3.5 from it, so the deviation divides by the count, not
  // by one less. Quartiles interpolate linearly: q1 is -4 + 0.25 * 7 = -2.25.
  const std::vector<double> values = {3, -4};
  const GeolocationAxisRow row = geolocation_axis_row("geo.axis.east", values);
  EXPECT_EQ(row.mean, "-0.500" + m);
  EXPECT_EQ(row.std_dev, "3.50" + m);
  EXPECT_EQ(row.rms, "3.54" + m);  // sqrt(12.5)
  EXPECT_EQ(row.min, "-4.00" + m);
  EXPECT_EQ(row.max, "3.00" + m);
  EXPECT_EQ(row.box_plot.min, -4.0);
  EXPECT_DOUBLE_EQ(row.box_plot.q1, -2.25);
  EXPECT_DOUBLE_EQ(row.box_plot.median, -0.5);
  EXPECT_DOUBLE_EQ(row.box_plot.q3, 1.25);
  EXPECT_EQ(row.box_plot.max, 3.0);
  EXPECT_EQ(row.histogram, axis_histogram(values));
  EXPECT_EQ(row.histogram.counts, CountsAt({{0, 1}, {23, 1}}));

  // A single value is its own quartiles and has no spread.
  const GeolocationAxisRow one = geolocation_axis_row("geo.axis.north", std::vector<double>{2});
  EXPECT_EQ(one.box_plot.q1, 2.0);
  EXPECT_EQ(one.box_plot.q3, 2.0);
  EXPECT_EQ(one.std_dev, "0.000" + m);
}

}  // namespace
}  // namespace corvane::exports::report::model
