#include "src/ground_control/ground_control_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "src/common/chunk_paths.h"
#include "src/common/engine_path.h"
#include "src/common/geo_errors.h"
#include "src/common/ground_control.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/common/step_cleanup.h"
#include "src/common/unicode_space.h"
#include "src/geotagging/georeference_sparse_reconstruction.h"
#include "src/process/process_registry.h"
#include "src/process/subprocess_runner.h"
#include "src/quendar/engine_context.h"
#include "src/quendar/quendar_export.h"
#include "src/velmora/velmora_view.h"

namespace corvane::ground_control {
namespace {

using common::ErrorContext;
using common::FrontendErrorMessage;
using common::GroundControlInfo;
using common::GroundControlPoint;
using common::ProjectChunk;

constexpr std::string_view kTarget = kGroundControlCommandTarget;

GroundControlInfo& Info(ProjectChunk& chunk) {
  return chunk.georeference_info.ground_control_info;
}

FrontendErrorMessage Refusal(std::string_view code, std::string message) {
  return FrontendErrorMessage::New(ErrorContext::kGroundControl, true, false, code,
                                   std::move(message));
}

FrontendErrorMessage NotFound(std::string_view code, std::string_view id) {
  return Refusal(code, fmt::format("GCP “{}” was not found.", id)).with_param("id", std::string(id));
}

FrontendErrorMessage NoObservation(std::string_view code, std::string_view id,
                                   std::string_view image) {
  return Refusal(code, fmt::format("No observation for GCP “{}” on image “{}”.", id, image))
      .with_param("id", std::string(id))
      .with_param("image", std::string(image));
}

// The first GCP of `id`, or null.
GroundControlPoint* FindGcp(ProjectChunk& chunk, std::string_view id) {
  for (GroundControlPoint& point : Info(chunk).gcp_list) {
    if (point.id == id) return &point;
  }
  return nullptr;
}

std::string_view KindTitle(common::GroundControlPointKind kind) {
  return kind == common::GroundControlPointKind::kControl ? "Control" : "Orientation";
}

// Marks the engine's results of the observations out of date.
void ObservationsChanged(ProjectChunk& chunk, GroundControlPoint& point) {
  point.status = observation_status(point.observation_list.size());
  Info(chunk).triangulation_stale = true;
  Info(chunk).error_estimation_stale = true;
}

// Sets the pixels of the first observation of `image_name` on the first GCP
// of `gcp_id` (refused with `gcp_code` when there is none). A missing
// observation is appended, or refused with `missing_code` when one is given.
ChunkOutcome SetObservation(ProjectChunk chunk, std::string_view gcp_id,
                            std::string_view image_name, double pixel_x, double pixel_y,
                            std::string_view gcp_code, std::optional<std::string_view> missing_code) {
  GroundControlPoint* point = FindGcp(chunk, gcp_id);
  if (point == nullptr) return std::unexpected(NotFound(gcp_code, gcp_id));
  auto& list = point->observation_list;
  auto found = std::ranges::find_if(list, [&](const auto& o) { return o.image_name == image_name; });
  if (found == list.end()) {
    if (missing_code) return std::unexpected(NoObservation(*missing_code, gcp_id, image_name));
    found = list.emplace(list.end());
    found->image_name = std::string(image_name);
  }
  found->pixel_x = pixel_x;
  found->pixel_y = pixel_y;
  ObservationsChanged(chunk, *point);
  return chunk;
}

// The record of a failed conversion of a GCP coordinate.
FrontendErrorMessage ConversionRecord(const common::CrsReprojectError& error) {
  if (error.kind == common::CrsReprojectError::Kind::kGeoid) {
    return error.geoid.into_frontend_error(ErrorContext::kGroundControl);
  }
  return Refusal("732GC",
                 fmt::format("Failed to reproject the GCP coordinate to WGS84: {}", error.message))
      .with_param("detail", error.message);
}

// Sends the outcome of `command` as its result or error event.
void Send(common::AppHandle& app, std::string_view command, std::string_view short_name,
          ChunkOutcome outcome) {
  if (!outcome) {
    common::emit_frontend_error(app, fmt::format("{}_error", command), std::move(outcome.error()));
    return;
  }
  auto payload = outcome->to_json();
  std::expected<void, std::string> sent =
      payload ? app.Emit(fmt::format("{}_result", command), *payload)
              : std::expected<void, std::string>(std::unexpected(payload.error()));
  if (!sent) log::Error(kTarget, "Failed to emit {} result: {}", short_name, sent.error());
}

// Resolves the call with null after `outcome` has been sent.
void Finish(const common::AppHandleRef& app, ::platform::webview::Call& call,
            std::string_view command, std::string_view short_name, ChunkOutcome outcome) {
  Send(*app, command, short_name, std::move(outcome));
  call.reply->Resolve("null");
}

}  // namespace

common::GcpOriginalCrs original_crs_of(const common::ImportSourceCrs& crs) {
  common::GcpOriginalCrs original;
  original.mode = std::string(
      common::EnumNames<common::ImportSourceCrsMode>::kNames[static_cast<std::size_t>(crs.mode)]);
  original.epsg_code = crs.epsg_code;
  original.label = crs.label;
  original.height_reference = crs.height_reference;
  return original;
}

ChunkOutcome add_gcp(const common::AppHandle& app, ProjectChunk chunk, std::string_view gcp_id,
                     std::string_view name, common::GroundControlPointKind kind,
                     const common::GcpCoordinateInput& coordinate) {
  const std::string id(common::TrimUnicodeSpace(gcp_id));
  if (id.empty()) return std::unexpected(Refusal("730GC", "A GCP needs a non-empty ID."));
  log::Info(kTarget, "Adding GCP '{}' ({}) to chunk {}", id, KindTitle(kind),
            chunk.chunk_id.ToString());
  if (FindGcp(chunk, id) != nullptr) {
    log::Error(kTarget, "GCP id '{}' already exists in the list", id);
    return std::unexpected(
        Refusal("731GC", fmt::format("A GCP with ID “{}” already exists.", id)).with_param("id", id));
  }
  const common::SourcePoint entered = {coordinate.x, coordinate.y, coordinate.z};
  auto converted = common::reproject_points(app, std::span(&entered, 1), coordinate.source_crs);
  FrontendErrorMessage failure;
  if (!converted) {
    failure = ConversionRecord(converted.error());
  } else if (converted->empty()) {
    failure = Refusal("231GCE",
                      "Failed to reproject the GCP coordinate to WGS84: the conversion returned "
                      "no point.");
  }
  if (!converted || converted->empty()) {
    log::Error(kTarget, "Failed to reproject coordinate for GCP '{}': {}", id,
               failure.user_friendly_message);
    return std::unexpected(std::move(failure));
  }
  GroundControlInfo& info = Info(chunk);
  GroundControlPoint point;
  point.id = id;
  const std::string_view trimmed_name = common::TrimUnicodeSpace(name);
  point.name = trimmed_name.empty() ? id : std::string(trimmed_name);
  point.kind = kind;
  point.lat = converted->front().latitude;
  point.lon = converted->front().longitude;
  point.alt = converted->front().height;
  point.source_x = coordinate.x;
  point.source_y = coordinate.y;
  point.source_z = coordinate.z;
  point.status = common::GroundControlPointStatus::kUnused;
  point.color_hex = std::string(gcp_palette_color(info.gcp_list.size()));
  info.gcp_list.push_back(std::move(point));
  if (!info.original_crs) info.original_crs = original_crs_of(coordinate.source_crs);
  info.visibility_stale = true;
  return chunk;
}

ChunkOutcome remove_gcp(ProjectChunk chunk, std::string_view gcp_id) {
  log::Info(kTarget, "Removing GCP '{}' from chunk {}", gcp_id, chunk.chunk_id.ToString());
  GroundControlInfo& info = Info(chunk);
  const std::size_t removed =
      std::erase_if(info.gcp_list, [&](const GroundControlPoint& p) { return p.id == gcp_id; });
  if (removed == 0) {
    log::Error(kTarget, "GCP id '{}' was not found in the list", gcp_id);
    return std::unexpected(NotFound("700GC", gcp_id));
  }
  info.triangulation_stale = true;
  info.visibility_stale = true;
  info.error_estimation_stale = true;
  return chunk;
}

ChunkOutcome toggle_gcp_kind(ProjectChunk chunk, std::string_view gcp_id) {
  log::Info(kTarget, "Toggling kind for GCP '{}' in chunk {}", gcp_id, chunk.chunk_id.ToString());
  GroundControlPoint* point = FindGcp(chunk, gcp_id);
  if (point == nullptr) return std::unexpected(NotFound("710GC", gcp_id));
  using Kind = common::GroundControlPointKind;
  point->kind = point->kind == Kind::kControl ? Kind::kOrientation : Kind::kControl;
  return chunk;
}

ChunkOutcome add_gcp_observation(ProjectChunk chunk, std::string_view gcp_id,
                                 std::string_view image_name, double pixel_x, double pixel_y) {
  log::Info(kTarget, "Adding observation to GCP '{}' on image '{}' at ({:.2f}, {:.2f})", gcp_id,
            image_name, pixel_x, pixel_y);
  return SetObservation(std::move(chunk), gcp_id, image_name, pixel_x, pixel_y, "720GC", {});
}

ChunkOutcome update_gcp_observation(ProjectChunk chunk, std::string_view gcp_id,
                                    std::string_view image_name, double pixel_x, double pixel_y) {
  log::Info(kTarget, "Updating observation for GCP '{}' on image '{}' to ({:.2f}, {:.2f})", gcp_id,
            image_name, pixel_x, pixel_y);
  return SetObservation(std::move(chunk), gcp_id, image_name, pixel_x, pixel_y, "740GC", "742GC");
}

ChunkOutcome remove_gcp_observation(ProjectChunk chunk, std::string_view gcp_id,
                                    std::string_view image_name) {
  log::Info(kTarget, "Removing observation for GCP '{}' on image '{}'", gcp_id, image_name);
  GroundControlPoint* point = FindGcp(chunk, gcp_id);
  if (point == nullptr) return std::unexpected(NotFound("760GC", gcp_id));
  const std::size_t removed = std::erase_if(
      point->observation_list, [&](const auto& o) { return o.image_name == image_name; });
  if (removed == 0) return std::unexpected(NoObservation("762GC", gcp_id, image_name));
  ObservationsChanged(chunk, *point);
  return chunk;
}

std::expected<SurveyedPositions, common::CrsReprojectError> reproject_gcp_rows(
    const common::AppHandle& app, std::span<const GcpImportRow> rows,
    const common::ColumnImportConfig& config) {
  std::vector<common::SourcePoint> points;
  std::vector<std::string_view> ids;
  std::unordered_set<std::string_view> seen;
  for (const GcpImportRow& row : rows) {
    if (!row.has_coordinates() || !seen.insert(row.id).second) continue;
    points.push_back({*row.coord_e, *row.coord_n, *row.coord_h});
    ids.push_back(row.id);
  }
  SurveyedPositions positions;
  if (points.empty()) return positions;
  auto converted = common::reproject_points(app, points, config.source_crs);
  if (!converted) return std::unexpected(std::move(converted.error()));
  positions.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size() && i < converted->size(); ++i) {
    positions.emplace(std::string(ids[i]), (*converted)[i]);
  }
  return positions;
}

FrontendErrorMessage gcp_import_error_record(const common::ColumnImportError& error) {
  using Kind = common::ColumnImportError::Kind;
  const std::string prefix = "The GCP file could not be parsed with the configured layout: ";
  switch (error.kind) {
    case Kind::kIo:
      return Refusal("1349GCP", fmt::format("The GCP file could not be read: {}", error.detail))
          .with_param("detail", error.detail);
    case Kind::kTooFewColumns:
      return Refusal("596GC", prefix + fmt::format("expected at least {} columns on line {}, "
                                                   "found {}.",
                                                   error.expected, error.line, error.found))
          .with_param("expected", error.expected)
          .with_param("line", std::to_string(error.line))
          .with_param_value("found", static_cast<double>(error.found));
    case Kind::kNotANumber:
      return Refusal("1373GCP", prefix + fmt::format("the value “{}” in column {} on line {} is "
                                                     "not a number.",
                                                     error.value, error.column, error.line))
          .with_param("value", error.value)
          .with_param("column", error.column)
          .with_param("line", std::to_string(error.line));
  }
  return Refusal("1349GCP", error.text());
}

ChunkOutcome load_gcp_file(const common::AppHandle& app, ProjectChunk chunk,
                           std::string_view gcp_file_path,
                           const common::ColumnImportConfig& config) {
  const common::ImportSourceCrs& crs = config.source_crs;
  log::Info(kTarget, "Loading GCP file for chunk {}: {} (separator={}, cols={}, source_crs={}/{})",
            chunk.chunk_id.ToString(), gcp_file_path, config.separator.kind.index(),
            config.column_roles.size(),
            common::EnumNames<common::ImportSourceCrsMode>::kNames[static_cast<std::size_t>(crs.mode)],
            crs.epsg_code ? std::to_string(*crs.epsg_code) : "none");
  struct stat metadata;
  if (::stat(std::string(gcp_file_path).c_str(), &metadata) != 0) {
    log::Error(kTarget, "GCP file does not exist: {}", gcp_file_path);
    return std::unexpected(Refusal("583GC", "The selected GCP file could not be found."));
  }
  auto rows = parse_gcp_lines(gcp_file_path, config);
  if (!rows) {
    log::Error(kTarget, "Failed to parse GCP file with configured layout: {}", rows.error().text());
    return std::unexpected(gcp_import_error_record(rows.error()));
  }
  log::Info(kTarget, "Parsed {} raw row(s) from file", rows->size());
  auto positions = reproject_gcp_rows(app, *rows, config);
  if (!positions) {
    const common::CrsReprojectError& failure = positions.error();
    if (failure.kind == common::CrsReprojectError::Kind::kGeoid) {
      log::Error(kTarget, "Lifting the GCP heights onto the ellipsoid failed: {}",
                 failure.geoid.text());
      return std::unexpected(failure.geoid.into_frontend_error(ErrorContext::kGroundControl));
    }
    log::Error(kTarget, "Coordinate reprojection failed: {}", failure.message);
    return std::unexpected(
        Refusal("612GC", fmt::format("Failed to reproject GCP coordinates to WGS84: {}",
                                     failure.message))
            .with_param("detail", failure.message));
  }
  std::vector<GroundControlPoint> points = aggregate_gcp_rows(*rows, *positions);
  log::Info(kTarget, "Aggregated {} GCP(s) from raw rows", points.size());
  GroundControlInfo& info = Info(chunk);
  info.gcp_list = std::move(points);
  info.last_triangulation_report_list.clear();
  info.last_error_report_list.clear();
  info.visibility_list.clear();
  info.last_triangulation_report_file_path.clear();
  info.last_error_report_file_path.clear();
  info.last_visibility_report_file_path.clear();
  info.triangulation_stale = false;
  info.visibility_stale = false;
  info.error_estimation_stale = false;
  info.original_crs = original_crs_of(crs);
  return chunk;
}

void add_gcp_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                     command::DecodedArgs& args) {
  Finish(app, call, "add_gcp_command", "add_gcp",
         add_gcp(*app, std::move(args.get<ProjectChunk>("projectChunk")),
                 args.get<std::string>("gcpId"), args.get<std::string>("name"),
                 args.get<common::GroundControlPointKind>("kind"),
                 args.get<common::GcpCoordinateInput>("coordinate")));
}

void remove_gcp_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                        command::DecodedArgs& args) {
  Finish(app, call, "remove_gcp_command", "remove_gcp",
         remove_gcp(std::move(args.get<ProjectChunk>("projectChunk")),
                    args.get<std::string>("gcpId")));
}

void set_gcp_kind_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                          command::DecodedArgs& args) {
  Finish(app, call, "set_gcp_kind_command", "set_gcp_kind",
         toggle_gcp_kind(std::move(args.get<ProjectChunk>("projectChunk")),
                         args.get<std::string>("gcpId")));
}

void add_gcp_observation_command(const common::AppHandleRef& app,
                                 ::platform::webview::Call& call, command::DecodedArgs& args) {
  Finish(app, call, "add_gcp_observation_command", "add_gcp_observation",
         add_gcp_observation(std::move(args.get<ProjectChunk>("projectChunk")),
                             args.get<std::string>("gcpId"), args.get<std::string>("imageName"),
                             args.get<double>("pixelX"), args.get<double>("pixelY")));
}

void update_gcp_observation_command(const common::AppHandleRef& app,
                                    ::platform::webview::Call& call, command::DecodedArgs& args) {
  Finish(app, call, "update_gcp_observation_command", "update_gcp_observation",
         update_gcp_observation(std::move(args.get<ProjectChunk>("projectChunk")),
                                args.get<std::string>("gcpId"),
                                args.get<std::string>("imageName"), args.get<double>("pixelX"),
                                args.get<double>("pixelY")));
}

void remove_gcp_observation_command(const common::AppHandleRef& app,
                                    ::platform::webview::Call& call, command::DecodedArgs& args) {
  Finish(app, call, "remove_gcp_observation_command", "remove_gcp_observation",
         remove_gcp_observation(std::move(args.get<ProjectChunk>("projectChunk")),
                                args.get<std::string>("gcpId"),
                                args.get<std::string>("imageName")));
}

void load_gcp_file_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                           command::DecodedArgs& args) {
  Finish(app, call, "load_gcp_file_command", "load_gcp_file",
         load_gcp_file(*app, std::move(args.get<ProjectChunk>("projectChunk")),
                       args.get<std::string>("gcpFilePath"),
                       args.get<common::ColumnImportConfig>("importConfig")));
}

// ---------------------------------------------------------------------------
// Engine runs.

namespace {

namespace fs = std::filesystem;
using common::GroundControlPointKind;

std::string OsErrorText(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// Logs `line` at error level and answers the refusal.
FrontendErrorMessage Logged(std::string_view code, std::string message, const std::string& line) {
  log::Error(kTarget, "{}", line);
  return Refusal(code, std::move(message));
}

// A failed engine run: the engine's own reason, when it gave one, and the
// runner's text.
struct EngineFailure {
  std::optional<std::string> detail;
  std::string text;
};

// Runs the engine with `args` (the subcommand first) in the current job.
std::expected<void, EngineFailure> RunGcpEngine(const common::AppHandleRef& app,
                                                const fs::path& engine,
                                                std::vector<std::string> args) {
  const std::string subcommand = args.front();
  std::string line = engine.string();
  for (const std::string& arg : args) line += " " + arg;
  log::Debug(kTarget, "{} command: {}", subcommand, line);
  const process::SubprocessRunner runner = process::ground_control_runner(app, subcommand);
  auto ran = runner.run(quendar::engine_command(engine, std::move(args)),
                        process::not_recognised_handler());
  if (ran) return {};
  return std::unexpected(EngineFailure{subprocess_failure_detail(ran.error()), ran.error().text()});
}

// The record of a failed engine run: `code` with the detail filled into
// `message`, or `silent_code` when the engine said nothing.
FrontendErrorMessage EngineFailureRecord(std::string_view subcommand, const EngineFailure& failure,
                                         std::string_view code, std::string_view message,
                                         std::string_view silent_code,
                                         std::string_view silent_message) {
  log::Error(kTarget, "{} subprocess failed: {}", subcommand, failure.text);
  if (!failure.detail) return Refusal(silent_code, std::string(silent_message));
  return Refusal(code, fmt::format(fmt::runtime(message), *failure.detail))
      .with_param("detail", *failure.detail);
}

void EmitStarted(common::AppHandle& app, std::string_view event) {
  if (auto sent = app.Emit(event, "null"); !sent) {
    log::Error(kTarget, "Failed to emit started event: {}", sent.error());
  }
}

// Runs `steps` in a ground-control job for the chunk and sends its outcome.
template <typename Steps>
void RunInJob(const common::AppHandleRef& app, ::platform::webview::Call& call,
              const ProjectChunk& chunk, std::string_view command, std::string_view short_name,
              Steps steps) {
  {
    process::JobGuard guard =
        process::begin_job(app, process::JobKind::kGroundControl, chunk.chunk_id.ToString());
    ChunkOutcome outcome = steps();
    if (outcome) guard.mark_finished();
    Send(*app, command, short_name, std::move(outcome));
  }
  call.reply->Resolve("null");
}

struct GeoregistrationArgs {
  double angle = 2.0;
  bool skip_alignment = false;
  bool use_image_gps = false;
};

ChunkOutcome Georegister(const common::AppHandleRef& app, const ProjectChunk& chunk,
                         const GeoregistrationArgs& options) {
  log::Info(kTarget, "Starting gcp_georegistration");
  log::Debug(kTarget, "Chunk: {} ({})", chunk.chunk_name, chunk.chunk_id.ToString());
  log::Debug(kTarget,
             "min_triangulation_angle_deg: {}, skip_alignment: {}, use_image_gps_support: {}",
             options.angle, options.skip_alignment, options.use_image_gps);
  const GroundControlInfo& received = chunk.georeference_info.ground_control_info;
  if (received.gcp_list.empty()) {
    return std::unexpected(Logged("254GC", "No GCPs are loaded. Import a GCP file first.",
                                  "No GCPs loaded; cannot run georegistration"));
  }
  const std::size_t usable =
      count_usable_gcps_of_kind(received.gcp_list, GroundControlPointKind::kOrientation);
  if (usable < 3) {
    return std::unexpected(
        Logged("255GC",
               fmt::format("Georeferencing needs at least {} Orientation GCPs with surveyed "
                           "coordinates and {} or more observations each; {} qualify. Control "
                           "points are held out of the solve so they can measure its accuracy — "
                           "mark more GCPs as Orientation or add observations.",
                           3, 3, usable),
               fmt::format("Only {} usable Orientation GCPs; need {}", usable, 3))
            .with_param_value("required", 3.0)
            .with_param_value("minObservations", 3.0)
            .with_param_value("found", static_cast<double>(usable)));
  }
  auto gcp_file = write_gcp_files(chunk, "gcp_normalized.txt", GcpSelection::kOrientation, 0.0);
  if (!gcp_file) {
    return std::unexpected(Logged("256GC",
                                  "Failed to write the GCP input file for the reconstruction tool.",
                                  "Failed to write transient GCP file: " + gcp_file.error()));
  }
  const std::string& sparse = chunk.reconstruction_info.sparse_dir_path;
  std::error_code code;
  if (!fs::is_directory(sparse, code)) {
    return std::unexpected(Logged(
        "266GC", "Cannot run GCP georegistration: a sparse reconstruction is required first.",
        "Sparse reconstruction not found at " + sparse));
  }
  if (options.use_image_gps && received.original_crs && received.original_crs->mode == "LOCAL") {
    return std::unexpected(Logged(
        "267GC",
        "Image GPS cannot support a local-CRS GCP solve: the GCPs' coordinates are a synthetic "
        "local anchor, not a position on Earth, so the two sets of measurements describe "
        "different frames. Georeference without GPS support, or re-import the GCPs in a "
        "geographic or projected CRS.",
        "Image GPS support requested for a local-CRS GCP frame"));
  }
  std::optional<common::GeoReconSetAside> earlier =
      geotagging::set_earlier_products_aside(chunk, "GCP georegistration");
  const common::GeoReconPaths paths = common::geo_recon_paths(chunk.chunk_path);
  for (const fs::path* folder :
       {&paths.geo_root, &paths.geo_sparse_dir, &paths.enu_dense_dir, &paths.enu_mesh_dir}) {
    fs::create_directories(*folder, code);
    if (code) {
      return std::unexpected(Logged(
          "279GC", "Failed to create the output directories for the georeferenced reconstruction.",
          "Failed to create georeference directories: " + OsErrorText(code)));
    }
  }
  auto engine = common::resolve_engine_path(*app);
  if (!engine) {
    return std::unexpected(Logged("317GC",
                                  "Failed to locate the reconstruction tool. The application may "
                                  "be corrupted or incompletely installed.",
                                  engine.error().text()));
  }
  emit_step_update(*app, "gcp_georegistration_step_update", chunk);
  EmitStarted(*app, "gcp_georegistration_started");

  std::vector<common::CameraIntrinsics> refined_cameras;
  if (!options.use_image_gps) {
    auto ran =
        RunGcpEngine(app, *engine,
                     {"gcp_georegistration", "--input_path", sparse, "--output_path",
                      paths.geo_sparse_dir.string(), "--gps_export_path",
                      paths.alignment_output_file.string(), "--gcp_path", gcp_file->string(),
                      "--min_triangulation_angle_deg", common::FormatPlainDecimal(options.angle),
                      "--skip_alignment", options.skip_alignment ? "true" : "false"});
    if (!ran) {
      constexpr std::string_view kHint =
          "Ensure at least 3 GCPs have ≥3 observations and a valid triangulation angle.";
      return std::unexpected(EngineFailureRecord(
          "gcp_georegistration", ran.error(), "361GC",
          fmt::format("GCP georegistration failed: {{}}. {}", kHint), "971GCP",
          fmt::format("GCP georegistration failed: the reconstruction tool exited without "
                      "reporting a reason. {}",
                      kHint)));
    }
  } else {
    auto solved = solve_with_image_gps(app, chunk, *engine, *gcp_file);
    if (!solved) {
      log::Error(kTarget, "Combined GCP + image GPS solve failed: {}", solved.error().text());
      return std::unexpected(georegistration_error_record(solved.error()));
    }
    refined_cameras = std::move(*solved);
  }
  log::Info(kTarget, "GCP georeferencing completed; ENU output at {}",
            paths.geo_sparse_dir.string());

  const quendar::EngineContext context{
      *engine, chunk.image_origin_path, {}, chunk.image_origin_device_type};
  if (auto exported =
          quendar::export_sparse_as_ply(paths.geo_sparse_dir, paths.sparse_enu_ply, context);
      !exported) {
    log::Warn(kTarget, "Failed to export the sparse ENU GCP reconstruction PLY: {}",
              exported.error().text());
  }
  auto origin = velmora::read_enu_origin_file(paths.enu_origin_file);
  if (!origin) {
    return std::unexpected(Logged("383GC",
                                  "The georeferenced reconstruction is missing its ENU origin, so "
                                  "it cannot be placed on the map. Please re-run the GCP "
                                  "georegistration.",
                                  "Failed to read ENU origin: " + origin.error()));
  }
  log::Info(kTarget, "ENU origin: {}", geotagging::enu_origin_text(*origin));
  const std::array<double, 3> enu_origin = {origin->latitude, origin->longitude, origin->altitude};
  auto poses = geotagging::build_poses_from_enu_model(paths.geo_sparse_dir, enu_origin,
                                                      chunk.image_extracted_information_list);
  if (!poses) {
    return std::unexpected(Logged(
        "370GC",
        "Failed to read the georeferenced camera poses. The reconstruction data may be corrupted.",
        "Failed to read camera poses: " + poses.error()));
  }
  GroundControlInfo control = received;
  for (GroundControlPoint& point : control.gcp_list) {
    const std::size_t seen = point.observation_list.size();
    point.status = seen >= 3 ? common::GroundControlPointStatus::kUsed : observation_status(seen);
  }
  auto gsd = geotagging::read_model_for_georeference(paths.geo_sparse_dir);
  if (!gsd) {
    log::Warn(kTarget, "Could not estimate GSD for the GCP-georeferenced model: {}", gsd.error());
  }

  ProjectChunk result = chunk;
  common::GeoreferenceInfo info = geotagging::enu_georeference_info(
      paths, options.use_image_gps ? common::GeoInformationOrigin::kGcpAndExif
                                   : common::GeoInformationOrigin::kGcpFile);
  info.enu_geo_origin = enu_origin;
  info.georeferenced_image_pose_list = std::move(*poses);
  info.ground_control_info = std::move(control);
  if (gsd) info.estimated_gsd_list = std::move(*gsd);
  info.georeferenced_camera_intrinsic_list = std::move(refined_cameras);
  result.georeference_info = std::move(info);

  GroundControlInfo& updated = Info(result);
  auto measured = run_error_estimation(app, result, options.angle, true);
  if (measured) {
    common::mark_orientation_rows_in_sample(measured->rows);
    updated.last_error_report_list = std::move(measured->rows);
    updated.last_error_report_file_path = measured->report.string();
    updated.last_solve_rmse_meters = check_point_rmse(updated.last_error_report_list);
    updated.error_estimation_stale = false;
  } else {
    // The stored report belongs to the earlier georeference: it stays, and
    // is marked out of date rather than shown as this one's.
    log::Warn(kTarget, "Post-georef error estimation failed: {}", measured.error().text());
    updated.error_estimation_stale = true;
  }

  if (earlier) {
    if (auto committed = earlier->commit(); !committed) {
      log::Warn(kTarget, "Failed to remove the earlier georeferenced outputs: {}",
                OsErrorText(committed.error()));
    }
  }
  return result;
}

ChunkOutcome EstimateErrors(const common::AppHandleRef& app, const ProjectChunk& chunk) {
  log::Info(kTarget, "Starting gcp_error_estimation");
  log::Debug(kTarget, "Chunk: {} ({})", chunk.chunk_name, chunk.chunk_id.ToString());
  if (chunk.georeference_info.ground_control_info.gcp_list.empty()) {
    return std::unexpected(Logged("414GC", "No GCPs are loaded. Import a GCP file first.",
                                  "No GCPs loaded; cannot run error estimation"));
  }
  emit_step_update(*app, "gcp_error_estimation_step_update", chunk);
  EmitStarted(*app, "gcp_error_estimation_started");
  const bool georeferenced = is_already_georeferenced(chunk);
  auto measured = run_error_estimation(app, chunk, 2.0, georeferenced);
  if (!measured) {
    log::Error(kTarget, "gcp_error_estimation failed: {}", measured.error().text());
    return std::unexpected(gcp_error_estimation_error_record(measured.error()));
  }
  const auto origin = chunk.georeference_info.geo_information_origin;
  if (georeferenced && (origin == common::GeoInformationOrigin::kGcpFile ||
                        origin == common::GeoInformationOrigin::kGcpAndExif)) {
    common::mark_orientation_rows_in_sample(measured->rows);
  }
  ProjectChunk result = chunk;
  GroundControlInfo& info = Info(result);
  info.last_error_report_list = std::move(measured->rows);
  info.last_error_report_file_path = measured->report.string();
  info.last_solve_rmse_meters = check_point_rmse(info.last_error_report_list);
  info.error_estimation_stale = false;
  return result;
}

bool GeoreferencedFromGcps(const ProjectChunk& chunk) {
  const auto& info = chunk.georeference_info;
  return info.is_georeferenced &&
         (info.geo_information_origin == common::GeoInformationOrigin::kGcpFile ||
          info.geo_information_origin == common::GeoInformationOrigin::kGcpAndExif);
}

ChunkOutcome TriangulationReport(const common::AppHandleRef& app, const ProjectChunk& chunk) {
  log::Info(kTarget, "Starting gcp_triangulation_report");
  log::Debug(kTarget, "Chunk: {} ({})", chunk.chunk_name, chunk.chunk_id.ToString());
  if (chunk.georeference_info.ground_control_info.gcp_list.empty()) {
    return std::unexpected(Logged("106GC", "No GCPs are loaded. Import a GCP file first.",
                                  "No GCPs loaded; cannot run triangulation report"));
  }
  auto gcp_file = write_gcp_files(chunk, "gcp_normalized.txt", GcpSelection::kAll, 0.0);
  if (!gcp_file) {
    return std::unexpected(Logged("108GC",
                                  "Failed to write the GCP input file for the reconstruction tool.",
                                  "Failed to write transient GCP file: " + gcp_file.error()));
  }
  const fs::path model = report_model_path(chunk);
  std::error_code code;
  if (!fs::is_directory(model, code)) {
    return std::unexpected(Logged(
        "116GC",
        "Cannot run the GCP triangulation report: a sparse reconstruction is required first.",
        "Sparse reconstruction not found at " + model.string()));
  }
  const fs::path folder = ground_control_folder(chunk);
  fs::create_directories(folder, code);
  if (code) {
    return std::unexpected(Logged(
        "126GC",
        "Failed to create the output directory for the GCP report. Please check disk permissions.",
        "Failed to create ground_control output dir: " + OsErrorText(code)));
  }
  const fs::path report = folder / "triangulation_report.txt";
  auto engine = common::resolve_engine_path(*app);
  if (!engine) {
    return std::unexpected(Logged("139GC",
                                  "Failed to locate the reconstruction tool. The application may "
                                  "be corrupted or incompletely installed.",
                                  engine.error().text()));
  }
  emit_step_update(*app, "gcp_triangulation_report_step_update", chunk);
  EmitStarted(*app, "gcp_triangulation_report_started");
  auto ran = RunGcpEngine(
      app, *engine,
      {"gcp_triangulation_report", "--input_path", model.string(), "--gcp_path", gcp_file->string(),
       "--output_path", report.string(), "--min_triangulation_angle_deg", "2.0"});
  if (!ran) {
    return std::unexpected(EngineFailureRecord(
        "gcp_triangulation_report", ran.error(), "180GC", "GCP triangulation report failed: {}",
        "657GCP",
        "GCP triangulation report failed: the reconstruction tool exited without reporting a "
        "reason."));
  }
  auto rows = parse_triangulation_rows(report);
  if (!rows) {
    return std::unexpected(Logged(
        "194GC",
        "The triangulation report was produced but could not be parsed. The file may be corrupt.",
        "Failed to parse triangulation report: " + rows.error().text()));
  }
  const double rmse = triangulation_rmse_px(*rows);
  log::Info(kTarget, "Triangulation report parsed: {} rows, RMSE = {:.3f} px", rows->size(), rmse);
  ProjectChunk result = chunk;
  GroundControlInfo& info = Info(result);
  update_gcp_statuses(info.gcp_list, *rows, GeoreferencedFromGcps(chunk));
  info.last_triangulation_report_list = std::move(*rows);
  info.last_triangulation_report_file_path = report.string();
  info.last_solve_rmse_pixels = rmse;
  info.triangulation_stale = false;
  return result;
}

ChunkOutcome VisibilityFilter(const common::AppHandleRef& app, const ProjectChunk& chunk) {
  log::Info(kTarget, "Starting gcp_visibility_filter for chunk {}", chunk.chunk_id.ToString());
  const auto& gcps = chunk.georeference_info.ground_control_info.gcp_list;
  if (gcps.empty()) {
    return std::unexpected(
        Refusal("800GC", "Import a GCP file before running the visibility filter."));
  }
  std::vector<const GroundControlPoint*> targets;
  for (const GroundControlPoint& point : gcps) {
    if (point.lat && point.lon && point.alt) targets.push_back(&point);
  }
  if (targets.empty()) {
    return std::unexpected(
        Refusal("802GC",
                "The visibility filter needs GCPs with surveyed world coordinates (lat/lon/alt)."));
  }
  const std::string& model = chunk.reconstruction_info.sparse_dir_path;
  std::error_code code;
  if (!fs::is_directory(model, code)) {
    return std::unexpected(Refusal(
        "804GC", "Cannot run the visibility filter: a sparse reconstruction is required first."));
  }
  const fs::path folder = ground_control_folder(chunk);
  fs::create_directories(folder, code);
  if (code) {
    return std::unexpected(
        Logged("806GC", "Failed to create the output directory for the visibility report.",
               "Failed to create ground_control output dir: " + OsErrorText(code)));
  }
  const fs::path reference = folder / "ref_images_for_visibility.txt";
  const fs::path report = folder / "gcp_visibility.txt";
  const fs::path target_list = folder / "basic_gcp_normalized.txt";
  if (auto written = write_target_list(target_list, targets); !written) {
    return std::unexpected(
        Logged("805GC", "Failed to write the target GCP file for the reconstruction tool.",
               "Failed to write target GCP file: " + written.error()));
  }
  auto images = write_visibility_reference(reference, chunk);
  if (!images) {
    return std::unexpected(
        Logged("808GC",
               fmt::format("Failed to write the reference image file for the reconstruction "
                           "tool: {}",
                           images.error()),
               "Failed to write ref_images file: " + images.error())
            .with_param("detail", images.error()));
  }
  std::vector<std::string> mode_args;
  if (*images >= 3) {
    mode_args = {"--ref_images_path", reference.string()};
  } else {
    const std::size_t usable = common::count_usable_gcps(gcps);
    if (usable < 3) {
      return std::unexpected(Logged(
          "807GC",
          "The visibility filter needs a georeference: either ≥3 images with EXIF GPS, or ≥3 GCPs "
          "with ≥3 observations each.",
          fmt::format("Visibility filter: {} EXIF-GPS image(s) and {} GCP(s) usable for "
                      "georeference — need one source",
                      *images, usable)));
    }
    log::Info(kTarget,
              "Only {} EXIF-GPS image(s) available — georeferencing via {} assigned GCP(s)",
              *images, usable);
    auto assigned = write_gcp_files(chunk, "gcp_normalized.txt", GcpSelection::kAll, 0.0);
    if (!assigned) {
      return std::unexpected(
          Logged("809GC", "Failed to write the assigned GCP file for the reconstruction tool.",
                 "Failed to write assigned GCP file: " + assigned.error()));
    }
    mode_args = {"--ref_gcp_path", assigned->string()};
  }
  auto engine = common::resolve_engine_path(*app);
  if (!engine) {
    return std::unexpected(
        Logged("812GC", "Failed to locate the reconstruction tool.", engine.error().text()));
  }
  EmitStarted(*app, "gcp_visibility_filter_started");
  emit_step_update(*app, "gcp_visibility_filter_step_update", chunk);
  std::vector<std::string> args = {
      "gcp_visibility_filter", "--input_path",  model,          "--gcp_path",
      target_list.string(),    "--output_path", report.string()};
  args.insert(args.end(), mode_args.begin(), mode_args.end());
  auto ran = RunGcpEngine(app, *engine, std::move(args));
  if (!ran) {
    return std::unexpected(EngineFailureRecord(
        "gcp_visibility_filter", ran.error(), "820GC", "GCP visibility filter failed: {}",
        "2317GCP",
        "GCP visibility filter failed: the reconstruction tool exited without reporting a "
        "reason."));
  }
  auto sections = parse_visibility_rows(report);
  if (!sections) {
    return std::unexpected(Logged("830GC",
                                  "The visibility report was produced but could not be parsed.",
                                  "Failed to parse visibility report: " + sections.error().text()));
  }
  std::size_t picks = 0;
  for (const common::GcpVisibility& section : *sections) picks += section.ranked_images.size();
  log::Info(kTarget, "Visibility report parsed: {} GCPs, {} total image picks", sections->size(),
            picks);
  ProjectChunk result = chunk;
  GroundControlInfo& info = Info(result);
  info.visibility_list = std::move(*sections);
  info.last_visibility_report_file_path = report.string();
  info.visibility_stale = false;
  return result;
}

}  // namespace

fs::path report_model_path(const ProjectChunk& chunk) {
  if (is_already_georeferenced(chunk)) return chunk.georeference_info.sparse_enu_dir_path;
  return chunk.reconstruction_info.sparse_dir_path;
}

std::expected<void, std::string> write_target_list(
    const fs::path& path, std::span<const GroundControlPoint* const> targets) {
  summarize_gcps("gcp target list", targets);
  std::string text =
      "# Transient GCP file regenerated from gcp_list. Do not edit.\n"
      "# Columns: id lat lon alt std_e std_n std_u\n";
  for (const GroundControlPoint* point : targets) {
    if (auto problem = engine_field_problem("GCP id", point->id)) {
      return std::unexpected(*problem);
    }
    text += point->id;
    for (const std::optional<double>& value :
         {point->lat, point->lon, point->alt, point->std_east, point->std_north, point->std_up}) {
      text += ' ';
      common::AppendPlainDecimal(text, value.value_or(0.0));
    }
    text += '\n';
  }
  return write_engine_input(path, text);
}

std::expected<std::size_t, std::string> write_visibility_reference(const fs::path& path,
                                                                   const ProjectChunk& chunk) {
  std::string text =
      "# Geo-reference file for gcp_visibility_filter\n"
      "# Format: IMAGE_NAME X Y Z DY DX DZ\n"
      "# Coordinates in WGS84 (lat, lon, alt) with std (ENU) in meters\n"
      "#\n";
  std::size_t written = 0;
  for (const common::ImageExtractedInformation& image : chunk.image_extracted_information_list) {
    if (!image.has_geo_prior ||
        (image.prior_lat == 0.0 && image.prior_lon == 0.0 && image.prior_alt == 0.0)) {
      continue;
    }
    // The engine splits the line at white space: such a name would be read
    // as another image at a wrong place.
    if (!geotagging::usable_reference_name(image.image_name)) {
      log::Debug(kTarget, "Skipping image '{}' - {}", image.image_name,
                 "image name contains white space or a control character");
      continue;
    }
    const double horizontal = image.has_geo_prior_accuracy ? image.accuracy_horizontal_meters : 1.0;
    const double vertical = image.has_geo_prior_accuracy ? image.accuracy_vertical_meters : 1.0;
    text += fmt::format("{} {:.9f} {:.9f} {:.9f} {:.5f} {:.5f} {:.5f}\n", image.image_name,
                        image.prior_lat, image.prior_lon, image.prior_alt, horizontal, horizontal,
                        vertical);
    ++written;
  }
  if (auto done = write_engine_input(path, text); !done) return std::unexpected(done.error());
  return written;
}

std::string CombinedSolveError::text() const {
  switch (kind) {
    case Kind::kReferenceFile:
      return fmt::format(
          "Failed to write the image GPS reference file for georeferencing on GCPs with image GPS "
          "support: {}",
          detail);
    case Kind::kTooFewPriors:
      return fmt::format(
          "Georeferencing on GCPs with image GPS support needs at least {} images with a usable "
          "GPS prior; found {}.",
          required, found);
    case Kind::kRunFailed:
      return fmt::format("Georeferencing on GCPs with image GPS support failed: {}", detail);
    case Kind::kRunFailedSilently:
      return "Georeferencing on GCPs with image GPS support failed: the reconstruction tool "
             "exited without reporting a reason.";
    case Kind::kAligner:
      return record ? record->user_friendly_message : detail;
  }
  return {};
}

namespace {

std::unexpected<CombinedSolveError> SolveFailure(CombinedSolveError::Kind kind,
                                                 std::string detail = {}) {
  CombinedSolveError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<std::vector<common::CameraIntrinsics>, CombinedSolveError> solve_with_image_gps(
    const common::AppHandleRef& app, const ProjectChunk& chunk, const fs::path& engine,
    const fs::path& gcp_file) {
  using Kind = CombinedSolveError::Kind;
  const common::GeoReconPaths paths = common::geo_recon_paths(chunk.chunk_path);
  auto priors = geotagging::write_image_gps_priors(chunk.image_extracted_information_list,
                                                   paths.alignment_input_file);
  if (!priors) return SolveFailure(Kind::kReferenceFile, OsErrorText(priors.error()));
  if (*priors < 5) {
    auto error = SolveFailure(Kind::kTooFewPriors);
    error.error().required = 5;
    error.error().found = *priors;
    return error;
  }
  const geotagging::GeoModelAlignerInput input{
      .input_model = chunk.reconstruction_info.sparse_dir_path,
      .database = chunk.reconstruction_info.db_path,
      .output_model = paths.geo_sparse_dir,
      .reference_file = paths.alignment_input_file,
      .pose_export = paths.alignment_output_file,
      .engine = engine,
      .device_type = chunk.image_origin_device_type,
      .gcp_file = gcp_file,
  };
  std::vector<common::GeoreferenceImagePose> no_poses;
  auto aligned = geotagging::run_geo_model_aligner(input, no_poses, app);
  if (!aligned) {
    const geotagging::GeoModelAlignError& failure = aligned.error();
    if (failure.kind != geotagging::GeoModelAlignError::Kind::kRunner) {
      auto error = SolveFailure(Kind::kAligner, failure.text());
      error.error().record =
          common::alignment_error_record(failure.result, ErrorContext::kGroundControl);
      return error;
    }
    std::optional<std::string> detail =
        failure.runner ? subprocess_failure_detail(*failure.runner) : failure.message;
    if (!detail) return SolveFailure(Kind::kRunFailedSilently);
    return SolveFailure(Kind::kRunFailed, *detail);
  }
  auto refined = quendar::read_camera_poses(paths.geo_sparse_dir);
  if (!refined) {
    log::Warn(kTarget,
              "Could not read the refined camera intrinsics; the reconstruction's apply: {}",
              refined.error());
    return std::vector<common::CameraIntrinsics>{};
  }
  const auto& earlier = chunk.reconstruction_info.reconstruction_optimized_camera_intrinsic_list;
  log::Info(kTarget, "Refined {} camera(s) with image GPS support ({} before)",
            refined->cameras.size(), earlier.size());
  return std::move(refined->cameras);
}

FrontendErrorMessage georegistration_error_record(const CombinedSolveError& error) {
  using Kind = CombinedSolveError::Kind;
  switch (error.kind) {
    case Kind::kReferenceFile:
      return Refusal("166GCE", error.text()).with_param("detail", error.detail);
    case Kind::kTooFewPriors:
      return Refusal("175GCE", error.text())
          .with_param_value("required", static_cast<double>(error.required))
          .with_param_value("found", static_cast<double>(error.found));
    case Kind::kRunFailed:
      return Refusal("362GC", error.text()).with_param("detail", error.detail);
    case Kind::kRunFailedSilently:
      return Refusal("194GCE", error.text());
    case Kind::kAligner:
      break;
  }
  return error.record ? *error.record : Refusal("362GC", error.text());
}

void gcp_georegistration_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args) {
  const ProjectChunk chunk = std::move(args.get<ProjectChunk>("projectChunk"));
  GeoregistrationArgs options;
  options.angle = args.get_optional<double>("minTriangulationAngleDeg").value_or(2.0);
  options.skip_alignment = args.get<bool>("skipAlignment");
  options.use_image_gps = args.get<bool>("useImageGpsSupport");
  RunInJob(app, call, chunk, "gcp_georegistration_command", "georegistration",
           [&] { return Georegister(app, chunk, options); });
}

void gcp_error_estimation_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                  command::DecodedArgs& args) {
  const ProjectChunk chunk = std::move(args.get<ProjectChunk>("projectChunk"));
  RunInJob(app, call, chunk, "gcp_error_estimation_command", "error estimation",
           [&] { return EstimateErrors(app, chunk); });
}

void gcp_triangulation_report_command(const common::AppHandleRef& app,
                                      ::platform::webview::Call& call, command::DecodedArgs& args) {
  const ProjectChunk chunk = std::move(args.get<ProjectChunk>("projectChunk"));
  RunInJob(app, call, chunk, "gcp_triangulation_report_command", "triangulation",
           [&] { return TriangulationReport(app, chunk); });
}

void gcp_visibility_filter_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                   command::DecodedArgs& args) {
  const ProjectChunk chunk = std::move(args.get<ProjectChunk>("projectChunk"));
  RunInJob(app, call, chunk, "gcp_visibility_filter_command", "visibility",
           [&] { return VisibilityFilter(app, chunk); });
}

}  // namespace corvane::ground_control
