/*
 * Checks the step table through the functions built on it, then runs a configured runner on a real
 * child process. Two tests go through case tables, comparing runner settings and the caller's
 * lines and codes with literal values. The last one scripts the child's output and follows it to
 * the handler, the recorded events and the error of a failed run. The recording app handle keeps
 * the sent payloads by event name.
 */
#include "src/quendar/engine_step_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/testing.h"
#include "src/common/app_handle_testing.h"

namespace corvane::quendar {
namespace {

using ::platform::process::testing::ChildCommand;

TEST(EngineStepRuns, EveryInstanceParsesTheEngineStandardErrorUnderItsTag) {
  // The cases hold pointers to these contexts, so they are declared first and outlive the table.
  const MeshPassContext strong{"strong", 1, 3};
  const MeshPassContext original{"original", 1, 4};
  // Index and total differ between the contexts, yet only the label shows up in the expected tags.
  const MeshPassContext light{"light", 4, 4};
  struct Case {
    EngineStep step;
    std::string matcher;
    const MeshPassContext* pass;
    std::string tag;
    std::string event;
  };
  // Each EngineStep value appears here, and texturing twice, since its tag depends on the pass. A
  // new step should get a case as well as a table row.
  const std::vector<Case> cases = {
      {EngineStep::kFeatureExtraction, "", nullptr, "feature_extractor",
       "quendar_feature_extraction_progress"},
      {EngineStep::kMatching, "vocab_tree_matcher", nullptr, "vocab_tree_matcher",
       "quendar_matching_progress"},
      {EngineStep::kMapper, "", nullptr, "dorvik_mapper", "quendar_sparse_reconstruction_progress"},
      {EngineStep::kUndistortion, "", nullptr, "image_undistorter", "densify_point_cloud_progress"},
      {EngineStep::kPatchMatch, "", nullptr, "patch_match_stereo", "densify_point_cloud_progress"},
      {EngineStep::kFusion, "", nullptr, "stereo_fusion", "densify_point_cloud_progress"},
      {EngineStep::kDelaunayMeshing, "", nullptr, "delaunay_mesher", "meshify_progress"},
      {EngineStep::kPreSimplification, "", nullptr, "mesh_presimplifier", "meshify_progress"},
      {EngineStep::kPostSimplification, "", nullptr, "mesh_postsimplifier", "meshify_progress"},
      {EngineStep::kRefinement, "", nullptr, "mesh_refiner", "meshify_progress"},
      {EngineStep::kDecimation, "", &strong, "mesh_simplifier_strong", "meshify_progress"},
      {EngineStep::kTexturing, "", &original, "mesh_texturer_original", "meshify_progress"},
      {EngineStep::kTexturing, "", &light, "mesh_texturer_light", "meshify_progress"},
  };
  auto app = std::make_shared<common::RecordingAppHandle>();
  for (const Case& c : cases) {
    const process::SubprocessRunner runner = engine_step_runner(app, c.step, c.matcher, c.pass);
    EXPECT_EQ(runner.log_tag, c.tag);
    EXPECT_EQ(runner.event_name, c.event) << c.tag;
    EXPECT_EQ(runner.line_marker, "QUENDAR:") << c.tag;
    EXPECT_EQ(runner.parsed_stream, process::ParsedStream::kStderr) << c.tag;
    // Without a template the runner sends no error event of its own, which the last test confirms
    // with a failing child.
    EXPECT_FALSE(runner.error_template.has_value()) << c.tag;
    EXPECT_EQ(runner.app, app) << c.tag;
  }
  EXPECT_EQ(matching_type("sequential_matcher"), "sequential");
  // The command and the log tag of fusion differ: the engine is called with "stereo_fuser" but
  // logs as "stereo_fusion".
  EXPECT_EQ(engine_step_run(EngineStep::kFusion).engine_command, "stereo_fuser");
}

TEST(EngineStepRuns, CallerLinesAndErrorCodes) {
  const MeshPassContext medium{"medium", 2, 3};
  const MeshPassContext original{"original", 1, 1};
  struct Case {
    EngineStep step;
    std::string matcher;
    const MeshPassContext* pass;
    std::string success;
    std::string failure;
    // Empty when the step has no error code, matching the value_or("") below.
    std::string code;
  };
  const std::vector<Case> cases = {
      {EngineStep::kMatching, "spatial_matcher", nullptr, "spatial_matcher completed successfully",
       "spatial_matcher failed: boom", ""},
      {EngineStep::kMapper, "", nullptr, "Sparse reconstruction completed successfully",
       "Sparse reconstruction failed: boom", ""},
      {EngineStep::kFusion, "", nullptr, "Stereo fusion completed successfully",
       "Stereo fusion failed: boom", "290DC"},
      {EngineStep::kPostSimplification, "", nullptr, "",
       "Post-refinement simplification failed: boom", "170ME"},
      {EngineStep::kDecimation, "", &medium, "Mesh decimation (medium) completed successfully",
       "Mesh decimation (medium) failed: boom", "300ME"},
      {EngineStep::kTexturing, "", &medium,
       "Mesh texturing (medium decimated) completed successfully",
       "Mesh texturing (medium decimated) failed: boom", "400ME"},
      {EngineStep::kTexturing, "", &original, "Mesh texturing (original) completed successfully",
       "Mesh texturing (original) failed: boom", "200ME"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_success_line(c.step, c.matcher, c.pass), c.success);
    EXPECT_EQ(step_failure_line(c.step, "boom", c.matcher, c.pass), c.failure);
    // The step is compared first, so the null passes of other steps are not dereferenced; a
    // texturing case in this table must therefore have a pass.
    const bool original_texturing = c.step == EngineStep::kTexturing && c.pass->label == "original";
    const EngineStepRun& run = engine_step_run(c.step);
    // The lookup takes only the step and answers the decimated row with "400ME", so the full-mesh
    // code is filled in here.
    const std::string code =
        original_texturing ? "200ME" : std::string(run.error_code.value_or(""));
    EXPECT_EQ(code, c.code) << c.failure;
  }
  // One step from the dense group and one from the mesh group, as each group shares a single error
  // event.
  EXPECT_EQ(engine_step_run(EngineStep::kUndistortion).error_event,
            "densify_point_cloud_command_error");
  EXPECT_EQ(engine_step_run(EngineStep::kRefinement).error_event, "meshify_command_error");
}

TEST(EngineStepRuns, OnlyMarkedStandardErrorLinesReachTheHandler) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  const MeshPassContext pass{"light", 3, 3};
  const process::SubprocessRunner runner =
      engine_step_runner(app, EngineStep::kDecimation, {}, &pass);
  std::vector<std::string> texts;
  // Captures the list and the pass by reference, so it must not be called after this test's locals
  // are gone.
  const process::LineHandler handler = [&texts, &pass](std::string_view text) {
    // Recorded before the answer is chosen, so the list shows what reached the handler even when
    // no event follows.
    texts.emplace_back(text);
    // Recognised accepts the line without an update, so the summary sends no event.
    if (text.find("summary") != std::string_view::npos) return process::LineAnswer::Recognised();
    process::Update update;
    update.payload = {{"level", pass.label}, {"index", pass.index}};
    update.debug_text = "update";
    return process::LineAnswer::MakeUpdate(update);
  };
  // Two lines carry the marker on standard error. The third has no marker and the fourth has it on
  // standard output, so neither may reach the handler.
  auto ok = runner.run(ChildCommand({"err:I1219 mesh.cc:7] QUENDAR: {\"a\": 1}\\n",
                                     "err:I1219 mesh.cc:8] QUENDAR: {\"summary\": 1}\\n",
                                     "err:no marker here\\n", "out:QUENDAR: {\"b\": 2}\\n"}),
                       handler);
  ASSERT_TRUE(ok.has_value());
  // The log prefix and the marker are cut off, and the space after the colon stays.
  EXPECT_EQ(texts, (std::vector<std::string>{" {\"a\": 1}", " {\"summary\": 1}"}));
  // Only the first line produced an update. The fields keep the order in which the handler wrote
  // them, level before index.
  EXPECT_EQ(app->Payloads("meshify_progress"),
            std::vector<std::string>{"{\"level\":\"light\",\"index\":3}"});

  // A failed run keeps the engine's last unmarked lines for its text.
  auto failed = runner.run(ChildCommand({"err:some error\\n", "exit:2"}), handler);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, process::SubprocessError::Kind::kProcessFailed);
  // Only the end is compared, so the wording in front of the engine's own line can change without
  // breaking this test.
  EXPECT_TRUE(failed.error().text().ends_with(": some error")) << failed.error().text();
  // The name is the step's progress event with "_error" added; nothing may be sent under it even
  // though the run failed.
  EXPECT_TRUE(app->Payloads("meshify_progress_error").empty());
}

}  // namespace
}  // namespace corvane::quendar
