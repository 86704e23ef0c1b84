// File names made from names the user gave (export folders, report files).
#pragma once

#include <string>
#include <string_view>

namespace corvane::common {

// The text with each of blank, double quote, "*", "/", ":", "<", ">", "?",
// "\" and "|" replaced by "_"; every other character (control and non-ASCII
// ones included) stays. "." and ".." become "_" and "__", so the name never
// stands for the current or the parent folder.
std::string sanitize_file_name(std::string_view name);

}  // namespace corvane::common
