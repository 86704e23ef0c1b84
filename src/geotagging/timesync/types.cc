#include "src/geotagging/timesync/types.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace corvane::geotagging::timesync {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kMaxNanoseconds = 999'999'999;

// Floor division for negative instants (before 1970).
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

UtcTimestamp UtcTimestamp::FromTimeOfDay(std::chrono::sys_days date, double seconds_of_day) {
  UtcTimestamp stamp;
  stamp.date = date;
  const double whole = std::floor(seconds_of_day);
  // Comparisons in floating point: no cast of a value out of range.
  stamp.second_of_day = whole >= 86399.0 ? 86399u
                        : whole > 0.0    ? static_cast<std::uint32_t>(whole)
                                         : 0u;
  const double nanos = std::round((seconds_of_day - whole) * 1e9);
  stamp.nanoseconds = nanos >= 999999999.0 ? kMaxNanoseconds
                      : nanos > 0.0        ? static_cast<std::uint32_t>(nanos)
                                           : 0u;
  return stamp;
}

std::int64_t MillisecondsSinceEpoch(std::chrono::sys_days date, std::int64_t second_of_day,
                                    std::uint32_t nanoseconds) {
  const std::int64_t days = date.time_since_epoch().count();
  return (days * kSecondsPerDay + second_of_day) * 1000 + nanoseconds / 1'000'000;
}

std::int64_t UtcTimestamp::MillisecondsSinceEpoch() const {
  return timesync::MillisecondsSinceEpoch(date, second_of_day, nanoseconds);
}

double UtcTimestamp::Seconds() const {
  return static_cast<double>(MillisecondsSinceEpoch()) / 1000.0;
}

common::DateTime UtcTimestamp::ToDateTime() const {
  return common::DateTime{date.time_since_epoch().count() * kSecondsPerDay + second_of_day,
                          nanoseconds};
}

UtcTimestamp UtcTimestamp::FromDateTime(const common::DateTime& instant) {
  const std::int64_t days = FloorDiv(instant.seconds, kSecondsPerDay);
  UtcTimestamp stamp;
  stamp.date = std::chrono::sys_days{std::chrono::days{days}};
  stamp.second_of_day = static_cast<std::uint32_t>(instant.seconds - days * kSecondsPerDay);
  stamp.nanoseconds = std::min(instant.nanoseconds, kMaxNanoseconds);
  return stamp;
}

FixQuality FixQuality::FromNumber(std::uint8_t number) {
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
  if (quality.kind == FixQuality::Kind::kOther) return fmt::format("Other({})", quality.raw);
  return std::string(kNames[static_cast<std::size_t>(quality.kind)]);
}

std::string_view to_string(AltitudeDatum datum) {
  return datum == AltitudeDatum::kMsl ? "Msl" : "Wgs84Ellipsoidal";
}

std::string_view to_string(SnapKind kind) {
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

}  // namespace corvane::geotagging::timesync
