#include "src/quendar/engine_context.h"

#include <fmt/format.h>

#include "src/common/json_text.h"

namespace corvane::quendar {

StepError StepError::Io(const process::IoError& error) {
  return StepError{Kind::kIo, error.message};
}

StepError StepError::Process(std::string message) {
  return StepError{Kind::kProcess, std::move(message)};
}

std::string StepError::debug_text() const {
  std::string quoted;
  common::AppendJsonString(quoted, message);
  switch (kind) {
    case Kind::kIo:
      return fmt::format("IoError({})", quoted);
    case Kind::kSerialization:
      return fmt::format("SerializationError({})", quoted);
    case Kind::kProcess:
      break;
  }
  return fmt::format("ProcessError({})", quoted);
}

::platform::process::Command engine_command(const std::filesystem::path& engine,
                                            std::vector<std::string> args) {
  ::platform::process::Command command;
  command.program = engine.string();
  command.args = std::move(args);
  command.stdin_mode = ::platform::process::Stdio::kNull;
  command.stdout_mode = ::platform::process::Stdio::kPipe;
  command.stderr_mode = ::platform::process::Stdio::kPipe;
  return command;
}

std::expected<std::string, StepError> run_engine_captured(const std::filesystem::path& engine,
                                                          std::vector<std::string> args,
                                                          std::string_view failure_template) {
  ::platform::process::Command command = engine_command(engine, std::move(args));
  auto child = process::spawn_managed(command);
  if (!child) return std::unexpected(StepError::Io(child.error()));
  auto output = std::move(*child).wait_with_output();
  if (!output) return std::unexpected(StepError::Io(output.error()));
  if (!output->status.success()) {
    return std::unexpected(StepError::Process(fmt::format(
        fmt::runtime(failure_template), common::ToValidUtf8Lossy(output->stderr_bytes))));
  }
  return common::ToValidUtf8Lossy(output->stdout_bytes);
}

}  // namespace corvane::quendar
