// What every splat view command resolves first: the frame's view folder,
// the engine that converts splats for the viewer and the card memory that
// sizes level-of-detail rebuilds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/app_handle.h"
#include "src/common/command_enums.h"
#include "src/common/project_chunk.h"

namespace corvane::velmora {

inline constexpr std::string_view kViewCommandTarget =
    "corvane_lib::velmora::velmora_view_command";
inline constexpr std::string_view kViewCommandErrorEvent = "velmora_view_command_error";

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

}  // namespace corvane::velmora
