/*
 * Converts text to numbers by checking the syntax by hand first and computing the value second, so
 * that malformed text and out-of-range values get different reasons. The integer parsers share two
 * bounded loops that test for overflow before each step, and the narrow types pass their own
 * limits and then cast. Reals go through one syntax check before strtod or strtof sees them. Byte
 * sizes are peeled from the right, suffix before number, and then computed in 128-bit integers,
 * because a double cannot hold every count up to 2^64-1. The functions share no mutable state.
 */
#include "platform/cli/values.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace platform::cli {
namespace {

// These texts reach the user as the tail of the command line's "invalid value" message and are
// compared literally in the tests.
constexpr const char* kIntEmpty = "cannot parse integer from empty string";
constexpr const char* kIntInvalid = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kFloatEmpty = "cannot parse float from empty string";
constexpr const char* kFloatInvalid = "invalid float literal";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an integer in [min, max] with an optional "+" or "-".
Parsed<int64_t> ParseBoundedSigned(std::string_view text, int64_t min, int64_t max) {
  if (text.empty()) return std::unexpected(kIntEmpty);
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign counts as an invalid digit, not as empty text.
  if (digits.empty()) return std::unexpected(kIntInvalid);
  // The whole text is checked before any arithmetic, so a long number with a stray letter is
  // reported as invalid, not as too large.
  for (char c : digits)
    if (!IsDigit(c)) return std::unexpected(kIntInvalid);
  // Accumulate towards the sign so that the minimum itself fits.
  int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (negative) {
      // Tests before multiplying, so value never leaves the range. Division truncates towards
      // zero, which makes the bound exact: for min -2147483648 and value -214748364, d = 8 gives
      // the bound -214748364 and passes, while d = 9 gives -214748363 and is refused.
      if (value < (min + d) / 10) return std::unexpected(kTooSmall);
      value = value * 10 - d;
    } else {
      if (value > (max - d) / 10) return std::unexpected(kTooLarge);
      value = value * 10 + d;
    }
  }
  return value;
}

Parsed<uint64_t> ParseBoundedUnsigned(std::string_view text, uint64_t max) {
  if (text.empty()) return std::unexpected(kIntEmpty);
  std::string_view digits = text;
  // A minus sign is left in place and then fails the digit check, so even "-0" is refused.
  if (digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(kIntInvalid);
  uint64_t value = 0;
  for (char c : digits)
    if (!IsDigit(c)) return std::unexpected(kIntInvalid);
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // With max 255 and value 25, d = 5 gives the bound 25 and passes, while d = 6 gives 24 and is
    // refused. max must be at least 9, or max - d would wrap around.
    if (value > (max - d) / 10) return std::unexpected(kTooLarge);
    value = value * 10 + d;
  }
  return value;
}

// Only a is lowered, so b must already be in lower case. The cast is needed because tolower is
// undefined for negative char values.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Checks the real syntax; returns the reason when it does not hold.
const char* RealSyntaxError(std::string_view text) {
  if (text.empty()) return kFloatEmpty;
  std::string_view body = text;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  // The whole body must match, so "nan(1)", which strtod would accept, goes on to fail below for
  // want of a digit.
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity") ||
      EqualsIgnoreCase(body, "nan"))
    return nullptr;
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++mantissa_digits;
  }
  // Digits on both sides of the point count together: "5." and ".5" pass, "." does not.
  if (mantissa_digits == 0) return kFloatInvalid;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return kFloatInvalid;
  }
  // Anything left over is refused, such as the "x1p3" of "0x1p3" or a trailing space.
  return i == body.size() ? nullptr : kFloatInvalid;
}

}  // namespace

Parsed<uint64_t> ParseU64(std::string_view text) {
  return ParseBoundedUnsigned(text, std::numeric_limits<uint64_t>::max());
}
Parsed<uint8_t> ParseU8(std::string_view text) {
  // The limit of 255 makes the later cast lossless.
  auto value = ParseBoundedUnsigned(text, 255);
  if (!value) return std::unexpected(value.error());
  return static_cast<uint8_t>(*value);
}
Parsed<int64_t> ParseI64(std::string_view text) {
  return ParseBoundedSigned(text, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max());
}
Parsed<int32_t> ParseI32(std::string_view text) {
  auto value = ParseBoundedSigned(text, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max());
  if (!value) return std::unexpected(value.error());
  return static_cast<int32_t>(*value);
}

Parsed<double> ParseF64(std::string_view text) {
  if (const char* reason = RealSyntaxError(text)) return std::unexpected(reason);
  // The syntax is checked; strtod rounds correctly and gives ±HUGE_VAL
  // (infinity) on overflow.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

Parsed<float> ParseF32(std::string_view text) {
  if (const char* reason = RealSyntaxError(text)) return std::unexpected(reason);
  // A string_view need not end in a NUL, which strtof relies on.
  const std::string copy(text);
  // Converted straight to float; going through double could round twice.
  return std::strtof(copy.c_str(), nullptr);
}

Parsed<double> ParseF64NotNan(std::string_view text) {
  auto value = ParseF64(text);
  // A syntax error skips the NaN test and is returned with its own reason.
  if (value && std::isnan(*value)) return std::unexpected("NaN is not a number");
  return value;
}

Parsed<float> ParseF32NotNan(std::string_view text) {
  auto value = ParseF32(text);
  if (value && std::isnan(*value)) return std::unexpected("NaN is not a number");
  return value;
}

Parsed<uint64_t> ParseByteSize(std::string_view text) {
  const std::unexpected<std::string> refused("not a byte size");
  std::string_view rest = text;
  // Captures rest by reference, so each call sees the suffixes removed so far. The argument must
  // be in lower case.
  auto last_is = [&](char lower) {
    return !rest.empty() && std::tolower(static_cast<unsigned char>(rest.back())) == lower;
  };
  bool binary = false;
  // "6GiB" loses its B and then its i, and "6Gi" just its i; both leave "6G" with binary set.
  if (last_is('b')) {
    rest.remove_suffix(1);
    if (last_is('i')) {
      binary = true;
      rest.remove_suffix(1);
    }
  } else if (last_is('i')) {
    binary = true;
    rest.remove_suffix(1);
  }
  int power = 0;
  // The position plus one is the power: "g" is at index 2, so it means the third power of 1000 or
  // 1024.
  static constexpr std::string_view kPrefixes = "kmgtpe";
  if (!rest.empty()) {
    const size_t p =
        kPrefixes.find(static_cast<char>(std::tolower(static_cast<unsigned char>(rest.back()))));
    if (p != std::string_view::npos) {
      power = static_cast<int>(p) + 1;
      rest.remove_suffix(1);
    }
  }
  std::string number;
  for (char c : rest)
    if (c != ' ' && c != '_') number += c;
  // Digits, then an optional fraction, then an optional exponent.
  size_t i = 0, int_digits = 0;
  while (i < number.size() && IsDigit(number[i])) ++i, ++int_digits;
  // Refuses empty text, a bare prefix, a sign and a leading point alike.
  if (int_digits == 0) return refused;
  std::string whole = number.substr(0, i), fraction;
  if (i < number.size() && number[i] == '.') {
    const size_t start = ++i;
    while (i < number.size() && IsDigit(number[i])) ++i;
    fraction = number.substr(start, i - start);
  }
  int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    // ParseI64 accepts a sign and insists on digits up to the end, so success means that the rest
    // of the number has been consumed.
    auto e = ParseI64(std::string_view(number).substr(i + 1));
    // The bound also keeps scale small enough for the loops below to stay short.
    if (!e || *e > 1000 || *e < -1000) return refused;
    exponent = *e;
    i = number.size();
  }
  if (i != number.size()) return refused;
  // Exact arithmetic: value = digits * 10^(exponent - |fraction|) * base^power,
  // as a fraction numerator / 10^k in 128 bits; results beyond 2^64-1 fail.
  using u128 = unsigned __int128;
  const u128 limit = std::numeric_limits<uint64_t>::max();
  std::string digits = whole + fraction;
  // For "1.5G", digits is "15" and scale is -1; the result is 15 * 10^9 / 10.
  int64_t scale = exponent - static_cast<int64_t>(fraction.size());
  // Strip leading zeros so the digit count bounds the magnitude.
  size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  // The magnitude test is signed: a value below one (more fraction digits
  // than digits in all) has a negative decimal exponent.
  if (digits != "0" && static_cast<int64_t>(digits.size()) + scale > 40) return refused;
  // 21 significant digits hold every result below 2^64 together with its
  // first fraction digit; the digits after them are dropped, not accumulated.
  constexpr size_t kSignificantDigits = 21;
  // Each dropped digit raises scale by one to keep the magnitude: 25 digits with scale -24 become
  // 21 digits with scale -20.
  if (digits.size() > kSignificantDigits) {
    scale += static_cast<int64_t>(digits.size() - kSignificantDigits);
    digits.resize(kSignificantDigits);
  }
  u128 multiplier = 1;
  for (int k = 0; k < power; ++k) multiplier *= binary ? 1024 : 1000;
  u128 numerator = 0;
  for (char c : digits) numerator = numerator * 10 + static_cast<u128>(c - '0');
  // Compares by division, since the product itself could overflow 128 bits.
  if (numerator > std::numeric_limits<u128>::max() / multiplier) {
    // Only 21 digits times the largest binary prefix come here: beyond 2^64
    // unless enough of them are fraction digits, of which one is dropped.
    if (scale >= -19) return refused;
    // One digit fewer puts numerator below 10^20, and that times at most 2^60 fits.
    numerator /= 10;
    ++scale;
  }
  numerator *= multiplier;
  for (; scale > 0; --scale) {
    numerator *= 10;
    if (numerator > limit) return refused;
  }
  if (scale < 0) {
    // Divide by 10^-scale with halves rounded up.
    u128 divisor = 1;
    // Stops once divisor exceeds numerator. For "0.0005K", 5000 meets the divisor 10000 just as
    // scale reaches 0, and the half rounds up to 1. For "0.00005K", scale is still -1 at that
    // point, so the value is below a tenth and becomes 0.
    for (; scale < 0 && divisor <= numerator; ++scale) divisor *= 10;
    if (scale < 0) {
      numerator = 0;  // far below one byte
    } else {
      const u128 q = numerator / divisor, r = numerator % divisor;
      numerator = q + (r * 2 >= divisor ? 1 : 0);
    }
  }
  // Also catches values that needed no scaling, such as "20E", and a rounding that steps past the
  // limit.
  if (numerator > limit) return refused;
  return static_cast<uint64_t>(numerator);
}

}  // namespace platform::cli
