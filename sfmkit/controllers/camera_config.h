// The camera configuration file ("camera_config.json"): the named camera
// configurations of a run and the camera configuration of every image.
//
//   {"cameras": {"main": {"model": "PINHOLE", "params": "800, 800, 320, 240",
//                         "prior_focal_length": true, "camera_id": 1,
//                         "mask_path": "/masks/main.png"}},
//    "images": {"/data/images/a.jpg": "main", "b.jpg": "main"}}
//
// Image keys are absolute or relative to the working directory and must lie
// inside the image folder; an image's name is its path relative to that
// folder with "/" separators.
#pragma once

#include <filesystem>
#include <string>

#include "sfmkit/scene/types.h"

namespace sfmkit {

struct ImageReaderOptions;

// One camera configuration.
struct CameraConfig {
  // The database camera this configuration binds to, or kInvalidCameraId to
  // let the database assign one.
  camera_t camera_id = kInvalidCameraId;
  std::string camera_model = "SIMPLE_RADIAL";
  // The full calibration as written ("," or ";" separated); empty: none.
  std::string camera_params;
  // Whether the focal length is known (from the calibration or from EXIF).
  bool prior_focal_length = true;
  // A mask applied to every image of this configuration; empty: none.
  std::filesystem::path mask_path;
};

// Reads the file at `path` into `camera_configs`, `image_camera_configs` and
// `image_names` (sorted) of `options`, whose `image_path` must be set. On
// failure logs one ERROR line, leaves `options` unchanged and returns false.
bool ReadCameraConfig(const std::filesystem::path& path, ImageReaderOptions* options);

}  // namespace sfmkit
