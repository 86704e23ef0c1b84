/*
 * Estimates the focals of an image pair from its matches alone. A grid of distortion values is
 * tried: for each, the keypoints are undistorted and a two-view geometry is fitted, and the best
 * fit is kept together with the points it was fitted to. Its epipolar and homography models are
 * then compared by a penalised score. If the epipolar one holds, closed-form focals are taken from
 * F and kept when they are plausible and the inliers determine them tightly. Failures travel as
 * values: the largest double for errors and spreads, 0 for a focal.
 */
#include "sfmkit/hsfm/calib/two_view_calib.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "sfmkit/estimators/two_view_geometry.h"
#include "sfmkit/math/percentile.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Marks a value that could not be computed. It loses every "smaller is better" comparison against
// a real value, and two of them compare equal, so code that tests with a strict < treats two
// missing results as a tie.
constexpr double kLargest = std::numeric_limits<double>::max();

// The skew-symmetric matrix for which CrossMatrix(v) * w equals v x w.
Eigen::Matrix3d CrossMatrix(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

// Divides each point's offset from the centre by 1 + lambda * r^2, with r measured in units of
// radius. With the half diagonal as radius an image corner has r = 1, so lambda = -0.2 gives a
// divisor of 0.8 and moves it outwards by 1.25. The output keeps the order and length of the
// input, because matches address points by index.
std::vector<Eigen::Vector2d> Undistort(const std::vector<Eigen::Vector2d>& points,
                                       const Eigen::Vector2d& centre, double radius,
                                       double lambda) {
  std::vector<Eigen::Vector2d> undistorted;
  undistorted.reserve(points.size());
  for (const Eigen::Vector2d& x : points) {
    Eigen::Vector2d u = (x - centre) / radius;
    // For strongly negative lambda the divisor can reach zero or change sign, which would throw
    // the point to infinity or through the centre. Such a point keeps its distorted position
    // instead of being dropped, so the indices stay aligned.
    const double d = 1 + lambda * u.squaredNorm();
    if (d > 1e-6) u /= d;
    undistorted.push_back(centre + radius * u);
  }
  return undistorted;
}

// The largest standard deviation, relative to the focal, of a focal that is
// kept. Near a degenerate configuration (optical axes that meet or are
// parallel) the closed form is a ratio of two nearly vanishing terms: the
// keypoint noise then moves the focal by tens of percent while every other
// test passes. A pair whose focal the inliers fix to 1 % stays within a few
// percent of the truth, and the group's median is built from such pairs only.
constexpr double kMaxFocalRelativeStdDev = 0.01;

// Mean squared Sampson error of the inlier matches under F (the largest
// double without F or inliers).
double MeanSampsonSquaredError(const TwoViewGeometry& geometry,
                               const std::vector<Eigen::Vector2d>& points1,
                               const std::vector<Eigen::Vector2d>& points2) {
  // Written as a negated comparison so that a NaN norm takes this exit too.
  if (!(geometry.F.norm() > 0) || geometry.inlier_matches.empty()) return kLargest;
  double sum = 0;
  for (const FeatureMatch& match : geometry.inlier_matches) {
    sum += SampsonSquaredError(geometry.F, points1[match.point2D_idx1],
                               points2[match.point2D_idx2]);
  }
  return sum / static_cast<double>(geometry.inlier_matches.size());
}

}  // namespace

// Carries the keypoint noise through to the focal of the first image to first order: fit residuals
// give the noise level, their gradients give the information on F, and numeric derivatives of
// BougnouxFocal turn that into a focal variance. The result is standard deviation over focal. Any
// step that cannot be evaluated returns the largest double, which the caller's threshold rejects.
// For the second focal, transpose F and swap the points, centres and scales.
double BougnouxFocalRelativeStdDev(const Eigen::Matrix3d& F,
                                   const std::vector<Eigen::Vector2d>& points1,
                                   const std::vector<Eigen::Vector2d>& points2,
                                   const Eigen::Vector2d& principal_point1,
                                   const Eigen::Vector2d& principal_point2, double scale1,
                                   double scale2) {
  THROW_CHECK_EQ(points1.size(), points2.size());
  const size_t n = points1.size();
  // Seven matches are used up by the seven degrees of freedom of F and leave no residual to
  // measure noise with; the divisor n - 7 further down needs at least eight.
  if (n <= 7 || !(scale1 > 0) || !(scale2 > 0)) return kLargest;
  // Centred and scaled coordinates keep the normal equations well
  // conditioned; the closed form follows such a change (the focal scales by
  // 1 / scale1), so the relative spread is the same.
  const auto normalising = [](const Eigen::Vector2d& centre, double scale) {
    Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
    T.topLeftCorner<2, 2>() /= scale;
    T.topRightCorner<2, 1>() = -centre / scale;
    return T;
  };
  const Eigen::Matrix3d T1 = normalising(principal_point1, scale1);
  const Eigen::Matrix3d T2 = normalising(principal_point2, scale2);
  // Chosen so that y2' G y1 equals x2' F x1 when y = T x: the epipolar constraint is unchanged by
  // the new coordinates.
  Eigen::Matrix3d G = T2.inverse().transpose() * F * T1.inverse();
  if (!(G.norm() > 0)) return kLargest;
  // Unit norm gives the fixed difference step below the same meaning for every pair, whatever
  // scale F arrived with.
  G /= G.norm();
  // The transforms moved both principal points to zero, so the closed form is evaluated there. The
  // focal it returns is in units of scale1.
  const Eigen::Vector2d origin = Eigen::Vector2d::Zero();
  const double focal = BougnouxFocal(G, origin, origin);
  if (!(focal > 0)) return kLargest;

  // Information of the entries of G from the Sampson distances of the
  // inliers (the derivative of a distance's denominator is multiplied by the
  // residual itself and left out), and the residual variance of the fit.
  Eigen::Matrix<double, 9, 9> information = Eigen::Matrix<double, 9, 9>::Zero();
  double sum_squared = 0;
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d y1 = T1 * points1[i].homogeneous();
    const Eigen::Vector3d y2 = T2 * points2[i].homogeneous();
    const Eigen::Vector3d l2 = G * y1;
    const Eigen::Vector3d l1 = G.transpose() * y2;
    const double norm = std::sqrt(l2.head<2>().squaredNorm() + l1.head<2>().squaredNorm());
    // A match lying on the epipole in both images has no defined distance or gradient, and one
    // such match rejects the whole estimate.
    if (!(norm > 0)) return kLargest;
    const double residual = y2.dot(l2) / norm;
    sum_squared += residual * residual;
    // The derivative of y2' G y1 by entry (i, j) of G is y2(i) * y1(j), hence the outer product.
    // It is flattened in Eigen's column-major order; the fixed directions and the step dG below
    // rely on the same order.
    const Eigen::Matrix3d gradient = y2 * y1.transpose() / norm;
    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> g(gradient.data());
    information += g * g.transpose();
  }
  const double residual_variance = sum_squared / static_cast<double>(n - 7);

  // G has seven degrees of freedom: its scale and its rank-2 direction
  // (the smallest singular pair) are fixed.
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(G, Eigen::ComputeFullU | Eigen::ComputeFullV);
  // Moving G along this product of its last singular vectors changes the smallest singular value,
  // which would break the rank of two.
  const Eigen::Matrix3d rank_direction = svd.matrixU().col(2) * svd.matrixV().col(2).transpose();
  Eigen::Matrix<double, 9, 2> fixed;
  fixed.col(0) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(G.data());
  fixed.col(1) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(rank_direction.data());
  const Eigen::JacobiSVD<Eigen::Matrix<double, 9, 2>> fixed_svd(fixed, Eigen::ComputeFullU);
  // The last seven columns of the full U are orthonormal and perpendicular to both fixed
  // directions, so they span the changes that leave scale and rank alone to first order.
  const Eigen::Matrix<double, 9, 7> basis = fixed_svd.matrixU().rightCols<7>();
  // The solve is done in these seven directions because the 9 x 9 matrix is close to singular:
  // scaling G hardly changes the residuals of matches that already fit it.
  const Eigen::LDLT<Eigen::Matrix<double, 7, 7>> ldlt(basis.transpose() * information * basis);
  if (ldlt.info() != Eigen::Success) return kLargest;

  // Central differences of the closed form along the seven directions.
  constexpr double kStep = 1e-6;
  Eigen::Matrix<double, 7, 1> focal_gradient;
  for (int k = 0; k < 7; ++k) {
    const Eigen::Matrix<double, 9, 1> step = kStep * basis.col(k);
    const Eigen::Map<const Eigen::Matrix3d> dG(step.data());
    // BougnouxFocal returns 0 where the closed form has no real root. If one side of the
    // difference falls there, the quotient is about focal / 2e-6, and the resulting huge variance
    // rejects the pair, as a focal this close to the breakdown should be.
    focal_gradient(k) =
        (BougnouxFocal(G + dG, origin, origin) - BougnouxFocal(G - dG, origin, origin)) /
        (2 * kStep);
  }
  const double variance = residual_variance * focal_gradient.dot(ldlt.solve(focal_gradient));
  // A nearly singular system can get past the factorisation check and show up here as an infinite,
  // NaN or negative variance.
  if (!std::isfinite(variance) || variance < 0) return kLargest;
  return std::sqrt(variance) / focal;
}

// Focal of the first image's camera, from F with x2' F x1 = 0 and known principal points. F and
// the sign of e2 enter numerator and denominator in the same power, so their scale and sign
// cancel. Passing the transposed F and swapped principal points gives the other camera's focal.
// Returns 0 when there is no usable solution.
double BougnouxFocal(const Eigen::Matrix3d& F, const Eigen::Vector2d& principal_point1,
                     const Eigen::Vector2d& principal_point2) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(F, Eigen::ComputeFullU | Eigen::ComputeFullV);
  // The left singular vector of the smallest singular value spans the left null space of F, which
  // is the epipole in the second image.
  const Eigen::Vector3d e2 = svd.matrixU().col(2);
  const Eigen::Vector3d p1 = principal_point1.homogeneous();
  const Eigen::Vector3d p2 = principal_point2.homogeneous();
  // Not the identity: the third diagonal entry is 0.
  const Eigen::Matrix3d I = Eigen::Vector3d(1, 1, 0).asDiagonal();
  const Eigen::Matrix3d e2x = CrossMatrix(e2);
  const double a = (p2.transpose() * e2x * I * F * p1)(0) * (p2.transpose() * F * p1)(0);
  const double b = (p2.transpose() * e2x * I * F * I * F.transpose() * p2)(0);
  // The denominator vanishes in degenerate camera arrangements, where any focal fits.
  if (std::abs(b) < 1e-12) return 0;
  const double f2 = -a / b;
  return f2 > 0 && std::isfinite(f2) ? std::sqrt(f2) : 0.0;
}

// First-order squared distance, in squared pixels, of a match to the epipolar constraint. For a
// sideways translation, with F the cross matrix of (1, 0, 0), matching points should share a row.
// Points in rows 20 and 23 give a numerator of 9 and a denominator of 2, so the result is 4.5.
double SampsonSquaredError(const Eigen::Matrix3d& F, const Eigen::Vector2d& x1,
                           const Eigen::Vector2d& x2) {
  const Eigen::Vector3d h1 = x1.homogeneous();
  const Eigen::Vector3d h2 = x2.homogeneous();
  const Eigen::Vector3d l2 = F * h1;
  const Eigen::Vector3d l1 = F.transpose() * h2;
  const double denominator = l2.x() * l2.x() + l2.y() * l2.y() + l1.x() * l1.x() + l1.y() * l1.y();
  if (denominator <= 0) return kLargest;
  const double numerator = h2.dot(l2);
  return numerator * numerator / denominator;
}

// Averages the squared errors of mapping x1 forwards and x2 backwards. If H is a pure shift that
// is 2 px off, both directions give 4 and so does the mean.
double SymmetricTransferSquaredError(const Eigen::Matrix3d& H, const Eigen::Vector2d& x1,
                                     const Eigen::Vector2d& x2) {
  const Eigen::Vector3d y = H * x1.homogeneous();
  const Eigen::Vector3d z = H.inverse() * x2.homogeneous();
  // A point mapped to infinity has no pixel position to compare.
  if (std::abs(y.z()) < 1e-12 || std::abs(z.z()) < 1e-12) return kLargest;
  return 0.5 * ((y.hnormalized() - x2).squaredNorm() + (z.hnormalized() - x1).squaredNorm());
}

// Score of a model with d-dimensional data manifold and k parameters; lower is better. Residuals
// count in units of sigma squared, and the two penalties charge for dimension and parameters, so a
// more flexible model has to earn its better fit. An empty error list, as for a model that was not
// found, gives the largest double and loses.
double Gric(const std::vector<double>& squared_errors, int d, int k, double sigma) {
  if (squared_errors.empty() || !(sigma > 0)) return kLargest;
  constexpr double r = 4;
  const double n = static_cast<double>(squared_errors.size());
  double sum = 0;
  // The cap limits what one bad match can add: 2 for a fundamental matrix (d = 3) and 4 for a
  // homography (d = 2).
  for (double e2 : squared_errors) sum += std::min(e2 / (sigma * sigma), 2 * (r - d));
  return sum + d * n * std::log(r) + k * std::log(r * n);
}

// Works on logarithms, so that half and double the focal are equally far away. Focals of 500, 1000
// and 2000 give a median of 1000 and deviations of ln 2, 0 and ln 2, hence a spread of 1.4826 *
// 0.693 = 1.03. Values that are not positive, including BougnouxFocal's 0, are skipped. If none
// remain, it returns false and leaves the outputs untouched.
bool FocalMedianAndLogMad(const std::vector<double>& focals, double* focal_median,
                          double* sigma_log_mad) {
  THROW_CHECK_NOTNULL(focal_median);
  THROW_CHECK_NOTNULL(sigma_log_mad);
  std::vector<double> logs;
  for (double f : focals) {
    if (f > 0) logs.push_back(std::log(f));
  }
  if (logs.empty()) return false;
  const double m = Percentile(logs, 50);
  std::vector<double> deviations;
  // The factor 1.4826 applied to the median of these makes it comparable to a standard deviation
  // for normally distributed logs.
  for (double l : logs) deviations.push_back(std::abs(l - m));
  *focal_median = std::exp(m);
  *sigma_log_mad = 1.4826 * Percentile(deviations, 50);
  return true;
}

TwoViewCalibRecord RunTwoViewSelfCalibration(const Camera& camera1,
                                             const std::vector<Eigen::Vector2d>& points1,
                                             const Camera& camera2,
                                             const std::vector<Eigen::Vector2d>& points2,
                                             const FeatureMatches& matches,
                                             const TwoViewCalibOptions& options, uint64_t seed) {
  TwoViewCalibRecord record;
  // Clamped before the cast, since a negative option would turn into a huge unsigned number and
  // reject every pair.
  if (matches.size() < static_cast<size_t>(std::max(0, options.min_num_inliers))) return record;
  const auto centre = [](const Camera& camera) {
    return Eigen::Vector2d(static_cast<double>(camera.width) / 2,
                           static_cast<double>(camera.height) / 2);
  };
  const auto half_diagonal = [](const Camera& camera) {
    return 0.5 * std::hypot(static_cast<double>(camera.width), static_cast<double>(camera.height));
  };
  const Eigen::Vector2d c1 = centre(camera1);
  const Eigen::Vector2d c2 = centre(camera2);
  const double R1 = half_diagonal(camera1);
  const double R2 = half_diagonal(camera2);
  // The half diagonals divide the keypoints in Undistort, so images without a size stop here.
  if (R1 == 0 || R2 == 0) return record;
  // The longer side is the unit in which focals are judged and compared, which makes images of
  // different sizes comparable.
  const double s1 = static_cast<double>(std::max(camera1.width, camera1.height));
  const double s2 = static_cast<double>(std::max(camera2.width, camera2.height));
  Camera pinhole1 = Camera::CreateFromModelId(camera1.camera_id, CameraModelId::kSimplePinhole, s1,
                                              camera1.width, camera1.height);
  Camera pinhole2 = Camera::CreateFromModelId(camera2.camera_id, CameraModelId::kSimplePinhole, s2,
                                              camera2.width, camera2.height);
  // The focal given above is just the image size, so it must not count as known.
  pinhole1.has_prior_focal_length = false;
  pinhole2.has_prior_focal_length = false;

  TwoViewGeometryOptions two_view;
  two_view.min_num_inliers = options.min_num_inliers;
  two_view.min_E_F_inlier_ratio = 0.95;
  two_view.max_H_inlier_ratio = 0.8;
  two_view.watermark_min_inlier_ratio = 0.7;
  two_view.watermark_border_size = 0.1;
  two_view.sphere_camera_max_rotation_only_inlier_ratio = 0.8;
  two_view.watermark_detection = false;
  two_view.multiple_skip_watermarks = true;
  two_view.homography_only = false;
  two_view.max_error_lo_ransac = 4.0;
  two_view.compute_relative_pose = false;
  two_view.multiple_models = false;
  two_view.ransac_options.max_error = options.max_error_px;
  two_view.ransac_options.min_inlier_ratio = 0.25;
  two_view.ransac_options.confidence = 0.999;
  two_view.ransac_options.trial_count_multiplier = 3.0;
  two_view.ransac_options.min_num_trials = 30;
  two_view.ransac_options.max_num_trials = 10000;
  // Reproducible per pair: the same seed gives the same record.
  two_view.ransac_options.random_seed = static_cast<int>(seed % 2147483647u);

  const int32_t steps = std::max(1, options.num_lambda_steps);
  // Both ends of the range are sampled: five steps from -0.4 to 0 are 0.1 apart. A single step
  // tries lambda_min alone and avoids a division by zero.
  const double step =
      steps < 2 ? 0.0 : (options.lambda_max - options.lambda_min) / static_cast<double>(steps - 1);
  TwoViewGeometry best;
  std::vector<Eigen::Vector2d> best_points1;
  std::vector<Eigen::Vector2d> best_points2;
  size_t best_inliers = 0;
  double best_error = kLargest;
  for (int32_t i = 0; i < steps; ++i) {
    const double lambda = options.lambda_min + i * step;
    // Both images share one lambda, each relative to its own centre and half diagonal.
    std::vector<Eigen::Vector2d> u1 = Undistort(points1, c1, R1, lambda);
    std::vector<Eigen::Vector2d> u2 = Undistort(points2, c2, R2, lambda);
    TwoViewGeometry geometry =
        EstimateUncalibratedTwoViewGeometry(pinhole1, u1, pinhole2, u2, matches, two_view);
    // Strictly more inliers wins. With a wide inlier threshold a run of
    // undistortions keeps every match; among those the one whose epipolar
    // geometry fits the matches best wins (the earlier on equal fits): the
    // first of the run lies off the true distortion, and the focal with it.
    const size_t inliers = geometry.inlier_matches.size();
    const double error = MeanSampsonSquaredError(geometry, u1, u2);
    // The first step is taken unconditionally, so best is filled even if no step finds an inlier.
    // Inlier count and error are read before the moves below, which empty geometry, u1 and u2.
    if (i == 0 || inliers > best_inliers || (inliers == best_inliers && error < best_error)) {
      best_inliers = inliers;
      best_error = error;
      best = std::move(geometry);
      // The points have to be kept with the geometry, because F and H hold in the coordinates of
      // this lambda and no other.
      best_points1 = std::move(u1);
      best_points2 = std::move(u2);
      record.lambda = lambda;
    }
  }
  if (best_inliers < static_cast<size_t>(std::max(0, options.min_num_inliers))) {
    // A fresh record is returned because lambda has already been written into the current one.
    return TwoViewCalibRecord();
  }
  record.valid = true;
  record.num_inliers = best_inliers;

  const bool has_F = best.F.norm() > 0;
  const bool has_H = best.H.norm() > 0;
  std::vector<double> f_errors;
  std::vector<double> h_errors;
  // Both models are scored on the same inliers, so their scores differ by fit and penalty and not
  // by the matches used.
  for (const FeatureMatch& match : best.inlier_matches) {
    const Eigen::Vector2d& x1 = best_points1[match.point2D_idx1];
    const Eigen::Vector2d& x2 = best_points2[match.point2D_idx2];
    if (has_F) f_errors.push_back(SampsonSquaredError(best.F, x1, x2));
    if (has_H) h_errors.push_back(SymmetricTransferSquaredError(best.H, x1, x2));
  }
  // With 100 matches the penalties are about 458 for F and 325 for H. The homography therefore
  // wins unless its residual sum is larger by more than about 133, or 1.3 sigma squared per match.
  record.gric_f = Gric(f_errors, 3, 7, options.gric_sigma_px);
  record.gric_h = Gric(h_errors, 2, 8, options.gric_sigma_px);
  // Strict, so a tie, including two missing models, does not count as a homography.
  record.prefers_homography = record.gric_h < record.gric_f;
  // Matches that a homography explains, as from a plane or a pure rotation, do not determine F, so
  // no focal is read from it. The record stays valid without focals.
  if (!record.prefers_homography && has_F) {
    const double focal1 = BougnouxFocal(best.F, c1, c2);
    const double focal2 = BougnouxFocal(best.F.transpose(), c2, c1);
    const auto within = [&options](double f, double s) {
      // Given ratio limits that are not negative, the strict lower bound also rejects the 0 that
      // BougnouxFocal returns on failure.
      return options.min_focal_ratio * s < f && f < options.max_focal_ratio * s;
    };
    // Both focals must also be determined by the inliers (see
    // kMaxFocalRelativeStdDev).
    const auto determined = [&]() {
      std::vector<Eigen::Vector2d> inliers1;
      std::vector<Eigen::Vector2d> inliers2;
      for (const FeatureMatch& match : best.inlier_matches) {
        inliers1.push_back(best_points1[match.point2D_idx1]);
        inliers2.push_back(best_points2[match.point2D_idx2]);
      }
      // A focal of 1200 px with a deviation of 12 px is exactly at the limit and is kept; 15 px
      // gives 0.0125 and drops both focals, even if the other one is well determined.
      return BougnouxFocalRelativeStdDev(best.F, inliers1, inliers2, c1, c2, s1, s2) <=
                 kMaxFocalRelativeStdDev &&
             BougnouxFocalRelativeStdDev(best.F.transpose(), inliers2, inliers1, c2, c1, s2,
                                         s1) <= kMaxFocalRelativeStdDev;
    };
    // The cheap range tests come first, so the decompositions and the pass over the inliers run
    // for plausible focals only.
    if (within(focal1, s1) && within(focal2, s2) && determined()) {
      record.focal1 = focal1;
      record.focal2 = focal2;
      record.focals_valid = true;
      // Compares focals relative to image size: 1200 on 1000 px and 1800 on 1500 px are both 1.2
      // and give 0, while 1.2 against 1.5 gives 0.22. The absolute value makes the order of the
      // images irrelevant.
      record.log_focal_ratio = std::abs(std::log((focal1 / s1) / (focal2 / s2)));
      record.log_focal_ratio_valid = true;
    }
  }
  return record;
}

}  // namespace sfmkit
