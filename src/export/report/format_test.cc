/*
 * Checks the display texts of numbers against literal expected strings: lengths whose decimals
 * depend on magnitude, the grouping and rounding of plain numbers, and one wide table over the
 * formatters. The tables are filled before their loops run, so in the wide one the formatters have
 * already been called when the first comparison is made. Many cases sit where a text changes form:
 * ties, signs of values that round to zero, unit boundaries and non-finite input.
 */
#include "src/export/report/format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane::exports::report::format {
namespace {

// The decimals are picked from the unrounded magnitude, so a value just under a limit keeps the
// finer form after rounding up: 99.999 gives "100.00", while 100.0 itself gives "100.0".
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
  // The value is streamed because rows such as the two dashes expect the same text, and a failure
  // would not tell them apart.
  for (const auto& c : cases) EXPECT_EQ(format_adaptive(c.value), c.text) << c.value;
}

TEST(ReportFormatTest, ThousandsAndFixed) {
  EXPECT_EQ(format_thousands(0), "0");
  EXPECT_EQ(format_thousands(999), "999");
  EXPECT_EQ(format_thousands(1000), "1,000");
  EXPECT_EQ(format_thousands(1234567), "1,234,567");
  // 2.5 and 0.125 are exact in binary, so both are true ties and go down to the even digit.
  EXPECT_EQ(format_fixed(2.5, 0), "2");
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(format_fixed(1234567.891, 0), "1,234,568");
}

// Every example of the number rules in one table; the no-break space and the
// em dash are spelled as their UTF-8 bytes.
TEST(ReportFormatTest, DisplayTexts) {
  // Kept as a separate string and joined with +, because a hex escape takes in every hex digit
  // after it: "\xa0" written directly before "cm" would be read as one longer escape.
  const std::string nbsp = "\xc2\xa0";
  const std::string dash = "\xe2\x80\x94";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {format_fixed(-1234.5, 1), "-1,234.5"},
      {format_fixed(1234567.891, 0), "1,234,568"},
      {format_fixed(NAN, 2), dash},
      {format_fixed(-0.0, 2), "0.00"},
      {format_fixed(-0.001, 2), "0.00"},
      {format_fixed(-0.004, 2), "0.00"},
      {format_fixed_plain(-0.0004, 3), "0.000"},
      {format_fixed_plain(1234.5, 1), "1234.5"},
      {format_fixed_plain(-12.25, 1), "-12.2"},
      {format_fixed_plain(INFINITY, 1), dash},
      {format_signed(0.0001, 2), "0.00"},
      {format_signed(1.5, 1), "+1.5"},
      {format_signed(-1.5, 1), "-1.5"},
      {format_signed(1234.5, 1), "+1,234.5"},
      {format_signed(NAN, 1), dash},
      {format_gsd(0.025), "2.5" + nbsp + "cm/px"},
      {format_gsd(1.5), "1.50" + nbsp + "m/px"},
      {format_gsd(0.0), dash},
      {format_gsd(-0.01), dash},
      {format_gsd(INFINITY), dash},
      {format_duration(3725), "1" + nbsp + "h 2" + nbsp + "min"},
      {format_duration(125), "2" + nbsp + "min 05" + nbsp + "s"},
      {format_duration(0), "0" + nbsp + "s"},
      {format_duration(-0.0), "0" + nbsp + "s"},
      {format_duration(59.4), "59" + nbsp + "s"},
      {format_duration(59.5), "1" + nbsp + "min 00" + nbsp + "s"},
      {format_duration(3599.6), "1" + nbsp + "h 0" + nbsp + "min"},
      {format_duration(-1), dash},
      {format_duration(NAN), dash},
      {format_duration(1e30), "5124095576030431" + nbsp + "h 0" + nbsp + "min"},  // saturated
      {format_pixel_dimensions(12000, 8000),
       "12,000" + nbsp + "\xc3\x97" + nbsp + "8,000" + nbsp + "px"},
      {format_bytes(1023), "1,023" + nbsp + "B"},
      {format_bytes(1536), "2" + nbsp + "KB"},
      {format_bytes(1048576), "1.0" + nbsp + "MB"},
      {format_bytes(std::uint64_t{1} << 50), "1,024.0" + nbsp + "TB"},
      {format_bytes(0), "0" + nbsp + "B"},
  };
  // A row stores only finished texts, so its index is what leads back to the input.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].text, cases[i].expected) << "row " << i;
  }
}

}  // namespace
}  // namespace corvane::exports::report::format
