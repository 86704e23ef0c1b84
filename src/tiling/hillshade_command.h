// The body of "generate_hillshade_command": a hillshade of the chunk's
// surface model as a Cloud-Optimised GeoTIFF at
// "<chunkPath>/orthophoto/hillshade.tiff", with the model's ".prj" beside
// it as the source system when it exists. Answers the chunk record with
// its hillshade fields set, or one error record ("60HC", "68HC", "96HC").
// No job and no events; log target "corvane_lib::tiling::hillshade_command".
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

inline constexpr std::string_view kHillshadeCommandTarget =
    "corvane_lib::tiling::hillshade_command";

// The tools of a hillshade run.
struct HillshadeTools {
  std::optional<std::filesystem::path> gdal_folder;  // none: the tools on PATH
  std::filesystem::path gdaldem;
  std::filesystem::path gdal_translate;
};

// The GDAL folder's gdaldem and gdal_translate, or the folder's failure or
// "GDAL binary not found: <path>" for the first one missing.
std::expected<HillshadeTools, std::string> resolve_hillshade_tools(const common::AppHandle& app);

void generate_hillshade_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args);

}  // namespace corvane::tiling
