/*
 * Turns numbers into the display text of a report: lengths, pixel sizes, durations, byte counts
 * and plain or signed decimals. Most functions go through format_fixed, which rounds, groups the
 * integer part with format_thousands and settles the sign; format_fixed_plain and format_duration
 * do their own formatting. Values that are not finite come out as the dash instead of a number. No
 * function keeps state.
 */
#include "src/export/report/format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace corvane::exports::report::format {

std::string format_thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  text.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::size_t from_end = digits.size() - i;
    // For 1234567 the commas fall before index 1 and index 4, where 6 and 3 digits remain.
    if (i > 0 && from_end % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string format_fixed(double x, std::uint16_t decimals) {
  if (!std::isfinite(x)) return std::string(kDash);
  // fmt writes the exact binary value correctly rounded, ties to even.
  const std::string plain = fmt::format("{:.{}f}", std::abs(x), decimals);
  const std::size_t point = plain.find('.');
  const std::string_view integer = std::string_view(plain).substr(0, point);
  std::string text;
  // The sign depends on the rounded digits, so -0.04 with one decimal gives 0.0 and not -0.0.
  if (x < 0 && plain.find_first_not_of("0.") != std::string::npos) text += '-';
  // Report figures stay far below 2^64; a larger integer part is written
  // ungrouped.
  if (integer.size() < 20) {
    text += format_thousands(std::strtoull(std::string(integer).c_str(), nullptr, 10));
  } else {
    text += integer;
  }
  if (point != std::string::npos) text += plain.substr(point);
  return text;
}

std::string format_adaptive(double x) {
  if (!std::isfinite(x)) return std::string(kDash);
  const double magnitude = std::abs(x);
  // Chosen before rounding, so 99.999 keeps two decimals and reads 100.00.
  const std::uint16_t decimals = magnitude < 1.0 ? 3 : magnitude < 100.0 ? 2 : 1;
  return format_fixed(x, decimals) + std::string(kNoBreakSpace) + "m";
}

std::string format_fixed_plain(double x, std::uint16_t decimals) {
  if (!std::isfinite(x)) return std::string(kDash);
  std::string text = fmt::format("{:.{}f}", x, decimals);
  // Drops the minus of a value that rounded to zero.
  if (text.front() == '-' && text.find_first_not_of("0.", 1) == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

std::string format_signed(double x, std::uint16_t decimals) {
  std::string text = format_fixed(x, decimals);
  // No plus for a value that rounded to zero, nor for the dash, which has no digits.
  if (x > 0.0 && text.find_first_of("123456789") != std::string::npos) text.insert(0, "+");
  return text;
}

std::string format_gsd(double x) {
  // Zero and negative values give the dash too.
  if (!std::isfinite(x) || !(x > 0.0)) return std::string(kDash);
  if (x < 1.0) return format_fixed(x * 100.0, 1) + std::string(kNoBreakSpace) + "cm/px";
  return format_fixed(x, 2) + std::string(kNoBreakSpace) + "m/px";
}

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0) return std::string(kDash);
  // Rounding before the split carries over properly: 59.6 becomes 60 and reads 1 min 00 s.
  const double rounded = std::round(seconds);
  // 2^64 as a double: every rounded value at or above it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  const std::uint64_t n = rounded >= kLimit ? UINT64_MAX : static_cast<std::uint64_t>(rounded);
  const std::string nbsp(kNoBreakSpace);
  if (n >= 3600) {
    return fmt::format("{}{}h {}{}min", n / 3600, nbsp, n % 3600 / 60, nbsp);
  }
  if (n >= 60) return fmt::format("{}{}min {:02}{}s", n / 60, nbsp, n % 60, nbsp);
  return fmt::format("{}{}s", n, nbsp);
}

std::string format_pixel_dimensions(std::uint32_t width, std::uint32_t height) {
  const std::string nbsp(kNoBreakSpace);
  return format_thousands(width) + nbsp + "\u00d7" + nbsp + format_thousands(height) + nbsp + "px";
}

std::string format_bytes(std::uint64_t bytes) {
  static constexpr std::string_view kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  if (bytes >= 1024) {
    value /= 1024.0;
    unit = 1;
    // Stops at TB, so larger sizes just grow in number.
    while (unit < 4 && value >= 1024.0) {
      value /= 1024.0;
      ++unit;
    }
  }
  return format_fixed(value, unit < 2 ? 0 : 1) + std::string(kNoBreakSpace) +
         std::string(kUnits[unit]);
}

}  // namespace corvane::exports::report::format
