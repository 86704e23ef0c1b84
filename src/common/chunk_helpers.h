// Small lookups over the chunk records that many processing steps share.
//
// - The camera model table: each of the application's nine camera models
//   with the engine's name and model id for it (the number its model files
//   store) and its parameter keys: position i of a model's key list names
//   entry i of a camera's parameter list.
// - The value of one camera parameter looked up by its key, with the focal
//   aliases: "param.f" also finds "param.fx", and "param.fx" or "param.fy"
//   find "param.f" on single-focal models.
// - The capture time of one frame of a video camera.
// - The text form of the Scaramuzza shape for log lines.
//
// All of them are plain functions over their arguments: none fails, none
// touches the file system, all are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/common/date_time.h"
#include "src/common/project_chunk.h"

namespace corvane::common {

// One row of the camera model table.
struct CameraModelEntry {
  CameraModel model;
  std::string_view engine_name;  // "SIMPLE_PINHOLE", ...
  std::int32_t engine_id;        // the id in the engine's cameras.bin
  std::span<const std::string_view> keys;
};

// The nine models in their declaration order.
std::span<const CameraModelEntry> camera_model_table();

// The row of `model`.
const CameraModelEntry& camera_model_entry(CameraModel model);

// The model whose engine id is `engine_id`, or none for the ids the
// application does not read (the engine's PINHOLE, OPENCV, FOV,
// OPENCV_DRONE and OPENCV_FRAME, and every id outside 0 to 13).
std::optional<CameraModel> camera_model_from_engine_id(std::int64_t engine_id);

// The parameter keys of `model`, in parameter order ("param.f", "param.cx",
// ...; "fullOpencv" starts "param.fx", "param.fy").
std::span<const std::string_view> camera_parameter_keys(CameraModel model);

// The parameter of `camera` named exactly `key`, or none when the model has
// no such key (even through an alias) or the camera's parameter list is too
// short to hold it.
std::optional<double> camera_model_has_parameter(const CameraIntrinsics& camera,
                                                 std::string_view key);

// The capture time of frame `frame` of a video camera: the user's start
// time ("manualTimestampOverride") or else the video's own
// ("videoCreationTimestamp"), plus frame / frame rate seconds truncated to
// whole milliseconds. None without a start time, without a frame rate
// above 0 (NaN included), or when the time falls after the year 9999.
std::optional<DateTime> add_milliseconds(const ChunkCamera& camera, std::uint64_t frame);

// "ScaramuzzaShape { a2: 1.5, a3: 0.0, a4: -2e-7, c: 1.0, d: 0.0, e: 0.0 }"
// in the number form of the JSON texts.
std::string debug_text(const ScaramuzzaShape& shape);

}  // namespace corvane::common
