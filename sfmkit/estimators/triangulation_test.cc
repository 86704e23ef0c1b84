/*
 * Tests triangulation of one track at two levels: EstimateTriangulation as a whole, with its mask
 * and outputs, and TriangulationEstimator alone, close to its thresholds. MakeTrack builds views
 * around a known point and spoils chosen ones, MakeOptions supplies matching inlier thresholds,
 * and MakeEstimatorData turns a track into the estimator's input. The tests compare the recovered
 * point, mask and residuals with what the construction of the scene implies. Noise comes from a
 * generator with a fixed seed, so a scene repeats from run to run.
 */
#include "sfmkit/estimators/triangulation.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/estimators/ba_test_scene.h"
#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/optim/combination_sampler.h"
#include "sfmkit/optim/loransac.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ResidualType = TriangulationEstimator::ResidualType;
using test::LookAt;
using testutil::ThrownMessage;

constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The focal length of 800 pixels and the image centre (320, 240) return as literals in the tests
// that write pixels or rays by hand.
Camera PinholeCamera() {
  return Camera::CreateFromModelId(1, CameraModelId::kPinhole, 800, 640, 480);
}

// Principal point (1000, 500): 2000 pixels span a full turn.
Camera SphereCamera() {
  return Camera::CreateFromModelId(2, CameraModelId::kSphereCamera, 1, 2000, 1000);
}

// The pixel at which the camera sees the camera-space direction `dir`; for a
// perspective camera the central projection also of points behind it.
Eigen::Vector2d PixelOfDirection(const Camera& camera, const Eigen::Vector3d& dir) {
  if (camera.model_id == CameraModelId::kSphereCamera) {
    // Longitude and latitude are both divided by a full turn. The direction (0, 0, 1) gives (0,
    // 0), the principal point; (1, 0, 0) gives u = 0.25, a quarter of 2000 pixels to the right, so
    // x = 1500.
    const Eigen::Vector3d b = dir.normalized();
    const double u = std::atan2(b.x(), b.z()) / (2 * std::numbers::pi);
    const double v = std::asin(b.y()) / (2 * std::numbers::pi);
    return *camera.ImgFromCam(Eigen::Vector3d(u, v, 0));
  }
  // Written out instead of calling the camera, because a turned-around view needs a pixel although
  // its point has negative depth. The direction (1, 0, -2) falls on the plane at (-0.5, 0), which
  // is pixel (-80, 240).
  const Eigen::Vector2d plane = dir.hnormalized();
  return Eigen::Vector2d(camera.FocalLengthX() * plane.x() + camera.PrincipalPointX(),
                         camera.FocalLengthY() * plane.y() + camera.PrincipalPointY());
}

enum class Outlier { kNone, kShifted, kBehind };

// One track: a point seen by views around it at distance 5, each looking at
// a spot near the point. Outlier views get an observation shifted by 40
// pixels, or are turned around so that the point lies behind them.
struct Track {
  // The true point; MakeTrack places the views relative to it, and the tests measure errors
  // against it.
  Eigen::Vector3d xyz{0.3, -0.2, 1.5};
  // The three lists run in parallel: entry i of each belongs to view i.
  std::vector<Camera> cameras;
  std::vector<Rigid3d> cams_from_world;
  std::vector<Eigen::Vector2d> points;

  // The pointers lead into this track's own vector, so they hold only while the track lives and
  // its cameras are not reallocated.
  std::vector<const Camera*> CameraPtrs() const {
    std::vector<const Camera*> ptrs;
    for (const Camera& camera : cameras) ptrs.push_back(&camera);
    return ptrs;
  }
};

// The entry outliers[i] sets the kind of view i, and views past the end of that list are inliers.
// Noise is added to inliers only, so a shifted view is off by exactly 40 pixels in x.
Track MakeTrack(const int num_views, const bool spherical, const std::vector<Outlier>& outliers = {},
                const double noise_px = 0, const unsigned seed = 1) {
  std::mt19937 gen(seed);
  // The distribution requires a positive deviation, so a noise of 0 gets 1 here. Nothing is drawn
  // from it in that case, because the noise is added only when noise_px is positive.
  std::normal_distribution<double> noise(0, noise_px > 0 ? noise_px : 1);
  Track track;
  for (int i = 0; i < num_views; ++i) {
    // Steps of 0.35 radians, symmetric about the middle of the arc: two views stand at -0.175 and
    // 0.175, ten spread from -1.575 to 1.575.
    const double angle = 0.35 * (i - 0.5 * (num_views - 1));
    // After the factor 5 the height offset cycles through -0.5, 0 and 0.5, so that the centres do
    // not all lie at one height.
    const Eigen::Vector3d center =
        track.xyz + 5 * Eigen::Vector3d(std::sin(angle), 0.1 * (i % 3) - 0.1, -std::cos(angle));
    // The aim drifts away from the point as i grows, so the views observe it at different places
    // in the image and not all at the centre.
    const Eigen::Vector3d target = track.xyz + Eigen::Vector3d(0.05 * i, -0.03 * i, 0.02);
    const Outlier kind = i < static_cast<int>(outliers.size()) ? outliers[i] : Outlier::kNone;
    // A turned-around view looks away from the point.
    const Rigid3d cam_from_world =
        kind == Outlier::kBehind ? LookAt(center, 2 * center - target) : LookAt(center, target);
    track.cameras.push_back(spherical ? SphereCamera() : PinholeCamera());
    track.cams_from_world.push_back(cam_from_world);
    // For a turned-around pinhole view this pixel still lies on the line through the camera centre
    // and the point. The linear equations therefore agree with the true point, and only the sign
    // of the depth gives the view away.
    Eigen::Vector2d point = PixelOfDirection(track.cameras.back(), cam_from_world * track.xyz);
    if (kind == Outlier::kBehind && spherical) {
      // The sphere sees all around: the outlier observes the opposite
      // direction.
      point = PixelOfDirection(track.cameras.back(), -(cam_from_world * track.xyz));
    }
    // The shift is about twenty times the two-pixel threshold of MakeOptions: 0.05 on the
    // pinhole's plane z = 1, or 7.2 degrees on the sphere.
    if (kind == Outlier::kShifted) point.x() += 40;
    if (kind == Outlier::kNone && noise_px > 0) point += Eigen::Vector2d(noise(gen), noise(gen));
    track.points.push_back(point);
  }
  return track;
}

// Inlier thresholds of about two pixels in each unit.
EstimateTriangulationOptions MakeOptions(const bool spherical, const ResidualType type) {
  EstimateTriangulationOptions options;
  options.residual_type = type;
  options.spherical = spherical;
  // About 1.1 degrees, far below the roughly 20 degrees between neighbouring views of a track, so
  // the angle test does not interfere unless a test raises it.
  options.min_tri_angle = 0.02;
  // The sphere has about 318 pixels per radian, the pinhole 800 near its image centre. Two pixels
  // thus become about 0.0063 or 0.0025 radians when the error is angular.
  const double pixels_per_radian = spherical ? 2000 / (2 * std::numbers::pi) : 800;
  options.ransac_options.max_error = type == ResidualType::ANGULAR_ERROR ? 2 / pixels_per_radian : 2;
  options.ransac_options.confidence = 0.9999;
  return options;
}

std::string Describe(const int n, const bool spherical, const ResidualType type) {
  return std::to_string(n) + " views, " + (spherical ? "sphere" : "pinhole") + ", " +
         (type == ResidualType::ANGULAR_ERROR ? "angular" : "reprojection");
}

TEST(EstimateTriangulation, NoiseFreeTracksGiveThePointWithEveryViewAnInlier) {
  for (const int n : {2, 3, 5, 10}) {
    for (const bool spherical : {false, true}) {
      for (const ResidualType type : {ResidualType::ANGULAR_ERROR, ResidualType::REPROJECTION_ERROR}) {
        SCOPED_TRACE(Describe(n, spherical, type));
        const Track track = MakeTrack(n, spherical);
        std::vector<char> mask;
        Eigen::Vector3d xyz;
        ASSERT_TRUE(EstimateTriangulation(MakeOptions(spherical, type), track.points,
                                          track.cams_from_world, track.CameraPtrs(), &mask, &xyz));
        // Without noise, a bound of 1e-9 leaves room for rounding only. The mask of n ones shows
        // that no view is lost to a threshold, from a single pair up to ten views.
        EXPECT_LT((xyz - track.xyz).norm(), 1e-9);
        EXPECT_EQ(mask, std::vector<char>(n, 1));
      }
    }
  }
}

TEST(EstimateTriangulation, OutlierViewsAreMaskedAndThePointStaysWithinTheNoise) {
  struct Case {
    int num_views;
    std::vector<Outlier> outliers;  // first views of the track
  };
  // Outliers make up between one fifth and three eighths of the views, and at least three inliers
  // remain in each case, so the true point has more support than a wrong one should gather.
  const Case cases[] = {
      {4, {Outlier::kShifted}},
      {5, {Outlier::kBehind}},
      {6, {Outlier::kShifted, Outlier::kBehind}},
      {8, {Outlier::kBehind, Outlier::kShifted, Outlier::kShifted}},
      {10, {Outlier::kShifted, Outlier::kNone, Outlier::kBehind, Outlier::kNone, Outlier::kShifted}},
  };
  for (const Case& c : cases) {
    for (const bool spherical : {false, true}) {
      for (const ResidualType type : {ResidualType::ANGULAR_ERROR, ResidualType::REPROJECTION_ERROR}) {
        SCOPED_TRACE(Describe(c.num_views, spherical, type));
        const Track track = MakeTrack(c.num_views, spherical, c.outliers, /*noise_px=*/0.3);
        // The mask follows from the construction: it starts with ones and loses the views listed
        // as shifted or behind. The last case gives 0, 1, 0, 1, 0 and then five ones.
        std::vector<char> expected_mask(c.num_views, 1);
        for (size_t i = 0; i < c.outliers.size(); ++i) {
          if (c.outliers[i] != Outlier::kNone) expected_mask[i] = 0;
        }
        std::vector<char> mask;
        Eigen::Vector3d xyz;
        ASSERT_TRUE(EstimateTriangulation(MakeOptions(spherical, type), track.points,
                                          track.cams_from_world, track.CameraPtrs(), &mask, &xyz));
        EXPECT_EQ(mask, expected_mask);
        // 0.3 px at 5 m is about 2 mm (pinhole) or 5 mm (sphere) per view.
        EXPECT_LT((xyz - track.xyz).norm(), 0.02);
      }
    }
  }
}

TEST(EstimateTriangulation, ResultDoesNotDependOnTheRandomSeed) {
  // Noise and three outliers among nine views make the result sensitive to which pairs are tried
  // and in what order; on a perfect track a change of order could go unnoticed.
  const Track track = MakeTrack(9, false, {Outlier::kShifted, Outlier::kBehind, Outlier::kShifted}, 0.5, 3);
  EstimateTriangulationOptions options = MakeOptions(false, ResidualType::REPROJECTION_ERROR);
  std::vector<char> first_mask;
  Eigen::Vector3d first_xyz;
  ASSERT_TRUE(EstimateTriangulation(options, track.points, track.cams_from_world, track.CameraPtrs(),
                                    &first_mask, &first_xyz));
  for (const int seed : {-1, 0, 1, 77, 123456}) {
    SCOPED_TRACE(seed);
    // Both sources of randomness are varied, the seed in the options and the state behind
    // std::rand. The pairs come in a fixed order, so the same arithmetic runs each time and the
    // point can be compared exactly.
    options.ransac_options.random_seed = seed;
    std::srand(static_cast<unsigned>(seed + 5));
    std::vector<char> mask;
    Eigen::Vector3d xyz;
    ASSERT_TRUE(EstimateTriangulation(options, track.points, track.cams_from_world,
                                      track.CameraPtrs(), &mask, &xyz));
    EXPECT_EQ(mask, first_mask);
    EXPECT_EQ(xyz, first_xyz);  // bit for bit
  }
}

// The robust driver as EstimateTriangulation composes it: the pairs of views
// are enumerated, so no run needs more than n(n-1)/2 trials, even when the
// minimum number of trials asks for more.
TEST(EstimateTriangulation, TrialsNeverExceedThePairsOfViews) {
  for (const int n : {2, 3, 6, 10}) {
    // With 0 the run may stop as soon as its confidence is reached; the largest int rules that
    // out, so only the end of the pairs can stop it.
    for (const int min_num_trials : {0, std::numeric_limits<int>::max()}) {
      SCOPED_TRACE(std::to_string(n) + " views, min_num_trials " + std::to_string(min_num_trials));
      // With n = 2 one of the two views is the shifted one. The test therefore looks at the number
      // of trials and does not ask for success.
      const Track track = MakeTrack(n, false, {Outlier::kShifted}, 0.3);
      std::vector<TriangulationEstimator::PointData> point_data(n);
      std::vector<TriangulationEstimator::PoseData> pose_data(n);
      for (int i = 0; i < n; ++i) {
        point_data[i].point = track.points[i];
        point_data[i].point_normalized = *track.cameras[i].CamFromImg(track.points[i]);
        pose_data[i].proj_matrix = track.cams_from_world[i].ToMatrix();
        pose_data[i].proj_center = Inverse(track.cams_from_world[i]).translation;
        pose_data[i].camera = &track.cameras[i];
      }
      RANSACOptions options = MakeOptions(false, ResidualType::REPROJECTION_ERROR).ransac_options;
      options.min_num_trials = min_num_trials;
      const TriangulationEstimator estimator(0.02, ResidualType::REPROJECTION_ERROR);
      LORANSAC<TriangulationEstimator, TriangulationEstimator, InlierSupportMeasurer,
               CombinationSampler>
          ransac(options, estimator, estimator, InlierSupportMeasurer(), CombinationSampler(2));
      const auto report = ransac.Estimate(point_data, pose_data);
      // One of two neighbouring integers is even, so the division is exact: ten views give 45
      // pairs, three give 3.
      const uint64_t num_pairs = n * (n - 1) / 2;
      EXPECT_LE(report.num_trials, num_pairs);
      // The exact count is certain only when early stopping is ruled out or when there is a single
      // pair to try. In the other runs the upper bound is all that can be required.
      if (min_num_trials > 0 || n == 2) {
        EXPECT_EQ(report.num_trials, num_pairs);
      }
    }
  }
}

TEST(EstimateTriangulation, TwoParallelViewsFailAndLeaveTheOutputsUntouched) {
  // Both views look along +z from one metre apart and see the same pixel:
  // the rays meet at infinity.
  const Camera camera = PinholeCamera();
  // With an identity rotation the centre is minus the translation, so the second camera stands at
  // (1, 0, 0). The shared pixel is the principal point, which makes both rays (0, 0, 1).
  const std::vector<Rigid3d> poses = {Rigid3d(), Rigid3d(Eigen::Quaterniond::Identity(), {-1, 0, 0})};
  const std::vector<Eigen::Vector2d> points = {{320, 240}, {320, 240}};
  for (const ResidualType type : {ResidualType::ANGULAR_ERROR, ResidualType::REPROJECTION_ERROR}) {
    EstimateTriangulationOptions options = MakeOptions(false, type);
    // A minimum of 0 takes the angle threshold out of play, so the failure has to come from the
    // parallel rays themselves.
    options.min_tri_angle = 0;
    // Three entries for two views are a size that a successful call would not leave, so a write to
    // the mask would show.
    std::vector<char> mask = {7, 7, 7};
    Eigen::Vector3d xyz(1, 2, 3);
    EXPECT_FALSE(EstimateTriangulation(options, points, poses, {&camera, &camera}, &mask, &xyz));
    EXPECT_EQ(mask, std::vector<char>({7, 7, 7}));
    EXPECT_EQ(xyz, Eigen::Vector3d(1, 2, 3));
  }
}

TEST(EstimateTriangulation, GeometricFailuresReturnFalseWithOutputsUntouched) {
  struct Case {
    std::string what;
    Track track;
    double min_tri_angle;
  };
  Track behind = MakeTrack(2, false, {Outlier::kBehind});
  // The limit of 0.4 radians is about 23 degrees, slightly more than the pair offers, so the first
  // case fails on the angle. The second sets the limit to 0 and leaves the rejection to the depth
  // test, since view 0 is turned around and its pixel still fits the point.
  const Case cases[] = {
      // The pair sees the point under about 20 degrees.
      {"angle too small", MakeTrack(2, false), 0.4},
      {"point behind one of two views", behind, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EstimateTriangulationOptions options = MakeOptions(false, ResidualType::ANGULAR_ERROR);
    options.min_tri_angle = c.min_tri_angle;
    std::vector<char> mask = {5};
    Eigen::Vector3d xyz(-1, -1, -1);
    EXPECT_FALSE(EstimateTriangulation(options, c.track.points, c.track.cams_from_world,
                                       c.track.CameraPtrs(), &mask, &xyz));
    EXPECT_EQ(mask, std::vector<char>({5}));
    EXPECT_EQ(xyz, Eigen::Vector3d(-1, -1, -1));
  }
}

TEST(EstimateTriangulation, UnprojectableObservationIsTakenAsTheOpticalAxis) {
  // A SCARAMUZZA camera whose polynomial turns negative far from the centre
  // cannot un-project the pixel observed in view 0. The point lies on that
  // view's optical axis, so the view's ray (0, 0, 1) agrees with it.
  Track track = MakeTrack(4, false);
  // Keeps the centre of view 0 and changes only its rotation. MakeTrack aims slightly beside the
  // point, which would put it off the axis and make the ray (0, 0, 1) wrong.
  track.cams_from_world[0] = LookAt(Inverse(track.cams_from_world[0]).translation, track.xyz);
  Camera scaramuzza = Camera::CreateFromModelId(3, CameraModelId::kScaramuzza, 500, 640, 480);
  scaramuzza.params = {500, 320, 240, -1, 0, 0, 1, 0, 0};
  track.cameras[0] = scaramuzza;
  track.points[0] = Eigen::Vector2d(320 + 1000, 240);
  // Secures the premise: if the camera could un-project this pixel, the replacement by (0, 0)
  // would not be reached and the checks below would say nothing about it.
  ASSERT_FALSE(scaramuzza.CamFromImg(track.points[0]).has_value());
  std::vector<char> mask;
  Eigen::Vector3d xyz;
  // The angular residual reads only the normalised point. The reprojection error would be measured
  // from the raw pixel (1320, 240) instead, so this test uses the angular type alone.
  ASSERT_TRUE(EstimateTriangulation(MakeOptions(false, ResidualType::ANGULAR_ERROR), track.points,
                                    track.cams_from_world, track.CameraPtrs(), &mask, &xyz));
  EXPECT_EQ(mask, std::vector<char>(4, 1));
  EXPECT_LT((xyz - track.xyz).norm(), 1e-9);
}

TEST(EstimateTriangulation, PreconditionTexts) {
  const Track track = MakeTrack(3, false);
  const EstimateTriangulationOptions good = MakeOptions(false, ResidualType::ANGULAR_ERROR);
  EstimateTriangulationOptions negative_angle = good;
  negative_angle.min_tri_angle = -0.5;
  EstimateTriangulationOptions bad_ransac = good;
  bad_ransac.ransac_options.max_error = 0;
  std::vector<char> mask;
  Eigen::Vector3d xyz;
  const std::vector<const Camera*> cameras = track.CameraPtrs();
  const std::vector<Eigen::Vector2d> one_point = {track.points[0]};
  const std::vector<Rigid3d> one_pose = {track.cams_from_world[0]};
  const std::vector<const Camera*> one_camera = {cameras[0]};
  // The list has the right length and valid neighbours around the null, so the length checks pass
  // and the check of each single camera has to find it.
  const std::vector<const Camera*> with_null = {cameras[0], nullptr, cameras[2]};
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // The messages are compared whole, with both operands and the trailing space, so they also pin
  // the wording of each condition. A negative angle passed to EstimateTriangulation reports "0.0",
  // the text of Check, because the options are checked before the estimator is built; the
  // constructor itself reports "0".
  const Case cases[] = {
      {[&] { EstimateTriangulation(good, track.points, track.cams_from_world, cameras, nullptr, &xyz); },
       "'inlier_mask' Must be non NULL"},
      {[&] { EstimateTriangulation(good, track.points, track.cams_from_world, cameras, &mask, nullptr); },
       "'xyz' Must be non NULL"},
      {[&] { EstimateTriangulation(good, one_point, one_pose, one_camera, &mask, &xyz); },
       "Check failed: points.size() >= 2 (1 vs. 2) "},
      {[&] { EstimateTriangulation(good, track.points, one_pose, cameras, &mask, &xyz); },
       "Check failed: points.size() == cams_from_world.size() (3 vs. 1) "},
      {[&] { EstimateTriangulation(good, track.points, track.cams_from_world, one_camera, &mask, &xyz); },
       "Check failed: points.size() == cameras.size() (3 vs. 1) "},
      {[&] { EstimateTriangulation(negative_angle, track.points, track.cams_from_world, cameras, &mask, &xyz); },
       "Check failed: min_tri_angle >= 0.0 (-0.5 vs. 0) "},
      {[&] { EstimateTriangulation(bad_ransac, track.points, track.cams_from_world, cameras, &mask, &xyz); },
       "Check failed: max_error > 0 (0 vs. 0) "},
      {[&] { EstimateTriangulation(good, track.points, track.cams_from_world, with_null, &mask, &xyz); },
       "'camera' Must be non NULL"},
      {[&] { negative_angle.Check(); }, "Check failed: min_tri_angle >= 0.0 (-0.5 vs. 0) "},
      {[&] { TriangulationEstimator(-1, ResidualType::ANGULAR_ERROR); },
       "Check failed: min_tri_angle >= 0 (-1 vs. 0) "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownMessage(c.call), c.message);
  }
  // All calls that were given this mask threw before the outputs are assigned.
  EXPECT_TRUE(mask.empty());
}

// Point data of views that see `xyz` exactly, for the estimator's own tests.
void MakeEstimatorData(const Track& track, std::vector<TriangulationEstimator::PointData>* point_data,
                       std::vector<TriangulationEstimator::PoseData>* pose_data) {
  // Repeats the precomputation of EstimateTriangulation, but dereferences the un-projected point
  // directly, so each pixel of the track must be one its camera can un-project. The camera
  // pointers lead into the track, which must outlive the use of pose_data.
  const size_t n = track.points.size();
  point_data->resize(n);
  pose_data->resize(n);
  for (size_t i = 0; i < n; ++i) {
    (*point_data)[i].point = track.points[i];
    (*point_data)[i].point_normalized = *track.cameras[i].CamFromImg(track.points[i]);
    (*pose_data)[i].proj_matrix = track.cams_from_world[i].ToMatrix();
    (*pose_data)[i].proj_center = Inverse(track.cams_from_world[i]).translation;
    (*pose_data)[i].camera = &track.cameras[i];
  }
}

TEST(TriangulationEstimator, AngleEqualToTheThresholdPasses) {
  const Track track = MakeTrack(2, false);
  std::vector<TriangulationEstimator::PointData> point_data;
  std::vector<TriangulationEstimator::PoseData> pose_data;
  MakeEstimatorData(track, &point_data, &pose_data);
  Eigen::Vector3d xyz;
  // Calls the two-view solver with the same arguments as Estimate, so that the point, and with it
  // the angle below, agrees with the estimator's own to the last bit.
  ASSERT_TRUE(TriangulatePoint(pose_data[0].proj_matrix, pose_data[1].proj_matrix,
                               point_data[0].point_normalized, point_data[1].point_normalized, &xyz));
  // Estimate takes this pair in the order (1, 0), here it is (0, 1). The case of an equal angle
  // therefore also relies on the angle being the same in both orders.
  const double angle = CalculateTriangulationAngle(
      (pose_data[0].proj_center - pose_data[1].proj_center).squaredNorm(), pose_data[0].proj_center,
      pose_data[1].proj_center, xyz);
  struct Case {
    double min_tri_angle;
    size_t num_models;
  };
  // The call to nextafter yields the smallest double above the angle, the tightest threshold that
  // must already fail.
  const Case cases[] = {
      {0, 1},
      {angle, 1},
      {std::nextafter(angle, 1.0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_tri_angle);
    // The two old entries would show up in the size if the vector were not emptied, in the failing
    // case as well as in the passing ones.
    std::vector<Eigen::Vector3d> models = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
    TriangulationEstimator(c.min_tri_angle, ResidualType::ANGULAR_ERROR)
        .Estimate(point_data, pose_data, &models);
    ASSERT_EQ(models.size(), c.num_models);
    if (c.num_models == 1) {
      EXPECT_EQ(models[0], xyz);
    }
  }
}

TEST(TriangulationEstimator, ZeroMinimumAngleAcceptsATinyBaseline) {
  // Two views a micrometre apart: the angle is far below any useful
  // threshold, but 0 accepts it.
  const Camera camera = PinholeCamera();
  // At depth 4 a baseline of 1e-6 gives an angle of about 2.5e-7 radians, which lies between the
  // two thresholds tried below, 0 and 1e-3.
  const Eigen::Vector3d X(0.1, 0.2, 4);
  std::vector<TriangulationEstimator::PointData> point_data(2);
  std::vector<TriangulationEstimator::PoseData> pose_data(2);
  for (int i = 0; i < 2; ++i) {
    const Rigid3d pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(-1e-6 * i, 0, 0));
    // Estimate reads only the normalised point, so the pixel can keep its default here.
    point_data[i].point_normalized = (pose * X).hnormalized();
    pose_data[i].proj_matrix = pose.ToMatrix();
    pose_data[i].proj_center = Inverse(pose).translation;
    pose_data[i].camera = &camera;
  }
  std::vector<Eigen::Vector3d> models;
  TriangulationEstimator(0, ResidualType::ANGULAR_ERROR).Estimate(point_data, pose_data, &models);
  EXPECT_EQ(models.size(), 1u);
  // The vector still holds the point of the call before, so finding it empty also shows that a
  // rejected sample clears older models.
  TriangulationEstimator(1e-3, ResidualType::ANGULAR_ERROR).Estimate(point_data, pose_data, &models);
  EXPECT_TRUE(models.empty());
}

TEST(TriangulationEstimator, DepthOfMachineEpsilonPasses) {
  // View 0 sees the point on its optical axis, so its translation along the
  // axis does not enter the linear system: shifting it moves only the depth.
  // With the point at about 0.75 in front of the identity pose, depth =
  // z + t_z is computed exactly.
  const Camera camera = PinholeCamera();
  const Eigen::Vector3d X(0, 0, 0.75);
  std::vector<TriangulationEstimator::PointData> point_data(2);
  std::vector<TriangulationEstimator::PoseData> pose_data(2);
  const Rigid3d pose1 = LookAt(Eigen::Vector3d(1, 0, 0), X);
  point_data[0].point_normalized = Eigen::Vector2d::Zero();
  point_data[1].point_normalized = (pose1 * X).hnormalized();
  pose_data[0].proj_matrix = Rigid3d().ToMatrix();
  pose_data[1].proj_matrix = pose1.ToMatrix();
  pose_data[1].proj_center = Inverse(pose1).translation;
  pose_data[0].camera = pose_data[1].camera = &camera;
  Eigen::Vector3d xyz;
  ASSERT_TRUE(TriangulatePoint(pose_data[0].proj_matrix, pose_data[1].proj_matrix,
                               point_data[0].point_normalized, point_data[1].point_normalized, &xyz));
  ASSERT_GE(xyz.z(), 0.5);
  ASSERT_LT(xyz.z(), 1.0);
  // From 0.5 up to 1 doubles are multiples of 2^-53, and epsilon is 2^-52. The difference is
  // therefore exact, and adding z again gives epsilon without rounding. This is why the range of z
  // is asserted first.
  const double t_at_eps = kEps - xyz.z();
  struct Case {
    double t_z;
    size_t num_models;
  };
  // The three depths are epsilon, half of it and zero. One step of t_z towards -1 changes it by
  // 2^-53, which is enough to fall below the limit.
  const Case cases[] = {
      {t_at_eps, 1},
      {std::nextafter(t_at_eps, -1.0), 0},
      {-xyz.z(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t_z);
    // Matrix and centre describe the same pose and have to change together: with an identity
    // rotation the centre is (0, 0, -t_z). The depth test reads the matrix, the angle test the
    // centre.
    pose_data[0].proj_matrix(2, 3) = c.t_z;
    pose_data[0].proj_center = Eigen::Vector3d(0, 0, -c.t_z);
    // Confirms that the product used by the depth test gives the plain sum, since a rounding error
    // of one unit would already decide these cases.
    ASSERT_EQ(pose_data[0].proj_matrix.row(2).dot(xyz.homogeneous()), xyz.z() + c.t_z);
    std::vector<Eigen::Vector3d> models;
    TriangulationEstimator(0, ResidualType::ANGULAR_ERROR).Estimate(point_data, pose_data, &models);
    ASSERT_EQ(models.size(), c.num_models);
    if (c.num_models == 1) {
      EXPECT_EQ(models[0], xyz);
    }
  }
}

TEST(TriangulationEstimator, ResidualsOfAPointBehindAView) {
  // View 0 is turned away from the point: the reprojection error has no
  // value, the angular error is a large angle.
  const Track track = MakeTrack(3, false, {Outlier::kBehind});
  std::vector<TriangulationEstimator::PointData> point_data;
  std::vector<TriangulationEstimator::PoseData> pose_data;
  MakeEstimatorData(track, &point_data, &pose_data);
  // Five old values for three views: the vector has to shrink and each remaining entry has to be
  // overwritten.
  std::vector<double> reprojection = {1, 2, 3, 4, 5};
  TriangulationEstimator(0, ResidualType::REPROJECTION_ERROR)
      .Residuals(point_data, pose_data, track.xyz, &reprojection);
  ASSERT_EQ(reprojection.size(), 3u);
  EXPECT_EQ(reprojection[0], kMaxDouble);
  EXPECT_LT(reprojection[1], 1e-18);
  EXPECT_LT(reprojection[2], 1e-18);

  std::vector<double> angular;
  TriangulationEstimator(0, ResidualType::ANGULAR_ERROR).Residuals(point_data, pose_data, track.xyz, &angular);
  ASSERT_EQ(angular.size(), 3u);
  // The pixel of view 0 comes from dividing by a negative depth, so its ray points exactly away
  // from the point. The angle is pi and the residual its square, about 9.87.
  EXPECT_NEAR(angular[0], std::numbers::pi * std::numbers::pi, 1e-6);
  EXPECT_LT(angular[1], 1e-18);
}

TEST(TriangulationEstimator, ResidualsInTheirUnits) {
  // A 4-pixel shift: 16 px² for the reprojection error, the square of the
  // angle between the shifted ray and the point (about 4 / 800 rad) for the
  // angular error.
  Track track = MakeTrack(2, false);
  // Only view 1 is changed, so the residual of view 0 must stay at zero while that of view 1 takes
  // the whole shift.
  track.points[1].y() += 4;
  std::vector<TriangulationEstimator::PointData> point_data;
  std::vector<TriangulationEstimator::PoseData> pose_data;
  MakeEstimatorData(track, &point_data, &pose_data);
  std::vector<double> residuals;
  TriangulationEstimator(0, ResidualType::REPROJECTION_ERROR)
      .Residuals(point_data, pose_data, track.xyz, &residuals);
  EXPECT_NEAR(residuals[0], 0, 1e-18);
  EXPECT_NEAR(residuals[1], 16, 1e-9);
  TriangulationEstimator(0, ResidualType::ANGULAR_ERROR).Residuals(point_data, pose_data, track.xyz, &residuals);
  // Rebuilds the expected angle from the raw pixel, independently of the estimator: subtract the
  // centre, divide by the focal length and append z = 1. The arctangent of cross and dot product
  // keeps its accuracy at small angles, where an arccosine near 1 loses digits.
  const Eigen::Vector3d ray = ((track.points[1] - Eigen::Vector2d(320, 240)) / 800.0).homogeneous();
  const Eigen::Vector3d direction = track.cams_from_world[1] * track.xyz;
  const double expected = std::atan2(ray.cross(direction).norm(), ray.dot(direction));
  EXPECT_NEAR(std::sqrt(residuals[1]), expected, 1e-12);
  // View 1 sees the point close to its image centre, where one pixel spans almost exactly 1/800
  // radian, so four pixels come to 0.005.
  EXPECT_NEAR(expected, 4.0 / 800, 1e-6);
}

TEST(TriangulationEstimator, PreconditionTexts) {
  const Track track = MakeTrack(2, false);
  std::vector<TriangulationEstimator::PointData> point_data;
  std::vector<TriangulationEstimator::PoseData> pose_data;
  MakeEstimatorData(track, &point_data, &pose_data);
  const std::vector<TriangulationEstimator::PointData> one_point = {point_data[0]};
  const std::vector<TriangulationEstimator::PoseData> one_pose = {pose_data[0]};
  const TriangulationEstimator estimator(0, ResidualType::ANGULAR_ERROR);
  std::vector<Eigen::Vector3d> models;
  std::vector<double> residuals;
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // The order of the checks decides the text: one point with one pose fails on the minimum of two,
  // while two points with one pose pass it and fail on the lengths. Residuals has no minimum and
  // compares the lengths only.
  const Case cases[] = {
      {[&] { estimator.Estimate(one_point, one_pose, &models); },
       "Check failed: point_data.size() >= 2 (1 vs. 2) "},
      {[&] { estimator.Estimate(point_data, one_pose, &models); },
       "Check failed: point_data.size() == pose_data.size() (2 vs. 1) "},
      {[&] { estimator.Estimate(point_data, pose_data, nullptr); }, "Check failed: models != nullptr "},
      {[&] { estimator.Residuals(point_data, one_pose, track.xyz, &residuals); },
       "Check failed: point_data.size() == pose_data.size() (2 vs. 1) "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownMessage(c.call), c.message);
  }
}

}  // namespace
}  // namespace sfmkit
