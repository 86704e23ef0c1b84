/*
 * Robustly estimates the relative geometry of two images from point matches: it fits essential
 * (E), fundamental (F) and homography (H) matrices, compares their inlier counts, and returns a
 * label, the inlier matches and, on request, a relative pose. EstimateTwoViewGeometry picks an
 * estimator from the options and cameras; the estimator copies the matched points into arrays
 * parallel to the matches, so that index i means the same match in points, bearings and inlier
 * masks. The estimator must set the label and matrices before FinishGeometry runs, because the
 * watermark test may replace the label and the pose step reads both. The multiple-model mode wraps
 * this dispatch and repeats it on the matches that earlier rounds left over.
 */
#include "sfmkit/estimators/two_view_geometry.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "sfmkit/estimators/essential_matrix.h"
#include "sfmkit/estimators/fundamental_matrix.h"
#include "sfmkit/estimators/homography_matrix.h"
#include "sfmkit/estimators/translation_transform.h"
#include "sfmkit/estimators/utils.h"
#include "sfmkit/estimators/weighted_estimators.h"
#include "sfmkit/geometry/essential_matrix.h"
#include "sfmkit/geometry/homography_matrix.h"
#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/optim/loransac.h"
#include "sfmkit/optim/random_sampler.h"
#include "sfmkit/optim/vsac_instances.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

constexpr double kTwoPi = 6.283185307179586;

using Report = VSACReport<Eigen::Matrix3d>;

bool IsSphereCamera(const Camera& camera) {
  return camera.model_id == CameraModelId::kSphereCamera;
}

// Unit ray (x, y, 1) of the normalised image point of a pixel, (0, 0, 0)
// when the pixel has none.
Eigen::Vector3d CameraRay(const Camera& camera, const Eigen::Vector2d& point) {
  const std::optional<Eigen::Vector2d> normalized = camera.CamFromImg(point);
  // A zero vector holds the place of a pixel without a ray, so arrays built from these results
  // stay index-aligned with the matches.
  if (!normalized) return Eigen::Vector3d::Zero();
  return normalized->homogeneous().normalized();
}

// Unit bearing of a pixel: spherical for a sphere camera, the camera ray
// otherwise; (0, 0, 0) when the pixel has none.
Eigen::Vector3d PixelBearing(const Camera& camera, const Eigen::Vector2d& point) {
  if (!IsSphereCamera(camera)) return CameraRay(camera, point);
  const std::optional<Eigen::Vector2d> uv = camera.CamFromImg(point);
  if (!uv) return Eigen::Vector3d::Zero();
  return SphereBearing(uv->x(), uv->y());
}

// Angle that max_error pixels span along the equator of a panorama.
double SphereAngularThreshold(const Camera& camera, double max_error) {
  // The longer image side is taken as the full turn of 2 pi. For a 3600 x 1800 panorama, 4 pixels
  // become 2 pi * 4 / 3600, about 0.00698 rad or 0.4 degrees.
  return kTwoPi * max_error / static_cast<double>(std::max(camera.width, camera.height));
}

// A pixel distance as a distance on the normalised image plane or, for a
// sphere camera, as an angle; both are the units of bearing residuals.
double BearingThreshold(const Camera& camera, double max_error) {
  if (IsSphereCamera(camera)) return SphereAngularThreshold(camera, max_error);
  return CameraModelCamFromImgThreshold(camera.model_id, camera.params, max_error);
}

// The cast needs a non-negative option, since a negative value would wrap to a huge count.
// TwoViewGeometryOptions::Check enforces this, and the estimators below call it before they come
// here.
size_t MinNumInliers(const TwoViewGeometryOptions& options) {
  return static_cast<size_t>(options.min_num_inliers);
}

void GatherMatchedPoints(const std::vector<Eigen::Vector2d>& points1,
                         const std::vector<Eigen::Vector2d>& points2,
                         const FeatureMatches& matches,
                         std::vector<Eigen::Vector2d>* matched_points1,
                         std::vector<Eigen::Vector2d>* matched_points2) {
  matched_points1->resize(matches.size());
  matched_points2->resize(matches.size());
  // Entry i of both outputs belongs to matches[i], which lets an inlier mask computed on these
  // points select matches later. An index outside its point list makes at() throw
  // std::out_of_range.
  for (size_t i = 0; i < matches.size(); ++i) {
    (*matched_points1)[i] = points1.at(matches[i].point2D_idx1);
    (*matched_points2)[i] = points2.at(matches[i].point2D_idx2);
  }
}

VSACOptions MakeVSACOptions(double sprt_model_time, size_t lo_sample_size,
                            size_t lo_num_iterations) {
  // Fields not set here keep their defaults. The three values differ per model, so each caller
  // passes its own.
  VSACOptions options;
  options.sprt_model_time = sprt_model_time;
  options.lo_sample_size = lo_sample_size;
  options.lo_num_iterations = lo_num_iterations;
  return options;
}

// The five-point solver scored by the squared Sampson error of unit
// bearings in their tangent planes, which approximates the squared angle and
// stays meaningful for rays far from any image plane.
struct FivePointBearingEstimator {
  using X_t = Eigen::Vector3d;
  using Y_t = Eigen::Vector3d;
  using M_t = Eigen::Matrix3d;
  // The sampler is built from this constant, so it has to stay equal to the sample size the
  // wrapped solver needs.
  static constexpr size_t kMinNumSamples = FivePointEssentialMatrixEstimator::kMinNumSamples;

  static void Estimate(const std::vector<X_t>& bearings1, const std::vector<Y_t>& bearings2,
                       std::vector<M_t>* models) {
    FivePointEssentialMatrixEstimator::Estimate(bearings1, bearings2, models);
  }
  static void Residuals(const std::vector<X_t>& bearings1, const std::vector<Y_t>& bearings2,
                        const M_t& E, std::vector<double>* residuals) {
    // These errors are squared, so an inlier bound has to be squared as well before it is compared
    // with them, as RefineSphericalEssentialMatrix does for the same function.
    ComputeSquaredSampsonErrorsBearings(bearings1, bearings2, E, residuals);
  }
};

// Weighted refinement of E with the bearing residual above.
struct WeightedBearingEssentialMatrixEstimator {
  static bool Estimate(const std::vector<Eigen::Vector3d>& bearings1,
                       const std::vector<Eigen::Vector3d>& bearings2,
                       const std::vector<double>& weights, Eigen::Matrix3d* E) {
    THROW_CHECK_EQ(bearings1.size(), bearings2.size());
    THROW_CHECK_EQ(bearings1.size(), weights.size());
    THROW_CHECK_NOTNULL(E);
    std::vector<double> factors(weights.size());
    for (size_t i = 0; i < weights.size(); ++i) {
      // The square root turns a weight on a squared residual into a factor on the residual itself:
      // weight 4 becomes factor 2, and (2r)^2 = 4r^2. Clamping at zero keeps a negative weight
      // from producing NaN.
      factors[i] = std::sqrt(std::max(weights[i], 0.0));
    }
    return RefineEssentialMatrix<BearingSampsonCostFunctor>(bearings1, bearings2, &factors, E);
  }
};

// Runs VSAC with the solver and residual that Instance bundles. Both ransac_options.max_error and
// independence_distance must already be in the units of that residual, because nothing is
// converted here.
template <typename Instance>
Report EstimateEssential(const RANSACOptions& ransac_options, double independence_distance,
                         const std::vector<Eigen::Vector3d>& rays1,
                         const std::vector<Eigen::Vector3d>& rays2) {
  Instance instance;
  instance.independence_distance = independence_distance;
  VSAC<Instance> vsac(RandomSampler(Instance::kMinNumSamples), ransac_options, instance,
                      MakeVSACOptions(200.0, 50, 10));
  return vsac.Estimate(rays1, rays2);
}

// Essential matrix of a calibrated pair. Perspective pairs use unit camera
// rays with the ray Sampson error and a threshold on the normalised image
// plane; a pair with a sphere camera uses unit bearings (spherical for that
// camera) with the bearing Sampson error and, for the sphere camera, an
// angular threshold.
Report EstimateTwoViewEssential(const TwoViewGeometryOptions& options, const Camera& camera1,
                                const Camera& camera2,
                                const std::vector<Eigen::Vector2d>& matched_points1,
                                const std::vector<Eigen::Vector2d>& matched_points2) {
  const bool with_sphere = IsSphereCamera(camera1) || IsSphereCamera(camera2);
  const size_t num_matches = matched_points1.size();
  std::vector<Eigen::Vector3d> rays1(num_matches);
  std::vector<Eigen::Vector3d> rays2(num_matches);
  for (size_t i = 0; i < num_matches; ++i) {
    // PixelBearing falls back to CameraRay for a camera that is not a sphere, so in a mixed pair
    // the perspective side still yields plain camera rays and just the panorama side becomes
    // spherical.
    rays1[i] = with_sphere ? PixelBearing(camera1, matched_points1[i])
                           : CameraRay(camera1, matched_points1[i]);
    rays2[i] = with_sphere ? PixelBearing(camera2, matched_points2[i])
                           : CameraRay(camera2, matched_points2[i]);
  }
  // A copy is needed because max_error arrives in pixels and is overwritten below in the units of
  // the rays, while the caller's options must keep the pixel value for F and H.
  RANSACOptions ransac_options = options.ransac_options;
  const double max_error = ransac_options.max_error;
  // The same 4 pixels serve as independence distance for F and H. Here they go through the same
  // conversion as the inlier threshold, since the points compared are rays and not pixels.
  constexpr double kIndependencePixels = 4.0;
  if (with_sphere) {
    // Each camera converts the pixel error by its own scale and the two results are averaged:
    // 0.004 and 0.006 give 0.005. In a mixed pair this averages an angle with an image plane
    // distance, which nearly agree for small values near the optical axis.
    ransac_options.max_error =
        0.5 * (BearingThreshold(camera1, max_error) + BearingThreshold(camera2, max_error));
    const double independence_distance = 0.5 * (BearingThreshold(camera1, kIndependencePixels) +
                                                BearingThreshold(camera2, kIndependencePixels));
    return EstimateEssential<EssentialVSACEstimator<FivePointBearingEstimator,
                                                    WeightedBearingEssentialMatrixEstimator>>(
        ransac_options, independence_distance, rays1, rays2);
  }
  const auto threshold = [](const Camera& camera, double pixels) {
    return CameraModelCamFromImgThreshold(camera.model_id, camera.params, pixels);
  };
  ransac_options.max_error = 0.5 * (threshold(camera1, max_error) + threshold(camera2, max_error));
  const double independence_distance =
      0.5 * (threshold(camera1, kIndependencePixels) + threshold(camera2, kIndependencePixels));
  return EstimateEssential<EssentialVSACEstimator<FivePointEssentialMatrixEstimator,
                                                  WeightedEssentialMatrixEstimator>>(
      ransac_options, independence_distance, rays1, rays2);
}

// Inlier matches, watermark test and relative pose of the chosen model.
void FinishGeometry(const Camera& camera1, const std::vector<Eigen::Vector2d>& points1,
                    const Camera& camera2, const std::vector<Eigen::Vector2d>& points2,
                    const FeatureMatches& matches,
                    const std::vector<Eigen::Vector2d>& matched_points1,
                    const std::vector<Eigen::Vector2d>& matched_points2, size_t num_inliers,
                    const std::vector<char>& inlier_mask, const TwoViewGeometryOptions& options,
                    TwoViewGeometry* geometry) {
  // This has to come first, because the pose step below works from geometry->inlier_matches and
  // gives up when that list is empty.
  geometry->inlier_matches = SelectInlierMatches(matches, num_inliers, inlier_mask);
  // The test gets the matched points and not the full point lists, since inlier_mask is indexed by
  // match. A positive result replaces the label the estimator chose, and the pose step then sees
  // the new label.
  if (options.watermark_detection &&
      DetectWatermark(camera1, matched_points1, camera2, matched_points2, num_inliers,
                      inlier_mask, options)) {
    geometry->config = TwoViewGeometry::WATERMARK;
  }
  if (options.compute_relative_pose) {
    // The return value is dropped on purpose of the flow: a geometry whose pose cannot be
    // recovered is still returned with its matrices and inliers. The full point lists are passed
    // because the inlier matches hold original point indices.
    EstimateTwoViewGeometryPose(camera1, points1, camera2, points2, geometry);
  }
}

// Median with linear interpolation between the two middle values.
double Median(std::vector<double> values) {
  // Needs at least one value; the caller returns earlier when it has none. The vector is taken by
  // value because the selection reorders it.
  const size_t n = values.size();
  const size_t mid = n / 2;
  std::nth_element(values.begin(), values.begin() + mid, values.end());
  const double upper = values[mid];
  if (n % 2 == 1) return upper;
  // After nth_element nothing before mid exceeds values[mid], so the largest element of the front
  // part is the lower middle value. For {4, 1, 3, 2}, mid is 2, upper is 3, lower is max(1, 2) = 2
  // and the median is 2.5.
  const double lower = *std::max_element(values.begin(), values.begin() + mid);
  return 0.5 * (lower + upper);
}

// The division is done in floating point, so a zero denominator does not trap. The model choices
// rely on this: 20 / 0 is infinity and passes a "greater than" test, while 0 / 0 is NaN and fails
// it.
double Ratio(size_t numerator, size_t denominator) {
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace

namespace internal {

// Prefers E, then F, then H, and reports both a label and the model whose inliers to keep; the two
// can differ. Take limits of 0.95 for E/F and 0.8 for H, with E = 98, F = 100, H = 60 inliers:
// 98/100 passes, F supplies the inliers because it has more, and 60/98 = 0.61 leaves the label
// CALIBRATED. With H = 90 the ratio 0.92 changes the label to PLANAR_OR_PANORAMIC, yet F still
// supplies the inliers as 90 does not beat 100.
TwoViewModelChoice ChooseCalibratedModel(const ModelOutcome& E, const ModelOutcome& F,
                                         const ModelOutcome& H,
                                         const TwoViewGeometryOptions& options) {
  const size_t m = MinNumInliers(options);
  TwoViewModelChoice choice;
  // Returns the default choice when no model can be accepted. The caller copies its config as
  // well, so the defaults of TwoViewModelChoice decide what such a pair is labelled.
  if ((!E.success && !F.success && !H.success) ||
      (E.num_inliers < m && F.num_inliers < m && H.num_inliers < m)) {
    return choice;
  }
  const ModelOutcome* best = nullptr;
  // E describes the pair well if it explains nearly as many matches as the less constrained F. The
  // comparison is strict, so a ratio exactly at the limit falls through to the F branch.
  if (E.success && Ratio(E.num_inliers, F.num_inliers) > options.min_E_F_inlier_ratio &&
      E.num_inliers >= m) {
    // A tie goes to E. Picking F here affects which inliers are kept, not the label, so the pose
    // step still decomposes geometry.E for a CALIBRATED pair.
    choice.model = E.num_inliers >= F.num_inliers ? TwoViewModel::kE : TwoViewModel::kF;
    best = E.num_inliers >= F.num_inliers ? &E : &F;
    // H is measured against E and not against the selected model. A homography that explains
    // almost as many matches points to a planar scene or a camera that just rotated.
    if (Ratio(H.num_inliers, E.num_inliers) > options.max_H_inlier_ratio) {
      choice.config = TwoViewGeometry::PLANAR_OR_PANORAMIC;
      // H takes over the inliers with a strictly larger count; on a tie the model selected above
      // stays.
      if (H.num_inliers > best->num_inliers) {
        choice.model = TwoViewModel::kH;
        best = &H;
      }
    } else {
      choice.config = TwoViewGeometry::CALIBRATED;
    }
  } else if (F.success && F.num_inliers >= m) {
    choice.model = TwoViewModel::kF;
    best = &F;
    if (Ratio(H.num_inliers, F.num_inliers) > options.max_H_inlier_ratio) {
      choice.config = TwoViewGeometry::PLANAR_OR_PANORAMIC;
      if (H.num_inliers > F.num_inliers) {
        choice.model = TwoViewModel::kH;
        best = &H;
      }
    } else {
      choice.config = TwoViewGeometry::UNCALIBRATED;
    }
  } else if (H.success && H.num_inliers >= m) {
    choice.model = TwoViewModel::kH;
    best = &H;
    choice.config = TwoViewGeometry::PLANAR_OR_PANORAMIC;
  }
  // A chosen estimate that failed has no inlier mask (possible when fewer
  // inliers are required than a minimal sample holds): nothing was verified.
  if (best == nullptr || !best->success) return TwoViewModelChoice();
  return choice;
}

// Because Check keeps max_H_inlier_ratio at 1 or below, the model picked here has at least as many
// inliers as the other one, and so reaches the minimum whenever one of them does. With F = 0 and H
// = 30 the ratio is infinite and H is taken; with F = 50 and H = 10 the ratio 0.2 keeps F and the
// label UNCALIBRATED.
TwoViewModelChoice ChooseUncalibratedModel(const ModelOutcome& F, const ModelOutcome& H,
                                           const TwoViewGeometryOptions& options) {
  const size_t m = MinNumInliers(options);
  TwoViewModelChoice choice;
  if ((!F.success && !H.success) || (F.num_inliers < m && H.num_inliers < m)) return choice;
  const ModelOutcome* best = &F;
  choice.model = TwoViewModel::kF;
  if (Ratio(H.num_inliers, F.num_inliers) > options.max_H_inlier_ratio) {
    choice.config = TwoViewGeometry::PLANAR_OR_PANORAMIC;
    // Unlike in the calibrated choice, H also wins a tie: at 100 inliers each, the inliers of H
    // are kept.
    if (H.num_inliers >= F.num_inliers) {
      choice.model = TwoViewModel::kH;
      best = &H;
    }
  } else {
    choice.config = TwoViewGeometry::UNCALIBRATED;
  }
  // See the calibrated choice: a failed estimate has no inliers to keep.
  if (!best->success) return TwoViewModelChoice();
  return choice;
}

}  // namespace internal

// The estimators pass the result to THROW_CHECK before they use the options. The bounds matter
// further down: a non-negative min_num_inliers makes its cast to size_t exact, and the ratio
// limits in [0, 1] are what the model choices reason with.
bool TwoViewGeometryOptions::Check() const {
  CHECK_OPTION_GE(min_num_inliers, 0);
  CHECK_OPTION_GE(min_E_F_inlier_ratio, 0);
  CHECK_OPTION_LE(min_E_F_inlier_ratio, 1);
  CHECK_OPTION_GE(max_H_inlier_ratio, 0);
  CHECK_OPTION_LE(max_H_inlier_ratio, 1);
  CHECK_OPTION_GE(sphere_camera_max_rotation_only_inlier_ratio, 0);
  CHECK_OPTION_LE(sphere_camera_max_rotation_only_inlier_ratio, 1);
  CHECK_OPTION_GE(watermark_min_inlier_ratio, 0);
  CHECK_OPTION_LE(watermark_min_inlier_ratio, 1);
  CHECK_OPTION_GE(watermark_border_size, 0);
  CHECK_OPTION_LE(watermark_border_size, 1);
  CHECK_OPTION_GT(ransac_options.max_error, 0);
  // A second error bound in pixels next to ransac_options.max_error. It replaces that one in the
  // two places that run LORANSAC: the translation fit of the watermark test and the spherical
  // estimator, which first turns it into an angle.
  CHECK_OPTION_GT(max_error_lo_ransac, 0);
  CHECK_OPTION_GE(ransac_options.min_inlier_ratio, 0);
  CHECK_OPTION_LE(ransac_options.min_inlier_ratio, 1);
  CHECK_OPTION_GE(ransac_options.confidence, 0);
  CHECK_OPTION_LE(ransac_options.confidence, 1);
  CHECK_OPTION_LE(ransac_options.min_num_trials, ransac_options.max_num_trials);
  return true;
}

// Keeps the order of the matches: for matches a, b, c with mask 1, 0, 1 and num_inliers 2 the
// result is a, c. num_inliers should equal the number of set mask entries, because the output is
// sized from it up front and slots without a set entry would stay default-constructed.
FeatureMatches SelectInlierMatches(const FeatureMatches& matches, const size_t num_inliers,
                                   const std::vector<char>& inlier_mask) {
  FeatureMatches inlier_matches(num_inliers);
  size_t j = 0;
  // The bound on j stops writes past the end of the output if the mask has more set entries than
  // num_inliers.
  for (size_t i = 0; i < matches.size() && i < inlier_mask.size() && j < num_inliers; ++i) {
    if (inlier_mask[i]) inlier_matches[j++] = matches[i];
  }
  return inlier_matches;
}

FeatureMatches ExtractRemainingMatches(const FeatureMatches& matches,
                                       const FeatureMatches& inlier_matches) {
  // The reserve below subtracts these sizes as unsigned numbers, which would wrap to a huge value
  // if there were more inliers than matches.
  THROW_CHECK_GE(matches.size(), inlier_matches.size());
  const auto key = [](const FeatureMatch& match) {
    // Packs an index pair into one integer: (2, 5) becomes 2 * 2^32 + 5 = 8589934597. The cast
    // must come before the shift, since shifting a 32-bit value by 32 is undefined, and the second
    // index has to fit in 32 bits for keys to be unique.
    return (static_cast<uint64_t>(match.point2D_idx1) << 32) | match.point2D_idx2;
  };
  std::unordered_set<uint64_t> inliers;
  inliers.reserve(inlier_matches.size());
  for (const FeatureMatch& match : inlier_matches) inliers.insert(key(match));
  FeatureMatches remaining;
  remaining.reserve(matches.size() - inlier_matches.size());
  for (const FeatureMatch& match : matches) {
    // Matches are compared by index pair and not by position, so a repeated copy of an inlier
    // match is removed too. The others keep their order.
    if (inliers.count(key(match)) == 0) remaining.push_back(match);
  }
  return remaining;
}

TwoViewGeometry EstimateTwoViewGeometry(const Camera& camera1,
                                        const std::vector<Eigen::Vector2d>& points1,
                                        const Camera& camera2,
                                        const std::vector<Eigen::Vector2d>& points2,
                                        const FeatureMatches& matches,
                                        const TwoViewGeometryOptions& options) {
  // The tests are ordered by priority. The multiple-model search comes first because it calls this
  // function again with that flag cleared, and homography_only then takes precedence over the
  // focal length priors, also inside that search.
  if (options.multiple_models) {
    return EstimateMultipleTwoViewGeometries(camera1, points1, camera2, points2, matches,
                                             options);
  }
  if (options.homography_only) {
    return EstimateHomographyOnlyTwoViewGeometry(camera1, points1, camera2, points2, matches,
                                                 options);
  }
  // Both cameras need a prior focal length for the calibrated path, since E is estimated from rays
  // of both; one prior alone leads to the uncalibrated path.
  if (camera1.has_prior_focal_length && camera2.has_prior_focal_length) {
    return EstimateCalibratedTwoViewGeometry(camera1, points1, camera2, points2, matches,
                                             options);
  }
  return EstimateUncalibratedTwoViewGeometry(camera1, points1, camera2, points2, matches,
                                             options);
}

// Estimates all three models on the same matches and lets ChooseCalibratedModel decide. The
// matrices are stored before that decision, so the result carries them even when they were not
// chosen or when no model was accepted.
TwoViewGeometry EstimateCalibratedTwoViewGeometry(
    const Camera& camera1, const std::vector<Eigen::Vector2d>& points1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& points2, const FeatureMatches& matches,
    const TwoViewGeometryOptions& options) {
  THROW_CHECK(options.Check());
  TwoViewGeometry geometry;
  const size_t m = MinNumInliers(options);
  if (matches.size() < m) {
    geometry.config = TwoViewGeometry::DEGENERATE;
    return geometry;
  }
  // Two panoramas take a separate path with its own solver and a rotation test. A pair with one
  // panorama continues below.
  if (IsSphereCamera(camera1) && IsSphereCamera(camera2)) {
    return EstimateSphericalTwoViewGeometry(camera1, points1, camera2, points2, matches,
                                            options);
  }

  std::vector<Eigen::Vector2d> matched_points1;
  std::vector<Eigen::Vector2d> matched_points2;
  GatherMatchedPoints(points1, points2, matches, &matched_points1, &matched_points2);

  const Report E_report =
      EstimateTwoViewEssential(options, camera1, camera2, matched_points1, matched_points2);
  geometry.E = E_report.model;
  // Pixels of a panorama obey neither a fundamental matrix nor a homography:
  // with a sphere camera in the pair, those models are not estimated and E
  // alone decides (their reports stay failed and empty).
  const bool with_sphere = IsSphereCamera(camera1) || IsSphereCamera(camera2);
  const Report F_report =
      with_sphere ? Report()
                  : EstimateTwoViewFundamental(options.ransac_options, camera1, camera2,
                                               matched_points1, matched_points2);
  geometry.F = F_report.model;
  const Report H_report =
      with_sphere ? Report()
                  : EstimateTwoViewHomography(options.ransac_options, matched_points1,
                                              matched_points2);
  geometry.H = H_report.model;

  // For a pair with one sphere camera the counts of F and H are zero. With 40 inliers for E, 40 /
  // 0 is infinite and passes the E/F test, and 0 / 40 does not exceed the H limit, so the pair
  // becomes CALIBRATED with the inliers of E.
  const internal::TwoViewModelChoice choice = internal::ChooseCalibratedModel(
      {E_report.success, E_report.support.num_inliers},
      {F_report.success, F_report.support.num_inliers},
      {H_report.success, H_report.support.num_inliers}, options);
  geometry.config = choice.config;
  // Without an accepted model there is no mask to apply, so the inlier matches stay empty and
  // neither the watermark test nor the pose step runs.
  if (choice.model == internal::TwoViewModel::kNone) return geometry;
  const Report* best = choice.model == internal::TwoViewModel::kE   ? &E_report
                       : choice.model == internal::TwoViewModel::kF ? &F_report
                                                                    : &H_report;

  FinishGeometry(camera1, points1, camera2, points2, matches, matched_points1, matched_points2,
                 best->support.num_inliers, best->inlier_mask, options, &geometry);
  return geometry;
}

// Same course as the calibrated estimator but without E, so geometry.E is left as constructed. If
// a pose is requested, the pose step derives an essential matrix from F and the calibration
// matrices, or decomposes H.
TwoViewGeometry EstimateUncalibratedTwoViewGeometry(
    const Camera& camera1, const std::vector<Eigen::Vector2d>& points1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& points2, const FeatureMatches& matches,
    const TwoViewGeometryOptions& options) {
  THROW_CHECK(options.Check());
  TwoViewGeometry geometry;
  const size_t m = MinNumInliers(options);
  if (matches.size() < m) {
    geometry.config = TwoViewGeometry::DEGENERATE;
    return geometry;
  }
  if (IsSphereCamera(camera1) && IsSphereCamera(camera2)) {
    return EstimateSphericalTwoViewGeometry(camera1, points1, camera2, points2, matches,
                                            options);
  }

  std::vector<Eigen::Vector2d> matched_points1;
  std::vector<Eigen::Vector2d> matched_points2;
  GatherMatchedPoints(points1, points2, matches, &matched_points1, &matched_points2);

  const Report F_report = EstimateTwoViewFundamental(options.ransac_options, camera1, camera2,
                                                     matched_points1, matched_points2);
  geometry.F = F_report.model;
  const Report H_report =
      EstimateTwoViewHomography(options.ransac_options, matched_points1, matched_points2);
  geometry.H = H_report.model;

  const internal::TwoViewModelChoice choice = internal::ChooseUncalibratedModel(
      {F_report.success, F_report.support.num_inliers},
      {H_report.success, H_report.support.num_inliers}, options);
  geometry.config = choice.config;
  if (choice.model == internal::TwoViewModel::kNone) return geometry;
  const Report* best = choice.model == internal::TwoViewModel::kF ? &F_report : &H_report;

  FinishGeometry(camera1, points1, camera2, points2, matches, matched_points1, matched_points2,
                 best->support.num_inliers, best->inlier_mask, options, &geometry);
  return geometry;
}

// Skips the model comparison, so H is accepted on its own inlier count. Sphere cameras are not
// redirected here, in contrast to the calibrated and uncalibrated estimators.
TwoViewGeometry EstimateHomographyOnlyTwoViewGeometry(
    const Camera& camera1, const std::vector<Eigen::Vector2d>& points1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& points2, const FeatureMatches& matches,
    const TwoViewGeometryOptions& options) {
  THROW_CHECK(options.Check());
  TwoViewGeometry geometry;
  const size_t m = MinNumInliers(options);
  if (matches.size() < m) {
    geometry.config = TwoViewGeometry::DEGENERATE;
    return geometry;
  }

  std::vector<Eigen::Vector2d> matched_points1;
  std::vector<Eigen::Vector2d> matched_points2;
  GatherMatchedPoints(points1, points2, matches, &matched_points1, &matched_points2);

  const Report H_report =
      EstimateTwoViewHomography(options.ransac_options, matched_points1, matched_points2);
  geometry.H = H_report.model;
  // The minimum applies twice: above to the matches that go in, here to the inliers that come out.
  // H stays stored in a DEGENERATE result.
  if (!H_report.success || H_report.support.num_inliers < m) {
    geometry.config = TwoViewGeometry::DEGENERATE;
    return geometry;
  }

  // This label is provisional: the pose step narrows it to PLANAR or PANORAMIC once the
  // translation is known, so it persists when no pose is requested.
  geometry.config = TwoViewGeometry::PLANAR_OR_PANORAMIC;
  FinishGeometry(camera1, points1, camera2, points2, matches, matched_points1, matched_points2,
                 H_report.support.num_inliers, H_report.inlier_mask, options, &geometry);
  return geometry;
}

// Peels geometries off one at a time. With 100 matches and a minimum of 20, a first geometry may
// take 60 and a second 25 of the remaining 40; the last 15 are too few and give DEGENERATE, which
// ends the loop. The result is MULTIPLE with 85 inlier matches.
TwoViewGeometry EstimateMultipleTwoViewGeometries(
    const Camera& camera1, const std::vector<Eigen::Vector2d>& points1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& points2, const FeatureMatches& matches,
    const TwoViewGeometryOptions& options) {
  THROW_CHECK(options.Check());
  FeatureMatches remaining = matches;
  std::vector<TwoViewGeometry> kept;
  TwoViewGeometryOptions inner_options = options;
  // Without this, EstimateTwoViewGeometry would call this function again and recurse without end.
  inner_options.multiple_models = false;

  TwoViewGeometry geometry =
      EstimateTwoViewGeometry(camera1, points1, camera2, points2, remaining, inner_options);
  // A geometry that explains no match would leave the remaining matches
  // unchanged and repeat forever; it ends the search like a degenerate one.
  while (geometry.config != TwoViewGeometry::DEGENERATE && !geometry.inlier_matches.empty()) {
    // A skipped watermark is not kept, but its matches are still removed below, so the next round
    // can find the geometry behind it.
    if (!(options.multiple_skip_watermarks && geometry.config == TwoViewGeometry::WATERMARK)) {
      kept.push_back(geometry);
    }
    remaining = ExtractRemainingMatches(remaining, geometry.inlier_matches);
    geometry =
        EstimateTwoViewGeometry(camera1, points1, camera2, points2, remaining, inner_options);
  }

  // A single geometry is handed back whole, with its own label, matrices and pose.
  if (kept.size() == 1) return std::move(kept[0]);
  TwoViewGeometry result;
  if (kept.empty()) {
    result.config = TwoViewGeometry::DEGENERATE;
    return result;
  }
  // One set of matrices cannot describe several geometries, so the combined result carries just
  // the joined inlier matches, in the order in which the geometries were found.
  result.config = TwoViewGeometry::MULTIPLE;
  for (const TwoViewGeometry& kept_geometry : kept) {
    result.inlier_matches.insert(result.inlier_matches.end(),
                                 kept_geometry.inlier_matches.begin(),
                                 kept_geometry.inlier_matches.end());
  }
  return result;
}

// Works on pixel coordinates, so max_error is used unconverted and the independence distance of 4
// is in pixels too.
VSACReport<Eigen::Matrix3d> EstimateTwoViewFundamental(
    const RANSACOptions& ransac_options, const Camera& camera1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& matched_points1,
    const std::vector<Eigen::Vector2d>& matched_points2) {
  using Instance =
      FundamentalVSACEstimator<SevenPointFundamentalMatrixEstimator, WeightedEightPointEstimator>;
  Instance instance;
  // This reference points into instance, which is moved into the VSAC object below. All settings
  // have to be made before that move, and the reference must not be used after it.
  FundamentalDegeneracy& degeneracy = instance.degeneracy;
  degeneracy.independence_distance = 4.0;
  degeneracy.line_distance = 0.01;
  degeneracy.epipole_norm_bound = 1e-6;
  degeneracy.oriented_test = true;
  degeneracy.enabled = true;
  // Uses the same condition as EstimateTwoViewGeometry: the calibration matrices are handed over
  // when both cameras have a prior focal length. Otherwise the focal length is not relied on and
  // just the principal points are passed.
  if (camera1.has_prior_focal_length && camera2.has_prior_focal_length) {
    degeneracy.calibration1 = camera1.CalibrationMatrix();
    degeneracy.calibration2 = camera2.CalibrationMatrix();
  } else {
    degeneracy.principal_point1 =
        Eigen::Vector2d(camera1.PrincipalPointX(), camera1.PrincipalPointY());
    degeneracy.principal_point2 =
        Eigen::Vector2d(camera2.PrincipalPointX(), camera2.PrincipalPointY());
  }
  degeneracy.focal_sweep = true;
  degeneracy.min_focal = 300.0;
  degeneracy.max_focal = 3500.0;
  degeneracy.focal_step = 150.0;
  degeneracy.min_plane_sample_points = 5;
  degeneracy.min_homography_threshold = 8.0;
  degeneracy.max_evaluation_error = 225.0;
  degeneracy.plane_and_parallax_iterations = 100;
  degeneracy.num_support_samples = 21;
  VSAC<Instance> vsac(RandomSampler(Instance::kMinNumSamples), ransac_options,
                      std::move(instance), MakeVSACOptions(150.0, 50, 10));
  return vsac.Estimate(matched_points1, matched_points2);
}

// Takes no cameras because a homography relates the pixels of both images directly; the error
// bound and the independence distance of 4 therefore stay in pixels.
VSACReport<Eigen::Matrix3d> EstimateTwoViewHomography(
    const RANSACOptions& ransac_options, const std::vector<Eigen::Vector2d>& matched_points1,
    const std::vector<Eigen::Vector2d>& matched_points2) {
  using Instance = HomographyVSACEstimator<HomographyMatrixEstimator,
                                           WeightedHomographyEstimator, WeightedEstimator>;
  Instance instance;
  instance.independence_distance = 4.0;
  instance.four_point_test = true;
  VSAC<Instance> vsac(RandomSampler(Instance::kMinNumSamples), ransac_options, instance,
                      MakeVSACOptions(50.0, 75, 15));
  return vsac.Estimate(matched_points1, matched_points2);
}

// Recovers the pose from the matrix that belongs to geometry->config and from the inlier matches,
// so both must be set beforehand. It may also refine the label and sets the triangulation angle.
// False means that no usable pose was found, although cam2_from_cam1 may already have been
// written.
bool EstimateTwoViewGeometryPose(const Camera& camera1,
                                 const std::vector<Eigen::Vector2d>& points1,
                                 const Camera& camera2,
                                 const std::vector<Eigen::Vector2d>& points2,
                                 TwoViewGeometry* geometry) {
  const int32_t config = geometry->config;
  // The range test depends on the order of the enumerators: the labels that have a matrix to
  // decompose must lie between these two.
  if (config < TwoViewGeometry::CALIBRATED || config > TwoViewGeometry::PLANAR_OR_PANORAMIC) {
    return false;
  }
  if (geometry->inlier_matches.empty()) return false;
  // The F and H branches below need calibration matrices, which do not describe a panorama. The
  // CALIBRATED branch gets by with bearings alone.
  if ((IsSphereCamera(camera1) || IsSphereCamera(camera2)) &&
      config != TwoViewGeometry::CALIBRATED) {
    return false;
  }

  const size_t num_inliers = geometry->inlier_matches.size();
  std::vector<Eigen::Vector3d> bearings1(num_inliers);
  std::vector<Eigen::Vector3d> bearings2(num_inliers);
  for (size_t i = 0; i < num_inliers; ++i) {
    const FeatureMatch& match = geometry->inlier_matches[i];
    // The inlier matches hold indices into the original point lists, so this function must be
    // given those and not the arrays of matched points.
    bearings1[i] = PixelBearing(camera1, points1.at(match.point2D_idx1));
    bearings2[i] = PixelBearing(camera2, points2.at(match.point2D_idx2));
  }

  std::vector<Eigen::Vector3d> points3D;
  if (config == TwoViewGeometry::CALIBRATED) {
    PoseFromEssentialMatrix(geometry->E, bearings1, bearings2, &geometry->cam2_from_cam1,
                            &points3D);
  } else if (config == TwoViewGeometry::UNCALIBRATED) {
    // Calibration turns F into an essential matrix by E = K2^T F K1, hence the second camera comes
    // first in the arguments.
    const Eigen::Matrix3d E = EssentialFromFundamentalMatrix(
        camera2.CalibrationMatrix(), geometry->F, camera1.CalibrationMatrix());
    PoseFromEssentialMatrix(E, bearings1, bearings2, &geometry->cam2_from_cam1, &points3D);
  } else {
    Eigen::Vector3d normal;
    PoseFromHomographyMatrix(geometry->H, camera1.CalibrationMatrix(),
                             camera2.CalibrationMatrix(), bearings1, bearings2,
                             &geometry->cam2_from_cam1, &normal, &points3D);
    // Just the undecided label is refined; a label that was already PLANAR or PANORAMIC on entry
    // is kept. config is the copy taken on entry, so changing geometry->config here does not
    // affect these comparisons.
    if (config == TwoViewGeometry::PLANAR_OR_PANORAMIC) {
      // The bound on the squared norm means a translation shorter than 1e-6. The camera then only
      // rotated, and without a baseline the triangulation angle is zero.
      if (geometry->cam2_from_cam1.translation.squaredNorm() < 1e-12) {
        geometry->config = TwoViewGeometry::PANORAMIC;
        geometry->tri_angle = 0;
      } else {
        geometry->config = TwoViewGeometry::PLANAR;
      }
    } else if (config == TwoViewGeometry::PANORAMIC) {
      geometry->tri_angle = 0;
    }
  }

  // A pure rotation gives nothing to triangulate, so having no points is expected there and the
  // pose still counts. For the other labels it means that the decomposition failed. The return
  // also keeps Median from being called without values.
  if (points3D.empty()) return geometry->config == TwoViewGeometry::PANORAMIC;

  const Eigen::Vector3d center1 = Eigen::Vector3d::Zero();
  // Camera 1 sits at the origin. The centre c of camera 2 solves R * c + t = 0, so c = -R^-1 * t:
  // with no rotation and t = (1, 0, 0) it is (-1, 0, 0), and the squared baseline is 1.
  const Eigen::Vector3d center2 =
      -(geometry->cam2_from_cam1.rotation.inverse() * geometry->cam2_from_cam1.translation);
  const double baseline_squared = (center1 - center2).squaredNorm();
  std::vector<double> angles(points3D.size());
  for (size_t i = 0; i < points3D.size(); ++i) {
    angles[i] = CalculateTriangulationAngle(baseline_squared, center1, center2, points3D[i]);
  }
  // The median keeps a few badly triangulated points from dominating the angle reported for the
  // pair.
  geometry->tri_angle = Median(std::move(angles));
  return true;
}

// Treats a pair as a watermark when two shares of the inliers reach the limit: those near the
// border in both images, and those explained by one common 2D shift, as an overlay at a fixed
// place produces. The points must be the matched ones, parallel to inlier_mask, and num_inliers
// must be its number of set entries.
bool DetectWatermark(const Camera& camera1, const std::vector<Eigen::Vector2d>& points1,
                     const Camera& camera2, const std::vector<Eigen::Vector2d>& points2,
                     const size_t num_inliers, const std::vector<char>& inlier_mask,
                     const TwoViewGeometryOptions& options) {
  THROW_CHECK(options.Check());
  // Both ratios below divide by this count.
  if (num_inliers == 0) return false;

  // The border width is a fraction of the image diagonal. For an 800 x 600 image the diagonal is
  // 1000, so a fraction of 0.1 gives 100 pixels, and the inner region spans x from 100 to 700 and
  // y from 100 to 500.
  const auto border = [&](const Camera& camera) {
    const uint64_t squared_diagonal = camera.width * camera.width + camera.height * camera.height;
    return std::sqrt(static_cast<double>(squared_diagonal)) * options.watermark_border_size;
  };
  const auto in_border = [](const Eigen::Vector2d& point, const Camera& camera, double b) {
    const double max_x = static_cast<double>(camera.width) - b;
    const double max_y = static_cast<double>(camera.height) - b;
    const bool inner =
        point.x() >= b && point.x() <= max_x && point.y() >= b && point.y() <= max_y;
    // Negating the inner test also counts points outside the image, and points with NaN
    // coordinates, as border points.
    return !inner;
  };
  const double border1 = border(camera1);
  const double border2 = border(camera2);

  std::vector<Eigen::Vector2d> inlier_points1;
  std::vector<Eigen::Vector2d> inlier_points2;
  inlier_points1.reserve(num_inliers);
  inlier_points2.reserve(num_inliers);
  size_t num_border = 0;
  for (size_t i = 0; i < inlier_mask.size(); ++i) {
    if (!inlier_mask[i]) continue;
    inlier_points1.push_back(points1[i]);
    inlier_points2.push_back(points2[i]);
    // Both ends of a match must lie in the border; a scene point that merely leaves one image does
    // not count.
    if (in_border(points1[i], camera1, border1) && in_border(points2[i], camera2, border2)) {
      ++num_border;
    }
  }
  // This cheap test runs first and saves the robust fit for most ordinary pairs whose inliers lie
  // in the interior. A share exactly at the limit goes on to the fit.
  if (Ratio(num_border, num_inliers) < options.watermark_min_inlier_ratio) return false;

  RANSACOptions ransac_options = options.ransac_options;
  ransac_options.max_error = options.max_error_lo_ransac;
  // A translation with a smaller share of inliers would fail the final test anyway, so the search
  // may assume at least this share.
  ransac_options.min_inlier_ratio = options.watermark_min_inlier_ratio;
  LORANSAC<TranslationTransformEstimator, TranslationTransformEstimator> ransac(
      ransac_options, RandomSampler(TranslationTransformEstimator::kMinNumSamples));
  // The fit uses all inliers and not just those in the border, so the final ratio has the same
  // denominator as the first one.
  const auto report = ransac.Estimate(inlier_points1, inlier_points2);
  return Ratio(report.support.num_inliers, num_inliers) >= options.watermark_min_inlier_ratio;
}

// Fits an essential matrix and a pure rotation to the same bearings and compares their inlier
// counts. F and H are not estimated, since panorama pixels obey neither.
TwoViewGeometry EstimateSphericalTwoViewGeometry(
    const Camera& camera1, const std::vector<Eigen::Vector2d>& points1, const Camera& camera2,
    const std::vector<Eigen::Vector2d>& points2, const FeatureMatches& matches,
    const TwoViewGeometryOptions& options) {
  THROW_CHECK(options.Check());
  TwoViewGeometry geometry;
  const size_t m = MinNumInliers(options);
  if (matches.size() < m) {
    geometry.config = TwoViewGeometry::DEGENERATE;
    return geometry;
  }

  std::vector<Eigen::Vector2d> matched_points1;
  std::vector<Eigen::Vector2d> matched_points2;
  GatherMatchedPoints(points1, points2, matches, &matched_points1, &matched_points2);
  std::vector<Eigen::Vector3d> bearings1(matches.size());
  std::vector<Eigen::Vector3d> bearings2(matches.size());
  for (size_t i = 0; i < matches.size(); ++i) {
    bearings1[i] = PixelBearing(camera1, matched_points1[i]);
    bearings2[i] = PixelBearing(camera2, matched_points2[i]);
  }

  // Takes the stricter of the two angles, not their average. With longer sides of 4000 and 2000
  // pixels and an error of 4 pixels the angles are about 0.0063 and 0.0126, and 0.0063 is used.
  const double max_angle = std::min(SphereAngularThreshold(camera2, options.max_error_lo_ransac),
                                    SphereAngularThreshold(camera1, options.max_error_lo_ransac));
  RANSACOptions ransac_options = options.ransac_options;
  ransac_options.max_error = max_angle;

  LORANSAC<EightPointEssentialMatrixEstimator, EightPointEssentialMatrixEstimator> E_ransac(
      ransac_options, RandomSampler(EightPointEssentialMatrixEstimator::kMinNumSamples));
  auto E_report = E_ransac.Estimate(bearings1, bearings2);
  // Must run before the inlier counts and the mask are read below, because it replaces model,
  // support and mask together.
  RefineSphericalEssentialMatrix(bearings1, bearings2, max_angle, &E_report);
  geometry.E = E_report.model;

  LORANSAC<RotationOnlyBearingEstimator, RotationOnlyBearingEstimator> R_ransac(
      ransac_options, RandomSampler(RotationOnlyBearingEstimator::kMinNumSamples));
  const auto R_report = R_ransac.Estimate(bearings1, bearings2);

  const size_t num_E = E_report.support.num_inliers;
  const size_t num_R = R_report.support.num_inliers;
  const bool E_ok = E_report.success && num_E >= m;
  const bool R_ok = R_report.success && num_R >= m;
  if (!E_ok && !R_ok) {
    geometry.config = TwoViewGeometry::DEGENERATE;
    return geometry;
  }
  // When the camera only rotated, E can still fit, because its translation direction is then
  // arbitrary. So the rotation need not beat E; reaching a given share of its count is enough.
  // With a ratio of 0.9 and 100 inliers for E, a rotation with 95 is chosen and one with 85 is
  // not.
  const bool rotation =
      R_ok && (!E_ok || static_cast<double>(num_R) >
                            static_cast<double>(num_E) *
                                options.sphere_camera_max_rotation_only_inlier_ratio);
  const auto& chosen_mask = rotation ? R_report.inlier_mask : E_report.inlier_mask;
  const size_t chosen_count = rotation ? num_R : num_E;
  // A rotation-only pair is labelled DEGENERATE but still receives its inlier matches below,
  // unlike the early returns above. Code that needs to tell the cases apart can look at whether
  // the list is empty.
  geometry.config = rotation ? TwoViewGeometry::DEGENERATE : TwoViewGeometry::CALIBRATED;

  FinishGeometry(camera1, points1, camera2, points2, matches, matched_points1, matched_points2,
                 chosen_count, chosen_mask, options, &geometry);
  return geometry;
}

// Alternates between refitting E to the current inliers and reselecting inliers among all matches,
// for at most three passes or until the mask stops changing. max_angle is in radians. Model,
// support and mask are replaced together, so an early return leaves a consistent report from the
// last completed pass.
void RefineSphericalEssentialMatrix(const std::vector<Eigen::Vector3d>& bearings1,
                                    const std::vector<Eigen::Vector3d>& bearings2,
                                    const double max_angle,
                                    RANSACReport<Eigen::Matrix3d, InlierSupport>* report) {
  if (!report->success) return;
  const double max_residual = max_angle * max_angle;
  std::vector<Eigen::Vector3d> inliers1;
  std::vector<Eigen::Vector3d> inliers2;
  std::vector<double> residuals;
  std::vector<char> mask;
  constexpr int kMaxNumPasses = 3;
  for (int pass = 0; pass < kMaxNumPasses; ++pass) {
    inliers1.clear();
    inliers2.clear();
    for (size_t i = 0; i < report->inlier_mask.size(); ++i) {
      if (report->inlier_mask[i]) {
        inliers1.push_back(bearings1[i]);
        inliers2.push_back(bearings2[i]);
      }
    }
    if (inliers1.size() < BearingEssentialMatrixEstimator::kMinNumSamples) return;
    // The refit starts from a copy, so a failed attempt leaves the model in the report untouched.
    Eigen::Matrix3d E = report->model;
    if (!BearingEssentialMatrixEstimator::Estimate(inliers1, inliers2, &E)) return;

    // Scoring all bearings, not just the inliers of this pass, lets matches that were rejected
    // earlier come back.
    ComputeSquaredSampsonErrorsBearings(bearings1, bearings2, E, &residuals);
    mask.assign(residuals.size(), 0);
    InlierSupport support;
    support.num_inliers = 0;
    support.inlier_residual_sum = 0;
    for (size_t i = 0; i < residuals.size(); ++i) {
      // A NaN residual fails this comparison and is counted as an outlier.
      if (residuals[i] <= max_residual) {
        mask[i] = 1;
        ++support.num_inliers;
        support.inlier_residual_sum += residuals[i];
      }
    }
    // The new result is taken whether the inlier count rose or fell, so a caller has to read the
    // count again after this function.
    report->model = E;
    report->support = support;
    // The comparison has to come before the swap, after which mask holds the previous inliers.
    const bool unchanged = mask == report->inlier_mask;
    report->inlier_mask.swap(mask);
    if (unchanged) return;
  }
}

// The lengths of the rays cancel in atan2, so they need not be normalised: (1, 0, 0) and (0, 2, 0)
// give atan2(2, 0), which is pi / 2. For small angles this is more accurate than the arc cosine of
// a dot product close to 1. The result lies in [0, pi].
double ComputeAngleBetweenRays(const Eigen::Vector3d& ray1, const Eigen::Vector3d& ray2) {
  return std::atan2(ray1.cross(ray2).norm(), ray1.dot(ray2));
}

// Finds the rotation R that best maps bearings1 onto bearings2 in the least squares sense, from
// the singular value decomposition of their summed outer products. It yields at most one model,
// and leaves the list empty when no usable decomposition exists.
void RotationOnlyBearingEstimator::Estimate(const std::vector<X_t>& bearings1,
                                            const std::vector<Y_t>& bearings2,
                                            std::vector<M_t>* models) {
  // One pair of directions leaves the rotation about that direction open, so at least two are
  // needed.
  THROW_CHECK_GE(bearings1.size(), 2);
  THROW_CHECK_EQ(bearings1.size(), bearings2.size());
  THROW_CHECK(models != nullptr);
  models->clear();
  Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
  for (size_t i = 0; i < bearings1.size(); ++i) {
    // For x mapped to y and y mapped to -x, this sum is y * x^T - x * y^T, which already is a
    // quarter turn about z within the xy plane; the decomposition supplies the missing third axis.
    H += bearings2[i] * bearings1[i].transpose();
  }
  if (!H.allFinite()) return;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return;
  Eigen::Matrix3d U = svd.matrixU();
  const Eigen::Matrix3d& V = svd.matrixV();
  // A negative determinant means a reflection. Singular values are sorted in decreasing order, so
  // flipping the last column of U gives a proper rotation at the least cost to the fit; with just
  // two bearings that value is zero and the flip costs nothing.
  if ((U * V.transpose()).determinant() < 0) U.col(2) *= -1;
  models->push_back(U * V.transpose());
}

void RotationOnlyBearingEstimator::Residuals(const std::vector<X_t>& bearings1,
                                             const std::vector<Y_t>& bearings2, const M_t& R,
                                             std::vector<double>* residuals) {
  THROW_CHECK_EQ(bearings1.size(), bearings2.size());
  residuals->resize(bearings1.size());
  for (size_t i = 0; i < bearings1.size(); ++i) {
    // R takes bearings of image 1 into the frame of image 2, the same direction in which Estimate
    // builds it. The angle is squared to match the squared residuals used for E in the spherical
    // estimator, so one max_error in radians serves both models.
    const double angle = ComputeAngleBetweenRays(R * bearings1[i], bearings2[i]);
    (*residuals)[i] = angle * angle;
  }
}

}  // namespace sfmkit
