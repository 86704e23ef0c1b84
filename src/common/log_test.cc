/*
 * Exercises the log calls through a Capture, which lowers the threshold for its own lifetime and
 * collects records in call order. One test checks what the capture holds and that the old
 * threshold returns afterwards, the other that lines below a raised threshold leave no record.
 */
#include "src/common/log.h"

#include <gtest/gtest.h>

namespace corvane::log {
namespace {

TEST(LogTest, CaptureSeesEveryLevelWithItsTargetAndRestoresTheThreshold) {
  // Debug is off before the capture starts, so the same check after the block shows that the
  // threshold was put back.
  EXPECT_FALSE(Enabled(Level::kDebug));
  {
    Capture capture;
    EXPECT_TRUE(Enabled(Level::kTrace));
    Trace("a::b", "t {}", 1);
    Debug("a::b", "d {}", "x");
    Info("c", "i");
    Warn("c", "w {}/{}", 2, 3);
    Error("c", "e");
    const std::vector<Record> records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].target, "a::b");
    EXPECT_EQ(records[0].message, "t 1");
    EXPECT_EQ(records[1].level, Level::kDebug);
    EXPECT_EQ(records[1].message, "d x");
    EXPECT_EQ(capture.Messages(Level::kWarn), std::vector<std::string>{"w 2/3"});
    EXPECT_EQ(capture.Messages(Level::kInfo, "a::b"), std::vector<std::string>{});
    EXPECT_EQ(capture.Count(Level::kError, "e"), 1);
    EXPECT_TRUE(capture.Contains(Level::kWarn, "2/3"));
    EXPECT_FALSE(capture.Contains(Level::kError, "2/3"));
  }
  EXPECT_FALSE(Enabled(Level::kDebug));
  EXPECT_TRUE(Enabled(Level::kInfo));
}

TEST(LogTest, LinesBelowTheThresholdAreDropped) {
  Capture capture;  // lowers the threshold to trace while it lives
  // This must follow the construction of the capture, which sets the threshold itself and would
  // override an earlier call.
  SetThreshold(Level::kWarn);
  Debug("t", "hidden");
  Info("t", "hidden");
  Warn("t", "shown");
  SetThreshold(Level::kTrace);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "shown");
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
}

}  // namespace
}  // namespace corvane::log
