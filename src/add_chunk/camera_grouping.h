// Attaching a chunk's images to cameras, and the order of a chunk's images.
//
// A camera is one physical configuration: one body, one lens, one image
// size. Its key (`CameraGroupKey`) is the trimmed make-and-model text, the
// body and lens serial numbers, the lens model and the image size; the
// focal length is not part of it, so a zoom lens keeps one camera (and a
// warning says how many images disagree with its focal length).
//
// The camera's parameters come from one representative image of its group:
// the image with the lowest (prior rung, distortion level), the first such
// in load order. The rung and the family the user chose pick the model:
//   sphere  -> sphereCamera [1, w/2, h/2];
//   fisheye -> scaramuzza (the representative's shape when its rung is not
//              c0 and it has one, else the equidistant default shape);
//   frame   -> c0 simplePinhole; c1 by the distortion level (simplePinhole,
//              simpleRadial, radial, radialExtended); c2 frameBrown; c3
//              frameBrownFull.
// The parameter vector follows the model's key list (camera_parameter_keys).
//
// Names are "camera_<id>_<base>" where base is the sanitized make-and-model
// text (or the video's stem) cut to 32 characters, "camera_<id>" when that
// is empty.
//
// `sort_images` is the one image order of a chunk: images with a capture
// time first, by time; equal times and untimed images by name (bytes).
//
// Nothing here fails or touches a file; the log target is
// kCameraGroupingTarget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/date_time.h"
#include "src/common/project_chunk.h"

namespace corvane::add_chunk::camera_grouping {

inline constexpr std::string_view kCameraGroupingTarget =
    "corvane_lib::add_chunk::camera_grouping";

// One loaded image with the prior rung its metadata gave.
struct GroupedImage {
  common::ImageExtractedInformation info;
  common::CameraPriorRung rung = common::CameraPriorRung::kC0;
};

struct CameraGroupKey {
  std::string make_model;  // trimmed of Unicode white space
  std::optional<std::string> camera_serial_number;
  std::optional<std::string> lens_model;
  std::optional<std::string> lens_serial_number;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const CameraGroupKey&) const = default;
};

struct CameraGrouping {
  // Camera by camera, each in load order, with `camera_id` set.
  std::vector<common::ImageExtractedInformation> images;
  // Numbered 1, 2, ... in the order their keys first occur.
  std::vector<common::ChunkCamera> cameras;
};

// The shape of an equidistant fisheye, 1 - rho^2/3 - rho^4/45: a2 -1/3,
// a3 0, a4 -1/45, c 1, d 0, e 0.
common::ScaramuzzaShape default_fisheye_shape();

// The radial distortion level 0 to 3 of an image (NaN counts as not 0).
int distortion_level(const common::ImageExtractedInformation& image);

CameraGroupKey camera_group_key(const common::ImageExtractedInformation& image);

// Each character one character: ASCII letters lower-cased, ASCII digits
// kept, everything else (also each undecodable byte) an underscore.
std::string sanitize_key(std::string_view text);

// "camera_<id>_<base>" or "camera_<id>" (see the file comment).
std::string camera_name(std::uint32_t id, std::string_view base_text);

common::ChunkCamera build_camera(std::uint32_t camera_id, const CameraGroupKey& key,
                                 std::span<const GroupedImage> images,
                                 common::CameraFamily family,
                                 const std::optional<std::filesystem::path>& video_path);

CameraGrouping group_cameras(std::span<const GroupedImage> images, common::CameraFamily family);

// One camera for all frames of one video; the frames' camera ids are the
// caller's to write.
common::ChunkCamera group_video_cameras(std::uint32_t camera_id,
                                        std::span<const GroupedImage> frames,
                                        common::CameraFamily family,
                                        const std::filesystem::path& video_path,
                                        std::optional<double> frame_rate,
                                        std::optional<common::DateTime> creation_time,
                                        std::optional<common::DateTime> manual_start);

// True when `a` comes before `b` in the chunk's image order.
bool image_before(const common::ImageExtractedInformation& a,
                  const common::ImageExtractedInformation& b);
void sort_images(std::vector<common::ImageExtractedInformation>& images);

}  // namespace corvane::add_chunk::camera_grouping
