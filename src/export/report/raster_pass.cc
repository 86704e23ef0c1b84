/*
 * Turns the raster files named by a project chunk into the surface model, terrain model and
 * orthophoto sections of the report, by way of gdal_translate. render_rasters drives the work: it
 * finds the tools and makes a scratch folder, then samples elevation grids into that folder and
 * renders previews into the workspace's assets. A sampled grid gives the value range that
 * stretches an uncoloured preview, and the valid cells of the surface model give the covered area.
 * Trouble with one raster is logged and costs only what depends on it, which is why the helpers
 * hand back expected or optional values.
 */
#include "src/export/report/raster_pass.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "src/common/log.h"
#include "src/export/report/format.h"
#include "src/export/report/report_support.h"

namespace corvane::exports::report {
namespace fs = std::filesystem;

namespace {

// Columns of the sampled elevation grids. The area and the elevation range are computed from this
// resampled grid, so they approximate the full raster.
constexpr std::uint32_t kSampleWidth = 1024;
// Pixels across each preview image; the height follows from the raster's proportions.
constexpr std::uint32_t kFigureWidth = 2000;

// False for an empty path, a missing file, a folder or a failed query. The error_code overload
// keeps a file system error from throwing.
bool IsFile(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_regular_file(path, error) && !error;
}

std::expected<std::string, std::string> ReadAll(const fs::path& path, std::ios::openmode mode) {
  std::ifstream in(path, mode);
  if (!in) return std::unexpected(std::generic_category().message(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // Only a failed read of the input counts. An empty file sets the fail bit of `text`, as nothing
  // was inserted, yet still gives an empty string.
  if (in.bad()) return std::unexpected(std::string("read error"));
  return text.str();
}

// The result is a view into `text` and must not outlive it; blank text gives an empty view.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const std::size_t begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
}

// The whole of `word` as a double ("+1.5", "1e3", "inf" and "NaN" too).
std::optional<double> ParseDouble(std::string_view word) {
  // std::from_chars takes no leading plus, so one is dropped. "+-5" and "++5" keep theirs and are
  // refused below.
  if (word.size() > 1 && word.front() == '+' && word[1] != '-' && word[1] != '+') {
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The number must fill the whole word: "1.5m" is refused, and so is a value outside the range of
  // a double.
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The lines of `text` cut at line feeds, one carriage return before each
// dropped.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line feed adds no empty line, but blank lines in between are kept: "a\r\n\r\nb\n"
  // gives "a", "" and "b".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Splits at runs of blanks, so repeated spaces give no empty words. The words are views into
// `line`.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  std::size_t at = line.find_first_not_of(kBlank);
  while (at != std::string_view::npos) {
    const std::size_t end = line.find_first_of(kBlank, at);
    words.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? end : line.find_first_not_of(kBlank, end);
  }
  return words;
}

// A count from a double: 0 for NaN or below zero, the largest value above
// the range.
std::uint64_t SaturatingCount(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  // The bound is 2^64, the first double past the range; casting it or anything above would be
  // undefined.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// The 32-bit counterpart of SaturatingCount. The cast cuts off fractions, so callers round first.
std::uint32_t ClampedPixels(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

// Reads four bytes, highest first: 00 00 07 D0 gives 2000. The caller must make sure that at + 3
// is inside `bytes`. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
// over the bits already gathered.
std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// A fresh folder ".tmp" + six letters or digits in the system's temporary
// folder, removed with its content when this goes.
class ScratchFolder {
 public:
  static std::expected<ScratchFolder, std::string> Make() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return std::unexpected(error.message());
    std::string name = (base / ".tmpXXXXXX").string();
    // mkdtemp creates the folder and writes the chosen letters over the X's in place, so `name`
    // has to be a writable buffer and holds the real path afterwards.
    if (::mkdtemp(name.data()) == nullptr) {
      return std::unexpected(std::generic_category().message(errno));
    }
    return ScratchFolder(fs::path(name));
  }
  // Empties the path of the moved-from object, whose destructor then removes nothing. Exactly one
  // object owns the folder, even while Make's result is moved into its std::expected.
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    // The error is dropped on purpose of cleanup: a destructor must not throw, and a leftover
    // folder does not affect the report.
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// A path without a file gives nothing and logs nothing, since a project need not have the model;
// only a failed sampling is worth a warning. `what` serves the log text alone.
std::optional<AsciiGrid> SampleModel(const gdal_tools::GdalTools& tools, const std::string& model,
                                     const fs::path& target, std::string_view what) {
  if (!IsFile(model)) return std::nullopt;
  auto grid = sample_ascii_grid(tools, model, target, kSampleWidth);
  if (grid) return std::move(*grid);
  log::Warn(kRasterPassTarget, "Could not sample the {}: {}", what, grid.error());
  return std::nullopt;
}

}  // namespace

std::expected<gdal_tools::GdalTools, std::string> resolve_gdal_tools(const common::AppHandle& app) {
  auto tools = gdal_tools::locate_gdal_tools(app);
  if (!tools) return std::unexpected(tools.error());
  // A located tool set is not enough: without gdal_translate neither previews nor grids can be
  // made, so that counts as failure too.
  if (!tools->find("gdal_translate")) {
    return std::unexpected(
        fmt::format("gdal_translate not found in {}",
                    tools->folder ? tools->folder->string() : std::string("PATH")));
  }
  return std::move(*tools);
}

// The coloured raster wins. The note is added only when the grey one stands in for it; if neither
// file exists, there is no source and no note.
std::optional<RasterSource> pick_raster_source(const std::string& coloured,
                                               const std::string& grey,
                                               model::ReportNote grey_note,
                                               model::NoteList& notes) {
  if (IsFile(coloured)) return RasterSource{coloured, true};
  if (IsFile(grey)) {
    notes.push_back(std::move(grey_note));
    return RasterSource{grey, false};
  }
  return std::nullopt;
}

// The chunk's flag decides first: when it is off, the paths are not looked at, even if files are
// there.
std::optional<RasterSource> dsm_source(const common::ProjectChunk& chunk, model::NoteList& notes) {
  const auto& tiling = chunk.tiling_info;
  if (!tiling.has_digital_surface_model) return std::nullopt;
  return pick_raster_source(
      tiling.colored_digital_surface_model_file_path, tiling.digital_surface_model_file_path,
      model::note("note.dsmGreyscale", model::NoteSeverity::kInfo, model::ReportScope::kDsm),
      notes);
}

std::optional<RasterSource> dtm_source(const common::ProjectChunk& chunk, model::NoteList& notes) {
  const auto& tiling = chunk.tiling_info;
  if (!tiling.has_digital_terrain_model) return std::nullopt;
  return pick_raster_source(
      tiling.colored_digital_terrain_model_file_path, tiling.digital_terrain_model_file_path,
      model::note("note.dtmGreyscale", model::NoteSeverity::kInfo, model::ReportScope::kDtm),
      notes);
}

std::optional<WorldFile> parse_world_file(std::string_view text) {
  std::vector<double> numbers;
  for (std::string_view line : Lines(text)) {
    // Lines that hold no number are passed over, so blank lines do no harm. The first six numbers
    // count and further ones are ignored.
    if (auto number = ParseDouble(Trim(line))) numbers.push_back(*number);
  }
  if (numbers.size() < 6) return std::nullopt;
  return WorldFile{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]};
}

std::expected<RasterPreview, std::string> render_raster_preview(
    const gdal_tools::GdalTools& tools, const fs::path& source, const fs::path& png,
    std::uint32_t width, std::optional<ValueRange> range) {
  if (!IsFile(source)) return std::unexpected("raster not found: " + source.string());
  // A height of 0 makes gdal_translate keep the proportions. WORLDFILE=YES writes the georeference
  // beside the PNG, and the extent below is read from there.
  std::vector<std::string> args = {"-of", "PNG", "-outsize", std::to_string(width), "0",
                                   "-co", "WORLDFILE=YES", "-q"};
  // Stretches the range linearly over 0 to 255 as bytes: with a range of 100 to 300, a height of
  // 200 lands in the middle, near 128. Without a range the values go through unscaled.
  if (range) {
    args.insert(args.end(), {"-ot", "Byte", "-scale", fmt::format("{}", range->first),
                             fmt::format("{}", range->second), "0", "255"});
  }
  args.push_back(source.string());
  args.push_back(png.string());
  if (auto ran = run_gdal_translate(tools, std::move(args)); !ran) {
    return std::unexpected(ran.error());
  }

  const auto bytes = ReadAll(png, std::ios::binary);
  // A PNG has its name in bytes 1 to 3, the width in bytes 16 to 19 and the height in 20 to 23, so
  // at least 24 bytes are needed. The size test must come first, as it guards the comparison and
  // both reads.
  if (!bytes || bytes->size() <= 23 || bytes->compare(1, 3, "PNG") != 0) {
    return std::unexpected("could not read the dimensions of " + png.string());
  }
  RasterPreview preview;
  preview.width = BigEndian32(*bytes, 16);
  preview.height = BigEndian32(*bytes, 20);

  std::optional<WorldFile> world;
  // Tries the second extension if the first file is missing or does not parse.
  for (const char* extension : {"wld", "pgw"}) {
    fs::path beside = png;
    beside.replace_extension(extension);
    if (auto text = ReadAll(beside, std::ios::in)) world = parse_world_file(*text);
    if (world) break;
  }
  if (!world) return std::unexpected("no world file was written beside " + png.string());

  // A world file places the centre of the upper left pixel, so half a pixel is taken off to reach
  // its outer corner. With a = 2 and c = 101, x0 is 100, and 50 pixels put x1 at 200.
  const double x0 = world->c - world->a / 2.0;
  const double y0 = world->f - world->e / 2.0;
  const double x1 = x0 + static_cast<double>(preview.width) * world->a;
  const double y1 = y0 + static_cast<double>(preview.height) * world->e;
  // For a north-up raster `e` is negative and y1 lies below y0. The minima and maxima put the
  // extent in the order xmin, ymin, xmax, ymax whatever the signs.
  preview.extent = {std::fmin(x0, x1), std::fmin(y0, y1), std::fmax(x0, x1), std::fmax(y0, y1)};
  preview.pixel_size = {std::fabs(world->a), std::fabs(world->e)};
  return preview;
}

// Works out the full raster's pixel count without opening it, from the .tfw file beside it and the
// extent of its preview: 200 units across at 0.05 per pixel make 4000 pixels.
std::optional<NativeRasterSize> native_raster_size(const fs::path& source,
                                                   const std::array<double, 4>& extent) {
  fs::path beside = source;
  beside.replace_extension("tfw");
  const auto text = ReadAll(beside, std::ios::in);
  if (!text) return std::nullopt;
  const auto world = parse_world_file(*text);
  // A zero pixel size would divide by zero below.
  if (!world || world->a == 0.0 || world->e == 0.0) return std::nullopt;
  NativeRasterSize size;
  size.pixel_size = {std::fabs(world->a), std::fabs(world->e)};
  // Rounds before the cast, because a quotient such as 3999.9999 would otherwise be cut to 3999.
  size.width = ClampedPixels(std::round(std::fabs((extent[2] - extent[0]) / world->a)));
  size.height = ClampedPixels(std::round(std::fabs((extent[3] - extent[1]) / world->e)));
  return size;
}

// `frame` describes the preview image, while the section's own pixel dimensions and GSD describe
// the source raster. An absent optional leaves its field unset; a missing world file costs only
// those two fields.
model::RasterSection raster_section(const RasterPreview& preview, const std::string& png_path,
                                    const fs::path& source, std::optional<double> requested_gsd,
                                    std::optional<std::string> crs,
                                    std::optional<ValueRange> elevation_range,
                                    std::optional<double> generation_seconds,
                                    std::optional<std::string> source_key) {
  const auto native = native_raster_size(source, preview.extent);
  if (!native) {
    log::Warn(kRasterPassTarget, "No world file beside {}: its pixel count and GSD are left out",
              source.string());
  }
  model::RasterSection section;
  auto& frame = section.frame;
  frame.path = png_path;
  frame.width_pixels = preview.width;
  frame.height_pixels = preview.height;
  frame.pixel_dimensions = format::format_pixel_dimensions(preview.width, preview.height);
  frame.width_meters = std::fabs(preview.extent[2] - preview.extent[0]);
  frame.height_meters = std::fabs(preview.extent[3] - preview.extent[1]);
  frame.width_label = format::format_adaptive(frame.width_meters);
  frame.height_label = format::format_adaptive(frame.height_meters);
  frame.extent = preview.extent;
  if (native) {
    section.pixel_dimensions = format::format_pixel_dimensions(native->width, native->height);
    section.gsd = format::format_gsd(native->pixel_size[0]);
  }
  if (requested_gsd) section.requested_gsd = format::format_gsd(*requested_gsd);
  section.crs = std::move(crs);
  if (elevation_range) {
    section.elevation_range =
        fmt::format("{} \u2013 {}", format::format_adaptive(elevation_range->first),
                    format::format_adaptive(elevation_range->second));
    section.elevation_min = elevation_range->first;
    section.elevation_max = elevation_range->second;
  }
  std::error_code error;
  // An unreadable size is left out and does not fail the section.
  const std::uintmax_t size = fs::file_size(source, error);
  if (!error) section.file_size = format::format_bytes(size);
  if (generation_seconds) section.generation_time = format::format_duration(*generation_seconds);
  section.source_key = std::move(source_key);
  return section;
}

std::expected<AsciiGrid, std::string> parse_ascii_grid(std::string_view text) {
  AsciiGrid grid;
  // NaN compares unequal to everything, so until a header line sets another value, no cell is
  // dropped as no-data.
  double no_data = std::numeric_limits<double>::quiet_NaN();
  bool header = true;
  for (std::string_view raw : Lines(text)) {
    const std::string_view line = Trim(raw);
    if (line.empty()) continue;
    const auto words = Words(line);
    if (header && words.size() >= 2) {
      std::string key(words[0]);
      // Lowers ASCII letters only, independent of the locale, so that "NODATA_value" and
      // "nodata_value" match alike.
      std::transform(key.begin(), key.end(), key.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      });
      const auto number = ParseDouble(words[1]);
      if (number) {
        bool known = true;
        if (key == "ncols") {
          grid.ncols = SaturatingCount(*number);
        } else if (key == "nrows") {
          grid.nrows = SaturatingCount(*number);
        } else if (key == "xllcorner" || key == "xllcenter") {
          grid.xll = *number;
        } else if (key == "yllcorner" || key == "yllcenter") {
          grid.yll = *number;
        } else if (key == "cellsize") {
          grid.cellsize = *number;
        } else if (key == "nodata_value") {
          no_data = *number;
        } else {
          known = false;
        }
        if (known) continue;
      }
    }
    // The first line that is not a known key with a number ends the header for good; from here on
    // each word is one cell.
    header = false;
    for (std::string_view word : words) {
      const auto value = ParseDouble(word);
      if (value && std::isfinite(*value) && *value != no_data) {
        grid.cells.push_back({true, *value});
      } else {
        // An unreadable, non-finite or no-data word still takes a cell, so that those after it
        // keep their positions.
        grid.cells.push_back({false, 0.0});
      }
    }
  }
  if (grid.ncols == 0 || grid.nrows == 0) {
    return std::unexpected(std::string("the ASCII grid carries no dimensions"));
  }
  // A product past the range of 64 bits pads nothing.
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(grid.ncols, grid.nrows, &total)) total = grid.cells.size();
  // Short data is filled up to ncols * nrows, while surplus cells stay.
  if (grid.cells.size() < total) grid.cells.resize(total);
  return grid;
}

// Goes through a file: gdal_translate writes `target`, which is then read back and parsed. The
// file stays behind, so its removal is up to the caller.
std::expected<AsciiGrid, std::string> sample_ascii_grid(const gdal_tools::GdalTools& tools,
                                                        const fs::path& source,
                                                        const fs::path& target,
                                                        std::uint32_t width) {
  if (!IsFile(source)) return std::unexpected("raster not found: " + source.string());
  auto ran = run_gdal_translate(tools, {"-of", "AAIGrid", "-outsize", std::to_string(width), "0",
                                        "-q", source.string(), target.string()});
  if (!ran) return std::unexpected(ran.error());
  const auto text = ReadAll(target, std::ios::in);
  if (!text) {
    return std::unexpected(fmt::format("Failed to read {}: {}", target.string(), text.error()));
  }
  return parse_ascii_grid(*text);
}

std::optional<ValueRange> grid_value_range(const AsciiGrid& grid) {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (const auto& cell : grid.cells) {
    if (!cell.valid) continue;
    if (cell.value < low) low = cell.value;
    if (cell.value > high) high = cell.value;
  }
  // Without a valid cell both bounds are still infinite, and there is no range. One valid cell
  // gives a range whose ends are equal.
  if (!std::isfinite(low) || !std::isfinite(high)) return std::nullopt;
  return ValueRange{low, high};
}

std::optional<model::RasterSection> render_raster_section(
    const gdal_tools::GdalTools& tools, const fs::path& assets, const RasterSource& source,
    const std::optional<AsciiGrid>& grid, const std::string& file_name,
    std::optional<double> generation_seconds,
    const std::pair<std::string, std::string>& source_keys) {
  std::optional<ValueRange> range;
  if (grid && !grid->cells.empty()) range = grid_value_range(*grid);
  // The range stretches only a grey source, as rescaling would distort finished colours. The
  // section below gets it in both cases, for its elevation figures.
  auto preview = render_raster_preview(tools, source.path, assets / file_name, kFigureWidth,
                                       source.coloured ? std::nullopt : range);
  if (!preview) {
    log::Warn(kRasterPassTarget, "{} section omitted: {}", file_name, preview.error());
    return std::nullopt;
  }
  auto crs = raster_srs(tools, source.path);
  return raster_section(*preview, "assets/" + file_name, source.path, std::nullopt,
                        std::move(crs), range, generation_seconds,
                        source.coloured ? source_keys.first : source_keys.second);
}

// Missing tools add a note for the reader as well as a log entry; a missing scratch folder is only
// logged. Either way the output returns without sections.
model::RasterPassOutput render_rasters(const common::AppHandle& app,
                                       const common::ProjectChunk& chunk,
                                       const typst::ReportWorkspace& workspace,
                                       model::NoteList& notes, const SectionRule& wanted,
                                       bool no_supplied_cover) {
  model::RasterPassOutput out;
  const auto tools = resolve_gdal_tools(app);
  if (!tools) {
    log::Warn(kRasterPassTarget, "Raster sections omitted, GDAL is unavailable: {}",
              tools.error());
    notes.push_back(model::caution_note("note.gdalUnavailable", model::ReportScope::kOverview));
    return out;
  }
  // Lives until this function returns and then deletes the .asc files. The parsed grids are in
  // memory by then and do not need them.
  const auto scratch = ScratchFolder::Make();
  if (!scratch) {
    log::Warn(kRasterPassTarget, "Raster sections omitted, no scratch directory: {}",
              scratch.error());
    return out;
  }

  const auto& tiling = chunk.tiling_info;
  const auto& timings = tiling.tiling_step_timings;
  // Sampled whether or not the DSM section is wanted, since the area depends on it. It reads the
  // plain model even when a coloured one exists, because that one holds colours and not heights.
  const auto dsm_grid = SampleModel(*tools, tiling.digital_surface_model_file_path,
                                    scratch->path() / "dsm.asc", "surface model");
  if (dsm_grid) {
    std::uint64_t valid = 0;
    // Each valid cell covers cellsize squared: 600000 cells of 0.5 give 150000. Cells without data
    // add nothing, so holes and margins are not counted.
    for (const auto& cell : dsm_grid->cells) valid += cell.valid ? 1 : 0;
    const double area =
        std::round(static_cast<double>(valid) * dsm_grid->cellsize * dsm_grid->cellsize);
    out.area = model::ReportArea{};
    out.area->value = format::format_thousands(SaturatingCount(area));
    out.area->unit_key = chunk.georeference_info.is_georeferenced ? "unit.m2" : "unit.u2";
    out.area->source_key = "overview.areaFromDsm";
  }

  if (wanted("dsm")) {
    // Looked up only for a wanted section, because the lookup may add the greyscale note.
    if (auto source = dsm_source(chunk, notes)) {
      out.dsm = render_raster_section(*tools, workspace.assets, *source, dsm_grid, "dsm.png",
                                      timings.dsm_seconds,
                                      {"dsm.sourceColoured", "dsm.sourceGrey"});
    }
  }

  if (wanted("dtm")) {
    if (auto source = dtm_source(chunk, notes)) {
      // This grid serves its section alone, so it is sampled only once a source is found.
      const auto dtm_grid = SampleModel(*tools, tiling.digital_terrain_model_file_path,
                                        scratch->path() / "dtm.asc", "terrain model");
      out.dtm = render_raster_section(*tools, workspace.assets, *source, dtm_grid, "dtm.png",
                                      std::nullopt, {"dtm.sourceColoured", "dtm.sourceGrey"});
    }
  }

  if (wanted("ortho") && tiling.has_orthophoto) {
    const fs::path ortho = tiling.orthophoto_tiff_file_path;
    // The orthophoto is an image without heights, so it skips the sampling and gets neither a
    // stretch nor an elevation range.
    if (!IsFile(ortho)) {
      log::Warn(kRasterPassTarget, "Orthophoto section omitted: {} does not exist",
                ortho.string());
    } else if (auto preview = render_raster_preview(*tools, ortho, workspace.assets / "ortho.png",
                                                    kFigureWidth, std::nullopt);
               !preview) {
      log::Warn(kRasterPassTarget, "Orthophoto section omitted: {}", preview.error());
    } else {
      // A GSD of zero or below counts as not requested and is left out.
      const std::optional<double> requested =
          tiling.orthophoto_gsd > 0.0 ? std::optional<double>(tiling.orthophoto_gsd)
                                      : std::nullopt;
      out.ortho = raster_section(*preview, "assets/ortho.png", ortho, requested,
                                 raster_srs(*tools, ortho), std::nullopt,
                                 timings.orthorectification_seconds, std::nullopt);
    }
  }

  // The cover reuses the preview already rendered for the section, so it needs a finished
  // orthophoto and has to come after it.
  if (no_supplied_cover && out.ortho) {
    out.cover = model::ReportHero{};
    out.cover->path = out.ortho->frame.path;
    out.cover->caption_key = "hero.ortho";
  }
  return out;
}

}  // namespace corvane::exports::report
