#include "src/geotagging/geotag_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "src/common/chunk_paths.h"
#include "src/common/engine_path.h"
#include "src/common/frontend_error_message.h"
#include "src/common/geo_errors.h"
#include "src/common/log.h"
#include "src/common/step_cleanup.h"
#include "src/geotagging/georeference_sparse_reconstruction.h"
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

std::string OsErrorText(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// A failure record: the message with "{}" filled by `detail` when given.
common::FrontendErrorMessage Failure(std::string_view code, std::string_view message,
                                     std::optional<std::string> detail = std::nullopt) {
  if (!detail) return common::FrontendErrorMessage::FromText(kContext, true, false, code, message);
  return common::FrontendErrorMessage::New(kContext, true, false, code,
                                           fmt::format(fmt::runtime(message), *detail))
      .with_param("detail", *detail);
}

constexpr std::string_view kAlignmentFailed =
    "Geo model alignment failed: {}. This may be due to insufficient GPS data or poor alignment.";

// One run; the job guard lives for exactly this object.
class ExifRun {
 public:
  ExifRun(const common::AppHandleRef& app, const common::ProjectChunk& chunk, bool check)
      : app_(app), chunk_(chunk), check_control_gcps_(check) {}

  void Run() {
    process::JobGuard guard =
        process::begin_job(app_, process::JobKind::kGeoreference, chunk_.chunk_id.ToString());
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

    if (!chunk_.reconstruction_info.is_reconstructed) {
      log::Error(kTarget, "Cannot georeference: chunk has not been reconstructed");
      return Fail(Failure("78GC", "Cannot georeference: the segment must be reconstructed first."));
    }
    const auto& images = chunk_.image_extracted_information_list;
    const auto with_gps = static_cast<std::size_t>(
        std::count_if(images.begin(), images.end(), [](const auto& i) { return i.has_geo_prior; }));
    log::Info(kTarget, "Found {}/{} images with EXIF geo priors", with_gps, images.size());
    if (with_gps == 0) {
      log::Error(kTarget, "No images with EXIF GPS data found");
      return Fail(Failure(
          "103GC", "Cannot georeference: no images have GPS coordinates in their EXIF data."));
    }

    log::Info(kTarget, "Building georeferenced pose list from EXIF data");
    std::vector<common::GeoreferenceImagePose> poses = exif_pose_list(chunk_);
    log::Info(kTarget, "Created {} georeferenced poses ({} with GPS data)", poses.size(), with_gps);

    log::Debug(kTarget, "Setting up georeference paths");
    const common::GeoReconPaths paths = common::geo_recon_paths(chunk_.chunk_path);
    auto engine = common::resolve_engine_path(*app_);
    if (!engine) {
      const std::string detail = engine.error().text();
      log::Error(kTarget, "{}", detail);
      return Fail(Failure("268GC", kAlignmentFailed, detail));
    }
    log::Debug(kTarget, "Quendar path: {}", engine->string());

    std::optional<common::GeoReconSetAside> earlier = set_earlier_products_aside(chunk_, "geotagging");

    for (const fs::path* folder :
         {&paths.geo_root, &paths.geo_sparse_dir, &paths.enu_dense_dir, &paths.enu_mesh_dir}) {
      std::error_code code;
      fs::create_directories(*folder, code);
      if (code) {
        const std::string detail = OsErrorText(code);
        log::Error(kTarget, "Failed to create georeference directories: {}", detail);
        return Fail(Failure("217GC", "Failed to create georeference directories: {}", detail));
      }
    }

    log::Debug(kTarget, "Writing geo reference file to {}", paths.alignment_input_file.string());
    if (auto written = write_geo_reference_file(poses, paths.alignment_input_file); !written) {
      const std::string detail = OsErrorText(written.error());
      log::Error(kTarget, "Failed to write geo reference file: {}", detail);
      return Fail(Failure("237GC", "Failed to write the georeference file: {}", detail));
    }

    log::Info(kTarget, "Running geo model aligner");
    GeoModelAlignerInput input{
        .input_model = chunk_.reconstruction_info.sparse_dir_path,
        .database = chunk_.reconstruction_info.db_path,
        .output_model = paths.geo_sparse_dir,
        .reference_file = paths.alignment_input_file,
        .pose_export = paths.alignment_output_file,
        .engine = *engine,
        .device_type = chunk_.image_origin_device_type,
        .gcp_file = std::nullopt,
    };
    auto gsd = run_geo_model_aligner(input, poses, app_);
    if (!gsd) {
      const GeoModelAlignError& error = gsd.error();
      log::Error(kTarget, "Geo model alignment failed: {}", error.text());
      if (error.kind == GeoModelAlignError::Kind::kRunner) {
        return Fail(Failure("268GC", kAlignmentFailed, error.text()));
      }
      return Fail(common::alignment_error_record(error.result, kContext));
    }

    auto origin = velmora::read_enu_origin_file(paths.enu_origin_file);
    if (!origin) {
      log::Error(kTarget, "Failed to read ENU origin: {}", origin.error());
      return Fail(Failure("724GC",
                          "The georeferenced reconstruction is missing its ENU origin, so it "
                          "cannot be placed on the map. Please re-run georeferencing."));
    }
    log::Info(kTarget, "ENU origin: {}", enu_origin_text(*origin));

    log::Info(kTarget, "Exporting sparse ENU geo reconstruction PLY");
    const quendar::EngineContext context{*engine, chunk_.image_origin_path, {},
                                         chunk_.image_origin_device_type};
    if (auto exported = quendar::export_sparse_as_ply(paths.geo_sparse_dir, paths.sparse_enu_ply,
                                                      context);
        !exported) {
      log::Warn(kTarget, "Failed to export the sparse ENU geo reconstruction PLY: {}",
                exported.error().text());
    }

    const std::array<double, 3> enu_origin = {origin->latitude, origin->longitude,
                                              origin->altitude};
    if (auto reconciled = reconcile_poses(paths.geo_sparse_dir, enu_origin, poses); !reconciled) {
      log::Error(kTarget, "Failed to read camera poses: {}", reconciled.error());
      return Fail(Failure("744GC",
                          "Failed to read the georeferenced camera poses. The reconstruction data "
                          "may be corrupted."));
    }

    log::Debug(kTarget, "Building georeference info result");
    common::ProjectChunk result = chunk_;
    common::GeoreferenceInfo info =
        enu_georeference_info(paths, common::GeoInformationOrigin::kReconstructionImageExif);
    info.enu_geo_origin = enu_origin;
    info.georeferenced_image_pose_list = std::move(poses);
    info.ground_control_info = chunk_.georeference_info.ground_control_info;
    info.estimated_gsd_list = std::move(*gsd);
    result.georeference_info = std::move(info);
    if (check_control_gcps_) ground_control::check_control_gcps(app_, result);

    // The new products stand: the earlier ones go.
    if (earlier) {
      if (auto committed = earlier->commit(); !committed) {
        log::Warn(kTarget, "Failed to remove the earlier georeferenced outputs: {}",
                  OsErrorText(committed.error()));
      }
    }
    log::Info(kTarget, "EXIF georeferencing completed successfully");
    auto text = result.to_json();
    if (!text) {
      log::Error(kTarget, "Failed to serialize the chunk for {}: {}", kResultEvent, text.error());
      return true;
    }
    if (auto sent = app_->Emit(kResultEvent, *text); !sent) {
      log::Warn(kTarget, "Failed to emit {}: {}", kResultEvent, sent.error());
    }
    return true;
  }

  common::AppHandleRef app_;
  const common::ProjectChunk& chunk_;
  const bool check_control_gcps_;
};

}  // namespace

std::vector<common::GeoreferenceImagePose> exif_pose_list(const common::ProjectChunk& chunk) {
  const auto& odometry = chunk.reconstruction_info.visual_odometry_image_pose_list;
  std::vector<common::GeoreferenceImagePose> poses;
  poses.reserve(chunk.image_extracted_information_list.size());
  for (const common::ImageExtractedInformation& image : chunk.image_extracted_information_list) {
    common::GeoreferenceImagePose pose;
    pose.filename = image.image_name;
    pose.camera_id = image.camera_id;
    pose.original_timestamp = image.timestamp;
    pose.adjusted_timestamp = image.timestamp;
    const auto seen = std::find_if(odometry.begin(), odometry.end(), [&](const auto& entry) {
      return entry.image_name == image.image_name;
    });
    pose.tagged_quaternion =
        seen == odometry.end() ? std::array<double, 4>{1.0, 0.0, 0.0, 0.0} : seen->quaternion;
    if (image.has_geo_prior) {
      log::Debug(kTarget, "Image '{}': lat={}, lon={}, alt={}, h_acc={}, v_acc={}",
                 image.image_name, image.prior_lat, image.prior_lon, image.prior_alt,
                 image.accuracy_horizontal_meters, image.accuracy_vertical_meters);
      pose.tagged_geo_position = {image.prior_lat, image.prior_lon, image.prior_alt};
      pose.tagged_geo_accuracy_meters = {image.accuracy_horizontal_meters,
                                         image.accuracy_horizontal_meters,
                                         image.accuracy_vertical_meters};
      pose.tagging_confidence = 1.0;
    } else {
      log::Debug(kTarget, "Image '{}': no EXIF GPS data, skipping for geo reference input",
                 image.image_name);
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

void georeference_chunk_based_on_exif_command(const common::AppHandleRef& app,
                                              ::platform::webview::Call& call,
                                              command::DecodedArgs& args) {
  const common::ProjectChunk chunk = std::move(args.get<common::ProjectChunk>("projectChunk"));
  run_exif_georeference(app, chunk, args.get_optional<bool>("checkControlGcps").value_or(false));
  command::answer_null(call, {});
}

}  // namespace corvane::geotagging
