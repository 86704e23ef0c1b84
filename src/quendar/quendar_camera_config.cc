/*
 * Turns a segment's cameras and images into the engine's JSON camera configuration and stores it
 * on disk. camera_config_text does the checking and building: it verifies the camera ids, fills
 * the camera entries together with an id-to-name map, then uses that map to point image paths at
 * camera names. write_camera_config needs its finished text before it opens the target, because
 * opening truncates. Refusals and file system errors share one error type and differ in its flag.
 */
#include "src/quendar/quendar_camera_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "src/common/json_text.h"
#include "src/common/log.h"

namespace corvane::quendar {
namespace {

// The enumerator's numeric value is the index into this table, so a camera model that is added or
// moved needs the same change here.
constexpr std::array<std::string_view, 9> kEngineModelNames = {
    "SIMPLE_PINHOLE",  "SIMPLE_RADIAL",    "RADIAL",        "RADIAL_EXTENDED", "FRAME_BROWN",
    "FRAME_BROWN_FULL", "FULL_OPENCV",     "SPHERE_CAMERA", "SCARAMUZZA"};

CameraConfigError Refusal(std::string message) { return CameraConfigError{true, std::move(message)}; }

CameraConfigError SystemError(std::error_code code) {
  return CameraConfigError{false, fmt::format("{} (os error {})", code.message(), code.value())};
}

}  // namespace

std::string_view engine_model_name(common::CameraModel model) {
  return kEngineModelNames[static_cast<std::size_t>(model)];
}

std::string camera_params_text(std::span<const double> params) {
  std::string text;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) text += ',';
    // Fixed notation spells out the zeros: the largest double has 309 digits before the point and
    // the tiniest needs 324 decimals after it, so 400 characters hold a finite value with its
    // sign. to_chars adds no terminator; the returned pointer marks the end.
    char digits[400];
    const auto written =
        std::to_chars(digits, digits + sizeof(digits), params[i], std::chars_format::fixed);
    text.append(digits, written.ptr);
  }
  return text;
}

std::expected<std::string, CameraConfigError> camera_config_text(
    std::string_view image_folder, std::span<const common::ChunkCamera> cameras,
    std::span<const common::ImageExtractedInformation> images) {
  if (cameras.empty()) {
    return std::unexpected(Refusal("Segment has no cameras; nothing to extract features from."));
  }
  std::vector<std::uint32_t> ids;
  for (const common::ChunkCamera& camera : cameras) ids.push_back(camera.camera_id);
  std::sort(ids.begin(), ids.end());
  // After sorting, position i must hold i + 1, which catches gaps, duplicates and a zero in one
  // pass: [1, 2, 2] fails at index 2, where 3 is due.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != i + 1) {
      return std::unexpected(Refusal(
          fmt::format("Camera ids must be contiguous from 1, got [{}].", fmt::join(ids, ", "))));
    }
  }

  // nlohmann::json keeps its keys in byte order.
  nlohmann::json root = {{"cameras", nlohmann::json::object()},
                         {"images", nlohmann::json::object()}};
  std::map<std::uint32_t, std::string> names;
  for (const common::ChunkCamera& camera : cameras) {
    if (root["cameras"].contains(camera.camera_name)) {
      return std::unexpected(
          Refusal(fmt::format("Two cameras share the config key `{}`.", camera.camera_name)));
    }
    nlohmann::json entry = {{"camera_id", camera.camera_id},
                            {"model", engine_model_name(camera.model)}};
    if (!camera.params.empty()) entry["params"] = camera_params_text(camera.params);
    if (camera.family != common::CameraFamily::kSphere) {
      entry["prior_focal_length"] = camera.prior_rung != common::CameraPriorRung::kC0;
    }
    root["cameras"][camera.camera_name] = std::move(entry);
    names.emplace(camera.camera_id, camera.camera_name);
  }

  std::set<std::string> seen;
  std::size_t unassigned = 0;
  for (const common::ImageExtractedInformation& image : images) {
    if (!seen.insert(image.image_name).second) {
      return std::unexpected(Refusal(fmt::format(
          "Image name `{}` appears more than once in the segment.", image.image_name)));
    }
    const auto camera = names.find(image.camera_id);
    if (camera == names.end()) {
      // Counted instead of refused at once, so that the message after the loop can give the total.
      // A repeated image name, by contrast, ends the loop immediately.
      ++unassigned;
      continue;
    }
    const std::string full_path =
        (std::filesystem::path(image_folder) / image.image_name).string();
    // JSON text has to be UTF-8, while a Linux path may hold other bytes. Such an image counts as
    // unassigned and therefore leads to a refusal too.
    if (!common::IsValidUtf8(full_path)) {
      log::Warn(kCameraConfigTarget,
                "Image path is not valid UTF-8 and cannot go in the camera config: {}",
                common::ToValidUtf8Lossy(full_path));
      ++unassigned;
      continue;
    }
    root["images"][full_path] = camera->second;
  }
  if (unassigned > 0) {
    return std::unexpected(Refusal(
        fmt::format("{} of {} image(s) could not be assigned to a camera in the camera config.",
                    unassigned, images.size())));
  }
  return common::PrintJson(root, common::JsonLayout::kIndented);
}

std::expected<void, CameraConfigError> write_camera_config(
    const std::filesystem::path& path, std::string_view image_folder,
    std::span<const common::ChunkCamera> cameras,
    std::span<const common::ImageExtractedInformation> images) {
  auto text = camera_config_text(image_folder, cameras, images);
  if (!text) return std::unexpected(text.error());
  std::error_code code;
  // A bare file name has an empty parent path, which leaves no folder to create.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), code);
    if (code) return std::unexpected(SystemError(code));
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text->data(), static_cast<std::streamsize>(text->size()));
  // Closing flushes the buffered bytes, so a full disk may only show up here. The stream is tested
  // afterwards because the destructor would drop that failure.
  file.close();
  if (!file) {
    return std::unexpected(SystemError(std::error_code(errno ? errno : EIO, std::generic_category())));
  }
  log::Info(kCameraConfigTarget, "Camera config written for {} camera(s) and {} image(s): {}",
            cameras.size(), images.size(), path.string());
  return {};
}

}  // namespace corvane::quendar
