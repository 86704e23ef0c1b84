/*
 * Runs the sparse reconstruction of one chunk from the webview command to the result event. The
 * command takes the chunk out of its arguments and hands it to a SparseRun, whose Steps method
 * works through set-up, the engine steps still due, filtering, read-back and export while a job
 * guard is held. Paths, timings and poses gather in `info_`; step updates send `working_` with a
 * copy of it, and the result joins it to the untouched input chunk. A fatal error leaves through
 * Fail, whereas failed clean-ups, filtering and statistics are logged and the run goes on.
 */
#include "src/quendar/quendar_command.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "src/app_state/app_state.h"
#include "src/common/engine_path.h"
#include "src/common/frontend_error_message.h"
#include "src/common/log.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/common/step_cleanup.h"
#include "src/process/process_registry.h"
#include "src/quendar/quendar_export.h"
#include "src/quendar/quendar_feature_extraction.h"
#include "src/quendar/quendar_init.h"
#include "src/quendar/quendar_matching.h"
#include "src/quendar/quendar_sparse_reconstruction.h"

namespace corvane::quendar {
namespace {

namespace fs = std::filesystem;
using common::ReconstructionWorkflowStep;
constexpr std::string_view kTarget = kCommandTarget;

constexpr std::string_view kStartedEvent = "quendar_sparse_reconstruction_started";
constexpr std::string_view kStepUpdateEvent = "quendar_sparse_reconstruction_step_update";
constexpr std::string_view kResultEvent = "quendar_sparse_reconstruction_command_result";
constexpr std::string_view kErrorEvent = "quendar_sparse_reconstruction_command_error";

// What the front end is told about a fatal error. The views must point at text with static
// lifetime, as the literals below do. Technical detail goes to the log before Fail is called and
// is not part of the pair.
struct Failure {
  std::string_view code;
  std::string_view message;
};

// This pair and the ones below each belong to a single exit of SparseRun::Steps, so a code
// identifies the place where a run ended.
constexpr Failure kNoEngine = {
    "52RC",
    "Failed to locate the reconstruction tool. The application may be corrupted or "
    "incompletely installed."};
constexpr Failure kNoFolders = {
    "82RC", "Failed to create reconstruction directories. Please check disk space and permissions."};
constexpr Failure kNoVocabTree = {
    "204RC", "Could not locate the vocabulary tree. The application may be incorrectly installed."};
constexpr Failure kDatabaseFailed = {
    "173RC",
    "Failed to initialize the reconstruction database. The reconstruction tool may be missing or "
    "corrupted."};
constexpr Failure kExtractionFailed = {
    "191RC",
    "Feature extraction failed. This may be due to insufficient memory, an incompatible GPU, or "
    "corrupted images."};
constexpr Failure kMatchingFailed = {
    "211RC",
    "Feature matching failed. This may be due to insufficient memory or an incompatible GPU."};
constexpr Failure kMappingFailed = {
    "231RC",
    "Sparse reconstruction failed. The images may not have enough overlap or sufficient features "
    "for reconstruction."};
constexpr Failure kNoModel = {
    "244RC",
    "Reconstruction failed to produce a valid model. The images may not have enough overlap or "
    "visual features."};
constexpr Failure kReadBackFailed = {
    "315RC",
    "Failed to read the reconstructed camera poses. The reconstruction data may be corrupted."};
constexpr Failure kExportFailed = {
    "332RC", "Failed to export the sparse point cloud. Please check disk space and permissions."};

// Gives the system's message followed by its number, for example "No such file or directory (os
// error 2)" for ENOENT.
std::string OsErrorText(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// A resource below the resource folder that must exist.
std::expected<fs::path, std::string> ResolveResource(const common::AppHandle& app,
                                                     const fs::path& relative) {
  auto path = app.Resolve(relative, common::BaseFolder::kResource);
  if (!path) return std::unexpected(path.error());
  std::error_code code;
  // The overload with an error code does not throw. A path that cannot be examined yields false
  // and is reported like a missing one.
  if (!fs::exists(*path, code)) {
    return std::unexpected(fmt::format("resource path `{}` does not exist", path->string()));
  }
  return *path;
}

void EmitChunkJson(common::AppHandle& app, std::string_view event, const std::string& payload) {
  emit_json_event(app, event, payload, kTarget);
}

void EmitChunk(common::AppHandle& app, std::string_view event, const common::ProjectChunk& chunk,
               bool as_array) {
  emit_chunk_event(app, event, chunk, as_array, kTarget);
}

// One run; the job guard lives for exactly this object.
class SparseRun {
 public:
  // The chunk is held by reference and must outlive the run; nothing here modifies it, so it stays
  // available as the base for the result.
  SparseRun(const common::AppHandleRef& app, const common::ProjectChunk& chunk, bool requested)
      : app_(app), chunk_(chunk), requested_(requested) {}

  // The guard is taken before the first step, so even a missing engine is reported from within the
  // job. Only a true result marks it finished; after a failure it is destroyed unmarked.
  void Run() {
    process::JobGuard guard =
        process::begin_job(app_, process::JobKind::kReconstruction, chunk_.chunk_id.ToString());
    if (Steps()) guard.mark_finished();
  }

 private:
  // Returns false in every case, so that `return Fail(...)` both reports the error and ends Steps
  // with the value that keeps the job unfinished.
  bool Fail(const Failure& failure) {
    common::emit_frontend_error(
        *app_, kErrorEvent,
        common::FrontendErrorMessage::FromText(common::ErrorContext::kSparseReconstruction, true,
                                               false, failure.code, failure.message));
    return false;
  }

  // Copies `info_` afresh each time, so an update carries the timings known by then: the one for
  // matching already includes the seconds of an extraction that has just run. The flag is cleared
  // on the copy only, because the result takes its true value from `info_`.
  void StepUpdate(ReconstructionWorkflowStep step) {
    working_.reconstruction_workflow_step = step;
    working_.reconstruction_info = info_;
    // The chunk has no model until the result says so.
    working_.reconstruction_info.is_reconstructed = false;
    EmitChunk(*app_, kStepUpdateEvent, working_, false);
  }

  // A failed clean-up is a warning and never ends the run. The callable receives the input chunk
  // and returns an expected whose error is a system error code.
  template <typename Cleanup>
  void CleanUp(Cleanup cleanup, std::string_view warning) {
    if (auto cleaned = cleanup(chunk_); !cleaned) {
      log::Warn(kTarget, "{}: {}", warning, OsErrorText(cleaned.error()));
    }
  }

  bool Steps() {
    log::Info(kTarget, "Starting sparse reconstruction");
    log::Debug(kTarget, "Chunk name: {}", chunk_.chunk_name);
    log::Debug(kTarget, "Chunk ID: {}", chunk_.chunk_id.ToString());
    log::Debug(kTarget, "Use multi-GPU (requested): {}", requested_);
    log::Debug(kTarget, "Platform: {}, Architecture: {}", "linux", "x86_64");

    log::Debug(kTarget, "Resolving executable path...");
    auto engine = ResolveResource(*app_, fs::path(common::kEngineRelativePath));
    if (!engine) {
      log::Error(kTarget, "Failed to resolve quendar executable path: {}", engine.error());
      return Fail(kNoEngine);
    }
    log::Debug(kTarget, "Quendar path: {}", engine->string());

    const common::ReconPaths paths = common::recon_paths(chunk_.chunk_path);
    log::Debug(kTarget, "Reconstruction output directory: {}", paths.recon.string());
    log::Debug(kTarget, "Database path: {}", paths.database.string());
    log::Debug(kTarget, "Sparse directory: {}", paths.sparse.string());
    log::Debug(kTarget, "Creating reconstruction directories...");
    // Comes before the resume decision, so a resumed chunk gets missing folders back as well.
    if (auto created = create_recon_directories(paths); !created) {
      log::Error(kTarget, "Failed to create reconstruction directories: {}",
                 OsErrorText(created.error()));
      return Fail(kNoFolders);
    }
    log::Debug(kTarget, "All reconstruction directories created successfully");

    // Must precede the first StepUpdate, which copies `info_`. Timings from an earlier run are
    // carried over here and replaced one by one as steps complete.
    info_ = new_reconstruction_info(paths, chunk_.reconstruction_info);
    const EngineContext context{*engine, chunk_.image_origin_path, paths.camera_config,
                                chunk_.image_origin_device_type};

    const common::HardwareCapability capability = app_state::Get(*app_)->hardware_capability();
    log::Debug(kTarget, "Hardware capability: {}", capability.debug_text());

    // Looked up before the started event and the first clean-up, so a missing file ends the run
    // while the outputs of an earlier one are still in place.
    auto vocab_tree = ResolveResource(*app_, fs::path(kVocabTreeRelativePath));
    if (!vocab_tree) {
      log::Error(kTarget, "Failed to resolve vocab tree path: {}", vocab_tree.error());
      return Fail(kNoVocabTree);
    }
    log::Debug(kTarget, "Vocab tree path: {}", vocab_tree->string());

    const auto& images = chunk_.image_extracted_information_list;
    log::Debug(kTarget, "Number of images in chunk: {}", images.size());
    log::Debug(kTarget, "Device type: {}", common::enum_name(chunk_.image_origin_device_type));
    // The request is only a wish; the image count and the hardware take part in the decision. The
    // outcome goes to extraction and matching, while the mapper is called without it.
    const bool multi_gpu = common::use_multi_gpu(requested_, images.size(), capability);
    log::Debug(kTarget, "Use multi-GPU (effective): {}", multi_gpu);
    const ReconstructionWorkflowStep resume = chunk_.reconstruction_workflow_step;
    log::Debug(kTarget, "Reconstruction workflow step on chunk: {}", common::log_text(resume));
    // Only two steps count as resume points, and any other value, finished included, starts from
    // the beginning. With feature matching the two flags are false and true; with reconstruction
    // both are false and just the mapper runs.
    const bool run_extraction = resume != ReconstructionWorkflowStep::kFeatureMatching &&
                                resume != ReconstructionWorkflowStep::kReconstruction;
    const bool run_matching = resume != ReconstructionWorkflowStep::kReconstruction;
    if (resume == ReconstructionWorkflowStep::kFeatureMatching) {
      log::Info(kTarget, "Resuming from feature matching (skipping init + extraction)");
    } else if (resume == ReconstructionWorkflowStep::kReconstruction) {
      log::Info(kTarget, "Resuming from reconstruction (skipping init + extraction + matching)");
    }

    // Has to be filled before the first StepUpdate, which would otherwise send a default chunk
    // with nothing but its step and info set.
    working_ = chunk_;
    log::Debug(kTarget, "Emitting quendar_sparse_reconstruction_started event");
    // The failures above return before this point, so an error event can reach the front end
    // without a started event ahead of it.
    EmitChunkJson(*app_, kStartedEvent, "null");

    // A reference into `info_`, so seconds stored through it appear in the next step update and in
    // the result.
    auto& timings = info_.reconstruction_step_timings;
    if (run_extraction) {
      // A full run begins with a new database, so this is the one clean-up variant that covers it.
      // The later steps use the variant without it, since they depend on what the database holds.
      CleanUp([](const auto& c) { return common::clean_reconstruction_outputs_and_database(c); },
              "Pre-cleanup for feature extraction failed");
      log::Info(kTarget, "Step 1/3: Initializing database...");
      if (auto done = initialize_database(paths.database, *engine); !done) {
        log::Error(kTarget, "Database initialization failed: {}", done.error().debug_text());
        return Fail(kDatabaseFailed);
      }
      log::Info(kTarget, "Database initialization completed");
      log::Info(kTarget, "Step 1/3: Extracting features...");
      // Sent after the database is ready; a failed initialization therefore produces an error
      // without any step update.
      StepUpdate(ReconstructionWorkflowStep::kFeatureExtraction);
      const auto start = std::chrono::steady_clock::now();
      if (auto done = extract_features(paths.database, context, capability, chunk_.camera_list,
                                       images, app_, multi_gpu);
          !done) {
        log::Error(kTarget, "Feature extraction failed: {}", done.error().debug_text());
        return Fail(kExtractionFailed);
      }
      // Stored only after success. When extraction is skipped, the value from the earlier run
      // stays as it came in with the chunk.
      timings.feature_extraction_seconds = elapsed_seconds(start);
      log::Info(kTarget, "Feature extraction completed in {:.2f}s",
                *timings.feature_extraction_seconds);
    }

    if (run_matching) {
      // A resumed run gets here without initialize_database, so the database must survive this
      // clean-up or there would be no features to match.
      CleanUp([](const auto& c) { return common::clean_reconstruction_outputs(c); },
              "Pre-cleanup for matching failed");
      log::Info(kTarget, "Step 2/3: Matching features...");
      StepUpdate(ReconstructionWorkflowStep::kFeatureMatching);
      const MatchingInputs inputs{paths.database,           paths.sparse, capability,
                                  chunk_.image_order_type,  chunk_.camera_list.size(),
                                  *vocab_tree,              multi_gpu};
      const auto start = std::chrono::steady_clock::now();
      if (auto done = match_features(inputs, context, images, app_); !done) {
        log::Error(kTarget, "Feature matching failed: {}", done.error().debug_text());
        return Fail(kMatchingFailed);
      }
      timings.feature_matching_seconds = elapsed_seconds(start);
      log::Info(kTarget, "Feature matching completed in {:.2f}s",
                *timings.feature_matching_seconds);
      // Runs after the matching time has been taken and so is not part of it. A failure is only
      // logged, and the mapper continues with the database as it is.
      if (auto cleaned = clean_database(paths.database, *engine); !cleaned) {
        log::Warn(kTarget, "Database cleaning after matching failed: {}",
                  cleaned.error().debug_text());
      }
    }

    // Needed on every path, because a resume at reconstruction skips the clean-ups above. A model
    // left from an earlier run would also make HasModel answer true after a mapper that wrote
    // nothing.
    CleanUp([](const auto& c) { return common::clean_reconstruction_outputs(c); },
            "Pre-cleanup for sparse reconstruction failed");
    log::Info(kTarget, "Step 3/3: Running sparse reconstruction...");
    StepUpdate(ReconstructionWorkflowStep::kReconstruction);
    const auto start = std::chrono::steady_clock::now();
    if (auto done = run_mapper(paths.database, paths.sparse, context, images, app_); !done) {
      log::Error(kTarget, "Sparse reconstruction failed: {}", done.error().debug_text());
      return Fail(kMappingFailed);
    }
    timings.sparse_reconstruction_seconds = elapsed_seconds(start);
    log::Info(kTarget, "Sparse reconstruction completed in {:.2f}s",
              *timings.sparse_reconstruction_seconds);

    // Both clean-ups belong between mapping and the filtering and export below, which write new
    // files. Moved past the export, the second one could take the fresh point cloud with it.
    CleanUp([](const auto& c) { return common::remove_temp_folders(c); },
            "Post-cleanup for sparse reconstruction failed");
    CleanUp([](const auto& c) { return common::clean_sparse_export(c); },
            "Pre-cleanup for export failed");

    log::Info(kTarget, "Verifying reconstruction output...");
    // A mapper that reports success may still have left the folder empty, so its return value
    // alone does not prove that a model exists.
    if (!HasModel(paths.sparse)) {
      log::Error(kTarget, "No reconstruction model found at {}", paths.sparse.string());
      return Fail(kNoModel);
    }

    log::Info(kTarget, "Applying filtering pipeline...");
    // Returns nothing, since the run goes on with the unfiltered model if filtering fails. It must
    // come before the read-back, so that poses, point cloud and statistics describe the same
    // model.
    run_filtering_pipeline(paths.sparse, paths.temp_bb, paths.temp_filter, context);

    log::Info(kTarget, "Exporting reconstruction data...");
    auto poses = read_camera_poses(paths.sparse);
    if (!poses) {
      log::Error(kTarget, "Failed to read camera poses: {}",
                 StepError::Process(poses.error()).debug_text());
      return Fail(kReadBackFailed);
    }
    // Moved in after the last step update, so the poses and intrinsics travel with the result
    // event only.
    info_.visual_odometry_image_pose_list = std::move(poses->poses);
    info_.reconstruction_optimized_camera_intrinsic_list = std::move(poses->cameras);
    log::Debug(kTarget, "Camera poses read");

    if (auto exported = export_sparse_as_ply(paths.sparse, paths.sparse_recon_ply, context);
        !exported) {
      log::Error(kTarget, "Failed to export PLY: {}", exported.error().debug_text());
      return Fail(kExportFailed);
    }
    log::Debug(kTarget, "PLY export completed");
    // Does not fail the run: statistics that cannot be read become default values, unlike poses or
    // a point cloud, whose failure is fatal.
    info_.reconstruction_statistics = log_reconstruction_statistics(paths.sparse);

    // Starts from the input chunk and not from `working_`, whose info has the model flag cleared.
    // `info_` still has it set, which makes this the first event to announce a model.
    common::ProjectChunk result = chunk_;
    result.reconstruction_info = info_;
    result.reconstruction_workflow_step = ReconstructionWorkflowStep::kFinished;
    log::Debug(kTarget, "Emitting quendar_sparse_reconstruction_command_result event");
    // Sent before Run marks the job finished. True wraps the single chunk in an array, while step
    // updates send a plain object.
    EmitChunk(*app_, kResultEvent, result, true);
    log::Info(kTarget, "Sparse reconstruction finished successfully");
    return true;
  }

  // The mapper leaves a model when it writes anything into the folder; an
  // empty folder (the clean-ups keep it) is no model.
  static bool HasModel(const fs::path& sparse) {
    std::error_code code;
    if (!fs::is_directory(sparse, code)) return false;
    // is_empty returns false on an error as well, so without the test of the code an unreadable
    // folder would pass for one with a model.
    return !fs::is_empty(sparse, code) && !code;
  }

  common::AppHandleRef app_;
  const common::ProjectChunk& chunk_;
  const bool requested_;
  // The copy that step updates send; its step and info are overwritten for each of them.
  common::ProjectChunk working_;
  // Collects what the run produces. It is kept apart from `working_` so that the cleared model
  // flag never gets into the result.
  common::ReconstructionInfo info_;
};

}  // namespace

std::expected<void, std::error_code> create_recon_directories(const common::ReconPaths& paths) {
  for (const fs::path* folder :
       {&paths.recon, &paths.sparse, &paths.dense, &paths.mesh, &paths.cube_export}) {
    std::error_code code;
    // A folder that already exists is no error, which lets a chunk run again. Folders made before
    // a failure are left in place.
    fs::create_directories(*folder, code);
    if (code) return std::unexpected(code);
  }
  return {};
}

// Takes nothing but the timings from the incoming info, so poses, intrinsics and statistics of an
// earlier run do not show up in a new one. The paths are set without checking for files; dense and
// mesh outputs are named although this run does not make them.
common::ReconstructionInfo new_reconstruction_info(const common::ReconPaths& paths,
                                                   const common::ReconstructionInfo& incoming) {
  common::ReconstructionInfo info;
  info.is_reconstructed = true;
  info.db_path = paths.database.string();
  info.sparse_dir_path = paths.sparse.string();
  info.dense_dir_path = paths.dense.string();
  info.mesh_dir_path = paths.mesh.string();
  info.sparse_reconstruction_ply_file_path = paths.sparse_recon_ply.string();
  info.dense_reconstruction_ply_file_path = paths.dense_recon_ply.string();
  info.mesh_reconstruction_ply_file_path = paths.textured_mesh_ply.string();
  info.cube_image_projection_export_dir_path = paths.cube_export.string();
  // Densify settings start from these fixed values in every run, whatever the incoming info held.
  info.densify_image_undistortion_quality = common::ImageUndistortionQuality::kHigh;
  info.densify_mode = common::DensifyMode::kNormal;
  info.densify_refinement = common::DensifyRefinement::kPixel;
  info.reconstruction_step_timings = incoming.reconstruction_step_timings;
  return info;
}

// Works as a chain: the crop reads the model, the point filter reads the crop, and only then is
// the model folder replaced. Each early return comes before that last call or from its own
// failure, so a failed crop or filter leaves the mapper's model to the caller.
void run_filtering_pipeline(const fs::path& model, const fs::path& crop, const fs::path& filter,
                            const EngineContext& context) {
  log::Info(kTarget, "Starting filtering pipeline...");
  if (auto done = crop_to_bounding_box(model, crop, context, kBoundingBoxPercentile); !done) {
    log::Error(kTarget, "Bounding box filtering failed: {}", done.error().text());
    return;
  }
  // Reads from `crop`, not `model`, so it must follow a successful crop. The permitted
  // reprojection error depends on the device type, the minimum track length does not.
  if (auto done = filter_points(crop, filter, context, kMinTrackLength,
                                max_reprojection_error(context.device_type));
      !done) {
    log::Error(kTarget, "Point filtering failed: {}", done.error().text());
    return;
  }
  if (auto done = finalize_filtered_model(model, crop, filter); !done) {
    log::Error(kTarget, "Failed to finalize filtered model: {}", done.error().text());
    return;
  }
  log::Info(kTarget, "Filtering pipeline completed successfully");
}

// A failure is logged as an error but returned as default statistics, so the caller cannot tell it
// from the value alone.
common::ReconstructionStatistics log_reconstruction_statistics(const fs::path& model) {
  auto statistics = common::read_model_statistics(model);
  if (!statistics) {
    log::Error(kTarget, "Failed to compute reconstruction statistics from {}: {}", model.string(),
               statistics.error().message);
    return {};
  }
  log::Info(kTarget,
            "Reconstruction statistics: {} points, {} observations, {} images, mean reproj err "
            "{:.4f}px (median {:.4f}px), mean track len {:.2f}",
            statistics->num_points, statistics->num_observations,
            statistics->num_registered_images, statistics->mean_reprojection_error,
            statistics->median_reprojection_error, statistics->mean_track_length);
  return *statistics;
}

void run_sparse_reconstruction(const common::AppHandleRef& app, const common::ProjectChunk& chunk,
                               bool use_multi_gpu_requested) {
  // The temporary lives until Run returns, which covers the reference it holds to the caller's
  // chunk.
  SparseRun(app, chunk, use_multi_gpu_requested).Run();
}

void quendar_sparse_reconstruction_command(const common::AppHandleRef& app,
                                           ::platform::webview::Call& call,
                                           command::DecodedArgs& args) {
  // Moved out of the arguments to avoid copying the image lists. The local must stay alive for the
  // whole run, since SparseRun refers to it.
  const common::ProjectChunk chunk = std::move(args.get<common::ProjectChunk>("projectChunk"));
  run_sparse_reconstruction(app, chunk, args.get<bool>("useMultiGpu"));
  // The answer is null after a failed run too; success or failure reaches the front end through
  // events alone.
  command::answer_null(call, {});
}

}  // namespace corvane::quendar
