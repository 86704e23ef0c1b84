/*
 * Checks the splat limit over a table of card sizes, and the iteration counts of the balanced and
 * intensive levels. Each table row pairs its inputs with the expected count and the log text
 * naming the constraint, so a right number reported for the wrong reason still fails.
 */
#include "src/velmora/velmora_profile.h"

#include <gtest/gtest.h>

#include "src/common/log.h"

namespace corvane::velmora {
namespace {

constexpr std::uint64_t kGiB = 1073741824;

TEST(SplatLimitTest, MemoryFitBetweenFloorAndCeiling) {
  struct Case {
    std::uint64_t memory;
    std::uint32_t sh_degree;
    bool lod_scoring;
    std::uint32_t limit;
    std::string bound;
    bool floor_warning;
  };
  // For 4 GiB, 1073741824 usable bytes / 1352 floors to 794187. For 24 GiB memory would fit over
  // 16 million, so the ceiling decides.
  const Case cases[] = {
      // 1352 planning bytes a splat at SH degree 3; nothing usable at 3 GiB.
      {3 * kGiB, 3, false, 250000, "bound by memory)", true},
      {4 * kGiB, 3, false, 794187, "bound by memory)", false},
      {12 * kGiB, 3, false, 7147689, "bound by memory)", false},
      {24 * kGiB, 3, false, 8000000, "bound by per-run cap)", false},
      // 416 bytes at SH degree 0.
      {6 * kGiB, 0, false, 7743330, "bound by memory)", false},
      // 1539.2 bytes with LOD scoring.
      {12 * kGiB, 3, true, 6278376, "bound by memory incl. LOD scoring)", false},
      {0, 3, false, 250000, "bound by memory)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.memory / kGiB << " GiB, SH " << c.sh_degree);
    // Has to exist before splat_limit logs.
    log::Capture capture;
    EXPECT_EQ(splat_limit(c.memory, c.sh_degree, c.lod_scoring), c.limit);
    // The closing bracket in the expected text keeps plain "memory" from matching "memory incl.
    // LOD scoring".
    EXPECT_TRUE(capture.Contains(log::Level::kInfo, c.bound));
    EXPECT_EQ(capture.Contains(log::Level::kWarn, "is below the 250000 floor"), c.floor_warning);
  }
}

TEST(SplatLimitTest, TrainingLevels) {
  EXPECT_EQ(total_iterations(common::SplatTrainingLevel::kBalanced), 25000u);
  EXPECT_EQ(growth_stop_iteration(common::SplatTrainingLevel::kBalanced), 18000u);
  EXPECT_EQ(total_iterations(common::SplatTrainingLevel::kIntensive), 40000u);
  EXPECT_EQ(growth_stop_iteration(common::SplatTrainingLevel::kIntensive), 33000u);
}

}  // namespace
}  // namespace corvane::velmora
