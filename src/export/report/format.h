// The display texts of the report's numbers: a comma between groups of
// three integer digits, a full stop before the decimals, a no-break space
// (U+00A0) between a number and its unit, and an em dash (U+2014) alone in
// place of a number that cannot be shown. Every function is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::exports::report::format {

inline constexpr std::string_view kNoBreakSpace = "\u00a0";
inline constexpr std::string_view kDash = "\u2014";

// The decimal digits of n with a comma before every third digit from the
// end: 1234567 -> "1,234,567".
std::string format_thousands(std::uint64_t n);

// x with exactly `decimals` decimals (the exact binary value rounded, ties
// to even) and grouped integer digits; a minus sign only when a non-zero
// digit is shown; the dash for a non-finite x.
std::string format_fixed(double x, std::uint16_t decimals);

// A length in metres: 3 decimals below 1, 2 below 100, else 1, then the
// no-break space and "m"; the dash alone for a non-finite x.
std::string format_adaptive(double x);

}  // namespace corvane::exports::report::format
