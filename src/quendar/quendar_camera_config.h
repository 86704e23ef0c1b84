// The engine's camera configuration file "camera_config.json", written from
// a chunk's cameras and images before every feature extraction.
//
// {"cameras": {<cameraName>: {"camera_id": N, "model": "SIMPLE_RADIAL",
//              "params": "1500,960.5,-0.01", "prior_focal_length": true}},
//  "images": {<image folder>/<imageName>: <cameraName>}}
//
// Every object lists its keys in byte order; the text is indented by two
// blanks and ends without a line feed. "params" is left out for a camera
// without parameters, "prior_focal_length" (rung other than c0) for a
// sphere camera. The file is written only after every check has passed, so
// a refused chunk leaves an earlier file as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "src/common/project_chunk.h"

namespace corvane::quendar {

inline constexpr std::string_view kCameraConfigTarget =
    "corvane_lib::quendar::quendar_camera_config";

// "SIMPLE_RADIAL": the engine's name of a camera model.
std::string_view engine_model_name(common::CameraModel model);

// The parameters as the file holds them: plain decimals with the fewest
// digits that read back, joined by "," ("1500,960.5,-0.01").
std::string camera_params_text(std::span<const double> params);

// The failure of a write: one of the writer's own messages (invalid input)
// or the file system's error.
struct CameraConfigError {
  bool invalid_input = true;
  std::string message;
};

// The file's text for the cameras and images, or the first refusal.
std::expected<std::string, CameraConfigError> camera_config_text(
    std::string_view image_folder, std::span<const common::ChunkCamera> cameras,
    std::span<const common::ImageExtractedInformation> images);

// Writes the file at `path` (creating its folder).
std::expected<void, CameraConfigError> write_camera_config(
    const std::filesystem::path& path, std::string_view image_folder,
    std::span<const common::ChunkCamera> cameras,
    std::span<const common::ImageExtractedInformation> images);

}  // namespace corvane::quendar
