// Names compared without regard to case or surrounding blanks: the text
// trimmed of Unicode white space (the White_Space property) and then
// lower-cased fully (ICU's root locale, so "STRASSE" and "Straße" differ
// but "ÄRGER" and "ärger" agree, and one character may become two). Bytes
// that are not UTF-8 become U+FFFD first.
#pragma once

#include <string>
#include <string_view>

namespace corvane::common {

std::string LowerCaseFull(std::string_view text);

// LowerCaseFull of the trimmed text.
std::string NormalizedName(std::string_view text);

}  // namespace corvane::common
