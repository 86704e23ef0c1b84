// The engine runs of the reconstruction driver's steps: feature extraction,
// matching and mapping; undistortion, patch-match stereo and fusion; Delaunay
// meshing, the two simplifications, refinement, decimation and texturing.
// Each goes through the generic child-process runner with the engine's
// standard error parsed, the marker "QUENDAR:" and no error template (a
// failed run sends no error event of its own; the driver reports it). This
// file holds the eleven configurations as one table, the context of the
// decimation and texturing runs, and the callers' success and failure lines
// with their error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/app_handle.h"
#include "src/process/subprocess_runner.h"

namespace corvane::quendar {

enum class EngineStep : std::uint8_t {
  kFeatureExtraction,
  kMatching,
  kMapper,
  kUndistortion,
  kPatchMatch,
  kFusion,
  kDelaunayMeshing,
  kPreSimplification,
  kPostSimplification,
  kRefinement,
  kDecimation,
  kTexturing,
};

// Which pass of the decimation or texturing runs: the level name ("strong",
// "medium", "light"; "original" for texturing the full mesh), its 1-based
// number and the number of passes.
struct MeshPassContext {
  std::string label;
  std::uint32_t index = 1;
  std::uint32_t total = 1;
};

// What a step's caller logs and reports. "{}" in the texts stands for the
// pass label (decimation and texturing of a level) and, in the failure
// line, then for the run's error text.
struct EngineStepRun {
  EngineStep step;
  // The engine command; empty for matching, whose command the caller picks.
  std::string_view engine_command;
  std::string_view event_name;
  std::string_view success_line;
  std::string_view failure_line;
  // The user-facing error code and its event, for the dense and mesh steps.
  std::optional<std::string_view> error_code;
  std::optional<std::string_view> error_event;
};

// The table row of a step.
const EngineStepRun& engine_step_run(EngineStep step);

// The runner settings of one run. `matcher_command` names the matching
// command ("sequential_matcher", "exhaustive_matcher", "spatial_matcher",
// "vocab_tree_matcher"); `pass` is the decimation or texturing pass.
process::SubprocessRunner engine_step_runner(common::AppHandleRef app, EngineStep step,
                                             std::string_view matcher_command = {},
                                             const MeshPassContext* pass = nullptr);

// The matching type a matching run expects in its progress: the command
// without "_matcher".
std::string matching_type(std::string_view matcher_command);

// The caller's lines for a run of `step` (with the pass for decimation and
// texturing, the matcher command for matching).
std::string step_success_line(EngineStep step, std::string_view matcher_command = {},
                              const MeshPassContext* pass = nullptr);
std::string step_failure_line(EngineStep step, std::string_view error_text,
                              std::string_view matcher_command = {},
                              const MeshPassContext* pass = nullptr);

}  // namespace corvane::quendar
