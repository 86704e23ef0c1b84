/*
 * Checks the parts of the densify command that need no engine, bridge or files: the reading of
 * progress lines and the undistortion size. Each test walks a table and passes a row's input
 * straight to the function under test. No state is shared, so rows and tests can run in any order.
 */
#include "src/densify/densify_command.h"

#include <gtest/gtest.h>

#include "src/common/json_text.h"

namespace corvane::densify {
namespace {

using common::ImageUndistortionQuality;

TEST(DensifyCommandTest, HandlersTurnEngineLinesIntoUpdates) {
  using Handle = std::optional<process::Update> (*)(std::string_view);
  struct Case {
    Handle handle;
    std::string line;
    // Empty means the handler must reject the line.
    std::optional<std::string> payload;
  };
  // Spaces around a record are accepted, but a trailing "x", a missing total or a fractional count
  // such as 1.5 rejects the whole line.
  const std::vector<Case> cases = {
      {handle_undistortion_progress,
       R"( {"current_image_undistorted":3,"total_images_to_be_undistorted":10} )",
       R"({"stage":"undistortion","currentImage":3,"totalImages":10})"},
      // An undistortion run given a fusion line, or no record at all.
      {handle_undistortion_progress,
       R"({"current_image_fusing":1,"total_image_fusing":2,"current_image_points_fused":5})",
       std::nullopt},
      {handle_undistortion_progress, "not json", std::nullopt},
      {handle_undistortion_progress,
       R"({"current_image_undistorted":3,"total_images_to_be_undistorted":10} x)", std::nullopt},
      {handle_patch_match_progress,
       R"({"patch_match_image_photometric_done":2,"patch_match_image_photometric_total":9})",
       R"({"stage":"patchMatchPhotometric","done":2,"total":9})"},
      {handle_patch_match_progress,
       R"({"patch_match_image_geometric_done":4,"patch_match_image_geometric_total":9})",
       R"({"stage":"patchMatchGeometric","done":4,"total":9})"},
      {handle_patch_match_progress, R"({"patch_match_image_geometric_done":4})", std::nullopt},
      {handle_fusion_progress,
       R"({"current_image_fusing":1,"total_image_fusing":2,"current_image_points_fused":5})",
       R"({"stage":"fusion","currentImage":1,"totalImages":2,"pointsFused":5})"},
      {handle_fusion_progress, R"({"current_image_fusing":1.5,"total_image_fusing":2,)"
                               R"("current_image_points_fused":5})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<process::Update> update = c.handle(c.line);
    // Asserted so that the payload below is read only when both sides have one.
    ASSERT_EQ(update.has_value(), c.payload.has_value());
    if (update) {
      // Compares printed text, which pins key order and number format too.
      EXPECT_EQ(common::PrintJson(update->payload), *c.payload);
    }
  }
  EXPECT_EQ(handle_undistortion_progress(
                R"({"current_image_undistorted":3,"total_images_to_be_undistorted":10})")
                ->debug_text,
            "Undistortion { current_image: 3, total_images: 10 }");
}

TEST(DensifyCommandTest, SizeCapFollowsTheQuality) {
  struct Case {
    std::uint64_t largest;
    ImageUndistortionQuality quality;
    std::uint32_t size;
  };
  // At 1500 and low quality, 1500 × 0.15 = 225 is raised to 256, while 257 at full quality stays
  // as it is. A side of 0 also gives 256, and the largest 64-bit side is cut to the 32-bit
  // maximum.
  const std::vector<Case> cases = {
      {4000, ImageUndistortionQuality::kLow, 600},
      {4000, ImageUndistortionQuality::kNormal, 1320},
      {4000, ImageUndistortionQuality::kHigh, 2000},
      {4000, ImageUndistortionQuality::kUltra, 3000},
      {4000, ImageUndistortionQuality::kMax, 4000},
      {1500, ImageUndistortionQuality::kLow, 256},
      {257, ImageUndistortionQuality::kMax, 257},
      {0, ImageUndistortionQuality::kMax, 256},
      {UINT64_MAX, ImageUndistortionQuality::kMax, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.largest);
    EXPECT_EQ(max_image_size(c.largest, c.quality), c.size);
  }
}

}  // namespace
}  // namespace corvane::densify
