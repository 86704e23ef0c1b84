/*
 * Exports one project chunk into a new folder and reports the outcome through events.
 * `ExportRun::steps` first settles what could refuse the request (geoid, destination, tools,
 * coordinate system, splat encoder), then writes point clouds, splats, rasters, contour lines and
 * meshes, and last builds the optional report. The free functions do the file work and return
 * their errors as values; the run turns the first fatal one into a single error event and stops,
 * leaving files already written in place. Missing sources are mostly skipped with a warning, but
 * their progress steps are still counted.
 */
#include "src/export/export_command_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include "src/common/engine_path.h"
#include "src/common/file_name.h"
#include "src/common/geo_transformer/geo_transformer.h"
#include "src/common/geotiff_transformer/geotiff_transformer.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/epsg/epsg_validator.h"
#include "src/export/export_command.h"
#include "src/export/report/report_command.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/glb2tiles/glb2tiles.h"
#include "src/obj2gltf/convert.h"
#include "src/pointcloud/classification.h"
#include "src/pointcloud/ply.h"
#include "src/pointcloud/sibling_path.h"
#include "src/process/process_registry.h"
#include "src/tiling/contour_command.h"

namespace corvane::exports {
namespace fs = std::filesystem;

namespace {

using common::ErrorContext;
using common::FrontendErrorMessage;
constexpr std::string_view kTarget = kExportCommandTarget;

FrontendErrorMessage export_record(std::string_view code, std::string message) {
  return FrontendErrorMessage::New(ErrorContext::kExport, true, false, code, std::move(message));
}

// Uses the non-throwing status call, so a path that can't be examined, for example for lack of
// permission, counts as absent just like a missing one. Directories count as present, and links
// are followed. An empty path is absent too, which lets the callers pass unset paths of the chunk
// without a check of their own.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::status(path, error).type() != fs::file_type::not_found && !error;
}

template <typename Format>
std::string variant_list(const std::vector<Format>& formats, auto&& name) {
  // An empty list gives "[]", so the log shows that nothing was asked for.
  std::vector<std::string> names;
  for (Format format : formats) names.emplace_back(name(format));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

std::string_view point_cloud_variant(common::PointCloudFormat format) {
  // Indexed by the enum's numeric code, so the names must stand in the order of those codes. The
  // index is not checked at run time: a new format needs its entry here before a request with it
  // can be logged. The same holds for the three tables below.
  static constexpr std::array<std::string_view, 3> kNames = {"Ply", "Las", "Laz"};
  return kNames[static_cast<std::size_t>(format)];
}
std::string_view mesh_variant(common::MeshFormat format) {
  static constexpr std::array<std::string_view, 3> kNames = {"Obj", "Glb", "Tiles3d"};
  return kNames[static_cast<std::size_t>(format)];
}
std::string_view splat_variant(common::SplatFormat format) {
  static constexpr std::array<std::string_view, 3> kNames = {"Ply", "Sog", "Html"};
  return kNames[static_cast<std::size_t>(format)];
}
std::string_view vector_variant(common::VectorFormat format) {
  static constexpr std::array<std::string_view, 2> kNames = {"Dxf", "Shapefile"};
  return kNames[static_cast<std::size_t>(format)];
}
std::string_view raster_variant(common::RasterFormat) { return "GeoTiff"; }

std::string optional_text(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// What the coordinate transforms need of a run's tools.
common::CrsTarget crs_target(const GeoExportTools& tools, const std::array<double, 3>& origin,
                             std::uint32_t epsg) {
  // `geoid` is a bare pointer into `tools`, null when the run has no geoid model. The target must
  // therefore not outlive `tools`, nor be used after its geoid was replaced.
  return common::CrsTarget{
      .origin = {origin[0], origin[1], origin[2]},
      .epsg = epsg,
      .gdaltransform = tools.gdaltransform,
      .gdal_folder = tools.gdal_folder,
      .geoid = tools.geoid ? &*tools.geoid : nullptr,
  };
}

// True only when the control points' coordinate system is recorded and its mode is "LOCAL"; a
// chunk without that record counts as not local. A local frame has no known place on Earth, which
// is why the geoid check, the splat's frame and the 3D Tiles export all ask this first.
bool local_gcp_frame(const common::ProjectChunk& chunk) {
  const auto& crs = chunk.georeference_info.ground_control_info.original_crs;
  return crs && crs->mode == "LOCAL";
}

// Called before the first check, so a run that is refused still leaves its full request in the
// log. The lists are logged as they came in, with duplicates, while the export itself works on the
// normalized ones.
void log_request(const common::ExportRequest& request) {
  const auto& chunk = request.project_chunk;
  log::Info(kTarget, "=== Export chunk command started ===");
  log::Debug(kTarget, "Chunk name : {}", chunk.chunk_name);
  log::Debug(kTarget, "Chunk ID   : {}", chunk.chunk_id.ToString());
  log::Debug(kTarget, "Destination: {}", request.destination_dir);
  log::Debug(kTarget, "Georeferenced: {}", chunk.georeference_info.is_georeferenced);
  log::Debug(kTarget, "Point cloud formats  – {} (LAS version {})",
             variant_list(request.point_cloud, point_cloud_variant),
             request.las_version == common::LasVersion::k1_4 ? "V1_4" : "V1_2");
  log::Debug(kTarget, "Mesh formats         – {}", variant_list(request.mesh, mesh_variant));
  log::Debug(kTarget, "Splat formats        – {}", variant_list(request.splat, splat_variant));
  log::Debug(kTarget, "Vector formats       – contours: {}",
             variant_list(request.contours, vector_variant));
  log::Debug(kTarget, "Raster formats       – orthophoto: {}, dsm: {}, dtm: {}, hillshade: {}",
             variant_list(request.orthophoto, raster_variant),
             variant_list(request.dsm, raster_variant), variant_list(request.dtm, raster_variant),
             variant_list(request.hillshade, raster_variant));
  log::Debug(kTarget, "CRS options          – crs: {}, epsg: {}", request.crs.crs,
             optional_text(request.crs.epsg_code));
}

}  // namespace

// Decides whether the heights can be corrected with a geoid model and, if so, prepares the
// sampler. Success with an empty optional means that no model was asked for, which is different
// from the error case. The checks on the request come before the sampler is set up, so a request
// that can't work is refused without running the sampling tool.
std::expected<std::optional<GeoidExportContext>, FrontendErrorMessage> resolve_geoid_context(
    const common::AppHandle& app, const common::ExportRequest& request,
    std::optional<std::uint32_t> target_epsg) {
  const auto& model = request.crs.geoid_model;
  if (!model) return std::optional<GeoidExportContext>();
  const auto& geo = request.project_chunk.georeference_info;
  // All three are needed: a target for the result, a georeferenced source, and a frame tied to the
  // Earth, since the undulation is looked up by geographic position.
  if (!target_epsg || !geo.is_georeferenced || local_gcp_frame(request.project_chunk)) {
    return std::unexpected(export_record(
        "343EC",
        "A geoid model can only be applied to a georeferenced segment exported to a specific "
        "projected CRS."));
  }
  const std::uint32_t code = *target_epsg;
  // A compound code carries a vertical system as well, so applying the geoid on top would set the
  // heights twice. If the lookup itself fails, the run goes on with a warning: only a definite yes
  // stops the export.
  auto compound = epsg::is_compound_epsg(app, code);
  if (!compound) {
    log::Warn(kTarget, "Could not check EPSG:{} for a vertical CRS: {}", code, compound.error());
  } else if (*compound) {
    return std::unexpected(
        std::move(
            export_record("353EC", fmt::format("The export CRS EPSG:{} has a vertical CRS of its "
                                               "own. Please choose its horizontal CRS; the heights "
                                               "are set by the geoid model.",
                                               code)))
            .with_param_value("code", std::to_string(code)));
  }
  // Refuses only segments that have control points and a recorded coordinate system but no height
  // reference. A segment without control points passes, as does one whose points have no original
  // coordinate system on record.
  const auto& control = geo.ground_control_info;
  if (control.original_crs && !control.gcp_list.empty() &&
      !control.original_crs->height_reference) {
    return std::unexpected(export_record(
        "373EC",
        "The ground control points of this segment were imported before their height reference "
        "was recorded, so it is unknown whether the segment's heights are ellipsoidal. Please "
        "import the GCPs again with their height reference before applying a geoid model."));
  }
  auto sampler = geoid::sample_undulations(app, *model);
  if (!sampler) return std::unexpected(sampler.error().into_frontend_error(ErrorContext::kExport));
  // The span covers this one object, so a single position is queried and one value is expected
  // back; `front()` below relies on a successful call returning at least one. The value is logged
  // and stored beside the sampler.
  const geoid::GeoPosition origin{geo.enu_geo_origin[0], geo.enu_geo_origin[1]};
  auto values = geoid::run_gdallocationinfo(*sampler, std::span(&origin, 1));
  if (!values) return std::unexpected(values.error().into_frontend_error(ErrorContext::kExport));
  const double n = values->front();
  log::Info(kTarget, "Geoid model {} (vertical EPSG {}): N = {:.3f} m at the segment origin",
            model->name, optional_text(model->vertical_epsg), n);
  return GeoidExportContext{std::move(*sampler), n};
}

// Builds the name from local time, to the second, with dashes in place of colons. The time part
// takes 19 characters and a terminator for four-digit years, well within the 32 bytes. Two runs
// within the same second get the same name, which `create_export_folder` sorts out.
std::string export_folder_name(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string("CORVANE_EXPORT_") + text;
}

// Claims a folder that no other run uses. `create_directory` returns true only for the call that
// really made the folder, so two runs that start in the same second can't end up in one. For a
// name "X" the tries are "X", "X_2", "X_3" and so on, without an upper limit; an error on a name
// that doesn't exist ends the loop.
std::expected<fs::path, std::string> create_export_folder(const fs::path& destination,
                                                          const std::string& name) {
  for (int attempt = 1;; ++attempt) {
    const fs::path folder =
        destination / (attempt == 1 ? name : fmt::format("{}_{}", name, attempt));
    std::error_code error;
    if (fs::create_directory(folder, error)) return folder;
    // An existing folder of that name belongs to another run: try the next.
    if (!error || fs::exists(folder)) continue;
    return std::unexpected(error.message());
  }
}

// Writes one point cloud, sparse or dense, in each of the given formats and adds the file names to
// `exported_files`. The first format that fails ends the call with an error record; names added
// before that stay in the list. `formats` must be the normalized list, because the tracker's total
// was counted from distinct formats.
std::expected<void, FrontendErrorMessage> export_point_clouds(
    const PointCloudExportSettings& settings, bool dense, const fs::path& source,
    const std::vector<common::PointCloudFormat>& formats, ExportProgress& progress,
    std::vector<std::string>& exported_files) {
  using common::PointCloudFormat;
  const std::string_view which = dense ? "dense" : "sparse";
  const std::string_view stage =
      settings.georeferenced ? (dense ? "export.geoPointCloudDense" : "export.geoPointCloudSparse")
                             : (dense ? "export.pointCloudDense" : "export.pointCloudSparse");
  const std::string product = fmt::format("{}{}", settings.georeferenced ? "geo_" : "", which);
  const auto reprojection_error = [&] {
    return dense ? export_record("120EC", "Failed to export the georeferenced dense point cloud.")
                 : export_record("101EC", "Failed to export the georeferenced sparse point cloud.");
  };
  // A missing cloud is no error, but its steps are still sent: the total counted them in advance,
  // and leaving them out would make the later percentages too low.
  if (!path_exists(source)) {
    for (PointCloudFormat format : formats) progress.step(stage, common::enum_name(format));
    log::Warn(kTarget, "  {} point cloud PLY not found at {}, skipping", which, source.string());
    return {};
  }

  std::optional<std::vector<std::uint8_t>> classes;
  const bool any_las = std::ranges::any_of(
      formats, [](PointCloudFormat format) { return format != PointCloudFormat::kPly; });
  // Only LAS and LAZ get the class codes here, and only from the dense cloud, so the sidecar isn't
  // read for a PLY-only export.
  if (dense && any_las) {
    const fs::path sidecar = pointcloud::append_to_file_name(source, ".class");
    if (path_exists(sidecar)) {
      // The cloud is read just for its vertex count, which the sidecar reader takes along with the
      // file. If either read fails, `classes` stays empty and the cloud is exported without
      // classification; the failure is logged but doesn't stop the run.
      auto cloud = pointcloud::read_point_cloud(source);
      auto read = cloud ? pointcloud::read_classification(sidecar, cloud->vertex_count)
                        : std::expected<pointcloud::ClassificationSidecar, std::string>(
                              std::unexpected(cloud.error()));
      if (!read) {
        log::Warn(kTarget, "  Exporting the dense cloud unclassified: {}", read.error());
      } else {
        log::Info(kTarget, "  Writing classification version {} into the dense LAS/LAZ",
                  read->class_version);
        classes = std::move(read->codes);
      }
    }
  }

  // With any of the three absent the coordinates are written as they stand in the source. A local
  // cloud is thus never reprojected, even if the request names a target.
  const bool reproject =
      settings.georeferenced && settings.target_epsg && settings.geo_tools != nullptr;
  // Filled by the first format that needs it and reused by the others, so the costly transform
  // runs once per cloud however many formats are asked for.
  std::optional<std::vector<std::array<double, 3>>> positions;
  for (PointCloudFormat format : formats) {
    const std::string_view text = common::enum_name(format);
    progress.step(stage, text);
    log::Info(kTarget, "Exporting {}{} point cloud as {}...",
              settings.georeferenced ? "georeferenced " : "", which, text);
    // Done after `step`, so the user sees the export of this format begin before the transform
    // keeps it busy. A failure ends the call for all formats, as they would all need the same
    // positions.
    if (reproject && !positions) {
      const common::CrsTarget target =
          crs_target(*settings.geo_tools, settings.enu_origin, *settings.target_epsg);
      auto moved = common::transform_ply_crs(source, target, settings.export_dir);
      if (!moved) {
        log::Error(kTarget, "  Failed to reproject the {} point cloud: {}", which, moved.error());
        return std::unexpected(reprojection_error());
      }
      positions = std::move(*moved);
    }
    // For base name "Site", a georeferenced dense cloud and the text "ply" this gives
    // "Site_geo_dense.ply"; the local sparse one would be "Site_sparse.ply". The `geo_` part and
    // the word for the cloud keep the two passes from overwriting each other.
    const fs::path output =
        settings.export_dir / fmt::format("{}_{}.{}", settings.base_name, product, text);
    std::expected<void, std::string> written;
    if (format == PointCloudFormat::kPly) {
      // Without new positions the PLY needs no rewriting and is copied.
      written = positions ? common::write_transformed_ply(source, *positions, output, std::nullopt)
                          : copy_ply(source, output);
    } else {
      // The options only view `classes` through a span, so that vector has to stay alive and
      // unchanged during the write. The coordinate system is passed only along with reprojected
      // positions: naming the target on untransformed coordinates would put the cloud in the wrong
      // place.
      LasWriteOptions options{
          .classes =
              classes ? std::optional<std::span<const std::uint8_t>>(*classes) : std::nullopt,
          .crs = positions ? settings.las_crs : nullptr,
          .las_1_4 = settings.las_1_4,
          .compress = format == PointCloudFormat::kLaz,
          .georeferenced = settings.georeferenced,
      };
      auto points =
          write_las(source,
                    positions ? std::optional<std::span<const std::array<double, 3>>>(*positions)
                              : std::nullopt,
                    output, options);
      if (points) {
        log::Debug(kTarget, "  Wrote {} points", *points);
      } else {
        written = std::unexpected(points.error());
      }
    }
    if (!written) {
      log::Error(kTarget, "  Failed to export the {} point cloud as {}: {}", which, text,
                 written.error());
      // LAS and LAZ failures have their own codes whether or not the cloud is georeferenced. For
      // PLY the code depends on it: a georeferenced cloud reports the same record as a failed
      // reprojection, a local one reports a failed copy.
      if (format != PointCloudFormat::kPly) {
        return std::unexpected(
            dense
                ? export_record("189EC", "Failed to export the dense point cloud as LAS or LAZ.")
                : export_record("188EC", "Failed to export the sparse point cloud as LAS or LAZ."));
      }
      if (settings.georeferenced) return std::unexpected(reprojection_error());
      return std::unexpected(
          dense
              ? export_record("81EC", "Failed to copy the dense point cloud file during export.")
              : export_record("63EC", "Failed to copy the sparse point cloud file during export."));
    }
    log::Debug(kTarget, "  Exported {} -> {}", source.string(), output.string());
    // The outputs lie directly in the export folder, so the bare file name is also the path
    // relative to it.
    exported_files.push_back(file_name_text(output));
  }
  return {};
}

// File names may hold bytes that are not valid UTF-8, and the JSON library throws when it has to
// dump such a string. Names meant for the result event therefore go through this conversion, which
// replaces invalid bytes.
std::string file_name_text(const fs::path& path) {
  return common::ToValidUtf8Lossy(path.filename().string());
}

std::expected<fs::path, std::string> make_scratch_folder(const fs::path& parent,
                                                         std::string_view prefix) {
  // mkdtemp needs a writable string that ends in six X characters and replaces them in place, so
  // afterwards `pattern` is the path of the new folder. The parent must already exist. The caller
  // owns the folder and has to remove it, which is what `ScratchRemover` is for.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("Failed to create a scratch folder: " +
                           std::error_code(errno, std::generic_category()).message());
  }
  return fs::path(pattern);
}

namespace {

// Removes a scratch folder with its contents when it goes.
struct ScratchRemover {
  // Empty means that there is nothing to remove, so a guard can be declared before its folder
  // exists and be filled later.
  std::optional<fs::path> folder;
  ~ScratchRemover() {
    // A failure to clean up is ignored: it doesn't change the outcome of the export, and a
    // destructor has no way to return it.
    std::error_code ignored;
    if (folder) fs::remove_all(*folder, ignored);
  }
};

// Overwrites an existing destination. `what` is put in front of the system's error text as it is,
// so it has to bring its own colon and space; callers that log with their own wording pass an
// empty one.
std::expected<void, std::string> copy_file(const fs::path& source, const fs::path& destination,
                                           std::string_view what) {
  std::error_code error;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(fmt::format("{}{}", what, error.message()));
  return {};
}

// Replaces `path` whole with `text`: a sibling is written, then renamed.
std::expected<void, std::string> write_whole(const fs::path& path, const std::string& text) {
  // The temporary file lies beside the target so that the rename stays within one file system,
  // where it replaces the target in a single step. If writing fails, the old content of `path` is
  // still whole.
  const fs::path temporary = pointcloud::append_to_file_name(path, ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check, because buffered data may reach the disk only now; a full disk
    // could otherwise go unnoticed.
    out.close();
    if (!out) return std::unexpected("Failed to write " + temporary.string());
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    // `error` is reused only to keep this removal from throwing; the message returned below
    // doesn't depend on it.
    fs::remove(temporary, error);
    return std::unexpected("Failed to replace " + path.string());
  }
  return {};
}

}  // namespace

// Brings one raster to `destination` and returns the files written. There are three ways: a plain
// copy with its side files, a geoid correction followed by a warp, or a warp alone. `heights`
// tells elevation values from colours; a coloured raster must pass false, or the geoid would be
// subtracted from its colour values. `epsg` is read only when `transform` is set and tools are
// given.
std::expected<std::vector<fs::path>, std::string> export_geotiff(const fs::path& source,
                                                                 const fs::path& destination,
                                                                 bool heights, bool transform,
                                                                 std::uint32_t epsg,
                                                                 const GeoExportTools* tools) {
  if (!path_exists(source)) return std::unexpected("Source GeoTIFF not found: " + source.string());
  fs::path crs_file = source;
  crs_file.replace_extension("prj");
  // Without tools or a target the raster keeps its own coordinate system, so a copy will do. The
  // world file and the projection file carry that placement outside the raster and travel along
  // when present. They take the destination's stem, since readers find them by name: "a.tif"
  // copied to "b.tif" turns "a.prj" into "b.prj".
  if (tools == nullptr || !transform) {
    if (auto copied = copy_file(source, destination, "Failed to copy GeoTIFF: "); !copied) {
      return std::unexpected(copied.error());
    }
    std::vector<fs::path> written = {destination};
    for (const char* extension : {"tfw", "prj"}) {
      fs::path side = source;
      side.replace_extension(extension);
      if (!path_exists(side)) continue;
      fs::path copy = destination;
      copy.replace_extension(extension);
      auto copied = copy_file(side, copy, fmt::format("Failed to copy {}: ", side.string()));
      if (!copied) return std::unexpected(copied.error());
      written.push_back(copy);
    }
    return written;
  }
  // The heights are corrected in the source's own grid first, and only the corrected raster is
  // warped. The intermediate file lives in a scratch folder beside the destination and must last
  // until the warp has read it; `remover` deletes it on each way out of this block, after the last
  // use.
  if (heights && tools->geoid) {
    if (!destination.has_parent_path()) {
      return std::unexpected(std::string("Dest GeoTIFF has no parent directory"));
    }
    auto scratch = make_scratch_folder(destination.parent_path(), ".geoid-");
    if (!scratch) return std::unexpected(scratch.error());
    ScratchRemover remover{*scratch};
    // The projection file is handed over here without checking that it exists, unlike in the warp
    // further down.
    auto corrected = common::apply_geoid_to_raster(source, crs_file, *tools->geoid, *scratch,
                                                   tools->gdal_translate, tools->gdalwarp,
                                                   tools->gdal_folder, 1.0);
    if (!corrected) return std::unexpected(corrected.error());
    auto warped = common::reproject_geotiff(*corrected, epsg, tools->geoid->model.vertical_epsg,
                                            destination, tools->gdalwarp, tools->gdal_folder,
                                            std::nullopt, std::string("nan"));
    if (!warped) return std::unexpected(warped.error());
    return std::vector<fs::path>{destination};
  }
  // The projection file is named to the warp only if it lies beside the source; otherwise the
  // raster has to state its own system. Just the height rasters pass "nan", so colours are warped
  // without that setting. The result is a single file, with no side files to list.
  auto warped = common::reproject_geotiff(
      source, epsg, std::nullopt, destination, tools->gdalwarp, tools->gdal_folder,
      path_exists(crs_file) ? std::optional<fs::path>(crs_file) : std::nullopt,
      heights ? std::optional<std::string>("nan") : std::nullopt);
  if (!warped) return std::unexpected(warped.error());
  return std::vector<fs::path>{destination};
}

// Chooses the raster from which the contour lines are traced. Without a transform the terrain
// model is used where it lies and nothing is copied. With one, it goes through `export_geotiff` as
// a height raster, so a geoid model also moves the contour heights. The result may lie in
// `work_folder`, which must then exist until the last contour file is written.
std::expected<ContourSource, std::string> prepare_contour_source(const fs::path& dtm,
                                                                 const fs::path& work_folder,
                                                                 bool transform, std::uint32_t epsg,
                                                                 const GeoExportTools* tools) {
  fs::path raster = dtm;
  if (transform) {
    raster = work_folder / "dtm.tif";
    auto written = export_geotiff(dtm, raster, true, true, epsg, tools);
    if (!written) return std::unexpected(written.error());
  }
  // Looked up beside the raster actually chosen: after a warp there is usually no "dtm.prj" in the
  // work folder, and the contour step then gets no separate file.
  fs::path crs_file = raster;
  crs_file.replace_extension("prj");
  return ContourSource{raster,
                       path_exists(crs_file) ? std::optional<fs::path>(crs_file) : std::nullopt};
}

// Makes the OBJ name its renamed material file; with the old name a viewer would look for a file
// that isn't in the export folder. For example "mtllib mesh.mtl" becomes "mtllib
// Site_mesh_textured.mtl". Each such line is replaced, the others are kept. getline drops the line
// ends and each line gets one back, so a file without a final newline gains one.
std::expected<void, std::string> point_mtllib(const fs::path& obj, const std::string& mtl_name) {
  std::ifstream in(obj, std::ios::binary);
  if (!in) return std::unexpected("Failed to read OBJ " + obj.string());
  std::string text, line;
  while (std::getline(in, line)) {
    if (line.starts_with("mtllib ") || line.starts_with("mtllib\t")) line = "mtllib " + mtl_name;
    text += line;
    text += '\n';
  }
  // The source is closed before `write_whole` puts the new file in its place.
  in.close();
  return write_whole(obj, text);
}

// Moves the vertices close to zero and returns the offset that was taken off. glTF stores
// positions as 32-bit floats, which are 0.5 apart around 5,000,000, so a projected northing would
// lose its decimals; small offsets from a local origin keep them. The caller has to hand the
// offset on to the converter, or the mesh loses its place. The file is held in memory, as the
// minimum must be known before the first line is rewritten.
std::expected<std::array<double, 3>, std::string> shift_to_local_origin(const fs::path& obj) {
  std::ifstream in(obj, std::ios::binary);
  if (!in) return std::unexpected("Failed to read OBJ " + obj.string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  in.close();
  // Reads a "v x y z" line. The blank after the v keeps out "vn" and "vt" lines, which are
  // directions and texture coordinates and must not be shifted. Text after the third number, such
  // as vertex colours, goes to `rest` and is written back behind the shifted position. A line
  // whose numbers don't parse gives false and is copied as it stands.
  const auto vertex = [](const std::string& line, std::array<double, 3>& xyz, std::string& rest) {
    if (!line.starts_with("v ")) return false;
    std::istringstream words(line.substr(2));
    if (!(words >> xyz[0] >> xyz[1] >> xyz[2])) return false;
    std::getline(words, rest);
    return true;
  };
  std::array<double, 3> low = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  std::array<double, 3> xyz;
  std::string rest;
  for (const std::string& line : lines) {
    if (!vertex(line, xyz, rest)) continue;
    for (int i = 0; i < 3; ++i) low[i] = std::min(low[i], xyz[i]);
  }
  std::array<double, 3> origin = {0.0, 0.0, 0.0};
  // Rounded down to whole units, so the offset is an exact number and no shifted vertex is
  // negative. With a minimum of 500000.75 the origin is 500000, and a vertex at 500001.25 becomes
  // 1.25. In a file without vertices the minimum is still infinite, and 0 is used instead.
  for (int i = 0; i < 3; ++i) origin[i] = std::isfinite(low[i]) ? std::floor(low[i]) : 0.0;
  std::string text;
  for (const std::string& line : lines) {
    if (vertex(line, xyz, rest)) {
      // Written as plain decimals, and with the same test as in the first pass, so the lines that
      // are shifted are the ones that counted for the minimum.
      text += fmt::format("v {} {} {}{}", common::FormatPlainDecimal(xyz[0] - origin[0]),
                          common::FormatPlainDecimal(xyz[1] - origin[1]),
                          common::FormatPlainDecimal(xyz[2] - origin[2]), rest);
    } else {
      text += line;
    }
    text += '\n';
  }
  if (auto written = write_whole(obj, text); !written) return std::unexpected(written.error());
  return origin;
}

// Writes an OBJ with its material file and texture and returns the files in that order. The OBJ
// must be in place before the material step, because that step edits the written copy. A missing
// material file or texture is accepted, but one that is there and can't be copied fails the call;
// `copy_obj_companions` is the lenient counterpart.
std::expected<std::vector<fs::path>, std::string> export_mesh_obj(
    const fs::path& source, const fs::path& destination, const std::array<double, 3>& origin,
    bool transform, std::uint32_t epsg, const GeoExportTools* tools) {
  if (!path_exists(source)) return std::unexpected("Source OBJ not found: " + source.string());
  if (!source.has_parent_path()) {
    return std::unexpected(std::string("Source OBJ has no parent directory"));
  }
  if (!destination.has_parent_path()) {
    return std::unexpected(std::string("Dest OBJ has no parent directory"));
  }
  // A target without tools falls through to the copy, leaving the coordinates as they are.
  if (transform && tools != nullptr) {
    const common::CrsTarget target = crs_target(*tools, origin, epsg);
    if (auto moved = common::transform_obj_crs(source, target, destination); !moved) {
      return std::unexpected(moved.error());
    }
  } else if (auto copied = copy_file(source, destination, "Failed to copy OBJ: "); !copied) {
    return std::unexpected(copied.error());
  }
  std::vector<fs::path> written = {destination};
  // The material file is found by the stem of the source and renamed to the stem of the
  // destination: beside "mesh.obj" it is "mesh.mtl". This keeps the material files of several
  // meshes apart in the one export folder.
  const fs::path mtl = source.parent_path() / (file_name_text(source.stem()) + ".mtl");
  if (path_exists(mtl)) {
    const fs::path copy = destination.parent_path() / (file_name_text(destination.stem()) + ".mtl");
    if (auto copied = copy_file(mtl, copy, "Failed to copy MTL file: "); !copied) {
      return std::unexpected(copied.error());
    }
    if (auto pointed = point_mtllib(destination, file_name_text(copy)); !pointed) {
      return std::unexpected(pointed.error());
    }
    log::Debug(kTarget, "  Copied MTL {} -> {}", mtl.string(), copy.string());
    written.push_back(copy);
  }
  // Unlike the material file the texture has a fixed name and keeps it, as the material file is
  // copied without edits and goes on using its old references.
  const fs::path texture = source.parent_path() / "texture.png";
  if (path_exists(texture)) {
    const fs::path copy = destination.parent_path() / "texture.png";
    if (auto copied = copy_file(texture, copy, "Failed to copy texture file: "); !copied) {
      return std::unexpected(copied.error());
    }
    log::Debug(kTarget, "  Copied texture {} -> {}", texture.string(), copy.string());
    written.push_back(copy);
  }
  return written;
}

// Adds the material file and texture to an OBJ that was already copied. Failures are only logged,
// since the geometry itself has arrived; a file enters `exported_files` only when its handling
// succeeded.
void copy_obj_companions(const fs::path& source, const fs::path& destination,
                         std::vector<std::string>& exported_files) {
  if (!source.has_parent_path() || !destination.has_parent_path()) return;
  const fs::path mtl = source.parent_path() / (file_name_text(source.stem()) + ".mtl");
  if (path_exists(mtl)) {
    const fs::path copy = destination.parent_path() / (file_name_text(destination.stem()) + ".mtl");
    auto copied = copy_file(mtl, copy, "");
    // Runs only after the material file was copied, so the OBJ isn't pointed at a file that failed
    // to arrive. Both outcomes share the check below.
    if (copied) copied = point_mtllib(destination, file_name_text(copy));
    if (!copied) {
      log::Warn(kTarget, "  Failed to copy MTL {}: {}", mtl.string(), copied.error());
    } else {
      log::Debug(kTarget, "  Copied MTL {} -> {}", mtl.string(), copy.string());
      exported_files.push_back(file_name_text(copy));
    }
  }
  const fs::path texture = source.parent_path() / "texture.png";
  if (path_exists(texture)) {
    const fs::path copy = destination.parent_path() / "texture.png";
    if (auto copied = copy_file(texture, copy, ""); !copied) {
      log::Warn(kTarget, "  Failed to copy texture {}: {}", texture.string(), copied.error());
    } else {
      log::Debug(kTarget, "  Copied texture {} -> {}", texture.string(), copy.string());
      exported_files.push_back("texture.png");
    }
  }
}

// Writes a GLB by one of two routes. With a transform the ready-made GLB is of no use, as it holds
// the old coordinates, so the OBJ is reprojected, shifted and converted anew. Otherwise
// `source_glb` is copied and `source_obj` isn't looked at. The input that must exist thus depends
// on `transform`.
std::expected<void, std::string> export_mesh_glb(const fs::path& source_obj,
                                                 const fs::path& source_glb,
                                                 const fs::path& destination,
                                                 const std::array<double, 3>& origin,
                                                 bool transform, std::uint32_t epsg,
                                                 const GeoExportTools* tools) {
  if (transform && tools != nullptr) {
    if (!destination.has_parent_path()) {
      return std::unexpected(std::string("Dest GLB has no parent directory"));
    }
    // The scratch folder lies beside the destination so that the final rename doesn't cross file
    // systems. `export_mesh_obj` also puts the material file and texture there, next to the OBJ
    // that refers to them, and the guard clears them away afterwards.
    auto scratch = make_scratch_folder(destination.parent_path(), ".glb-crs-");
    if (!scratch) return std::unexpected(scratch.error());
    ScratchRemover remover{*scratch};
    const fs::path projected = *scratch / "_temp_crs_export.obj";
    auto written = export_mesh_obj(source_obj, projected, origin, true, epsg, tools);
    if (!written) return std::unexpected(written.error());
    // Must come between the reprojection and the conversion: it needs the large projected
    // coordinates, and the converter needs the small ones together with the offset.
    auto local_origin = shift_to_local_origin(projected);
    if (!local_origin) return std::unexpected(local_origin.error());
    auto glb = obj2gltf::convert_obj_to_glb(projected, std::nullopt, std::nullopt, *local_origin);
    if (!glb)
      return std::unexpected("Failed to convert projected OBJ to GLB: " + glb.error().message);
    std::error_code error;
    // Moves the result out of the scratch folder before the guard deletes it.
    fs::rename(*glb, destination, error);
    if (error) return std::unexpected("Failed to move GLB to destination: " + error.message());
    return {};
  }
  if (!path_exists(source_glb))
    return std::unexpected("Source GLB not found: " + source_glb.string());
  return copy_file(source_glb, destination, "Failed to copy GLB: ");
}

namespace {

// One file of a raster product. `name` becomes part of the output's file name. `path` points into
// the request, so the entry is valid only while the request lives. `heights` is true for elevation
// values and false for pictures, and is passed on to `export_geotiff`.
struct RasterSource {
  std::string_view name;
  const std::string* path;
  bool heights;
};

// One row of the table in `export_rasters`: the requested formats, the texts for progress, folder
// and log, the files to export and two error records. The first record is for a folder that can't
// be made, the second for a file that can't be exported. `formats` points into the request and is
// only tested for being empty.
struct RasterProduct {
  const std::vector<common::RasterFormat>* formats;
  std::string_view stage_key, folder, label;
  std::vector<RasterSource> sources;
  std::string_view folder_code, folder_message, export_code, export_message;
};

// One run's state between its steps.
class ExportRun {
 public:
  ExportRun(const common::AppHandleRef& app, const common::ExportRequest& request)
      : app_(app), request_(request), progress_(app, request) {}

  // The job is marked finished only when all steps went through. After a failure the guard goes
  // out of scope unmarked, so the job isn't recorded as a success.
  void run() {
    process::JobGuard job = process::begin_job(app_, process::JobKind::kExport,
                                               request_.project_chunk.chunk_id.ToString());
    if (steps()) job.mark_finished();
  }

 private:
  // Returns false so that a caller can send the error and leave in one statement. A step that
  // returns false has already called this; the code above it must pass the false on without a
  // second call, or the run would send two error events.
  bool fail(FrontendErrorMessage record) {
    common::emit_frontend_error(*app_, kExportErrorEvent, std::move(record));
    return false;
  }

  // Every step in order; false after the run's one error event.
  bool steps() {
    log_request(request_);
    const auto& chunk = request_.project_chunk;
    const auto& geo = chunk.georeference_info;
    const std::optional<std::uint32_t> target_epsg = request_.crs.specific_epsg();
    log::Debug(kTarget, "Resolved target EPSG for geo exports: {}", optional_text(target_epsg));

    // Comes before the export folder is made, so a refused geoid request leaves nothing behind at
    // the destination.
    auto geoid = resolve_geoid_context(*app_, request_, target_epsg);
    if (!geoid) return fail(std::move(geoid.error()));

    const fs::path destination(request_.destination_dir);
    // Checked separately so that the user learns that the folder is gone, rather than being told
    // to look at write permissions.
    if (!path_exists(destination)) {
      log::Error(kTarget, "Destination directory does not exist: {}", request_.destination_dir);
      return fail(export_record("7EC",
                                "The selected export destination folder no longer exists. "
                                "Please choose a valid folder and try again."));
    }
    const std::string name = export_folder_name(std::time(nullptr));
    log::Debug(kTarget, "Creating export folder: {}", (destination / name).string());
    auto folder = create_export_folder(destination, name);
    if (!folder) {
      log::Error(kTarget, "Failed to create export folder {}: {}", (destination / name).string(),
                 folder.error());
      return fail(export_record("34EC",
                                "Failed to create the export folder. Please check that you have "
                                "write permissions for the selected destination."));
    }
    export_dir_ = *folder;
    log::Debug(kTarget, "Export folder created successfully");

    // These tools are looked up only for a specific target. Without one `geo_tools_` stays empty,
    // and the export functions get a null pointer, which makes them copy instead of transform.
    if (target_epsg) {
      auto gdal_folder = gdal_tools::resolve_gdal_directory(*app_);
      if (!gdal_folder) {
        log::Error(kTarget, "{}", gdal_folder.error());
        return fail(export_record("42EC", "Failed to locate GDAL tools for CRS transformation."));
      }
      const std::array<fs::path, 3> found = {*gdal_folder / "gdaltransform",
                                             *gdal_folder / "gdalwarp",
                                             *gdal_folder / "gdal_translate"};
      // All three programs must be there, even if the requested products need fewer. A missing one
      // is reported now, not after part of the export has been written.
      if (!std::ranges::all_of(found, path_exists)) {
        log::Error(kTarget, "GDAL binaries not found in {}", gdal_folder->string());
        return fail(
            export_record("40EC", "GDAL tools required for CRS transformation are not available."));
      }
      log::Debug(kTarget, "GDAL tools resolved: {}", gdal_folder->string());
      geo_tools_ = GeoExportTools{found[0], found[1], found[2], *gdal_folder, std::nullopt};
      // Copied while `geoid` is still intact; the line after this block moves the context into the
      // member, after which its sampler must not be read here.
      if (*geoid) geo_tools_->geoid = (*geoid)->sampler;
    }
    geoid_ = std::move(*geoid);

    contour_formats_ = normalized_formats(request_.contours);
    // Resolved before the first product is written, for the same early failure, and whether or not
    // there is a target. `contour_tools_` also serves as the mark that contour lines were asked
    // for: `export_contours` does nothing without it.
    if (!contour_formats_.empty()) {
      auto contour_tools = tiling::resolve_contour_tools(*app_);
      if (!contour_tools) {
        log::Error(kTarget, "Failed to resolve GDAL tools for the contour lines: {}",
                   contour_tools.error());
        return fail(export_record(
            "1314EC", "Failed to locate the GDAL tools needed to export the contour lines."));
      }
      contour_tools_ = std::move(*contour_tools);
    }

    const auto point_formats = normalized_formats(request_.point_cloud);
    const bool any_las = std::ranges::any_of(point_formats, [](common::PointCloudFormat format) {
      return format != common::PointCloudFormat::kPly;
    });
    // The LAS coordinate system is prepared only if a LAS or LAZ file will really be reprojected.
    // The conditions match those under which `export_point_clouds` transforms the positions.
    if (geo_tools_ && target_epsg && any_las && geo.is_georeferenced) {
      std::optional<std::uint32_t> vertical;
      if (geo_tools_->geoid) vertical = geo_tools_->geoid->model.vertical_epsg;
      las_crs_ = LasCrs{std::nullopt, vertical, *target_epsg};
      // Only a LAS 1.4 export needs the WKT text, so 1.2 doesn't depend on the lookup succeeding
      // and keeps just the codes. The vertical code is the one of the geoid model, when there is a
      // model and it has one.
      if (request_.las_version == common::LasVersion::k1_4) {
        auto wkt = epsg::las_crs_wkt(*app_, *target_epsg, vertical);
        if (!wkt) {
          log::Error(kTarget, "No WKT for the LAS export in EPSG:{}: {}", *target_epsg,
                     wkt.error());
          return fail(export_record("190EC", "Failed to look up the CRS for the LAS export."));
        }
        las_crs_->wkt = std::move(*wkt);
      }
    }

    const auto splat_formats = normalized_formats(request_.splat);
    // Chosen ahead of the point clouds so that a missing encoder stops the run before any product
    // has been written.
    if (!splat_formats.empty() && !choose_splat(splat_formats)) return false;

    // Needed by all the writers below, as it starts their file names. It is sanitized because a
    // chunk's name may hold characters that a file name can't.
    base_name_ = common::sanitize_file_name(chunk.chunk_name);

    if (!point_formats.empty()) {
      // The two pointers lead into members of this run, so `geo_tools_` and `las_crs_` must not be
      // reassigned while these settings are in use.
      const PointCloudExportSettings settings{
          .target_epsg = target_epsg,
          .export_dir = export_dir_,
          .base_name = base_name_,
          .enu_origin = geo.enu_geo_origin,
          .geo_tools = geo_tools_ ? &*geo_tools_ : nullptr,
          .las_crs = las_crs_ ? &*las_crs_ : nullptr,
          .georeferenced = geo.is_georeferenced,
          .las_1_4 = request_.las_version == common::LasVersion::k1_4,
      };
      const auto& local = chunk.reconstruction_info;
      // A georeferenced chunk is exported from its ENU clouds and not from the local ones, even
      // without a target; a missing ENU file isn't replaced by the local one.
      const fs::path sparse(geo.is_georeferenced ? geo.sparse_reconstruction_enu_ply_file_path
                                                 : local.sparse_reconstruction_ply_file_path);
      const fs::path dense(geo.is_georeferenced ? geo.dense_reconstruction_enu_ply_file_path
                                                : local.dense_reconstruction_ply_file_path);
      // Sparse first, then dense, each with the same formats: this is the factor of two in the
      // tracker's total.
      for (const auto& [is_dense, source] : {std::pair{false, sparse}, std::pair{true, dense}}) {
        auto done = export_point_clouds(settings, is_dense, source, point_formats, progress_,
                                        exported_files_);
        if (!done) return fail(std::move(done.error()));
      }
    }
    if (!splat_formats.empty() && !export_splat(splat_formats)) return false;
    // The chain stops at the first false, so no later product is started after a failure, and the
    // error event has then been sent.
    if (!export_rasters() || !export_contours() || !export_meshes()) return false;

    log::Info(kTarget, "Export completed. {} file(s) written to {}", exported_files_.size(),
              export_dir_.string());
    for (const std::string& file : exported_files_) log::Debug(kTarget, "  - {}", file);

    // The file list is taken before the report is built. The PDF is thus named only in `pdf_path`,
    // and a failed report leaves a result that is already complete.
    ExportResult result{.export_folder = export_dir_.string(),
                        .exported_files = exported_files_,
                        .pdf_path = std::nullopt,
                        .report_sections_omitted = {}};
    // Has no return value to check: a failed report must not turn a finished export into an error.
    if (request_.report) build_report(result);
    log::Debug(kTarget, "Emitting export_chunk_command_result event");
    // The files are on disk by now, so an event that can't be sent is logged and the run still
    // counts as finished.
    if (auto sent = app_->Emit(kExportResultEvent, result.serialize()); !sent) {
      log::Error(kTarget, "Failed to emit '{}': {}", kExportResultEvent, sent.error());
    }
    log::Info(kTarget, "=== Export chunk command finished ===");
    return true;
  }

  // The splat source and, for a small splat asked as SOG or HTML, the
  // engine that converts it.
  bool choose_splat(const std::vector<common::SplatFormat>& formats) {
    // Prefers the georeferenced splat, but only if the flag is set and there is at least one form
    // of it (PLY, tiles or view); otherwise the local one is taken. Having none is not an error:
    // `splat_source_` stays empty, true is returned, and `export_splat` later skips the formats
    // with a warning.
    const auto& splat = request_.project_chunk.splat_info;
    const auto has_any = [](const std::string& ply, const common::SplatViewInfo& view) {
      return !ply.empty() || !view.tiles.empty() || !view.view_path.empty();
    };
    SplatSource source =
        splat.is_geo_splatted && has_any(splat.final_filtered_enu_ply_splat, splat.splat_enu_view)
            ? SplatSource{splat.final_filtered_enu_ply_splat, &splat.splat_enu_view, true}
            : SplatSource{splat.final_filtered_ply_splat, &splat.splat_view, false};
    if (!has_any(source.ply.string(), *source.view)) return true;
    // Holds a pointer to the view inside the request, so it lives no longer than the request does.
    splat_source_ = source;
    const bool encoded = std::ranges::any_of(
        formats, [](common::SplatFormat format) { return format != common::SplatFormat::kPly; });
    // A splat with tiles needs no encoder, nor does a plain PLY export, so those work even when
    // the engine can't be found.
    if (source.view->tiles.empty() && encoded) {
      auto engine = common::resolve_engine_path(*app_);
      if (!engine) {
        log::Error(kTarget, "{}", engine.error().text());
        return fail(export_record("44EC",
                                  "Failed to locate the tool that converts Gaussian splats. The "
                                  "application may be corrupted or incompletely installed."));
      }
      log::Debug(kTarget, "Splat encoder resolved: {}", engine->string());
      encoder_ = *engine;
    }
    return true;
  }

  bool export_splat(const std::vector<common::SplatFormat>& formats) {
    if (!splat_source_) {
      // The steps are sent though nothing is written, to keep the count in line with the total.
      for (common::SplatFormat format : formats) {
        progress_.step("export.splat", common::enum_name(format));
      }
      log::Warn(kTarget, "  The segment has no splat to export, skipping");
      return true;
    }
    const auto& geo = request_.project_chunk.georeference_info;
    const bool georeferenced = splat_source_->georeferenced;
    // Built once and shared by all formats. The stem tells the two kinds of splat apart:
    // "Site_geo_splat" or "Site_splat".
    SplatExportContext context{
        .stem = base_name_ + (georeferenced ? "_geo_splat" : "_splat"),
        .target_epsg = request_.crs.specific_epsg(),
        .frame = {},
        .app = app_.get(),
        .splat = *splat_source_,
        .export_dir = export_dir_,
        .geo_transform = {},
        .encoder = encoder_,
    };
    // The frame is filled only for a splat with a real position. In a local control point frame
    // the origin isn't a place on Earth, so the frame is left empty.
    if (georeferenced && !local_gcp_frame(request_.project_chunk)) {
      context.frame.enu = SplatCrsInfo::Enu{context.target_epsg, geo.enu_geo_origin[0],
                                            geo.enu_geo_origin[1], geo.enu_geo_origin[2]};
    }
    // The transform stays unset unless the splat is georeferenced and there are both tools and a
    // target. The lambda copies the target because it is called after this block has ended. The
    // geoid pointer inside the copy leads to `geo_tools_`, a member, which lives on.
    if (georeferenced && geo_tools_ && context.target_epsg) {
      const common::CrsTarget target =
          crs_target(*geo_tools_, geo.enu_geo_origin, *context.target_epsg);
      context.geo_transform = [target](const fs::path& source, const fs::path& destination) {
        return common::transform_splat_ply(source, target, destination, std::nullopt);
      };
    }
    const std::string_view stage = georeferenced ? "export.geoSplat" : "export.splat";
    for (common::SplatFormat format : formats) {
      progress_.step(stage, common::enum_name(format));
      log::Info(kTarget, "Exporting {} {}Gaussian splat as {}...",
                splat_source_->view->tiles.empty() ? "small" : "large",
                georeferenced ? "georeferenced " : "", common::enum_name(format));
      // The request and the splat exporter have separate enums, and the cast carries the number
      // over. The two must keep the same codes, or a format would silently be exported as another.
      auto written = export_splats(context, static_cast<SplatFormat>(format));
      if (!written) return fail(export_error_codes(written.error()));
      exported_files_.insert(exported_files_.end(), written->begin(), written->end());
    }
    return true;
  }

  bool export_rasters() {
    const auto& tiling = request_.project_chunk.tiling_info;
    // The rows are exported in this order. The coloured versions of the two height models are
    // marked as not holding heights, so the geoid correction leaves them alone while they are
    // still reprojected like the others.
    const RasterProduct products[] = {
        {&request_.orthophoto,
         "export.orthophoto",
         "orthophoto",
         "orthophoto",
         {{"orthophoto", &tiling.orthophoto_tiff_file_path, false}},
         "172EC",
         "Failed to create the orthophoto output folder during export.",
         "183EC",
         "Failed to export the orthophoto."},
        {&request_.dsm,
         "export.dsm",
         "dsm",
         "digital surface model",
         {{"dsm", &tiling.digital_surface_model_file_path, true},
          {"dsm_colored", &tiling.colored_digital_surface_model_file_path, false}},
         "184EC",
         "Failed to create the digital surface model output folder during export.",
         "185EC",
         "Failed to export the digital surface model."},
        {&request_.dtm,
         "export.dtm",
         "dtm",
         "digital terrain model",
         {{"dtm", &tiling.digital_terrain_model_file_path, true},
          {"dtm_colored", &tiling.colored_digital_terrain_model_file_path, false}},
         "186EC",
         "Failed to create the digital terrain model output folder during export.",
         "187EC",
         "Failed to export the digital terrain model."},
        {&request_.hillshade,
         "export.hillshade",
         "hillshade",
         "hillshade",
         {{"hillshade", &tiling.hillshade_file_path, false}},
         "1308EC",
         "Failed to create the hillshade output folder during export.",
         "1311EC",
         "Failed to export the hillshade."},
    };
    const auto target_epsg = request_.crs.specific_epsg();
    for (const RasterProduct& product : products) {
      if (product.formats->empty()) continue;
      // One step per product, however many files or formats it has, which is how the tracker
      // counted it. It is sent before the sources are checked, so a product with no files still
      // counts.
      progress_.step(product.stage_key, "geotiff");
      log::Info(kTarget, "Exporting {}...", product.label);
      // The sources are sifted first so that a product without any file doesn't leave an empty
      // folder. One missing file of two doesn't hold back the other.
      std::vector<RasterSource> kept;
      for (const RasterSource& source : product.sources) {
        if (path_exists(*source.path)) {
          kept.push_back(source);
        } else {
          log::Warn(kTarget, "  {} not found at {}, skipping", source.name, *source.path);
        }
      }
      if (kept.empty()) continue;
      const fs::path folder = export_dir_ / product.folder;
      std::error_code error;
      fs::create_directories(folder, error);
      if (error) {
        log::Error(kTarget, "  Failed to create {} sub-folder: {}", product.folder,
                   error.message());
        return fail(export_record(product.folder_code, std::string(product.folder_message)));
      }
      for (const RasterSource& source : kept) {
        const fs::path path(*source.path);
        // The output keeps the source's extension. If there is none, or the conversion had to put
        // a replacement character into it, ".tif" is used. The base name "Site" and the source
        // "dsm" with ".tiff" give "Site_dsm.tiff".
        std::string extension = common::ToValidUtf8Lossy(path.extension().string());
        if (extension.empty() || extension.find("\xEF\xBF\xBD") != std::string::npos) {
          extension = ".tif";
        }
        const fs::path output = folder / fmt::format("{}_{}{}", base_name_, source.name, extension);
        // The 0 stands for no target and is not read, since `transform` is false in that case.
        auto written = export_geotiff(path, output, source.heights, target_epsg.has_value(),
                                      target_epsg.value_or(0), geo_tools_ ? &*geo_tools_ : nullptr);
        if (!written) {
          log::Error(kTarget, "  Failed to export {}: {}", source.name, written.error());
          return fail(export_record(product.export_code, std::string(product.export_message)));
        }
        log::Debug(kTarget, "  Exported {} -> {}", path.string(), output.string());
        for (const fs::path& file : *written) {
          // Relative to the export folder, with a forward slash, for example "dsm/Site_dsm.tif";
          // side files are listed the same way.
          exported_files_.push_back(fmt::format("{}/{}", product.folder, file_name_text(file)));
        }
      }
    }
    return true;
  }

  bool export_contours() {
    if (!contour_tools_) return true;
    const auto& tiling = request_.project_chunk.tiling_info;
    const fs::path dtm(tiling.digital_terrain_model_file_path);
    const double interval = tiling.contour_interval;
    // Contour lines need the chunk's flags, a terrain model on disk and a usable interval. The
    // finite test keeps out NaN and infinity; zero or a negative interval would give no series of
    // levels.
    const bool possible = tiling.has_contours && tiling.has_digital_terrain_model &&
                          std::isfinite(interval) && interval > 0 && path_exists(dtm);
    const fs::path folder = export_dir_ / "contours";
    if (possible) {
      std::error_code error;
      fs::create_directories(folder, error);
      if (error) {
        log::Error(kTarget, "  Failed to create contours sub-folder: {}", error.message());
        return fail(export_record(
            "1316EC", "Failed to create the contour line output folder during export."));
      }
    }
    const auto target_epsg = request_.crs.specific_epsg();
    // Declared outside the loop so that the prepared raster lasts for all formats. It is removed
    // on leaving the function, whether by success or by an error.
    ScratchRemover scratch;
    std::optional<ContourSource> source;
    for (common::VectorFormat format : contour_formats_) {
      const std::string_view text = common::enum_name(format);
      progress_.step("export.contours", text);
      // Decided after the step was sent, so skipped formats count too. The folder wasn't created
      // in this case.
      if (!possible) {
        log::Warn(kTarget, "  No DTM or no contour interval to trace contour lines from, skipping");
        continue;
      }
      log::Info(kTarget, "Exporting contour lines every {} m as {}...",
                common::FormatPlainDecimal(interval), text);
      std::expected<std::vector<fs::path>, std::string> written;
      // The source is prepared for the first format and reused for the next, so the terrain model
      // is warped once at most. If that fails, `source` stays empty, the tracing is passed over,
      // and the error in `written` reaches the common check below.
      if (!source) {
        auto made = make_scratch_folder(folder, ".contours-");
        if (made) {
          scratch.folder = *made;
          auto prepared =
              prepare_contour_source(dtm, *made, target_epsg.has_value(), target_epsg.value_or(0),
                                     geo_tools_ ? &*geo_tools_ : nullptr);
          if (prepared) {
            source = std::move(*prepared);
          } else {
            written = std::unexpected(prepared.error());
          }
        } else {
          written = std::unexpected(made.error());
        }
      }
      if (source) {
        const bool dxf = format == common::VectorFormat::kDxf;
        // The extension and the tool's format are both picked by `dxf`, so a new vector format
        // needs a change in both places. The returned list can hold more than the named file, and
        // all of it is added to the result.
        written = common::generate_contours(
            source->raster, source->crs_file,
            folder / fmt::format("{}_contours.{}", base_name_, dxf ? "dxf" : "shp"), interval,
            dxf ? common::ContourFormat::Dxf : common::ContourFormat::Shapefile,
            contour_tools_->gdal_contour, contour_tools_->gdal_translate,
            contour_tools_->gdal_folder);
      }
      if (!written) {
        log::Error(kTarget, "  Failed to export the contour lines: {}", written.error());
        return fail(export_record("1317EC", "Failed to export the contour lines."));
      }
      for (const fs::path& file : *written) {
        log::Debug(kTarget, "  Exported {}", file.string());
        exported_files_.push_back("contours/" + file_name_text(file));
      }
    }
    return true;
  }

  // One mesh in its two file forms. `word` goes into file names, log lines and error texts. The
  // pointers lead into the request.
  struct MeshLevel {
    std::string_view word;
    const std::string* obj;
    const std::string* glb;
  };

  // Copies a local mesh into the export folder as `name`; the I/O error on
  // failure.
  std::expected<void, std::string> copy_mesh(const fs::path& source, const std::string& name,
                                             bool obj) {
    const fs::path output = export_dir_ / name;
    if (auto copied = copy_file(source, output, ""); !copied) return copied;
    log::Debug(kTarget, "  Copied {} -> {}", source.string(), output.string());
    // Added before the companions, so the mesh stands ahead of its material file and texture in
    // the result. Trouble with the companions doesn't make the copy fail.
    exported_files_.push_back(name);
    if (obj) copy_obj_companions(source, output, exported_files_);
    return {};
  }

  // Exports the meshes for each distinct format, from the local files or, for a georeferenced
  // chunk, through `export_geo_mesh`. A format is one step, whatever number of detail levels it
  // writes.
  bool export_meshes() {
    const auto formats = normalized_formats(request_.mesh);
    const auto& chunk = request_.project_chunk;
    const auto& geo = chunk.georeference_info;
    const auto& local = chunk.reconstruction_info;
    for (common::MeshFormat format : formats) {
      const std::string_view text = common::enum_name(format);
      const bool obj = format == common::MeshFormat::kObj;
      if (!geo.is_georeferenced) {
        progress_.step("export.mesh", text);
        log::Info(kTarget, "Exporting local textured mesh as {}...", text);
        // The format still uses its step, and the run goes on with a warning, since a local mesh
        // has no position to place tiles at.
        if (format == common::MeshFormat::k3dTiles) {
          log::Warn(kTarget, "  3D Tiles needs a georeferenced mesh, skipping");
          continue;
        }
        const fs::path textured(obj ? local.mesh_textured_obj_file_path
                                    : local.mesh_textured_glb_file_path);
        if (!path_exists(textured)) {
          // A missing textured mesh is only a warning and the decimated ones below are still
          // tried. A copy that fails for a file that is there ends the run.
          log::Warn(kTarget, "  Local textured mesh not found at {}, skipping", textured.string());
        } else if (auto copied = copy_mesh(
                       textured, fmt::format("{}_mesh_textured.{}", base_name_, text), obj);
                   !copied) {
          log::Error(kTarget, "  Failed to copy local textured mesh: {}", copied.error());
          return fail(
              export_record("140EC", "Failed to copy the textured mesh file during export."));
        }
        const MeshLevel levels[] = {
            {"strong", &local.mesh_decimated_strong_obj_file_path,
             &local.mesh_decimated_strong_glb_file_path},
            {"medium", &local.mesh_decimated_medium_obj_file_path,
             &local.mesh_decimated_medium_glb_file_path},
            {"light", &local.mesh_decimated_light_obj_file_path,
             &local.mesh_decimated_light_glb_file_path},
        };
        for (const MeshLevel& level : levels) {
          const fs::path source(obj ? *level.obj : *level.glb);
          // A decimated level may well not exist, so it is passed over without a warning.
          if (!path_exists(source)) continue;
          auto copied = copy_mesh(
              source, fmt::format("{}_mesh_decimated_{}.{}", base_name_, level.word, text), obj);
          if (!copied) {
            log::Error(kTarget, "  Failed to copy decimated mesh ({}): {}", level.word,
                       copied.error());
            return fail(std::move(export_record(
                                      "145EC", fmt::format("Failed to copy the decimated mesh ({}) "
                                                           "file during export.",
                                                           level.word)))
                            .with_param_value("level", std::string(level.word)));
          }
        }
        continue;
      }
      progress_.step("export.geoMesh", text);
      log::Info(kTarget, "Exporting georeferenced mesh as {}...", text);
      if (!export_geo_mesh(format)) return false;
    }
    return true;
  }

  // Exports one format of the georeferenced mesh. OBJ and GLB treat each detail level by itself
  // and skip absent ones; 3D Tiles need all levels together and fail if one is missing. With false
  // the error event has been sent.
  bool export_geo_mesh(common::MeshFormat format) {
    const auto& geo = request_.project_chunk.georeference_info;
    const auto target_epsg = request_.crs.specific_epsg();
    const GeoExportTools* tools = geo_tools_ ? &*geo_tools_ : nullptr;
    const MeshLevel textured{"textured", &geo.mesh_textured_enu_obj_file_path,
                             &geo.mesh_textured_enu_glb_file_path};
    const MeshLevel levels[] = {
        {"strong", &geo.mesh_decimated_strong_enu_obj_file_path,
         &geo.mesh_decimated_strong_enu_glb_file_path},
        {"medium", &geo.mesh_decimated_medium_enu_obj_file_path,
         &geo.mesh_decimated_medium_enu_glb_file_path},
        {"light", &geo.mesh_decimated_light_enu_obj_file_path,
         &geo.mesh_decimated_light_enu_glb_file_path},
    };
    const auto level_record = [](std::string_view code, std::string_view message,
                                 std::string_view word) {
      // fmt checks format strings at compile time, but this one arrives as a parameter, so it is
      // wrapped as a run-time string. The message must hold one pair of braces for the level; the
      // same word is also attached as the "level" parameter.
      return std::move(export_record(code, fmt::format(fmt::runtime(message), word)))
          .with_param_value("level", std::string(word));
    };
    if (format == common::MeshFormat::kObj) {
      // Lists all the files that came with the mesh, but only after a success. The error is left
      // to the caller, which knows the code that fits the level.
      const auto write = [&](const MeshLevel& level, const std::string& name) {
        const fs::path output = export_dir_ / name;
        auto written = export_mesh_obj(*level.obj, output, geo.enu_geo_origin,
                                       target_epsg.has_value(), target_epsg.value_or(0), tools);
        if (written) {
          log::Debug(kTarget, "  Exported {} -> {}", *level.obj, output.string());
          for (const fs::path& file : *written) exported_files_.push_back(file_name_text(file));
        }
        return written;
      };
      if (!path_exists(*textured.obj)) {
        log::Warn(kTarget, "  Geo textured OBJ not found at {}, skipping", *textured.obj);
      } else if (auto written = write(textured, base_name_ + "_geo_mesh_textured.obj"); !written) {
        log::Error(kTarget, "  Failed to export geo textured mesh OBJ: {}", written.error());
        return fail(export_record("160EC", "Failed to export the georeferenced textured mesh."));
      }
      for (const MeshLevel& level : levels) {
        if (!path_exists(*level.obj)) continue;
        auto written =
            write(level, fmt::format("{}_geo_mesh_decimated_{}.obj", base_name_, level.word));
        if (!written) {
          log::Error(kTarget, "  Failed to export geo decimated mesh OBJ ({}): {}", level.word,
                     written.error());
          return fail(level_record(
              "170EC", "Failed to export the georeferenced decimated mesh ({}).", level.word));
        }
      }
      return true;
    }
    if (format == common::MeshFormat::kGlb) {
      const auto write = [&](const MeshLevel& level, const std::string& name) {
        return export_mesh_glb(*level.obj, *level.glb, export_dir_ / name, geo.enu_geo_origin,
                               target_epsg.has_value(), target_epsg.value_or(0), tools);
      };
      // Either file is enough to try the level. Which one is really needed depends on the target,
      // and `export_mesh_glb` checks that: a level with only the other file ends in an error and
      // isn't skipped.
      const auto present = [](const MeshLevel& level) {
        return path_exists(*level.obj) || path_exists(*level.glb);
      };
      if (!present(textured)) {
        log::Warn(kTarget, "  Geo textured mesh sources not found, skipping");
      } else {
        const std::string name = base_name_ + "_geo_mesh_textured.glb";
        if (auto written = write(textured, name); !written) {
          log::Error(kTarget, "  Failed to export geo textured mesh GLB: {}", written.error());
          return fail(
              export_record("1592EC", "Failed to export the georeferenced textured mesh as GLB."));
        }
        log::Debug(kTarget, "  Exported geo textured mesh GLB -> {}",
                   (export_dir_ / name).string());
        exported_files_.push_back(name);
      }
      for (const MeshLevel& level : levels) {
        if (!present(level)) continue;
        const std::string name =
            fmt::format("{}_geo_mesh_decimated_{}.glb", base_name_, level.word);
        if (auto written = write(level, name); !written) {
          log::Error(kTarget, "  Failed to export geo decimated mesh GLB ({}): {}", level.word,
                     written.error());
          return fail(level_record("1651EC",
                                   "Failed to export the georeferenced decimated mesh ({}) as GLB.",
                                   level.word));
        }
        log::Info(kTarget, "  Exported geo decimated mesh GLB ({}) -> {}", level.word,
                  (export_dir_ / name).string());
        exported_files_.push_back(name);
      }
      return true;
    }
    // Skipped with a warning and counted as success. The tiles are placed by the geographic
    // origin, which a local control point frame doesn't have.
    if (local_gcp_frame(request_.project_chunk)) {
      log::Warn(kTarget, "  3D Tiles needs a real position on Earth, skipping");
      return true;
    }
    // Ordered from the full mesh to the most strongly reduced one. The builder gets them by
    // position alone, so the order must stay; it differs from the strong, medium, light order of
    // the table above.
    const std::array<fs::path, 4> lods = {fs::path(geo.mesh_textured_enu_glb_file_path),
                                          fs::path(geo.mesh_decimated_light_enu_glb_file_path),
                                          fs::path(geo.mesh_decimated_medium_enu_glb_file_path),
                                          fs::path(geo.mesh_decimated_strong_enu_glb_file_path)};
    for (const fs::path& lod : lods) {
      if (path_exists(lod)) continue;
      log::Error(kTarget, "  ENU GLB for 3D Tiles not found at {}", lod.string());
      return fail(
          export_record("175EC", "Cannot generate 3D Tiles: a mesh level of detail is missing."));
    }
    const std::string folder = base_name_ + "_geo_mesh_3dtiles";
    const auto& o = geo.enu_geo_origin;
    log::Info(kTarget, "  Running glb_to_3dtiles (origin: {}, {}, {})...", o[0], o[1], o[2]);
    // Built from the ENU meshes and their origin. The target coordinate system plays no part, so
    // the tiles are the same for any target.
    auto tileset = glb2tiles::build_tiles(lods, o[0], o[1], o[2], 0, export_dir_ / folder);
    if (!tileset) {
      log::Error(kTarget, "  3D Tiles generation failed: {}", tileset.error());
      return fail(export_record("178EC", "Failed to generate 3D Tiles from mesh GLBs."));
    }
    log::Info(kTarget, "  3D Tiles generated: {}", tileset->string());
    // Only the entry file is listed; the tiles it refers to lie in the same folder.
    exported_files_.push_back(folder + "/tileset.json");
    return true;
  }

  // Builds the PDF into the export folder and enters its path and the omitted sections in
  // `result`. On failure `result` is left as it was, with no PDF path, and a warning event is sent
  // through its own channel instead of `fail`, so the result event can still follow.
  void build_report(ExportResult& result) {
    const common::ExportReportOptions& options = *request_.report;
    report::ReportBuildRequest report_request{
        .chunk = request_.project_chunk,
        .project_name = options.project_name,
        .destination = export_dir_,
        .title = options.title,
        .subtitle = options.subtitle,
        .branding = options.branding,
        .hero_image_path = options.hero_image_path
                               ? std::optional<fs::path>(*options.hero_image_path)
                               : std::nullopt,
        .language = options.language,
        .export_crs = request_.crs,
        .section_switches = {},
        .full_tables = false,
        .keep_sources = false,
    };
    // The callback maps the report's own 0 to 100 onto the part of the scale left by the products:
    // with products, 50 arrives as 85. It captures this run, so it must not be called after the
    // run has ended.
    auto built = report::build_report(
        app_, report_request,
        [this](std::string_view key, int percent) { progress_.report(key, percent); });
    if (built) {
      log::Info(kTarget, "Report written to {}", built->pdf_path.string());
      result.pdf_path = built->pdf_path.string();
      result.report_sections_omitted = built->sections_omitted;
      return;
    }
    const report::ReportError& error = built.error();
    log::Error(kTarget, "Report generation failed [{}]: {}", error.code, error.detail);
    // The two flags are the reverse of those in `export_record`, and the context is that of the
    // report, so this record differs from the ones that end an export.
    FrontendErrorMessage record = FrontendErrorMessage::New(ErrorContext::kSegmentReport, false,
                                                            true, error.code, error.message);
    for (const auto& [key, value] : error.params) {
      // `with_param_value` is called on a moved record and its result assigned back, so the
      // parameters add up over the loop.
      record = std::move(record).with_param_value(key, value);
    }
    common::emit_frontend_error(*app_, kExportReportWarningEvent, std::move(record));
  }

  common::AppHandleRef app_;
  // A reference, not a copy: the request must outlive the run, and the pointers kept in the
  // raster, mesh and splat entries rely on it too.
  const common::ExportRequest& request_;
  // Built from the same request that is exported, so its total fits the steps that the run will
  // send.
  ExportProgress progress_;
  fs::path export_dir_;
  std::optional<GeoidExportContext> geoid_;
  // Empty without a specific target. Once set it must stay in place, because settings and
  // transform targets keep pointers into it.
  std::optional<GeoExportTools> geo_tools_;
  std::optional<LasCrs> las_crs_;
  std::vector<common::VectorFormat> contour_formats_;
  std::optional<tiling::ContourTools> contour_tools_;
  // Empty when the chunk has no splat; `choose_splat` must have run before `export_splat` reads
  // it.
  std::optional<SplatSource> splat_source_;
  std::optional<fs::path> encoder_;
  std::string base_name_;
  // Names relative to the export folder, in the order written; they become `exportedFiles` in the
  // result.
  std::vector<std::string> exported_files_;
};

}  // namespace

// The run lives only for this statement, so the call returns once the last event has been sent and
// `request` need not be kept any longer.
void run_export(const common::AppHandleRef& app, const common::ExportRequest& request) {
  ExportRun(app, request).run();
}

void export_chunk_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                          command::DecodedArgs& args) {
  // Taken out of `args` into a local, which keeps it alive for the whole run; the run itself only
  // refers to it.
  const common::ExportRequest request = std::move(args.get<common::ExportRequest>("request"));
  run_export(app, request);
  // Answered with null after both success and failure, since the outcome has already gone out as
  // an event. The caller must listen for the result and error events to learn how the export
  // ended.
  command::answer_null(call, {});
}

}  // namespace corvane::exports
