/*
 * Checks the meshify command's building blocks without starting an engine. One test feeds single
 * output lines to the progress handlers and compares the update payloads as printed JSON, or
 * expects no update for a line that is not theirs. The other appends the flag profiles to empty
 * command lines and compares the words, which pins the values that a comparison through the same
 * flag functions could not catch.
 */
#include "src/meshify/meshify_command.h"

#include <gtest/gtest.h>

#include "src/common/json_text.h"

namespace corvane::meshify {
namespace {

using quendar::MeshPassContext;

TEST(MeshifyCommandTest, HandlersTurnEngineLinesIntoUpdates) {
  // The fields show up in the payloads as the level name, the index counted from 1 and the total:
  // decimation 2 of 3 here, texturing 1 of 4 below.
  const MeshPassContext medium{"medium", 2, 3};
  const MeshPassContext original{"original", 1, 4};
  using Handle = std::function<std::optional<process::Update>(std::string_view)>;
  // Binds the pass context, so that handlers with and without one fit the same table.
  const Handle decimation = [&](std::string_view t) { return handle_decimation_progress(t, medium); };
  const Handle texturing = [&](std::string_view t) { return handle_texturing_progress(t, original); };
  const std::string simplification =
      R"({"simplification_stage":1,"current_simplification_faces":50,"total_simplification_faces":100})";
  struct Case {
    Handle handle;
    std::string line;
    // Empty when the handler must ignore the line.
    std::optional<std::string> payload;
  };
  // The refinement rows pin the limits between the scales: 0.374 gives index 0, 0.375 already
  // gives 1 and 0.75 gives 2. The last rows cover another tool's record, JSON that is not an
  // object, and text after a complete object.
  const std::vector<Case> cases = {
      {handle_delaunay_progress,
       R"({"meshing_stage":2,"current_mesh_image_integration":3,"total_mesh_image_integration":9})",
       R"({"stage":"delaunayMeshing","meshingStage":2,"currentImage":3,"totalImages":9})"},
      {handle_simplification_progress, simplification,
       R"({"stage":"meshPreSimplify","simplificationStage":1,"currentFaces":50,"totalFaces":100})"},
      // A simplification line during a decimation run is the level's.
      {decimation, simplification,
       R"({"stage":"meshDecimation","decimationIndex":2,"decimationTotal":3,"levelName":"medium",)"
       R"("simplificationStage":1,"currentFaces":50,"totalFaces":100})"},
      {handle_refinement_progress, R"({"refine_scale":0.374,"refine_iter":1,"refine_iters":6})",
       R"({"stage":"meshRefine","refineScale":0.374,"scaleIndex":0,"scaleTotal":3,"refineIter":1,)"
       R"("refineIters":6})"},
      {handle_refinement_progress, R"({"refine_scale":0.375,"refine_iter":2,"refine_iters":6})",
       R"({"stage":"meshRefine","refineScale":0.375,"scaleIndex":1,"scaleTotal":3,"refineIter":2,)"
       R"("refineIters":6})"},
      {handle_refinement_progress, R"({"refine_scale":0.75,"refine_iter":3,"refine_iters":6})",
       R"({"stage":"meshRefine","refineScale":0.75,"scaleIndex":2,"scaleTotal":3,"refineIter":3,)"
       R"("refineIters":6})"},
      // Texturing is tried as texture mapping first, then as image loading.
      {texturing,
       R"({"texturing_stage":1,"current_texturing_face":5,"total_texturing_faces":8,)"
       R"("texturing_image_loaded":1,"texturing_image_total":2})",
       R"({"stage":"textureMapping","target":"original","texturingIndex":1,"texturingTotal":4,)"
       R"("texturingStage":1,"currentFace":5,"totalFaces":8})"},
      {texturing, R"({"texturing_image_loaded":1,"texturing_image_total":2})",
       R"({"stage":"texturingImageLoad","target":"original","texturingIndex":1,)"
       R"("texturingTotal":4,"loaded":1,"total":2})"},
      {texturing, simplification, std::nullopt},
      {handle_delaunay_progress, "[]", std::nullopt},
      {handle_simplification_progress, simplification + " {}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<process::Update> update = c.handle(c.line);
    // Stops here on a mismatch, so the payload is not dereferenced when it is empty.
    ASSERT_EQ(update.has_value(), c.payload.has_value());
    if (update) {
      // Comparing text fixes the order of the keys and the form of the numbers as well as the
      // values.
      EXPECT_EQ(common::PrintJson(update->payload), *c.payload);
    }
  }
}

TEST(MeshifyCommandTest, ProfilesEndTheCommandLines) {
  struct Case {
    double ratio;
    std::string text;
  };
  // The four ratios the pipeline uses. Each must print as its short decimal, 0.1 and not a longer
  // expansion of the binary value.
  for (const Case& c : std::vector<Case>{{0.8, "0.8"}, {0.1, "0.1"}, {0.3, "0.3"}, {0.5, "0.5"}}) {
    std::vector<std::string> command;
    simplifier_flags(command, c.ratio);
    EXPECT_EQ(command, (std::vector<std::string>{
                           "--MeshSimplification.target_face_ratio", c.text,
                           "--MeshSimplification.max_error", "0.0",
                           "--MeshSimplification.boundary_weight", "1000.0",
                           "--MeshSimplification.interpolate_colors", "true",
                           "--MeshSimplification.num_threads", "-1"}));
  }
  std::vector<std::string> refiner, texturer;
  refiner_flags(refiner);
  texturer_flags(texturer);
  EXPECT_EQ(refiner, (std::vector<std::string>{"--iters_per_scale", "6", "--patch_radius", "4",
                                               "--num_neighbors", "4", "--step_relax", "0.7",
                                               "--photo_trust", "0.2", "--reg_trust", "0.15",
                                               "--reg_weight", "1.0", "--gpu_index", "-1"}));
  // Nine flags with their values; the first flag and the last value mark both ends of the list.
  ASSERT_EQ(texturer.size(), 18u);
  EXPECT_EQ(texturer.front(), "--MeshTextureMapping.min_cos_normal_angle");
  EXPECT_EQ(texturer.back(), "1.0");
}

}  // namespace
}  // namespace corvane::meshify
