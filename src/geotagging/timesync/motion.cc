/*
 * Turns scattered positions into a smooth motion: position and velocity at a time come from a
 * weighted quadratic fitted to the samples around it. build_motion_profile prepares a weight and a
 * window width per sample, kernel_neighbourhood gathers the samples near a time,
 * fit_local_quadratic fits one coordinate and sample_profile combines three such fits.
 * build_motion_signals runs this over a regular grid and derives speed and turn rate with their
 * weights. Sample times must be ascending, as the lookups are binary searches.
 */
#include "src/geotagging/timesync/motion.h"

#include <algorithm>
#include <cmath>

#include "src/geotagging/timesync/gps_track.h"

namespace corvane::geotagging::timesync::motion {
namespace {

constexpr int kMaxAttempts = 5;

// Widens the window with the square root of the noise, between 1 and 8 times the base. A sigma of
// 0.32 against a reference of 0.02 is a ratio of 16, so a base of 1 s becomes 4 s. A NaN maximum
// means no upper limit.
double KernelWindow(double sigma, double reference_sigma, double base_window,
                    double max_window) {
  const double factor =
      std::clamp(std::sqrt(std::max(sigma, 1e-9) / std::max(reference_sigma, 1e-9)), 1.0, 8.0);
  const double window = factor * base_window;
  return std::isnan(max_window) ? window : std::min(window, max_window);
}

// Inverse variance. The floor keeps a sigma of zero from giving an infinite weight; the largest
// possible weight is 1e12.
double Weight(double sigma) { return 1.0 / std::max(sigma * sigma, 1e-12); }

// Number of times strictly below `t`, and at or below `t`.
std::size_t CountBelow(const std::vector<double>& times, double t) {
  return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), t) -
                                  times.begin());
}
std::size_t CountAtOrBelow(const std::vector<double>& times, double t) {
  return static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t) -
                                  times.begin());
}

// The fits of the kept samples' coordinate `axis` against u = (time − t) / b.
std::optional<LocalFit> FitCoordinate(const MotionProfile& profile,
                                      const KernelNeighbourhood& neighbourhood, double t,
                                      std::size_t coordinate) {
  std::vector<double> u;
  std::vector<double> y;
  u.reserve(neighbourhood.indices.size());
  y.reserve(neighbourhood.indices.size());
  for (const std::size_t i : neighbourhood.indices) {
    // Dividing by the half-width keeps u within −1 to 1, so its powers up to the fourth stay well
    // scaled. The fitted slope is then per half-width, not per second.
    u.push_back((profile.times[i] - t) / neighbourhood.half_width);
    y.push_back(profile.positions[i][coordinate]);
  }
  return fit_local_quadratic(u, y, neighbourhood.weights);
}

}  // namespace

// The lists run in parallel and must be equally long, as they are indexed without a check. The
// vertical sigmas are not kept; they live on in weights_v and windows_v.
MotionProfile build_motion_profile(std::vector<double> times, std::vector<Vec3> positions,
                                   std::vector<double> sigmas_h, std::vector<double> sigmas_v,
                                   std::vector<std::uint8_t> used, double base_window,
                                   double reference_sigma, double max_window) {
  MotionProfile profile;
  const std::size_t n = times.size();
  profile.weights_h.reserve(n);
  profile.weights_v.reserve(n);
  profile.windows_h.reserve(n);
  profile.windows_v.reserve(n);
  // Samples out of use get a window as well, because nearest_sample can pick them. The loop has to
  // run before the moves below, which empty the sigma lists.
  for (std::size_t i = 0; i < n; ++i) {
    profile.windows_h.push_back(KernelWindow(sigmas_h[i], reference_sigma, base_window, max_window));
    profile.windows_v.push_back(KernelWindow(sigmas_v[i], reference_sigma, base_window, max_window));
    profile.weights_h.push_back(Weight(sigmas_h[i]));
    profile.weights_v.push_back(Weight(sigmas_v[i]));
  }
  profile.times = std::move(times);
  profile.positions = std::move(positions);
  profile.sigmas_h = std::move(sigmas_h);
  profile.used = std::move(used);
  profile.max_window = max_window;
  return profile;
}

// Looks at all samples, in use or not. A tie goes to the earlier one: with times 0, 1, 2 and t =
// 1.5, p is 2 and the result is 1. Beyond the last time the last index comes back, and an empty
// profile gives 0, which is not a valid index there.
std::size_t nearest_sample(const MotionProfile& profile, double t) {
  const std::size_t n = profile.times.size();
  const std::size_t p = CountBelow(profile.times, t);
  if (p == 0 || n == 0) return 0;
  const std::size_t later = std::min(p, n - 1);
  return std::abs(t - profile.times[p - 1]) <= std::abs(t - profile.times[later]) ? p - 1
                                                                                  : later;
}

// Collects the samples in use around t, doubling the half-width up to the maximum until at least
// four are found. Starting from 1 s without a maximum, it tries 1, 2, 4, 8 and 16 s and then gives
// up. The result carries the width finally used, which callers need to scale slopes.
std::optional<KernelNeighbourhood> kernel_neighbourhood(const MotionProfile& profile, double t,
                                                        double half_width,
                                                        std::size_t leave_out, Axis axis) {
  const std::vector<double>& sample_weights =
      axis == Axis::kHorizontal ? profile.weights_h : profile.weights_v;
  const double max_window = profile.max_window;
  double b = half_width;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    KernelNeighbourhood kept;
    kept.half_width = b;
    const std::size_t lo = CountBelow(profile.times, t - b);
    const std::size_t hi = CountAtOrBelow(profile.times, t + b);
    for (std::size_t i = lo; i < hi; ++i) {
      if (i == leave_out || profile.used[i] == 0) continue;
      const double u = (profile.times[i] - t) / b;
      // Tricube kernel, cubed below: halfway out the factor is 0.875³ ≈ 0.67. It reaches zero at
      // the edge, so a sample exactly at t ± b is dropped although the search includes it.
      const double k = 1.0 - std::abs(u * u * u);
      if (!(k > 0.0)) continue;
      kept.indices.push_back(i);
      kept.weights.push_back(k * k * k * sample_weights[i]);
    }
    if (kept.indices.size() > 3) return kept;
    // At the maximum width more samples cannot be had, so two or three are accepted; the fit then
    // falls back to a simpler curve where it must.
    if (b >= max_window) {
      if (kept.indices.size() >= 2) return kept;
      return std::nullopt;
    }
    b = std::isnan(max_window) ? 2.0 * b : std::min(2.0 * b, max_window);
  }
  return std::nullopt;
}

// Solves the weighted normal equations for the value c0 and slope c1 at u = 0; the curvature takes
// part but is not returned. If the samples cannot carry a quadratic it fits a straight line, and
// failing that a weighted mean with slope 0.
std::optional<LocalFit> fit_local_quadratic(const std::vector<double>& u,
                                            const std::vector<double>& y,
                                            const std::vector<double>& w) {
  double s[5] = {0, 0, 0, 0, 0};
  double r[3] = {0, 0, 0};
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (!std::isfinite(y[i]) || !std::isfinite(w[i]) || !(w[i] > 0.0)) continue;
    // Runs through w, w·u, w·u² and so on, so a single pass gathers the sums for both sides of the
    // equations.
    double power = w[i];
    for (int k = 0; k < 5; ++k) {
      s[k] += power;
      if (k < 3) r[k] += power * y[i];
      power *= u[i];
    }
  }
  const auto [s0, s1, s2, s3, s4] = s;
  const auto [t0, t1, t2] = r;
  if (!(s0 > 0.0)) return std::nullopt;

  // Comparing the determinant with the product of the diagonal makes the test independent of the
  // size of the weights. Samples at only two distinct times have a determinant of zero up to
  // rounding and go on to the line fit.
  const double scale = s4 * s2 * s0;
  if (scale > 0.0) {
    const double det = s0 * (s2 * s4 - s3 * s3) - s1 * (s1 * s4 - s3 * s2) +
                       s2 * (s1 * s3 - s2 * s2);
    if (std::abs(det) > 1e-10 * scale) {
      // Cramer's rule: the right-hand side in place of column 0, then 1.
      const double det0 = t0 * (s2 * s4 - s3 * s3) - s1 * (t1 * s4 - s3 * t2) +
                          s2 * (t1 * s3 - s2 * t2);
      const double det1 = s0 * (t1 * s4 - t2 * s3) - t0 * (s1 * s4 - s3 * s2) +
                          s2 * (s1 * t2 - t1 * s2);
      const double c0 = det0 / det;
      const double c1 = det1 / det;
      if (std::isfinite(c0) && std::isfinite(c1)) return LocalFit{c0, c1};
    }
  }
  // For u = −0.5 and 0.5 with y = 1 and 3 and unit weights, the quadratic's determinant is 0 and d
  // is 2 × 0.5 − 0 = 1, which gives c1 = 2 and c0 = 2.
  const double d = s0 * s2 - s1 * s1;
  if (std::abs(d) > 1e-10 * std::max(std::abs(s0 * s2), 1e-30)) {
    const double c1 = (s0 * t1 - s1 * t0) / d;
    const double c0 = (s2 * t0 - s1 * t1) / d;
    if (std::isfinite(c0) && std::isfinite(c1)) return LocalFit{c0, c1};
  }
  const double c0 = t0 / s0;
  if (std::isfinite(c0)) return LocalFit{c0, 0.0};
  return std::nullopt;
}

// East and north share one neighbourhood, while up has its own because its noise, and so its
// window, differs. If any of the three fits fails there is no sample at all, so callers never see
// a partial one.
std::optional<ProfileSample> sample_profile(const MotionProfile& profile, double t,
                                            std::size_t leave_out) {
  if (profile.times.empty()) return std::nullopt;
  const std::size_t k = nearest_sample(profile, t);
  const std::optional<KernelNeighbourhood> horizontal =
      kernel_neighbourhood(profile, t, profile.windows_h[k], leave_out, Axis::kHorizontal);
  if (!horizontal) return std::nullopt;
  const std::optional<LocalFit> x = FitCoordinate(profile, *horizontal, t, 0);
  if (!x) return std::nullopt;
  const std::optional<LocalFit> y = FitCoordinate(profile, *horizontal, t, 1);
  if (!y) return std::nullopt;
  const std::optional<KernelNeighbourhood> vertical =
      kernel_neighbourhood(profile, t, profile.windows_v[k], leave_out, Axis::kVertical);
  if (!vertical) return std::nullopt;
  const std::optional<LocalFit> z = FitCoordinate(profile, *vertical, t, 2);
  if (!z) return std::nullopt;
  ProfileSample sample;
  sample.position = {x->c0, y->c0, z->c0};
  // Converts slopes per half-width to metres per second: c1 = 2 over 4 s is 0.5 m/s. The divisor
  // must be the width the neighbourhood ended with, which can exceed windows_h[k].
  sample.velocity = {x->c1 / horizontal->half_width, y->c1 / horizontal->half_width,
                     z->c1 / vertical->half_width};
  return sample;
}

MotionSignals build_motion_signals(const MotionProfile& profile, const TimeGrid& grid,
                                   const std::vector<TimeSpan>& exclusions) {
  // Grid points that get no sample keep these zeros, and their zero weight marks them as carrying
  // no information.
  MotionSignals signals;
  signals.grid = grid;
  signals.speed.assign(grid.count, 0.0);
  signals.turn_rate.assign(grid.count, 0.0);
  signals.speed_weight.assign(grid.count, 0.0);
  signals.turn_weight.assign(grid.count, 0.0);
  signals.valid.assign(grid.count, 0);
  std::vector<Vec3> velocities(grid.count);

  const double first = profile.times.empty() ? 0.0 : profile.times.front();
  const double last = profile.times.empty() ? 0.0 : profile.times.back();
  const auto time_at = [&](std::size_t j) { return grid.start + static_cast<double>(j) * grid.step; };
  for (std::size_t j = 0; j < grid.count; ++j) {
    const double t = time_at(j);
    // No extrapolation beyond the first and last sample.
    if (t < first || t > last) continue;
    // Spans are half-open here: a grid point at the start is excluded, one exactly at the end is
    // kept.
    const bool excluded = std::any_of(exclusions.begin(), exclusions.end(), [t](const TimeSpan& span) {
      return span.start <= t && t < span.end;
    });
    if (excluded) continue;
    const std::optional<ProfileSample> sample = sample_profile(profile, t);
    if (!sample) continue;
    const Vec3& v = sample->velocity;
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) continue;
    velocities[j] = v;
    signals.speed[j] = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    signals.valid[j] = 1;
  }

  // A floor under the speed in the turn-rate noise: 5 % of the (upper)
  // median speed.
  std::vector<double> speeds;
  for (std::size_t j = 0; j < grid.count; ++j) {
    if (signals.valid[j] != 0) speeds.push_back(signals.speed[j]);
  }
  // The squares of finite velocities can still overflow to infinity, which must not enter the
  // median.
  speeds = gps_track::finite_values(speeds);
  std::sort(speeds.begin(), speeds.end());
  const double floor = speeds.empty() ? 0.0 : 0.05 * speeds[speeds.size() / 2];

  for (std::size_t j = 0; j < grid.count; ++j) {
    if (signals.valid[j] == 0) continue;
    const std::size_t k = nearest_sample(profile, time_at(j));
    // Velocity noise is roughly position noise over window width: 0.02 m with a 2 s window gives
    // 0.02 m/s and a speed weight of 2500.
    const double sigma_v =
        std::max(2.0 * profile.sigmas_h[k] / std::max(profile.windows_h[k], 1e-6), 1e-9);
    signals.speed_weight[j] = 1.0 / std::max(sigma_v * sigma_v, 1e-12);
    // A turn needs the velocity at the next grid point too. Without it the point stays valid for
    // speed, but its turn weight remains 0.
    if (j + 1 >= grid.count || signals.valid[j + 1] == 0) continue;
    const Vec3& a = velocities[j];
    const Vec3& b = velocities[j + 1];
    const Vec3 cross = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                        a[0] * b[1] - a[1] * b[0]};
    const double cross_squared = cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2];
    const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    // The unsigned angle between the two velocities, 0 to π; atan2 stays accurate for nearly
    // parallel vectors, where an arccosine would not. A standstill counts as no turn.
    const double theta =
        (dot == 0.0 && cross_squared == 0.0) ? 0.0 : std::atan2(std::sqrt(cross_squared), dot);
    signals.turn_rate[j] = theta / grid.step;
    double reference = std::max(signals.speed[j], floor);
    if (std::isnan(reference)) reference = signals.speed[j];
    // The angle error is the velocity error over the speed, with √2 for the two velocities
    // involved. For 0.02 m/s, 5 m/s and a step of 0.1 s this is about 0.057 rad/s, a weight of
    // 312.5.
    const double sigma_w = sigma_v * std::sqrt(2.0) / (std::max(reference, 1e-9) * grid.step);
    signals.turn_weight[j] = 1.0 / std::max(sigma_w * sigma_w, 1e-12);
  }
  return signals;
}

}  // namespace corvane::geotagging::timesync::motion
