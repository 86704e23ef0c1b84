#include "src/velmora/velmora_view_command.h"

#include "src/common/frontend_error_message.h"
#include "src/common/log.h"
#include "src/quendar/engine_context.h"
#include "src/velmora/velmora_command.h"

namespace corvane::velmora {

std::optional<ViewContext> resolve_view_context(const common::AppHandleRef& app,
                                                const common::ProjectChunk& chunk,
                                                common::CommandTargetAspect target) {
  ViewContext context;
  context.georeferenced = quendar::resolve_target_aspect(
                              target, chunk.georeference_info.is_georeferenced,
                              kViewCommandTarget) == common::CommandTargetAspect::kGeoreferenced;
  auto engine = resolve_executables(*app, "quendar");
  if (!engine) {
    log::Error(kViewCommandTarget, "Failed to resolve quendar executable path: {}", engine.error());
    common::emit_frontend_error(
        *app, kViewCommandErrorEvent,
        common::FrontendErrorMessage::FromText(
            common::ErrorContext::kGaussianSplatView, true, false, "130RVC",
            "A required processing component could not be found. Please reinstall the "
            "application."));
    return std::nullopt;
  }
  context.engine = *engine;
  context.gpu_memory = gpu_memory(*app);
  context.view_folder =
      std::filesystem::path(chunk.chunk_path) / (context.georeferenced ? "velmora_enu" : "velmora");
  return context;
}

std::string final_splat_path(const common::ProjectChunk& chunk, bool georeferenced) {
  return georeferenced ? chunk.splat_info.final_filtered_enu_ply_splat
                       : chunk.splat_info.final_filtered_ply_splat;
}

}  // namespace corvane::velmora
