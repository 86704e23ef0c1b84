// The camera's own trajectory for the time synchronisation: the poses of
// the chunk's sparse reconstruction paired by image name with the images'
// capture times (camera clock), in time order, with outlying poses masked
// by a leave-one-out test against a smoothed trajectory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/geotagging/timesync/gps_track.h"
#include "src/geotagging/timesync/motion.h"
#include "src/geotagging/timesync/types.h"

namespace corvane::geotagging::timesync::sync {

inline constexpr std::string_view kLogTarget = "corvane_lib::geotagging::timesync::sync";

// Fewest timed poses a camera track is built from.
inline constexpr std::size_t kMinPoses = 8;

// One camera pose of the reconstruction.
struct CameraPose {
  std::string image_name;
  std::array<double, 4> rotation{1.0, 0.0, 0.0, 0.0};  // quaternion w, x, y, z
  motion::Vec3 position{};                               // the reconstruction's frame
};

// One entry per kept pose, in ascending time.
struct CameraTrack {
  std::vector<double> times;  // capture times, s since 1970 of the naive date-time
  std::vector<motion::Vec3> positions;
  std::vector<std::string> names;
  std::vector<std::uint8_t> used;  // 0 for masked poses
  motion::MotionProfile profile;   // over the used poses
  std::uint64_t masked = 0;
};

// The camera track of `images` (one camera's) and the reconstruction's
// `poses`. Images without a capture time, without a pose of their name or
// with a non-finite position are skipped; of equal capture times the first
// image stays. Fails with TooFewPosedImages when fewer than 8 remain.
// `window_base` is the kernel half-width in seconds.
std::expected<CameraTrack, TimeSyncError> mask_trajectory_outliers(
    const std::vector<common::ImageExtractedInformation>& images,
    const std::vector<CameraPose>& poses, double window_base, const SyncOptions& options);

// ---- Time-offset search ----
//
// The offset is GPS time minus camera time: a camera time t corresponds to
// GPS time t + shift_s + (t − rate_reference_s) · rate. It is found by
// correlating the speed and turn-rate signals of the camera track with
// those of the GPS track on a common grid, first over whole quarter hours
// (the granularity of time zones), then within ±30 s of each, refined by a
// ±1 s search and checked by independent estimates on blocks of the
// overlap. A sub-minute residual that fails any test is pinned to 0.

// The correlation of one channel for lags −c..c (index l + c), and the
// share of the GPS channel's variance above its noise.
struct ChannelCorrelation {
  std::vector<double> rho;
  double weight = 0.0;
};

// The score of one window of lags around a lag base.
struct LagScore {
  double peak_lag = 0.0;  // grid steps from the lag base, refined
  double peak = 0.0;
  double runner_up = 0.0;
  double margin = 0.0;
  double curvature = 0.0;  // per s², 0 at an edge or when not concave
  std::size_t usable = 0;
  std::size_t examined = 0;
  double n_eff = 1.0;
  double speed_weight = 0.0;
  double turn_weight = 0.0;
  bool at_edge = false;
};

struct CoarseCandidate {
  double offset_s = 0.0;
  std::int64_t lag_base = 0;
  LagScore score;
};

struct TimeOffsetEstimate {
  bool drift_detected = false;
  double drift_ppm = 0.0;
  bool has_runner_up = false;
  double coarse_margin = 0.0;
  std::vector<std::string> notes;
  std::vector<double> block_estimates_s;
  double coarse_offset_s = 0.0;
  double raw_residual_s = 0.0;
  double residual_s = 0.0;
  double shift_s = 0.0;
  double sigma_t_s = 0.0;
  double rate = 0.0;
  double rate_reference_s = 0.0;
  bool rate_applied = false;
  double peak = 0.0;
  double runner_up = 0.0;
  double margin = 0.0;
  double speed_weight = 0.0;
  double turn_weight = 0.0;
  double valid_fraction = 0.0;
  double n_eff = 1.0;
  double block_scatter_s = 0.0;
  OffsetQuality quality = OffsetQuality::kRejected;
};

// Fewest samples a correlation and a grid need.
inline constexpr std::size_t kMinCorrelationSamples = 16;

// Correlates camera channel `x` at `indices` (weights `weights`) with GPS
// channel `y` at index + lag_base + l for l = −c..c. None with fewer than 16
// samples, no positive total weight or a constant camera channel. The
// caller keeps every index + lag_base ± c inside `y`.
std::optional<ChannelCorrelation> correlate_channel(const std::vector<double>& x,
                                                    const std::vector<double>& y,
                                                    const std::vector<std::size_t>& indices,
                                                    const std::vector<double>& weights,
                                                    std::int64_t lag_base, std::size_t c);

// Scores camera grid index i against GPS grid index i + lag_base + l for
// l = −c..c, optionally only over camera indices [lo, hi]. `correlation_s`
// is the correlation length behind the effective sample count.
std::optional<LagScore> score_lag_window(
    const motion::MotionSignals& camera, const motion::MotionSignals& gps, std::int64_t lag_base,
    std::size_t c, std::optional<std::pair<std::size_t, std::size_t>> restriction,
    double correlation_s, double step);

// The clock offset of a camera track against a GPS track. `workers` threads
// score the coarse candidates (0: one per hardware thread); the result does
// not depend on it. Fails with StepNotMultiple, SpanTooShort, NoUsableOffset
// or AmbiguousOffset.
std::expected<TimeOffsetEstimate, TimeSyncError> estimate_time_offset(
    const gps_track::GpsTrack& gps_track, const CameraTrack& camera_track, bool log_has_date,
    const SyncOptions& options, unsigned workers = 0);

}  // namespace corvane::geotagging::timesync::sync
