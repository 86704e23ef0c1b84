// "quendar_sparse_reconstruction_command": turns the images of one chunk
// into a sparse model with the engine and hands the updated chunk back.
//
// The run is one job of kind reconstruction, on the calling thread from
// start to end: it resolves the engine and the vocabulary tree among the
// resources, creates the chunk's reconstruction folders, sends
// "quendar_sparse_reconstruction_started", then runs the three steps
// (database and feature extraction, matching, mapping), each announced by
// "quendar_sparse_reconstruction_step_update" with the working copy of the
// chunk; it resumes at the chunk's "featureMatching" or "reconstruction"
// step. After mapping the model is filtered, read back, exported as
// "recon/sparse_recon.ply" and its statistics are logged; the result event
// carries an array of the one finished chunk. A fatal failure sends one
// "quendar_sparse_reconstruction_command_error" record (dropped while a
// user's cancel is under way; the job guard then sends "task_cancelled").
// The call is answered with null once the run has ended.
//
// The step updates carry `isReconstructed` false: only the result says the
// chunk has a model, so a failed or cancelled run never leaves the front
// end with a chunk that claims a model its clean-ups removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/chunk_paths.h"
#include "src/common/hardware_classification.h"
#include "src/common/project_chunk.h"
#include "src/quendar/engine_context.h"

namespace corvane::quendar {

inline constexpr std::string_view kCommandTarget = "corvane_lib::quendar::quendar_command";
inline constexpr std::string_view kVocabTreeRelativePath = "static/vocab/vocab_large.bin";

// "recon", "sparse", "dense", "mesh", "cube_export", each with its parents;
// stops at the first failure.
std::expected<void, std::error_code> create_recon_directories(const common::ReconPaths& paths);

// The reconstruction info a run starts from.
common::ReconstructionInfo new_reconstruction_info(const common::ReconPaths& paths,
                                                   const common::ReconstructionInfo& incoming);

// Crop, point filter and replacement of the model; failures are logged and
// the model folder stays usable.
void run_filtering_pipeline(const std::filesystem::path& model, const std::filesystem::path& crop,
                            const std::filesystem::path& filter, const EngineContext& context);

// The model's statistics (zero when they cannot be computed), logged.
common::ReconstructionStatistics log_reconstruction_statistics(const std::filesystem::path& model);

// The whole run for one chunk; events go through `app`.
void run_sparse_reconstruction(const common::AppHandleRef& app, const common::ProjectChunk& chunk,
                               bool use_multi_gpu_requested);

// The command's body.
void quendar_sparse_reconstruction_command(const common::AppHandleRef& app,
                                           ::platform::webview::Call& call,
                                           command::DecodedArgs& args);

}  // namespace corvane::quendar
