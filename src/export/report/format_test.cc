#include "src/export/report/format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane::exports::report::format {
namespace {

TEST(ReportFormatTest, AdaptiveLengths) {
  const std::string m = "\u00a0m";
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {0.5, "0.500" + m},
      {12.3, "12.30" + m},
      {-0.25, "-0.250" + m},
      {1234.56, "1,234.6" + m},
      {-1234567.25, "-1,234,567.2" + m},  // the tie goes to the even digit
      {-0.0004, "0.000" + m},             // no sign without a digit to show
      {-0.0, "0.000" + m},
      {0.9999, "1.000" + m},  // rounded, though below 1
      {99.999, "100.00" + m},
      {100.0, "100.0" + m},
      {NAN, "\u2014"},
      {-INFINITY, "\u2014"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_adaptive(c.value), c.text) << c.value;
}

TEST(ReportFormatTest, ThousandsAndFixed) {
  EXPECT_EQ(format_thousands(0), "0");
  EXPECT_EQ(format_thousands(999), "999");
  EXPECT_EQ(format_thousands(1000), "1,000");
  EXPECT_EQ(format_thousands(1234567), "1,234,567");
  EXPECT_EQ(format_fixed(2.5, 0), "2");
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(format_fixed(1234567.891, 0), "1,234,568");
}

}  // namespace
}  // namespace corvane::exports::report::format
