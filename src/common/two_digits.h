// The two-character numbers of time texts: an hour offset such as "+7" or
// "-7", or a two-digit field such as "07" or "42".
#pragma once

#include <optional>

namespace corvane::common {

// "+d" gives d, "-d" gives -d, "dd" gives 0 to 99; anything else none.
std::optional<int> parse_signed_two_digits(char first, char second);

}  // namespace corvane::common
