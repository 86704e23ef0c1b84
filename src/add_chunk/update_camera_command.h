// Updating a camera of a chunk that is not reconstructed yet:
// "update_chunk_camera_command" replaces the camera's intrinsic priors
// (which rewrites the priors of every image of that camera), sets or clears
// the start time of a camera imported from a video (which re-times its
// keyframes and re-sorts the chunk's images), or both. It answers null and
// reports through "update_chunk_camera_command_result" (the whole updated
// chunk) or "update_chunk_camera_command_error" (context "Edit Camera";
// the chunk is then not changed). It works on its own copy of the chunk,
// runs no child and writes no file.
//
// A keyframe whose time does not fit the date range (an absurd frame number
// or frame rate) keeps its previous time and is counted as not re-timed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"

namespace corvane::add_chunk::update_camera_command {

inline constexpr std::string_view kUpdateCameraTarget =
    "corvane_lib::add_chunk::update_camera_command";
inline constexpr std::string_view kResultEvent = "update_chunk_camera_command_result";
inline constexpr std::string_view kErrorEvent = "update_chunk_camera_command_error";

// The camera's own distortion coefficients, each present or not.
struct DistortionCoefficients {
  std::optional<double> k1, k2, k3, k4, p1, p2;
};

// The further values of the fisheye models the caller passes.
struct FurtherValues {
  double a2 = 0.0, a3 = 0.0, a4 = 0.0, c = 0.0, d = 0.0, e = 0.0;
};

// One value per name, in the order of the names: "param.fx", "param.fy" and
// "param.f" the focal length; "param.cx", "param.cy" the principal point;
// "param.k1" to "param.k4", "param.p1", "param.p2" the camera's coefficient
// or 0; "param.a2" to "param.a4", "param.c", "param.d", "param.e" the
// further values; any other name (names compare exactly) 0.
std::vector<double> parameter_values(const std::vector<std::string>& names, double focal_length,
                                     double principal_x, double principal_y,
                                     const DistortionCoefficients& distortion,
                                     const FurtherValues& further);

// A camera made from the user's priors.
struct PriorCamera {
  common::CameraModel model = common::CameraModel::kSimplePinhole;
  common::CameraPriorRung rung = common::CameraPriorRung::kC0;
  std::vector<double> params;
};

// The priors of a camera of `family` and size `width` x `height` as its
// model, rung and parameters: a focal only counts when fx is above 0; a
// fisheye shape fills its missing values from the default shape.
PriorCamera priors_to_camera(common::CameraFamily family, std::uint32_t width,
                             std::uint32_t height, const common::CameraPriorInput& priors);

// The edit itself on `chunk`: the updated chunk, or the failure record.
std::expected<common::ProjectChunk, common::FrontendErrorMessage> update_chunk_camera(
    common::ProjectChunk chunk, std::uint32_t camera_id,
    const std::optional<common::CameraPriorInput>& priors, bool update_manual_timestamp,
    const std::optional<std::string>& manual_timestamp);

// The command body of "update_chunk_camera_command".
void update_chunk_camera_command(const common::AppHandleRef& app,
                                 ::platform::webview::Call& call, command::DecodedArgs& args);

}  // namespace corvane::add_chunk::update_camera_command
