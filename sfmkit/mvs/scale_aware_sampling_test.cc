/*
 * Checks the level choice, the padding and the halving against values worked out by hand. The
 * first two tests run a table of cases and then one argument that breaks the precondition. The
 * halving test compares whole output images, one with odd sides and one with even sides.
 */
#include "sfmkit/mvs/scale_aware_sampling.h"

#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

TEST(ComputeScaleAwareLevels, LevelsAndFlagFromTheRatios) {
  struct Case {
    std::vector<float> ratios;
    int levels;
    bool scale_aware;
  };
  // The cases run with threshold 1.5, so the lower bound is about 0.667 and 0.5 falls below it. A
  // ratio of 2.0 gives ceil(1) + 1 = 2 and so 3 levels, which puts it on the last value before 4
  // levels begin.
  const std::vector<Case> cases = {
      {{0.9f, 1.1f, 1.3f}, 1, false},  // within [1 / 1.5, 1.5]
      {{1.6f}, 3, true},
      {{2.0f}, 3, true},
      {{2.5f}, 4, true},
      {{4.0f}, 4, true},  // capped
      {{0.5f}, 1, true},  // coarser sources add no level
      {{0.5f, 1.6f}, 3, true},
      {{}, 1, false},
  };
  for (const Case& c : cases) {
    const ScaleAwareLevels levels = ComputeScaleAwareLevels(c.ratios, 1.5);
    EXPECT_EQ(levels.num_source_levels, c.levels) << c.ratios.size();
    EXPECT_EQ(levels.scale_aware, c.scale_aware) << c.ratios.size();
  }
  EXPECT_EQ(testutil::ThrownMessage([] { ComputeScaleAwareLevels({1.0f}, 1.0); }),
            "Check failed: ratio_threshold > 1.0 (1 vs. 1) ");
}

TEST(PadToLevelMultiple, RoundsUpToThePowerOfTwo) {
  struct Case {
    uint32_t size;
    int32_t levels;
    uint32_t padded;
  };
  for (const Case& c : std::vector<Case>{{1001, 3, 1004},
                                         {1000, 3, 1000},
                                         {1001, 1, 1001},
                                         {600, 5, 608},
                                         {450, 5, 464},
                                         {0, 4, 0}}) {
    // For 600 and 5 levels the multiple is 16: 600 + 15 = 615, less the remainder 7, is 608.
    EXPECT_EQ(PadToLevelMultiple(c.size, c.levels), c.padded) << c.size << " " << c.levels;
  }
  EXPECT_EQ(testutil::ThrownMessage([] { PadToLevelMultiple(10, 0); }),
            "Check failed: levels >= 1 (0 vs. 1) ");
}

TEST(HalveGreyImage, RoundedBoxMeansWithShorterBorderBlocks) {
  // 3 x 3: the top-left output averages 4 pixels ((1 + 2 + 2 + 2 + 2) / 4
  // = 2), the right column 2 pixels, the bottom-right 1 pixel.
  const std::vector<uint8_t> src = {1, 2, 10,  //
                                    2, 2, 21,  //
                                    7, 8, 255};
  std::vector<uint8_t> dst(4, 99);
  HalveGreyImage(src.data(), 3, 3, dst.data());
  // The two-pixel blocks round half up: (10 + 21 + 1) / 2 = 16 and (7 + 8 + 1) / 2 = 8.
  EXPECT_EQ(dst, (std::vector<uint8_t>{2, 16, 8, 255}));

  // 4 x 2 -> 2 x 1, rounding half up: (2 + 2) / 4 = 1 and (401 + 2) / 4 = 100.
  const std::vector<uint8_t> wide = {0, 1, 100, 100,  //
                                     0, 1, 100, 101};
  std::vector<uint8_t> half(2, 0);
  HalveGreyImage(wide.data(), 4, 2, half.data());
  EXPECT_EQ(half, (std::vector<uint8_t>{1, 100}));
}

}  // namespace
}  // namespace sfmkit::mvs
