/*
 * Reads a number from two characters: the second must be a digit, and the first is either a sign
 * or the tens.
 */
#include "src/common/two_digits.h"

namespace corvane::common {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int> parse_signed_two_digits(char first, char second) {
  if (!IsDigit(second)) return std::nullopt;
  const int low = second - '0';
  if (first == '+') return low;
  if (first == '-') return -low;
  if (IsDigit(first)) return (first - '0') * 10 + low;
  return std::nullopt;
}

}  // namespace corvane::common
