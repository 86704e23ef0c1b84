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
#include <string>
#include <system_error>
#include <vector>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"

namespace corvane::exports {

std::expected<std::uint64_t, std::error_code> directory_size(const std::filesystem::path& path);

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

// The sizes of the streamed folder `stream_dir` ("" or unmeasurable: 0) and
// of the tile files.
SplatExportSizes splat_export_sizes(const std::string& stream_dir,
                                    const std::vector<std::string>& tile_plys);

// The body of "splat_export_sizes_command" ("streamDir", "tilePlys").
void splat_export_sizes_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args);

}  // namespace corvane::exports
