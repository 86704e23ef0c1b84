/*
 * Turns a chunk's dense point cloud into a textured mesh by running the external engine once per
 * step: surface building, optional refinement, simplification, three optional lighter levels, and
 * texturing followed by conversion to GLB. The steps hand their results on as files whose paths
 * are worked out up front. MeshifyRun works on a copy of the chunk, which it sends to the front
 * end as each step begins and again at the end; the workflow step on the incoming chunk decides
 * where a run resumes. Failures are reported as an event where they occur and travel back as
 * false. The progress handlers turn engine output into updates for the front end.
 */
#include "src/meshify/meshify_command.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <system_error>

#include "src/common/chunk_paths.h"
#include "src/common/engine_path.h"
#include "src/common/frontend_error_message.h"
#include "src/common/log.h"
#include "src/obj2gltf/convert.h"
#include "src/process/process_registry.h"
#include "src/quendar/engine_context.h"
#include "src/quendar/quendar_progress.h"

namespace corvane::meshify {
namespace {

namespace fs = std::filesystem;
using common::CommandTargetAspect;
using common::MeshifyWorkflowStep;
using quendar::EngineStep;
using quendar::MeshPassContext;
constexpr std::string_view kTarget = kCommandTarget;

// The started event carries null, the step updates and the result carry the working chunk, and the
// error event carries a FrontendErrorMessage. A run ends with either a result or an error event.
constexpr std::string_view kStartedEvent = "meshify_started";
constexpr std::string_view kStepUpdateEvent = "meshify_step_update";
constexpr std::string_view kResultEvent = "meshify_command_result";
constexpr std::string_view kErrorEvent = "meshify_command_error";

// The share of faces to keep, used before and again after refinement. If refinement left the face
// count unchanged, the target would be 0.8 * 0.8 = 0.64 of the raw mesh; without refinement it is
// applied once per run.
constexpr double kOptimizationRatio = 0.8;
constexpr std::uint32_t kLevelCount = 3;

struct Level {
  std::string_view name;
  double ratio;
};
// The ratios are relative to the canonical mesh, not to the raw one. The order is fixed, because
// Finish stores index 0, 1 and 2 in the strong, medium and light fields, and the names also become
// folder and file names.
constexpr std::array<Level, kLevelCount> kLevels = {{{"strong", 0.1}, {"medium", 0.3}, {"light", 0.5}}};

// A failure's code and message; "{}" stands for the chunk name (38ME, 42ME)
// or for the level number and the level count.
struct Failure {
  std::string_view code;
  std::string_view message;
};

constexpr Failure kNotGeoreferenced = {
    "38ME", "Segment '{}' must be georeferenced before a georeferenced mesh can be created."};
constexpr Failure kNotDense = {
    "42ME",
    "Segment '{}' needs a dense point cloud before a mesh can be created. Please run "
    "densification first."};
constexpr Failure kNoEngine = {
    "52ME", "A required processing component could not be found. Please reinstall the application."};
constexpr Failure kNoChunkPath = {
    "58ME",
    "The mesh could not be created because this segment's project folder could not be found."};
constexpr Failure kNoDense = {
    "60ME",
    "The dense point cloud for this segment could not be found. Please run densification again."};
constexpr Failure kNoMeshFolder = {
    "70ME",
    "The mesh folder could not be created. Please check that there is enough free disk space and "
    "that the project folder is not read-only."};
constexpr Failure kNoLevelFolder = {
    "290ME",
    "The folder for lighter mesh version {}/{} could not be created. Please check that there is "
    "enough free disk space and that the project folder is not read-only."};
constexpr Failure kOriginalGlbFailed = {"210ME", "The textured mesh could not be saved."};
constexpr Failure kLevelGlbFailed = {"410ME", "Lighter mesh version {}/{} could not be saved."};

// The messages of the engine runs, by error code.
std::string_view StepMessage(std::string_view code) {
  // Returns views of string literals, so a Failure built from the result never dangles.
  if (code == "100ME") {
    return "Building the 3D surface failed. The computer may have run out of memory, or the "
           "dense point cloud may be damaged. Running densification again may help.";
  }
  if (code == "150ME") return "Smoothing the mesh failed. The computer may have run out of memory.";
  if (code == "160ME") {
    return "Refining the surface detail failed. The graphics card may not have enough memory, or "
           "some of the prepared photos may be missing. Running densification again may help.";
  }
  if (code == "170ME") {
    return "Smoothing the refined mesh failed. The computer may have run out of memory.";
  }
  if (code == "300ME") {
    return "Creating lighter mesh version {}/{} failed. The computer may have run out of memory.";
  }
  if (code == "200ME") {
    return "Applying the photo textures failed. The computer may have run out of memory, or some "
           "of the prepared photos may be missing. Running densification again may help.";
  }
  // Any code not handled above ends up here, with two placeholders that FailLevel fills in. A new
  // engine step needs its own branch, or its failure would show this text, braces included.
  return "Applying the photo textures to lighter mesh version {}/{} failed. The computer may have "
         "run out of memory, or some of the prepared photos may be missing.";
}

// For example, a full disk on Linux gives "No space left on device (os error 28)".
std::string OsErrorText(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// Meant for the log: parts are joined without quoting, so a path with a space looks like two
// arguments. The engine itself is given the list, not this text.
std::string Joined(const fs::path& engine, const std::vector<std::string>& command) {
  std::string text = engine.string();
  for (const std::string& part : command) text += ' ' + part;
  return text;
}

// fmt writes the shortest text that reads back as the same double, so 0.1 becomes "0.1" without
// rounding digits. The engine's arguments rely on that as much as the log does.
std::string RatioText(double ratio) { return fmt::format("{}", ratio); }

// Takes a flat list of name, value, name, value and copies each part, so the command owns its
// text.
void Append(std::vector<std::string>& command, std::initializer_list<std::string_view> pairs) {
  for (std::string_view part : pairs) command.emplace_back(part);
}

// Tries the text as one kind of progress record. An empty result means that it is not of that
// kind, which lets a caller go on to try another.
template <typename R>
std::optional<R> Read(std::string_view text) {
  auto record = quendar::read_progress_text<R>(text);
  if (!record) return std::nullopt;
  return *record;
}


// Every path of the run, computed once.
struct MeshPaths {
  // The input folder, which also serves as the workspace of the refiner and the texturer.
  fs::path dense;
  fs::path mesh;
  // The chain with refinement is raw, presimplified, postrefined, refined. The OBJ and the GLB are
  // the textured results.
  fs::path raw, presimplified, postrefined, refined, obj, glb;
  // The mesh that decimation and the texturing of the original read: the raw file when refinement
  // is skipped, otherwise the refined one.
  fs::path canonical;
  // Entry i belongs to kLevels[i] in all four arrays.
  std::array<fs::path, kLevelCount> level_dir, decimated, level_obj, level_glb;
};

// Holds the state of a single run. The arguments, the chunk inside them and the converter are kept
// by reference, so they have to outlive the object.
class MeshifyRun {
 public:
  MeshifyRun(const common::AppHandleRef& app, const MeshifyArgs& args, const GlbConverter& converter)
      : app_(app), args_(args), chunk_(args.project_chunk), converter_(converter) {}

  void Run() {
    // The job is registered under the chunk's id, and the guard lives until Run returns, so it
    // spans every engine run. A failed run returns without marking it finished.
    process::JobGuard guard =
        process::begin_job(app_, process::JobKind::kMeshify, chunk_.chunk_id.ToString());
    if (!Steps()) return;
    guard.mark_finished();
    log::Debug(kTarget, "Emitting meshify_command_result event");
    // By now Finish has put the output paths and the finished step into the working chunk.
    quendar::emit_chunk_event(*app_, kResultEvent, working_, false, kTarget);
  }

 private:
  // Returns false every time, so that a failing step can report and leave in one statement.
  bool Fail(common::FrontendErrorMessage record) {
    common::emit_frontend_error(*app_, kErrorEvent, std::move(record));
    return false;
  }
  // Sends the message exactly as written, so it suits failures without placeholders; the others go
  // through FailSegment or FailLevel.
  bool Fail(const Failure& failure) {
    return Fail(common::FrontendErrorMessage::FromText(common::ErrorContext::kMeshGeneration, true,
                                                       false, failure.code, failure.message));
  }
  // The chunk name goes into the text and also travels as a parameter of its own. fmt::runtime is
  // needed because the format is not a compile-time constant, so a message with more placeholders
  // than arguments would throw here and not fail to compile.
  bool FailSegment(const Failure& failure) {
    return Fail(common::FrontendErrorMessage::New(
                    common::ErrorContext::kMeshGeneration, true, false, failure.code,
                    fmt::format(fmt::runtime(failure.message), chunk_.chunk_name))
                    .with_param("segment", chunk_.chunk_name));
  }
  // `number` counts from 1. For the medium level it is 2, which turns the GLB message into
  // "Lighter mesh version 2/3 could not be saved."
  bool FailLevel(std::string_view code, std::string_view message, std::uint32_t number) {
    return Fail(common::FrontendErrorMessage::New(
                    common::ErrorContext::kMeshGeneration, true, false, code,
                    fmt::format(fmt::runtime(message), number, kLevelCount))
                    .with_param_value("index", static_cast<double>(number))
                    .with_param_value("total", static_cast<double>(kLevelCount)));
  }

  // The step is stored before the event is sent, so the front end sees the work now starting
  // together with the timings of the steps already done.
  void StepUpdate(MeshifyWorkflowStep step) {
    working_.meshify_workflow_step = step;
    emit_step_update(*app_, working_);
  }

  // One engine run; its failure line is logged by the step run.
  bool RunEngine(EngineStep step, const std::vector<std::string>& command,
                 process::LineHandler handler, const MeshPassContext* pass = nullptr) {
    // Only success or failure is passed on. On failure the caller must follow with FailRun, using
    // the same step and pass, for the user to be told.
    return quendar::run_engine_step(app_, step, quendar::engine_command(engine_, command),
                                    std::move(handler), kTarget, {}, pass)
        .has_value();
  }
  // Picks the code and message for a failed engine run. Decimation, and texturing of a lighter
  // level, need a pass here because its index goes into the message.
  bool FailRun(EngineStep step, const MeshPassContext* pass = nullptr) {
    // The original mesh and the lighter ones are textured by the same engine step, so the pass
    // label tells them apart. It must match the label that Steps gives the first texturing pass.
    const bool original = step == EngineStep::kTexturing && pass && pass->label == "original";
    // The code is dereferenced unchecked, so every step that can reach this needs an error code in
    // its engine step entry.
    const std::string_view code =
        original ? std::string_view("200ME") : *quendar::engine_step_run(step).error_code;
    if (step == EngineStep::kDecimation || (step == EngineStep::kTexturing && !original)) {
      // Texturing counts the original mesh as pass 1, so the levels are passes 2 to 4 and one is
      // taken off: pass 3 of 4 is reported as version 2/3. Decimation passes already count from 1
      // to 3.
      const std::uint32_t number = step == EngineStep::kTexturing ? pass->index - 1 : pass->index;
      return FailLevel(code, StepMessage(code), number);
    }
    return Fail(Failure{code, StepMessage(code)});
  }

  double Seconds(std::chrono::steady_clock::time_point start) const {
    return quendar::elapsed_seconds(start);
  }

  // Carries out the whole run and returns true only after Finish has filled in the chunk; every
  // false return has already sent its error event. The checks come first, so a run that cannot
  // start creates no files and sends no started event.
  bool Steps() {
    log::Info(kTarget, "Starting mesh generation");
    log::Debug(kTarget, "Chunk name: {}", chunk_.chunk_name);
    log::Debug(kTarget, "Chunk ID: {}", chunk_.chunk_id.ToString());
    log::Debug(kTarget, "Target aspect (requested): {}",
               quendar::log_name(common::enum_name(args_.target_aspect)));
    log::Debug(kTarget, "Skip decimation: {}", args_.skip_decimation);
    log::Debug(kTarget, "Skip refinement: {}", args_.skip_refinement);

    const bool chunk_georeferenced = chunk_.georeference_info.is_georeferenced;
    const CommandTargetAspect target =
        quendar::resolve_target_aspect(args_.target_aspect, chunk_georeferenced, kTarget);
    const bool georeferenced = target == CommandTargetAspect::kGeoreferenced;
    // The resolved target can still be the georeferenced one for a chunk that is not
    // georeferenced, so it is checked against the chunk before any of its folders are used.
    if (georeferenced && !chunk_georeferenced) {
      log::Error(kTarget, "Cannot meshify georeferenced: chunk '{}' is not georeferenced",
                 chunk_.chunk_name);
      return FailSegment(kNotGeoreferenced);
    }
    // The two variants are densified separately, so the flag has to come from the one being
    // meshed. A dense cloud in the plain variant does not satisfy a georeferenced run.
    const bool dense = georeferenced ? chunk_.georeference_info.is_dense_reconstructed
                                     : chunk_.reconstruction_info.is_dense_reconstructed;
    if (!dense) {
      log::Error(kTarget, "Cannot meshify: chunk '{}' does not have a dense reconstruction",
                 chunk_.chunk_name);
      return FailSegment(kNotDense);
    }
    log::Debug(kTarget, "Is georeferenced target: {}", georeferenced);

    auto engine = common::resolve_engine_path(*app_);
    if (!engine) {
      log::Error(kTarget, "{}", engine.error().text());
      return Fail(kNoEngine);
    }
    engine_ = *engine;
    log::Debug(kTarget, "Quendar path: {}", engine_.string());

    const common::ReconPaths plain = common::recon_paths(chunk_.chunk_path);
    const common::GeoReconPaths geo = common::geo_recon_paths(chunk_.chunk_path);
    MeshPaths p;
    p.dense = georeferenced ? geo.enu_dense_dir : plain.dense;
    p.mesh = georeferenced ? geo.enu_mesh_dir : plain.mesh;
    log::Debug(kTarget, "Dense directory path: {}", p.dense.string());
    log::Debug(kTarget, "Mesh directory path: {}", p.mesh.string());
    // Paths derived from an empty chunk path have so far only been logged. This check must stay
    // ahead of the first access to the disk, since such paths would not point into the project.
    if (chunk_.chunk_path.empty()) {
      log::Error(kTarget, "Chunk '{}' has no chunk_path; mesh output paths cannot be derived",
                 chunk_.chunk_name);
      return Fail(kNoChunkPath);
    }
    std::error_code code;
    // The flag checked earlier comes from the chunk's record, while the folder may have been
    // removed since. A path that cannot be examined counts as missing too.
    if (!fs::exists(p.dense, code) || code) {
      log::Error(kTarget, "Dense reconstruction directory does not exist: {}", p.dense.string());
      return Fail(kNoDense);
    }
    // An existing folder is not an error, so a resumed run finds the meshes of the earlier one
    // still in place.
    fs::create_directories(p.mesh, code);
    if (code) {
      log::Error(kTarget, "Failed to create mesh directory {}: {}", p.mesh.string(),
                 OsErrorText(code));
      return Fail(kNoMeshFolder);
    }

    // From here on results go into the copy. The incoming chunk stays as it was, so the resume
    // step and the earlier timings can still be read from it.
    working_ = chunk_;
    const MeshifyWorkflowStep w = chunk_.meshify_workflow_step;
    log::Debug(kTarget, "Meshify workflow step on chunk: {}",
               quendar::log_name(common::enum_name(w)));
    if (w == MeshifyWorkflowStep::kMeshDecimation) {
      log::Info(kTarget, "Resuming from decimation step");
    } else if (w == MeshifyWorkflowStep::kMeshTexturing) {
      log::Info(kTarget, "Resuming from texturing step");
    } else if (w == MeshifyWorkflowStep::kMeshDecimatedTexturing) {
      log::Info(kTarget, "Resuming from decimated texturing step");
    }

    p.raw = p.mesh / "mesh_raw.ply";
    p.presimplified = p.mesh / "mesh_presimplified.ply";
    p.postrefined = p.mesh / "mesh_postrefined.ply";
    p.refined = p.mesh / "mesh_refined.ply";
    p.obj = p.mesh / "mesh.obj";
    p.glb = p.mesh / "mesh.glb";
    // Every later step reads this path, which keeps the choice about refinement in one place.
    p.canonical = args_.skip_refinement ? p.raw : p.refined;
    // For the first level this gives the folder "strong" holding "mesh_decimated_strong.ply",
    // "mesh.obj" and "mesh.glb". The last two names repeat across levels, so each level needs a
    // folder of its own.
    for (std::size_t i = 0; i < kLevelCount; ++i) {
      const std::string name(kLevels[i].name);
      p.level_dir[i] = p.mesh / name;
      p.decimated[i] = p.level_dir[i] / ("mesh_decimated_" + name + ".ply");
      p.level_obj[i] = p.level_dir[i] / "mesh.obj";
      p.level_glb[i] = p.level_dir[i] / "mesh.glb";
    }
    log::Debug(kTarget, "Canonical mesh path: {}", p.canonical.string());

    // Only these three steps resume. A chunk that stopped during Delaunay meshing or optimization
    // starts over from the point cloud, and so does one that was already finished.
    const bool resumed_late = w == MeshifyWorkflowStep::kMeshDecimation ||
                              w == MeshifyWorkflowStep::kMeshTexturing ||
                              w == MeshifyWorkflowStep::kMeshDecimatedTexturing;
    // Refers into the working chunk, so a time written here is part of the next step update
    // without further copying.
    auto& timings = working_.reconstruction_info.meshify_step_timings;
    // Running total, in seconds, of the parts of the optimization step. A late resume starts from
    // the total stored on the chunk, or from 0 if there is none.
    double u = resumed_late ? chunk_.reconstruction_info.meshify_step_timings
                                  .mesh_optimization_seconds.value_or(0.0)
                            : 0.0;

    log::Debug(kTarget, "Emitting meshify_started event");
    // Sent only once the checks have passed, and before the first step update.
    quendar::emit_json_event(*app_, kStartedEvent, "null", kTarget);

    const bool run_delaunay = !resumed_late;
    if (run_delaunay) {
      log::Info(kTarget, "Step 1/3: Running Delaunay meshing...");
      StepUpdate(MeshifyWorkflowStep::kDelaunayMeshing);
      // The steady clock is not moved by changes to the system time, so the durations cannot come
      // out negative.
      const auto start = std::chrono::steady_clock::now();
      const std::vector<std::string> command = {
          "delaunay_mesher", "--input_path", p.dense.string(), "--output_path", p.raw.string(),
          "--input_type", "dense", "--pointcloud_name", "dense_recon"};
      log::Debug(kTarget, "Delaunay mesher command: {}", Joined(engine_, command));
      if (!RunEngine(EngineStep::kDelaunayMeshing, command,
                     quendar::update_handler(handle_delaunay_progress))) {
        // Leaves before the timing is written, so a time on the chunk stands for a run of the step
        // that succeeded.
        return FailRun(EngineStep::kDelaunayMeshing);
      }
      timings.delaunay_meshing_seconds = Seconds(start);
      log::Info(kTarget, "Delaunay meshing completed in {:.2f}s", *timings.delaunay_meshing_seconds);
    }

    // Without refinement the pre-simplified mesh is not needed either, so both engine runs are
    // left out and the raw mesh goes straight to the simplification in PostSimplify.
    if (args_.skip_refinement) {
      log::Info(kTarget, "Step 2/3: Mesh optimization skipped (skip_refinement set)");
    } else if (run_delaunay) {
      log::Info(kTarget, "Step 2/3: Mesh optimization (pre-simplify + refinement)...");
      // This one update covers the pre-simplification, the refinement and the simplification in
      // PostSimplify, which sends none of its own.
      StepUpdate(MeshifyWorkflowStep::kMeshOptimization);
      log::Info(kTarget, "Pre-refinement simplification (retain ratio {})...",
                RatioText(kOptimizationRatio));
      auto start = std::chrono::steady_clock::now();
      std::vector<std::string> command = {"mesh_simplifier", "--input_path", p.raw.string(),
                                          "--output_path", p.presimplified.string()};
      simplifier_flags(command, kOptimizationRatio);
      log::Debug(kTarget, "Pre-refinement mesh simplifier command: {}", Joined(engine_, command));
      if (!RunEngine(EngineStep::kPreSimplification, command,
                     quendar::update_handler(handle_simplification_progress))) {
        return FailRun(EngineStep::kPreSimplification);
      }
      u += Seconds(start);
      timings.mesh_optimization_seconds = u;
      log::Info(kTarget, "Running GPU photometric mesh refinement...");
      start = std::chrono::steady_clock::now();
      // The refiner gets the dense folder as its workspace besides the mesh. It reads the
      // pre-simplified file and writes a separate one, which PostSimplify takes as its input.
      command = {"mesh_refiner", "--workspace_path", p.dense.string(), "--input_path",
                 p.presimplified.string(), "--output_path", p.postrefined.string()};
      refiner_flags(command);
      log::Debug(kTarget, "Mesh refiner command: {}", Joined(engine_, command));
      if (!RunEngine(EngineStep::kRefinement, command,
                     quendar::update_handler(handle_refinement_progress))) {
        return FailRun(EngineStep::kRefinement);
      }
      u += Seconds(start);
      timings.mesh_optimization_seconds = u;
    }

    if (!PostSimplify(p, u)) return false;

    // A run that resumes at either texturing step uses the level meshes already on disk. One that
    // resumes at decimation makes all three again, however far the earlier run got.
    if (!args_.skip_decimation && w != MeshifyWorkflowStep::kMeshTexturing &&
        w != MeshifyWorkflowStep::kMeshDecimatedTexturing) {
      log::Info(kTarget, "Optional: Running mesh decimation (3 levels)...");
      StepUpdate(MeshifyWorkflowStep::kMeshDecimation);
      const auto start = std::chrono::steady_clock::now();
      for (std::uint32_t i = 0; i < kLevelCount; ++i) {
        const Level& level = kLevels[i];
        const MeshPassContext pass{std::string(level.name), i + 1, kLevelCount};
        log::Info(kTarget, "Decimating {}/{}: {} (ratio: {})...", i + 1, kLevelCount, level.name,
                  RatioText(level.ratio));
        fs::create_directories(p.level_dir[i], code);
        if (code) {
          log::Error(kTarget, "Failed to create decimation directory {}: {}",
                     p.level_dir[i].string(), OsErrorText(code));
          return FailLevel(kNoLevelFolder.code, kNoLevelFolder.message, i + 1);
        }
        // Each level is cut from the canonical mesh and not from the level before it, so the
        // ratios do not multiply. With 1,000,000 canonical faces the targets are 100,000, 300,000
        // and 500,000.
        std::vector<std::string> command = {"mesh_simplifier", "--input_path",
                                            p.canonical.string(), "--output_path",
                                            p.decimated[i].string()};
        simplifier_flags(command, level.ratio);
        log::Debug(kTarget, "Mesh simplifier command ({}): {}", level.name,
                   Joined(engine_, command));
        if (!RunEngine(EngineStep::kDecimation, command,
                       quendar::update_handler([pass](std::string_view text) {
                         return handle_decimation_progress(text, pass);
                       }),
                       &pass)) {
          return FailRun(EngineStep::kDecimation, &pass);
        }
      }
      timings.mesh_decimation_seconds = Seconds(start);
      log::Info(kTarget, "Mesh decimation (3 levels) completed in {:.2f}s",
                *timings.mesh_decimation_seconds);
    }

    // Counts the original mesh plus the three lighter levels, or the original alone when
    // decimation is skipped.
    const std::uint32_t texturing_total = args_.skip_decimation ? 1 : 4;
    // When resuming at the decimated texturing, the original's textured files are those of the
    // earlier run, and Finish records their paths as usual.
    if (w != MeshifyWorkflowStep::kMeshDecimatedTexturing) {
      log::Info(kTarget, "Step 3/3: Texturing original mesh...");
      StepUpdate(MeshifyWorkflowStep::kMeshTexturing);
      const auto start = std::chrono::steady_clock::now();
      // FailRun recognises the original mesh by this label, so the two must be changed together.
      const MeshPassContext pass{"original", 1, texturing_total};
      // Unlike the other engine commands, this one takes a folder as its output; the textured mesh
      // is then expected there as mesh.obj.
      std::vector<std::string> command = {"mesh_texturer", "--workspace_path", p.dense.string(),
                                          "--input_path", p.canonical.string(), "--output_path",
                                          p.mesh.string()};
      texturer_flags(command);
      log::Debug(kTarget, "Mesh texturer command (original): {}", Joined(engine_, command));
      if (!RunEngine(EngineStep::kTexturing, command,
                     quendar::update_handler([pass](std::string_view text) {
                       return handle_texturing_progress(text, pass);
                     }),
                     &pass)) {
        return FailRun(EngineStep::kTexturing, &pass);
      }
      log::Info(kTarget, "Converting original textured mesh OBJ to GLB...");
      // The returned path is not used: Finish records p.glb, so the converter has to write
      // mesh.glb next to mesh.obj.
      auto glb = converter_(p.obj);
      if (!glb) {
        log::Error(kTarget, "OBJ to GLB conversion (original) failed: {}", glb.error());
        return Fail(kOriginalGlbFailed);
      }
      log::Info(kTarget, "OBJ to GLB conversion (original) completed: {}", p.glb.string());
      // Taken after the conversion, so the time covers both the texturing and the writing of the
      // GLB.
      timings.mesh_texturing_seconds = Seconds(start);
      log::Info(kTarget, "Mesh texturing (original) completed in {:.2f}s",
                *timings.mesh_texturing_seconds);
    }

    // Needs the three decimated meshes on disk, made either above or by the run being resumed. All
    // the levels are textured again, even if the earlier run stopped partway.
    if (!args_.skip_decimation) {
      log::Info(kTarget, "Optional: Texturing decimated meshes...");
      StepUpdate(MeshifyWorkflowStep::kMeshDecimatedTexturing);
      const auto start = std::chrono::steady_clock::now();
      for (std::uint32_t i = 0; i < kLevelCount; ++i) {
        const Level& level = kLevels[i];
        // The original was pass 1, so strong, medium and light are passes 2, 3 and 4 of 4.
        const MeshPassContext pass{std::string(level.name), i + 2, 4};
        log::Info(kTarget, "Texturing decimated mesh {}/{}: {}...", i + 2, texturing_total,
                  level.name);
        std::vector<std::string> command = {
            "mesh_texturer", "--workspace_path", p.dense.string(), "--input_path",
            p.decimated[i].string(), "--output_path", p.level_dir[i].string()};
        texturer_flags(command);
        log::Debug(kTarget, "Mesh texturer command ({} decimated): {}", level.name,
                   Joined(engine_, command));
        if (!RunEngine(EngineStep::kTexturing, command,
                       quendar::update_handler([pass](std::string_view text) {
                         return handle_texturing_progress(text, pass);
                       }),
                       &pass)) {
          return FailRun(EngineStep::kTexturing, &pass);
        }
        log::Info(kTarget, "Converting {} decimated textured mesh OBJ to GLB...", level.name);
        auto glb = converter_(p.level_obj[i]);
        if (!glb) {
          log::Error(kTarget, "OBJ to GLB conversion ({} decimated) failed: {}", level.name,
                     glb.error());
          // Counts lighter versions, not texturing passes: medium (i = 1) is reported as 2/3
          // although its progress reads 3/4.
          return FailLevel(kLevelGlbFailed.code, kLevelGlbFailed.message, i + 1);
        }
        log::Info(kTarget, "OBJ to GLB conversion ({} decimated) completed: {}", level.name,
                  p.level_glb[i].string());
      }
      timings.mesh_decimated_texturing_seconds = Seconds(start);
      log::Info(kTarget, "Mesh texturing (3 decimated levels) completed in {:.2f}s",
                *timings.mesh_decimated_texturing_seconds);
    }

    log::Info(kTarget, "Mesh generation completed successfully");
    // Comes last, so the chunk is marked as meshed only once every requested file has been
    // produced.
    Finish(p, georeferenced);
    return true;
  }

  // The post-refinement simplification into the canonical mesh. Without
  // refinement the canonical mesh is its own input, so the run writes a
  // temporary sibling that replaces it only once the run has succeeded.
  bool PostSimplify(const MeshPaths& p, double& u) {
    log::Info(kTarget, "Post-refinement simplification (retain ratio {})...",
              RatioText(kOptimizationRatio));
    const auto start = std::chrono::steady_clock::now();
    const fs::path input = args_.skip_refinement ? p.raw : p.postrefined;
    const fs::path output = args_.skip_refinement ? p.mesh / kRawSimplifiedName : p.refined;
    std::vector<std::string> command = {"mesh_simplifier", "--input_path", input.string(),
                                        "--output_path", output.string()};
    simplifier_flags(command, kOptimizationRatio);
    log::Debug(kTarget, "Post-refinement mesh simplifier command: {}", Joined(engine_, command));
    const bool ran = RunEngine(EngineStep::kPostSimplification, command,
                               quendar::update_handler(handle_simplification_progress));
    std::error_code code;
    // With refinement the output is already the canonical file and there is nothing to move.
    // Otherwise the rename replaces the raw mesh in one step, as both names are in the same
    // folder.
    if (ran && output != p.canonical) {
      fs::rename(output, p.canonical, code);
      if (code) {
        log::Error(kTarget, "Post-refinement simplification failed: {}",
                   fmt::format("cannot replace {}: {}", p.canonical.string(), OsErrorText(code)));
      }
    }
    // A failed rename is reported to the user like a failed engine run; the log line above keeps
    // the actual cause.
    if (!ran || code) {
      // Removes the temporary file. This overwrites the error code, which no longer matters
      // because the failure has been decided.
      if (output != p.canonical) fs::remove(output, code);
      return FailRun(EngineStep::kPostSimplification);
    }
    // Adds this part to the caller's total through the reference, so the stored time covers the
    // whole optimization step.
    u += Seconds(start);
    working_.reconstruction_info.meshify_step_timings.mesh_optimization_seconds = u;
    log::Info(kTarget, "Post-refinement simplification completed (optimization total {:.2f}s)", u);
    return true;
  }

  // Records the output paths in the set of fields for the variant that was meshed and leaves the
  // other set alone. When decimation is skipped, the level fields and the decimated flag keep the
  // values the chunk came with.
  void Finish(const MeshPaths& p, bool georeferenced) {
    const bool levels = !args_.skip_decimation;
    if (georeferenced) {
      common::GeoreferenceInfo& info = working_.georeference_info;
      info.mesh_enu_dir_path = p.mesh.string();
      info.mesh_reconstruction_enu_ply_file_path = p.canonical.string();
      info.mesh_textured_enu_glb_file_path = p.glb.string();
      info.mesh_textured_enu_obj_file_path = p.obj.string();
      if (levels) {
        // The indexes follow the order of kLevels: 0 is strong, 1 is medium, 2 is light.
        info.mesh_decimated_strong_enu_glb_file_path = p.level_glb[0].string();
        info.mesh_decimated_strong_enu_obj_file_path = p.level_obj[0].string();
        info.mesh_decimated_medium_enu_glb_file_path = p.level_glb[1].string();
        info.mesh_decimated_medium_enu_obj_file_path = p.level_obj[1].string();
        info.mesh_decimated_light_enu_glb_file_path = p.level_glb[2].string();
        info.mesh_decimated_light_enu_obj_file_path = p.level_obj[2].string();
        info.is_decimated = true;
      }
      info.is_meshed = true;
    } else {
      common::ReconstructionInfo& info = working_.reconstruction_info;
      info.mesh_dir_path = p.mesh.string();
      info.mesh_reconstruction_ply_file_path = p.canonical.string();
      info.mesh_textured_glb_file_path = p.glb.string();
      info.mesh_textured_obj_file_path = p.obj.string();
      if (levels) {
        info.mesh_decimated_strong_glb_file_path = p.level_glb[0].string();
        info.mesh_decimated_strong_obj_file_path = p.level_obj[0].string();
        info.mesh_decimated_medium_glb_file_path = p.level_glb[1].string();
        info.mesh_decimated_medium_obj_file_path = p.level_obj[1].string();
        info.mesh_decimated_light_glb_file_path = p.level_glb[2].string();
        info.mesh_decimated_light_obj_file_path = p.level_obj[2].string();
        info.is_decimated = true;
      }
      info.is_meshed = true;
    }
    // Finished is not one of the steps that resume, so meshing this chunk again starts from the
    // beginning.
    working_.meshify_workflow_step = MeshifyWorkflowStep::kFinished;
  }

  common::AppHandleRef app_;
  const MeshifyArgs& args_;
  const common::ProjectChunk& chunk_;
  const GlbConverter& converter_;
  // Set in Steps before the first engine run; RunEngine builds its commands from it.
  fs::path engine_;
  // The copy that collects step, timings and paths, and the one the events carry.
  common::ProjectChunk working_;
};

}  // namespace

// Has the shape MeshifyRun expects of a converter. Of the error only the message is kept, because
// the caller does no more than log it.
std::expected<fs::path, std::string> convert_textured_obj(const fs::path& obj) {
  auto glb = obj2gltf::convert_obj_to_glb(obj, std::nullopt, std::nullopt);
  if (!glb) return std::unexpected(glb.error().message);
  return *glb;
}

// Adds to a command that already holds the input and output paths. Every simplification shares
// these settings and differs in the ratio alone, the share of faces to keep.
void simplifier_flags(std::vector<std::string>& command, double ratio) {
  command.emplace_back("--MeshSimplification.target_face_ratio");
  command.push_back(RatioText(ratio));
  Append(command, {"--MeshSimplification.max_error", "0.0", "--MeshSimplification.boundary_weight",
                   "1000.0", "--MeshSimplification.interpolate_colors", "true",
                   "--MeshSimplification.num_threads", "-1"});
}

// These names carry no group prefix, unlike the flags of the simplifier and the texturer.
void refiner_flags(std::vector<std::string>& command) {
  Append(command, {"--iters_per_scale", "6", "--patch_radius", "4", "--num_neighbors", "4",
                   "--step_relax", "0.7", "--photo_trust", "0.2", "--reg_trust", "0.15",
                   "--reg_weight", "1.0", "--gpu_index", "-1"});
}

// Used for the original and for each lighter level, so all the textured meshes are made with the
// same settings.
void texturer_flags(std::vector<std::string>& command) {
  Append(command, {"--MeshTextureMapping.min_cos_normal_angle", "0.1",
                   "--MeshTextureMapping.min_visible_vertices", "3",
                   "--MeshTextureMapping.view_selection_smoothing_iterations", "3",
                   "--MeshTextureMapping.atlas_patch_padding", "2",
                   "--MeshTextureMapping.inpaint_radius", "5",
                   "--MeshTextureMapping.apply_color_correction", "true",
                   "--MeshTextureMapping.color_correction_regularization", "0.1",
                   "--MeshTextureMapping.num_threads", "-1",
                   "--MeshTextureMapping.texture_scale_factor", "1.0"});
}

// Returns nothing for text that is not a Delaunay record. The tag and each field are given in two
// spellings, and both have to be changed together.
std::optional<process::Update> handle_delaunay_progress(std::string_view text) {
  const auto record = Read<quendar::DelaunayMeshingProgress>(text);
  if (!record) return std::nullopt;
  log::Info(kTarget, "Delaunay meshing stage {}: {}/{}", record->meshing_stage,
            record->current_mesh_image_integration, record->total_mesh_image_integration);
  return quendar::tagged_progress_update(
      "delaunayMeshing", "DelaunayMeshing",
      {{"meshingStage", "meshing_stage", record->meshing_stage},
       {"currentImage", "current_image", record->current_mesh_image_integration},
       {"totalImages", "total_images", record->total_mesh_image_integration}});
}

// Serves the simplification before refinement and the one after it. Both are sent under the same
// tag, so an update does not say which of the two is running.
std::optional<process::Update> handle_simplification_progress(std::string_view text) {
  const auto record = Read<quendar::MeshSimplificationProgress>(text);
  if (!record) return std::nullopt;
  log::Info(kTarget, "Smoothing simplification stage {}: {}/{}", record->simplification_stage,
            record->current_simplification_faces, record->total_simplification_faces);
  return quendar::tagged_progress_update(
      "meshPreSimplify", "MeshPreSimplify",
      {{"simplificationStage", "simplification_stage", record->simplification_stage},
       {"currentFaces", "current_faces", record->current_simplification_faces},
       {"totalFaces", "total_faces", record->total_simplification_faces}});
}

std::optional<process::Update> handle_refinement_progress(std::string_view text) {
  const auto record = Read<quendar::MeshRefinementProgress>(text);
  if (!record) return std::nullopt;
  // Maps the scale to one of three positions: 0.25 gives 0, 0.5 gives 1 and 1.0 gives 2. A value
  // exactly on a limit goes to the higher one, so 0.375 gives 1. The log adds one to count from 1.
  const std::uint32_t scale_index = record->refine_scale < 0.375 ? 0
                                    : record->refine_scale < 0.75 ? 1
                                                                   : 2;
  log::Info(kTarget, "Mesh refinement scale {:.3f} ({}/{}), iter {}/{}", record->refine_scale,
            scale_index + 1, 3, record->refine_iter, record->refine_iters);
  return quendar::tagged_progress_update(
      "meshRefine", "MeshRefine",
      {{"refineScale", "refine_scale", record->refine_scale},
       {"scaleIndex", "scale_index", scale_index},
       {"scaleTotal", "scale_total", 3},
       {"refineIter", "refine_iter", record->refine_iter},
       {"refineIters", "refine_iters", record->refine_iters}});
}

// Reads the same record as the plain simplification, but adds the level's name and position, which
// the engine's text does not supply here.
std::optional<process::Update> handle_decimation_progress(std::string_view text,
                                                          const MeshPassContext& pass) {
  const auto record = Read<quendar::MeshSimplificationProgress>(text);
  if (!record) return std::nullopt;
  log::Info(kTarget, "Mesh decimation {} ({}/{}), stage {}: {}/{}", pass.label, pass.index,
            pass.total, record->simplification_stage, record->current_simplification_faces,
            record->total_simplification_faces);
  return quendar::tagged_progress_update(
      "meshDecimation", "MeshDecimation",
      {{"decimationIndex", "decimation_index", pass.index},
       {"decimationTotal", "decimation_total", pass.total},
       {"levelName", "level_name", pass.label},
       {"simplificationStage", "simplification_stage", record->simplification_stage},
       {"currentFaces", "current_faces", record->current_simplification_faces},
       {"totalFaces", "total_faces", record->total_simplification_faces}});
}

// The texturer reports two kinds of progress. Texture mapping is tried first, then image loading,
// and each gets its own tag; text that is neither yields nothing.
std::optional<process::Update> handle_texturing_progress(std::string_view text,
                                                         const MeshPassContext& pass) {
  if (const auto record = Read<quendar::TextureMappingProgress>(text)) {
    log::Info(kTarget, "Texture mapping [{}] ({}/{}), stage {}: {}/{}", pass.label, pass.index,
              pass.total, record->texturing_stage, record->current_texturing_face,
              record->total_texturing_faces);
    return quendar::tagged_progress_update(
        "textureMapping", "TextureMapping",
        {{"target", "target", pass.label},
         {"texturingIndex", "texturing_index", pass.index},
         {"texturingTotal", "texturing_total", pass.total},
         {"texturingStage", "texturing_stage", record->texturing_stage},
         {"currentFace", "current_face", record->current_texturing_face},
         {"totalFaces", "total_faces", record->total_texturing_faces}});
  }
  const auto record = Read<quendar::TexturingImageLoadProgress>(text);
  if (!record) return std::nullopt;
  log::Info(kTarget, "Texturing image load [{}] ({}/{}): {}/{}", pass.label, pass.index, pass.total,
            record->texturing_image_loaded, record->texturing_image_total);
  return quendar::tagged_progress_update(
      "texturingImageLoad", "TexturingImageLoad",
      {{"target", "target", pass.label},
       {"texturingIndex", "texturing_index", pass.index},
       {"texturingTotal", "texturing_total", pass.total},
       {"loaded", "loaded", record->texturing_image_loaded},
       {"total", "total", record->texturing_image_total}});
}

// Sends the whole chunk and not just the step, so the front end also receives the timings gathered
// so far.
void emit_step_update(common::AppHandle& app, const common::ProjectChunk& working) {
  const common::ProjectChunk copy = working;
  quendar::emit_chunk_event(app, kStepUpdateEvent, copy, false, kTarget);
}

// Blocks until the run has ended. The temporary lives for the full statement, so the references it
// keeps stay valid throughout.
void run_meshify(const common::AppHandleRef& app, const MeshifyArgs& args,
                 const GlbConverter& converter) {
  MeshifyRun(app, args, converter).Run();
}

void meshify_command(const common::AppHandleRef& app, ::platform::webview::Call& call,
                     command::DecodedArgs& args) {
  // The chunk is moved out of the decoded arguments, so it must not be read from them again
  // afterwards.
  const MeshifyArgs in{
      .project_chunk = std::move(args.get<common::ProjectChunk>("projectChunk")),
      .target_aspect = args.get<common::CommandTargetAspect>("targetAspect"),
      .skip_decimation = args.get<bool>("skipDecimation"),
      .skip_refinement = args.get<bool>("skipRefinement"),
  };
  run_meshify(app, in);
  // The call is answered with null after the whole run, whether it succeeded or failed; the front
  // end learns the outcome from the result or the error event.
  command::answer_null(call, {});
}

}  // namespace corvane::meshify
