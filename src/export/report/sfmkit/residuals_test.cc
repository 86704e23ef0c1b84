/*
 * Checks how one camera's residual grid and list of magnitudes become a summary, and when there is
 * none. The tests fill both maps by hand, with values small enough to work out on paper.
 */
#include "src/export/report/sfmkit/residuals.h"

#include <gtest/gtest.h>

namespace corvane::exports::report::sfmkit {
namespace {

common::CameraIntrinsics Camera(std::uint32_t id) {
  common::CameraIntrinsics camera;
  camera.camera_id = id;
  camera.width = 600;
  camera.height = 400;
  return camera;
}

// Camera 1 has only a grid, camera 2 only magnitudes and camera 3 neither, so each lookup fails in
// its own way.
TEST(ResidualSummaryTest, NeedsAGridAndMagnitudes) {
  ResidualGrids grids;
  ResidualMagnitudes magnitudes;
  grids[1] = std::make_unique<ResidualGrid>();
  magnitudes[2] = {1.0};
  EXPECT_EQ(camera_residual_summary(Camera(1), grids, magnitudes), std::nullopt);
  EXPECT_EQ(camera_residual_summary(Camera(2), grids, magnitudes), std::nullopt);
  EXPECT_EQ(camera_residual_summary(Camera(3), grids, magnitudes), std::nullopt);
}

TEST(ResidualSummaryTest, CellMeansAndPercentiles) {
  ResidualGrids grids;
  ResidualMagnitudes magnitudes;
  auto& grid = *(grids[5] = std::make_unique<ResidualGrid>());
  // A cell holds sums and a count: 2/2 = 1 and -4/2 = -2 give the mean vector, 6/2 = 3 the mean
  // magnitude.
  grid[0] = {2.0, -4.0, 6.0, 2};
  // The last cell: 2399 = 39 * 60 + 59, so row 39, column 59.
  grid[2399] = {0.0, 9.0, 9.0, 1};
  magnitudes[5] = {9.0, 1.0, 5.0};

  const auto summary = camera_residual_summary(Camera(5), grids, magnitudes);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->camera_id, 5u);
  EXPECT_EQ(summary->image_width, 600u);
  EXPECT_EQ(summary->image_height, 400u);
  EXPECT_EQ(summary->mean_vectors[0][0], (std::array<double, 2>{1.0, -2.0}));
  EXPECT_EQ(summary->mean_magnitudes[0][0], 3.0);
  EXPECT_EQ(summary->mean_magnitudes[39][59], 9.0);
  EXPECT_EQ(summary->mean_magnitudes[0][1], std::nullopt);
  EXPECT_EQ(summary->max_magnitude, 9.0);
  EXPECT_EQ(summary->count, 3u);
  EXPECT_DOUBLE_EQ(summary->rms, std::sqrt((81.0 + 1.0 + 25.0) / 3.0));
  EXPECT_EQ(summary->median, 5.0);
  // Interpolated between the sorted values 1, 5, 9: position 0.95 * 2 = 1.9 gives 5 + 0.9 * 4 =
  // 8.6, and 1.98 gives 8.92.
  EXPECT_DOUBLE_EQ(summary->p95, 8.6);
  EXPECT_DOUBLE_EQ(summary->p99, 8.92);
}

}  // namespace
}  // namespace corvane::exports::report::sfmkit
