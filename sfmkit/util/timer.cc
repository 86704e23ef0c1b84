/*
 * Measures time as the difference of two steady-clock readings. Each query takes the end point
 * from the stored pause or, while running, from the clock, and both print methods and
 * ElapsedSeconds() derive from the same microsecond count.
 */
#include "sfmkit/util/timer.h"

#include <glog/logging.h>

#include "sfmkit/util/misc.h"

namespace sfmkit {

Timer::Timer() : started_(false), paused_(false), start_time_(), pause_time_() {}

void Timer::Start() {
  started_ = true;
  paused_ = false;
  start_time_ = Clock::now();
}

void Timer::Pause() {
  paused_ = true;
  pause_time_ = Clock::now();
}

int64_t Timer::ElapsedMicroSeconds() const {
  if (!started_) return 0;
  const Clock::time_point end_time = paused_ ? pause_time_ : Clock::now();
  // The cast truncates: 1500 ns gives 1, 999 ns gives 0.
  return std::chrono::duration_cast<std::chrono::microseconds>(end_time - start_time_).count();
}

double Timer::ElapsedSeconds() const {
  return static_cast<double>(ElapsedMicroSeconds()) / 1e6;
}

void Timer::PrintSeconds() const {
  LOG(INFO) << FormatString("Elapsed time: %.5f [seconds]", ElapsedSeconds());
}

void Timer::PrintMinutes() const {
  LOG(INFO) << FormatString("Elapsed time: %.3f [minutes]",
                            static_cast<double>(ElapsedMicroSeconds()) / 1e6 / 60);
}

}  // namespace sfmkit
