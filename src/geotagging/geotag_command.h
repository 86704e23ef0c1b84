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
//
// "georeference_chunk_based_on_nmea_command" does the same for a chunk
// whose images were taken beside a GNSS receiver: per camera, in the order
// of the assignments, it reads the camera's NMEA log, finds the camera
// clock's offset by matching motion and tags every image with a position,
// an accuracy and a confidence; then it lifts heights above mean sea level
// onto the ellipsoid with the built-in EGM96 model and runs the same tail.
// Nothing in the chunk folder changes before the tail starts. The job's
// cancelled flag is read before every camera.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/argument_records.h"
#include "src/common/frontend_error_message.h"
#include "src/common/geo_errors.h"
#include "src/common/project_chunk.h"
#include "src/geotagging/timesync/tag.h"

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

// ---------------------------------------------------------------------------
// The NMEA command.

// One camera's tagging result, kept until the pose list is built.
struct CameraTagResult {
  timesync::tag::CameraSyncResult sync;
  std::string camera_name;
  std::vector<std::string> untimed_images;  // chunk order
  std::uint32_t camera_id = 0;
};

// None when every camera with images has exactly one log of its own and
// no log serves two cameras; otherwise the first failure (112GC, 132GC,
// 148GC for the lowest unassigned camera). `names` maps camera ids to
// their display names.
std::optional<common::FrontendErrorMessage> check_nmea_assignment(
    const common::ProjectChunk& chunk, const std::vector<common::NmeaCameraAssignment>& assignments,
    const std::map<std::uint32_t, std::string>& names);

// Copies of one camera's images, in chunk order, with and without a
// capture timestamp.
struct CameraImages {
  std::vector<common::ImageExtractedInformation> timed;
  std::vector<common::ImageExtractedInformation> untimed;
};
CameraImages split_camera_images(const std::vector<common::ImageExtractedInformation>& images,
                                 std::uint32_t camera_id);

// The last component of `path`, or the whole path when it has none.
std::string file_display_name(std::string_view path);

// The tagged images over all cameras.
std::size_t count_tagged_images(const std::vector<CameraTagResult>& results);

// Adds the built-in EGM96 undulation to every tagged altitude of the
// cameras whose log gave heights above mean sea level. The model is opened
// once, on the first camera that needs it.
std::expected<void, common::GeoidSampleError> lift_msl_heights(
    const common::AppHandleRef& app, std::vector<CameraTagResult>& results);

// The 177GC warning of a camera whose fine offset was rejected.
common::FrontendErrorMessage rejected_offset_warning(const CameraTagResult& result);

// One pose per tagged-image record and per untimed image, camera after
// camera; `without_pose` counts the records without a quaternion.
std::vector<common::GeoreferenceImagePose> nmea_pose_list(
    const std::vector<CameraTagResult>& results, std::size_t& without_pose);

// The whole NMEA run for one chunk; `before_tagging` (tests) is called with
// the camera's index right before it is tagged.
void run_nmea_georeference(const common::AppHandleRef& app, const common::ProjectChunk& chunk,
                           const std::vector<common::NmeaCameraAssignment>& assignments,
                           bool check_control_gcps,
                           std::function<void(std::size_t)> before_tagging = {});

// The command's body.
void georeference_chunk_based_on_nmea_command(const common::AppHandleRef& app,
                                              ::platform::webview::Call& call,
                                              command::DecodedArgs& args);

}  // namespace corvane::geotagging
