/*
 * Checks DateTime's parsers and writers against tables of texts. Most rows parse a text and
 * compare what ToRfc3339 writes, so both directions are exercised together; a few cases start from
 * or compare the raw fields. The failure table fixes which fault is reported for each kind of bad
 * input. The local-time test changes the TZ variable, which the whole process shares, through a
 * guard object that puts it back.
 */
#include "src/common/date_time.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(DateTimeTest, ReadsInUtcAndWritesWithZ) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The +23:59 row goes back a day less one minute, from 08:20:30 to 08:21:30 on the day before.
  // In the 01:59:60.25+02:00 row the leap second must survive the shift to UTC and still be
  // written as 60.
  const Case cases[] = {
      {"2024-05-01T10:20:30+02:00", "2024-05-01T08:20:30Z"},
      {"2024-05-01T03:20:30-05:00", "2024-05-01T08:20:30Z"},
      {"2024-05-01T08:20:30Z", "2024-05-01T08:20:30Z"},
      {"2024-05-01t08:20:30z", "2024-05-01T08:20:30Z"},
      {"2024-05-01 08:20:30Z", "2024-05-01T08:20:30Z"},
      {"2024-05-01T08:20:30.5Z", "2024-05-01T08:20:30.500Z"},
      {"2024-05-01T08:20:30.000123Z", "2024-05-01T08:20:30.000123Z"},
      {"2024-05-01T08:20:30.000000001Z", "2024-05-01T08:20:30.000000001Z"},
      {"2024-05-01T08:20:30.1234567891Z", "2024-05-01T08:20:30.123456789Z"},
      {"2024-05-01T08:20:30.000Z", "2024-05-01T08:20:30Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2017-01-01T01:59:60.25+02:00", "2016-12-31T23:59:60.250Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"2024-05-01T08:20:30+23:59", "2024-04-30T08:21:30Z"},
  };
  for (const Case& c : cases) {
    const auto instant = DateTime::ParseRfc3339(c.text);
    ASSERT_TRUE(instant.has_value()) << c.text << ": " << instant.error();
    EXPECT_EQ(instant->ToRfc3339(), c.written) << c.text;
  }
  // Compares the fields themselves, which would expose a reader and a writer that err in the same
  // way.
  EXPECT_EQ(DateTime::ParseRfc3339("1970-01-01T00:00:01.5Z").value(),
            (DateTime{.seconds = 1, .nanoseconds = 500000000}));
}

TEST(DateTimeTest, FailureTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Rows are grouped by message. "+0200" is invalid rather than too short because a digit stands
  // where the colon belongs, and "24-05-01" fails at its first hyphen while four year digits are
  // being read. 30 February passes the field ranges and fails only at the calendar check.
  const Case cases[] = {
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T08:20", "premature end of input"},
      {"2024-05-01T08:20:30", "premature end of input"},
      {"2024-05-01T08:20:30.", "premature end of input"},
      {"2024-05-01T08:20:30+02", "premature end of input"},
      {"2024-05-01T08:20:30Zjunk", "trailing input"},
      {"2024-05-01T08:20:30+02:00 ", "trailing input"},
      {"2024/05/01T08:20:30Z", "input contains invalid characters"},
      {"2024-05-01X08:20:30Z", "input contains invalid characters"},
      {"2024-05-01T08:20:30.Z", "input contains invalid characters"},
      {"2024-05-01T08:20:30+0200", "input contains invalid characters"},
      {"24-05-01T08:20:30Z", "input contains invalid characters"},
      {"2024-13-01T08:20:30Z", "input is out of range"},
      {"2024-02-30T08:20:30Z", "input is out of range"},
      {"2023-02-29T08:20:30Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T08:60:00Z", "input is out of range"},
      {"2024-05-01T08:20:61Z", "input is out of range"},
      {"2024-05-01T08:20:30+24:00", "input is out of range"},
  };
  for (const Case& c : cases) {
    const auto instant = DateTime::ParseRfc3339(c.text);
    ASSERT_FALSE(instant.has_value()) << c.text;
    EXPECT_EQ(instant.error(), c.error) << c.text;
  }
}

TEST(DateTimeTest, YearsOutsideFourDigitsCarryASign) {
  // 10000-01-01T00:00:00Z and the year -1 (1 BC).
  EXPECT_EQ((DateTime{.seconds = 253402300800, .nanoseconds = 0}).ToRfc3339(),
            "+10000-01-01T00:00:00Z");
  // The digits are padded to four after the sign.
  EXPECT_EQ((DateTime{.seconds = -62198755200, .nanoseconds = 0}).ToRfc3339(),
            "-0001-01-01T00:00:00Z");
}

TEST(DateTimeTest, LocalTimesWithoutZoneAreTakenAsUtc) {
  // Selects the parser and the separators for a row; the switch below maps each value to its call.
  enum Reader { kIso, kColons, kHyphens, kHyphensT };
  struct Case {
    Reader reader;
    std::string text;
    std::string written;  // empty: no date-time
  };
  // The pattern reader takes no fraction, so ".5" is left over and the read fails. The ISO reader
  // takes one but needs a digit after the dot. Both refuse a zone letter, a trailing blank and
  // second 60.
  const Case cases[] = {
      {kIso, "2023-06-01T12:00:00", "2023-06-01T12:00:00Z"},
      {kIso, "2023-06-01T12:00:00.45", "2023-06-01T12:00:00.450Z"},
      {kIso, "2023-06-01T12:00:00.1234567891", "2023-06-01T12:00:00.123456789Z"},
      {kIso, "2023-06-01T12:00:00.", ""},
      {kIso, "2023-06-01T12:00:00Z", ""},
      {kIso, "2023-06-01 12:00:00", ""},
      {kIso, "2023-06-01T12:00", ""},
      {kIso, "2023-02-29T12:00:00", ""},
      {kColons, "2023:06:01 12:00:00", "2023-06-01T12:00:00Z"},
      {kColons, "2024:02:29 23:59:59", "2024-02-29T23:59:59Z"},
      {kColons, "0000:00:00 00:00:00", ""},
      {kColons, "2023:06:01 12:00:00.5", ""},
      {kColons, "2023:06:01 12:00:00 ", ""},
      {kColons, " 2023:06:01 12:00:00", ""},
      {kColons, "2023:6:01 12:00:00", ""},
      {kColons, "2023:13:01 12:00:00", ""},
      {kColons, "2023:06:31 12:00:00", ""},
      {kColons, "2023:06:01 24:00:00", ""},
      {kColons, "2023:06:01 12:60:00", ""},
      {kColons, "2023:06:01 12:00:60", ""},
      {kHyphens, "2023-06-01 12:00:00", "2023-06-01T12:00:00Z"},
      {kHyphens, "2023:06:01 12:00:00", ""},
      {kHyphensT, "2023-06-01T12:00:00", "2023-06-01T12:00:00Z"},
  };
  for (const Case& c : cases) {
    std::optional<DateTime> read;
    switch (c.reader) {
      case kIso: read = DateTime::ParseLocalIso8601(c.text); break;
      case kColons: read = DateTime::ParseLocalPattern(c.text, ':', ' '); break;
      case kHyphens: read = DateTime::ParseLocalPattern(c.text, '-', ' '); break;
      case kHyphensT: read = DateTime::ParseLocalPattern(c.text, '-', 'T'); break;
    }
    // A failed read is turned into an empty string so that it can be compared with the empty
    // column.
    EXPECT_EQ(read ? read->ToRfc3339() : "", c.written) << c.text;
  }
}

// Sets the process's time zone for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so the change is applied explicitly, here
    // and on restoring.
    tzset();
  }
  ~ScopedTimeZone() {
    // An unset variable is kept apart from an empty one, because the C library treats the two
    // differently.
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(DateTimeTest, LocalTimeCarriesItsOffset) {
  // 1685620800 is 2023-06-01T12:00:00Z. POSIX signs run opposite to the written offset, so
  // XST-05:30 lies east and gives +05:30. The last row starts one second before 1970 in UTC and
  // lands on 1 January 1970 locally.
  const struct {
    const char* zone;  // POSIX form: the offset west of UTC
    DateTime instant;
    const char* text;
  } cases[] = {
      {"XST-05:30", {1685620800, 0}, "2023-06-01T17:30:00+05:30"},
      {"XST+03", {1685620800, 250000000}, "2023-06-01T09:00:00.250-03:00"},
      {"UTC0", {1685620800, 1000}, "2023-06-01T12:00:00.000001+00:00"},
      {"XST-01", {-1, 123456789}, "1970-01-01T00:59:59.123456789+01:00"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each zone is undone before the next is set.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(c.instant.ToLocalRfc3339(), c.text) << c.zone;
    // It reads back as the same instant.
    EXPECT_EQ(DateTime::ParseRfc3339(c.text), c.instant) << c.zone;
  }
}

}  // namespace
}  // namespace corvane::common
