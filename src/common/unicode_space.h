// Unicode white space (the White_Space property) in UTF-8 text: trimming
// and cutting at runs of it. Bytes that do not decode as UTF-8 count as
// text, never as white space.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::common {

bool IsUnicodeWhiteSpace(char32_t code);

// `text` without Unicode white space at either end.
std::string_view TrimUnicodeSpace(std::string_view text);

// The maximal runs of characters other than Unicode white space, in order;
// no piece is empty.
std::vector<std::string_view> SplitUnicodeSpace(std::string_view text);

}  // namespace corvane::common
