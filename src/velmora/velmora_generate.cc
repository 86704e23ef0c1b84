/*
 * Trains a Gaussian splat with an external program, cleans the result and converts it for viewing.
 * generate_splat reads the image count and takes one of two ways: run_single_splat, or
 * run_block_split_splat, whose worker threads claim blocks from a shared queue. Both reach
 * run_trainer, which starts the child process and watches it, while a reader thread parses the
 * child's output into a progress slot guarded by a mutex. Status code copies trackers out of that
 * slot to estimate the time left. Exports are recognised purely by file name, so the prefixes
 * given to the trainer and to the search functions must agree. A cleanup guard has to be marked
 * finished before a successful return.
 */
#include "src/velmora/velmora_generate.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/process/process_registry.h"
#include "src/process/subprocess_runner.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/velmora/velmora_blocks.h"
#include "src/velmora/velmora_dataset.h"
#include "src/velmora/velmora_profile.h"
#include "src/velmora/velmora_view.h"

namespace corvane::velmora {
namespace {

// Turns an absent value into JSON null, so the key stays in the message and a receiver can tell
// "unknown" from 0.
template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Writes the full set of keys whatever is known; a missing block, count or estimate becomes null.
nlohmann::ordered_json SplatGenerationStatus::ToJson() const {
  nlohmann::ordered_json json;
  json["phase"] = phase;
  json["stage"] = stage;
  json["totalIterations"] = total_iterations;
  // JSON has no NaN or infinity, so a time that is not finite is sent as null.
  json["elapsedSeconds"] =
      std::isfinite(elapsed_seconds) ? nlohmann::ordered_json(elapsed_seconds) : nullptr;
  if (block) {
    json["block"] = {{"index", block->index}, {"count", block->count}};
  } else {
    json["block"] = nullptr;
  }
  json["done"] = OrNull(done);
  json["total"] = OrNull(total);
  json["progress"] = OrNull(progress);
  json["remainingSeconds"] = OrNull(remaining_seconds);
  return json;
}

// Sends a status for steps without an iteration count, such as cleaning or converting. Fields not
// passed in keep the defaults of SplatGenerationStatus. A null handle makes the call a no-op, and
// a failed send is just logged, so reporting cannot end a run.
void emit_generation_status(const common::AppHandleRef& app, std::string_view stage,
                            std::optional<BlockRef> block, std::optional<std::uint64_t> done,
                            std::optional<std::uint64_t> total, double elapsed_seconds) {
  if (!app) return;
  SplatGenerationStatus status;
  status.stage = std::string(stage);
  status.block = block;
  status.done = done;
  status.total = total;
  status.elapsed_seconds = elapsed_seconds;
  auto sent = app->Emit(kGenerationStatusEvent, common::PrintJson(status.ToJson()));
  if (!sent) log::Warn(kGenerateTarget, "Failed to emit splat training status: {}", sent.error());
}

namespace {

namespace pp = ::platform::process;
namespace fs = std::filesystem;

// Together with the line limit below this bounds the kept error text to 40 x 1000 = 40,000 bytes,
// however much the trainer writes.
constexpr std::size_t kStderrKeptLines = 40;
// Bytes past this length are dropped until the next line break.
constexpr std::size_t kStderrLineBytes = 1000;
// Serves as both the length and the export interval of the preview, so its export falls on the
// last step.
constexpr std::uint32_t kPreviewIterations = 1000;

// Uses the steady clock, so a change of the system time cannot make a duration jump or turn
// negative.
double SecondsSince(SteadyTime start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns a view into the caller's text, which must outlive the result. The casts to unsigned char
// are needed because isspace is undefined for negative char values, which bytes above 127 can be.
std::string_view TrimAscii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Needs a non-null handle. A path that cannot be put into JSON and a failed send end in the same
// warning, so failure_text must hold one "{}" for the reason.
void SendProgress(const common::AppHandleRef& app, const SplatGenerationProgress& progress,
                  std::string_view failure_text) {
  std::expected<nlohmann::ordered_json, std::string> json = progress.ToJson();
  std::expected<void, std::string> sent =
      json ? app->Emit(kGenerationProgressEvent, common::PrintJson(*json))
           : std::unexpected(json.error());
  if (!sent) log::Warn(kGenerateTarget, fmt::runtime(failure_text), sent.error());
}

// Dereferences the handle without a test, unlike emit_generation_status, so callers check it
// first.
void SendStatus(const common::AppHandleRef& app, const SplatGenerationStatus& status) {
  auto sent = app->Emit(kGenerationStatusEvent, common::PrintJson(status.ToJson()));
  if (!sent) log::Warn(kGenerateTarget, "Failed to emit splat training status: {}", sent.error());
}

// What the full run's status ticks read.
struct StatusContext {
  // The reference members are not copies: what they refer to must outlive this object. run_trainer
  // meets that by keeping its own locals and arguments alive until the watch is over.
  const SplatRunSettings& settings;
  const fs::path& export_folder;
  CheckpointState& checkpoints;
  const TrainerOptions& options;
  const TrainerRunContext& context;
  // Levels times refine steps, or 0 without LOD; emit_status counts it as work still ahead while
  // training runs.
  std::uint64_t lod_iterations = 0;
  // Set when one block of a split run is trained, which also switches the live view off.
  std::optional<BlockRef> block;
  SteadyTime started;

  // The settings' handle when intermediate exports are shown.
  common::AppHandleRef LiveView() const {
    // Gives null unless the run is a single one with live view on and an app to talk to, so
    // callers need just one test.
    return settings.live_view && !block && settings.app ? settings.app : nullptr;
  }
};

// Does two things at a tick: looks for new checkpoints in live view, then sends progress. In
// training, the time left is the remaining training and LOD steps over the measured rate. With
// 10,000 of 30,000 steps done, no LOD and 20 steps per second, that is 20,000 / 20 = 1000 seconds,
// and the progress is one third.
void emit_status(StatusContext& status) {
  const common::AppHandleRef live_view = status.LiveView();
  if (live_view) {
    const SteadyTime now = std::chrono::steady_clock::now();
    // Listing the folder is limited to once in ten seconds although ticks come about once a
    // second. Before the first scan last_scan is empty, so the first tick scans at once.
    if (!status.checkpoints.last_scan ||
        std::chrono::duration_cast<std::chrono::seconds>(now - *status.checkpoints.last_scan)
                .count() >= 10) {
      status.checkpoints.last_scan = now;
      handle_checkpoint(status.export_folder, status.checkpoints, status.options.total_iterations,
                        status.settings.georeferenced, live_view);
    }
  }
  if (!status.settings.app) return;
  std::optional<ProgressTracker> training;
  std::optional<ProgressTracker> lod;
  {
    // Copies the trackers and lets go of the lock, so that the output reader does not wait while
    // the estimate is computed and sent.
    std::lock_guard lock(status.context.progress->mutex);
    training = status.context.progress->training;
    lod = status.context.progress->lod;
  }
  SplatGenerationStatus message;
  message.phase = "training";
  message.block = status.block;
  // The first LOD progress line switches the stage. Elapsed time then counts from that line, and
  // progress and remaining time are not filled in.
  if (lod) {
    message.stage = "lod";
    message.total_iterations = 0;
    message.elapsed_seconds = SecondsSince(lod->started);
  } else {
    message.stage = "training";
    message.total_iterations = std::min<std::uint64_t>(status.options.total_iterations, UINT32_MAX);
    message.elapsed_seconds = SecondsSince(status.started);
    // Before the first progress line, no step counts as done and the total comes from the options.
    const double v = training ? static_cast<double>(training->Latest()) : 0.0;
    const double u =
        training ? static_cast<double>(training->total) : status.options.total_iterations;
    const double h = static_cast<double>(status.lod_iterations);
    const std::optional<double> rate = training ? training->Rate() : std::nullopt;
    // Goes false once some work is left but no rate is measured yet. Both estimates are then
    // withheld, since a guess at this point would jump about.
    bool known = true;
    double remaining = 0;
    if (v < u) {
      if (rate) {
        remaining += (u - v) / *rate;
      } else {
        known = false;
      }
    }
    // No LOD step has been timed in this branch, so LOD work is assumed to run at the training
    // rate.
    if (h > 0) {
      if (rate) {
        remaining += h / *rate;
      } else {
        known = false;
      }
    }
    if (known) {
      message.remaining_seconds = remaining;
      // A run with no steps at all would divide by zero and is reported as 0.
      message.progress = u + h == 0 ? 0.0 : std::min(1.0, v / (u + h));
    }
  }
  SendStatus(status.settings.app, message);
}

// Starts the trainer and watches it until it exits or is stopped; at every
// status deadline (about once a second) `tick` runs.
struct WatchResult {
  // The trimmed, non-empty lines from the end of the trainer's error output, oldest first.
  std::vector<std::string> error_lines;
  int exit_code = 0;
};

// Runs the child with both outputs piped to reader threads and polls it for cancellation, an abort
// by another block and its exit. A non-zero exit code is still a result here, not an error; the
// callers judge it. A null abort flag and an empty tick are allowed.
std::expected<WatchResult, TrainerRunError> StartAndWatch(
    pp::Command& command, std::string_view label, const std::shared_ptr<TrainerProgressSlot>& slot,
    const std::shared_ptr<std::atomic<bool>>& abort, const std::function<void()>& tick) {
  log::Debug(kGenerateTarget, "{} command {}", label, command.DebugText());
  // Piped output has to be drained all the time: a full pipe would block the trainer in the middle
  // of a write. That is why both readers start before the watch loop.
  command.stdout_mode = pp::Stdio::kPipe;
  command.stderr_mode = pp::Stdio::kPipe;
  std::expected<process::ManagedChild, process::IoError> child = process::spawn_managed(command);
  if (!child) {
    // An interrupted start is passed on as a cancellation, so the user does not see it as an I/O
    // failure.
    if (child.error().interrupted()) {
      return std::unexpected(TrainerRunError::Cancelled());
    }
    return std::unexpected(TrainerRunError::Io(child.error().message));
  }
  std::optional<std::thread> out_thread;
  // Shared with the reader thread, because after an early stop that thread is detached and may
  // write its lines when this function has already returned.
  auto err_lines = std::make_shared<std::vector<std::string>>();
  std::optional<std::thread> err_thread;
  // The error-output reader first, then the output reader.
  if (child->child().stderr_pipe().valid()) {
    err_thread.emplace([err_lines, pipe = std::move(child->child().stderr_pipe())]() mutable {
      try {
        *err_lines = read_trainer_stderr(std::move(pipe));
      } catch (...) {
        // An exception leaving a thread function would end the whole process. The lines are just
        // diagnostics, so they are given up instead.
        err_lines->clear();
      }
    });
  }
  if (child->child().stdout_pipe().valid()) {
    // Takes its own share of the slot and owns the pipe, so nothing it uses depends on this
    // function's stack.
    out_thread.emplace([slot, pipe = std::move(child->child().stdout_pipe())]() mutable {
      try {
        read_trainer_stdout(slot, std::move(pipe));
      } catch (...) {
      }
    });
  }
  // Used by the early exits. Joining could hang as long as some process keeps the write end of a
  // pipe open, and destroying a joinable std::thread ends the program, so the readers are
  // detached.
  const auto stop = [&](TrainerRunError error) -> std::expected<WatchResult, TrainerRunError> {
    if (out_thread) out_thread->detach();
    if (err_thread) err_thread->detach();
    return std::unexpected(std::move(error));
  };
  // Starting at the present moment makes the first round of the loop tick at once.
  SteadyTime deadline = std::chrono::steady_clock::now();
  for (;;) {
    // A child may have no job, hence the null test before the flag is read.
    if (child->job() && child->job()->cancelled.load()) {
      log::Info(kGenerateTarget, "Trainer {} stopped: the operation was cancelled", child->pid());
      return stop(TrainerRunError::Cancelled());
    }
    if (abort && abort->load()) {
      log::Info(kGenerateTarget, "Stopping trainer {}: another block failed", child->pid());
      // The group is signalled only while the child is not marked as exited, since the system may
      // reuse the id of a process that has been reaped. The wait that follows reaps it, and only
      // then is it marked.
      if (!child->exited()) process::terminate_group(child->group());
      (void)child->wait();
      child->mark_exited();
      return stop(TrainerRunError::Cancelled());
    }
    // Does not block; an empty status means that the child is still running.
    std::expected<std::optional<pp::ExitStatus>, process::IoError> status = child->try_wait();
    if (!status) {
      if (status.error().interrupted()) return stop(TrainerRunError::Cancelled());
      return stop(TrainerRunError::Io(status.error().message));
    }
    if (status->has_value()) {
      child->mark_exited();
      // Joining lets both readers reach the end of their pipes. The error lines are then complete
      // with no thread still writing them, and the last progress lines have reached the slot.
      if (out_thread) out_thread->join();
      if (err_thread) err_thread->join();
      return WatchResult{std::move(*err_lines), (*status)->code};
    }
    // The tick runs on this thread, so a slow one delays the cancellation check. The next deadline
    // is set after it returns, which leaves at least a second between the end of one tick and the
    // start of the next.
    if (tick && std::chrono::steady_clock::now() >= deadline) {
      tick();
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    // Bounds how late a cancellation, an abort or the exit is noticed to about a tenth of a second
    // when no tick is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Builds the command line shared by the preview and the full run, which differ in options, prefix
// and folders.
pp::Command TrainerCommand(const SplatRunSettings& settings, const TrainerOptions& options,
                           std::string_view prefix, const fs::path& export_folder,
                           const fs::path& model_folder, std::optional<std::uint32_t> gpu) {
  pp::Command command;
  command.program = settings.trainer.string();
  trainer_arguments(command.args, options);
  command.args.push_back("--export-name");
  // The braces are passed on literally for the trainer to fill in. parse_iteration_suffix expects
  // the resulting names to be the prefix, a decimal step and ".ply", for example
  // "velmora_5000.ply".
  command.args.push_back(std::string(prefix) + "{iter}.ply");
  command.args.push_back("--export-path");
  command.args.push_back(export_folder.string());
  command.args.push_back("--model");
  command.args.push_back(model_folder.string());
  // Without a number the flag is left out and the choice of GPU stays with the trainer.
  if (gpu) {
    command.args.push_back("--gpu");
    command.args.push_back(std::to_string(*gpu));
  }
  command.args.push_back(settings.dataset.folder.string());
  return command;
}

// Lets two spellings of one file compare as equal. A path that cannot be resolved, for example
// because the file is gone, comes back unchanged.
fs::path CanonicalOrSame(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

// The entries of a folder as far as it can be listed; none when it cannot.
std::optional<std::vector<fs::path>> FolderEntries(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  // Gathers the paths before returning, so callers can delete entries without changing a folder
  // that is still being iterated.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    entries.push_back(it->path());
  }
  return entries;
}

// Removes the exports of `prefix` in `folder` but the one at `keep`.
void RemoveExports(const fs::path& folder, std::string_view prefix,
                   const std::optional<fs::path>& keep) {
  // `keep` must already be canonical, because it is compared with the resolved form of each
  // candidate; an unresolved path could fail to match and the file would be deleted. Without
  // `keep` every matching export goes.
  std::vector<fs::path> exports;
  for (const fs::path& path : FolderEntries(folder).value_or(std::vector<fs::path>{})) {
    const std::string name = path.filename().string();
    // LOD files survive this test: "velmora_30000_lod1.ply" leaves "30000_lod1", which is not a
    // number. train_block relies on that, since it collects its levels after run_trainer has
    // removed the older exports.
    if (!common::IsValidUtf8(name) || !parse_iteration_suffix(name, prefix)) continue;
    if (!keep || CanonicalOrSame(path) != *keep) exports.push_back(path);
  }
  for (const fs::path& path : exports) remove_superseded(path);
}

}  // namespace

// JSON strings must be valid UTF-8, so a path that is not is refused with an error, which
// SendProgress logs.
std::expected<nlohmann::ordered_json, std::string> SplatGenerationProgress::ToJson() const {
  const std::string path = file.string();
  if (!common::IsValidUtf8(path)) return std::unexpected("path contains invalid UTF-8 characters");
  nlohmann::ordered_json json;
  json["currentIteration"] = current_iteration;
  json["maxIteration"] = max_iteration;
  json["currentGaussianSplatPlyFile"] = path;
  json["georeferenceTraining"] = georeference_training;
  json["phase"] = phase;
  return json;
}

// Keeps a sliding window for Rate, with steps capped at the total. The oldest sample goes while
// the second oldest is at least 60 seconds old. With samples at 0, 30, 70 and 95 seconds the one
// at 0 is dropped, because 95 - 30 = 65; the one at 30 stays, because 95 - 70 = 25. At least two
// samples remain once two have been recorded.
void ProgressTracker::Record(SteadyTime now, std::uint64_t steps) {
  samples.emplace_back(now, std::min(steps, total));
  while (samples.size() >= 3 &&
         std::chrono::duration_cast<std::chrono::seconds>(now - samples[1].first).count() >= 60) {
    samples.pop_front();
  }
}

BlockWorker new_block_worker(fs::path folder) {
  BlockWorker worker;
  worker.folder = std::move(folder);
  return worker;
}

// Gives steps per second between the ends of the window: 100 steps at 0 seconds and 700 at 30 give
// 20. There is no value for fewer than two samples, for no advance, or for less than five seconds,
// since 4.9 is cut to 4 whole seconds. A returned rate is therefore above zero, and callers divide
// by it without a test.
std::optional<double> ProgressTracker::Rate() const {
  if (samples.size() < 2) return std::nullopt;
  const auto& [first_time, first] = samples.front();
  const auto& [last_time, last] = samples.back();
  const auto whole_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(last_time - first_time).count();
  if (last <= first || whole_seconds <= 4) return std::nullopt;
  return static_cast<double>(last - first) /
         std::chrono::duration<double>(last_time - first_time).count();
}

// The braces fill the members in the order kind, text, code, params, so the message goes before
// the code although the arguments come the other way round.
TrainerRunError TrainerRunError::Explained(
    std::string code, std::string message,
    std::vector<std::pair<std::string, common::ParamValue>> params) {
  return {Kind::kExplained, std::move(message), std::move(code), std::move(params)};
}

// Text for logs; the code appears only for an explained error.
std::string TrainerRunError::DebugText() const {
  switch (kind) {
    case Kind::kIoError:
      return "IoError(" + text + ")";
    case Kind::kProcessError:
      return "ProcessError(" + text + ")";
    case Kind::kExplained:
      return "Explained(" + code + ": " + text + ")";
    case Kind::kCancelled:
      return "Cancelled";
  }
  // Reached only when the kind holds a value outside the four cases.
  return text;
}

// Appends to `args` and leaves what is there, so TrainerCommand can add the export, model and data
// set arguments afterwards.
void trainer_arguments(std::vector<std::string>& args, const TrainerOptions& options) {
  const auto add = [&args](std::string_view name, std::string value) {
    args.emplace_back(name);
    args.push_back(std::move(value));
  };
  add("--total-train-iters", std::to_string(options.total_iterations));
  add("--export-every", std::to_string(options.export_interval));
  add("--max-splats", std::to_string(options.max_splats));
  // A factor of 0 is sent as 1, which keeps the complete point cloud.
  add("--subsample-points", std::to_string(options.subsample == 0 ? 1 : options.subsample));
  // The interval follows the number of capture positions but does not fall below 195: 120
  // positions give 195, and 800 give 800. An unreadable image count arrives as 0 and ends at 195
  // too.
  add("--refine-every",
      std::to_string(std::max<std::uint64_t>(options.refine_interval_source, 195)));
  add("--min-scale-factor", "0.1");
  add("--growth-grad-threshold", "0.0025");
  add("--growth-select-fraction", "0.75");
  add("--growth-stop-iter", std::to_string(options.growth_stop_iteration));
  add("--sh-degree", std::to_string(options.sh_degree));
  add("--render-mode", "mip");
  add("--max-resolution", "1920");
  add("--units-per-meter", "1");
  add("--seed", "42");
  // Without these arguments no LOD levels are requested. train_block needs those files and refuses
  // settings that have the flag off.
  if (options.lod) {
    add("--lod-levels", std::to_string(options.lod_levels));
    add("--lod-refine-steps", std::to_string(options.lod_refine_steps));
    add("--lod-decimation-keep", fmt::format("{}", options.lod_decimation_keep));
    add("--lod-image-scale", fmt::format("{}", options.lod_image_scale));
  }
  for (const char* flag :
       {"--visible-only-adam", "--visible-adam-catch-up", "--fastgs-densify", "--fastgs-prune"}) {
    args.emplace_back(flag);
  }
  add("--write-quality-report", "false");
}

// Counts capture positions rather than files. A spherical position yields up to six cube faces, so
// the count is divided by six and rounded up: 13 faces give (13 + 5) / 6 = 3. An unreadable count
// becomes 0, which subsample_factor treats as unknown.
std::uint64_t image_count(const TrainingDataset& dataset, bool spherical) {
  if (!dataset.image_count) {
    log::Warn(kGenerateTarget, "Could not read the image count from {}: {}",
              dataset.folder.string(), dataset.image_count.error());
    return 0;
  }
  const std::uint64_t n = *dataset.image_count;
  return spherical ? (n + 5) / 6 : n;
}

// Thins the initial cloud by the stricter of two limits: 125 points per position, and 30% of the
// splat cap. For 1,000,000 points, 400 positions and a cap of 2,000,000 the quotients are
// 1,000,000 / 50,000 = 20 and 1,000,000 / 600,000 = 1.67, rounded up to 2, so the result is 20.
std::uint32_t subsample_factor(std::uint64_t points, std::uint64_t positions,
                               std::uint32_t max_splats) {
  // A quotient below 1 or not finite counts as 1.
  const auto factor = [](double quotient) -> std::uint32_t {
    if (!std::isfinite(quotient) || quotient < 1.0) return 1;
    // Capped before the cast, because converting a double too large for 32 bits is undefined
    // behaviour.
    return static_cast<std::uint32_t>(std::min(std::ceil(quotient), 4294967295.0));
  };
  const double count = static_cast<double>(points);
  const std::uint32_t by_positions =
      positions == 0 ? 1 : factor(count / (static_cast<double>(positions) * 125.0));
  // Raising a cap of 0 to 1 avoids a division by zero.
  const std::uint32_t by_cap = factor(count / (std::max<double>(max_splats, 1) * 0.3));
  const std::uint32_t result = std::max(by_positions, by_cap);
  log::Info(
      kGenerateTarget,
      "Initial cloud: {} points over {} capture positions, subsampled by {} under a cap of {}",
      points, positions, result, max_splats);
  return result;
}

// The variant for the whole data set, which reads its counts from there. block_trainer_settings
// passes a block's own counts to subsample_factor directly.
std::uint32_t initial_cloud(const TrainingDataset& dataset, bool spherical,
                            std::uint32_t max_splats) {
  if (!dataset.point_count) {
    log::Warn(kGenerateTarget,
              "Could not read the point count from {}: {} — training from every point",
              dataset.folder.string(), dataset.point_count.error());
    return 1;
  }
  return subsample_factor(*dataset.point_count, image_count(dataset, spherical), max_splats);
}

// Builds the options for one block from that block's image and point counts, so the refine
// interval and the thinning fit the block and not the whole scene. Degree and growth stop come
// from the run.
TrainerOptions block_trainer_settings(const SplatRunSettings& settings,
                                      std::uint32_t block_iterations, std::uint32_t block_cap,
                                      std::uint64_t block_images, std::uint64_t block_points,
                                      const LodPlan& lod) {
  TrainerOptions options;
  // The same rounding as in image_count; the result is used again below as the number of
  // positions.
  options.refine_interval_source = settings.spherical ? (block_images + 5) / 6 : block_images;
  options.lod = true;
  options.lod_levels = lod.levels;
  options.lod_refine_steps = lod.refine_steps;
  options.lod_decimation_keep = lod.decimation_keep;
  options.lod_image_scale = lod.image_scale;
  options.total_iterations = block_iterations;
  options.growth_stop_iteration = settings.growth_stop_iteration;
  // An interval as long as the training itself means no checkpoint is asked for before the last
  // step.
  options.export_interval = block_iterations;
  options.sh_degree = settings.sh_degree;
  options.max_splats = block_cap;
  options.subsample = subsample_factor(block_points, options.refine_interval_source, block_cap);
  return options;
}

// Options for training the whole data set in one go, with its own counts and the run's splat cap.
TrainerOptions single_run_settings(const SplatRunSettings& settings) {
  TrainerOptions options;
  options.refine_interval_source = image_count(settings.dataset, settings.spherical);
  options.total_iterations = settings.total_iterations;
  options.growth_stop_iteration = settings.growth_stop_iteration;
  // Live view needs files to show, so it asks for an export at every 5000 steps; otherwise the
  // interval is the length of the run. run_trainer deletes the older ones either way.
  options.export_interval = settings.live_view ? 5000 : settings.total_iterations;
  options.sh_degree = settings.sh_degree;
  options.max_splats = settings.max_splats;
  options.subsample = initial_cloud(settings.dataset, settings.spherical, settings.max_splats);
  return options;
}

namespace {

// A decimal step or level: 32 bits, an optional leading "+".
std::optional<std::uint32_t> ParseStepNumber(std::string_view digits) {
  // One sign is accepted, so "+12" gives 12 while "+" and an empty text give nothing.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit. The value is thus at most 4,294,967,295 before the next
    // multiplication and the 64-bit sum cannot overflow; "4294967296" is refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Reads the step from an export's name: "velmora_5000.ply" with the prefix "velmora_" gives 5000.
// "velmora_.ply" has no digits and gives nothing, as do names with other text between prefix and
// extension.
std::optional<std::uint32_t> parse_iteration_suffix(std::string_view file_name,
                                                    std::string_view prefix) {
  if (!file_name.starts_with(prefix) || !file_name.ends_with(".ply")) return std::nullopt;
  std::string_view digits = file_name.substr(prefix.size());
  // Prefix and extension could share characters in a short name. This test makes sure that four
  // characters are left to cut off, since remove_suffix must not be asked for more than there are.
  if (digits.size() < 4) return std::nullopt;
  digits.remove_suffix(4);
  return ParseStepNumber(digits);
}

// Finds the export with the highest step, going by the name and not by file times. If two names
// give the same step, such as "velmora_500.ply" and "velmora_0500.ply", the one listed later wins.
// A folder that cannot be opened looks the same as one without exports.
std::optional<std::pair<std::uint32_t, fs::path>> list_exports(const fs::path& folder,
                                                               std::string_view prefix) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::optional<std::pair<std::uint32_t, fs::path>> best;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    const std::optional<std::uint32_t> iteration = parse_iteration_suffix(name, prefix);
    if (!iteration) continue;
    if (!best || *iteration >= best->first) best.emplace(*iteration, it->path());
  }
  // Resolved here so that RemoveExports can compare the path with its own canonical ones.
  if (best) best->second = CanonicalOrSame(best->second);
  return best;
}

// Best effort: a file that is already gone is passed over in silence, and a failed removal is a
// warning, because a leftover file should not fail the run.
void remove_superseded(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return;
  if (fs::remove(path, error)) {
    log::Debug(kGenerateTarget, "Removed superseded splat file {}", path.string());
  } else {
    log::Warn(kGenerateTarget, "Failed to remove splat file {}: {}", path.string(),
              error.message());
  }
}

// Logs the kept error lines in full but returns only the last one to the caller. Exit code 1 with
// the lines "loading" and "out of memory" gives "the trainer exited with 1: out of memory".
std::string trainer_failure(std::string_view label, int code,
                            const std::vector<std::string>& lines) {
  if (lines.empty()) {
    log::Error(kGenerateTarget, "{} exited with {} and wrote no error output", label, code);
    return fmt::format("the trainer exited with {}", code);
  }
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  log::Error(kGenerateTarget, "{} exited with {}. Last lines of its error output:\n{}", label, code,
             joined);
  return fmt::format("the trainer exited with {}: {}", code, lines.back());
}

// Runs on its own thread until the pipe ends. Lines with the tag carry progress, for example
// VELMORA: {"stage":"training","steps":500,"total_steps":30000}; other non-blank lines go to the
// debug log. A line it cannot read is skipped, so odd output does not stop the progress display.
void read_trainer_stdout(std::shared_ptr<TrainerProgressSlot> slot, pp::Fd pipe) {
  constexpr std::string_view kTag = "VELMORA: ";
  process::LineReader reader(std::move(pipe));
  std::string line;
  std::string error;
  for (;;) {
    const process::LineReader::Result result = reader.NextBytes(line, error);
    if (result == process::LineReader::Result::kEnd) return;
    if (result == process::LineReader::Result::kError) {
      log::Warn(kGenerateTarget, "Error reading the trainer's output: {}", error);
      return;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Skipped before it can reach the log or the JSON parser.
    if (!common::IsValidUtf8(line)) continue;
    if (!line.starts_with(kTag)) {
      if (!TrimAscii(line).empty()) log::Debug(kGenerateTarget, "[velmora] {}", line);
      continue;
    }
    const std::optional<ProgressLine> progress = parse_progress_line(line.substr(kTag.size()));
    if (!progress) {
      log::Warn(kGenerateTarget, "[velmora] unreadable progress line: {}", line);
      continue;
    }
    log::Trace(kGenerateTarget, "[velmora] {}", line);
    const SteadyTime now = std::chrono::steady_clock::now();
    // Taken only after parsing and logging, so a status tick that copies the trackers waits no
    // longer than the update takes.
    std::lock_guard lock(slot->mutex);
    // Stages other than these two are dropped without a warning.
    std::optional<ProgressTracker>* tracker = progress->stage == "training"       ? &slot->training
                                              : progress->stage == "lod_training" ? &slot->lod
                                                                                  : nullptr;
    if (tracker == nullptr) continue;
    // The stage's start time is the arrival of its first line. The total is refreshed before the
    // sample is recorded, because Record caps the steps at it.
    if (!tracker->has_value()) tracker->emplace(ProgressTracker{now, progress->total_steps, {}});
    (*tracker)->total = progress->total_steps;
    (*tracker)->Record(now, progress->steps);
  }
}

// Accepts an object with the three keys or an array in the order stage, steps, total, so
// ["training", 500, 30000] means the same as the object form. Missing parts or wrong types give no
// value.
std::optional<ProgressLine> parse_progress_line(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value that is neither object nor
  // array and so falls through to the refusal below.
  const nlohmann::json record = nlohmann::json::parse(TrimAscii(text), nullptr, false);
  const nlohmann::json* stage = nullptr;
  const nlohmann::json* steps = nullptr;
  const nlohmann::json* total = nullptr;
  if (record.is_object()) {
    // Returns a pointer into `record`, or null for a missing key; `record` lives until the values
    // are copied out.
    const auto find = [&record](const char* key) {
      const auto it = record.find(key);
      return it == record.end() ? nullptr : &*it;
    };
    stage = find("stage");
    steps = find("steps");
    total = find("total_steps");
  } else if (record.is_array() && record.size() == 3) {
    stage = &record[0];
    steps = &record[1];
    total = &record[2];
  }
  // Negative and fractional numbers are refused, as the steps are stored unsigned.
  if (stage == nullptr || steps == nullptr || total == nullptr || !stage->is_string() ||
      !steps->is_number_unsigned() || !total->is_number_unsigned()) {
    return std::nullopt;
  }
  ProgressLine line{stage->get<std::string>(), steps->get<std::uint64_t>(),
                    total->get<std::uint64_t>()};
  // Keeps a total of 0 out of the trackers, where it would make a share of completed work
  // meaningless.
  if (line.total_steps == 0) return std::nullopt;
  return line;
}

// Reads until the pipe closes and returns the last non-empty lines for trainer_failure. Reading on
// matters even when the text is not kept, because the trainer would block on a full pipe.
std::vector<std::string> read_trainer_stderr(pp::Fd pipe) {
  std::deque<std::string> kept;
  std::string current;
  const auto finish_line = [&] {
    const std::string_view trimmed = TrimAscii(current);
    if (!trimmed.empty()) {
      log::Debug(kGenerateTarget, "[velmora] {}", trimmed);
      kept.emplace_back(trimmed);
      // Dropping the oldest line keeps the end of the output, where the reason for a failure
      // usually stands.
      if (kept.size() > kStderrKeptLines) kept.pop_front();
    }
    current.clear();
  };
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(pipe.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data came; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::Warn(kGenerateTarget, "Error reading the trainer's error output: {}",
                std::strerror(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      // A carriage return ends a line too, so a progress bar that redraws itself becomes separate
      // lines. The empty line between "\r" and "\n" is dropped in finish_line.
      if (c == '\n' || c == '\r') {
        finish_line();
      } else if (current.size() < kStderrLineBytes) {
        current.push_back(c);
      }
    }
  }
  // The output may end without a line break, and the text collected so far would otherwise be
  // lost.
  finish_line();
  return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

// Shows checkpoints that have not been seen yet, in step order, and deletes the one shown before,
// so the files do not pile up during a long run. `state` carries the seen paths and the last one
// shown from call to call.
void handle_checkpoint(const fs::path& export_folder, CheckpointState& state,
                       std::uint32_t total_iterations, bool georeferenced,
                       const common::AppHandleRef& app) {
  std::error_code error;
  fs::directory_iterator it(export_folder, error);
  if (error) return;
  std::vector<std::pair<std::uint32_t, fs::path>> found;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::optional<std::uint32_t> step =
        parse_iteration_suffix(it->path().filename().string(), "velmora_");
    if (step && !state.seen.contains(it->path())) found.emplace_back(*step, it->path());
  }
  // A folder is listed in no particular order. Sorting by step makes the newest checkpoint the
  // last one shown, and so the one that is kept.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [step, path] : found) {
    // Marked before the step is checked, so a file with an impossible step causes one warning and
    // not one per scan.
    state.seen.insert(path);
    if (step > total_iterations) {
      log::Warn(kGenerateTarget, "Ignoring {}: step {} is past the run's {} steps", path.string(),
                step, total_iterations);
      continue;
    }
    // The new path must be different from the old one here, which the test against `seen` ensures;
    // otherwise the file about to be shown would be deleted.
    if (state.last_shown) remove_superseded(*state.last_shown);
    state.last_shown = path;
    log::Info(kGenerateTarget, "Checkpoint at step {}/{}: {}", step, total_iterations,
              path.string());
    if (app) {
      SendProgress(app,
                   SplatGenerationProgress{step, total_iterations, path, georeferenced, "training"},
                   "Failed to emit a checkpoint: {}");
    }
  }
}

// Trains a short run for a first look. A failed preview is logged and the full run goes on; the
// only error returned is a cancellation of the job. Does nothing when the settings do not ask for
// it.
std::expected<void, TrainerRunError> run_preview(const SplatRunSettings& settings,
                                                 const fs::path& model_folder,
                                                 SplatStepTimings& timings) {
  if (!settings.run_preview) return {};
  const SteadyTime started = std::chrono::steady_clock::now();
  log::Info(kGenerateTarget, "Starting preview splat run ({} steps)", kPreviewIterations);
  if (settings.app) {
    SplatGenerationStatus status;
    status.phase = "preview";
    status.stage = "preview";
    status.total_iterations = kPreviewIterations;
    SendStatus(settings.app, status);
  }
  TrainerOptions options;
  options.refine_interval_source = image_count(settings.dataset, settings.spherical);
  options.total_iterations = kPreviewIterations;
  options.growth_stop_iteration = settings.growth_stop_iteration;
  options.sh_degree = settings.sh_degree;
  options.max_splats = settings.max_splats;
  // Equal to the total, so the preview asks for its export at the end.
  options.export_interval = kPreviewIterations;
  options.subsample = initial_cloud(settings.dataset, settings.spherical, settings.max_splats);
  pp::Command command = TrainerCommand(settings, options, "preview_", settings.export_folder,
                                       model_folder, std::nullopt);
  constexpr std::string_view kLabel = "The preview trainer";
  // The slot is a fresh one that nothing reads, and there is no tick: the preview reports its
  // start and its result, but no steps in between. It cannot be aborted by a block either.
  std::expected<WatchResult, TrainerRunError> watched =
      StartAndWatch(command, kLabel, std::make_shared<TrainerProgressSlot>(), nullptr, {});
  // Turns a non-zero exit into an error, so the branches below handle it together with failures to
  // start or watch the trainer.
  if (watched && watched->exit_code != 0) {
    watched = std::unexpected(
        TrainerRunError::Process(
            trainer_failure(kLabel, watched->exit_code, watched->error_lines)));
  }
  if (watched) {
    log::Info(kGenerateTarget, "{} finished", kLabel);
    if (const auto preview = list_exports(settings.export_folder, "preview_")) {
      log::Info(kGenerateTarget, "Preview splat ready: {}", preview->second.string());
      if (settings.app) {
        // The step is the preview's own, while the maximum is that of the full run, so the preview
        // appears as an early point of the whole training.
        SendProgress(settings.app,
                     SplatGenerationProgress{kPreviewIterations, settings.total_iterations,
                                             preview->second, settings.georeferenced, "preview"},
                     "Failed to emit preview progress: {}");
      }
    } else {
      log::Warn(kGenerateTarget, "Preview run produced no ply file — skipping preview display");
    }
  } else if (watched.error().kind == TrainerRunError::Kind::kCancelled) {
    log::Info(kGenerateTarget, "Preview run cancelled by the user");
  } else {
    log::Warn(kGenerateTarget, "Preview run failed: {} — skipping preview",
              watched.error().DebugText());
  }
  // Recorded before the cancellation check, so a failed or cancelled preview is timed as well.
  timings.preview_seconds = SecondsSince(started);
  // Asks the job itself instead of relying on the trainer's result, because the cancellation may
  // arrive after the trainer has already exited.
  if (process::current_job_cancelled()) {
    log::Info(kGenerateTarget, "Splat generation cancelled during the preview phase");
    return std::unexpected(TrainerRunError::Cancelled());
  }
  return {};
}

// Trains once, for a whole data set or one block, and returns the export with the highest step. It
// resets the slot, watches the trainer with a status tick, then turns a bad exit code or a missing
// export into an error. The export folder must hold no exports of an earlier run, since these
// would be found by name as well.
std::expected<TrainedSplat, TrainerRunError> run_trainer(
    const SplatRunSettings& settings, const TrainerOptions& options, const fs::path& model_folder,
    const fs::path& export_folder, const TrainerRunContext& context, std::optional<BlockRef> block,
    SplatStepTimings& timings) {
  const SteadyTime started = std::chrono::steady_clock::now();
  {
    // Trackers left in the slot by an earlier run would be shown as progress of this one.
    std::lock_guard lock(context.progress->mutex);
    context.progress->training.reset();
    context.progress->lod.reset();
  }
  CheckpointState checkpoints;
  // Widened to 64 bits before multiplying so that the product cannot wrap; two levels of 5000
  // steps give 10,000.
  StatusContext status{
      settings,    export_folder,
      checkpoints, options,
      context,     options.lod ? std::uint64_t{options.lod_levels} * options.lod_refine_steps : 0,
      block,       started};
  pp::Command command =
      TrainerCommand(settings, options, "velmora_", export_folder, model_folder, context.gpu);
  constexpr std::string_view kLabel = "The trainer";
  // The lambda refers to a local, which is sound because the tick runs on this thread and not
  // after StartAndWatch returns.
  std::expected<WatchResult, TrainerRunError> watched = StartAndWatch(
      command, kLabel, context.progress, context.abort, [&status] { emit_status(status); });
  if (!watched) return std::unexpected(watched.error());
  // The output reader has been joined by now, so this status includes the last progress lines. It
  // is sent before the exit code is judged.
  emit_status(status);
  if (watched->exit_code != 0) {
    return std::unexpected(
        TrainerRunError::Process(
            trainer_failure(kLabel, watched->exit_code, watched->error_lines)));
  }
  log::Info(kGenerateTarget, "{} finished", kLabel);

  // Scans once more without the ten-second limit, as the final export may have been written just
  // after the last scan.
  if (const common::AppHandleRef live_view = status.LiveView()) {
    handle_checkpoint(export_folder, checkpoints, options.total_iterations, settings.georeferenced,
                      live_view);
  }
  const double seconds = SecondsSince(started);
  // Added up and not overwritten, because a block worker passes the same timings for one block
  // after another.
  timings.training_seconds = timings.training_seconds.value_or(0.0) + seconds;
  log::Info(kGenerateTarget, "Gaussian splat training completed in {:.2f}s", seconds);
  const auto newest = list_exports(export_folder, "velmora_");
  // A clean exit does not prove that a file was written, so a missing export is an error of its
  // own.
  if (!newest) {
    return std::unexpected(
        TrainerRunError::Process("Gaussian splat training finished without writing its splat"));
  }
  // Leaves the newest plain export and the LOD files, whose names do not parse as a plain step.
  RemoveExports(export_folder, "velmora_", CanonicalOrSame(newest->second));
  return TrainedSplat{newest->second, newest->first};
}

// Compares capture positions with a limit that is itself still allowed. 600 flat images stay one
// run and 601 are split. For a spherical chunk 3900 faces are 650 positions and stay one run,
// while 3901 round up to 651 and are split.
bool trains_in_blocks(std::uint64_t images, common::DeviceType device) {
  const bool spherical = device == common::DeviceType::kRgbSphere;
  const std::uint64_t positions = spherical ? (images + 5) / 6 : images;
  const std::uint64_t limit = spherical ? 650 : 600;
  if (positions > limit) {
    log::Info(kGenerateTarget,
              "{} capture positions ({} training images) is above the {} limit of one run — "
              "training in blocks",
              positions, images, limit);
    return true;
  }
  log::Info(kGenerateTarget,
            "{} capture positions ({} training images) is within the {} limit of one run",
            positions, images, limit);
  return false;
}

// Chooses between one run and blocks by the image count of the source model. `final_path` matters
// only to the single run; the split run writes one tile per block and level instead.
std::expected<SplatOutcome, TrainerRunError> generate_splat(const SplatGenerationRequest& request,
                                                            const fs::path& final_path,
                                                            SplatStepTimings& timings) {
  const SplatRunSettings& run = request.run;
  log::Info(kGenerateTarget,
            "Starting Gaussian splat generation (total={}, growth_stop={}, preview={}, "
            "sh_degree={}, max_splats={}, live_checkpoints={}, concurrent_blocks={})...",
            run.total_iterations, run.growth_stop_iteration, run.run_preview, run.sh_degree,
            run.max_splats, run.live_view, request.concurrent_block_runs);
  const std::expected<std::uint64_t, std::string> images =
      read_images_bin_count(request.source.model);
  // An unreadable count does not stop the generation; it goes on as a single run.
  if (!images) {
    log::Warn(kGenerateTarget,
              "Could not read the training image count from {}: {} — training as one run",
              run.dataset.folder.string(), images.error());
  } else if (trains_in_blocks(*images, request.device_type)) {
    return run_block_split_splat(request, timings);
  }
  return run_single_splat(request, final_path, timings);
}

// Stages the model, runs the optional preview, trains, cleans into `final_path` and converts for
// the viewer. Errors up to and including cleaning end the run, while a failed conversion becomes a
// warning because the cleaned PLY is already there.
std::expected<SplatOutcome, TrainerRunError> run_single_splat(const SplatGenerationRequest& request,
                                                              const fs::path& final_path,
                                                              SplatStepTimings& timings) {
  const SplatRunSettings& run = request.run;
  const fs::path& folder = run.export_folder;
  // Declared first so that it is destroyed last, after the guard of the staged model. Every return
  // before mark_finished leaves it unfinished.
  RunCleanup cleanup(folder, final_path);
  std::expected<StagedModel, TrainerRunError> staged =
      stage_training_model(request.source, folder / "training_model");
  if (!staged) return std::unexpected(staged.error());
  // Held in an optional so that the staged folder can be removed right after training and not at
  // the end of the function.
  std::optional<StagedModel> model(std::move(*staged));
  // A copy of the path, since the object that owns it is destroyed while this function is still
  // running.
  const fs::path model_folder = model->folder();

  if (auto preview = run_preview(run, model_folder, timings); !preview) {
    return std::unexpected(preview.error());
  }
  const TrainerOptions options = single_run_settings(run);
  const TrainerRunContext context;
  std::expected<TrainedSplat, TrainerRunError> trained =
      run_trainer(run, options, model_folder, folder, context, std::nullopt, timings);
  // Comes before the error check so that the staged files go on both outcomes, and the disk space
  // is free for cleaning and conversion.
  model.reset();
  if (!trained) return std::unexpected(trained.error());

  log::Debug(kGenerateTarget, "Cleaning final gaussian splat: {}", trained->path.string());
  emit_generation_status(run.app, "cleaning", std::nullopt, std::nullopt, std::nullopt, 0.0);
  const SteadyTime clean_start = std::chrono::steady_clock::now();
  std::expected<CleanReport, CleanError> cleaned =
      clean_splat(trained->path, final_path, SplatCleanSettings{}, request.cameras, std::nullopt);
  if (!cleaned) return std::unexpected(clean_failure_error(cleaned.error(), std::nullopt));
  const double clean_seconds = SecondsSince(clean_start);
  timings.cleaning_seconds = clean_seconds;
  // The guard avoids 0 / 0 for an empty input. Going from 1,000,000 to 950,000 gaussians gives
  // 5.00%.
  const double removed_share =
      cleaned->input_count == 0
          ? 0.0
          : 100.0 * static_cast<double>(cleaned->input_count - cleaned->kept_count) /
                static_cast<double>(cleaned->input_count);
  log::Info(kGenerateTarget, "Splat cleaned in {:.2f}s: {} -> {} gaussians ({:.2f}% removed)",
            clean_seconds, cleaned->input_count, cleaned->kept_count, removed_share);
  // The trainer's raw export is given up only after cleaning has succeeded.
  remove_superseded(trained->path);

  emit_generation_status(run.app, "converting", std::nullopt, std::nullopt, std::nullopt, 0.0);
  const SteadyTime convert_start = std::chrono::steady_clock::now();
  std::expected<fs::path, exports::SogExportError> archive =
      write_view_sog(final_path, folder, request.engine);
  timings.conversion_seconds = SecondsSince(convert_start);
  // Checked before the archive result: a conversion stopped by the user could otherwise pass for a
  // mere conversion warning on a finished run.
  if (process::current_job_cancelled()) return std::unexpected(TrainerRunError::Cancelled());

  SplatOutcome outcome;
  if (archive) {
    // Set only on success; after a failed conversion the outcome carries the warning instead.
    outcome.view.view_path = archive->string();
  } else {
    log::Warn(kGenerateTarget, "SOG conversion failed, the viewer will load the PLY: {}",
              archive.error().user_message());
    outcome.view_warning = archive.error();
  }
  // The preview export stays in the folder until the final splat can replace it.
  run_finished(folder, "preview_");
  // From here on the results must survive, so this is placed after the last step that can return
  // an error.
  cleanup.mark_finished();
  log::Info(kGenerateTarget, "Velmora generation finished");
  outcome.final_splat = final_path;
  return outcome;
}

// Maps a cleaning failure to the error shown to the user, with one set of codes for a single run
// and another for a block. The first switch makes the short text for the log, the second picks the
// codes. A cancellation returns early and carries no code.
TrainerRunError clean_failure_error(const CleanError& failure,
                                    std::optional<CleanBlockContext> block) {
  std::string short_text;
  switch (failure.kind) {
    case CleanError::Kind::kPly:
      short_text = failure.ply.text();
      break;
    case CleanError::Kind::kAllRemoved:
      short_text = fmt::format("every one of {} gaussians was removed", failure.count);
      break;
    case CleanError::Kind::kCoreEmpty:
      short_text = fmt::format("none of {} cleaned gaussians lie in the core", failure.count);
      break;
    case CleanError::Kind::kCancelled:
      short_text = "cancelled";
      break;
  }
  if (block) {
    log::Error(kGenerateTarget, "Splat cleaning failed for block {} level {}: {}", block->index,
               block->level, short_text);
  } else {
    log::Error(kGenerateTarget, "Splat cleaning failed: {}", short_text);
  }
  // Single-run and block codes by kind.
  std::pair<std::string_view, std::string_view> codes;
  switch (failure.kind) {
    case CleanError::Kind::kCancelled:
      return TrainerRunError::Cancelled();
    case CleanError::Kind::kPly:
      if (failure.ply.kind == SplatPlyError::Kind::kIo) {
        codes = {"231RCL", "284RCL"};
      } else if (failure.ply.kind == SplatPlyError::Kind::kUnsupported) {
        codes = {"237RCL", "285RCL"};
      } else {
        codes = {"241RCL", "286RCL"};
      }
      break;
    case CleanError::Kind::kAllRemoved:
      codes = {"217RCL", "287RCL"};
      break;
    case CleanError::Kind::kCoreEmpty:
      codes = {"219RCL", "288RCL"};
      break;
  }
  if (!block) {
    return TrainerRunError::Explained(std::string(codes.first), failure.user_message(),
                                      failure.params());
  }
  // Blocks are numbered from 1 for the user but from 0 in the log, so index 0 is shown as block
  // "1". The failure's own parameters follow these two.
  std::vector<std::pair<std::string, common::ParamValue>> params = {
      {"block", std::to_string(block->index + 1)}, {"level", std::to_string(block->level)}};
  for (auto& param : failure.params()) params.push_back(std::move(param));
  return TrainerRunError::Explained(std::string(codes.second),
                                    failure.block_message(block->index + 1, block->level),
                                    std::move(params));
}

// With nothing to keep, this deletes every plain export of the prefix. LOD files do not match and
// stay.
void run_finished(const fs::path& folder, std::string_view prefix) {
  RemoveExports(folder, prefix, std::nullopt);
}

// Undoes a single run that ended early. It removes files by name, so other content of the folder
// stays, unlike LargeRunCleanup::drop, which empties its folder.
void finish_run(const fs::path& folder, const fs::path& final_path) {
  log::Info(kGenerateTarget, "Splat run did not finish — removing its exports from {}",
            folder.string());
  run_finished(folder, "preview_");
  run_finished(folder, "velmora_");
  std::error_code error;
  for (const fs::path& path :
       {final_path, folder / "velmora.sog", folder / "velmora.sog.tmp"}) {
    // A missing file is no error for fs::remove, and real errors are ignored so that the remaining
    // paths are still tried.
    fs::remove(path, error);
  }
}

// Empties the folder of a split run but keeps the folder itself. The run must therefore own the
// folder alone, as entries are removed whatever their names are.
void LargeRunCleanup::drop() {
  if (finished_) return;
  // Set before the work starts, so a second call does nothing.
  finished_ = true;
  log::Info(kGenerateTarget, "Large splat run did not finish — removing everything it wrote in {}",
            folder_.string());
  std::error_code error;
  for (const fs::path& entry : FolderEntries(folder_).value_or(std::vector<fs::path>{})) {
    fs::remove_all(entry, error);
  }
}

// Each worker number has a folder of its own, which keeps the exports and staged models of blocks
// trained at the same time apart.
fs::path block_worker_folder(const fs::path& run_folder, std::uint32_t worker) {
  return run_folder / "block_workers" / std::to_string(worker);
}

// Maps LOD levels to export files by name: "velmora_30000_lod1.ply" is step 30000 of level 1. If a
// level occurs at several steps the highest wins, and for equal steps the first one listed stays.
// `names` collects the readable names of the folder, matching or not, for the caller's error
// message.
std::map<std::uint32_t, fs::path> level_exports(const fs::path& folder,
                                                std::vector<std::string>& names) {
  constexpr std::string_view kPrefix = "velmora_";
  std::map<std::uint32_t, std::pair<std::uint32_t, fs::path>> best;  // level: (step, path)
  for (const fs::path& path : FolderEntries(folder).value_or(std::vector<fs::path>{})) {
    const std::string name = path.filename().string();
    if (!common::IsValidUtf8(name)) continue;
    names.push_back(name);
    // The length test keeps the subtraction below from wrapping when prefix and extension do not
    // both fit.
    if (!name.starts_with(kPrefix) || !name.ends_with(".ply") ||
        name.size() < kPrefix.size() + 4) {
      continue;
    }
    const std::string_view middle =
        std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - 4);
    const std::size_t at = middle.find("_lod");
    // The plain final export has no level mark and is left out; train_block adds it as level 0
    // itself.
    if (at == std::string_view::npos) continue;
    const std::optional<std::uint32_t> step = ParseStepNumber(middle.substr(0, at));
    // Skips the four characters of "_lod", so "30000_lod1" splits into "30000" and "1".
    const std::optional<std::uint32_t> level = ParseStepNumber(middle.substr(at + 4));
    if (!step || !level) continue;
    const auto kept = best.find(*level);
    if (kept == best.end() || *step > kept->second.first) best[*level] = {*step, path};
  }
  std::map<std::uint32_t, fs::path> levels;
  for (auto& [level, export_file] : best) levels[level] = std::move(export_file.second);
  return levels;
}

// Trains one block and cuts its levels into tiles: it clears the export folder, stages the block's
// model, trains, checks that the levels exist, then cleans each one and crops it to the block's
// core. It returns one tile for each level from first_level up to the last.
std::expected<std::vector<BlockLevelTile>, TrainerRunError> train_block(
    const SplatGenerationRequest& request, const BlockJob& job, const BlockWorker& worker,
    SplatStepTimings& timings) {
  const BlockEntry& block = *job.block;
  const std::uint32_t index = block.index;
  // The levels are looked for after training, so settings without them are refused before any time
  // is spent.
  if (!job.settings.lod) {
    return std::unexpected(
        TrainerRunError::Process(fmt::format("block {} was configured without LOD levels", index)));
  }
  const std::uint32_t levels = job.settings.lod_levels;
  // Turns an interrupted file operation into a cancellation and other errors into an I/O failure.
  const auto io_failure = [](const std::error_code& error) {
    const process::IoError io = process::IoError::FromSystem(error);
    return io.interrupted() ? TrainerRunError::Cancelled() : TrainerRunError::Io(io.message);
  };

  const fs::path exports = worker.folder / "exports";
  // The worker's folder is used for one block after another, and export names carry no block
  // number. Files left from the previous block would be taken for this one's.
  remove_path(exports);
  std::error_code error;
  fs::create_directories(exports, error);
  if (error) return std::unexpected(io_failure(error));

  const fs::path source = job.blocks_root / block.dir;
  const fs::path model_folder = worker.folder / "model";
  std::expected<StagedModel, std::string> staged =
      copy_model_files(source, model_folder, request.source.rewrite_camera_models);
  if (!staged) {
    log::Error(kGenerateTarget, "Could not stage block {} from {} in {}: {}", index,
               source.string(), model_folder.string(), staged.error());
    return std::unexpected(TrainerRunError::Explained(
        "753RG",
        fmt::format("Block {} could not be set up for training. Please check that there is "
                    "enough free disk space. Details: {}",
                    index + 1, staged.error()),
        {{"block", std::to_string(index + 1)}, {"detail", staged.error()}}));
  }
  std::optional<StagedModel> model(std::move(*staged));
  // The seed is copied after staging, because copy_model_files replaces the folder, and it is
  // removed together with the staged model.
  if (job.seed) {
    const fs::path destination = model_folder / "init.ply";
    fs::copy_file(*job.seed, destination, fs::copy_options::overwrite_existing, error);
    if (error) {
      model.reset();
      return std::unexpected(io_failure(error));
    }
    log::Info(kGenerateTarget, "Block {} seeded from {} via {}", index, job.seed->string(),
              destination.string());
  }

  std::vector<TrainingView> views;
  // Narrows the cameras to the images of this block. If the list cannot be read, `views` stays
  // empty and the block is still trained. This must happen before the staged model is dropped
  // below, since it reads a file from there.
  if (!request.cameras.empty()) {
    auto images = common::read_images_bin(model_folder / "images.bin");
    if (!images) {
      log::Warn(kGenerateTarget,
                "Visibility filtering skipped for block {}: its images.bin could not be read: {}",
                index, images.error().message);
    } else {
      std::unordered_set<std::string> names;
      for (const common::SparseImagePose& image : *images) names.insert(image.name);
      views = visibility_filter(request.cameras, names, index);
    }
  }

  const std::string gpu =
      worker.gpu ? fmt::format("GPU {}", *worker.gpu) : std::string("the GPU velmora picks");
  log::Info(kGenerateTarget,
            "Training block {}/{} on {} ({} images, {} points, max splats {}, subsample {}, {} "
            "LOD levels)",
            index + 1, job.block_count, gpu, block.images.total, block.points,
            job.settings.max_splats, job.settings.subsample, levels);
  std::expected<TrainedSplat, TrainerRunError> trained =
      run_trainer(request.run, job.settings, model_folder, exports, worker,
                  BlockRef{index, job.block_count}, timings);
  // Removes the staged model before the result is checked, so a failed block does not leave it
  // behind.
  model.reset();
  if (!trained) return std::unexpected(trained.error());
  // An early end is accepted with a warning, because the export with the highest step is still a
  // usable splat.
  if (trained->iteration != job.settings.total_iterations) {
    log::Warn(kGenerateTarget, "Block {} ended on step {} of {}: velmora stopped early", index,
              trained->iteration, job.settings.total_iterations);
  }

  std::vector<std::string> names;
  std::map<std::uint32_t, fs::path> sources = level_exports(exports, names);
  // The levels are checked before the first one is cleaned, so a block with a gap writes no tile.
  // Level 0 is not asked for here, because the final splat can stand in for it.
  for (std::uint32_t level = 1; level <= levels; ++level) {
    if (sources.contains(level)) continue;
    // Sorted so that the message does not depend on the order in which the folder was listed.
    std::sort(names.begin(), names.end());
    std::string listed;
    for (const std::string& name : names) listed += (listed.empty() ? "\"" : ", \"") + name + "\"";
    log::Error(kGenerateTarget, "Block {}: no LOD level {} export in {} — velmora wrote: [{}]",
               index, level, exports.string(), listed);
    return std::unexpected(TrainerRunError::Explained(
        "946RG",
        fmt::format("Block {} finished training, but its detail level {} was not created. Please "
                    "generate the splat again.",
                    index + 1, level),
        {{"block", std::to_string(index + 1)}, {"level", std::to_string(level)}}));
  }
  // An export marked as level 0 takes precedence; otherwise the trainer's final splat is used.
  if (const auto explicit_zero = sources.find(0); explicit_zero != sources.end()) {
    log::Info(kGenerateTarget,
              "Block {}: velmora wrote an explicit level 0 ({}), used instead of the final splat",
              index, explicit_zero->second.string());
  } else {
    sources[0] = trained->path;
  }

  const SteadyTime clean_start = std::chrono::steady_clock::now();
  const CoreCrop crop{block.core, job.partition};
  std::vector<BlockLevelTile> tiles;
  // With first_level 0 and two LOD levels this makes three tiles, and the status counts 0, 1 and 2
  // of 3 as they begin.
  for (std::uint32_t level = job.first_level; level <= levels; ++level) {
    if (process::current_job_cancelled()) return std::unexpected(TrainerRunError::Cancelled());
    // Sent only with a handle (block training's copy of the request has none).
    emit_generation_status(request.run.app, "cleaning", BlockRef{index, job.block_count},
                           level - job.first_level, levels + 1 - job.first_level,
                           SecondsSince(clean_start));
    const fs::path destination = lod_file_path(request.run.export_folder, index, level);
    fs::create_directories(destination.parent_path(), error);
    if (error) return std::unexpected(io_failure(error));
    // The crop limits a tile to the core of its block; an empty core shows up as an error of its
    // own kind.
    std::expected<CleanReport, CleanError> cleaned =
        clean_splat(sources[level], destination, SplatCleanSettings{}, views, crop);
    if (!cleaned) {
      return std::unexpected(clean_failure_error(cleaned.error(), CleanBlockContext{index, level}));
    }
    log::Info(kGenerateTarget, "Block {} level {}: {} -> {} gaussians in its tile", index, level,
              cleaned->input_count, cleaned->kept_count);
    // The export of a level is deleted as soon as its tile is written, which limits the disk space
    // in use while several blocks run.
    remove_superseded(sources[level]);
    tiles.push_back(
        BlockLevelTile{destination, cleaned->kept_count, cleaned->scene_scale_after, level});
  }
  // Summed over the blocks of one worker; the caller later takes the longest worker.
  timings.cleaning_seconds = timings.cleaning_seconds.value_or(0.0) + SecondsSince(clean_start);
  remove_path(exports);
  return tiles;
}

// Reads both rates under the slot's lock; a stage that has not started or has too few samples
// stays empty.
RateEstimate progress_rate_estimate(TrainerProgressSlot& slot) {
  std::lock_guard lock(slot.mutex);
  RateEstimate rates;
  if (slot.training) rates.training = slot.training->Rate();
  if (slot.lod) rates.lod = slot.lod->Rate();
  return rates;
}

// The body of a worker thread: it claims blocks until none are left, the job is cancelled, another
// block has failed or its own block fails. The result carries the finished tiles, the summed
// timings and the reason for stopping, if there was one.
BlockWorkerResult block_worker(const SplatGenerationRequest& request, BlockQueue& queue,
                               std::uint32_t worker_number, std::optional<std::uint32_t> gpu) {
  BlockWorker worker = new_block_worker(block_worker_folder(request.run.export_folder,
                                                            worker_number));
  worker.gpu = gpu;
  worker.abort = queue.abort;
  BlockWorkerResult result;
  // Common exit that removes the worker's folder whatever the reason. It moves `result` out, so
  // nothing may use it afterwards.
  const auto leave = [&](std::optional<TrainerRunError> failure) {
    result.failure = std::move(failure);
    remove_path(worker.folder);
    return std::move(result);
  };
  // Called on failure, so that the status no longer counts this worker as busy.
  const auto empty_slot = [&] {
    std::lock_guard lock(queue.mutex);
    queue.slots[worker_number].reset();
  };
  for (;;) {
    if (process::current_job_cancelled() || queue.abort->load()) {
      return leave(TrainerRunError::Cancelled());
    }
    // The atomic increment gives each index to one worker. It may run past the number of blocks,
    // which just tells the remaining workers to leave.
    const std::uint32_t index = queue.next.fetch_add(1);
    if (index >= queue.block_count) return leave(std::nullopt);
    const SteadyTime started = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(queue.mutex);
      // Publishes this block's progress slot, which the status code reads from another thread.
      queue.slots[worker_number] = BlockQueue::Slot{worker.progress, started};
    }
    const BlockEntry& entry = queue.layout->blocks[index];
    BlockJob job;
    job.settings = queue.job_builder(entry);
    job.block = &entry;
    job.blocks_root = queue.blocks_root;
    job.partition = queue.layout->partition;
    job.block_count = queue.block_count;
    job.first_level = 0;
    auto tiles = train_block(request, job, worker, result.timings);
    if (!tiles) {
      empty_slot();
      return leave(std::move(tiles.error()));
    }
    // Read before the queue's lock is taken. block_training_status locks the queue first and a
    // slot second, so holding a slot while waiting for the queue could deadlock.
    const RateEstimate rates = progress_rate_estimate(*worker.progress);
    {
      std::lock_guard lock(queue.mutex);
      // The slot is emptied and the finished count raised under one lock, so the status sees the
      // block as busy or as finished but not as both.
      queue.slots[worker_number].reset();
      RateEstimate stored = queue.rates.value_or(RateEstimate{});
      // A newly measured rate replaces the stored one; a missing one leaves the earlier value in
      // place.
      if (rates.training) stored.training = rates.training;
      if (rates.lod) stored.lod = rates.lod;
      queue.rates = stored;
      queue.finished_seconds += SecondsSince(started);
      ++queue.finished;
    }
    // Only level 0 is recorded in the result; the finer bookkeeping of the other levels is not
    // passed on from here.
    const auto level0 = std::find_if(tiles->begin(), tiles->end(),
                                      [](const BlockLevelTile& tile) { return tile.level == 0; });
    if (level0 == tiles->end()) {
      return leave(TrainerRunError::Process(fmt::format("block {} produced no level 0", index)));
    }
    common::SplatTile tile;
    tile.index = index;
    tile.ply = level0->tile_path.string();
    tile.core = entry.core;
    tile.splat_count = level0->splat_count;
    tile.lod_stale = false;
    tile.scale = level0->scale;
    result.tiles.push_back(std::move(tile));
    // The next block gets a new slot before it is published, so the status does not show the
    // finished block's trackers as progress of the new one.
    worker.progress = std::make_shared<TrainerProgressSlot>();
  }
}

// Gives each waiting block to the worker that becomes free first and returns when the last worker
// is done. With 100 and 300 seconds left, two blocks waiting and 200 seconds per block, the first
// worker goes to 300 and then to 500, so the answer is 500. Without busy workers it is 0, which
// also keeps the minimum from being read from an empty list.
double remaining_block_seconds(std::vector<double> time_left, std::uint64_t waiting,
                               double per_block) {
  if (time_left.empty()) return 0.0;
  for (std::uint64_t k = 0; k < waiting; ++k) {
    *std::min_element(time_left.begin(), time_left.end()) += per_block;
  }
  return *std::max_element(time_left.begin(), time_left.end());
}

// Combines finished, running and waiting blocks into one status. It copies the trackers first,
// then estimates a duration for waiting blocks and the time left for each running one. One missing
// rate where work remains withholds both the time and the progress.
SplatGenerationStatus block_training_status(BlockQueue& queue) {
  std::lock_guard lock(queue.mutex);
  struct Snapshot {
    std::optional<ProgressTracker> training;
    std::optional<ProgressTracker> lod;
    RateEstimate rates;
  };
  std::vector<Snapshot> busy;
  for (const std::optional<BlockQueue::Slot>& slot : queue.slots) {
    if (!slot) continue;
    Snapshot snapshot;
    {
      // Taken while the queue's lock is held. This order, queue before slot, must be kept wherever
      // both are needed.
      std::lock_guard slot_lock(slot->progress->mutex);
      snapshot.training = slot->progress->training;
      snapshot.lod = slot->progress->lod;
    }
    if (snapshot.training) snapshot.rates.training = snapshot.training->Rate();
    if (snapshot.lod) snapshot.rates.lod = snapshot.lod->Rate();
    busy.push_back(std::move(snapshot));
  }
  // The mean of the stored rates and every busy worker's.
  std::vector<RateEstimate> all;
  if (queue.rates) all.push_back(*queue.rates);
  for (const Snapshot& snapshot : busy) all.push_back(snapshot.rates);
  // Averages the rates that are known: 20 stored, 10 from one worker and none from another give
  // 15.
  const auto mean = [&all](std::optional<double> RateEstimate::*kind) {
    double sum = 0;
    int count = 0;
    for (const RateEstimate& rates : all) {
      if (rates.*kind) {
        sum += *(rates.*kind);
        ++count;
      }
    }
    return count == 0 ? std::optional<double>() : std::optional<double>(sum / count);
  };
  const std::optional<double> training_rate = mean(&RateEstimate::training);
  const std::optional<double> lod_rate = mean(&RateEstimate::lod);
  // Signed, with a floor of 0, so that a negative difference cannot wrap to a huge number of
  // waiting blocks.
  const std::int64_t waiting_signed = static_cast<std::int64_t>(queue.block_count) -
                                      queue.finished - static_cast<std::int64_t>(busy.size());
  const auto waiting = static_cast<std::uint64_t>(std::max<std::int64_t>(waiting_signed, 0));
  const auto training_steps = static_cast<double>(queue.training_steps);
  const auto lod_steps = static_cast<double>(queue.lod_steps);

  bool known = true;
  double per_block = 0;
  // The measured average of finished blocks is preferred. Before the first one is done, the
  // duration comes from the rates: 30,000 training and 10,000 LOD steps at 20 per second give 1500
  // + 500 = 2000 seconds.
  if (queue.finished > 0) {
    per_block = queue.finished_seconds / queue.finished;
  } else if (waiting > 0) {
    if (training_rate) {
      per_block = training_steps / *training_rate + lod_steps / lod_rate.value_or(*training_rate);
    } else {
      known = false;
    }
  }
  std::vector<double> time_left;
  // A finished block counts as 1 and a running one adds its own fraction below.
  double progress_sum = queue.finished;
  for (const Snapshot& snapshot : busy) {
    // A worker's own rate describes its block best; the mean fills in until that worker has one.
    const std::optional<double> own_training = snapshot.rates.training ? snapshot.rates.training
                                                                       : training_rate;
    const std::optional<double> own_lod = snapshot.rates.lod ? snapshot.rates.lod : lod_rate;
    double left = 0;
    // Once LOD progress has arrived, training counts as complete and adds no time.
    if (!snapshot.lod) {
      const double total =
          snapshot.training ? static_cast<double>(snapshot.training->total) : training_steps;
      const double latest =
          snapshot.training ? static_cast<double>(snapshot.training->Latest()) : 0.0;
      if (own_training) {
        left += (total - latest) / *own_training;
      } else {
        known = false;
      }
    }
    // Before LOD begins the planned number of steps is used, afterwards what its tracker says is
    // left.
    const double lod_remaining =
        snapshot.lod ? std::max(0.0, static_cast<double>(snapshot.lod->total) -
                                         static_cast<double>(snapshot.lod->Latest()))
                     : lod_steps;
    if (lod_remaining > 0) {
      // Without an LOD rate the training rate stands in.
      if (const std::optional<double> rate = own_lod ? own_lod : own_training) {
        left += lod_remaining / *rate;
      } else {
        known = false;
      }
    }
    time_left.push_back(left);
    const double training_total =
        snapshot.training ? static_cast<double>(snapshot.training->total) : training_steps;
    const double total =
        training_total + (snapshot.lod ? static_cast<double>(snapshot.lod->total) : lod_steps);
    // With LOD under way, training counts in full: LOD step 2000 after 30,000 training steps, with
    // 10,000 LOD steps in total, is 32,000 / 40,000 = 0.8.
    const double done =
        snapshot.lod ? training_total + static_cast<double>(snapshot.lod->Latest())
                     : (snapshot.training ? static_cast<double>(snapshot.training->Latest()) : 0.0);
    progress_sum += total == 0 ? 0.0 : std::min(1.0, done / total);
  }

  SplatGenerationStatus status;
  status.stage = "trainingBlocks";
  status.total_iterations = std::min<std::uint64_t>(queue.training_steps, UINT32_MAX);
  status.elapsed_seconds = SecondsSince(queue.started);
  status.done = queue.finished;
  status.total = queue.block_count;
  if (known) {
    status.remaining_seconds = remaining_block_seconds(std::move(time_left), waiting, per_block);
    // One finished block and one at 0.8 out of four give 1.8 / 4 = 0.45.
    status.progress = std::clamp(
        progress_sum / static_cast<double>(std::max<std::uint32_t>(queue.block_count, 1)), 0.0,
        1.0);
  }
  return status;
}

// Starts the workers, collects their results and sends the joint status from the calling thread.
// It returns when every worker has ended, so what the threads refer to just has to outlive this
// call. Results come back in the order in which the workers ended.
std::vector<BlockWorkerResult> block_status_emitter(std::uint32_t workers,
                                                    std::shared_ptr<process::Job> job,
                                                    const SplatGenerationRequest& worker_request,
                                                    BlockQueue& queue,
                                                    const common::AppHandleRef& app) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<BlockWorkerResult> inbox;
  std::uint32_t ended = 0;
  std::vector<BlockWorkerResult> kept;
  std::vector<std::thread> threads;
  for (std::uint32_t n = 0; n < workers; ++n) {
    // With two or more workers each is tied to the GPU of its own number; a lone worker leaves the
    // choice to the trainer.
    const std::optional<std::uint32_t> gpu = workers >= 2 ? std::optional(n) : std::nullopt;
    threads.emplace_back([&, n, gpu] {
      // Attaches the caller's job to the new thread before block_worker asks whether the current
      // job is cancelled.
      process::restore_current_job(job);
      BlockWorkerResult result = block_worker(worker_request, queue, n, gpu);
      std::lock_guard lock(mutex);
      inbox.push_back(std::move(result));
      // Changed under the same lock as the inbox, so an empty inbox with this count complete means
      // that no result is still on its way.
      ++ended;
      arrived.notify_all();
    });
  }
  for (;;) {
    std::unique_lock lock(mutex);
    // Wakes for a result or after a second, which sets the pace of the status messages.
    arrived.wait_for(lock, std::chrono::seconds(1), [&] { return !inbox.empty(); });
    if (inbox.empty() && ended == workers) break;
    if (!inbox.empty()) {
      BlockWorkerResult result = std::move(inbox.front());
      inbox.pop_front();
      // A real failure stops the other workers. Those then report a cancellation, which needs no
      // further signal.
      if (result.failure && result.failure->kind != TrainerRunError::Kind::kCancelled) {
        queue.abort->store(true);
      }
      kept.push_back(std::move(result));
    }
    // Released before the status is built and sent, so that workers can hand in results meanwhile.
    lock.unlock();
    if (app) SendStatus(app, block_training_status(queue));
  }
  for (std::thread& thread : threads) thread.join();
  return kept;
}

// Splits the scene, trains the blocks in parallel, gathers their tiles and converts them to one
// streamed view. After a failure no partial result is returned. The tiles are described in the
// outcome's view, and no single final splat is set.
std::expected<SplatOutcome, TrainerRunError> run_block_split_splat(
    const SplatGenerationRequest& request, SplatStepTimings& timings) {
  // Counts level 0 together with the LOD levels trained below, so it has to stay one above
  // lod.levels.
  constexpr std::uint32_t kViewLevels = 3;
  const SteadyTime started = std::chrono::steady_clock::now();
  const SplatRunSettings& run = request.run;
  const fs::path& folder = run.export_folder;
  // Created before anything is written, so that an early return leaves it unfinished.
  LargeRunCleanup cleanup(folder);
  const fs::path blocks_folder = folder / "blocks";
  emit_generation_status(run.app, "splitting", std::nullopt, std::nullopt, std::nullopt, 0.0);
  std::expected<BlocksFile, TrainerRunError> layout = split_blocks(request, blocks_folder, started);
  if (!layout) return std::unexpected(layout.error());
  timings.dataset_preparation_seconds =
      timings.dataset_preparation_seconds.value_or(0.0) + SecondsSince(started);
  if (process::current_job_cancelled()) return std::unexpected(TrainerRunError::Cancelled());

  if (run.run_preview) {
    std::expected<StagedModel, TrainerRunError> staged =
        stage_training_model(request.source, folder / "training_model");
    if (!staged) return std::unexpected(staged.error());
    // Lives until the end of this branch, so the staged copy is gone before the blocks start.
    const StagedModel model = std::move(*staged);
    if (auto preview = run_preview(run, model.folder(), timings); !preview) {
      return std::unexpected(preview.error());
    }
  }

  const std::uint32_t cap = splat_limit(request.gpu_memory, run.sh_degree, true);
  const auto block_count = static_cast<std::uint32_t>(layout->blocks.size());
  // Not more workers than blocks, and at least one even if the request asks for 0.
  const std::uint32_t workers =
      std::max<std::uint32_t>(std::min(block_count, request.concurrent_block_runs), 1);
  log::Info(kGenerateTarget, "Training {} blocks with {} worker(s){}", block_count, workers,
            workers >= 2 ? ", one per GPU" : "");
  const LodPlan lod{2, 5000, 50, 50};
  BlockQueue queue;
  queue.started = std::chrono::steady_clock::now();
  queue.training_steps = run.total_iterations;
  queue.lod_steps = static_cast<std::uint64_t>(lod.levels) * lod.refine_steps;
  // The queue keeps a pointer, so the layout must stay in place until the workers have been
  // joined.
  queue.layout = &*layout;
  queue.blocks_root = blocks_folder;
  // Called from the worker threads. It refers to `run` and `lod`, which outlive them because
  // block_status_emitter joins its threads before it returns.
  queue.job_builder = [&run, cap, &lod](const BlockEntry& entry) {
    return block_trainer_settings(run, run.total_iterations, cap, entry.images.total,
                                  entry.points, lod);
  };
  queue.slots.resize(workers);
  queue.block_count = block_count;

  SplatGenerationRequest worker_request = request;
  // Without a handle the workers stay silent; otherwise their block messages would mix with the
  // joint status sent for the whole run.
  worker_request.run.app = nullptr;
  const std::vector<BlockWorkerResult> results =
      block_status_emitter(workers, process::current_job(), worker_request, queue, run.app);

  std::vector<common::SplatTile> tiles;
  std::optional<TrainerRunError> failure;
  std::optional<double> training_seconds;
  std::optional<double> cleaning_seconds;
  for (const BlockWorkerResult& result : results) {
    if (!result.failure) tiles.insert(tiles.end(), result.tiles.begin(), result.tiles.end());
    // A real error outranks a cancellation. When one block fails the others stop as cancelled and
    // may be listed first, which would hide the cause.
    if (result.failure &&
        (!failure || (failure->kind == TrainerRunError::Kind::kCancelled &&
                      result.failure->kind != TrainerRunError::Kind::kCancelled))) {
      failure = result.failure;
    }
    // Workers run side by side, so the longest one is taken and not the sum: 900 and 1200 seconds
    // count as 1200.
    for (const auto& [figure, total] :
         {std::pair{result.timings.training_seconds, &training_seconds},
          std::pair{result.timings.cleaning_seconds, &cleaning_seconds}}) {
      if (figure) *total = std::max(total->value_or(0.0), *figure);
    }
  }
  // Added to what the timings already hold, which may be nothing yet.
  if (training_seconds) {
    timings.training_seconds = timings.training_seconds.value_or(0.0) + *training_seconds;
  }
  if (cleaning_seconds) {
    timings.cleaning_seconds = timings.cleaning_seconds.value_or(0.0) + *cleaning_seconds;
  }
  if (failure) return std::unexpected(*failure);
  if (process::current_job_cancelled()) return std::unexpected(TrainerRunError::Cancelled());
  // Workers finish in no fixed order, so the tiles are put back into block order.
  std::sort(tiles.begin(), tiles.end(),
            [](const common::SplatTile& a, const common::SplatTile& b) { return a.index < b.index; });
  // Guards against a gap in the scene that no worker reported as a failure.
  if (tiles.size() != block_count) {
    return std::unexpected(TrainerRunError::Process(
        fmt::format("{} of {} blocks produced a tile", tiles.size(), block_count)));
  }
  remove_path(folder / "block_workers");

  SplatOutcome outcome;
  common::SplatViewInfo& view = outcome.view;
  view.partition = layout->partition;
  view.blocks_dir = blocks_folder.string();
  view.tiles = tiles;
  view.block_count = block_count;
  view.lod_levels = kViewLevels;
  const SteadyTime convert_start = std::chrono::steady_clock::now();
  // The total counts one item for each level of each block, so 12 blocks make 36.
  emit_generation_status(run.app, "converting", std::nullopt, 0,
                         static_cast<std::uint64_t>(kViewLevels) * block_count, 0.0);
  std::expected<fs::path, exports::SogExportError> stream = stream_manifest_for_blocks(
      view, folder, run.sh_degree, request.engine,
      quendar::SogProgressContext{run.app, block_count, convert_start});
  timings.conversion_seconds = SecondsSince(convert_start);
  // As in the single run, a cancellation must not pass for a conversion warning.
  if (process::current_job_cancelled()) return std::unexpected(TrainerRunError::Cancelled());
  // The trained tiles are worth keeping without the stream, so a failed conversion adds a warning
  // and leaves view_path unset.
  if (stream) {
    view.view_path = stream->string();
    view_state(view, folder);
  } else {
    log::Warn(kGenerateTarget, "Streamed SOG conversion failed, the tiles are kept: {}",
              stream.error().user_message());
    outcome.view_warning = stream.error();
  }
  run_finished(folder, "preview_");
  // Comes after the last possible error return, since an unfinished guard would empty the folder
  // with the tiles in it.
  cleanup.mark_finished();
  std::uint64_t splats = 0;
  for (const common::SplatTile& tile : view.tiles) splats += tile.splat_count;
  log::Info(kGenerateTarget, "Large splat generation finished: {} tiles, {} splats at level 0",
            view.tiles.size(), splats);
  return outcome;
}

}  // namespace corvane::velmora
