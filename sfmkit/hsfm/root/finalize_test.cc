/*
 * Exercises the finalisation from its small passes up to a full run after merging. The first tests
 * call the bundle configuration, the points-only pass, the stop rule and the line formatter
 * directly. RootSceneTest adds a correspondence graph for track maintenance and the invariant
 * check, and FinalizeRootTest derives from it with a camera model too simple for the observations,
 * so that the core round has something to gain. The last test merges three clusters and compares
 * the refined result with the known truth. Log lines are part of what is checked, through a
 * capture drained by RootLines.
 */
#include "sfmkit/hsfm/root/finalize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "sfmkit/estimators/similarity_transform.h"
#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/hsfm/merge/merge_test_scene.h"
#include "sfmkit/hsfm/root/test_scene.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testutil::LogCapture;

// The lines of the capture that begin with "dorvik root".
std::vector<std::string> RootLines(LogCapture& log) { return log.Take("dorvik root"); }

// One of six frames is deregistered and another carries an IMU entry, so the configuration must
// follow registration and pick only camera data: five images, without id 777.
TEST(RootPassesTest, ConfigurationHoldsTheCameraDataOfRegisteredFrames) {
  Reconstruction model =
      test::MakeRingModel(6, 100, 1, CameraModelId::kSimpleRadial, {1000, 500, 375, 0});
  model.DeRegisterFrame(model.RegFrameIds().back());
  const frame_t first = model.RegFrameIds().front();
  model.Frame(first).AddDataId(data_t(sensor_t(SensorType::IMU, 1), 777));

  const BundleAdjustmentConfig config = BuildRootBundleConfig(model);
  EXPECT_EQ(config.NumImages(), 5);
  EXPECT_FALSE(config.HasImage(777));
  for (const frame_t frame_id : model.RegFrameIds()) {
    for (const image_t image_id : model.Frame(frame_id).ImageIds()) {
      EXPECT_TRUE(config.HasImage(image_id));
    }
  }
  EXPECT_EQ(config.gauge, BundleAdjustmentGauge::NONE);
  EXPECT_THAT(config.ConstantCamIntrinsics(), IsEmpty());
  EXPECT_THAT(config.ConstantRigFromWorldPoses(), IsEmpty());
}

TEST(RootPassesTest, PointsOnlyPassMovesOnlyPoints) {
  Reconstruction model =
      test::MakeRingModel(8, 300, 1, CameraModelId::kSimpleRadial, {1000, 500, 375, -0.05});
  std::mt19937 rng(5);
  std::normal_distribution<double> gauss(0.0, 0.02);
  for (auto& [point3D_id, point3D] : model.Points3D()) {
    point3D.xyz += Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng));
  }
  model.UpdatePoint3DErrors();
  const Reconstruction before = model;
  const double error_before = hsfm::MeanReprojectionError(model);

  HsfmOptions options;
  LogCapture log;
  ASSERT_TRUE(RootPointsOnlyPass(options, "under test", &model));
  // Compared exactly, without tolerance: blocks held constant must come out with the same values,
  // and a tiny drift would mean they were optimised.
  EXPECT_EQ(model.Camera(1).params, before.Camera(1).params);
  for (const auto& [frame_id, frame] : before.Frames()) {
    EXPECT_EQ(model.Frame(frame_id).RigFromWorld().translation, frame.RigFromWorld().translation);
    EXPECT_EQ(model.Frame(frame_id).RigFromWorld().rotation.coeffs(),
              frame.RigFromWorld().rotation.coeffs());
  }
  EXPECT_LT(hsfm::MeanReprojectionError(model), 0.5 * error_before);
  // Point errors were recomputed for the new positions.
  const Point3D& point3D = model.Points3D().begin()->second;
  // Recomputing on a copy leaves the model under test alone; an equal error shows that the pass
  // had already refreshed it.
  Reconstruction recomputed = model;
  recomputed.UpdatePoint3DErrors();
  EXPECT_EQ(point3D.error, recomputed.Point3D(model.Points3D().begin()->first).error);
  const std::vector<std::string> lines = RootLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("dorvik root: points-only pass under test: " +
                                     std::to_string(model.NumPoints3D()) +
                                     " points, err [0-9.]+ -> [0-9.]+ px \\[ceres\\]"));

  // Switched off, or one registered frame: nothing happens.
  const Reconstruction settled = model;
  options.root.final_dense_points_only = false;
  EXPECT_FALSE(RootPointsOnlyPass(options, "off", &model));
  options.root.final_dense_points_only = true;
  Reconstruction single = model;
  const std::vector<frame_t> frame_ids = single.RegFrameIds();
  // Starting at 1 keeps the first frame. The ids were copied first, since deregistering frames
  // changes the model's own list.
  for (size_t i = 1; i < frame_ids.size(); ++i) single.DeRegisterFrame(frame_ids[i]);
  EXPECT_FALSE(RootPointsOnlyPass(options, "single", &single));
  // Empty only because the earlier RootLines call took the first pass's line out of the capture.
  EXPECT_THAT(RootLines(log), IsEmpty());
  for (const auto& [point3D_id, point3D] : settled.Points3D()) {
    EXPECT_EQ(model.Point3D(point3D_id).xyz, point3D.xyz);
  }
}

TEST(RootPassesTest, RetriangulationStopRuleAndRoundLine) {
  struct Case {
    double e0, e1;
    bool more;
  };
  // The cases straddle both limits: a 4 % gain below 1.2 px stops, 5 % continues, 1.25 px
  // continues although it got worse, and 2.0 to 1.99 continues on the absolute limit despite a
  // gain of 0.5 %. A zero start must stop without dividing.
  for (const Case& c : std::vector<Case>{{1.0, 0.96, false},
                                         {1.0, 0.95, true},
                                         {1.0, 1.25, true},
                                         {2.0, 1.99, true},
                                         {0.0, 1.0, false},
                                         {0.0, 0.0, false}}) {
    EXPECT_EQ(ContinueRetriangulationRounds(c.e0, c.e1), c.more) << c.e0 << " -> " << c.e1;
  }

  RootRoundResult round;
  round.accepted = true;
  round.attempts = 1;
  round.target_freed = true;
  round.freed_names = {"focal", "k1"};
  round.error_before = 1.23456;
  round.error_after = 0.5;
  EXPECT_EQ(FormatRootRoundLine("core", round),
            "dorvik root: [core] accepted after 1 attempt(s), target freed, freed {focal, k1}, "
            "full-set 1.2346 -> 0.5000 px");
  round.accepted = false;
  round.target_freed = false;
  round.attempts = 3;
  // An empty list has to print the word "nothing" inside the braces, and the non-empty reason set
  // below brings in the "rejected because" suffix.
  round.freed_names.clear();
  round.error_after = round.error_before;
  round.reason = "bundle adjustment failed";
  EXPECT_EQ(FormatRootRoundLine("k4", round),
            "dorvik root: [k4] REJECTED after 3 attempt(s), target LOCKED, freed {nothing}, "
            "full-set 1.2346 -> 1.2346 px -- rejected because bundle adjustment failed");
}

// A ring with its database cache, for the steps that need correspondences.
class RootSceneTest : public ::testing::Test {
 protected:
  explicit RootSceneTest(CameraModelId model = CameraModelId::kSimpleRadial,
                         std::vector<double> params = {1000, 500, 375, -0.05}) {
    MapperSceneOptions options;
    options.num_frames = 20;
    options.num_points = 800;
    options.camera_model = model;
    options.camera_params = std::move(params);
    const MapperScene scene = MakeMapperScene(options);
    model_ = scene.truth;
    graph_ = MakeMapperSceneCache(scene)->CorrespondenceGraph();
  }

  // Builds the context the way FinalizeRoot does, with ignore_two_view_tracks off. The
  // triangulator options are copied again on each call, so changes a test makes to options_
  // beforehand take effect; the pointers refer to fixture members and stay valid for the test.
  RootRetriangulationContext Context() {
    triangulator_options_ = options_.triangulation;
    triangulator_options_.ignore_two_view_tracks = false;
    RootRetriangulationContext context;
    context.reconstruction = &model_;
    context.correspondence_graph = &graph_;
    context.options = &options_;
    context.report = &report_;
    context.triangulator_options = &triangulator_options_;
    return context;
  }

  HsfmOptions options_;
  Reconstruction model_;
  std::shared_ptr<const CorrespondenceGraph> graph_;
  RootReport report_;
  // A member and not a local of Context, since the returned context points at it.
  TriangulatorOptions triangulator_options_;
};

TEST_F(RootSceneTest, CompleteMergeFilterCountsIntoTheReport) {
  // Take 30 observations out of long tracks; completion puts them back.
  int removed = 0;
  for (const auto& [point3D_id, point3D] : model_.Points3D()) {
    // At least three observations remain on each shortened track. The element is copied because
    // the deletion changes the track it was read from.
    if (point3D.track.Length() < 4) continue;
    const TrackElement element = point3D.track.Elements().back();
    model_.DeleteObservation(element.image_id, element.point2D_idx);
    if (++removed == 30) break;
  }
  ASSERT_EQ(removed, 30);
  // A non-zero start shows that the step adds to the counter: 5 plus 30 restored gives at least
  // 35, where overwriting could leave 30.
  report_.retriangulated = 5;
  CompleteMergeFilter(Context(), "root: under test", false);
  EXPECT_GE(report_.retriangulated, 5u + 30u);
  EXPECT_LT(report_.filtered, 50u);
}

TEST_F(RootSceneTest, ObservationInvariantThrowsOnlyWhenChecked) {
  // One observation of an image the model does not hold.
  model_.Points3D().begin()->second.track.AddElement(9999, 0);
  const auto obs_manager = std::make_shared<ObservationManager>(model_, graph_);
  CheckRootObservationInvariant(options_, *obs_manager, "unchecked");

  options_.check_observation_invariant = true;
  LogCapture log;
  // Caught by hand because the full text matters: the 1 in (1 vs. 0) is the single track element
  // added for image 9999, and the label ends up in the brackets.
  try {
    CheckRootObservationInvariant(options_, *obs_manager, "root: after complete / merge / filter");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()),
              "Check failed: obs_manager->CountOrphanObservations(step) == size_t{0} (1 vs. 0) "
              "dorvik root: the observation invariant broke at [root: after complete / merge / "
              "filter]");
  }
  EXPECT_TRUE(log.Has(google::GLOG_ERROR,
                      "Check failed: obs_manager->CountOrphanObservations(step) == size_t{0} (1 "
                      "vs. 0) dorvik root: the observation invariant broke at [root: after "
                      "complete / merge / filter]"));
  // The step checks before it changes anything.
  EXPECT_THROW(CompleteMergeFilter(Context(), "root: first", true), std::invalid_argument);
  EXPECT_TRUE(log.Contains("invariant broke at [root: first]"));
}

// The merged ring of a RADIAL camera that the clusters estimated as
// SIMPLE_RADIAL.
class FinalizeRootTest : public RootSceneTest {
 protected:
  // Observations come from a RADIAL camera with k2 = 0.06; model id and parameters are then cut
  // back together to SIMPLE_RADIAL, whose list has four entries and not five. The missing k2
  // leaves a systematic error that an upgrade in the core round can remove.
  FinalizeRootTest() : RootSceneTest(CameraModelId::kRadial, {1000, 500, 375, -0.08, 0.06}) {
    Camera& camera = model_.Camera(1);
    camera.model_id = CameraModelId::kSimpleRadial;
    camera.params = {1000, 500, 375, -0.08};
    model_.UpdatePoint3DErrors();
    test::OpenRoundGates(&options_.calibration);
  }

  // Built anew for each run, because FinalizeRoot may change the schedule it is given. Call it
  // while model_ is still in its starting state, as the groups are fused from that model.
  CalibSchedule MakeSchedule() const {
    return CalibSchedule(options_.calibration,
                         test::FusedGroupsOf(model_, options_.calibration));
  }

  PosePriors no_priors_;
};

// Follows one complete run on the cut-back camera: only the core round qualifies, so the two
// others must leave an explaining note and stay out of the log.
TEST_F(FinalizeRootTest, RunsTheCoreRoundThenRetriangulationAndPointsOnlyPasses) {
  CalibSchedule schedule = MakeSchedule();
  LogCapture log;
  FinalizeRoot(&report_, options_, graph_, no_priors_, {}, &schedule, &model_);

  EXPECT_TRUE(report_.core.ran);
  EXPECT_TRUE(report_.core.accepted) << report_.core.reason;
  EXPECT_FALSE(report_.tangential.ran);
  EXPECT_THAT(report_.tangential.notes,
              ElementsAre("no camera has both an accepted principal point and a model carrying "
                          "p1 / p2 (the accepted k3 upgrade, or a supplied Brown model) -- see "
                          "the core round"));
  EXPECT_FALSE(report_.k4.ran);
  EXPECT_THAT(report_.k4.notes,
              ElementsAre("no camera has both an accepted k3 and a model carrying k4 (a "
                          "supplied FRAME_BROWN_FULL) -- see the core round"));
  // With neither later round run, their totals stay 0 and the report falls back to the core
  // round's counts.
  EXPECT_EQ(report_.reduced_kept, report_.core.reduced_kept);
  EXPECT_EQ(report_.reduced_total, report_.core.reduced_total);
  EXPECT_TRUE(report_.points_only_ran);
  EXPECT_LT(report_.mean_error_after, 0.8 * report_.mean_error_before);
  EXPECT_LT(report_.mean_error_after, 1.0);
  // Accepting the round replaces the camera model: k2 is back, which the freed list in the log
  // line below also shows.
  EXPECT_EQ(model_.Camera(1).model_id, CameraModelId::kRadial);
  EXPECT_EQ(schedule.Groups().Group(0).provenance, 4);

  const std::vector<std::string> lines = RootLines(log);
  std::vector<std::string> round_lines;
  for (const std::string& line : lines) {
    if (line.rfind("dorvik root: [", 0) == 0) round_lines.push_back(line);
  }
  ASSERT_EQ(round_lines.size(), 1u);
  EXPECT_THAT(round_lines[0],
              MatchesRegex("dorvik root: \\[core\\] accepted after 1 attempt\\(s\\), target "
                           "freed, freed \\{focal, k1, k2\\}, full-set [0-9.]+ -> [0-9.]+ px"));
  EXPECT_THAT(lines.back(), MatchesRegex("dorvik root: reduced [0-9]+ / [0-9]+ observations, "
                                         "retriangulated [0-9]+, filtered [0-9]+, full-set error "
                                         "[0-9.]+ -> [0-9.]+ px \\([0-9]+\\.[0-9] s\\)"));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("points-only pass as the final pass")));
}

// Each run gets its own schedule and a copy of model_, while options_ carries over from block to
// block. report_ is reused: points_only_ran is true after the first block, so the false expected
// in the second also depends on FinalizeRoot resetting the report.
TEST_F(FinalizeRootTest, RoundAndPassSwitches) {
  {
    // No retriangulation round; the final points-only pass still runs.
    options_.root.num_retriangulation_rounds = 0;
    CalibSchedule schedule = MakeSchedule();
    Reconstruction model = model_;
    LogCapture log;
    FinalizeRoot(&report_, options_, graph_, no_priors_, {}, &schedule, &model);
    EXPECT_TRUE(report_.points_only_ran);
    const std::vector<std::string> lines = RootLines(log);
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("after a reduced round"))));
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("points-only pass as the final pass")));
  }
  {
    // No points-only pass at all.
    options_.root.num_retriangulation_rounds = 1;
    options_.root.final_dense_points_only = false;
    CalibSchedule schedule = MakeSchedule();
    Reconstruction model = model_;
    LogCapture log;
    FinalizeRoot(&report_, options_, graph_, no_priors_, {}, &schedule, &model);
    EXPECT_FALSE(report_.points_only_ran);
    EXPECT_THAT(RootLines(log),
                ::testing::Not(::testing::Contains(HasSubstr("points-only pass"))));
  }
  // Switched off, or one registered frame: the model is returned as it came,
  // silently.
  for (const bool one_frame : {false, true}) {
    // One value drives both cases: false switches the refinement off with all frames present, true
    // leaves it on but keeps one frame. Each run thus has a single reason to return early.
    options_.root.enabled = one_frame;
    CalibSchedule schedule = MakeSchedule();
    Reconstruction model = model_;
    if (one_frame) {
      const std::vector<frame_t> frame_ids = model.RegFrameIds();
      for (size_t i = 1; i < frame_ids.size(); ++i) model.DeRegisterFrame(frame_ids[i]);
    }
    const double before = hsfm::MeanReprojectionError(model);
    LogCapture log;
    FinalizeRoot(&report_, options_, graph_, no_priors_, {}, &schedule, &model);
    EXPECT_FALSE(report_.core.ran);
    EXPECT_EQ(report_.mean_error_before, before);
    EXPECT_EQ(report_.mean_error_after, before);
    EXPECT_EQ(model.Camera(1).model_id, CameraModelId::kSimpleRadial);
    EXPECT_THAT(RootLines(log), IsEmpty());
  }
}

TEST(MergeAndRootTest, ThreeClustersOfARingBecomeOneRefinedModel) {
  MapperSceneOptions options;
  options.num_frames = 60;
  options.num_points = 1200;
  const MapperScene scene = MakeMapperScene(options);
  const std::shared_ptr<const CorrespondenceGraph> graph =
      MakeMapperSceneCache(scene)->CorrespondenceGraph();
  std::vector<MergeClusterEntry> entries;
  // Inclusive frame ranges: neighbours share four frames, 20 to 23 and 40 to 43, which give the
  // merge something to align on. Together they cover all 60.
  const std::vector<std::pair<size_t, size_t>> ranges = {{0, 23}, {20, 43}, {40, 59}};
  for (size_t k = 0; k < ranges.size(); ++k) {
    auto model = std::make_shared<Reconstruction>(test::ClusterModelOf(
        scene.truth, test::FrameRange(scene.truth, ranges[k].first, ranges[k].second)));
    // Each cluster gets its own coordinate frame: for k = 2 the scale is 2.0, the turn 0.6 rad
    // about x and the shift (2, 0, 2). Merging has to bridge these differences.
    model->Transform(Sim3d(1.0 + 0.5 * static_cast<double>(k),
                           Eigen::Quaterniond(Eigen::AngleAxisd(0.3 * static_cast<double>(k),
                                                                Eigen::Vector3d::UnitX())),
                           Eigen::Vector3d(static_cast<double>(k), 0, 2)));
    entries.push_back({static_cast<uint32_t>(k), model});
  }
  HsfmOptions options_hsfm;
  BundleAdjustmentOptions ba_options = options_hsfm.MakeBundleAdjustmentOptions();
  HsfmMergeReport merge_report;
  const std::vector<std::shared_ptr<Reconstruction>> models =
      MergeClusters(&entries, CalibrationGroups(), options_hsfm.merge, ba_options, PosePriors(),
                    &merge_report);
  ASSERT_EQ(models.size(), 1u);
  // Joining three clusters into one takes two accepted merges.
  EXPECT_EQ(merge_report.num_accepted, 2u);
  Reconstruction& model = *models[0];

  CalibSchedule schedule(options_hsfm.calibration,
                         test::FusedGroupsOf(model, options_hsfm.calibration));
  RootReport report;
  FinalizeRoot(&report, options_hsfm, graph, PosePriors(), {}, &schedule, &model);
  EXPECT_TRUE(report.core.ran);
  EXPECT_EQ(model.NumRegFrames(), 60u);
  EXPECT_LT(report.mean_error_after, 1.0);

  // Camera centres against the truth after the best similarity.
  std::vector<Eigen::Vector3d> src;
  std::vector<Eigen::Vector3d> tgt;
  for (const image_t image_id : model.RegImageIds()) {
    src.push_back(model.Image(image_id).ProjectionCenter());
    tgt.push_back(scene.truth.Image(image_id).ProjectionCenter());
  }
  // The refined model lives in an arbitrary similarity frame, so centres can be compared only
  // after a fit. src and tgt are filled in the same loop, so equal indices mean the same image.
  Matrix3x4d truth_from_model;
  ASSERT_TRUE(EstimateSim3d(src, tgt, &truth_from_model));
  for (size_t i = 0; i < src.size(); ++i) {
    EXPECT_LT((truth_from_model * src[i].homogeneous() - tgt[i]).norm(), 0.01 * scene.scene_size);
  }
}

}  // namespace
}  // namespace sfmkit
