// Two-view self-calibration of an image pair of an uncalibrated group: the
// pair's two-view geometry is re-estimated over a sweep of one-parameter
// (division model) radial undistortions, the undistortion with the most
// inliers is kept, a model-selection criterion (GRIC) decides between a
// general configuration and a homography, and for a general configuration
// both focal lengths follow in closed form from the fundamental matrix.
// A focal is kept only when the inliers determine it: near a degenerate
// configuration (optical axes that meet or are parallel) the closed form
// follows the keypoint noise, and such a pair gives no focal.
// Runs as one task per pair; the seed makes a pair's record reproducible.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/feature_match.h"

namespace sfmkit {

struct TwoViewCalibOptions {
  // Division-model parameters of the sweep, in units of the half diagonal.
  double lambda_min = -0.6;
  double lambda_max = 0.1;
  // Below 2: lambda_min alone.
  int32_t num_lambda_steps = 15;
  // RANSAC inlier threshold, pixels.
  double max_error_px = 6.0;
  // Matches needed to try the pair and inliers to accept it.
  int32_t min_num_inliers = 40;
  // Residual standard deviation of the model-selection criterion, pixels.
  double gric_sigma_px = 1.0;
  // A focal must lie strictly between these multiples of the larger side.
  double min_focal_ratio = 0.3;
  double max_focal_ratio = 5.0;
};

struct TwoViewCalibRecord {
  bool valid = false;
  double lambda = 0;
  uint64_t num_inliers = 0;
  double focal1 = 0;
  double focal2 = 0;
  bool focals_valid = false;
  double gric_f = 0;
  double gric_h = 0;
  bool prefers_homography = false;
  double log_focal_ratio = 0;
  bool log_focal_ratio_valid = false;
};

TwoViewCalibRecord RunTwoViewSelfCalibration(const Camera& camera1,
                                             const std::vector<Eigen::Vector2d>& points1,
                                             const Camera& camera2,
                                             const std::vector<Eigen::Vector2d>& points2,
                                             const FeatureMatches& matches,
                                             const TwoViewCalibOptions& options, uint64_t seed);

// The first camera's focal from F (x2^T F x1 = 0) and both principal points;
// 0 when it is not determined.
double BougnouxFocal(const Eigen::Matrix3d& F, const Eigen::Vector2d& principal_point1,
                     const Eigen::Vector2d& principal_point2);
// First-order standard deviation of BougnouxFocal(F, principal_point1,
// principal_point2), relative to that focal, given the correspondences that
// fixed F (points1[i] in the first image matches points2[i]): their Sampson
// residuals give the noise level, their positions the information on F's
// seven degrees of freedom. scale1 and scale2 (e.g. each image's larger
// side) only condition the arithmetic. The largest double when the focal is
// not determined at all (no focal, seven or fewer correspondences).
double BougnouxFocalRelativeStdDev(const Eigen::Matrix3d& F,
                                   const std::vector<Eigen::Vector2d>& points1,
                                   const std::vector<Eigen::Vector2d>& points2,
                                   const Eigen::Vector2d& principal_point1,
                                   const Eigen::Vector2d& principal_point2, double scale1,
                                   double scale2);
double SampsonSquaredError(const Eigen::Matrix3d& F, const Eigen::Vector2d& x1,
                           const Eigen::Vector2d& x2);
double SymmetricTransferSquaredError(const Eigen::Matrix3d& H, const Eigen::Vector2d& x1,
                                     const Eigen::Vector2d& x2);
// Torr's geometric robust information criterion; the largest double for no
// residuals or a non-positive sigma.
double Gric(const std::vector<double>& squared_errors, int d, int k, double sigma);

// Median of the positive focals and 1.4826 x the median absolute deviation of
// their logs; false (outputs untouched) without a positive focal.
bool FocalMedianAndLogMad(const std::vector<double>& focals, double* focal_median,
                          double* sigma_log_mad);

}  // namespace sfmkit
