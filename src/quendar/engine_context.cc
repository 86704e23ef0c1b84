#include "src/quendar/engine_context.h"

#include <fmt/format.h>

#include "src/common/json_text.h"
#include "src/common/log.h"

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

std::expected<void, StepError> run_engine_step(common::AppHandleRef app, EngineStep step,
                                               ::platform::process::Command command,
                                               process::LineHandler handler,
                                               std::string_view target,
                                               std::string_view matcher_command) {
  const process::SubprocessRunner runner = engine_step_runner(std::move(app), step, matcher_command);
  if (auto ran = runner.run(std::move(command), std::move(handler)); !ran) {
    const std::string text = step_failure_line(step, ran.error().text(), matcher_command);
    log::Error(target, "{}", text);
    return std::unexpected(StepError::Process(text));
  }
  log::Info(target, "{}", step_success_line(step, matcher_command));
  return {};
}

}  // namespace corvane::quendar
