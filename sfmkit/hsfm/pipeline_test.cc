#include "sfmkit/hsfm/pipeline.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sfmkit/estimators/coordinate_frame.h"
#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/hsfm/orientation.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::hsfm {
namespace {

using testutil::LogCapture;
using testutil::ThrownMessage;

// The JSON objects of the run's "QUENDAR: " lines, keys in written order.
std::vector<nlohmann::ordered_json> ProgressRecords(LogCapture* log) {
  std::vector<nlohmann::ordered_json> records;
  const std::string tag = "QUENDAR: ";
  for (const std::string& line : log->Take(tag)) {
    records.push_back(nlohmann::ordered_json::parse(line.substr(tag.size())));
  }
  return records;
}

// (stage_idx, progress, done, total) of every stage line.
struct StageLine {
  int stage_idx = 0;
  double progress = 0;
  size_t done = 0;
  size_t total = 0;
  bool operator==(const StageLine&) const = default;
};

std::vector<StageLine> StageLines(const std::vector<nlohmann::ordered_json>& records) {
  std::vector<StageLine> lines;
  for (const auto& record : records) {
    if (!record.contains("stage")) continue;
    lines.push_back({record["stage_idx"].get<int>(), record["progress"].get<double>(),
                     record["done"].get<size_t>(), record["total"].get<size_t>()});
  }
  return lines;
}

std::vector<nlohmann::ordered_json> Phase(const std::vector<nlohmann::ordered_json>& records,
                                          const std::string& phase) {
  std::vector<nlohmann::ordered_json> found;
  for (const auto& record : records) {
    if (record.contains("phase") && record["phase"] == phase) found.push_back(record);
  }
  return found;
}

bool AnyMessageContains(const std::vector<std::string>& messages, const std::string& part) {
  for (const std::string& message : messages) {
    if (message.find(part) != std::string::npos) return true;
  }
  return false;
}

class PipelineTest : public testutil::ScratchDirTest {
 protected:
  // Writes the scene into a fresh database of the scratch folder.
  std::string WriteDatabase(const MapperScene& scene,
                            const MapperSceneDatabaseOptions& options = {}) {
    const std::string path = Path("database" + std::to_string(num_databases_++) + ".db").string();
    Database database(path);
    WriteMapperSceneDatabase(scene, options, &database);
    return path;
  }

  static HsfmOptions Options(const std::string& database_path) {
    HsfmOptions options;
    options.database_path = database_path;
    options.extract_colors = false;
    options.num_workers = 2;
    options.max_num_threads = 4;
    return options;
  }

  static MapperScene Scene(MapperSceneLayout layout, int num_frames, int num_points) {
    MapperSceneOptions options;
    options.layout = layout;
    options.num_frames = num_frames;
    options.num_points = num_points;
    return MakeMapperScene(options);
  }

  int num_databases_ = 0;
};

TEST_F(PipelineTest, RefusesOptionsThatFailTheirCheckAndANullManager) {
  HsfmOptions bad;
  bad.partition.leaf_max_num_frames = 0;
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([&] {
              HsfmPipeline(bad, std::make_shared<ReconstructionManager>());
            }),
            "Check failed: options_.Check() ");
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([] { HsfmPipeline(HsfmOptions(), nullptr); }),
            "'reconstruction_manager_' Must be non NULL");
}

// A database without a matched image ends the run after the first line.
TEST_F(PipelineTest, EmptyDatabaseEndsAfterTheFirstIngestLine) {
  const std::string path = Path("empty.db").string();
  Database(path).Close();
  auto manager = std::make_shared<ReconstructionManager>();
  HsfmPipeline pipeline(Options(path), manager);
  LogCapture log;
  pipeline.Run();
  const std::vector<std::string> messages = log.Messages();
  EXPECT_EQ(StageLines(ProgressRecords(&log)), (std::vector<StageLine>{{1, 0.0, 0, 0}}));
  EXPECT_TRUE(AnyMessageContains(messages, "dorvik: no images with matches found in the database"));
  // Only the ingest's own timing line: no closing one.
  size_t num_elapsed = 0;
  for (const std::string& message : messages) {
    num_elapsed += message.rfind("Elapsed time: ", 0) == 0;
  }
  EXPECT_EQ(num_elapsed, 1u);
  EXPECT_EQ(manager->Size(), 0u);
}

TEST_F(PipelineTest, StopRequestAfterIngestEndsTheRun) {
  const MapperScene scene = Scene(MapperSceneLayout::kRing, 8, 300);
  auto manager = std::make_shared<ReconstructionManager>();
  HsfmPipeline pipeline(Options(WriteDatabase(scene)), manager);
  pipeline.SetCheckIfStoppedFunc([] { return true; });
  LogCapture log;
  pipeline.Run();
  EXPECT_EQ(StageLines(ProgressRecords(&log)),
            (std::vector<StageLine>{{1, 0.0, 0, 0}, {1, 1.0, 0, 0}}));
  EXPECT_EQ(manager->Size(), 0u);
}

// A whole run on a ring of 30 frames: the lines the desktop application
// follows, and a model with every image registered.
TEST_F(PipelineTest, FullRunShipsOneModelWithItsProgressLines) {
  const MapperScene scene = Scene(MapperSceneLayout::kRing, 30, 1500);
  auto manager = std::make_shared<ReconstructionManager>();
  HsfmPipeline pipeline(Options(WriteDatabase(scene)), manager);
  LogCapture log;
  pipeline.Run();
  const std::vector<std::string> messages = log.Messages();
  const std::vector<nlohmann::ordered_json> records = ProgressRecords(&log);

  ASSERT_EQ(manager->Size(), 1u);
  const Reconstruction& model = *manager->Get(0);
  EXPECT_EQ(model.NumRegImages(), 30u);
  EXPECT_LT(MeanReprojectionError(model), 1.0);
  const MapperSceneComparison comparison = CompareWithTruth(scene, model);
  EXPECT_LT(comparison.max_centre_error, 0.01);
  EXPECT_LT(comparison.max_rotation_error_deg, 0.5);

  // Stages 1..7 in order, each opened at 0 and closed at 1.
  const std::vector<StageLine> lines = StageLines(records);
  ASSERT_FALSE(lines.empty());
  int stage = 1;
  EXPECT_EQ(lines.front(), (StageLine{1, 0.0, 0, 0}));
  for (const StageLine& line : lines) {
    EXPECT_GE(line.stage_idx, stage);
    stage = line.stage_idx;
  }
  for (int s = 1; s <= 7; ++s) {
    bool opened = false;
    bool closed = false;
    for (const StageLine& line : lines) {
      opened |= line.stage_idx == s && line.progress == 0.0;
      closed |= line.stage_idx == s && line.progress == 1.0;
    }
    EXPECT_TRUE(opened && closed) << "stage " << s;
  }
  // The clusters stage never goes back.
  double previous = 0;
  for (const StageLine& line : lines) {
    if (line.stage_idx != 5) continue;
    EXPECT_GE(line.progress, previous);
    previous = line.progress;
  }

  const auto start = Phase(records, "hierarchical_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_GE(start[0]["total_clusters"].get<size_t>(), 1u);
  EXPECT_EQ(start[0]["total_images"].get<size_t>(), 30u);
  EXPECT_EQ(start[0]["total_frames"].get<size_t>(), 30u);
  const auto complete = Phase(records, "merge_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["total_images_registered"].get<size_t>(), model.NumRegImages());
  EXPECT_EQ(complete[0]["total_points3D"].get<size_t>(), model.NumPoints3D());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().rfind("Elapsed time: ", 0), 0u) << messages.back();

  // Without pose priors the model is turned upright: the ring's cameras lie
  // in a horizontal plane.
  double min_z = 1e300;
  double max_z = -1e300;
  for (const image_t image_id : model.RegImageIds()) {
    const double z = model.Image(image_id).ProjectionCenter().z();
    min_z = std::min(min_z, z);
    max_z = std::max(max_z, z);
  }
  EXPECT_LT((max_z - min_z) / (comparison.scale > 0 ? scene.scene_size / comparison.scale : 1),
            0.05);
}

// Sixty frames in clusters of at most 20: several clusters, merged into one
// model with every image.
TEST_F(PipelineTest, SmallLeavesMergeIntoOneModel) {
  const MapperScene scene = Scene(MapperSceneLayout::kStrips, 60, 2500);
  auto manager = std::make_shared<ReconstructionManager>();
  HsfmOptions options = Options(WriteDatabase(scene));
  options.partition.leaf_max_num_frames = 20;
  options.num_workers = 3;
  HsfmPipeline pipeline(options, manager);
  LogCapture log;
  pipeline.Run();
  const std::vector<std::string> messages = log.Messages();
  const std::vector<nlohmann::ordered_json> records = ProgressRecords(&log);

  const auto start = Phase(records, "hierarchical_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_GE(start[0]["total_clusters"].get<size_t>(), 3u);
  EXPECT_FALSE(AnyMessageContains(messages, "the merge left"));
  EXPECT_FALSE(AnyMessageContains(messages, "dorvik merge: 0 accepted"));
  EXPECT_TRUE(AnyMessageContains(messages, "dorvik root: [core] "));
  ASSERT_EQ(manager->Size(), 1u);
  const Reconstruction& model = *manager->Get(0);
  EXPECT_EQ(model.NumRegImages(), 60u);
  EXPECT_LT(CompareWithTruth(scene, model).max_centre_error, 0.01);
}

// Three flight lines that share no match: three components come out of the
// merge, none of them ever attempted; the warning says so, only the largest
// ships and the other lines' images stay out of it.
TEST_F(PipelineTest, MergeLeavingThreeComponentsShipsTheLargest) {
  MapperSceneOptions scene_options;
  scene_options.layout = MapperSceneLayout::kStrips;
  scene_options.num_frames = 60;
  scene_options.num_strips = 3;
  scene_options.num_points = 2500;
  const MapperScene scene = MakeMapperScene(scene_options);
  // The flight line of an image: lines lie 6 m apart north to south.
  const auto line_of = [&](image_t image_id) {
    return std::lround(scene.truth.Image(image_id).ProjectionCenter().y() / 6.0);
  };
  const std::string database_path = WriteDatabase(scene);
  {
    Database database(database_path);
    for (const auto& [pair_id, matches] : database.ReadAllMatches()) {
      const auto [image_id1, image_id2] = Database::PairIdToImagePair(pair_id);
      if (line_of(image_id1) == line_of(image_id2)) continue;
      database.DeleteMatches(image_id1, image_id2);
      database.DeleteTwoViewGeometry(image_id1, image_id2);
    }
  }
  auto manager = std::make_shared<ReconstructionManager>();
  HsfmOptions options = Options(database_path);
  options.partition.leaf_max_num_frames = 20;
  options.num_workers = 3;
  HsfmPipeline pipeline(options, manager);
  LogCapture log;
  pipeline.Run();
  const std::vector<std::string> warnings = log.Warnings();

  ASSERT_EQ(manager->Size(), 1u);
  const Reconstruction& model = *manager->Get(0);
  std::vector<std::string> merge_warnings;
  for (const std::string& warning : warnings) {
    if (warning.rfind("dorvik: the merge left ", 0) == 0) merge_warnings.push_back(warning);
  }
  ASSERT_EQ(merge_warnings.size(), 1u);
  const std::string shipped =
      "dorvik: the merge left 3 components; shipping the largest (" +
      std::to_string(model.NumRegImages()) + " registered image(s)) and DROPPING 2 component(s)";
  EXPECT_EQ(merge_warnings[0].rfind(shipped, 0), 0u) << merge_warnings[0];
  EXPECT_NE(merge_warnings[0].find("The model is incomplete: 0 of them had every merge rejected"),
            std::string::npos);
  EXPECT_NE(merge_warnings[0].find(", 2 were never attempted because"), std::string::npos);
  // The shipped model holds one flight line; the others' images are not
  // registered in it.
  ASSERT_GE(model.NumRegImages(), 15u);
  EXPECT_LE(model.NumRegImages(), 20u);
  const long line = line_of(model.RegImageIds().front());
  for (const image_t image_id : scene.truth.RegImageIds()) {
    const bool registered = model.ExistsImage(image_id) && model.Image(image_id).HasPose();
    if (line_of(image_id) != line) {
      EXPECT_FALSE(registered) << image_id;
    }
  }
}

// Clusters that all fail their gates: the merge and finalize stages still
// open and close, nothing ships and no "merge_complete" line is written.
TEST_F(PipelineTest, ClustersFailingTheirGatesShipNothing) {
  const MapperScene scene = Scene(MapperSceneLayout::kRing, 12, 600);
  auto manager = std::make_shared<ReconstructionManager>();
  HsfmOptions options = Options(WriteDatabase(scene));
  options.cluster_gates.enabled = true;
  options.cluster_gates.max_mean_reproj_error_px = 1e-6;
  HsfmPipeline pipeline(options, manager);
  LogCapture log;
  pipeline.Run();
  const std::vector<std::string> messages = log.Messages();
  const std::vector<nlohmann::ordered_json> records = ProgressRecords(&log);
  EXPECT_TRUE(AnyMessageContains(messages, "dorvik: no cluster passed the gates; nothing to merge"));
  EXPECT_TRUE(Phase(records, "merge_complete").empty());
  const std::vector<StageLine> lines = StageLines(records);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<StageLine>(lines.end() - 4, lines.end()),
            (std::vector<StageLine>{{6, 0.0, 0, 0}, {6, 1.0, 0, 0}, {7, 0.0, 0, 0}, {7, 1.0, 0, 0}}));
  EXPECT_EQ(manager->Size(), 0u);
  EXPECT_EQ(messages.back().rfind("Elapsed time: ", 0), 0u);
}

// The match-graph and pilot stages on their own: their lines, the focal prior
// that two-view self-calibration gives a group without usable intrinsics,
// and a calibrated group left as it was. On a ring every pair of views looks
// at one point, which leaves the focal undetermined: the group falls back to
// its default focal instead of taking a median of wrong ones.
TEST_F(PipelineTest, MatchGraphAndPilotStagesWriteTheirLinesAndAnchorUncalibratedGroups) {
  {
    const MapperScene scene = Scene(MapperSceneLayout::kRing, 10, 400);
    HsfmPipeline pipeline(Options(WriteDatabase(scene)), std::make_shared<ReconstructionManager>());
    ASSERT_TRUE(pipeline.Ingest());
    LogCapture log;
    pipeline.BuildMatchGraph();
    pipeline.RunCalibrationPilots();
    EXPECT_FALSE(AnyMessageContains(log.Messages(), "two-view self-calibration"));
    EXPECT_EQ(StageLines(ProgressRecords(&log)),
              (std::vector<StageLine>{{2, 0.0, 0, 0}, {2, 1.0, 0, 0}, {3, 0.0, 0, 0}, {3, 1.0, 0, 0}}));
  }
  enum class Prior { kKept, kEstimated, kDefault };
  struct Case {
    MapperSceneLayout layout;
    int num_frames;
    int num_points;
    bool prior_focal_length;
    Prior prior;
  };
  const Case cases[] = {
      {MapperSceneLayout::kRing, 10, 400, true, Prior::kKept},
      {MapperSceneLayout::kRing, 10, 400, false, Prior::kDefault},
      // Oblique views turned four ways: some pairs fix the focal.
      {MapperSceneLayout::kSurvey, 16, 1500, false, Prior::kEstimated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    SCOPED_TRACE(c.prior_focal_length);
    const MapperScene scene = Scene(c.layout, c.num_frames, c.num_points);
    const double true_focal = scene.truth.Cameras().begin()->second.FocalLength();
    MapperSceneDatabaseOptions db_options;
    db_options.prior_focal_length = c.prior_focal_length;
    db_options.focal_scale = 1.3;
    HsfmOptions options = Options(WriteDatabase(scene, db_options));
    options.run_two_view_calibration = true;
    HsfmPipeline pipeline(options, std::make_shared<ReconstructionManager>());
    ASSERT_TRUE(pipeline.Ingest());
    const CalibrationGroup before = pipeline.arbiter().Groups().groups.begin()->second;
    LogCapture log;
    pipeline.BuildMatchGraph();
    EXPECT_TRUE(AnyMessageContains(log.Messages(), "dorvik: two-view self-calibration over "));
    const std::vector<StageLine> lines = StageLines(ProgressRecords(&log));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), (StageLine{2, 0.0, 0, 0}));
    EXPECT_EQ(lines.back().progress, 1.0);
    EXPECT_EQ(lines.back().done, lines.back().total);

    const CalibrationGroups groups = pipeline.arbiter().Groups();
    ASSERT_EQ(groups.groups.size(), 1u);
    const CalibrationGroup& group = groups.groups.begin()->second;
    EXPECT_EQ(group.provenance, 1);
    if (c.prior == Prior::kKept) {
      EXPECT_NE(before.regime, CalibRegime::kC0);
      EXPECT_EQ(group.params, before.params);
      continue;
    }
    ASSERT_EQ(before.regime, CalibRegime::kC0);
    ASSERT_TRUE(group.prior.f.has_value());
    // The prior (the pairs' median, or the default) becomes the focal
    // parameter.
    EXPECT_EQ(group.params[0], *group.prior.f);
    EXPECT_EQ(group.saved_params, group.params);
    if (c.prior == Prior::kEstimated) {
      EXPECT_FALSE(group.prior.focal_is_default);
      EXPECT_FALSE(group.focal_fallback);
      EXPECT_NEAR(*group.prior.f / true_focal, 1, 0.03);
      EXPECT_GE(group.prior.focal_sigma_log, options.calibration.focal_sigma_log_min);
      EXPECT_LE(group.prior.focal_sigma_log, options.calibration.focal_sigma_log_c0);
    } else {
      EXPECT_TRUE(group.prior.focal_is_default);
      EXPECT_TRUE(group.focal_fallback);
      EXPECT_EQ(*group.prior.f, before.DefaultFocal(options.calibration));
      EXPECT_EQ(group.prior.focal_sigma_log, options.calibration.focal_sigma_log_c0);
    }
  }
}

// Self-calibration: focal lengths that start 20 % too long come out within
// 3 % of the truth.
TEST_F(PipelineTest, CalibrationLayerRecoversAFocalThatStartsTooLong) {
  // A ring: converging views make the focal observable (a flat nadir grid
  // cannot tell the focal from the altitude, and the gates hold it).
  const MapperScene scene = Scene(MapperSceneLayout::kRing, 30, 1500);
  MapperSceneDatabaseOptions db_options;
  db_options.focal_scale = 1.2;
  auto manager = std::make_shared<ReconstructionManager>();
  HsfmOptions options = Options(WriteDatabase(scene, db_options));
  options.run_calibration_layer = true;
  options.graph.max_calib_pairs_per_group = 30;
  HsfmPipeline pipeline(options, manager);
  pipeline.Run();
  ASSERT_EQ(manager->Size(), 1u);
  const Reconstruction& model = *manager->Get(0);
  EXPECT_EQ(model.NumRegImages(), 30u);
  const double true_focal = scene.truth.Cameras().begin()->second.FocalLength();
  for (const auto& [camera_id, camera] : model.Cameras()) {
    EXPECT_NEAR(camera.FocalLength() / true_focal, 1.0, 0.03);
  }
}

// Without a focal length from the images (a group that starts with nothing
// usable), the two-view stage anchors the focal and the pilots refine it.
TEST_F(PipelineTest, PilotsCalibrateAGroupWithoutAFocalPrior) {
  const MapperScene scene = Scene(MapperSceneLayout::kRing, 30, 1500);
  MapperSceneDatabaseOptions db_options;
  db_options.prior_focal_length = false;
  db_options.focal_scale = 1.2;
  auto manager = std::make_shared<ReconstructionManager>();
  HsfmOptions options = Options(WriteDatabase(scene, db_options));
  options.run_calibration_layer = true;
  options.run_calibration_pilots = true;
  options.run_two_view_calibration = true;
  options.graph.max_calib_pairs_per_group = 30;
  HsfmPipeline pipeline(options, manager);
  LogCapture log;
  pipeline.Run();
  ASSERT_EQ(manager->Size(), 1u);
  const Reconstruction& model = *manager->Get(0);
  EXPECT_EQ(model.NumRegImages(), 30u);
  const double true_focal = scene.truth.Cameras().begin()->second.FocalLength();
  for (const auto& [camera_id, camera] : model.Cameras()) {
    EXPECT_NEAR(camera.FocalLength() / true_focal, 1.0, 0.03);
  }
  // One pilot ran for the group.
  const std::vector<StageLine> lines = StageLines(ProgressRecords(&log));
  EXPECT_NE(std::find(lines.begin(), lines.end(), StageLine{3, 1.0, 1, 1}), lines.end());
}

// Without pose priors a nadir survey comes out upright: its ground is level
// and the cameras look down on it from above.
TEST_F(PipelineTest, ModelWithoutPriorsComesOutUpright) {
  const MapperScene scene = Scene(MapperSceneLayout::kGrid, 20, 1200);
  auto manager = std::make_shared<ReconstructionManager>();
  HsfmPipeline pipeline(Options(WriteDatabase(scene)), manager);
  pipeline.Run();
  ASSERT_EQ(manager->Size(), 1u);
  const Reconstruction& model = *manager->Get(0);
  std::vector<Eigen::Vector3d> points;
  double mean_point_z = 0;
  for (const auto& [point3D_id, point] : model.Points3D()) {
    points.push_back(point.xyz);
    mean_point_z += point.xyz.z();
  }
  mean_point_z /= static_cast<double>(points.size());
  const std::optional<PrincipalPlaneFrame> ground = EstimatePrincipalPlaneFrame(points, 0.95);
  ASSERT_TRUE(ground.has_value());
  EXPECT_LT(AxisAngleDeg(ground->axes.col(2), Eigen::Vector3d::UnitZ()), 2.0);
  for (const image_t image_id : model.RegImageIds()) {
    EXPECT_GT(model.Image(image_id).ProjectionCenter().z(), mean_point_z);
  }
}

}  // namespace
}  // namespace sfmkit::hsfm
