// After mapping: the filtering of the sparse model (a crop to a percentile
// box, a point filter by track length and reprojection error, and the
// replacement of the model by the filtered one), the read-back of its
// cameras and image poses and its export as a PLY point cloud. Each engine
// run is a short child of the calling thread's job, both streams captured.
//
// The replacement never leaves a mixed model: the model's entries that the
// filter did not write are copied into the filter folder, then the two
// folders are swapped by rename (the old model set aside beside it, removed
// last, renamed back when the swap fails), so the model folder holds either
// the unfiltered or the filtered model.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/quendar/engine_context.h"

namespace corvane::quendar {

inline constexpr std::string_view kExportTarget = "corvane_lib::quendar::quendar_export";

// The crop percentile (a 32-bit number) and the point filter's values.
inline constexpr float kBoundingBoxPercentile = 0.99f;
inline constexpr std::uint32_t kMinTrackLength = 3;
// 1.75 px for drone images, 1.5 px for every other device type.
double max_reprojection_error(common::DeviceType device_type);

// "0.00999999,0.99": 1 - p and p, each the shortest text of its 32-bit value.
std::string crop_bounds_text(float percentile);
// The shortest decimal text of a double ("1.75").
std::string shortest_decimal(double value);

std::expected<void, StepError> crop_to_bounding_box(const std::filesystem::path& model,
                                                    const std::filesystem::path& crop,
                                                    const EngineContext& context, float percentile);
std::expected<void, StepError> filter_points(const std::filesystem::path& crop,
                                             const std::filesystem::path& filter,
                                             const EngineContext& context,
                                             std::uint32_t min_track_length,
                                             double max_reproj_error);
std::expected<void, StepError> finalize_filtered_model(const std::filesystem::path& model,
                                                       const std::filesystem::path& crop,
                                                       const std::filesystem::path& filter);

struct CameraPoses {
  std::vector<common::CameraIntrinsics> cameras;
  std::vector<common::VisualOdometryImagePose> poses;
};

// The model's cameras and one pose per registered image in file order; an
// image whose camera is not in the model fails the whole read.
std::expected<CameraPoses, std::string> read_camera_poses(const std::filesystem::path& model);

std::expected<void, StepError> export_sparse_as_ply(const std::filesystem::path& model,
                                                    const std::filesystem::path& ply,
                                                    const EngineContext& context);

}  // namespace corvane::quendar
