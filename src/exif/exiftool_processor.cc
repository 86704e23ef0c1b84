#include "src/exif/exiftool_processor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "src/common/log.h"

namespace corvane::exif {
namespace {

std::error_code LastError() { return std::error_code(errno, std::system_category()); }

// Writes the stop request into the existing command file.
std::expected<void, ExifToolError> WriteStopRequest(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ExifToolError{"Failed to open command file for shutdown",
                                                   LastError()});
  for (std::string_view line : {std::string_view("-stay_open\n"), std::string_view("False\n")}) {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::error_code cause = LastError();
        close(fd);
        return std::unexpected(ExifToolError{"", cause});
      }
      done += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  return {};
}

std::string CauseText(std::error_code cause) { return process::IoError::FromSystem(cause).message; }

}  // namespace

ExifToolError::ExifToolError(std::string message, std::error_code cause)
    : message(std::move(message)), cause(cause), cause_text(CauseText(cause)) {}

ExifToolError::ExifToolError(std::string message, const process::IoError& cause)
    : message(std::move(message)), cause(cause.code), cause_text(cause.message) {}

std::string ExifToolError::text() const {
  if (message.empty()) return cause_text;
  return message + ": " + cause_text;
}

::platform::process::Command exiftool_command(std::string program,
                                              const std::filesystem::path& command_file) {
  ::platform::process::Command command;
  command.program = std::move(program);
  command.args = {"-stay_open", "True", "-@", command_file.string()};
  return command;
}

std::expected<ExifTool, ExifToolError> ExifTool::start(::platform::process::Command command,
                                                       std::filesystem::path command_file) {
  {
    std::ofstream create(command_file, std::ios::binary | std::ios::trunc);
    if (!create) {
      return std::unexpected(ExifToolError{"Failed to create command file", LastError()});
    }
  }
  command.stdin_mode = ::platform::process::Stdio::kNull;
  command.stdout_mode = ::platform::process::Stdio::kPipe;
  command.stderr_mode = ::platform::process::Stdio::kPipe;
  auto child = process::spawn_managed(command);
  if (!child) {
    std::error_code ignored;
    std::filesystem::remove(command_file, ignored);
    return std::unexpected(ExifToolError("Failed to start exiftool", child.error()));
  }
  return ExifTool(std::move(*child), std::move(command_file));
}

void ExifTool::force_stop() {
  if (!child_->exited()) process::terminate_group(child_->group());
  (void)child_->wait();  // marks the child exited; a failed wait is ignored
}

std::expected<void, ExifToolError> ExifTool::shutdown() && {
  ExifTool owned = std::move(*this);  // released on every path below
  if (auto written = WriteStopRequest(owned.command_file_); !written) {
    return std::unexpected(written.error());
  }
  const auto asked = std::chrono::steady_clock::now();
  for (;;) {
    auto state = owned.child_->try_wait();
    if (!state) {
      log::Warn(kExifToolTarget, "Error checking exiftool status: {}, force killing",
                state.error().message);
      owned.force_stop();
      break;
    }
    if (state->has_value()) {
      owned.child_->mark_exited();
      log::Debug(kExifToolTarget, "ExifTool exited gracefully");
      break;
    }
    if (std::chrono::steady_clock::now() - asked > kShutdownGrace) {
      log::Warn(kExifToolTarget, "ExifTool did not exit gracefully within timeout, force killing");
      owned.force_stop();
      break;
    }
    std::this_thread::sleep_for(kShutdownPoll);
  }
  if (unlink(owned.command_file_.c_str()) != 0) {
    log::Warn(kExifToolTarget, "Failed to remove command file {}: {}",
              owned.command_file_.string(), CauseText(LastError()));
  }
  return {};
}

void ExifTool::release() {
  if (!child_) return;  // moved from
  (void)WriteStopRequest(command_file_);
  force_stop();
  std::error_code ignored;
  std::filesystem::remove(command_file_, ignored);
  child_.reset();
}

ExifTool::~ExifTool() { release(); }

}  // namespace corvane::exif
