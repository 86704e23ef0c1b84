// Creating a chunk (a segment) from a folder of photographs, and what the
// video import shares with it.
//
// "add_folder_based_chunk_command" runs as one task under a job of kind
// AddChunk ("Adding Segment", no chunk id) and reports only through events:
// "add_chunk_image_loading_progress" (`ImageLoadingProgress`) once before
// the read, once per image and once complete; "add_chunk_command_error"
// for fatal errors and for warnings (context "Add Image Folder"); and
// "add_chunk_command_result" with the new chunk. The call itself answers
// null once the run has ended.
//
// The run lists the folder (jpg, jpeg, png, no sub-folders), reads the
// metadata through ExifTool in groups of 300 (one ExifTool start per
// group), applies an optional position-prior file, refuses images whose
// metadata declares another camera family than the chosen one, groups the
// images into cameras and sorts them (camera_grouping). It writes nothing
// into the project: only a leftover at the chunk path is removed, and the
// ExifTool cache folder holds the session's command file while it runs.
//
// Every listed image ends up loaded or skipped: a file whose name holds a
// control character is skipped before ExifTool starts (ExifTool reads its
// arguments line by line), and a listed file for which ExifTool returns no
// record is skipped after its group.
//
// "add_video_based_chunk_command" has the same shape (context "Add Video
// Segment"): each video of the list becomes one camera, numbered from 1 in
// list order, and its keyframes (keyframe_extraction_pipeline) the chunk's
// images, written into the chunk's "video_keyframes" folder; progress goes
// out as "video_frame_extraction_progress". A manual start time (RFC 3339)
// is allowed with a single video only. A failing or cancelled video ends
// the run; the keyframes moved so far stay. Every video is read with a
// start time of its own: only the user's manual time is shared.
//
// Fatal records go through the emitter that is silent while a user's
// cancel is under way; warnings, progress and the result are sent plainly.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"
#include "src/common/uuid.h"
#include "src/exif/exiftool_processor.h"

namespace corvane::add_chunk::add_chunk_command {

inline constexpr std::string_view kAddChunkTarget = "corvane_lib::add_chunk::add_chunk_command";
inline constexpr std::string_view kProgressEvent = "add_chunk_image_loading_progress";
inline constexpr std::string_view kErrorEvent = "add_chunk_command_error";
inline constexpr std::string_view kResultEvent = "add_chunk_command_result";
inline constexpr std::size_t kGroupSize = 300;
inline constexpr std::size_t kMinimumImageCount = 15;
inline constexpr std::string_view kExifToolFolder = "binaries/exiftool-linux-x86_64";
inline constexpr std::string_view kExifToolCache = "exiftool_cache";
inline constexpr std::string_view kKeyframeFolder = "video_keyframes";
inline constexpr std::string_view kStagingPrefix = "video_keyframes_staging_";

// The payload of "add_chunk_image_loading_progress".
struct ImageLoadingProgress {
  std::uint64_t loaded_count = 0;
  std::uint64_t total_count = 0;
  std::uint64_t failed_count = 0;
  std::optional<std::string> current_image_name;
  bool is_complete = false;

  std::string to_json() const;
};

struct ChunkIdentity {
  common::Uuid id;
  std::string name;
};

// A new random id, named by the path's final component without its last
// extension ("New Segment" when there is none or it is not valid text).
ChunkIdentity default_segment_name(const std::filesystem::path& source);

// "binaries/exiftool-linux-x86_64/exiftool" below the resources, else
// "exiftool" found on PATH; the error text otherwise.
std::expected<exif::ExifToolInvocation, std::string> resolve_exiftool(const common::AppHandle& app);

// "ExifToolInvocation { program: \"...\", leading_args: [...] }" for the
// log.
std::string invocation_text(const exif::ExifToolInvocation& invocation);

// The first three names joined by ", ", then ", …" for four or more.
std::string name_preview(std::span<const std::string> names);

// The path's final component as text, or `fallback`.
std::string file_name_text(const std::filesystem::path& path, std::string_view fallback);

// The whole path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The record with the pairs added in order.
common::FrontendErrorMessage with_error_params(
    common::FrontendErrorMessage record,
    std::vector<std::pair<std::string, common::ParamValue>> params);

// The first broken rule of the intrinsics priors (97UIP to 101UIP), as a
// fatal record of `context`.
std::optional<common::FrontendErrorMessage> check_user_priors(
    const common::UserIntrinsicPriors& priors, common::ErrorContext context);

// Sends 480AC when cameras other than spherical ones carry rung c0.
void placeholder_focal_warning(common::AppHandle& app, std::span<const common::ChunkCamera> cameras,
                               common::ErrorContext context);

// A new chunk record with the import's fields and every product empty.
common::ProjectChunk new_chunk_record(const ChunkIdentity& identity, std::string chunk_path,
                                      std::string image_origin_path, common::DeviceType device_type,
                                      common::DeviceMake make,
                                      std::vector<common::ChunkCamera> cameras,
                                      std::vector<common::ImageExtractedInformation> images);

// The command body of "add_folder_based_chunk_command".
void add_folder_based_chunk_command(const common::AppHandleRef& app,
                                    ::platform::webview::Call& call,
                                    command::DecodedArgs& args);

// The command body of "add_video_based_chunk_command".
void add_video_based_chunk_command(const common::AppHandleRef& app,
                                   ::platform::webview::Call& call, command::DecodedArgs& args);

}  // namespace corvane::add_chunk::add_chunk_command
