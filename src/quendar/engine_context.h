// What every engine step of the sparse reconstruction shares: the context
// the command hands each step read-only, the error a step fails with, and
// the run of a short engine command whose output is captured whole.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/command_enums.h"
#include "src/common/project_chunk.h"
#include "src/process/process_registry.h"
#include "src/process/subprocess_runner.h"
#include "src/quendar/engine_step_runs.h"

namespace corvane::quendar {

// The engine, the chunk's images and camera configuration, its device type.
struct EngineContext {
  std::filesystem::path engine_path;
  std::string image_path;
  std::filesystem::path camera_config_path;
  common::DeviceType device_type = common::DeviceType::kRgbDrone;
};

// The failure of an engine step: an operating-system error, a JSON error
// or a message built from the engine's output.
struct StepError {
  enum class Kind { kIo, kSerialization, kProcess };
  Kind kind = Kind::kProcess;
  std::string message;

  static StepError Io(const process::IoError& error);
  static StepError Process(std::string message);

  // The message alone.
  const std::string& text() const { return message; }
  // The kind and the message: ProcessError("...").
  std::string debug_text() const;
};

// Runs the engine with `args` in the calling thread's current job, both
// streams captured, and waits for it. A start or wait failure (a cancelled
// job included) is the I/O error; a non-zero exit is `failure_template`
// with "{}" replaced by the engine's standard error. On success the
// captured standard output is answered.
std::expected<std::string, StepError> run_engine_captured(const std::filesystem::path& engine,
                                                          std::vector<std::string> args,
                                                          std::string_view failure_template);

// The engine command with `args`, standard output and error piped.
::platform::process::Command engine_command(const std::filesystem::path& engine,
                                            std::vector<std::string> args);


// Runs a long engine step (extraction, matching, mapping) through its
// runner with `handler`, logging under `target` the step's success line or,
// at error level, its failure line, which is then the error.
std::expected<void, StepError> run_engine_step(common::AppHandleRef app, EngineStep step,
                                               ::platform::process::Command command,
                                               process::LineHandler handler,
                                               std::string_view target,
                                               std::string_view matcher_command = {},
                                               const MeshPassContext* pass = nullptr);

// Seconds since `start` on the monotonic clock: whole seconds plus the
// nanoseconds divided by 1e9.
double elapsed_seconds(std::chrono::steady_clock::time_point start);

// The frame a dense or mesh product is made in: "auto" becomes
// georeferenced when the chunk is, else non-georeferenced, with the debug
// lines "Auto resolved to ..." and "Target aspect (resolved): ..." under
// `target`.
common::CommandTargetAspect resolve_target_aspect(common::CommandTargetAspect requested,
                                                  bool chunk_georeferenced,
                                                  std::string_view target);

// A runner handler over a handler that answers an update or nothing.
process::LineHandler update_handler(
    std::function<std::optional<process::Update>(std::string_view)> handle);

// A variant name as the log lines show it: the first letter raised
// ("nonGeoreferenced" gives "NonGeoreferenced").
std::string log_name(std::string_view name);

// Sends `payload` (JSON text) as `event`; a failed send is a warning under
// `target`.
void emit_json_event(common::AppHandle& app, std::string_view event, const std::string& payload,
                     std::string_view target);
// Sends the chunk's JSON form as `event` (wrapped in a one-element array
// with `as_array`); a chunk that cannot be written is an error under
// `target` and nothing is sent.
void emit_chunk_event(common::AppHandle& app, std::string_view event,
                      const common::ProjectChunk& chunk, bool as_array, std::string_view target);

}  // namespace corvane::quendar
