// Numbers as plain decimal text, for the files and command lines that GDAL
// tools and other programs read (coordinate lists, control-point files).
//
// `FormatPlainDecimal` writes the shortest decimal that reads back to the
// same 64-bit float, always in positional notation: no exponent, and a
// whole number has no fractional part (400.0 → "400", 1e-7 → "0.0000001",
// -0.0 → "-0"). Non-finite values are "NaN", "inf" and "-inf". This is not
// the JSON form; JSON numbers go through json_text's `FormatNumber`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::common {

std::string FormatPlainDecimal(double value);
// The same with a sign always in front: "+400", "-0.5", "+0".
std::string FormatSignedPlainDecimal(double value);
// Appends `FormatPlainDecimal(value)` to `out`.
void AppendPlainDecimal(std::string& out, double value);

// Reads a whole text as a decimal float: an optional sign, digits with an
// optional fraction and exponent, or inf, infinity or nan in any letter
// case. None for anything else (also for surrounding blanks).
std::optional<double> ParseDecimal(std::string_view text);
// The reason `ParseDecimal` gives none, as parse errors are reported:
// "cannot parse float from empty string" or "invalid float literal".
std::string_view ParseDecimalError(std::string_view text);

}  // namespace corvane::common
