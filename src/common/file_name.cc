/*
 * Turns a user's text into one file name byte by byte, so its length stays, and different names
 * such as "a/b" and "a:b" can both become "a_b".
 */
#include "src/common/file_name.h"

namespace corvane::common {

std::string sanitize_file_name(std::string_view name) {
  if (name == ".") return "_";
  if (name == "..") return "__";
  std::string result;
  result.reserve(name.size());
  for (const char c : name) {
    switch (c) {
      case ' ': case '"': case '*': case '/': case ':':
      case '<': case '>': case '?': case '\\': case '|':
        result += '_';
        break;
      default:
        result += c;
    }
  }
  return result;
}

}  // namespace corvane::common
