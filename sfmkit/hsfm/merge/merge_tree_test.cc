/*
 * Checks the pairwise joining of cluster models at three levels: the order in which edges are
 * walked, the bookkeeping of images and tracks when one model is poured into another, and full
 * merges with alignment and seam adjustment. The walk is tested on plain counts without any model,
 * and the track rules on tiny models with identity poses. The full merges cut overlapping frame
 * ranges from one ring of known geometry and give most cuts a different similarity, so a merge has
 * to recover the transform between them. Results are judged by counts, log lines and the distance
 * of the image centres from the truth; rollback tests compare against copies taken before the
 * call.
 */
#include "sfmkit/hsfm/merge/merge_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sfmkit/estimators/similarity_transform.h"
#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/hsfm/merge/merge_test_scene.h"
#include "sfmkit/hsfm/merge/seam_adjustment.h"
#include "sfmkit/hsfm/root/test_scene.h"
#include "sfmkit/scene/test_model.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

// Runs the walk with fixed registered-image counts (a target grows by its
// source's count) and accepts every pair except those listed as failing.
std::vector<std::pair<size_t, size_t>> Walk(const std::vector<MergeEdge>& edges,
                                            std::vector<size_t> counts,
                                            const std::vector<std::pair<size_t, size_t>>& failing) {
  // Holds rejected attempts as well as accepted ones, in call order, so a pair that the walk skips
  // shows up as a missing entry.
  std::vector<std::pair<size_t, size_t>> attempts;
  // `counts` is this function's own copy, captured by reference in both callbacks, so the walk
  // sees a target's growth the next time it asks for its size.
  WalkMergeTree(
      edges, counts.size(), [&](size_t k) { return counts[k]; },
      [&](size_t source, size_t target) {
        attempts.emplace_back(source, target);
        for (const auto& pair : failing) {
          if (pair == std::make_pair(source, target)) return false;
        }
        // Only the target's entry changes: after an accepted merge it is the root that stands for
        // both components, and the source's old count no longer matters.
        counts[target] += counts[source];
        return true;
      });
  return attempts;
}

// Traces small graphs by hand. In the first, both edges weigh 500, so (0,2) precedes (1,2), and
// node 2 with 9 images is the target both times. In the last, 1 into 0 fails at weight 100 and the
// edge of weight 90 is skipped. Weight 80 merges 2 into 0, which grows from 6 to 9, so the edge
// (1,2) of weight 70 now means 1 into 0 and is tried once more.
TEST(WalkMergeTreeTest, OrderDirectionAndMemo) {
  using Attempts = std::vector<std::pair<size_t, size_t>>;
  // Equal weights: the lower first index goes first; the larger component
  // is the target.
  EXPECT_EQ(Walk({{1, 2, 500}, {0, 2, 500}}, {5, 5, 9}, {}), (Attempts{{0, 2}, {1, 2}}));
  // Equal registered images: the root of the edge's lower index is the target.
  EXPECT_EQ(Walk({{0, 1, 10}}, {4, 4}, {}), (Attempts{{1, 0}}));
  // A rejected pair (1 into 0) is skipped while neither component changed,
  // and tried again once 0 has absorbed 2.
  EXPECT_EQ(Walk({{0, 1, 100}, {0, 1, 90}, {0, 2, 80}, {1, 2, 70}}, {6, 5, 3}, {{1, 0}}),
            (Attempts{{1, 0}, {2, 0}, {1, 0}}));
}

// Pins the borders of the decision. An equal error is kept and a rise from 1.20 to 1.21 is not,
// while a starting error of 0.0 accepts even 3.0. With the first argument true the result is
// discarded although the error fell from 1.20 to 1.00.
TEST(SeamAdjustmentTest, KeepsOnlyWhenTheFullSetErrorDidNotGrow) {
  EXPECT_FALSE(KeepSeamAdjustment(false, 1.20, 1.21));
  EXPECT_TRUE(KeepSeamAdjustment(false, 1.20, 1.20));
  EXPECT_TRUE(KeepSeamAdjustment(false, 0.0, 3.0));
  EXPECT_FALSE(KeepSeamAdjustment(true, 1.20, 1.00));
}

// Builds the smallest source that has everything an image depends on (rig, camera, frame, pose)
// plus one triangulated keypoint, then copies the image into an empty target. Point ids belong to
// the model that issued them, so a copied id would refer to a point the target does not have.
TEST(EnsureImageInTargetTest, CopiesThePointsWithoutTheirSourcePointIds) {
  Reconstruction source;
  Rig rig;
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  rig.SetRigId(1);
  source.AddRig(rig);
  source.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kSimpleRadial, 100, 80, 60));
  Frame frame;
  frame.SetFrameId(1);
  frame.SetRigId(1);
  frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), 1));
  // The pose has to travel with the frame: the target is later expected to count this frame as
  // registered.
  frame.SetRigFromWorld(Rigid3d());
  source.AddFrame(frame);
  Image image;
  image.SetImageId(1);
  image.SetName("a.jpg");
  image.SetCameraId(1);
  image.SetFrameId(1);
  image.SetPoints2D(std::vector<Eigen::Vector2d>{{10, 10}, {20, 20}});
  source.AddImage(image);
  Track track;
  track.AddElement(1, 0);
  source.AddPoint3D(Eigen::Vector3d(0, 0, 5), track);
  // Guards the test itself: if the source keypoint had no point, the checks on the target below
  // would pass without proving anything.
  ASSERT_TRUE(source.Image(1).Point2D(0).HasPoint3D());

  Reconstruction target;
  EnsureImageInTarget(1, source, &target);
  ASSERT_TRUE(target.ExistsImage(1));
  EXPECT_TRUE(target.IsFrameRegistered(1));
  EXPECT_EQ(target.Image(1).NumPoints2D(), 2u);
  // The image's count of triangulated keypoints and the ids on the keypoints are checked
  // separately, since both must be clear after the copy.
  EXPECT_EQ(target.Image(1).NumPoints3D(), 0u);
  for (const Point2D& point2D : target.Image(1).Points2D()) EXPECT_FALSE(point2D.HasPoint3D());
}

// A model of posed images (one camera, one frame each, eight keypoints
// apiece) and points with the given tracks.
Reconstruction MakeTrackModel(const std::vector<image_t>& image_ids,
                              const std::vector<std::vector<TrackElement>>& tracks) {
  // Only track bookkeeping matters in these models: every pose is the identity and every point
  // sits at the same position, so two models agree geometrically without any alignment.
  Reconstruction model;
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);
  model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kSimplePinhole, 100, 80, 60));
  for (const image_t image_id : image_ids) {
    // The frame takes the id of its image, so an image id used in two models stands for the same
    // image and the same frame in both.
    Frame frame = test::MakeFrame(image_id, 1, {test::CameraData(1, image_id)});
    frame.SetRigFromWorld(Rigid3d());
    model.AddFrame(frame);
    model.AddImage(test::MakeImage(image_id, 1, image_id, std::to_string(image_id) + ".jpg", 8));
  }
  for (const std::vector<TrackElement>& elements : tracks) {
    Track track;
    for (const TrackElement& element : elements) track.AddElement(element);
    model.AddPoint3D(Eigen::Vector3d(0, 0, 5), track);
  }
  return model;
}

// Images 2 and 3 are shared, 4 is new. A source point bound to one target
// point joins it; one bound to two target points is carried over on its own
// only when at least two of its observations are free or new; a point of
// free observations is carried over whole.
TEST(MergeClusterIntoTest, CarriesOverLeftOutObservations) {
  // The target starts with five points. Keypoints that no track names, such as 6 and 7 of image 2,
  // are free for the source to claim.
  Reconstruction target = MakeTrackModel(
      {1, 2, 3}, {{{1, 0}, {2, 0}}, {{1, 2}, {2, 2}}, {{1, 3}, {3, 3}}, {{1, 4}, {2, 4}},
                  {{1, 5}, {3, 5}}});
  Reconstruction source = MakeTrackModel(
      {2, 3, 4}, {{{2, 0}, {4, 0}},                      // one link: merged
                  {{2, 2}, {3, 3}, {4, 1}},              // two links, one new: dropped
                  {{2, 4}, {3, 5}, {4, 2}, {2, 6}},      // two links, new + free: own point
                  {{2, 7}, {3, 7}}});                    // all free: carried over
  // Read before the merge, because joining two points retires the old id.
  const point3D_t first_target_point = target.Image(1).Point2D(0).point3D_id;
  MergeClusterInto(&source, Sim3d(), &target);

  // Five target points plus two carried over: the one with two blocked links and the all-free one.
  // The merged point replaces an existing one and the dropped one adds nothing.
  EXPECT_EQ(target.NumPoints3D(), 7u);
  EXPECT_FALSE(target.ExistsPoint3D(first_target_point));
  // The joined point has a new id, so it is found again through a keypoint known to belong to it.
  // Its track is the two target observations plus the new one in image 4, hence length 3.
  const point3D_t merged = target.Image(1).Point2D(0).point3D_id;
  EXPECT_EQ(target.Image(4).Point2D(0).point3D_id, merged);
  EXPECT_EQ(target.Point3D(merged).track.Length(), 3u);
  // This observation was the only usable one of its source point, and a track of one observation
  // is not carried over.
  EXPECT_FALSE(target.Image(4).Point2D(1).HasPoint3D());
  // Of the four observations of this source point, (2,4) and (3,5) already belong to target
  // points. Only (4,2) and (2,6) remain, which gives the track length 2.
  const point3D_t own = target.Image(4).Point2D(2).point3D_id;
  ASSERT_NE(own, kInvalidPoint3DId);
  EXPECT_EQ(target.Image(2).Point2D(6).point3D_id, own);
  EXPECT_EQ(target.Point3D(own).track.Length(), 2u);
  // The target's own triangulation wins: keypoint 4 of image 2 and keypoint 5 of image 3 must not
  // be rebound to the carried-over point.
  for (const image_t image_id : {2u, 3u}) {
    EXPECT_NE(target.Image(image_id).Point2D(4).point3D_id, own);
    EXPECT_NE(target.Image(image_id).Point2D(5).point3D_id, own);
  }
  const point3D_t free = target.Image(2).Point2D(7).point3D_id;
  ASSERT_NE(free, kInvalidPoint3DId);
  EXPECT_EQ(target.Image(3).Point2D(7).point3D_id, free);
  // Keypoints 0 and 2 of image 4 have points, through the merged and the carried-over point;
  // keypoint 1 stays empty.
  EXPECT_EQ(target.Image(4).NumPoints3D(), 2u);
}

// Cluster models cut from a 30-frame ring, each moved into its own frame.
class ClusterModelsTest : public ::testing::Test {
 protected:
  ClusterModelsTest() {
    const MapperScene scene = test::MakeMergeRing();
    truth_ = scene.truth;
    scene_size_ = scene.scene_size;
    ba_options_.print_summary = false;
  }

  // The frames first .. last in a frame of their own (the k-th similarity).
  std::shared_ptr<Reconstruction> Cluster(size_t first, size_t last, int k) const {
    auto model = std::make_shared<Reconstruction>(
        test::ClusterModelOf(truth_, test::FrameRange(truth_, first, last)));
    // The scale is 0.5, 0.8 and 1.1 for k = 0, 1 and 2, with rotation and translation differing
    // too. Clusters with different k therefore never share a frame, and merging k = 1 into k = 0
    // must find the scale 0.5 / 0.8 = 0.625.
    model->Transform(Sim3d(
        0.5 + 0.3 * k, Eigen::Quaterniond(Eigen::AngleAxisd(0.4 * k + 0.2, Eigen::Vector3d::UnitZ())),
        Eigen::Vector3d(k, -2 * k, 0.5)));
    return model;
  }

  PosePriors TruePriors() const { return test::TruePosePriors(truth_); }

  // The largest distance of a registered image centre of the model from the
  // truth's after the best similarity between the two.
  double CentreError(const Reconstruction& model) const {
    // The two lists are paired by position, one entry per registered image, matched through the
    // image id that the cut shares with the truth.
    std::vector<Eigen::Vector3d> src;
    std::vector<Eigen::Vector3d> tgt;
    for (const image_t image_id : model.RegImageIds()) {
      src.push_back(model.Image(image_id).ProjectionCenter());
      tgt.push_back(truth_.Image(image_id).ProjectionCenter());
    }
    // A merged model lives in its target's arbitrary frame, so it is aligned to the truth first.
    // The error is then in the truth's units and can be compared with fractions of `scene_size_`.
    Matrix3x4d truth_from_model;
    // A fatal assertion cannot be used in a function that returns a value. A failed alignment
    // still fails the test, but the returned number then means nothing.
    EXPECT_TRUE(EstimateSim3d(src, tgt, &truth_from_model));
    double error = 0;
    for (size_t i = 0; i < src.size(); ++i) {
      error = std::max(error, (truth_from_model * src[i].homogeneous() - tgt[i]).norm());
    }
    return error;
  }

  // A pair merge of the two without pose priors.
  MergePairContext PairContext(Reconstruction* source, Reconstruction* target,
                               HsfmMergeRecord* record) const {
    // The context holds plain pointers: the options and the empty priors live in the fixture,
    // while both models and the record must outlive the context in the calling test.
    MergePairContext context;
    context.source = source;
    context.target = target;
    context.options = &options_;
    context.priors = &no_priors_;
    context.record = record;
    context.ba_options = &ba_options_;
    return context;
  }

  Reconstruction truth_;
  // The yardstick for the position tolerances, so that they do not depend on the units of the
  // scene.
  double scene_size_ = 0;
  // Stays empty; a test that wants priors points the context at its own set instead.
  PosePriors no_priors_;
  HsfmMergeOptions options_;
  BundleAdjustmentOptions ba_options_;
};

// Frames 0 to 17 and 12 to 29 share the six frames 12 to 17, so 18 + 18 - 6 = 30 frames must
// remain, with no shared image added twice.
TEST_F(ClusterModelsTest, PairMergeJoinsTwoOverlappingModels) {
  std::shared_ptr<Reconstruction> target = Cluster(0, 17, 0);
  std::shared_ptr<Reconstruction> source = Cluster(12, 29, 1);
  // Both counts are taken before the merge, which changes the models in place.
  const size_t source_points = source->NumPoints3D();
  const size_t target_points = target->NumPoints3D();
  HsfmMergeRecord record;
  const MergePairContext context = PairContext(source.get(), target.get(), &record);
  ASSERT_TRUE(MergePair(context)) << record.reason;

  EXPECT_TRUE(record.reason.empty());
  EXPECT_FALSE(record.rolled_back);
  EXPECT_FALSE(record.priors_only);
  EXPECT_GT(record.num_common_observations, 100u);
  EXPECT_GT(record.inlier_fraction, 0.95);
  EXPECT_NEAR(record.scale, 0.5 / 0.8, 1e-3);
  EXPECT_EQ(target->NumRegFrames(), 30u);
  EXPECT_EQ(target->NumImages(), 30u);
  // Shared points were merged, the source's own points carried over.
  EXPECT_GT(target->NumPoints3D(), target_points);
  // Strictly below the sum: equality would mean that no source point was joined to a target point
  // and the shared ones were duplicated.
  EXPECT_LT(target->NumPoints3D(), target_points + source_points);
  EXPECT_LT(hsfm::MeanReprojectionError(*target), 1.0);
  EXPECT_LT(CentreError(*target), 0.001 * scene_size_);
}

// The ranges overlap by two frames each (10 and 11, 20 and 21), and clusters 7 and 9 have no frame
// in common, so they can only meet through cluster 8. Three components need exactly two merges to
// become one.
TEST_F(ClusterModelsTest, ThreeOverlappingClustersBecomeOneModel) {
  std::vector<MergeClusterEntry> entries = {
      {7, Cluster(0, 11, 0)}, {8, Cluster(10, 21, 1)}, {9, Cluster(20, 29, 2)}};
  HsfmMergeReport report;
  // Must exist before the call, since the log lines checked below are written during it.
  testutil::LogCapture log;
  const std::vector<std::shared_ptr<Reconstruction>> models =
      MergeClusters(&entries, CalibrationGroups(), options_, ba_options_, PosePriors(), &report);

  ASSERT_EQ(models.size(), 1u);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(report.num_accepted, 2u);
  EXPECT_EQ(report.num_rejected, 0u);
  ASSERT_EQ(report.records.size(), 2u);
  EXPECT_TRUE(report.unmerged_cluster_ids.empty());
  EXPECT_TRUE(report.unattempted_cluster_ids.empty());
  const Reconstruction& model = *models[0];
  EXPECT_EQ(model.NumRegFrames(), 30u);
  EXPECT_LT(hsfm::MeanReprojectionError(model), 1.0);
  EXPECT_LT(CentreError(model), 0.01 * scene_size_);

  std::vector<std::string> summary_lines;
  std::vector<std::string> record_lines;
  for (const std::string& line : log.Messages()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (line.rfind("dorvik merge: ", 0) == 0) summary_lines.push_back(line);
    if (line.rfind("  merge ", 0) == 0) record_lines.push_back(line);
  }
  ASSERT_EQ(summary_lines.size(), 1u);
  EXPECT_THAT(summary_lines[0], ::testing::MatchesRegex("dorvik merge: 2 accepted, 0 rejected, 1 "
                                                        "component\\(s\\) remaining \\([0-9.]+ "
                                                        "s\\)"));
  ASSERT_EQ(record_lines.size(), 2u);
  for (const std::string& line : record_lines) {
    // One digit per cluster id is enough, because the ids here are 7, 8 and 9. The expression has
    // to match the whole line, so extra text at the end, such as a priors-only mark, would fail.
    EXPECT_THAT(line, ::testing::MatchesRegex("  merge [0-9] -> [0-9]: common=[0-9]+ "
                                              "inliers=[0-9.]+ scale=[0-9.]+ "
                                              "fail\\[tgt-only=[0-9]+ src-only=[0-9]+ "
                                              "both=[0-9]+\\]"));
  }
  for (const HsfmMergeRecord& record : report.records) {
    EXPECT_TRUE(record.accepted);
    EXPECT_GT(record.num_common_observations, 30u);
  }
}

// Frames 14 and 15 belong to neither cluster, so there are no common observations to weigh an
// edge. Without priors no merge is even attempted and cluster 4 is listed as both unmerged and
// unattempted. With priors the pair is tried with zero common observations, and 14 + 14 = 28
// frames come out.
TEST_F(ClusterModelsTest, ClustersWithoutSharedImagesJoinOnlyOnPriors) {
  for (const bool priors : {false, true}) {
    SCOPED_TRACE(priors ? "with priors" : "without priors");
    std::vector<MergeClusterEntry> entries = {{3, Cluster(0, 13, 0)}, {4, Cluster(16, 29, 1)}};
    HsfmMergeReport report;
    testutil::LogCapture log;
    const std::vector<std::shared_ptr<Reconstruction>> models = MergeClusters(
        &entries, CalibrationGroups(), options_, ba_options_,
        priors ? TruePriors() : PosePriors(), &report);
    if (!priors) {
      EXPECT_EQ(models.size(), 2u);
      EXPECT_TRUE(report.records.empty());
      EXPECT_THAT(report.unmerged_cluster_ids, ::testing::ElementsAre(4u));
      EXPECT_THAT(report.unattempted_cluster_ids, ::testing::ElementsAre(4u));
      continue;
    }
    ASSERT_EQ(models.size(), 1u);
    ASSERT_EQ(report.records.size(), 1u);
    EXPECT_TRUE(report.records[0].accepted);
    EXPECT_TRUE(report.records[0].priors_only);
    EXPECT_EQ(report.records[0].num_common_observations, 0u);
    EXPECT_EQ(models[0]->NumRegFrames(), 28u);
    // Exact priors put both blocks where they belong.
    EXPECT_LT(CentreError(*models[0]), 0.001 * scene_size_);
    EXPECT_TRUE(log.Contains("[priors only]"));
  }
}

// A Sim3 scale of 1.03 between two clusters: with pose priors the alarm is a
// WARNING quoting 3.00 percent, without them an INFO line; both still merge.
TEST_F(ClusterModelsTest, ScaleAlarmWarnsOnlyWithPriorsAndDoesNotReject) {
  for (const bool priors : {true, false}) {
    SCOPED_TRACE(priors ? "with priors" : "without priors");
    auto target = std::make_shared<Reconstruction>(
        test::ClusterModelOf(truth_, test::FrameRange(truth_, 0, 17)));
    auto source = std::make_shared<Reconstruction>(
        test::ClusterModelOf(truth_, test::FrameRange(truth_, 12, 29)));
    // Shrinking the source by 1.03 makes 1.03 the scale that maps it back. The clusters are cut
    // directly here, because the fixture's own similarities would add a far larger scale
    // difference.
    source->Transform(Sim3d(1 / 1.03, Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()));
    // A named object, because the context keeps only a pointer to the priors.
    const PosePriors true_priors = TruePriors();
    HsfmMergeRecord record;
    // The ids are set by hand because the pair merge is called directly, and the expected messages
    // quote them.
    record.src_cluster_id = 2;
    record.tgt_cluster_id = 1;
    MergePairContext context = PairContext(source.get(), target.get(), &record);
    if (priors) context.priors = &true_priors;
    testutil::LogCapture log;
    ASSERT_TRUE(MergePair(context)) << record.reason;
    EXPECT_NEAR(record.scale, 1.03, 1e-6);
    const std::string warning =
        "dorvik merge 2 -> 1: Sim3 scale 1.03000 deviates 3.00% from 1 despite pose priors -- "
        "suspect the calibration of one of the two clusters";
    const std::string info =
        "dorvik merge 2 -> 1: Sim3 scale 1.03000 is 3.00% from 1; with no priors this is gauge "
        "rather than error, but it compounds along the chain";
    const std::vector<std::string> warnings = log.Warnings();
    // The full text is compared and counted, so the alarm must come exactly once with priors and
    // not at all as a warning without them.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), priors ? 1 : 0);
    EXPECT_EQ(log.Contains(info), !priors);
    EXPECT_EQ(target->NumRegFrames(), 30u);
  }
}

// Drives a merge past the alignment into a seam adjustment that cannot succeed, then checks that
// nothing of it remains. The reason text and the rollback flag show that the pair failed at this
// stage and not at an earlier test.
TEST_F(ClusterModelsTest, FailedSeamAdjustmentLeavesBothModelsAsTheyWere) {
  std::shared_ptr<Reconstruction> target = Cluster(0, 17, 0);
  std::shared_ptr<Reconstruction> source = Cluster(12, 29, 1);
  // A keypoint the solver cannot evaluate, in a seam image of the target.
  const std::vector<CommonObservation> common = FindCommonObservations(*source, *target);
  ASSERT_FALSE(common.empty());
  // A common observation is chosen because its image is in both models and so belongs to the seam
  // that the solver works on.
  target->Image(common[0].first).Point2D(common[0].second).xy.x() =
      std::numeric_limits<double>::quiet_NaN();
  // The copies are taken after the bad keypoint is planted, so only changes made by the merge can
  // show up as differences.
  const Reconstruction target_before = *target;
  const Reconstruction source_before = *source;

  HsfmMergeRecord record;
  const MergePairContext context = PairContext(source.get(), target.get(), &record);
  testutil::LogCapture log;
  EXPECT_FALSE(MergePair(context));
  EXPECT_TRUE(record.rolled_back);
  EXPECT_EQ(record.reason, "seam bundle adjustment diverged; merge rolled back");
  EXPECT_FALSE(log.Warnings().empty());
  // The six active frames are the overlap, 12 to 17.
  EXPECT_THAT(log.Warnings().back(), ::testing::HasSubstr("dorvik seam BA REVERTED: 6 active "
                                                          "frame(s)"));
  // The target has to match exactly. The source is moved into the target's frame during a merge,
  // so it is allowed a rounding error of 1e-9.
  test::ExpectSameGeometry(target_before, *target, 0.0);
  test::ExpectSameGeometry(source_before, *source, 1e-9);
}

// Covers the setup, a successful solve and a failed one on the same three-frame seam. The
// successful solve runs on a copy, so `model` still has its original poses when the failing one
// starts.
TEST_F(ClusterModelsTest, SeamAdjustmentRevertRestoresTheGeometryExactly) {
  Reconstruction model = *Cluster(0, 17, 0);
  std::unordered_set<image_t> seam;
  for (const frame_t frame_id : test::FrameRange(model, 0, 2)) {
    for (const image_t image_id : model.Frame(frame_id).ImageIds()) seam.insert(image_id);
  }
  // The seam sees anchors; with every image in the seam there is none.
  const SeamAdjustmentSetup setup = MakeSeamAdjustmentSetup(seam, model);
  // Geometry outside the seam holds the solution in place, so no extra gauge is needed. When every
  // image is in the seam nothing outside is left to do that, and three points have to fix the
  // gauge instead.
  EXPECT_EQ(setup.num_active_frames, 3u);
  EXPECT_GT(setup.num_anchors, 0u);
  EXPECT_EQ(setup.config.gauge, BundleAdjustmentGauge::NONE);
  const std::vector<image_t> image_ids = model.RegImageIds();
  const std::unordered_set<image_t> all(image_ids.begin(), image_ids.end());
  EXPECT_EQ(MakeSeamAdjustmentSetup(all, model).num_anchors, 0u);
  EXPECT_EQ(MakeSeamAdjustmentSetup(all, model).config.gauge,
            BundleAdjustmentGauge::THREE_POINTS);

  // Moved seam frames are pulled back and the adjustment stands.
  Reconstruction moved = model;
  // The ring has one image per frame, so going through the images shifts each seam frame exactly
  // once.
  for (const image_t image_id : seam) {
    const frame_t frame_id = moved.Image(image_id).FrameId();
    Rigid3d pose = moved.Frame(frame_id).RigFromWorld();
    pose.translation += Eigen::Vector3d(0.01, -0.01, 0.005);
    moved.Frame(frame_id).SetRigFromWorld(pose);
  }
  // The poses were changed directly, so the stored point errors are recomputed before the mean is
  // taken as the baseline.
  moved.UpdatePoint3DErrors();
  const double moved_error = hsfm::MeanReprojectionError(moved);
  EXPECT_TRUE(SeamBundleAdjust(seam, options_, ba_options_, &moved));
  EXPECT_LT(hsfm::MeanReprojectionError(moved), moved_error);

  // A solve that fails is reverted to the very same values.
  Image& seam_image = model.Image(*seam.begin());
  // The bad value goes to the first keypoint that has a 3D point: one without a point gives the
  // solver no residual, and the solve would not fail.
  for (point2D_t idx = 0; idx < seam_image.NumPoints2D(); ++idx) {
    if (!seam_image.Point2D(idx).HasPoint3D()) continue;
    seam_image.Point2D(idx).xy.y() = std::numeric_limits<double>::quiet_NaN();
    break;
  }
  const Reconstruction before = model;
  EXPECT_FALSE(SeamBundleAdjust(seam, options_, ba_options_, &model));
  // A tolerance of zero demands the saved values themselves, not a result that merely comes close
  // to them.
  test::ExpectSameGeometry(before, model, 0.0);
  // Camera parameters are compared on their own and exactly, so a revert that restored only poses
  // and points would be caught if the solve had changed them.
  for (const auto& [camera_id, camera] : before.Cameras()) {
    EXPECT_EQ(model.Camera(camera_id).params, camera.params);
  }
}

}  // namespace
}  // namespace sfmkit
