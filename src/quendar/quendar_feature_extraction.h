// The feature extraction run: writes the camera configuration, then runs
// the engine's "feature_extractor" with the SIFT profile of the machine's
// tier and turns its progress lines into "quendar_feature_extraction_progress".
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "src/common/app_handle.h"
#include "src/common/hardware_classification.h"
#include "src/common/project_chunk.h"
#include "src/process/subprocess_runner.h"
#include "src/quendar/engine_context.h"

namespace corvane::quendar {

inline constexpr std::string_view kFeatureExtractionTarget =
    "corvane_lib::quendar::quendar_feature_extraction";

std::expected<void, StepError> extract_features(
    const std::filesystem::path& database, const EngineContext& context,
    const common::HardwareCapability& capability, std::span<const common::ChunkCamera> cameras,
    std::span<const common::ImageExtractedInformation> images, common::AppHandleRef app,
    bool use_multi_gpu);

namespace quendar_feature_extraction {
// The line handler of the extraction run: the text after "QUENDAR:".
process::LineAnswer handle_progress_line(std::string_view text);
}  // namespace quendar_feature_extraction

}  // namespace corvane::quendar
