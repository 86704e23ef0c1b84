// Raster work through the GDAL command-line tools, each run as a child of
// the calling thread's job (or the ambient job), so a cancel of that job
// ends it; every operation blocks until its last tool has ended.
//
// - `run_tool` starts one prepared command, waits for it while reading both
//   outputs, and turns a failure into "Failed to execute <label>: <error>"
//   or "<label> failed with exit code Some(N): <standard error>" (standard
//   error as the tool wrote it, invalid UTF-8 replaced, not trimmed).
// - The operations take the tool paths explicitly, and the GDAL folder
//   whose data environment the children get (none: the tools on PATH, the
//   environment unchanged). Their checks that need no tool (arguments,
//   existing inputs and tools, output path parts) run before any child.
// - Outputs that already exist (contour files, hillshades, converted
//   rasters) are replaced by renaming the new file over them, one step on
//   the same file system, so a failed replacement keeps the earlier file.
// - Messages show paths in their quoted form (common/debug_text.h);
//   numbers in command lines are plain decimals (common/number_text.h).
//
// Log target "corvane_lib::common::geotiff_transformer".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"
#include "src/geoid/geoid_sampler.h"

namespace corvane::common {

inline constexpr std::string_view kGeotiffTransformerTarget =
    "corvane_lib::common::geotiff_transformer";

// The output format of contour lines; the names are the log's.
enum class ContourFormat { GeoJson, Dxf, Shapefile };
std::string_view ContourFormatName(ContourFormat format);

// Runs `command`, discarding its standard output (see the file comment).
std::expected<void, std::string> run_tool(std::string_view label,
                                          ::platform::process::Command command);

// Traces contours every `interval` metres from `elevation` into `output`
// (its extension names the contour file), through a VRT that declares nan
// as nodata and `crs_file`'s system when given. Answers the files written
// beside `output`, named with its stem and each file's own extension,
// sorted by path: one for GeoJSON and DXF, the companion files too for a
// shapefile.
std::expected<std::vector<std::filesystem::path>, std::string> generate_contours(
    const std::filesystem::path& elevation, const std::optional<std::filesystem::path>& crs_file,
    const std::filesystem::path& output, double interval, ContourFormat format,
    const std::filesystem::path& gdal_contour, const std::filesystem::path& gdal_translate,
    const std::optional<std::filesystem::path>& gdal_folder);

// A multidirectional hillshade of `dsm` as a Cloud-Optimised GeoTIFF at
// `output`. Its work files lie beside `output` and are gone at the end.
std::expected<void, std::string> generate_hillshade(
    const std::filesystem::path& dsm, const std::optional<std::filesystem::path>& crs_file,
    const std::filesystem::path& output, const std::filesystem::path& gdaldem,
    const std::filesystem::path& gdal_translate,
    const std::optional<std::filesystem::path>& gdal_folder);

// Converts `input` in place into an LZW Cloud-Optimised GeoTIFF with
// internal overviews, its georeference from the world file beside it and
// its system from "<stem>.prj" in `prj_folder` (passed whether or not it
// exists; a missing world file only gives a warning).
std::expected<void, std::string> convert_to_cog(
    const std::filesystem::path& input, const std::filesystem::path& prj_folder,
    const std::filesystem::path& gdal_translate,
    const std::optional<std::filesystem::path>& gdal_folder);

// Warps `input` into EPSG:`horizontal` (EPSG:h+v with "-novshift" when
// `vertical` is given: the heights are only labelled, not shifted).
std::expected<void, std::string> reproject_geotiff(
    const std::filesystem::path& input, std::uint32_t horizontal,
    std::optional<std::uint32_t> vertical, const std::filesystem::path& output,
    const std::filesystem::path& gdalwarp, const std::optional<std::filesystem::path>& gdal_folder,
    const std::optional<std::filesystem::path>& crs_file, const std::optional<std::string>& nodata);

// Heights above the geoid of `model` for an elevation raster of
// ellipsoidal heights: writes into `work_folder` "heights.vrt" (the raster
// with `crs_file`'s system, nodata nan), "geoid.tif" (the model resampled
// by gdalwarp onto a lattice of `spacing` CRS units over the raster, at
// least 2 × 2 cells) and "corrected.vrt", whose one band GDAL computes as
// height minus lattice when it is read; answers the path of the latter.
// Refuses rotated rasters (before gdalwarp runs) and a model that does not
// cover the raster's corner and centre cells of the lattice.
std::expected<std::filesystem::path, std::string> apply_geoid_to_raster(
    const std::filesystem::path& raster, const std::filesystem::path& crs_file,
    const geoid::GeoidSampler& model, const std::filesystem::path& work_folder,
    const std::filesystem::path& gdal_translate, const std::filesystem::path& gdalwarp,
    const std::optional<std::filesystem::path>& gdal_folder, double spacing);

// The first span of `text` from `open` to the end of the first `close` at
// or after it, or "No <open or close> in <quoted file>".
std::expected<std::string_view, std::string> find_element(std::string_view text,
                                                          const std::filesystem::path& file,
                                                          std::string_view open,
                                                          std::string_view close);
// The unsigned value of the first `name="..."` of `text`: "No <name> in
// <file>", "Unterminated <name> in <file>" or "Bad <name> in <file>: <why>".
std::expected<std::uint64_t, std::string> read_size_attribute(std::string_view text,
                                                              const std::filesystem::path& file,
                                                              std::string_view name);

// The lattice size along one side: ceil(extent / spacing), saturated to the
// unsigned range (NaN: 0), at least 2.
std::uint64_t lattice_cells(double extent, double spacing);

}  // namespace corvane::common
