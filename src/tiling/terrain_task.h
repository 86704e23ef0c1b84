// What the contour and hillshade commands share: their GDAL work runs on a
// thread of its own, which the command waits for (its children belong to
// the ambient job, so a global cancel ends them), and their answers are the
// updated chunk record or one error record.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/host.h"
#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"

namespace corvane::tiling {

// Two tools of the GDAL folder (or PATH) and the folder itself.
struct GdalToolPair {
  std::optional<std::filesystem::path> gdal_folder;
  std::filesystem::path first;
  std::filesystem::path second;
};
// `first` then `second`, or the folder's failure or "GDAL binary not
// found: <path>" for the first one missing.
std::expected<GdalToolPair, std::string> resolve_tool_pair(const common::AppHandle& app,
                                                           std::string_view first,
                                                           std::string_view second);

// Whether something exists at `path` (an unreadable path counts as none).
bool file_exists(const std::filesystem::path& path);

// Runs `work` on a thread of its own and waits for it. A task that ends by
// an exception gives "<task> did not complete: <what>".
std::expected<void, std::string> run_terrain_task(std::string_view task,
                                                  const std::function<std::expected<void, std::string>()>& work);

// Answers `call` with `chunk`'s JSON text.
void answer_chunk(::platform::webview::Call& call, const common::ProjectChunk& chunk);
// Rejects `call` with the fatal error record `code` of `context`.
void reject_with(::platform::webview::Call& call, common::ErrorContext context,
                 std::string_view code, std::string_view message);

}  // namespace corvane::tiling
