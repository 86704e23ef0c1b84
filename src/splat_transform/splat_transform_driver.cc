/*
 * Runs the splat-transform tool and turns its output into operation results. An operation checks
 * its inputs, creates the output folder if it writes one, and calls RunJob, which finds the tool,
 * writes the job file, starts the run and decodes the result payload. During the run
 * handle_output_line receives the event lines, answers with progress updates and stores results
 * and errors in the shared slots of the run state. The GPU probe takes a shorter path with its own
 * line handler and no job file from this code.
 */
#include "src/splat_transform/splat_transform_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "src/common/log.h"
#include "src/common/uuid.h"

namespace corvane::splat_transform {
namespace {

namespace fs = std::filesystem;
using Kind = SplatTransformError::Kind;

SplatTransformError Failure(Kind kind, std::string detail) {
  return SplatTransformError{kind, std::move(detail), {}};
}

// The job file of one run, removed when the run ends.
class JobFile {
 public:
  // The UUID keeps simultaneous runs of one operation from sharing a file. Only the path is made
  // here; the file appears once RunJob opens it.
  explicit JobFile(std::string_view operation)
      : path_(fs::temp_directory_path() / fmt::format("corvane-splat-{}-{}.json", operation,
                                                       common::Uuid::NewV4().ToString())) {}
  // Not copyable, since a copy's destructor would delete the file while the other object still
  // needs it.
  JobFile(const JobFile&) = delete;
  JobFile& operator=(const JobFile&) = delete;
  ~JobFile() {
    std::error_code error;
    // remove() returns false without an error when the file never existed, for example after a
    // failed open, so only real failures are logged. The error_code overload keeps the destructor
    // from throwing.
    if (!fs::remove(path_, error) && error) {
      log::Debug(kRunnerLogTarget, "Could not remove temporary job file {}: {}", path_.string(),
                 error.message());
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

SplatTransformError ErrorFromCode(const ErrorEvent& error) {
  // The match is exact, and an unknown code falls back to kToolFailure. The tool's message is kept
  // either way: code "odd" with message "x" reads "splat-transform failed: x".
  const std::string& code = error.code;
  const Kind kind = code == "gpuFailed"         ? Kind::kGpuFailure
                    : code == "badRequest"      ? Kind::kInvalidJob
                    : code == "gpuUnavailable"  ? Kind::kNoGpu
                    : code == "inputUnreadable" ? Kind::kInputUnreadable
                                                : Kind::kToolFailure;
  return Failure(kind, error.message);
}

process::LineAnswer ProgressUpdate(const std::string& verb, const std::string& name,
                                   std::optional<double> fraction) {
  // The leading {} initialises the record's base class, as in the job records below. An empty
  // fraction is written as null, which stands for progress of unknown extent.
  const SplatTransformProgress progress{{}, verb, name, fraction};
  process::Update update;
  (void)progress.write_json(update.payload);
  update.debug_text = fmt::format("{} {}", verb, name);
  return process::LineAnswer::MakeUpdate(std::move(update));
}

process::LineAnswer ParseFailure(const std::string& error, std::string_view text) {
  return process::LineAnswer::ParseError(fmt::format("{}: {}", error, text));
}

// Runs one job of `operation` and reads its result as R.
template <typename R>
std::expected<R, SplatTransformError> RunJob(const common::AppHandleRef& app,
                                             std::string_view operation, const auto& job) {
  // The tool is looked up first, so a missing one is reported before anything is written to disk.
  auto tool = find_sidecar(app);
  if (!tool) return std::unexpected(std::move(tool.error()));
  auto text = job.to_json();
  if (!text) {
    return std::unexpected(
        Failure(Kind::kPreparation, fmt::format("cannot serialize the job: {}", text.error())));
  }
  // Has to live until run_sidecar_job returns, because the tool is given this path. Its destructor
  // then removes the file on success and on each early return.
  const JobFile file(operation);
  {
    std::ofstream out(file.path(), std::ios::binary | std::ios::trunc);
    out << *text;
    // Closed before the check because buffered data may only reach the disk here, so a full disk
    // can show up this late. It also makes the job complete before the tool starts.
    out.close();
    if (!out) {
      const std::error_code error(errno, std::generic_category());
      return std::unexpected(Failure(
          Kind::kPreparation, fmt::format("cannot write {}: {}", file.path().string(),
                                          error.message())));
    }
  }
  log::Info(kRunnerLogTarget, "[splat_transform] Running '{}' via {}", operation, *tool);
  auto payload = run_sidecar_job(app, *tool, std::string(operation), file.path().string(),
                                 &handle_output_line);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Statistics have no fixed shape, so a JSON result is handed on as it came; other types go
  // through their record rules.
  if constexpr (std::is_same_v<R, nlohmann::json>) {
    return std::move(*payload);
  } else {
    // A payload that does not fit the record counts as a tool failure, even though the run itself
    // succeeded.
    auto result = R::from_json_value(*payload);
    if (!result) {
      return std::unexpected(
          Failure(Kind::kToolFailure,
                  fmt::format("could not read the sidecar's result payload: {}", result.error())));
    }
    return std::move(*result);
  }
}

// An input the file system reports metadata for, else kInputUnreadable.
std::expected<void, SplatTransformError> CheckInput(const std::string& input) {
  std::error_code error;
  // Tests existence only, so a folder passes too. Whether the content can be read is for the tool
  // to find out; it answers with "inputUnreadable", which maps to the same kind.
  const fs::file_status status = fs::status(input, error);
  if (error || !fs::exists(status)) {
    return std::unexpected(
        Failure(Kind::kInputUnreadable, fmt::format("{} does not exist", input)));
  }
  return {};
}

std::expected<void, SplatTransformError> PrepareOutputFolder(const std::string& output) {
  const fs::path parent = fs::path(output).parent_path();
  // A bare name such as "s.ply" has no parent and goes to the current folder, so there is nothing
  // to create.
  if (parent.empty()) return {};
  std::error_code error;
  // Creates missing levels and accepts existing ones. The folder formats depend on this:
  // "/out/s_sog/meta.json" needs "/out/s_sog".
  fs::create_directories(parent, error);
  if (error) {
    return std::unexpected(Failure(
        Kind::kPreparation, fmt::format("cannot create {}: {}", parent.string(), error.message())));
  }
  return {};
}

class ToolOperations final : public SplatOperations {
 public:
  SplatOutcome<bool> probe_gpu(const common::AppHandleRef& app) override {
    // The qualifier is needed: a plain probe_gpu would find this member and call itself without
    // end.
    return splat_transform::probe_gpu(app);
  }

  SplatOutcome<SplatFileInfo> info(const common::AppHandleRef& app,
                                   const std::string& input) override {
    if (auto checked = CheckInput(input); !checked) return std::unexpected(checked.error());
    return RunJob<SplatFileInfo>(app, "info", InputJob{{}, input});
  }

  SplatOutcome<nlohmann::json> stats(const common::AppHandleRef& app,
                                     const std::string& input) override {
    if (auto checked = CheckInput(input); !checked) return std::unexpected(checked.error());
    return RunJob<nlohmann::json>(app, "stats", InputJob{{}, input});
  }

  SplatOutcome<MergeResult> merge(const common::AppHandleRef& app,
                                  const std::vector<std::string>& inputs,
                                  const std::string& output) override {
    if (inputs.empty()) {
      return std::unexpected(Failure(Kind::kInvalidJob, "merge needs at least one input"));
    }
    // All inputs are checked before the output folder is made, so a missing input leaves no new
    // folder behind.
    for (const std::string& input : inputs) {
      if (auto checked = CheckInput(input); !checked) return std::unexpected(checked.error());
    }
    if (auto ready = PrepareOutputFolder(output); !ready) return std::unexpected(ready.error());
    auto result = RunJob<MergeResult>(app, "merge", MergeJob{{}, inputs, output});
    if (result) {
      log::Info(kOperationsLogTarget, "[splat_transform] Merged {} splat(s) -> {} ({} gaussians)",
                inputs.size(), output, result->output_gaussians);
    }
    return result;
  }

  // The format goes unused: the job carries only the output path, so that path has to be the one
  // output_name gives for the wanted format.
  SplatOutcome<ConvertResult> convert(const common::AppHandleRef& app, const std::string& input,
                                      const std::string& output, common::SplatOutputFormat,
                                      const common::OutputOptions& options) override {
    if (auto checked = CheckInput(input); !checked) return std::unexpected(checked.error());
    if (auto ready = PrepareOutputFolder(output); !ready) return std::unexpected(ready.error());
    auto result =
        RunJob<ConvertResult>(app, "convert", ConvertJob{{}, input, output, options, GpuMode::kAuto});
    if (result) {
      log::Info(kOperationsLogTarget, "[splat_transform] Converted {} -> {} ({}, {} gaussians)",
                input, output, result->format, result->gaussians);
    }
    return result;
  }

  SplatOutcome<CleanResult> clean(const common::AppHandleRef& app, const std::string& input,
                                  const std::string& output,
                                  const std::vector<common::CleanAction>& actions) override {
    if (auto checked = CheckInput(input); !checked) return std::unexpected(checked.error());
    if (auto ready = PrepareOutputFolder(output); !ready) return std::unexpected(ready.error());
    auto result = RunJob<CleanResult>(
        app, "clean", CleanJob{{}, input, output, actions, clean_gpu_mode(actions)});
    if (result) {
      // Guards the division for an empty input. The share is negative when the count grew: -250 of
      // 1000 is logged as -25.0%.
      const double percent = result->input_gaussians == 0
                                 ? 0.0
                                 : static_cast<double>(result->removed_gaussians) /
                                       static_cast<double>(result->input_gaussians) * 100.0;
      log::Info(kOperationsLogTarget,
                "[splat_transform] Cleaned {} -> {}: {} of {} gaussians removed ({:.1f}%)", input,
                output, result->removed_gaussians, result->input_gaussians, percent);
    }
    return result;
  }
};

}  // namespace

fs::path sidecar_relative_path() {
  return fs::path("binaries") / "splat-transform-linux-x86_64" / "splat-transform";
}

std::expected<std::string, SplatTransformError> find_sidecar(const common::AppHandleRef& app) {
  const fs::path relative = sidecar_relative_path();
  // A null handle becomes an ordinary "no application" error and takes the same failure path as a
  // folder that cannot be resolved.
  auto resolved = app ? app->Resolve(relative, common::BaseFolder::kResource)
                      : std::expected<fs::path, std::string>(std::unexpect, "no application");
  if (!resolved) {
    return std::unexpected(Failure(
        Kind::kSidecarNotFound, fmt::format("failed to resolve {} in the resource directory: {}",
                                            relative.string(), resolved.error())));
  }
  std::error_code error;
  // With an error_code, exists() returns false on a failed query instead of throwing, so that case
  // ends here too.
  if (!fs::exists(*resolved, error)) {
    return std::unexpected(
        Failure(Kind::kSidecarNotFound,
                fmt::format("{} does not exist — the installation may be incomplete",
                            resolved->string())));
  }
  return resolved->string();
}

// Called for one event payload at a time. A line that does not parse is answered with a parse
// error and leaves the slots untouched, so the run can still succeed on later lines.
process::LineAnswer handle_output_line(SidecarRunState& state, std::string_view text) {
  auto parsed = SidecarEvent::from_json_text(text);
  if (!parsed) return ParseFailure(parsed.error(), text);
  const std::string& operation = state.operation;
  if (const auto* stage = std::get_if<StageEvent>(&parsed->event)) {
    // Other states, such as "end", are accepted silently; only a start is shown, without a
    // fraction.
    if (stage->state != "start") return process::LineAnswer::Recognised();
    return ProgressUpdate(operation, stage->name, std::nullopt);
  }
  if (const auto* progress = std::get_if<ProgressEvent>(&parsed->event)) {
    // A total of zero or less leaves the fraction empty and avoids the division. Otherwise it is
    // held within 0 to 1: 5 of 10 gives 0.5, 7 of 2 gives 1.0 and -1 of 2 gives 0.0.
    std::optional<double> fraction;
    if (progress->total > 0) fraction = std::clamp(progress->current / progress->total, 0.0, 1.0);
    return ProgressUpdate(operation, progress->name, fraction);
  }
  if (const auto* entry = std::get_if<LogEvent>(&parsed->event)) {
    // Level names are case-sensitive, and an unknown one is logged as info, "WARN" included.
    const log::Level level = entry->level == "warn"    ? log::Level::kWarn
                             : entry->level == "error" ? log::Level::kError
                             : entry->level == "debug" ? log::Level::kDebug
                                                       : log::Level::kInfo;
    log::Log(kRunnerLogTarget, level, "[splat_transform:{}] {}", operation, entry->text);
    // Remembered in case the tool exits with a failure but sends no error event; the text then
    // becomes the failure's detail.
    if (level == log::Level::kError) state.last_error->set(entry->text);
    return process::LineAnswer::Recognised();
  }
  if (auto* result = std::get_if<ResultEvent>(&parsed->event)) {
    // A later result replaces an earlier one. The data is moved out, which is why the parsed event
    // is not const here.
    state.result->set(std::move(result->data));
    return process::LineAnswer::Recognised();
  }
  // std::get throws if the event holds another type, so a new event type has to be handled above
  // this line.
  const auto& error = std::get<ErrorEvent>(parsed->event);
  log::Error(kRunnerLogTarget, "[splat_transform:{}] {} ({})", operation, error.message,
             error.code);
  state.error->set(ErrorFromCode(error));
  return process::LineAnswer::Recognised();
}

process::LineAnswer handle_probe_line(SharedSlot<nlohmann::json>& result, std::string_view text) {
  auto parsed = SidecarEvent::from_json_text(text);
  if (!parsed) return ParseFailure(parsed.error(), text);
  // Errors, logs and progress are accepted but dropped here; without a result event the slot stays
  // empty.
  if (auto* answer = std::get_if<ResultEvent>(&parsed->event)) result.set(std::move(answer->data));
  return process::LineAnswer::Recognised();
}

std::expected<bool, SplatTransformError> probe_gpu(const common::AppHandleRef& app) {
  auto tool = find_sidecar(app);
  if (!tool) return std::unexpected(std::move(tool.error()));
  auto payload = run_gpu_probe(app, *tool, &handle_probe_line);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // A missing GPU is a successful answer of false; only a payload that cannot be read becomes a
  // failure.
  auto probe = GpuProbe::from_json_value(*payload);
  if (!probe) {
    return std::unexpected(Failure(
        Kind::kToolFailure, fmt::format("could not read the GPU probe: {}", probe.error())));
  }
  log::Info(kRunnerLogTarget, "[splat_transform] GPU available: {} ({})", probe->gpu_available,
            probe->adapter.value_or("no adapter"));
  return probe->gpu_available;
}

GpuMode clean_gpu_mode(const std::vector<common::CleanAction>& actions) {
  // One matching action anywhere in the list is enough, and an empty list gives kOff.
  const bool needs_gpu = std::ranges::any_of(actions, [](const common::CleanAction& action) {
    return std::holds_alternative<common::FilterFloaters>(action.step) ||
           std::holds_alternative<common::FilterCluster>(action.step);
  });
  return needs_gpu ? GpuMode::kAuto : GpuMode::kOff;
}

SplatOperations& tool_operations() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program exits, so its
  // address can be installed without an owner. The class has no data members, so callers share no
  // state through it.
  static ToolOperations operations;
  return operations;
}

}  // namespace corvane::splat_transform
