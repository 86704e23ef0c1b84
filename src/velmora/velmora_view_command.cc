#include "src/velmora/velmora_view_command.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "src/common/frontend_error_message.h"
#include "src/common/log.h"
#include "src/process/process_registry.h"
#include "src/quendar/engine_context.h"
#include "src/velmora/velmora_command.h"
#include "src/velmora/velmora_generate.h"
#include "src/velmora/velmora_view.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;
using common::ErrorContext;
using common::FrontendErrorMessage;
constexpr std::string_view kTarget = kViewCommandTarget;

ViewFailure Fail(std::string_view code, std::string_view message) {
  return ViewFailure{FrontendErrorMessage::FromText(ErrorContext::kGaussianSplatView, true, false,
                                                    code, message)};
}

bool FileExists(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::exists(path, error);
}

// The view's stream exists and lies inside the view folder (the folder a
// stream update writes into is the view path's own); any other view path
// counts as no stream.
bool HasStream(const common::SplatViewInfo& view, const fs::path& view_folder) {
  return FileExists(view.view_path) &&
         stream_update_folder(view, view_folder) ==
             fs::path(view.view_path).lexically_normal().parent_path();
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

common::SplatViewInfo& FrameView(common::ProjectChunk& chunk, bool georeferenced) {
  return georeferenced ? chunk.splat_info.splat_enu_view : chunk.splat_info.splat_view;
}

// The frame common to the view commands: the job, the context, the copy of
// the chunk, the step and its report.
template <typename Step>
void RunViewCommand(const common::AppHandleRef& app, const common::ProjectChunk& chunk,
                    common::CommandTargetAspect target, Step&& step) {
  process::JobGuard guard =
      process::begin_job(app, process::JobKind::kSplat, chunk.chunk_id.ToString());
  const std::optional<ViewContext> context = resolve_view_context(app, chunk, target);
  if (!context) return;
  common::ProjectChunk copy = chunk;
  const ViewOutcome outcome = step(copy, *context);
  if (outcome) {
    emit_view_event(*app, kViewCommandResultEvent, copy);
    guard.mark_finished();
  } else if (!outcome.error().record) {
    log::Info(kTarget, "Splat view command cancelled by the user");
  } else {
    common::emit_frontend_error(*app, kViewCommandErrorEvent, *outcome.error().record);
  }
}

}  // namespace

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

ViewFailure view_conversion_failure(const exports::SogExportError& failure) {
  // A child refused or stopped by the user's cancel is a cancel, whatever
  // the writer made of it.
  if (failure.kind == exports::SogExportError::Kind::kCancelled ||
      process::current_job_cancelled()) {
    return ViewFailure{};
  }
  log::Error(kTarget, "Splat view conversion failed: {}", failure.user_message());
  return ViewFailure{failure.into_frontend_error(ErrorContext::kGaussianSplatView)};
}

ViewOutcome build_single_view(const common::AppHandleRef& app, common::SplatViewInfo& view,
                              const ViewContext& context, const fs::path& final_splat) {
  if (!FileExists(final_splat)) {
    return std::unexpected(
        Fail("201RVC",
             "The trained splat of this segment could not be found. It may have been moved or "
             "deleted."));
  }
  emit_generation_status(app, "converting", std::nullopt, std::nullopt, std::nullopt, 0.0);
  auto written = write_view_sog(final_splat, context.view_folder, context.engine);
  if (!written) return std::unexpected(view_conversion_failure(written.error()));
  view.view_path = written->string();
  view.view_stale = false;
  view.block_count = 1;
  return {};
}

ViewOutcome build_stream_view(const common::AppHandleRef& app, common::SplatViewInfo& view,
                              const ViewContext& context, std::uint32_t sh_degree) {
  for (const common::SplatTile& tile : view.tiles) {
    for (std::uint32_t level = 1; level < view.lod_levels; ++level) {
      const fs::path path = lod_file_path(context.view_folder, tile.index, level);
      if (!FileExists(path)) {
        log::Error(kTarget, "Stream build needs {}, which is gone", path.string());
        return std::unexpected(
            Fail("234RVC",
                 "Some of this splat's lower detail levels could not be found, so its view cannot "
                 "be rebuilt from scratch. Use Rebuild LOD on its tiles instead."));
      }
    }
  }
  const quendar::SogProgressContext progress{app, view.block_count,
                                             std::chrono::steady_clock::now()};
  auto built =
      stream_manifest_for_blocks(view, context.view_folder, sh_degree, context.engine, progress);
  if (!built) return std::unexpected(view_conversion_failure(built.error()));
  view.view_path = built->string();
  view.pending_stream_update.clear();
  view_state(view, context.view_folder);
  return {};
}

ViewOutcome update_view(const common::AppHandleRef& app, common::SplatViewInfo& view,
                        const ViewContext& context, std::uint32_t sh_degree,
                        std::span<const common::StreamChunkRef> refs) {
  std::vector<common::StreamChunkRef> kept;
  for (const common::StreamChunkRef& ref : refs) {
    if (ref.level >= 1 && !FileExists(lod_file_path(context.view_folder, ref.block, ref.level))) {
      log::Warn(kTarget, "Level {} of tile {} is no longer on disk; taking it as already in the "
                "stream", ref.level, ref.block);
    } else {
      kept.push_back(ref);
    }
  }
  const quendar::SogProgressContext progress{app, view.block_count,
                                             std::chrono::steady_clock::now()};
  emit_generation_status(app, "converting", std::nullopt, 0, kept.size(), 0.0);
  auto updated = stream_manifest_for_blocks(view, context.view_folder, sh_degree, kept,
                                            context.engine, progress);
  if (!updated) return std::unexpected(view_conversion_failure(updated.error()));
  apply_stream_update(view, refs, context.view_folder);
  view.pending_stream_update.clear();
  return {};
}

void emit_view_event(common::AppHandle& app, std::string_view event,
                     const common::ProjectChunk& chunk) {
  auto text = chunk.to_json();
  if (!text) {
    log::Warn(kTarget, "Failed to emit '{}': {}", event, text.error());
    return;
  }
  if (auto sent = app.Emit(event, *text); !sent) {
    log::Warn(kTarget, "Failed to emit '{}': {}", event, sent.error());
  }
}

FrontendErrorMessage tile_read_error(const std::string& detail) {
  log::Error(kTarget, "Splat view command could not read a tile: {}", detail);
  return FrontendErrorMessage::New(
             ErrorContext::kGaussianSplatView, true, false, "106RVC",
             "A tile of this splat could not be read; its file may be damaged. Details: " + detail)
      .with_param("detail", detail);
}

void velmora_build_view_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args) {
  const auto chunk = std::move(args.get<common::ProjectChunk>("projectChunk"));
  const auto target = args.get<common::CommandTargetAspect>("targetAspect");
  RunViewCommand(app, chunk, target, [&](common::ProjectChunk& copy, const ViewContext& context) {
    const fs::path final_splat = final_splat_path(copy, context.georeferenced);
    const auto started = std::chrono::steady_clock::now();
    common::SplatViewInfo& view = FrameView(copy, context.georeferenced);
    const ViewOutcome outcome =
        view.tiles.empty()
            ? build_single_view(app, view, context, final_splat)
            : build_stream_view(app, view, context, copy.splat_info.sh_degree);
    if (outcome) {
      (context.georeferenced ? copy.splat_info.splat_enu_step_timings
                             : copy.splat_info.splat_step_timings)
          .conversion_seconds = SecondsSince(started);
    }
    return outcome;
  });
  command::answer_null(call, {});
}

void velmora_update_view_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args) {
  const auto chunk = std::move(args.get<common::ProjectChunk>("projectChunk"));
  const auto target = args.get<common::CommandTargetAspect>("targetAspect");
  const auto refs = std::move(args.get<std::vector<common::StreamChunkRef>>("chunks"));
  RunViewCommand(app, chunk, target, [&](common::ProjectChunk& copy, const ViewContext& context) {
    common::SplatViewInfo& view = FrameView(copy, context.georeferenced);
    const std::uint32_t sh_degree = copy.splat_info.sh_degree;
    if (view.tiles.empty()) {
      return build_single_view(app, view, context, final_splat_path(copy, context.georeferenced));
    }
    if (HasStream(view, context.view_folder)) return update_view(app, view, context, sh_degree, refs);
    log::Info(kTarget, "No stream to update yet — building it instead");
    ViewOutcome built = build_stream_view(app, view, context, sh_degree);
    if (built) apply_stream_update(view, refs, context.view_folder);
    return built;
  });
  command::answer_null(call, {});
}

}  // namespace corvane::velmora
