#include "sfmkit/estimators/generalized_pose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sfmkit/estimators/rig_test_scenes.h"
#include "sfmkit/math/random.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::ThrownMessage;
using ::testing::HasSubstr;
constexpr auto kPinhole = CameraModelId::kPinhole;
constexpr auto kOpenCV = CameraModelId::kOpenCV;
constexpr auto kSphere = CameraModelId::kSphereCamera;

RANSACOptions Options(double max_error) {
  RANSACOptions options;
  options.max_error = max_error;
  options.min_inlier_ratio = 0.25;
  options.confidence = 0.9999;
  return options;
}

double RotationErrorDeg(const Rigid3d& a, const Rigid3d& b) {
  return a.rotation.angularDistance(b.rotation) * 180 / std::numbers::pi;
}

size_t CountMask(const std::vector<char>& mask) {
  size_t n = 0;
  for (const char m : mask) n += m != 0;
  return n;
}

// Distinct points among the correspondences of the mask.
size_t CountDistinctPoints(const test::RigScene& scene, const std::vector<char>& mask) {
  std::vector<Eigen::Vector3d> points;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    bool seen = false;
    for (const Eigen::Vector3d& p : points) seen |= p == scene.points3D[i];
    if (!seen) points.push_back(scene.points3D[i]);
  }
  return points.size();
}

////////////////////////////////////////////////////////////////////////////////
// Helpers.
////////////////////////////////////////////////////////////////////////////////

TEST(ComputeUniquePointIds, RunsAndTolerances) {
  struct Case {
    std::vector<Eigen::Vector3d> points;
    std::vector<size_t> ids;
  };
  const Case cases[] = {
      {{}, {}},
      {{{1, 0, 0}, {1 + 1e-6, 0, 0}}, {0, 0}},
      // The smaller squared norm is 0: no tolerance at the origin.
      {{{0, 0, 0}, {1e-9, 0, 0}}, {0, 1}},
      {{{0, 0, 0}, {0, 0, 0}}, {0, 0}},
      // Sorted a < b < c with b near a and c near b but not a: c heads a run.
      {{{1 + 1.6e-5, 0, 0}, {1, 0, 0}, {1 + 0.8e-5, 0, 0}}, {2, 0, 0}},
      // Ids are positions in the sorted order.
      {{{5, 0, 0}, {2, 0, 0}, {2, 0, 0}, {3, 1, 1}}, {3, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeUniquePointIds(c.points), c.ids);
  }
}

TEST(AllCamerasShareCenter, Tolerances) {
  const auto at = [](const Eigen::Vector3d& centre) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()));
    return Rigid3d(q, -(q * centre));
  };
  struct Case {
    Eigen::Vector3d c0, c1;
    std::vector<size_t> idxs;
    bool shared;
  };
  const Case cases[] = {
      {{1, 0, 0}, {5, 0, 0}, {0, 0, 0}, true},  // one distinct camera
      {{1, 0, 0}, {1 + 1e-7, 0, 0}, {1, 0}, true},
      {{1, 0, 0}, {1 + 1e-5, 0, 0}, {0, 1}, false},
      {{0, 0, 0}, {0, 0, 0}, {0, 1}, true},
      {{0, 0, 0}, {1e-9, 0, 0}, {0, 1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllCamerasShareCenter(c.idxs, {at(c.c0), at(c.c1)}), c.shared)
        << c.c1.transpose();
  }
  // Every centre is compared with that of the smallest index.
  EXPECT_FALSE(AllCamerasShareCenter(
      {2, 1, 0}, {at({1, 0, 0}), at({1 + 0.8e-6, 0, 0}), at({1 + 1.6e-6, 0, 0})}));
}

TEST(MeanCamFromImgThreshold, AveragesPerCorrespondence) {
  Camera pinhole = Camera::CreateFromModelId(1, kPinhole, 100, 640, 480);
  pinhole.params[1] = 300;  // fx 100, fy 300
  const Camera simple = Camera::CreateFromModelId(2, CameraModelId::kSimpleRadial, 400, 640, 480);
  const std::vector<Camera> cameras = {pinhole, simple};
  EXPECT_DOUBLE_EQ(MeanCamFromImgThreshold({0}, cameras, 2.0), 2.0 / 200);
  EXPECT_DOUBLE_EQ(MeanCamFromImgThreshold({0, 1, 1}, cameras, 2.0),
                   (2.0 / 200 + 2 * 2.0 / 400) / 3);
  EXPECT_THAT(ThrownMessage([&] { MeanCamFromImgThreshold({0}, cameras, 0.0); }),
              HasSubstr("max_error_px > 0.0"));
}

TEST(CheckRigCameras, Preconditions) {
  const Camera camera = test::MakeRigCamera(kPinhole);
  struct Case {
    std::vector<size_t> idxs;
    size_t num_poses, num_cameras;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {{0}, 0, 0, "!cameras.empty()"},
      {{0}, 1, 2, "cams_from_rig.size() == cameras.size()"},
      {{0, 2, 1}, 2, 2, "*max_camera_idx < cameras.size()"},
      {{0, 1, 1}, 2, 2, ""},
      {{}, 1, 1, ""},
  };
  for (const Case& c : cases) {
    const std::string message = ThrownMessage([&] {
      CheckRigCameras(c.idxs, std::vector<Rigid3d>(c.num_poses),
                      std::vector<Camera>(c.num_cameras, camera));
    });
    EXPECT_THAT(message, HasSubstr(c.error.empty() ? "(nothing thrown)" : c.error));
  }
}

////////////////////////////////////////////////////////////////////////////////
// Absolute pose.
////////////////////////////////////////////////////////////////////////////////

TEST(EstimateGeneralizedAbsolutePose, RigsWithOutliers) {
  struct Case {
    std::vector<CameraModelId> models;
    double outlier_ratio;
    bool add_sphere_camera = false;
  };
  const Case cases[] = {
      {{kPinhole, kOpenCV}, 0.3},
      {{kPinhole, kOpenCV, kPinhole, kOpenCV}, 0.5},
      {{kSphere, kSphere}, 0.3},
      {{kSphere, kSphere, kSphere}, 0.5},
      {{kPinhole, kOpenCV}, 0.3, true},
  };
  unsigned seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rig " << seed);
    test::RigScene scene = test::MakeRigScene(c.models, 300, 0.5, c.outlier_ratio, ++seed);
    if (c.add_sphere_camera) {
      // A sphere camera that is not the first: its pixels are read as
      // image-plane points, which gives rays far from the truth. Its first
      // parameter, unused by the model, enters the threshold conversion as
      // a focal length: pixels per radian keep the threshold in scale.
      scene.cameras.push_back(test::MakeRigCamera(kSphere));
      scene.cameras.back().params[0] = 4000 / (2 * std::numbers::pi);
      scene.cams_from_rig.push_back(test::MakeCamsFromRig(3)[2]);
      std::mt19937 gen(seed);
      for (int i = 0; i < 30; ++i) {
        const Eigen::Vector3d cam_point = test::RandomCameraPoint(scene.cameras.back(), gen);
        test::AddRigObservation(
            &scene,
            Inverse(scene.rig_from_world) * (Inverse(scene.cams_from_rig.back()) * cam_point),
            scene.cameras.size() - 1, false, 0.5, gen);
      }
    }
    SetRandomSeed(seed);
    Rigid3d rig_from_world;
    size_t num_inliers = 0;
    std::vector<char> mask;
    // Enough trials that the smallest residual sum picks a sample of well
    // spread inliers.
    RANSACOptions options = Options(4.0);
    options.min_num_trials = 1000;
    ASSERT_TRUE(EstimateGeneralizedAbsolutePose(options, scene.points2D, scene.points3D,
                                                scene.camera_idxs, scene.cams_from_rig,
                                                scene.cameras, &rig_from_world, &num_inliers,
                                                &mask));
    // The estimate is the pose of one minimal sample; refined over its
    // inliers it is within 1e-3.
    EXPECT_LT(RotationErrorDeg(rig_from_world, scene.rig_from_world), 0.1);
    EXPECT_LT(test::TranslationError(rig_from_world.translation, scene.rig_from_world.translation),
              3e-3);
    Rigid3d refined = rig_from_world;
    std::vector<Camera> cameras = scene.cameras;
    EXPECT_TRUE(RefineGeneralizedAbsolutePose(AbsolutePoseRefinementOptions(), mask,
                                              scene.points2D, scene.points3D, scene.camera_idxs,
                                              scene.cams_from_rig, &refined, &cameras));
    EXPECT_LT(RotationErrorDeg(refined, scene.rig_from_world), 0.05);
    EXPECT_LT(test::TranslationError(refined.translation, scene.rig_from_world.translation), 1e-3);
    ASSERT_EQ(mask.size(), scene.points2D.size());
    EXPECT_EQ(num_inliers, CountMask(mask));  // every point observed once
    // The mask matches the truth (but for noise at the threshold) on the
    // cameras whose pixels are read by their own model.
    size_t agreeing = 0;
    size_t counted = 0;
    size_t misread_inliers = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
      if (scene.camera_idxs[i] >= c.models.size()) {
        misread_inliers += mask[i];
        continue;
      }
      agreeing += mask[i] == scene.true_mask[i];
      ++counted;
    }
    EXPECT_GT(agreeing, 0.97 * counted);
    EXPECT_LE(misread_inliers, 1u);
  }
}

TEST(EstimateGeneralizedAbsolutePose, InliersCountDistinctPoints) {
  for (const CameraModelId model : {kPinhole, kSphere}) {
    test::RigScene scene = test::MakeRigScene({model, model, model}, 120, 0.5, 0.3, 7);
    // Second observations of inlier points by every other camera that has
    // them in front.
    std::mt19937 gen(3);
    const size_t num_first = scene.points3D.size();
    size_t num_added = 0;
    for (size_t i = 0; i < num_first; ++i) {
      if (!scene.true_mask[i]) continue;
      for (size_t c = 0; c < 3; ++c) {
        const Eigen::Vector3d p = scene.cams_from_rig[c] * (scene.rig_from_world * scene.points3D[i]);
        if (c != scene.camera_idxs[i] && (model == kSphere || p.z() > 1)) {
          test::AddRigObservation(&scene, scene.points3D[i], c, false, 0.5, gen);
          ++num_added;
        }
      }
    }
    ASSERT_GT(num_added, 10u);
    SetRandomSeed(1);
    Rigid3d rig_from_world;
    size_t num_inliers = 0;
    std::vector<char> mask;
    ASSERT_TRUE(EstimateGeneralizedAbsolutePose(Options(4.0), scene.points2D, scene.points3D,
                                                scene.camera_idxs, scene.cams_from_rig,
                                                scene.cameras, &rig_from_world, &num_inliers,
                                                &mask));
    EXPECT_EQ(num_inliers, CountDistinctPoints(scene, mask)) << static_cast<int>(model);
    EXPECT_GT(CountMask(mask), num_inliers + 10);
  }
}

TEST(EstimateGeneralizedAbsolutePose, SphereThresholdIsAngleOfFirstCamera) {
  // Exact observations by a 4000 x 2000 sphere camera and one observation
  // moved along the equator, where a pixel is 2 pi / 4000 radians: with
  // max_error 4 px it is an inlier 2 px off and an outlier 6 px off (an
  // angle taken from the height would accept up to 8 px). The second camera
  // (a PINHOLE camera, read as a sphere camera here) observes nothing.
  for (const double shift : {2.0, 6.0}) {
    test::RigScene scene = test::MakeRigScene({kSphere}, 60, 0.0, 0.0, 5);
    scene.cameras.push_back(test::MakeRigCamera(kPinhole));
    scene.cams_from_rig.push_back(scene.cams_from_rig[0]);
    const Eigen::Vector3d on_equator = Inverse(scene.rig_from_world) *
                                       (Inverse(scene.cams_from_rig[0]) * Eigen::Vector3d(3, 0, 4));
    std::mt19937 gen(1);
    test::AddRigObservation(&scene, on_equator, 0, false, 0.0, gen);
    scene.points2D.back().x() += shift;
    SetRandomSeed(2);
    Rigid3d rig_from_world;
    size_t num_inliers = 0;
    std::vector<char> mask;
    ASSERT_TRUE(EstimateGeneralizedAbsolutePose(Options(4.0), scene.points2D, scene.points3D,
                                                scene.camera_idxs, scene.cams_from_rig,
                                                scene.cameras, &rig_from_world, &num_inliers,
                                                &mask));
    EXPECT_EQ(mask.back(), shift < 4 ? 1 : 0) << shift;
    EXPECT_EQ(num_inliers, shift < 4 ? 61u : 60u);
  }
}

TEST(EstimateGeneralizedAbsolutePose, NoCorrespondenceAndPreconditions) {
  const test::RigScene scene = test::MakeRigScene({kPinhole, kOpenCV}, 10, 0.0, 0.0, 1);
  const Rigid3d sentinel(Eigen::Quaterniond(0, 1, 0, 0), Eigen::Vector3d(1, 2, 3));
  Rigid3d rig_from_world = sentinel;
  size_t num_inliers = 77;
  std::vector<char> mask = {5};
  EXPECT_FALSE(EstimateGeneralizedAbsolutePose(Options(1.0), {}, {}, {}, scene.cams_from_rig,
                                               scene.cameras, &rig_from_world, &num_inliers,
                                               &mask));
  const auto estimate = [&](const std::vector<Eigen::Vector2d>& points2D,
                            const std::vector<size_t>& camera_idxs, const RANSACOptions& options,
                            const std::vector<Camera>& cameras) {
    return ThrownMessage([&] {
      EstimateGeneralizedAbsolutePose(options, points2D, scene.points3D, camera_idxs,
                                      scene.cams_from_rig, cameras, &rig_from_world,
                                      &num_inliers, &mask);
    });
  };
  std::vector<size_t> bad_idxs = scene.camera_idxs;
  bad_idxs[3] = 2;
  const std::vector<Eigen::Vector2d> short2D(scene.points2D.begin(), scene.points2D.end() - 1);
  const std::vector<size_t> short_idxs(scene.camera_idxs.begin(), scene.camera_idxs.end() - 1);
  EXPECT_THAT(estimate(short2D, scene.camera_idxs, Options(1), scene.cameras),
              HasSubstr("points2D.size() == points3D.size()"));
  EXPECT_THAT(estimate(scene.points2D, short_idxs, Options(1), scene.cameras),
              HasSubstr("points2D.size() == camera_idxs.size()"));
  EXPECT_THAT(estimate(scene.points2D, bad_idxs, Options(1), scene.cameras),
              HasSubstr("*max_camera_idx < cameras.size()"));
  EXPECT_THAT(estimate(scene.points2D, scene.camera_idxs, Options(0), scene.cameras),
              HasSubstr("max_error > 0"));
  EXPECT_THAT(estimate(scene.points2D, scene.camera_idxs, Options(1), {}),
              HasSubstr("!cameras.empty()"));
  EXPECT_EQ(rig_from_world.rotation.coeffs(), sentinel.rotation.coeffs());
  EXPECT_EQ(rig_from_world.translation, sentinel.translation);
  EXPECT_EQ(num_inliers, 77u);
  EXPECT_EQ(mask, std::vector<char>{5});
}

////////////////////////////////////////////////////////////////////////////////
// Relative pose.
////////////////////////////////////////////////////////////////////////////////

struct RelativeResult {
  bool success = false;
  std::optional<Rigid3d> rig2_from_rig1, pano2_from_pano1;
  size_t num_inliers = 0;
  std::vector<char> mask;
};

RelativeResult EstimateRelative(const test::RigPairPixelScene& scene,
                                const RANSACOptions& options) {
  RelativeResult result;
  result.success = EstimateGeneralizedRelativePose(
      options, scene.points2D1, scene.points2D2, scene.camera_idxs1,
      scene.camera_idxs2, scene.cams_from_rig, scene.cameras, &result.rig2_from_rig1,
      &result.pano2_from_pano1, &result.num_inliers, &result.mask);
  return result;
}

double DirectionErrorDeg(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::acos(std::clamp(a.normalized().dot(b.normalized()), -1.0, 1.0)) * 180 /
         std::numbers::pi;
}

TEST(EstimateGeneralizedRelativePose, SphereRigFromEssentialMatrix) {
  // A rig whose first camera is a sphere camera: bearings in the observing
  // cameras' frames, so one camera at the rig origin gives the rig pose.
  const test::RigPairPixelScene scene = test::MakeRigPairPixelScene(
      {kSphere}, test::MakeCamsFromRig(1, true), 200, 0.5, 0.3, 3);
  SetRandomSeed(1);
  const RelativeResult result = EstimateRelative(scene, Options(4e-3));
  ASSERT_TRUE(result.success);
  ASSERT_TRUE(result.rig2_from_rig1.has_value());
  EXPECT_FALSE(result.pano2_from_pano1.has_value());
  EXPECT_LT(RotationErrorDeg(*result.rig2_from_rig1, scene.rig2_from_rig1), 0.1);
  EXPECT_NEAR(result.rig2_from_rig1->translation.norm(), 1.0, 1e-9);
  EXPECT_LT(DirectionErrorDeg(result.rig2_from_rig1->translation,
                              scene.rig2_from_rig1.translation), 1.0);
  EXPECT_EQ(result.num_inliers, CountMask(result.mask));
  EXPECT_NEAR(static_cast<double>(result.num_inliers), 140, 8);
}

TEST(EstimateGeneralizedRelativePose, SharedCentreGivesPanoramicPose) {
  // Two pinhole cameras turned a quarter apart at the rig origin.
  const test::RigPairPixelScene scene = test::MakeRigPairPixelScene(
      {kPinhole, kOpenCV}, test::MakeCamsFromRig(2, true, 0.0), 200, 0.5, 0.3, 4);
  SetRandomSeed(2);
  RelativeResult result;
  result.rig2_from_rig1 = Rigid3d(Eigen::Quaterniond(0, 0, 1, 0), Eigen::Vector3d(7, 7, 7));
  result.success = EstimateGeneralizedRelativePose(
      Options(4e-3), scene.points2D1, scene.points2D2, scene.camera_idxs1, scene.camera_idxs2,
      scene.cams_from_rig, scene.cameras, &result.rig2_from_rig1, &result.pano2_from_pano1,
      &result.num_inliers, &result.mask);
  ASSERT_TRUE(result.success);
  ASSERT_TRUE(result.pano2_from_pano1.has_value());
  EXPECT_EQ(result.rig2_from_rig1->translation, Eigen::Vector3d(7, 7, 7));  // kept
  EXPECT_LT(RotationErrorDeg(*result.pano2_from_pano1, scene.rig2_from_rig1), 0.1);
  EXPECT_LT(DirectionErrorDeg(result.pano2_from_pano1->translation,
                              scene.rig2_from_rig1.translation), 1.0);
  EXPECT_EQ(result.mask.size(), scene.points2D1.size());
}

TEST(EstimateGeneralizedRelativePose, GeneralRigHasMetricTranslation) {
  const test::RigPairPixelScene scene = test::MakeRigPairPixelScene(
      {kPinhole, kOpenCV, kPinhole}, test::MakeCamsFromRig(3, false, 3.0), 80, 0.5, 0.3, 5);
  SetRandomSeed(3);
  // Few trials: each six-point solve tracks 64 paths.
  RANSACOptions options = Options(4e-3);
  options.confidence = 0.99;
  options.trial_count_multiplier = 1.0;
  const RelativeResult result = EstimateRelative(scene, options);
  ASSERT_TRUE(result.success);
  ASSERT_TRUE(result.rig2_from_rig1.has_value());
  EXPECT_FALSE(result.pano2_from_pano1.has_value());
  EXPECT_LT(RotationErrorDeg(*result.rig2_from_rig1, scene.rig2_from_rig1), 0.5);
  EXPECT_LT(test::TranslationError(result.rig2_from_rig1->translation,
                                   scene.rig2_from_rig1.translation), 0.05);
  EXPECT_EQ(result.num_inliers, CountMask(result.mask));
  size_t agreeing = 0;
  for (size_t i = 0; i < result.mask.size(); ++i) agreeing += result.mask[i] == scene.true_mask[i];
  EXPECT_GT(agreeing, 0.9 * result.mask.size());
}

TEST(EstimateGeneralizedRelativePose, NoCorrespondenceAndPreconditions) {
  const test::RigPairPixelScene scene = test::MakeRigPairPixelScene(
      {kPinhole, kOpenCV}, test::MakeCamsFromRig(2), 10, 0.0, 0.0, 1);
  RelativeResult result;
  result.num_inliers = 9;
  result.mask = {3};
  for (const auto& cameras_case : {scene.cameras, {test::MakeRigCamera(kSphere)}}) {
    const std::vector<Rigid3d> poses(cameras_case.size());
    EXPECT_FALSE(EstimateGeneralizedRelativePose(Options(1e-3), {}, {}, {}, {}, poses,
                                                 cameras_case, &result.rig2_from_rig1,
                                                 &result.pano2_from_pano1, &result.num_inliers,
                                                 &result.mask));
  }
  EXPECT_FALSE(result.rig2_from_rig1.has_value());
  EXPECT_FALSE(result.pano2_from_pano1.has_value());
  EXPECT_EQ(result.num_inliers, 9u);
  EXPECT_EQ(result.mask, std::vector<char>{3});
  const std::vector<Eigen::Vector2d> short2D(scene.points2D2.begin(), scene.points2D2.end() - 1);
  std::vector<size_t> bad_idxs = scene.camera_idxs2;
  bad_idxs[0] = 5;
  const auto estimate = [&](const std::vector<Eigen::Vector2d>& points2D2,
                            const std::vector<size_t>& camera_idxs2) {
    return ThrownMessage([&] {
      EstimateGeneralizedRelativePose(Options(1e-3), scene.points2D1, points2D2,
                                      scene.camera_idxs1, camera_idxs2, scene.cams_from_rig,
                                      scene.cameras, &result.rig2_from_rig1,
                                      &result.pano2_from_pano1, &result.num_inliers,
                                      &result.mask);
    });
  };
  EXPECT_THAT(estimate(short2D, scene.camera_idxs2), HasSubstr("points2D1.size() == points2D2.size()"));
  EXPECT_THAT(estimate(scene.points2D2, bad_idxs), HasSubstr("*max_camera_idx < cameras.size()"));
}

}  // namespace
}  // namespace sfmkit
