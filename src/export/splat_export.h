// Sizes on disk of the sources of a large splat's exports, for the export
// dialog.
//
// `directory_size` measures what a path names without following links: a
// file, a symbolic link or any other non-folder counts with its own size;
// a folder counts the sum over its whole tree (the folders themselves count
// nothing). It fails with the first I/O error met, so a folder with one
// unreadable entry has no size at all.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/project_chunk.h"
#include "src/export/html_writer.h"
#include "src/export/sog_writer.h"
#include "src/velmora/velmora_clean_stages.h"
#include "src/velmora/velmora_ply.h"

namespace corvane::exports {

inline constexpr std::string_view kSplatExportTarget = "corvane_lib::export::splat_export";

std::expected<std::uint64_t, std::error_code> directory_size(const std::filesystem::path& path);

// One file of a recursive listing: its path relative to the listed folder
// ("/" between levels) and its full path.
struct ListedFile {
  std::string name;
  std::filesystem::path path;
  bool operator==(const ListedFile&) const = default;
};

// Lists the files below `folder`, entries sorted by name in byte order
// within each folder, sub-folders entered in place. A symbolic link is never
// entered nor listed (a link loop cannot recurse): it is skipped with a
// warning naming it. The first entry or nested folder that cannot be read
// fails the whole listing.
std::expected<std::vector<ListedFile>, std::error_code> list_files(
    const std::filesystem::path& folder);

// Copies every file that `list_files` finds below `source` to the same
// relative path below `destination` (parents made as needed); answers the
// bytes copied. Links are not copied. The first failure ends the copy; what
// was copied before it stays.
std::expected<std::uint64_t, std::error_code> copy_folder(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination);

// One keep mask per tile, every splat kept.
std::vector<velmora::KeepMask> keep_all_masks(const std::vector<velmora::SplatHeader>& tiles);

// The coordinate `axis` (0 x, 1 y, 2 z) of every position whose flag is set,
// over the first min(positions, flags) splats.
std::vector<float> valid_axis_values(const std::vector<velmora::Vec3f>& positions,
                                     const std::vector<bool>& valid, std::size_t axis);

// Joins the tile PLYs of `view` in tile order into `target`; answers the
// splats written or "Failed to merge the splat tiles into {}: {}".
std::expected<std::uint64_t, std::string> merge_tiles(const common::SplatViewInfo& view,
                                                      const std::filesystem::path& target);

// The box that frames a scene in the viewer's frame.
struct FramingBounds {
  std::array<double, 3> min{};
  std::array<double, 3> max{};
  bool operator==(const FramingBounds&) const = default;
  SceneBox box() const { return {min[0], min[1], min[2], max[0], max[1], max[2]}; }
};

// The 1 % and 99 % ranks of a splat's valid positions per axis, turned into
// the viewer's frame ((x, y, z) becomes (x, z, -y)); none when the file
// cannot be read or holds no valid splat.
std::optional<FramingBounds> splat_framing_bounds(const std::filesystem::path& ply);
// The "tree" "bound" box of a stream's "lod-meta.json", as it stands.
std::optional<FramingBounds> stream_framing_bounds(const std::filesystem::path& lod_meta);

// The sum of `directory_size` over `paths`; a path that cannot be measured
// counts 0.
std::uint64_t total_size_of_paths(const std::vector<std::string>& paths);

// The answer of "splat_export_sizes_command". JSON: {"streamBytes",
// "tilePlyBytes"}, in this order.
struct SplatExportSizes {
  std::uint64_t stream_bytes = 0;
  std::uint64_t tile_ply_bytes = 0;

  std::string to_json() const;
};

// The frame of an exported splat, for its side file "corvane_splat_crs.json":
// local (no origin), or an east-north-up frame at a geodetic origin with the
// export's horizontal EPSG code if one applies.
struct SplatCrsInfo {
  struct Enu {
    std::optional<std::uint32_t> horizontal_epsg;
    double latitude = 0;
    double longitude = 0;
    double ellipsoidal_height = 0;
  };
  std::optional<Enu> enu;  // none: local

  // "Local", or "Enu { origin: [lat, lon, h], horizontal_epsg: Some(N) }".
  std::string debug_text() const;
};

inline constexpr std::string_view kSplatCrsFileName = "corvane_splat_crs.json";

struct SplatCrsError {
  enum class Kind : std::uint8_t { kSerialize, kWrite };  // "99SC", "100SC"
  Kind kind = Kind::kWrite;
  std::string path;  // kWrite
  std::string detail;

  std::string_view code() const;
  std::string message() const;
  std::vector<std::pair<std::string, common::ParamValue>> params() const;
  bool operator==(const SplatCrsError&) const = default;
};

// The side file's text: pretty-printed JSON, two spaces per level.
std::string splat_crs_text(const SplatCrsInfo& info);
// Writes the side file into `folder` (replacing one there) and answers its
// path.
std::expected<std::filesystem::path, SplatCrsError> write_splat_crs(
    const std::filesystem::path& folder, const SplatCrsInfo& info);

// A failure of the splat export. `sog`, `html` and `crs` hold the wrapped
// failure of their kinds; `detail` the I/O error of `kHtmlScratchFolder`;
// `update_pending` tells the two `kStreamNotReady` cases apart.
struct ExportError {
  enum class Kind : std::uint8_t {
    kSogFailed,
    kPlyExportFailed,
    kTileMergeFailed,
    kStreamCopyFailed,
    kHtmlScratchFolder,
    kStreamNotReady,
    kStreamFolderMissing,
    kEncoderUnavailable,
    kExportCancelled,
    kHtmlFailed,
    kSplatCrsFailed,
  };
  Kind kind = Kind::kPlyExportFailed;
  SogExportError sog;
  HtmlWriterError html;
  SplatCrsError crs;
  std::string detail;
  bool update_pending = false;

  static ExportError of(Kind kind) {
    ExportError error;
    error.kind = kind;
    return error;
  }
  static ExportError from(SogExportError sog) {
    ExportError error = of(Kind::kSogFailed);
    error.sog = std::move(sog);
    return error;
  }
  static ExportError from(HtmlWriterError html) {
    ExportError error = of(Kind::kHtmlFailed);
    error.html = std::move(html);
    return error;
  }
  static ExportError from(SplatCrsError crs) {
    ExportError error = of(Kind::kSplatCrsFailed);
    error.crs = std::move(crs);
    return error;
  }
};

// The sizes of the streamed folder `stream_dir` ("" or unmeasurable: 0) and
// of the tile files.
SplatExportSizes splat_export_sizes(const std::string& stream_dir,
                                    const std::vector<std::string>& tile_plys);

// The body of "splat_export_sizes_command" ("streamDir", "tilePlys").
void splat_export_sizes_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args);

}  // namespace corvane::exports
