/*
 * Holds the fixed settings of the engine steps in one table and derives from them the runner of a
 * step and its caller's success and failure lines. Rows are found by step alone, so texturing the
 * full mesh, which shares its step with texturing a decimated one, has a separate row chosen by
 * the pass. Log tags are worked out apart from the table, since one engine command can serve
 * several steps.
 */
#include "src/quendar/engine_step_runs.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace corvane::quendar {
namespace {

// Shared by the rows of the dense steps and of the mesh steps. Extraction, matching and mapping
// have neither an error code nor an error event.
constexpr std::string_view kDensifyError = "densify_point_cloud_command_error";
constexpr std::string_view kMeshifyError = "meshify_command_error";

// The post-refinement simplification logs the total optimisation time,
// which only its caller knows; its success line is the caller's.
constexpr std::array<EngineStepRun, 12> kRuns = {{
    {EngineStep::kFeatureExtraction,
     "feature_extractor",
     "quendar_feature_extraction_progress",
     "Feature extraction completed successfully",
     "Feature extraction failed: {}",
     {},
     {}},
    {EngineStep::kMatching,
     "",
     "quendar_matching_progress",
     "{} completed successfully",
     "{} failed: {}",
     {},
     {}},
    {EngineStep::kMapper,
     "dorvik_mapper",
     "quendar_sparse_reconstruction_progress",
     "Sparse reconstruction completed successfully",
     "Sparse reconstruction failed: {}",
     {},
     {}},
    {EngineStep::kUndistortion, "image_undistorter", "densify_point_cloud_progress",
     "Image undistortion completed successfully", "Image undistortion failed: {}", "200DC",
     kDensifyError},
    {EngineStep::kPatchMatch, "patch_match_stereo", "densify_point_cloud_progress",
     "Patch match stereo completed successfully", "Patch match stereo failed: {}", "248DC",
     kDensifyError},
    {EngineStep::kFusion, "stereo_fuser", "densify_point_cloud_progress",
     "Stereo fusion completed successfully", "Stereo fusion failed: {}", "290DC", kDensifyError},
    {EngineStep::kDelaunayMeshing, "delaunay_mesher", "meshify_progress",
     "Delaunay meshing completed successfully", "Delaunay meshing failed: {}", "100ME",
     kMeshifyError},
    {EngineStep::kPreSimplification, "mesh_simplifier", "meshify_progress",
     "Pre-refinement simplification completed successfully",
     "Pre-refinement simplification failed: {}", "150ME", kMeshifyError},
    {EngineStep::kPostSimplification, "mesh_simplifier", "meshify_progress", "",
     "Post-refinement simplification failed: {}", "170ME", kMeshifyError},
    {EngineStep::kRefinement, "mesh_refiner", "meshify_progress",
     "Mesh refinement completed successfully", "Mesh refinement failed: {}", "160ME",
     kMeshifyError},
    {EngineStep::kDecimation, "mesh_simplifier", "meshify_progress",
     "Mesh decimation ({}) completed successfully", "Mesh decimation ({}) failed: {}", "300ME",
     kMeshifyError},
    {EngineStep::kTexturing, "mesh_texturer", "meshify_progress",
     "Mesh texturing ({} decimated) completed successfully",
     "Mesh texturing ({} decimated) failed: {}", "400ME", kMeshifyError},
}};

// Differs from the kTexturing row of the table in its code and in its texts, which have no
// placeholder for a label. engine_step_run does not return this row; only RunOf does.
constexpr EngineStepRun kTexturingOriginal = {EngineStep::kTexturing,
                                              "mesh_texturer",
                                              "meshify_progress",
                                              "Mesh texturing (original) completed successfully",
                                              "Mesh texturing (original) failed: {}",
                                              "200ME",
                                              kMeshifyError};

// A missing pass counts as the original, so texturing without a context gets the full-mesh lines
// and tag.
bool IsOriginal(const MeshPassContext* pass) {
  return pass == nullptr || pass->label == "original";
}

// Used for the caller's lines only. The runner reads its event name straight from the table, which
// works because both texturing rows name the same event.
const EngineStepRun& RunOf(EngineStep step, const MeshPassContext* pass) {
  if (step == EngineStep::kTexturing && IsOriginal(pass)) return kTexturingOriginal;
  return engine_step_run(step);
}

// Keeps runs of the same command apart in the log: mesh_simplifier runs as mesh_presimplifier,
// mesh_postsimplifier or, for decimation to "strong", mesh_simplifier_strong.
std::string LogTag(EngineStep step, std::string_view matcher_command, const MeshPassContext* pass) {
  switch (step) {
    case EngineStep::kMatching:
      // The matching row has an empty command, so the tag has to come from the caller.
      return std::string(matcher_command);
    case EngineStep::kFusion:
      return "stereo_fusion";
    case EngineStep::kPreSimplification:
      return "mesh_presimplifier";
    case EngineStep::kPostSimplification:
      return "mesh_postsimplifier";
    case EngineStep::kDecimation:
      return fmt::format("mesh_simplifier_{}", pass ? pass->label : "");
    case EngineStep::kTexturing:
      // Reading pass->label in the second branch relies on IsOriginal being true for a null pass.
      return IsOriginal(pass) ? std::string("mesh_texturer_original")
                              : fmt::format("mesh_texturer_{}", pass->label);
    default:
      return std::string(engine_step_run(step).engine_command);
  }
}

// The label that fills the first "{}" of a line, when the line has one.
std::string_view LineSubject(EngineStep step, std::string_view matcher_command,
                             const MeshPassContext* pass) {
  if (step == EngineStep::kMatching) return matcher_command;
  if (step == EngineStep::kDecimation || step == EngineStep::kTexturing) {
    // The view points into the pass, so it is valid only as long as the pass lives and its label
    // is unchanged.
    return pass ? std::string_view(pass->label) : std::string_view();
  }
  return {};
}

}  // namespace

const EngineStepRun& engine_step_run(EngineStep step) {
  for (const EngineStepRun& run : kRuns) {
    if (run.step == step) return run;
  }
  // Reached when a step has no row, so a new EngineStep value needs one in kRuns before it is
  // used.
  throw std::logic_error("unknown engine step");
}

process::SubprocessRunner engine_step_runner(common::AppHandleRef app, EngineStep step,
                                             std::string_view matcher_command,
                                             const MeshPassContext* pass) {
  process::SubprocessRunner runner;
  runner.event_name = std::string(engine_step_run(step).event_name);
  runner.log_tag = LogTag(step, matcher_command, pass);
  // The marker ends at the colon, so the space that follows it in an engine line is part of the
  // text the handler gets.
  runner.line_marker = "QUENDAR:";
  runner.parsed_stream = process::ParsedStream::kStderr;
  runner.app = std::move(app);
  return runner;
}

// "vocab_tree_matcher" gives "vocab_tree"; a name without the suffix is returned whole.
std::string matching_type(std::string_view matcher_command) {
  constexpr std::string_view kSuffix = "_matcher";
  if (matcher_command.ends_with(kSuffix)) matcher_command.remove_suffix(kSuffix.size());
  return std::string(matcher_command);
}

std::string step_success_line(EngineStep step, std::string_view matcher_command,
                              const MeshPassContext* pass) {
  const EngineStepRun& run = RunOf(step, pass);
  const std::string_view subject = LineSubject(step, matcher_command, pass);
  // A line without a placeholder is returned as it stands. For post-refinement simplification that
  // is the empty string, which run_engine_step takes as a sign to log nothing.
  if (run.success_line.find("{}") == std::string_view::npos) return std::string(run.success_line);
  return fmt::format(fmt::runtime(run.success_line), subject);
}

std::string step_failure_line(EngineStep step, std::string_view error_text,
                              std::string_view matcher_command, const MeshPassContext* pass) {
  const EngineStepRun& run = RunOf(step, pass);
  const std::string_view subject = LineSubject(step, matcher_command, pass);
  const std::string_view line = run.failure_line;
  // Equal first and last positions mean a single placeholder, which belongs to the error text.
  // Passing the subject first here would print it in place of the error. With two placeholders the
  // subject comes first: "medium" and "boom" give "Mesh decimation (medium) failed: boom".
  if (line.find("{}") == line.rfind("{}")) return fmt::format(fmt::runtime(line), error_text);
  return fmt::format(fmt::runtime(line), subject, error_text);
}

}  // namespace corvane::quendar
