// Two operations on a chunk's ground-control records for the
// ground-control commands: counting the points georegistration can use and
// marking the orientation rows of an error report as part of the sample.
#pragma once

#include <cstddef>
#include <span>

#include "src/common/project_chunk.h"

namespace corvane::common {

// The points with latitude, longitude and altitude and at least three
// observations, whatever their kind.
std::size_t count_usable_gcps(std::span<const GroundControlPoint> points);

// Sets `in_sample` on every row whose role is exactly "orientation"; other
// rows stay as they are.
void mark_orientation_rows_in_sample(std::span<GcpErrorReportRow> rows);

}  // namespace corvane::common
