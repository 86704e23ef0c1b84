// The application's log file: "corvane.log" in the log folder, lines of
// info and above laid out as
//   [2026-01-31][14:05:09][INFO][corvane_lib] message
// (local time; the level as ERROR, WARN, INFO, DEBUG or TRACE; the log
// target), rotated at 5,000,000 bytes keeping 3 older files
// (corvane.1.log is the newest of them). Each line reaches the file as it
// is logged. Nothing goes to the console once it is installed.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/sinks/sink.h>

namespace corvane::lib {

inline constexpr std::size_t kLogFileMaxBytes = 5'000'000;
inline constexpr std::size_t kLogFilesKept = 3;

// The file sink in `folder` (created when missing), not yet attached.
std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> make_file_log(
    const std::filesystem::path& folder);

// Attaches the file sink and detaches the console.
std::expected<void, std::string> install_file_log(const std::filesystem::path& folder);

}  // namespace corvane::lib
