// "meshify_command": turns the dense point cloud of one chunk into a
// textured mesh, with three lighter levels on request, and hands the
// updated chunk back in its events.
//
// The run is one job of kind meshify, on the calling thread from start to
// end. After its checks it sends "meshify_started", then runs the engine:
// Delaunay meshing of the dense cloud ("mesh_raw.ply"); unless refinement is
// skipped, a pre-simplification and the photometric refinement; always the
// post-refinement simplification, which writes the canonical mesh
// ("mesh_refined.ply", or "mesh_raw.ply" itself when refinement is
// skipped); unless decimation is skipped, the three levels "strong",
// "medium" and "light"; the texturing of the full mesh and of each level,
// each textured OBJ converted to "mesh.glb" beside it. Each step that starts
// sends "meshify_step_update" with the working copy, whose workflow step
// the next call resumes at. The result event carries the working copy with
// the mesh fields of the target tree; a failure sends one
// "meshify_command_error" record (dropped while a user's cancel is under
// way; the job guard then sends "task_cancelled"). Files already written
// stay. The call is answered with null once the run has ended.
//
// When refinement is skipped the post-refinement simplification reads
// "mesh_raw.ply" and writes a temporary sibling, which replaces
// "mesh_raw.ply" only after the run succeeded: no engine run ever reads
// and writes one file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/command_enums.h"
#include "src/common/project_chunk.h"
#include "src/process/subprocess_runner.h"
#include "src/quendar/engine_step_runs.h"

namespace corvane::meshify {

inline constexpr std::string_view kCommandTarget = "corvane_lib::meshify::meshify_command";
// The temporary output of the post-refinement simplification when
// refinement is skipped, beside "mesh_raw.ply".
inline constexpr std::string_view kRawSimplifiedName = "mesh_raw.simplified.tmp.ply";

struct MeshifyArgs {
  common::ProjectChunk project_chunk;
  common::CommandTargetAspect target_aspect = common::CommandTargetAspect::kAuto;
  bool skip_decimation = false;
  bool skip_refinement = false;
};

// Converts a textured OBJ into the GLB beside it, answering the GLB's path.
using GlbConverter =
    std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path&)>;
// The OBJ to GLB conversion of the viewers.
std::expected<std::filesystem::path, std::string> convert_textured_obj(
    const std::filesystem::path& obj);

// The option profiles that end the simplifier, refiner and texturer
// command lines.
void simplifier_flags(std::vector<std::string>& command, double ratio);
void refiner_flags(std::vector<std::string>& command);
void texturer_flags(std::vector<std::string>& command);

// The line handlers of the mesh runs: the text after the progress tag,
// read as exactly one engine progress record, gives the update; any other
// text gives nothing. The decimation and texturing handlers copy the run's
// pass (level or target name, number, count) into each update.
std::optional<process::Update> handle_delaunay_progress(std::string_view text);
std::optional<process::Update> handle_simplification_progress(std::string_view text);
std::optional<process::Update> handle_refinement_progress(std::string_view text);
std::optional<process::Update> handle_decimation_progress(std::string_view text,
                                                          const quendar::MeshPassContext& pass);
std::optional<process::Update> handle_texturing_progress(std::string_view text,
                                                         const quendar::MeshPassContext& pass);

// Sends "meshify_step_update" with the working copy.
void emit_step_update(common::AppHandle& app, const common::ProjectChunk& working);

// The whole run; `converter` turns each textured OBJ into its GLB.
void run_meshify(const common::AppHandleRef& app, const MeshifyArgs& args,
                 const GlbConverter& converter = convert_textured_obj);

// The command's body.
void meshify_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                     command::DecodedArgs& args);

}  // namespace corvane::meshify
