// Motion profiles: a timed 3-D trajectory that can be asked, at any time,
// for a smoothed position and velocity by kernel-weighted local quadratic
// regression; and motion signals, a profile resampled on a regular time
// grid into a speed channel and a turn-rate channel with per-sample weights.
//
// Speed and turn rate do not depend on the orientation or the scale of the
// frame, so a camera trajectory (any frame and scale) and a GPS track
// (local metres) can be compared directly.
//
// The kernel is the tricube 1 − |u|³ (cubed), u = (time − t) / half-width,
// times a per-sample weight 1 / σ². The half-width of a sample grows with
// the square root of its σ relative to a reference σ; a query that finds
// too few samples doubles it, at most four times and never beyond the
// profile's maximum window. Nothing here fails, logs or keeps state: a
// query that cannot be answered gives nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "src/geotagging/timesync/types.h"

namespace corvane::geotagging::timesync::motion {

using Vec3 = std::array<double, 3>;

// Per-sample lists of equal length, samples in ascending time (callers
// sort and drop non-advancing times). x and y are horizontal, z vertical.
struct MotionProfile {
  std::vector<double> times;
  std::vector<Vec3> positions;
  std::vector<double> weights_h;  // 1 / max(σh², 1e-12)
  std::vector<double> weights_v;  // 1 / max(σv², 1e-12)
  std::vector<double> windows_h;  // kernel half-widths, s
  std::vector<double> windows_v;
  std::vector<double> sigmas_h;
  std::vector<std::uint8_t> used;  // 0: never enters a fit
  double max_window = 0.0;
};

struct ProfileSample {
  Vec3 position{};
  Vec3 velocity{};  // per second
};

struct KernelNeighbourhood {
  std::vector<std::size_t> indices;
  std::vector<double> weights;
  double half_width = 0.0;
};

// Value (c0) and slope (c1) at the origin of a weighted polynomial fit.
struct LocalFit {
  double c0 = 0.0;
  double c1 = 0.0;
};

struct TimeGrid {
  double start = 0.0;
  double step = 0.0;
  std::size_t count = 0;
};

// One entry per grid sample; 0 where the sample is not valid.
struct MotionSignals {
  std::vector<double> speed;
  std::vector<double> turn_rate;  // radians per second
  std::vector<double> speed_weight;
  std::vector<double> turn_weight;
  std::vector<std::uint8_t> valid;
  TimeGrid grid;
};

// No sample left out of a query.
inline constexpr std::size_t kNoLeaveOut = std::numeric_limits<std::size_t>::max();

enum class Axis { kHorizontal, kVertical };

// A profile over the given samples: per axis the half-width
// min(clamp(√(max(σ, 1e-9) / max(reference_sigma, 1e-9)), 1, 8) × base_window,
// max_window) (no cap when max_window is NaN) and the weight 1 / max(σ², 1e-12).
MotionProfile build_motion_profile(std::vector<double> times, std::vector<Vec3> positions,
                                   std::vector<double> sigmas_h, std::vector<double> sigmas_v,
                                   std::vector<std::uint8_t> used, double base_window,
                                   double reference_sigma, double max_window);

// The smoothed position and velocity at `t`, ignoring sample `leave_out`.
std::optional<ProfileSample> sample_profile(const MotionProfile& profile, double t,
                                            std::size_t leave_out = kNoLeaveOut);

// The used samples within `half_width` of `t` with their kernel weights;
// more than 3 are needed below the maximum window, 2 at it.
std::optional<KernelNeighbourhood> kernel_neighbourhood(const MotionProfile& profile, double t,
                                                        double half_width,
                                                        std::size_t leave_out, Axis axis);

// y ≈ c0 + c1·u (+ c2·u²) by weighted least squares, falling back from the
// quadratic to a line and a constant when the normal equations degenerate.
std::optional<LocalFit> fit_local_quadratic(const std::vector<double>& u,
                                            const std::vector<double>& y,
                                            const std::vector<double>& w);

// Speed and turn rate on `grid`; grid times inside an exclusion
// [start, end) or outside the profile's time range stay invalid.
MotionSignals build_motion_signals(const MotionProfile& profile, const TimeGrid& grid,
                                   const std::vector<TimeSpan>& exclusions);

// The sample nearest in time to `t` (ties to the earlier); 0 for an empty
// profile.
std::size_t nearest_sample(const MotionProfile& profile, double t);

}  // namespace corvane::geotagging::timesync::motion
