// Two-view geometry of an image pair: the options of the verification, the
// robust estimation of essential matrix, fundamental matrix and homography
// from the pair's matches, the classification of the pair, the relative pose
// of an accepted geometry, the branch for pairs of equirectangular panoramas
// and the watermark test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/optim/ransac.h"
#include "sfmkit/optim/support_measurement.h"
#include "sfmkit/optim/vsac.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/feature_match.h"
#include "sfmkit/scene/two_view_geometry.h"

namespace sfmkit {

struct TwoViewGeometryOptions {
  // Minimum number of matches to try at all, and of inliers for any model.
  int32_t min_num_inliers = 15;
  // E is accepted only when its inlier count over F's exceeds this.
  double min_E_F_inlier_ratio = 0.95;
  // H's inlier count over that of the accepted E or F above this makes the
  // pair planar or panoramic.
  double max_H_inlier_ratio = 0.8;
  // Share of the inliers that must lie in the border band and fit one image
  // translation for a watermark pair.
  double watermark_min_inlier_ratio = 0.7;
  // Width of the watermark border band as a fraction of the image diagonal.
  double watermark_border_size = 0.1;
  // Rotation-only inliers above this share of the essential matrix's make a
  // panorama pair a pure rotation.
  double sphere_camera_max_rotation_only_inlier_ratio = 0.8;
  bool watermark_detection = true;
  // Multiple-model estimation does not keep watermark geometries.
  bool multiple_skip_watermarks = true;
  bool homography_only = false;
  // Pixel threshold of the watermark translation fit and of the panorama
  // branch.
  double max_error_lo_ransac = 4.0;
  bool compute_relative_pose = false;
  // Estimates several geometries per pair on the matches left over.
  bool multiple_models = false;
  RANSACOptions ransac_options = [] {
    RANSACOptions defaults;
    defaults.max_error = 6.0;
    defaults.min_inlier_ratio = 0.25;
    defaults.confidence = 0.999;
    defaults.trial_count_multiplier = 3.0;
    defaults.min_num_trials = 100;
    defaults.max_num_trials = 10000;
    defaults.random_seed = -1;
    defaults.num_threads = 1;
    return defaults;
  }();

  // Logs the first broken condition ("Check failed: ...") and returns false.
  bool Check() const;
};

// The first n matches whose mask byte is non-zero, in input order; positions
// not filled keep the invalid match.
FeatureMatches SelectInlierMatches(const FeatureMatches& matches, size_t num_inliers,
                                   const std::vector<char>& inlier_mask);

// The matches whose index pair does not occur in inlier_matches, in input
// order. Throws when inlier_matches is the longer list.
FeatureMatches ExtractRemainingMatches(const FeatureMatches& matches,
                                       const FeatureMatches& inlier_matches);

// The estimation paths. points1 and points2 are the keypoint positions of
// the two images, indexed by the matches. All throw std::invalid_argument
// when options.Check() fails.
//
// Dispatches by multiple_models, homography_only and whether both cameras
// have a prior focal length (calibrated) or not (uncalibrated).
TwoViewGeometry EstimateTwoViewGeometry(const Camera& camera1,
                                        const std::vector<Eigen::Vector2d>& points1,
                                        const Camera& camera2,
                                        const std::vector<Eigen::Vector2d>& points2,
                                        const FeatureMatches& matches,
                                        const TwoViewGeometryOptions& options);
// E, F and H compete. A pair with one sphere camera estimates E alone, on
// unit bearings with angular residuals; two sphere cameras go to the
// panorama branch.
TwoViewGeometry EstimateCalibratedTwoViewGeometry(
    const Camera& camera1, const std::vector<Eigen::Vector2d>& points1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& points2, const FeatureMatches& matches,
    const TwoViewGeometryOptions& options);
// F and H compete.
TwoViewGeometry EstimateUncalibratedTwoViewGeometry(
    const Camera& camera1, const std::vector<Eigen::Vector2d>& points1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& points2, const FeatureMatches& matches,
    const TwoViewGeometryOptions& options);
TwoViewGeometry EstimateHomographyOnlyTwoViewGeometry(
    const Camera& camera1, const std::vector<Eigen::Vector2d>& points1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& points2, const FeatureMatches& matches,
    const TwoViewGeometryOptions& options);
// Estimates again on the matches that earlier geometries did not explain
// until an estimate is degenerate or explains no match: MULTIPLE with the
// concatenated inliers for two or more geometries, the geometry itself for
// one, DEGENERATE for none.
TwoViewGeometry EstimateMultipleTwoViewGeometries(
    const Camera& camera1, const std::vector<Eigen::Vector2d>& points1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& points2, const FeatureMatches& matches,
    const TwoViewGeometryOptions& options);
// Both cameras SPHERE_CAMERA: essential matrix against pure rotation on unit
// bearings with an angular threshold; a pure rotation is DEGENERATE with the
// rotation's inliers.
TwoViewGeometry EstimateSphericalTwoViewGeometry(
    const Camera& camera1, const std::vector<Eigen::Vector2d>& points1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& points2, const FeatureMatches& matches,
    const TwoViewGeometryOptions& options);

// VSAC fundamental matrix (seven-point samples) of matched points, with the
// degeneracy test fed by both calibrations (both cameras with a prior focal
// length) or the principal points.
VSACReport<Eigen::Matrix3d> EstimateTwoViewFundamental(
    const RANSACOptions& ransac_options, const Camera& camera1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& matched_points1,
    const std::vector<Eigen::Vector2d>& matched_points2);

// VSAC homography (four-point samples) of matched points.
VSACReport<Eigen::Matrix3d> EstimateTwoViewHomography(
    const RANSACOptions& ransac_options, const std::vector<Eigen::Vector2d>& matched_points1,
    const std::vector<Eigen::Vector2d>& matched_points2);

// Completes a CALIBRATED, UNCALIBRATED or homography geometry with its
// relative pose and the median triangulation angle of its inliers, and turns
// PLANAR_OR_PANORAMIC into PLANAR or PANORAMIC. False, the record unchanged,
// for other codes, no inliers, or a sphere camera in a non-CALIBRATED
// record; false also when nothing was triangulated (unless panoramic).
bool EstimateTwoViewGeometryPose(const Camera& camera1,
                                 const std::vector<Eigen::Vector2d>& points1,
                                 const Camera& camera2,
                                 const std::vector<Eigen::Vector2d>& points2,
                                 TwoViewGeometry* geometry);

// True when most inliers lie in the border band of both images and one
// image translation explains most of them. points1 and points2 hold one
// entry per match, like inlier_mask. Throws when options.Check() fails.
bool DetectWatermark(const Camera& camera1, const std::vector<Eigen::Vector2d>& points1,
                     const Camera& camera2, const std::vector<Eigen::Vector2d>& points2,
                     size_t num_inliers, const std::vector<char>& inlier_mask,
                     const TwoViewGeometryOptions& options);

// Angle in [0, pi] between two rays of any length; 0 when one is zero.
double ComputeAngleBetweenRays(const Eigen::Vector3d& ray1, const Eigen::Vector3d& ray2);

// Rotation R with bearing2 ~ R * bearing1 (orthogonal Procrustes fit).
class RotationOnlyBearingEstimator {
 public:
  using X_t = Eigen::Vector3d;
  using Y_t = Eigen::Vector3d;
  using M_t = Eigen::Matrix3d;

  static constexpr size_t kMinNumSamples = 2;

  // Empties *models and appends the proper rotation of the pairs, or nothing
  // when a bearing is not finite. Throws on fewer than two pairs, lists of
  // different length or a null list.
  static void Estimate(const std::vector<X_t>& bearings1, const std::vector<Y_t>& bearings2,
                       std::vector<M_t>* models);

  // Squared angle between R * bearing1 and bearing2 of every pair.
  static void Residuals(const std::vector<X_t>& bearings1, const std::vector<Y_t>& bearings2,
                        const M_t& R, std::vector<double>* residuals);
};

// Re-estimates a successful essential-matrix report on its inlier bearings
// (at most three passes, until the inlier mask stops changing), with inliers
// at squared bearing Sampson errors up to max_angle^2.
void RefineSphericalEssentialMatrix(const std::vector<Eigen::Vector3d>& bearings1,
                                    const std::vector<Eigen::Vector3d>& bearings2,
                                    double max_angle,
                                    RANSACReport<Eigen::Matrix3d, InlierSupport>* report);

namespace internal {

// The competition of the estimated models, on their success and inlier
// counts alone; exposed for testing.
struct ModelOutcome {
  bool success = false;
  size_t num_inliers = 0;
};
enum class TwoViewModel { kNone, kE, kF, kH };
struct TwoViewModelChoice {
  // DEGENERATE with kNone when no model is accepted.
  int32_t config = TwoViewGeometry::DEGENERATE;
  TwoViewModel model = TwoViewModel::kNone;
};
TwoViewModelChoice ChooseCalibratedModel(const ModelOutcome& E, const ModelOutcome& F,
                                         const ModelOutcome& H,
                                         const TwoViewGeometryOptions& options);
TwoViewModelChoice ChooseUncalibratedModel(const ModelOutcome& F, const ModelOutcome& H,
                                           const TwoViewGeometryOptions& options);

}  // namespace internal
}  // namespace sfmkit
