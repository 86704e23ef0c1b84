/*
 * Runs the splat-transform tool as a child process and turns what it reported into a JSON payload
 * or one SplatTransformError. The line handler fills shared slots while the process runs; once the
 * run has returned, the slots and the runner's outcome are examined in a fixed order of
 * precedence. The probe follows the same path with a result slot alone. SplatTransformError then
 * offers two views of a failure: a display text, and a coded message for the front end.
 */
#include "src/splat_transform/splat_transform_runner.h"

#include <fmt/format.h>

#include "src/common/log.h"

namespace corvane::splat_transform {
namespace {

namespace pp = ::platform::process;

// Both output streams are piped, so the runner can read them, although it parses marked lines on
// standard output only.
pp::Command ToolCommand(const std::string& program, std::vector<std::string> args) {
  pp::Command command;
  command.program = program;
  command.args = std::move(args);
  command.stdout_mode = pp::Stdio::kPipe;
  command.stderr_mode = pp::Stdio::kPipe;
  return command;
}

// Tells a cancel apart from the runner's other failures, so that it gets a kind of its own instead
// of kRunner.
bool WasCancelled(const std::expected<void, process::SubprocessError>& outcome) {
  return !outcome && outcome.error().kind == process::SubprocessError::Kind::kCancelled;
}

// Keeps the whole runner error and leaves detail empty, because text() takes the wording for
// kRunner from the stored error.
SplatTransformError RunnerFailure(process::SubprocessError error) {
  SplatTransformError failure;
  failure.kind = SplatTransformError::Kind::kRunner;
  failure.runner = std::move(error);
  return failure;
}

}  // namespace

std::string SplatTransformError::text() const {
  switch (kind) {
    case Kind::kSidecarNotFound:
      return fmt::format("splat-transform sidecar not found: {}", detail);
    case Kind::kPreparation:
      return fmt::format("failed to prepare the job: {}", detail);
    case Kind::kInvalidJob:
      return fmt::format("invalid job: {}", detail);
    case Kind::kNoGpu:
      return fmt::format("GPU unavailable: {}", detail);
    case Kind::kGpuFailure:
      return fmt::format("GPU failure: {}", detail);
    case Kind::kInputUnreadable:
      return fmt::format("input could not be read: {}", detail);
    case Kind::kToolFailure:
      return fmt::format("splat-transform failed: {}", detail);
    case Kind::kNoResult:
      return "splat-transform exited without reporting a result";
    case Kind::kCancelled:
      return std::string(process::kCancelledMessage);
    case Kind::kRunner:
      // A kRunner error built without a runner value gives an empty text.
      return runner ? runner->text() : std::string();
  }
  // Reached only if kind holds a value outside the enumerators, as every one of them returns
  // above.
  return detail;
}

common::FrontendErrorMessage SplatTransformError::into_frontend_error(
    common::ErrorContext context) const {
  // Shared by the kinds whose message is fixed. The detail is not put into these messages; it
  // shows up in text().
  const auto fatal = [&](std::string_view code, std::string_view message) {
    return common::FrontendErrorMessage::FromText(context, true, false, code, message);
  };
  switch (kind) {
    case Kind::kSidecarNotFound:
      return fatal("11STE",
                   "Failed to locate the splat conversion tool. The application may be corrupted "
                   "or incompletely installed.");
    case Kind::kInvalidJob:
      return fatal("15STE",
                   "The splat operation was rejected as invalid. Please check the logs for "
                   "details.");
    case Kind::kNoGpu:
      return fatal("21STE",
                   "This operation needs a GPU and none is available on this machine. Cleaning "
                   "steps that remove floaters or isolate a cluster, and voxel export, all "
                   "require one.");
    case Kind::kGpuFailure:
      // The one message that includes the detail, both inside the sentence and as a parameter.
      return common::FrontendErrorMessage::New(
                 context, true, false, "25STE",
                 fmt::format("The GPU failed while processing the splat, so the operation was "
                             "stopped rather than write a corrupted result. Details: {}",
                             detail))
          .with_param("detail", detail);
    case Kind::kInputUnreadable:
      return fatal("27STE",
                   "The Gaussian splat file could not be read. It may be incomplete or "
                   "corrupted.");
    // These kinds share the general code below. They are listed instead of using a default, so a
    // compiler that checks switches can point out a newly added kind.
    case Kind::kPreparation:
    case Kind::kToolFailure:
    case Kind::kNoResult:
    case Kind::kCancelled:
    case Kind::kRunner:
      break;
  }
  return fatal("29STE", "The splat operation failed. Please check the logs for details.");
}

process::SubprocessRunner splat_transform_runner(common::AppHandleRef app,
                                                 std::string_view operation) {
  process::SubprocessRunner runner;
  runner.event_name = std::string(kProgressEvent);
  runner.log_tag = fmt::format("splat_transform:{}", operation);
  runner.line_marker = std::string(kMarker);
  runner.parsed_stream = process::ParsedStream::kStdout;
  runner.app = std::move(app);
  return runner;
}

// Precedence matters here: a reported error beats everything, even exit code 0 or an earlier
// result. A result counts only after a clean exit, and a logged error only after a failed one.
std::expected<nlohmann::json, SplatTransformError> run_sidecar_job(
    common::AppHandleRef app, const std::string& program, const std::string& operation,
    const std::string& job_file, const SidecarLineHandler& handler) {
  auto result = std::make_shared<SharedSlot<nlohmann::json>>();
  auto error = std::make_shared<SharedSlot<SplatTransformError>>();
  // Kept apart from the error slot because a logged error alone does not fail the run: if the tool
  // still exits cleanly with a result, the result is returned.
  auto last_error = std::make_shared<SharedSlot<std::string>>();
  std::expected<void, process::SubprocessError> outcome;
  {
    // The state lives as long as the run; the slots outlive it through the
    // references kept here.
    auto state =
        std::make_shared<SidecarRunState>(SidecarRunState{operation, result, error, last_error});
    // The lambda shares ownership of the state but holds the handler by reference, so the handler
    // must stay alive until the run is over.
    outcome = splat_transform_runner(std::move(app), operation)
                  .run(ToolCommand(program, {operation, job_file}),
                       [state, &handler](std::string_view text) { return handler(*state, text); });
  }
  // Checked before the outcome, so a tool that reports "device lost" and then exits with 0 still
  // counts as failed.
  if (std::optional<SplatTransformError> reported = error->take()) {
    return std::unexpected(std::move(*reported));
  }
  if (outcome) {
    if (std::optional<nlohmann::json> payload = result->take()) return std::move(*payload);
    return std::unexpected(SplatTransformError{SplatTransformError::Kind::kNoResult, "", {}});
  }
  // Comes before the logged error, so that a cancelled run is reported as cancelled even if the
  // tool logged an error earlier.
  if (WasCancelled(outcome)) {
    return std::unexpected(SplatTransformError{SplatTransformError::Kind::kCancelled, "", {}});
  }
  // The tool's own last error says more than an exit status: "bad header" followed by exit 1
  // becomes "splat-transform failed: bad header".
  if (std::optional<std::string> logged = last_error->take()) {
    log::Error(kRunnerLogTarget,
               "[splat_transform:{}] Exited without reporting an error; using "
               "its last logged "
               "error as the cause",
               operation);
    return std::unexpected(
        SplatTransformError{SplatTransformError::Kind::kToolFailure, std::move(*logged), {}});
  }
  return std::unexpected(RunnerFailure(outcome.error()));
}

// Passes no job file and keeps no error slots, so a failure can only be a missing result, a cancel
// or the runner's own error.
std::expected<nlohmann::json, SplatTransformError> run_gpu_probe(common::AppHandleRef app,
                                                                 const std::string& program,
                                                                 const ProbeLineHandler& handler) {
  auto result = std::make_shared<SharedSlot<nlohmann::json>>();
  std::expected<void, process::SubprocessError> outcome;
  {
    auto slot = result;
    outcome = splat_transform_runner(std::move(app), "gpu-probe")
                  .run(ToolCommand(program, {"gpu-probe"}),
                       [slot, &handler](std::string_view text) { return handler(*slot, text); });
  }
  // A payload stored before a failed exit is ignored, as for the jobs.
  if (outcome) {
    if (std::optional<nlohmann::json> payload = result->take()) return std::move(*payload);
    return std::unexpected(SplatTransformError{SplatTransformError::Kind::kNoResult, "", {}});
  }
  if (WasCancelled(outcome)) {
    return std::unexpected(SplatTransformError{SplatTransformError::Kind::kCancelled, "", {}});
  }
  return std::unexpected(RunnerFailure(outcome.error()));
}

}  // namespace corvane::splat_transform
