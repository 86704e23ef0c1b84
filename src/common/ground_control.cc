/*
 * Counts and marks ground-control records in a single pass over the caller's own storage.
 */
#include "src/common/ground_control.h"

#include <algorithm>

namespace corvane::common {

std::size_t count_usable_gcps(std::span<const GroundControlPoint> points) {
  return static_cast<std::size_t>(std::count_if(points.begin(), points.end(), [](const auto& p) {
    // These test presence, not value, so an altitude of 0 still counts.
    return p.lat && p.lon && p.alt && p.observation_list.size() > 2;
  }));
}

void mark_orientation_rows_in_sample(std::span<GcpErrorReportRow> rows) {
  for (GcpErrorReportRow& row : rows) {
    if (row.role == "orientation") row.in_sample = true;
  }
}

}  // namespace corvane::common
