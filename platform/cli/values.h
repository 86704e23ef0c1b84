// Text-to-number conversions shared by the command-line parser and the
// trainer's file readers.
//
// Each returns the value or the reason it was refused, in the words:
//   "cannot parse integer from empty string" / "cannot parse float from empty
//   string", "invalid digit found in string" / "invalid float literal",
//   "number too large to fit in target type", "number too small to fit in
//   target type".
// Integers: an optional sign ("+" only for unsigned types, "+" or "-" for
// signed), then one or more decimal digits; nothing else, no white space.
// Reals: an optional sign, then digits and/or a decimal point with at least
// one digit, optionally "e"/"E", an optional sign and digits; or "inf",
// "infinity", "nan" in any letter case. A magnitude beyond the type's range
// reads as infinity.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::cli {

template <typename T>
using Parsed = std::expected<T, std::string>;

Parsed<uint64_t> ParseU64(std::string_view text);
Parsed<uint8_t> ParseU8(std::string_view text);
Parsed<int64_t> ParseI64(std::string_view text);
Parsed<int32_t> ParseI32(std::string_view text);
Parsed<double> ParseF64(std::string_view text);
Parsed<float> ParseF32(std::string_view text);
// The same for a value that must be a number: "nan" (any letter case, any
// sign) is refused with "NaN is not a number"; infinities are kept.
Parsed<double> ParseF64NotNan(std::string_view text);
Parsed<float> ParseF32NotNan(std::string_view text);

// A byte count: a number (digits, optional "." fraction with a digit before
// the point, optional exponent; spaces and "_" ignored; no sign) followed by
// an optional prefix K, M, G, T, P, E (decimal powers of 1000, or of 1024
// with a following "i"), and an optional "b"/"B". Halves round up; digits
// after the 21st significant one are dropped. The reason on failure is "not
// a byte size".
Parsed<uint64_t> ParseByteSize(std::string_view text);

}  // namespace platform::cli
