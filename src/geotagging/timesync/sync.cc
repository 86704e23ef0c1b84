/*
 * Builds a masked camera track from poses and capture times, then estimates its clock offset
 * against a GPS track. The search runs from coarse to fine: each stage turns an offset into a
 * whole-step lag between two grids, has score_lag_window correlate speed and turn rate around it,
 * and hands the winning lag to the next stage. Block estimates then supply scatter and drift, and
 * a list of warnings decides whether the sub-step residual is kept or dropped. The lag arithmetic
 * is signed and relies on both grids sharing one lattice. The functions share no mutable state;
 * worker threads write to separate slots.
 */
#include "src/geotagging/timesync/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <unordered_map>

#include "src/common/log.h"
#include "src/geotagging/timesync/gps_track.h"
#include "src/geotagging/timesync/stats_helpers.h"

namespace corvane::geotagging::timesync::sync {
namespace {

// Scale of the median absolute deviation to a standard deviation, times 8.
constexpr double kMadThresholdFactor = 11.8608;

// A matched pose before sorting. It owns a copy of the name, which is later moved into the track.
struct Entry {
  double time = 0.0;
  motion::Vec3 position{};
  std::string name;
};

// Every pose has σ 1 and the reference σ is 1: all windows are
// min(window_base, max_window) and all weights 1.
motion::MotionProfile UnitProfile(const CameraTrack& track, double window_base,
                                  double max_window) {
  const std::vector<double> ones(track.times.size(), 1.0);
  return motion::build_motion_profile(track.times, track.positions, ones, ones, track.used,
                                      window_base, 1.0, max_window);
}

}  // namespace

std::expected<CameraTrack, TimeSyncError> mask_trajectory_outliers(
    const std::vector<common::ImageExtractedInformation>& images,
    const std::vector<CameraPose>& poses, double window_base, const SyncOptions& options) {
  // The keys are views into the strings of `poses`, so the map must not outlive that vector.
  std::unordered_map<std::string_view, const CameraPose*> by_name;
  for (const CameraPose& pose : poses) by_name[pose.image_name] = &pose;  // the later one wins

  std::vector<Entry> entries;
  for (const common::ImageExtractedInformation& image : images) {
    if (!image.timestamp || by_name.empty()) continue;
    const auto found = by_name.find(image.image_name);
    if (found == by_name.end()) continue;
    const motion::Vec3& p = found->second->position;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    const UtcTimestamp time = UtcTimestamp::FromDateTime(*image.timestamp);
    entries.push_back({time.Seconds(), p, image.image_name});
  }
  // The stable sort keeps images with equal capture times in input order, which the duplicate
  // check below relies on to keep the first one.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.time < b.time; });

  CameraTrack track;
  for (Entry& entry : entries) {
    // Skipping times that do not advance leaves track.times strictly increasing.
    if (!track.times.empty() && !(entry.time > track.times.back())) continue;
    track.times.push_back(entry.time);
    track.positions.push_back(entry.position);
    track.names.push_back(std::move(entry.name));
  }
  const std::size_t n = track.times.size();
  if (n < kMinPoses) {
    return std::unexpected(TimeSyncError{TimeSyncError::TooFewPosedImages{n, kMinPoses}});
  }
  // Must be filled before UnitProfile is called, because these flags are passed on to the profile
  // builder.
  track.used.assign(n, 1);

  const double interval = gps_track::median(stats_helpers::intervals(track.times));
  const double widest = options.profile_max_window_factor * (interval > 0.0 ? interval : 1.0);
  // The larger of the two widths. The explicit NaN test is needed because comparing with a NaN
  // window_base is false and would select the NaN.
  const double max_window = std::isnan(window_base) || widest > window_base ? widest : window_base;

  const motion::MotionProfile first = UnitProfile(track, window_base, max_window);
  // A pose without a sample keeps residual 0. It therefore cannot exceed a positive threshold and
  // stays used, but it still counts in both medians.
  std::vector<double> residuals(n, 0.0);
  for (std::size_t l = 0; l < n; ++l) {
    // Passing the pose's own index leaves it out of the smoothing, so an outlier cannot pull the
    // curve towards itself and hide.
    const std::optional<motion::ProfileSample> sample =
        motion::sample_profile(first, track.times[l], l);
    if (!sample) continue;
    const motion::Vec3& a = track.positions[l];
    const motion::Vec3& b = sample->position;
    residuals[l] = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                             (a[2] - b[2]) * (a[2] - b[2]));
  }
  const double m = gps_track::median(residuals);
  std::vector<double> deviations;
  deviations.reserve(n);
  for (const double r : residuals) deviations.push_back(std::abs(r - m));
  // Medians keep the outliers from raising their own limit. With a median residual of 0.10 and a
  // median deviation of 0.02, the threshold is 0.10 + 11.8608 · 0.02 ≈ 0.337.
  const double threshold = m + kMadThresholdFactor * gps_track::median(deviations);
  // A threshold of 0 means that the typical residual and its spread are both 0. Masking is skipped
  // then, as the slightest non-zero residual would otherwise count as an outlier.
  if (threshold > 0.0) {
    for (std::size_t l = 0; l < n; ++l) {
      if (residuals[l] > threshold) {
        track.used[l] = 0;
        ++track.masked;
      }
    }
  }
  if (track.masked > 0) {
    log::Info(kLogTarget, "timesync/vo: masked {}/{} poses as trajectory outliers", track.masked,
              n);
  }
  // Rebuilt after masking, since the first profile was still shaped by the poses that have just
  // been flagged. The window limits stay the same.
  track.profile = UnitProfile(track, window_base, max_window);
  return track;
}

namespace {

// Nearest integer, halves away from zero, saturating; NaN gives 0.
std::int64_t RoundToI64(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  // The limit lies just below 2^63 ≈ 9.223e18, because casting a double outside the integer's
  // range is undefined behaviour.
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Like RoundToI64, but negative results become 0 instead of wrapping to a huge size.
std::size_t RoundToSize(double x) {
  const std::int64_t r = RoundToI64(x);
  return r < 0 ? 0 : static_cast<std::size_t>(r);
}

// Lags can be negative, so indices are converted before they are added to or subtracted from one;
// unsigned arithmetic would wrap.
std::int64_t Signed(std::size_t n) { return static_cast<std::int64_t>(n); }

// Grid count of a span from `start` to `last` (negative counts become 0).
std::size_t GridCount(double start, double last, double step) {
  // Both end points count: from 0 to 1.05 with step 0.1 this is floor(10.5) + 1 = 11 points, the
  // last at 1.0.
  const double count = std::floor((last - start) / step) + 1.0;
  // The negated comparison also turns a NaN count into 0. The cap in the next line keeps the cast
  // to an integer defined.
  if (!(count > 0.0)) return 0;
  return count >= 1e15 ? static_cast<std::size_t>(1e15) : static_cast<std::size_t>(count);
}

}  // namespace

// Computes a weighted Pearson correlation per lag. The camera's mean and variance do not depend on
// the lag and are computed once, while the GPS sums are rebuilt for each shift.
std::optional<ChannelCorrelation> correlate_channel(const std::vector<double>& x,
                                                    const std::vector<double>& y,
                                                    const std::vector<std::size_t>& indices,
                                                    const std::vector<double>& weights,
                                                    std::int64_t lag_base, std::size_t c) {
  const std::size_t n = indices.size();
  if (n < kMinCorrelationSamples || weights.size() != n) return std::nullopt;
  double total = 0.0;
  for (const double w : weights) total += w;
  // Written as a negation so that a NaN total is refused too; the total is a divisor from here on.
  if (!(total > 0.0)) return std::nullopt;
  double mean_x = 0.0;
  for (std::size_t s = 0; s < n; ++s) mean_x += weights[s] * x[indices[s]];
  mean_x /= total;
  double var_x = 0.0;
  for (std::size_t s = 0; s < n; ++s) {
    const double d = x[indices[s]] - mean_x;
    var_x += weights[s] * d * d;
  }
  var_x /= total;
  if (!(var_x > 0.0)) return std::nullopt;

  ChannelCorrelation out;
  out.rho.assign(2 * c + 1, 0.0);
  double var_y0 = 0.0;
  for (std::size_t k = 0; k <= 2 * c; ++k) {
    const std::int64_t shift = lag_base + Signed(k) - Signed(c);
    double sum_y = 0.0;
    double sum_yy = 0.0;
    double sum_xy = 0.0;
    for (std::size_t s = 0; s < n; ++s) {
      const double w = weights[s];
      // The index is not checked here. The sum is formed in signed arithmetic because the shift
      // may be negative.
      const double yi = y[static_cast<std::size_t>(Signed(indices[s]) + shift)];
      sum_y += w * yi;
      sum_yy += w * yi * yi;
      sum_xy += w * x[indices[s]] * yi;
    }
    const double mean_y = sum_y / total;
    // Rounding can push the difference of two nearly equal numbers slightly below 0, which would
    // make the square root below NaN.
    const double var_y = std::max(sum_yy / total - mean_y * mean_y, 0.0);
    if (k == c) var_y0 = var_y;
    // At a lag where the GPS channel is constant, the correlation is undefined and rho stays 0.
    if (var_y > 0.0) {
      out.rho[k] =
          std::clamp((sum_xy / total - mean_x * mean_y) / std::sqrt(var_x * var_y), -1.0, 1.0);
    }
  }
  // With weights that are inverse noise variances, n / total is the noise level to compare with
  // the variance at the centre lag. For n = 100, total = 400 and a variance of 1, the weight is 1
  // − 0.25 / 1 = 0.75; a variance at or below the noise gives 0.
  out.weight = var_y0 > 0.0
                   ? std::clamp(1.0 - (static_cast<double>(n) / total) / var_y0, 0.0, 1.0)
                   : 0.0;
  return out;
}

// Selects the camera samples that can be compared at every lag of the window, correlates both
// channels over them, blends the two curves by channel weight and describes the highest peak.
// Returns none when the overlap is too short or neither channel carries weight.
std::optional<LagScore> score_lag_window(
    const motion::MotionSignals& camera, const motion::MotionSignals& gps, std::int64_t lag_base,
    std::size_t c, std::optional<std::pair<std::size_t, std::size_t>> restriction,
    double correlation_s, double step) {
  const std::int64_t sc = Signed(c);
  // The bounds keep i + lag_base ± c inside the GPS grid. With lag_base = −500 and c = 100, lo is
  // 600: GPS index 100 is the first with 100 samples before it.
  std::int64_t lo = std::max<std::int64_t>(sc - lag_base, 0);
  std::int64_t hi =
      std::min(camera.grid.count == 0 ? 0 : Signed(camera.grid.count) - 1,
               std::max<std::int64_t>(Signed(gps.grid.count) - lag_base - sc - 1, 0));
  if (restriction) {
    lo = std::max(lo, Signed(restriction->first));
    hi = std::min(hi, Signed(restriction->second));
  }
  if (hi <= lo) return std::nullopt;

  // Prefix count of invalid GPS samples: window [j − c, j + c] is clean when
  // its count is 0.
  const std::int64_t gn = Signed(gps.valid.size());
  std::vector<std::size_t> invalid(gps.valid.size() + 1, 0);
  for (std::size_t j = 0; j < gps.valid.size(); ++j) {
    invalid[j + 1] = invalid[j] + (gps.valid[j] ? 0 : 1);
  }
  const std::int64_t camera_n = Signed(camera.valid.size());
  std::vector<std::size_t> speed_idx, turn_idx;
  std::vector<double> speed_w, turn_w;
  for (std::int64_t i = lo; i <= hi; ++i) {
    const std::int64_t j = i + lag_base;
    if (i >= camera_n || !camera.valid[static_cast<std::size_t>(i)]) continue;
    if (j < sc || j >= gn || j > gn - sc - 1) continue;
    const auto ju = static_cast<std::size_t>(j);
    // The difference of two prefix counts tests all 2c + 1 samples at once. Demanding a full valid
    // window means that every lag is scored on the same camera samples, so the values in rho are
    // comparable.
    if (invalid[ju + c + 1] - invalid[ju - c] != 0) continue;
    const auto iu = static_cast<std::size_t>(i);
    if (gps.speed_weight[ju] > 0.0) {
      speed_idx.push_back(iu);
      speed_w.push_back(gps.speed_weight[ju]);
    }
    // Turning needs weight on both sides, but only the GPS weight enters the correlation.
    if (gps.turn_weight[ju] > 0.0 && camera.turn_weight[iu] > 0.0) {
      turn_idx.push_back(iu);
      turn_w.push_back(gps.turn_weight[ju]);
    }
  }
  LagScore score;
  score.examined = static_cast<std::size_t>(hi - lo + 1);
  // Counts samples of the speed channel only. Turn rate may have fewer than the minimum, in which
  // case it drops out and speed alone is scored.
  score.usable = speed_idx.size();
  if (score.usable < kMinCorrelationSamples) return std::nullopt;

  const auto speed = correlate_channel(camera.speed, gps.speed, speed_idx, speed_w, lag_base, c);
  const auto turn =
      correlate_channel(camera.turn_rate, gps.turn_rate, turn_idx, turn_w, lag_base, c);
  score.speed_weight = speed ? speed->weight : 0.0;
  score.turn_weight = turn ? turn->weight : 0.0;
  const double g = score.speed_weight + score.turn_weight;
  // Stops before the blend below would divide by a total weight near 0.
  if (g <= 1e-9) return std::nullopt;
  const std::size_t len = 2 * c + 1;
  std::vector<double> s(len, 0.0);
  for (std::size_t k = 0; k < len; ++k) {
    const double rs = speed ? speed->rho[k] : 0.0;
    const double rt = turn ? turn->rho[k] : 0.0;
    // For example, a speed correlation of 0.9 with weight 0.6 and a turn correlation of 0.5 with
    // weight 0.2 give (0.54 + 0.10) / 0.8 = 0.8.
    s[k] = (rs * score.speed_weight + rt * score.turn_weight) / g;
  }
  std::size_t h = 0;
  for (std::size_t k = 1; k < len; ++k) {
    // On equal scores the later lag wins.
    if (s[k] >= s[h]) h = k;
  }
  double delta = 0.0;
  // The parabola needs a neighbour on both sides, so a peak on the border keeps its whole-step
  // position and a curvature of 0.
  if (h == 0 || h == 2 * c) {
    score.at_edge = true;
  } else {
    const double d = s[h - 1] - 2.0 * s[h] + s[h + 1];
    // Fits a parabola through the peak and its neighbours. Scores 0.6, 0.8, 0.7 give d = −0.3 and
    // delta = (0.6 − 0.7) / −0.6 ≈ 0.17 of a step towards the higher neighbour. On a flat top d is
    // 0 and no refinement is made.
    if (d < 0.0) {
      delta = std::clamp((s[h - 1] - s[h + 1]) / (2.0 * d), -0.5, 0.5);
      score.curvature = -d / (step * step);
    }
  }
  score.peak_lag = static_cast<double>(h) + delta - static_cast<double>(c);
  score.peak = s[h];

  // Number of grid steps in one second, used to widen the peak's own lobe.
  const std::size_t spread = RoundToSize(1.0 / step);
  // Walks downhill from the peak on both sides until the score rises again. The lobe found this
  // way, plus the extra second, is excluded from the search for a rival, as the peak's own flanks
  // are not competing offsets.
  std::size_t left = h;
  while (left > 0 && s[left - 1] <= s[left]) --left;
  std::size_t right = h;
  while (right < 2 * c && s[right + 1] <= s[right]) ++right;
  const std::size_t lobe_lo = left > spread ? left - spread : 0;
  const std::size_t lobe_hi = std::min(right + spread, 2 * c);
  bool any = false;
  double rival = 0.0;
  double smallest = s[0];
  for (std::size_t k = 0; k < len; ++k) {
    smallest = std::min(smallest, s[k]);
    if (k >= lobe_lo && k <= lobe_hi) continue;
    if (!any || s[k] > rival) rival = s[k];
    any = true;
  }
  // When the lobe covers the whole window there is no rival, so the lowest score, capped at 0,
  // serves as the reference for the margin.
  score.runner_up = any ? rival : std::min(smallest, 0.0);
  score.margin = score.peak - score.runner_up;
  score.n_eff = std::max(static_cast<double>(score.examined) * step / std::max(correlation_s, 1e-6),
                         1.0);
  return score;
}

// Runs in a fixed order: grids and signals, coarse candidates, fine search, block estimates,
// uncertainty and drift, then the tests that decide between a shrunk residual and the coarse
// offset alone. Residuals and block estimates are measured relative to the coarse offset.
std::expected<TimeOffsetEstimate, TimeSyncError> estimate_time_offset(
    const gps_track::GpsTrack& gps_track, const CameraTrack& camera_track, bool log_has_date,
    const SyncOptions& options, unsigned workers) {
  const double big_n = options.coarse_step_s;
  const double step = options.grid_step_s;
  if (!(step > 0.0) || std::abs(big_n / step - std::trunc(big_n / step)) > 1e-9) {
    return std::unexpected(TimeSyncError{TimeSyncError::StepNotMultiple{big_n, step}});
  }

  // Both grids on one lattice: camera index i and GPS index i + L mean
  // GPS time = camera time + (k0 + L)·step.
  const motion::MotionProfile& camera_profile = camera_track.profile;
  const double m0 = camera_profile.times.empty() ? 0.0 : camera_profile.times.front();
  const double gps_first = gps_track.times.empty() ? 0.0 : gps_track.times.front();
  const double gps_last = gps_track.times.empty() ? 0.0 : gps_track.times.back();
  // Rounding up starts the GPS grid at or after the first fix while staying on the camera's
  // lattice. With m0 = 1000, a first fix at 1003.25 and step 0.5, k0 = ceil(6.5) = 7 and the grid
  // starts at 1003.5.
  const std::int64_t k0 = RoundToI64(std::ceil((gps_first - m0) / step));
  const double camera_last = camera_profile.times.empty() ? 0.0 : camera_profile.times.back();
  const motion::TimeGrid camera_grid{m0, step, GridCount(m0, camera_last, step)};
  const double gps_start = m0 + static_cast<double>(k0) * step;
  const motion::TimeGrid gps_grid{gps_start, step, GridCount(gps_start, gps_last, step)};
  if (camera_grid.count < kMinCorrelationSamples || gps_grid.count < kMinCorrelationSamples) {
    return std::unexpected(TimeSyncError{TimeSyncError::SpanTooShort{}});
  }
  const motion::MotionSignals camera = motion::build_motion_signals(camera_profile, camera_grid, {});
  const motion::MotionSignals gps = motion::build_motion_signals(
      gps_track.profile, gps_grid, gps_track::exclusion_windows(gps_track, options));

  const motion::MotionProfile& gps_profile = gps_track.profile;
  const double first_window =
      gps_profile.times.empty()
          ? gps_profile.max_window
          : gps_profile.windows_h[motion::nearest_sample(gps_profile, gps_first)];
  const double correlation_s = std::max(gps_track.median_interval_s, first_window);

  double low_h = options.coarse_min_offset_h;
  double high_h = options.coarse_max_offset_h;
  if (!log_has_date) {
    low_h = -options.undated_half_range_h;
    high_h = options.undated_half_range_h;
    log::Warn(kLogTarget,
              "timesync: NMEA log carried no date; widening the coarse search past a full day to "
              "absorb a day-boundary anchoring error");
  }
  // Rounding inwards keeps the candidates within the configured range: with a 900 s coarse step,
  // −12 h to 14 h gives z from −48 to 56.
  const std::int64_t z_min = RoundToI64(std::ceil(low_h * 3600.0 / big_n));
  const std::int64_t z_max = RoundToI64(std::floor(high_h * 3600.0 / big_n));
  const std::int64_t per_coarse = RoundToI64(big_n / step);

  // Coarse stage: candidates scored on workers, collected in Z order.
  std::vector<CoarseCandidate> candidates;
  double window = options.residual_half_window_s;
  bool narrowed = false;
  // A wide window demands a long unbroken run of valid GPS samples around each index. If no
  // candidate can be scored, the window shrinks to a third and then a ninth, for example 30 s, 10
  // s and 3.3 s.
  for (int pass = 0; pass < 3 && candidates.empty(); ++pass) {
    window = options.residual_half_window_s / std::pow(3.0, pass);
    narrowed = pass > 0;
    const std::size_t c = std::max<std::size_t>(RoundToSize(window / step), 2);
    const std::size_t count = z_max >= z_min ? static_cast<std::size_t>(z_max - z_min + 1) : 0;
    std::vector<std::optional<LagScore>> scores(count);
    auto score_z = [&](std::size_t index) {
      const std::int64_t z = z_min + Signed(index);
      // The offset z · big_n equals z · per_coarse steps; subtracting k0 converts it to a lag
      // between grid indices, as the GPS grid already starts k0 steps after the camera's.
      scores[index] =
          score_lag_window(camera, gps, z * per_coarse - k0, c, std::nullopt, correlation_s, step);
    };
    unsigned threads = workers == 0 ? std::max(std::thread::hardware_concurrency(), 1u) : workers;
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(count, 1)));
    if (threads <= 1) {
      for (std::size_t index = 0; index < count; ++index) score_z(index);
    } else {
      std::vector<std::thread> pool;
      pool.reserve(threads);
      for (unsigned t = 0; t < threads; ++t) {
        // Each thread takes every threads-th index from its own start and writes only those slots
        // of `scores`, so no lock is needed. `t` is captured by value because the loop goes on
        // changing it.
        pool.emplace_back([&, t] {
          for (std::size_t index = t; index < count; index += threads) score_z(index);
        });
      }
      for (std::thread& thread : pool) thread.join();
    }
    // Reading the slots in index order makes the candidate list, and thus the order of ties in the
    // stable sort, independent of the number of threads.
    for (std::size_t index = 0; index < count; ++index) {
      if (!scores[index]) continue;
      const std::int64_t z = z_min + Signed(index);
      candidates.push_back(
          {static_cast<double>(z) * big_n, z * per_coarse - k0, std::move(*scores[index])});
    }
  }
  if (candidates.empty()) return std::unexpected(TimeSyncError{TimeSyncError::NoUsableOffset{}});
  std::string narrowed_note;
  if (narrowed) {
    narrowed_note = fmt::format(
        "residual search narrowed to +/-{:.1f}s: at the full +/-{:.0f}s the snap and gap masking "
        "left too little of the overlap intact",
        window, options.residual_half_window_s);
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CoarseCandidate& a, const CoarseCandidate& b) {
                     return a.score.peak > b.score.peak;
                   });
  for (std::size_t k = 0; k < std::min<std::size_t>(candidates.size(), 5); ++k) {
    const CoarseCandidate& cand = candidates[k];
    log::Info(kLogTarget, "timesync: coarse {:+.2f}h -> peak {:.3f} (margin {:.3f}, {}/{} valid)",
              cand.offset_s / 3600.0, cand.score.peak, cand.score.margin, cand.score.usable,
              cand.score.examined);
  }

  TimeOffsetEstimate est;
  const CoarseCandidate& best = candidates.front();
  // The best two coarse offsets are compared before any refinement. If their peaks are closer than
  // the required margin, the call fails instead of guessing between them.
  if (candidates.size() >= 2) {
    est.has_runner_up = true;
    est.coarse_margin = best.score.peak - candidates[1].score.peak;
    if (options.min_coarse_margin > est.coarse_margin) {
      return std::unexpected(TimeSyncError{TimeSyncError::AmbiguousOffset{
          best.offset_s / 3600.0, candidates[1].offset_s / 3600.0, best.score.peak,
          candidates[1].score.peak, est.coarse_margin, options.min_coarse_margin}});
    }
  }
  const double coarse = best.offset_s;

  // Fine search around the best candidate.
  const std::int64_t fine_base = best.lag_base + RoundToI64(best.score.peak_lag);
  const std::size_t fine_c = std::max<std::size_t>(RoundToSize(options.fine_half_range_s / step), 2);
  LagScore fine;
  if (auto scored =
          score_lag_window(camera, gps, fine_base, fine_c, std::nullopt, correlation_s, step)) {
    fine = *scored;
  } else {
    fine = best.score;
    // Fallback when the fine window cannot be scored: the coarse score is reused with its lag
    // re-expressed from fine_base, so 12.3 becomes 0.3 and the sums below remain correct.
    fine.peak_lag = best.score.peak_lag - static_cast<double>(RoundToI64(best.score.peak_lag));
  }
  const std::int64_t total_lag = fine_base + RoundToI64(fine.peak_lag);

  // Independent estimates on blocks of the overlap.
  const std::size_t d = std::max<std::size_t>(RoundToSize(options.block_half_range_s / step), 2);
  // The same bounds as in score_lag_window, applied to the final lag and the block half-range, so
  // that the blocks divide only the part that can be scored.
  const std::int64_t first = std::max<std::int64_t>(Signed(d) - total_lag, 0);
  const std::int64_t last =
      std::min(Signed(camera_grid.count) - 1,
               std::max<std::int64_t>(Signed(gps_grid.count) - total_lag - Signed(d) - 1, 0));
  std::vector<double> centres;
  if (last > first && options.block_count >= 2) {
    const std::int64_t len = (last - first + 1) / static_cast<std::int64_t>(options.block_count);
    // Blocks of about 4 s or less are not tried; the list of estimates then stays empty.
    if (len > static_cast<std::int64_t>(std::trunc(4.0 / step))) {
      for (unsigned m = 0; m < options.block_count; ++m) {
        const std::int64_t lo = first + static_cast<std::int64_t>(m) * len;
        // The last block also takes the remainder of the integer division.
        const std::int64_t hi = m + 1 == options.block_count ? last : lo + len - 1;
        const auto block = score_lag_window(
            camera, gps, total_lag, d,
            std::pair{static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)}, correlation_s,
            step);
        if (!block) continue;
        est.block_estimates_s.push_back(
            (block->peak_lag + static_cast<double>(total_lag + k0)) * step - coarse);
        // Stored only for blocks that were scored, so centres[k] belongs to block_estimates_s[k].
        // The centres are on the camera clock.
        centres.push_back(static_cast<double>((lo + hi) / 2) * step + m0);
      }
    }
  }
  const std::size_t blocks = est.block_estimates_s.size();
  if (blocks >= 3) {
    const double mid = gps_track::median(est.block_estimates_s);
    std::vector<double> deviations;
    for (const double e : est.block_estimates_s) deviations.push_back(std::abs(e - mid));
    // The factor scales a median absolute deviation to a standard deviation for normally
    // distributed errors.
    est.block_scatter_s = 1.4826 * gps_track::median(deviations);
  }

  // fine_base + k0 is the offset in steps from camera to GPS time; removing the coarse part leaves
  // the residual. A lag 12 steps past the coarse base with peak_lag 0.3 and step 0.1 gives 1.23 s.
  const double raw = (fine.peak_lag + static_cast<double>(fine_base + k0)) * step - coarse;
  // A sharper, higher peak over more independent samples gives a smaller sigma: peak 0.9,
  // curvature 0.5 and n_eff 40 yield sqrt(0.2 / 20) = 0.1 s. The floor of 0.001 keeps a perfect
  // correlation from claiming zero error.
  const double sigma_peak = fine.curvature > 0.0 && fine.n_eff > 1.0
                                ? std::sqrt(2.0 * std::max(1.0 - fine.peak, 0.001) /
                                            (fine.curvature * fine.n_eff))
                                : std::numeric_limits<double>::infinity();
  const double sigma_blocks =
      blocks >= 3 ? est.block_scatter_s / std::sqrt(static_cast<double>(blocks)) : 0.0;
  double inner = std::max(sigma_peak, sigma_blocks);
  if (std::isnan(inner)) inner = sigma_peak;
  // No precision finer than half a grid step is claimed. The upper limit replaces infinity, which
  // would turn the sigma formula below into inf / inf.
  const double sigma = std::min(std::max(inner, step / 2.0), 1e6);

  // Fits a line through the block estimates over time; its slope is the relative clock drift, so
  // 2e-5 s per second is 20 ppm.
  if (blocks >= 4) {
    double mean_t = 0.0;
    double mean_e = 0.0;
    for (std::size_t k = 0; k < blocks; ++k) {
      mean_t += centres[k];
      mean_e += est.block_estimates_s[k];
    }
    mean_t /= static_cast<double>(blocks);
    mean_e /= static_cast<double>(blocks);
    double stt = 0.0;
    double ste = 0.0;
    for (std::size_t k = 0; k < blocks; ++k) {
      stt += (centres[k] - mean_t) * (centres[k] - mean_t);
      ste += (centres[k] - mean_t) * (est.block_estimates_s[k] - mean_e);
    }
    if (stt > 0.0) {
      const double b = ste / stt;
      const double a = mean_e - b * mean_t;
      double ssr = 0.0;
      for (std::size_t k = 0; k < blocks; ++k) {
        const double r = est.block_estimates_s[k] - (a + b * centres[k]);
        ssr += r * r;
      }
      // Standard error of the slope with blocks − 2 degrees of freedom.
      const double se = std::sqrt(ssr / (stt * static_cast<double>(blocks - 2)));
      est.drift_ppm = b * 1e6;
      // Drift counts as detected when it exceeds twice its standard error yet stays below the
      // plausible maximum.
      est.drift_detected =
          2.0 * se * 1e6 < std::abs(est.drift_ppm) && std::abs(est.drift_ppm) < options.max_drift_ppm;
    }
  }

  // A single entry in this list is enough to reject the residual below.
  std::vector<std::string> warnings;
  const double valid_fraction =
      fine.examined == 0 ? 0.0
                         : static_cast<double>(fine.usable) / static_cast<double>(fine.examined);
  if (valid_fraction < options.min_valid_fraction) {
    warnings.push_back(fmt::format("only {:.0f}% of the overlap survived snap/gap masking (need {:.0f}%)",
                                   valid_fraction * 100.0, options.min_valid_fraction * 100.0));
  }
  if (fine.peak < options.min_peak) {
    warnings.push_back(fmt::format(
        "correlation peak {:.3f} is below the {:.2f} floor \u2014 the trajectory carries too little "
        "timing signal (a constant-speed straight run is unobservable by construction)",
        fine.peak, options.min_peak));
  }
  if (fine.margin < options.min_fine_margin) {
    warnings.push_back(fmt::format(
        "peak beats its best distinct rival by only {:.3f} (need {:.2f}) \u2014 the offset is "
        "ambiguous",
        fine.margin, options.min_fine_margin));
  }
  if (fine.speed_weight + fine.turn_weight <= 1e-6) {
    warnings.emplace_back("neither the speed nor the turn-rate channel carries signal above its noise floor");
  }
  if (!(std::isfinite(fine.curvature) && fine.curvature > 0.0)) {
    warnings.emplace_back(
        "the score surface has no well-defined maximum in time \u2014 the trajectory is flat in "
        "the dimension being estimated (hover, or constant speed along a straight line)");
  }
  if (blocks >= 3 && std::isfinite(est.block_scatter_s) &&
      est.block_scatter_s > options.max_block_scatter_s) {
    warnings.push_back(fmt::format(
        "per-block estimates disagree by {:.2f}s (limit {:.2f}s) \u2014 part of the GPS or VO "
        "track is inconsistent with the rest",
        est.block_scatter_s, options.max_block_scatter_s));
  }
  // Compares with the window of the last coarse pass, which may be narrower than the configured
  // one.
  if (std::abs(raw) > 0.98 * window) {
    warnings.push_back(fmt::format(
        "residual estimate {:.2f}s is pinned to the edge of the +/-{:.1f}s search window, so the "
        "true offset is probably outside it",
        raw, window));
  }
  if (fine.at_edge) warnings.emplace_back("fine peak sits at the search-window edge");

  est.coarse_offset_s = coarse;
  est.raw_residual_s = raw;
  if (!warnings.empty()) {
    est.notes = std::move(warnings);
    est.notes.push_back(fmt::format(
        "residual offset pinned to 0.000s, so only the coarse {:+.2f}h offset is applied: an "
        "unsupported sub-minute shift could only make the interpolation worse",
        coarse / 3600.0));
    if (narrowed) est.notes.push_back(narrowed_note);
    est.residual_s = 0.0;
    est.shift_s = coarse;
    // The residual is not measured here, so the prior's width is reported as the uncertainty
    // instead of the computed sigma.
    est.sigma_t_s = options.residual_prior_sigma_s;
    est.quality = OffsetQuality::kRejected;
  } else {
    const double prior = options.residual_prior_sigma_s;
    // Weighs the measurement against a prior centred on 0. With a prior of 0.5 s and sigma 0.1 s,
    // k = 0.25 / 0.26 ≈ 0.96, so a raw 1.20 s becomes about 1.15 s with an uncertainty of about
    // 0.098 s.
    const double k = prior * prior / (sigma * sigma + prior * prior);
    est.residual_s = raw * k;
    est.sigma_t_s = std::sqrt(sigma * sigma * prior * prior / (sigma * sigma + prior * prior));
    est.shift_s = coarse + est.residual_s;
    if (narrowed) est.notes.push_back(narrowed_note);
    if (k < 0.95) {
      est.notes.push_back(fmt::format(
          "shrinkage pulled the residual from {:.3f}s to {:.3f}s (measurement sigma {:.3f}s "
          "against a {:.1f}s prior)",
          raw, est.residual_s, sigma, prior));
    }
    // k > 0.9 amounts to a sigma below a third of the prior.
    est.quality = k > 0.9 && fine.peak > 0.5 && fine.margin >= 2.0 * options.min_fine_margin
                      ? OffsetQuality::kConfident
                      : OffsetQuality::kMarginal;
  }

  // The camera time at which the rate correction is zero. The middle of the blocks keeps that
  // correction small on both sides.
  est.rate_reference_s = centres.empty() ? 0.0 : gps_track::median(centres);
  if (est.drift_detected) {
    if (options.estimate_rate && est.quality != OffsetQuality::kRejected) {
      est.rate = est.drift_ppm * 1e-6;
      est.rate_applied = true;
    } else {
      est.notes.push_back(fmt::format(
          "frame-clock drift of {:.0f} ppm detected but not applied (estimate_rate is off); "
          "expect up to {:.2f}s of residual skew across a 10-minute sequence",
          est.drift_ppm, std::abs(est.drift_ppm) * 1e-6 * 600.0));
    }
  }
  est.peak = fine.peak;
  est.runner_up = fine.runner_up;
  est.margin = fine.margin;
  est.speed_weight = fine.speed_weight;
  est.turn_weight = fine.turn_weight;
  est.n_eff = fine.n_eff;
  est.valid_fraction = valid_fraction;
  return est;
}

}  // namespace corvane::geotagging::timesync::sync
