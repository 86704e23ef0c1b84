/*
 * Builds the quoted, Some and None forms by joining strings; paths and optional values go through
 * DebugQuoted, so escaping is decided in one place.
 */
#include "src/common/debug_text.h"

namespace corvane::common {

std::string DebugQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Other characters, line breaks included, pass through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string DebugPath(const std::filesystem::path& path) { return DebugQuoted(path.native()); }

std::string DebugOptionalPath(const std::optional<std::filesystem::path>& path) {
  return path ? "Some(" + DebugPath(*path) + ")" : std::string("None");
}

std::string DebugOptionalText(const std::optional<std::string>& text) {
  return text ? "Some(" + DebugQuoted(*text) + ")" : std::string("None");
}

std::string DebugExitCode(int code) { return "Some(" + std::to_string(code) + ")"; }

}  // namespace corvane::common
