/*
 * Tests the coverage score as points come and go, the mapping from pixels to finest cells, the
 * maximum score and the checks on unusable pyramids. The expected numbers follow from six or three
 * levels, whose finest grids have 64 or 8 cells per side.
 */
#include "sfmkit/scene/visibility_pyramid.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

TEST(VisibilityPyramid, ScoresWeightEveryNewlyOccupiedCell) {
  VisibilityPyramid pyramid(6, 640, 480);
  EXPECT_EQ(pyramid.Score(), 0u);
  // The sum of d^4 for d = 2, 4, 8, 16, 32 and 64.
  EXPECT_EQ(pyramid.MaxScore(), 17895696u);

  pyramid.SetPoint(1, 1);
  // One new cell at each level: 4 + 16 + 64 + 256 + 1024 + 4096.
  EXPECT_EQ(pyramid.Score(), 5460u);
  // Same finest cell (cells are 10 x 7.5 pixels): nothing new.
  pyramid.SetPoint(2, 2);
  EXPECT_EQ(pyramid.Score(), 5460u);
  // Neighbouring finest cell, same cell at every coarser level.
  pyramid.SetPoint(11, 1);
  EXPECT_EQ(pyramid.Score(), 5460u + 4096u);

  // One of the two points in the first cell goes: it stays occupied.
  pyramid.ResetPoint(2, 2);
  EXPECT_EQ(pyramid.Score(), 5460u + 4096u);
  pyramid.ResetPoint(11, 1);
  pyramid.ResetPoint(1, 1);
  EXPECT_EQ(pyramid.Score(), 0u);
}

TEST(VisibilityPyramid, CellOfClampsTheBorder) {
  const VisibilityPyramid pyramid(6, 640, 480);
  struct Case {
    double x, y;
    uint64_t cx, cy;
  };
  // At (640, 480) the raw index is 64 and is clamped to 63; 7.6 lies just past the 7.5 pixel row
  // boundary.
  for (const Case& c : {Case{0, 0, 0, 0}, Case{639.9, 479.9, 63, 63}, Case{640, 480, 63, 63},
                        Case{320, 240, 32, 32}, Case{9.99, 7.6, 0, 1}}) {
    EXPECT_EQ(pyramid.CellOf(c.x, c.y), std::make_pair(c.cx, c.cy)) << c.x << " " << c.y;
  }
}

TEST(VisibilityPyramid, EveryFinestCellGivesTheMaximum) {
  VisibilityPyramid pyramid(3, 80, 40);
  for (int i = 0; i < 8; ++i) {
    // Cells are 10 x 5 pixels, so these points hit each cell's centre.
    for (int j = 0; j < 8; ++j) pyramid.SetPoint(i * 10 + 5, j * 5 + 2.5);
  }
  EXPECT_EQ(pyramid.Score(), pyramid.MaxScore());
  EXPECT_EQ(pyramid.MaxScore(), 16u + 256u + 4096u);
}

TEST(VisibilityPyramid, InvalidPyramidsFailTheirChecks) {
  VisibilityPyramid no_width(6, 0, 480);
  try {
    no_width.SetPoint(1, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("width_ > 0"), std::string::npos);
  }
  VisibilityPyramid no_levels(0, 640, 480);
  // Here the level check in the update fails before any cell is computed.
  EXPECT_THROW(no_levels.SetPoint(1, 1), std::invalid_argument);
}

}  // namespace
}  // namespace sfmkit
