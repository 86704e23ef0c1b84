// Runs of the splat-transform tool: its five job operations (convert, info,
// stats, clean, merge) and its GPU probe, each through the generic
// child-process runner with standard output parsed, the marker
// "SPLAT_TRANSFORM:" and no error template. The tool's line handler (passed
// in by the splat-transform driver) fills shared slots during the run; the
// run then turns the slots and the runner's outcome into the operation's
// result or its failure. A failed run sends no error event of its own.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/process.h"
#include "src/common/app_handle.h"
#include "src/common/frontend_error_message.h"
#include "src/process/subprocess_runner.h"

namespace corvane::splat_transform {

inline constexpr std::string_view kRunnerLogTarget =
    "corvane_lib::splat_transform::splat_transform_runner";
inline constexpr std::string_view kProgressEvent = "splat_transform_progress";
inline constexpr std::string_view kMarker = "SPLAT_TRANSFORM:";

// A value shared by the run's line handler and the calling operation: the
// latest write wins.
template <typename T>
class SharedSlot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

// The failure of one splat-transform operation.
struct SplatTransformError {
  enum class Kind {
    kSidecarNotFound,
    kPreparation,
    kInvalidJob,
    kNoGpu,
    kGpuFailure,
    kInputUnreadable,
    kToolFailure,
    kNoResult,
    kCancelled,
    kRunner,
  };
  Kind kind = Kind::kToolFailure;
  std::string detail;
  // kRunner: the runner's failure, shown with its own text.
  std::optional<process::SubprocessError> runner;

  // The display text: the commands' answer and log text.
  std::string text() const;
  // The fatal record the file-writing commands send (under the context
  // "Splat Conversion"): a code per kind; only a GPU failure carries a
  // parameter ("detail", the tool's message).
  common::FrontendErrorMessage into_frontend_error(common::ErrorContext context) const;
};

// What a job operation's line handler works on.
struct SidecarRunState {
  std::string operation;
  std::shared_ptr<SharedSlot<nlohmann::json>> result;
  std::shared_ptr<SharedSlot<SplatTransformError>> error;
  std::shared_ptr<SharedSlot<std::string>> last_error;
};

using SidecarLineHandler =
    std::function<process::LineAnswer(SidecarRunState& state, std::string_view text)>;
using ProbeLineHandler =
    std::function<process::LineAnswer(SharedSlot<nlohmann::json>& result, std::string_view text)>;

// The runner settings of a run tagged "splat_transform:<operation>" (the
// probe's operation is "gpu-probe").
process::SubprocessRunner splat_transform_runner(common::AppHandleRef app,
                                                 std::string_view operation);

// Runs `program <operation> <job file>` and answers the payload of the
// tool's last "result" event. Failures, in this order: the tool's last
// "error" event; no result after a clean exit; a cancel; the tool's last
// error-level log message after a failed run; the runner's failure.
std::expected<nlohmann::json, SplatTransformError> run_sidecar_job(
    common::AppHandleRef app, const std::string& program, const std::string& operation,
    const std::string& job_file, const SidecarLineHandler& handler);

// Runs `program gpu-probe` and answers the payload of its "result" event.
std::expected<nlohmann::json, SplatTransformError> run_gpu_probe(common::AppHandleRef app,
                                                                 const std::string& program,
                                                                 const ProbeLineHandler& handler);

}  // namespace corvane::splat_transform
