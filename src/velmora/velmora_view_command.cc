/*
 * Runs the three splat view commands, each as a job on a copy of the chunk, whose changes reach
 * the front end only through events. The command bodies decode their arguments and pass a step to
 * a common frame, which resolves the context, runs the step and sends the copy or the error.
 * Building and updating convert existing splat files. Rebuilding first merges a tile and its
 * surroundings into a seed, trains lower levels from it, then goes through the same update path.
 * The steps change the view record after a conversion has succeeded, and a failure without a
 * record means a cancel throughout.
 */
#include "src/velmora/velmora_view_command.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "src/common/frontend_error_message.h"
#include "src/common/log.h"
#include "src/process/process_registry.h"
#include "src/quendar/engine_context.h"
#include "src/velmora/velmora_blocks.h"
#include "src/velmora/velmora_cameras.h"
#include "src/velmora/velmora_command.h"
#include "src/velmora/velmora_dataset.h"
#include "src/velmora/velmora_generate.h"
#include "src/velmora/velmora_ply.h"
#include "src/velmora/velmora_profile.h"
#include "src/velmora/velmora_view.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;
using common::ErrorContext;
using common::FrontendErrorMessage;
constexpr std::string_view kTarget = kViewCommandTarget;

// Used for the missing engine as well as the missing trainer; the error code tells the two apart.
constexpr std::string_view kMissingComponent =
    "A required processing component could not be found. Please reinstall the application.";

// The record is always set here, so the result may be dereferenced without a check, as
// resolve_view_context does. A ViewFailure without a record would be taken for a cancel and
// nothing would be sent.
ViewFailure Fail(std::string_view code, std::string_view message) {
  return ViewFailure{FrontendErrorMessage::FromText(ErrorContext::kGaussianSplatView, true, false,
                                                    code, message)};
}

// The error_code overload makes a path that cannot be queried count as missing instead of throwing
// out of the command. An empty path, as a chunk without a splat may hold, counts as missing too.
bool FileExists(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::exists(path, error);
}

// The view's stream exists and lies inside the view folder (the folder a
// stream update writes into is the view path's own); any other view path
// counts as no stream.
bool HasStream(const common::SplatViewInfo& view, const fs::path& view_folder) {
  // With view folder "V", the path "V/stream/lod-meta.json" gives "V/stream" on both sides. For
  // "X/stream/lod-meta.json" the update folder falls back to "V/stream" while the path's own
  // folder is "X/stream", so they differ and the answer is false.
  return FileExists(view.view_path) &&
         stream_update_folder(view, view_folder) ==
             fs::path(view.view_path).lexically_normal().parent_path();
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Answers a reference into the chunk passed in, so what a step changes in the view is part of the
// chunk that is sent afterwards.
common::SplatViewInfo& FrameView(common::ProjectChunk& chunk, bool georeferenced) {
  return georeferenced ? chunk.splat_info.splat_enu_view : chunk.splat_info.splat_view;
}

// The frame common to the view commands: the job, the context, the copy of
// the chunk, the step and its report.
template <typename Step>
void RunViewCommand(const common::AppHandleRef& app, const common::ProjectChunk& chunk,
                    common::CommandTargetAspect target, Step&& step) {
  // The job begins before anything is resolved, so the whole command runs inside it and the steps
  // can ask whether it was cancelled. It is marked finished only on success, after the result
  // event.
  process::JobGuard guard =
      process::begin_job(app, process::JobKind::kSplat, chunk.chunk_id.ToString());
  const std::optional<ViewContext> context = resolve_view_context(app, chunk, target);
  // resolve_view_context has already sent its own error, so a second one here would report the
  // same failure twice.
  if (!context) return;
  // The step edits this copy, so a step that fails halfway leaves the caller's chunk as it was,
  // and the half-changed copy is not sent as a result.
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

// Counts level 0, so 3 means the tile's own splat plus the lower levels 1 and 2. rebuild_lod
// trains exactly two lower levels, and the two numbers have to change together.
constexpr std::uint32_t kAppLodLevels = 3;
constexpr std::string_view kChunkUpdateEvent = "velmora_view_chunk_update";

// A failed layout read, staging or training run.
ViewFailure RunFailure(const TrainerRunError& failure) {
  log::Error(kTarget, "Splat view command failed: {}", failure.DebugText());
  // The empty failure makes RunViewCommand send no event for a cancel.
  if (failure.kind == TrainerRunError::Kind::kCancelled) return ViewFailure{};
  return ViewFailure{generation_failed_error(failure, ErrorContext::kGaussianSplatView)};
}

// Whether a tile's core and a block's expanded bounds overlap; absent
// bounds never separate them.
bool Overlaps(const common::CoreBounds& core, const common::CoreBounds& expanded) {
  // Two ranges are apart when one ends at or before the start of the other, so ranges that merely
  // touch do not overlap: [0, 10] and [10, 20] are apart, [0, 10] and [8, 22] are not. A missing
  // bound makes its comparison false, which leaves that side open.
  const auto apart = [](const std::array<std::optional<double>, 2>& a,
                        const std::array<std::optional<double>, 2>& b) {
    return (a[1] && b[0] && *a[1] <= *b[0]) || (b[1] && a[0] && *b[1] <= *a[0]);
  };
  // Both axes must overlap; being apart along one of them is enough to rule the tile out.
  return !apart(core.u, expanded.u) && !apart(core.v, expanded.v);
}

// The lower bound is included and the upper one is not: with bounds 8 and 22, a value of 8 is
// inside and 22 is outside. A missing bound does not limit its side.
bool Within(double value, const std::array<std::optional<double>, 2>& bounds) {
  return (!bounds[0] || value >= *bounds[0]) && (!bounds[1] || value < *bounds[1]);
}

// Gives the coordinate of a splat along one partition axis, which is what the u and v bounds are
// compared with. The float components are widened first, so the sum is carried out in double
// precision.
double Dot(const Vec3f& position, const std::array<double, 3>& axis) {
  return static_cast<double>(position[0]) * axis[0] + static_cast<double>(position[1]) * axis[1] +
         static_cast<double>(position[2]) * axis[2];
}

}  // namespace

std::optional<ViewContext> resolve_view_context(const common::AppHandleRef& app,
                                                const common::ProjectChunk& chunk,
                                                common::CommandTargetAspect target) {
  ViewContext context;
  // The resolved aspect, not the requested one, decides the frame. The flag stored here picks the
  // view folder below and later the view record, the splat path and the timings, so these all
  // belong to the same frame.
  context.georeferenced = quendar::resolve_target_aspect(
                              target, chunk.georeference_info.is_georeferenced,
                              kViewCommandTarget) == common::CommandTargetAspect::kGeoreferenced;
  auto engine = resolve_executables(*app, "quendar");
  if (!engine) {
    log::Error(kViewCommandTarget, "Failed to resolve quendar executable path: {}", engine.error());
    common::emit_frontend_error(*app, kViewCommandErrorEvent,
                                *Fail("130RVC", kMissingComponent).record);
    return std::nullopt;
  }
  context.engine = *engine;
  context.gpu_memory = gpu_memory(*app);
  context.view_folder =
      std::filesystem::path(chunk.chunk_path) / (context.georeferenced ? "velmora_enu" : "velmora");
  return context;
}

// The path may be empty; build_single_view treats that like a file that is gone.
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
  // Checked before the status event, so a missing splat is reported without a conversion being
  // announced first.
  if (!FileExists(final_splat)) {
    return std::unexpected(
        Fail("201RVC",
             "The trained splat of this segment could not be found. It may have been moved or "
             "deleted."));
  }
  emit_generation_status(app, "converting", std::nullopt, std::nullopt, std::nullopt, 0.0);
  auto written = write_view_sog(final_splat, context.view_folder, context.engine);
  if (!written) return std::unexpected(view_conversion_failure(written.error()));
  // The record changes only once the archive is written; after a failed conversion it still names
  // the previous view.
  view.view_path = written->string();
  view.view_stale = false;
  view.block_count = 1;
  return {};
}

ViewOutcome build_stream_view(const common::AppHandleRef& app, common::SplatViewInfo& view,
                              const ViewContext& context, std::uint32_t sh_degree) {
  // Every lower level is looked for before the engine starts, so one missing file ends the build
  // without touching the stream. Level 0 is not checked here because it is the tile's own PLY,
  // outside the "tiles" folder. With 3 levels, "lod1.ply" and "lod2.ply" of each tile must exist.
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
  // Deletes the level files the build has just read, so it must come after the success check. A
  // later build from scratch then stops at the check above until the levels have been trained
  // again, which is why that error points to Rebuild LOD.
  view_state(view, context.view_folder);
  return {};
}

ViewOutcome update_view(const common::AppHandleRef& app, common::SplatViewInfo& view,
                        const ViewContext& context, std::uint32_t sh_degree,
                        std::span<const common::StreamChunkRef> refs) {
  // Only the levels in this list are converted, while the full `refs` are settled afterwards.
  // Level files are deleted once they are in the stream, so a missing one is taken as done instead
  // of failing the update. A listed level 0 is passed on unchecked.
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
  // The total counts the levels really converted: of levels 1 and 2 of a tile with only "lod2.ply"
  // on disk, it is 1.
  emit_generation_status(app, "converting", std::nullopt, 0, kept.size(), 0.0);
  auto updated = stream_manifest_for_blocks(view, context.view_folder, sh_degree, kept,
                                            context.engine, progress);
  if (!updated) return std::unexpected(view_conversion_failure(updated.error()));
  // Takes `refs`, not `kept`: a tile counts as settled only when all its lower levels are listed,
  // so leaving out a level that was skipped above would keep the tile stale.
  apply_stream_update(view, refs, context.view_folder);
  view.pending_stream_update.clear();
  return {};
}

// Nothing is answered to the caller, so a command whose event could not be sent still goes on and
// ends as a success.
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

// Also used when the seed cannot be written, not only for a tile that cannot be read. The detail
// goes into the sentence and, separately, into a parameter of the record.
FrontendErrorMessage tile_read_error(const std::string& detail) {
  log::Error(kTarget, "Splat view command could not read a tile: {}", detail);
  return FrontendErrorMessage::New(
             ErrorContext::kGaussianSplatView, true, false, "106RVC",
             "A tile of this splat could not be read; its file may be damaged. Details: " + detail)
      .with_param("detail", detail);
}

// Works in two passes: it first collects the contributing tiles with one keep flag per splat, then
// has `concatenate` write the kept rows into one PLY. The surrounding splats give the training
// context up to the block's expanded bounds, beyond the tile's own core.
std::expected<std::uint64_t, FrontendErrorMessage> write_lod_seed(
    const common::SplatViewInfo& view, const BlocksFile& layout, const BlockEntry& entry,
    const fs::path& seed) {
  std::vector<SplatInput> inputs;
  for (const common::SplatTile& tile : view.tiles) {
    const bool own = tile.index == entry.index;
    // A cheap test on the bounds alone, so tiles that cannot contribute are skipped without
    // opening their files.
    if (!own && !Overlaps(tile.core, entry.expanded)) continue;
    auto header = read_splat_ply(tile.ply);
    if (!header) return std::unexpected(tile_read_error(header.error().text()));
    // Starts with every splat kept. The tile's own mask stays that way, so its splats are taken
    // even where they lie outside the expanded bounds.
    KeepMask keep(header->vertex_count, 1);
    if (!own) {
      auto columns = read_positions(tile.ply, *header);
      if (!columns) return std::unexpected(tile_read_error(columns.error().text()));
      bool any = false;
      for (std::size_t row = 0; row < keep.size(); ++row) {
        const Vec3f& position = columns->positions[row];
        // Axis 0 of the partition goes with the u bounds and axis 1 with the v bounds. A splat
        // must lie within both, so the third direction does not limit it.
        keep[row] = Within(Dot(position, layout.partition.axes[0]), entry.expanded.u) &&
                    Within(Dot(position, layout.partition.axes[1]), entry.expanded.v);
        any = any || keep[row] != 0;
      }
      // Overlapping bounds do not mean that a splat lies in the overlap; a tile that adds none is
      // left out of the inputs and of the logged tile count.
      if (!any) continue;
    }
    inputs.push_back(SplatInput{tile.ply, std::move(*header), std::move(keep)});
  }
  auto written = concatenate(inputs, seed);
  if (!written) return std::unexpected(tile_read_error(written.error().text()));
  log::Info(kTarget, "LOD seed for tile {}: {} splats from {} tile(s)", entry.index, *written,
            inputs.size());
  return *written;
}

ViewOutcome rebuild_lod(const common::AppHandleRef& app, common::ProjectChunk& chunk,
                        const ViewContext& context, const fs::path& trainer,
                        std::span<const std::uint32_t> tiles) {
  common::SplatViewInfo& view = FrameView(chunk, context.georeferenced);
  // A rebuild only replaces levels inside an existing stream, so the stream has to be there before
  // any training time is spent.
  if (view.tiles.empty() || !HasStream(view, context.view_folder)) {
    return std::unexpected(Fail(
        "513RVC", "Only large splats, which are split into tiles, have levels of detail to "
                  "rebuild."));
  }
  // The loop below clears the pending list for each tile, which would lose the levels an earlier,
  // unfinished update still has to convert.
  if (!view.pending_stream_update.empty()) {
    return std::unexpected(
        Fail("519RVC", "This splat's view has an unfinished update. Please let it finish before "
                       "rebuilding levels of detail."));
  }
  // The job below always trains levels 1 and 2. For a view with 4 levels the loop would also list
  // level 3, which nothing has trained, so any other count is refused.
  if (view.lod_levels != kAppLodLevels) {
    return std::unexpected(ViewFailure{
        FrontendErrorMessage::New(
            ErrorContext::kGaussianSplatView, true, false, "528RVC",
            fmt::format("This splat was generated with {} levels of detail, but this version of "
                        "the app uses {}. Please generate the splat again to rebuild them.",
                        view.lod_levels, kAppLodLevels))
            .with_param_display("generatedLevels", view.lod_levels)
            .with_param_display("appLevels", kAppLodLevels)});
  }
  auto layout = read_blocks_file(view.blocks_dir);
  if (!layout) return std::unexpected(RunFailure(layout.error()));
  auto source = prepare_dataset(chunk, context.georeferenced, context.engine);
  if (!source) return std::unexpected(RunFailure(source.error()));

  const std::uint32_t sh_degree = chunk.splat_info.sh_degree;
  const bool spherical = chunk.image_origin_device_type == common::DeviceType::kRgbSphere;
  // Holds what is the same for every tile; the dataset and cameras are prepared once, and each
  // tile adds its own BlockJob.
  SplatGenerationRequest request;
  request.run.export_folder = context.view_folder;
  request.run.trainer = trainer;
  request.run.app = app;
  request.run.dataset = training_dataset(*source);
  request.run.total_iterations = 1;
  request.run.growth_stop_iteration = 0;
  request.run.sh_degree = sh_degree;
  request.run.max_splats = 0;
  request.run.spherical = spherical;
  request.run.georeferenced = context.georeferenced;
  request.engine = context.engine;
  request.cameras = prepare_cameras(chunk, context.georeferenced);
  // Moved only after `training_dataset` has read it above; the other order would hand the trainer
  // a moved-from source.
  request.source = std::move(*source);
  request.gpu_memory = context.gpu_memory;
  request.concurrent_block_runs = 1;
  request.device_type = chunk.image_origin_device_type;
  const BlockWorker worker = new_block_worker(block_worker_folder(context.view_folder, 0));
  const std::uint32_t limit = splat_limit(context.gpu_memory, sh_degree, true);
  // A spherical image counts as 1 and the other images are divided by nothing; see the rounding
  // where the interval is set.
  const std::uint64_t divisor = spherical ? 6 : 1;
  const auto block_count = static_cast<std::uint32_t>(layout->blocks.size());

  // Tiles are finished one at a time: seed, training, conversion, events. An error or cancel at a
  // later tile therefore leaves the earlier ones converted and already announced. An empty list
  // ends in success without training.
  for (const std::uint32_t t : tiles) {
    if (process::current_job_cancelled()) return std::unexpected(ViewFailure{});
    // Tiles count from 0 in the code and from 1 in the message: with 4 blocks, a request for 4 is
    // refused as "Tile 5".
    if (t >= block_count) {
      return std::unexpected(ViewFailure{
          FrontendErrorMessage::New(ErrorContext::kGaussianSplatView, true, false, "595RVC",
                                    fmt::format("Tile {} is not part of this splat.", t + 1))
              .with_param_display("tile", t + 1)});
    }
    const BlockEntry& entry = layout->blocks[t];
    const fs::path seed = context.view_folder / "lod_seed.ply";
    auto seeded = write_lod_seed(view, *layout, entry, seed);
    if (!seeded) {
      // A failed write may have left part of a seed, and the removal does nothing when there is
      // none.
      remove_path(seed);
      return std::unexpected(ViewFailure{std::move(seeded.error())});
    }
    // Clamped before narrowing, since a plain cast would wrap a count above 32 bits to a small
    // number and pass the limit check.
    const auto splats = static_cast<std::uint32_t>(std::min<std::uint64_t>(*seeded, UINT32_MAX));
    // Only a warning: the tile is still trained, with its cap raised below to fit the seed.
    if (splats > limit) {
      log::Warn(kTarget, "LOD seed of tile {} has {} splats, above the {} the card is budgeted for",
                t, *seeded, limit);
    }

    BlockJob job;
    // Divides rounding up, so a remainder still counts: 100 images with a divisor of 6 give (100 +
    // 5) / 6 = 17, and with a divisor of 1 stay 100.
    job.settings.refine_interval_source = (entry.images.total + divisor - 1) / divisor;
    job.settings.lod = true;
    job.settings.lod_levels = 2;
    job.settings.lod_refine_steps = 5000;
    job.settings.lod_decimation_keep = 50;
    job.settings.lod_image_scale = 50;
    // The seed consists of splats that are already trained, so the main run is cut to a single
    // iteration without growth and the work lies in the level-of-detail steps set above.
    job.settings.total_iterations = 1;
    job.settings.growth_stop_iteration = 0;
    job.settings.export_interval = 1;
    job.settings.sh_degree = sh_degree;
    // Never below the seed's own count: a seed of 3,000,000 with a limit of 2,000,000 gets
    // 3,000,000, and a smaller seed gets the limit.
    job.settings.max_splats = std::max(splats, limit);
    job.settings.subsample = 3;
    // Points into `layout`, which has to stay alive and unchanged while the job is in use.
    job.block = &entry;
    job.blocks_root = view.blocks_dir;
    job.partition = layout->partition;
    job.seed = seed;
    job.block_count = block_count;
    // Together with the two levels set above this yields levels 1 and 2, the same ones the loop
    // below lists as pending.
    job.first_level = 1;
    SplatStepTimings timings;
    auto trained = train_block(request, job, worker, timings);
    // Both removals come before the result is checked, so a failed or cancelled run leaves no seed
    // or worker folder behind and the next tile does not find this one's files.
    remove_path(seed);
    remove_path(worker.folder);
    if (!trained) return std::unexpected(RunFailure(trained.error()));

    view.pending_stream_update.clear();
    for (std::uint32_t level = 1; level < view.lod_levels; ++level) {
      view.pending_stream_update.push_back(common::StreamChunkRef{{}, t, level});
    }
    // Sent before the conversion, so the receiver knows which trained levels still wait for the
    // stream if the conversion fails. The event after the update shows the list empty again.
    emit_view_event(*app, kChunkUpdateEvent, chunk);
    // A separate copy, because `update_view` takes a span and clears the view's own list; a span
    // over that list would refer to elements being removed.
    const std::vector<common::StreamChunkRef> refs = view.pending_stream_update;
    if (ViewOutcome updated = update_view(app, view, context, sh_degree, refs); !updated) {
      return updated;
    }
    emit_view_event(*app, kChunkUpdateEvent, chunk);
    log::Info(kTarget, "Rebuilt the LOD levels of tile {}", t);
  }
  return {};
}

void velmora_build_view_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args) {
  const auto chunk = std::move(args.get<common::ProjectChunk>("projectChunk"));
  const auto target = args.get<common::CommandTargetAspect>("targetAspect");
  RunViewCommand(app, chunk, target, [&](common::ProjectChunk& copy, const ViewContext& context) {
    const fs::path final_splat = final_splat_path(copy, context.georeferenced);
    // The clock starts before the view is built, so the recorded time covers the file checks as
    // well as the conversion. It is stored only on success, in the timings of the frame that was
    // built.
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
  // The answer is null whatever the outcome; results and errors travel as events sent before it.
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
    // An archive has no parts to replace, so a single splat is converted whole and `refs` is not
    // used.
    if (view.tiles.empty()) {
      return build_single_view(app, view, context, final_splat_path(copy, context.georeferenced));
    }
    if (HasStream(view, context.view_folder)) return update_view(app, view, context, sh_degree, refs);
    log::Info(kTarget, "No stream to update yet — building it instead");
    ViewOutcome built = build_stream_view(app, view, context, sh_degree);
    // The full build took in every level of every tile, the listed ones included, so they can be
    // settled as if an update had converted them.
    if (built) apply_stream_update(view, refs, context.view_folder);
    return built;
  });
  command::answer_null(call, {});
}

void velmora_rebuild_lod_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args) {
  const auto chunk = std::move(args.get<common::ProjectChunk>("projectChunk"));
  const auto target = args.get<common::CommandTargetAspect>("targetAspect");
  const auto tiles = std::move(args.get<std::vector<std::uint32_t>>("tiles"));
  RunViewCommand(app, chunk, target, [&](common::ProjectChunk& copy, const ViewContext& context) {
    // Resolved inside the step, so a missing trainer goes through the common error path. Only this
    // command needs it; the other two work with the engine alone.
    const auto trainer = resolve_executables(*app, "velmora");
    if (!trainer) {
      log::Error(kTarget, "Failed to resolve velmora executable path: {}", trainer.error());
      // Wrapped in ViewOutcome because the lambda's return type is deduced, and both of its
      // returns must have the same type.
      return ViewOutcome(std::unexpected(Fail("480RVC", kMissingComponent)));
    }
    return rebuild_lod(app, copy, context, *trainer, tiles);
  });
  command::answer_null(call, {});
}

}  // namespace corvane::velmora
