#include "sfmkit/hsfm/cluster/cluster_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sfmkit/hsfm/options.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::ThrownMessage;

// A small ring scene and its database cache, made once.
struct SmallScene {
  MapperScene scene;
  std::shared_ptr<DatabaseCache> cache;
};

const SmallScene& SmallRing() {
  static const SmallScene* small = [] {
    MapperSceneOptions options;
    options.num_frames = 6;
    options.num_points = 300;
    auto* result = new SmallScene{MakeMapperScene(options), nullptr};
    result->cache = MakeMapperSceneCache(result->scene);
    return result;
  }();
  return *small;
}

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

TEST(ClusterWorkerTest, NullCacheIsRefused) {
  const HsfmOptions options;
  testutil::LogCapture log;
  EXPECT_EQ(ThrownMessage([&] { ClusterWorker worker(nullptr, options, {}, nullptr); }),
            "'database_cache_' Must be non NULL");
  EXPECT_THAT(log.Errors(), ElementsAre(::testing::HasSubstr("'database_cache_'")));
}

TEST(ClusterWorkerTest, EmptyFrameListReturnsAtOnce) {
  const HsfmOptions options;
  ClusterWorker worker(SmallRing().cache, options, {}, nullptr);
  testutil::LogCapture log;
  int num_progress_calls = 0;
  const ClusterResult result =
      worker.ReconstructCluster(7, {}, [&](double) { ++num_progress_calls; });
  EXPECT_EQ(result.cluster_id, 7u);
  EXPECT_EQ(result.reconstruction, nullptr);
  EXPECT_EQ(result.stats.num_frames, 0u);
  EXPECT_TRUE(result.passed_gates);
  EXPECT_EQ(num_progress_calls, 0);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST(ClusterWorkerTest, ClusterOfOneImageFailsSilently) {
  const HsfmOptions options;
  ClusterWorker worker(SmallRing().cache, options, {}, nullptr);
  testutil::LogCapture log;
  // Frame 3 twice and a frame the cache does not hold: one image.
  const ClusterResult result = worker.ReconstructCluster(4, {3, 999, 3});
  ASSERT_NE(result.reconstruction, nullptr);
  EXPECT_EQ(result.reconstruction->NumImages(), 1u);
  EXPECT_EQ(result.stats.num_frames, 3u);
  EXPECT_THAT(result.unregistered_frame_ids, ElementsAre(3, 999, 3));
  EXPECT_FALSE(result.passed_gates);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

}  // namespace
}  // namespace sfmkit
