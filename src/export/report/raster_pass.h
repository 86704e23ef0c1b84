// The raster pass of the report build: the segment's surface model,
// terrain model and orthophoto as map figures in the workspace's assets
// folder, their sections, the covered area from the surface model and the
// orthophoto as the cover when none was supplied. Never fails. Log target
// "corvane_lib::export::report::raster_pass".
//
// All raster work runs through the GDAL command-line tools: the surface
// and terrain models are sampled into ESRI ASCII grids ("dsm.asc",
// "dtm.asc", at most 1024 cells across) in a scratch folder that lives as
// long as the pass, and every figure is a PNG of at most 2000 pixels
// across with the world file GDAL writes beside it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/project_chunk.h"
#include "src/export/report/model/report_model.h"
#include "src/export/report/typst/workspace.h"
#include "src/gdal_tools/gdal_tools.h"

namespace corvane::exports::report {

inline constexpr std::string_view kRasterPassTarget = "corvane_lib::export::report::raster_pass";

// Whether the section of that name ("dsm", "dtm", "ortho") is wanted.
using SectionRule = std::function<bool(std::string_view name)>;

// (min, max) of the values a figure is stretched over.
using ValueRange = std::pair<double, double>;

// The GDAL tools of the application, or "gdal_translate not found in
// <folder>" when gdal_translate is missing (gdalsrsinfo is not checked).
std::expected<gdal_tools::GdalTools, std::string> resolve_gdal_tools(const common::AppHandle& app);

// The raster a DSM or DTM section shows.
struct RasterSource {
  std::filesystem::path path;
  bool coloured = false;  // the coloured rendering, not the grey values

  bool operator==(const RasterSource&) const = default;
};

// The coloured file when it exists, else the grey one with `grey_note`
// appended to `notes`, else nothing (and no note).
std::optional<RasterSource> pick_raster_source(const std::string& coloured,
                                               const std::string& grey,
                                               model::ReportNote grey_note,
                                               model::NoteList& notes);
// The segment's surface or terrain model source; nothing when the segment
// has no such model.
std::optional<RasterSource> dsm_source(const common::ProjectChunk& chunk, model::NoteList& notes);
std::optional<RasterSource> dtm_source(const common::ProjectChunk& chunk, model::NoteList& notes);

// A rendered figure: its extent (min x, min y, max x, max y in the
// raster's units), its pixel size (both positive) and its pixel count.
struct RasterPreview {
  std::array<double, 4> extent{};
  std::array<double, 2> pixel_size{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const RasterPreview&) const = default;
};

// Renders `source` to the PNG `png`, `width` pixels across (the height
// keeps the aspect ratio), stretched over `range` to bytes when one is
// given, and reads back its size and the world file GDAL wrote beside it.
std::expected<RasterPreview, std::string> render_raster_preview(
    const gdal_tools::GdalTools& tools, const std::filesystem::path& source,
    const std::filesystem::path& png, std::uint32_t width, std::optional<ValueRange> range);

// The six numbers of a world file in file order: pixel width, the two
// rotation terms, pixel height, and the centre of the upper-left pixel.
struct WorldFile {
  double a = 0.0, d = 0.0, b = 0.0, e = 0.0, c = 0.0, f = 0.0;

  bool operator==(const WorldFile&) const = default;
};

// The first six numeric lines of `text`; nothing with fewer.
std::optional<WorldFile> parse_world_file(std::string_view text);

// The source raster's own pixel size and count, from the ".tfw" beside it
// over the preview's `extent`; nothing without a usable one.
struct NativeRasterSize {
  std::array<double, 2> pixel_size{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const NativeRasterSize&) const = default;
};
std::optional<NativeRasterSize> native_raster_size(const std::filesystem::path& source,
                                                   const std::array<double, 4>& extent);

// The section record of a rendered figure; `png_path` as the template
// opens it.
model::RasterSection raster_section(const RasterPreview& preview, const std::string& png_path,
                                    const std::filesystem::path& source,
                                    std::optional<double> requested_gsd,
                                    std::optional<std::string> crs,
                                    std::optional<ValueRange> elevation_range,
                                    std::optional<double> generation_seconds,
                                    std::optional<std::string> source_key);

// A raster sampled into an ESRI ASCII grid, cells row by row as the file
// lists them.
struct AsciiGrid {
  struct Cell {
    bool valid = false;
    double value = 0.0;

    bool operator==(const Cell&) const = default;
  };
  std::vector<Cell> cells;
  std::uint64_t ncols = 0;
  std::uint64_t nrows = 0;
  double xll = 0.0;  // lower-left corner or centre, as the header gives it
  double yll = 0.0;
  double cellsize = 1.0;
};

// Reads the text of an ASCII grid; fails with "the ASCII grid carries no
// dimensions" without both sizes.
std::expected<AsciiGrid, std::string> parse_ascii_grid(std::string_view text);

// Samples `source` into the ASCII grid `target`, `width` cells across,
// and reads it back.
std::expected<AsciiGrid, std::string> sample_ascii_grid(const gdal_tools::GdalTools& tools,
                                                        const std::filesystem::path& source,
                                                        const std::filesystem::path& target,
                                                        std::uint32_t width);

// The minimum and maximum of the valid cells; nothing unless both are
// finite.
std::optional<ValueRange> grid_value_range(const AsciiGrid& grid);

// A DSM or DTM section: the figure `file_name` in `assets`, stretched over
// the range of `grid` unless the source is coloured, with the key
// `source_keys.first` for a coloured source, else `source_keys.second`.
// Nothing when the figure cannot be rendered.
std::optional<model::RasterSection> render_raster_section(
    const gdal_tools::GdalTools& tools, const std::filesystem::path& assets,
    const RasterSource& source, const std::optional<AsciiGrid>& grid,
    const std::string& file_name, std::optional<double> generation_seconds,
    const std::pair<std::string, std::string>& source_keys);

model::RasterPassOutput render_rasters(const common::AppHandle& app,
                                       const common::ProjectChunk& chunk,
                                       const typst::ReportWorkspace& workspace,
                                       model::NoteList& notes, const SectionRule& wanted,
                                       bool no_supplied_cover);

}  // namespace corvane::exports::report
