// Instants in UTC with nanosecond resolution, read from and written as
// RFC 3339 text.
//
// Reading takes a date, the separator T (or t or a blank), a time with
// optional fractional seconds (digits beyond the ninth are dropped) and a
// zone offset: Z (or z) or a signed hours:minutes offset of less than a day.
// The instant is converted to UTC. A leap second (second 60) is kept: the
// instant then holds the last ordinary second of its minute and a
// nanosecond count from 1e9 on. A text that does not parse fails with one of
// "premature end of input", "trailing input", "input contains invalid
// characters", "input is out of range".
//
// Writing gives year-month-day, T, hours:minutes:seconds, then a fraction
// only when it is not zero (3 digits for a whole number of milliseconds, 6
// for microseconds, otherwise 9), then Z; a year outside 0 to 9999 carries
// an explicit sign.
//
// Cameras and videos write their local date and time without a zone. Those
// readers take the text as it stands, with every field range-checked, and
// give the instant as if the local time were UTC; they fail with none.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::common {

struct DateTime {
  // Seconds since 1970-01-01T00:00:00Z, leap seconds not counted.
  std::int64_t seconds = 0;
  // 0 to 999999999, or 1000000000 to 1999999999 within a leap second.
  std::uint32_t nanoseconds = 0;

  static std::expected<DateTime, std::string> ParseRfc3339(std::string_view text);
  std::string ToRfc3339() const;
  // The same instant in the machine's local time zone, with its offset
  // from UTC as a sign, hours, a colon and minutes ("+02:00", never Z); the
  // fraction as ToRfc3339 writes it.
  std::string ToLocalRfc3339() const;
  // The clock's present instant.
  static DateTime Now();

  // ISO 8601 without a zone: "2023-06-01T12:00:00", optionally with a
  // fraction of a second after a dot (digits beyond the ninth are dropped).
  static std::optional<DateTime> ParseLocalIso8601(std::string_view text);
  // Four-digit year, two-digit month and day separated by `date_separator`,
  // then `time_separator`, then two-digit hours, minutes and seconds
  // separated by colons, and nothing else: "2023:06:01 12:00:00" with ':'
  // and ' '.
  static std::optional<DateTime> ParseLocalPattern(std::string_view text, char date_separator,
                                                   char time_separator);

  bool operator==(const DateTime&) const = default;
  auto operator<=>(const DateTime&) const = default;
};

}  // namespace corvane::common
