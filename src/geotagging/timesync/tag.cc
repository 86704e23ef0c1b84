/*
 * Turns a parsed NMEA log, image times and visual odometry poses into a position, error estimate
 * and confidence per image. tag_images drives the work: it builds the GPS track, masks the camera
 * path, estimates the clock offset, fits a similarity from camera to GPS coordinates and then
 * calls tag_with_offset. The similarity does not place images; positions come from the GPS
 * profile, and the fit only lowers the confidence of images whose pose disagrees with it. A
 * failure in the track, camera or offset stage ends the run with that stage's error, while a
 * failed similarity does not.
 */
#include "src/geotagging/timesync/tag.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "src/common/log.h"

namespace corvane::geotagging::timesync::tag {
namespace {

// Scale of a median absolute deviation to a standard deviation, times 3.
constexpr double kResidualMadFactor = 4.4478;
// Applies twice in fit_similarity_robust: to the pairs that come in and to the inliers that each
// round would keep.
constexpr std::size_t kMinPairs = 8;

// The starting confidence of a tagged image by the offset's quality.
double QualityWeight(OffsetQuality quality) {
  switch (quality) {
    case OffsetQuality::kConfident: return 1.0;
    case OffsetQuality::kMarginal: return 0.6;
    case OffsetQuality::kRejected: return 0.25;
  }
  // Reached only by a value outside the three enumerators, which is weighted like a rejected
  // offset.
  return 0.25;
}

// Δ(t) of the estimate's time model.
double OffsetAt(const sync::TimeOffsetEstimate& offset, double t) {
  // `t` is camera time, not GPS time. With a rate of 0 the shift is the same for all images; with
  // a shift of 0.2 s and a rate of 1e-4, an image 1000 s after the reference gets 0.3 s.
  return offset.shift_s + offset.rate * (t - offset.rate_reference_s);
}

// Seconds since 1970 at millisecond resolution, as fixes are timed.
double CameraSeconds(const common::DateTime& instant) {
  return UtcTimestamp::FromDateTime(instant).Seconds();
}

// Both ends are excluded, so a time that falls exactly on the edge of a gap or float stretch
// counts as outside it. An empty list contains no time.
bool StrictlyInside(const std::vector<TimeSpan>& spans, double t) {
  return std::any_of(spans.begin(), spans.end(),
                     [t](const TimeSpan& span) { return span.start < t && t < span.end; });
}

// Computes scale × rotation × c + translation, with the rotation stored row by row. fit_similarity
// writes it in the same layout, and the two must change together.
motion::Vec3 Apply(const SimilarityFit& fit, const motion::Vec3& c) {
  motion::Vec3 out{};
  for (int i = 0; i < 3; ++i) {
    double row = 0.0;
    for (int j = 0; j < 3; ++j) row += fit.rotation[static_cast<std::size_t>(3 * i + j)] * c[static_cast<std::size_t>(j)];
    out[static_cast<std::size_t>(i)] = fit.scale * row + fit.translation[static_cast<std::size_t>(i)];
  }
  return out;
}

double Distance(const motion::Vec3& a, const motion::Vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// The result follows `indices`: entry j belongs to pair indices[j], not to pair j. The two agree
// only for the full index list that the rounds of fit_similarity_robust pass in.
std::vector<double> Residuals(const SimilarityFit& fit, std::span<const motion::Vec3> camera,
                              std::span<const motion::Vec3> gps,
                              const std::vector<std::size_t>& indices) {
  std::vector<double> out;
  out.reserve(indices.size());
  for (const std::size_t i : indices) out.push_back(Distance(Apply(fit, camera[i]), gps[i]));
  return out;
}

// NaN and infinity become the cap as well, so an unknown error is shown as the largest one and not
// passed on.
double LimitSigma(double sigma) {
  return std::isfinite(sigma) ? std::min(sigma, kMaxSigmaM) : kMaxSigmaM;
}

// Adds only the reason. Whatever the caller has already filled in, such as the adjusted time, the
// offset and the quaternion, stays in the record of an untagged image.
TaggedImage Untagged(TaggedImage record, std::string_view reason) {
  record.failure_reason = std::string(reason);
  return record;
}

}  // namespace

// Expands along the first row of a matrix stored row by row. `m` must hold nine values.
double det3(std::span<const double> m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

std::optional<SimilarityFit> fit_similarity(std::span<const motion::Vec3> camera_points,
                                            std::span<const motion::Vec3> gps_points,
                                            std::span<const std::size_t> indices) {
  // Closed-form least squares: centre both point sets, take the singular value decomposition of
  // their covariance, and read rotation, scale and translation from it in that order. `indices`
  // picks the pairs and must be valid for both spans. Three pairs or fewer are refused.
  const std::size_t k = indices.size();
  if (k <= 3) return std::nullopt;
  const double kd = static_cast<double>(k);
  Eigen::Vector3d mean_a = Eigen::Vector3d::Zero();
  Eigen::Vector3d mean_b = Eigen::Vector3d::Zero();
  for (const std::size_t i : indices) {
    mean_a += Eigen::Vector3d(camera_points[i][0], camera_points[i][1], camera_points[i][2]) / kd;
    mean_b += Eigen::Vector3d(gps_points[i][0], gps_points[i][1], gps_points[i][2]) / kd;
  }
  Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
  double variance = 0.0;
  for (const std::size_t i : indices) {
    const Eigen::Vector3d a =
        Eigen::Vector3d(camera_points[i][0], camera_points[i][1], camera_points[i][2]) - mean_a;
    const Eigen::Vector3d b =
        Eigen::Vector3d(gps_points[i][0], gps_points[i][1], gps_points[i][2]) - mean_b;
    // GPS times camera, in this order, makes u × vt turn camera axes into GPS axes. Swapping the
    // factors would yield the inverse rotation.
    h += b * a.transpose();
    variance += a.squaredNorm();
  }
  h /= kd;
  variance /= kd;
  // Written as a negated comparison so that a NaN variance is refused too. Camera centres that all
  // but coincide have no spread from which a scale could be read.
  if (!(variance > 1e-12)) return std::nullopt;

  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d u = svd.matrixU();
  const Eigen::Matrix3d vt = svd.matrixV().transpose();
  const Eigen::Vector3d s = svd.singularValues();
  if (!u.allFinite() || !vt.allFinite() || !s.allFinite()) return std::nullopt;
  // Eigen sorts singular values in decreasing order, so a vanishing second one means that the
  // pairs vary along a single line. The turn about that line would be arbitrary, as on a perfectly
  // straight drive. A flat path has only the third value near zero and is accepted.
  if (s[1] <= std::max(s[0], 1e-12) * 1e-9) return std::nullopt;
  std::array<double, 9> u_rows{};
  std::array<double, 9> vt_rows{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      u_rows[static_cast<std::size_t>(3 * i + j)] = u(i, j);
      vt_rows[static_cast<std::size_t>(3 * i + j)] = vt(i, j);
    }
  }
  // u × vt can be a reflection, which would fit mirrored points but is no rotation. In that case
  // the axis of the smallest singular value is flipped, since this costs the least fit, and the
  // scale has to count that value negatively: values 4, 2 and 1 with variance 5 give a scale of
  // 1.0 instead of 1.4.
  const double d = det3(u_rows) * det3(vt_rows) < 0.0 ? -1.0 : 1.0;
  const double scale = (s[0] + s[1] + d * s[2]) / variance;
  if (!std::isfinite(scale) || !(scale > 0.0)) return std::nullopt;
  const Eigen::Matrix3d rotation = u * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * vt;
  // Chosen so that the mean of the camera points lands exactly on the mean of the GPS points. It
  // needs the final scale and rotation and therefore comes last.
  const Eigen::Vector3d translation = mean_b - scale * rotation * mean_a;

  SimilarityFit fit;
  fit.scale = scale;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) fit.rotation[static_cast<std::size_t>(3 * i + j)] = rotation(i, j);
    fit.translation[static_cast<std::size_t>(i)] = translation[i];
  }
  return fit;
}

RobustSimilarity fit_similarity_robust(std::span<const motion::Vec3> camera_points,
                                       std::span<const motion::Vec3> gps_points) {
  // The spans are matched by position, and entries beyond the shorter one are ignored. With fewer
  // than eight pairs, or when a fit fails, both fit and summary stay empty.
  const std::size_t n = std::min(camera_points.size(), gps_points.size());
  if (n < kMinPairs) return {};
  std::vector<std::size_t> current(n);
  std::iota(current.begin(), current.end(), std::size_t{0});
  std::optional<SimilarityFit> fit = fit_similarity(camera_points, gps_points, current);
  if (!fit) return {};
  std::vector<std::size_t> all = current;
  for (int round = 0; round < 3; ++round) {
    // Measured over all pairs and not just the current inliers, so a pair dropped because of a
    // poor early fit can return in a later round.
    const std::vector<double> residuals = Residuals(*fit, camera_points, gps_points, all);
    const double m = gps_track::median(residuals);
    std::vector<double> deviations;
    deviations.reserve(n);
    for (const double r : residuals) deviations.push_back(std::abs(r - m));
    // Median and median deviation are hardly moved by a few bad pairs. A median of 1.0 m with a
    // deviation of 0.5 m gives a limit of about 3.22 m. The floor of 1e-6 m stops a nearly perfect
    // fit from discarding pairs over rounding noise.
    const double threshold = std::max(m + kResidualMadFactor * gps_track::median(deviations), 1e-6);
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < n; ++i) {
      if (residuals[i] <= threshold) candidates.push_back(i);
    }
    // Too few candidates, or as many as before, end the rounds with the previous fit. The test
    // compares counts, not members. `current` is replaced only after a successful refit, so it is
    // still the set behind `fit` when the summary is computed.
    if (candidates.size() < kMinPairs || candidates.size() == current.size()) break;
    fit = fit_similarity(camera_points, gps_points, candidates);
    if (!fit) return {};
    current = std::move(candidates);
  }
  std::vector<double> residuals = Residuals(*fit, camera_points, gps_points, current);
  SimilaritySummary summary;
  summary.scale = fit->scale;
  summary.pair_count = n;
  summary.inlier_count = current.size();
  summary.median_residual_m = gps_track::median(residuals);
  // Has to follow the median, because the vector is moved away here. Both figures describe the
  // inliers only, while pair_count covers all pairs.
  summary.p90_residual_m = p90_residual(std::move(residuals));
  return {fit, summary};
}

double p90_residual(std::vector<double> residuals) {
  if (residuals.empty()) return 0.0;
  // A plain less-than is no valid ordering once NaN occurs, and std::sort requires one. This
  // comparison puts NaN values at the end.
  std::sort(residuals.begin(), residuals.end(), [](double a, double b) {
    return !std::isnan(a) && (std::isnan(b) || a < b);
  });
  // Takes an existing value without interpolation: of 20 residuals the one at index 18, of 10 the
  // one at index 9, which is the largest.
  const std::size_t k = residuals.size();
  return residuals[std::min(static_cast<std::size_t>(std::floor(0.9 * static_cast<double>(k))),
                            k - 1)];
}

common::DateTime add_seconds(const common::DateTime& instant, double delta_s) {
  // Integer nanoseconds: the offset rounded, then carried into the seconds.
  const double rounded = std::round(delta_s * 1e9);
  // Lies below the int64 maximum of about 9.22e18, because converting a double beyond that range
  // is undefined. Offsets past roughly 285 years are held at the limit. NaN fails both comparisons
  // and ends up as a zero offset.
  constexpr double kLimit = 9.0e18;
  const std::int64_t delta_ns = rounded >= kLimit    ? static_cast<std::int64_t>(kLimit)
                                : rounded <= -kLimit ? -static_cast<std::int64_t>(kLimit)
                                : std::isnan(rounded) ? 0
                                                      : static_cast<std::int64_t>(rounded);
  // Quotient and remainder truncate toward zero, so the remainder has the sign of the offset and
  // stays under one second. One carry is therefore enough: 10.1 s minus 1.3 s first gives 9 s and
  // -200,000,000 ns, then 8 s and 800,000,000 ns.
  std::int64_t nanos = static_cast<std::int64_t>(instant.nanoseconds) + delta_ns % 1'000'000'000;
  std::int64_t seconds = instant.seconds + delta_ns / 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  } else if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++seconds;
  }
  return common::DateTime{seconds, static_cast<std::uint32_t>(nanos)};
}

std::vector<TaggedImage> tag_with_offset(
    const gps_track::GpsTrack& track, const sync::TimeOffsetEstimate& offset,
    const std::optional<SimilarityFit>& similarity,
    const std::vector<common::ImageExtractedInformation>& images,
    const std::vector<common::VisualOdometryImagePose>& poses, const SyncOptions& options) {
  // Images without a capture time get no record at all, so the result can be shorter than
  // `images`. The sort below is stable and keeps images with equal times in input order.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (images[i].timestamp) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const common::DateTime& x = *images[a].timestamp;
    const common::DateTime& y = *images[b].timestamp;
    return x.seconds != y.seconds ? x.seconds < y.seconds : x.nanoseconds < y.nanoseconds;
  });
  const double first = track.times.empty() ? 0.0 : track.times.front();
  const double last = track.times.empty() ? 0.0 : track.times.back();
  // Images slightly outside the log are still accepted within the margin. An empty track leaves
  // only the margin around 1970.
  const double lo = first - options.tag_time_margin_s;
  const double hi = last + options.tag_time_margin_s;
  const double dt = std::max(track.median_interval_s, 0.001);
  const double weight = QualityWeight(offset.quality);
  const bool rejected = offset.quality == OffsetQuality::kRejected;
  std::unordered_map<std::string_view, const common::VisualOdometryImagePose*> by_name;
  // The last pose of a name wins, as it does in mask_trajectory_outliers. The keys are views and
  // the values pointers into `poses`, which must not change while the map is in use.
  for (const common::VisualOdometryImagePose& pose : poses) by_name[pose.image_name] = &pose;

  std::vector<TaggedImage> records;
  records.reserve(order.size());
  for (const std::size_t index : order) {
    const common::ImageExtractedInformation& image = images[index];
    const double t = CameraSeconds(*image.timestamp);
    const double delta = OffsetAt(offset, t);
    const double t_gps = t + delta;
    TaggedImage record;
    record.image_name = image.image_name;
    record.original_timestamp = *image.timestamp;
    // The offset is added to the full nanosecond time, so the sub-millisecond part that `t` lacks
    // is kept.
    record.adjusted_timestamp = add_seconds(*image.timestamp, delta);
    record.time_offset_s = delta;
    record.sync_rejected = rejected;
    std::optional<motion::Vec3> centre;
    if (const auto found = by_name.find(image.image_name); found != by_name.end()) {
      record.quaternion = found->second->quaternion;
      const auto& c = found->second->camera_center;
      // A centre that is not finite only removes the agreement check further down. The quaternion
      // is still reported and the image can still be tagged.
      if (std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2])) {
        centre = motion::Vec3{c[0], c[1], c[2]};
      }
    }
    if (t_gps < lo || t_gps > hi) {
      records.push_back(Untagged(std::move(record), kOutsideTimeRange));
      continue;
    }
    // Tested with the unclamped time and before sampling, since the profile might well return a
    // position inside an excluded stretch.
    if (StrictlyInside(track.float_stretches, t_gps)) {
      record.in_float_stretch = true;
      records.push_back(Untagged(std::move(record), kInFloatStretch));
      continue;
    }
    // Within the margin the position is that of the nearest track end. The distance in time is not
    // lost: it enters `tau` below and widens the error.
    const double t_c = std::clamp(t_gps, first, last);
    const std::optional<motion::ProfileSample> sample =
        motion::sample_profile(track.narrow_profile, t_c);
    if (!sample) {
      records.push_back(Untagged(std::move(record), kNotEvaluable));
      continue;
    }
    const motion::Vec3& p = sample->position;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
      records.push_back(Untagged(std::move(record), kNonFinitePosition));
      continue;
    }
    motion::Vec3 v = sample->velocity;
    // An unusable velocity does not cost the image its tag; the timing part of its error just
    // drops to zero.
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) v = {0.0, 0.0, 0.0};

    const gps_track::TrackContext context = gps_track::track_context_at(track, t_c, options);
    const double latitude = p[1] / track.metres_per_degree_north + track.origin_lat_deg;
    // The east offset can carry the longitude over the antimeridian. The loops bring it back into
    // the range above -180 up to and including 180, so 180.5 becomes -179.5 and -180 becomes 180.
    double longitude = p[0] / track.metres_per_degree_east + track.origin_lon_deg;
    while (longitude > 180.0) longitude -= 360.0;
    while (longitude <= -180.0) longitude += 360.0;
    record.latitude_deg = latitude;
    record.longitude_deg = longitude;
    if (context.has_altitude) record.altitude_m = p[2] + track.origin_height_m;

    // Acceleration is the change of velocity across one fix interval centred on the image. It
    // stays 0 where either neighbour cannot be sampled, as can happen at the ends of the track.
    double acceleration = 0.0;
    const auto before = motion::sample_profile(track.narrow_profile, t_c - dt / 2.0);
    const auto after = motion::sample_profile(track.narrow_profile, t_c + dt / 2.0);
    if (before && after) {
      acceleration = Distance(after->velocity, before->velocity) / dt;
      if (!std::isfinite(acceleration)) acceleration = 0.0;
    }
    // Constant acceleration over `tau` bends the path by half a tau squared: 2 m/s² at 0.5 s from
    // the nearest fix gives 0.25 m.
    const double tau = std::max(context.nearest_fix_dt_s, std::abs(t_gps - t_c));
    const double e = 0.5 * acceleration * tau * tau;
    const double sigma_t = offset.sigma_t_s;
    const double m = context.snap_magnitude_m;
    // The parts are combined as independent errors. At 10 m/s a time sigma of 0.2 s adds 2 m, and
    // with a fix sigma of 1.5 m the result is √(2.25 + 4) = 2.5 m. The height axis counts a snap
    // double.
    const auto axis = [&](double sigma, double speed, double snap) {
      const double timing = std::abs(speed) * sigma_t;
      return LimitSigma(std::sqrt(sigma * sigma + timing * timing + e * e + snap * snap));
    };
    record.sigma_east_m = axis(context.sigma_east_m, v[0], m);
    record.sigma_north_m = axis(context.sigma_north_m, v[1], m);
    record.sigma_up_m = axis(context.sigma_up_m, v[2], 2.0 * m);

    double k = weight;
    // Without a fit or a centre the confidence keeps its starting weight. Otherwise it falls with
    // the distance between the transformed pose and the GPS position, relative to three horizontal
    // sigmas: with a sigma of 1 m, 3 m apart multiplies it by about 0.61.
    if (similarity && centre) {
      const double d = Distance(Apply(*similarity, *centre), p);
      if (std::isfinite(d)) {
        const double scale =
            std::max(3.0 * std::max(record.sigma_east_m, record.sigma_north_m), 0.1);
        k = weight * std::exp(-0.5 * (d / scale) * (d / scale));
      }
    }
    // The reductions multiply, so a marginal offset in a gap and near a snap leaves at most 0.6 ×
    // 0.3 × 0.6 = 0.108.
    if (context.in_gap) k *= 0.3;
    if (m > 0.0) k *= 0.6;
    record.confidence = std::clamp(k, 0.0, 1.0);
    record.gps_quality = context.quality.raw;
    record.gps_interpolated = tau > 1e-6;
    record.in_gps_gap = context.in_gap;
    record.near_snap = m > 0.0;
    record.tagged = true;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<nmea::NmeaFix> anchor_undated_fixes(
    const std::vector<nmea::NmeaFix>& fixes,
    const std::vector<common::ImageExtractedInformation>& images) {
  std::optional<std::int64_t> first_day;
  for (const common::ImageExtractedInformation& image : images) {
    if (!image.timestamp) continue;
    const std::int64_t day = UtcTimestamp::FromDateTime(*image.timestamp).date.time_since_epoch().count();
    // The minimum is used so that the order of the images does not matter. Without any capture
    // time there is no day to anchor to, and the fixes go back as they came.
    first_day = first_day ? std::min(*first_day, day) : day;
  }
  std::vector<nmea::NmeaFix> anchored = fixes;
  if (!first_day || fixes.empty()) return anchored;
  // One shift for all fixes preserves a midnight inside the log: if the fixes lie on days 0 and 1
  // and the first capture day is 19886, they move to 19885 and 19886.
  const std::chrono::days shift{*first_day - fixes.back().timestamp.date.time_since_epoch().count()};
  for (nmea::NmeaFix& fix : anchored) fix.timestamp.date += shift;
  log::Info(kLogTarget,
            "timesync/tag: NMEA log carried no date; its last fix is dated on the first capture "
            "day of the images");
  return anchored;
}

std::expected<CameraSyncResult, TimeSyncError> tag_images(
    const nmea::NmeaLog& log, const std::vector<common::ImageExtractedInformation>& images,
    const std::vector<common::VisualOdometryImagePose>& poses, const SyncOptions& options) {
  // Undated fixes must get their day before the track is built, because the track's times come
  // from them. The offset search is told separately, through date_resolved, whether the date is
  // genuine.
  auto track = gps_track::build_track(
      log.date_resolved ? log.fixes : anchor_undated_fixes(log.fixes, images), options);
  if (!track) return std::unexpected(track.error());
  std::vector<sync::CameraPose> camera_poses;
  camera_poses.reserve(poses.size());
  for (const common::VisualOdometryImagePose& pose : poses) {
    camera_poses.push_back({pose.image_name, pose.quaternion,
                            {pose.camera_center[0], pose.camera_center[1], pose.camera_center[2]}});
  }
  auto camera = sync::mask_trajectory_outliers(
      images, camera_poses, options.profile_window_factor * track->median_interval_s, options);
  if (!camera) return std::unexpected(camera.error());
  auto offset = sync::estimate_time_offset(*track, *camera, log.date_resolved, options);
  if (!offset) return std::unexpected(offset.error());

  // Pairs of camera centres and GPS positions at the poses' GPS times.
  std::vector<motion::Vec3> camera_points;
  std::vector<motion::Vec3> gps_points;
  const double first = track->times.front();
  const double last = track->times.back();
  for (std::size_t i = 0; i < camera->times.size(); ++i) {
    // Pairs for the fit are chosen more strictly than images for tagging: no masked poses, no
    // margin beyond the log and nothing inside a gap, where the GPS position is bridged and could
    // bend the fit.
    if (camera->used[i] == 0) continue;
    const double t = camera->times[i] + OffsetAt(*offset, camera->times[i]);
    if (t < first || t > last) continue;
    if (StrictlyInside(track->gaps, t) || StrictlyInside(track->float_stretches, t)) continue;
    const auto sample = motion::sample_profile(track->narrow_profile, t);
    if (!sample) continue;
    camera_points.push_back(camera->positions[i]);
    gps_points.push_back(sample->position);
  }
  // May come back empty when too few pairs remain. tag_with_offset then skips the agreement check,
  // and the run goes on.
  const RobustSimilarity similarity = fit_similarity_robust(camera_points, gps_points);

  CameraSyncResult result;
  // Must come before the next line, which moves the offset out.
  result.images = tag_with_offset(*track, *offset, similarity.fit, images, poses, options);
  result.offset = std::move(*offset);
  result.similarity = similarity.summary;
  result.fixes_parsed = track->parsed_count;
  result.fixes_used = track->used_count;
  result.fixes_invalid = track->invalid_count;
  result.fixes_unsorted = track->unsorted_count;
  result.fixes_duplicate = track->duplicate_count;
  result.fixes_outliers = track->speed_outlier_count + track->residual_outlier_count;
  result.snap_count = track->snaps.size();
  result.gap_count = track->gaps.size();
  result.float_epochs_excluded = track->float_epochs_excluded;
  result.float_stretch_count = track->float_stretch_count;
  result.trajectory_pose_count = camera->times.size();
  result.trajectory_masked_count = camera->masked;
  result.datum = track->datum;
  result.quality_histogram = track->quality_histogram;
  std::uint64_t tagged = 0, in_gap = 0, near_snap = 0;
  // The gap and snap flags are set just before `tagged`, so those counts are parts of the tagged
  // ones. The total in the log line counts records, and images without a capture time are not
  // among them.
  for (const TaggedImage& record : result.images) {
    tagged += record.tagged ? 1 : 0;
    in_gap += record.in_gps_gap ? 1 : 0;
    near_snap += record.near_snap ? 1 : 0;
    result.untagged_in_float_stretch += record.in_float_stretch ? 1 : 0;
  }
  log::Info(kLogTarget,
            "timesync/tag: {}/{} images tagged ({} fall inside a GPS dropout, {} sit near a "
            "position snap, {} left untagged inside an excluded float stretch)",
            tagged, result.images.size(), in_gap, near_snap, result.untagged_in_float_stretch);
  return result;
}

}  // namespace corvane::geotagging::timesync::tag
