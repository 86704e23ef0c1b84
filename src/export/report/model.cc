/*
 * Gathers the time offsets that were really applied to a list of poses, in one filtering pass that
 * keeps list order and repeated values.
 */
#include "src/export/report/model.h"

#include <cmath>
#include <limits>

namespace corvane::exports::report::model {

std::vector<double> applied_time_offsets(
    const std::vector<common::GeoreferenceImagePose>& poses) {
  std::vector<double> offsets;
  for (const common::GeoreferenceImagePose& pose : poses) {
    if (std::abs(pose.time_offset_applied) > std::numeric_limits<double>::epsilon()) {
      offsets.push_back(pose.time_offset_applied);
    }
  }
  return offsets;
}

}  // namespace corvane::exports::report::model
