/*
 * Turns parsed NMEA fixes into a local metric track with per-fix accuracies, two motion profiles,
 * and lists of the moments where the track should not be relied on. build_track filters, orders
 * and deduplicates the fixes, projects them around a middle fix, then passes one array of used
 * flags through a speed gate, an RTK bracket rule and a residual test. Rejected fixes stay in the
 * track's arrays, so one index addresses times, positions, sigmas, qualities and flags alike. The
 * finished track is then read by track_context_at for a single instant and by exclusion_windows
 * for merged time spans.
 */
#include "src/geotagging/timesync/gps_track.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "src/common/log.h"
#include "src/geotagging/timesync/stats_helpers.h"

namespace corvane::geotagging::timesync::gps_track {
namespace {

using motion::Vec3;
using Kind = FixQuality::Kind;

constexpr double kSemiMajorAxis = 6378137.0;
constexpr double kEccentricitySquared = 0.0066943799901413165;
constexpr double kMeridianNumerator = 6335439.3272928195;  // a(1 − e²)
// Scales a median absolute deviation so that it matches the standard deviation for normally
// distributed data.
constexpr double kMadScale = 1.4826;
// Metres; given to a fix without altitude so that its filled-in height does not pass for a
// measurement.
constexpr double kNoAltitudeSigma = 10000.0;
// Metres per second squared, compared with the second difference of three positions.
constexpr double kMaxAcceleration = 50.0;

// Δλ in (−180, 180].
double WrapLongitude(double delta) {
  while (delta > 180.0) delta -= 360.0;
  while (delta <= -180.0) delta += 360.0;
  return delta;
}

// Up is left out, so height noise and carried heights do not affect the speed, residual or Doppler
// tests.
double Horizontal(const Vec3& a, const Vec3& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1]);
}

// Default standard deviations (horizontal, vertical) of a valid quality.
std::pair<double, double> DefaultSigmas(const FixQuality& quality, double hdop) {
  // The satellite-only modes grow with HDOP: SPP at HDOP 1.2 gives 3.0 m and 5.4 m. The RTK, dead
  // reckoning and fallback values ignore it.
  switch (quality.kind) {
    case Kind::kSpp: return {2.5 * hdop, 4.5 * hdop};
    case Kind::kDgps: return {0.6 * hdop, 1.1 * hdop};
    case Kind::kPps: return {2.0 * hdop, 3.5 * hdop};
    case Kind::kRtkFixed: return {0.02, 0.03};
    case Kind::kRtkFloat: return {0.3, 0.5};
    case Kind::kDeadReckoning: return {25.0, 40.0};
    default: return {30.0, 50.0};
  }
}

// Absent, NaN, infinite, zero and negative values all count as not reported, which lets callers
// fall back to a default.
bool Positive(const std::optional<double>& value) {
  return value && std::isfinite(*value) && *value > 0.0;
}

// The finiteness test also protects WrapLongitude, whose loops would not end on an infinite
// difference. Altitude is not required here, because build_track can carry a height forward.
bool IsValid(const nmea::NmeaFix& fix) {
  const Kind kind = fix.quality.kind;
  return kind != Kind::kInvalid && kind != Kind::kManual && kind != Kind::kSimulation &&
         std::isfinite(fix.latitude) && std::isfinite(fix.longitude);
}

}  // namespace

// Metres per degree from the WGS84 radii of curvature: the meridian radius for north, and the
// prime vertical radius times cos(latitude) for east. At the equator this gives about 110574 m
// north and 111319 m east. The east scale shrinks towards zero at the poles.
FrameScale frame_scale(double latitude_deg) {
  const double phi = latitude_deg * std::numbers::pi / 180.0;
  const double sin_phi = std::sin(phi);
  const double w = 1.0 - kEccentricitySquared * sin_phi * sin_phi;
  const double per_radian = std::numbers::pi / 180.0;
  return {kMeridianNumerator / (w * std::sqrt(w)) * per_radian,
          kSemiMajorAxis / std::sqrt(w) * std::cos(phi) * per_radian};
}

// Flat-earth projection in east, north, up order, using the scales fixed at the origin, so origin
// and scales must be set first. Wrapping the difference keeps tracks across the antimeridian
// together: 179.9 to −179.9 is a raw −359.8 but becomes 0.2 degrees.
Vec3 to_local(const GpsTrack& track, double latitude_deg, double longitude_deg,
              double height_m) {
  return {WrapLongitude(longitude_deg - track.origin_lon_deg) * track.metres_per_degree_east,
          (latitude_deg - track.origin_lat_deg) * track.metres_per_degree_north,
          height_m - track.origin_height_m};
}

// Inverse of to_local with the same two scales. Latitude comes from component 1 and longitude from
// component 0, and longitude is wrapped again because adding the offset can pass 180.
Geodetic to_geodetic(const GpsTrack& track, const Vec3& enu) {
  return {track.origin_lat_deg + enu[1] / track.metres_per_degree_north,
          WrapLongitude(track.origin_lon_deg + enu[0] / track.metres_per_degree_east),
          track.origin_height_m + enu[2]};
}

// Reads times, positions, sigmas and median_interval_s from the track, so these must be filled
// before the call. The flags are indexed like the track's arrays; base_window is in seconds, and
// the upper limit on the window scales with the median interval.
motion::MotionProfile build_track_profile(const GpsTrack& track,
                                          const std::vector<std::uint8_t>& used,
                                          double base_window, const SyncOptions& options) {
  std::vector<double> sigmas_h;
  std::vector<double> sigmas_v;
  sigmas_h.reserve(track.sigmas.size());
  sigmas_v.reserve(track.sigmas.size());
  for (const Vec3& sigma : track.sigmas) {
    sigmas_h.push_back(std::max(sigma[0], sigma[1]));
    sigmas_v.push_back(sigma[2]);
  }
  return motion::build_motion_profile(track.times, track.positions, std::move(sigmas_h),
                                      std::move(sigmas_v), used, base_window,
                                      options.profile_reference_sigma_m,
                                      options.profile_max_window_factor * track.median_interval_s);
}

std::expected<GpsTrack, TimeSyncError> build_track(const std::vector<nmea::NmeaFix>& fixes,
                                                   const SyncOptions& options) {
  GpsTrack track;
  track.parsed_count = fixes.size();

  // Validity, then time order.
  std::vector<const nmea::NmeaFix*> valid;
  // Holds pointers into the caller's vector, so sorting moves pointers and leaves the input
  // untouched.
  valid.reserve(fixes.size());
  for (const nmea::NmeaFix& fix : fixes) {
    if (IsValid(fix)) {
      valid.push_back(&fix);
    } else {
      ++track.invalid_count;
    }
  }
  if (valid.size() < kMinFixes) {
    return std::unexpected(
        TimeSyncError{TimeSyncError::TooFewUsableFixes{valid.size(), kMinFixes}});
  }
  for (std::size_t i = 1; i < valid.size(); ++i) {
    // Counts backward steps between neighbours, not misplaced fixes: times 1, 5, 2, 3 count as
    // one.
    if (valid[i - 1]->timestamp > valid[i]->timestamp) ++track.unsorted_count;
  }
  if (track.unsorted_count > 0) {
    // Stability keeps input order among equal timestamps, so the deduplication below keeps the fix
    // that came first.
    std::stable_sort(valid.begin(), valid.end(),
                     [](const nmea::NmeaFix* a, const nmea::NmeaFix* b) {
                       return a->timestamp < b->timestamp;
                     });
  }

  // Times at millisecond resolution; a fix must advance on the last kept.
  std::vector<const nmea::NmeaFix*> kept;
  kept.reserve(valid.size());
  for (const nmea::NmeaFix* fix : valid) {
    const double t = fix->timestamp.Seconds();
    // Guarantees strictly increasing times, which the later divisions by time differences rely on.
    // The negated form also drops a NaN time.
    if (!track.times.empty() && !(t > track.times.back())) {
      ++track.duplicate_count;
      continue;
    }
    track.times.push_back(t);
    kept.push_back(fix);
  }
  // Checked again because deduplication can take the count below the minimum even though enough
  // valid fixes came in.
  if (kept.size() < kMinFixes) {
    return std::unexpected(TimeSyncError{TimeSyncError::TooFewDistinctFixes{kMinFixes}});
  }
  const std::size_t n = kept.size();

  const bool any_separation = std::any_of(valid.begin(), valid.end(), [](const nmea::NmeaFix* f) {
    return f->geoid_separation.has_value();
  });
  track.datum = any_separation ? AltitudeDatum::kWgs84Ellipsoidal : AltitudeDatum::kMsl;
  if (!any_separation) {
    log::Warn(kLogTarget,
              "timesync/gps: no geoid separation in any GGA sentence — altitudes are "
              "ORTHOMETRIC (MSL), not WGS84 ellipsoidal. They are lifted onto the ellipsoid "
              "with EGM96 before use.");
  }

  // A middle fix keeps offsets to both ends of the track moderate, which limits the error of using
  // one fixed scale.
  const nmea::NmeaFix& origin = *kept[n / 2];
  track.origin_lat_deg = origin.latitude;
  track.origin_lon_deg = origin.longitude;
  track.origin_height_m =
      origin.altitude ? *origin.altitude + origin.geoid_separation.value_or(0.0) : 0.0;
  const FrameScale scale = frame_scale(origin.latitude);
  track.metres_per_degree_north = scale.north;
  track.metres_per_degree_east = scale.east;

  // Positions and accuracies.
  std::vector<std::optional<double>> speeds;
  speeds.reserve(n);
  // Starting at the origin height gives leading fixes without altitude a local up of zero. Later
  // ones repeat the last known height.
  double carried_height = track.origin_height_m;
  std::optional<double> carried_separation;
  for (const nmea::NmeaFix* fix : kept) {
    if (fix->altitude) {
      const std::optional<double> separation =
          fix->geoid_separation ? fix->geoid_separation : carried_separation;
      carried_height = *fix->altitude + separation.value_or(0.0);
    }
    if (fix->geoid_separation) carried_separation = fix->geoid_separation;
    track.positions.push_back(to_local(track, fix->latitude, fix->longitude, carried_height));

    // A missing HDOP counts as 1.0, and the clamp stops extreme reports from dominating: 0.2
    // becomes 0.5 and 40 becomes 10.
    const double hdop = std::clamp(Positive(fix->hdop) ? *fix->hdop : 1.0, 0.5, 10.0);
    auto [horizontal, vertical] = DefaultSigmas(fix->quality, hdop);
    // Copies the defaults before reported values replace them, since the float rule below still
    // needs them.
    const auto [default_horizontal, default_vertical] = std::pair{horizontal, vertical};
    if (Positive(fix->horizontal_sigma)) horizontal = *fix->horizontal_sigma * options.gst_sigma_scale;
    if (Positive(fix->vertical_sigma)) vertical = *fix->vertical_sigma * options.gst_sigma_scale;
    // A float solution may report optimistic accuracy, so the defaults act as a lower bound: a
    // scaled 0.05 m horizontal is raised to 0.3 m.
    if (fix->quality.kind == Kind::kRtkFloat) {
      horizontal = std::max(horizontal, default_horizontal);
      vertical = std::max(vertical, default_vertical);
    }
    // Splits the horizontal sigma evenly over east and north, so that their root sum of squares
    // restores it: 2.5 m becomes about 1.77 m per axis.
    const double planar = horizontal / std::numbers::sqrt2;
    track.sigmas.push_back({planar, planar, fix->altitude ? vertical : kNoAltitudeSigma});
    track.qualities.push_back(fix->quality);
    track.has_altitude.push_back(fix->altitude.has_value());
    speeds.push_back(fix->speed);
  }
  std::vector<std::uint8_t> used(n, 1);

  // Speed gate: at most two fixes in a row are rejected against one anchor.
  std::size_t anchor = 0;
  int rejected_in_row = 0;
  for (std::size_t k = 1; k < n; ++k) {
    const double speed = Horizontal(track.positions[k], track.positions[anchor]) /
                         (track.times[k] - track.times[anchor]);
    // After two rejections the next fix is accepted whatever its speed and becomes the anchor. A
    // lasting jump therefore costs two fixes rather than the rest of the track.
    if (speed > options.max_speed_mps && rejected_in_row < 2) {
      used[k] = 0;
      ++track.speed_outlier_count;
      ++rejected_in_row;
    } else {
      anchor = k;
      rejected_in_row = 0;
    }
  }

  // Non-fixed epochs inside short brackets of RTK-fixed ones.
  std::vector<std::size_t> fixed;
  std::size_t used_now = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (used[k] == 0) continue;
    ++used_now;
    if (track.qualities[k].kind == Kind::kRtkFixed) fixed.push_back(k);
  }
  // The rule applies only when fixed epochs are a large enough share of the fixes that passed the
  // speed gate. With a share of 0.5 and 100 such fixes, at least 50 must be RTK-fixed.
  if (fixed.size() >= 2 &&
      options.rtk_min_fixed_share * static_cast<double>(used_now) <=
          static_cast<double>(fixed.size())) {
    for (std::size_t i = 1; i < fixed.size(); ++i) {
      const std::size_t a = fixed[i - 1];
      const std::size_t b = fixed[i];
      if (track.times[b] - track.times[a] > options.rtk_bracket_max_s) continue;
      std::uint64_t removed = 0;
      for (std::size_t k = a + 1; k < b; ++k) {
        // Fixes the speed gate already rejected are not counted a second time.
        if (used[k] == 0) continue;
        used[k] = 0;
        ++removed;
      }
      // Neighbouring fixed epochs with nothing removed between them leave no stretch behind.
      if (removed == 0) continue;
      track.float_epochs_excluded += removed;
      track.float_stretches.push_back({track.times[a], track.times[b]});
      ++track.float_stretch_count;
    }
  }

  // Taken over all kept times, including rejected fixes, so it reflects the receiver's rate rather
  // than the rejections. It must be set before the first build_track_profile call, which reads it.
  track.median_interval_s = median(stats_helpers::intervals(track.times));
  const double median_interval = track.median_interval_s;

  // Leave-one-out residuals against the wide profile.
  std::vector<double> residuals(n, 0.0);
  {
    const motion::MotionProfile profile =
        build_track_profile(track, used, options.profile_window_factor * median_interval, options);
    for (std::size_t j = 0; j < n; ++j) {
      if (used[j] == 0) continue;
      // Passing j leaves that fix out of its own prediction; otherwise an outlier would pull the
      // profile towards itself and hide. Without a sample the residual stays 0.
      const std::optional<motion::ProfileSample> sample = motion::sample_profile(profile, track.times[j], j);
      if (sample) residuals[j] = Horizontal(track.positions[j], sample->position);
    }
  }
  std::vector<double> used_residuals;
  for (std::size_t j = 0; j < n; ++j) {
    if (used[j] != 0 && std::isfinite(residuals[j])) used_residuals.push_back(residuals[j]);
  }
  const double m = median(used_residuals);
  // The vector is reused in place for the absolute deviations. For residuals 0.1, 0.2, 0.3, 0.4
  // and 5.0 the median is 0.3 and the MAD 0.1, so with residual_k at 5 the threshold is about 1.04
  // and only 5.0 exceeds it, given a lower floor.
  for (double& r : used_residuals) r = std::abs(r - m);
  const double mad = median(used_residuals);
  double threshold = m + options.residual_k * kMadScale * mad;
  // NaN needs its own branch because std::max would return a NaN first argument, and no residual
  // compares greater than NaN. The floor keeps a very smooth track from flagging tiny deviations.
  threshold = std::isnan(threshold) ? options.residual_floor_m
                                    : std::max(threshold, options.residual_floor_m);

  // Snaps, in the order of their detectors.
  const double floor = options.residual_floor_m;
  std::vector<TrackSnap> snaps;
  std::vector<std::size_t> residual_outliers;
  for (std::size_t j = 0; j < n; ++j) {
    if (used[j] != 0 && residuals[j] > threshold) {
      snaps.push_back({track.times[j], residuals[j], SnapKind::kRobustResidual});
      // Only noted here. The flags are cleared after the other detectors have run, so those still
      // see these fixes as used.
      residual_outliers.push_back(j);
    }
  }
  // Undoes the √2 split made when the sigmas were stored.
  const auto sigma_h = [&](std::size_t k) { return track.sigmas[k][0] * std::numbers::sqrt2; };
  for (std::size_t k = 1; k < n; ++k) {
    if (used[k - 1] == 0 || used[k] == 0 || track.qualities[k - 1] == track.qualities[k]) continue;
    // The change happened somewhere between the two fixes, so the midpoint stands for it. The
    // magnitude is the largest of both residuals, both horizontal sigmas and the floor.
    snaps.push_back({(track.times[k - 1] + track.times[k]) / 2.0,
                     std::max({residuals[k - 1], residuals[k], sigma_h(k - 1), sigma_h(k), floor}),
                     SnapKind::kQualityTransition});
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (used[k - 1] == 0 || used[k] == 0 || !speeds[k - 1] || !speeds[k]) continue;
    const double dt = track.times[k] - track.times[k - 1];
    // Across a long interval the mean of two end speeds says little about the distance travelled,
    // so such pairs are skipped.
    if (!(dt <= 4.0 * median_interval)) continue;
    // Compares distance moved with distance implied by the reported speeds. Speeds of 10 and 12
    // m/s over 1 s predict 11 m, so a move of 14 m gives an innovation of 3 m.
    const double innovation = std::abs(Horizontal(track.positions[k], track.positions[k - 1]) -
                                       (*speeds[k - 1] + *speeds[k]) / 2.0 * dt);
    const double east_a = track.sigmas[k - 1][0];
    const double east_b = track.sigmas[k][0];
    // Four times the sum of a 0.1 m/s speed allowance and the combined position sigma. With 0.02 m
    // per fix and 1 s this is about 0.51 m, unless the floor is higher.
    const double tolerance =
        std::max(4.0 * (0.1 * dt + std::sqrt(east_a * east_a + east_b * east_b)), floor);
    if (innovation > tolerance) {
      snaps.push_back({(track.times[k - 1] + track.times[k]) / 2.0, innovation,
                       SnapKind::kDopplerInnovation});
    }
  }
  // Second differences are evaluated only at 2 Hz or faster; over longer steps they average out
  // short jolts.
  if (median_interval <= 0.5) {
    for (std::size_t k = 1; k + 1 < n; ++k) {
      if (used[k - 1] == 0 || used[k] == 0 || used[k + 1] == 0) continue;
      const double h = (track.times[k + 1] - track.times[k - 1]) / 2.0;
      const Vec3& a = track.positions[k - 1];
      const Vec3& b = track.positions[k];
      const Vec3& c = track.positions[k + 1];
      // With 0.1 s steps, a second difference of 1 m is 100 m/s², above the limit.
      const double acceleration =
          std::hypot(c[0] - 2.0 * b[0] + a[0], c[1] - 2.0 * b[1] + a[1]) / (h * h);
      if (acceleration > kMaxAcceleration) {
        snaps.push_back({track.times[k], std::max(residuals[k], floor), SnapKind::kAcceleration});
      }
    }
  }
  std::stable_sort(snaps.begin(), snaps.end(),
                   [](const TrackSnap& a, const TrackSnap& b) { return a.t < b.t; });
  const double merge_window = std::max(median_interval, 0.25);
  for (const TrackSnap& snap : snaps) {
    // The distance is measured to the first snap of a group, so groups cannot chain on. With a
    // 0.25 s window, snaps at 10.0 and 10.2 merge while 10.3 starts a new one. The group keeps its
    // first time and kind and takes the largest magnitude.
    if (!track.snaps.empty() && std::abs(snap.t - track.snaps.back().t) < merge_window) {
      track.snaps.back().magnitude_m = std::max(track.snaps.back().magnitude_m, snap.magnitude_m);
    } else {
      track.snaps.push_back(snap);
    }
  }
  // Must precede the two final profiles, so that they are built without the outliers.
  for (const std::size_t j : residual_outliers) used[j] = 0;
  track.residual_outlier_count = residual_outliers.size();

  track.profile =
      build_track_profile(track, used, options.profile_window_factor * median_interval, options);
  // Same fixes and flags as the main profile; only the base window differs.
  track.narrow_profile =
      build_track_profile(track, used, options.narrow_window_factor * median_interval, options);

  // Gaps between consecutive used fixes, and the quality histogram.
  const double gap_threshold =
      std::max(options.gap_min_s, options.gap_interval_factor * median_interval);
  std::optional<std::size_t> previous;
  for (std::size_t k = 0; k < n; ++k) {
    if (used[k] == 0) continue;
    ++track.used_count;
    // Measured between used fixes, so a long enough run of rejected fixes also opens a gap. With a
    // 1 s interval, a factor of 5 and a minimum of 3 s, spacing must exceed 5 s.
    if (previous && track.times[k] - track.times[*previous] > gap_threshold) {
      track.gaps.push_back({track.times[*previous], track.times[k]});
    }
    previous = k;
    const auto row = std::find_if(
        track.quality_histogram.begin(), track.quality_histogram.end(),
        [&](const QualityCount& count) { return count.quality == track.qualities[k]; });
    if (row == track.quality_histogram.end()) {
      track.quality_histogram.push_back({track.qualities[k], 1});
    } else {
      ++row->count;
    }
  }
  // Qualities of equal rank stay in order of first appearance.
  std::stable_sort(track.quality_histogram.begin(), track.quality_histogram.end(),
                   [](const QualityCount& a, const QualityCount& b) {
                     return a.quality.Rank() < b.quality.Rank();
                   });

  log::Info(kLogTarget,
            "timesync/gps: {} fixes -> {} used, median interval {:.3f}s, {} snaps, {} gaps, {} "
            "float epochs excluded in {} stretches, datum {}",
            track.parsed_count, track.used_count, track.median_interval_s, track.snaps.size(),
            track.gaps.size(), track.float_epochs_excluded, track.float_stretch_count,
            to_string(track.datum));
  for (const TrackSnap& snap : track.snaps) {
    log::Info(kLogTarget, "timesync/gps:   snap at t={:.3f} magnitude {:.3f}m ({})", snap.t,
              snap.magnitude_m, to_string(snap.kind));
  }
  return track;
}

// Describes the track around t from the two neighbouring kept fixes, whether used or rejected,
// taking the larger sigma on each axis. The track must hold at least one fix, since n - 1 would
// wrap on an empty one.
TrackContext track_context_at(const GpsTrack& track, double t, const SyncOptions& options) {
  const std::size_t n = track.times.size();
  const std::size_t b = static_cast<std::size_t>(
      std::lower_bound(track.times.begin(), track.times.end(), t) - track.times.begin());
  // Outside the track both indices land on the same end fix. When t equals a fix time, hi is that
  // fix and lo the one before it, if there is one.
  const std::size_t lo = std::min(b == 0 ? 0 : b - 1, n - 1);
  const std::size_t hi = std::min(b, n - 1);
  TrackContext context;
  context.sigma_east_m = std::max(track.sigmas[lo][0], track.sigmas[hi][0]);
  context.sigma_north_m = std::max(track.sigmas[lo][1], track.sigmas[hi][1]);
  context.sigma_up_m = std::max(track.sigmas[lo][2], track.sigmas[hi][2]);
  // The higher rank wins, and a tie keeps the earlier fix.
  context.quality = track.qualities[hi].Rank() > track.qualities[lo].Rank() ? track.qualities[hi]
                                                                            : track.qualities[lo];
  context.nearest_fix_dt_s = std::min(std::abs(t - track.times[lo]), std::abs(t - track.times[hi]));
  // Both ends are open, so an instant exactly on a bounding fix is not in the gap.
  context.in_gap = std::any_of(track.gaps.begin(), track.gaps.end(),
                               [t](const TimeSpan& gap) { return gap.start < t && t < gap.end; });
  for (const TrackSnap& snap : track.snaps) {
    if (std::abs(snap.t - t) <= options.snap_radius_s) {
      context.snap_magnitude_m = std::max(context.snap_magnitude_m, snap.magnitude_m);
    }
  }
  // Both neighbours need a measured altitude, as one carried height would make the value between
  // them unreliable.
  context.has_altitude = track.has_altitude[lo] && track.has_altitude[hi];
  return context;
}

// Snaps and float stretches are widened by the snap radius, while gaps keep their exact bounds.
// With a radius of 2 s, a snap at 100 covers 98 to 102 and a stretch from 103 to 105 covers 101 to
// 107, which merge into 98 to 107.
std::vector<TimeSpan> exclusion_windows(const GpsTrack& track, const SyncOptions& options) {
  const double r = options.snap_radius_s;
  std::vector<TimeSpan> spans;
  spans.reserve(track.snaps.size() + track.gaps.size() + track.float_stretches.size());
  for (const TrackSnap& snap : track.snaps) spans.push_back({snap.t - r, snap.t + r});
  spans.insert(spans.end(), track.gaps.begin(), track.gaps.end());
  for (const TimeSpan& stretch : track.float_stretches) {
    spans.push_back({stretch.start - r, stretch.end + r});
  }
  merge_spans(spans);
  return spans;
}

// Sorts by start and sweeps once, replacing the vector with disjoint spans in ascending order.
// Spans that merely touch are joined too.
void merge_spans(std::vector<TimeSpan>& spans) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const TimeSpan& a, const TimeSpan& b) { return a.start < b.start; });
  std::vector<TimeSpan> merged;
  merged.reserve(spans.size());
  for (const TimeSpan& span : spans) {
    if (!merged.empty() && span.start <= merged.back().end) {
      // The maximum matters for nested spans: after 0 to 10, a span of 2 to 3 must not shorten the
      // end.
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  spans = std::move(merged);
}

std::vector<double> finite_values(std::span<const double> values) {
  std::vector<double> finite;
  finite.reserve(values.size());
  for (const double value : values) {
    if (std::isfinite(value)) finite.push_back(value);
  }
  return finite;
}

// Works on a filtered copy, so the caller's order survives and NaN cannot break the sort's
// ordering. An input without finite values gives 0.0. An even count averages the middle pair: 1,
// 2, 3, 10 gives 2.5.
double median(std::span<const double> values) {
  std::vector<double> finite = finite_values(values);
  if (finite.empty()) return 0.0;
  std::sort(finite.begin(), finite.end());
  const std::size_t half = finite.size() / 2;
  return finite.size() % 2 == 1 ? finite[half] : (finite[half - 1] + finite[half]) / 2.0;
}

}  // namespace corvane::geotagging::timesync::gps_track
