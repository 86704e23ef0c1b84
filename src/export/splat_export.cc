/*
 * Measures, lists, copies and merges the files behind a splat export, writes its side file on the
 * coordinate frame, and derives the box that frames the scene. One recursive walk sums sizes for
 * the export dialog; a second builds a sorted listing, which the folder copy then works through.
 * Neither walk follows links. Failures come back as values: measuring, listing, copying, merging
 * and writing report their cause, whereas the framing functions answer with no box and the size
 * totals count 0. The functions share no state and can be called in any order.
 */
#include "src/export/splat_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/json_text.h"
#include "src/common/log.h"

namespace corvane::exports {
namespace fs = std::filesystem;

std::expected<std::uint64_t, std::error_code> directory_size(const fs::path& path) {
  struct stat info;
  // lstat describes a link itself, so a link back to a parent folder cannot make the recursion
  // endless. Such a link counts the length of its target text: one to "/a/b" adds 4.
  if (::lstat(path.c_str(), &info) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (!S_ISDIR(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
  std::error_code error;
  fs::directory_iterator entries(path, error);
  if (error) return std::unexpected(error);
  std::uint64_t total = 0;
  // An iterator that fails to advance becomes the end iterator, so the loop stops as if finished;
  // only the check after it tells the two apart.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    auto size = directory_size(entries->path());
    if (!size) return size;
    total += *size;
  }
  if (error) return std::unexpected(error);
  return total;
}

std::string SplatCrsInfo::debug_text() const {
  if (!enu) return "Local";
  // Doubled braces are fmt's way to print single ones. Code 2056 at 47.5, 8.25, 412.125 gives "Enu
  // { origin: [47.5, 8.25, 412.125], horizontal_epsg: Some(2056) }".
  return fmt::format("Enu {{ origin: [{}, {}, {}], horizontal_epsg: {} }}", enu->latitude,
                     enu->longitude, enu->ellipsoidal_height,
                     enu->horizontal_epsg ? fmt::format("Some({})", *enu->horizontal_epsg)
                                          : std::string("None"));
}

std::string_view SplatCrsError::code() const {
  return kind == Kind::kSerialize ? "99SC" : "100SC";
}

std::string SplatCrsError::message() const {
  if (kind == Kind::kSerialize) {
    return fmt::format("Failed to serialize {}: {}", kSplatCrsFileName, detail);
  }
  return fmt::format("Failed to write {}: {}", path, detail);
}

std::vector<std::pair<std::string, common::ParamValue>> SplatCrsError::params() const {
  // A serialisation failure happens before any file is opened and carries an empty path, so the
  // constant file name is reported under "file" instead.
  if (kind == Kind::kSerialize) {
    return {{"file", std::string(kSplatCrsFileName)}, {"detail", detail}};
  }
  return {{"path", path}, {"detail", detail}};
}

std::string splat_crs_text(const SplatCrsInfo& info) {
  // The ordered type keeps keys in the order they are assigned, so the order of the statements
  // below is the order in the file.
  nlohmann::ordered_json value;
  value["version"] = 1;
  value["frame"] = info.enu ? "enu" : "local";
  // Rows of a matrix that takes (x, y, z) to (x, -z, y). It undoes the turn made in
  // splat_framing_bounds: (1, 2, 3) becomes (1, 3, -2) there, and this matrix brings that back to
  // (1, 2, 3).
  value["sog_to_frame"] = {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}};
  if (info.enu) {
    // Pairs that each start with a string make an object here, whereas the lists of numbers above
    // make nested arrays.
    value["enu_origin"] = {{"latitude", info.enu->latitude},
                           {"longitude", info.enu->longitude},
                           {"ellipsoidal_height", info.enu->ellipsoidal_height}};
    nlohmann::ordered_json crs;
    // Without a code the key stays and holds null. In the local frame the whole "crs" value is
    // null, so both frames have the same top-level keys.
    crs["horizontal_epsg"] =
        info.enu->horizontal_epsg ? nlohmann::ordered_json(*info.enu->horizontal_epsg) : nullptr;
    crs["vertical_epsg"] = nullptr;
    value["crs"] = std::move(crs);
  } else {
    value["enu_origin"] = nullptr;
    value["crs"] = nullptr;
  }
  return value.dump(2);
}

// The text is built before the file is opened, so a serialisation failure leaves an existing side
// file untouched. The folder must already exist: opening a file does not create it, and the result
// is then a kWrite error.
std::expected<fs::path, SplatCrsError> write_splat_crs(const fs::path& folder,
                                                       const SplatCrsInfo& info) {
  const fs::path path = folder / kSplatCrsFileName;
  std::string text;
  try {
    text = splat_crs_text(info);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(SplatCrsError{SplatCrsError::Kind::kSerialize, "", error.what()});
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Saved at once, because later library calls may change errno.
  const int open_error = errno;
  if (!out.is_open()) {
    return std::unexpected(SplatCrsError{
        SplatCrsError::Kind::kWrite, path.string(),
        std::error_code(open_error, std::generic_category()).message()});
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Checked after close, since buffered bytes may reach the disk only then; an earlier write
  // failure still shows in the stream state. The stream keeps no cause, hence the general I/O
  // error.
  if (out.fail()) {
    return std::unexpected(SplatCrsError{SplatCrsError::Kind::kWrite, path.string(),
                                         std::make_error_code(std::errc::io_error).message()});
  }
  return path;
}

namespace {

// Appends to the caller's vector while `prefix` carries the path so far: for b/c/d.webp the calls
// see "", "b/" and "b/c/". After a failure the vector may hold part of the listing, which
// list_files drops.
std::expected<void, std::error_code> list_files_into(const fs::path& folder,
                                                     const std::string& prefix,
                                                     std::vector<ListedFile>& files) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return std::unexpected(error);
  // Gathered in full before sorting, because directory order is unspecified. Sorting bare names
  // within a folder differs from sorting whole paths: a folder "b" is entered before the file
  // "b-x" is listed, although "b-x" sorts before "b/c".
  std::vector<fs::directory_entry> entries;
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    entries.push_back(*listing);
  }
  if (error) return std::unexpected(error);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& entry : entries) {
    // Only the reported name is made valid UTF-8; entry.path() keeps the original bytes, with
    // which the file can be opened.
    const std::string name =
        common::ToValidUtf8Lossy(entry.path().filename().native());
    // symlink_status looks at the link and not its target, so a link to a folder is skipped below
    // instead of being entered.
    const fs::file_status status = entry.symlink_status(error);
    if (error) return std::unexpected(error);
    if (fs::is_symlink(status)) {
      log::Warn(kSplatExportTarget, "Skipping the link {} in {}: links are not followed",
                entry.path().string(), folder.string());
      continue;
    }
    if (fs::is_directory(status)) {
      if (auto nested = list_files_into(entry.path(), prefix + name + "/", files); !nested) {
        return nested;
      }
      continue;
    }
    files.push_back({prefix + name, entry.path()});
  }
  return {};
}

}  // namespace

std::expected<std::vector<ListedFile>, std::error_code> list_files(const fs::path& folder) {
  std::vector<ListedFile> files;
  if (auto listed = list_files_into(folder, "", files); !listed) {
    return std::unexpected(listed.error());
  }
  return files;
}

std::expected<std::uint64_t, std::error_code> copy_folder(const fs::path& source,
                                                          const fs::path& destination) {
  // The listing is complete before the first copy, so an unreadable source entry fails with
  // nothing copied, and files written by the copy are not picked up even if the destination lies
  // inside the source.
  auto files = list_files(source);
  if (!files) return std::unexpected(files.error());
  std::uint64_t copied = 0;
  std::error_code error;
  for (const ListedFile& file : *files) {
    const fs::path target = destination / file.name;
    // Folders are made only as parents of files: empty ones are not recreated, and a source
    // without files leaves the destination unmade.
    fs::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(error);
    fs::copy_file(file.path, target, fs::copy_options::overwrite_existing, error);
    if (error) return std::unexpected(error);
    copied += fs::file_size(target, error);
    if (error) return std::unexpected(error);
  }
  return copied;
}

// Mask i belongs to tile i, and merge_tiles pairs them by that index. Vertex counts 3, 0 and 2
// give masks of 3, 0 and 2 ones; the empty mask keeps its place.
std::vector<velmora::KeepMask> keep_all_masks(const std::vector<velmora::SplatHeader>& tiles) {
  std::vector<velmora::KeepMask> masks;
  masks.reserve(tiles.size());
  for (const velmora::SplatHeader& tile : tiles) {
    masks.emplace_back(static_cast<std::size_t>(tile.vertex_count), std::uint8_t{1});
  }
  return masks;
}

std::vector<float> valid_axis_values(const std::vector<velmora::Vec3f>& positions,
                                     const std::vector<bool>& valid, std::size_t axis) {
  std::vector<float> values;
  const std::size_t n = std::min(positions.size(), valid.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (valid[i]) values.push_back(positions[i][axis]);
  }
  return values;
}

std::expected<std::uint64_t, std::string> merge_tiles(const common::SplatViewInfo& view,
                                                      const fs::path& target) {
  auto failed = [&](const std::string& cause) {
    return std::unexpected(
        fmt::format("Failed to merge the splat tiles into {}: {}", target.string(), cause));
  };
  // Each header is read before anything is joined, so an unreadable tile fails the merge before
  // `target` is passed on for writing.
  std::vector<velmora::SplatHeader> headers;
  for (const common::SplatTile& tile : view.tiles) {
    auto header = velmora::read_splat_ply(tile.ply);
    if (!header) return failed(fmt::format("Failed to read tile {}: {}", tile.ply, header.error().text()));
    headers.push_back(std::move(*header));
  }
  // Must come before the loop below, which moves the headers away; the masks take their lengths
  // from them.
  std::vector<velmora::KeepMask> masks = keep_all_masks(headers);
  std::vector<velmora::SplatInput> inputs;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    inputs.push_back({view.tiles[i].ply, std::move(headers[i]), std::move(masks[i])});
  }
  auto written = velmora::concatenate(inputs, target);
  if (!written) return failed(written.error().text());
  return *written;
}

namespace {

// The value of rank (n - 1) x `fraction`, to the nearest integer (halves
// away from zero), in ascending order.
float ranked(std::vector<float>& values, double fraction) {
  // `values` must not be empty, as the unsigned size() - 1 would wrap around; the caller checks
  // this. With 201 values the fractions 0.01 and 0.99 give ranks 2 and 198, and with one value
  // both give 0.
  const auto rank = static_cast<std::size_t>(
      std::llround(static_cast<double>(values.size() - 1) * fraction));
  // Places just this one rank instead of sorting everything, and rearranges the caller's vector. A
  // second call on that vector still works, since a rank depends only on the values it holds.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                   values.end());
  return values[rank];
}

}  // namespace

std::optional<FramingBounds> splat_framing_bounds(const fs::path& ply) {
  auto header = velmora::read_splat_ply(ply);
  if (!header) {
    log::Warn(kSplatExportTarget, "Could not read {} for framing: {}", ply.string(),
              header.error().text());
    return std::nullopt;
  }
  auto columns = velmora::read_positions(ply, *header);
  if (!columns) {
    log::Warn(kSplatExportTarget, "Could not read {} for framing: {}", ply.string(),
              columns.error().text());
    return std::nullopt;
  }
  std::array<double, 3> low{}, high{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    std::vector<float> values = valid_axis_values(columns->positions, columns->finite, axis);
    if (values.empty()) return std::nullopt;
    low[axis] = ranked(values, 0.01);
    high[axis] = ranked(values, 0.99);
  }
  // Negating y swaps its ends, so the high y supplies the minimum: y from 20 to 1980 becomes -1980
  // to -20. The axes are ranked separately, so a corner need not be the position of any splat.
  return FramingBounds{{low[0], low[2], -high[1]}, {high[0], high[2], -low[1]}};
}

std::optional<FramingBounds> stream_framing_bounds(const fs::path& lod_meta) {
  std::ifstream in(lod_meta, std::ios::binary);
  const int open_error = errno;
  if (!in.is_open()) {
    log::Warn(kSplatExportTarget, "Could not read {} for framing: {}", lod_meta.string(),
              std::error_code(open_error, std::generic_category()).message());
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    log::Warn(kSplatExportTarget, "Could not parse {} for framing: {}", lod_meta.string(),
              error.what());
    return std::nullopt;
  }
  // Walks "tree", "bound" and `key`, checking type and presence at each step, because indexing a
  // const object with an absent key is undefined. A wrong shape gives no box and no warning.
  // Numbers beyond the third are ignored.
  auto corner = [&](const char* key) -> std::optional<std::array<double, 3>> {
    const nlohmann::json* at = &value;
    for (const char* step : {"tree", "bound", key}) {
      if (!at->is_object() || !at->contains(step)) return std::nullopt;
      at = &(*at)[step];
    }
    if (!at->is_array() || at->size() < 3) return std::nullopt;
    std::array<double, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!(*at)[i].is_number()) return std::nullopt;
      out[i] = (*at)[i].get<double>();
    }
    return out;
  };
  const auto low = corner("min");
  const auto high = corner("max");
  if (!low || !high) return std::nullopt;
  return FramingBounds{*low, *high};
}

std::uint64_t total_size_of_paths(const std::vector<std::string>& paths) {
  std::uint64_t total = 0;
  // The sum does not look for repeats, so a path given twice counts twice.
  for (const std::string& path : paths) total += directory_size(path).value_or(0);
  return total;
}

std::string SplatExportSizes::to_json() const {
  nlohmann::ordered_json value;
  value["streamBytes"] = stream_bytes;
  value["tilePlyBytes"] = tile_ply_bytes;
  return common::PrintJson(value);
}

SplatExportSizes splat_export_sizes(const std::string& stream_dir,
                                    const std::vector<std::string>& tile_plys) {
  SplatExportSizes sizes;
  // An empty folder name is not measured and leaves stream_bytes at its default of 0.
  if (!stream_dir.empty()) sizes.stream_bytes = directory_size(stream_dir).value_or(0);
  sizes.tile_ply_bytes = total_size_of_paths(tile_plys);
  return sizes;
}

void splat_export_sizes_command(const common::AppHandleRef&, ::platform::webview::Call& call,
                                command::DecodedArgs& args) {
  // Both arguments are decoded before any measuring starts.
  call.reply->Resolve(splat_export_sizes(args.get<std::string>("streamDir"),
                                         args.get<std::vector<std::string>>("tilePlys"))
                          .to_json());
}

}  // namespace corvane::exports
