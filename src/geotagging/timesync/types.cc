/*
 * Moves UTC instants between a split form (day, second of day, nanoseconds), whole milliseconds
 * and common::DateTime, names and ranks the enums, and turns a synchronisation's outcome into log
 * lines or an error record. The split form is the hub: both factories hold its fields in range,
 * and the conversions out rely on that without checking again. The functions keep no state. The
 * summary and the error record compute almost nothing themselves: they format numbers that the
 * earlier stages stored, so the wording and rounding here are what a log reader sees.
 */
#include "src/geotagging/timesync/types.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/geotagging/timesync/tag.h"

namespace corvane::geotagging::timesync {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Upper limit for both factories. Holding the value here, instead of carrying into the next
// second, keeps the fields within their documented ranges.
constexpr std::uint32_t kMaxNanoseconds = 999'999'999;

// Floor division for negative instants (before 1970).
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates towards zero, so a negative quotient with a remainder is one too high.
  // For a = -1 and b = 86400, q starts at 0, the remainder is -1 and the signs differ, giving day
  // -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// An input outside the day is held at the nearest second and the date never moves. NaN fails every
// comparison below and so becomes second 0 with 0 nanoseconds.
UtcTimestamp UtcTimestamp::FromTimeOfDay(std::chrono::sys_days date, double seconds_of_day) {
  UtcTimestamp stamp;
  stamp.date = date;
  const double whole = std::floor(seconds_of_day);
  // Comparisons in floating point: no cast of a value out of range.
  stamp.second_of_day = whole >= 86399.0 ? 86399u
                        : whole > 0.0    ? static_cast<std::uint32_t>(whole)
                                         : 0u;
  // The fraction is measured from the unheld floor, not from second_of_day, so 86400.25 gives
  // second 86399 with 250000000 ns. Measured from the held second it would be 1.25 s and would end
  // up at the nanosecond limit.
  const double nanos = std::round((seconds_of_day - whole) * 1e9);
  // Rounding can reach a full 1e9, as for a fraction of 0.9999999999. That is held at the limit
  // and not carried into second_of_day.
  stamp.nanoseconds = nanos >= 999999999.0 ? kMaxNanoseconds
                      : nanos > 0.0        ? static_cast<std::uint32_t>(nanos)
                                           : 0u;
  return stamp;
}

// The inputs are not range-checked: nanoseconds of 1e9 or more simply add their extra
// milliseconds. The nanoseconds are unsigned, so dropping the part below a millisecond moves the
// result towards the past, before 1970 as well as after.
std::int64_t MillisecondsSinceEpoch(std::chrono::sys_days date, std::int64_t second_of_day,
                                    std::uint32_t nanoseconds) {
  const std::int64_t days = date.time_since_epoch().count();
  return (days * kSecondsPerDay + second_of_day) * 1000 + nanoseconds / 1'000'000;
}

std::int64_t UtcTimestamp::MillisecondsSinceEpoch() const {
  // The namespace qualifier is needed: inside the member, the bare name finds the member itself,
  // which takes no arguments.
  return timesync::MillisecondsSinceEpoch(date, second_of_day, nanoseconds);
}

double UtcTimestamp::Seconds() const {
  // The integer is divided only once, as the last step, so two fixes in the same millisecond get
  // exactly the same double. Digits finer than a millisecond are already gone here; ToDateTime
  // keeps them.
  return static_cast<double>(MillisecondsSinceEpoch()) / 1000.0;
}

common::DateTime UtcTimestamp::ToDateTime() const {
  // kSecondsPerDay is 64 bits wide, so the product is computed in 64 bits whatever the width of
  // the day count.
  return common::DateTime{date.time_since_epoch().count() * kSecondsPerDay + second_of_day,
                          nanoseconds};
}

UtcTimestamp UtcTimestamp::FromDateTime(const common::DateTime& instant) {
  // Floor division leaves a remainder of 0 to 86399 for negative instants too. With truncation, -1
  // would give day 0 and a remainder of -1, which the unsigned cast below would wrap to a huge
  // second.
  const std::int64_t days = FloorDiv(instant.seconds, kSecondsPerDay);
  UtcTimestamp stamp;
  stamp.date = std::chrono::sys_days{std::chrono::days{days}};
  stamp.second_of_day = static_cast<std::uint32_t>(instant.seconds - days * kSecondsPerDay);
  // An instant that marks a leap second with 1e9 or more nanoseconds loses its place within that
  // second: 1200000000 becomes 999999999.
  stamp.nanoseconds = std::min(instant.nanoseconds, kMaxNanoseconds);
  return stamp;
}

FixQuality FixQuality::FromNumber(std::uint8_t number) {
  // The cast relies on the first nine enumerators of Kind standing in the order of the GGA
  // numbers. Inserting or reordering one would silently relabel the fixes.
  if (number <= 8) return FixQuality{static_cast<Kind>(number), number};
  return FixQuality{Kind::kOther, number};
}

int FixQuality::Rank() const {
  // Indexed by the kind's number.
  static constexpr std::array<int, 10> kRank = {9, 4, 2, 3, 0, 1, 5, 7, 8, 6};
  return kRank[static_cast<std::size_t>(kind)];
}

std::string to_string(const FixQuality& quality) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Invalid", "Spp",           "Dgps",   "Pps",        "RtkFixed",
      "RtkFloat", "DeadReckoning", "Manual", "Simulation"};
  // This must come before the lookup: kOther has number 9, one past the last of the nine names.
  // The raw number is printed because the kind alone would not tell two such values apart.
  if (quality.kind == FixQuality::Kind::kOther) return fmt::format("Other({})", quality.raw);
  return std::string(kNames[static_cast<std::size_t>(quality.kind)]);
}

std::string_view to_string(AltitudeDatum datum) {
  return datum == AltitudeDatum::kMsl ? "Msl" : "Wgs84Ellipsoidal";
}

std::string_view to_string(SnapKind kind) {
  // With no default label, a compiler's switch warnings can point out an enumerator that has no
  // text. The empty string after the switch is reached only by a value that is none of the
  // enumerators.
  switch (kind) {
    case SnapKind::kQualityTransition: return "QualityTransition";
    case SnapKind::kRobustResidual: return "RobustResidual";
    case SnapKind::kDopplerInnovation: return "DopplerInnovation";
    case SnapKind::kAcceleration: return "Acceleration";
  }
  return "";
}

std::string_view to_string(OffsetQuality quality) {
  switch (quality) {
    case OffsetQuality::kConfident: return "Confident";
    case OffsetQuality::kMarginal: return "Marginal";
    case OffsetQuality::kRejected: return "Rejected";
  }
  return "";
}

namespace types {
namespace {

// The block estimates rounded to milliseconds, each with a fraction digit.
std::string BlockList(const std::vector<double>& estimates) {
  std::string out = "[";
  for (std::size_t i = 0; i < estimates.size(); ++i) {
    if (i > 0) out += ", ";
    // Rounding before the conversion limits the digits, while the plain format drops trailing
    // zeros: 0.12345 prints as 0.123 and -0.0504 as -0.05.
    const double value = std::round(estimates[i] * 1000.0) / 1000.0;
    std::string text = common::FormatPlainDecimal(value);
    // A whole number such as 1 becomes "1.0". The finite check keeps the suffix off the text of an
    // infinity or NaN.
    if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
    out += text;
  }
  return out + "]";
}

}  // namespace

// The shift, score, weight, GPS and pose lines are written for every result; the stretch, drift
// and similarity lines depend on what was found. Drift and notes go out as warnings, so they
// survive a threshold that hides the information lines.
void log_sync_summary(const tag::CameraSyncResult& result) {
  const sync::TimeOffsetEstimate& e = result.offset;
  // The shift and its parts are printed as stored, not added up here. A coarse offset of -7200 s
  // with a residual of 0.35 s reads as a shift of -7199.650 s.
  log::Info(kLogTarget,
            "timesync: shift = {:.3f}s (coarse {}s + residual {:.3f}s, raw {:.3f}s), sigma_t = "
            "{:.3f}s, quality = {}",
            e.shift_s, common::FormatSignedPlainDecimal(e.coarse_offset_s), e.residual_s,
            e.raw_residual_s, e.sigma_t_s, to_string(e.quality));
  log::Info(kLogTarget,
            "timesync: peak = {:.3f}, runner-up = {:.3f}, margin = {:.3f}, valid = {}%, n_eff = {}",
            e.peak, e.runner_up, e.margin, common::FormatPlainDecimal(e.valid_fraction * 100.0),
            common::FormatPlainDecimal(e.n_eff));
  log::Info(kLogTarget,
            "timesync: channel weights speed = {:.2f}, turn = {:.2f}; blocks = {} (scatter {:.3f}s)",
            e.speed_weight, e.turn_weight, BlockList(e.block_estimates_s), e.block_scatter_s);
  log::Info(kLogTarget,
            "timesync: GPS {} parsed -> {} used (dropped: {} invalid, {} unsorted, {} duplicate, "
            "{} speed-outlier), {} snaps, {} gaps, datum = {}",
            result.fixes_parsed, result.fixes_used, result.fixes_invalid, result.fixes_unsorted,
            result.fixes_duplicate, result.fixes_outliers, result.snap_count, result.gap_count,
            to_string(result.datum));
  for (const gps_track::QualityCount& entry : result.quality_histogram) {
    log::Info(kLogTarget, "timesync:   fix quality {}: {}", to_string(entry.quality), entry.count);
  }
  // The stretch count decides, not the epoch count: excluded epochs without a stretch produce no
  // line.
  if (result.float_stretch_count != 0) {
    log::Info(kLogTarget,
              "timesync: excluded {} non-fixed epochs in {} short stretches between RTK fixes; {} "
              "images carry no position prior",
              result.float_epochs_excluded, result.float_stretch_count,
              result.untagged_in_float_stretch);
  }
  log::Info(kLogTarget, "timesync: VO {} poses used, {} masked as outliers",
            result.trajectory_pose_count, result.trajectory_masked_count);
  if (e.drift_detected) {
    log::Warn(kLogTarget,
              "timesync: frame-clock drift of {} ppm detected ({}). Over a 10-minute sequence that "
              "is {:.2f}s of accumulated skew.",
              common::FormatPlainDecimal(e.drift_ppm),
              e.rate_applied ? "applied" : "NOT applied \u2014 reporting only",
              e.drift_ppm * 1e-6 * 600.0);
  }
  if (result.similarity) {
    const tag::SimilaritySummary& s = *result.similarity;
    log::Info(kLogTarget,
              "timesync: reporting-only similarity fit \u2014 scale = {:.4f}, inliers = {}/{}, "
              "median residual = {:.3f}m, p90 = {:.3f}m",
              s.scale, s.inlier_count, s.pair_count, s.median_residual_m, s.p90_residual_m);
  }
  for (const std::string& note : e.notes) log::Warn(kLogTarget, "timesync: {}", note);
}

}  // namespace types
}  // namespace corvane::geotagging::timesync

namespace corvane::geotagging {
namespace {

// Ends with a space, so the reason can follow directly. The doubled curly quotes surround the
// camera's name.
constexpr std::string_view kFailedPrefix =
    "Failed to geotag the images of camera \u201c{}\u201d with its NMEA file. ";

// Every error record passes through here, so each one is fatal, is not a warning and carries the
// "camera" param.
common::FrontendErrorMessage Record(std::string_view code, std::string message,
                                    std::string_view camera) {
  return common::FrontendErrorMessage::New(common::ErrorContext::kNmeaGeoreferencing, true, false,
                                           code, std::move(message))
      .with_param("camera", std::string(camera));
}

std::string Prefixed(std::string_view camera, std::string_view rest) {
  // Only the prefix is used as a format string. The reason is appended afterwards, so braces
  // inside it stay plain text.
  return fmt::format(fmt::runtime(kFailedPrefix), camera) + std::string(rest);
}

// Counts are stored as floating-point params, exact up to 2^53.
double Number(std::size_t n) { return static_cast<double>(n); }

}  // namespace

// The message holds numbers rounded for reading, while the params hold the unrounded values under
// camelCase keys. Both are built in the same branch, so a change to a reason's fields has to reach
// both.
common::FrontendErrorMessage nmea_geotag_error_record(const common::TimeSyncError& error,
                                                      std::string_view camera_name) {
  using E = common::TimeSyncError;
  const std::string_view camera = camera_name;
  return std::visit(
      [&](const auto& reason) -> common::FrontendErrorMessage {
        using T = std::decay_t<decltype(reason)>;
        if constexpr (std::is_same_v<T, E::TooFewUsableFixes>) {
          return Record("163GC",
                        Prefixed(camera, fmt::format("Too few GPS fixes remain after quality "
                                                     "filtering (usable: {}, needed: {}).",
                                                     reason.usable, reason.required)),
                        camera)
              .with_param_value("usable", Number(reason.usable))
              .with_param_value("required", Number(reason.required));
        } else if constexpr (std::is_same_v<T, E::TooFewDistinctFixes>) {
          return Record("37GE",
                        Prefixed(camera, fmt::format("Fewer than {} GPS fixes have distinct "
                                                     "timestamps.",
                                                     reason.required)),
                        camera)
              .with_param_value("required", Number(reason.required));
        } else if constexpr (std::is_same_v<T, E::TooFewPosedImages>) {
          return Record("41GE",
                        Prefixed(camera, fmt::format("Too few of its images have a usable camera "
                                                     "pose from the reconstruction (usable: {}, "
                                                     "needed: {}).",
                                                     reason.usable, reason.required)),
                        camera)
              .with_param_value("usable", Number(reason.usable))
              .with_param_value("required", Number(reason.required));
        } else if constexpr (std::is_same_v<T, E::StepNotMultiple>) {
          return Record("45GE",
                        Prefixed(camera, fmt::format("The coarse search step ({} s) is not an "
                                                     "exact multiple of the grid step ({} s).",
                                                     common::FormatPlainDecimal(reason.coarse_step),
                                                     common::FormatPlainDecimal(reason.grid_step))),
                        camera)
              .with_param_value("coarseStep", reason.coarse_step)
              .with_param_value("gridStep", reason.grid_step);
        } else if constexpr (std::is_same_v<T, E::SpanTooShort>) {
          return Record("50GE",
                        Prefixed(camera, "The GPS log or the recording is too short to correlate "
                                         "them in time."),
                        camera);
        } else if constexpr (std::is_same_v<T, E::NoUsableOffset>) {
          return Record("54GE",
                        Prefixed(camera, "No UTC offset in the searched range produces a usable "
                                         "overlap between the image timestamps and the GPS log."),
                        camera);
        } else if constexpr (std::is_same_v<T, E::AmbiguousOffset>) {
          // Formatted once and used in both the message and the params, so the two cannot differ.
          // The forced sign makes one hour ahead read "+1.00".
          const std::string best = fmt::format("{:+.2f}", reason.best_hours);
          const std::string runner_up = fmt::format("{:+.2f}", reason.runner_up_hours);
          return Record(
                     "58GE",
                     Prefixed(camera,
                              fmt::format("Cannot choose between the UTC offsets {} h and {} h: "
                                          "their correlation scores {:.3f} and {:.3f} differ by "
                                          "only {:.3f} (at least {:.2f} is needed). An hour-scale "
                                          "offset is not guessed; please set the camera clock's "
                                          "UTC offset explicitly.",
                                          best, runner_up, reason.best_score,
                                          reason.runner_up_score, reason.margin,
                                          reason.required_margin)),
                     camera)
              .with_param("bestOffset", best)
              .with_param("runnerUpOffset", runner_up)
              .with_param_value("bestScore", reason.best_score)
              .with_param_value("runnerUpScore", reason.runner_up_score)
              .with_param_value("margin", reason.margin)
              .with_param_value("requiredMargin", reason.required_margin);
        } else {
          // Raised by no stage of the NMEA georeferencing; kept readable.
          return Record("54GE", Prefixed(camera, error.text()), camera);
        }
      },
      error.reason);
}

}  // namespace corvane::geotagging
