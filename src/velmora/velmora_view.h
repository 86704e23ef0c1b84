// The view of a trained splat, what the front end's splat viewer loads,
// and small file utilities beside it.
//
// A view folder (the chunk's "velmora" or "velmora_enu") holds the single
// splat's SOG archive "velmora.sog" (staged as "velmora.sog.tmp" while it
// is converted, so the archive is the previous one or the new one, never a
// partial file), or for a splat trained in blocks the streamed scene in
// "stream" (its "lod-meta.json" is the view path) fed by one PLY per tile
// and level: level 0 is the tile's own trained PLY, levels 1 and up lie at
// "tiles/{tile}/lod{level}.ply" until they are converted into the stream.
// A stream update writes into the folder of the view path only when that
// folder lies inside the view folder; any other view path (a record can
// come from a store or an imported package) updates the view folder's
// "stream", so an update never replaces a folder outside the view.
//
// Beside the view:

// - "enu_origin.txt": the first line that is neither blank nor a comment
//   (first non-blank character "#") holds "ellipsoid latitude longitude
//   altitude", separated by white space; later fields and lines are not
//   read.
// - A header comment is inserted right after the first "format " line (or
//   after the first line when there is none) with that line's own line
//   ending. A carriage return or line feed inside the comment text is
//   written as a blank, so a comment is always exactly one header line.
// - `copy_splat_ply_with_comment` reads only the header (at most 1 MiB) as
//   lines and streams the body byte for byte. The copy is written whole
//   under a temporary sibling name and renamed onto the destination when
//   complete, so a failure never leaves a partial destination.
// Every failure is one line of text for the caller to wrap.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/common/stream_manifest_records.h"
#include "src/export/sog_writer.h"
#include "src/quendar/quendar_progress.h"

namespace corvane::velmora {

inline constexpr std::string_view kViewTarget = "corvane_lib::velmora::velmora_view";

// VIEW/tiles/{tile}/lod{level}.ply.
std::filesystem::path lod_file_path(const std::filesystem::path& view_folder, std::uint32_t tile,
                                    std::uint32_t level);

// Removes a file, or a folder with everything in it; nothing for a path
// that cannot be read, a warning when the removal fails.
void remove_path(const std::filesystem::path& path);

// The vertex count of a splat PLY's header, or none (with a warning).
std::optional<std::uint64_t> read_splat_count(const std::filesystem::path& path);

// The manifest of a full stream build (no `refs`: every level of every
// tile) or of an update (the levels `refs` name).
common::StreamManifest chunk_level_paths(
    const common::SplatViewInfo& view, const std::filesystem::path& view_folder,
    std::uint32_t sh_degree, std::optional<std::span<const common::StreamChunkRef>> refs);

// Converts a trained splat into VIEW/velmora.sog with the engine; answers
// the archive's path.
std::expected<std::filesystem::path, exports::SogExportError> write_view_sog(
    const std::filesystem::path& ply, const std::filesystem::path& view_folder,
    const std::filesystem::path& engine);

// Builds the streamed scene of a tiled view in VIEW/stream; answers its
// "lod-meta.json" (the new view path).
std::expected<std::filesystem::path, exports::SogExportError> stream_manifest_for_blocks(
    const common::SplatViewInfo& view, const std::filesystem::path& view_folder,
    std::uint32_t sh_degree, const std::filesystem::path& engine,
    const quendar::SogProgressContext& progress);

// Converts the levels `refs` names into the view's existing stream.
std::expected<void, exports::SogExportError> stream_manifest_for_blocks(
    const common::SplatViewInfo& view, const std::filesystem::path& view_folder,
    std::uint32_t sh_degree, std::span<const common::StreamChunkRef> refs,
    const std::filesystem::path& engine, const quendar::SogProgressContext& progress);

// The folder a stream update writes into: the view path's folder when it
// lies inside the view folder (compared by components after lexical
// normalisation), else VIEW/stream.
std::filesystem::path stream_update_folder(const common::SplatViewInfo& view,
                                           const std::filesystem::path& view_folder);

// Removes the level files 1 and up of every tile.
void view_state(const common::SplatViewInfo& view, const std::filesystem::path& view_folder);

// Settles the tiles after a successful stream update of `refs`: a tile whose
// lower levels were all converted is no longer stale and loses their files;
// a converted level 0 refreshes the tile's splat count and leaves it stale
// while it has lower levels.
void apply_stream_update(common::SplatViewInfo& view, std::span<const common::StreamChunkRef> refs,
                         const std::filesystem::path& view_folder);

struct EnuOrigin {
  std::string ellipsoid;
  double latitude = 0.0;
  double longitude = 0.0;
  double altitude = 0.0;
};

// Reads `path`, or the "enu_origin.txt" inside it when it is a folder.
std::expected<EnuOrigin, std::string> read_enu_origin_file(const std::filesystem::path& path);

// `lines` (each with its own line ending) with the comment line inserted.
std::vector<std::string> insert_header_comment(const std::vector<std::string>& lines,
                                               std::string_view comment);

// Copies the PLY `source` to `destination` with the comment in its header.
std::expected<void, std::string> copy_splat_ply_with_comment(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    std::string_view comment);

}  // namespace corvane::velmora
