// "densify_point_cloud_command": turns the sparse model of one chunk into a
// dense, coloured point cloud with the engine and hands the updated chunk
// back in its events.
//
// The run is one job of kind densify, on the calling thread from start to
// end. After its checks it sends "densify_point_cloud_started", re-projects
// a spherical chunk to cube faces, then runs the engine's image
// undistortion, patch-match stereo and stereo fusion in the chunk's dense
// workspace (plain or georeferenced tree) and builds the cloud's viewer
// index. Patch match and fusion are each announced by
// "densify_point_cloud_step_update" with the working copy of the chunk, so
// the front end's record names the step to resume at: "patchMatch" skips
// the undistortion, "fusion" skips patch match too. The result event
// carries the working copy with the dense fields of the target set; a
// failure sends one "densify_point_cloud_command_error" record (dropped
// while a user's cancel is under way; the job guard then sends
// "task_cancelled"). The call is answered with null once the run has ended.
//
// The undistortion size is derived before the dense workspace is cleared,
// so a chunk whose size cannot be derived keeps its earlier dense result.
#pragma once

#include <optional>
#include <string_view>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/command_enums.h"
#include "src/common/project_chunk.h"
#include "src/densify/cloud_index.h"
#include "src/process/subprocess_runner.h"

namespace corvane::densify {

inline constexpr std::string_view kCommandTarget = "corvane_lib::densify::densify_command";

struct DensifyArgs {
  common::ProjectChunk project_chunk;
  common::CommandTargetAspect target_aspect = common::CommandTargetAspect::kAuto;
  common::ImageUndistortionQuality quality = common::ImageUndistortionQuality::kNormal;
  common::DensifyMode mode = common::DensifyMode::kNormal;
  common::DensifyRefinement refinement = common::DensifyRefinement::kPixel;
  bool use_multi_gpu = false;
};

// The factor of the largest image side that the undistortion keeps.
double quality_factor(common::ImageUndistortionQuality quality);

// The undistortion's maximum image size: largest side × factor, clamped to
// the u32 range, truncated, and at least 256 (a size below 257 becomes 256).
std::uint32_t max_image_size(std::uint64_t largest_side, common::ImageUndistortionQuality quality);

// The line handlers of the three engine runs: the text after the progress
// tag, read as exactly one engine progress record, gives the update; any
// other text gives nothing.
std::optional<process::Update> handle_undistortion_progress(std::string_view text);
std::optional<process::Update> handle_patch_match_progress(std::string_view text);
std::optional<process::Update> handle_fusion_progress(std::string_view text);

// Sends "densify_point_cloud_step_update" with the working copy.
void emit_step_update(common::AppHandle& app, const common::ProjectChunk& working);

// The whole run; `index_builder` builds the cloud's viewer index.
void run_densify(const common::AppHandleRef& app, const DensifyArgs& args,
                 const CloudIndexBuilder& index_builder = build_cloud_index);

// The command's body.
void densify_point_cloud_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args);

}  // namespace corvane::densify
