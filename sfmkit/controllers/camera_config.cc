/*
 * Loads a JSON file that defines named cameras and maps image paths to them, and stores the result
 * in the image reader options. Cameras are read first, because each image entry must refer to one
 * of them; images are then turned into names relative to the image folder. The set of used camera
 * ids is passed through every ReadCamera call to find duplicates across cameras. The first problem
 * is logged and ends the load, and the options are written only after all checks, so a load that
 * returns false leaves them as they were.
 */
#include "sfmkit/controllers/camera_config.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "sfmkit/controllers/image_reader.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

using json = nlohmann::json;

// Reads one camera object; nullopt after logging the failure.
std::optional<CameraConfig> ReadCamera(const std::string& name, const json& value,
                                       std::set<uint64_t>* used_camera_ids) {
  const std::string quoted = "Camera config \"" + name + "\"";
  if (name.empty() || !value.is_object()) {
    LOG(ERROR) << quoted << " must be a named object.";
    return std::nullopt;
  }
  CameraConfig config;

  const auto model = value.find("model");
  if (model == value.end() || !model->is_string()) {
    LOG(ERROR) << quoted << " is missing a string \"model\".";
    return std::nullopt;
  }
  config.camera_model = model->get<std::string>();
  const CameraModelId model_id = CameraModelNameToId(config.camera_model);
  if (!ExistsCameraModelWithId(model_id)) {
    LOG(ERROR) << quoted << ": unknown camera model " << config.camera_model;
    return std::nullopt;
  }

  if (const auto params = value.find("params"); params != value.end()) {
    if (!params->is_string()) {
      LOG(ERROR) << quoted << ": \"params\" must be a comma-separated string.";
      return std::nullopt;
    }
    config.camera_params = params->get<std::string>();
    // An empty string counts as no parameters given and skips the check against the model.
    if (!config.camera_params.empty()) {
      std::vector<double> numbers;
      try {
        numbers = CSVToVector<double>(config.camera_params);
      } catch (const std::out_of_range&) {
        // A number beyond the range of a double is no usable parameter.
        numbers.clear();
      }
      if (!CameraModelVerifyParams(model_id, numbers)) {
        LOG(ERROR) << quoted << ": parameters do not match model " << config.camera_model;
        return std::nullopt;
      }
    }
  }

  if (const auto prior = value.find("prior_focal_length"); prior != value.end()) {
    if (!prior->is_boolean()) {
      LOG(ERROR) << quoted << ": \"prior_focal_length\" must be a boolean.";
      return std::nullopt;
    }
    config.prior_focal_length = prior->get<bool>();
  }
  // Tests the resulting value, not the key, so the default of the field is covered when the key is
  // absent.
  if (!config.prior_focal_length &&
      (model_id == CameraModelId::kFrameBrown || model_id == CameraModelId::kFrameBrownFull)) {
    LOG(ERROR) << quoted << ": model " << config.camera_model
               << " is a complete calibration and cannot be declared "
                  "\"prior_focal_length\": false.";
    return std::nullopt;
  }

  if (const auto camera_id = value.find("camera_id"); camera_id != value.end()) {
    // The JSON library stores non-negative integers as unsigned, so -1, 1.0 and "1" are all
    // refused here, while 0 gets through to the range check.
    if (!camera_id->is_number_unsigned()) {
      LOG(ERROR) << quoted << ": \"camera_id\" must be a positive integer.";
      return std::nullopt;
    }
    const uint64_t id = camera_id->get<uint64_t>();
    // Compared as a 64-bit value before the cast, because narrowing to 32 bits would turn
    // 4294967297 into 1.
    if (id == 0 || id > 4294967294u) {
      LOG(ERROR) << quoted << ": \"camera_id\" " << id << " is out of range (1..4294967294).";
      return std::nullopt;
    }
    // insert reports false for an id already in the set. The set also serves the caller, which
    // compares its size with the number of cameras.
    if (!used_camera_ids->insert(id).second) {
      LOG(ERROR) << quoted << ": \"camera_id\" " << id << " is used by more than one camera.";
      return std::nullopt;
    }
    config.camera_id = static_cast<camera_t>(id);
  }

  if (const auto mask = value.find("mask_path"); mask != value.end()) {
    if (!mask->is_string()) {
      LOG(ERROR) << quoted << ": \"mask_path\" must be a string.";
      return std::nullopt;
    }
    const std::string mask_text = mask->get<std::string>();
    // The path is taken as written and not joined to the folder of the config file.
    config.mask_path = std::filesystem::path(mask_text);
    if (!ExistsFile(config.mask_path)) {
      LOG(ERROR) << quoted << ": mask " << mask_text << " does not exist.";
      return std::nullopt;
    }
  }
  return config;
}

// The name of the image at `key` relative to `folder`, or nullopt when it
// does not lie inside the folder.
std::optional<std::string> ImageNameInFolder(const std::string& key,
                                             const std::filesystem::path& folder) {
  // With an error code a file system failure becomes nullopt instead of an exception. The weak
  // form accepts paths whose last parts do not exist, so a missing image is not detected here.
  std::error_code error;
  const std::filesystem::path canonical =
      std::filesystem::weakly_canonical(std::filesystem::path(key), error);
  if (error) return std::nullopt;
  // With folder /data/img, the key /data/img/a/1.png becomes a/1.png, while /data/other/1.png
  // becomes ../other/1.png and is refused below. Separators are unified first so that the "../"
  // test sees one form.
  const std::string name =
      StringReplace(canonical.lexically_relative(folder).lexically_normal().string(), "\\", "/");
  // An empty result means no relative path could be formed, and "." is the folder itself. Testing
  // for "../" with its slash still admits a file whose name merely begins with two dots.
  if (name.empty() || name == "." || name == ".." || name.starts_with("../")) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

bool ReadCameraConfig(const std::filesystem::path& path, ImageReaderOptions* options) {
  THROW_CHECK_NOTNULL(options);
  const std::string path_text = path.string();

  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    LOG(ERROR) << "Cannot open camera config file: " << path_text;
    return false;
  }
  json root;
  try {
    // Reads the first JSON value only; whatever follows it is not examined.
    file >> root;
  } catch (const json::exception& error) {
    LOG(ERROR) << "Camera config file " << path_text << " is not valid JSON: " << error.what();
    return false;
  }

  // contains() has to come before each lookup, since operator[] on a mutable JSON object inserts a
  // null for a missing key.
  if (!root.is_object() || !root.contains("cameras") || !root["cameras"].is_object() ||
      !root.contains("images") || !root["images"].is_object()) {
    LOG(ERROR) << "Camera config file must be an object with \"cameras\" and \"images\" "
                  "objects.";
    return false;
  }

  // JSON objects iterate in ascending byte order of their keys.
  std::unordered_map<std::string, CameraConfig> camera_configs;
  std::set<uint64_t> used_camera_ids;
  for (const auto& [name, value] : root["cameras"].items()) {
    std::optional<CameraConfig> config = ReadCamera(name, value, &used_camera_ids);
    if (!config) return false;
    camera_configs.emplace(name, std::move(*config));
  }
  // Duplicates were refused earlier, so the size of the set equals the number of cameras with an
  // id. Three cameras with two ids fail here; three with none pass.
  if (!used_camera_ids.empty() && used_camera_ids.size() != camera_configs.size()) {
    LOG(ERROR) << "Camera configs set \"camera_id\" for " << used_camera_ids.size() << " of "
               << camera_configs.size() << " cameras; set it for all of them or for none.";
    return false;
  }

  // Resolved in the same way as the image paths, because the comparison with them is purely
  // textual and a symbolic link on one side would break it.
  const std::filesystem::path folder = std::filesystem::weakly_canonical(options->image_path);
  std::unordered_map<std::string, std::string> image_camera_configs;
  std::vector<std::string> image_names;
  for (const auto& [key, value] : root["images"].items()) {
    if (!value.is_string()) {
      LOG(ERROR) << "Image entry " << key << " must map to a camera config name.";
      return false;
    }
    const std::string config_name = value.get<std::string>();
    // The check goes one way: a camera that no image refers to is accepted.
    if (camera_configs.count(config_name) == 0) {
      LOG(ERROR) << "Image entry " << key << " references unknown camera config \""
                 << config_name << "\".";
      return false;
    }
    const std::optional<std::string> image_name = ImageNameInFolder(key, folder);
    if (!image_name) {
      LOG(ERROR) << "Image " << key << " is not below image_path " << folder.string();
      return false;
    }
    // Different keys can resolve to one image, such as /data/img/a.png and /data/img/x/../a.png.
    // That is refused even when both name the same camera.
    if (!image_camera_configs.emplace(*image_name, config_name).second) {
      LOG(ERROR) << "Image " << key << " is listed more than once (as " << *image_name << ").";
      return false;
    }
    image_names.push_back(*image_name);
  }
  // The entries arrived in the order of their keys, which can differ from the order of the
  // resolved names.
  std::sort(image_names.begin(), image_names.end());

  LOG(INFO) << FormatString("Loaded %d camera configs for %d images from %s",
                            static_cast<int>(camera_configs.size()),
                            static_cast<int>(image_names.size()), path_text.c_str());
  // Moving comes after the log line, which still needs the sizes.
  options->camera_configs = std::move(camera_configs);
  options->image_camera_configs = std::move(image_camera_configs);
  options->image_names = std::move(image_names);
  return true;
}

}  // namespace sfmkit
