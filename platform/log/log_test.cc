/*
 * Checks level filtering, level names, the single installation of a logger and logging from
 * several threads. Records are collected by a ScopedCapture, and a type that counts its own
 * formatting shows whether a message was built at all. Each test makes its own capture because the
 * level and logger are process-wide.
 */
#include "platform/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/log/testing.h"

namespace platform::log {
namespace {

using ::testing::ElementsAre;

// Counts how often it is formatted.
struct Counted {
  int* count;
};

}  // namespace
}  // namespace platform::log

// A specialization of fmt's template cannot sit inside platform::log, so the namespaces are closed
// before it and opened again for the tests.
template <>
struct fmt::formatter<platform::log::Counted> : fmt::formatter<int> {
  auto format(const platform::log::Counted& c, fmt::format_context& ctx) const {
    // Raised before printing, so the first formatting prints 1, as in "info 1" below.
    ++*c.count;
    return fmt::formatter<int>::format(*c.count, ctx);
  }
};

namespace platform::log {
namespace {

TEST(LogTest, RecordsAboveTheMaximumLevelAreNeitherFormattedNorDelivered) {
  ScopedCapture capture(Level::kInfo);
  int formatted = 0;
  Debug("t", "debug {}", Counted{&formatted});
  Trace("t", "trace {}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  Info("t", "info {}", Counted{&formatted});
  Warn("other", "warn {}", 7);
  Error("other", "error");
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(capture.records(),
              ElementsAre(CapturedRecord{Level::kInfo, "t", "info 1"},
                          CapturedRecord{Level::kWarn, "other", "warn 7"},
                          CapturedRecord{Level::kError, "other", "error"}));
  EXPECT_TRUE(Enabled(Level::kInfo));
  EXPECT_FALSE(Enabled(Level::kDebug));
}

TEST(LogTest, LevelNamesAndOffLevel) {
  EXPECT_EQ(LevelName(Level::kError), "ERROR");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(Level::kTrace), "TRACE");
  // kOff is 0 and kError is 1, so even errors fail the level check.
  ScopedCapture capture(Level::kOff);
  Error("t", "dropped");
  EXPECT_TRUE(capture.records().empty());
}

TEST(LogTest, SetLoggerInstallsOnlyOnce) {
  struct Null : Logger {
    void Log(const Record&) override {}
  };
  // The capture's sink counts as installed.
  ScopedCapture capture;
  EXPECT_FALSE(SetLogger(std::make_shared<Null>()));
}

TEST(LogTest, ThreadsLogConcurrently) {
  ScopedCapture capture(Level::kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Info("t", "{} {}", t, i);
    });
  // All threads must finish before counting; a lost record would show as fewer than 400.
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.records().size(), 400u);
}

}  // namespace
}  // namespace platform::log
