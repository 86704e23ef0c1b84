/*
 * Formats, splits, trims, replaces and parses byte strings, and logs two styles of heading. The
 * list parsers share one path: SplitString cuts at commas and semicolons, StringTrim cleans each
 * piece, empty pieces are dropped, and the number versions convert what is left. No state is kept
 * between calls; functions that take a pointer change the string in place, the others return a new
 * value.
 */
#include "sfmkit/util/misc.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <glog/logging.h>

namespace sfmkit {

// Tries a 1024-byte stack buffer first and goes to the heap only when the text does not fit.
// vsnprintf returns the full length without the terminator, so 1023 characters still fit and 1024
// do not.
std::string FormatString(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass needs its own copy. Each va_copy must meet
  // a va_end on every way out.
  va_list args_copy;
  va_copy(args_copy, args);
  int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length >= 0 && length < static_cast<int>(sizeof(buffer))) {
    va_end(args_copy);
    return std::string(buffer, length);
  }
  // A negative length reports an error, not a size. Measuring again with a null buffer either
  // yields the length or confirms the error, which gives an empty string.
  if (length < 0) {
    va_list args_len;
    va_copy(args_len, args_copy);
    length = std::vsnprintf(nullptr, 0, format, args_len);
    va_end(args_len);
    if (length < 0) {
      va_end(args_copy);
      return std::string();
    }
  }
  auto heap = std::make_unique<char[]>(static_cast<size_t>(length) + 1);
  std::vsnprintf(heap.get(), static_cast<size_t>(length) + 1, format, args_copy);
  va_end(args_copy);
  return std::string(heap.get(), length);
}

std::vector<std::string> SplitString(const std::string& str, const std::string& delims) {
  std::string sorted = delims;
  // std::binary_search in is_delim needs sorted input.
  std::sort(sorted.begin(), sorted.end());
  auto is_delim = [&sorted](char c) {
    return std::binary_search(sorted.begin(), sorted.end(), c);
  };
  std::vector<std::string> items;
  std::string current;
  size_t i = 0;
  while (i < str.size()) {
    if (is_delim(str[i])) {
      // Pushed even when empty, which gives ",a" its empty first item. Skipping the rest of the
      // run afterwards is why "a,,b" has two items.
      items.push_back(current);
      current.clear();
      while (i < str.size() && is_delim(str[i])) ++i;
    } else {
      current.push_back(str[i]);
      ++i;
    }
  }
  // Runs unconditionally, so an empty input gives one empty item and a trailing delimiter an empty
  // last one.
  items.push_back(current);
  return items;
}

bool StringStartsWith(const std::string& str, const std::string& prefix) {
  return !prefix.empty() && prefix.size() <= str.size() &&
         str.compare(0, prefix.size(), prefix) == 0;
}

namespace {
bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

void StringTrim(std::string* str) {
  size_t begin = 0;
  while (begin < str->size() && IsTrimmed((*str)[begin])) ++begin;
  size_t end = str->size();
  while (end > begin && IsTrimmed((*str)[end - 1])) --end;
  *str = str->substr(begin, end - begin);
}

void StringToLower(std::string* str) {
  for (char& c : *str) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string StringReplace(const std::string& str, const std::string& old_str,
                          const std::string& new_str) {
  // An empty search text matches at every position, so the loop below would not end.
  if (old_str.empty()) return str;
  std::string result = str;
  size_t pos = 0;
  while ((pos = result.find(old_str, pos)) != std::string::npos) {
    result.replace(pos, old_str.size(), new_str);
    // Stepping over the inserted text keeps it from being searched again; "a" to "aa" would
    // otherwise loop forever.
    pos += new_str.size();
  }
  return result;
}

namespace {
std::vector<std::string> CsvItems(const std::string& csv) {
  std::vector<std::string> items;
  for (std::string item : SplitString(csv, ",;")) {
    StringTrim(&item);
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}
}  // namespace

template <>
std::vector<std::string> CSVToVector(const std::string& csv) {
  return CsvItems(csv);
}

template <>
std::vector<int> CSVToVector(const std::string& csv) {
  std::vector<int> values;
  try {
    // std::stoi stops at the first character that does not belong to the number, so "12abc" gives
    // 12. A number too large for int throws std::out_of_range, which is not caught here and
    // reaches the caller.
    for (const std::string& item : CsvItems(csv)) values.push_back(std::stoi(item));
  } catch (const std::invalid_argument&) {
    return {};
  }
  return values;
}

template <>
std::vector<double> CSVToVector(const std::string& csv) {
  std::vector<double> values;
  try {
    for (const std::string& item : CsvItems(csv)) {
      values.push_back(static_cast<double>(std::stold(item)));
    }
  } catch (const std::invalid_argument&) {
    return {};
  }
  return values;
}

void PrintHeading1(const std::string& heading) {
  LOG(INFO) << "\n" << std::string(78, '=') << "\n" << heading << "\n" << std::string(78, '=');
}

void PrintHeading2(const std::string& heading) {
  // The underline is as long as the heading but stops at 78; the heading itself is not cut.
  LOG(INFO) << "\n" << heading << "\n" << std::string(std::min<size_t>(heading.size(), 78), '-');
}

}  // namespace sfmkit
