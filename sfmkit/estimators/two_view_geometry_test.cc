/*
 * Tests the two-view estimators on synthetic image pairs whose answer is known. Camera helpers
 * turn scene points into pixels and back, a scene builder uses them to mix projected inliers with
 * outliers that break the true relation, and small error measures compare an estimate with the
 * truth. The larger tests run a whole estimation path on such scenes, while the rest feed single
 * functions hand-made input placed at or next to a limit. Scenes come from locally seeded
 * generators and the estimators from fixed seeds, so a failing case can be repeated.
 */
#include "sfmkit/estimators/two_view_geometry.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "sfmkit/estimators/two_view_test_scenes.h"
#include "sfmkit/estimators/utils.h"
#include "sfmkit/geometry/essential_matrix.h"
#include "sfmkit/geometry/two_view_test_scene.h"
#include "sfmkit/math/random.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// The prior flag is the one difference between the calibrated and the uncalibrated test camera.
// Both have focal length 900 on a 1000 x 800 image, so 6 pixels near the centre correspond to
// about 6 / 900 = 0.0067 rad.
Camera PerspectiveCamera(bool prior_focal_length) {
  Camera camera = Camera::CreateFromModelId(1, CameraModelId::kPinhole, 900, 1000, 800);
  camera.has_prior_focal_length = prior_focal_length;
  return camera;
}

// The width of 2000 pixels covers a full turn, so one pixel is 2 pi / 2000 = 0.00314 rad. The
// height is half the width because latitude spans only half a turn.
Camera SphereCamera() {
  Camera camera = Camera::CreateFromModelId(2, CameraModelId::kSphereCamera, 1, 2000, 1000);
  camera.has_prior_focal_length = true;
  return camera;
}

bool IsSphere(const Camera& camera) { return camera.model_id == CameraModelId::kSphereCamera; }

// Pixel of a camera-frame point; none behind a perspective camera.
std::optional<Eigen::Vector2d> Project(const Camera& camera, const Eigen::Vector3d& X) {
  // A panorama has no image plane: longitude and latitude are both divided by a full turn, which
  // gives x in [-0.5, 0.5] and y in [-0.25, 0.25]. A ray along +z has both angles zero. The vector
  // is normalised first because asin needs the y component of a unit vector.
  if (IsSphere(camera)) {
    const Eigen::Vector3d b = X.normalized();
    return camera.ImgFromCam(
        Eigen::Vector3d(std::atan2(b.x(), b.z()) / kTwoPi, std::asin(b.y()) / kTwoPi, 0));
  }
  if (X.z() <= 0) return std::nullopt;
  return camera.ImgFromCam(X);
}

// Inverse of Project up to the lost depth: the result has unit length for both camera kinds, so a
// scene point is depth * bearing. The optional from CamFromImg is read unchecked, so a pixel that
// cannot be unprojected is not allowed here.
Eigen::Vector3d Bearing(const Camera& camera, const Eigen::Vector2d& pixel) {
  const Eigen::Vector2d p = *camera.CamFromImg(pixel);
  return IsSphere(camera) ? SphereBearing(p.x(), p.y()) : p.homogeneous().normalized();
}

// Pixels of the image away from the watermark border band.
bool InCentre(const Camera& camera, const Eigen::Vector2d& p) {
  // The band is the default watermark_border_size of 0.1 times the diagonal plus 5 pixels. For
  // 1000 x 800 the diagonal is 1280.6, so b = 133.1 and x must lie between 133.1 and 866.9. The
  // extra 5 pixels keep a point out of the real band after noise is added.
  const double w = static_cast<double>(camera.width);
  const double h = static_cast<double>(camera.height);
  const double b = 0.1 * std::sqrt(w * w + h * h) + 5;
  return p.x() > b && p.x() < w - b && p.y() > b && p.y() < h - b;
}

// Decides where the inliers come from: points at random depths, points on one plane, or fixed
// image positions. For kOverlay the inliers ignore the pose and the cameras, while the outliers
// still use both.
enum class Structure { kGeneral, kPlane, kOverlay };

// Keypoints are indexed through the matches and not by position: match i joins points1[i] with
// points2[n - 1 - i]. The pose maps points of the camera 1 frame into the camera 2 frame.
struct PairScene {
  Camera camera1, camera2;
  Rigid3d cam2_from_cam1;
  std::vector<Eigen::Vector2d> points1, points2;
  FeatureMatches matches;
  FeatureMatches true_matches;  // the inliers, in match order
};

// num_inliers projections of scene points (at depths 4 to 12, or on one
// plane; uniform noise up to noise_pixels) and num_outliers random pairs far from every true relation, in a
// random order; the keypoints of image 2 are stored in reverse order. With
// kOverlay the "inliers" are fixed image positions in the border band that
// move by one constant shift, as a logo burnt into both images would.
PairScene MakePairScene(const Camera& camera1, const Camera& camera2, const Rigid3d& pose,
                        Structure structure, int num_inliers, int num_outliers, unsigned seed,
                        double noise_pixels = 0.3) {
  PairScene s;
  s.camera1 = camera1;
  s.camera2 = camera2;
  s.cam2_from_cam1 = pose;
  // One generator feeds all draws of the scene, so adding, removing or reordering a draw changes
  // each scene built from the same seed.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_real_distribution<double> noise(-noise_pixels, noise_pixels);
  const auto random_pixel = [&](const Camera& camera) {
    return Eigen::Vector2d(unit(gen) * camera.width, unit(gen) * camera.height);
  };
  // Draws again until the pixel lies in the centre, which keeps genuine scene matches from looking
  // like a watermark in the border.
  const auto centre_pixel = [&](const Camera& camera) {
    Eigen::Vector2d p;
    do p = random_pixel(camera);
    while (!InCentre(camera, p));
    return p;
  };
  // Normal of the scene plane in the camera 1 frame. The plane is the set of X with normal . X =
  // 8, that is 8 units away from camera 1.
  const Eigen::Vector3d plane_normal = Eigen::Vector3d(0.1, -0.2, 1).normalized();
  const Eigen::Matrix3d R = pose.rotation.toRotationMatrix();
  // Essential matrix of the true pose, with b2^T E b1 = 0 for matching bearings. It is zero
  // without a translation, so the epipolar test on outliers below depends on has_baseline.
  const Eigen::Matrix3d E = test::CrossMatrix(pose.translation) * R;
  const bool has_baseline = pose.translation.norm() > 1e-9;

  std::vector<std::pair<Eigen::Vector2d, Eigen::Vector2d>> inliers;
  // Rejected draws do not count, so the loop ends with exactly num_inliers pairs.
  while (static_cast<int>(inliers.size()) < num_inliers) {
    if (structure == Structure::kOverlay) {
      // x runs from 40 to 960 and y from 10 to 50, and after the shift y from 8 to 48. On a 1000 x
      // 800 image this stays within the band of 128 pixels along the top in both images.
      const Eigen::Vector2d p(40 + unit(gen) * 920, 10 + unit(gen) * 40);
      inliers.emplace_back(p, p + Eigen::Vector2d(3, -2));
      continue;
    }
    const Eigen::Vector2d p1 = centre_pixel(camera1);
    const Eigen::Vector3d ray = Bearing(camera1, p1);
    // Depth is measured along the unit ray and not along z. Putting X = depth * ray into normal .
    // X = 8 gives depth = 8 / (normal . ray).
    const double depth =
        structure == Structure::kPlane ? 8.0 / plane_normal.dot(ray) : 4 + 8 * unit(gen);
    // A ray that points away from the plane meets it behind the camera, at a negative depth.
    if (depth <= 0) continue;
    const std::optional<Eigen::Vector2d> p2 = Project(camera2, pose * (depth * ray));
    // The point must also land in the centre of image 2. This drops points behind a perspective
    // camera and those that the motion carries into the border or out of the image.
    if (!p2 || !InCentre(camera2, *p2)) continue;
    // Noise is added after the centre tests and independently in both images, so the stored pixels
    // deviate slightly from the exact relation.
    inliers.emplace_back(p1 + Eigen::Vector2d(noise(gen), noise(gen)),
                         *p2 + Eigen::Vector2d(noise(gen), noise(gen)));
  }
  std::vector<std::pair<Eigen::Vector2d, Eigen::Vector2d>> outliers;
  while (static_cast<int>(outliers.size()) < num_outliers) {
    const Eigen::Vector2d p1 = centre_pixel(camera1);
    const Eigen::Vector2d p2 = centre_pixel(camera2);
    const Eigen::Vector3d b1 = Bearing(camera1, p1);
    const Eigen::Vector3d b2 = Bearing(camera2, p2);
    // Far from the epipolar constraint (and so from the plane), from a pure
    // rotation and from every inlier (and so from the overlay).
    if (has_baseline) {
      // The Sampson error does not depend on the scale of E, so the length of the baseline plays
      // no role. The limit of 0.05 is about 45 pixels at focal length 900 and about 16 pixels on
      // the panorama, well above the inlier thresholds of 6 and 4 pixels.
      const std::vector<Eigen::Vector3d> x1 = {b1}, x2 = {b2};
      std::vector<double> residual;
      ComputeSquaredSampsonErrorsBearings(x1, x2, E, &residual);
      if (residual[0] < std::pow(0.05, 2)) continue;
    }
    // Applied with a baseline too: a pair close to the pure rotation could otherwise support a
    // rotation or a homography and turn up as an unplanned inlier.
    if (ComputeAngleBetweenRays(R * b1, b2) < 0.05) continue;
    bool near_inlier = false;
    // A pair is dropped only when it is near the same inlier in both images. Being near it in one
    // image alone is no agreement with its motion.
    for (const auto& inlier : inliers) {
      near_inlier |= (inlier.first - p1).norm() < 30 && (inlier.second - p2).norm() < 30;
    }
    if (near_inlier) continue;
    outliers.emplace_back(p1, p2);
  }

  // The shuffled order mixes inliers and outliers: a value k below num_inliers picks an inlier, a
  // larger one the outlier k - num_inliers. With 160 inliers, k = 170 is outlier 10.
  const int num_matches = num_inliers + num_outliers;
  std::vector<int> order(num_matches);
  for (int i = 0; i < num_matches; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), gen);
  s.points1.resize(num_matches);
  s.points2.resize(num_matches);
  for (int i = 0; i < num_matches; ++i) {
    const int k = order[i];
    const auto& pair = k < num_inliers ? inliers[k] : outliers[k - num_inliers];
    // Stored backwards so that the two indices of a match differ: of 200 matches, match 0 joins
    // keypoint 0 with keypoint 199. Code that used one index for both images would read the wrong
    // point.
    const point2D_t idx2 = num_matches - 1 - i;
    s.points1[i] = pair.first;
    s.points2[idx2] = pair.second;
    s.matches.emplace_back(i, idx2);
    // Appended in the same loop as the matches, which gives true_matches the relative order that
    // ExpectInliers depends on.
    if (k < num_inliers) s.true_matches.emplace_back(i, idx2);
  }
  return s;
}

// The axis is normalised here because AngleAxisd expects a unit axis, so callers can pass a rough
// direction such as (0.2, 1, 0.1).
Rigid3d Pose(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& translation) {
  return Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())), translation);
}

// Angle of the rotation that remains after undoing the true one, in radians; equal rotations give
// 0.
double RotationError(const Rigid3d& estimated, const Rigid3d& truth) {
  return Eigen::AngleAxisd(estimated.rotation * truth.rotation.inverse()).angle();
}

// Two views fix the translation only up to its length, so only directions are compared. The sign
// counts: a translation pointing the opposite way is off by pi.
double DirectionError(const Eigen::Vector3d& estimated, const Eigen::Vector3d& truth) {
  return ComputeAngleBetweenRays(estimated, truth);
}

// Whether one of the record's matrices explains the match within the
// default threshold of 6 pixels (E on unit camera rays, in normalised image
// units).
bool ExplainedByRecord(const TwoViewGeometry& geometry, const PairScene& s,
                       const FeatureMatch& match) {
  const Eigen::Vector2d& p1 = s.points1[match.point2D_idx1];
  const Eigen::Vector2d& p2 = s.points2[match.point2D_idx2];
  // Focal length of PerspectiveCamera. It turns the 6 pixel threshold into 6 / 900 for the ray
  // test, so this helper fits pairs of that camera and not panoramas.
  const double f = 900;
  const Eigen::Vector3d r1 = s.camera1.CamFromImg(p1)->homogeneous().normalized();
  const Eigen::Vector3d r2 = s.camera2.CamFromImg(p2)->homogeneous().normalized();
  // The errors are squared, hence 36 = 6^2. One matching model is enough. For a record without a
  // homography H is zero, hnormalized divides 0 by 0, and a comparison with NaN is false, so the
  // last term then explains nothing.
  return ComputeSquaredSampsonError(p1.homogeneous(), p2.homogeneous(), geometry.F) <= 36 ||
         ComputeSquaredSampsonError(r1, r2, geometry.E) <= 36 / (f * f) ||
         ((geometry.H * p1.homogeneous()).hnormalized() - p2).squaredNorm() <= 36;
}

// Every true match is kept, in match order; at most max_extra other matches,
// each explained by a matrix of the record (an outlier that the epipolar
// model competing with a homography happens to explain as well).
void ExpectInliers(const TwoViewGeometry& geometry, const PairScene& s, size_t max_extra) {
  // Walks both lists once, with j at the next true match expected. If one is missing or out of
  // order, j stops there, the later true matches count as extras, and the final comparison of j
  // fails.
  size_t j = 0;
  size_t num_extra = 0;
  for (const FeatureMatch& match : geometry.inlier_matches) {
    if (j < s.true_matches.size() && match == s.true_matches[j]) {
      ++j;
    } else {
      ++num_extra;
      EXPECT_TRUE(ExplainedByRecord(geometry, s, match));
    }
  }
  EXPECT_EQ(j, s.true_matches.size());
  EXPECT_LE(num_extra, max_extra);
}

// Replaces the default seed of -1 by a fixed one, which the tests need for repeatable sampling.
// Some tests also set the library's global seed right before they estimate.
TwoViewGeometryOptions SeededOptions() {
  TwoViewGeometryOptions options;
  options.ransac_options.random_seed = 11;
  return options;
}

// Scenes from known relative poses with 20 to 50 % outliers: each pair gets
// its configuration, its inliers and (with the relative pose) its pose.
TEST(EstimateTwoViewGeometry, ClassifiesSyntheticPairsAndRecoversTheirPose) {
  // The baseline is about 1.02 long against scene depths of 4 to 12, which gives the viewing rays
  // a clear angle. The tests on tri_angle below rely on this.
  const Eigen::Vector3d kBaseline = Eigen::Vector3d(1.0, 0.1, 0.2);
  const Eigen::Vector3d kAxis(0.2, 1, 0.1);
  struct Case {
    std::string name;
    Camera camera1, camera2;
    Rigid3d pose;
    Structure structure;
    int num_inliers, num_outliers;
    bool compute_relative_pose;
    int32_t expected_config;
    bool check_rotation, check_translation;
    // Number of false matches tolerated. It is above zero only for the rows where a homography or
    // a watermark explains the pair, since the epipolar model estimated beside it can pick up
    // outliers near its lines.
    size_t max_extra_inliers;
    // Last so that rows can leave it out; only the pure rotation row sets it, to 0.1.
    double noise_pixels = 0.3;
  };
  const Camera calibrated = PerspectiveCamera(true);
  const Camera uncalibrated = PerspectiveCamera(false);
  const Camera sphere = SphereCamera();
  // In the small baseline row the translation of about 0.01 at depth 4 moves a pixel by roughly
  // 900 * 0.01 / 4 = 2.3 pixels against a pure rotation. That is below the 6 pixel threshold, so
  // one homography explains all inliers although the camera did move. The plane rows differ in
  // compute_relative_pose: without the pose the class stays PLANAR_OR_PANORAMIC, with it the class
  // is resolved to PLANAR.
  const std::vector<Case> cases = {
      {"general calibrated", calibrated, calibrated, Pose(0.15, kAxis, kBaseline),
       Structure::kGeneral, 160, 40, true, TwoViewGeometry::CALIBRATED, true, true, 0},
      {"general uncalibrated", uncalibrated, uncalibrated, Pose(0.15, kAxis, kBaseline),
       Structure::kGeneral, 150, 75, true, TwoViewGeometry::UNCALIBRATED, true, true, 0},
      {"plane", calibrated, calibrated, Pose(0.1, kAxis, kBaseline), Structure::kPlane, 120,
       60, false, TwoViewGeometry::PLANAR_OR_PANORAMIC, false, false, 12},
      {"plane with pose", calibrated, calibrated, Pose(0.1, kAxis, kBaseline),
       Structure::kPlane, 120, 60, true, TwoViewGeometry::PLANAR, true, true, 12},
      {"pure rotation", calibrated, calibrated, Pose(0.2, kAxis, Eigen::Vector3d::Zero()),
       Structure::kGeneral, 100, 100, true, TwoViewGeometry::PANORAMIC, true, false, 20, 0.1},
      {"small baseline", calibrated, calibrated,
       Pose(0.1, kAxis, Eigen::Vector3d(0.01, 0.002, 0)), Structure::kGeneral, 150, 50,
       false, TwoViewGeometry::PLANAR_OR_PANORAMIC, false, false, 10},
      {"two panoramas", sphere, sphere, Pose(0.3, kAxis, kBaseline), Structure::kGeneral, 200,
       60, true, TwoViewGeometry::CALIBRATED, true, true, 0},
      {"panorama turned in place", sphere, sphere, Pose(0.5, kAxis, Eigen::Vector3d::Zero()),
       Structure::kGeneral, 150, 50, true, TwoViewGeometry::DEGENERATE, false, false, 0},
      {"panorama and perspective", sphere, calibrated, Pose(0.15, kAxis, kBaseline),
       Structure::kGeneral, 150, 60, true, TwoViewGeometry::CALIBRATED, true, true, 0},
      {"watermark", uncalibrated, uncalibrated, Pose(0.15, kAxis, kBaseline),
       Structure::kOverlay, 100, 40, true, TwoViewGeometry::WATERMARK, false, false, 8},
  };
  for (const Case& c : cases) {
    // Each case runs on four different scenes, so that passing does not hang on one lucky layout
    // of points and outliers.
    for (const unsigned seed : {5u, 6u, 7u, 8u}) {
      SCOPED_TRACE(c.name + " " + std::to_string(seed));
      const PairScene s = MakePairScene(c.camera1, c.camera2, c.pose, c.structure,
                                        c.num_inliers, c.num_outliers, seed, c.noise_pixels);
      TwoViewGeometryOptions options = SeededOptions();
      options.compute_relative_pose = c.compute_relative_pose;
      // Set again before each estimation, so the result does not depend on which cases ran earlier
      // in the loop.
      SetRandomSeed(3);
      const TwoViewGeometry geometry = EstimateTwoViewGeometry(
          s.camera1, s.points1, s.camera2, s.points2, s.matches, options);
      EXPECT_EQ(geometry.config, c.expected_config);
      ExpectInliers(geometry, s, c.max_extra_inliers);
      // tri_angle is -1 in a record without a pose, so a value of at least 0 shows that the pose
      // step filled it in.
      if (c.check_rotation) {
        EXPECT_LT(RotationError(geometry.cam2_from_cam1, c.pose), 5e-3);
        EXPECT_GE(geometry.tri_angle, 0);
      }
      // Separate from the rotation because a pure rotation has a rotation to compare but no
      // direction of translation.
      if (c.check_translation) {
        EXPECT_LT(DirectionError(geometry.cam2_from_cam1.translation, c.pose.translation),
                  2e-2);
        EXPECT_GT(geometry.tri_angle, 0.01);
      }
      // Compared exactly: a panoramic pair gets a zero translation and not merely a small one.
      if (c.expected_config == TwoViewGeometry::PANORAMIC) {
        EXPECT_EQ(geometry.cam2_from_cam1.translation, Eigen::Vector3d::Zero());
      }
      if (IsSphere(s.camera1) || IsSphere(s.camera2)) {
        // Panorama pixels fit no fundamental matrix or homography.
        EXPECT_EQ(geometry.F, Eigen::Matrix3d::Zero());
        EXPECT_EQ(geometry.H, Eigen::Matrix3d::Zero());
        // Holds for the panorama turned in place as well: its record is DEGENERATE but still
        // carries the essential matrix that lost against the rotation.
        EXPECT_NE(geometry.E, Eigen::Matrix3d::Zero());
      }
    }
  }
}

// Pins each default value, then changes one or two options at a time and compares the verdict and
// the logged text of Check(). Changing a default or the wording of a message therefore needs a
// change here too.
TEST(TwoViewGeometryOptions, DefaultsPassAndCheckReportsTheFirstBrokenCondition) {
  const TwoViewGeometryOptions defaults;
  EXPECT_EQ(defaults.min_num_inliers, 15);
  EXPECT_EQ(defaults.min_E_F_inlier_ratio, 0.95);
  EXPECT_EQ(defaults.max_H_inlier_ratio, 0.8);
  EXPECT_EQ(defaults.watermark_min_inlier_ratio, 0.7);
  EXPECT_EQ(defaults.watermark_border_size, 0.1);
  EXPECT_EQ(defaults.sphere_camera_max_rotation_only_inlier_ratio, 0.8);
  EXPECT_TRUE(defaults.watermark_detection);
  EXPECT_TRUE(defaults.multiple_skip_watermarks);
  EXPECT_FALSE(defaults.homography_only);
  EXPECT_EQ(defaults.max_error_lo_ransac, 4.0);
  EXPECT_FALSE(defaults.compute_relative_pose);
  EXPECT_FALSE(defaults.multiple_models);
  EXPECT_EQ(defaults.ransac_options.max_error, 6.0);
  EXPECT_EQ(defaults.ransac_options.min_inlier_ratio, 0.25);
  EXPECT_EQ(defaults.ransac_options.confidence, 0.999);
  EXPECT_EQ(defaults.ransac_options.trial_count_multiplier, 3.0);
  EXPECT_EQ(defaults.ransac_options.min_num_trials, 100);
  EXPECT_EQ(defaults.ransac_options.max_num_trials, 10000);
  EXPECT_EQ(defaults.ransac_options.random_seed, -1);
  EXPECT_EQ(defaults.ransac_options.num_threads, 1);

  struct Case {
    std::function<void(TwoViewGeometryOptions*)> change;
    std::string error;  // empty: passes
  };
  // NaN has to be refused as well. The check has the form value >= 0, which is false for NaN, so
  // it is reported like a negative value.
  const double nan = std::nan("");
  // Rows on a limit pass, such as 0 inliers or an H ratio of exactly 1. The row that breaks both
  // the E/F ratio and the H ratio expects the message of the E/F ratio alone, which fixes the
  // order of the checks.
  const std::vector<Case> cases = {
      {[](auto*) {}, ""},
      {[](auto* o) { o->min_num_inliers = 0; }, ""},
      {[](auto* o) { o->min_num_inliers = -1; }, "Check failed: min_num_inliers >= 0 (-1 vs. 0)"},
      {[](auto* o) { o->min_E_F_inlier_ratio = 0; o->max_H_inlier_ratio = 1; }, ""},
      {[](auto* o) { o->max_H_inlier_ratio = 1.5; },
       "Check failed: max_H_inlier_ratio <= 1 (1.500000 vs. 1)"},
      {[](auto* o) { o->min_E_F_inlier_ratio = -0.5; o->max_H_inlier_ratio = 1.5; },
       "Check failed: min_E_F_inlier_ratio >= 0 (-0.500000 vs. 0)"},
      {[nan](auto* o) { o->sphere_camera_max_rotation_only_inlier_ratio = nan; },
       "Check failed: sphere_camera_max_rotation_only_inlier_ratio >= 0 (nan vs. 0)"},
      {[](auto* o) { o->watermark_border_size = 1.25; },
       "Check failed: watermark_border_size <= 1 (1.250000 vs. 1)"},
      {[](auto* o) { o->ransac_options.max_error = 0; },
       "Check failed: ransac_options.max_error > 0 (0.000000 vs. 0)"},
      {[](auto* o) { o->max_error_lo_ransac = 0; },
       "Check failed: max_error_lo_ransac > 0 (0.000000 vs. 0)"},
      {[](auto* o) { o->ransac_options.confidence = 1.01; },
       "Check failed: ransac_options.confidence <= 1 (1.010000 vs. 1)"},
      {[](auto* o) { o->ransac_options.min_num_trials = o->ransac_options.max_num_trials; }, ""},
      {[](auto* o) {
         // Both limits are changed because a minimum of 200 alone would still be valid against the
         // default maximum of 10000.
         o->ransac_options.min_num_trials = 200;
         o->ransac_options.max_num_trials = 100;
       },
       "Check failed: ransac_options.min_num_trials <= ransac_options.max_num_trials (200 vs. "
       "100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TwoViewGeometryOptions options;
    c.change(&options);
    // Created after the options are changed and right before Check(), so that its records come
    // from that call.
    testutil::LogCapture sink;
    EXPECT_EQ(options.Check(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(sink.Records().empty());
    } else {
      // Exactly one record shows that checking stops at the first broken condition. It is an
      // ASSERT because the next line reads the first record.
      ASSERT_EQ(sink.Records().size(), 1u);
      EXPECT_TRUE(sink.Has(google::GLOG_ERROR, c.error)) << sink.Records()[0].second;
    }
  }
}

// Feeds one invalid option set to each entry point by itself, since callers can reach the paths
// directly and not only through the dispatcher.
TEST(EstimateTwoViewGeometry, EveryPathRefusesInvalidOptions) {
  const PairScene s = MakePairScene(PerspectiveCamera(true), PerspectiveCamera(true),
                                    Pose(0.1, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(1, 0, 0)),
                                    Structure::kGeneral, 30, 0, 1);
  TwoViewGeometryOptions options;
  // A ratio above 1 breaks Check(), while the scene itself is a normal one that could be
  // estimated.
  options.max_H_inlier_ratio = 2;
  using Path = TwoViewGeometry (*)(const Camera&, const std::vector<Eigen::Vector2d>&,
                                   const Camera&, const std::vector<Eigen::Vector2d>&,
                                   const FeatureMatches&, const TwoViewGeometryOptions&);
  // All paths share one signature, so a plain function pointer can run them through the same
  // expectation.
  for (const Path path :
       {&EstimateTwoViewGeometry, &EstimateCalibratedTwoViewGeometry,
        &EstimateUncalibratedTwoViewGeometry, &EstimateHomographyOnlyTwoViewGeometry,
        &EstimateMultipleTwoViewGeometries, &EstimateSphericalTwoViewGeometry}) {
    EXPECT_NE(testutil::ThrownMessage([&] {
                path(s.camera1, s.points1, s.camera2, s.points2, s.matches, options);
              }).find("Check failed: options.Check()"),
              std::string::npos);
  }
  // The mask is empty and the inlier count zero, input for which the detector has no watermark to
  // report, so the exception must come from the options.
  EXPECT_NE(testutil::ThrownMessage([&] {
              DetectWatermark(s.camera1, s.points1, s.camera2, s.points2, 0, {}, options);
            }).find("Check failed: options.Check()"),
            std::string::npos);
}

// Tests both sides of the minimum on 40 matches: a limit of 41 must return an empty DEGENERATE
// record, a limit of 40 must estimate. The planar scene lets each of the four combinations find a
// homography, so a non-zero H shows that estimation ran.
TEST(EstimateTwoViewGeometry, TooFewMatchesAreDegenerateWithoutEstimation) {
  const PairScene s = MakePairScene(PerspectiveCamera(true), PerspectiveCamera(true),
                                    Pose(0.1, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(1, 0, 0)),
                                    Structure::kPlane, 40, 0, 2);
  const Camera sphere = SphereCamera();
  for (const bool homography_only : {false, true}) {
    for (const bool calibrated : {false, true}) {
      TwoViewGeometryOptions options = SeededOptions();
      options.homography_only = homography_only;
      options.min_num_inliers = 41;
      const Camera camera = PerspectiveCamera(calibrated);
      const TwoViewGeometry geometry =
          EstimateTwoViewGeometry(camera, s.points1, camera, s.points2, s.matches, options);
      EXPECT_EQ(geometry.config, TwoViewGeometry::DEGENERATE);
      EXPECT_EQ(geometry.F, Eigen::Matrix3d::Zero());
      EXPECT_EQ(geometry.H, Eigen::Matrix3d::Zero());
      EXPECT_TRUE(geometry.inlier_matches.empty());
      // With exactly min_num_inliers matches the estimation runs.
      options.min_num_inliers = 40;
      const TwoViewGeometry estimated =
          EstimateTwoViewGeometry(camera, s.points1, camera, s.points2, s.matches, options);
      EXPECT_NE(estimated.H, Eigen::Matrix3d::Zero());
      EXPECT_NE(estimated.config, TwoViewGeometry::DEGENERATE);
    }
  }
  TwoViewGeometryOptions options = SeededOptions();
  options.min_num_inliers = 41;
  // The points come from perspective images and make no sense as panorama pixels. That is harmless
  // because the path has to return on the match count before it uses them.
  const TwoViewGeometry geometry =
      EstimateSphericalTwoViewGeometry(sphere, s.points1, sphere, s.points2, s.matches, options);
  EXPECT_EQ(geometry.config, TwoViewGeometry::DEGENERATE);
  EXPECT_EQ(geometry.E, Eigen::Matrix3d::Zero());
}

TEST(SelectInlierMatches, TakesTheMaskedMatchesInOrder) {
  const FeatureMatches matches = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  // A mask byte of 2 selects its match just like a 1, since only zero means outlier.
  EXPECT_EQ(SelectInlierMatches(matches, 2, {0, 1, 0, 2}), FeatureMatches({{3, 4}, {7, 8}}));
  // The count limits the result: with a count of 0 nothing is taken, although the mask marks all
  // four.
  EXPECT_EQ(SelectInlierMatches(matches, 0, {1, 1, 1, 1}), FeatureMatches());
  // A count above the mask's leaves the invalid match in the free places.
  EXPECT_EQ(SelectInlierMatches(matches, 2, {0, 0, 1, 0}), FeatureMatches({{5, 6}, {}}));
  // The index that a default FeatureMatch holds, which is what the empty braces in the expectation
  // above stand for.
  EXPECT_EQ(FeatureMatch().point2D_idx1, 0xFFFFFFFFu);
}

TEST(ExtractRemainingMatches, RemovesEveryOccurrenceOfTheInliers) {
  // The pair {1, 2} occurs twice and must vanish twice, while {2, 1} is a different pair because
  // the order of the indices matters.
  const FeatureMatches matches = {{1, 2}, {3, 4}, {1, 2}, {5, 6}, {2, 1}};
  EXPECT_EQ(ExtractRemainingMatches(matches, {{1, 2}}),
            FeatureMatches({{3, 4}, {5, 6}, {2, 1}}));
  EXPECT_EQ(ExtractRemainingMatches(matches, {}), matches);
  // The list to remove is in another order and holds {9, 9}, which does not occur in the matches.
  // Both lists have five entries, so the length condition still holds.
  EXPECT_EQ(ExtractRemainingMatches(matches, {{9, 9}, {3, 4}, {2, 1}, {5, 6}, {1, 2}}),
            FeatureMatches());
  EXPECT_NE(testutil::ThrownMessage([&] {
              ExtractRemainingMatches({{1, 2}}, {{1, 2}, {3, 4}});
            }).find("matches.size() >= inlier_matches.size()"),
            std::string::npos);
}

// Three groups of matches move by different shifts, so each is a geometry of its own. The two
// central groups must be joined into one MULTIPLE record and the border group left out. A second
// part runs the border group alone, with and without skipping watermarks.
TEST(EstimateMultipleTwoViewGeometries, KeepsEveryGeometryAndSkipsWatermarks) {
  const Camera camera = PerspectiveCamera(false);
  std::mt19937 gen(4);
  std::uniform_real_distribution<double> unit(0, 1);
  // Three groups of matches, each moved by its own image translation: the
  // first two in the centre of the images, the third in the border band.
  PairScene s;
  // Any two shifts differ by more than 37 pixels. With the threshold of 2 pixels set below, the
  // translation of one group cannot explain a match of another.
  const std::vector<Eigen::Vector2d> shifts = {{40, 5}, {-30, 60}, {3, -2}};
  // Each size is above the default minimum of 15 inliers, so no group is refused for being small.
  // The border group is larger than the second central one, so skipping it must not end the
  // search.
  const std::vector<int> sizes = {30, 20, 25};
  for (size_t g = 0; g < shifts.size(); ++g) {
    for (int i = 0; i < sizes[g]; ++i) {
      // Central points lie in x 200 to 800 and y 200 to 600 and stay outside the band after their
      // shift. The third group keeps y between 8 and 50 in both images.
      const Eigen::Vector2d p = g < 2 ? Eigen::Vector2d(200 + 600 * unit(gen), 200 + 400 * unit(gen))
                                      : Eigen::Vector2d(40 + 920 * unit(gen), 10 + 40 * unit(gen));
      const point2D_t idx = static_cast<point2D_t>(s.points1.size());
      s.points1.push_back(p);
      s.points2.push_back(p + shifts[g]);
      s.matches.emplace_back(idx, idx);
    }
  }
  TwoViewGeometryOptions options = SeededOptions();
  options.multiple_models = true;
  options.homography_only = true;
  options.ransac_options.max_error = 2;
  SetRandomSeed(1);
  const TwoViewGeometry geometry =
      EstimateTwoViewGeometry(camera, s.points1, camera, s.points2, s.matches, options);
  EXPECT_EQ(geometry.config, TwoViewGeometry::MULTIPLE);
  // The larger group first, the watermark group not kept.
  EXPECT_EQ(geometry.inlier_matches,
            FeatureMatches(s.matches.begin(), s.matches.begin() + 50));
  // A MULTIPLE record joins inliers of several geometries, so no single homography or
  // triangulation angle belongs to it.
  EXPECT_EQ(geometry.H, Eigen::Matrix3d::Zero());
  EXPECT_EQ(geometry.tri_angle, -1);

  // Only the watermark group: nothing is kept.
  const FeatureMatches overlay(s.matches.begin() + 50, s.matches.end());
  EXPECT_EQ(EstimateTwoViewGeometry(camera, s.points1, camera, s.points2, overlay, options).config,
            TwoViewGeometry::DEGENERATE);
  // Kept when watermarks are not skipped: the one geometry itself.
  options.multiple_skip_watermarks = false;
  // With a single geometry the result is that geometry's own record, so its class and its H
  // survive where a MULTIPLE record would have dropped them.
  const TwoViewGeometry watermark =
      EstimateTwoViewGeometry(camera, s.points1, camera, s.points2, overlay, options);
  EXPECT_EQ(watermark.config, TwoViewGeometry::WATERMARK);
  EXPECT_EQ(watermark.inlier_matches, overlay);
  EXPECT_NE(watermark.H, Eigen::Matrix3d::Zero());
}

TEST(EstimateTwoViewGeometryPose, RefusesRecordsThatAreNotVerifiedRelations) {
  const PairScene s = MakePairScene(PerspectiveCamera(true), PerspectiveCamera(true),
                                    Pose(0.1, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(1, 0, 0)),
                                    Structure::kGeneral, 20, 0, 3);
  const Camera sphere = SphereCamera();
  struct Case {
    int32_t config;
    bool with_inliers;
    bool sphere_camera;
  };
  // The first four rows have a class without a usable relation, the fifth has no inliers, and the
  // last two combine a panorama with a relation between pixels, which a sphere camera does not
  // follow.
  for (const Case& c : std::vector<Case>{{TwoViewGeometry::UNDEFINED, true, false},
                                         {TwoViewGeometry::DEGENERATE, true, false},
                                         {TwoViewGeometry::WATERMARK, true, false},
                                         {TwoViewGeometry::MULTIPLE, true, false},
                                         {TwoViewGeometry::CALIBRATED, false, false},
                                         {TwoViewGeometry::UNCALIBRATED, true, true},
                                         {TwoViewGeometry::PLANAR_OR_PANORAMIC, true, true}}) {
    SCOPED_TRACE(c.config);
    TwoViewGeometry geometry;
    geometry.config = c.config;
    // All three matrices are filled in, so a refusal must come from the class, the inliers or the
    // camera and not from a missing matrix.
    geometry.E = test::CrossMatrix(Eigen::Vector3d(1, 0, 0));
    geometry.F = geometry.E;
    geometry.H = Eigen::Matrix3d::Identity();
    if (c.with_inliers) geometry.inlier_matches = s.true_matches;
    // Copy of the record before the call; a refused record must keep its class, and its pose and
    // angle must still be at their defaults.
    const TwoViewGeometry before = geometry;
    EXPECT_FALSE(EstimateTwoViewGeometryPose(c.sphere_camera ? sphere : s.camera1, s.points1,
                                             s.camera2, s.points2, &geometry));
    EXPECT_EQ(geometry.config, before.config);
    EXPECT_EQ(geometry.cam2_from_cam1.translation, Eigen::Vector3d::Zero());
    EXPECT_EQ(geometry.tri_angle, -1);
  }
}

// Builds records from the exact matrices of a known pose, without a robust estimation before, so
// that an error here points to the decomposition or the triangulation.
TEST(EstimateTwoViewGeometryPose, DecomposesEachKindOfRecord) {
  const Rigid3d pose = Pose(0.12, Eigen::Vector3d(0.3, 1, 0), Eigen::Vector3d(1, -0.2, 0.1));
  const Camera camera = PerspectiveCamera(false);
  // An odd number of matches, 51, makes the median a single element: index 25 has 25 angles on
  // either side.
  const PairScene s = MakePairScene(camera, camera, pose, Structure::kGeneral, 51, 0, 9);
  const Eigen::Matrix3d K = camera.CalibrationMatrix();
  const Eigen::Matrix3d R = pose.rotation.toRotationMatrix();
  const Eigen::Matrix3d E = test::CrossMatrix(pose.translation) * R;

  // Median of the angles between the two viewing rays of every match.
  std::vector<double> angles;
  for (const FeatureMatch& match : s.true_matches) {
    // The ray of camera 2 is turned by R^T into the camera 1 frame first; an angle between rays of
    // different frames would have no meaning.
    angles.push_back(ComputeAngleBetweenRays(
        Bearing(camera, s.points1[match.point2D_idx1]),
        R.transpose() * Bearing(camera, s.points2[match.point2D_idx2])));
  }
  std::nth_element(angles.begin(), angles.begin() + 25, angles.end());
  const double median_angle = angles[25];

  for (const int32_t config : {TwoViewGeometry::CALIBRATED, TwoViewGeometry::UNCALIBRATED}) {
    SCOPED_TRACE(config);
    TwoViewGeometry geometry;
    geometry.config = config;
    if (config == TwoViewGeometry::CALIBRATED) {
      geometry.E = E;
    } else {
      // Pixels are K times a ray, so putting ray = K^-1 * pixel into b2^T E b1 = 0 gives F = K^-T
      // E K^-1.
      geometry.F = K.inverse().transpose() * E * K.inverse();
    }
    geometry.inlier_matches = s.true_matches;
    ASSERT_TRUE(EstimateTwoViewGeometryPose(camera, s.points1, camera, s.points2, &geometry));
    EXPECT_EQ(geometry.config, config);
    EXPECT_LT(RotationError(geometry.cam2_from_cam1, pose), 1e-3);
    EXPECT_LT(DirectionError(geometry.cam2_from_cam1.translation, pose.translation), 5e-3);
    // The true translation has length of about 1.025, but the decomposition yields a unit vector
    // because the scale cannot be seen from two views.
    EXPECT_NEAR(geometry.cam2_from_cam1.translation.norm(), 1, 1e-9);
    EXPECT_NEAR(geometry.tri_angle, median_angle, 2e-3);
    // The pose of an uncalibrated record comes from F, and the essential matrix needed on the way
    // must not be written into the record.
    if (config == TwoViewGeometry::UNCALIBRATED) {
      EXPECT_EQ(geometry.E, Eigen::Matrix3d::Zero());
    }
  }

  // A homography of a pure rotation: panoramic, no translation.
  TwoViewGeometry geometry;
  geometry.config = TwoViewGeometry::PLANAR_OR_PANORAMIC;
  // K R K^-1 maps pixels between two views that differ only by a rotation. The inliers still come
  // from the scene with a baseline and do not fit it, so the tight limit of 1e-9 below shows that
  // the rotation comes from H itself.
  geometry.H = K * R * K.inverse();
  geometry.inlier_matches = s.true_matches;
  EXPECT_TRUE(EstimateTwoViewGeometryPose(camera, s.points1, camera, s.points2, &geometry));
  EXPECT_EQ(geometry.config, TwoViewGeometry::PANORAMIC);
  EXPECT_EQ(geometry.cam2_from_cam1.translation, Eigen::Vector3d::Zero());
  EXPECT_LT(RotationError(geometry.cam2_from_cam1, pose), 1e-9);
  EXPECT_GE(geometry.tri_angle, 0);
}

// Each case lists 100 inliers by position and shift, and most differ from a watermark in one
// respect only, either the band or the common shift.
TEST(DetectWatermark, NeedsMostInliersInTheBorderOfBothImagesMovedByOneShift) {
  const Camera camera = Camera::CreateFromModelId(1, CameraModelId::kPinhole, 900, 1000, 1000);
  // Band width of the 1000 x 1000 image: the diagonal is 1414.2, so b = 141.42. The positions
  // 141.0 and 141.5 in the first two cases lie on either side of it.
  const double b = std::sqrt(2000000.0) * 0.1;
  const TwoViewGeometryOptions options = SeededOptions();
  struct Case {
    std::string name;
    // Per inlier: position in image 1 and shift into image 2.
    std::function<std::pair<Eigen::Vector2d, Eigen::Vector2d>(int)> inlier;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"static overlay at x = 141.0", [](int i) {
         return std::make_pair(Eigen::Vector2d(141.0, 300 + 10 * i), Eigen::Vector2d(0, 0));
       }, true},
      {"inside at x = 141.5", [](int i) {
         return std::make_pair(Eigen::Vector2d(141.5, 300 + 10 * i), Eigen::Vector2d(0, 0));
       }, false},
      {"inside at x = width - border", [b](int i) {
         // A point exactly on the inner edge of the band counts as inside the image and not as
         // border.
         return std::make_pair(Eigen::Vector2d(1000 - b, 300 + 10 * i), Eigen::Vector2d(0, 0));
       }, false},
      {"69 of 100 in the border", [](int i) {
         // The other 31 points are at x = 500 and y from 345 to 495, in the centre. A share of
         // 0.69 misses the required 0.7.
         return std::make_pair(Eigen::Vector2d(i < 69 ? 20 : 500, 5 * i), Eigen::Vector2d(2, 1));
       }, false},
      {"70 of 100 in the border", [](int i) {
         // One more point in the border gives 70 / 100, which meets the ratio: the limit itself is
         // accepted.
         return std::make_pair(Eigen::Vector2d(i < 70 ? 20 : 500, 5 * i), Eigen::Vector2d(2, 1));
       }, true},
      {"border of image 1 only", [](int i) {
         // The shift of 200 moves x from 100 to 300, out of the band in image 2, although all
         // points share the same shift.
         return std::make_pair(Eigen::Vector2d(100, 300 + 3 * i), Eigen::Vector2d(200, 0));
       }, false},
      {"scene near the edges", [](int i) {
         // All points are in the upper band of both images, but the shift grows by about 0.54
         // pixels per index. Within 4 pixels one translation can cover only some 15 of the 100, so
         // the common motion is missing.
         return std::make_pair(Eigen::Vector2d(20 + 9 * i, 40), Eigen::Vector2d(0.5 * i, 0.2 * i));
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Eigen::Vector2d> points1, points2;
    std::vector<char> mask;
    for (int i = 0; i < 100; ++i) {
      const auto [p, shift] = c.inlier(i);
      points1.push_back(p);
      points2.push_back(p + shift);
      mask.push_back(1);
      // An outlier of the model between every two inliers.
      points1.emplace_back(500, 500);
      points2.emplace_back(10, 990);
      mask.push_back(0);
    }
    SetRandomSeed(2);
    EXPECT_EQ(DetectWatermark(camera, points1, camera, points2, 100, mask, options), c.expected);
  }
  // Without inliers there is no share to compute, and the answer is false.
  EXPECT_FALSE(DetectWatermark(camera, {}, camera, {}, 0, {}, options));
}

TEST(ComputeAngleBetweenRays, IsExactForAnyLength) {
  struct Case {
    Eigen::Vector3d a, b;
    double angle;
  };
  // The last row is the numerically hard one: the cosine of 1e-9 rounds to exactly 1, so an
  // arccosine would return 0 and miss the tolerance of 1e-15. The zero vector has no direction and
  // by convention gives 0.
  for (const Case& c : std::vector<Case>{{{1, 2, 3}, {1, 2, 3}, 0},
                                         {{1, 2, 3}, {-2, -4, -6}, M_PI},
                                         {{1, 0, 0}, {0, 2, 0}, M_PI / 2},
                                         {{0, 0, 0}, {0, 2, 0}, 0},
                                         {{1, 0, 0}, {1, 1e-9, 0}, 1e-9}}) {
    EXPECT_NEAR(ComputeAngleBetweenRays(c.a, c.b), c.angle, 1e-15);
  }
}

TEST(RotationOnlyBearingEstimator, FitsAProperRotation) {
  // Starts with three entries so that the size of 1 expected later shows that Estimate replaces
  // the content and does not append to it.
  std::vector<Eigen::Matrix3d> models(3);
  EXPECT_NE(testutil::ThrownMessage([&] {
              RotationOnlyBearingEstimator::Estimate({Eigen::Vector3d(1, 0, 0)},
                                                     {Eigen::Vector3d(1, 0, 0)}, &models);
            }).find("bearings1.size() >= 2"),
            std::string::npos);

  // Two pairs whose best orthogonal fit is a reflection.
  const std::vector<Eigen::Vector3d> x1 = {{1, 0, 0}, {0, 1, 0}};
  // Mirroring y would map both pairs, but its determinant is -1. Half a turn about the x axis maps
  // them just as well with determinant 1, so the residuals must still be zero.
  const std::vector<Eigen::Vector3d> x2 = {{1, 0, 0}, {0, -1, 0}};
  RotationOnlyBearingEstimator::Estimate(x1, x2, &models);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_NEAR(models[0].determinant(), 1, 1e-12);
  std::vector<double> residuals;
  RotationOnlyBearingEstimator::Residuals(x1, x2, models[0], &residuals);
  EXPECT_NEAR(residuals[0] + residuals[1], 0, 1e-20);

  // Bearings all around, turned by a known rotation.
  const Eigen::Matrix3d R =
      Eigen::AngleAxisd(2.5, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
  std::vector<Eigen::Vector3d> b1, b2;
  for (int i = 0; i < 10; ++i) {
    b1.push_back(Eigen::Vector3d(std::sin(i), std::cos(3 * i), std::sin(7 * i + 1)).normalized());
    b2.push_back(R * b1.back());
  }
  RotationOnlyBearingEstimator::Estimate(b1, b2, &models);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_LT((models[0] - R).norm(), 1e-12);
  // Spoils one pair by a turn of 0.1 rad about z. The angle between the bearings is 0.1 only for a
  // bearing at right angles to z and smaller otherwise, so the expected value is computed and not
  // written as 0.01.
  b2[0] = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()) * b2[0];
  RotationOnlyBearingEstimator::Residuals(b1, b2, R, &residuals);
  EXPECT_NEAR(residuals[0], ComputeAngleBetweenRays(R * b1[0], b2[0]) *
                                ComputeAngleBetweenRays(R * b1[0], b2[0]), 1e-15);
  EXPECT_LT(residuals[1], 1e-20);

  // The list still holds the model of the previous fit, so an empty list shows that it was cleared
  // although no new model was added.
  b1[3].x() = std::nan("");
  RotationOnlyBearingEstimator::Estimate(b1, b2, &models);
  EXPECT_TRUE(models.empty());
}

TEST(RefineSphericalEssentialMatrix, BringsAPerturbedModelBackToItsInliers) {
  const Camera sphere = SphereCamera();
  const Rigid3d pose = Pose(0.3, Eigen::Vector3d(0.2, 1, 0.1), Eigen::Vector3d(1, 0.1, 0.2));
  const PairScene s = MakePairScene(sphere, sphere, pose, Structure::kGeneral, 80, 20, 6);
  std::vector<Eigen::Vector3d> b1, b2;
  // Ground truth per match, built with the same walk as in ExpectInliers: j moves on when the
  // match is the next true one.
  std::vector<char> truth;
  size_t j = 0;
  for (const FeatureMatch& match : s.matches) {
    b1.push_back(Bearing(sphere, s.points1[match.point2D_idx1]));
    b2.push_back(Bearing(sphere, s.points2[match.point2D_idx2]));
    const bool inlier = j < s.true_matches.size() && match == s.true_matches[j];
    truth.push_back(inlier ? 1 : 0);
    j += inlier;
  }
  const Eigen::Matrix3d E =
      test::CrossMatrix(pose.translation.normalized()) * pose.rotation.toRotationMatrix();
  // Four panorama pixels as an angle: 2 pi * 4 / 2000 = 0.0126 rad. The outliers are at least 0.05
  // away from the true model, so a good refit separates them clearly.
  const double max_angle = kTwoPi * 4 / 2000;

  RANSACReport<Eigen::Matrix3d, InlierSupport> report;
  report.success = true;
  report.num_trials = 17;
  // The true matrix turned by 0.01 rad about y, close to the right model but well outside the 2e-3
  // expected after the refinement.
  report.model = Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitY()) * E;
  // Start from every other inlier: the refit on them finds all the others.
  report.inlier_mask = truth;
  // Clears the even positions of the whole match list, so just the true matches at odd positions
  // remain to start the refit.
  for (size_t i = 0; i < truth.size(); i += 2) report.inlier_mask[i] = 0;
  RefineSphericalEssentialMatrix(b1, b2, max_angle, &report);
  EXPECT_LT(test::ModelDistance(report.model, E), 2e-3);
  EXPECT_EQ(report.inlier_mask, truth);
  EXPECT_EQ(report.support.num_inliers, 80u);
  EXPECT_TRUE(report.success);
  // The number of trials belongs to the earlier robust search, and the refinement has to pass it
  // through unchanged.
  EXPECT_EQ(report.num_trials, 17u);

  // A failed report and one with fewer than five inliers stay as they are.
  for (const bool success : {false, true}) {
    RANSACReport<Eigen::Matrix3d, InlierSupport> untouched;
    untouched.success = success;
    untouched.model = E;
    untouched.inlier_mask.assign(b1.size(), 0);
    if (!success) untouched.inlier_mask = truth;
    // The successful report has only these four inliers, one fewer than the five that a refit
    // needs. The failed report has them on top of the full true mask, so its success flag alone
    // must stop the refinement.
    for (int i = 0; i < 4; ++i) untouched.inlier_mask[i] = 1;
    const std::vector<char> mask = untouched.inlier_mask;
    RefineSphericalEssentialMatrix(b1, b2, max_angle, &untouched);
    EXPECT_EQ(untouched.model, E);
    EXPECT_EQ(untouched.inlier_mask, mask);
  }
}

TEST(ChooseTwoViewModel, FollowsTheInlierRatios) {
  using internal::ModelOutcome;
  using internal::TwoViewModel;
  constexpr int32_t kDegenerate = TwoViewGeometry::DEGENERATE;
  constexpr int32_t kCalibrated = TwoViewGeometry::CALIBRATED;
  constexpr int32_t kUncalibrated = TwoViewGeometry::UNCALIBRATED;
  constexpr int32_t kHomography = TwoViewGeometry::PLANAR_OR_PANORAMIC;
  // One row type for both choosers; the uncalibrated rows leave E empty because that chooser does
  // not take it.
  struct Case {
    std::string name;
    int32_t min_num_inliers;
    ModelOutcome E, F, H;
    int32_t config;
    TwoViewModel model;
  };
  // With 96 / 100 = 0.96 above the ratio of 0.95 the class is CALIBRATED, but the model is F
  // because it has more inliers; 95 / 100 does not exceed the ratio and gives UNCALIBRATED. H
  // changes the class once its share exceeds 0.8, yet replaces the model only with strictly more
  // inliers, 101 against 100. In the last row 5 / 6 = 0.83 rules out E, and F cannot step in
  // because it failed.
  const std::vector<Case> calibrated = {
      {"E close to F takes F's larger count", 15, {true, 96}, {true, 100}, {true, 10},
       kCalibrated, TwoViewModel::kF},
      {"E at exactly the ratio falls to F", 15, {true, 95}, {true, 100}, {true, 10},
       kUncalibrated, TwoViewModel::kF},
      {"E above F", 15, {true, 120}, {true, 100}, {true, 10}, kCalibrated, TwoViewModel::kE},
      {"H equal to the best keeps E", 15, {true, 100}, {true, 100}, {true, 100}, kHomography,
       TwoViewModel::kE},
      {"H above the best", 15, {true, 100}, {true, 100}, {true, 101}, kHomography,
       TwoViewModel::kH},
      {"only H", 15, {false, 0}, {false, 0}, {true, 40}, kHomography, TwoViewModel::kH},
      {"E too small", 15, {true, 14}, {true, 14}, {true, 14}, kDegenerate, TwoViewModel::kNone},
      {"nothing succeeded", 15, {false, 20}, {false, 20}, {false, 20}, kDegenerate,
       TwoViewModel::kNone},
      {"failed F is never taken", 4, {true, 5}, {false, 6}, {false, 0}, kDegenerate,
       TwoViewModel::kNone},
  };
  for (const Case& c : calibrated) {
    SCOPED_TRACE(c.name);
    TwoViewGeometryOptions options;
    options.min_num_inliers = c.min_num_inliers;
    const auto choice = internal::ChooseCalibratedModel(c.E, c.F, c.H, options);
    EXPECT_EQ(choice.config, c.config);
    EXPECT_EQ(choice.model, c.model);
  }
  // 80 / 100 is not above 0.8, so the pair stays UNCALIBRATED, while 81 changes the class and
  // keeps F as the model. At a tie H wins here, whereas E keeps a tie in the calibrated choice. A
  // failed F with 6 inliers against 4 of a successful H leaves the pair DEGENERATE.
  const std::vector<Case> uncalibrated = {
      {"H at exactly the ratio", 15, {}, {true, 100}, {true, 80}, kUncalibrated,
       TwoViewModel::kF},
      {"H above the ratio keeps F", 15, {}, {true, 100}, {true, 81}, kHomography,
       TwoViewModel::kF},
      {"a tie goes to H", 15, {}, {true, 100}, {true, 100}, kHomography, TwoViewModel::kH},
      {"only H", 15, {}, {false, 0}, {true, 30}, kHomography, TwoViewModel::kH},
      {"failed F is never taken", 4, {}, {false, 6}, {true, 4}, kDegenerate,
       TwoViewModel::kNone},
      {"too few inliers", 15, {}, {true, 14}, {true, 14}, kDegenerate, TwoViewModel::kNone},
  };
  for (const Case& c : uncalibrated) {
    SCOPED_TRACE(c.name);
    TwoViewGeometryOptions options;
    options.min_num_inliers = c.min_num_inliers;
    const auto choice = internal::ChooseUncalibratedModel(c.F, c.H, options);
    EXPECT_EQ(choice.config, c.config);
    EXPECT_EQ(choice.model, c.model);
  }
}

}  // namespace
}  // namespace sfmkit
