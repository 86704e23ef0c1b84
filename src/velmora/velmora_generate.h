// The trainer's child runs of a splat generation and their status events:
// the optional short preview run and the full training run (once, or once
// per block of a large splat), the trainer's command line, the readers of
// its output, the checkpoints shown while it trains, the status the front
// end's splat panel reads, and what a run leaves in the export folder.
//
// Both runs block the calling thread, whose current job owns the trainer: a
// cancel of that job (or, for a block, the abort flag a failed sibling sets)
// stops the trainer within one 100 ms poll.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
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

  // Records `steps` (limited to the total) at `now`, dropping samples older
  // than 60 seconds while more than two remain.
  void Record(SteadyTime now, std::uint64_t steps);
  // Steps per second between the oldest and the newest sample, known when
  // the count grew and the samples lie more than 4 whole seconds apart.
  std::optional<double> Rate() const;
  std::uint64_t Latest() const { return samples.empty() ? 0 : samples.back().second; }
};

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

// The exports already seen and the one shown last.
struct CheckpointState {
  std::optional<std::filesystem::path> last_shown;
  std::set<std::filesystem::path> seen;
  std::optional<SteadyTime> last_scan;
};

struct SplatStepTimings {
  std::optional<double> preview_seconds;
  std::optional<double> training_seconds;
};

struct TrainerRunError {
  enum class Kind { kIoError, kProcessError, kExplained, kCancelled };
  Kind kind = Kind::kProcessError;
  std::string text;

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

}  // namespace corvane::velmora
