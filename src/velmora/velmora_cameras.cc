/*
 * Turns a chunk's stored poses and camera intrinsics into training views, then picks those that
 * belong to one block. prepare_cameras chooses the pose and intrinsics source, keeps the cameras
 * with usable focal lengths in a map by id, brings both pose types into PoseRecord form and builds
 * a view for each pose that can have one. visibility_filter later takes those views and a block's
 * image names, and matches them by name. Both steps apply the same 90 % rule and answer an empty
 * list rather than an error, so a caller has to read an empty list as "no visibility stage".
 */
#include "src/velmora/velmora_cameras.h"

#include <cmath>

#include "src/common/chunk_helpers.h"
#include "src/common/log.h"
#include "src/common/sfmkit_camera_export.h"

namespace corvane::velmora {
namespace {

// The share of poses or names that must have a view.
constexpr double kRequiredShare = 0.9;
// Only printed in the warnings, while the comparisons use kRequiredShare. The two have to change
// together or the log will state the wrong limit.
constexpr int kRequiredPercent = 90;

// The parameter named `key`, 0 when the model has none.
double Parameter(const common::CameraIntrinsics& camera, std::string_view key) {
  // With a map from usable_camera_map the 0 can only reach cx and cy, because a camera without
  // both focal lengths never enters that map.
  return common::camera_model_has_parameter(camera, key).value_or(0.0);
}

// The rotation, row by row, of the unit quaternion (w, x, y, z).
std::array<double, 9> RotationOf(const std::array<double, 4>& q) {
  const auto [w, x, y, z] = q;
  // Holds only for a unit quaternion, so the caller divides by the length first. For w = z = √½
  // and x = y = 0 the first row is 1 - 2·½ = 0, 2·(0 - ½) = -1, 0, which is a quarter turn about
  // z.
  return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
          2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
          2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

}  // namespace

std::unordered_map<std::uint32_t, common::CameraIntrinsics> usable_camera_map(
    std::span<const common::CameraIntrinsics> cameras) {
  std::unordered_map<std::uint32_t, common::CameraIntrinsics> map;
  for (const common::CameraIntrinsics& camera : cameras) {
    if (camera.width == 0 || camera.height == 0) continue;
    const std::optional<double> fx = common::camera_model_has_parameter(camera, "param.fx");
    const std::optional<double> fy = common::camera_model_has_parameter(camera, "param.fy");
    // Written as !(value > 0) so that NaN is rejected too; value <= 0 would let it through.
    if (!fx || !fy || !(*fx > 0) || !(*fy > 0)) continue;
    map.insert_or_assign(camera.camera_id, camera);
  }
  return map;
}

std::vector<PoseRecord> geo_pose_records(std::span<const common::GeoreferenceImagePose> poses) {
  std::vector<PoseRecord> records;
  records.reserve(poses.size());
  for (const common::GeoreferenceImagePose& pose : poses) {
    // The quaternion is copied without reordering, so the stored one is taken to be scalar first,
    // as PoseRecord expects. The file name becomes the key that block names are matched against.
    records.push_back(
        PoseRecord{pose.final_quaternion, pose.final_geo_position_enu, pose.camera_id, pose.filename});
  }
  return records;
}

std::vector<PoseRecord> odometry_pose_records(
    std::span<const common::VisualOdometryImagePose> poses) {
  std::vector<PoseRecord> records;
  records.reserve(poses.size());
  for (const common::VisualOdometryImagePose& pose : poses) {
    records.push_back(PoseRecord{pose.quaternion, pose.camera_center, pose.camera_id, pose.image_name});
  }
  return records;
}

std::optional<TrainingView> build_training_view(
    const PoseRecord& pose,
    const std::unordered_map<std::uint32_t, common::CameraIntrinsics>& cameras) {
  // One infinite or NaN coordinate is enough to drop the pose.
  for (const double p : pose.position) {
    if (!std::isfinite(p)) return std::nullopt;
  }
  const auto found = cameras.find(pose.camera_id);
  if (found == cameras.end()) return std::nullopt;
  const common::CameraIntrinsics& camera = found->second;
  double sum = 0;
  for (const double c : pose.quaternion) sum += c * c;
  const double n = std::sqrt(sum);
  // The length is a divisor below, so a zero or nearly zero quaternion has to stop here. NaN or
  // infinite components make n non-finite and are caught by the same test.
  if (!std::isfinite(n) || n < 1e-9) return std::nullopt;
  // The map may hold spherical cameras, since usable_camera_map does not look at the model, so
  // they are turned away here.
  if (camera.model == common::CameraModel::kSphereCamera) return std::nullopt;

  TrainingView view;
  if (camera.model == common::CameraModel::kScaramuzza) {
    // The closure owns its projection object, so the view can go on projecting after this function
    // returns. For other models project stays unset and the view is described by fx, fy, cx and
    // cy.
    view.project = [projection = common::CameraProjection(camera)](
                       const std::array<double, 3>& point) { return projection.project(point); };
  }
  // Scaling to unit length lets poses with unnormalised quaternions through: (2, 0, 0, 0) has n =
  // 2 and becomes the identity (1, 0, 0, 0).
  const std::array<double, 4> q = {pose.quaternion[0] / n, pose.quaternion[1] / n,
                                   pose.quaternion[2] / n, pose.quaternion[3] / n};
  view.rotation = RotationOf(q);
  view.centre = pose.position;
  view.fx = Parameter(camera, "param.fx");
  view.fy = Parameter(camera, "param.fy");
  view.cx = Parameter(camera, "param.cx");
  view.cy = Parameter(camera, "param.cy");
  view.width = camera.width;
  view.height = camera.height;
  view.image_name = pose.image_name;
  return view;
}

std::vector<TrainingView> build_training_views(
    std::span<const PoseRecord> poses,
    const std::unordered_map<std::uint32_t, common::CameraIntrinsics>& cameras) {
  std::vector<TrainingView> views;
  for (const PoseRecord& pose : poses) {
    if (std::optional<TrainingView> view = build_training_view(pose, cameras)) {
      views.push_back(std::move(*view));
    }
  }
  return views;
}

std::vector<TrainingView> prepare_cameras(const common::ProjectChunk& chunk, bool georeferenced) {
  // Tested before the intrinsics, so a spherical chunk gets this info line and not a warning about
  // its cameras.
  if (chunk.image_origin_device_type == common::DeviceType::kRgbSphere) {
    log::Info(kCamerasTarget,
              "Visibility filtering skipped: spherical chunks train on cubic re-projections, "
              "whose frusta the stored sphere intrinsics do not describe");
    return {};
  }
  const common::GeoreferenceInfo& geo = chunk.georeference_info;
  // A georeferenced request falls back to the optimised intrinsics when the chunk is not marked
  // georeferenced or has no list of its own. The poses below do not fall back: they still come
  // from the georeferenced list.
  const std::vector<common::CameraIntrinsics>& intrinsics =
      georeferenced && geo.is_georeferenced && !geo.georeferenced_camera_intrinsic_list.empty()
          ? geo.georeferenced_camera_intrinsic_list
          : chunk.reconstruction_info.reconstruction_optimized_camera_intrinsic_list;
  const auto cameras = usable_camera_map(intrinsics);
  if (cameras.empty()) {
    log::Warn(kCamerasTarget,
              "Visibility filtering skipped: the chunk has no usable optimised camera intrinsics");
    return {};
  }
  const std::string_view kind = georeferenced ? "geo" : "odometry";
  const std::vector<PoseRecord> poses =
      georeferenced ? geo_pose_records(geo.georeferenced_image_pose_list)
                    : odometry_pose_records(chunk.reconstruction_info.visual_odometry_image_pose_list);
  std::vector<TrainingView> views = build_training_views(poses, cameras);
  const std::size_t total = poses.size();
  const std::size_t usable = views.size();
  if (usable < total) {
    // Logged before the share is judged, so a chunk with 89 usable poses of 100 gets this line and
    // then the warning.
    log::Info(kCamerasTarget,
              "Visibility filtering: {} of {} {} poses have no usable orientation or camera and "
              "were dropped",
              total - usable, total, kind);
  }
  // No poses at all counts as a share of 0, which avoids 0/0 and leads to the warning below.
  const double ratio =
      total == 0 ? 0.0 : static_cast<double>(usable) / static_cast<double>(total);
  if (ratio >= kRequiredShare) {
    log::Info(kCamerasTarget, "Visibility filtering will use {} {} camera(s)", usable, kind);
    return views;
  }
  log::Warn(kCamerasTarget,
            "Visibility filtering skipped: only {} of {} {} poses are usable ({:.1f}%, under the "
            "{}% the stage needs). Splats the missing views observed would look unsupervised.",
            usable, total, kind, ratio * 100.0, kRequiredPercent);
  return {};
}

std::vector<TrainingView> views_in_block(std::span<const TrainingView> views,
                                         const std::unordered_set<std::string>& names) {
  std::vector<TrainingView> kept;
  for (const TrainingView& view : views) {
    if (names.contains(view.image_name)) kept.push_back(view);
  }
  return kept;
}

std::vector<TrainingView> visibility_filter(std::span<const TrainingView> views,
                                            const std::unordered_set<std::string>& names,
                                            std::size_t block_index) {
  // Returns without logging: an empty view list already had its reason logged by prepare_cameras,
  // and an empty name set would make the share below divide by zero.
  if (views.empty() || names.empty()) return {};
  std::vector<TrainingView> kept = views_in_block(views, names);
  // Measured against the block's names, not against the chunk's views: 45 matches for 50 names
  // give 0.9 and pass, however many views belong to other blocks.
  const double share = static_cast<double>(kept.size()) / static_cast<double>(names.size());
  if (share < kRequiredShare) {
    log::Warn(kCamerasTarget,
              "Visibility filtering skipped for block {}: only {} of its {} views match a usable "
              "pose ({:.1f}%, under the {}% the stage needs)",
              block_index, kept.size(), names.size(), share * 100.0, kRequiredPercent);
    return {};
  }
  log::Info(kCamerasTarget, "Visibility filtering for block {} will use {} of its {} views",
            block_index, kept.size(), names.size());
  return kept;
}

}  // namespace corvane::velmora
