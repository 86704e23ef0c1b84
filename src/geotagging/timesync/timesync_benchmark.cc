// The time synchronisation's heavy steps on a one-hour 10 Hz log (RMC, GGA,
// GST and VTG every epoch): reading it, building its track, and the wide
// profile's motion signals on the 0.05 s grid. Run by hand.
#include <cmath>

#include <benchmark/benchmark.h>

#include "src/common/log.h"
#include "src/geotagging/timesync/gps_track.h"
#include "src/geotagging/timesync/nmea.h"
#include "src/geotagging/timesync/testing/nmea_generator.h"

namespace corvane::geotagging::timesync {
namespace {

const std::string& HourLog() {
  static const std::string text = [] {
    testing::GeneratorOptions options;
    options.rate_hz = 10.0;
    options.duration_s = 3600.0;
    return testing::GenerateNmeaLog(options).text;
  }();
  return text;
}

void BM_ReadAndBuildTrack(benchmark::State& state) {
  log::SetThreshold(log::Level::kWarn);
  const std::string& text = HourLog();
  for (auto _ : state) {
    const auto log = nmea::parse_nmea_text(text);
    const auto track = gps_track::build_track(log->fixes, SyncOptions{});
    benchmark::DoNotOptimize(track->used_count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadAndBuildTrack)->Unit(benchmark::kMillisecond);

void BM_MotionSignals(benchmark::State& state) {
  log::SetThreshold(log::Level::kWarn);
  const auto log = nmea::parse_nmea_text(HourLog());
  const auto track = gps_track::build_track(log->fixes, SyncOptions{});
  const SyncOptions options;
  const double start = track->times.front();
  const std::size_t count =
      static_cast<std::size_t>(std::floor((track->times.back() - start) / options.grid_step_s)) + 1;
  const std::vector<TimeSpan> exclusions = gps_track::exclusion_windows(*track, options);
  for (auto _ : state) {
    const motion::MotionSignals signals = motion::build_motion_signals(
        track->profile, {start, options.grid_step_s, count}, exclusions);
    benchmark::DoNotOptimize(signals.speed.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_MotionSignals)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::geotagging::timesync
