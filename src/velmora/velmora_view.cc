/*
 * Handles the files behind a splat view: it reads a geographic origin from text, copies a PLY with
 * an added header comment, and exports tiles as one archive or as a stream. For streams,
 * chunk_level_paths maps tiles and levels to PLY files, and the two stream_manifest_for_blocks
 * overloads pass that manifest to the exporter. After a partial update, apply_stream_update brings
 * the tile records into line and deletes level files no longer needed. lod_file_path gives the one
 * naming scheme that building the manifest and cleaning up both rely on. Most failures return as
 * error values, but failed removals and unreadable splat counts are only logged.
 */
#include "src/velmora/velmora_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/common/text_fields.h"
#include "src/common/whole_file.h"
#include "src/process/process_registry.h"
#include "src/velmora/velmora_ply.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;

// Bounds how much of a file is held in memory while looking for the end of its header: 1048576
// bytes.
constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kWriteBuffer = 1 << 20;

std::string IoText(std::error_code error) { return process::IoError::FromSystem(error).message; }
// Reads errno, so it must be called right after the failing operation, before another library call
// can overwrite it.
std::string LastIoText() { return IoText(std::error_code(errno, std::system_category())); }




// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Accepts the file itself or a folder holding enu_origin.txt. The first line that is neither blank
// nor a # comment decides the result, and whatever follows it is ignored. "WGS84 48.1 11.5 520"
// gives the ellipsoid WGS84, latitude 48.1, longitude 11.5 and altitude 520.
std::expected<EnuOrigin, std::string> read_enu_origin_file(const fs::path& path) {
  std::error_code error;
  // The error_code overload doesn't throw; a path that can't be examined is taken as a file, and
  // opening it then reports the failure.
  const fs::path file = fs::is_directory(path, error) ? path / "enu_origin.txt" : path;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  // An empty file passes this check, because inserting no characters sets the fail bit on bytes
  // and not on in. It ends in the "no data line" error below.
  if (!in || in.bad()) {
    return std::unexpected(
        fmt::format("Failed to read ENU origin file {}: {}", file.string(), LastIoText()));
  }
  const std::string text = bytes.str();
  if (!common::IsValidUtf8(text)) {
    return std::unexpected(fmt::format("Failed to read ENU origin file {}: {}", file.string(),
                                       "stream did not contain valid UTF-8"));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // With no newline left, rest becomes empty and the loop ends after this line. The views point
    // into text, which outlives them.
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    const std::string_view trimmed = common::TrimBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const auto malformed = [&](const std::string& detail) {
      return std::unexpected(
          fmt::format("Malformed ENU origin file {}: {}", file.string(), detail));
    };
    const std::vector<std::string_view> fields = common::SplitBlanks(trimmed);
    // Fields past the fourth are tolerated and ignored.
    if (fields.size() < 4) {
      return malformed(fmt::format(
          "data line has {} fields, expected 4 (ellipsoid latitude longitude altitude): '{}'",
          fields.size(), trimmed));
    }
    EnuOrigin origin;
    origin.ellipsoid = std::string(fields[0]);
    const char* names[] = {"latitude", "longitude", "altitude"};
    // Runs parallel to names, and entry i is read from fields[i + 1], so the order of both arrays
    // must match the column order of the file.
    double* values[] = {&origin.latitude, &origin.longitude, &origin.altitude};
    for (int i = 0; i < 3; ++i) {
      const std::optional<double> value = common::ParseDecimal(fields[i + 1]);
      if (!value) {
        return malformed(fmt::format("invalid {} value '{}': {}", names[i], fields[i + 1],
                                     common::ParseDecimalError(fields[i + 1])));
      }
      *values[i] = *value;
    }
    return origin;
  }
  return std::unexpected(fmt::format(
      "ENU origin file {} has no data line (only comments or empty)", file.string()));
}

// Puts the comment straight after the first format line, or after the first line if there is no
// format line. The other lines are copied unchanged with their own endings, and an empty input
// yields just the comment.
std::vector<std::string> insert_header_comment(const std::vector<std::string>& lines,
                                               std::string_view comment) {
  std::size_t at = 0;  // the line the comment follows
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t begin = line.find_first_not_of(" \t\v\f\r\n");
    // Leading blanks are allowed, and the space after the word keeps longer words that start with
    // "format" from matching.
    if (begin != std::string_view::npos && line.substr(begin).starts_with("format ")) {
      at = i;
      break;
    }
  }
  // The new line takes the ending of the line it follows, so a header with "\r\n" endings stays
  // consistent.
  std::string_view ending = "\n";
  if (!lines.empty()) {
    const std::string_view line = lines[at];
    if (line.ends_with("\r\n")) {
      ending = "\r\n";
    } else if (line.ends_with("\r")) {
      ending = "\r";
    }
  }
  std::string text = "comment " + std::string(comment);
  // One header line, whatever the text holds.
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  text += ending;
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out.push_back(lines[i]);
    if (i == at) out.push_back(text);
  }
  if (lines.empty()) out.push_back(text);
  return out;
}

// Reads and checks the header line by line, writes it back with the comment inserted, then copies
// the remaining bytes untouched. The body is never parsed, so binary and text data are treated
// alike.
std::expected<void, std::string> copy_splat_ply_with_comment(const fs::path& source,
                                                             const fs::path& destination,
                                                             std::string_view comment) {
  // The "e" flag asks for close-on-exec, so a child process started meanwhile doesn't inherit the
  // descriptor.
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(source.c_str(), "rbe"));
  if (!in) return std::unexpected(fmt::format("Failed to open {}: {}", source.string(), LastIoText()));
  // setvbuf has to come before the first read from the stream.
  std::setvbuf(in.get(), nullptr, _IOFBF, kReadBuffer);
  const auto header_error = [&](std::string_view message) {
    return std::unexpected(fmt::format("{}: {}", source.string(), message));
  };
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (bool ended = false; !ended;) {
    std::string line;
    for (int c; (c = std::fgetc(in.get())) != EOF;) {
      line += static_cast<char>(c);
      // Stops one byte past the limit at the latest. Without this, a large file with no newline
      // would be loaded whole before being refused.
      if (c == '\n' || total + line.size() > kHeaderLimit) break;
    }
    if (std::ferror(in.get())) {
      return header_error(fmt::format("failed to read the PLY header: {}", LastIoText()));
    }
    if (line.empty()) return header_error("the PLY header ends before `end_header`");
    total += line.size();
    if (total > kHeaderLimit) return header_error("the PLY header is implausibly long");
    if (!common::IsValidUtf8(line)) return header_error("the PLY header is not text");
    if (lines.empty()) {
      if (common::TrimBlanks(line) != "ply") return header_error("not a PLY file");
    } else if (common::TrimBlanks(line) == "end_header") {
      ended = true;
    }
    // Only the end_header line may lack a newline, which happens when the file ends right there.
    // Any other unfinished line means the header was cut short.
    if (!ended && line.back() != '\n') {
      return header_error("the PLY header ends before `end_header`");
    }
    lines.push_back(std::move(line));
  }

  // The destination is created only after the header has passed every check, so a source refused
  // for its header leaves it untouched.
  auto out = common::WholeFile::Create(destination, kWriteBuffer);
  if (!out) {
    return std::unexpected(
        fmt::format("Failed to create {}: {}", destination.string(), IoText(out.error())));
  }
  const auto write_error = [&](std::error_code error) {
    return std::unexpected(
        fmt::format("Failed to write {}: {}", destination.string(), IoText(error)));
  };
  for (const std::string& line : insert_header_comment(lines, comment)) {
    if (auto written = out->Write(line); !written) return write_error(written.error());
  }
  // The stream now stands just behind end_header, so fread picks up at the first byte of the body.
  char buffer[kReadBuffer];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;) {
    if (auto written = out->Write(std::string_view(buffer, n)); !written) {
      return write_error(written.error());
    }
  }
  // fread returns 0 both at the end and on an error, so the two are told apart here, before
  // Commit, and a partly read source isn't committed.
  if (std::ferror(in.get())) return write_error(std::error_code(errno, std::system_category()));
  if (auto committed = out->Commit(); !committed) return write_error(committed.error());
  return {};
}

}  // namespace corvane::velmora

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kViewArchive = "velmora.sog";

// Shared settings for both kinds of export. Only bundle differs: write_view_sog passes true, the
// streamed exports pass false.
exports::SogOptions ViewSogOptions(bool bundle) {
  exports::SogOptions options;
  options.iterations = 10;
  options.gpu_index = -1;
  options.max_tile_mb = 256;
  options.max_resident_sh_mb = 2048;
  options.bundle = bundle;
  return options;
}

// Adds (or replaces) one level of a tile; tiles keep the order in which
// their first level came.
void AddLevel(common::StreamManifest& manifest, std::uint32_t block, std::uint32_t level,
              const fs::path& path) {
  auto tile =
      std::find_if(manifest.tiles.begin(), manifest.tiles.end(),
                   [block](const common::StreamManifestTile& t) { return t.block == block; });
  if (tile == manifest.tiles.end()) {
    common::StreamManifestTile added;
    added.block = block;
    manifest.tiles.push_back(std::move(added));
    // push_back may have invalidated the old iterator, so it is taken again from the end.
    tile = manifest.tiles.end() - 1;
  }
  tile->levels[std::to_string(level)] = path.string();
}

}  // namespace

// Tile 12 at level 2 becomes tiles/12/lod2.ply under the view folder.
fs::path lod_file_path(const fs::path& view_folder, std::uint32_t tile, std::uint32_t level) {
  return view_folder / "tiles" / std::to_string(tile) / ("lod" + std::to_string(level) + ".ply");
}

// Removes a file or a whole folder on a best-effort basis. A path that is missing, or whose status
// can't be read, is skipped silently; a failed removal is logged, and the caller isn't told.
void remove_path(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) return;
  if (fs::is_directory(status)) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
  if (error) log::Warn(kViewTarget, "Failed to remove {}: {}", path.string(), IoText(error));
}

std::optional<std::uint64_t> read_splat_count(const fs::path& path) {
  auto header = read_splat_ply(path);
  if (!header) {
    log::Warn(kViewTarget, "Could not read the splat count of {}: {}", path.string(),
              header.error().text());
    return std::nullopt;
  }
  return header->vertex_count;
}

// Without refs, the manifest lists every tile at every level of the view. With refs, it lists just
// the named chunks, in order of each block's first ref. An empty span is therefore not the same as
// nullopt: it yields no tiles at all.
common::StreamManifest chunk_level_paths(
    const common::SplatViewInfo& view, const fs::path& view_folder, std::uint32_t sh_degree,
    std::optional<std::span<const common::StreamChunkRef>> refs) {
  common::StreamManifest manifest;
  manifest.version = 1;
  manifest.blocks_json = (fs::path(view.blocks_dir) / "blocks.json").string();
  manifest.sh_degree = sh_degree;
  manifest.lod_levels = view.lod_levels;
  if (!refs) {
    for (const common::SplatTile& tile : view.tiles) {
      common::StreamManifestTile entry;
      entry.block = tile.index;
      // Added before its levels so that the tile appears in the manifest even if the view has zero
      // levels.
      manifest.tiles.push_back(std::move(entry));
      for (std::uint32_t level = 0; level < view.lod_levels; ++level) {
        AddLevel(manifest, tile.index, level,
                 level == 0 ? fs::path(tile.ply) : lod_file_path(view_folder, tile.index, level));
      }
    }
    return manifest;
  }
  for (const common::StreamChunkRef& ref : *refs) {
    const auto tile =
        std::find_if(view.tiles.begin(), view.tiles.end(),
                     [&ref](const common::SplatTile& t) { return t.index == ref.block; });
    // A ref to a block the view doesn't know falls back to the naming scheme, even at level 0.
    AddLevel(manifest, ref.block, ref.level,
             tile != view.tiles.end() && ref.level == 0
                 ? fs::path(tile->ply)
                 : lod_file_path(view_folder, ref.block, ref.level));
  }
  return manifest;
}

std::expected<fs::path, exports::SogExportError> write_view_sog(const fs::path& ply,
                                                                const fs::path& view_folder,
                                                                const fs::path& engine) {
  const fs::path target = view_folder / kViewArchive;
  // Staged in the same folder as the target, so the rename needn't cross file systems and an
  // existing archive stays in place until the new one is complete.
  const fs::path staging = view_folder / (std::string(kViewArchive) + ".tmp");
  // Clears what an interrupted earlier export may have left behind.
  remove_path(staging);
  auto written = exports::write_sog(ply, staging, ViewSogOptions(true), engine);
  if (!written) {
    remove_path(staging);
    return std::unexpected(written.error());
  }
  std::error_code error;
  fs::rename(staging, target, error);
  if (error) {
    remove_path(staging);
    return std::unexpected(exports::SogExportError::io(target, error));
  }
  log::Info(kViewTarget, "View SOG written: {} ({} gaussians, {} bytes)", target.string(),
            written->gaussian_count, written->bytes);
  return target;
}

// Full export: every tile and level goes into the "stream" folder, and the path of its
// lod-meta.json is returned.
std::expected<fs::path, exports::SogExportError> stream_manifest_for_blocks(
    const common::SplatViewInfo& view, const fs::path& view_folder, std::uint32_t sh_degree,
    const fs::path& engine, const quendar::SogProgressContext& progress) {
  const fs::path output = view_folder / "stream";
  const common::StreamManifest manifest =
      chunk_level_paths(view, view_folder, sh_degree, std::nullopt);
  if (auto built = exports::write_streamed_sog(false, manifest, output, ViewSogOptions(false),
                                               engine, progress);
      !built) {
    return std::unexpected(built.error());
  }
  return output / "lod-meta.json";
}

// Partial export: only the chunks in refs are written, into the folder the view is currently
// served from. The view itself isn't changed; apply_stream_update does that.
std::expected<void, exports::SogExportError> stream_manifest_for_blocks(
    const common::SplatViewInfo& view, const fs::path& view_folder, std::uint32_t sh_degree,
    std::span<const common::StreamChunkRef> refs, const fs::path& engine,
    const quendar::SogProgressContext& progress) {
  const common::StreamManifest manifest = chunk_level_paths(view, view_folder, sh_degree, refs);
  return exports::write_streamed_sog(true, manifest, stream_update_folder(view, view_folder),
                                     ViewSogOptions(false), engine, progress);
}

// Picks the folder containing view_path, provided it lies below the view folder. With view folder
// /v, "/v/s2/lod-meta.json" gives /v/s2, whereas "/v/a.sog" and "/x/a.json" both give /v/stream.
// The comparison works on path text alone and doesn't resolve symbolic links.
fs::path stream_update_folder(const common::SplatViewInfo& view, const fs::path& view_folder) {
  const fs::path fallback = view_folder / "stream";
  if (view.view_path.empty()) return fallback;
  const fs::path parent = fs::path(view.view_path).lexically_normal().parent_path();
  const fs::path root = view_folder.lexically_normal();
  // Strictly below the view folder, component by component.
  const fs::path relative = parent.lexically_relative(root);
  // Relative is "." when both folders are the same and starts with ".." when the parent lies
  // outside; it is empty when no relative path can be formed.
  if (parent.empty() || relative.empty() || relative == "." || *relative.begin() == "..") {
    return fallback;
  }
  return parent;
}

// Deletes the files of level 1 and up for every tile. Starting at 1 spares level 0, the tile's own
// PLY.
void view_state(const common::SplatViewInfo& view, const fs::path& view_folder) {
  for (const common::SplatTile& tile : view.tiles) {
    for (std::uint32_t level = 1; level < view.lod_levels; ++level) {
      remove_path(lod_file_path(view_folder, tile.index, level));
    }
  }
}

// Must run after the partial export, since it deletes level files that the export's manifest
// points to. Tiles without a ref are left as they were.
void apply_stream_update(common::SplatViewInfo& view, std::span<const common::StreamChunkRef> refs,
                         const fs::path& view_folder) {
  for (common::SplatTile& tile : view.tiles) {
    // As a set, it absorbs repeated refs to the same chunk.
    std::set<std::uint32_t> levels;
    for (const common::StreamChunkRef& ref : refs) {
      if (ref.block == tile.index) levels.insert(ref.level);
    }
    if (levels.empty()) continue;
    if (view.lod_levels > 1) {
      bool all_lower = true;
      for (std::uint32_t level = 1; level < view.lod_levels; ++level) {
        // Every lower level has to be present: with four levels, refs to 1, 2 and 3 qualify, but 1
        // and 3 alone leave the files in place.
        all_lower = all_lower && levels.contains(level);
      }
      if (all_lower) {
        tile.lod_stale = false;
        for (std::uint32_t level = 1; level < view.lod_levels; ++level) {
          remove_path(lod_file_path(view_folder, tile.index, level));
        }
      }
    }
    if (levels.contains(0)) {
      // If the header can't be read, the previous count is kept.
      if (const std::optional<std::uint64_t> count = read_splat_count(tile.ply)) {
        tile.splat_count = *count;
      }
      tile.lod_stale = view.lod_levels > 1;
    }
  }
}

}  // namespace corvane::velmora
