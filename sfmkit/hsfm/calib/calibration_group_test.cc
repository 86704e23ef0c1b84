/*
 * Checks how database cameras become calibration groups and what is then derived per group.
 * BuildCalibrationGroups is run once through a real database and cache, and once on a hand-made
 * camera map, to pin numbering, regime, model, starting parameters and prior sigmas.
 * ClassifyRtkGrade then works in place on a hand-made registry, reading the image ids of its
 * groups, so a group has to be inserted before the call. The last test covers the deviation lookup
 * that decides whether a fitted value may be used. Log text is part of what is checked, which is
 * why a LogCapture is created before the call under test.
 */
#include "sfmkit/hsfm/calib/calibration_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <sstream>

#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/database_cache.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::Contains;
using testutil::LogCapture;
using testutil::ThrownMessage;

// The parameters are stored as given, with no check against the model, so each caller must list
// them in the model's own order, for example f, cx, cy, k for kSimpleRadial.
Camera MakeDbCamera(camera_t id, CameraModelId model, std::vector<double> params,
                    bool prior_focal, uint64_t width = 6000, uint64_t height = 4000) {
  Camera camera;
  camera.camera_id = id;
  camera.model_id = model;
  camera.width = width;
  camera.height = height;
  camera.params = std::move(params);
  camera.has_prior_focal_length = prior_focal;
  return camera;
}

// Owns the database of one test. The base class is set up first because Path() is needed to open
// the file, and the teardown runs in the reverse order.
class CalibrationGroupsTest : public testutil::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    database_.emplace(Path("database.db"));
  }
  void TearDown() override {
    // Destroys the Database before the base class tears its directory down, so no open handle
    // outlives the fixture's own cleanup.
    database_.reset();
    ScratchDirTest::TearDown();
  }
  image_t AddImage(const std::string& name, camera_t camera_id) {
    Image image;
    image.SetName(name);
    image.SetCameraId(camera_id);
    const image_t image_id = database_->WriteImage(image);
    // Twenty identical keypoints are enough: the matches written later refer to indices 0 to 19,
    // and their positions play no part in grouping.
    database_->WriteKeypoints(image_id, FeatureKeypoints(20, FeatureKeypoint(1.0f, 2.0f)));
    return image_id;
  }
  std::optional<Database> database_;
};

TEST_F(CalibrationGroupsTest, GroupsFollowAscendingCameraIds) {
  // Written in the order 7, 3, 5, so that neither insertion order nor a reversed order could pass
  // for the ascending numbering expected below.
  database_->WriteCamera(
      MakeDbCamera(7, CameraModelId::kSimpleRadial, {1000, 3000, 2000, 0}, false), true);
  database_->WriteCamera(
      MakeDbCamera(3, CameraModelId::kSimpleRadial, {1000, 3000, 2000, 0.01}, false), true);
  database_->WriteCamera(MakeDbCamera(5, CameraModelId::kPinhole, {900, 900, 3000, 2000}, true),
                         true);
  // No image uses camera 5. Its group must still be formed, with an empty image list.
  const image_t a = AddImage("a", 7);
  const image_t b = AddImage("b", 3);
  const image_t c = AddImage("c", 7);
  // The cache keeps only images with verified matches.
  TwoViewGeometry geometry;
  geometry.config = TwoViewGeometry::CALIBRATED;
  for (int i = 0; i < 20; ++i) geometry.inlier_matches.emplace_back(i, i);
  database_->WriteTwoViewGeometry(a, b, geometry);
  // Pairing a with both b and c gives each of the three images a verified pair, so all of them
  // reach the cache.
  database_->WriteTwoViewGeometry(a, c, geometry);
  const auto cache = DatabaseCache::Create(*database_, 15, false, {});

  LogCapture log;
  const CalibrationGroups groups = BuildCalibrationGroups(*cache, CalibGateOptions());
  ASSERT_EQ(groups.groups.size(), 3u);
  EXPECT_EQ(groups.Group(0).camera_id, 3u);
  EXPECT_EQ(groups.Group(1).camera_id, 5u);
  EXPECT_EQ(groups.Group(2).camera_id, 7u);
  EXPECT_EQ(groups.Group(2).image_ids, (std::vector<uint32_t>{a, c}));
  EXPECT_TRUE(groups.Group(1).image_ids.empty());
  EXPECT_EQ(groups.GroupOfImage(b), 0);
  // An unknown image or camera gives -1 rather than an exception, unlike Group(), which throws on
  // an unknown id.
  EXPECT_EQ(groups.GroupOfImage(999), -1);
  EXPECT_EQ(groups.GroupOfCamera(5), 1);
  EXPECT_EQ(groups.GroupOfCamera(4), -1);
  // k = 0.01 is a stated distortion, a prior focal is stated, k = 0 is nothing.
  EXPECT_EQ(groups.Group(0).regime, CalibRegime::kC1);
  EXPECT_EQ(groups.Group(1).regime, CalibRegime::kC1);
  EXPECT_EQ(groups.Group(2).regime, CalibRegime::kC0);
  // With three groups the valid ids are 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(ThrownMessage([&] { groups.Group(3); }),
            "Check failed: it != groups.end() Calibration group 3 does not exist");

  const std::vector<std::string> lines = log.Messages(google::GLOG_INFO);
  EXPECT_THAT(lines,
              Contains("dorvik: formed 3 calibration group(s) from 3 database camera(s)"));
  // Camera 7 was stored with a focal of 1000 but without the prior flag, so the log states no
  // focal prior. The model shown is that of the group, not the kSimpleRadial of the database.
  EXPECT_THAT(lines, Contains("  group 2: camera=7 regime=C0 model=SIMPLE_PINHOLE 6000x4000 "
                              "images=2 f_prior=none"));
  EXPECT_THAT(lines, Contains("  group 1: camera=5 regime=C1 model=SIMPLE_PINHOLE 6000x4000 "
                              "images=0 f_prior=900.00"));
}

// With keys 1 to 5 and ascending numbering, group n belongs to camera n + 1. The empty second
// argument leaves the groups without images, which none of the checks here need.
TEST(CalibrationGroupBuilderTest, RegimeModelAndPriorPerCamera) {
  const CalibGateOptions options;
  std::unordered_map<camera_t, Camera> cameras;
  cameras[1] = MakeDbCamera(1, CameraModelId::kSimpleRadial, {1000, 3000, 2000, 0}, false);
  cameras[2] = MakeDbCamera(2, CameraModelId::kOpenCV, {1000, 1020, 2990, 2010, 0, 0, 0, 0}, true);
  cameras[3] = MakeDbCamera(3, CameraModelId::kScaramuzza,
                            {500, 3000, 2000, -1.0 / 3, 0, -1.0 / 45, 1.0, 0, 0}, false);
  cameras[4] = MakeDbCamera(
      4, CameraModelId::kFrameBrown, {1500, 3000, 2000, 0.1, 0.01, 0.001, 1e-4, 2e-4}, true);
  cameras[5] = MakeDbCamera(5, CameraModelId::kSimplePinhole, {1000, 10000, 2000}, true, 20000,
                            4000);
  const CalibrationGroups registry = BuildCalibrationGroups(cameras, {}, options);

  const CalibrationGroup& c0 = registry.Group(0);
  EXPECT_EQ(c0.regime, CalibRegime::kC0);
  EXPECT_EQ(c0.model_id, CameraModelId::kSimplePinhole);
  // The stored focal of 1000 is not a stated prior, so the group starts from 1.2 times the larger
  // side, 7200 px, and the image centre.
  EXPECT_EQ(c0.params, (std::vector<double>{1.2 * 6000, 3000, 2000}));
  EXPECT_DOUBLE_EQ(c0.prior.pp_sigma_px, 24);
  EXPECT_DOUBLE_EQ(c0.prior.focal_sigma_log, 0.4);
  EXPECT_EQ(c0.saved_params, c0.params);

  const CalibrationGroup& opencv = registry.Group(1);
  EXPECT_EQ(opencv.regime, CalibRegime::kC1);
  EXPECT_TRUE(opencv.anisotropic);
  // The two focals collapse to their mean, (1000 + 1020) / 2 = 1010, and anisotropic records that
  // they differed. The principal point is kept as stored.
  EXPECT_DOUBLE_EQ(*opencv.prior.f, 1010);
  EXPECT_EQ(opencv.params, (std::vector<double>{1010, 2990, 2010}));
  EXPECT_DOUBLE_EQ(opencv.Focal(), 1010);

  const CalibrationGroup& fisheye = registry.Group(2);
  // The stored coefficients -1/3, 0, -1/45 are the default series that FisheyeSeedCoefficient
  // falls back to, and they do not lift the camera out of C0.
  EXPECT_EQ(fisheye.regime, CalibRegime::kC0);
  EXPECT_EQ(fisheye.lens_kind, LensKind::kFisheye);
  EXPECT_EQ(fisheye.model_id, CameraModelId::kScaramuzza);
  EXPECT_EQ(fisheye.rung, 0);
  // The geometric mean of the half diagonal (3605.55) and the half height (2000) is about 2685 px.
  // Dividing by pi/2 places that radius 90 degrees off axis in an equidistant mapping, which gives
  // a focal of about 1709.6.
  EXPECT_NEAR(fisheye.params[0], std::sqrt(0.5 * std::hypot(6000.0, 4000.0) * 0.5 * 4000) /
                                     (std::numbers::pi / 2), 1e-9);

  const CalibrationGroup& brown = registry.Group(3);
  EXPECT_EQ(brown.regime, CalibRegime::kC2);
  // A C2 camera keeps its full parameter vector, whereas the C0 and C1 perspective cameras above
  // were cut down to f, cx, cy. Its focal sigma is 0.01 instead of 0.4.
  EXPECT_EQ(brown.params, cameras[4].params);
  EXPECT_EQ(brown.rung, 3);
  EXPECT_DOUBLE_EQ(brown.prior.focal_sigma_log, 0.01);

  const CalibrationGroup& wide = registry.Group(4);
  // In proportion to the 24 px at width 6000, a width of 20000 would give 80 px. The expected 35
  // shows that the sigma does not keep growing with the width.
  EXPECT_DOUBLE_EQ(wide.prior.pp_sigma_px, 35);

  const Camera made = brown.MakeCamera(42);
  EXPECT_EQ(made.camera_id, 42u);
  EXPECT_TRUE(made.has_prior_focal_length);
  EXPECT_EQ(made.params, brown.params);
  // A default-constructed group has no model yet, so MakeCamera must refuse it instead of
  // returning an unusable camera.
  CalibrationGroup invalid;
  EXPECT_EQ(ThrownMessage([&] { invalid.MakeCamera(1); }),
            "Check failed: model_id != CameraModelId::kInvalid (kInvalid vs. kInvalid) ");
}

TEST(ClassifyRtkGradeTest, StatedShareDecides) {
  // Both cases use the same stated sigmas, so the share of images that state one is what flips the
  // grade: 95 of 100 passes, 80 of 100 does not.
  for (const auto& [num_stated, rtk] : {std::pair{95, true}, std::pair{80, false}}) {
    CalibrationGroups groups;
    CalibrationGroup group;
    group.group_id = 0;
    group.camera_id = 1;
    PosePriors priors;
    priors.has_priors = true;
    for (uint32_t image_id = 1; image_id <= 100; ++image_id) {
      group.image_ids.push_back(image_id);
      // The covariance is the identity, a sigma of 1 m, yet the means expected below are
      // centimetres. They must therefore come from stated_sigmas and not from this matrix.
      priors.priors[image_id] = PosePrior(Eigen::Vector3d(0, 0, 50.0 + image_id),
                                          PosePrior::CARTESIAN,
                                          Eigen::Matrix3d::Identity());
      if (static_cast<int>(image_id) <= num_stated) {
        priors.stated_sigmas[image_id] = Eigen::Vector3d(0.02, 0.02, 0.03);
      }
    }
    groups.groups[0] = group;
    LogCapture log;
    ClassifyRtkGrade(priors, CalibGateOptions(), &groups);
    const CalibrationGroup& classified = groups.Group(0);
    EXPECT_NEAR(classified.stated_fraction, num_stated / 100.0, 1e-12);
    // hypot(0.02, 0.02) = 0.0283 m, the horizontal figure that the log line repeats.
    EXPECT_NEAR(classified.mean_sigma_horizontal_m, std::hypot(0.02, 0.02), 1e-12);
    EXPECT_NEAR(classified.altitude_sigma_m, 0.03, 1e-12);
    EXPECT_EQ(classified.rtk_grade, rtk);
    // Altitudes are recorded for images without a stated sigma too: 100 entries even when just 80
    // state one.
    EXPECT_EQ(groups.image_altitudes.size(), 100u);
    EXPECT_THAT(log.Messages(google::GLOG_INFO),
                Contains(FormatString("dorvik: group 0 camera 1 priors: %d/100 stated, mean sigma "
                                      "horizontal 0.0283 m vertical 0.0300 m, altitude sigma "
                                      "0.0300 m -> %s",
                                      num_stated,
                                      rtk ? "RTK-grade (focal gate's D_z branch needs the base "
                                            "altitude range only)"
                                          : "not RTK-grade")));
  }
  // Without priors: NaN means, no altitudes.
  CalibrationGroups groups;
  CalibrationGroup group;
  group.group_id = 0;
  group.camera_id = 1;
  group.image_ids = {1, 2};
  groups.groups[0] = group;
  LogCapture log;
  ClassifyRtkGrade(PosePriors(), CalibGateOptions(), &groups);
  EXPECT_FALSE(groups.Group(0).rtk_grade);
  // NaN compares unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(groups.Group(0).altitude_sigma_m));
  EXPECT_TRUE(groups.image_altitudes.empty());
  EXPECT_THAT(log.Messages(google::GLOG_INFO),
              Contains("dorvik: group 0 camera 1 priors: 0/2 stated, mean sigma horizontal nan m "
                       "vertical nan m, altitude sigma nan m -> not RTK-grade"));
}

TEST(CalibrationGroupTest, ParamStdDevAndModelIdNames) {
  CalibrationGroup group;
  // Row 0 belongs to parameter 0 with variance 4, hence a deviation of 2. Row 1 belongs to
  // parameter 3 with variance -1, which has no real root and yields no value.
  group.covariance = Eigen::Matrix2d(Eigen::Vector2d(4, -1).asDiagonal());
  group.covariance_indices = {0, 3};
  EXPECT_DOUBLE_EQ(*group.ParamStdDev(0), 2);
  EXPECT_FALSE(group.ParamStdDev(3));
  EXPECT_FALSE(group.ParamStdDev(1));
  // A layout answers -1 for a slot its model lacks, and callers pass that on unchecked, so it must
  // give an empty result.
  EXPECT_FALSE(group.ParamStdDev(-1));
  // One index against a 2x2 matrix is inconsistent. Even parameter 0, valid a moment ago, then has
  // no deviation.
  group.covariance_indices = {0};
  EXPECT_FALSE(group.ParamStdDev(0));

  std::ostringstream names;
  WriteCameraModelId(names, CameraModelId::kFrameBrownFull);
  EXPECT_EQ(names.str(), "kFrameBrownFull");
  // 14 is not the value of a named model, so printing it must throw. The template argument selects
  // the exception type to catch.
  EXPECT_EQ(testutil::ThrownMessage<std::runtime_error>([] {
              std::ostringstream s;
              WriteCameraModelId(s, static_cast<CameraModelId>(14));
            }),
            "Unknown value: 14 for enum: CameraModelId");
}

}  // namespace
}  // namespace sfmkit
