// "georeference_chunk_based_on_exif_command": places a reconstructed chunk on
// the earth from the GPS positions its images carried in their EXIF data.
//
// The run is one job of kind georeference on the calling thread from start
// to end: it builds one pose per image (images without GPS included, at
// confidence 0), sets the chunk's earlier georeferenced products aside,
// writes the reference-position file, runs the engine's geo model refiner,
// reads the ENU origin, exports the sparse PLY, reconciles the poses with
// the aligned model and sends "georeference_chunk_based_on_exif_command_result"
// with a copy of the chunk that holds the new georeference. A failure sends
// one "georeference_chunk_based_on_exif_command_error" record (dropped while
// a user's cancel is under way; the job guard then sends "task_cancelled")
// and puts the earlier products back. The call is answered with null once
// the run has ended.
#pragma once

#include <string_view>
#include <vector>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/project_chunk.h"

namespace corvane::geotagging {

inline constexpr std::string_view kGeotagCommandTarget =
    "corvane_lib::geotagging::geotag_command";

// One pose per image of the chunk, in image order, from its EXIF priors.
std::vector<common::GeoreferenceImagePose> exif_pose_list(const common::ProjectChunk& chunk);

// The whole run for one chunk; events go through `app`.
void run_exif_georeference(const common::AppHandleRef& app, const common::ProjectChunk& chunk,
                           bool check_control_gcps);

// The command's body.
void georeference_chunk_based_on_exif_command(const common::AppHandleRef& app,
                                              ::platform::webview::Call& call,
                                              command::DecodedArgs& args);

}  // namespace corvane::geotagging
