// Where the engine's executable lies among the application's resources:
// "binaries/quendar-" + operating system + "-" + processor + "/" + the
// executable's name, below the resource folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/common/app_handle.h"

namespace corvane::common {

inline constexpr std::string_view kEngineRelativePath = "binaries/quendar-linux-x86_64/quendar";

// The resource folder could not be resolved.
struct EnginePathError {
  std::string resolver_message;  // the resolver's own text

  // "Failed to resolve quendar executable: {resolver_message}".
  std::string text() const;
};

// The absolute path of the engine's executable; nothing is checked on disk.
std::expected<std::filesystem::path, EnginePathError> resolve_engine_path(const AppHandle& app);

}  // namespace corvane::common
