/*
 * Converts doubles to positional decimal text and back. Writing takes the shortest scientific
 * digits from to_chars and moves the decimal point by the exponent, so the digits themselves are
 * never rounded again. Both Format functions build on AppendPlainDecimal. Reading strips one sign,
 * lets from_chars parse the rest and puts the sign back at the end.
 */
#include "src/common/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace corvane::common {

void AppendPlainDecimal(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The sign bit also catches -0.0, which a test for value < 0 would miss.
  if (std::signbit(value)) out += '-';
  // The shortest round-trip digits, in scientific form "d.ddde±x".
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof(buffer), std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi accepts the leading '+' that to_chars writes in "e+05".
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (digits == "0") {
    out += '0';
    return;
  }
  // The value is 0.digits × 10^point.
  const long point = exponent + 1;
  // Three layouts follow. 1e-7 has digits "1" and point -6, giving "0." and six zeros before the
  // 1. 400 has digit "4" and point 3, so two zeros are added. 123456.789 has nine digits and point
  // 6, so the dot goes after the sixth.
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string FormatPlainDecimal(double value) {
  std::string out;
  AppendPlainDecimal(out, value);
  return out;
}

std::string FormatSignedPlainDecimal(double value) {
  std::string out;
  // A negative value, -0.0 included, gets its '-' from AppendPlainDecimal, and NaN stays unsigned.
  if (!std::isnan(value) && !std::signbit(value)) out += '+';
  AppendPlainDecimal(out, value);
  return out;
}

std::optional<double> ParseDecimal(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, so "+-1" stays refused.
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The end is checked before the error code, so trailing characters are refused even after an
  // out-of-range number. "1,5" stops at the comma and gives none.
  if (end != rest.data() + rest.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Beyond the range of a double: infinity or zero, as decimal reading
    // rounds it.
    value = std::strtod(std::string(rest).c_str(), nullptr);
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Looks at nothing but emptiness, so the answer has meaning only after ParseDecimal gave none for
// the same text.
std::string_view ParseDecimalError(std::string_view text) {
  return text.empty() ? "cannot parse float from empty string" : "invalid float literal";
}

}  // namespace corvane::common
