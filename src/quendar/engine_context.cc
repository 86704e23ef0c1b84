/*
 * Runs engine commands in two ways and turns their failures into a StepError. A short command is
 * spawned, waited for and answered with its captured standard output, while a long step goes
 * through a SubprocessRunner and takes its log lines from the step table. The other helpers
 * measure time, choose the target frame, adapt line handlers and send JSON events; a failed send
 * is logged and not returned to the caller.
 */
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

// The message is written as a JSON string, so a quote inside it is escaped and cannot be taken for
// the closing one.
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
  // With no input attached, an engine that reads standard input gets end of file instead of
  // waiting.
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
  // Waiting consumes the child, so it must not be used after this line.
  auto output = std::move(*child).wait_with_output();
  if (!output) return std::unexpected(StepError::Io(output.error()));
  if (!output->status.success()) {
    // The template is known only at run time, hence fmt::runtime; a malformed one throws instead
    // of failing to compile. The engine's text goes in as an argument, so braces in it are not
    // read as placeholders.
    return std::unexpected(StepError::Process(fmt::format(
        fmt::runtime(failure_template), common::ToValidUtf8Lossy(output->stderr_bytes))));
  }
  return common::ToValidUtf8Lossy(output->stdout_bytes);
}

std::expected<void, StepError> run_engine_step(common::AppHandleRef app, EngineStep step,
                                               ::platform::process::Command command,
                                               process::LineHandler handler,
                                               std::string_view target,
                                               std::string_view matcher_command,
                                               const MeshPassContext* pass) {
  const process::SubprocessRunner runner =
      engine_step_runner(std::move(app), step, matcher_command, pass);
  if (auto ran = runner.run(std::move(command), std::move(handler)); !ran) {
    // The text is both logged and returned as the error, so a caller that logs the error again
    // repeats the line.
    const std::string text = step_failure_line(step, ran.error().text(), matcher_command, pass);
    log::Error(target, "{}", text);
    return std::unexpected(StepError::Process(text));
  }
  // A step without a success line of its own leaves it to its caller.
  if (const std::string line = step_success_line(step, matcher_command, pass); !line.empty()) {
    log::Info(target, "{}", line);
  }
  return {};
}

double elapsed_seconds(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The cast truncates to whole seconds and the rest is counted in nanoseconds: 2.5 s gives 2 and
  // 500000000, which add up to 2.5.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Only kAuto looks at the chunk; an explicit request is returned unchanged even when it disagrees
// with chunk_georeferenced.
common::CommandTargetAspect resolve_target_aspect(common::CommandTargetAspect requested,
                                                  bool chunk_georeferenced,
                                                  std::string_view target) {
  common::CommandTargetAspect resolved = requested;
  if (requested == common::CommandTargetAspect::kAuto) {
    if (chunk_georeferenced) {
      resolved = common::CommandTargetAspect::kGeoreferenced;
      log::Debug(target, "Auto resolved to Georeferenced (chunk is georeferenced)");
    } else {
      resolved = common::CommandTargetAspect::kNonGeoreferenced;
      log::Debug(target, "Auto resolved to NonGeoreferenced (chunk is not georeferenced)");
    }
  }
  log::Debug(target, "Target aspect (resolved): {}", log_name(common::enum_name(resolved)));
  return resolved;
}

// An empty optional becomes NotRecognised, so a handler wrapped here has no way to answer that it
// knew a line but has no update for it.
process::LineHandler update_handler(
    std::function<std::optional<process::Update>(std::string_view)> handle) {
  return [handle = std::move(handle)](std::string_view text) {
    std::optional<process::Update> update = handle(text);
    if (!update) return process::LineAnswer::NotRecognised();
    return process::LineAnswer::MakeUpdate(std::move(*update));
  };
}

std::string log_name(std::string_view name) {
  std::string text(name);
  // Only ASCII a to z is raised, whatever the locale: 'n' is 110 and 110 - 32 is 78, 'N'. The
  // empty check must come before text[0] is read.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

void emit_json_event(common::AppHandle& app, std::string_view event, const std::string& payload,
                     std::string_view target) {
  if (auto sent = app.Emit(event, payload); !sent) {
    log::Warn(target, "Failed to emit {}: {}", event, sent.error());
  }
}

void emit_chunk_event(common::AppHandle& app, std::string_view event,
                      const common::ProjectChunk& chunk, bool as_array, std::string_view target) {
  auto text = chunk.to_json();
  if (!text) {
    log::Error(target, "Failed to serialize the chunk for {}: {}", event, text.error());
    return;
  }
  // The brackets are added to finished JSON text, so the payload stays valid JSON: "{...}" becomes
  // "[{...}]".
  emit_json_event(app, event, as_array ? "[" + *text + "]" : *text, target);
}

}  // namespace corvane::quendar
