// Stopwatch over the steady clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace sfmkit {

// A new timer is neither started nor paused and measures nothing until
// Start(). Copyable.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  Timer();

  // Starts (or restarts) the measurement and clears a pause.
  void Start();
  // Ends the measured interval now; ElapsedSeconds() stays fixed afterwards.
  void Pause();

  // 0 when not started; otherwise the interval up to the pause (or now),
  // truncated to whole microseconds, in seconds.
  double ElapsedSeconds() const;

  // Log "Elapsed time: %.5f [seconds]" / "Elapsed time: %.3f [minutes]".
  void PrintSeconds() const;
  void PrintMinutes() const;

 private:
  friend struct TimerTestPeer;

  int64_t ElapsedMicroSeconds() const;

  bool started_;
  bool paused_;
  Clock::time_point start_time_;
  Clock::time_point pause_time_;
};

}  // namespace sfmkit
