// The long-running ExifTool process that reads image and video metadata.
// ExifTool runs in stay-open mode (`exiftool -stay_open True -@ <file>`) and
// keeps reading arguments from its command file, which the owner rewrites
// for every batch.
//
// `ExifTool::shutdown` ends it after the last batch: it writes the stop
// request ("-stay_open", "False") into the command file, polls every 50 ms
// for ExifTool to exit on its own for a grace period of 2 seconds,
// terminates its process group if it does not, and removes the command
// file. Releasing an ExifTool object that was not shut down, or whose
// shutdown failed, does the same at once and without a grace period,
// ignoring every error.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/process/process.h"
#include "src/process/process_registry.h"

namespace corvane::exif {

inline constexpr std::string_view kExifToolTarget = "corvane_lib::exif::exiftool_processor";
inline constexpr std::chrono::milliseconds kShutdownGrace{2000};
inline constexpr std::chrono::milliseconds kShutdownPoll{50};

// A failure with the system error that caused it.
struct ExifToolError {
  std::string message;  // "Failed to open command file for shutdown"; empty: the cause alone
  std::error_code cause;
  std::string cause_text;  // "No such file or directory (os error 2)"

  ExifToolError(std::string message, std::error_code cause);
  ExifToolError(std::string message, const process::IoError& cause);

  // "<message>: <cause text>", or the cause text alone.
  std::string text() const;
};

// `program -stay_open True -@ <command_file>`.
::platform::process::Command exiftool_command(std::string program,
                                              const std::filesystem::path& command_file);

class ExifTool {
 public:
  // Creates `command_file` empty and starts `command` (normally
  // `exiftool_command`) as a managed child of the calling thread's job, with
  // standard output and standard error piped.
  static std::expected<ExifTool, ExifToolError> start(::platform::process::Command command,
                                                      std::filesystem::path command_file);

  ExifTool(ExifTool&& other) noexcept
      : child_(std::move(other.child_)), command_file_(std::move(other.command_file_)) {
    other.child_.reset();
  }
  ExifTool& operator=(ExifTool&&) = delete;
  ~ExifTool();

  process::ManagedChild& child() { return *child_; }
  const std::filesystem::path& command_file() const { return command_file_; }

  // Ends ExifTool (see the file comment); the object is used up either way.
  std::expected<void, ExifToolError> shutdown() &&;

 private:
  ExifTool(process::ManagedChild child, std::filesystem::path command_file)
      : child_(std::move(child)), command_file_(std::move(command_file)) {}
  // Terminates the group unless the child has exited, waits, marks it exited.
  void force_stop();
  void release();

  std::optional<process::ManagedChild> child_;
  std::filesystem::path command_file_;
};

}  // namespace corvane::exif
