/*
 * Turns one video into still frames with an image record for each. The metadata is read first,
 * because the frame rate decides both the extractor's arguments and the time of each frame. A
 * child process then writes numbered JPEGs into a staging folder while a polling loop reports
 * progress and watches for a cancel. Afterwards each frame gets a record built from values shared
 * by the whole video, plus a position from a sibling SRT file if there is one, and is renamed into
 * the keyframe folder. Failures travel as a kind with its details and become user-facing messages
 * only on request.
 */
#include "src/add_chunk/keyframe_extraction_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/add_chunk/add_chunk_command.h"
#include "src/add_chunk/camera_grouping.h"
#include "src/common/chunk_helpers.h"
#include "src/common/log.h"
#include "src/common/json_text.h"
#include "src/process/process_registry.h"

namespace corvane::add_chunk::keyframe_extraction_pipeline {
namespace {

namespace fs = std::filesystem;
using common::DateTime;
using common::FrontendErrorMessage;
using common::ParamValue;
using Kind = KeyframeExtractionError::Kind;

constexpr std::string_view kTarget = kKeyframeTarget;

// On Linux a missing file reads "No such file or directory (os error 2)".
std::string ErrorText(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

KeyframeExtractionError Io(const std::string& what, const std::error_code& error) {
  return KeyframeExtractionError::Text(Kind::kIoError, what + ": " + ErrorText(error));
}

std::string_view ProfileName(common::VideoMotionProfile profile) {
  return common::enum_name(profile);
}

// The ".jpg" entries directly inside `folder` (exact, lower-case extension).
std::expected<std::vector<fs::path>, std::error_code> ListFrames(const fs::path& folder) {
  std::error_code error;
  std::vector<fs::path> frames;
  fs::directory_iterator it(folder, error);
  // A failed increment also turns the iterator into the end iterator, so the loop stops either way
  // and the error code alone tells a full listing from a broken one. The order of entries is
  // unspecified; callers that need one must sort.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".jpg") frames.push_back(it->path());
  }
  if (error) return std::unexpected(error);
  return frames;
}

void SendProgress(common::AppHandle& app, std::uint64_t count) {
  nlohmann::ordered_json payload;
  payload["extractedCount"] = count;
  auto sent = app.Emit(kFrameProgressEvent, payload.dump());
  // A lost progress event is only logged, since the extraction itself does not depend on it.
  if (!sent) log::Warn(kTarget, "Failed to emit frame extraction progress: {}", sent.error());
}

// Waits for the child, sending progress; the exit status, or a cancel as
// kCancelled.
std::expected<::platform::process::ExitStatus, KeyframeExtractionError> WaitWithProgress(
    process::ManagedChild& child, const fs::path& staging_dir, std::uint64_t progress_base,
    common::AppHandle& app) {
  // Empty at first, so the first round reports even a count of zero.
  std::optional<std::size_t> last;
  constexpr int kSlices = static_cast<int>(kProgressInterval / kCancelSlice);
  while (true) {
    if (process::current_job_cancelled()) {
      return std::unexpected(KeyframeExtractionError::Plain(Kind::kCancelled));
    }
    auto status = child.try_wait();
    if (!status) {
      return std::unexpected(
          KeyframeExtractionError::Text(Kind::kQuendarWaitFailed, status.error().message));
    }
    // The inner optional stays empty while the child is still running.
    if (*status) {
      child.mark_exited();
      // A cancel terminates the child: its exit is the cancel's.
      if (!(*status)->success() && process::current_job_cancelled()) {
        return std::unexpected(KeyframeExtractionError::Plain(Kind::kCancelled));
      }
      // A child that ended with success counts as such even if a cancel came in at the same
      // moment.
      return **status;
    }
    // A listing that fails counts as no frames for this round and does not stop the run, because
    // the number serves only as progress.
    const std::size_t count = ListFrames(staging_dir).value_or(std::vector<fs::path>{}).size();
    if (count != last) {
      log::Debug(kTarget, "Frame extraction progress: {} frames extracted", count);
      // The base shifts the count: with a base of 120 and 35 files in staging, 155 is reported.
      SendProgress(app, progress_base + count);
      last = count;
    }
    // The interval is slept in short slices so that a cancel is noticed within about one slice.
    // Leaving this loop early leads to the check at the top of the outer loop, which returns the
    // cancel.
    for (int slice = 0; slice < kSlices; ++slice) {
      if (process::current_job_cancelled()) break;
      std::this_thread::sleep_for(kCancelSlice);
    }
  }
}

// floor(value) as an unsigned count; 0 for NaN and below, saturated above.
std::uint64_t FloorCount(double value) {
  // Written as a negation so that NaN, for which every comparison is false, also gives 0.
  if (!(value >= 0.0)) return 0;
  // The bound is 2^64, the first double that no longer fits; casting it or anything larger would
  // be undefined behaviour.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// A size in pixels as the record holds it: whole, saturated to 32 bits (the
// reader has checked that it is above 0).
std::uint32_t PixelCount(double value) {
  // The limit is applied before the cast, which would be undefined for a larger value. 1919.5
  // becomes 1919.
  return static_cast<std::uint32_t>(std::min(std::floor(value), 4294967295.0));
}

// The start plus frame / rate seconds, cut to milliseconds; none beyond the
// date range.
std::optional<DateTime> TimeAfter(const DateTime& start, double rate, std::uint64_t frame) {
  // add_milliseconds takes its start and rate from a camera, so a temporary one carries just these
  // two. Frame 100 at 29.97 fps lies 3.33667 s in, which is cut to 3336 ms.
  common::ChunkCamera timing;
  timing.video_creation_timestamp = start;
  timing.video_frame_rate = rate;
  return common::add_milliseconds(timing, frame);
}

// The whole file as text; the reason otherwise.
std::expected<std::string, std::string> ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno has to be read straight after the failed open, before another call can change it.
  if (!in) return std::unexpected(ErrorText(std::error_code(errno, std::generic_category())));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("the file could not be read"));
  if (!common::IsValidUtf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Tests presence, not value: a coefficient given as 0 counts. k4 is left out because it alone
// separates C3 from C2 in camera_prior_rung.
bool AllGiven(const common::UserIntrinsicPriors& p) {
  return p.k1 && p.k2 && p.k3 && p.p1 && p.p2;
}

}  // namespace

// ---------------------------------------------------------------------------
// The error.

KeyframeExtractionError KeyframeExtractionError::Text(Kind kind, std::string detail) {
  KeyframeExtractionError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return error;
}
// Without an exit code the child was terminated rather than having exited by itself; code() and
// message() both tell the two cases apart.
KeyframeExtractionError KeyframeExtractionError::Failed(std::optional<int> exit_code) {
  KeyframeExtractionError error;
  error.kind = Kind::kQuendarFailed;
  error.exit_code = exit_code;
  return error;
}
KeyframeExtractionError KeyframeExtractionError::Metadata(exif::VideoMetadataError metadata) {
  KeyframeExtractionError error;
  error.kind = Kind::kMetadataError;
  error.metadata = metadata;
  return error;
}
// For kinds that need nothing beyond the video's name, such as a cancel or a run without frames.
KeyframeExtractionError KeyframeExtractionError::Plain(Kind kind) {
  KeyframeExtractionError error;
  error.kind = kind;
  return error;
}

std::optional<std::string> KeyframeExtractionError::code() const {
  switch (kind) {
    case Kind::kIoError: return "65KEP";
    case Kind::kQuendarSpawnFailed: return "66KEP";
    case Kind::kQuendarFailed: return exit_code ? "67KEP" : "68KEP";
    case Kind::kQuendarWaitFailed: return "69KEP";
    case Kind::kNoFramesExtracted: return "70KEP";
    case Kind::kExiftoolStartFailed: return "71KEP";
    case Kind::kExiftoolReadFailed: return "72KEP";
    case Kind::kMetadataError:
      // The five metadata errors in their declaration order.
      return fmt::format("{}EP", 1762 + static_cast<int>(metadata.kind));
    // The missing code is what makes to_frontend_error return nothing for a cancel.
    case Kind::kCancelled: return std::nullopt;
  }
  return std::nullopt;
}

std::string KeyframeExtractionError::message(std::string_view video) const {
  switch (kind) {
    case Kind::kIoError:
      return fmt::format("Failed to access {} or the output directory: {}", video, detail);
    case Kind::kQuendarSpawnFailed:
      return fmt::format("Processing {} failed: Failed to spawn quendar: {}", video, detail);
    case Kind::kQuendarFailed:
      // Must branch as code() does, or the text would not belong to the code shown with it.
      if (exit_code) {
        return fmt::format(
            "Processing {} failed: Quendar frame extraction failed with exit code: {}", video,
            *exit_code);
      }
      return fmt::format(
          "Processing {} failed: Quendar frame extraction was terminated without an exit code.",
          video);
    case Kind::kQuendarWaitFailed:
      return fmt::format("Processing {} failed: Error waiting for quendar process: {}", video,
                         detail);
    case Kind::kNoFramesExtracted:
      return fmt::format(
          "Processing {} failed: No frames were extracted from the video. The video may be "
          "corrupted or in an unsupported format.",
          video);
    case Kind::kExiftoolStartFailed:
      return fmt::format("Failed to read the metadata of {}: Failed to start ExifTool: {}", video,
                         detail);
    case Kind::kExiftoolReadFailed:
      return fmt::format("Failed to read the metadata of {}: Failed to read video metadata: {}",
                         video, detail);
    case Kind::kMetadataError: return fmt::format("{}: {}", video, metadata.message());
    case Kind::kCancelled: return fmt::format("The import of {} was cancelled.", video);
  }
  return std::string();
}

std::vector<std::pair<std::string, ParamValue>> KeyframeExtractionError::params(
    std::string_view video) const {
  std::vector<std::pair<std::string, ParamValue>> params = {{"video", std::string(video)}};
  switch (kind) {
    case Kind::kQuendarFailed:
      if (exit_code) params.emplace_back("exitCode", static_cast<double>(*exit_code));
      break;
    case Kind::kNoFramesExtracted:
    case Kind::kCancelled: break;
    case Kind::kMetadataError:
    {
      // Numbers stay numbers, as doubles. Strings are taken by value because dump() would put them
      // in quotes; anything else is passed as its JSON text.
      const nlohmann::ordered_json extra = metadata.params();
      for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it->is_number()) {
          params.emplace_back(it.key(), it->get<double>());
        } else {
          params.emplace_back(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
        }
      }
      break;
    }
    // Covers the kinds made with Text(). A new kind without a detail needs a case of its own, or
    // it would send an empty "detail".
    default: params.emplace_back("detail", detail);
  }
  return params;
}

std::optional<FrontendErrorMessage> KeyframeExtractionError::to_frontend_error(
    std::string_view video) const {
  const std::optional<std::string> error_code = code();
  // A cancel yields no message at all.
  if (!error_code) return std::nullopt;
  return add_chunk_command::with_error_params(
      FrontendErrorMessage::New(common::ErrorContext::kAddVideoSegment, true, false, *error_code,
                                message(video)),
      params(video));
}

// ---------------------------------------------------------------------------
// The pieces.

int target_frame_rate(common::VideoMotionProfile profile) {
  // Frames per second to aim for: a ten-second clip is meant to give about 20, 40 or 80 frames.
  switch (profile) {
    case common::VideoMotionProfile::kWalking: return 2;
    case common::VideoMotionProfile::kRunning: return 4;
    case common::VideoMotionProfile::kVehicle: return 8;
  }
  return 2;
}

// Half the gap between two targets, so that neighbouring search ranges never share a frame. At 30
// fps and 2 targets per second the targets are 15 frames apart and the window is (15 - 1) / 2 = 7
// before the cap: ±7 spans exactly 15 frames. At 23.976 fps and 8 per second the gap is
// floor(2.997) = 2, the window falls below 1 and there is none.
std::optional<int> sharpest_frame_window(double f, int t) {
  // The negated comparison also catches NaN, and t is checked before it divides.
  if (!(f > 0.0) || !std::isfinite(f) || t <= 0) return std::nullopt;
  const double window = std::floor((std::floor(f / t) - 1.0) * 0.5);
  if (!(window >= 1.0)) return std::nullopt;
  // Capped while still a double, so the cast to int cannot overflow.
  return static_cast<int>(std::min(window, static_cast<double>(kMaxSharperWindow)));
}

std::vector<std::string> frame_extractor_args(const fs::path& video, const fs::path& staging_dir,
                                              bool spherical, double f, int t) {
  std::vector<std::string> args = {"video_frame_extractor",   "--input_video_path",
                                   video.string(),            "--output_dir_path",
                                   staging_dir.string(),      "--target_frames_per_second",
                                   std::to_string(t)};
  // Spherical video never gets the sharpness options, whatever its frame rate.
  if (spherical) return args;
  if (const std::optional<int> window = sharpest_frame_window(f, t)) {
    log::Debug(kTarget, "Sharpest-frame selection within ±{} frames", *window);
    args.insert(args.end(), {"--sharper", "1", "--sharper_window", std::to_string(*window)});
  } else {
    log::Info(kTarget,
              "Targets at {} fps are too close in a {:.2f} fps video for sharpest-frame selection "
              "without repeating frames; extracting the target frames as they are",
              t, f);
  }
  return args;
}

// Leading zeros and one plus sign are accepted: "000015" and "+15" both give 15. An empty stem,
// "-1" and "12a" give none, which sends frame_record to its estimate.
std::optional<std::uint64_t> frame_index(std::string_view stem) {
  if (stem.starts_with('+')) stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With 1844674407370955161 read so far, a further 5
    // gives exactly the largest 64-bit value and passes, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Works from the file name alone and does not touch the disk. `n` is the frame's place in the
// sorted list and matters only when the name is not a number.
common::ImageExtractedInformation frame_record(const fs::path& file, std::size_t n,
                                               const FrameContext& context) {
  std::string name = file.filename().string();
  // The replacement name is not numeric, so such a frame also takes the estimated time below.
  if (name.empty() || !common::IsValidUtf8(name)) name = "invalid_filename";
  const std::string stem = fs::path(name).stem().string();
  const double f = context.video_frame_rate;

  common::ImageExtractedInformation record = context.shared;
  std::optional<DateTime> time;
  double offset = 0.0;
  if (const std::optional<std::uint64_t> index = frame_index(stem)) {
    // At 30 fps "000045.jpg" is frame 45, 1.5 s into the video.
    record.frame_number = *index;
    offset = static_cast<double>(*index) / f;
    if (context.start) time = TimeAfter(*context.start, f, *index);
  } else {
    log::Warn(kTarget,
              "Frame filename `{}` is not a numeric frame index; falling back to even-spaced "
              "timestamp estimate",
              name);
    // Assumes one frame per target interval. For n = 3, 29.97 fps and 2 targets per second the
    // estimate is 44.955, so the record says frame 44 while the offset stays 1.5 s.
    const double estimate = static_cast<double>(n) * (f / context.target_frame_rate);
    record.frame_number = FloorCount(estimate);
    offset = estimate / f;
    // estimate / f is n / target: the same time without the rounding of
    // the estimate.
    if (context.start) time = TimeAfter(*context.start, context.target_frame_rate, n);
  }
  // Warns only if the video has a start; a video without one was already reported by
  // read_video_info.
  if (context.start && !time) {
    log::Warn(kTarget,
              "Frame `{}` falls {} s after the video's start, beyond the range of dates; it stays "
              "untimed",
              name, offset);
  }
  record.timestamp = time;

  // Cleared so that only the telemetry below can give this record a position.
  record.has_geo_prior = false;
  record.has_geo_prior_accuracy = false;
  if (context.telemetry != nullptr) {
    // Matched by seconds since the start of the video, not by date, so frames of a video without a
    // creation time can still get a position.
    const dji_srt_parser::SrtEntry* entry = dji_srt_parser::nearest_entry(*context.telemetry, offset);
    // Latitude and longitude are needed together; a missing altitude is accepted and becomes 0.
    if (entry != nullptr && entry->latitude && entry->longitude) {
      record.has_geo_prior = true;
      record.prior_lat = *entry->latitude;
      record.prior_lon = *entry->longitude;
      record.prior_alt = entry->altitude.value_or(0.0);
      record.has_geo_prior_accuracy = true;
      // Metres. The choice comes from the request's RTK flag and not from the telemetry entry, so
      // it is the same for all frames of a video.
      record.accuracy_horizontal_meters = context.rtk ? 0.05 : 5.0;
      record.accuracy_vertical_meters = context.rtk ? 0.1 : 10.0;
    }
  }
  // extract_keyframes renames the file to this very name, so the path below is right only once
  // that has happened.
  record.image_name = context.file_prefix + name;
  record.path = add_chunk_command::path_text(context.keyframe_dir / record.image_name);
  record.camera_id = context.camera_id;
  return record;
}

// `focal_known` means a focal length from the user or the metadata; the half-width fallback does
// not count. Without one, or for a sphere, the result is C0 whatever coefficients were given.
common::CameraPriorRung camera_prior_rung(common::DeviceType device_type, bool focal_known,
                                          const std::optional<common::UserIntrinsicPriors>& priors) {
  using common::CameraPriorRung;
  using common::DeviceType;
  if (!focal_known || device_type == DeviceType::kRgbSphere) return CameraPriorRung::kC0;
  if (device_type == DeviceType::kRgbCamera) return CameraPriorRung::kC1;
  // The five coefficients count only as a full set: a user who gives just k1 and k2 stays at C1.
  if (priors && AllGiven(*priors)) {
    return priors->k4 ? CameraPriorRung::kC3 : CameraPriorRung::kC2;
  }
  return CameraPriorRung::kC1;
}

std::optional<FrontendErrorMessage> check_spherical_metadata(const exif::VideoMetadata& metadata,
                                                             std::string_view video) {
  const bool spherical_bad = metadata.spherical_tag_missing_or_false;
  const bool projection_missing = metadata.projection_type_missing;
  const std::optional<std::string>& other = metadata.unexpected_projection;
  std::vector<std::string> reasons;
  if (spherical_bad) reasons.emplace_back("missing or false XMP-GSpherical:Spherical tag");
  // A missing projection tag takes precedence over an unexpected value, so at most one of these
  // two reasons is listed.
  if (projection_missing) {
    reasons.emplace_back("missing XMP-GSpherical:ProjectionType tag");
  } else if (other) {
    reasons.push_back(fmt::format("projection type is '{}' instead of 'equirectangular'", *other));
  }
  if (reasons.empty()) return std::nullopt;
  std::string_view code;
  // The code names the combination of findings: a bad spherical tag together with projection
  // "cubemap" gives 219KEP, and its message lists both reasons.
  if (spherical_bad) {
    code = projection_missing ? "130AC" : other ? "219KEP" : "220KEP";
  } else {
    // With a good spherical tag this point is reached only through one of the projection reasons,
    // so 222KEP means an unexpected projection.
    code = projection_missing ? "221KEP" : "222KEP";
  }
  auto record = FrontendErrorMessage::New(
      common::ErrorContext::kAddVideoSegment, false, true, code,
      fmt::format("{}: This video may not be a valid equirectangular 360 video: {}. Processing will "
                  "continue, but results may be incorrect if the video is not in equirectangular "
                  "format.",
                  video, fmt::join(reasons, ", ")))
                    .with_param("video", std::string(video));
  // Added under the same condition as the sentence that names the projection, so the param and the
  // text agree.
  if (other && !projection_missing) record = std::move(record).with_param("projection", *other);
  return record;
}

// ---------------------------------------------------------------------------
// The runs.

std::expected<exif::VideoMetadata, KeyframeExtractionError> read_video_info(
    const fs::path& video, const exif::ExifToolInvocation& invocation, const fs::path& cache_dir,
    std::optional<DateTime> manual_start, bool spherical) {
  log::Info(kTarget, "Extracting video metadata using exiftool");
  log::Debug(kTarget, "Video path: {}", video.string());
  log::Debug(kTarget, "Exiftool invocation: {}", add_chunk_command::invocation_text(invocation));
  // The session serves this single video and is closed again below.
  auto session = exif::ExifTool::start(invocation, cache_dir);
  if (!session) {
    return std::unexpected(
        KeyframeExtractionError::Text(Kind::kExiftoolStartFailed, session.error().text()));
  }
  auto record = session->process_single(video);
  if (!record) {
    return std::unexpected(
        KeyframeExtractionError::Text(Kind::kExiftoolReadFailed, record.error().text()));
  }
  // The record is already in hand, so a failed close is only logged. shutdown() consumes the
  // session, hence the move.
  if (auto closed = std::move(*session).shutdown(); !closed) {
    log::Warn(kTarget, "Failed to close exiftool cleanly: {}", closed.error().text());
  }
  log::Debug(kTarget, "Available metadata fields:");
  for (const auto& [key, value] : record->tags.items()) log::Trace(kTarget, "  {}: {}", key, value.dump());
  auto metadata = exif::read_video_metadata(*record, manual_start, spherical);
  if (!metadata) return std::unexpected(KeyframeExtractionError::Metadata(metadata.error()));
  log::Info(kTarget, "Video metadata extracted: {}x{} @ {} fps", metadata->width, metadata->height,
            metadata->frame_rate);
  // A missing creation time is no error: frame_record then leaves the timestamps empty.
  if (metadata->timestamp) {
    log::Info(kTarget, "Video creation time: {}", metadata->timestamp->ToRfc3339());
  } else {
    log::Warn(kTarget, "Video has no creation time; its frames stay untimed");
  }
  return std::move(*metadata);
}

std::expected<std::vector<fs::path>, KeyframeExtractionError> run_frame_extractor(
    const fs::path& engine, const fs::path& video, const fs::path& staging_dir, bool spherical,
    double video_frame_rate, int target, std::uint64_t progress_base, common::AppHandle& app) {
  log::Debug(kTarget, "Running quendar to extract frames");
  log::Debug(kTarget, "Quendar path: {}", engine.string());
  log::Debug(kTarget, "Video path: {}", video.string());
  log::Debug(kTarget, "Output dir: {}", staging_dir.string());
  ::platform::process::Command command;
  command.program = engine.string();
  // The rate and target given here must be the ones later put into FrameContext, or the estimated
  // frame times would not fit the frames extracted.
  command.args = frame_extractor_args(video, staging_dir, spherical, video_frame_rate, target);
  // Its output is never read: an undrained pipe would stall it.
  command.stdin_mode = ::platform::process::Stdio::kNull;
  command.stdout_mode = ::platform::process::Stdio::kNull;
  command.stderr_mode = ::platform::process::Stdio::kNull;
  auto child = process::spawn_managed(command);
  if (!child) {
    return std::unexpected(
        KeyframeExtractionError::Text(Kind::kQuendarSpawnFailed, child.error().message));
  }
  log::Debug(kTarget, "Quendar spawned with PID: {}, monitoring output directory for frames",
             child->pid());
  // Blocks until the child has exited, waiting has failed or the job is cancelled.
  auto status = WaitWithProgress(*child, staging_dir, progress_base, app);
  if (!status) {
    if (status.error().kind == Kind::kCancelled) {
      log::Info(kTarget, "Frame extraction cancelled by the user");
    } else {
      log::Error(kTarget, "Error waiting for quendar: {}", status.error().detail);
    }
    return std::unexpected(status.error());
  }
  if (!status->success()) {
    log::Error(kTarget, "Quendar exited with status: {}", status->DebugText());
    return std::unexpected(KeyframeExtractionError::Failed(status->code));
  }
  log::Info(kTarget, "Quendar completed successfully");
  // Listed afresh after the exit, since the last progress count may be older than the last frames
  // written.
  auto frames = ListFrames(staging_dir);
  if (!frames) return std::unexpected(Io("Failed to list " + staging_dir.string(), frames.error()));
  // Gives each frame a fixed place in name order; frame_record relies on it when it has to
  // estimate a time.
  std::sort(frames->begin(), frames->end());
  // An extractor that exits with success but leaves no ".jpg" file is still a failure.
  if (frames->empty()) {
    return std::unexpected(KeyframeExtractionError::Plain(Kind::kNoFramesExtracted));
  }
  log::Debug(kTarget, "Found {} extracted frames", frames->size());
  return std::move(*frames);
}

std::expected<KeyframeExtraction, KeyframeExtractionError> extract_keyframes(
    common::AppHandle& app, const KeyframeRequest& request) {
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling link in this place is found and removed
  // too. Frames left from an earlier run would otherwise be counted and imported as part of this
  // one.
  if (fs::exists(fs::symlink_status(request.staging_dir, error))) {
    fs::remove_all(request.staging_dir, error);
    if (error) return std::unexpected(Io("Failed to remove " + request.staging_dir.string(), error));
  }
  // An existing folder is no error here, which lets the keyframe folder below already hold other
  // files.
  fs::create_directories(request.staging_dir, error);
  if (error) return std::unexpected(Io("Failed to create " + request.staging_dir.string(), error));
  fs::create_directories(request.keyframe_dir, error);
  if (error) return std::unexpected(Io("Failed to create " + request.keyframe_dir.string(), error));

  auto metadata = read_video_info(request.video_path, request.invocation, request.cache_dir,
                                  request.manual_start, request.spherical);
  if (!metadata) return std::unexpected(metadata.error());
  const double f = metadata->frame_rate;
  const int target = target_frame_rate(request.motion_profile);
  log::Info(kTarget, "Extracting frames: {:.2f} fps with {} frames per second as target ({})", f,
            target, ProfileName(request.motion_profile));

  std::vector<dji_srt_parser::SrtEntry> telemetry;
  const std::optional<fs::path> srt = dji_srt_parser::find_sibling_srt(request.video_path);
  if (srt) {
    log::Info(kTarget, "Found sibling SRT: {}", srt->string());
    auto text = ReadText(*srt);
    if (text) {
      telemetry = dji_srt_parser::parse_srt(*text);
      log::Info(kTarget, "Parsed {} SRT entries", telemetry.size());
    } else {
      // Telemetry is optional: an unreadable SRT costs the frames their positions, not the import.
      log::Warn(kTarget, "Failed to parse SRT, ignoring: {}", text.error());
    }
  }

  const std::string video_name = add_chunk_command::path_text(request.video_path.filename());
  const common::UserIntrinsicPriors priors = request.user_priors.value_or(common::UserIntrinsicPriors{});
  std::optional<double> focal;
  if (!request.spherical) {
    // The user's fx wins over the metadata. A spherical video gets no focal length at all.
    focal = priors.fx ? priors.fx : metadata->focal_length_px;
  }
  // Taken before the fallback below fills `focal`; afterwards the guess would pass for a known
  // value and raise the rung from C0 to C1.
  const bool focal_known = focal.has_value();
  if (!request.spherical && !focal) {
    // Half the width corresponds to a horizontal field of view of 90 degrees: 960 px for a frame
    // 1920 px wide.
    focal = metadata->width / 2.0;
    log::Warn(kTarget,
              "No focal length could be derived for `{}` (no FocalLengthIn35mmFormat under the "
              "EXIF or VideoKeys groups, no FocalPlaneXResolution/Unit, no entry in the per-model "
              "video focal table, no user prior). Falling back to the C0 placeholder of {:.1f} px; "
              "the solver will have to find the real focal itself.",
              video_name, *focal);
  }

  FrameContext context;
  context.camera_id = request.camera_id;
  context.keyframe_dir = request.keyframe_dir;
  context.file_prefix = request.file_prefix;
  context.video_frame_rate = f;
  context.target_frame_rate = target;
  context.start = metadata->timestamp;
  // Points at the local vector, which must outlive the context and stay unchanged while records
  // are built. An SRT that could not be read leaves it empty.
  context.telemetry = srt ? &telemetry : nullptr;
  context.rtk = request.rtk;
  common::ImageExtractedInformation& shared = context.shared;
  shared.image_width = PixelCount(metadata->width);
  shared.image_height = PixelCount(metadata->height);
  if (focal) shared.prior_focal_length = {*focal, *focal};
  // The user's centre counts only as a pair; cx or cy alone is passed over in favour of the
  // metadata's point.
  shared.prior_optical_center = priors.cx && priors.cy
                                    ? std::array<double, 2>{*priors.cx, *priors.cy}
                                    : metadata->principal_point;
  // An absent coefficient becomes 0 and can no longer be told from a given 0, which is why the
  // rung below is worked out from request.user_priors.
  shared.prior_radial_distortion = {priors.k1.value_or(0.0), priors.k2.value_or(0.0),
                                    priors.k3.value_or(0.0), priors.k4.value_or(0.0)};
  shared.prior_tangential_distortion = {priors.p1.value_or(0.0), priors.p2.value_or(0.0)};
  shared.camera_make_model = metadata->make_model.empty() ? "Video Device" : metadata->make_model;
  shared.camera_make = metadata->make;
  shared.camera_model_name = metadata->model;

  auto files = run_frame_extractor(request.engine_path, request.video_path, request.staging_dir,
                                   request.spherical, f, target, request.progress_base, app);
  if (!files) return std::unexpected(files.error());
  log::Info(kTarget, "Extracted {} frames from video", files->size());

  KeyframeExtraction result;
  // Moved only now, because the context above is filled from it.
  result.metadata = std::move(*metadata);
  for (std::size_t n = 0; n < files->size(); ++n) {
    // Comes before the move, because the record supplies the new file name.
    common::ImageExtractedInformation record = frame_record((*files)[n], n, context);
    // A rename cannot cross file systems, so staging and keyframe folders have to share one. If it
    // fails midway, the frames moved so far stay in the keyframe folder.
    fs::rename((*files)[n], request.keyframe_dir / record.image_name, error);
    if (error) return std::unexpected(Io("Failed to move " + (*files)[n].string(), error));
    result.frames.push_back(std::move(record));
  }
  // By now all frames have been moved, so a leftover folder is worth only a warning. Earlier
  // returns leave it in place, and the next run that uses the same folder clears it at its start.
  fs::remove_all(request.staging_dir, error);
  if (error) {
    log::Warn(kTarget, "Could not remove keyframe staging directory {}: {}",
              request.staging_dir.string(), ErrorText(error));
  }
  // Sorted only after the loop, whose index `n` refers to the order of the files.
  camera_grouping::sort_images(result.frames);
  result.rung = camera_prior_rung(request.device_type, focal_known, request.user_priors);
  return result;
}

}  // namespace corvane::add_chunk::keyframe_extraction_pipeline
