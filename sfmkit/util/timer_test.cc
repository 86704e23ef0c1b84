/*
 * Checks the timer's zero state, its truncation to microseconds, its log texts and the effect of
 * pausing and restarting. A befriended peer writes the private fields directly, so exact or long
 * intervals need no waiting. Short real sleeps are used only where the clock has to move or a
 * frozen value has to hold.
 */
#include "sfmkit/util/timer.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {

// Places a timer's interval at chosen clock values.
struct TimerTestPeer {
  // Both ends come from one clock reading, so the difference is exactly `interval`.
  static void SetPausedInterval(Timer* timer, std::chrono::nanoseconds interval) {
    const Timer::Clock::time_point start = Timer::Clock::now();
    timer->started_ = true;
    timer->paused_ = true;
    timer->start_time_ = start;
    timer->pause_time_ = start + interval;
  }
  static void SetRunningSince(Timer* timer, std::chrono::nanoseconds ago) {
    timer->started_ = true;
    timer->paused_ = false;
    // Back-dating the start makes the timer look as if it had run for `ago` already; later queries
    // still follow the clock.
    timer->start_time_ = Timer::Clock::now() - ago;
  }
};

namespace {

using ::testing::ElementsAre;

TEST(Timer, UnstartedReportsZero) {
  Timer timer;
  EXPECT_EQ(timer.ElapsedSeconds(), 0.0);
  // Pausing stores an end point but leaves started_ false, so the result stays 0.
  timer.Pause();
  EXPECT_EQ(timer.ElapsedSeconds(), 0.0);
  testutil::LogCapture sink;
  timer.PrintMinutes();
  timer.PrintSeconds();
  EXPECT_THAT(sink.Messages(google::GLOG_INFO), ElementsAre("Elapsed time: 0.000 [minutes]",
                                           "Elapsed time: 0.00000 [seconds]"));
}

TEST(Timer, IntervalsAreWholeMicroseconds) {
  struct Case {
    std::chrono::nanoseconds interval;
    double seconds;
    std::string minutes_text;
    std::string seconds_text;
  };
  using std::chrono::nanoseconds;
  // 1500 ns truncates to 1 microsecond, too small for five decimals; 1234567 microseconds are
  // 0.02058 minutes, printed as 0.021.
  const std::vector<Case> cases = {
      {nanoseconds(1500), 0.000001, "Elapsed time: 0.000 [minutes]",
       "Elapsed time: 0.00000 [seconds]"},
      {nanoseconds(999), 0.0, "Elapsed time: 0.000 [minutes]", "Elapsed time: 0.00000 [seconds]"},
      {std::chrono::seconds(90), 90.0, "Elapsed time: 1.500 [minutes]",
       "Elapsed time: 90.00000 [seconds]"},
      {std::chrono::microseconds(1234567), 1.234567, "Elapsed time: 0.021 [minutes]",
       "Elapsed time: 1.23457 [seconds]"},
  };
  for (const Case& c : cases) {
    Timer timer;
    TimerTestPeer::SetPausedInterval(&timer, c.interval);
    // Dividing the exact count by 1e6 rounds to the same double as the literal.
    EXPECT_EQ(timer.ElapsedSeconds(), c.seconds);
    testutil::LogCapture sink;
    timer.PrintMinutes();
    timer.PrintSeconds();
    EXPECT_THAT(sink.Messages(google::GLOG_INFO), ElementsAre(c.minutes_text, c.seconds_text));
  }
}

TEST(Timer, PausedValueStaysFixed) {
  Timer timer;
  timer.Start();
  timer.Pause();
  const double paused = timer.ElapsedSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(timer.ElapsedSeconds(), paused);
  // Copies keep the measurement.
  const Timer copy = timer;
  EXPECT_EQ(copy.ElapsedSeconds(), paused);
}

TEST(Timer, RunningTimerAdvancesAndStartRestarts) {
  Timer timer;
  TimerTestPeer::SetRunningSince(&timer, std::chrono::seconds(120));
  EXPECT_GE(timer.ElapsedSeconds(), 120.0);
  const double first = timer.ElapsedSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(timer.ElapsedSeconds(), first);

  // Start clears a pause and measures from now.
  timer.Pause();
  timer.Start();
  // Had the start kept its back-dated value, this would be at least 120.
  EXPECT_LT(timer.ElapsedSeconds(), 60.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(timer.ElapsedSeconds(), 0.0);
}

}  // namespace
}  // namespace sfmkit
