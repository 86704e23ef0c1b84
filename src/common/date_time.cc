/*
 * Converts between date-time text and a count of seconds and nanoseconds since 1970. The parsers
 * read their fields in sequence through a Scanner, which remembers the first fault, so they can
 * run on and test for failure at the end. EpochSeconds then turns the checked fields into seconds
 * and refuses days the calendar lacks. ParseLocal serves both zone-less readers and reports only
 * that it failed, while ParseRfc3339 returns the fault's text and subtracts the zone offset.
 * Writing splits the seconds back into day and time of day, and ToLocalRfc3339 builds on
 * ToRfc3339.
 */
#include "src/common/date_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

namespace corvane::common {
namespace {

// Scanner keeps just a pointer to one of these texts, with null meaning no fault.
constexpr char kTooShort[] = "premature end of input";
constexpr char kTooLong[] = "trailing input";
constexpr char kInvalid[] = "input contains invalid characters";
constexpr char kOutOfRange[] = "input is out of range";

constexpr std::int64_t kSecondsPerDay = 86400;

// Reads the text from left to right; the first fault is kept.
class Scanner {
 public:
  // Only a view is held, so the text must outlive the scanner.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool ok() const { return error_ == nullptr; }
  const char* error() const { return error_; }
  bool at_end() const { return pos_ == text_.size(); }
  // No bounds check: call it only when at_end() is false.
  char peek() const { return text_[pos_]; }

  // Exactly `width` decimal digits.
  int Digits(int width) {
    // A fault ends the loop and the partial value is returned, so a result counts only while ok()
    // holds. With width 4, "24-05" reads 2 and 4, fails at the hyphen and returns 24.
    int value = 0;
    for (int i = 0; i < width && ok(); ++i) {
      if (at_end()) {
        Fail(kTooShort);
      } else if (peek() < '0' || peek() > '9') {
        Fail(kInvalid);
      } else {
        value = value * 10 + (text_[pos_++] - '0');
      }
    }
    return value;
  }

  // One character out of `accepted`; returns it.
  char OneOf(std::string_view accepted) {
    // After an earlier fault nothing more is consumed, and 0 matches no accepted character.
    if (!ok()) return 0;
    if (at_end()) {
      Fail(kTooShort);
      return 0;
    }
    if (accepted.find(peek()) == std::string_view::npos) {
      Fail(kInvalid);
      return 0;
    }
    return text_[pos_++];
  }

  void Skip() { ++pos_; }
  void Fail(const char* error) {
    // Later faults are often consequences of the first, so they do not replace it.
    if (ok()) error_ = error;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  const char* error_ = nullptr;
};

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // C++ division rounds towards zero, so 1 is taken off when the signs differ and a remainder is
  // left. -1 / 86400 gives 0 and becomes -1, which keeps the remainder within the day for instants
  // before 1970.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Seconds since the epoch of a calendar date and time of day, none when the
// date does not exist.
std::optional<std::int64_t> EpochSeconds(int year, int month, int day, int hour, int minute,
                                         int second) {
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Catches days that pass a plain 1 to 31 check, such as 30 February.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // Days before 1970 are negative but the time of day still counts forwards: 1969-12-31T23:59:59
  // is -86400 + 86399 = -1.
  return days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

// Reads a local date and time: date fields separated by `date_separator`,
// then one of `time_separators`, then the time of day; with `fraction`
// an optional fraction of a second may follow. The whole text must be used.
std::optional<DateTime> ParseLocal(std::string_view text, char date_separator,
                                   std::string_view time_separators, bool fraction) {
  Scanner scan(text);
  const int year = scan.Digits(4);
  scan.OneOf(std::string_view(&date_separator, 1));
  const int month = scan.Digits(2);
  scan.OneOf(std::string_view(&date_separator, 1));
  const int day = scan.Digits(2);
  scan.OneOf(time_separators);
  const int hour = scan.Digits(2);
  scan.OneOf(":");
  const int minute = scan.Digits(2);
  scan.OneOf(":");
  const int second = scan.Digits(2);
  std::uint32_t nanoseconds = 0;
  // The order of the tests matters, since peek() may only run when a character is left.
  if (fraction && scan.ok() && !scan.at_end() && scan.peek() == '.') {
    scan.Skip();
    int digits = 0;
    // The weight of the first fractional digit in nanoseconds. ".45" gives 4 * 100000000 + 5 *
    // 10000000 = 450000000.
    std::uint32_t scale = 100000000;
    while (!scan.at_end() && scan.peek() >= '0' && scan.peek() <= '9') {
      // Digits past the ninth add nothing but are still consumed, so they do not count as trailing
      // text.
      if (digits < 9) nanoseconds += static_cast<std::uint32_t>(scan.peek() - '0') * scale;
      scale /= 10;
      ++digits;
      scan.Skip();
    }
    if (digits == 0) scan.Fail(kInvalid);
  }
  if (!scan.ok() || !scan.at_end()) return std::nullopt;
  // Digits cannot yield a negative number, so hour, minute and second need only an upper bound.
  // Second 60 is refused here, unlike in ParseRfc3339.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  const auto seconds = EpochSeconds(year, month, day, hour, minute, second);
  if (!seconds) return std::nullopt;
  return DateTime{.seconds = *seconds, .nanoseconds = nanoseconds};
}

}  // namespace

std::optional<DateTime> DateTime::ParseLocalIso8601(std::string_view text) {
  return ParseLocal(text, '-', "T", true);
}

std::optional<DateTime> DateTime::ParseLocalPattern(std::string_view text, char date_separator,
                                                    char time_separator) {
  return ParseLocal(text, date_separator, std::string_view(&time_separator, 1), false);
}

std::expected<DateTime, std::string> DateTime::ParseRfc3339(std::string_view text) {
  Scanner scan(text);
  const int year = scan.Digits(4);
  scan.OneOf("-");
  const int month = scan.Digits(2);
  // Each range is checked as soon as its field is read, so a bad month is reported ahead of a
  // fault further right.
  if (scan.ok() && (month < 1 || month > 12)) scan.Fail(kOutOfRange);
  scan.OneOf("-");
  const int day = scan.Digits(2);
  if (scan.ok() && (day < 1 || day > 31)) scan.Fail(kOutOfRange);
  scan.OneOf("Tt ");
  const int hour = scan.Digits(2);
  if (scan.ok() && hour > 23) scan.Fail(kOutOfRange);
  scan.OneOf(":");
  const int minute = scan.Digits(2);
  if (scan.ok() && minute > 59) scan.Fail(kOutOfRange);
  scan.OneOf(":");
  const int second = scan.Digits(2);
  // 60 is let through for a leap second and dealt with below.
  if (scan.ok() && second > 60) scan.Fail(kOutOfRange);

  std::uint32_t nanoseconds = 0;
  if (scan.ok() && !scan.at_end() && scan.peek() == '.') {
    scan.Skip();
    int digits = 0;
    std::uint32_t scale = 100000000;
    while (scan.ok() && !scan.at_end() && scan.peek() >= '0' && scan.peek() <= '9') {
      if (digits < 9) nanoseconds += static_cast<std::uint32_t>(scan.peek() - '0') * scale;
      scale /= 10;
      ++digits;
      scan.Skip();
    }
    // A text ending at the dot is too short; a dot followed by something else, as in ".Z", is
    // invalid.
    if (digits == 0) scan.Fail(scan.at_end() ? kTooShort : kInvalid);
  }

  int offset_seconds = 0;
  // The zone is required: a text that stops after the seconds fails as too short.
  const char zone = scan.OneOf("Zz+-");
  if (scan.ok() && (zone == '+' || zone == '-')) {
    const int offset_hours = scan.Digits(2);
    if (scan.ok() && offset_hours > 23) scan.Fail(kOutOfRange);
    scan.OneOf(":");
    const int offset_minutes = scan.Digits(2);
    if (scan.ok() && offset_minutes > 59) scan.Fail(kOutOfRange);
    // "+02:00" gives 7200 and "-05:00" gives -18000.
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (zone == '-' ? -1 : 1);
  }
  if (scan.ok() && !scan.at_end()) scan.Fail(kTooLong);
  if (!scan.ok()) return std::unexpected(scan.error());

  const bool leap = second == 60;
  // A leap second is stored as second 59 with 1000000000 added to the nanoseconds. The largest
  // sum, 1999999999, fits in 32 bits.
  const auto local = EpochSeconds(year, month, day, hour, minute, leap ? 59 : second);
  if (!local) return std::unexpected(kOutOfRange);

  DateTime instant;
  // Local time is UTC plus the offset, so the offset is subtracted: 10:20:30+02:00 becomes
  // 08:20:30.
  instant.seconds = *local - offset_seconds;
  instant.nanoseconds = nanoseconds + (leap ? 1000000000u : 0u);
  return instant;
}

std::string DateTime::ToLocalRfc3339() const {
  const std::time_t instant = static_cast<std::time_t>(seconds);
  std::tm local{};
  // If the conversion fails the offset is 0 and the text ends in +00:00.
  const long offset = localtime_r(&instant, &local) != nullptr ? local.tm_gmtoff : 0;
  // Shifting the seconds by the offset makes the UTC writer print the local clock time. The
  // shifted value is not a real instant and serves only for this text.
  std::string text = DateTime{seconds + offset, nanoseconds}.ToRfc3339();
  text.pop_back();  // the Z
  // The sign is printed separately, so the division works on the magnitude: -10800 seconds gives
  // 180 minutes and "-03:00".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char buffer[16];
  const int length = std::snprintf(buffer, sizeof(buffer), "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                                   minutes / 60, minutes % 60);
  text.append(buffer, static_cast<size_t>(length));
  return text;
}

DateTime DateTime::Now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Flooring keeps the remainder from 0 to 999999999 before 1970 too: -1 ns becomes second -1 and
  // 999999999 ns.
  const std::int64_t whole = FloorDiv(nanos, 1000000000);
  return DateTime{whole, static_cast<std::uint32_t>(nanos - whole * 1000000000)};
}

std::string DateTime::ToRfc3339() const {
  // With seconds = -1 this gives day -1 and 86399 seconds into it, which is 23:59:59 on
  // 1969-12-31.
  const std::int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const std::int64_t in_day = seconds - days * kSecondsPerDay;
  const std::chrono::year_month_day date{
      std::chrono::sys_days(std::chrono::days(static_cast<std::int32_t>(days)))};
  const int year = static_cast<int>(date.year());
  const bool leap = nanoseconds >= 1000000000u;
  const std::uint32_t fraction = leap ? nanoseconds - 1000000000u : nanoseconds;

  char buffer[64];
  int length = 0;
  if (year >= 0 && year <= 9999) {
    length = std::snprintf(buffer, sizeof(buffer), "%04d", year);
  } else {
    // The width of 5 includes the sign, so -1 becomes "-0001" and 10000 becomes "+10000".
    length = std::snprintf(buffer, sizeof(buffer), "%+05d", year);
  }
  std::string text(buffer, static_cast<size_t>(length));
  length = std::snprintf(buffer, sizeof(buffer), "-%02u-%02uT%02d:%02d:%02d",
                         static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                         static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                         static_cast<int>(in_day % 60) + (leap ? 1 : 0));
  text.append(buffer, static_cast<size_t>(length));
  if (fraction != 0) {
    // Picks the shortest of three widths that loses nothing: 500000000 gives ".500", 123000 gives
    // ".000123" and 1 gives ".000000001".
    if (fraction % 1000000 == 0) {
      length = std::snprintf(buffer, sizeof(buffer), ".%03u", fraction / 1000000);
    } else if (fraction % 1000 == 0) {
      length = std::snprintf(buffer, sizeof(buffer), ".%06u", fraction / 1000);
    } else {
      length = std::snprintf(buffer, sizeof(buffer), ".%09u", fraction);
    }
    text.append(buffer, static_cast<size_t>(length));
  }
  text += "Z";
  return text;
}

}  // namespace corvane::common
