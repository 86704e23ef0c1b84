// The body of "generate_contours_command": contour lines every `interval`
// metres from the chunk's terrain model, written as GeoJSON to
// "<chunkPath>/orthophoto/contours.geojson", with the model's ".prj" beside
// it as the source system when it exists. Answers the chunk record with
// its contour fields set, or one error record ("52CTC", "61CTC", "69CTC",
// "97CTC"). No job and no events; log target
// "corvane_lib::tiling::contour_command".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"

namespace corvane::tiling {

inline constexpr std::string_view kContourCommandTarget = "corvane_lib::tiling::contour_command";

// The tools of a contour run.
struct ContourTools {
  std::optional<std::filesystem::path> gdal_folder;  // none: the tools on PATH
  std::filesystem::path gdal_contour;
  std::filesystem::path gdal_translate;
};

// The GDAL folder's gdal_contour and gdal_translate, or the folder's
// failure or "GDAL binary not found: <path>" for the first one missing.
std::expected<ContourTools, std::string> resolve_contour_tools(const common::AppHandle& app);

void generate_contours_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                               command::DecodedArgs& args);

}  // namespace corvane::tiling
