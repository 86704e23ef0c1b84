// The messages of a training run and the stream that carries them.
//
// A run is a producer function handed an Emitter: it emits ProcessMessages
// in order and returns either success (the stream's end) or the error that
// ends the run. Emit returns once the consumer has the message, so the
// producer is never more than one message ahead. The consumer logs events
// and warnings and writes progress records as progress lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "crates/marrel-error/error.h"
#include "crates/marrel-process/train_stream_config.h"

namespace marrel::process {

enum class ProgressStage : uint8_t {
  kOpeningDataset = 0,
  kInitializingSplats = 1,
  kTraining = 2,
  kQualityReport = 3,
  kLodTraining = 4,
};

// "opening_dataset", "initializing_splats", "training", "quality_report",
// "lod_training".
std::string_view StageName(ProgressStage stage);

struct ProgressUpdate {
  ProgressStage stage = ProgressStage::kOpeningDataset;
  uint32_t steps = 0;
  uint32_t total_steps = 0;
  bool operator==(const ProgressUpdate&) const = default;
};

// {"stage":"training","steps":1200,"total_steps":30000}: the three members in
// this order, no white space.
std::string SerializeProgress(const ProgressUpdate& update);

// What a loaded scene tells the front end.
class SceneViews {
 public:
  virtual ~SceneViews() = default;
  virtual uint64_t view_count() const = 0;
};

// The scores of a written quality report.
struct QualitySummary {
  enum class Split { kTrain, kEval };
  Split split = Split::kTrain;
  uint64_t num_views = 0;
  float psnr = 0, ssim = 0, lpips = 0;
};

struct TrainingStarted {
  std::unique_ptr<TrainStreamConfig> config;
};
struct DatasetLoaded {
  std::shared_ptr<const SceneViews> train_scene;
  std::shared_ptr<const SceneViews> eval_scene;  // null: no views held out
};
struct RefineStep {
  uint32_t iter = 0;
  uint32_t num_splats = 0;
};
struct EvalStep {
  uint32_t iter = 0;
  float avg_psnr = 0, avg_ssim = 0;
};
struct RenderWork {
  uint32_t iter = 0;
  uint32_t num_splats = 0;
  float visible_per_step = 0;
  float intersections_per_step = 0;
};
struct QualityReportWritten {
  std::filesystem::path path;
  std::unique_ptr<QualitySummary> report;
};

using ProcessEvent = std::variant<TrainingStarted, DatasetLoaded, RefineStep, EvalStep, RenderWork,
                                  QualityReportWritten>;

// A failure the run survives.
struct Warning {
  Error error;
};

using ProcessMessage = std::variant<ProgressUpdate, ProcessEvent, Warning>;

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Returns once the consumer has taken `message`.
  virtual void Emit(ProcessMessage message) = 0;
};

// A training run, not started until called (on the thread that consumes it).
using ProcessStream = std::move_only_function<Result<void>(Emitter&)>;

}  // namespace marrel::process
