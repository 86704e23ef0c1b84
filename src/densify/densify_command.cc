/*
 * Turns a reconstructed chunk into a dense point cloud by running the external engine for
 * undistortion, patch match and fusion, then building an octree index of the result.
 * densify_point_cloud_command decodes the call and run_densify drives one DensifyRun, whose Steps
 * checks the input, derives paths and options and starts the steps in order. The input chunk stays
 * untouched; settings, times and results gather in the copy working_, which the step events and
 * the final event carry. The workflow step stored in the input chunk decides which steps are
 * skipped. Failed cleanups and a failed index are only logged.
 */
#include "src/densify/densify_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "src/app_state/app_state.h"
#include "src/common/chunk_paths.h"
#include "src/common/engine_path.h"
#include "src/common/frontend_error_message.h"
#include "src/common/log.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/common/step_cleanup.h"
#include "src/densify/densify_profile.h"
#include "src/process/process_registry.h"
#include "src/quendar/engine_context.h"
#include "src/quendar/engine_step_runs.h"
#include "src/quendar/quendar_cubic_export.h"
#include "src/quendar/quendar_progress.h"

namespace corvane::densify {
namespace {

namespace fs = std::filesystem;
using common::CommandTargetAspect;
using common::DensifyWorkflowStep;
using quendar::EngineStep;
using quendar::ProgressField;
constexpr std::string_view kTarget = kCommandTarget;

// A full run sends started, a step update before patch match and before fusion, progress in
// between, and the result last. A run that fails sends the error event in place of the result; one
// refused by the early checks sends it without a started event.
constexpr std::string_view kStartedEvent = "densify_point_cloud_started";
constexpr std::string_view kStepUpdateEvent = "densify_point_cloud_step_update";
constexpr std::string_view kProgressEvent = "densify_point_cloud_progress";
constexpr std::string_view kResultEvent = "densify_point_cloud_command_result";
constexpr std::string_view kErrorEvent = "densify_point_cloud_command_error";

// A code and text for the frontend. Only a message sent with `with_segment` is run through fmt, so
// a placeholder in another message would be shown as it stands.
struct Failure {
  std::string_view code;
  std::string_view message;
};

constexpr Failure kNotGeoreferenced = {
    "38DC",
    "Cannot densify the georeferenced point cloud for segment '{}'. The segment must be "
    "georeferenced first."};
constexpr Failure kNoEngine = {
    "52DC",
    "Failed to locate the reconstruction tool. The application may be corrupted or "
    "incompletely installed."};
constexpr Failure kNoChunkPath = {
    "118DC",
    "The dense reconstruction output location could not be determined for this segment. Its "
    "project folder may be missing or the segment record may be incomplete."};
constexpr Failure kNoSparse = {
    "122DC",
    "The sparse reconstruction directory was not found. Please ensure the reconstruction step "
    "completed successfully."};
constexpr Failure kNoWorkspace = {
    "135DC",
    "Failed to create the dense reconstruction directory. Please check disk space and "
    "permissions."};
constexpr Failure kCubicExportFailed = {
    "150DC",
    "Failed to export spherical images to cubic projection. The reconstruction data may be "
    "corrupted."};
constexpr Failure kNoCubeCamera = {
    "155DC", "Failed to read camera dimensions from the cubic projection export."};
constexpr Failure kNoIntrinsics = {
    "545DC",
    "The camera information for this segment is missing, so the image resolution for "
    "densification cannot be determined. Please run the reconstruction again."};

// For example "No such file or directory (os error 2)".
std::string OsErrorText(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// For the log only: parts are not quoted, so an argument with a space looks like two. The engine
// is started from the vector, not from this text.
std::string Joined(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& part : command) {
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

// Drops the reason why a text did not parse, so that a progress handler can treat it simply as not
// being a record of type R and try another type or give up.
template <typename R>
std::optional<R> Read(std::string_view text) {
  auto record = quendar::read_progress_text<R>(text);
  if (!record) return std::nullopt;
  return *record;
}


// Each field is given as two spellings of its key and the value. What first, second and third mean
// depends on the kind; scan and chunk reports leave third unused.
process::Update IndexUpdate(const CloudIndexReport& report) {
  switch (report.kind) {
    case CloudIndexReport::Kind::kScan:
      return quendar::tagged_progress_update(
          "indexScan", "IndexScan",
          {{"points", "points", report.first}, {"totalPoints", "total_points", report.second}});
    case CloudIndexReport::Kind::kChunk:
      return quendar::tagged_progress_update(
          "indexChunk", "IndexChunk",
          {{"points", "points", report.first}, {"totalPoints", "total_points", report.second}});
    // Node reports leave the switch, so that the function has a return at its end for whatever
    // value `kind` holds.
    case CloudIndexReport::Kind::kNodes:
      break;
  }
  return quendar::tagged_progress_update("indexNodes", "IndexNodes",
                                         {{"nodesBuilt", "nodes_built", report.first},
                                          {"groupsDone", "groups_done", report.second},
                                          {"groupsTotal", "groups_total", report.third}});
}

// One run; the job guard lives for exactly this object.
class DensifyRun {
 public:
  // Keeps references to the arguments, to the chunk inside them and to the index builder, so all
  // of these must outlive the run. Only the app handle is copied.
  DensifyRun(const common::AppHandleRef& app, const DensifyArgs& args,
             const CloudIndexBuilder& index_builder)
      : app_(app), args_(args), chunk_(args.project_chunk), index_builder_(index_builder) {}

  void Run() {
    // The job has to begin before Steps, because the engine steps and the index build run inside
    // it.
    process::JobGuard guard =
        process::begin_job(app_, process::JobKind::kDensify, chunk_.chunk_id.ToString());
    // Steps has already sent the error event. Returning here leaves the guard without its finished
    // mark, which is how a failed run differs from a completed one.
    if (!Steps()) return;
    // The mark comes before the result event, so a listener acting on that event finds the run
    // already marked as finished.
    guard.mark_finished();
    log::Debug(kTarget, "Emitting densify_point_cloud_command_result event");
    quendar::emit_chunk_event(*app_, kResultEvent, working_, false, kTarget);
  }

 private:
  // Sends the error event and returns false in every case, so that a step can end the run with
  // `return Fail(...)`. With `with_segment` the chunk's name is put into the message and also
  // attached as a parameter; the message is then a format string known only at run time, hence
  // fmt::runtime.
  bool Fail(const Failure& failure, bool with_segment = false) {
    common::FrontendErrorMessage record =
        with_segment
            ? common::FrontendErrorMessage::New(
                  common::ErrorContext::kPointCloudDensification, true, false, failure.code,
                  fmt::format(fmt::runtime(failure.message), chunk_.chunk_name))
                  .with_param("segment", chunk_.chunk_name)
            : common::FrontendErrorMessage::FromText(
                  common::ErrorContext::kPointCloudDensification, true, false, failure.code,
                  failure.message);
    common::emit_frontend_error(*app_, kErrorEvent, std::move(record));
    return false;
  }
  // The failure of an engine step, logged by the step run.
  bool FailStep(EngineStep step) {
    const quendar::EngineStepRun& run = quendar::engine_step_run(step);
    // The step's table entry must hold an error code, as it is read here without a check.
    return Fail({*run.error_code, StepMessage(step)});
  }
  static std::string_view StepMessage(EngineStep step) {
    switch (step) {
      case EngineStep::kUndistortion:
        return "Image undistortion failed. This may be due to insufficient disk space or "
               "corrupted reconstruction data.";
      case EngineStep::kPatchMatch:
        return "Patch match stereo failed. This may be due to insufficient memory, an "
               "incompatible GPU, or corrupted input data.";
      // Stands for fusion. A further engine step added to this run would get the fusion text
      // unless it has its own case.
      default:
        return "Stereo fusion failed. This may be due to insufficient memory or corrupted depth "
               "maps.";
    }
  }

  // Names the step about to start, while the time covers the steps already done: after 40 s of
  // undistortion, the update for patch match carries 40. total_ must therefore be brought up to
  // date before this call.
  void StepUpdate(DensifyWorkflowStep step) {
    working_.densify_workflow_step = step;
    working_.reconstruction_info.reconstruction_step_timings.densification_seconds = total_;
    emit_step_update(*app_, working_);
  }

  template <typename Cleanup>
  void CleanUp(Cleanup cleanup, std::string_view warning) {
    // A leftover that cannot be removed does not end the run; the engine step that follows decides
    // whether it matters.
    if (auto cleaned = cleanup(chunk_, georeferenced_); !cleaned) {
      log::Warn(kTarget, "{}: {}", warning, OsErrorText(cleaned.error()));
    }
  }

  // `args` holds the arguments without the program, which engine_command adds. The handler is a
  // plain function pointer, so it cannot reach the state of the run; it only turns a text into an
  // update or into nothing. On failure the error event has been sent when this returns false.
  bool RunEngine(EngineStep step, std::vector<std::string> args,
                 std::optional<process::Update> (*handle)(std::string_view)) {
    if (auto ran = quendar::run_engine_step(app_, step, quendar::engine_command(engine_, args),
                                            quendar::update_handler(handle), kTarget);
        !ran) {
      return FailStep(step);
    }
    return true;
  }

  // The undistortion's size cap, or the failure that ends the run.
  std::optional<std::uint32_t> MaxImageSize(const fs::path& undistortion_input) {
    std::uint64_t largest = 0;
    // The undistorter gets cube faces instead of the original spherical images, so the cap must
    // come from the camera file of the export and not from the chunk's intrinsics. Only its first
    // camera is read. The export has to be complete by now.
    if (spherical_) {
      const fs::path cameras = undistortion_input / "cameras.bin";
      auto size = common::read_first_camera_size(cameras);
      if (!size) {
        log::Error(kTarget, "Failed to read cameras.bin at {}: {}", cameras.string(),
                   size.error().message);
        Fail(kNoCubeCamera);
        return std::nullopt;
      }
      log::Debug(kTarget, "Sphere camera dimensions from cameras.bin: {}x{}", size->width,
                 size->height);
      largest = std::max(size->width, size->height);
    } else {
      const auto& cameras = chunk_.reconstruction_info.reconstruction_optimized_camera_intrinsic_list;
      if (cameras.empty()) {
        log::Error(kTarget,
                   "Chunk '{}' has no optimised camera intrinsics; the undistortion size cap "
                   "cannot be derived",
                   chunk_.chunk_name);
        Fail(kNoIntrinsics);
        return std::nullopt;
      }
      for (const common::CameraIntrinsics& camera : cameras) {
        // The longest side over all cameras counts: 4000x3000 and 3000x5472 give 5472, which a
        // factor of 0.5 turns into a cap of 2736.
        largest = std::max<std::uint64_t>({largest, camera.width, camera.height});
      }
    }
    const std::uint32_t size = max_image_size(largest, args_.quality);
    log::Debug(kTarget, "Max image size for undistortion: {}", size);
    return size;
  }

  // Returns false once an error event has been sent, and true when working_ holds the finished
  // chunk. The checks up to the started event run no engine step and delete nothing, so a refused
  // run leaves earlier results in place.
  bool Steps() {
    log::Info(kTarget, "Starting point cloud densification");
    log::Debug(kTarget, "Chunk name: {}", chunk_.chunk_name);
    log::Debug(kTarget, "Chunk ID: {}", chunk_.chunk_id.ToString());
    log::Debug(kTarget, "Target aspect (requested): {}",
               quendar::log_name(common::enum_name(args_.target_aspect)));
    log::Debug(kTarget, "Image undistortion quality (requested): {}",
               quendar::log_name(common::enum_name(args_.quality)));
    log::Debug(kTarget, "Densify mode (requested): {}",
               quendar::log_name(common::enum_name(args_.mode)));
    log::Debug(kTarget, "Densify refinement (requested): {}",
               quendar::log_name(common::enum_name(args_.refinement)));
    log::Debug(kTarget, "Use multi-GPU (requested): {}", args_.use_multi_gpu);
    const std::size_t image_count = chunk_.image_extracted_information_list.size();
    log::Debug(kTarget, "Number of images in chunk: {}", image_count);

    const bool chunk_georeferenced = chunk_.georeference_info.is_georeferenced;
    const CommandTargetAspect target =
        quendar::resolve_target_aspect(args_.target_aspect, chunk_georeferenced, kTarget);
    // Stored before the check because the cleanups, the index build and the recording of the
    // result read it later.
    georeferenced_ = target == CommandTargetAspect::kGeoreferenced;
    if (georeferenced_ && !chunk_georeferenced) {
      log::Error(kTarget, "Cannot densify georeferenced point cloud: chunk '{}' is not georeferenced",
                 chunk_.chunk_name);
      return Fail(kNotGeoreferenced, true);
    }
    log::Debug(kTarget, "Is georeferenced target: {}", georeferenced_);

    auto engine = common::resolve_engine_path(*app_);
    if (!engine) {
      log::Error(kTarget, "{}", engine.error().text());
      return Fail(kNoEngine);
    }
    engine_ = *engine;
    log::Debug(kTarget, "Quendar path: {}", engine_.string());

    spherical_ = chunk_.image_origin_device_type == common::DeviceType::kRgbSphere;
    log::Debug(kTarget, "Is sphere device: {}", spherical_);

    const common::ReconPaths plain = common::recon_paths(chunk_.chunk_path);
    const common::GeoReconPaths geo = common::geo_recon_paths(chunk_.chunk_path);
    // Input, workspace and output switch together with the target; choosing one of them by another
    // condition would mix plain and georeferenced data.
    const fs::path sparse = georeferenced_ ? geo.geo_sparse_dir : plain.sparse;
    const fs::path workspace = georeferenced_ ? geo.enu_dense_dir : plain.dense;
    const fs::path cloud = georeferenced_ ? geo.enu_dense_ply : plain.dense_recon_ply;
    log::Debug(kTarget, "Sparse input path: {}", sparse.string());
    log::Debug(kTarget, "Dense workspace path: {}", workspace.string());
    log::Debug(kTarget, "Dense output PLY: {}", cloud.string());

    // Tested before the first directory is created, since paths derived from an empty chunk_path
    // would not lead into the project.
    if (chunk_.chunk_path.empty()) {
      log::Error(kTarget, "Chunk '{}' has no chunk_path; dense workspace paths cannot be derived",
                 chunk_.chunk_name);
      return Fail(kNoChunkPath);
    }
    std::error_code code;
    (void)fs::status(sparse, code);
    // A status error, such as a parent directory that may not be searched, ends the run just like
    // a missing directory. The overloads with an error code are used because the others throw.
    if (code || !fs::exists(sparse, code)) {
      log::Error(kTarget, "Sparse reconstruction directory does not exist: {}", sparse.string());
      return Fail(kNoSparse);
    }
    // An existing workspace is no error, which a resumed run needs, as it works on the files left
    // there.
    fs::create_directories(workspace, code);
    if (code) {
      log::Error(kTarget, "Failed to create dense workspace directory {}: {}", workspace.string(),
                 OsErrorText(code));
      return Fail(kNoWorkspace);
    }
    log::Debug(kTarget, "Image undistortion quality: {} (factor: {})",
               quendar::log_name(common::enum_name(args_.quality)), quality_factor(args_.quality));

    const common::HardwareCapability capability = app_state::Get(*app_)->hardware_capability();
    log::Debug(kTarget, "Hardware capability: {}", capability.debug_text());
    // The request alone does not decide: the image count and the hardware count as well, so this
    // can differ from the value logged above.
    const bool multi_gpu = common::use_multi_gpu(args_.use_multi_gpu, image_count, capability);
    log::Debug(kTarget, "Use multi-GPU (effective): {} (image count: {})", multi_gpu, image_count);

    // From here on changes go into the copy. chunk_ keeps the state the run began with, which the
    // resume step and the stored seconds below are read from.
    working_ = chunk_;
    working_.reconstruction_info.densify_image_undistortion_quality = args_.quality;
    working_.reconstruction_info.densify_mode = args_.mode;
    working_.reconstruction_info.densify_refinement = args_.refinement;
    const DensifyWorkflowStep resume = chunk_.densify_workflow_step;
    log::Debug(kTarget, "Densify workflow step on chunk: {}",
               quendar::log_name(common::enum_name(resume)));
    // Only these two values resume. Every other one, kFinished included, starts again from
    // undistortion.
    const bool from_patch_match = resume == DensifyWorkflowStep::kPatchMatch;
    const bool from_fusion = resume == DensifyWorkflowStep::kFusion;
    if (from_patch_match) {
      log::Info(kTarget, "Resuming from PatchMatch step (skipping image undistortion)");
    } else if (from_fusion) {
      log::Info(kTarget, "Resuming from Fusion step (skipping image undistortion + patch match)");
    }

    log::Debug(kTarget, "Emitting densify_point_cloud_started event");
    quendar::emit_json_event(*app_, kStartedEvent, "null", kTarget);

    const bool resuming = from_patch_match || from_fusion;
    // A resumed run goes on counting from the stored time: with 120 s on the chunk and a fusion of
    // 30 s the sum is 150. Without a stored time it starts at 0.
    total_ = resuming ? chunk_.reconstruction_info.reconstruction_step_timings
                            .densification_seconds.value_or(0.0)
                      : 0.0;

    fs::path undistortion_input = sparse;
    fs::path image_folder = chunk_.image_origin_path;
    // A resumed run needs no export: patch match and fusion read only the workspace, where
    // undistortion has already put its images.
    if (spherical_ && !resuming) {
      log::Info(kTarget, "Sphere device detected \u2014 exporting sphere to cubic projection...");
      log::Debug(kTarget, "Exporting sphere to cubic projection from: {}", sparse.string());
      const auto start = std::chrono::steady_clock::now();
      // The export goes to the plain reconstruction's folder for both targets; only the sparse
      // input differs.
      if (auto exported = quendar::export_sphere_as_cubic(sparse, chunk_.image_origin_path,
                                                          plain.cube_export, engine_);
          !exported) {
        log::Error(kTarget, "Sphere to cubic projection export failed: {}",
                   exported.error().debug_text());
        return Fail(kCubicExportFailed);
      }
      // A plain assignment is enough, because this branch belongs to a fresh run, where total_ is
      // still 0.
      total_ = quendar::elapsed_seconds(start);
      log::Info(kTarget, "Cubic projection export completed");
      // Both inputs have to move to the export together, since its sparse model describes the cube
      // faces and not the original images.
      undistortion_input = plain.cube_export / "sparse";
      image_folder = plain.cube_export;
      log::Debug(kTarget, "Using cubic export sparse path for undistortion: {}",
                 undistortion_input.string());
    }

    if (!resuming) {
      // The size comes first: a chunk whose size cannot be derived keeps
      // the dense workspace of its earlier run.
      const std::optional<std::uint32_t> size = MaxImageSize(undistortion_input);
      if (!size) return false;
      CleanUp([](const auto& c, bool g) { return common::clean_dense_outputs(c, g); },
              "Pre-cleanup for image undistortion failed");
      log::Info(kTarget, "Step 1/4: Running image undistortion...");
      const auto start = std::chrono::steady_clock::now();
      // The size cap is where the quality setting takes effect; the later steps work on the images
      // written here.
      std::vector<std::string> command = {
          "image_undistorter", "--image_path", image_folder.string(), "--input_path",
          undistortion_input.string(), "--output_path", workspace.string(),
          "--num_patch_match_src_images", "25", "--max_image_size", std::to_string(*size)};
      log::Debug(kTarget, "Image undistorter command: {} {}", engine_.string(), Joined(command));
      if (!RunEngine(EngineStep::kUndistortion, std::move(command), handle_undistortion_progress)) {
        return false;
      }
      total_ += quendar::elapsed_seconds(start);
    }

    // Skipped only when resuming at fusion; a fresh run and one resumed at patch match both come
    // through here.
    if (!from_fusion) {
      CleanUp([](const auto& c, bool g) { return common::remove_dense_point_cloud(c, g); },
              "Pre-cleanup for patch match failed");
      log::Info(kTarget, "Step 2/4: Running patch match stereo...");
      // Sent only after undistortion has succeeded or was skipped by a resume, so a chunk stored
      // from this event can start at patch match. If undistortion fails, no step update has gone
      // out.
      StepUpdate(DensifyWorkflowStep::kPatchMatch);
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::string> command = {"patch_match_stereo", "--workspace_path",
                                          workspace.string()};
      // Appends to the command, so the fixed arguments have to be there first.
      patch_match_flags(command, capability, multi_gpu, args_.refinement, args_.mode);
      log::Debug(kTarget, "Patch match stereo command: {} {}", engine_.string(), Joined(command));
      if (!RunEngine(EngineStep::kPatchMatch, std::move(command), handle_patch_match_progress)) {
        return false;
      }
      total_ += quendar::elapsed_seconds(start);
    }

    // Repeated here because a run resumed at fusion has skipped the cleanup above. With the old
    // cloud gone, a failed fusion does not leave it behind to be taken for the new one.
    CleanUp([](const auto& c, bool g) { return common::remove_dense_point_cloud(c, g); },
            "Pre-cleanup for fusion failed");
    log::Info(kTarget, "Step 3/4: Running stereo fusion...");
    StepUpdate(DensifyWorkflowStep::kFusion);
    {
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::string> command = {"stereo_fuser", "--workspace_path", workspace.string(),
                                          "--output_path", cloud.string()};
      fusion_flags(command, capability);
      log::Debug(kTarget, "Stereo fusion command: {} {}", engine_.string(), Joined(command));
      if (!RunEngine(EngineStep::kFusion, std::move(command), handle_fusion_progress)) {
        return false;
      }
      total_ += quendar::elapsed_seconds(start);
    }

    // Needs the finished cloud file and comes before the total is logged and stored, so that a
    // successful build counts towards the time.
    BuildIndex(cloud);

    log::Info(kTarget, "Point cloud densification completed successfully in {:.2f}s (accumulated)",
              total_);
    log::Info(kTarget, "Output file: {}", cloud.string());
    // Only the record of the chosen target is updated; the other keeps what the input chunk held,
    // so a chunk can have both clouds.
    if (georeferenced_) {
      common::GeoreferenceInfo& info = working_.georeference_info;
      info.dense_enu_dir_path = workspace.string();
      info.dense_reconstruction_enu_ply_file_path = cloud.string();
      info.is_dense_reconstructed = true;
      log::Debug(kTarget, "Updated dense_reconstruction_enu_ply_file_path: {}", cloud.string());
    } else {
      common::ReconstructionInfo& info = working_.reconstruction_info;
      info.dense_dir_path = workspace.string();
      info.dense_reconstruction_ply_file_path = cloud.string();
      info.is_dense_reconstructed = true;
      log::Debug(kTarget, "Updated dense_reconstruction_ply_file_path: {}", cloud.string());
    }
    // Set only after the last step. A chunk stored with it runs all steps again the next time.
    working_.densify_workflow_step = DensifyWorkflowStep::kFinished;
    working_.reconstruction_info.reconstruction_step_timings.densification_seconds = total_;
    return true;
  }

  // Step 4: the viewer's index. No outcome fails the run.
  void BuildIndex(const fs::path& cloud) {
    log::Info(kTarget, "Step 4/4: Building point cloud octree index...");
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::array<double, 3>> origin;
    // Left empty for a plain cloud, so the builder can tell that there is no geographic origin.
    if (georeferenced_) origin = chunk_.georeference_info.enu_geo_origin;
    // A local copy, so that the callback holds its own handle and does not depend on this object.
    common::AppHandleRef app = app_;
    const CloudIndexProgress progress = [app](const CloudIndexReport& report) {
      // A failed send is dropped.
      (void)app->Emit(kProgressEvent, IndexUpdate(report).payload.dump());
    };
    // Time is added only for a build that succeeds. A cancel is told apart by its exact text and
    // logged as information, other errors as a warning; in each case the method returns normally
    // and the run still counts as complete.
    auto built = index_builder_(cloud, origin, app_, progress);
    if (built) {
      total_ += quendar::elapsed_seconds(start);
      log::Info(kTarget, "Point cloud index built: {} nodes over {} points", built->node_count,
                built->point_count);
    } else if (built.error() == kCloudIndexCancelled) {
      log::Info(kTarget, "Point cloud index build cancelled; the viewer will build it on first open");
    } else {
      log::Warn(kTarget,
                "Point cloud index build failed ({}); the dense cloud is complete and the viewer "
                "will retry on first open",
                built.error());
    }
  }

  common::AppHandleRef app_;
  const DensifyArgs& args_;
  const common::ProjectChunk& chunk_;
  const CloudIndexBuilder& index_builder_;
  fs::path engine_;
  bool georeferenced_ = false;
  bool spherical_ = false;
  // Seconds spent in the steps that have succeeded, including those of an earlier run when
  // resuming.
  double total_ = 0.0;
  // Empty until Steps has passed its checks and copied the chunk, so it must not be sent before
  // that.
  common::ProjectChunk working_;
};

}  // namespace

double quality_factor(common::ImageUndistortionQuality quality) {
  switch (quality) {
    case common::ImageUndistortionQuality::kLow:
      return 0.15;
    case common::ImageUndistortionQuality::kNormal:
      return 0.33;
    case common::ImageUndistortionQuality::kHigh:
      return 0.5;
    case common::ImageUndistortionQuality::kUltra:
      return 0.75;
    // Full size: kMax takes the 1.0 below, which is also the answer for a value outside the enum.
    case common::ImageUndistortionQuality::kMax:
      break;
  }
  return 1.0;
}

// Scales the longest side by the quality, drops the fraction and never goes below 256. At kHigh
// 5473 gives 2736.5 and so 2736; at kLow 1000 gives 150 and is raised to 256.
std::uint32_t max_image_size(std::uint64_t largest_side, common::ImageUndistortionQuality quality) {
  const double scaled =
      std::clamp(static_cast<double>(largest_side) * quality_factor(quality), 0.0, 4294967295.0);
  const auto size = static_cast<std::uint32_t>(scaled);
  return size < 257 ? 256 : size;
}

// A text that is not an undistortion record gives nullopt, and nothing is logged for it.
std::optional<process::Update> handle_undistortion_progress(std::string_view text) {
  const auto record = Read<quendar::UndistortionProgress>(text);
  if (!record) return std::nullopt;
  log::Info(kTarget, "Undistortion progress: {}/{}", record->current_image_undistorted,
            record->total_images_to_be_undistorted);
  return quendar::tagged_progress_update(
      "undistortion", "Undistortion",
      {{"currentImage", "current_image", record->current_image_undistorted},
       {"totalImages", "total_images", record->total_images_to_be_undistorted}});
}

// The engine step reports two kinds of pass, each with its own record. The photometric one is
// tried first, and the text is given up only when the geometric one does not fit either. The tags
// differ, so the frontend can tell two counts apart that each run up to their own total.
std::optional<process::Update> handle_patch_match_progress(std::string_view text) {
  if (const auto record = Read<quendar::PatchMatchPhotometricProgress>(text)) {
    log::Info(kTarget, "Patch match photometric progress: {}/{}",
              record->patch_match_image_photometric_done,
              record->patch_match_image_photometric_total);
    return quendar::tagged_progress_update(
        "patchMatchPhotometric", "PatchMatchPhotometric",
        {{"done", "done", record->patch_match_image_photometric_done},
         {"total", "total", record->patch_match_image_photometric_total}});
  }
  const auto record = Read<quendar::PatchMatchGeometricProgress>(text);
  if (!record) return std::nullopt;
  log::Info(kTarget, "Patch match geometric progress: {}/{}",
            record->patch_match_image_geometric_done, record->patch_match_image_geometric_total);
  return quendar::tagged_progress_update(
      "patchMatchGeometric", "PatchMatchGeometric",
      {{"done", "done", record->patch_match_image_geometric_done},
       {"total", "total", record->patch_match_image_geometric_total}});
}

// Besides the image count this passes on the number of points fused, as the record gives it.
std::optional<process::Update> handle_fusion_progress(std::string_view text) {
  const auto record = Read<quendar::StereoFusionProgress>(text);
  if (!record) return std::nullopt;
  log::Info(kTarget, "Stereo fusion progress: {}/{} ({} points fused)",
            record->current_image_fusing, record->total_image_fusing,
            record->current_image_points_fused);
  return quendar::tagged_progress_update(
      "fusion", "Fusion",
      {{"currentImage", "current_image", record->current_image_fusing},
       {"totalImages", "total_images", record->total_image_fusing},
       {"pointsFused", "points_fused", record->current_image_points_fused}});
}

void emit_step_update(common::AppHandle& app, const common::ProjectChunk& working) {
  const common::ProjectChunk copy = working;
  quendar::emit_chunk_event(app, kStepUpdateEvent, copy, false, kTarget);
}

void run_densify(const common::AppHandleRef& app, const DensifyArgs& args,
                 const CloudIndexBuilder& index_builder) {
  // The run keeps references to both parameters, which is sound because Run does its work before
  // this function returns.
  DensifyRun run(app, args, index_builder);
  run.Run();
}

void densify_point_cloud_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args) {
  // The chunk is moved out of the decoded arguments to spare a copy, so "projectChunk" must not be
  // read from them again. The struct has to live until run_densify returns, since the run refers
  // to it throughout.
  const DensifyArgs in{
      .project_chunk = std::move(args.get<common::ProjectChunk>("projectChunk")),
      .target_aspect = args.get<common::CommandTargetAspect>("targetAspect"),
      .quality = args.get<common::ImageUndistortionQuality>("imageUndistortionQuality"),
      .mode = args.get<common::DensifyMode>("densifyMode"),
      .refinement = args.get<common::DensifyRefinement>("densifyRefinement"),
      .use_multi_gpu = args.get<bool>("useMultiGpu"),
  };
  run_densify(app, in);
  // Reached after a failed run as well as a successful one: the answer says only that the command
  // has ended, and the events tell how.
  command::answer_null(call, {});
}

}  // namespace corvane::densify
