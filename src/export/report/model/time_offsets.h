// The time offsets that georeferencing applied to the images' GPS times.
#pragma once

#include <vector>

#include "src/common/project_chunk.h"

namespace corvane::exports::report::model {

// The `time_offset_applied` of each pose, in list order, keeping only those
// whose magnitude is above the double epsilon (2.220446049250313e-16):
// images without an applied offset do not count; NaN is dropped.
std::vector<double> applied_time_offsets(const std::vector<common::GeoreferenceImagePose>& poses);

}  // namespace corvane::exports::report::model
