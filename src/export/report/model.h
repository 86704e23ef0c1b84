// The data model of the processing report: values the report's sections
// take from the chunk.
#pragma once

#include <vector>

#include "src/common/project_chunk.h"

namespace corvane::exports::report::model {

// The applied time offset of each pose, in list order, keeping only those
// larger in magnitude than the double-precision machine epsilon (NaN left
// out too): images without an applied offset do not count.
std::vector<double> applied_time_offsets(
    const std::vector<common::GeoreferenceImagePose>& poses);

}  // namespace corvane::exports::report::model
