// String and console-text helpers on byte strings.
#pragma once

#include <string>
#include <vector>

namespace sfmkit {

// printf-style formatting into a string; never truncates.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Cuts at every character of `delims`; a run of delimiters is one cut, a
// delimiter at either end gives an empty first or last item.
std::vector<std::string> SplitString(const std::string& str, const std::string& delims);

// True when `prefix` is non-empty, no longer than `str` and begins it.
bool StringStartsWith(const std::string& str, const std::string& prefix);

// Removes blanks, tabs, line feeds and carriage returns at both ends.
void StringTrim(std::string* str);

// Lower-cases A to Z only.
void StringToLower(std::string* str);

// Copy of `str` with every occurrence of `old_str` replaced by `new_str`.
std::string StringReplace(const std::string& str, const std::string& old_str,
                          const std::string& new_str);

// Parses a comma or semicolon separated list; trimmed, empty items skipped.
// For numbers, an item without a number at its start makes the result empty.
template <typename T>
std::vector<T> CSVToVector(const std::string& csv);

template <>
std::vector<std::string> CSVToVector(const std::string& csv);
template <>
std::vector<int> CSVToVector(const std::string& csv);
template <>
std::vector<double> CSVToVector(const std::string& csv);

// Log a heading framed by "=" lines, or underlined by "-".
void PrintHeading1(const std::string& heading);
void PrintHeading2(const std::string& heading);

}  // namespace sfmkit
