// The cluster mapper's local and global adjustments, refinement loop and
// filters, on hand-built fans of cameras and on the shared synthetic scene.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "sfmkit/hsfm/calib/schedule.h"
#include "sfmkit/hsfm/cluster/cluster_mapper.h"
#include "sfmkit/hsfm/cluster/triangulator.h"
#include "sfmkit/hsfm/options.h"
#include "sfmkit/scene/database_records.h"
#include "sfmkit/testing/mapper_scene.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;
using testutil::LogCapture;
using testutil::ThrownMessage;

////////////////////////////////////////////////////////////////////////////////
// Fixtures.
////////////////////////////////////////////////////////////////////////////////

constexpr double kFocal = 1000;
constexpr int kWidth = 1000;
constexpr int kHeight = 750;

// One pinhole camera (id 1) in one single-sensor rig (id 1). Image k sits in
// frame k at (offsets[k - 1], 0, 0) looking along +z, so image 1 at offset 0
// is the centre of the fan. `tracks[p]` lists the images that see point p,
// which lies 10 m away within a metre of the axis; every image has one
// keypoint per point, at its exact projection.
std::shared_ptr<Reconstruction> MakeFan(const std::vector<double>& offsets,
                                        const std::vector<std::vector<image_t>>& tracks) {
  auto model = std::make_shared<Reconstruction>();
  model->AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, kFocal, kWidth, kHeight));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model->AddRig(rig);

  std::vector<Eigen::Vector3d> points;
  for (size_t p = 0; p < tracks.size(); ++p) {
    points.emplace_back(std::cos(2.4 * p) * 0.05 * (p % 20), std::sin(2.4 * p) * 0.05 * (p % 20),
                        10.0);
  }
  for (size_t k = 0; k < offsets.size(); ++k) {
    const image_t image_id = static_cast<image_t>(k + 1);
    const Eigen::Vector3d center(offsets[k], 0, 0);
    Frame frame;
    frame.SetFrameId(image_id);
    frame.SetRigId(1);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), image_id));
    frame.SetRigFromWorld(Rigid3d(Eigen::Quaterniond::Identity(), -center));
    model->AddFrame(frame);
    Image image;
    image.SetImageId(image_id);
    image.SetCameraId(1);
    image.SetFrameId(image_id);
    image.SetName("fan_" + std::to_string(image_id) + ".jpg");
    std::vector<Eigen::Vector2d> keypoints;
    for (const Eigen::Vector3d& point : points) {
      const Eigen::Vector3d in_cam = point - center;
      keypoints.emplace_back(kFocal * in_cam.x() / in_cam.z() + kWidth / 2.0,
                             kFocal * in_cam.y() / in_cam.z() + kHeight / 2.0);
    }
    image.SetPoints2D(keypoints);
    model->AddImage(image);
  }
  for (size_t p = 0; p < tracks.size(); ++p) {
    Track track;
    for (const image_t image_id : tracks[p]) track.AddElement(image_id, static_cast<point2D_t>(p));
    model->AddPoint3D(points[p], track);
  }
  return model;
}

// A fan whose centre shares `num_points` points with every other image.
std::shared_ptr<Reconstruction> MakeEqualFan(const std::vector<double>& other_offsets,
                                             size_t num_points) {
  std::vector<double> offsets = {0.0};
  offsets.insert(offsets.end(), other_offsets.begin(), other_offsets.end());
  std::vector<image_t> all_images;
  for (size_t k = 1; k <= offsets.size(); ++k) all_images.push_back(static_cast<image_t>(k));
  return MakeFan(offsets, std::vector<std::vector<image_t>>(num_points, all_images));
}

std::shared_ptr<DatabaseCache> EmptyCache() { return std::make_shared<DatabaseCache>(); }

MapperSceneOptions SmallScene(int num_frames) {
  MapperSceneOptions options;
  options.num_frames = num_frames;
  options.num_points = 400;
  return options;
}

// Moves the centre of every listed frame by `shift` and turns it slightly.
void PerturbFrames(const std::vector<frame_t>& frame_ids, double shift, Reconstruction* model) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 1);
  for (const frame_t frame_id : frame_ids) {
    Rigid3d& rig_from_world = model->Frame(frame_id).RigFromWorld();
    const Eigen::Vector3d axis(noise(rng), noise(rng), noise(rng));
    rig_from_world.rotation =
        Eigen::Quaterniond(Eigen::AngleAxisd(0.2 * shift, axis.normalized())) *
        rig_from_world.rotation;
    rig_from_world.translation += shift * Eigen::Vector3d(noise(rng), noise(rng), noise(rng));
  }
}

// The square root of the mean of the squared reprojection errors of every
// observation of the registered images.
double ObservationRmsError(const Reconstruction& model) {
  double sum_squared = 0;
  size_t num_observations = 0;
  for (const image_t image_id : model.RegImageIds()) {
    const Image& image = model.Image(image_id);
    for (const Point2D& point2D : image.Points2D()) {
      if (!point2D.HasPoint3D()) continue;
      const auto projection = image.ProjectPoint(model.Point3D(point2D.point3D_id).xyz);
      if (!projection) continue;
      sum_squared += (*projection - point2D.xy).squaredNorm();
      ++num_observations;
    }
  }
  return std::sqrt(sum_squared / static_cast<double>(num_observations));
}

double CenterDistance(const Reconstruction& a, const Reconstruction& b, image_t image_id) {
  return (a.Image(image_id).ProjectionCenter() - b.Image(image_id).ProjectionCenter()).norm();
}

// The non-zero counts of registered frames per rig.
std::unordered_map<rig_t, uint64_t> NonZero(std::unordered_map<rig_t, uint64_t> counts) {
  std::erase_if(counts, [](const auto& entry) { return entry.second == 0; });
  return counts;
}

// Frames per rig, counted from the model's registered-frame list.
std::unordered_map<rig_t, uint64_t> RecountFramesPerRig(const Reconstruction& model) {
  std::unordered_map<rig_t, uint64_t> counts;
  for (const frame_t frame_id : model.RegFrameIds()) counts[model.Frame(frame_id).RigId()] += 1;
  return counts;
}

// Removes every observation of the frame's images (its points lose them).
void StripFrameObservations(frame_t frame_id, Reconstruction* model) {
  for (const image_t image_id : std::vector<image_t>(model->Frame(frame_id).ImageIds().begin(),
                                                     model->Frame(frame_id).ImageIds().end())) {
    for (point2D_t idx = 0; idx < model->Image(image_id).NumPoints2D(); ++idx) {
      if (model->Image(image_id).Point2D(idx).HasPoint3D()) model->DeleteObservation(image_id, idx);
    }
  }
}

// The frames of the local bundle of image 1 (the centre's own included).
std::set<frame_t> BundleFramesOfImage1(const ClusterMapper& mapper,
                                       const ClusterMapper::Options& options) {
  const Reconstruction& model = *mapper.reconstruction();
  std::set<frame_t> frames = {model.Image(1).FrameId()};
  for (const image_t image_id : mapper.SelectLocalBundle(options, 1)) {
    frames.insert(model.Image(image_id).FrameId());
  }
  return frames;
}

// One position prior per image at its true centre moved by `shift`.
std::shared_ptr<const std::unordered_map<image_t, PosePrior>> PriorsAtCenters(
    const Reconstruction& truth, const Eigen::Vector3d& shift) {
  auto priors = std::make_shared<std::unordered_map<image_t, PosePrior>>();
  for (const auto& [image_id, image] : truth.Images()) {
    (*priors)[image_id] = PosePrior(image.ProjectionCenter() + shift, PosePrior::CARTESIAN,
                                    0.01 * Eigen::Matrix3d::Identity());
  }
  return priors;
}

BundleAdjustmentOptions QuietOptions() {
  BundleAdjustmentOptions options;
  options.print_summary = false;
  options.refine_focal_length = false;
  options.refine_extra_params = false;
  return options;
}

// Records what the mapper asks of the calibration schedule.
class RecordingPolicy : public GlobalBundleIntrinsicsPolicy {
 public:
  void ConfigureBundle(Reconstruction&, BundleAdjustmentConfig& config) override {
    configured_images = config.NumImages();
  }
  void OnBundleFinished(Reconstruction&, BundleAdjuster& bundle_adjuster,
                        const ceres::Solver::Summary& summary) override {
    finished_residuals = bundle_adjuster.Problem()->NumResiduals();
    finished_termination = summary.termination_type;
  }
  void AddImageCameras(const Reconstruction& reconstruction,
                       BundleAdjustmentConfig& config) override {
    ++num_add_image_cameras;
    for (const image_t image_id : config.Images()) {
      config.SetConstantCamIntrinsics(reconstruction.Image(image_id).CameraId());
    }
  }
  bool HasFreeIntrinsics() const override { return free; }

  bool free = false;
  int configured_images = -1;
  int num_add_image_cameras = 0;
  int finished_residuals = -1;
  ceres::TerminationType finished_termination = ceres::FAILURE;
};

////////////////////////////////////////////////////////////////////////////////
// Local bundle selection.
////////////////////////////////////////////////////////////////////////////////

TEST(SelectLocalBundleTest, FewOverlappingImagesAllJoinInSharedCountOrder) {
  // Image 2 shares 20 points, image 3 shares 5, images 4 and 5 share 12.
  std::vector<std::vector<image_t>> tracks;
  for (size_t p = 0; p < 20; ++p) {
    std::vector<image_t> track = {1, 2};
    if (p < 5) track.push_back(3);
    if (p < 12) track.insert(track.end(), {4, 5});
    tracks.push_back(track);
  }
  ClusterMapper mapper(EmptyCache());
  mapper.BeginReconstruction(MakeFan({0.0, 0.01, 2.0, 0.01, 0.01}, tracks));
  ClusterMapper::Options options;
  options.local_ba_num_images = 6;
  EXPECT_THAT(mapper.SelectLocalBundle(options, 1), ElementsAre(2, 4, 5, 3));
  // Image 2 sees only what it shares with image 1 and 3, 4, 5.
  EXPECT_THAT(mapper.SelectLocalBundle(options, 2), ElementsAre(1, 4, 5, 3));
}

TEST(SelectLocalBundleTest, LadderAdmitsWideAnglesFirstAndFillsUpByOrder) {
  // Ten images beside the centre (ids 2-11) at the given offsets; 20 points
  // 10 m away, so an offset of 2 m gives about 11 degrees, 0.6 m about 3.4
  // and 0.1 m about 0.6. Three are wanted (local_ba_num_images 4).
  struct Case {
    const char* name;
    std::vector<double> offsets;
    // Images that see only the first `few_points` points.
    std::vector<image_t> sparse_images;
    size_t few_points;
    std::vector<image_t> expected;
  };
  const std::vector<Case> cases = {
      // The first threshold takes 4 and 9 (wide), the third (3 degrees)
      // takes 7.
      {"wide_then_middle", {0.1, 0.1, 2.0, 0.1, 0.1, 0.6, 0.1, 2.0, 0.1, 0.1}, {}, 0, {4, 9, 7}},
      // Every angle stays under the last threshold (1 degree): filled up
      // from the most-sharing images, equal counts by id.
      {"all_narrow", std::vector<double>(10, 0.05), {}, 0, {2, 3, 4}},
      // Image 3 is wide but shares 9 of 20 points: it ends the walk of the
      // thresholds asking 12 and 10 points and joins at the one asking 8.
      {"count_ends_the_walk",
       {0.1, 2.0, 0.1, 0.1, 0.6, 0.1, 2.0, 0.1, 0.1, 0.1},
       {3},
       9,
       {8, 6, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> offsets = {0.0};
    offsets.insert(offsets.end(), c.offsets.begin(), c.offsets.end());
    std::vector<std::vector<image_t>> tracks;
    for (size_t p = 0; p < 20; ++p) {
      std::vector<image_t> track;
      for (image_t image_id = 1; image_id <= offsets.size(); ++image_id) {
        const bool sparse = std::count(c.sparse_images.begin(), c.sparse_images.end(), image_id);
        if (!sparse || p < c.few_points) track.push_back(image_id);
      }
      tracks.push_back(track);
    }
    ClusterMapper mapper(EmptyCache());
    mapper.BeginReconstruction(MakeFan(offsets, tracks));
    ClusterMapper::Options options;
    options.local_ba_num_images = 4;
    EXPECT_THAT(mapper.SelectLocalBundle(options, 1), ElementsAreArray(c.expected));
  }
}

TEST(SelectLocalBundleTest, PreconditionsAreChecked) {
  auto model = MakeEqualFan({1.0, 2.0}, 10);
  model->DeRegisterFrame(3);
  ClusterMapper mapper(EmptyCache());
  mapper.BeginReconstruction(model);
  ClusterMapper::Options options;
  EXPECT_EQ(ThrownMessage([&] { mapper.SelectLocalBundle(options, 3); }),
            "Check failed: image.HasPose() ");
  options.local_ba_num_images = 1;
  EXPECT_EQ(ThrownMessage([&] { mapper.SelectLocalBundle(options, 1); }),
            "Check failed: options.Check() ");
}

////////////////////////////////////////////////////////////////////////////////
// Local bundle adjustment.
////////////////////////////////////////////////////////////////////////////////

TEST(AdjustLocalBundleTest, RefinesTheBundleAndNeverTheIntrinsics) {
  const MapperScene scene = MakeMapperScene(SmallScene(8));
  for (const bool with_policy : {false, true}) {
    SCOPED_TRACE(with_policy ? "policy" : "no policy");
    auto model = std::make_shared<Reconstruction>(scene.truth);
    PerturbFrames({4}, 0.1, model.get());
    const double start_distance = CenterDistance(*model, scene.truth, 4);
    ClusterMapper mapper(EmptyCache());
    mapper.BeginReconstruction(model);
    RecordingPolicy policy;
    if (with_policy) mapper.intrinsics_policy = &policy;
    ClusterMapper::Options options;
    BundleAdjustmentOptions ba_options = QuietOptions();
    ba_options.refine_focal_length = true;
    ba_options.refine_extra_params = true;
    const std::vector<double> params = model->Camera(1).params;

    const LocalBundleReport report =
        mapper.AdjustLocalBundle(options, ba_options, TriangulatorOptions(), 4, {});
    EXPECT_GT(report.adjusted_observations, 100u);
    EXPECT_LT(CenterDistance(*model, scene.truth, 4), 0.2 * start_distance);
    EXPECT_EQ(model->Camera(1).params, params);
    EXPECT_EQ(policy.num_add_image_cameras, with_policy ? 1 : 0);
  }
}

TEST(AdjustLocalBundleTest, TheAdjustedPointsTracksAreCompletedAndFiltered) {
  // Image 4 loses its observation of 40 points that others still see; the
  // matches of the database bring them back once the points are adjusted.
  MapperSceneOptions scene_options = SmallScene(8);
  scene_options.num_points = 300;
  const MapperScene scene = MakeMapperScene(scene_options);
  auto model = std::make_shared<Reconstruction>(scene.truth);
  std::unordered_set<point3D_t> point3D_ids;
  for (point2D_t idx = 0; idx < model->Image(4).NumPoints2D() && point3D_ids.size() < 40; ++idx) {
    const point3D_t point3D_id = model->Image(4).Point2D(idx).point3D_id;
    if (point3D_id == kInvalidPoint3DId || model->Point3D(point3D_id).track.Length() < 3) continue;
    model->DeleteObservation(4, idx);
    point3D_ids.insert(point3D_id);
  }
  ASSERT_EQ(point3D_ids.size(), 40u);
  const size_t num_observations = model->Image(4).NumPoints3D();
  ClusterMapper mapper(MakeMapperSceneCache(scene));
  mapper.BeginReconstruction(model);
  const LocalBundleReport report = mapper.AdjustLocalBundle(
      ClusterMapper::Options(), QuietOptions(), TriangulatorOptions(), 4, point3D_ids);
  EXPECT_GE(report.completed_observations, 40u);
  EXPECT_GE(model->Image(4).NumPoints3D(), num_observations + 40);
  EXPECT_LT(report.filtered_observations, 20u);
}

TEST(AdjustLocalBundleTest, ShortOrUnmeasuredTracksAreTheVariablePoints) {
  // Images 1-20 on a line; points 0-29 are seen by images 1-3 only, so the
  // bundle of image 1 is images 2 and 3 (local_ba_num_images 3). Point 30
  // is seen by images 1-16, point 31 by images 1-15. A variable point
  // brings its observations outside the bundle into the problem.
  struct Case {
    const char* name;
    point3D_t point_index;
    double error;
    uint64_t added_observations;
  };
  const std::vector<Case> cases = {
      {"no_error_16", 30, -1.0, 13},
      {"measured_16", 30, 0.5, 0},
      {"measured_15", 31, 0.5, 12},
  };
  std::vector<double> offsets;
  for (int k = 0; k < 20; ++k) offsets.push_back(0.3 * k);
  std::vector<std::vector<image_t>> tracks(30, {1, 2, 3});
  tracks.push_back({});
  tracks.push_back({});
  for (image_t image_id = 1; image_id <= 16; ++image_id) {
    tracks[30].push_back(image_id);
    if (image_id <= 15) tracks[31].push_back(image_id);
  }
  ClusterMapper::Options options;
  options.local_ba_num_images = 3;
  const auto adjusted = [&](const std::unordered_set<point3D_t>& ids, double error) {
    ClusterMapper mapper(EmptyCache());
    auto model = MakeFan(offsets, tracks);
    for (auto& [point3D_id, point3D] : model->Points3D()) point3D.error = error;
    mapper.BeginReconstruction(model);
    EXPECT_THAT(mapper.SelectLocalBundle(options, 1), UnorderedElementsAre(2, 3));
    return mapper.AdjustLocalBundle(options, QuietOptions(), TriangulatorOptions(), 1, ids)
        .adjusted_observations;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Point ids count from 1 in track order.
    const point3D_t point3D_id = c.point_index + 1;
    EXPECT_EQ(adjusted({point3D_id}, c.error), adjusted({}, c.error) + c.added_observations);
  }
}

TEST(AdjustLocalBundleTest, RigSensorPosesStayWhileTheRigHasFramesOutsideTheBundle) {
  MapperSceneOptions scene_options = SmallScene(3);
  scene_options.two_camera_rig = true;
  const MapperScene scene = MakeMapperScene(scene_options);
  const rig_t rig_id = scene.truth.Frame(1).RigId();
  const sensor_t second_sensor = scene.truth.Rig(rig_id).NonRefSensors().begin()->first;
  // Two of the three frames (local_ba_num_images 3: the centre's sibling
  // image and one other), then all three.
  for (const auto& [num_images, num_frames, refined] :
       std::vector<std::tuple<int, size_t, bool>>{{3, 2, false}, {6, 3, true}}) {
    SCOPED_TRACE(num_images);
    auto model = std::make_shared<Reconstruction>(scene.truth);
    Rigid3d& sensor_from_rig = *model->Rig(rig_id).SensorFromRig(second_sensor);
    sensor_from_rig.translation += Eigen::Vector3d(0.03, -0.02, 0.02);
    const Rigid3d start = sensor_from_rig;
    ClusterMapper mapper(EmptyCache());
    mapper.BeginReconstruction(model);
    ClusterMapper::Options options;
    options.local_ba_num_images = num_images;
    ASSERT_EQ(BundleFramesOfImage1(mapper, options).size(), num_frames);
    mapper.AdjustLocalBundle(options, QuietOptions(), TriangulatorOptions(), 1, {});
    const Rigid3d& after = *model->Rig(rig_id).SensorFromRig(second_sensor);
    if (refined) {
      EXPECT_GT((after.translation - start.translation).norm(), 0.01);
    } else {
      EXPECT_EQ(after.translation, start.translation);
      EXPECT_EQ(after.rotation.coeffs(), start.rotation.coeffs());
    }
  }
}

TEST(AdjustLocalBundleTest, AnEmptyBundleOnlyFiltersTheGivenPoints) {
  // Images 1-3 share points 1-10; point 11 is seen by images 1 and 2 with
  // image 2's keypoint 40 px off; image 4 sees no point.
  std::vector<std::vector<image_t>> tracks(10, {1, 2, 3});
  tracks.push_back({1, 2});
  auto model = MakeFan({0.0, 1.0, 2.0, 3.0}, tracks);
  model->Image(2).Point2D(10).xy += Eigen::Vector2d(40, 0);
  model->Image(3).Point2D(0).xy += Eigen::Vector2d(40, 0);
  const Reconstruction before = *model;
  ClusterMapper mapper(EmptyCache());
  mapper.BeginReconstruction(model);
  ClusterMapper::Options options;
  ASSERT_TRUE(mapper.SelectLocalBundle(options, 4).empty());

  const LocalBundleReport report =
      mapper.AdjustLocalBundle(options, QuietOptions(), TriangulatorOptions(), 4, {11});
  EXPECT_EQ(report.adjusted_observations, 0u);
  EXPECT_EQ(report.merged_observations, 0u);
  EXPECT_EQ(report.completed_observations, 0u);
  EXPECT_EQ(report.filtered_observations, 2u);
  EXPECT_FALSE(model->ExistsPoint3D(11));
  // Point 1's bad observation in image 3 is not among the given points.
  EXPECT_EQ(model->Point3D(1).track.Length(), 3u);
  for (const frame_t frame_id : {1, 2, 3}) {
    EXPECT_EQ(model->Frame(frame_id).RigFromWorld().translation,
              before.Frame(frame_id).RigFromWorld().translation);
  }
}

TEST(AdjustLocalBundleTest, PreconditionsAreChecked) {
  ClusterMapper mapper(EmptyCache());
  ClusterMapper::Options options;
  EXPECT_EQ(ThrownMessage([&] {
              mapper.AdjustLocalBundle(options, QuietOptions(), TriangulatorOptions(), 1, {});
            }),
            "'reconstruction_' Must be non NULL");
  mapper.BeginReconstruction(MakeEqualFan({1.0}, 10));
  options.filter_max_reproj_error = -1;
  EXPECT_EQ(ThrownMessage([&] {
              mapper.AdjustLocalBundle(options, QuietOptions(), TriangulatorOptions(), 1, {});
            }),
            "Check failed: options.Check() ");
}

////////////////////////////////////////////////////////////////////////////////
// Frame filter.
////////////////////////////////////////////////////////////////////////////////

TEST(FilterBogusIntrinsicsTest, BelowTwentyFramesNothingHappens) {
  MapperSceneOptions scene_options = SmallScene(19);
  scene_options.num_points = 200;
  const MapperScene scene = MakeMapperScene(scene_options);
  auto model = std::make_shared<Reconstruction>(scene.truth);
  model->Camera(1).params[0] = 1;  // bogus, but too early to tell
  ClusterMapper mapper(EmptyCache());
  mapper.BeginReconstruction(model);
  std::vector<FrameFilterNote> notes = {{7, "kept"}};
  EXPECT_EQ(mapper.FilterBogusIntrinsics(ClusterMapper::Options(), &notes), 0u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].reason, "kept");
  EXPECT_EQ(model->NumRegFrames(), 19u);
}

TEST(FilterBogusIntrinsicsTest, RemovedFramesAreUncountedListedAndExplained) {
  // 20 frames using cameras 1 and 2 in turn; camera 2's focal length is
  // 5 % of the image size and frame 3 (camera 1) sees no point any more.
  MapperSceneOptions scene_options = SmallScene(20);
  scene_options.num_points = 200;
  scene_options.num_cameras = 2;
  const MapperScene scene = MakeMapperScene(scene_options);
  auto model = std::make_shared<Reconstruction>(scene.truth);
  model->Camera(2).params = {50, 500, 375, 0};
  StripFrameObservations(3, model.get());
  ClusterMapper mapper(EmptyCache());
  mapper.BeginReconstruction(model);

  std::vector<FrameFilterNote> notes;
  const size_t num_removed = mapper.FilterBogusIntrinsics(ClusterMapper::Options(), &notes);
  EXPECT_EQ(num_removed, 11u);
  ASSERT_EQ(notes.size(), 11u);
  std::unordered_set<frame_t> removed;
  for (const FrameFilterNote& note : notes) {
    removed.insert(note.frame_id);
    EXPECT_FALSE(model->IsFrameRegistered(note.frame_id));
    if (note.frame_id == 3) {
      EXPECT_EQ(note.reason, "no 3D points left");
    } else {
      EXPECT_EQ(model->Frame(note.frame_id).RigId(), model->Frame(2).RigId());
      EXPECT_EQ(note.reason,
                "bogus intrinsics on camera 2 (params 50, 500, 375, 0; focal ratio limits [0.1, "
                "10], max extra param 1)");
    }
  }
  EXPECT_EQ(mapper.filtered_frame_ids, removed);
  EXPECT_EQ(NonZero(mapper.reg_frames_per_rig), RecountFramesPerRig(*model));
  EXPECT_EQ(mapper.reg_images_per_camera.at(2), 0u);
  EXPECT_EQ(mapper.reg_images_per_camera.at(1), 9u);
}

TEST(FilterBogusIntrinsicsTest, FrozenFramesLeaveTheCountsSoTheRigRuleSeesTheTruth) {
  // 21 two-camera frames of one rig, all there from the start and frozen;
  // frame 21 loses its points, so the filter deregisters it. Once it is
  // uncounted, a bundle holding the 20 others holds the whole registered
  // rig, and the second sensor's pose is adjusted (it was held while the
  // filtered frame still counted).
  MapperSceneOptions scene_options = SmallScene(21);
  scene_options.layout = MapperSceneLayout::kGrid;
  scene_options.camera_params = {400, 500, 375, 0};  // wide: every frame overlaps every other
  scene_options.num_points = 300;
  scene_options.two_camera_rig = true;
  const MapperScene scene = MakeMapperScene(scene_options);
  for (const bool freeze : {true, false}) {
    SCOPED_TRACE(freeze ? "frozen" : "not frozen");
    auto model = std::make_shared<Reconstruction>(scene.truth);
    const rig_t rig_id = model->Frame(1).RigId();
    const sensor_t second_sensor = model->Rig(rig_id).NonRefSensors().begin()->first;
    model->Rig(rig_id).SensorFromRig(second_sensor)->translation += Eigen::Vector3d(0.03, 0, 0.02);
    const Eigen::Vector3d start = model->Rig(rig_id).SensorFromRig(second_sensor)->translation;
    StripFrameObservations(21, model.get());
    ClusterMapper mapper(EmptyCache());
    mapper.BeginReconstruction(model);
    ClusterMapper::Options options;
    options.freeze_existing_frames = freeze;
    options.local_ba_num_images = 100;

    EXPECT_EQ(mapper.FilterBogusIntrinsics(options), 1u);
    EXPECT_EQ(mapper.reg_frames_per_rig.at(rig_id), 20u);
    EXPECT_EQ(NonZero(mapper.reg_frames_per_rig), RecountFramesPerRig(*model));
    EXPECT_EQ(mapper.filtered_frame_ids.count(21), freeze ? 0u : 1u);

    ASSERT_EQ(BundleFramesOfImage1(mapper, options).size(), 20u);
    mapper.AdjustLocalBundle(options, QuietOptions(), TriangulatorOptions(), 1, {});
    EXPECT_GT((model->Rig(rig_id).SensorFromRig(second_sensor)->translation - start).norm(), 0.01);
  }
}

TEST(FilterBogusIntrinsicsTest, PreconditionsAreChecked) {
  ClusterMapper mapper(EmptyCache());
  ClusterMapper::Options options;
  EXPECT_EQ(ThrownMessage([&] { mapper.FilterBogusIntrinsics(options); }),
            "'reconstruction_' Must be non NULL");
  EXPECT_EQ(ThrownMessage([&] { mapper.FilterPoints(options); }),
            "'obs_manager_' Must be non NULL");
  mapper.BeginReconstruction(MakeEqualFan({1.0}, 10));
  options.max_focal_length_ratio = 0.05;
  EXPECT_EQ(ThrownMessage([&] { mapper.FilterBogusIntrinsics(options); }),
            "Check failed: options.Check() ");
  EXPECT_EQ(ThrownMessage([&] { mapper.FilterPoints(options); }),
            "Check failed: options.Check() ");
}

TEST(FilterPointsTest, RemovesLargeErrorsThenNarrowPoints) {
  // Points 1-10 are seen from 1 m apart (about 6 degrees), points 11-20 by
  // images 1 and 3 only, 0.05 m apart (about 0.3 degrees); point 1's
  // keypoint in image 3 is 40 px off.
  std::vector<std::vector<image_t>> tracks(10, {1, 2, 3});
  for (int p = 0; p < 10; ++p) tracks.push_back({1, 3});
  auto model = MakeFan({0.0, 1.0, 0.05}, tracks);
  model->Image(3).Point2D(0).xy += Eigen::Vector2d(40, 0);
  ClusterMapper mapper(EmptyCache());
  mapper.BeginReconstruction(model);
  EXPECT_EQ(mapper.FilterPoints(ClusterMapper::Options()), 21u);
  EXPECT_EQ(model->NumPoints3D(), 10u);
  EXPECT_EQ(model->Point3D(1).track.Length(), 2u);
}

////////////////////////////////////////////////////////////////////////////////
// Global bundle adjustment.
////////////////////////////////////////////////////////////////////////////////

TEST(AdjustGlobalBundleTest, SmallModelsGetAStricterSolver) {
  BundleAdjustmentOptions ba_options;
  ba_options.solver_options.function_tolerance = 1e-6;
  ba_options.solver_options.gradient_tolerance = 1.0;
  ba_options.solver_options.parameter_tolerance = 1e-8;
  ba_options.solver_options.max_num_iterations = 50;
  ba_options.solver_options.max_linear_solver_iterations = 100;
  ba_options.solver_options.num_threads = 7;
  for (const size_t num_frames : {9, 10}) {
    SCOPED_TRACE(num_frames);
    const ceres::Solver::Options solver =
        ClusterMapper::GlobalBundleAdjustmentOptions(ba_options, 3, num_frames).solver_options;
    const bool strict = num_frames < 10;
    EXPECT_EQ(solver.num_threads, 3);
    EXPECT_DOUBLE_EQ(solver.function_tolerance, strict ? 1e-7 : 1e-6);
    EXPECT_DOUBLE_EQ(solver.gradient_tolerance, strict ? 0.1 : 1.0);
    EXPECT_DOUBLE_EQ(solver.parameter_tolerance, strict ? 1e-9 : 1e-8);
    EXPECT_EQ(solver.max_num_iterations, strict ? 100 : 50);
    EXPECT_EQ(solver.max_linear_solver_iterations, strict ? 200 : 100);
  }

  // The solver runs them: one allowed iteration becomes two under 10 frames
  // (the count printed includes the evaluation at the start).
  ba_options = QuietOptions();
  ba_options.solver_options.max_num_iterations = 1;
  ba_options.solver_options.gradient_tolerance = 0;
  for (const int num_frames : {9, 10}) {
    SCOPED_TRACE(num_frames);
    const MapperScene scene = MakeMapperScene(SmallScene(num_frames));
    auto model = std::make_shared<Reconstruction>(scene.truth);
    PerturbFrames({3, 4, 5, 6, 7, 8}, 0.2, model.get());
    ClusterMapper mapper(EmptyCache());
    mapper.BeginReconstruction(model);
    LogCapture log;
    mapper.AdjustGlobalBundle(ClusterMapper::Options(), ba_options);
    const std::vector<std::string> summaries = log.Take("dorvik global bundle adjustment\n");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_THAT(summaries[0],
                HasSubstr(num_frames < 10 ? "Iterations : 3\n" : "Iterations : 2\n"));
  }
}

TEST(AdjustGlobalBundleTest, ErrorsAreTheSquareRootOfCostPerResidual) {
  const MapperScene scene = MakeMapperScene(SmallScene(10));
  auto model = std::make_shared<Reconstruction>(scene.truth);
  PerturbFrames({3, 4, 5, 6, 7, 8, 9, 10}, 0.1, model.get());
  ClusterMapper mapper(EmptyCache());
  mapper.BeginReconstruction(model);
  const GlobalBundleReport report =
      mapper.AdjustGlobalBundle(ClusterMapper::Options(), QuietOptions());
  EXPECT_TRUE(report.success);
  EXPECT_FALSE(report.no_convergence);
  EXPECT_FALSE(report.intrinsics_free);
  EXPECT_GT(report.initial_error_px, 5 * report.final_error_px);
  // With the trivial loss the figure is half the observations' RMS
  // reprojection error, not that error itself.
  const double observation_rms = ObservationRmsError(*model);
  EXPECT_NEAR(report.final_error_px, observation_rms / 2, 1e-3);
  EXPECT_LT(observation_rms, 0.71);  // under the 0.5 px per-axis keypoint noise it fits
  for (image_t image_id = 3; image_id <= 10; ++image_id) {
    EXPECT_LT(CenterDistance(*model, scene.truth, image_id), 0.05);
  }
  // Point errors are recomputed; the solved problem can still be queried.
  EXPECT_TRUE(model->Points3D().begin()->second.HasError());
  ASSERT_NE(report.bundle_adjuster, nullptr);
  EXPECT_GT(report.bundle_adjuster->Problem()->NumResiduals(), 0);

  EXPECT_DOUBLE_EQ(SqrtCostPerResidual(8.0, 2), 2.0);
  EXPECT_EQ(SqrtCostPerResidual(8.0, 0), 0.0);
  EXPECT_EQ(SqrtCostPerResidual(-1.0, 4), 0.0);
}

TEST(AdjustGlobalBundleTest, PriorsAreUsedFromThreeImagesOn) {
  // Priors 100 m east of the truth: the pose-prior adjuster moves the model
  // onto them; with two images, or with priors off, the default adjuster
  // leaves it where it is.
  const MapperScene scene = MakeMapperScene(SmallScene(6));
  const auto priors = PriorsAtCenters(scene.truth, Eigen::Vector3d(100, 0, 0));
  struct Case {
    const char* name;
    size_t num_frames;
    bool use_position_priors;
    double expected_shift;
  };
  for (const Case& c : std::vector<Case>{{"two_images", 2, true, 0},
                                         {"three_images", 3, true, 100},
                                         {"priors_off", 3, false, 0}}) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<Reconstruction>(scene.truth);
    for (frame_t frame_id = static_cast<frame_t>(c.num_frames) + 1; frame_id <= 6; ++frame_id) {
      model->DeRegisterFrame(frame_id);
    }
    ClusterMapper mapper(EmptyCache());
    mapper.BeginReconstruction(model);
    mapper.pose_priors = priors;
    ClusterMapper::Options options;
    options.use_position_priors = c.use_position_priors;
    EXPECT_TRUE(mapper.AdjustGlobalBundle(options, QuietOptions()).success);
    for (image_t image_id = 1; image_id <= c.num_frames; ++image_id) {
      const Eigen::Vector3d shift = model->Image(image_id).ProjectionCenter() -
                                    scene.truth.Image(image_id).ProjectionCenter();
      EXPECT_NEAR(shift.x(), c.expected_shift, 0.5);
    }
  }
}

TEST(AdjustGlobalBundleTest, FrozenFramesAndThePolicyShapeTheProblem) {
  const MapperScene scene = MakeMapperScene(SmallScene(10));
  auto model = std::make_shared<Reconstruction>(scene.truth);
  PerturbFrames({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.1, model.get());
  const Reconstruction start = *model;
  ClusterMapper mapper(EmptyCache());
  mapper.BeginReconstruction(model);
  mapper.preexisting_frame_ids = {1, 2, 3, 4, 5};
  RecordingPolicy policy;
  policy.free = true;
  mapper.intrinsics_policy = &policy;
  ClusterMapper::Options options;
  options.freeze_existing_frames = true;
  const GlobalBundleReport report = mapper.AdjustGlobalBundle(options, QuietOptions());
  EXPECT_TRUE(report.intrinsics_free);
  EXPECT_EQ(policy.configured_images, 10);
  EXPECT_EQ(policy.finished_residuals, report.bundle_adjuster->Problem()->NumResiduals());
  EXPECT_NE(policy.finished_termination, ceres::FAILURE);
  for (frame_t frame_id = 1; frame_id <= 10; ++frame_id) {
    const double moved = (model->Frame(frame_id).RigFromWorld().translation -
                          start.Frame(frame_id).RigFromWorld().translation)
                             .norm();
    if (frame_id <= 5) {
      EXPECT_EQ(moved, 0.0) << frame_id;
    } else {
      EXPECT_GT(moved, 0.01) << frame_id;
    }
  }
}

TEST(AdjustGlobalBundleTest, PreconditionsAreChecked) {
  ClusterMapper mapper(EmptyCache());
  EXPECT_EQ(ThrownMessage([&] { mapper.AdjustGlobalBundle(ClusterMapper::Options(), {}); }),
            "'reconstruction_' Must be non NULL");
  auto model = MakeEqualFan({1.0, 2.0}, 10);
  model->DeRegisterFrame(2);
  model->DeRegisterFrame(3);
  mapper.BeginReconstruction(model);
  EXPECT_THAT(ThrownMessage([&] { mapper.AdjustGlobalBundle(ClusterMapper::Options(), {}); }),
              HasSubstr("At least two images must be registered for global bundle adjustment"));
}

TEST(AdjustGlobalBundleTest, ABrokenObservationInvariantNamesTheStep) {
  // Frame 3 lost its pose but image 3 still observes points.
  auto model = MakeEqualFan({1.0, 2.0}, 10);
  model->Frame(3).ResetPose();
  ClusterMapper mapper(EmptyCache());
  mapper.BeginReconstruction(model);
  mapper.check_observation_invariant = true;
  EXPECT_THAT(ThrownMessage([&] { mapper.AdjustGlobalBundle(ClusterMapper::Options(), {}); }),
              HasSubstr("the observation invariant broke at [global BA entry]"));
}

////////////////////////////////////////////////////////////////////////////////
// Iterative global refinement.
////////////////////////////////////////////////////////////////////////////////

TEST(IterativeGlobalRefinementTest, StopRule) {
  // Errors are sqrt(cost / residuals); defaults 0.05 and 1.2 px.
  struct Case {
    const char* name;
    double initial;
    double final;
    bool no_convergence;
    bool intrinsics_free;
    bool go_on;
  };
  const std::vector<Case> cases = {
      {"under_floor_improving_27_percent", 1.50, 1.10, false, false, true},
      {"under_floor_improving_3_percent", 1.15, 1.12, false, false, false},
      {"above_floor", 2.0, 1.9, false, false, true},
      {"at_floor", 1.3, 1.2, false, false, true},
      {"unconverged_with_free_intrinsics", 1.15, 1.14, true, true, true},
      {"unconverged_locked", 1.15, 1.14, true, false, false},
      {"no_initial_error", 0.0, 0.0, false, false, false},
      {"failed_not_better", 1.0, 1.0, false, false, false},
      {"exactly_five_percent", 1.0, 0.95, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalBundleReport report;
    report.initial_error_px = c.initial;
    report.final_error_px = c.final;
    report.no_convergence = c.no_convergence;
    report.intrinsics_free = c.intrinsics_free;
    EXPECT_EQ(ClusterMapper::ContinueGlobalRefinement(report, 0.05, 1.2), c.go_on);
  }
}

TEST(IterativeGlobalRefinementTest, PassesStopByTheRuleAndClearTheModifiedPoints) {
  MapperSceneOptions scene_options = SmallScene(10);
  scene_options.num_points = 300;
  const MapperScene scene = MakeMapperScene(scene_options);
  const std::shared_ptr<DatabaseCache> cache = MakeMapperSceneCache(scene);
  for (const bool with_priors : {false, true}) {
    SCOPED_TRACE(with_priors ? "priors" : "no priors");
    auto model = std::make_shared<Reconstruction>(scene.truth);
    PerturbFrames({3, 4, 5, 6, 7, 8, 9, 10}, 0.1, model.get());
    ClusterMapper mapper(cache);
    mapper.BeginReconstruction(model);
    if (with_priors) mapper.pose_priors = PriorsAtCenters(scene.truth, Eigen::Vector3d::Zero());
    mapper.triangulator()->AddModifiedPoint3D(model->Points3D().begin()->first);
    HsfmOptions hsfm_options;
    LogCapture log;
    mapper.IterativeGlobalRefinement(5, 0.05, 1.2, ClusterMapper::Options(),
                                     hsfm_options.MakeBundleAdjustmentOptions(),
                                     TriangulatorOptions());
    const std::vector<std::string> lines = log.Take("dorvik global refinement ");
    // A perturbed model converges in the first pass and gains nothing in
    // the second.
    ASSERT_EQ(lines.size(), 2u);
    double initial = 0;
    double final = 0;
    int pass = 0;
    int passes = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "dorvik global refinement %d/%d: err %lf -> %lf px",
                          &pass, &passes, &initial, &final),
              4);
    EXPECT_EQ(pass, 1);
    EXPECT_EQ(passes, 5);
    EXPECT_GT(initial, 1.2);
    EXPECT_LT(final, 0.5);
    EXPECT_THAT(lines[1], MatchesRegex("dorvik global refinement 2/5: "
                                       "err [0-9.]+ -> [0-9.]+ px \\[ceres\\]"));
    EXPECT_TRUE(mapper.triangulator()->GetModifiedPoints3D().empty());
    // Without priors the model is normalised: the box of the camera centres
    // between their 10th and 90th percentiles gets a diagonal of 10. With
    // them it stays in their frame.
    const auto [lower, upper, centroid] = model->ComputeBoundsAndCentroid(0.1, 0.9, true);
    if (with_priors) {
      EXPECT_LT(CenterDistance(*model, scene.truth, 6), 0.1);
    } else {
      EXPECT_NEAR((upper - lower).norm(), 10.0, 1e-6);
      EXPECT_GT(CenterDistance(*model, scene.truth, 6), 0.5);
    }
  }
}

}  // namespace
}  // namespace sfmkit
