// White-space fields of one line of text, as the tool files and headers
// that the program reads separate them (blank, tab, line feed, vertical
// tab, form feed, carriage return).
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace corvane::common {

inline constexpr std::string_view kFieldBlanks = " \t\n\v\f\r";

// `text` without white space at either end.
inline std::string_view TrimBlanks(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(kFieldBlanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kFieldBlanks) - begin + 1);
}

// The runs of non-white-space characters of `text`, in order.
inline std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(kFieldBlanks, at)) != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(kFieldBlanks, at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace corvane::common
