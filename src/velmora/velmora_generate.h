// The trainer's child runs of a splat generation and their status events:
// the optional short preview run and the full training run (once, or once
// per block of a large splat), the trainer's command line, the readers of
// its output, the checkpoints shown while it trains, the status the front
// end's splat panel reads, and what a run leaves in the export folder.
//
// Both runs block the calling thread, whose current job owns the trainer: a
// cancel of that job (or, for a block, the abort flag a failed sibling sets)
// stops the trainer within one 100 ms poll.
//
// A generation (`generate_splat`) trains a chunk of up to 600 capture
// positions (650 for a spherical chunk) in one run, a larger one in blocks
// (`run_block_split_splat`). One run stages the model in the output
// folder's "training_model" (removed once the trainer ends),
// runs the preview and the full run, cleans the newest export into the
// final filtered splat (the export is removed) and converts that for the
// viewer. A run that does not reach its end leaves no exports, final splat
// or viewer archive behind (`RunCleanup`); a viewer conversion that fails
// is only a warning of an otherwise successful run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/process.h"
#include "src/common/app_handle.h"
#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"
#include "src/export/sog_writer.h"
#include "src/process/process_registry.h"
#include "src/velmora/velmora_cameras.h"
#include "src/velmora/velmora_clean.h"

namespace corvane::velmora {

inline constexpr std::string_view kGenerateTarget = "corvane_lib::velmora::velmora_generate";
inline constexpr std::string_view kGenerationStatusEvent =
    "velmora_gaussian_splat_generation_status";

// One block of a splat trained in blocks.
struct BlockRef {
  std::uint32_t index = 0;
  std::uint32_t count = 0;
};

// The payload of "velmora_gaussian_splat_generation_status".
struct SplatGenerationStatus {
  // "preview" or "training".
  std::string phase = "training";
  // "splitting", "preview", "training", "trainingBlocks", "lod", "cleaning"
  // or "converting".
  std::string stage;
  std::uint64_t total_iterations = 0;
  // null in the payload when not finite.
  double elapsed_seconds = 0;
  std::optional<BlockRef> block;
  std::optional<std::uint64_t> done;
  std::optional<std::uint64_t> total;
  std::optional<double> progress;
  std::optional<double> remaining_seconds;

  // Keys in the order the front end expects.
  nlohmann::ordered_json ToJson() const;
};

// Sends a status of the training phase with the given stage, block and
// counts, no iterations and no estimate. Nothing without a handle; a failed
// send is logged.
void emit_generation_status(const common::AppHandleRef& app, std::string_view stage,
                            std::optional<BlockRef> block, std::optional<std::uint64_t> done,
                            std::optional<std::uint64_t> total, double elapsed_seconds);

inline constexpr std::string_view kGenerationProgressEvent =
    "velmora_gaussian_splat_generation_progress";

// The payload of "velmora_gaussian_splat_generation_progress": an export to
// show. An error for a path that is not valid UTF-8.
struct SplatGenerationProgress {
  std::uint32_t current_iteration = 0;
  std::uint32_t max_iteration = 0;
  std::filesystem::path file;
  bool georeference_training = false;
  std::string phase = "training";

  std::expected<nlohmann::ordered_json, std::string> ToJson() const;
};

// The training data set: its folder and the counts its driver read (or why
// they could not be read).
struct TrainingDataset {
  std::filesystem::path folder;
  std::expected<std::uint64_t, std::string> image_count = 0;
  std::expected<std::uint64_t, std::string> point_count = 0;
};

// What a generation trains from (built by `prepare_dataset`).
struct TrainingSource {
  // The trainer's data set argument.
  std::filesystem::path images;
  // The model whose files are staged for "--model".
  std::filesystem::path model;
  // "cameras.bin" is rewritten instead of copied.
  bool rewrite_camera_models = true;
};

struct SplatRunSettings {
  std::filesystem::path export_folder;
  std::filesystem::path trainer;
  common::AppHandleRef app;
  TrainingDataset dataset;
  std::uint32_t total_iterations = 30000;
  std::uint32_t growth_stop_iteration = 15000;
  std::uint32_t sh_degree = 3;
  std::uint32_t max_splats = 0;
  bool run_preview = false;
  // Spherical chunks count six images per capture position.
  bool spherical = false;
  bool georeferenced = false;
  // Show intermediate exports while training.
  bool live_view = false;
};

struct TrainerOptions {
  std::uint64_t refine_interval_source = 0;
  bool lod = false;
  std::uint32_t lod_levels = 0;
  std::uint32_t lod_refine_steps = 0;
  double lod_decimation_keep = 0;
  double lod_image_scale = 0;
  std::uint32_t total_iterations = 0;
  std::uint32_t growth_stop_iteration = 0;
  std::uint32_t export_interval = 0;
  std::uint32_t sh_degree = 0;
  std::uint32_t max_splats = 0;
  std::uint32_t subsample = 0;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Step counts of one trainer stage with the times they arrived.
struct ProgressTracker {
  SteadyTime started;
  std::uint64_t total = 0;
  std::deque<std::pair<SteadyTime, std::uint64_t>> samples;

  // Records `steps` (limited to the total) at `now`, then drops the oldest
  // sample while at least three remain and the second-oldest is 60 whole
  // seconds old or older: the newest two always stay.
  void Record(SteadyTime now, std::uint64_t steps);
  // Steps per second between the oldest and the newest sample, known when
  // the count grew and the samples lie more than 4 whole seconds apart.
  std::optional<double> Rate() const;
  std::uint64_t Latest() const { return samples.empty() ? 0 : samples.back().second; }
};

// One progress record of the trainer: the text after "VELMORA: ", an
// object {"stage", "steps", "total_steps"} (other keys ignored) or the
// array of the three values.
struct ProgressLine {
  std::string stage;
  std::uint64_t steps = 0;
  std::uint64_t total_steps = 0;
};

// The record, or none when it is not one or its "total_steps" is 0.
std::optional<ProgressLine> parse_progress_line(std::string_view text);

// What the trainer's standard-output reader reports.
struct TrainerProgressSlot {
  std::mutex mutex;
  std::optional<ProgressTracker> training;
  std::optional<ProgressTracker> lod;
};

struct TrainerRunContext {
  // Present only when a block trains on a chosen GPU.
  std::optional<std::uint32_t> gpu;
  // Set by the block workers when a sibling block failed.
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TrainerProgressSlot> progress = std::make_shared<TrainerProgressSlot>();
};

// A worker that trains blocks of a large splat in its own folder.
struct BlockWorker : TrainerRunContext {
  std::filesystem::path folder;
};

// A worker over `folder` with no GPU index, a clear abort flag and an empty
// progress slot, for one block trained outside a worker pool.
BlockWorker new_block_worker(std::filesystem::path folder);

// The exports already seen and the one shown last.
struct CheckpointState {
  std::optional<std::filesystem::path> last_shown;
  std::set<std::filesystem::path> seen;
  std::optional<SteadyTime> last_scan;
};

using common::SplatStepTimings;

struct TrainerRunError {
  enum class Kind { kIoError, kProcessError, kExplained, kCancelled };
  Kind kind = Kind::kProcessError;
  // The message (the user's text for `kExplained`).
  std::string text;
  // `kExplained` only: the user-facing code and parameters.
  std::string code;
  std::vector<std::pair<std::string, common::ParamValue>> params;

  static TrainerRunError Explained(std::string code, std::string message,
                                   std::vector<std::pair<std::string, common::ParamValue>> params =
                                       {});
  static TrainerRunError Io(std::string text) { return {Kind::kIoError, std::move(text), "", {}}; }
  static TrainerRunError Process(std::string text) {
    return {Kind::kProcessError, std::move(text), "", {}};
  }
  static TrainerRunError Cancelled() { return {Kind::kCancelled, "", "", {}}; }

  // The variant name with its content in parentheses ("Cancelled" alone).
  std::string DebugText() const;
};

struct TrainedSplat {
  std::filesystem::path path;
  std::uint32_t iteration = 0;
};

// The trainer's option list for `options`, appended to `args`.
void trainer_arguments(std::vector<std::string>& args, const TrainerOptions& options);

// Training images, or capture positions (a sixth, rounded up) for a
// spherical capture; 0 with a warning when unknown.
std::uint64_t image_count(const TrainingDataset& dataset, bool spherical);

// The subsample factor of the initial cloud under the splat cap.
std::uint32_t initial_cloud(const TrainingDataset& dataset, bool spherical,
                            std::uint32_t max_splats);

// The subsample factor of `points` initial points over `positions` capture
// positions under the splat cap: about 125 points a position and at most
// 30 % of the cap; at least 1.
std::uint32_t subsample_factor(std::uint64_t points, std::uint64_t positions,
                               std::uint32_t max_splats);

// The level-of-detail values of a block run.
struct LodPlan {
  std::uint32_t levels = 0;
  std::uint32_t refine_steps = 0;
  double decimation_keep = 0;
  double image_scale = 0;
};

// The options of one block run: its own iterations (also the export
// interval), splat cap, images (capture positions) and initial points, the
// request's growth stop and SH degree, and the LOD values.
TrainerOptions block_trainer_settings(const SplatRunSettings& settings,
                                      std::uint32_t block_iterations, std::uint32_t block_cap,
                                      std::uint64_t block_images, std::uint64_t block_points,
                                      const LodPlan& lod);

// The options of the single full run: the request's iterations, exporting
// every 5,000 iterations with live checkpoints and else only at the end.
TrainerOptions single_run_settings(const SplatRunSettings& settings);

// The iteration number between the prefix and ".ply" ("+" allowed, 32 bits).
std::optional<std::uint32_t> parse_iteration_suffix(std::string_view file_name,
                                                    std::string_view prefix);

// The export of the highest iteration (the last listed among equals), its
// path canonical when possible; nothing when there is none.
std::optional<std::pair<std::uint32_t, std::filesystem::path>> list_exports(
    const std::filesystem::path& folder, std::string_view prefix);

// Removes the file when it exists; failures are only logged.
void remove_superseded(const std::filesystem::path& path);

// The failure text of a trainer that exited with `code`; logs its last error
// lines.
std::string trainer_failure(std::string_view label, int code,
                            const std::vector<std::string>& lines);

// Reader-thread bodies: "VELMORA: " progress lines into the slot; the last
// 40 non-empty error lines (at most 1,000 bytes each).
void read_trainer_stdout(std::shared_ptr<TrainerProgressSlot> slot, ::platform::process::Fd pipe);
std::vector<std::string> read_trainer_stderr(::platform::process::Fd pipe);

// Shows the exports of the folder not handled yet, in step order; each
// replaces (and removes) the one shown before.
void handle_checkpoint(const std::filesystem::path& export_folder, CheckpointState& state,
                       std::uint32_t total_iterations, bool georeferenced,
                       const common::AppHandleRef& app);

// Runs the short preview when the settings ask for one. Every outcome but a
// cancel is a success (a broken preview never stops a generation);
// `preview_seconds` is set whenever it ran.
std::expected<void, TrainerRunError> run_preview(const SplatRunSettings& settings,
                                                 const std::filesystem::path& model_folder,
                                                 SplatStepTimings& timings);

// Runs the full training into `export_folder` and answers its newest
// "velmora_" export, removing the older ones.
std::expected<TrainedSplat, TrainerRunError> run_trainer(
    const SplatRunSettings& settings, const TrainerOptions& options,
    const std::filesystem::path& model_folder, const std::filesystem::path& export_folder,
    const TrainerRunContext& context, std::optional<BlockRef> block, SplatStepTimings& timings);

// ---------------------------------------------------------------------------
// One generation: a single trainer run, or the blocks of a large splat.

// What the generation command hands to `generate_splat`: the run settings
// (output folder, trainer, handle, data set, iterations, SH degree, splat
// cap, preview, frame, live checkpoints) and the rest of the request.
struct SplatGenerationRequest {
  SplatRunSettings run;
  std::filesystem::path engine;
  std::vector<TrainingView> cameras;
  TrainingSource source;
  std::uint64_t gpu_memory = 0;
  std::uint32_t concurrent_block_runs = 1;
  common::DeviceType device_type = common::DeviceType::kRgbDrone;
};

struct SplatOutcome {
  common::SplatViewInfo view;
  // The viewer conversion failed; the run itself succeeded.
  std::optional<exports::SogExportError> view_warning;
  std::optional<std::filesystem::path> final_splat;
};

// One run holds up to 600 capture positions (650 for a spherical chunk,
// six images a position); true, with a log line, when `images` need more.
bool trains_in_blocks(std::uint64_t images, common::DeviceType device);

// Trains the request in one run or in blocks (the images of the data set's
// model decide; one run when they cannot be read).
std::expected<SplatOutcome, TrainerRunError> generate_splat(const SplatGenerationRequest& request,
                                                            const std::filesystem::path& final_path,
                                                            SplatStepTimings& timings);

// Trains a chunk above the one-run limit in blocks: splits it, runs the
// optional preview, trains the blocks on one worker per GPU, and turns the
// tiles' levels into the streamed scene of the view ("stream", its
// "lod-meta.json" the view path). A failed streamed conversion is only the
// outcome's view warning (every level file stays); any other failure or a
// cancel empties the output folder.
std::expected<SplatOutcome, TrainerRunError> run_block_split_splat(
    const SplatGenerationRequest& request, SplatStepTimings& timings);

// Stages the model, runs the preview and the full run, cleans the result
// into `final_path` and converts it for the viewer.
std::expected<SplatOutcome, TrainerRunError> run_single_splat(
    const SplatGenerationRequest& request, const std::filesystem::path& final_path,
    SplatStepTimings& timings);

// The block of a cleaning failure: its index and detail level.
struct CleanBlockContext {
  std::uint32_t index = 0;
  std::uint32_t level = 0;
};

// A cleaning failure as the user sees it: `Cancelled`, or `Explained` with
// the single-run or block code.
TrainerRunError clean_failure_error(const CleanError& failure,
                                    std::optional<CleanBlockContext> block);

// Removes every export of `prefix` in `folder`.
void run_finished(const std::filesystem::path& folder, std::string_view prefix);

// Removes what an unfinished single run wrote: its exports, the final
// splat and the viewer archive (also under its staging name).
void finish_run(const std::filesystem::path& folder, const std::filesystem::path& final_path);

// Calls `finish_run` when it goes, unless the run was marked finished.
class RunCleanup {
 public:
  RunCleanup(std::filesystem::path folder, std::filesystem::path final_path)
      : folder_(std::move(folder)), final_path_(std::move(final_path)) {}
  RunCleanup(const RunCleanup&) = delete;
  RunCleanup& operator=(const RunCleanup&) = delete;
  ~RunCleanup() {
    if (!finished_) finish_run(folder_, final_path_);
  }
  void mark_finished() { finished_ = true; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path final_path_;
  bool finished_ = false;
};

// Empties the folder of an unfinished large run when it goes (the folder
// itself stays), unless the run was marked finished.
class LargeRunCleanup {
 public:
  explicit LargeRunCleanup(std::filesystem::path folder) : folder_(std::move(folder)) {}
  LargeRunCleanup(const LargeRunCleanup&) = delete;
  LargeRunCleanup& operator=(const LargeRunCleanup&) = delete;
  ~LargeRunCleanup() { drop(); }
  void mark_finished() { finished_ = true; }
  void drop();

 private:
  std::filesystem::path folder_;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------
// The blocks of a large splat.

struct BlockEntry;  // velmora_blocks.h

// One block run: the trainer options (levels of detail on), the block of
// the layout, the folder holding the block folders, the layout's frame, an
// optional seed splat, the number of blocks (for the labels) and the
// lowest level cleaned into a tile.
struct BlockJob {
  TrainerOptions settings;
  const BlockEntry* block = nullptr;
  std::filesystem::path blocks_root;
  common::SplatPartition partition;
  std::optional<std::filesystem::path> seed;
  std::uint32_t block_count = 0;
  std::uint32_t first_level = 0;
};

// One cleaned level of a block.
struct BlockLevelTile {
  std::filesystem::path tile_path;
  std::uint64_t splat_count = 0;
  double scale = 0.0;
  std::uint32_t level = 0;
};

// RUN/block_workers/{worker}.
std::filesystem::path block_worker_folder(const std::filesystem::path& run_folder,
                                          std::uint32_t worker);

// The level exports of a block's export folder: per level the
// "velmora_{step}_lod{level}.ply" of the highest step; `names` receives
// every entry name that is text.
std::map<std::uint32_t, std::filesystem::path> level_exports(const std::filesystem::path& folder,
                                                             std::vector<std::string>& names);

// Trains one block in the worker's folder: stages the block's model (and
// seed), runs the trainer with levels of detail and cleans the levels from
// `first_level` up, cropped to the block's core, into RUN/tiles/{block}.
// Answers the tiles in level order.
std::expected<std::vector<BlockLevelTile>, TrainerRunError> train_block(
    const SplatGenerationRequest& request, const BlockJob& job, const BlockWorker& worker,
    SplatStepTimings& timings);

// Steps per second of a trainer's two stages, where known.
struct RateEstimate {
  std::optional<double> training;
  std::optional<double> lod;
};

// The rates a worker's progress slot shows now.
RateEstimate progress_rate_estimate(TrainerProgressSlot& slot);

struct BlocksFile;  // velmora_blocks.h

// What the block workers of one run share. The counter and the abort flag
// are used without the lock; every other field only under `mutex`, which
// is never held across a block run.
struct BlockQueue {
  struct Slot {
    std::shared_ptr<TrainerProgressSlot> progress;
    SteadyTime started;
  };
  SteadyTime started = std::chrono::steady_clock::now();
  std::uint64_t training_steps = 0;  // per block
  std::uint64_t lod_steps = 0;       // per block
  const BlocksFile* layout = nullptr;
  std::filesystem::path blocks_root;
  // The trainer options of one block.
  std::function<TrainerOptions(const BlockEntry&)> job_builder;
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint32_t> next{0};

  std::mutex mutex;
  std::optional<RateEstimate> rates;
  std::vector<std::optional<Slot>> slots;  // one per worker; empty while idle
  double finished_seconds = 0;
  std::uint32_t finished = 0;
  std::uint32_t block_count = 0;
};

// What a worker hands back: its timings, its failure (none: it finished)
// and the level-0 tile of every block it trained.
struct BlockWorkerResult {
  SplatStepTimings timings;
  std::optional<TrainerRunError> failure;
  std::vector<common::SplatTile> tiles;
};

// One worker's loop: takes the next block until none is left, the job is
// cancelled or the abort flag is set, training each in its own folder.
BlockWorkerResult block_worker(const SplatGenerationRequest& request, BlockQueue& queue,
                               std::uint32_t worker, std::optional<std::uint32_t> gpu);

// The largest time left once each waiting block (of `per_block` seconds)
// went to the worker with the least time left (the first among equals); 0
// without busy workers.
double remaining_block_seconds(std::vector<double> time_left, std::uint64_t waiting,
                               double per_block);

// The "trainingBlocks" status of the queue: finished of all blocks, with
// progress and remaining time when the rates allow.
SplatGenerationStatus block_training_status(BlockQueue& queue);

// Runs `workers` workers (GPU n for worker n when there are two or more)
// on threads that adopt `job` as their current job; about once a second
// and after each worker's end the status is sent with `app`. A failure
// other than a cancel sets the abort flag. Answers the results in arrival
// order once every worker has been joined.
std::vector<BlockWorkerResult> block_status_emitter(std::uint32_t workers,
                                                    std::shared_ptr<process::Job> job,
                                                    const SplatGenerationRequest& worker_request,
                                                    BlockQueue& queue,
                                                    const common::AppHandleRef& app);

}  // namespace corvane::velmora
