// Turning one video into keyframes: the still frames that a video chunk's
// reconstruction treats like photographs.
//
// `extract_keyframes` runs the whole pipeline for one video:
//   1. a fresh staging folder (an old one is deleted first) and the chunk's
//      keyframe folder;
//   2. the video's metadata through one ExifTool session (`read_video_info`);
//   3. the target rate of the motion profile (walking 2, running 4,
//      vehicle 8 frames per second of video);
//   4. DJI telemetry from a sibling SRT file, when there is one (an
//      unreadable file is only logged);
//   5. the focal length every frame carries: none for a spherical video,
//      else the user's fx, else the metadata's, else half the width as a
//      placeholder (which counts as unknown);
//   6. the engine's "video_frame_extractor" into the staging folder
//      (`run_frame_extractor`);
//   7. one frame record per extracted file (`frame_record`), each file moved
//      into the keyframe folder under the video's prefix ("v01_" + the
//      engine's ten-digit name);
//   8. the staging folder removed (a failure is only logged), the records
//      sorted as chunk images, and the camera's prior rung.
//
// Frame times: the video's start (the user's manual time, else the
// embedded creation time) plus frame number / frame rate, cut to whole
// milliseconds. A time that does not fit the date range (an absurd frame
// number or frame rate) leaves that frame untimed with a warning instead of
// failing the import.
//
// The engine's output is never read: both its streams go to /dev/null.
// Progress comes from counting the ".jpg" files in the staging folder every
// 1.5 s, in sleeps of 250 ms that check the job's cancel flag; a change is
// sent as "video_frame_extraction_progress" {"extractedCount": base +
// count}, the first poll always. A cancel ends the wait and the child's
// process group is terminated (the process registry).
//
// Every failure is a `KeyframeExtractionError`; the caller turns it into a
// record of the video import (`to_frontend_error`). Log target:
// kKeyframeTarget.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/add_chunk/dji_srt_parser.h"
#include "src/common/app_handle.h"
#include "src/common/command_enums.h"
#include "src/common/date_time.h"
#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"
#include "src/exif/exiftool_processor.h"

namespace corvane::add_chunk::keyframe_extraction_pipeline {

inline constexpr std::string_view kKeyframeTarget =
    "corvane_lib::add_chunk::keyframe_extraction_pipeline";
inline constexpr std::string_view kFrameProgressEvent = "video_frame_extraction_progress";
inline constexpr std::chrono::milliseconds kProgressInterval{1500};
inline constexpr std::chrono::milliseconds kCancelSlice{250};
inline constexpr int kMaxSharperWindow = 5;

// Why one video could not be turned into keyframes.
struct KeyframeExtractionError {
  enum class Kind {
    kIoError,
    kQuendarSpawnFailed,
    kQuendarFailed,
    kQuendarWaitFailed,
    kNoFramesExtracted,
    kExiftoolStartFailed,
    kExiftoolReadFailed,
    kMetadataError,
    kCancelled,
  };
  Kind kind = Kind::kIoError;
  std::string detail;                 // the carried text of the text-carrying kinds
  std::optional<int> exit_code;       // kQuendarFailed
  exif::VideoMetadataError metadata;  // kMetadataError

  static KeyframeExtractionError Text(Kind kind, std::string detail);
  static KeyframeExtractionError Failed(std::optional<int> exit_code);
  static KeyframeExtractionError Metadata(exif::VideoMetadataError error);
  static KeyframeExtractionError Plain(Kind kind);

  // "65KEP" ... "72KEP", "1762EP" ... "1766EP"; none for a cancel.
  std::optional<std::string> code() const;
  std::string message(std::string_view video) const;
  // "video" first, then "exitCode", the metadata error's own or "detail".
  std::vector<std::pair<std::string, common::ParamValue>> params(std::string_view video) const;
  // The fatal record of the video import; none for a cancel.
  std::optional<common::FrontendErrorMessage> to_frontend_error(std::string_view video) const;
};

// Everything one video's run needs.
struct KeyframeRequest {
  std::filesystem::path video_path;
  std::filesystem::path engine_path;
  exif::ExifToolInvocation invocation;
  std::filesystem::path cache_dir;
  std::filesystem::path staging_dir;
  std::filesystem::path keyframe_dir;
  std::string file_prefix;  // "v01_"
  std::uint32_t camera_id = 1;
  common::DeviceType device_type = common::DeviceType::kRgbCamera;
  bool spherical = false;
  bool rtk = false;
  common::VideoMotionProfile motion_profile = common::VideoMotionProfile::kWalking;
  std::optional<common::DateTime> manual_start;
  std::optional<common::UserIntrinsicPriors> user_priors;
  std::uint64_t progress_base = 0;
};

struct KeyframeExtraction {
  exif::VideoMetadata metadata;
  std::vector<common::ImageExtractedInformation> frames;  // sorted as chunk images
  common::CameraPriorRung rung = common::CameraPriorRung::kC0;
};

std::expected<KeyframeExtraction, KeyframeExtractionError> extract_keyframes(
    common::AppHandle& app, const KeyframeRequest& request);

// One ExifTool session for the video; its metadata with the manual start
// time (or the creation time) as its timestamp.
std::expected<exif::VideoMetadata, KeyframeExtractionError> read_video_info(
    const std::filesystem::path& video, const exif::ExifToolInvocation& invocation,
    const std::filesystem::path& cache_dir, std::optional<common::DateTime> manual_start,
    bool spherical);

// The engine's frame files in the staging folder, sorted by path.
std::expected<std::vector<std::filesystem::path>, KeyframeExtractionError> run_frame_extractor(
    const std::filesystem::path& engine, const std::filesystem::path& video,
    const std::filesystem::path& staging_dir, bool spherical, double video_frame_rate,
    int target_frame_rate, std::uint64_t progress_base, common::AppHandle& app);

// The warning of a spherical import whose video tags look doubtful (130AC,
// 219KEP to 222KEP); none when they are sound.
std::optional<common::FrontendErrorMessage> check_spherical_metadata(
    const exif::VideoMetadata& metadata, std::string_view video);

// Frames kept per second of video.
int target_frame_rate(common::VideoMotionProfile profile);

// The sharpest-frame window for a video of `video_frame_rate` and a target
// of `target` frames per second, at most kMaxSharperWindow; none when the
// targets are too close (or the rate is not a positive finite number).
std::optional<int> sharpest_frame_window(double video_frame_rate, int target);

// The engine's argument list (without the program).
std::vector<std::string> frame_extractor_args(const std::filesystem::path& video,
                                              const std::filesystem::path& staging_dir,
                                              bool spherical, double video_frame_rate, int target);

// The frame index a file stem names: decimal digits with an optional
// leading "+"; none for anything else, an empty stem or an overflow.
std::optional<std::uint64_t> frame_index(std::string_view stem);

// What every frame of one video shares.
struct FrameContext {
  std::uint32_t camera_id = 1;
  std::filesystem::path keyframe_dir;
  std::string file_prefix;
  double video_frame_rate = 0.0;
  int target_frame_rate = 2;
  std::optional<common::DateTime> start;
  const std::vector<dji_srt_parser::SrtEntry>* telemetry = nullptr;
  bool rtk = false;
  // The frame record's fixed fields: size, priors and identity.
  common::ImageExtractedInformation shared;
};

// The record of the `n`-th extracted file (n from 0), with "path" in the
// keyframe folder under the prefixed name. Touches no file.
common::ImageExtractedInformation frame_record(const std::filesystem::path& file, std::size_t n,
                                               const FrameContext& context);

// The camera's prior rung: c0 without a known focal or for a sphere; c1
// for a frame camera; c2 (c3 with k4) for drones and fisheyes with the
// full Brown set of priors, else c1.
common::CameraPriorRung camera_prior_rung(common::DeviceType device_type, bool focal_known,
                                          const std::optional<common::UserIntrinsicPriors>& priors);

}  // namespace corvane::add_chunk::keyframe_extraction_pipeline
