// The body of "export_chunk_command": one run writes the chosen products of
// a chunk into a new folder "CORVANE_EXPORT_<local time>" under the
// request's destination, for other software. It never changes the chunk.
//
// A run checks everything that needs no product first (the geoid model, the
// destination, the folder, the GDAL tools of a target EPSG, the contour
// tools, the LAS CRS, the splat converter), then writes the point clouds,
// the splat, the rasters, contours and meshes, builds the report when one
// is asked and ends with one "export_chunk_command_result". Every failure
// but the report's ends the run with one "export_chunk_command_error"; a
// failed report is one "export_report_warning" and the result follows. Each
// step starts with one "export_progress".
//
// The export folder is created exclusively: when a run of the same second
// made it already, "_2", "_3" … is appended to the name.
//
// The run is a job of kind `Export` for the chunk; a cancel ends its
// children, and the failing step's error is dropped while the job ends with
// "task_cancelled". Log target "corvane_lib::export::export_command".
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/export_request_records.h"
#include "src/common/frontend_error_message.h"
#include "src/export/export_command_records.h"
#include "src/export/las_writer.h"
#include "src/geoid/geoid_sampler.h"

namespace corvane::exports {

// The geoid model of a run and its undulation at the chunk's ENU origin.
struct GeoidExportContext {
  geoid::GeoidSampler sampler;
  double origin_undulation = 0.0;
};

// The GDAL tools of a run that targets an EPSG code.
struct GeoExportTools {
  std::filesystem::path gdaltransform;
  std::filesystem::path gdalwarp;
  std::filesystem::path gdal_translate;
  std::filesystem::path gdal_folder;
  std::optional<geoid::GeoidSampler> geoid;
};

// Whether and how the request's geoid model is applied: none without one;
// "343EC" unless the run targets an EPSG code on a chunk georeferenced on
// Earth; "353EC" (param "code") for a target that is compound already;
// "373EC" for ground control without a recorded height reference; the
// sampler's own records when the model cannot be opened or sampled.
std::expected<std::optional<GeoidExportContext>, common::FrontendErrorMessage>
resolve_geoid_context(const common::AppHandle& app, const common::ExportRequest& request,
                      std::optional<std::uint32_t> target_epsg);

// "CORVANE_EXPORT_%Y-%m-%d_%H-%M-%S" of the local time `when`.
std::string export_folder_name(std::time_t when);

// Creates `destination`/`name` exclusively, else `name` + "_2", "_3" …;
// answers the created folder or the file system's error text.
std::expected<std::filesystem::path, std::string> create_export_folder(
    const std::filesystem::path& destination, const std::string& name);

// What both point-cloud calls of a run share.
struct PointCloudExportSettings {
  std::optional<std::uint32_t> target_epsg;
  std::filesystem::path export_dir;
  std::string base_name;
  std::array<double, 3> enu_origin = {0.0, 0.0, 0.0};  // latitude, longitude, height
  const GeoExportTools* geo_tools = nullptr;
  const LasCrs* las_crs = nullptr;
  bool georeferenced = false;
  bool las_1_4 = true;
};

// Writes the sparse or dense cloud at `source` once per format of
// `formats` (distinct, ascending) as "<base>_<product>.<format>", appending
// each written name to `exported_files`. A georeferenced cloud with a
// target EPSG and tools is reprojected once per call; the dense cloud's
// LAS and LAZ carry its ".class" codes when they read. A missing source
// only advances the progress. Failures are the records "101EC", "120EC",
// "188EC", "189EC", "63EC", "81EC".
std::expected<void, common::FrontendErrorMessage> export_point_clouds(
    const PointCloudExportSettings& settings, bool dense, const std::filesystem::path& source,
    const std::vector<common::PointCloudFormat>& formats, ExportProgress& progress,
    std::vector<std::string>& exported_files);

// The last component of `path` as text (invalid characters replaced),
// empty without one.
std::string file_name_text(const std::filesystem::path& path);

// A new folder `prefix` + six random letters or digits in `parent`, or
// "Failed to create a scratch folder: <error>".
std::expected<std::filesystem::path, std::string> make_scratch_folder(
    const std::filesystem::path& parent, std::string_view prefix);

// Writes the GeoTIFF `source` to `destination`: a copy with its ".tfw" and
// ".prj" side files when there is no transform (or no tools), else
// reprojected into EPSG:`epsg`; a raster of `heights` gets the tools' geoid
// first (then declared as the compound system) and "nan" as no-data.
// Answers the written paths, the destination first.
std::expected<std::vector<std::filesystem::path>, std::string> export_geotiff(
    const std::filesystem::path& source, const std::filesystem::path& destination, bool heights,
    bool transform, std::uint32_t epsg, const GeoExportTools* tools);

// The raster that contour lines are traced from and its CRS side file:
// the terrain model itself in its local frame, or its export as
// "dtm.tif" in `work_folder` when the run targets `epsg`.
struct ContourSource {
  std::filesystem::path raster;
  std::optional<std::filesystem::path> crs_file;
};
std::expected<ContourSource, std::string> prepare_contour_source(
    const std::filesystem::path& dtm, const std::filesystem::path& work_folder, bool transform,
    std::uint32_t epsg, const GeoExportTools* tools);

// Writes the OBJ `source` to `destination`, projected into EPSG:`epsg`
// with `tools` when `transform` is set and tools are given, else copied;
// the MTL beside the source (its stem + ".mtl") is copied under the
// destination's stem, which the written OBJ's "mtllib" then names, and
// "texture.png" is copied beside it. Answers the written paths, the OBJ
// first.
std::expected<std::vector<std::filesystem::path>, std::string> export_mesh_obj(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    const std::array<double, 3>& origin, bool transform, std::uint32_t epsg,
    const GeoExportTools* tools);

// After a plain copy of the OBJ `source` to `destination`: copies its MTL
// (under the destination's stem, named by the copy's "mtllib") and its
// texture beside the copy and appends their names; failures are warnings.
void copy_obj_companions(const std::filesystem::path& source,
                         const std::filesystem::path& destination,
                         std::vector<std::string>& exported_files);

// Points every "mtllib" line of the OBJ at `obj` to `mtl_name`; the file
// is replaced whole.
std::expected<void, std::string> point_mtllib(const std::filesystem::path& obj,
                                              const std::string& mtl_name);

// Moves the vertices of the OBJ at `obj` by minus its local origin (the
// minimum of its vertices rounded down to whole units) and answers that
// origin; the file is replaced whole.
std::expected<std::array<double, 3>, std::string> shift_to_local_origin(
    const std::filesystem::path& obj);

// Writes the GLB `destination`: with a target EPSG and tools, converted
// from the projected OBJ shifted to its local origin, which becomes the
// GLB node's translation; else a copy of `source_glb`.
std::expected<void, std::string> export_mesh_glb(const std::filesystem::path& source_obj,
                                                 const std::filesystem::path& source_glb,
                                                 const std::filesystem::path& destination,
                                                 const std::array<double, 3>& origin,
                                                 bool transform, std::uint32_t epsg,
                                                 const GeoExportTools* tools);

// One whole run; every outcome is sent as events.
void run_export(const common::AppHandleRef& app, const common::ExportRequest& request);

void export_chunk_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                          command::DecodedArgs& args);

}  // namespace corvane::exports
