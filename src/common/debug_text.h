// Values as messages and log lines show them: a path between double quotes
// with backslashes and double quotes escaped ("/data/dsm.tif"), an optional
// value as None or Some(...), an exit code as Some(1).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::common {

// `text` between double quotes, each backslash and double quote escaped.
std::string DebugQuoted(std::string_view text);
// A path in that form.
std::string DebugPath(const std::filesystem::path& path);
// None, or Some("path").
std::string DebugOptionalPath(const std::optional<std::filesystem::path>& path);
// None, or Some("text").
std::string DebugOptionalText(const std::optional<std::string>& text);
// Some(code): how a child's exit code is shown.
std::string DebugExitCode(int code);

}  // namespace corvane::common
