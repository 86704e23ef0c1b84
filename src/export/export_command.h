// The export command's splat products: the splat of a chunk written into
// the export folder as PLY, SOG (with its CRS side file) or a stand-alone
// HTML viewer, and the records of their failures.
//
// A small splat is one PLY; a large one (trained in blocks) has tiles and a
// streamed SOG folder built by the splat driver: its PLY is the merged tiles,
// its SOG the copied stream folder, its viewer page built on the stream.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"
#include "src/export/splat_export.h"

namespace corvane::exports {

inline constexpr std::string_view kExportCommandTarget = "corvane_lib::export::export_command";

enum class SplatFormat : std::uint8_t { kPly, kSog, kHtml };

// The splat to export: its final PLY, its view (tiles and stream) and
// whether it is the georeferenced one.
struct SplatSource {
  std::filesystem::path ply;
  const common::SplatViewInfo* view = nullptr;
  bool georeferenced = false;
};

// Writes `source` into `destination` in the export's coordinate system.
using PlyTransform = std::function<std::expected<void, std::string>(
    const std::filesystem::path& source, const std::filesystem::path& destination)>;

// One export run's splat settings.
struct SplatExportContext {
  std::string stem;  // base name of every output
  std::optional<std::uint32_t> target_epsg;
  SplatCrsInfo frame;  // what the CRS side file declares
  const common::AppHandle* app = nullptr;
  SplatSource splat;
  std::filesystem::path export_dir;
  // The transformation into `target_epsg` with the run's GDAL tools; none
  // when the run has no tools (the PLY is then copied as it is).
  PlyTransform geo_transform;
  // The engine that runs "ply_to_sog"; none when the run found none.
  std::optional<std::filesystem::path> encoder;
};

// Copies a PLY byte for byte, replacing the destination; "Failed to copy
// PLY: {}" on failure.
std::expected<void, std::string> copy_ply(const std::filesystem::path& source,
                                          const std::filesystem::path& destination);

// Writes the splat of `context` in `format`; answers the written outputs'
// names (a folder's with a trailing "/"), empty when a small splat's PLY is
// missing.
std::expected<std::vector<std::string>, ExportError> export_splats(
    const SplatExportContext& context, SplatFormat format);

// The record of a failed splat export, in the context `export`: fatal, not a
// warning, the code and message of the failure (of the wrapped failure for
// SOG, HTML and side-file failures) and its params in order.
common::FrontendErrorMessage export_error_codes(const ExportError& error);

}  // namespace corvane::exports
