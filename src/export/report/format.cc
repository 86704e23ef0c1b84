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
  const std::uint16_t decimals = magnitude < 1.0 ? 3 : magnitude < 100.0 ? 2 : 1;
  return format_fixed(x, decimals) + std::string(kNoBreakSpace) + "m";
}

}  // namespace corvane::exports::report::format
