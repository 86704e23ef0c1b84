// The training cameras of a splat: the chunk's stored poses and optimised
// camera intrinsics turned into the views the visibility stage of splat
// cleaning projects through, once per generation (`prepare_cameras`), and
// the share of them one training block keeps (`visibility_filter`).
//
// Both answer an empty list, with one logged reason, when too few views
// are usable (under 90 %): cleaning then runs without its visibility stage,
// since splats the missing views observed would look unsupervised. Nothing
// here fails.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/velmora/velmora_clean_stages.h"

namespace corvane::velmora {

inline constexpr std::string_view kCamerasTarget = "corvane_lib::velmora::velmora_cameras";

// A training view: a `VisibilityCamera` with its image name.
using TrainingView = VisibilityCamera;

// A pose read from the chunk, in one form for both sources.
struct PoseRecord {
  // Scalar first.
  std::array<double, 4> quaternion = {1, 0, 0, 0};
  std::array<double, 3> position = {0, 0, 0};
  std::uint32_t camera_id = 0;
  std::string image_name;
};

// The usable cameras by id: width and height not 0, "param.fx" and
// "param.fy" present and above 0. A later camera replaces an earlier one
// of the same id.
std::unordered_map<std::uint32_t, common::CameraIntrinsics> usable_camera_map(
    std::span<const common::CameraIntrinsics> cameras);

std::vector<PoseRecord> geo_pose_records(std::span<const common::GeoreferenceImagePose> poses);
std::vector<PoseRecord> odometry_pose_records(
    std::span<const common::VisualOdometryImagePose> poses);

// The view of one pose, or none when its position is not finite, its
// camera is not in the map or is spherical, or its quaternion is shorter
// than 1e-9 or not finite. A Scaramuzza camera projects through its model.
std::optional<TrainingView> build_training_view(
    const PoseRecord& pose,
    const std::unordered_map<std::uint32_t, common::CameraIntrinsics>& cameras);
// The views of the poses that have one, in pose order.
std::vector<TrainingView> build_training_views(
    std::span<const PoseRecord> poses,
    const std::unordered_map<std::uint32_t, common::CameraIntrinsics>& cameras);

// The chunk's training views; `georeferenced` picks the georeferenced
// poses (and their intrinsics when the chunk has them).
std::vector<TrainingView> prepare_cameras(const common::ProjectChunk& chunk, bool georeferenced);

// The views whose image name is in `names`, in view order.
std::vector<TrainingView> views_in_block(std::span<const TrainingView> views,
                                         const std::unordered_set<std::string>& names);

// The views of one block (`names` from its images.bin; `block_index` for
// the log), or none when under 90 % of its names have a view.
std::vector<TrainingView> visibility_filter(std::span<const TrainingView> views,
                                            const std::unordered_set<std::string>& names,
                                            std::size_t block_index);

}  // namespace corvane::velmora
