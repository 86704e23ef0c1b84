#include "src/ground_control/ground_control_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "src/common/log.h"
#include "src/common/unicode_space.h"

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

}  // namespace corvane::ground_control
