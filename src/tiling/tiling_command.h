// The body of "generate_orthophoto_command": the surface model, terrain
// model, their coloured renderings and the orthophoto of a georeferenced,
// densified chunk, made by the engine's "generate_dsm" and
// "generate_ortho" in "<chunkPath>/orthophoto", with the coloured rasters
// and the orthophoto converted to Cloud-Optimised GeoTIFF in place.
//
// - The call answers null when the job (kind Orthophoto) has ended; the
//   outcome goes out as events: "orthophoto_generation_started", a
//   "generate_orthophoto_step_update" with the chunk before each engine
//   run, "generate_orthophoto_progress" per progress line of the engine,
//   then "generate_orthophoto_command_result" with the chunk, or one
//   "generate_orthophoto_command_error" record.
// - An incoming step "orthorectification" resumes with the surface model
//   already in the folder; every other step runs both engine steps.
// - Without a visibility sidecar beside the dense cloud the surface model
//   is made without the visibility filter and without edge refinement,
//   both of which project into the undistorted model through the sidecar.
//
// Log target "corvane_lib::tiling::tiling_command".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/progress_records.h"
#include "src/common/project_chunk.h"

namespace corvane::tiling {

inline constexpr std::string_view kTilingCommandTarget = "corvane_lib::tiling::tiling_command";

// One progress record of the engine's raster runs (its JSON forms are the
// record's: an object with the seven keys, other keys ignored, a missing or
// repeated one refused, or the array of the seven values).
using common::RasterProgress;

// The engine's path, or "Failed to resolve quendar executable: <reason>".
std::expected<std::filesystem::path, std::string> resolve_tools(const common::AppHandle& app);

// The record of one progress line's text after the marker, logged; none
// when it is not a progress record.
std::optional<RasterProgress> handle_progress_line(std::string_view text);

// The ground sampling distance of a run: `requested`, else the largest
// usable estimate of the chunk, else 0.05.
double decide_gsd(std::optional<double> requested, const common::ProjectChunk& chunk);

// The engine's arguments for the surface model (with the visibility
// options when `with_visibility`) and for the orthophoto.
std::vector<std::string> dsm_arguments(const std::filesystem::path& dense_ply,
                                       const std::filesystem::path& dense_workspace,
                                       const std::filesystem::path& dsm,
                                       const std::array<double, 3>& origin, double gsd,
                                       bool with_visibility);
std::vector<std::string> ortho_arguments(const std::filesystem::path& dense_workspace,
                                         const std::filesystem::path& dsm,
                                         const std::filesystem::path& orthophoto,
                                         const std::array<double, 3>& origin);

void emit_step_update(const common::AppHandleRef& app, const common::ProjectChunk& chunk);
void emit_command_error(const common::AppHandleRef& app, std::string_view code,
                        std::string_view message);

void generate_orthophoto_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args);

}  // namespace corvane::tiling
