/*
 * Tests the cluster worker, from its plain rules to whole reconstructions of synthetic rings whose
 * true poses are known. MakeRing supplies a scene and the database cache made from it; a test runs
 * ReconstructCluster on chosen frames and compares the result with the truth and with the captured
 * log lines. Much of the worker's inner course, such as when it refines globally or how many
 * initial pairs it tries, is visible only through those lines, so their wording is part of what is
 * tested. Options are pushed to extremes to force the failure paths.
 */
#include "sfmkit/hsfm/cluster/cluster_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sfmkit/estimators/similarity_transform.h"
#include "sfmkit/hsfm/options.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::ThrownMessage;

// A synthetic scene and its database cache.
struct SmallScene {
  // Several tests unpack this struct as [scene, cache], so the order of the two members matters.
  MapperScene scene;
  std::shared_ptr<DatabaseCache> cache;
};

// A ring of `num_frames` frames (two-camera rigs when asked) with little
// keypoint noise, and its cache.
SmallScene MakeRing(int num_frames, int num_points,
                    const MapperSceneDatabaseOptions& db_options = {},
                    bool two_camera_rig = false) {
  MapperSceneOptions options;
  options.num_frames = num_frames;
  options.num_points = num_points;
  options.pixel_noise = 0.3;
  options.two_camera_rig = two_camera_rig;
  // The cache is filled in afterwards because it is made from the finished scene.
  SmallScene ring{MakeMapperScene(options), nullptr};
  ring.cache = MakeMapperSceneCache(ring.scene, db_options);
  return ring;
}

// A six-frame ring, made once.
const SmallScene& SmallRing() {
  // Built on first use and not freed, so no destructor runs at exit. The tests share it, which is
  // why it is handed out as const.
  static const SmallScene* small = new SmallScene(MakeRing(6, 300));
  return *small;
}

TEST(ClusterWorkerTest, GlobalRefinementScheduleFromTheInitialPair) {
  // Two frames after the initial pair, one registration per pass.
  std::vector<size_t> thresholds;
  // Feeds each threshold back in as the count at the last refinement, as if every refinement ran
  // exactly on time.
  for (size_t o = 2; thresholds.size() < 9;) {
    o = NextGlobalRefinementThreshold(o);
    thresholds.push_back(o);
  }
  // Up to 100 the fixed steps apply. From 100 to 250 the minimum step of 50 holds, since a quarter
  // of 200 is just 50. Then 250 adds 62.5 rounded to 63, and 313 adds 78.25 rounded to 78. The
  // check on 4000 reaches the cap: a quarter would be 1000, but 500 is added.
  EXPECT_EQ(thresholds, (std::vector<size_t>{10, 25, 50, 100, 150, 200, 250, 313, 391}));
  EXPECT_EQ(NextGlobalRefinementThreshold(4000), 4500u);
}

TEST(ClusterWorkerTest, GatesAreInclusiveAndFailOnNaN) {
  ClusterGateOptions gates;
  gates.enabled = true;
  ClusterStats passing;
  // All four measures sit exactly on the default bounds, so a strict comparison in any gate would
  // fail the first expectation.
  passing.registered_frame_ratio = 0.5;
  passing.mean_reproj_error_px = 3.0;
  passing.median_track_length = 3.0;
  passing.median_tri_angle_deg = 1.5;
  EXPECT_TRUE(PassesClusterGates(passing, gates));

  struct Case {
    // A pointer to member lets one table spoil a single measure at a time, which shows that each
    // gate can fail the cluster alone.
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
    // With the gates off the same spoiled measures must pass, NaN included. They are switched on
    // again for the next case.
    gates.enabled = false;
    EXPECT_TRUE(PassesClusterGates(stats, gates)) << c.value;
    gates.enabled = true;
  }
}

TEST(ClusterWorkerTest, NullCacheIsRefused) {
  const HsfmOptions options;
  testutil::LogCapture log;
  // The check both throws and logs an error, and both must name the missing member.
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
  // An empty list is no failure: the verdict keeps its default, and neither progress nor a log
  // line is produced.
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
  // Frame 3 enters the model once and frame 999 not at all, which leaves one image, too few for a
  // pair.
  EXPECT_EQ(result.reconstruction->NumImages(), 1u);
  EXPECT_EQ(result.stats.num_frames, 3u);
  // This early end returns the list as it was given, duplicate and order included; a completed
  // cluster returns it sorted without duplicates.
  EXPECT_THAT(result.unregistered_frame_ids, ElementsAre(3, 999, 3));
  EXPECT_FALSE(result.passed_gates);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

// Sorted so that the result does not depend on the iteration order of the model's frames.
std::vector<frame_t> FrameIds(const Reconstruction& model) {
  std::vector<frame_t> frame_ids;
  for (const auto& [frame_id, frame] : model.Frames()) frame_ids.push_back(frame_id);
  std::sort(frame_ids.begin(), frame_ids.end());
  return frame_ids;
}

// The largest distance between an image's centre in the model, mapped onto
// the truth by the similarity fitted to all centres, and its true centre.
double MaxAlignedCenterError(const Reconstruction& model, const Reconstruction& truth) {
  std::vector<Eigen::Vector3d> src;
  std::vector<Eigen::Vector3d> tgt;
  for (const auto& [image_id, image] : model.Images()) {
    if (!image.HasPose()) continue;
    src.push_back(image.ProjectionCenter());
    tgt.push_back(truth.Image(image_id).ProjectionCenter());
  }
  Matrix3x4d tgt_from_src;
  // Too few centres or a failed fit yields infinity, so that the callers' upper bounds fail
  // instead of passing on an error of 0.
  if (src.size() < 3 || !EstimateSim3d(src, tgt, &tgt_from_src)) {
    return std::numeric_limits<double>::infinity();
  }
  double max_error = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    max_error = std::max(max_error, (TransformPoint(tgt_from_src, src[i]) - tgt[i]).norm());
  }
  return max_error;
}

// The number of lines that begin with `prefix`, leaving the capture as is.
size_t CountLines(const testutil::LogCapture& log, const std::string& prefix) {
  size_t count = 0;
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  for (const std::string& line : log.Messages()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

// Repeats the worker's summary format with the values of the result, up to the bracket before the
// running time. The time differs from run to run and is matched by pattern instead.
std::string SummaryPrefix(uint32_t cluster_id, const ClusterResult& result) {
  return FormatString(
      "dorvik cluster %u: %zu/%zu frames, %zu points, mean reproj %.4f px, median track %.1f, "
      "median tri angle %.2f deg, %s (",
      cluster_id, static_cast<size_t>(result.stats.num_registered_frames),
      static_cast<size_t>(result.stats.num_frames), static_cast<size_t>(result.stats.num_points3D),
      result.stats.mean_reproj_error_px, result.stats.median_track_length,
      result.stats.median_tri_angle_deg,
      result.passed_gates ? "passed the gates" : "FAILED the gates");
}

TEST(ClusterWorkerSceneTest, ReconstructsASixtyFrameRing) {
  const SmallScene ring = MakeRing(60, 1500);
  const std::vector<frame_t> frame_ids = FrameIds(ring.scene.truth);
  ASSERT_EQ(frame_ids.size(), 60u);
  HsfmOptions options;
  options.cluster_gates.enabled = true;
  ClusterWorker worker(ring.cache, options, {}, nullptr);

  // At every progress report: the registered frames it stands for and the
  // global refinements begun so far.
  testutil::LogCapture log;
  std::vector<std::pair<size_t, size_t>> reports;
  const auto progress = [&](double fraction) {
    // Undoes the worker's scaling of growth to 0.9: a fraction of 0.15 stands for 10 frames of 60.
    // Rounding removes the floating-point error.
    reports.emplace_back(std::lround(fraction / 0.9 * 60),
                         CountLines(log, "dorvik global refinement 1/"));
  };
  const ClusterResult result = worker.ReconstructCluster(5, frame_ids, progress);

  ASSERT_NE(result.reconstruction, nullptr);
  const Reconstruction& model = *result.reconstruction;
  EXPECT_EQ(result.stats.num_frames, 60u);
  EXPECT_EQ(result.stats.num_registered_frames, 60u);
  EXPECT_EQ(model.NumRegFrames(), 60u);
  EXPECT_THAT(result.unregistered_frame_ids, IsEmpty());
  EXPECT_LT(result.stats.mean_reproj_error_px, 0.5);
  EXPECT_GT(result.final_global_error_px, 0.0);
  EXPECT_LT(result.final_global_error_px, result.stats.mean_reproj_error_px);
  EXPECT_TRUE(result.passed_gates);
  EXPECT_EQ(result.stats.num_points3D, model.NumPoints3D());
  EXPECT_GT(result.stats.median_track_length, 3.0);
  // Without priors the model has its own position, orientation and scale, so it is compared only
  // after a similarity fit, within 1 % of the scene size.
  EXPECT_LT(MaxAlignedCenterError(model, ring.scene.truth), 0.01 * ring.scene.scene_size);
  EXPECT_THAT(result.proposals, IsEmpty());  // no calibration layer

  const std::vector<std::string> summary = log.Take("dorvik cluster 5:");
  // A single line under this prefix also shows that no frame was reported as unregistered and no
  // warning was given.
  ASSERT_EQ(summary.size(), 1u);
  const std::string prefix = SummaryPrefix(5, result);
  EXPECT_EQ(summary[0].substr(0, prefix.size()), prefix);
  EXPECT_THAT(summary[0].substr(prefix.size()),
              ::testing::MatchesRegex("[0-9]+\\.[0-9] s\\)"));

  // Growth reports from the initial pair (2 frames) to 60, then 0.95 once.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().first, 2u);
  // The closing 0.95 is no frame count; under the same scaling it becomes 63.3, rounded to 63. It
  // is removed next, so that the last entry is the final growth report.
  EXPECT_EQ(reports.back().first, std::lround(0.95 / 0.9 * 60));
  reports.pop_back();
  EXPECT_EQ(reports.back().first, 60u);
  // One global refinement when 10, 25 and 50 frames are registered, and one
  // after the last registration (before the final report).
  std::vector<size_t> refined_at;
  // The worker reports growth after any refinement in the same pass, so a rise in the count
  // appears at the very number of frames that caused it. The refinement after the last
  // registration shows up only in the 0.95 report, which has been removed, and is therefore absent
  // from the list.
  for (size_t i = 1; i < reports.size(); ++i) {
    if (reports[i].second > reports[i - 1].second) refined_at.push_back(reports[i].first);
  }
  EXPECT_THAT(refined_at, ElementsAre(10, 25, 50));
}

TEST(ClusterWorkerSceneTest, FramesOutsideTheModelOrOutOfSightAreReported) {
  const SmallScene ring = MakeRing(24, 600);
  HsfmOptions options;
  ClusterWorker worker(ring.cache, options, {}, nullptr);
  testutil::LogCapture log;
  // Frame 13 faces the other side of the cylinder; frame 12345 is not cached.
  const ClusterResult result = worker.ReconstructCluster(2, {1, 2, 3, 4, 13, 12345});
  // Both kinds of missing frame are listed in ascending order, whether the model holds the frame
  // or not.
  EXPECT_THAT(result.unregistered_frame_ids, ElementsAre(13, 12345));
  EXPECT_EQ(result.stats.num_frames, 6u);
  EXPECT_EQ(result.stats.num_registered_frames, 4u);
  // Frames on this ring are 15 degrees apart, so frame 13 lies opposite frame 1 and sees none of
  // the points. Its line names its image; frame 12345 is not in the model and has no image to
  // name.
  EXPECT_THAT(log.Take("dorvik cluster 2: frame "),
              ElementsAre("dorvik cluster 2: frame 13 [image0013.jpg] not registered: never "
                          "attempted: 0 visible 3D point(s) at the end, 30 needed",
                          "dorvik cluster 2: frame 12345 not registered: not in the cluster "
                          "reconstruction"));
  // The pruned model keeps the registered frames only.
  EXPECT_EQ(result.reconstruction->NumFrames(), 4u);
}

TEST(ClusterWorkerSceneTest, FailedRegistrationsGetOneRefinementAndOneMorePass) {
  const SmallScene ring = MakeRing(12, 400);
  HsfmOptions options;
  // No pose finds enough inliers within this error.
  options.mapper.abs_pose_max_error = 0.001;
  ClusterWorker worker(ring.cache, options, {}, nullptr);
  testutil::LogCapture log;
  const ClusterResult result = worker.ReconstructCluster(2, FrameIds(ring.scene.truth));
  // Only the initial pair is registered, since it does not go through the pose estimation that the
  // tight error bound defeats.
  EXPECT_EQ(result.stats.num_registered_frames, 2u);
  ASSERT_EQ(result.unregistered_frame_ids.size(), 10u);
  // The first pass without a registration triggers the refinement. The second ends the loop, and
  // as the frame count is still 2 no further refinement follows.
  EXPECT_EQ(CountLines(log, "dorvik global refinement 1/"), 1u);
  const std::vector<std::string> lines = log.Take("dorvik cluster 2: frame ");
  ASSERT_EQ(lines.size(), 10u);
  size_t num_failed = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const frame_t frame_id = result.unregistered_frame_ids[i];
    // With one camera per frame the frame id also serves as the image id here, and likewise in the
    // pattern below.
    const std::string head = FormatString("dorvik cluster 2: frame %u [%s] not registered: ",
                                          frame_id, ring.cache->Image(frame_id).Name().c_str());
    ASSERT_EQ(lines[i].substr(0, head.size()), head);
    const std::string reason = lines[i].substr(head.size());
    // Which frames get an attempt depends on how many points they see, so either reason is
    // accepted for a single frame.
    if (reason.rfind("last registration attempt", 0) == 0) {
      ++num_failed;
      EXPECT_THAT(reason, ::testing::MatchesRegex(FormatString(
                              "last registration attempt \\(image #%u\\) failed: "
                              "INSUFFICIENT_INLIERS_AFTER_RANSAC \\(visible=[0-9]+ corrs=[0-9]+ "
                              "inliers=[0-9]+\\)",
                              frame_id)));
    } else {
      EXPECT_THAT(reason, ::testing::MatchesRegex("never attempted: [0-9]+ visible 3D "
                                                  "point\\(s\\) at the end, 30 needed"));
    }
  }
  // Makes sure that the branch for failed attempts was really exercised.
  EXPECT_GT(num_failed, 0u);
}

TEST(ClusterWorkerSceneTest, WithPosePriorsTheModelStaysInTheirFrame) {
  MapperSceneDatabaseOptions db_options;
  db_options.pose_priors = true;
  db_options.prior_position_stddev = 0.02;
  // The priors scatter by 0.02 around the true positions, well inside the 0.1 allowed for the
  // centres below.
  const auto [scene, cache] = MakeRing(20, 600, db_options);
  const HsfmOptions options;
  ClusterWorker worker(cache, options, {},
                       std::make_shared<const PosePriorMap>(cache->PosePriors()));
  const ClusterResult result = worker.ReconstructCluster(2, FrameIds(scene.truth));
  ASSERT_EQ(result.stats.num_registered_frames, 20u);
  // Not normalised: the centres sit at the true ones without any alignment.
  for (const auto& [image_id, image] : result.reconstruction->Images()) {
    EXPECT_LT((image.ProjectionCenter() - scene.truth.Image(image_id).ProjectionCenter()).norm(),
              0.1)
        << image.Name();
  }
}

TEST(ClusterWorkerSceneTest, RigFramesAreRegisteredWholeAndNamedByTheirImages) {
  const auto [scene, cache] = MakeRing(24, 800, {}, /*two_camera_rig=*/true);
  const HsfmOptions options;
  ClusterWorker worker(cache, options, {}, nullptr);
  testutil::LogCapture log;
  const ClusterResult result = worker.ReconstructCluster(2, {1, 2, 3, 4, 5, 6, 13});
  ASSERT_EQ(result.stats.num_registered_frames, 6u);
  // Six frames with two cameras each: a frame is registered with both of its images.
  EXPECT_EQ(result.stats.num_registered_images, 12u);
  EXPECT_LT(MaxAlignedCenterError(*result.reconstruction, scene.truth), 0.01 * scene.scene_size);
  const std::vector<std::string> lines = log.Take("dorvik cluster 2: frame ");
  ASSERT_EQ(lines.size(), 1u);
  // Frame 13 owns images 25 and 26, two per frame counted from 1, and the line joins their names
  // with a comma.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "dorvik cluster 2: frame 13 \\[image0025.jpg, image0026.jpg\\] not "
                            "registered: never attempted: [0-9]+ visible 3D point\\(s\\) at the "
                            "end, 30 needed"));
}

TEST(ClusterWorkerSceneTest, TheCalibrationScheduleProposesAndFlagsFocalFallbacks) {
  MapperSceneDatabaseOptions db_options;
  // No focal prior is stored, so the starting focal comes from default_focal_factor.
  db_options.prior_focal_length = false;
  const auto [scene, cache] = MakeRing(20, 600, db_options);

  // The first run lets the focal be estimated from a start that is 10 % off; the second makes the
  // covariance gate refuse it.
  for (const bool fail_tier2 : {false, true}) {
    SCOPED_TRACE(fail_tier2);
    HsfmOptions options;
    options.run_calibration_layer = true;
    options.calibration.default_focal_factor = 1.1;
    if (fail_tier2) {
      // No focal covariance is well enough conditioned for this. The group
      // starts at the true focal, so its re-lock leaves the model intact.
      options.calibration.tier2_max_condition = 1e-12;
      options.calibration.default_focal_factor = 1.0;
    }
    const CalibrationGroups groups = BuildCalibrationGroups(*cache, options.calibration);
    // Must hold before the first group is read.
    ASSERT_EQ(groups.groups.size(), 1u);
    const uint32_t group_id = groups.groups.begin()->first;
    ClusterWorker worker(cache, options, groups, nullptr);
    testutil::LogCapture log;
    const ClusterResult result = worker.ReconstructCluster(6, FrameIds(scene.truth));
    EXPECT_EQ(result.stats.num_registered_frames, 20u);
    ASSERT_EQ(result.proposals.size(), 1u);
    // One cluster and one group give one proposal, which carries the ids of both.
    EXPECT_EQ(result.proposals[0].group_id, group_id);
    EXPECT_EQ(result.proposals[0].cluster_id, 6);
    if (fail_tier2) {
      // The refused estimate flags the group as a fallback, though a proposal is still made for
      // it.
      EXPECT_THAT(result.focal_fallback_group_ids, ElementsAre(group_id));
      EXPECT_TRUE(log.Contains("failed the Tier-2 covariance gate"));
    } else {
      EXPECT_THAT(result.focal_fallback_group_ids, IsEmpty());
      // In the run that passes the gate the focal is marked as free in the proposal, and no group
      // is flagged.
      EXPECT_TRUE(result.proposals[0].free_mask.f);
    }
  }
}

TEST(ClusterWorkerSceneTest, RelaxationStepsHalveTheInitialPairAngle) {
  // Two neighbours 6 degrees apart on the ring: their points triangulate
  // under 8 to 16 degrees.
  const SmallScene ring = MakeRing(60, 600);
  // Only steps 2 and 4 halve the angle. A start of 16 reaches 8 at step 2 and finds the pair; 32
  // is at 16 after step 2 and reaches 8 at step 4; 64 ends at 16, which is still too strict for
  // these points.
  struct Case {
    double init_min_tri_angle;
    bool found;
    uint32_t init_relaxations;
  };
  for (const Case& c : std::vector<Case>{{16, true, 2}, {32, true, 4}, {64, false, 4}}) {
    SCOPED_TRACE(c.init_min_tri_angle);
    HsfmOptions options;
    options.mapper.init_min_tri_angle = c.init_min_tri_angle;
    ClusterWorker worker(ring.cache, options, {}, nullptr);
    testutil::LogCapture log;
    const ClusterResult result = worker.ReconstructCluster(1, {1, 2});
    EXPECT_EQ(result.init_relaxations, c.init_relaxations);
    EXPECT_EQ(result.stats.num_registered_frames, c.found ? 2u : 0u);
    // The warning about a missing initial pair is the only one expected, and only in the last
    // case.
    EXPECT_EQ(log.Warnings().size(), c.found ? 0u : 1u);
  }
}

TEST(ClusterWorkerSceneTest, RelaxationStepsHalveTheInitialPairInliers) {
  // Frames 1 and 3 see enough parallax at once; they share `shared` points.
  const SmallScene ring = MakeRing(60, 600);
  int shared = 0;
  // Counts the true points seen by both images. With one camera per frame, images 1 and 3 are
  // frames 1 and 3.
  for (const auto& [point3D_id, point3D] : ring.scene.truth.Points3D()) {
    bool in1 = false;
    bool in3 = false;
    for (const TrackElement& element : point3D.track.Elements()) {
      in1 = in1 || element.image_id == 1;
      in3 = in3 || element.image_id == 3;
    }
    shared += in1 && in3 ? 1 : 0;
  }
  // Guards the cases below against a scene with hardly any overlap, where the halved thresholds
  // would mean little.
  ASSERT_GT(shared, 50);
  // Integer halving decides the cases. With 51 shared points, 101 becomes 50 at step 1 and is met,
  // while 204 becomes 102 at step 1 and 51 at step 3. Step 2 halves only the angle, so it cannot
  // help here.
  struct Case {
    int init_min_num_inliers;
    uint32_t init_relaxations;
  };
  // Halved once (step 1) and twice (step 3).
  for (const Case& c : std::vector<Case>{{shared, 0}, {2 * shared - 1, 1}, {4 * shared, 3}}) {
    SCOPED_TRACE(c.init_min_num_inliers);
    HsfmOptions options;
    options.mapper.init_min_num_inliers = c.init_min_num_inliers;
    ClusterWorker worker(ring.cache, options, {}, nullptr);
    const ClusterResult result = worker.ReconstructCluster(1, {1, 3});
    EXPECT_EQ(result.init_relaxations, c.init_relaxations);
    EXPECT_EQ(result.stats.num_registered_frames, 2u);
  }
}

// The focal starts 10 % off and the covariance gate re-locks it there after
// the adjustment that freed it. The model is adjusted again to the re-locked
// focal, so the filters keep it (without that, every point missed its
// keypoints by far and the filters emptied the cluster).
TEST(ClusterWorkerSceneTest, AFocalReLockedByTheCovarianceGateKeepsTheModel) {
  MapperSceneDatabaseOptions db_options;
  db_options.prior_focal_length = false;
  const auto [scene, cache] = MakeRing(20, 600, db_options);
  HsfmOptions options;
  options.run_calibration_layer = true;
  options.cluster_gates.enabled = true;
  options.calibration.default_focal_factor = 1.1;
  // A limit this small makes the gate refuse the focal however good the adjustment was.
  options.calibration.tier2_max_condition = 1e-12;
  const CalibrationGroups groups = BuildCalibrationGroups(*cache, options.calibration);
  ClusterWorker worker(cache, options, groups, nullptr);
  testutil::LogCapture log;
  const ClusterResult result = worker.ReconstructCluster(6, FrameIds(scene.truth));
  EXPECT_TRUE(log.Contains("failed the Tier-2 covariance gate at its first focal unlock"));
  // Shows that the model was adjusted again after the re-lock, which is what keeps the points
  // within reach of the filters.
  EXPECT_TRUE(log.Has(google::GLOG_INFO, "dorvik global bundle adjustment: intrinsics re-locked "
                                         "at an earlier calibration; adjusting the model to them"));
  EXPECT_EQ(result.stats.num_registered_frames, 20u);
  // Equals the default gate bound, so the model would still be accepted with the focal held at its
  // wrong start.
  EXPECT_LT(result.stats.mean_reproj_error_px, 3.0);
  EXPECT_THAT(result.focal_fallback_group_ids, ElementsAre(groups.groups.begin()->first));
}

TEST(ClusterWorkerSceneTest, NoInitialPairAfterFourRelaxations) {
  const SmallScene& ring = SmallRing();
  HsfmOptions options;
  // Halved twice this is still far more than any pair shares.
  options.mapper.init_min_num_inliers = 100000;
  ClusterWorker worker(ring.cache, options, {}, nullptr);
  testutil::LogCapture log;
  const ClusterResult result = worker.ReconstructCluster(9, {2, 1, 2, 3});
  EXPECT_EQ(result.init_relaxations, 4u);
  EXPECT_FALSE(result.passed_gates);
  // The list comes back as given, with frame 2 twice, and the warning counts four frames for the
  // same reason.
  EXPECT_THAT(result.unregistered_frame_ids, ElementsAre(2, 1, 2, 3));
  ASSERT_NE(result.reconstruction, nullptr);
  EXPECT_EQ(result.reconstruction->NumRegFrames(), 0u);
  EXPECT_EQ(result.reconstruction->NumPoints3D(), 0u);
  EXPECT_THAT(log.Warnings(),
              ElementsAre("dorvik cluster 9: no suitable initial image pair among 4 frames"));
  // The warning is the cluster's only line: this ending writes neither lines per frame nor a
  // summary.
  EXPECT_THAT(log.Take("dorvik cluster 9:"), ElementsAre(::testing::HasSubstr("no suitable")));
}

TEST(ClusterWorkerSceneTest, TwentyTooSmallInitialModelsEndTheSearch) {
  // Enough frames for twenty initial pairs within the first thresholds.
  const SmallScene ring = MakeRing(30, 500);
  HsfmOptions options;
  // Every registered pair leaves fewer points than this.
  options.mapper.abs_pose_min_num_inliers = 100000;
  ClusterWorker worker(ring.cache, options, {}, nullptr);
  testutil::LogCapture log;
  const ClusterResult result = worker.ReconstructCluster(3, FrameIds(ring.scene.truth));
  // All twenty attempts are used up under the first thresholds, so no relaxation step is entered.
  EXPECT_EQ(result.init_relaxations, 0u);
  EXPECT_FALSE(result.passed_gates);
  EXPECT_EQ(result.unregistered_frame_ids.size(), 30u);
  EXPECT_THAT(log.Warnings(),
              ElementsAre("dorvik cluster 3: no suitable initial image pair among 30 frames"));
  // One adjustment per registered pair.
  EXPECT_EQ(log.Take("dorvik global bundle adjustment").size(), 20u);
}

TEST(ClusterWorkerSceneTest, GatesDecideTheVerdictOfACompletedCluster) {
  const SmallScene ring = MakeRing(12, 400);
  for (const bool enabled : {false, true}) {
    HsfmOptions options;
    options.cluster_gates.enabled = enabled;
    // Far below the 0.3 pixel noise of the scene, so this gate must fail on a model that is
    // otherwise complete.
    options.cluster_gates.max_mean_reproj_error_px = 0.01;
    ClusterWorker worker(ring.cache, options, {}, nullptr);
    testutil::LogCapture log;
    const ClusterResult result = worker.ReconstructCluster(1, FrameIds(ring.scene.truth));
    EXPECT_EQ(result.stats.num_registered_frames, 12u);
    // The same model passes with the gates off and fails with them on; the frames stay registered
    // either way.
    EXPECT_EQ(result.passed_gates, !enabled);
    const std::vector<std::string> summary = log.Take("dorvik cluster 1:");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_THAT(summary[0], ::testing::HasSubstr(enabled ? ", FAILED the gates (" :
                                                           ", passed the gates ("));
  }
}

}  // namespace
}  // namespace sfmkit
