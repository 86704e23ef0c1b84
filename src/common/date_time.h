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
#pragma once

#include <cstdint>
#include <expected>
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

  bool operator==(const DateTime&) const = default;
  auto operator<=>(const DateTime&) const = default;
};

}  // namespace corvane::common
