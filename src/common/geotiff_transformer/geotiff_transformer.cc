/*
 * Builds GDAL command lines, runs them as child processes and turns elevation rasters into
 * contours, hillshades, cloud optimized GeoTIFFs, reprojected rasters and geoid-corrected heights.
 * Each public operation first checks that its input paths exist, then starts its tools and hands
 * any failure back as text in std::expected. Contours, hillshades, COGs and the corrected VRT are
 * produced under a temporary name and renamed to the final one after the tools succeed, while
 * reprojection writes straight to its output. Contours, hillshade and geoid correction all start
 * from a small VRT that fixes nodata and the coordinate system, so the source raster itself stays
 * unchanged.
 */
#include "src/common/geotiff_transformer/geotiff_transformer.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>

#include "src/common/debug_text.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/process/process_registry.h"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;
namespace pp = ::platform::process;

constexpr std::string_view kTarget = kGeotiffTransformerTarget;

// Uses the overload that reports through an error code, so a lookup that fails, for example on an
// unreadable parent folder, counts as missing instead of throwing.
bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

// The I/O error text of `error`, as the registry words system errors.
std::string ErrorText(std::error_code error) {
  return process::IoError::FromSystem(error).message;
}

// Checks the path itself and does not search PATH, so a bare name such as "gdalwarp" passes only
// if such a file lies in the current folder. Whether the file can be executed shows up when it is
// started.
std::expected<void, std::string> RequireTool(const fs::path& tool, std::string_view what) {
  if (Exists(tool)) return {};
  return std::unexpected(fmt::format("{} not found: {}", what, DebugPath(tool)));
}

// Starts and waits; the start or wait failure as its I/O error text.
std::expected<process::Output, std::string> RunCollecting(pp::Command& command) {
  auto output = process::output(command);
  if (!output) return std::unexpected(output.error().message);
  return std::move(*output);
}

// Tools may print bytes that are not UTF-8, so they are converted before they go into an error
// message.
std::string StderrText(const process::Output& output) {
  return ToValidUtf8Lossy(output.stderr_bytes);
}

// Moves `from` over `to`, replacing `to` in one step.
std::expected<void, std::string> RenameOver(const fs::path& from, const fs::path& to) {
  // A rename cannot cross file systems. The callers therefore keep `from` in the folder of `to` or
  // in a folder directly below it.
  std::error_code error;
  fs::rename(from, to, error);
  if (!error) return {};
  return std::unexpected(fmt::format("Failed to rename {} to {}: {}", DebugPath(from),
                                     DebugPath(to), ErrorText(error)));
}

// "-co" options shared by the COG conversions.
std::vector<std::string> CogArguments() {
  // The format has to be named because convert_to_cog writes to a name ending in ".tmp", from
  // which GDAL could not tell it. Callers append their own options and then the input and output
  // paths, in that order.
  return {"-of", "COG", "-co", "COMPRESS=LZW", "-co", "BLOCKSIZE=512",
          "-co", "OVERVIEW_RESAMPLING=BILINEAR", "-co", "BIGTIFF=IF_SAFER"};
}

// gdal_translate into a VRT that declares nan as nodata and `crs_file`'s
// system when given.
std::expected<void, std::string> WriteSourceVrt(
    const fs::path& raster, const std::optional<fs::path>& crs_file, const fs::path& vrt,
    const fs::path& gdal_translate, const std::optional<fs::path>& gdal_folder) {
  // The VRT is a short text file that points at `raster` and holds no pixels, so the raster must
  // stay in place for as long as the VRT is read.
  std::vector<std::string> args = {"-of", "VRT"};
  // Without a file, the VRT keeps whatever system the raster itself declares.
  if (crs_file) {
    args.push_back("-a_srs");
    args.push_back(crs_file->string());
  }
  args.insert(args.end(), {"-a_nodata", "nan", raster.string(), vrt.string()});
  return run_tool("gdal_translate (VRT)",
                  gdal_tools::tool_command(gdal_translate, gdal_folder, std::move(args)));
}

// A new folder ".contours-XXXXXX" in `parent`, created exclusively.
std::expected<fs::path, std::string> CreateScratchFolder(const fs::path& parent) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  // create_directory returns false without an error when the folder already exists. That case
  // draws a new name and tries again, while a real error, such as a missing parent, ends the loop.
  for (;;) {
    std::string name = ".contours-";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(source)];
    const fs::path folder = parent / name;
    std::error_code error;
    if (fs::create_directory(folder, error)) return folder;
    if (error) return std::unexpected("Failed to create a scratch folder: " + ErrorText(error));
  }
}

// Removes a folder tree when it goes.
struct RemoveTreeOnExit {
  fs::path folder;
  ~RemoveTreeOnExit() {
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// Removes files when it goes; missing files and failures are ignored.
struct RemoveFilesOnExit {
  std::vector<fs::path> files;
  ~RemoveFilesOnExit() {
    for (const fs::path& file : files) {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  }
};

// The extension of `file` without its dot; empty when it has none or it is
// not valid UTF-8.
std::string ExtensionText(const fs::path& file) {
  const std::string extension = file.extension().string();
  // A lone trailing dot gives the extension ".", whose size is 1, so it counts as none. For
  // "a.tif" the result is "tif".
  return extension.size() > 1 && IsValidUtf8(extension) ? extension.substr(1) : std::string();
}

}  // namespace

std::string_view ContourFormatName(ContourFormat format) {
  switch (format) {
    case ContourFormat::GeoJson: return "GeoJson";
    case ContourFormat::Dxf: return "Dxf";
    case ContourFormat::Shapefile: return "Shapefile";
  }
  // Reached only by a value outside the three enumerators, which a cast could produce.
  return "GeoJson";
}

// Logs the full command before starting it, so it is on record even when the start fails. Success
// means exit code 0; otherwise the message carries the exit code and what the tool wrote to
// stderr.
std::expected<void, std::string> run_tool(std::string_view label, pp::Command command) {
  log::Debug(kTarget, "{} command: {}", label, command.DebugText());
  auto output = RunCollecting(command);
  if (!output) return std::unexpected(fmt::format("Failed to execute {}: {}", label, output.error()));
  if (!output->status.success()) {
    return std::unexpected(fmt::format("{} failed with exit code {}: {}", label,
                                       DebugExitCode(output->status.code), StderrText(*output)));
  }
  return {};
}

// Runs gdal_contour inside a scratch folder next to the output and then moves the results over.
// This way the files the driver writes can be found by listing the folder, and existing output is
// not touched until the tool has succeeded. Returns the final paths in sorted order.
std::expected<std::vector<fs::path>, std::string> generate_contours(
    const fs::path& elevation, const std::optional<fs::path>& crs_file, const fs::path& output,
    double interval, ContourFormat format, const fs::path& gdal_contour,
    const fs::path& gdal_translate, const std::optional<fs::path>& gdal_folder) {
  log::Info(kTarget, "Starting contour line generation ({})", ContourFormatName(format));
  log::Debug(kTarget, "Elevation raster: {}", DebugPath(elevation));
  log::Debug(kTarget, "Source CRS file: {}", DebugOptionalPath(crs_file));
  log::Debug(kTarget, "Output: {}", DebugPath(output));
  log::Debug(kTarget, "Interval: {} m", FormatPlainDecimal(interval));

  // Rejects zero, negative values, NaN and infinity before any file is created.
  if (!std::isfinite(interval) || !(interval > 0)) {
    return std::unexpected("Invalid contour interval: " + FormatPlainDecimal(interval));
  }
  if (!Exists(elevation)) {
    return std::unexpected("Elevation raster does not exist: " + DebugPath(elevation));
  }
  if (auto found = RequireTool(gdal_contour, "GDAL binary"); !found) return std::unexpected(found.error());
  if (auto found = RequireTool(gdal_translate, "GDAL binary"); !found) return std::unexpected(found.error());
  // A bare name such as "lines.shp" has no parent and is refused, since the scratch folder and the
  // results are placed by that parent.
  const fs::path parent = output.parent_path();
  if (parent.empty()) return std::unexpected("Output has no parent directory: " + DebugPath(output));
  if (output.stem().empty() || !IsValidUtf8(output.stem().string())) {
    return std::unexpected("Output has no file name: " + DebugPath(output));
  }
  // The extension is reused for the scratch file and compared against what the tool wrote, so an
  // output without one cannot be handled.
  if (output.extension().empty() || !IsValidUtf8(output.extension().string())) {
    return std::unexpected("Output has no extension: " + DebugPath(output));
  }

  auto scratch = CreateScratchFolder(parent);
  if (!scratch) return std::unexpected(scratch.error());
  // Must follow the creation directly: from here on each return, good or bad, deletes the scratch
  // folder with whatever is still in it.
  const RemoveTreeOnExit remove_scratch{*scratch};
  const fs::path vrt = *scratch / "source.vrt";
  // The fixed stem "contours" is what the listing below looks for. The VRT has the stem "source"
  // and so is not taken for a result.
  const fs::path contours = *scratch / ("contours" + output.extension().string());

  if (auto done = WriteSourceVrt(elevation, crs_file, vrt, gdal_translate, gdal_folder); !done) {
    return std::unexpected(done.error());
  }
  // The options must come before the two paths, which are added after the switch.
  std::vector<std::string> args = {"-i", FormatPlainDecimal(interval)};
  switch (format) {
    case ContourFormat::Shapefile:
      args.insert(args.end(), {"-f", "ESRI Shapefile", "-a", "elev"});
      break;
    case ContourFormat::Dxf:
      // With -3d the height is stored as the z of each vertex. The other two formats carry it in
      // an attribute named "elev" instead.
      args.insert(args.end(), {"-f", "DXF", "-3d"});
      break;
    case ContourFormat::GeoJson:
      args.insert(args.end(), {"-f", "GeoJSON", "-a", "elev", "-lco", "COORDINATE_PRECISION=2"});
      break;
  }
  args.insert(args.end(), {vrt.string(), contours.string()});
  if (auto done = run_tool("gdal_contour",
                           gdal_tools::tool_command(gdal_contour, gdal_folder, std::move(args)));
      !done) {
    return std::unexpected(done.error());
  }

  // One run can leave several files: a shapefile comes as .shp, .shx and .dbf, among others.
  // Listing the folder collects them without a fixed list of extensions.
  std::vector<fs::path> written;
  std::error_code error;
  fs::directory_iterator entries(*scratch, error);
  if (error) {
    return std::unexpected(
        fmt::format("Failed to list {}: {}", DebugPath(*scratch), ErrorText(error)));
  }
  for (const fs::directory_entry& entry : entries) {
    if (entry.path().stem() == "contours") written.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting gives callers the same order on each run, and fixes
  // the order of the moves below.
  std::sort(written.begin(), written.end());
  // An exit code of 0 is not taken as proof: the file with the requested extension must be there,
  // whatever other files were written.
  if (std::find(written.begin(), written.end(), contours) == written.end()) {
    return std::unexpected("gdal_contour wrote no " + DebugPath(contours));
  }

  std::vector<fs::path> targets;
  for (const fs::path& file : written) {
    // For the output "out/lines.shp", the scratch file "contours.dbf" becomes "out/lines.dbf". The
    // extension is appended to the stem, so a stem with dots of its own, like "a.b", is kept
    // whole.
    fs::path target = parent / (output.stem().string() + "." + ExtensionText(file));
    // A failed move stops the loop. Files moved before it stay at their targets, and those not yet
    // moved go away with the scratch folder.
    if (auto moved = RenameOver(file, target); !moved) return std::unexpected(moved.error());
    targets.push_back(std::move(target));
  }
  log::Info(kTarget, "Contour line generation completed successfully");
  return targets;
}

// Works in three steps, each reading the file of the one before: a VRT over the DSM, a tiled
// GeoTIFF with the shading, and a COG made from that. Only the finished COG is renamed to
// `output`.
std::expected<void, std::string> generate_hillshade(const fs::path& dsm,
                                                    const std::optional<fs::path>& crs_file,
                                                    const fs::path& output,
                                                    const fs::path& gdaldem,
                                                    const fs::path& gdal_translate,
                                                    const std::optional<fs::path>& gdal_folder) {
  log::Info(kTarget, "Starting hillshade generation");
  log::Debug(kTarget, "DSM: {}", DebugPath(dsm));
  log::Debug(kTarget, "Source CRS file: {}", DebugOptionalPath(crs_file));
  log::Debug(kTarget, "Output: {}", DebugPath(output));
  if (!Exists(dsm)) return std::unexpected("DSM does not exist: " + DebugPath(dsm));
  if (auto found = RequireTool(gdaldem, "GDAL binary"); !found) return std::unexpected(found.error());
  if (auto found = RequireTool(gdal_translate, "GDAL binary"); !found) return std::unexpected(found.error());

  // The work files sit beside the output: "out/hill.tif" gives "out/hill.source.vrt",
  // "out/hill.shaded.tmp.tif" and "out/hill.cog.tmp.tif". Being in the same folder lets the last
  // one be renamed into place. Two runs for the same output would share these names.
  const fs::path vrt = fs::path(output).replace_extension("source.vrt");
  const fs::path shaded = fs::path(output).replace_extension("shaded.tmp.tif");
  const fs::path cog = fs::path(output).replace_extension("cog.tmp.tif");
  // Declared before the first tool starts, so a failure in any step also clears the files of
  // earlier steps. After success the COG has already been renamed and its removal finds nothing.
  const RemoveFilesOnExit remove_work{{vrt, shaded, cog}};

  if (auto done = WriteSourceVrt(dsm, crs_file, vrt, gdal_translate, gdal_folder); !done) {
    return std::unexpected(done.error());
  }
  // Without -compute_edges, gdaldem would leave cells at the raster's edge and next to nodata
  // without a shade.
  if (auto done = run_tool(
          "gdaldem hillshade",
          gdal_tools::tool_command(gdaldem, gdal_folder,
                                   {"hillshade", vrt.string(), shaded.string(), "-multidirectional",
                                    "-compute_edges", "-of", "GTiff", "-co", "TILED=YES", "-co",
                                    "COMPRESS=LZW", "-co", "BIGTIFF=IF_SAFER"}));
      !done) {
    return std::unexpected(done.error());
  }
  std::vector<std::string> args = CogArguments();
  args.insert(args.end(), {shaded.string(), cog.string()});
  if (auto done = run_tool("gdal_translate (COG)",
                           gdal_tools::tool_command(gdal_translate, gdal_folder, std::move(args)));
      !done) {
    return std::unexpected(done.error());
  }
  if (auto moved = RenameOver(cog, output); !moved) return std::unexpected(moved.error());
  log::Info(kTarget, "Hillshade generation completed successfully");
  return {};
}

// Compresses `input` into a temporary sibling and renames that over `input`, so the original stays
// whole until the new file is complete. The coordinate system comes from a .prj file in
// `prj_folder` that has the same stem as the input.
std::expected<void, std::string> convert_to_cog(const fs::path& input, const fs::path& prj_folder,
                                                const fs::path& gdal_translate,
                                                const std::optional<fs::path>& gdal_folder) {
  log::Info(kTarget, "Starting COG conversion (in-place)");
  log::Debug(kTarget, "Input: {}", DebugPath(input));
  log::Debug(kTarget, "gdal_translate binary: {}", DebugPath(gdal_translate));
  if (!Exists(input)) return std::unexpected("Input GeoTIFF does not exist: " + DebugPath(input));
  if (auto found = RequireTool(gdal_translate, "gdal_translate binary"); !found) {
    return std::unexpected(found.error());
  }

  std::string extension = ExtensionText(input);
  if (extension.empty()) extension = "tif";
  // "ortho.tif" becomes "ortho.tif.tmp" in the same folder. An input without a usable extension
  // gets ".tif.tmp".
  const fs::path temporary = fs::path(input).replace_extension(extension + ".tmp");
  const std::string input_stem = input.stem().string();
  // An input whose stem is not valid UTF-8 falls back to "orthophoto", which makes the expected
  // projection file "orthophoto.prj".
  const std::string stem =
      !input_stem.empty() && IsValidUtf8(input_stem) ? input_stem : std::string("orthophoto");
  const fs::path prj = prj_folder / (stem + ".prj");
  // GDAL picks up a .tfw beside the TIFF without being told, so the path is not passed on. It is
  // looked up here only to warn, and a missing one does not stop the conversion.
  const fs::path world = fs::path(input).replace_extension("tfw");
  if (!Exists(world)) {
    log::Warn(kTarget, "No world file at {} — {} will be compressed without a geotransform",
              DebugPath(world), DebugPath(input));
  }
  log::Debug(kTarget, "Temp file: {}", DebugPath(temporary));
  log::Debug(kTarget, "Proj file: {}", DebugPath(prj));
  log::Debug(kTarget, "Converting to COG with LZW compression and internal overviews...");

  std::vector<std::string> args = CogArguments();
  args.insert(args.end(), {"-a_srs", prj.string(), input.string(), temporary.string()});
  pp::Command command = gdal_tools::tool_command(gdal_translate, gdal_folder, std::move(args));
  log::Debug(kTarget, "gdal_translate command: {}", command.DebugText());
  auto output = RunCollecting(command);
  if (!output) return std::unexpected("Failed to execute gdal_translate: " + output.error());
  if (!output->status.success()) {
    // Clears whatever the failed tool left behind; the input has not been touched at this point.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(fmt::format("gdal_translate (COG) failed with exit code {}: {}",
                                       DebugExitCode(output->status.code), StderrText(*output)));
  }
  log::Debug(kTarget, "COG conversion complete");
  log::Debug(kTarget, "Replacing original file...");
  std::error_code error;
  // Unlike the tool failure above, a failed rename keeps the temporary file, since it is a
  // complete result, and the message says where to find it.
  fs::rename(temporary, input, error);
  if (error) {
    return std::unexpected(
        fmt::format("Failed to rename temp file {} to {}: {}. Compressed file is at {}",
                    DebugPath(temporary), DebugPath(input), ErrorText(error), DebugPath(temporary)));
  }
  log::Info(kTarget, "COG conversion completed successfully");
  log::Debug(kTarget, "Output: {}", DebugPath(input));
  return {};
}

// Warps `input` to the EPSG code `horizontal`, or to a compound system when `vertical` is given.
// With no `crs_file`, gdalwarp takes the source system from the input itself.
std::expected<void, std::string> reproject_geotiff(
    const fs::path& input, std::uint32_t horizontal, std::optional<std::uint32_t> vertical,
    const fs::path& output, const fs::path& gdalwarp, const std::optional<fs::path>& gdal_folder,
    const std::optional<fs::path>& crs_file, const std::optional<std::string>& nodata) {
  log::Info(kTarget, "Starting GeoTIFF reprojection");
  log::Debug(kTarget, "Input: {}", DebugPath(input));
  log::Debug(kTarget, "Output: {}", DebugPath(output));
  log::Debug(kTarget, "Target CRS: EPSG:{}", horizontal);
  log::Debug(kTarget, "Source CRS file: {}", DebugOptionalPath(crs_file));
  log::Debug(kTarget, "Nodata: {}", DebugOptionalText(nodata));
  log::Debug(kTarget, "gdalwarp binary: {}", DebugPath(gdalwarp));
  if (!Exists(input)) return std::unexpected("Input GeoTIFF does not exist: " + DebugPath(input));
  if (auto found = RequireTool(gdalwarp, "gdalwarp binary"); !found) {
    return std::unexpected(found.error());
  }
  // Horizontal 25832 with vertical 7837 gives "EPSG:25832+7837"; without the vertical code it is
  // "EPSG:25832".
  const std::string target = vertical ? fmt::format("EPSG:{}+{}", horizontal, *vertical)
                                      : fmt::format("EPSG:{}", horizontal);
  std::vector<std::string> args;
  // A compound target could make gdalwarp shift the cell values to the new height system. This
  // option turns that off, so the vertical code only labels the result and the heights are kept.
  if (vertical) args.push_back("-novshift");
  if (crs_file) args.insert(args.end(), {"-s_srs", crs_file->string()});
  // The same value is used on both sides, so empty cells are left out of the interpolation and are
  // marked the same way in the output.
  if (nodata) args.insert(args.end(), {"-srcnodata", *nodata, "-dstnodata", *nodata});
  // The -overwrite option lets a run replace an output left by an earlier one.
  args.insert(args.end(), {"-t_srs", target, "-r", "bilinear", "-co", "TILED=YES", "-co",
                           "COMPRESS=LZW", "-co", "BIGTIFF=IF_SAFER", "-overwrite", input.string(),
                           output.string()});
  pp::Command command = gdal_tools::tool_command(gdalwarp, gdal_folder, std::move(args));
  log::Debug(kTarget, "gdalwarp command: {}", command.DebugText());
  auto run = RunCollecting(command);
  if (!run) return std::unexpected("Failed to execute gdalwarp: " + run.error());
  if (!run->status.success()) {
    return std::unexpected(fmt::format("gdalwarp failed with exit code {}: {}",
                                       DebugExitCode(run->status.code), StderrText(*run)));
  }
  log::Info(kTarget, "GeoTIFF reprojection completed successfully");
  log::Debug(kTarget, "Output written to: {}", DebugPath(output));
  return {};
}

// Returns the first stretch from `open` through the end of `close`, both included, by plain text
// search with no XML parsing. In "a<SRS>x</SRS>" the start is 1 and the closing tag is at 7 with 6
// characters, so 7 + 6 - 1 = 12 characters are returned. The result is a view into `text` and must
// not outlive it.
std::expected<std::string_view, std::string> find_element(std::string_view text,
                                                          const fs::path& file,
                                                          std::string_view open,
                                                          std::string_view close) {
  const std::size_t begin = text.find(open);
  if (begin == std::string_view::npos) {
    return std::unexpected(fmt::format("No {} in {}", open, DebugPath(file)));
  }
  // The search starts at `begin`, so a closing tag that appears earlier in the text is not
  // matched.
  const std::size_t end = text.find(close, begin);
  if (end == std::string_view::npos) {
    return std::unexpected(fmt::format("No {} in {}", close, DebugPath(file)));
  }
  return text.substr(begin, end + close.size() - begin);
}

// Reads the number from the first `name="..."` in the text, so rasterXSize="512" gives 512. The
// name and the opening quote are searched together, which keeps a mention of the name elsewhere
// from matching.
std::expected<std::uint64_t, std::string> read_size_attribute(std::string_view text,
                                                              const fs::path& file,
                                                              std::string_view name) {
  const std::string marker = std::string(name) + "=\"";
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) {
    return std::unexpected(fmt::format("No {} in {}", name, DebugPath(file)));
  }
  const std::size_t begin = at + marker.size();
  const std::size_t end = text.find('"', begin);
  if (end == std::string_view::npos) {
    return std::unexpected(fmt::format("Unterminated {} in {}", name, DebugPath(file)));
  }
  std::string_view digits = text.substr(begin, end - begin);
  // from_chars does not accept a plus sign, so one is dropped first. A lone "+" then ends up as
  // the empty case below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("Bad {} in {}: {}", name, DebugPath(file), why));
  };
  if (digits.empty()) return bad("cannot parse integer from empty string");
  std::uint64_t value = 0;
  const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) return bad("number too large to fit in target type");
  // from_chars stops at the first character it cannot use without calling that an error, so "12a"
  // would pass as 12 if the end position were not compared. A minus sign also lands here, because
  // the target is unsigned.
  if (error != std::errc() || rest != digits.data() + digits.size()) {
    return bad("invalid digit found in string");
  }
  return value;
}

// Number of lattice cells of about `spacing` needed to span `extent`, rounded up and at least 2.
// An extent of 100 with spacing 30 gives 3.33 and so 4 cells; an extent of 10 gives 1, which is
// raised to 2.
std::uint64_t lattice_cells(double extent, double spacing) {
  const double cells = std::ceil(extent / spacing);
  std::uint64_t count = 0;
  // NaN arises from 0 / 0, for example. It must be caught before the cast, which is undefined for
  // NaN and for values outside the integer's range.
  if (std::isnan(cells) || cells <= 0) {
    count = 0;
  } else if (cells >= 18446744073709551616.0) {
    // The limit tested is 2 to the power 64, the first double too large for the type. The largest
    // 64-bit integer has no exact double, so it could not serve as the limit itself.
    count = std::numeric_limits<std::uint64_t>::max();
  } else {
    count = static_cast<std::uint64_t>(cells);
  }
  return count < 3 ? std::max<std::uint64_t>(count, 2) : count;
}

namespace {

// The five probe positions of a C × R lattice: the centres of the corner
// cells and the middle, as "column row" lines.
std::string ProbeLines(std::uint64_t columns, std::uint64_t rows) {
  // Positions count in cells from the top left corner, so the centre of the first cell is 0.5. For
  // 4 columns and 2 rows the points are (0.5, 0.5), (3.5, 0.5), (0.5, 1.5), (3.5, 1.5) and (2, 1).
  const double c = static_cast<double>(columns);
  const double r = static_cast<double>(rows);
  const double points[5][2] = {{0.5, 0.5}, {c - 0.5, 0.5}, {0.5, r - 0.5}, {c - 0.5, r - 0.5},
                               {c * 0.5, r * 0.5}};
  std::string lines;
  for (const auto& point : points) {
    lines += FormatPlainDecimal(point[0]) + " " + FormatPlainDecimal(point[1]) + "\n";
  }
  return lines;
}

// Reads the lattice at the probe positions; the coverage failure names
// the values read.
std::expected<void, std::string> ProbeCoverage(const geoid::GeoidSampler& model,
                                               const fs::path& lattice, std::uint64_t columns,
                                               std::uint64_t rows) {
  // Without a coordinate option gdallocationinfo reads its input as column and row, which matches
  // ProbeLines. With -valonly it prints bare values, so the output can be parsed line by line.
  pp::Command command =
      gdal_tools::tool_command(model.tools.folder ? *model.tools.folder / "gdallocationinfo"
                                                  : fs::path("gdallocationinfo"),
                               model.tools.folder, {"-valonly", lattice.string()});
  command.stdin_mode = pp::Stdio::kPipe;
  auto child = process::spawn_managed(command);
  if (!child) return std::unexpected("Failed to execute gdallocationinfo: " + child.error().message);
  const std::string lines = ProbeLines(columns, rows);
  {
    pp::Fd& input = child->child().stdin_pipe();
    std::size_t written = 0;
    // A write to a pipe may take only part of the data, so the loop continues from what was
    // accepted. A call interrupted by a signal is simply repeated.
    while (written < lines.size()) {
      const ssize_t n = ::write(input.get(), lines.data() + written, lines.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::error_code error(errno, std::generic_category());
        input.reset();
        return std::unexpected("Failed to write to gdallocationinfo: " + ErrorText(error));
      }
      written += static_cast<std::size_t>(n);
    }
    // Closing the pipe tells the tool that no more positions follow. Without it the tool would go
    // on waiting for input and the wait below would not end.
    input.reset();
  }
  auto output = std::move(*child).wait_with_output();
  if (!output) return std::unexpected("gdallocationinfo failed: " + output.error().message);
  std::vector<std::string> values;
  std::istringstream stream(ToValidUtf8Lossy(output->stdout_bytes));
  for (std::string line; std::getline(stream, line);) {
    if (line.ends_with('\r')) line.pop_back();
    values.push_back(std::move(line));
  }
  // All five probes must have answered with a finite number of magnitude 150 or less. Cells the
  // model does not reach hold nan, set by -dstnodata when the lattice was made, and so fail this
  // test.
  bool covered = values.size() == 5;
  for (const std::string& value : values) {
    const std::optional<double> number = ParseDecimal(value);
    covered = covered && number && std::isfinite(*number) && std::abs(*number) <= 150;
  }
  if (covered) return {};
  // Only the opening bracket is put in here; the closing one is part of the message format below.
  std::string listed = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    listed += (i == 0 ? "" : ", ") + DebugQuoted(values[i]);
  }
  return std::unexpected(fmt::format("The geoid model {} does not cover the whole raster "
                                     "(lattice values: {}])",
                                     DebugQuoted(model.model.name), listed));
}

}  // namespace

// Subtracts the geoid from an elevation raster without rewriting any pixels: it resamples the
// model to a coarse lattice over the raster's extent and writes a VRT that computes the difference
// when read. The result depends on heights.vrt and geoid.tif in `work_folder` and on the original
// raster, so all of them must be kept while it is in use. Nothing is removed here after success.
std::expected<fs::path, std::string> apply_geoid_to_raster(
    const fs::path& raster, const fs::path& crs_file, const geoid::GeoidSampler& model,
    const fs::path& work_folder, const fs::path& gdal_translate, const fs::path& gdalwarp,
    const std::optional<fs::path>& gdal_folder, double spacing) {
  log::Info(kTarget, "Applying geoid model {} to elevation raster {}",
            DebugQuoted(model.model.name), DebugPath(raster));
  if (!Exists(crs_file)) {
    return std::unexpected(fmt::format(
        "No CRS sidecar at {}; the geoid cannot be placed on the raster", DebugPath(crs_file)));
  }
  const fs::path heights = work_folder / "heights.vrt";
  const fs::path lattice = work_folder / "geoid.tif";
  const fs::path corrected = work_folder / "corrected.vrt";
  // Besides supplying the heights, this VRT is read back as text below to get the raster's size,
  // position and coordinate system without opening the raster through a library.
  if (auto done = WriteSourceVrt(raster, crs_file, heights, gdal_translate, gdal_folder); !done) {
    return std::unexpected(done.error());
  }
  std::ifstream file(heights, std::ios::binary);
  if (!file) {
    return std::unexpected(fmt::format("Failed to read {}: {}", DebugPath(heights),
                                       ErrorText(std::error_code(errno, std::generic_category()))));
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The opening tag is searched without its ">", because GDAL may put attributes in it. The whole
  // element is copied into the corrected VRT later.
  auto srs = find_element(text, heights, "<SRS", "</SRS>");
  if (!srs) return std::unexpected(srs.error());
  constexpr std::string_view kOpen = "<GeoTransform>", kClose = "</GeoTransform>";
  auto transform_element = find_element(text, heights, kOpen, kClose);
  if (!transform_element) return std::unexpected(transform_element.error());
  const std::string_view transform_text =
      transform_element->substr(kOpen.size(), transform_element->size() - kOpen.size() - kClose.size());
  std::vector<double> g;
  for (std::size_t begin = 0;;) {
    const std::size_t comma = transform_text.find(',', begin);
    // For the last value `comma` is npos and the length becomes huge, which substr cuts to the end
    // of the text.
    std::string_view piece = transform_text.substr(begin, comma - begin);
    // GDAL pads the numbers with spaces, so each piece is trimmed before it is parsed. A piece of
    // blanks only becomes an empty view.
    const std::size_t first = piece.find_first_not_of(" \t\n\r\f\v");
    piece = first == std::string_view::npos
                ? std::string_view()
                : piece.substr(first, piece.find_last_not_of(" \t\n\r\f\v") - first + 1);
    const std::optional<double> value = ParseDecimal(piece);
    if (!value) {
      return std::unexpected(fmt::format("Bad GeoTransform in {}: {}", DebugPath(heights),
                                         ParseDecimalError(piece)));
    }
    g.push_back(*value);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  if (g.size() != 6) {
    return std::unexpected(
        fmt::format("GeoTransform in {} does not have six values", DebugPath(heights)));
  }
  auto x_size = read_size_attribute(text, heights, "rasterXSize");
  if (!x_size) return std::unexpected(x_size.error());
  auto y_size = read_size_attribute(text, heights, "rasterYSize");
  if (!y_size) return std::unexpected(y_size.error());
  // The terms at 2 and 4 are the rotation of the GDAL geotransform. With either one set, the
  // raster would not fill an upright rectangle, and the bounds below and the stretched lattice
  // would not line up with it.
  if (g[2] != 0 || g[4] != 0) {
    return std::unexpected(std::string("Rotated rasters are not supported for geoid application"));
  }
  // Origin plus size times cell width: 1000 cells of 0.5 from x = 300 end at 800. The y step at 5
  // is usually negative, so 800 rows of -0.5 from y = 1000 end at 600.
  const double x_end = static_cast<double>(*x_size) * g[1] + g[0];
  const double y_end = static_cast<double>(*y_size) * g[5] + g[3];
  // With the extents 500 and 400 of that example and a spacing of 30, the lattice is 17 columns by
  // 14 rows.
  const std::uint64_t columns = lattice_cells(std::abs(x_end - g[0]), spacing);
  const std::uint64_t rows = lattice_cells(std::abs(g[3] - y_end), spacing);
  // fmin and fmax ignore a NaN operand.
  std::vector<std::string> args = {
      "-overwrite", "-novshift", "-t_srs", crs_file.string(), "-te",
      FormatPlainDecimal(std::fmin(g[0], x_end)), FormatPlainDecimal(std::fmin(y_end, g[3])),
      FormatPlainDecimal(std::fmax(g[0], x_end)), FormatPlainDecimal(std::fmax(y_end, g[3])),
      "-ts", std::to_string(columns), std::to_string(rows), "-r", "bilinear", "-ot", "Float32",
      "-dstnodata", "nan", model.raster.string(), lattice.string()};
  // The bounds are given as smallest x, smallest y, largest x, largest y, hence the fmin and fmax
  // for a downward y step. Fixing both bounds and cell counts makes the lattice cover exactly the
  // raster's rectangle, which the stretch in the VRT below relies on.
  if (auto done = run_tool("gdalwarp (geoid lattice)",
                           gdal_tools::tool_command(gdalwarp, gdal_folder, std::move(args)));
      !done) {
    return std::unexpected(done.error());
  }
  // Has to run before the corrected VRT is written, so a model that misses the raster at one of
  // the probes gives an error and no result.
  if (auto covered = ProbeCoverage(model, lattice, columns, rows); !covered) {
    return std::unexpected(covered.error());
  }

  const std::string x = std::to_string(*x_size), y = std::to_string(*y_size);
  std::string vrt;
  vrt += "<VRTDataset rasterXSize=\"" + x + "\" rasterYSize=\"" + y + "\">\n";
  vrt += "  " + std::string(*srs) + "\n";
  // The original text is reused rather than the parsed numbers, so the position cannot change
  // through rounding or formatting.
  vrt += "  <GeoTransform>" + std::string(transform_text) + "</GeoTransform>\n";
  vrt += "  <VRTRasterBand dataType=\"Float32\" band=\"1\" subClass=\"VRTDerivedRasterBand\">\n";
  vrt += "    <NoDataValue>nan</NoDataValue>\n";
  // GDAL's "diff" takes the first source minus the second, so the heights must stay listed before
  // the geoid. A height of 120.5 over a geoid value of 45.2 gives 75.3, and a nan height stays
  // nan.
  vrt += "    <PixelFunctionType>diff</PixelFunctionType>\n";
  vrt += "    <SimpleSource>\n";
  vrt += "      <SourceFilename relativeToVRT=\"1\">heights.vrt</SourceFilename>\n";
  vrt += "      <SourceBand>1</SourceBand>\n";
  vrt += "      <SrcRect xOff=\"0\" yOff=\"0\" xSize=\"" + x + "\" ySize=\"" + y + "\"/>\n";
  vrt += "      <DstRect xOff=\"0\" yOff=\"0\" xSize=\"" + x + "\" ySize=\"" + y + "\"/>\n";
  vrt += "    </SimpleSource>\n";
  // The source rectangle is the whole lattice and the target rectangle the whole raster, so GDAL
  // stretches the few lattice cells over all raster cells and interpolates between them.
  vrt += "    <ComplexSource resampling=\"bilinear\">\n";
  vrt += "      <SourceFilename relativeToVRT=\"1\">geoid.tif</SourceFilename>\n";
  vrt += "      <SourceBand>1</SourceBand>\n";
  vrt += "      <SrcRect xOff=\"0\" yOff=\"0\" xSize=\"" + std::to_string(columns) +
         "\" ySize=\"" + std::to_string(rows) + "\"/>\n";
  vrt += "      <DstRect xOff=\"0\" yOff=\"0\" xSize=\"" + x + "\" ySize=\"" + y + "\"/>\n";
  vrt += "    </ComplexSource>\n";
  vrt += "  </VRTRasterBand>\n";
  vrt += "</VRTDataset>\n";
  // Written whole under a temporary name, then renamed into place.
  const fs::path partial = work_folder / "corrected.vrt.part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(vrt.data(), static_cast<std::streamsize>(vrt.size()));
    // Buffered data may reach the disk only on closing, so the stream is checked after that and
    // not after the write.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      // The stream does not say why it failed, so a general I/O error stands in for the cause.
      return std::unexpected(fmt::format("Failed to write {}: {}", DebugPath(corrected),
                                         ErrorText(std::error_code(EIO, std::generic_category()))));
    }
  }
  std::error_code renamed;
  fs::rename(partial, corrected, renamed);
  if (renamed) {
    return std::unexpected(
        fmt::format("Failed to write {}: {}", DebugPath(corrected), ErrorText(renamed)));
  }
  return corrected;
}

}  // namespace corvane::common
