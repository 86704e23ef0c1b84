/*
 * Serves the webview command that trains a Gaussian splat for one project chunk and reports
 * progress and outcome as events. The handler decodes the arguments and hands them to GenerateRun,
 * which holds a job guard while its steps run in a fixed order: checks, tool paths, output folder,
 * sizing, cleanup, dataset, training. A failing step ends the run early with an error event,
 * except for a cancel, which is only logged. Results go into a copy of the chunk that is sent out
 * only on success. The free functions below choose paths, GPU limits and error records for these
 * steps.
 */
#include "src/velmora/velmora_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "src/app_state/app_state.h"
#include "src/common/log.h"
#include "src/common/step_cleanup.h"
#include "src/process/process_registry.h"
#include "src/quendar/engine_context.h"
#include "src/velmora/velmora_cameras.h"
#include "src/velmora/velmora_dataset.h"
#include "src/velmora/velmora_profile.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;
using common::CommandTargetAspect;
using common::ErrorContext;
constexpr std::string_view kTarget = kCommandTarget;
constexpr std::uint64_t kGiB = 1073741824;

// The front end follows a run by these names, so they must match what it listens for. An early
// check can fail before the started event, and a cancelled run sends neither a result nor an
// error.
constexpr std::string_view kStartedEvent = "velmora_generate_gaussian_splat_started";
constexpr std::string_view kResultEvent = "velmora_generate_gaussian_splat_command_result";
constexpr std::string_view kErrorEvent = "velmora_generate_gaussian_splat_command_error";
constexpr std::string_view kViewWarningEvent = "velmora_view_warning";

// Both tools share this text; the code sent with it, 72RSC or 94RSC, tells which one was not
// found.
constexpr std::string_view kMissingComponent =
    "A required processing component could not be found. Please reinstall the application.";

// The codes of the viewer conversion's failures, by the start of their
// user text.
constexpr std::pair<std::string_view, std::string_view> kViewWarningCodes[] = {
    {"Could not write the SOG export to ", "120RSC"},
    {"The SOG converter could not be started (", "121RSC"},
    {"The Gaussian splat could not be converted to SOG: ", "122RSC"},
    {"Exporting to SOG needs a working GPU, and none was available.", "123RSC"},
    {"The SOG converter finished but its output could not be read back: ", "124RSC"},
    {"The .sog archive could not be written: ", "125RSC"},
    {"The Gaussian splat to convert was not found at ", "126RSC"},
    {"The SOG export was canceled.", "127RSC"},
};

void SendError(common::AppHandle& app, common::FrontendErrorMessage record) {
  common::emit_frontend_error(app, kErrorEvent, std::move(record));
}

// Shorthand for failures whose text has no parameters.
void SendError(common::AppHandle& app, std::string_view code, std::string_view message) {
  SendError(app, common::FrontendErrorMessage::FromText(ErrorContext::kGaussianSplatGeneration,
                                                        true, false, code, message));
}

std::string_view FrameName(bool georeferenced) {
  return georeferenced ? "georeferenced" : "non-georeferenced";
}

// The result fields of one frame in the chunk's splat record.
struct FrameFields {
  // These are references, so assigning through them changes the chunk record itself, and the
  // record must outlive this struct.
  std::string& folder;
  std::string& final_splat;
  bool& splatted;
  std::uint32_t& iterations;
  common::SplatStepTimings& timings;
  common::SplatViewInfo& view;
};

// The run; the job guard lives for exactly this call.
class GenerateRun {
 public:
  // args_ and chunk_ refer to the caller's arguments, which must therefore stay alive until Run
  // returns.
  GenerateRun(const common::AppHandleRef& app, const SplatGenerateArgs& args)
      : app_(app), args_(args), chunk_(args.project_chunk) {}

  void Run() {
    process::JobGuard guard =
        process::begin_job(app_, process::JobKind::kSplat, chunk_.chunk_id.ToString());
    // The job is marked finished only on full success. After a failure or a cancel the guard is
    // released without that mark.
    if (Steps()) guard.mark_finished();
  }

 private:
  // Returns true only once the result event has been emitted. Every false return has already sent
  // its error or logged a cancel, so the caller has nothing left to report.
  bool Steps() {
    log::Info(kTarget, "Starting Gaussian splat generation");
    log::Debug(kTarget, "Chunk name: {}", chunk_.chunk_name);
    log::Debug(kTarget, "Chunk ID: {}", chunk_.chunk_id.ToString());
    log::Debug(kTarget, "Device type: {}",
               quendar::log_name(common::enum_name(chunk_.image_origin_device_type)));
    log::Debug(kTarget, "Target aspect (requested): {}",
               quendar::log_name(common::enum_name(args_.target_aspect)));
    const bool chunk_georeferenced = chunk_.georeference_info.is_georeferenced;
    log::Debug(kTarget, "Chunk is georeferenced: {}", chunk_georeferenced);

    const bool georeferenced =
        resolve_target_aspect(args_.target_aspect, chunk_) == CommandTargetAspect::kGeoreferenced;
    // Stops here because a georeferenced splat needs a georeferenced chunk; nothing on disk has
    // been touched yet.
    if (georeferenced && !chunk_georeferenced) {
      log::Warn(kTarget, "Cannot generate georeferenced splat: chunk '{}' is not georeferenced",
                chunk_.chunk_name);
      SendError(*app_, common::FrontendErrorMessage::New(
                           ErrorContext::kGaussianSplatGeneration, true, false, "45RSC",
                           fmt::format("Segment '{}' must be georeferenced before a georeferenced "
                                       "Gaussian splat can be generated.",
                                       chunk_.chunk_name))
                           .with_param("segment", chunk_.chunk_name));
      return false;
    }

    log::Info(kTarget, "Resolving executable paths...");
    // Both tools are looked up before any file is created or deleted, so an incomplete
    // installation leaves an earlier splat as it was.
    const auto engine = Resolve("quendar", "72RSC");
    if (!engine) return false;
    const auto trainer = Resolve("velmora", "94RSC");
    if (!trainer) return false;

    // Each frame has its own folder, so a georeferenced run and a plain one do not write over each
    // other.
    const fs::path folder =
        fs::path(chunk_.chunk_path) / (georeferenced ? "velmora_enu" : "velmora");
    log::Debug(kTarget, "Creating output directory {}...", folder.string());
    // With an error code the call reports failure instead of throwing, and a folder that already
    // exists is not an error.
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      log::Error(kTarget, "Failed to create velmora output directory: {} (os error {})",
                 error.message(), error.value());
      SendError(*app_, "113RSC",
                "The splat folder could not be created. Please check that there is enough free "
                "disk space and that the project folder is not read-only.");
      return false;
    }

    // Read once, so the splat limit and the request below work from the same figure.
    const std::uint64_t memory = gpu_memory(*app_);
    log::Info(kTarget, "Use multi-GPU (requested): {}", args_.use_multi_gpu);
    const std::uint32_t concurrent = plan_multi_gpu(
        *app_, args_.use_multi_gpu, chunk_.image_extracted_information_list.size());
    log::Info(kTarget, "Concurrent block runs (effective): {}", concurrent);
    // Degrees above 3 are lowered to 3, so a request for 5 trains at 3 while 0 to 3 pass
    // unchanged. The lowered value is used for the limit, the request and the stored record alike.
    const std::uint32_t sh_degree = std::min<std::uint32_t>(args_.sh_degree, 3);
    log::Info(kTarget, "SH degree (effective): {}", sh_degree);
    log::Info(kTarget, "Training level: {}",
              quendar::log_name(common::enum_name(args_.training_level)));

    // Changes go to a copy, so a run that fails simply drops it and the caller's chunk stays
    // unchanged.
    common::ProjectChunk working = chunk_;
    common::SplatInfo& splat = working.splat_info;
    // The four lists are emptied for both frames, while the view is reset only for the frame being
    // trained.
    splat.generated_ply_splats.clear();
    splat.generated_enu_ply_splats.clear();
    splat.generated_lod_ply_splats.clear();
    splat.generated_enu_lod_ply_splats.clear();
    splat.sh_degree = sh_degree;
    splat.lod_levels = 0;
    (georeferenced ? splat.splat_enu_view : splat.splat_view) = common::SplatViewInfo{};

    const fs::path final_path =
        folder / (georeferenced ? "filtered_velmora_enu_final_iter.ply"
                                : "filtered_velmora_final_iter.ply");
    // Sent only after the checks, the tool lookup and the folder creation have passed.
    quendar::emit_json_event(*app_, kStartedEvent, "null", kTarget);

    const std::uint32_t total = total_iterations(args_.training_level);
    const std::uint32_t growth_stop = growth_stop_iteration(args_.training_level);
    const std::uint32_t max_splats = splat_limit(memory, sh_degree, false);

    // Gets chunk_, which still holds the record of the previous run, and not the working copy,
    // whose lists were just emptied. A failure here is only logged and training goes on.
    if (auto removed = common::remove_splat_outputs(chunk_, georeferenced); !removed) {
      log::Warn(kTarget, "Pre-cleanup for velmora failed: {} (os error {})",
                removed.error().message(), removed.error().value());
    }

    // Runs before the clock starts, so the time spent on cameras is not part of the dataset
    // preparation time.
    std::vector<TrainingView> cameras = prepare_cameras(chunk_, georeferenced);
    common::SplatStepTimings timings;
    const auto prepare_start = std::chrono::steady_clock::now();
    std::expected<TrainingSource, TrainerRunError> source =
        prepare_dataset(chunk_, georeferenced, *engine);
    if (!source) return Failed("Dataset preparation failed: {}", source.error());
    timings.dataset_preparation_seconds = quendar::elapsed_seconds(prepare_start);
    log::Info(kTarget, "Dataset prepared at {}", source->images.string());

    log::Info(kTarget, "Starting Gaussian splat generation ({})", FrameName(georeferenced));
    SplatGenerationRequest request;
    request.run.export_folder = folder;
    request.run.trainer = *trainer;
    request.run.app = app_;
    // Must come before the source is moved into the request below; afterwards *source no longer
    // holds usable values.
    request.run.dataset = training_dataset(*source);
    request.run.total_iterations = total;
    request.run.growth_stop_iteration = growth_stop;
    request.run.sh_degree = sh_degree;
    request.run.max_splats = max_splats;
    request.run.run_preview = args_.run_preview;
    request.run.spherical = chunk_.image_origin_device_type == common::DeviceType::kRgbSphere;
    request.run.georeferenced = georeferenced;
    request.run.live_view = args_.view_realtime_updates;
    request.engine = *engine;
    request.cameras = std::move(cameras);
    request.source = std::move(*source);
    request.gpu_memory = memory;
    request.concurrent_block_runs = concurrent;
    request.device_type = chunk_.image_origin_device_type;

    // Blocks until training has ended. The final path is handed in, but the outcome decides
    // whether a final file is recorded.
    std::expected<SplatOutcome, TrainerRunError> outcome =
        generate_splat(request, final_path, timings);
    if (!outcome) return Failed("Gaussian splat generation failed: {}", outcome.error());

    // The order must follow the fields of FrameFields. The first two are both strings, so swapping
    // them would still compile and store the folder as the splat file.
    const FrameFields frame = georeferenced ? FrameFields{splat.generated_enu_splats_dir_path,
                                                          splat.final_filtered_enu_ply_splat,
                                                          splat.is_geo_splatted,
                                                          splat.current_enu_training_iter,
                                                          splat.splat_enu_step_timings,
                                                          splat.splat_enu_view}
                                            : FrameFields{splat.generated_splats_dir_path,
                                                          splat.final_filtered_ply_splat,
                                                          splat.is_splatted,
                                                          splat.current_training_iter,
                                                          splat.splat_step_timings,
                                                          splat.splat_view};
    frame.folder = folder.string();
    // Without a final file an empty path is stored, yet the chunk is still marked as splatted
    // below.
    frame.final_splat = outcome->final_splat ? outcome->final_splat->string() : "";
    frame.splatted = true;
    // Records the planned number of iterations for the training level, not a count reported by the
    // trainer.
    frame.iterations = total;
    frame.timings = timings;
    frame.view = outcome->view;
    log::Info(kTarget, "Gaussian splat generation completed ({})", FrameName(georeferenced));
    // A failed viewer conversion does not fail the run: the warning goes out first and the result
    // event still follows.
    if (outcome->view_warning) emit_view_warning(*app_, *outcome->view_warning);
    log::Debug(kTarget, "Emitting velmora_generate_gaussian_splat_command_result event");
    // The updated copy leaves the run only through this event; it is not written back to the
    // arguments.
    quendar::emit_chunk_event(*app_, kResultEvent, working, false, kTarget);
    log::Info(kTarget, "Gaussian splat generation finished successfully");
    return true;
  }

  // Logs and reports a missing tool itself, so callers only need to stop when the result is empty.
  std::expected<fs::path, std::string> Resolve(std::string_view tool, std::string_view code) {
    auto path = resolve_executables(*app_, tool);
    if (!path) {
      log::Error(kTarget, "Failed to resolve {} executable path: {}", tool, path.error());
      SendError(*app_, code, kMissingComponent);
      return path;
    }
    log::Debug(kTarget, "{} path: {}", tool, path->string());
    return path;
  }

  // A cancel ends quietly; any other failure sends its record.
  bool Failed(fmt::format_string<std::string> line, const TrainerRunError& failure) {
    // Checked first, because generation_failed_error would otherwise turn a cancel into the
    // generic failure text.
    if (failure.kind == TrainerRunError::Kind::kCancelled) {
      log::Info(kTarget, "Gaussian splat generation cancelled by the user");
      return false;
    }
    // The finished line is passed as an argument, so braces inside the failure text are printed as
    // they are and not read as placeholders.
    log::Error(kTarget, "{}", fmt::format(line, failure.DebugText()));
    SendError(*app_, generation_failed_error(failure, ErrorContext::kGaussianSplatGeneration));
    return false;
  }

  common::AppHandleRef app_;
  const SplatGenerateArgs& args_;
  const common::ProjectChunk& chunk_;
};

}  // namespace

CommandTargetAspect resolve_target_aspect(CommandTargetAspect requested,
                                          const common::ProjectChunk& chunk) {
  // Only the chunk's georeferenced flag is passed on, so this works before any output exists.
  return quendar::resolve_target_aspect(requested, chunk.georeference_info.is_georeferenced,
                                        kTarget);
}

std::expected<fs::path, std::string> resolve_executables(const common::AppHandle& app,
                                                         std::string_view tool) {
  const std::string name(tool);
  // For the tool "velmora" this asks for binaries/velmora-linux-x86_64/velmora under the resource
  // folder.
  auto path = app.Resolve(fs::path("binaries") / (name + "-linux-x86_64") / name,
                          common::BaseFolder::kResource);
  if (!path) return path;
  std::error_code error;
  // A directory of that name, a missing file and a failed lookup all give false here instead of
  // throwing, and all are reported as not found.
  if (!fs::is_regular_file(*path, error)) {
    return std::unexpected(fmt::format("{} not found", path->string()));
  }
  return path;
}

// Takes the smallest figure among the dedicated GPUs, so limits sized from it follow the weakest
// card. Zero means that a card has no figure: 24, 0 and 12 GiB give 12 GiB.
std::uint64_t gpu_memory(const common::HardwareInfo& info) {
  std::uint64_t smallest = 0;
  for (const common::ConnectedGpu& gpu : info.dedicated_connected_gpu) {
    // A smallest value of 0 also stands for "none found yet", which is why cards reporting 0 have
    // to be skipped first.
    if (gpu.total_vram != 0 && (smallest == 0 || gpu.total_vram < smallest)) {
      smallest = gpu.total_vram;
    }
  }
  if (smallest != 0) return smallest;
  // Reached when there is no dedicated GPU or none reports its memory; the warning keeps the
  // assumed size visible in the log.
  log::Warn(kTarget,
            "No usable GPU memory figure from the hardware probe — sizing the splat limit against "
            "an assumed {} GB card",
            kAssumedGpuMemory / kGiB);
  return kAssumedGpuMemory;
}

std::uint64_t gpu_memory(const common::AppHandle& app) {
  return gpu_memory(app_state::Get(app)->hardware_info());
}

// Returns how many blocks may train at once, which is at least 1. A result of 1 therefore covers
// both a declined request and a machine with room for a single run.
std::uint32_t plan_multi_gpu(bool requested, std::uint64_t image_count,
                             const common::HardwareInfo& info,
                             const common::HardwareCapability& capability) {
  if (!common::use_multi_gpu(requested, image_count, capability)) return 1;
  // Capped at the largest 32-bit value so that the cast of the result below cannot cut off high
  // bits.
  const std::uint64_t gpus =
      std::min<std::uint64_t>(info.dedicated_connected_gpu.size(), 4294967295u);
  const std::uint64_t ram = capability.total_ram_bytes;
  // Sets aside 8 GiB and allows one run for each further full 8 GiB: 64 GiB gives 7 and 20 GiB
  // gives 1. The test for less than 8 GiB keeps the unsigned subtraction from wrapping to a huge
  // number.
  const std::uint64_t by_memory = ram < 8 * kGiB ? 0 : (ram - 8 * kGiB) / (8 * kGiB);
  // The smaller of the two limits wins, so 64 GiB with 4 GPUs gives 4. A limit of 0 is raised to
  // 1, because a splat must still be trainable on a small machine.
  const auto result =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(std::min(by_memory, gpus), 1));
  log::Info(kTarget,
            "Multi-GPU: up to {} blocks of a large splat train at once ({} GPUs, {:.1f} GiB RAM)",
            result, gpus, static_cast<double>(ram) / static_cast<double>(kGiB));
  return result;
}

std::uint32_t plan_multi_gpu(const common::AppHandle& app, bool requested,
                             std::uint64_t image_count) {
  // Holding the state for the whole call lets both readings come from the same object.
  const auto state = app_state::Get(app);
  return plan_multi_gpu(requested, image_count, state->hardware_info(),
                        state->hardware_capability());
}

common::FrontendErrorMessage generation_failed_error(const TrainerRunError& failure,
                                                     ErrorContext context) {
  // Anything but an explained failure gets this general text. Its details do not reach the user,
  // so a caller should log them, as Failed does, and should sort out a cancel beforehand.
  if (failure.kind != TrainerRunError::Kind::kExplained) {
    return common::FrontendErrorMessage::FromText(
        context, true, false, "40RE",
        "Generating the Gaussian splat failed. The computer or graphics card may have run out "
        "of memory.");
  }
  auto record = common::FrontendErrorMessage::New(context, true, false, failure.code, failure.text);
  // The values keep their own type here, unlike the text fields added to a view warning.
  for (const auto& [key, value] : failure.params) {
    record = std::move(record).with_param_value(key, value);
  }
  return record;
}

// The code is found by matching the start of the user text, so rewording a message of the exporter
// means changing the table as well. For example, "The .sog archive could not be written: disk
// full" gets 125RSC, then a full stop and the retry hint.
common::FrontendErrorMessage view_warning_error(const exports::SogExportError& failure) {
  std::string text = failure.user_message();
  // Text that matches no entry keeps this code, the same as for a failed conversion.
  std::string_view code = "122RSC";
  // No entry is the beginning of another, so the order of the table does not affect the result.
  for (const auto& [start, known] : kViewWarningCodes) {
    if (text.starts_with(start)) {
      code = known;
      break;
    }
  }
  // Some messages already end in a full stop and others end in a raw detail; this joins the next
  // sentence cleanly in both cases.
  if (!text.ends_with('.')) text += '.';
  text += " The viewer shows the trained splat as it is for now; you can retry the conversion "
          "from the splat viewer.";
  auto record =
      common::FrontendErrorMessage::New(ErrorContext::kGaussianSplatView, false, true, code, text);
  for (auto& [key, value] : failure.context_fields()) {
    record = std::move(record).with_param(key, value);
  }
  return record;
}

void emit_view_warning(common::AppHandle& app, const exports::SogExportError& failure) {
  const common::FrontendErrorMessage record = view_warning_error(failure);
  // A warning that cannot be delivered is only logged, so it cannot turn a finished splat into a
  // failed run.
  if (auto sent = app.Emit(kViewWarningEvent, record.serialize()); !sent) {
    log::Warn(kTarget, "Failed to emit the splat view warning: {}", sent.error());
  }
}

// Returns when the run has ended and gives no result of its own, so callers have to rely on the
// events.
void run_generate_splat(const common::AppHandleRef& app, const SplatGenerateArgs& args) {
  GenerateRun run(app, args);
  run.Run();
}

void velmora_generate_gaussian_splat_command(const common::AppHandleRef& app,
                                             ::platform::webview::Call& call,
                                             command::DecodedArgs& args) {
  // This object must live until the run is over, since GenerateRun refers to it. The chunk is
  // moved out of the decoded arguments and must not be read from them again.
  const SplatGenerateArgs in{
      .project_chunk = std::move(args.get<common::ProjectChunk>("projectChunk")),
      .target_aspect = args.get<CommandTargetAspect>("targetAspect"),
      .training_level = args.get<common::SplatTrainingLevel>("trainingLevel"),
      .sh_degree = args.get<std::uint32_t>("shDegree"),
      .run_preview = args.get<bool>("runPreview"),
      .view_realtime_updates = args.get<bool>("viewRealtimeUpdates"),
      .use_multi_gpu = args.get<bool>("useMultiGpu"),
  };
  run_generate_splat(app, in);
  // The call is answered after the run and with null whatever the outcome, so the answer alone
  // does not tell success from failure.
  command::answer_null(call, {});
}

}  // namespace corvane::velmora
