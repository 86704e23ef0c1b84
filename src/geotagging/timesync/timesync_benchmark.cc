// The time synchronisation's heavy steps on a one-hour 10 Hz log (RMC, GGA,
// GST and VTG every epoch): reading it, building its track, and the wide
// profile's motion signals on the 0.05 s grid. Run by hand.
#include <cmath>

#include <benchmark/benchmark.h>

#include "src/common/log.h"
#include "src/geotagging/timesync/gps_track.h"
#include "src/geotagging/timesync/nmea.h"
#include "src/geotagging/timesync/sync.h"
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

namespace corvane::geotagging::timesync {
namespace {

// The offset search over `minutes` of 10 Hz log and a camera posed every
// second along the same drive, its clock 2 h − 0.35 s ahead; the argument
// pair is (minutes, workers), workers 0 meaning one per hardware thread.
void BM_EstimateTimeOffset(benchmark::State& state) {
  log::SetThreshold(log::Level::kWarn);
  const double duration = 60.0 * static_cast<double>(state.range(0));
  testing::GeneratorOptions generator;
  generator.rate_hz = 10.0;
  generator.duration_s = duration;
  const auto log = nmea::parse_nmea_text(testing::GenerateNmeaLog(generator).text);
  const SyncOptions options;
  const auto track = gps_track::build_track(log->fixes, options);
  const testing::Trajectory drive = testing::WindingTrajectory();
  std::vector<common::ImageExtractedInformation> images;
  std::vector<sync::CameraPose> poses;
  constexpr std::int64_t kStart = 1'718'186'400;
  for (int i = 0; 5.0 + i < duration - 5.0; ++i) {
    common::ImageExtractedInformation image;
    image.image_name = std::to_string(i);
    image.timestamp = common::DateTime{kStart + 5 + i + 7199, 650'000'000};
    images.push_back(image);
    const motion::Vec3 p = drive(5.0 + i).position;
    poses.push_back({image.image_name, {1, 0, 0, 0}, {0.1 * p[0], 0.1 * p[1], 0.1 * p[2]}});
  }
  const auto camera = sync::mask_trajectory_outliers(
      images, poses, options.profile_window_factor * track->median_interval_s, options);
  const auto workers = static_cast<unsigned>(state.range(1));
  for (auto _ : state) {
    const auto estimate = sync::estimate_time_offset(*track, *camera, true, options, workers);
    benchmark::DoNotOptimize(estimate->shift_s);
  }
}
BENCHMARK(BM_EstimateTimeOffset)
    ->ArgsProduct({{10, 30, 60}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace corvane::geotagging::timesync
