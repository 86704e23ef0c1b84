// The splat view commands, which keep what the front end's splat viewer
// loads in step with the trained splat of one frame of a chunk:
// "velmora_build_view_command" builds the view from scratch (the SOG
// archive of a single splat, or the whole stream of a tiled one) and
// "velmora_update_view_command" brings it up to date (a single splat again,
// or the listed tile levels into the existing stream, building the stream
// when there is none yet); "velmora_rebuild_lod_command" retrains the lower
// levels of detail of chosen tiles of a tiled splat and converts them into
// its stream. A view path outside the view folder counts as no stream.
//
// Each command is one job of kind splat on the calling thread and works on
// a copy of the chunk the front end sent: a success sends the copy as
// "velmora_view_command_result", a failure one "velmora_view_command_error"
// record (dropped while a user's cancel is under way), a cancel nothing;
// the call is answered with null once the command has ended.
//
// What every command resolves first: the frame's view folder, the engine
// that converts splats for the viewer and the card memory that sizes
// level-of-detail rebuilds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/command_enums.h"
#include "src/common/frontend_error_message.h"
#include "src/common/project_chunk.h"
#include "src/export/sog_writer.h"

namespace corvane::velmora {

inline constexpr std::string_view kViewCommandTarget =
    "corvane_lib::velmora::velmora_view_command";
inline constexpr std::string_view kViewCommandErrorEvent = "velmora_view_command_error";
inline constexpr std::string_view kViewCommandResultEvent = "velmora_view_command_result";

struct ViewContext {
  // The chunk's "velmora" or, georeferenced, "velmora_enu".
  std::filesystem::path view_folder;
  std::filesystem::path engine;
  std::uint64_t gpu_memory = 0;
  bool georeferenced = false;
};

// The context of a view command on `chunk`, or none after "130RVC" was sent
// (no engine among the resources).
std::optional<ViewContext> resolve_view_context(const common::AppHandleRef& app,
                                                const common::ProjectChunk& chunk,
                                                common::CommandTargetAspect target);

// The chunk's final filtered splat of the frame.
std::string final_splat_path(const common::ProjectChunk& chunk, bool georeferenced);

// How a view step ended when it did not succeed: the record to send, or
// none for a cancel.
struct ViewFailure {
  std::optional<common::FrontendErrorMessage> record;
};
using ViewOutcome = std::expected<void, ViewFailure>;

// A failed SOG conversion: a cancel (also any failure of a cancelled job),
// or the writer's record (logged).
ViewFailure view_conversion_failure(const exports::SogExportError& failure);

// The SOG archive of a single splat: "201RVC" when `final_splat` is empty
// or missing; on success the view path is the archive, the view is fresh
// and counts one block.
ViewOutcome build_single_view(const common::AppHandleRef& app, common::SplatViewInfo& view,
                              const ViewContext& context, const std::filesystem::path& final_splat);

// The whole stream of a tiled view, from every tile's levels: "234RVC" when
// a lower level is gone (nothing runs). On success the view path is the
// stream's "lod-meta.json", nothing is pending and the lower level files
// are removed.
ViewOutcome build_stream_view(const common::AppHandleRef& app, common::SplatViewInfo& view,
                              const ViewContext& context, std::uint32_t sh_degree);

// Converts the listed tile levels into the existing stream; a lower level
// no longer on disk is taken as already converted (with a warning). On
// success the tiles are settled and nothing is pending.
ViewOutcome update_view(const common::AppHandleRef& app, common::SplatViewInfo& view,
                        const ViewContext& context, std::uint32_t sh_degree,
                        std::span<const common::StreamChunkRef> refs);

// Sends `chunk` as `event`; a failed send is only logged.
void emit_view_event(common::AppHandle& app, std::string_view event,
                     const common::ProjectChunk& chunk);

// The "106RVC" record of a tile that cannot be read (the error is logged).
common::FrontendErrorMessage tile_read_error(const std::string& detail);

struct BlockEntry;
struct BlocksFile;

// Writes the seed of the tile of block `entry` to `seed`: every splat of
// the tile itself and the splats of tiles whose cores overlap the block's
// expanded bounds that lie inside those bounds. Answers its splat count,
// or the "106RVC" record of a tile that cannot be read or a seed that
// cannot be written.
std::expected<std::uint64_t, common::FrontendErrorMessage> write_lod_seed(
    const common::SplatViewInfo& view, const BlocksFile& layout, const BlockEntry& entry,
    const std::filesystem::path& seed);

// Retrains levels 1 and 2 of the listed tiles of the chunk's view of the
// context's frame from seeds, converting each tile into the stream as it
// is done; "velmora_view_chunk_update" announces each tile's pending
// levels and then their conversion.
ViewOutcome rebuild_lod(const common::AppHandleRef& app, common::ProjectChunk& chunk,
                        const ViewContext& context, const std::filesystem::path& trainer,
                        std::span<const std::uint32_t> tiles);

// The command bodies.
void velmora_build_view_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args);
void velmora_update_view_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args);
void velmora_rebuild_lod_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args);

}  // namespace corvane::velmora
