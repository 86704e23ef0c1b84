/*
 * Runs the engine's feature extractor on a chunk and turns its output lines into progress updates.
 * The camera configuration is written first because the command line names that file; then the
 * arguments are completed with the SIFT flags and handed to the step runner together with the line
 * handler. The handler keeps no state between lines, and each failure comes back as a value,
 * either a step error or a parse error answer.
 */
#include "src/quendar/quendar_feature_extraction.h"

#include <fmt/format.h>

#include "src/common/log.h"
#include "src/quendar/engine_step_runs.h"
#include "src/quendar/quendar_camera_config.h"
#include "src/quendar/quendar_profile.h"
#include "src/quendar/quendar_progress.h"

namespace corvane::quendar {

std::expected<void, StepError> extract_features(
    const std::filesystem::path& database, const EngineContext& context,
    const common::HardwareCapability& capability, std::span<const common::ChunkCamera> cameras,
    std::span<const common::ImageExtractedInformation> images, common::AppHandleRef app,
    bool use_multi_gpu) {
  constexpr std::string_view kTarget = kFeatureExtractionTarget;
  log::Info(kTarget, "Starting feature extraction");
  log::Debug(kTarget, "Database path: {}", database.string());
  log::Debug(kTarget, "Image directory: {}", context.image_path);
  log::Debug(kTarget, "Device type: {}", common::enum_name(context.device_type));
  log::Debug(kTarget, "Number of images: {}", images.size());
  log::Debug(kTarget, "Number of cameras: {}", cameras.size());

  // The engine gets this file through --camera_config_path, so a failed write ends the step before
  // a child is started.
  if (auto written =
          write_camera_config(context.camera_config_path, context.image_path, cameras, images);
      !written) {
    return std::unexpected(StepError::Process(
        fmt::format("Failed to write the camera config file: {}", written.error().message)));
  }

  EngineArgs args = {"feature_extractor",  "--database_path",
                     database.string(),    "--image_path",
                     context.image_path,   "--camera_config_path",
                     context.camera_config_path.string()};
  // Appends to the list in place, so it must come before the list is moved into the command.
  sift_extraction_flags(args, capability, use_multi_gpu);
  ::platform::process::Command command = engine_command(context.engine_path, std::move(args));
  log::Debug(kTarget, "Feature extraction command configured");
  log::Debug(kTarget, "Command: {}", command.DebugText());

  // The command and the app handle are moved away here, so the command has to be logged before
  // this call.
  return run_engine_step(std::move(app), EngineStep::kFeatureExtraction, std::move(command),
                         &quendar_feature_extraction::handle_progress_line, kTarget);
}

namespace quendar_feature_extraction {

process::LineAnswer handle_progress_line(std::string_view text) {
  const auto record = read_progress_text<FeatureExtractionProgress>(text);
  if (!record) {
    return process::LineAnswer::ParseError(
        fmt::format("Failed to parse progress JSON: {}", record.error()));
  }
  log::Info(kFeatureExtractionTarget,
            "Feature extraction progress: {}/{} images (avg: {} features/image)",
            record->current_image, record->total_images, record->features_per_image);
  // Doubled braces print as single ones: image 3 of 10 gives a text that starts
  // "FeatureExtractionProgress { current_image: 3, total_images: 10".
  return process::LineAnswer::MakeUpdate(sparse_progress_update(
      *record, fmt::format("FeatureExtractionProgress {{ current_image: {}, total_images: {}, "
                           "features_per_image: {} }}",
                           record->current_image, record->total_images,
                           record->features_per_image)));
}

}  // namespace quendar_feature_extraction
}  // namespace corvane::quendar
