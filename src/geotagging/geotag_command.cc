/*
 * Georeferences a reconstructed chunk from the GPS data in its images or from one NMEA log per
 * camera. Each source has a run class that holds the job guard, checks the chunk and builds a pose
 * list, in which images without a position stay with a reason. Both then pass the list to one
 * shared tail, which runs the refiner, reads the results back and sends the updated chunk as an
 * event. Failures also travel as events: a step sends its record and returns false, and the job is
 * marked finished only on true. The earlier products stay recoverable until the new ones are
 * complete.
 */
#include "src/geotagging/geotag_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "src/common/chunk_paths.h"
#include "src/common/engine_path.h"
#include "src/common/frontend_error_message.h"
#include "src/common/geo_errors.h"
#include "src/common/log.h"
#include "src/common/step_cleanup.h"
#include "src/export/report/model/cameras.h"
#include "src/geoid/geoid_command.h"
#include "src/geoid/geoid_sampler.h"
#include "src/geotagging/georeference_sparse_reconstruction.h"
#include "src/geotagging/timesync/nmea.h"
#include "src/ground_control/error_estimation.h"
#include "src/process/process_registry.h"
#include "src/quendar/quendar_export.h"
#include "src/velmora/velmora_view.h"

namespace corvane::geotagging {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = kGeotagCommandTarget;
constexpr std::string_view kResultEvent = "georeference_chunk_based_on_exif_command_result";
constexpr std::string_view kErrorEvent = "georeference_chunk_based_on_exif_command_error";
constexpr common::ErrorContext kContext = common::ErrorContext::kExifGeoreferencing;
constexpr std::string_view kNmeaErrorEvent = "georeference_chunk_based_on_nmea_command_error";

// Joins the system's message and its number. On Linux, code 13 gives "Permission denied (os error
// 13)".
std::string OsErrorText(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// A failure record: the message with "{}" filled by `detail` when given.
common::FrontendErrorMessage Failure(std::string_view code, std::string_view message,
                                     std::optional<std::string> detail = std::nullopt) {
  // Without a detail the text goes out as it stands. With one it is formatted at run time, because
  // the text arrives as a parameter and cannot be checked at compile time, and the detail is
  // attached as a parameter as well. Records that end a run pass true, false here; the warnings
  // further down pass false, true.
  if (!detail) return common::FrontendErrorMessage::FromText(kContext, true, false, code, message);
  return common::FrontendErrorMessage::New(kContext, true, false, code,
                                           fmt::format(fmt::runtime(message), *detail))
      .with_param("detail", *detail);
}

constexpr std::string_view kAlignmentFailed =
    "Geo model alignment failed: {}. This may be due to insufficient GPS data or poor alignment.";

// The codes and texts of one command's georeference tail.
struct TailTexts {
  common::ErrorContext context;
  std::string_view result_event;
  std::string_view error_event;
  common::GeoInformationOrigin origin;
  // The EXIF command also logs its paths, engine, file and export steps and
  // gives the folder and file failures their detail.
  bool verbose;
  std::string_view engine_code;  // no engine: the runner's code and text
  std::string_view dirs_code;
  // This text and the file text may hold a placeholder only when the command is verbose. A
  // non-verbose command sends them without a detail, and the braces would then stay unfilled.
  std::string_view dirs_message;
  std::string_view file_code;
  std::string_view file_message;
  std::string_view runner_code;
  // Also used when the engine cannot be found. Both uses hand over a detail, so this text needs
  // its placeholder whatever the verbose flag says.
  std::string_view runner_message;
  std::string_view origin_code;
  // Sent without a detail, as is the text for unreadable poses, so neither may hold a placeholder.
  std::string_view origin_message;
  std::string_view poses_code;
  std::string_view poses_message;
  std::string_view completed;
};

constexpr std::string_view kOriginMissing =
    "The georeferenced reconstruction is missing its ENU origin, so it cannot be placed on the "
    "map. Please re-run georeferencing.";
constexpr std::string_view kPosesUnreadable =
    "Failed to read the georeferenced camera poses. The reconstruction data may be corrupted.";

constexpr TailTexts kExifTail{
    .context = kContext,
    .result_event = kResultEvent,
    .error_event = kErrorEvent,
    .origin = common::GeoInformationOrigin::kReconstructionImageExif,
    .verbose = true,
    .engine_code = "268GC",
    .dirs_code = "217GC",
    .dirs_message = "Failed to create georeference directories: {}",
    .file_code = "237GC",
    .file_message = "Failed to write the georeference file: {}",
    .runner_code = "268GC",
    .runner_message = kAlignmentFailed,
    .origin_code = "724GC",
    .origin_message = kOriginMissing,
    .poses_code = "744GC",
    .poses_message = kPosesUnreadable,
    .completed = "EXIF georeferencing completed successfully",
};

// The folder and file texts carry advice in place of the system's error, which goes to the log
// alone because verbose is off.
constexpr TailTexts kNmeaTail{
    .context = common::ErrorContext::kNmeaGeoreferencing,
    .result_event = "georeference_chunk_based_on_nmea_command_result",
    .error_event = kNmeaErrorEvent,
    .origin = common::GeoInformationOrigin::kNmea,
    .verbose = false,
    .engine_code = "282GC",
    .dirs_code = "238GC",
    .dirs_message = "Failed to create georeference output directories. Please check disk "
                    "permissions and available space.",
    .file_code = "260GC",
    .file_message = "Failed to write the georeference input file. Please check disk permissions "
                    "and available space.",
    .runner_code = "282GC",
    .runner_message = "Geo model alignment failed: {}. This may be due to insufficient GPS data "
                      "or poor trajectory alignment.",
    .origin_code = "296GC",
    .origin_message = kOriginMissing,
    .poses_code = "318GC",
    .poses_message = kPosesUnreadable,
    .completed = "NMEA georeferencing completed successfully",
};

// The shared tail from the pose list on: the earlier products set aside,
// the reference file, the refiner, the ENU origin, the sparse PLY, the
// reconciled poses and the result event. False after a failure (its record
// sent, the earlier products put back).
bool GeoreferenceTail(const common::AppHandleRef& app, const common::ProjectChunk& chunk,
                      std::vector<common::GeoreferenceImagePose> poses, bool check_control_gcps,
                      const TailTexts& texts) {
  // Sends the record under the command's own error event and returns false, so a step can fail in
  // a single return statement. The detail goes both into the text and into a parameter.
  const auto fail = [&](std::string_view code, std::string_view message,
                        std::optional<std::string> detail = std::nullopt) {
    common::FrontendErrorMessage record =
        detail ? common::FrontendErrorMessage::New(texts.context, true, false, code,
                                                   fmt::format(fmt::runtime(message), *detail))
                     .with_param("detail", *detail)
               : common::FrontendErrorMessage::FromText(texts.context, true, false, code, message);
    common::emit_frontend_error(*app, texts.error_event, std::move(record));
    return false;
  };
  // Drops the system's error text for the NMEA command. Engine and runner failures bypass this and
  // show their detail in both commands.
  const auto detail_if_verbose = [&](std::string detail) -> std::optional<std::string> {
    if (texts.verbose) return detail;
    return std::nullopt;
  };

  if (texts.verbose) log::Debug(kTarget, "Setting up georeference paths");
  const common::GeoReconPaths paths = common::geo_recon_paths(chunk.chunk_path);
  // The engine is looked up before anything on disk is touched, so a missing engine leaves the
  // earlier products where they are.
  auto engine = common::resolve_engine_path(*app);
  if (!engine) {
    const std::string detail = engine.error().text();
    log::Error(kTarget, "{}", detail);
    return fail(texts.engine_code, texts.runner_message, detail);
  }
  if (texts.verbose) log::Debug(kTarget, "Quendar path: {}", engine->string());

  // From here on each early return leaves the set-aside uncommitted, and that is what brings the
  // earlier products back. It has to come before the folders are created, or the new folders would
  // be what gets set aside.
  std::optional<common::GeoReconSetAside> earlier = set_earlier_products_aside(chunk, "geotagging");

  for (const fs::path* folder :
       {&paths.geo_root, &paths.geo_sparse_dir, &paths.enu_dense_dir, &paths.enu_mesh_dir}) {
    std::error_code code;
    // This overload reports through the code and does not throw. A folder that already exists is
    // not an error, and missing parents are created too.
    fs::create_directories(*folder, code);
    if (code) {
      const std::string detail = OsErrorText(code);
      log::Error(kTarget, "Failed to create georeference directories: {}", detail);
      return fail(texts.dirs_code, texts.dirs_message, detail_if_verbose(detail));
    }
  }

  if (texts.verbose) {
    log::Debug(kTarget, "Writing geo reference file to {}", paths.alignment_input_file.string());
  }
  // The writer skips poses with a failure reason or an all-zero position, so the file can hold
  // fewer images than the list. The list itself stays complete for the result.
  if (auto written = write_geo_reference_file(poses, paths.alignment_input_file); !written) {
    const std::string detail = OsErrorText(written.error());
    log::Error(kTarget, "Failed to write geo reference file: {}", detail);
    return fail(texts.file_code, texts.file_message, detail_if_verbose(detail));
  }

  log::Info(kTarget, "Running geo model aligner");
  // No ground control file is passed, so the refiner aligns to the image positions alone and gets
  // no ground control option.
  GeoModelAlignerInput input{
      .input_model = chunk.reconstruction_info.sparse_dir_path,
      .database = chunk.reconstruction_info.db_path,
      .output_model = paths.geo_sparse_dir,
      .reference_file = paths.alignment_input_file,
      .pose_export = paths.alignment_output_file,
      .engine = *engine,
      .device_type = chunk.image_origin_device_type,
      .gcp_file = std::nullopt,
  };
  auto gsd = run_geo_model_aligner(input, poses, app);
  if (!gsd) {
    const GeoModelAlignError& error = gsd.error();
    log::Error(kTarget, "Geo model alignment failed: {}", error.text());
    // Two kinds of failure leave the aligner. A runner failure uses this command's code and text.
    // For the other kind the record is built from the result error itself, with this command's
    // context added.
    if (error.kind == GeoModelAlignError::Kind::kRunner) {
      return fail(texts.runner_code, texts.runner_message, error.text());
    }
    common::emit_frontend_error(*app, texts.error_event,
                                common::alignment_error_record(error.result, texts.context));
    return false;
  }

  // Without the origin the local coordinates in meters cannot be placed on the globe, so a failed
  // read ends the run even though the refiner succeeded.
  auto origin = velmora::read_enu_origin_file(paths.enu_origin_file);
  if (!origin) {
    log::Error(kTarget, "Failed to read ENU origin: {}", origin.error());
    return fail(texts.origin_code, texts.origin_message);
  }
  log::Info(kTarget, "ENU origin: {}", enu_origin_text(*origin));

  if (texts.verbose) log::Info(kTarget, "Exporting sparse ENU geo reconstruction PLY");
  const quendar::EngineContext context{*engine, chunk.image_origin_path, {},
                                       chunk.image_origin_device_type};
  // The point cloud file is an extra: if the export fails, a warning is logged and the run goes on
  // with the steps that decide success.
  if (auto exported =
          quendar::export_sparse_as_ply(paths.geo_sparse_dir, paths.sparse_enu_ply, context);
      !exported) {
    log::Warn(kTarget, "Failed to export the sparse ENU geo reconstruction PLY: {}",
              exported.error().text());
  }

  // The order is latitude, longitude, altitude. The same array serves the reconciliation and the
  // result, so both refer to one origin.
  const std::array<double, 3> enu_origin = {origin->latitude, origin->longitude,
                                            origin->altitude};
  // Has to run while the pose list is still here, because the list is moved into the result below.
  // A failure at this point still brings the earlier products back, since nothing has been
  // committed.
  if (auto reconciled = reconcile_poses(paths.geo_sparse_dir, enu_origin, poses); !reconciled) {
    log::Error(kTarget, "Failed to read camera poses: {}", reconciled.error());
    return fail(texts.poses_code, texts.poses_message);
  }

  if (texts.verbose) log::Debug(kTarget, "Building georeference info result");
  // The input chunk is const, so the result starts as a full copy and only its georeference info
  // is replaced.
  common::ProjectChunk result = chunk;
  common::GeoreferenceInfo info = enu_georeference_info(paths, texts.origin);
  info.enu_geo_origin = enu_origin;
  info.georeferenced_image_pose_list = std::move(poses);
  // The info was built new and would otherwise lose the ground control data of the input chunk, so
  // that part is carried over.
  info.ground_control_info = chunk.georeference_info.ground_control_info;
  info.estimated_gsd_list = std::move(*gsd);
  result.georeference_info = std::move(info);
  // Works on the result, so it comes after the new info is in place and before the chunk is turned
  // into JSON.
  if (check_control_gcps) ground_control::check_control_gcps(app, result);

  // The new products stand: the earlier ones go.
  if (earlier) {
    // Commit comes after the last step that can fail the run. If removing the old files fails, a
    // log line is enough, because the new products are already complete.
    if (auto committed = earlier->commit(); !committed) {
      log::Warn(kTarget, "Failed to remove the earlier georeferenced outputs: {}",
                OsErrorText(committed.error()));
    }
  }
  log::Info(kTarget, "{}", texts.completed);
  auto text = result.to_json();
  if (!text) {
    log::Error(kTarget, "Failed to serialize the chunk for {}: {}", texts.result_event,
               text.error());
    // Still true: the products are on disk and the earlier ones are committed away, so a chunk
    // that cannot be serialized or sent does not turn the job into a failed one.
    return true;
  }
  if (auto sent = app->Emit(texts.result_event, *text); !sent) {
    log::Warn(kTarget, "Failed to emit {}: {}", texts.result_event, sent.error());
  }
  return true;
}

// One EXIF run; the job guard lives for exactly this object.
class ExifRun {
 public:
  ExifRun(const common::AppHandleRef& app, const common::ProjectChunk& chunk, bool check)
      : app_(app), chunk_(chunk), check_control_gcps_(check) {}

  void Run() {
    process::JobGuard guard =
        process::begin_job(app_, process::JobKind::kGeoreference, chunk_.chunk_id.ToString());
    // The guard is marked only on success. After a failure it goes out of scope unmarked, once the
    // error event has been sent.
    if (Steps()) guard.mark_finished();
  }

 private:
  bool Fail(common::FrontendErrorMessage record) {
    common::emit_frontend_error(*app_, kErrorEvent, std::move(record));
    return false;
  }

  bool Steps() {
    log::Info(kTarget, "Starting georeference_chunk_based_on_exif_command");
    log::Debug(kTarget, "Chunk name: {}", chunk_.chunk_name);
    log::Debug(kTarget, "Chunk ID: {}", chunk_.chunk_id.ToString());

    // Checked first, since the refiner takes the sparse model and the database of the
    // reconstruction as its input.
    if (!chunk_.reconstruction_info.is_reconstructed) {
      log::Error(kTarget, "Cannot georeference: chunk has not been reconstructed");
      return Fail(Failure("78GC", "Cannot georeference: the segment must be reconstructed first."));
    }
    const auto& images = chunk_.image_extracted_information_list;
    const auto with_gps = static_cast<std::size_t>(
        std::count_if(images.begin(), images.end(), [](const auto& i) { return i.has_geo_prior; }));
    log::Info(kTarget, "Found {}/{} images with EXIF geo priors", with_gps, images.size());
    // One image with GPS data is enough to go on from here. Whether that suffices for an alignment
    // is left to the refiner, whose failure text mentions insufficient GPS data.
    if (with_gps == 0) {
      log::Error(kTarget, "No images with EXIF GPS data found");
      return Fail(Failure(
          "103GC", "Cannot georeference: no images have GPS coordinates in their EXIF data."));
    }

    log::Info(kTarget, "Building georeferenced pose list from EXIF data");
    // The list has one pose per image, with or without GPS data. For 10 images of which 7 have a
    // position it holds 10 poses, 3 of them with a failure reason.
    std::vector<common::GeoreferenceImagePose> poses = exif_pose_list(chunk_);
    log::Info(kTarget, "Created {} georeferenced poses ({} with GPS data)", poses.size(), with_gps);
    return GeoreferenceTail(app_, chunk_, std::move(poses), check_control_gcps_, kExifTail);
  }

  common::AppHandleRef app_;
  // Held by reference, so the chunk has to outlive the run.
  const common::ProjectChunk& chunk_;
  const bool check_control_gcps_;
};

// ---------------------------------------------------------------------------
// The NMEA command.

constexpr common::ErrorContext kNmeaContext = common::ErrorContext::kNmeaGeoreferencing;

// Takes finished text, unlike the EXIF helper. Callers add the inserted names again as parameters.
common::FrontendErrorMessage NmeaFatal(std::string_view code, std::string message) {
  return common::FrontendErrorMessage::New(kNmeaContext, true, false, code, std::move(message));
}

// Falls back to the number, so camera 3 without a label becomes "Camera 3" and messages never show
// an empty name.
std::string CameraName(const std::map<std::uint32_t, std::string>& names, std::uint32_t id) {
  const auto found = names.find(id);
  return found != names.end() ? found->second : fmt::format("Camera {}", id);
}

class NmeaRun {
 public:
  NmeaRun(const common::AppHandleRef& app, const common::ProjectChunk& chunk,
          const std::vector<common::NmeaCameraAssignment>& assignments, bool check)
      : app_(app), chunk_(chunk), assignments_(assignments), check_control_gcps_(check) {}

  void Run() {
    process::JobGuard guard =
        process::begin_job(app_, process::JobKind::kGeoreference, chunk_.chunk_id.ToString());
    // Kept so that the loop over the cameras can see a cancel request.
    job_ = guard.job();
    if (Steps()) guard.mark_finished();
  }

 private:
  bool Fail(common::FrontendErrorMessage record) {
    common::emit_frontend_error(*app_, kNmeaErrorEvent, std::move(record));
    return false;
  }

  // Works in three phases: check the assignment, tag one camera after the other, then treat all
  // cameras together. It is all or nothing: if one camera fails, the run ends and the cameras
  // tagged before it are discarded. Nothing is written to the georeference folders before the tail
  // is reached.
  bool Steps() {
    log::Info(kTarget, "Starting NMEA-based georeferencing");
    log::Debug(kTarget, "Chunk name: {}", chunk_.chunk_name);
    log::Debug(kTarget, "Chunk ID: {}", chunk_.chunk_id.ToString());
    for (const common::NmeaCameraAssignment& assignment : assignments_) {
      log::Debug(kTarget, "Camera {}: NMEA file {}", assignment.camera_id,
                 assignment.nmea_file_path);
    }
    if (!chunk_.reconstruction_info.is_reconstructed) {
      log::Error(kTarget, "Cannot georeference: chunk has not been reconstructed");
      return Fail(NmeaFatal("122GC", "Cannot georeference: the segment must be reconstructed first."));
    }
    const std::map<std::uint32_t, std::string> names =
        exports::report::model::cameras::camera_labels(chunk_.camera_list);
    // Runs before any NMEA file is opened, so a wrong assignment is reported at once. The labels
    // are built first because the rejection text names the camera.
    if (auto rejected = check_nmea_assignment(chunk_, assignments_, names)) {
      log::Error(kTarget, "NMEA file assignment rejected: {}", rejected->serialize());
      return Fail(std::move(*rejected));
    }
    const timesync::SyncOptions options;

    std::vector<CameraTagResult> results;
    for (const common::NmeaCameraAssignment& assignment : assignments_) {
      // Cancelling is looked at once per camera, before its file is read, so a camera already in
      // work is finished first. The run ends without an error event, because the user asked for
      // it, and the guard stays unmarked.
      if (job_ && job_->cancelled.load()) {
        log::Info(kTarget, "NMEA georeferencing cancelled between cameras");
        return false;
      }
      const std::uint32_t id = assignment.camera_id;
      const std::string name = CameraName(names, id);
      log::Info(kTarget, "Geotagging camera {} ({}) against {}", id, name,
                assignment.nmea_file_path);
      auto log_file = timesync::nmea::parse_nmea(assignment.nmea_file_path);
      if (!log_file) {
        log::Error(kTarget, "Failed to load NMEA file {}: {}", assignment.nmea_file_path,
                   log_file.error().debug());
        // The user sees the bare file name, while the log line above keeps the full path.
        const std::string file = file_display_name(assignment.nmea_file_path);
        return Fail(NmeaFatal("131GC", fmt::format("Failed to read the NMEA file {}. Please ensure "
                                                   "the file is valid and not corrupted.",
                                                   file))
                        .with_param("file", file));
      }
      CameraImages split = split_camera_images(chunk_.image_extracted_information_list, id);
      // Matching works on capture times. With no timed image there is nothing to match, and the
      // camera fails here before the tagging is tried.
      if (split.timed.empty()) {
        log::Error(kTarget,
                   "Camera {} has no image with a capture timestamp to match against its NMEA file",
                   id);
        return Fail(NmeaFatal("322GC", fmt::format("No image of camera \u201c{}\u201d has a "
                                                   "capture timestamp, so none can be matched to "
                                                   "its NMEA file.",
                                                   name))
                        .with_param("camera", name));
      }
      // Only the names are kept. They come back at the end as poses with a failure reason, so
      // these images do not vanish from the result.
      std::vector<std::string> untimed;
      for (const auto& image : split.untimed) untimed.push_back(image.image_name);
      if (!untimed.empty()) {
        log::Warn(kTarget,
                  "Camera {}: {} of {} image(s) have no capture timestamp and are left out of the "
                  "time sync",
                  id, untimed.size(), untimed.size() + split.timed.size());
        // A warning, not a failure: the run goes on with the timed images. With 3 untimed and 17
        // timed images the log says 3 of 20, while the user's message gives the 3.
        common::emit_frontend_error(
            *app_, kNmeaErrorEvent,
            common::FrontendErrorMessage::New(
                kNmeaContext, false, true, "323GC",
                fmt::format("{} images of camera \u201c{}\u201d have no capture timestamp and "
                            "were not included in the NMEA georeferencing.",
                            untimed.size(), name))
                .with_param("untimed", fmt::format("{}", untimed.size()))
                .with_param("camera", name));
      }
      // Receives the number of cameras already tagged, so 0 for the first. It is called after the
      // file has been read and the images checked, directly before the tagging.
      if (tag_hook_) tag_hook_(results.size());
      // The odometry poses are those of the whole chunk, while the timed images belong to this one
      // camera.
      auto tagged = timesync::tag::tag_images(
          *log_file, split.timed, chunk_.reconstruction_info.visual_odometry_image_pose_list,
          options);
      if (!tagged) {
        log::Error(kTarget, "Geotagging camera {} failed: {}", id, tagged.error().text());
        return Fail(nmea_geotag_error_record(tagged.error(), name));
      }
      timesync::types::log_sync_summary(*tagged);
      const std::size_t n = tagged->images.size();
      const auto k = static_cast<std::size_t>(
          std::count_if(tagged->images.begin(), tagged->images.end(),
                        [](const timesync::tag::TaggedImage& r) { return r.tagged; }));
      // The divisor is at least 1, so an empty result prints 0.0% and does not divide by zero.
      log::Info(kTarget, "Camera {}: {}/{} images tagged ({:.1f}%)", id, k, n,
                100.0 * static_cast<double>(k) / static_cast<double>(std::max<std::size_t>(n, 1)));
      // Also covers an empty result. One tagged image is enough for the camera to pass.
      if (k == 0) {
        log::Error(kTarget, "No images of camera {} could be geotagged with its NMEA data", id);
        return Fail(NmeaFatal("205GC", fmt::format("No images of camera \u201c{}\u201d could be "
                                                   "matched to GPS positions. Please check that "
                                                   "its NMEA file's timestamps overlap with the "
                                                   "recording.",
                                                   name))
                        .with_param("camera", name));
      }
      // Must stay the last use of the tagging result and the untimed names, since both are moved
      // from here.
      results.push_back(CameraTagResult{std::move(*tagged), name, std::move(untimed), id});
    }

    // The reference file expects heights above the ellipsoid, so mean-sea-level heights are
    // converted before the pose list is built. A failure ends the run, because mixed height
    // systems would shift cameras against each other vertically.
    if (auto lifted = lift_msl_heights(app_, results); !lifted) {
      log::Error(kTarget, "Lifting mean-sea-level NMEA heights failed: {}", lifted.error().text());
      return Fail(lifted.error().into_frontend_error(kNmeaContext));
    }
    for (const CameraTagResult& result : results) {
      // A rejected offset does not stop the run; the positions are used with wider uncertainty.
      // Sending the warnings after the lifting means that a run which failed earlier does not send
      // them.
      if (result.sync.offset.quality != timesync::OffsetQuality::kRejected) continue;
      common::emit_frontend_error(*app_, kNmeaErrorEvent, rejected_offset_warning(result));
    }
    std::size_t total = 0;
    // Images without a capture time are not part of this sum, since they never entered the
    // tagging.
    for (const CameraTagResult& result : results) total += result.sync.images.size();
    const std::size_t tagged_total = count_tagged_images(results);
    log::Info(kTarget, "Geotagging summary: {}/{} images tagged across {} camera(s) ({:.1f}%)",
              tagged_total, total, results.size(),
              100.0 * static_cast<double>(tagged_total) /
                  static_cast<double>(std::max<std::size_t>(total, 1)));
    std::size_t without_pose = 0;
    std::vector<common::GeoreferenceImagePose> poses = nmea_pose_list(results, without_pose);
    // Counts timed images without an orientation from the odometry. Their position can still serve
    // the alignment, so this is only noted in the log.
    if (without_pose > 0) {
      log::Info(kTarget,
                "{} of {} images have no VO pose; they carry a GPS prior but an identity "
                "quaternion",
                without_pose, total);
    }
    return GeoreferenceTail(app_, chunk_, std::move(poses), check_control_gcps_, kNmeaTail);
  }

  common::AppHandleRef app_;
  // The chunk and the assignments below are references to the caller's objects, which have to stay
  // alive until the run returns.
  const common::ProjectChunk& chunk_;
  const std::vector<common::NmeaCameraAssignment>& assignments_;
  const bool check_control_gcps_;
  std::shared_ptr<process::Job> job_;

 public:
  // Public because it is set from outside between construction and the run. An empty function is
  // skipped.
  std::function<void(std::size_t)> tag_hook_;
};

}  // namespace

// Keeps the order of the chunk's image list and gives each image a pose, so the result can still
// show why an image was not used.
std::vector<common::GeoreferenceImagePose> exif_pose_list(const common::ProjectChunk& chunk) {
  const auto& odometry = chunk.reconstruction_info.visual_odometry_image_pose_list;
  std::vector<common::GeoreferenceImagePose> poses;
  poses.reserve(chunk.image_extracted_information_list.size());
  for (const common::ImageExtractedInformation& image : chunk.image_extracted_information_list) {
    common::GeoreferenceImagePose pose;
    pose.filename = image.image_name;
    pose.camera_id = image.camera_id;
    pose.original_timestamp = image.timestamp;
    // Both times are equal because this path estimates no clock offset; the position comes from
    // the image itself.
    pose.adjusted_timestamp = image.timestamp;
    const auto seen = std::find_if(odometry.begin(), odometry.end(), [&](const auto& entry) {
      return entry.image_name == image.image_name;
    });
    // The odometry entry is found by exact image name. If there is none, the pose gets the
    // identity rotation, written with the scalar part first.
    pose.tagged_quaternion =
        seen == odometry.end() ? std::array<double, 4>{1.0, 0.0, 0.0, 0.0} : seen->quaternion;
    if (image.has_geo_prior) {
      log::Debug(kTarget, "Image '{}': lat={}, lon={}, alt={}, h_acc={}, v_acc={}",
                 image.image_name, image.prior_lat, image.prior_lon, image.prior_alt,
                 image.accuracy_horizontal_meters, image.accuracy_vertical_meters);
      pose.tagged_geo_position = {image.prior_lat, image.prior_lon, image.prior_alt};
      // EXIF gives one horizontal accuracy, so it stands for both horizontal axes, with the
      // vertical one third.
      pose.tagged_geo_accuracy_meters = {image.accuracy_horizontal_meters,
                                         image.accuracy_horizontal_meters,
                                         image.accuracy_vertical_meters};
      pose.tagging_confidence = 1.0;
    } else {
      log::Debug(kTarget, "Image '{}': no EXIF GPS data, skipping for geo reference input",
                 image.image_name);
      // This reason is what keeps the image out of the reference file, not its empty position.
      pose.tagging_failed_reason = "No EXIF GPS data";
    }
    poses.push_back(std::move(pose));
  }
  return poses;
}

void run_exif_georeference(const common::AppHandleRef& app, const common::ProjectChunk& chunk,
                           bool check_control_gcps) {
  ExifRun(app, chunk, check_control_gcps).Run();
}

// Returns the first problem found, or nothing when the assignment is accepted. Accepted means one
// to one: each camera that has images gets exactly one file, no file serves two cameras, and no
// other camera is named.
std::optional<common::FrontendErrorMessage> check_nmea_assignment(
    const common::ProjectChunk& chunk, const std::vector<common::NmeaCameraAssignment>& assignments,
    const std::map<std::uint32_t, std::string>& names) {
  const auto mismatch = [] {
    return common::FrontendErrorMessage::FromText(
        kNmeaContext, true, false, "112GC",
        "The NMEA file assignment does not match the cameras of this segment. Please open the "
        "georeference dialog again and assign the files.");
  };
  // Taken from the images and not from the camera list, so a camera without images needs no file
  // and may not be given one.
  std::set<std::uint32_t> cameras;
  for (const auto& image : chunk.image_extracted_information_list) cameras.insert(image.camera_id);
  // Reported as a mismatch of the whole dialog; without this line the loop at the end would
  // complain about a single camera.
  if (assignments.empty()) return mismatch();
  std::set<std::uint32_t> assigned;
  std::set<std::string> files;
  for (const common::NmeaCameraAssignment& assignment : assignments) {
    // The insert runs only for a known camera and returns false on a repeat. With cameras 1 and 2,
    // assigning 1 and 3 fails on the first test, and assigning 1 twice fails on the second.
    if (!cameras.contains(assignment.camera_id) || !assigned.insert(assignment.camera_id).second) {
      return mismatch();
    }
    // Paths are compared as text, and the message shows the file name alone.
    if (!files.insert(assignment.nmea_file_path).second) {
      const std::string file = file_display_name(assignment.nmea_file_path);
      return NmeaFatal("132GC", fmt::format("The NMEA file {} is assigned to more than one "
                                            "camera. Each camera needs its own NMEA file.",
                                            file))
          .with_param("file", file);
    }
  }
  // The set is sorted, so the missing camera with the lowest number is named. With cameras 1, 2
  // and 5 and a file for 1 only, the message is about camera 2.
  for (const std::uint32_t id : cameras) {
    if (assigned.contains(id)) continue;
    const std::string name = CameraName(names, id);
    return NmeaFatal("148GC", fmt::format("Camera \u201c{}\u201d has no NMEA file. Each camera "
                                          "in the segment needs its own NMEA file.",
                                          name))
        .with_param("camera", name);
  }
  return std::nullopt;
}

// Copies the images of one camera into two groups by whether they have a timestamp. Both groups
// keep the order of the input, and a camera that does not occur gives two empty groups.
CameraImages split_camera_images(const std::vector<common::ImageExtractedInformation>& images,
                                 std::uint32_t camera_id) {
  CameraImages split;
  for (const common::ImageExtractedInformation& image : images) {
    if (image.camera_id != camera_id) continue;
    (image.timestamp ? split.timed : split.untimed).push_back(image);
  }
  return split;
}

std::string file_display_name(std::string_view path) {
  const fs::path p{std::string(path)};
  const fs::path name = p.filename();
  // A path that ends in a separator has no file name, so "/data/" is returned whole, while
  // "/data/log.nmea" gives "log.nmea".
  if (name.empty()) return std::string(path);
  return name.string();
}

std::size_t count_tagged_images(const std::vector<CameraTagResult>& results) {
  std::size_t count = 0;
  for (const CameraTagResult& result : results) {
    for (const auto& image : result.sync.images) count += image.tagged ? 1 : 0;
  }
  return count;
}

// Adds the geoid undulation to the heights in place and leaves cameras with another datum alone.
// The datum field is not changed, so a second call on the same results would add the undulation
// again. On an error, cameras handled earlier in the loop are already lifted, so the caller should
// drop the results.
std::expected<void, common::GeoidSampleError> lift_msl_heights(
    const common::AppHandleRef& app, std::vector<CameraTagResult>& results) {
  // Opened when the first camera needs it and then shared, so a run with ellipsoidal heights only
  // never loads the geoid model.
  std::optional<geoid::GeoidSampler> sampler;
  for (CameraTagResult& result : results) {
    if (result.sync.datum != timesync::AltitudeDatum::kMsl) continue;
    // The pointers lead into the camera's image list, which is not resized while they are in use.
    // They grow in step with the positions, so one index fits both lists and the undulations.
    std::vector<timesync::tag::TaggedImage*> lifted;
    std::vector<geoid::GeoPosition> positions;
    for (timesync::tag::TaggedImage& image : result.sync.images) {
      // An image that lacks one of the three values cannot be lifted and is left as it is.
      if (!image.latitude_deg || !image.longitude_deg || !image.altitude_m) continue;
      lifted.push_back(&image);
      positions.push_back({*image.latitude_deg, *image.longitude_deg});
    }
    if (lifted.empty()) continue;
    if (!sampler) {
      auto opened = geoid::sample_undulations(*app, geoid::builtin_geoid_model());
      if (!opened) return std::unexpected(opened.error());
      sampler = std::move(*opened);
    }
    auto undulations = geoid::sample_on_lattice(*sampler, positions);
    if (!undulations) return std::unexpected(undulations.error());
    // The ellipsoidal height is the mean-sea-level height plus the undulation: 400.0 m with an
    // undulation of 47.5 m becomes 447.5 m.
    for (std::size_t i = 0; i < lifted.size(); ++i) *lifted[i]->altitude_m += (*undulations)[i];
    log::Info(kTarget, "Camera {}: {} mean-sea-level heights lifted onto the ellipsoid with EGM96",
              result.camera_name, lifted.size());
  }
  return {};
}

common::FrontendErrorMessage rejected_offset_warning(const CameraTagResult& result) {
  const timesync::sync::TimeOffsetEstimate& offset = result.sync.offset;
  // Seconds become hours with a forced sign and two decimals, so 7200 gives "+2.00" and -5400
  // gives "-1.50".
  const std::string coarse = fmt::format("{:+.2f}", offset.coarse_offset_s / 3600.0);
  // The first note serves as the reason; the fixed text stands in when the estimate left no notes.
  const std::string reason =
      offset.notes.empty() ? std::string("insufficient trajectory signal") : offset.notes.front();
  return common::FrontendErrorMessage::New(
             kNmeaContext, false, true, "177GC",
             fmt::format("Could not verify the fine time offset between camera \u201c{}\u201d "
                         "and its NMEA file, so only the coarse clock offset of {} h was applied. "
                         "Positions are still assigned, but with wider uncertainty. Reason: {}",
                         result.camera_name, coarse, reason))
      .with_param("camera", result.camera_name)
      .with_param("coarseOffset", coarse)
      .with_param("detail", reason);
}

// Goes camera by camera, first the images from the tagging and then the untimed ones, so the order
// can differ from the chunk's image list. The counter is reset at the start, and its old value
// does not matter.
std::vector<common::GeoreferenceImagePose> nmea_pose_list(
    const std::vector<CameraTagResult>& results, std::size_t& without_pose) {
  without_pose = 0;
  std::vector<common::GeoreferenceImagePose> poses;
  for (const CameraTagResult& result : results) {
    for (const timesync::tag::TaggedImage& image : result.sync.images) {
      common::GeoreferenceImagePose pose;
      pose.filename = image.image_name;
      pose.camera_id = result.camera_id;
      pose.original_timestamp = image.original_timestamp;
      pose.adjusted_timestamp = image.adjusted_timestamp;
      // Without an orientation the pose keeps its default rotation, and the caller learns the
      // number of such images through the counter.
      if (image.quaternion) {
        pose.tagged_quaternion = *image.quaternion;
      } else {
        ++without_pose;
      }
      // Missing coordinates become 0.0. If all three are missing, the position is all zero, which
      // the reference file writer treats as invalid and skips.
      pose.tagged_geo_position = {image.latitude_deg.value_or(0.0),
                                  image.longitude_deg.value_or(0.0),
                                  image.altitude_m.value_or(0.0)};
      pose.tagged_geo_accuracy_meters = {image.sigma_north_m, image.sigma_east_m,
                                         image.sigma_up_m};
      pose.tagging_confidence = image.confidence;
      pose.tagging_failed_reason = image.failure_reason;
      pose.time_offset_applied = image.time_offset_s;
      pose.gps_quality = image.gps_quality;
      pose.gps_interpolated = image.gps_interpolated;
      pose.tagging_based_on_degnerate_trajectory = image.sync_rejected;
      poses.push_back(std::move(pose));
    }
    // These images have neither a position nor a tagging result. They are added for completeness
    // and do not count as images without an orientation.
    for (const std::string& name : result.untimed_images) {
      common::GeoreferenceImagePose pose;
      pose.filename = name;
      pose.camera_id = result.camera_id;
      pose.tagging_failed_reason = "no capture timestamp";
      poses.push_back(std::move(pose));
    }
  }
  return poses;
}

void run_nmea_georeference(const common::AppHandleRef& app, const common::ProjectChunk& chunk,
                           const std::vector<common::NmeaCameraAssignment>& assignments,
                           bool check_control_gcps,
                           std::function<void(std::size_t)> before_tagging) {
  NmeaRun run(app, chunk, assignments, check_control_gcps);
  // Has to be set before the run starts, since the hook is called from inside the loop over the
  // cameras.
  run.tag_hook_ = std::move(before_tagging);
  run.Run();
}

void georeference_chunk_based_on_nmea_command(const common::AppHandleRef& app,
                                              ::platform::webview::Call& call,
                                              command::DecodedArgs& args) {
  // The arguments are moved into locals that live until the function ends, which the run needs
  // because it keeps references to them.
  const common::ProjectChunk chunk = std::move(args.get<common::ProjectChunk>("projectChunk"));
  const std::vector<common::NmeaCameraAssignment> assignments =
      std::move(args.get<std::vector<common::NmeaCameraAssignment>>("nmeaAssignments"));
  // Returns when all steps are done. A missing flag counts as false, so the ground control check
  // has to be asked for.
  run_nmea_georeference(app, chunk, assignments,
                        args.get_optional<bool>("checkControlGcps").value_or(false));
  // The answer is null after success, failure and cancelling alike; the outcome itself has already
  // gone out as events.
  command::answer_null(call, {});
}

void georeference_chunk_based_on_exif_command(const common::AppHandleRef& app,
                                              ::platform::webview::Call& call,
                                              command::DecodedArgs& args) {
  const common::ProjectChunk chunk = std::move(args.get<common::ProjectChunk>("projectChunk"));
  // Blocks until the run is over, so the result or error event is sent before the call is
  // answered.
  run_exif_georeference(app, chunk, args.get_optional<bool>("checkControlGcps").value_or(false));
  command::answer_null(call, {});
}

}  // namespace corvane::geotagging
