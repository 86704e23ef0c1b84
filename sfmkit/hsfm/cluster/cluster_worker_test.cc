#include "sfmkit/hsfm/cluster/cluster_worker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sfmkit {
namespace {

TEST(ClusterWorkerTest, GlobalRefinementScheduleFromTheInitialPair) {
  // Two frames after the initial pair, one registration per pass.
  std::vector<size_t> thresholds;
  for (size_t o = 2; thresholds.size() < 9;) {
    o = NextGlobalRefinementThreshold(o);
    thresholds.push_back(o);
  }
  EXPECT_EQ(thresholds, (std::vector<size_t>{10, 25, 50, 100, 150, 200, 250, 313, 391}));
  EXPECT_EQ(NextGlobalRefinementThreshold(4000), 4500u);
}

TEST(ClusterWorkerTest, GatesAreInclusiveAndFailOnNaN) {
  ClusterGateOptions gates;
  gates.enabled = true;
  ClusterStats passing;
  passing.registered_frame_ratio = 0.5;
  passing.mean_reproj_error_px = 3.0;
  passing.median_track_length = 3.0;
  passing.median_tri_angle_deg = 1.5;
  EXPECT_TRUE(PassesClusterGates(passing, gates));

  struct Case {
    double ClusterStats::*measure;
    double value;
  };
  for (const Case& c : std::vector<Case>{
           {&ClusterStats::mean_reproj_error_px, 3.01},
           {&ClusterStats::mean_reproj_error_px, std::numeric_limits<double>::quiet_NaN()},
           {&ClusterStats::registered_frame_ratio, 0.49},
           {&ClusterStats::median_track_length, 2.9},
           {&ClusterStats::median_tri_angle_deg, 1.4}}) {
    ClusterStats stats = passing;
    stats.*c.measure = c.value;
    EXPECT_FALSE(PassesClusterGates(stats, gates)) << c.value;
    gates.enabled = false;
    EXPECT_TRUE(PassesClusterGates(stats, gates)) << c.value;
    gates.enabled = true;
  }
}

}  // namespace
}  // namespace sfmkit
