// Image and video metadata read through ExifTool.
//
// The session. One ExifTool process runs in stay-open mode
// (`exiftool -stay_open True -charset filename=utf8 -@ <command file>`) and
// reads its arguments from the command file as from a growing log: it keeps
// its offset, takes whole lines and acts at "-execute" (answer a batch) or at
// "-stay_open" "False" (leave). The file is therefore only ever appended to
// after the start: each batch, and the stop request, goes at its end in one
// write. A batch is answered on ExifTool's standard output as one JSON array
// followed by a line "{ready}"; standard input and standard error of the
// child are /dev/null (an unread error pipe would stall it once full).
//
// Command files are named "exifinput_<nanoseconds>_<pid>.txt" inside the
// cache folder. Every start deletes the command files that earlier sessions
// left behind there, except those of sessions still open in this process.
//
// `ExifTool::shutdown` ends a session after its last batch: it appends the
// stop request, polls every 50 ms for ExifTool to exit on its own for a
// grace period of 2 seconds, terminates its process group if it does not,
// and removes the command file. Releasing a session that was not shut down
// appends the stop request, terminates the group at once, removes the file
// and ignores every error.
//
// A session is used by one thread at a time. A cancel of the calling job
// kills ExifTool's group; its output then ends and the waiting batch fails.
//
// The readers. `read_image_metadata` and `read_video_metadata` turn one
// reply record into the image's or video's facts; they touch no file and
// write log lines only. Tags are read through ordered fallback lists of
// keys: the first key present (in the sense of the reader) wins.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "src/common/date_time.h"
#include "src/common/project_chunk.h"
#include "src/process/process_registry.h"

namespace corvane::exif {

inline constexpr std::string_view kExifToolTarget = "corvane_lib::exif::exiftool_processor";
inline constexpr std::chrono::milliseconds kShutdownGrace{2000};
inline constexpr std::chrono::milliseconds kShutdownPoll{50};
inline constexpr std::string_view kCommandFilePrefix = "exifinput_";
inline constexpr std::string_view kCommandFileSuffix = ".txt";

// A failure with what caused it (a system, process or parser error).
struct ExifToolError {
  std::string message;  // "Failed to open command file for shutdown"; empty: the cause alone
  std::error_code cause;   // the system error, when there is one
  std::string cause_text;  // "No such file or directory (os error 2)"; empty: no cause

  ExifToolError(std::string message, std::error_code cause);
  ExifToolError(std::string message, const process::IoError& cause);
  ExifToolError(std::string message, std::string cause_text);

  // "<message>: <cause text>", the message alone, or the cause text alone.
  std::string text() const;
};

// How ExifTool is started: the program and what goes before the session's
// own arguments.
struct ExifToolInvocation {
  std::string program;
  std::vector<std::string> leading_args;

  // "exiftool" in `folder` when the file system reports metadata for it,
  // else "ExifTool executable not found at <that path>".
  static std::expected<ExifToolInvocation, std::string> from_dir(
      const std::filesystem::path& folder);
};

// One file's reply: the path ExifTool reports and every other key (family-1
// group and tag name, "ExifIFD:FocalLength") with its value as received.
struct ImageMetadata {
  std::string source_file;
  nlohmann::json tags = nlohmann::json::object();
};
// The same record under the name of the reply's element: "SourceFile" is
// required once, every other key lands in `tags` unchanged.
using ExifToolRecord = ImageMetadata;

// `program`, the leading arguments, then "-stay_open", "True", "-charset",
// "filename=utf8", "-@" and the command file; standard input and standard
// error on /dev/null, standard output piped.
::platform::process::Command exiftool_command(const ExifToolInvocation& invocation,
                                              const std::filesystem::path& command_file);

// Deletes every file "exifinput_*.txt" directly inside `cache_dir` except
// the command files of sessions open in this process. A folder that does
// not exist is no error; a failure to list it is.
std::expected<void, ExifToolError> cleanup_leftover_inputs(const std::filesystem::path& cache_dir);

class ExifTool {
 public:
  // Creates the cache folder, cleans it, creates a fresh command file and
  // starts ExifTool as a managed child of the calling thread's job.
  static std::expected<ExifTool, ExifToolError> start(const ExifToolInvocation& invocation,
                                                      const std::filesystem::path& cache_dir);

  ExifTool(ExifTool&& other) noexcept;
  ExifTool& operator=(ExifTool&&) = delete;
  ~ExifTool();

  process::ManagedChild& child() { return *child_; }
  const std::filesystem::path& command_file() const { return command_file_; }

  // The records of one batch in ExifTool's order. No paths: an empty list
  // at once. A path holding a control character is refused before anything
  // is written (it would become extra ExifTool arguments).
  std::expected<std::vector<ImageMetadata>, ExifToolError> execute_batch(
      std::span<const std::filesystem::path> paths);
  // The first record of a one-file batch; "No results returned" when the
  // reply is empty.
  std::expected<ImageMetadata, ExifToolError> process_single(const std::filesystem::path& path);

  // Ends ExifTool (see the file comment); the object is used up either way.
  std::expected<void, ExifToolError> shutdown() &&;

 private:
  class Reader;
  ExifTool(process::ManagedChild child, std::filesystem::path command_file);
  void release();

  std::optional<process::ManagedChild> child_;
  std::filesystem::path command_file_;
  ::platform::process::Fd stdout_;
  std::string buffer_;  // read from stdout but not yet taken as a line
};

// Runs whole file lists: one session per call, batches of `batch_size`.
struct ExifToolProcessor {
  ExifToolInvocation invocation;
  std::filesystem::path cache_dir;
  std::size_t batch_size = 1;  // at least 1

  // Every record of every batch, in order. A failing batch fails the call
  // (the session is released without the stop handshake).
  std::expected<std::vector<ImageMetadata>, ExifToolError> process_files(
      std::span<const std::filesystem::path> paths) const;
};

// ---------------------------------------------------------------------------
// Tag access.

// A string as it is, a number in its shortest decimal form (integers
// without a decimal point); none for other kinds and for a missing key.
std::optional<std::string> tag_string(const ImageMetadata& record, std::string_view key);
// A JSON number; none otherwise (also for numeric text).
std::optional<double> tag_f64(const ImageMetadata& record, std::string_view key);
// A number, a comma-separated text of numbers, or an array of numbers and
// numeric texts; none when any piece is not a number.
std::optional<std::vector<double>> tag_number_list(const ImageMetadata& record,
                                                   std::string_view key);
// The trimmed, non-empty text of the first key (in byte order) that ends
// with ":" and `name`.
std::optional<std::string> tag_any_group(const ImageMetadata& record, std::string_view name);

// The first key of `keys` that `tag_string` / `tag_f64` reads.
std::optional<std::string> first_string(const ImageMetadata& record,
                                        std::initializer_list<std::string_view> keys);
std::optional<double> first_f64(const ImageMetadata& record,
                                std::initializer_list<std::string_view> keys);

// The make ("IFD0:Make", "EXIF:Make", "Make"), upper-cased, holds "DJI" /
// "AUTEL".
bool is_dji_make(const ImageMetadata& record);
bool is_autel_make(const ImageMetadata& record);

// ---------------------------------------------------------------------------
// Images.

// One image's facts: the record for the chunk (path, name, camera id and
// frame number left to the caller) and what the camera grouping needs.
struct ExtractedImage {
  common::ImageExtractedInformation info;
  common::CameraFamily family = common::CameraFamily::kFrame;
  common::DeviceType device_type = common::DeviceType::kRgbCamera;
  common::DeviceMake device_make = common::DeviceMake::kGenericFrameCamera;
  common::CameraPriorRung rung = common::CameraPriorRung::kC0;
};

// Why an image cannot be used, and whether its make is a DJI or Autel drone.
struct ImageMetadataError {
  std::string message;
  bool is_drone = false;
};

std::expected<ExtractedImage, ImageMetadataError> read_image_metadata(
    const ImageMetadata& record, const common::UserIntrinsicPriors& priors,
    common::CameraFamily family);

// The regular files directly inside `folder` whose extension, lower-cased,
// is "jpg", "jpeg" or "png", in listing order. Not a folder: empty.
std::expected<std::vector<std::filesystem::path>, std::error_code> list_image_files(
    const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// Videos.

struct VideoMetadata {
  double frame_rate = 0.0;
  double width = 0.0;
  double height = 0.0;
  // The manual start time when one was given, else the creation time.
  std::optional<common::DateTime> timestamp;
  std::optional<common::DateTime> creation_time;
  std::string make_model;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<double> focal_length_px;  // the same for x and y
  std::array<double, 2> principal_point = {0.0, 0.0};
  bool spherical = false;  // "XMP-GSpherical:Spherical" is true
  std::optional<std::string> projection_type;
  // Spherical videos only.
  bool spherical_tag_missing_or_false = false;
  bool projection_type_missing = false;
  std::optional<std::string> unexpected_projection;
};

struct VideoMetadataError {
  enum class Kind { kMissingFrameRate, kInvalidFrameRate, kMissingWidth, kMissingHeight,
                    kInvalidDimensions };
  Kind kind = Kind::kMissingFrameRate;
  double frame_rate = 0.0;  // kInvalidFrameRate
  double width = 0.0;       // kInvalidDimensions
  double height = 0.0;

  std::string message() const;
  // The parameters of the user-facing record: {"frameRate": rate},
  // {"width": w, "height": h} or {}.
  nlohmann::ordered_json params() const;
};

// `manual_start` is the caller's: kept when set, else set to the creation
// time.
std::expected<VideoMetadata, VideoMetadataError> read_video_metadata(
    const ImageMetadata& record, std::optional<common::DateTime>& manual_start, bool spherical);

}  // namespace corvane::exif
