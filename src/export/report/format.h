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

// x with exactly `decimals` decimals and no grouping; a text of only zeros
// loses its minus sign; the dash for a non-finite x.
std::string format_fixed_plain(double x, std::uint16_t decimals);

// The `format_fixed` text, with "+" before it when x > 0 and a digit other
// than 0 is shown; the dash for a non-finite x.
std::string format_signed(double x, std::uint16_t decimals);

// A ground sampling distance in metres per pixel: "2.5 cm/px" below 1 m,
// "1.50 m/px" from 1 m; the dash unless x is finite and above zero.
std::string format_gsd(double x);

// A duration in whole seconds (halves away from zero): "59 s",
// "2 min 05 s", "1 h 2 min" (seconds dropped from an hour on); the dash
// below zero (-0 passes) or for a non-finite s.
std::string format_duration(double seconds);

// "12,000 × 8,000 px", the no-break space on both sides of the sign and
// before the unit.
std::string format_pixel_dimensions(std::uint32_t width, std::uint32_t height);

// A byte count in powers of 1024 up to the terabyte: "1,023 B", "2 KB",
// "1.0 MB" (no decimal for B and KB, one above).
std::string format_bytes(std::uint64_t bytes);

}  // namespace corvane::exports::report::format
