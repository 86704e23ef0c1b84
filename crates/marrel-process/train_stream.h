// One whole training run as a stream of process messages: load the dataset,
// make the starting splats, the trainer and the scene loader, then one loop
// of training steps over the main training and the level-of-detail levels.
// Around each step the loop refines, evaluates on the held-out views,
// exports, reports progress, summarises the render work and, at the end of
// the main training, writes the quality report.
//
// Messages, in order: TrainingStarted; the dataset's warnings; progress
// OpeningDataset 1/1; DatasetLoaded; InitializingSplats 0/1 (and the
// subsampling warning) then 1/1; Training start_iter/total when training
// remains; per step the EvalStep, export warnings, RefineStep, the Training
// (or LodTraining) progress on every fifth step and at the stage's end, the
// RenderWork summary every 500th step, and the quality report's messages.
//
// Ends with an error for a failed dataset load, a closed scene loader
// ("Scene loader channel closed unexpectedly"), options the loop cannot
// run with, and the failures of a level boundary; evaluation, export and
// report failures are warnings and the run goes on.
#pragma once

#include <memory>
#include <optional>

#include "crates/marrel-error/error.h"
#include "crates/marrel-process/messages.h"
#include "crates/marrel-process/process_stream.h"
#include "crates/marrel-process/train_stream_config.h"
#include "crates/marrel-vfs/vfs.h"
#include "platform/tensor/device.h"

namespace marrel::process {

Result<void> TrainStream(std::shared_ptr<const vfs::MarrelVfs> source,
                         std::optional<ModelFolder> model_override, const TrainStreamConfig& config,
                         const platform::tensor::Device& device, Emitter& emit);

// The refinement gate of loop position `p` in a phase of `n` steps.
bool RefinesAt(uint32_t p, uint32_t n, uint32_t refine_every);

}  // namespace marrel::process
