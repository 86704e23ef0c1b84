/*
 * Exercises pose estimation and refinement for camera rigs on synthetic scenes whose true pose and
 * inlier mask are known. Helper functions come first, then absolute pose, relative pose,
 * refinement, and last the RANSAC configurations themselves with their sample counts and local
 * optimisation. A typical test builds a scene, seeds the random generator, runs the estimator and
 * compares pose, inlier count and mask with the scene's truth; the seed has to be set before the
 * estimate for the drawn samples to repeat. Precondition tests compare thrown messages, and
 * several also check that the outputs keep the values they had before the call.
 */
#include "sfmkit/estimators/generalized_pose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "sfmkit/estimators/reprojection_costs.h"
#include "sfmkit/estimators/rig_pair_test_scene.h"
#include "sfmkit/estimators/rig_test_scenes.h"
#include "sfmkit/sensor/sphere_camera.h"
#include "sfmkit/math/random.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::ThrownMessage;
using ::testing::HasSubstr;
constexpr auto kPinhole = CameraModelId::kPinhole;
constexpr auto kOpenCV = CameraModelId::kOpenCV;
constexpr auto kSphere = CameraModelId::kSphereCamera;

// The unit of max_error is up to the estimator: the absolute pose tests pass pixels such as 4.0,
// the relative pose tests pass values around 4e-3. Tests that need more or fewer trials change the
// returned options.
RANSACOptions Options(double max_error) {
  RANSACOptions options;
  options.max_error = max_error;
  options.min_inlier_ratio = 0.25;
  options.confidence = 0.9999;
  return options;
}

// Eigen's angularDistance treats q and -q as the same rotation, so the sign of an estimated
// quaternion does not matter and the result lies between 0 and 180.
double RotationErrorDeg(const Rigid3d& a, const Rigid3d& b) {
  return a.rotation.angularDistance(b.rotation) * 180 / std::numbers::pi;
}

// Counts observations, not points: a point seen by two cameras adds two. Compare
// CountDistinctPoints, which would add one.
size_t CountMask(const std::vector<char>& mask) {
  size_t n = 0;
  for (const char m : mask) n += m != 0;
  return n;
}

// Distinct points among the correspondences of the mask.
size_t CountDistinctPoints(const test::RigScene& scene, const std::vector<char>& mask) {
  // Points are compared bit for bit, so repeated observations count as one point only when they
  // carry the same coordinates. The search is quadratic, which is fine for a few hundred
  // correspondences.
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
  // The id of a point is the sorted position of the first point of its run, and ids are listed in
  // input order.
  struct Case {
    std::vector<Eigen::Vector3d> points;
    std::vector<size_t> ids;
  };
  // In the last case the sorted order is (2,0,0), (2,0,0), (3,1,1), (5,0,0). The two equal points
  // share position 0, so position 1 is never used as an id, and the input order gives 3, 0, 0, 2.
  // In the run case a distance of 0.8e-5 at norm 1 joins a run and 1.6e-5 does not; closeness is
  // measured from the head of the run, not from the previous neighbour.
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

// The tolerance is relative to the size of the centres. The final check uses steps of 0.8e-6 that
// would each pass alone; camera 2 lies 1.6e-6 from camera 0, the reference, and so breaks the
// condition.
TEST(AllCamerasShareCenter, Tolerances) {
  // Builds the camera pose with a given centre: the centre must map to zero, q * c + t = 0, which
  // gives t = -(q * c).
  const auto at = [](const Eigen::Vector3d& centre) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()));
    return Rigid3d(q, -(q * centre));
  };
  struct Case {
    Eigen::Vector3d c0, c1;
    std::vector<size_t> idxs;
    bool shared;
  };
  // At norm 1 an offset of 1e-7 still counts as shared and 1e-5 does not. At the origin a relative
  // tolerance shrinks to nothing, so even 1e-9 separates two centres while identical zeros match.
  // In the first case camera 1 is far away, but no index refers to it.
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
  // Unequal focal lengths show that the two are averaged: (100 + 300) / 2 = 200, so 2 px becomes 2
  // / 200 = 0.01.
  Camera pinhole = Camera::CreateFromModelId(1, kPinhole, 100, 640, 480);
  pinhole.params[1] = 300;  // fx 100, fy 300
  const Camera simple = Camera::CreateFromModelId(2, CameraModelId::kSimpleRadial, 400, 640, 480);
  const std::vector<Camera> cameras = {pinhole, simple};
  EXPECT_DOUBLE_EQ(MeanCamFromImgThreshold({0}, cameras, 2.0), 2.0 / 200);
  // The mean runs over correspondences, not cameras. Camera 1 is used twice, so the result is
  // (0.01 + 2 * 0.005) / 3, about 0.0067, whereas a plain mean of the two cameras would give
  // 0.0075.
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
  // The index 2 sits in the middle of its list, so a check of just the first or last index would
  // miss it. An empty index list has no largest index and passes, but an empty camera list is an
  // error whatever the indices are.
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
    // An empty string is a substring of every message, so a case that should pass is matched
    // against the text ThrownMessage returns when nothing was thrown.
    EXPECT_THAT(message, HasSubstr(c.error.empty() ? "(nothing thrown)" : c.error));
  }
}

////////////////////////////////////////////////////////////////////////////////
// Absolute pose.
////////////////////////////////////////////////////////////////////////////////

bool EstimateAbsolute(const RANSACOptions& options, const test::RigScene& scene,
                      Rigid3d* rig_from_world, size_t* num_inliers, std::vector<char>* mask) {
  return EstimateGeneralizedAbsolutePose(options, scene.points2D, scene.points3D,
                                         scene.camera_idxs, scene.cams_from_rig, scene.cameras,
                                         rig_from_world, num_inliers, mask);
}

TEST(EstimateGeneralizedAbsolutePose, RigsWithOutliers) {
  struct Case {
    std::vector<CameraModelId> models;
    double outlier_ratio;
    bool add_sphere_camera = false;
  };
  // The last case gets a third camera after the scene is built, so models.size() stays 2 and marks
  // where the added camera's index begins.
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
    // The seed is incremented after the trace message was formed: the failure message "rig 0"
    // belongs to seed 1.
    test::RigScene scene = test::MakeRigScene(c.models, 300, 0.5, c.outlier_ratio, ++seed);
    if (c.add_sphere_camera) {
      // A sphere camera that is not the first: its pixels are read as
      // image-plane points, which gives rays far from the truth. Its first
      // parameter, unused by the model, enters the threshold conversion as
      // a focal length: pixels per radian keep the threshold in scale.
      scene.cameras.push_back(test::MakeRigCamera(kSphere));
      // 4000 / (2 pi) is about 636.6 pixels per radian, so a threshold of 4 px corresponds to
      // about 0.0063 radians.
      scene.cameras.back().params[0] = 4000 / (2 * std::numbers::pi);
      // Poses and cameras have to grow together, because the estimator requires lists of equal
      // length. The rig has two cameras at this point, so the third pose of a three-camera layout
      // goes with the new index 2.
      scene.cams_from_rig.push_back(test::MakeCamsFromRig(3)[2]);
      std::mt19937 gen(seed);
      for (int i = 0; i < 30; ++i) {
        // The point is drawn in front of the new camera and then carried from camera to rig to
        // world, so the observation is geometrically true and fails only through the way its pixel
        // is read.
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
    // A failed estimate ends the test here, since the pose and mask checked below would then hold
    // nothing useful.
    ASSERT_TRUE(EstimateAbsolute(options, scene, &rig_from_world, &num_inliers, &mask));
    // The estimate is the pose of one minimal sample; refined over its
    // inliers it is within 1e-3.
    EXPECT_LT(RotationErrorDeg(rig_from_world, scene.rig_from_world), 0.1);
    EXPECT_LT(test::TranslationError(rig_from_world.translation, scene.rig_from_world.translation),
              3e-3);
    // Refinement overwrites its pose and may change the cameras, so it works on copies and leaves
    // the scene as the reference.
    Rigid3d refined = rig_from_world;
    std::vector<Camera> cameras = scene.cameras;
    EXPECT_TRUE(RefineGeneralizedAbsolutePose(AbsolutePoseRefinementOptions(), mask,
                                              scene.points2D, scene.points3D, scene.camera_idxs,
                                              scene.cams_from_rig, &refined, &cameras));
    EXPECT_LT(RotationErrorDeg(refined, scene.rig_from_world), 0.05);
    EXPECT_LT(test::TranslationError(refined.translation, scene.rig_from_world.translation), 1e-3);
    // The loop below uses mask positions to index the scene's camera indices and true mask, so the
    // sizes must agree first.
    ASSERT_EQ(mask.size(), scene.points2D.size());
    EXPECT_EQ(num_inliers, CountMask(mask));  // every point observed once
    // The mask matches the truth (but for noise at the threshold) on the
    // cameras whose pixels are read by their own model.
    size_t agreeing = 0;
    size_t counted = 0;
    size_t misread_inliers = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
      // Indices from models.size() upwards belong to the sphere camera added above. Its
      // observations are geometrically correct but misread, so they are left out of the comparison
      // with the truth.
      if (scene.camera_idxs[i] >= c.models.size()) {
        misread_inliers += mask[i];
        continue;
      }
      // Both masks are compared as raw values, which works because each holds exactly 0 or 1;
      // another non-zero value would count as a disagreement.
      agreeing += mask[i] == scene.true_mask[i];
      ++counted;
    }
    // With 300 counted observations the bound is 291, which leaves room for about eight that noise
    // pushes across the threshold.
    EXPECT_GT(agreeing, 0.97 * counted);
    EXPECT_LE(misread_inliers, 1u);
  }
}

TEST(EstimateGeneralizedAbsolutePose, InliersCountDistinctPoints) {
  for (const CameraModelId model : {kPinhole, kSphere}) {
    // All three cameras share one model, so the visibility rule further down can be chosen from
    // the model alone.
    test::RigScene scene = test::MakeRigScene({model, model, model}, 120, 0.5, 0.3, 7);
    // Second observations of inlier points by every other camera that has
    // them in front.
    std::mt19937 gen(3);
    // Taken before the loop because the loop appends to the scene; without it the added
    // observations would themselves be observed again.
    const size_t num_first = scene.points3D.size();
    size_t num_added = 0;
    for (size_t i = 0; i < num_first; ++i) {
      // An outlier's pixel does not fit its 3D point, so further true observations of that point
      // would blur what is being counted.
      if (!scene.true_mask[i]) continue;
      for (size_t c = 0; c < 3; ++c) {
        const Eigen::Vector3d p = scene.cams_from_rig[c] * (scene.rig_from_world * scene.points3D[i]);
        // A sphere camera sees in all directions, while a pinhole camera needs the point in front
        // of it; the depth of 1 also keeps out points close to the image plane of the camera.
        if (c != scene.camera_idxs[i] && (model == kSphere || p.z() > 1)) {
          test::AddRigObservation(&scene, scene.points3D[i], c, false, 0.5, gen);
          ++num_added;
        }
      }
    }
    // Without enough repeated observations the two counts below could agree by themselves and the
    // test would show nothing.
    ASSERT_GT(num_added, 10u);
    SetRandomSeed(1);
    Rigid3d rig_from_world;
    size_t num_inliers = 0;
    std::vector<char> mask;
    ASSERT_TRUE(EstimateAbsolute(Options(4.0), scene, &rig_from_world, &num_inliers, &mask));
    // The returned count is by distinct 3D point even though the mask has one entry per
    // observation. A point seen by three cameras can set three mask entries and still adds one
    // here.
    EXPECT_EQ(num_inliers, CountDistinctPoints(scene, mask)) << static_cast<int>(model);
    // The mask must exceed the count by a clear margin, which proves that repeated observations
    // really were accepted and were not just dropped.
    EXPECT_GT(CountMask(mask), num_inliers + 10);
  }
}

TEST(EstimateGeneralizedAbsolutePose, SphereFirstReadsEveryCameraAsSphere) {
  // The PINHOLE camera's normalised image-plane points are read as
  // spherical coordinates: their bearings are far from the truth and end up
  // outliers, while the sphere camera's observations give the pose.
  const test::RigScene scene = test::MakeRigScene({kSphere, kPinhole}, 300, 0.5, 0.3, 21);
  // The general options are enough here although half of the rig is misread: a sample succeeds
  // when its three observations are true inliers of the sphere camera.
  SetRandomSeed(6);
  Rigid3d rig_from_world;
  size_t num_inliers = 0;
  std::vector<char> mask;
  ASSERT_TRUE(EstimateAbsolute(Options(4.0), scene, &rig_from_world, &num_inliers, &mask));
  EXPECT_LT(RotationErrorDeg(rig_from_world, scene.rig_from_world), 0.1);
  size_t pinhole_inliers = 0;
  size_t sphere_true_inliers = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (scene.camera_idxs[i] == 1) pinhole_inliers += mask[i];
    if (scene.camera_idxs[i] == 0) sphere_true_inliers += scene.true_mask[i];
  }
  // One or two misread bearings may land near the truth by chance, so the bound is not zero.
  EXPECT_LE(pinhole_inliers, 2u);
  // The expected count comes from camera 0 alone. The slack of 4 covers noise at the threshold and
  // the few pinhole observations that happen to fit.
  EXPECT_NEAR(static_cast<double>(num_inliers), static_cast<double>(sphere_true_inliers), 4);
}

TEST(EstimateGeneralizedAbsolutePose, SphereThresholdIsAngleOfFirstCamera) {
  // Exact observations by a 4000 x 2000 sphere camera and one observation
  // moved along the equator, where a pixel is 2 pi / 4000 radians: with
  // max_error 4 px it is an inlier 2 px off and an outlier 6 px off (an
  // angle taken from the height would accept up to 8 px). The second camera
  // (a PINHOLE camera, read as a sphere camera here) observes nothing.
  for (const double shift : {2.0, 6.0}) {
    // No noise and no outliers: the first 60 observations are inliers whatever the shift, so just
    // the added one decides the count.
    test::RigScene scene = test::MakeRigScene({kSphere}, 60, 0.0, 0.0, 5);
    scene.cameras.push_back(test::MakeRigCamera(kPinhole));
    // The second camera needs a pose although it observes nothing, because the list lengths are
    // checked. Reusing the first pose keeps the rig simple.
    scene.cams_from_rig.push_back(scene.cams_from_rig[0]);
    // The point (3, 0, 4) has y = 0 in the camera frame and so lies on the equator, where a
    // horizontal pixel shift is a pure change of angle. It is carried back to the world because
    // observations are added by world point.
    const Eigen::Vector3d on_equator = Inverse(scene.rig_from_world) *
                                       (Inverse(scene.cams_from_rig[0]) * Eigen::Vector3d(3, 0, 4));
    std::mt19937 gen(1);
    test::AddRigObservation(&scene, on_equator, 0, false, 0.0, gen);
    // One pixel is 2 pi / 4000, about 0.00157 radians. The shifts give 0.0031 and 0.0094 radians,
    // on either side of the 0.0063 that 4 px allows.
    scene.points2D.back().x() += shift;
    SetRandomSeed(2);
    Rigid3d rig_from_world;
    size_t num_inliers = 0;
    std::vector<char> mask;
    ASSERT_TRUE(EstimateAbsolute(Options(4.0), scene, &rig_from_world, &num_inliers, &mask));
    EXPECT_EQ(mask.back(), shift < 4 ? 1 : 0) << shift;
    // Sixty exact observations plus the shifted one when it is accepted: 61 for 2 px, 60 for 6 px.
    EXPECT_EQ(num_inliers, shift < 4 ? 61u : 60u);
  }
}

TEST(EstimateGeneralizedAbsolutePose, NoCorrespondenceAndPreconditions) {
  const test::RigScene scene = test::MakeRigScene({kPinhole, kOpenCV}, 10, 0.0, 0.0, 1);
  // A half turn about x with a distinct translation cannot be confused with a default pose or a
  // plausible estimate. Count and mask get equally unlikely values.
  const Rigid3d sentinel(Eigen::Quaterniond(0, 1, 0, 0), Eigen::Vector3d(1, 2, 3));
  Rigid3d rig_from_world = sentinel;
  size_t num_inliers = 77;
  std::vector<char> mask = {5};
  // Having no correspondences is not an error: with valid cameras the call returns false instead
  // of throwing, and leaves its outputs alone.
  EXPECT_FALSE(EstimateGeneralizedAbsolutePose(Options(1.0), {}, {}, {}, scene.cams_from_rig,
                                               scene.cameras, &rig_from_world, &num_inliers,
                                               &mask));
  // All calls write to the same three outputs, so the checks at the end cover the failing calls
  // together with the empty one above.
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
  // The rig has two cameras, so 2 is the first index out of range.
  bad_idxs[3] = 2;
  const std::vector<Eigen::Vector2d> short2D(scene.points2D.begin(), scene.points2D.end() - 1);
  const std::vector<size_t> short_idxs(scene.camera_idxs.begin(), scene.camera_idxs.end() - 1);
  // Nine pixels disagree with both the ten 3D points and the ten camera indices; the message shows
  // that the 3D points are compared first.
  EXPECT_THAT(estimate(short2D, scene.camera_idxs, Options(1), scene.cameras),
              HasSubstr("points2D.size() == points3D.size()"));
  EXPECT_THAT(estimate(scene.points2D, short_idxs, Options(1), scene.cameras),
              HasSubstr("points2D.size() == camera_idxs.size()"));
  EXPECT_THAT(estimate(scene.points2D, bad_idxs, Options(1), scene.cameras),
              HasSubstr("*max_camera_idx < cameras.size()"));
  EXPECT_THAT(estimate(scene.points2D, scene.camera_idxs, Options(0), scene.cameras),
              HasSubstr("max_error > 0"));
  // An empty camera list also differs in length from the two poses, so this fixes the order of the
  // checks: emptiness is reported before the length mismatch.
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
  // Which pose is set tells which path was taken. A rig whose first camera is a sphere camera, or
  // whose centres differ, fills rig2_from_rig1; a shared centre with a pinhole camera first fills
  // pano2_from_pano1.
  std::optional<Rigid3d> rig2_from_rig1, pano2_from_pano1;
  size_t num_inliers = 0;
  std::vector<char> mask;
};

RelativeResult EstimateRelative(const test::RigPairPixelScene& scene,
                                const RANSACOptions& options) {
  RelativeResult result;
  // Both optional poses start empty, so a later has_value() check shows what this call wrote and
  // nothing older.
  result.success = EstimateGeneralizedRelativePose(
      options, scene.points2D1, scene.points2D2, scene.camera_idxs1,
      scene.camera_idxs2, scene.cams_from_rig, scene.cameras, &result.rig2_from_rig1,
      &result.pano2_from_pano1, &result.num_inliers, &result.mask);
  return result;
}

double DirectionErrorDeg(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // Rounding can push the dot product of two unit vectors slightly beyond 1, where acos returns
  // NaN; the clamp prevents that. Lengths are divided out, so this suits translations known only
  // up to scale.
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
  // A single camera trivially shares its own centre, yet the result must be a rig pose: the sphere
  // path takes precedence over the panoramic one.
  EXPECT_FALSE(result.pano2_from_pano1.has_value());
  EXPECT_LT(RotationErrorDeg(*result.rig2_from_rig1, scene.rig2_from_rig1), 0.1);
  // An essential matrix leaves the length of the translation open, so it is returned as a unit
  // vector and only its direction is compared with the truth.
  EXPECT_NEAR(result.rig2_from_rig1->translation.norm(), 1.0, 1e-9);
  EXPECT_LT(DirectionErrorDeg(result.rig2_from_rig1->translation,
                              scene.rig2_from_rig1.translation), 1.0);
  EXPECT_EQ(result.num_inliers, CountMask(result.mask));
  // 200 correspondences with 30 % outliers leave 140 true inliers; the slack covers noise and
  // outliers that happen to fit.
  EXPECT_NEAR(static_cast<double>(result.num_inliers), 140, 8);
}

TEST(EstimateGeneralizedRelativePose, SharedCentreGivesPanoramicPose) {
  // Two pinhole cameras turned a quarter apart at the rig origin.
  const test::RigPairPixelScene scene = test::MakeRigPairPixelScene(
      {kPinhole, kOpenCV}, test::MakeCamsFromRig(2, true, 0.0), 200, 0.5, 0.3, 4);
  SetRandomSeed(2);
  RelativeResult result;
  // A preset rig pose shows that the panoramic path leaves this output untouched. This is why the
  // estimator is called directly here; EstimateRelative would start with it empty.
  result.rig2_from_rig1 = Rigid3d(Eigen::Quaterniond(0, 0, 1, 0), Eigen::Vector3d(7, 7, 7));
  result.success = EstimateGeneralizedRelativePose(
      Options(4e-3), scene.points2D1, scene.points2D2, scene.camera_idxs1, scene.camera_idxs2,
      scene.cams_from_rig, scene.cameras, &result.rig2_from_rig1, &result.pano2_from_pano1,
      &result.num_inliers, &result.mask);
  ASSERT_TRUE(result.success);
  ASSERT_TRUE(result.pano2_from_pano1.has_value());
  EXPECT_EQ(result.rig2_from_rig1->translation, Eigen::Vector3d(7, 7, 7));  // kept
  // Both cameras sit at the rig origin, so the panorama's frame and the rig's coincide and the
  // rig's true pose serves as reference, up to the length of the translation.
  EXPECT_LT(RotationErrorDeg(*result.pano2_from_pano1, scene.rig2_from_rig1), 0.1);
  EXPECT_LT(DirectionErrorDeg(result.pano2_from_pano1->translation,
                              scene.rig2_from_rig1.translation), 1.0);
  EXPECT_EQ(result.mask.size(), scene.points2D1.size());
}

// On keypoints with 0.5 px noise the pose is within the noise; on exact ones
// (30 % outliers both) it is the truth, although a few outliers that happen
// to lie near their epipolar curves pass the threshold.
TEST(EstimateGeneralizedRelativePose, GeneralRigHasMetricTranslation) {
  struct Case {
    double noise;
    unsigned seed;
    double max_rotation_deg;
    double max_translation_error;
  };
  // Half a pixel of noise allows 0.5 degrees and a translation error of 0.05; exact keypoints must
  // come within 0.1 degrees and 1e-3. Two seeds are used for the exact case.
  const Case cases[] = {{0.5, 5, 0.5, 0.05}, {0.0, 6, 0.1, 1e-3}, {0.0, 7, 0.1, 1e-3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const test::RigPairPixelScene scene = test::MakeRigPairPixelScene(
        {kPinhole, kOpenCV, kPinhole}, test::MakeCamsFromRig(3, false, 3.0), 80, c.noise, 0.3,
        c.seed);
    SetRandomSeed(3);
    // Few trials: each six-point solve tracks 64 paths.
    RANSACOptions options = Options(4e-3);
    // Lower confidence and a multiplier of 1 both reduce the number of trials RANSAC asks for,
    // compared with what Options sets.
    options.confidence = 0.99;
    options.trial_count_multiplier = 1.0;
    const RelativeResult result = EstimateRelative(scene, options);
    ASSERT_TRUE(result.success);
    ASSERT_TRUE(result.rig2_from_rig1.has_value());
    EXPECT_FALSE(result.pano2_from_pano1.has_value());
    EXPECT_LT(RotationErrorDeg(*result.rig2_from_rig1, scene.rig2_from_rig1), c.max_rotation_deg);
    // The full translation is compared, not just its direction: cameras at different centres fix
    // the scale through the known distances between them.
    EXPECT_LT(test::TranslationError(result.rig2_from_rig1->translation,
                                     scene.rig2_from_rig1.translation),
              c.max_translation_error);
    EXPECT_EQ(result.num_inliers, CountMask(result.mask));
    // The required agreement is looser than for absolute pose, since a relative residual measures
    // only the distance from an epipolar curve and accepts an outlier that slides along it.
    size_t agreeing = 0;
    for (size_t i = 0; i < result.mask.size(); ++i) {
      agreeing += result.mask[i] == scene.true_mask[i];
    }
    EXPECT_GT(agreeing, 0.9 * result.mask.size());
  }
}

TEST(EstimateGeneralizedRelativePose, SharedCentreOnOneSideOnlyRunsGeneralCase) {
  // The scene's second position sees its points mostly by camera 0, the
  // first by all cameras: with the roles of the two positions swapped and
  // only camera 0 kept on the (new) first side, one side shares a centre
  // and the other does not.
  const test::RigPairPixelScene all = test::MakeRigPairPixelScene(
      {kPinhole, kOpenCV, kPinhole}, test::MakeCamsFromRig(3, false, 3.0), 150, 0.5, 0.2, 6);
  test::RigPairPixelScene scene = all;
  // Exchanging the two positions inverts the motion, so the reference pose has to be inverted
  // together with the swapped points. The scene's true_mask is still the one copied from the
  // larger scene and no longer matches the reduced lists, so the result's mask is not compared
  // with it.
  scene.rig2_from_rig1 = Inverse(all.rig2_from_rig1);
  scene.points2D1.clear();
  scene.points2D2.clear();
  scene.camera_idxs1.clear();
  scene.camera_idxs2.clear();
  for (size_t i = 0; i < all.points2D1.size(); ++i) {
    // Keeps the pairs that camera 0 sees at the second position, which becomes the first side
    // below.
    if (all.camera_idxs2[i] != 0) continue;
    scene.points2D1.push_back(all.points2D2[i]);
    scene.points2D2.push_back(all.points2D1[i]);
    scene.camera_idxs1.push_back(0);
    scene.camera_idxs2.push_back(all.camera_idxs1[i]);
  }
  // Confirms the setup before estimating: the first side shares a centre and the second does not.
  // If both did, the panoramic path would run and the test would check the wrong case.
  ASSERT_TRUE(AllCamerasShareCenter(scene.camera_idxs1, scene.cams_from_rig));
  ASSERT_FALSE(AllCamerasShareCenter(scene.camera_idxs2, scene.cams_from_rig));
  SetRandomSeed(4);
  RANSACOptions options = Options(4e-3);
  options.confidence = 0.99;
  options.trial_count_multiplier = 1.0;
  const RelativeResult result = EstimateRelative(scene, options);
  ASSERT_TRUE(result.success);
  ASSERT_TRUE(result.rig2_from_rig1.has_value());
  // One shared side is not enough for a panoramic result; both sides must share a centre.
  EXPECT_FALSE(result.pano2_from_pano1.has_value());
  EXPECT_LT(RotationErrorDeg(*result.rig2_from_rig1, scene.rig2_from_rig1), 1.0);
}

TEST(EstimateGeneralizedRelativePose, NoCorrespondenceAndPreconditions) {
  const test::RigPairPixelScene scene = test::MakeRigPairPixelScene(
      {kPinhole, kOpenCV}, test::MakeCamsFromRig(2), 10, 0.0, 0.0, 1);
  RelativeResult result;
  result.num_inliers = 9;
  result.mask = {3};
  // Runs the empty input once with a pinhole camera first and once with a sphere camera first,
  // because the two take different paths and both must return false without writing anything.
  for (const auto& cameras_case : {scene.cameras, {test::MakeRigCamera(kSphere)}}) {
    // One default pose per camera, so that the length check passes and the missing correspondences
    // are what ends the call.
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
  // The bad index goes into the second side while the first stays valid, which shows that the
  // second list is checked as well.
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

////////////////////////////////////////////////////////////////////////////////
// Refinement.
////////////////////////////////////////////////////////////////////////////////

// Root mean square of the pixel errors of the masked observations.
double PixelRMS(const test::RigScene& scene, const std::vector<Camera>& cameras,
                const Rigid3d& rig_from_world, const std::vector<char>& mask) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    const size_t c = scene.camera_idxs[i];
    // World to rig to camera, the same chain the refinement minimises over. The camera models come
    // from the argument rather than the scene, so refined intrinsics are measured too.
    const Eigen::Vector3d p = scene.cams_from_rig[c] * (rig_from_world * scene.points3D[i]);
    sum += (test::Project(cameras[c], p) - scene.points2D[i]).squaredNorm();
    ++n;
  }
  // Needs at least one masked observation, since n divides the sum.
  return std::sqrt(sum / n);
}

// A fixed start away from the truth: 0.02 radians is about 1.15 degrees and the offset has length
// of about 0.07. The same input gives the same start, which lets a test rebuild it.
Rigid3d Perturbed(const Rigid3d& pose) {
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.02, Eigen::Vector3d(1, -2, 1).normalized()));
  return Rigid3d(turn * pose.rotation, pose.translation + Eigen::Vector3d(0.05, -0.03, 0.04));
}

bool Refine(const AbsolutePoseRefinementOptions& options, const test::RigScene& scene,
            const std::vector<char>& mask, Rigid3d* rig_from_world, std::vector<Camera>* cameras) {
  return RefineGeneralizedAbsolutePose(options, mask, scene.points2D, scene.points3D,
                                       scene.camera_idxs, scene.cams_from_rig, rig_from_world,
                                       cameras);
}

TEST(RefineGeneralizedAbsolutePose, MixedRigReturnsToTheTruth) {
  // The sphere camera's observations get the spherical residual, the others
  // the pixel residual, in one problem.
  const test::RigScene scene = test::MakeRigScene({kPinhole, kSphere, kOpenCV}, 90, 0.5, 0.0, 8);
  // Starting from the truth would let a refinement that does nothing pass.
  Rigid3d rig_from_world = Perturbed(scene.rig_from_world);
  std::vector<Camera> cameras = scene.cameras;
  // Measured before the refinement overwrites the pose; the later value is compared with it as a
  // ratio as well as against a fixed bound.
  const double rms_before = PixelRMS(scene, cameras, rig_from_world, scene.true_mask);
  ASSERT_TRUE(Refine(AbsolutePoseRefinementOptions(), scene, scene.true_mask, &rig_from_world,
                     &cameras));
  EXPECT_LT(RotationErrorDeg(rig_from_world, scene.rig_from_world), 0.02);
  EXPECT_LT(test::TranslationError(rig_from_world.translation, scene.rig_from_world.translation),
            1e-3);
  const double rms_after = PixelRMS(scene, cameras, rig_from_world, scene.true_mask);
  EXPECT_LT(rms_after, 0.1 * rms_before);
  EXPECT_LT(rms_after, 1.0);
  EXPECT_EQ(cameras, scene.cameras);  // intrinsics stay without being asked
}

TEST(RefineGeneralizedAbsolutePose, HeldIntrinsics) {
  struct Case {
    CameraModelId model;
    bool refine_focal_length, refine_extra_params;
    // Parameter indices that must keep their starting value exactly. All other parameters of the
    // model must move.
    std::vector<size_t> held;
  };
  // In the first case just parameter 0, the focal length, is free. A pinhole camera has no extra
  // parameters, so asking to refine them frees nothing and all four stay. The principal point is
  // held in every case.
  const Case cases[] = {
      {CameraModelId::kSimpleRadial, true, false, {1, 2, 3}},
      {kPinhole, false, true, {0, 1, 2, 3}},
      {CameraModelId::kScaramuzza, false, true, {0, 1, 2, 7, 8}},
      {kOpenCV, false, false, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.model));
    const test::RigScene scene = test::MakeRigScene({c.model, kPinhole}, 60, 0.3, 0.0, 9);
    std::vector<Camera> cameras = scene.cameras;
    // The added 1e-3 matters for parameters that are zero, which the factor of 1.01 alone would
    // leave where they are.
    for (double& param : cameras[0].params) param = param * 1.01 + 1e-3;
    // Taken after the perturbation: a held parameter must stay at this wrong start and not return
    // to the scene's true value.
    const std::vector<double> start = cameras[0].params;
    Rigid3d rig_from_world = Perturbed(scene.rig_from_world);
    AbsolutePoseRefinementOptions options;
    options.refine_focal_length = c.refine_focal_length;
    options.refine_extra_params = c.refine_extra_params;
    // A free parameter has to differ from its start to count as moved below, so the solver should
    // not stop early on a loose gradient test.
    options.gradient_tolerance = 1e-10;
    ASSERT_TRUE(Refine(options, scene, scene.true_mask, &rig_from_world, &cameras));
    size_t num_moved = 0;
    for (size_t k = 0; k < start.size(); ++k) {
      const bool held = std::find(c.held.begin(), c.held.end(), k) != c.held.end();
      if (held) {
        EXPECT_EQ(cameras[0].params[k], start[k]) << k;
      } else {
        num_moved += cameras[0].params[k] != start[k];
      }
    }
    // Since held parameters are not counted, equality here means that every free one moved.
    EXPECT_EQ(num_moved, start.size() - c.held.size());
    // The options hold for every observing camera; principal points stay.
    EXPECT_EQ(cameras[1].params[2], scene.cameras[1].params[2]);
    EXPECT_EQ(cameras[1].params[3], scene.cameras[1].params[3]);
    // Camera 1 started at its true values, yet pixel noise shifts the best focal length away from
    // them. Any difference therefore shows that it was refined, which must happen exactly when the
    // option asks for it.
    EXPECT_EQ(cameras[1].params[0] != scene.cameras[1].params[0], c.refine_focal_length);
  }
}

TEST(RefineGeneralizedAbsolutePose, UnobservedCamerasAndEmptyMask) {
  const test::RigScene scene = test::MakeRigScene({kPinhole, kOpenCV, kPinhole}, 60, 0.3, 0.0, 10);
  AbsolutePoseRefinementOptions options;
  options.refine_focal_length = true;
  options.refine_extra_params = true;
  // Camera 2 has no inlier: nothing of it enters the problem.
  std::vector<char> mask = scene.true_mask;
  // The scene has no outliers, so selecting by camera alone gives a valid mask.
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = scene.camera_idxs[i] != 2;
  std::vector<Camera> cameras = scene.cameras;
  // An error of 20 in camera 2 would pull the pose or be changed by the solver if any of its
  // observations entered the problem.
  cameras[2].params[0] += 20;
  const Camera unobserved = cameras[2];
  Rigid3d rig_from_world = Perturbed(scene.rig_from_world);
  ASSERT_TRUE(Refine(options, scene, mask, &rig_from_world, &cameras));
  EXPECT_EQ(cameras[2], unobserved);
  EXPECT_LT(RotationErrorDeg(rig_from_world, scene.rig_from_world), 0.05);

  // No inlier at all: an empty problem, nothing changes.
  const std::vector<char> none(scene.points2D.size(), 0);
  // Camera and pose are reset because the first refinement overwrote both.
  cameras = scene.cameras;
  rig_from_world = Perturbed(scene.rig_from_world);
  const Rigid3d start = rig_from_world;
  // The return value is not asserted; what counts is that the inputs come back. The rotation gets
  // a tolerance of 1e-15 since normalising it can change the last digits, while the translation
  // must be identical.
  Refine(options, scene, none, &rig_from_world, &cameras);
  EXPECT_TRUE(rig_from_world.rotation.coeffs().isApprox(start.rotation.coeffs(), 1e-15));
  EXPECT_EQ(rig_from_world.translation, start.translation);
  EXPECT_EQ(cameras, scene.cameras);
}

TEST(RefineGeneralizedAbsolutePose, NonUnitRotationAndSummary) {
  const test::RigScene scene = test::MakeRigScene({kPinhole, kOpenCV}, 40, 0.3, 0.0, 11);
  Rigid3d unit_start = Perturbed(scene.rig_from_world);
  Rigid3d scaled_start = unit_start;
  // A quaternion of norm 2 stands for the same rotation once normalised, so both starts must lead
  // to the same result.
  scaled_start.rotation.coeffs() *= 2.0;
  std::vector<Camera> cameras1 = scene.cameras;
  std::vector<Camera> cameras2 = scene.cameras;
  AbsolutePoseRefinementOptions options;
  ASSERT_TRUE(Refine(options, scene, scene.true_mask, &unit_start, &cameras1));
  options.print_summary = true;
  // Capturing begins after the first solve and just the second has print_summary set, so exactly
  // one message is expected.
  testutil::LogCapture log;
  ASSERT_TRUE(Refine(options, scene, scene.true_mask, &scaled_start, &cameras2));
  // The result is of unit length although the input was not, so callers may use the returned
  // rotation directly.
  EXPECT_NEAR(scaled_start.rotation.norm(), 1.0, 1e-12);
  EXPECT_LT(scaled_start.rotation.angularDistance(unit_start.rotation), 1e-9);
  EXPECT_LT((scaled_start.translation - unit_start.translation).norm(), 1e-9);
  const std::vector<std::string> messages = log.Messages(google::GLOG_INFO);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("Generalized pose refinement report\n"));
}

// The relative pose refinement brings a perturbed pose back to the truth of
// exact rays; with fewer than six inliers, or checks broken, it leaves the
// pose as it was.
TEST(RefineGeneralizedRelativePose, PerturbedPoseReturnsToTheTruth) {
  const test::RigPairScene scene = test::MakeRigPairScene(40, 11);
  // The turn is applied on the right and the translation is stretched by 10 % as well as moved, so
  // rotation, direction and scale all have to be recovered.
  const Rigid3d perturbed(
      scene.rig2_from_rig1.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(
                                          0.02, Eigen::Vector3d(1, 2, 3).normalized())),
      1.1 * scene.rig2_from_rig1.translation + Eigen::Vector3d(0.02, -0.03, 0.01));
  struct Case {
    size_t num_inliers;
    bool refined;
  };
  // Six is the limit: a relative pose with scale has six unknowns and each ray pair contributes
  // one condition. Six inliers are refined, five return false.
  for (const Case& c : {Case{40, true}, Case{6, true}, Case{5, false}}) {
    SCOPED_TRACE(c.num_inliers);
    std::vector<char> mask(40, 0);
    std::fill(mask.begin(), mask.begin() + static_cast<long>(c.num_inliers), 1);
    Rigid3d pose = perturbed;
    ASSERT_EQ(RefineGeneralizedRelativePose(mask, scene.points1, scene.points2, 1e-3, &pose),
              c.refined);
    // With too few inliers the perturbed start itself is the expected result.
    const Rigid3d& expected = c.refined ? scene.rig2_from_rig1 : perturbed;
    EXPECT_LT(RotationErrorDeg(pose, expected), 1e-6);
    EXPECT_LT((pose.translation - expected.translation).norm(), 1e-6);
  }
  Rigid3d pose = perturbed;
  const std::vector<char> mask(40, 1);
  // The mask has 1 entry for 40 ray pairs. This call and the one after it share a pose, so the
  // last check covers both failures.
  EXPECT_THAT(ThrownMessage([&] {
                RefineGeneralizedRelativePose({1}, scene.points1, scene.points2, 1e-3, &pose);
              }),
              HasSubstr("points1.size() == inlier_mask.size()"));
  EXPECT_THAT(ThrownMessage([&] {
                RefineGeneralizedRelativePose(mask, scene.points1, scene.points2, 0, &pose);
              }),
              HasSubstr("loss_scale > 0"));
  EXPECT_EQ(pose.translation, perturbed.translation);
}

// Two cameras 0.3 apart along x, the rig moved by 2 along x (its baseline
// along the motion): the first rig's own baseline gives back a translation
// shortened by 20 %; with only two points seen three times the pose stays.
TEST(RefineGeneralizedRelativeScale, RestoresTheScaleFromTheFirstRigsBaseline) {
  const std::vector<Camera> cameras = {test::MakeRigCamera(kPinhole),
                                       test::MakeRigCamera(kPinhole)};
  // With identity rotation the centre is the negated translation, so the second camera sits at x =
  // +0.3.
  const std::vector<Rigid3d> cams_from_rig = {
      Rigid3d(), Rigid3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(-0.3, 0, 0))};
  const Rigid3d truth(Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY())),
                      Eigen::Vector3d(-2, 0.1, 0));
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::vector<Eigen::Vector2d> points2D1a, points2D1b, points2D2;
  for (int i = 0; i < 30; ++i) {
    // The points span x from -1 to 3, y from -2 to 2 and depth from 6 to 10. They lie in front of
    // all three views, which the dereferenced projections below rely on.
    const Eigen::Vector3d X(1 + 2 * unit(gen), 2 * unit(gen), 8 + 2 * unit(gen));
    points2D1a.push_back(*cameras[0].ImgFromCam(cams_from_rig[0] * X));
    points2D1b.push_back(*cameras[1].ImgFromCam(cams_from_rig[1] * X));
    points2D2.push_back(*cameras[0].ImgFromCam(cams_from_rig[0] * (truth * X)));
  }
  // One camera index per observation: a names camera 0 and b camera 1. The call passes a, b, a,
  // meaning two views from the first position and one from the second.
  const std::vector<size_t> a(30, 0), b(30, 1);
  // Rotation and direction are exact and only the length is wrong: (-2, 0.1, 0) becomes (-1.6,
  // 0.08, 0).
  Rigid3d pose(truth.rotation, 0.8 * truth.translation);
  ASSERT_TRUE(RefineGeneralizedRelativeScale(points2D1a, points2D1b, points2D2, a, b, a,
                                             cams_from_rig, cameras, 1e-2, &pose));
  EXPECT_LT((pose.translation - truth.translation).norm(), 1e-9);
  // Compared exactly, because only the translation's length is adjusted and the rotation must not
  // be rewritten.
  EXPECT_EQ(pose.rotation.coeffs(), truth.rotation.coeffs());

  const auto two = [](const std::vector<Eigen::Vector2d>& v) {
    return std::vector<Eigen::Vector2d>(v.begin(), v.begin() + 2);
  };
  const std::vector<size_t> a2(2, 0), b2(2, 1);
  // The successful call above restored the true length, so the shortened start has to be set again
  // before the refusal can be checked.
  pose.translation = 0.8 * truth.translation;
  EXPECT_FALSE(RefineGeneralizedRelativeScale(two(points2D1a), two(points2D1b), two(points2D2),
                                              a2, b2, a2, cams_from_rig, cameras, 1e-2, &pose));
  EXPECT_EQ(pose.translation, 0.8 * truth.translation);
  EXPECT_THAT(ThrownMessage([&] {
                RefineGeneralizedRelativeScale(points2D1a, points2D1b, points2D2, a, b, a,
                                               cams_from_rig, cameras, 0, &pose);
              }),
              HasSubstr("max_error > 0"));
}

TEST(RefineGeneralizedAbsolutePose, Preconditions) {
  const test::RigScene scene = test::MakeRigScene({kPinhole, kOpenCV}, 10, 0.0, 0.0, 12);
  struct Case {
    size_t mask_size, num_points3D, num_idxs, num_poses;
    // Zero is a valid index and leaves the case to fail for its own reason; 2 is one past the last
    // of the two cameras.
    size_t bad_idx;  // put into camera_idxs[0]
    double loss_scale;
    std::string error;
  };
  // Each row departs from the valid input of 10, 10, 10, 2, 0, 1 in one place, so the message can
  // be tied to a single check.
  const Case cases[] = {
      {9, 10, 10, 2, 0, 1, "points2D.size() == inlier_mask.size()"},
      {10, 9, 10, 2, 0, 1, "points2D.size() == points3D.size()"},
      {10, 10, 9, 2, 0, 1, "points2D.size() == camera_idxs.size()"},
      {10, 10, 10, 1, 0, 1, "cams_from_rig.size() == cameras->size()"},
      {10, 10, 10, 2, 2, 1, "< cameras->size()"},
      {10, 10, 10, 2, 0, -1, "loss_function_scale"},
  };
  for (const Case& c : cases) {
    AbsolutePoseRefinementOptions options;
    options.loss_function_scale = c.loss_scale;
    std::vector<size_t> idxs(scene.camera_idxs.begin(), scene.camera_idxs.begin() + c.num_idxs);
    // Overwrites the first index after copying, so at least one index is needed; every row has
    // nine or more.
    idxs[0] = c.bad_idx;
    std::vector<Camera> cameras = scene.cameras;
    Rigid3d rig_from_world = scene.rig_from_world;
    const std::string message = ThrownMessage([&] {
      RefineGeneralizedAbsolutePose(
          options, std::vector<char>(c.mask_size, 1), scene.points2D,
          std::vector<Eigen::Vector3d>(scene.points3D.begin(),
                                       scene.points3D.begin() + c.num_points3D),
          idxs, std::vector<Rigid3d>(c.num_poses), &rig_from_world, &cameras);
    });
    EXPECT_THAT(message, HasSubstr(c.error));
    // The checks come before any solving, so a rejected call leaves the pose as it was given.
    EXPECT_EQ(rig_from_world.translation, scene.rig_from_world.translation);
  }
}

TEST(CreateSphericalRigReprojCostFunction, UnknownModel) {
  EXPECT_EQ(testutil::ThrownMessage<std::domain_error>([] {
              // The factory returns an object owned by the caller. The delete releases it should
              // the call return instead of throwing.
              delete CreateSphericalRigReprojCostFunction(static_cast<CameraModelId>(14),
                                                          SphereObservation());
            }),
            "Camera model does not exist");
}

////////////////////////////////////////////////////////////////////////////////
// Robust configurations.
////////////////////////////////////////////////////////////////////////////////

static_assert(std::is_same_v<BearingAbsolutePoseLORANSAC,
                             LORANSAC<P3PBearingEstimator, P3PBearingEstimator,
                                      UniqueInlierSupportMeasurer, RandomSampler>>);
// Fixes at compile time which solver, local estimator, support measure and sampler the alias
// combines; a change to it fails the build rather than quietly altering results.
static_assert(std::is_same_v<GeneralizedRelativePoseLORANSAC,
                             LORANSAC<GR6PEstimator, GRMultiPointLocalEstimator,
                                      InlierCountSupportMeasurer, RandomSampler>>);

// Exact correspondences of each configuration.
struct BearingPoints {
  // Entry i of bearings is the unit direction, in the camera frame, of entry i of points3D.
  std::vector<Eigen::Vector3d> bearings, points3D;
};
BearingPoints MakeBearingPoints(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  const test::PoseScene scene = test::MakePoseScene(gen, static_cast<int>(n));
  BearingPoints data;
  for (size_t i = 0; i < n; ++i) data.bearings.push_back(scene.cam_points[i].normalized());
  data.points3D = scene.points3D;
  return data;
}

struct RigRayPoints {
  std::vector<RigRay> rays;
  std::vector<Eigen::Vector3d> points3D;
};
// Directions are computed from the 3D points and the true poses instead of from pixels, so no
// camera model adds rounding. Each ray keeps the pose of the camera that sees it.
RigRayPoints MakeRigRayPoints(size_t n, unsigned seed) {
  const test::RigScene scene = test::MakeRigScene({kPinhole, kPinhole, kPinhole},
                                                  static_cast<int>(n), 0.0, 0.0, seed);
  RigRayPoints data;
  for (size_t i = 0; i < n; ++i) {
    const size_t c = scene.camera_idxs[i];
    data.rays.push_back(
        {scene.cams_from_rig[c],
         (scene.cams_from_rig[c] * (scene.rig_from_world * scene.points3D[i])).normalized()});
  }
  data.points3D = scene.points3D;
  return data;
}

struct BearingPairs {
  std::vector<Eigen::Vector3d> bearings1, bearings2;
};
// The first view's frame is the world frame, so its bearings are the normalised world points; the
// second view uses the same points in the camera frame.
BearingPairs MakeBearingPairs(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  const test::PoseScene scene = test::MakePoseScene(gen, static_cast<int>(n));
  BearingPairs data;
  for (size_t i = 0; i < n; ++i) {
    data.bearings1.push_back(scene.points3D[i].normalized());
    data.bearings2.push_back(scene.cam_points[i].normalized());
  }
  return data;
}

// Gives every sample its own identity, which makes the unique inlier count equal to the plain one.
std::vector<size_t> Ids(size_t n) {
  std::vector<size_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  return ids;
}

template <typename X, typename Y>
std::vector<X> FirstN(const std::vector<X>& v, size_t n) {
  return std::vector<X>(v.begin(), v.begin() + n);
}

// Exactly k consistent pairs succeed with k inliers; k - 1 give a fresh
// report without trials; X and Y of different length throw.
template <typename MakeConfig, typename X, typename Y>
void CheckSampleCounts(const MakeConfig& make, const std::vector<X>& x, const std::vector<Y>& y,
                       size_t k) {
  SCOPED_TRACE(k);
  ASSERT_EQ(x.size(), k);
  SetRandomSeed(1);
  // The configuration is built anew for each sample count, because the unique inlier measurer
  // carries one id per sample.
  auto config = make(k);
  const auto report = config.Estimate(x, y);
  EXPECT_TRUE(report.success);
  EXPECT_EQ(report.support.num_inliers, k);
  EXPECT_EQ(report.inlier_mask, std::vector<char>(k, 1));
  EXPECT_GE(report.num_trials, 1u);

  // One sample short of the minimum is not an error: the report comes back in its initial state,
  // with no trials and an empty mask rather than a mask of zeros.
  auto short_config = make(k - 1);
  const auto fresh = short_config.Estimate(FirstN<X, X>(x, k - 1), FirstN<Y, Y>(y, k - 1));
  EXPECT_FALSE(fresh.success);
  EXPECT_EQ(fresh.num_trials, 0u);
  EXPECT_TRUE(fresh.inlier_mask.empty());
  EXPECT_EQ(fresh.support.num_inliers, 0u);

  EXPECT_THAT(ThrownMessage([&] { make(k).Estimate(x, FirstN<Y, Y>(y, k - 1)); }),
              HasSubstr("X.size() == Y.size()"));
}

// Exact data allow a very tight threshold, and the cap of 50 trials keeps each run short.
RANSACOptions ConfigOptions() {
  RANSACOptions options = Options(1e-6);
  options.max_num_trials = 50;
  return options;
}

// Passes each configuration its minimal set: three points for both absolute solvers, eight pairs
// for the essential matrix and six ray pairs for the general relative pose. The sampler is given
// the same number.
TEST(RigPoseConfigurations, SampleCounts) {
  const BearingPoints bp = MakeBearingPoints(3, 1);
  CheckSampleCounts(
      [](size_t n) {
        return BearingAbsolutePoseLORANSAC(ConfigOptions(), P3PBearingEstimator(),
                                           P3PBearingEstimator(),
                                           UniqueInlierSupportMeasurer(Ids(n)), RandomSampler(3));
      },
      bp.bearings, bp.points3D, 3);
  const RigRayPoints rp = MakeRigRayPoints(3, 2);
  CheckSampleCounts(
      [](size_t n) {
        return GeneralizedAbsolutePoseRANSAC(
            ConfigOptions(), GP3PEstimator(GP3PEstimator::ResidualType::kNormalizedReprojError),
            UniqueInlierSupportMeasurer(Ids(n)), RandomSampler(3));
      },
      rp.rays, rp.points3D, 3);
  const BearingPairs pairs = MakeBearingPairs(8, 3);
  // The size is ignored here because a plain inlier count needs no ids.
  CheckSampleCounts(
      [](size_t) {
        return BearingEssentialRANSAC(ConfigOptions(), EightPointEssentialMatrixEstimator(),
                                      InlierCountSupportMeasurer(), RandomSampler(8));
      },
      pairs.bearings1, pairs.bearings2, 8);
  const test::RigPairScene rig_pairs = test::MakeRigPairScene(6, 4);
  CheckSampleCounts(
      [](size_t) {
        return GeneralizedRelativePoseLORANSAC(ConfigOptions(), GR6PEstimator(),
                                               GRMultiPointLocalEstimator(),
                                               InlierCountSupportMeasurer(), RandomSampler(6));
      },
      rig_pairs.points1, rig_pairs.points2, 6);
}

// The configuration's local estimator, counting its runs.
template <typename Local>
struct CountingLocal : Local {
  // Static because Estimate is static. The count therefore outlives each run and is shared by
  // every run with the same Local, so tests must reset it first.
  static inline int num_calls = 0;
  // Hides the base function of the same name and forwards to it; everything else, including the
  // residuals, is inherited unchanged.
  static void Estimate(const std::vector<typename Local::X_t>& x,
                       const std::vector<typename Local::Y_t>& y,
                       std::vector<typename Local::M_t>* models) {
    ++num_calls;
    Local::Estimate(x, y, models);
  }
};

TEST(RigPoseConfigurations, LocalOptimisationEntry) {
  using BearingLocal = CountingLocal<P3PBearingEstimator>;
  // Three inliers are just the minimal sample, which local optimisation could not improve, so it
  // must not run. A fourth inlier starts it.
  for (const size_t n : {3, 4}) {
    const BearingPoints data = MakeBearingPoints(n, 5);
    BearingLocal::num_calls = 0;
    SetRandomSeed(2);
    LORANSAC<P3PBearingEstimator, BearingLocal, UniqueInlierSupportMeasurer> config(
        ConfigOptions(), P3PBearingEstimator(), BearingLocal(),
        UniqueInlierSupportMeasurer(Ids(n)), RandomSampler(3));
    ASSERT_TRUE(config.Estimate(data.bearings, data.points3D).success);
    EXPECT_EQ(BearingLocal::num_calls > 0, n == 4) << n;
  }
  using RigLocal = CountingLocal<GRMultiPointLocalEstimator>;
  // Seven inliers exceed the six-point sample but must still not start the multi-point estimator;
  // eight must.
  for (const size_t n : {7, 8}) {
    const test::RigPairScene data = test::MakeRigPairScene(static_cast<int>(n), 6);
    RigLocal::num_calls = 0;
    SetRandomSeed(3);
    RANSACOptions options = ConfigOptions();
    options.max_error = 1e-4;
    // Three trials are enough, since all pairs are exact and any non-degenerate sample finds every
    // inlier.
    options.max_num_trials = 3;
    LORANSAC<GR6PEstimator, RigLocal, InlierCountSupportMeasurer> config(
        options, GR6PEstimator(), RigLocal(), InlierCountSupportMeasurer(), RandomSampler(6));
    const auto report = config.Estimate(data.points1, data.points2);
    ASSERT_TRUE(report.success);
    EXPECT_EQ(report.support.num_inliers, n);
    EXPECT_EQ(RigLocal::num_calls > 0, n == 8) << n;
  }
}

// A local estimator whose every model has one inlier more than the last.
struct GrowingLocal {
  using X_t = Eigen::Vector3d;
  using Y_t = Eigen::Vector3d;
  using M_t = Matrix3x4d;
  // Equal to the minimal sample of three, so four inliers are enough to enter the local step.
  static constexpr size_t kMinNumSamples = 3;
  static inline int num_calls = 0;
  static void Estimate(const std::vector<X_t>& x, const std::vector<Y_t>&,
                       std::vector<M_t>* models) {
    ++num_calls;
    Matrix3x4d model = Matrix3x4d::Zero();
    // The matrix is no pose; its first entry merely carries the number of inliers from Estimate to
    // Residuals.
    model(0, 0) = static_cast<double>(x.size() + 1);  // inliers of the model
    *models = {model};
  }
  static void Residuals(const std::vector<X_t>& x, const std::vector<Y_t>&, const M_t& model,
                        std::vector<double>* residuals) {
    // A residual of 1.0 lies far above the 1e-6 threshold and 0.0 below it, so exactly the first
    // model(0, 0) samples become inliers, limited by the number of samples.
    residuals->assign(x.size(), 1.0);
    for (size_t i = 0; i < x.size() && i < static_cast<size_t>(model(0, 0)); ++i) {
      (*residuals)[i] = 0.0;
    }
  }
};

TEST(RigPoseConfigurations, AtMostTenLocalPassesAndTies) {
  // Four exact correspondences and 16 random ones: a sample model has at
  // most 4 inliers under the tight threshold, each local pass one more.
  BearingPoints data = MakeBearingPoints(20, 7);
  std::mt19937 gen(9);
  std::normal_distribution<double> normal;
  // Replaces all but the first four bearings with random directions that do not fit their points.
  for (size_t i = 4; i < 20; ++i) {
    data.bearings[i] = Eigen::Vector3d(normal(gen), normal(gen), normal(gen)).normalized();
  }
  GrowingLocal::num_calls = 0;
  SetRandomSeed(4);
  RANSACOptions options = ConfigOptions();
  options.max_error = 1e-6;
  // A sample must consist of three of the four exact points: 4 of the 1140 possible triples, or
  // about 1 in 285. With 2000 trials a miss is unlikely.
  options.max_num_trials = 2000;
  LORANSAC<P3PBearingEstimator, GrowingLocal, UniqueInlierSupportMeasurer> config(
      options, P3PBearingEstimator(), GrowingLocal(), UniqueInlierSupportMeasurer(Ids(20)),
      RandomSampler(3));
  const auto report = config.Estimate(data.bearings, data.points3D);
  ASSERT_TRUE(report.success);
  // The first pass receives 4 inliers and returns 5, the next 6, and so on until the tenth reaches
  // 14. Later samples have at most 4 inliers and cannot beat that, so the local step does not
  // start again.
  EXPECT_EQ(GrowingLocal::num_calls, 10);
  EXPECT_EQ(report.support.num_inliers, 14u);

  // Equal supports never replace the best.
  UniqueInlierSupport support;
  support.num_unique_inliers = 3;
  support.num_inliers = 5;
  support.inlier_residual_sum = 0.5;
  const UniqueInlierSupportMeasurer measurer;
  // The comparison is strict, so the earlier of two equal models is kept.
  EXPECT_FALSE(measurer.IsBetter(support, support));
  InlierSupport count_support;
  count_support.num_inliers = 5;
  count_support.inlier_residual_sum = 0.5;
  EXPECT_FALSE(InlierCountSupportMeasurer().IsBetter(count_support, count_support));
}

TEST(RigPoseConfigurations, UniqueIdsCountOnce) {
  // Ten exact observations, two per identity.
  const RigRayPoints data = MakeRigRayPoints(10, 8);
  std::vector<size_t> ids(10);
  // Integer division pairs the observations as 0, 0, 1, 1 up to 4, 4. Ten inliers then hold five
  // identities.
  for (size_t i = 0; i < 10; ++i) ids[i] = i / 2;
  SetRandomSeed(5);
  GeneralizedAbsolutePoseRANSAC config(
      ConfigOptions(), GP3PEstimator(GP3PEstimator::ResidualType::kNormalizedReprojError),
      UniqueInlierSupportMeasurer(ids), RandomSampler(3));
  const auto report = config.Estimate(data.rays, data.points3D);
  ASSERT_TRUE(report.success);
  EXPECT_EQ(report.support.num_inliers, 10u);
  EXPECT_EQ(report.support.num_unique_inliers, 5u);
  // The measurer needs one id per residual: nine ids for ten rays are rejected when the estimate
  // runs, not when the configuration is built.
  EXPECT_THAT(ThrownMessage([&] {
                GeneralizedAbsolutePoseRANSAC(ConfigOptions(), GP3PEstimator(),
                                              UniqueInlierSupportMeasurer(Ids(9)),
                                              RandomSampler(3))
                    .Estimate(data.rays, data.points3D);
              }),
              HasSubstr("residuals.size() == unique_sample_ids_.size()"));
}

}  // namespace
}  // namespace sfmkit

