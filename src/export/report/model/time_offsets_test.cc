/*
 * Checks which GPS time offsets applied_time_offsets keeps, and that they stay in list order.
 */
#include "src/export/report/model/time_offsets.h"

#include <cmath>

#include <gtest/gtest.h>

namespace corvane::exports::report::model {
namespace {

TEST(TimeOffsetsTest, AppliedTimeOffsetsLeaveOutThoseWithoutAnOffset) {
  struct Case {
    std::vector<double> offsets;
    std::vector<double> kept;
  };
  for (const Case& c : std::vector<Case>{
           {{0.0, 1.5, 1e-17, -2.0}, {1.5, -2.0}},
           {{2.220446049250313e-16, -2.220446049250313e-16, 2.3e-16}, {2.3e-16}},
           {{NAN, INFINITY}, {INFINITY}},
           {{}, {}},
       }) {
    std::vector<common::GeoreferenceImagePose> poses(c.offsets.size());
    for (std::size_t i = 0; i < poses.size(); ++i) poses[i].time_offset_applied = c.offsets[i];
    // Compares exactly, so the epsilon itself must be dropped while 2.3e-16 stays. A NaN that was
    // kept would fail, as NaN equals nothing.
    EXPECT_EQ(applied_time_offsets(poses), c.kept);
  }
}

}  // namespace
}  // namespace corvane::exports::report::model
