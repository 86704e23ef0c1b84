/*
 * Drives two engine runs in a fixed order: the surface model first, then the orthophoto, which
 * reads the dsm.tiff left by the first. generate_orthophoto_command opens the job and calls
 * RunOrthophoto, which checks the preconditions, does the work and hands back its first failure to
 * be sent as an event. The state that links the steps is RunOrthophoto's own copy of the chunk:
 * step, paths and timings are written to it as the work advances, and it is what the events carry.
 * Engine output comes back through the line handler in RunEngine, which relies on
 * handle_progress_line to recognise progress.
 */
#include "src/tiling/tiling_command.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "src/common/debug_text.h"
#include "src/common/engine_path.h"
#include "src/common/frontend_error_message.h"
#include "src/common/geotiff_transformer/geotiff_transformer.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/common/step_cleanup.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/process/process_registry.h"
#include "src/process/subprocess_runner.h"
#include "src/quendar/engine_context.h"
#include "src/quendar/quendar_cubic_export.h"
#include "src/tiling/terrain_task.h"

namespace corvane::tiling {
namespace {

namespace fs = std::filesystem;
using common::OrthophotoWorkflowStep;
constexpr std::string_view kTarget = kTilingCommandTarget;
// Metres per pixel, so 5 cm: ground 100 m wide becomes 2000 pixels.
constexpr double kFallbackGsd = 0.05;

// Whether an object's text names one of its own keys twice (the record
// reader keeps the last value; a progress line like that is refused).
bool HasRepeatedKey(std::string_view text) {
  // Filled by the callback while the parser runs. For {"done":1,"done":2} the first insert
  // succeeds and the second finds "done" already present, which sets `repeated`. The check has to
  // happen during parsing, because the finished object holds one value per key.
  std::set<std::string> keys;
  bool repeated = false;
  nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    // Depth 1 is the outermost object, so a key that recurs inside a nested object does not count,
    // and neither does one key used at two different levels.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    // True keeps the element. The callback only observes, so nothing is filtered out of the parse.
    return true;
  };
  // The last argument turns exceptions off: malformed text gives a discarded value instead of a
  // throw, and the keys seen up to that point still decide the answer.
  const nlohmann::json ignored = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  (void)ignored;
  return repeated;
}

double ElapsedSeconds(std::chrono::steady_clock::time_point start) {
  // The steady clock never goes backwards, so a change of the system time during a long run cannot
  // distort the recorded timings.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double>(elapsed).count();
}

void Emit(const common::AppHandleRef& app, std::string_view event, const std::string& payload) {
  // A failed send is logged and dropped. Events are reports on the work, and losing one must not
  // end a run that may already have taken a long time.
  if (auto sent = app->Emit(event, payload); !sent) {
    log::Warn(kTarget, "Failed to emit {}: {}", event, sent.error());
  }
}

std::string ChunkText(const common::ProjectChunk& chunk) {
  // A chunk that cannot be written as JSON goes out as null, so the event is still sent and its
  // payload is still valid JSON.
  auto text = chunk.to_json();
  return text ? *text : std::string("null");
}

// One engine run through the raster runner, its progress lines sent.
std::expected<void, std::string> RunEngine(const common::AppHandleRef& app,
                                           const fs::path& engine, std::string command,
                                           std::vector<std::string> args) {
  process::SubprocessRunner runner = process::raster_runner(app, command);
  // The engine expects its subcommand before the options, so the list becomes for example
  // "generate_dsm --dense_ply_path ...". Callers pass the options alone.
  args.insert(args.begin(), command);
  auto handler = [](std::string_view text) {
    // Engine output can hold lines that are not progress records. Those are answered as not
    // recognised and left to the runner, and they do not fail the run.
    auto record = handle_progress_line(text);
    if (!record) return process::LineAnswer::NotRecognised();
    std::string debug = record->to_json().value_or("null");
    // ordered_json keeps the keys in the order the record wrote them, where plain nlohmann::json
    // would sort them by name. The text is parsed before it is moved into the update, so payload
    // and debug text have the same content.
    nlohmann::ordered_json payload = nlohmann::ordered_json::parse(debug);
    return process::LineAnswer::MakeUpdate(process::Update{std::move(payload), std::move(debug)});
  };
  auto ran = runner.run(quendar::engine_command(engine, std::move(args)), handler);
  if (!ran) return std::unexpected(ran.error().text());
  return {};
}

// The paths of one run.
struct OrthoPaths {
  // The first two paths are inputs taken from the chunk. The others are outputs below the chunk's
  // own "orthophoto" folder.
  fs::path dense_ply;
  fs::path dense_workspace;
  fs::path folder;
  fs::path dsm;
  fs::path colored_dsm;
  fs::path dtm;
  fs::path colored_dtm;
  fs::path orthophoto;
};

// Converts `raster` in place with the tools' gdal_translate (where it is
// expected when it is missing, so that the conversion names that path).
std::expected<void, std::string> ConvertInPlace(const fs::path& raster, const fs::path& folder,
                                                const gdal_tools::GdalTools& tools) {
  const fs::path translate =
      tools.find("gdal_translate").value_or(fs::path(tools.program("gdal_translate")));
  return common::convert_to_cog(raster, folder, translate, tools.folder);
}

// The error record's code and message of the job's first failure.
struct Failure {
  // Both members are views that own nothing. That holds as long as they are built from string
  // literals, as they are throughout this file; a view of a local string would dangle once the
  // failure is returned.
  std::string_view code;
  std::string_view message;
};

}  // namespace

std::expected<fs::path, std::string> resolve_tools(const common::AppHandle& app) {
  auto engine = common::resolve_engine_path(app);
  if (!engine) return std::unexpected(engine.error().text());
  return *engine;
}

std::optional<RasterProgress> handle_progress_line(std::string_view text) {
  auto read = RasterProgress::from_json_text(text);
  // The record is parsed first and the raw text is then checked again, since a repeated key can no
  // longer be seen in the parsed record. The array form has no keys of its own and passes the
  // second check.
  if (!read || HasRepeatedKey(text)) return std::nullopt;
  std::optional<RasterProgress> record = std::move(*read);
  // `progress` is a fraction and is shown as a percentage: with progress 0.256, done 64 and total
  // 250 the line ends in "25.6% [64/250]".
  log::Info(kTarget, "{} progress: stage {} ({}/{}) {:.1f}% [{}/{}]", record->raster_type,
            record->stage, record->stage_idx, record->num_stages, record->progress * 100,
            record->done, record->total);
  return record;
}

double decide_gsd(std::optional<double> requested, const common::ProjectChunk& chunk) {
  // An explicit request wins outright, before the estimates are looked at.
  if (requested) {
    log::Debug(kTarget, "Ground sampling distance: {} m/px (requested)",
               common::FormatPlainDecimal(*requested));
    return *requested;
  }
  // Stays empty until a usable estimate is found, which keeps "no estimate" apart from a real
  // value and leads to the fallback below.
  std::optional<double> best;
  for (const common::GsdEstimate& estimate : chunk.georeference_info.estimated_gsd_list) {
    const double value = estimate.meters_per_pixel;
    // Infinity has to be excluded by name because it would win the search for the largest value.
    // Zero, negative numbers and NaN fail the comparison with 0, and an estimate backed by no
    // observations carries no information.
    if (!std::isfinite(value) || !(value > 0) || estimate.observation_count == 0) continue;
    // Larger means coarser. With 0.03 (120 observations), 0.08 (none) and 0.05 (10), the first
    // sets 0.03, the second is skipped and the third replaces it, so the run uses 0.05 m/px.
    if (!best || value > *best) best = value;
  }
  if (best) {
    log::Debug(kTarget, "Ground sampling distance: {} m/px (estimated by the solve)",
               common::FormatPlainDecimal(*best));
    return *best;
  }
  log::Warn(kTarget, "No usable GSD estimate for this segment; using {} m/px",
            common::FormatPlainDecimal(kFallbackGsd));
  return kFallbackGsd;
}

std::vector<std::string> dsm_arguments(const fs::path& dense_ply, const fs::path& dense_workspace,
                                       const fs::path& dsm, const std::array<double, 3>& origin,
                                       double gsd, bool with_visibility) {
  using common::FormatPlainDecimal;
  // Edge refinement projects into the undistorted model, which the engine
  // reads only together with the visibility sidecar.
  std::vector<std::string> args = {"--dense_ply_path", dense_ply.string(),
                                   "--output_path", dsm.string(),
                                   "--origin_lat", FormatPlainDecimal(origin[0]),
                                   "--origin_lon", FormatPlainDecimal(origin[1]),
                                   "--origin_alt", FormatPlainDecimal(origin[2]),
                                   "--ground_sampling_distance", FormatPlainDecimal(gsd),
                                   "--image_path", (dense_workspace / "images").string(),
                                   "--colored_height_map", "1",
                                   "--discontinuity_range", "2.0",
                                   "--refine_edges", with_visibility ? "1" : "0",
                                   "--generate_dtm", "1"};
  if (with_visibility) {
    args.insert(args.end(), {"--reconstruction_path", (dense_workspace / "sparse").string(),
                             "--visibility_path", dense_ply.string() + ".vis",
                             "--max_nadir_deg", "25", "--min_nadir_views", "2"});
  }
  return args;
}

std::vector<std::string> ortho_arguments(const fs::path& dense_workspace, const fs::path& dsm,
                                         const fs::path& orthophoto,
                                         const std::array<double, 3>& origin) {
  using common::FormatPlainDecimal;
  // The ground sampling distance is not among these options; the surface model is passed as a
  // raster instead. The origin must be the one given to dsm_arguments, so that both runs place the
  // local frame at the same point on the globe.
  return {"--reconstruction_path", (dense_workspace / "sparse").string(),
          "--dsm_tiff_path", dsm.string(),
          "--output_path", orthophoto.string(),
          "--origin_lat", FormatPlainDecimal(origin[0]),
          "--origin_lon", FormatPlainDecimal(origin[1]),
          "--origin_alt", FormatPlainDecimal(origin[2]),
          "--image_path", (dense_workspace / "images").string(),
          "--median_views", "4",
          "--min_camera_distance", "0.25",
          "--occlusion_test", "1",
          "--color_correction", "1",
          "--color_correction_field", "auto",
          "--write_image_reference", "0"};
}

void emit_step_update(const common::AppHandleRef& app, const common::ProjectChunk& chunk) {
  Emit(app, "generate_orthophoto_step_update", ChunkText(chunk));
}

void emit_command_error(const common::AppHandleRef& app, std::string_view code,
                        std::string_view message) {
  // Used when the work fails after the call was accepted: the record goes out as an event, since
  // the call itself is answered with null in that case too.
  common::emit_frontend_error(
      *app, "generate_orthophoto_command_error",
      common::FrontendErrorMessage::FromText(common::ErrorContext::kOrthophotoGeneration, true,
                                             false, code, message));
}

namespace {

// The job's work after its registration; the first failure's record.
std::expected<void, Failure> RunOrthophoto(const common::AppHandleRef& app,
                                           process::JobGuard& job,
                                           const common::ProjectChunk& incoming,
                                           std::optional<double> requested_gsd) {
  // The checks go from the chunk's flags to the engine and then to the files on disk. They all
  // come before the output folder is created, so a chunk that fails one leaves the disk as it was.
  const common::GeoreferenceInfo& geo = incoming.georeference_info;
  if (!geo.is_georeferenced) {
    log::Error(kTarget, "Cannot generate orthophoto: chunk is not georeferenced");
    return std::unexpected(Failure{"38TC",
        "Cannot generate orthophoto: the segment must be georeferenced first."});
  }
  // Either cloud will do, the georeferenced one or the one from the plain reconstruction. The run
  // stops only when both flags are off.
  if (!geo.is_dense_reconstructed && !incoming.reconstruction_info.is_dense_reconstructed) {
    log::Error(kTarget, "Cannot generate orthophoto: chunk has no dense reconstruction");
    return std::unexpected(Failure{"48TC",
        "Cannot generate orthophoto: a dense point cloud is required. Please run "
        "densification first."});
  }
  auto engine = resolve_tools(*app);
  if (!engine) {
    log::Error(kTarget, "{}", engine.error());
    return std::unexpected(Failure{"58TC",
        "Failed to locate the reconstruction tool. The application may be corrupted or "
        "incompletely installed."});
  }
  OrthoPaths paths;
  // The same flag picks the cloud here and the workspace below, so the two come from the same
  // reconstruction. Choosing them independently could pair a cloud with cameras from a different
  // coordinate frame.
  paths.dense_ply = geo.is_dense_reconstructed
                        ? fs::path(geo.dense_reconstruction_enu_ply_file_path)
                        : fs::path(incoming.reconstruction_info.dense_reconstruction_ply_file_path);
  paths.dense_workspace = geo.is_dense_reconstructed
                              ? fs::path(geo.dense_enu_dir_path)
                              : fs::path(incoming.reconstruction_info.dense_dir_path);
  log::Debug(kTarget, "Dense PLY path: {}", common::DebugPath(paths.dense_ply));
  log::Debug(kTarget, "Dense workspace path: {}", common::DebugPath(paths.dense_workspace));
  if (!file_exists(paths.dense_ply)) {
    log::Error(kTarget, "Dense PLY file does not exist: {}", common::DebugPath(paths.dense_ply));
    return std::unexpected(Failure{"78TC",
        "The dense point cloud file was not found. Please ensure the densification step "
        "completed successfully."});
  }
  // The suffix is added to the full name, so "fused.ply" gives "fused.ply.vis". dsm_arguments
  // builds the same path again for the engine, and the two have to stay in step.
  const fs::path sidecar = paths.dense_ply.string() + ".vis";
  // A missing sidecar lowers the quality of the surface model but does not stop the run. The flag
  // is passed on to dsm_arguments, which then leaves out the options that depend on it.
  const bool with_visibility = file_exists(sidecar);
  if (!with_visibility) {
    log::Warn(kTarget,
              "Visibility sidecar not found at {} — generating the DSM without the visibility "
              "filter.",
              common::DebugPath(sidecar));
    log::Info(kTarget, "Edge refinement is skipped: it needs the visibility sidecar");
  } else {
    log::Debug(kTarget, "Visibility sidecar: {}", common::DebugPath(sidecar));
  }
  const std::array<double, 3>& origin = geo.enu_geo_origin;
  log::Debug(kTarget, "ENU origin — Lat: {}, Lon: {}, Alt: {}", origin[0], origin[1], origin[2]);
  const double gsd = decide_gsd(requested_gsd, incoming);

  paths.folder = fs::path(incoming.chunk_path) / "orthophoto";
  paths.dsm = paths.folder / "dsm.tiff";
  // Only dsm.tiff is passed to the engine. This name and the two terrain names are those of the
  // files it writes beside it, so they have to follow the engine's naming and cannot be chosen
  // freely here.
  paths.colored_dsm = paths.folder / "dsm_colored.tiff";
  paths.dtm = paths.folder / "dsm_dtm.tiff";
  paths.colored_dtm = paths.folder / "dsm_dtm_colored.tiff";
  paths.orthophoto = paths.folder / "orthophoto.tiff";
  log::Debug(kTarget, "Output directory: {}", common::DebugPath(paths.folder));
  std::error_code created;
  // A folder that already exists is not an error for create_directories, so a repeated or resumed
  // run gets through.
  fs::create_directories(paths.folder, created);
  if (created) {
    log::Error(kTarget, "Failed to create output directory: {}",
               process::IoError::FromSystem(created).message);
    return std::unexpected(Failure{"125TC",
        "Failed to create the output directory for the orthophoto. Please check disk "
        "permissions and available space."});
  }

  // Updates go to this copy while `incoming` stays as received, so the resume decision below still
  // sees the step the caller sent.
  common::ProjectChunk chunk = incoming;
  // Spherical images are exported as cube faces before either engine run. This stands ahead of the
  // resume decision, so a resumed run exports them again.
  if (incoming.image_origin_device_type == common::DeviceType::kRgbSphere) {
    log::Info(kTarget, "Sphere device detected — exporting sphere to cubic projection for ortho...");
    const auto start = std::chrono::steady_clock::now();
    auto exported = quendar::export_sphere_as_cubic(
        geo.sparse_enu_dir_path, incoming.image_origin_path,
        incoming.reconstruction_info.cube_image_projection_export_dir_path, *engine);
    if (!exported) {
      log::Error(kTarget, "Sphere to cubic projection export failed: {}",
                 exported.error().message);
      return std::unexpected(Failure{"85TC",
          "Failed to export spherical images to cubic projection for orthophoto generation."});
    }
    const double seconds = ElapsedSeconds(start);
    log::Info(kTarget, "Cubic projection export completed for ortho in {:.2f}s", seconds);
    // Stored in the copy, so the events sent from here on carry it. For other devices the incoming
    // value is left alone.
    chunk.tiling_info.tiling_step_timings.cubic_projection_export_seconds = seconds;
  }
  log::Debug(kTarget, "Orthophoto workflow step on chunk: {}",
             common::enum_name(incoming.orthophoto_workflow_step));
  // The step is set to orthorectification, and sent out, just before the second engine run. A
  // chunk from that update, handed in again after the orthophoto failed, therefore skips the
  // surface model and reuses the one on disk.
  const bool resume = incoming.orthophoto_workflow_step == OrthophotoWorkflowStep::kOrthorectification;
  if (resume) log::Info(kTarget, "Resuming from orthorectification step (skipping DSM generation)");
  // Sent only once the checks, the folder and any cubic export have succeeded. A failure before
  // this point gives an error event with no started event ahead of it.
  Emit(app, "orthophoto_generation_started", "null");

  if (!resume) {
    // Removes what an earlier run left. A failure here is only a warning, and the engine run goes
    // ahead regardless.
    if (auto cleared = common::clear_orthophoto_folder(chunk); !cleared) {
      log::Warn(kTarget, "Pre-cleanup for DSM failed: {}",
                process::IoError::FromSystem(cleared.error()).message);
    }
    common::TilingInfo& tiling = chunk.tiling_info;
    // Contours and hillshade belong to the previous surface. Their flags, paths and interval are
    // reset with it, or the chunk would go on offering results that no longer match the new model.
    tiling.has_hillshade = false;
    tiling.hillshade_file_path.clear();
    tiling.has_contours = false;
    tiling.contours_file_path.clear();
    tiling.contour_interval = 0;
    log::Info(kTarget, "Step 1/2: Generating digital surface model...");
    chunk.orthophoto_workflow_step = OrthophotoWorkflowStep::kDsm;
    emit_step_update(app, chunk);
    // Measures the whole step, the conversion of the coloured rasters included, and not just the
    // engine run.
    const auto start = std::chrono::steady_clock::now();
    auto args = dsm_arguments(paths.dense_ply, paths.dense_workspace, paths.dsm, origin, gsd,
                              with_visibility);
    // Logged before the run because `args` is moved into RunEngine right after.
    log::Debug(kTarget, "Generate DSM command: {}",
               quendar::engine_command(*engine, args).DebugText());
    if (auto ran = RunEngine(app, *engine, "generate_dsm", std::move(args)); !ran) {
      log::Error(kTarget, "DSM generation failed: {}", ran.error());
      return std::unexpected(Failure{"195TC",
          "Digital surface model generation failed. This may be due to insufficient memory or "
          "corrupted dense point cloud data."});
    }
    log::Info(kTarget, "DSM generation completed successfully");
    // Looked up here and again after the orthophoto, because a resumed run never enters this
    // block.
    auto tools = gdal_tools::locate_gdal_tools(*app);
    if (!tools) {
      log::Error(kTarget, "Failed to resolve GDAL directory for DSM COG: {}", tools.error());
      return std::unexpected(Failure{"310TC",
          "Failed to locate the GDAL tools needed for COG compression. The application may be "
          "corrupted or incompletely installed."});
    }
    // The coloured renderings that the run wrote, each converted in place.
    const struct {
      // A reference into `paths`, which outlives the loop, so no path is copied.
      const fs::path& raster;
      std::string_view name;  // "DSM" or "DTM"
      Failure failure;
    } colored[] = {
        {paths.colored_dsm, "DSM",
         {"307TC", "Failed to compress colored DSM and add overviews. The raw colored DSM file "
                   "is still available."}},
        {paths.colored_dtm, "DTM",
         {"308TC", "Failed to compress colored DTM and add overviews. The raw colored DTM file "
                   "is still available."}},
    };
    for (const auto& rendering : colored) {
      // A rendering that the engine did not write is passed over and is not a failure. Only a file
      // that exists and cannot be converted ends the job.
      if (!file_exists(rendering.raster)) continue;
      log::Info(kTarget, "Compressing colored {} and adding COG overviews...", rendering.name);
      if (auto done = ConvertInPlace(rendering.raster, paths.folder, *tools); !done) {
        log::Error(kTarget, "Colored {} COG compression failed: {}", rendering.name, done.error());
        return std::unexpected(rendering.failure);
      }
      log::Info(kTarget, "Colored {} COG compression completed successfully", rendering.name);
    }
    const double seconds = ElapsedSeconds(start);
    chunk.tiling_info.tiling_step_timings.dsm_seconds = seconds;
    log::Info(kTarget, "DSM step completed in {:.2f}s", seconds);
  }

  // Runs on both routes. For a resumed run it is the only cleanup, and it is given the chunk after
  // the surface model step so that the orthophoto is made anew while that model stays.
  if (auto removed = common::remove_orthophoto_outputs(chunk); !removed) {
    log::Warn(kTarget, "Pre-cleanup for orthorectification failed: {}",
              process::IoError::FromSystem(removed.error()).message);
  }
  log::Info(kTarget, "Step 2/2: Generating orthophoto...");
  // Refers into `chunk`, so the assignments through it below show up in the step update and in the
  // result.
  common::TilingInfo& tiling = chunk.tiling_info;
  chunk.orthophoto_workflow_step = OrthophotoWorkflowStep::kOrthorectification;
  tiling.has_digital_surface_model = true;
  tiling.orthophoto_gsd = gsd;
  tiling.digital_surface_model_file_path = paths.dsm.string();
  tiling.colored_digital_surface_model_file_path = paths.colored_dsm.string();
  tiling.digital_terrain_model_file_path = paths.dtm.string();
  tiling.colored_digital_terrain_model_file_path = paths.colored_dtm.string();
  // Tested on disk, while the paths above are recorded either way. A reader has to consult this
  // flag before using the terrain model's path.
  tiling.has_digital_terrain_model = file_exists(paths.dtm);
  log::Debug(kTarget, "DSM output: {}", common::DebugPath(paths.dsm));
  log::Debug(kTarget, "DSM colored output: {}", common::DebugPath(paths.colored_dsm));
  log::Debug(kTarget, "DTM output: {}", common::DebugPath(paths.dtm));
  log::Debug(kTarget, "DTM colored output: {}", common::DebugPath(paths.colored_dtm));
  // Sent after the surface model's fields are filled in, so listeners learn those paths before the
  // long orthophoto run begins.
  emit_step_update(app, chunk);
  const auto start = std::chrono::steady_clock::now();
  auto args = ortho_arguments(paths.dense_workspace, paths.dsm, paths.orthophoto, origin);
  log::Debug(kTarget, "Generate ortho command: {}",
             quendar::engine_command(*engine, args).DebugText());
  // A failure here leaves the surface model in the folder, which is what a later resume builds on.
  if (auto ran = RunEngine(app, *engine, "generate_ortho", std::move(args)); !ran) {
    log::Error(kTarget, "Orthophoto generation failed: {}", ran.error());
    return std::unexpected(Failure{"250TC",
        "Orthophoto generation failed. This may be due to insufficient memory or corrupted DSM "
        "data."});
  }
  log::Info(kTarget, "Orthophoto generation completed successfully");
  log::Info(kTarget, "Compressing orthophoto and adding COG overviews...");
  auto tools = gdal_tools::locate_gdal_tools(*app);
  if (!tools) {
    log::Error(kTarget, "Failed to resolve GDAL directory for orthophoto COG: {}", tools.error());
    return std::unexpected(Failure{"320TC",
        "Failed to locate the GDAL tools needed for COG compression. The application may be "
        "corrupted or incompletely installed."});
  }
  // The engine's raw raster is replaced under the same name, so the path recorded below is the
  // converted file.
  if (auto done = ConvertInPlace(paths.orthophoto, paths.folder, *tools); !done) {
    log::Error(kTarget, "Orthophoto COG compression failed: {}", done.error());
    return std::unexpected(Failure{"315TC",
        "Failed to compress orthophoto and add overviews. The raw orthophoto file is still "
        "available."});
  }
  log::Info(kTarget, "Orthophoto COG compression completed successfully");
  const double seconds = ElapsedSeconds(start);
  tiling.tiling_step_timings.orthorectification_seconds = seconds;
  log::Info(kTarget, "Orthorectification step completed in {:.2f}s", seconds);
  log::Info(kTarget, "Orthophoto pipeline completed successfully");
  log::Info(kTarget, "Ortho output: {}", common::DebugPath(paths.orthophoto));

  // Set only after the conversion has succeeded, together with the finished step, so the result
  // event never announces an orthophoto that failed on the way.
  tiling.has_orthophoto = true;
  tiling.orthophoto_dir_path = paths.folder.string();
  tiling.orthophoto_tiff_file_path = paths.orthophoto.string();
  chunk.orthophoto_workflow_step = OrthophotoWorkflowStep::kFinished;
  // From here on a cancel is no longer reported.
  job.mark_finished();
  log::Debug(kTarget, "Emitting generate_orthophoto_command_result event");
  Emit(app, "generate_orthophoto_command_result", ChunkText(chunk));
  return {};
}

}  // namespace

void generate_orthophoto_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                 command::DecodedArgs& args) {
  // The chunk is moved out of the decoded arguments, so "projectChunk" must not be read from
  // `args` again.
  common::ProjectChunk chunk = std::move(args.get<common::ProjectChunk>("projectChunk"));
  const std::optional<double> gsd = args.get_optional<double>("gsd");
  {
    // The inner block limits the guard's lifetime: it is destroyed before the call is answered, so
    // a caller that sees the answer finds this job ended.
    process::JobGuard job =
        process::begin_job(app, process::JobKind::kOrthophoto, chunk.chunk_id.ToString());
    log::Info(kTarget, "Starting orthophoto generation");
    log::Debug(kTarget, "Chunk name: {}", chunk.chunk_name);
    log::Debug(kTarget, "Chunk id: {}", chunk.chunk_id.ToString());
    log::Debug(kTarget, "GSD argument: {}",
               gsd ? "Some(" + common::FormatPlainDecimal(*gsd) + ")" : std::string("None"));
    // The error event is sent while the guard still exists, hence ahead of the answer to the call.
    if (auto done = RunOrthophoto(app, job, chunk, gsd); !done) {
      emit_command_error(app, done.error().code, done.error().message);
    }
  }
  // Reached after success and after a reported failure alike. The caller learns the outcome from
  // the events and not from this value.
  call.reply->Resolve("null");
}

}  // namespace corvane::tiling
