/*
 * Cleans up a sparse model through the engine, then reads its camera poses and exports it as PLY.
 * The cleaning is a chain of folders: crop_to_bounding_box writes `crop`, filter_points reads that
 * and writes `filter`, and finalize_filtered_model puts the result in the model's place. The model
 * itself stays as it was until that last step, so a failed crop or filter loses nothing. Engine
 * and file errors come back as StepError, while read_camera_poses reports plain text.
 */
#include "src/quendar/quendar_export.h"

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <system_error>

#include "src/common/log.h"
#include "src/common/orderings.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/common/step_cleanup.h"

namespace corvane::quendar {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = kExportTarget;

// to_chars without a precision writes the fewest digits that read back as the same value of type
// T, and ignores the locale. T matters: 0.95f gives "0.95", but widened to double first it would
// give "0.949999988079071".
template <typename T>
std::string Shortest(T value) {
  char digits[64];
  const auto written = std::to_chars(digits, digits + sizeof(digits), value);
  return std::string(digits, written.ptr);
}

StepError FsError(std::error_code code) {
  return StepError::Io(process::IoError::FromSystem(code));
}

std::expected<void, StepError> CreateFolder(const fs::path& folder) {
  std::error_code code;
  // A folder that already exists is no error and keeps its contents.
  fs::create_directories(folder, code);
  if (code) return std::unexpected(FsError(code));
  return {};
}

std::expected<void, StepError> RemoveIfExists(const fs::path& path) {
  if (auto removed = common::remove_path_if_exists(path); !removed) {
    return std::unexpected(FsError(removed.error()));
  }
  return {};
}

// The folder beside `model` that holds the old model during the swap.
fs::path AsideFolder(const fs::path& model) {
  // += extends the last name without a separator: "recon/sparse" becomes
  // "recon/sparse.unfiltered". The folder is thus a sibling of the model, which lets the swap
  // rename instead of copy.
  fs::path aside = model;
  aside += ".unfiltered";
  return aside;
}

}  // namespace

// RGB drone models get the looser limit of 1.75; each other device type gets 1.5.
double max_reprojection_error(common::DeviceType device_type) {
  return device_type == common::DeviceType::kRgbDrone ? 1.75 : 1.5;
}

// `percentile` is a fraction, and the lower bound mirrors it: 0.75 gives "0.25,0.75". It has to be
// above 0.5 for the lower bound to come first.
std::string crop_bounds_text(float percentile) {
  return Shortest(1.0f - percentile) + "," + Shortest(percentile);
}

std::string shortest_decimal(double value) { return Shortest(value); }

std::expected<void, StepError> crop_to_bounding_box(const fs::path& model, const fs::path& crop,
                                                    const EngineContext& context,
                                                    float percentile) {
  log::Info(kTarget, "Filtering sparse reconstruction with bounding box ({}th percentile)...",
            Shortest(percentile));
  // The output folder is made before the engine is asked to write into it.
  if (auto created = CreateFolder(crop); !created) return created;
  auto ran = run_engine_captured(context.engine_path,
                                 {"model_cropper", "--input_path", model.string(), "--output_path",
                                  crop.string(), "--boundary", crop_bounds_text(percentile)},
                                 "Bounding box filtering failed: {}");
  if (!ran) return std::unexpected(ran.error());
  log::Info(kTarget, "Bounding box filtering completed: {}", crop.string());
  return {};
}

// Works on the output of crop_to_bounding_box, so that call has to succeed first.
std::expected<void, StepError> filter_points(const fs::path& crop, const fs::path& filter,
                                             const EngineContext& context,
                                             std::uint32_t min_track_length,
                                             double max_reproj_error) {
  log::Info(kTarget,
            "Filtering sparse reconstruction points (min_track_len={}, max_reproj_error={})...",
            min_track_length, shortest_decimal(max_reproj_error));
  if (auto created = CreateFolder(filter); !created) return created;
  // The error limit is passed in its shortest form, so 1.5 goes out as "1.5" where std::to_string
  // would write "1.500000".
  auto ran = run_engine_captured(
      context.engine_path,
      {"point_filtering", "--input_path", crop.string(), "--output_path", filter.string(),
       "--min_track_len", std::to_string(min_track_length), "--max_reproj_error",
       shortest_decimal(max_reproj_error)},
      "Point filtering failed: {}");
  if (!ran) return std::unexpected(ran.error());
  log::Info(kTarget, "Point filtering completed: {}", filter.string());
  return {};
}

std::expected<void, StepError> finalize_filtered_model(const fs::path& model, const fs::path& crop,
                                                       const fs::path& filter) {
  log::Info(kTarget, "Finalizing filtered model...");
  if (auto created = CreateFolder(model); !created) return created;
  std::error_code code;

  // The filter folder becomes the whole new model: the model's entries it
  // did not write join it first.
  std::set<fs::path> filtered;
  // Both loops end on an error as well as at the last entry, so `code` is checked after each to
  // tell the two apart.
  for (fs::directory_iterator it(filter, code), end; !code && it != end; it.increment(code)) {
    filtered.insert(it->path().filename());
  }
  if (code) return std::unexpected(FsError(code));
  for (fs::directory_iterator it(model, code), end; !code && it != end; it.increment(code)) {
    // The filtered version wins: if both folders have points3D.bin the old one is skipped, while a
    // file found just in the model is carried over.
    if (filtered.contains(it->path().filename())) continue;
    std::error_code copy_code;
    // Sub-folders are copied whole and links stay links. The model has not been touched yet, so a
    // failure here leaves it complete.
    fs::copy(it->path(), filter / it->path().filename(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, copy_code);
    if (copy_code) return std::unexpected(FsError(copy_code));
  }
  if (code) return std::unexpected(FsError(code));

  // Swap by rename: the old model aside, the filtered one in its place.
  const fs::path aside = AsideFolder(model);
  // A folder left by an interrupted swap would block the next line, since a directory cannot be
  // renamed onto one that has entries.
  if (auto removed = RemoveIfExists(aside); !removed) return removed;
  fs::rename(model, aside, code);
  if (code) return std::unexpected(FsError(code));
  fs::rename(filter, model, code);
  // The model's path is empty at this point, so the old model is moved back. The caller gets the
  // error of the failed swap, not that of the restore.
  if (code) {
    std::error_code restore;
    fs::rename(aside, model, restore);
    return std::unexpected(FsError(code));
  }
  // The new model is in place from here on; an error below means leftovers remain, not that the
  // old model is back.
  if (auto removed = RemoveIfExists(aside); !removed) return removed;
  // The rename has already taken `filter` away, so this relies on a missing path counting as
  // success.
  if (auto removed = RemoveIfExists(filter); !removed) return removed;
  if (auto removed = RemoveIfExists(crop); !removed) return removed;
  log::Info(kTarget, "Filtered model finalized at: {}", model.string());
  return {};
}

std::expected<CameraPoses, std::string> read_camera_poses(const fs::path& model) {
  log::Debug(kTarget, "Reading camera poses...");
  std::error_code code;
  // With an error code exists() does not throw; a path that cannot be checked counts as not found.
  if (!fs::exists(model / "cameras.bin", code) || !fs::exists(model / "images.bin", code)) {
    return std::unexpected(std::string("Sparse reconstruction binary files not found"));
  }
  auto cameras = common::read_cameras_bin(model / "cameras.bin");
  if (!cameras) {
    return std::unexpected(fmt::format("Failed to read cameras.bin: {}", cameras.error().message));
  }
  auto images = common::read_images_bin(model / "images.bin");
  if (!images) {
    return std::unexpected(fmt::format("Failed to read images.bin: {}", images.error().message));
  }
  // Each image must refer to a camera that was read. One unknown id fails the whole read, so
  // callers do not get a partial list.
  std::set<std::uint32_t> camera_ids;
  for (const auto& camera : *cameras) camera_ids.insert(camera.camera_id);
  CameraPoses result;
  for (const common::SparseImagePose& image : *images) {
    if (!camera_ids.contains(image.camera_id)) {
      return std::unexpected(
          fmt::format("Camera ID {} not found for image {}", image.camera_id, image.name));
    }
    common::VisualOdometryImagePose pose;
    pose.image_id = image.image_id;
    pose.image_name = image.name;
    pose.camera_id = image.camera_id;
    pose.quaternion = {image.qw, image.qx, image.qy, image.qz};
    // The stored translation is not the camera's position; the centre follows from rotation and
    // translation together. The quaternion is ordered w, x, y, z.
    pose.camera_center = common::camera_center(pose.quaternion, {image.tx, image.ty, image.tz});
    result.poses.push_back(std::move(pose));
  }
  log::Info(kTarget, "Read {} camera poses across {} camera(s)", result.poses.size(),
            cameras->size());
  // Moved last, because the log line above still reads the number of cameras.
  result.cameras = std::move(*cameras);
  return result;
}

// Converts whatever is in `model` at the time, so it has to run after finalize_filtered_model for
// the PLY to show the filtered points.
std::expected<void, StepError> export_sparse_as_ply(const fs::path& model, const fs::path& ply,
                                                    const EngineContext& context) {
  log::Info(kTarget, "Exporting sparse reconstruction as PLY...");
  auto ran = run_engine_captured(context.engine_path,
                                 {"model_converter", "--input_path", model.string(),
                                  "--output_path", ply.string(), "--output_type", "PLY"},
                                 "PLY export failed: {}");
  if (!ran) return std::unexpected(ran.error());
  log::Info(kTarget, "PLY exported to: {}", ply.string());
  return {};
}

}  // namespace corvane::quendar
